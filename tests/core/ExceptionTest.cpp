/*
 * Pins the error code and message of each Exception class. It checks that boost error info, such
 * as a comment or a certificate handle, rides along without altering the message. It also maps
 * X509 verification results through processX509Error to their classes. Most rows are caught as the
 * base Exception, so the checks go through errorCode() and what(). The last test checks the
 * concrete types instead.
 */
#include <cstring>
#include <functional>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "core/Exception.h"

namespace {

// One Exception class: a thrower, its expected code and message, and a name for the trace.
struct ClassCase {
  const char* name;
  std::function<void()> raise;
  unsigned code;
  const char* message;
};

// Each call returns a lambda that builds a fresh object every time it runs. BOOST_THROW_EXCEPTION
// also records the throw site.
template <typename E>
std::function<void()> raiser() {
  return [] { BOOST_THROW_EXCEPTION(E()); };
}
template <typename E>
std::function<void()> raiserWithComment() {
  return [] { BOOST_THROW_EXCEPTION(E("detail")); };
}

TEST(CoreException, EachNamedClassHasItsCodeAndMessage) {
  // Codes are not contiguous, and each class has a fixed message. Base64Decode and AlreadyLoggedIn
  // are thrown with a plain throw and must still be caught as Exception.
  const ClassCase cases[] = {
      {"BadParams", raiser<BadParamsException>(), 2, "Bad parameters"},
      {"DeviceNotFound", raiser<DeviceNotFoundException>(), 3, "No device has been found"},
      {"WrongCertificateCategory", raiser<WrongCertificateCategoryException>(), 5,
       "Wrong certificate category"},
      {"CertificateExists", raiser<CertificateExistsException>(), 6, "Certificate already exists"},
      {"PinChanged", raiser<PinChangedException>(), 8, "PIN has been changed unexpectedly"},
      {"InvalidSession", raiser<InvalidSessionException>(), 9,
       "Session state been changed unexpectedly"},
      {"InternalError", raiser<InternalErrorException>(), 11, "Internal error"},
      {"NoCaCertificatesFound", raiserWithComment<NoCaCertificatesFoundException>(), 12,
       "No CA certificates found"},
      {"CertificateVerification", raiser<CertificateVerificationException>(), 13,
       "Certificate verification failed"},
      {"NotEnoughMemory", raiser<NotEnoughMemoryException>(), 15, "Not enough memory"},
      {"NotLoggedIn", raiser<NotLoggedInException>(), 19,
       "User login required to perform an operation"},
      {"KeyNotFound", raiser<KeyNotFoundException>(), 20, "No key has been found"},
      {"KeyIdNotUnique", raiser<KeyIdNotUniqueException>(), 21, "Key id is not unique"},
      {"CertificateNotFound", raiser<CertificateNotFoundException>(), 22,
       "No certificate has been found"},
      {"UnsupportedByToken", raiser<UnsupportedByTokenException>(), 28, "Unsupported by token"},
      {"KeyFunctionNotPermitted", raiser<KeyFunctionNotPermittedException>(), 29,
       "Key is not permitted to be used in operation"},
      {"FunctionFailed", raiser<FunctionFailedException>(), 31, "Function failed"},
      {"Base64Decode", [] { throw Base64DecodeException(); }, 32, "Error while decoding base64"},
      {"Asn1Error", raiser<Asn1ErrorException>(), 33,
       "Something wrong happened when processing ASN1 structures"},
      {"CannotSavePinInCache", raiser<CannotSavePinInCacheException>(), 90,
       "Cannot save pin in cache"},
      {"AlreadyLoggedIn", [] { throw AlreadyLoggedInException(); }, 93,
       "Login has already been performed"},
      {"CekNotAuthentic", raiserWithComment<CekNotAuthenticException>(), 94, "CEK not authentic"},
      {"DataLenRange", raiser<DataLenRangeException>(), 103, "pkcs11 data len range"},
      {"CantHardwareVerifyCMS", raiserWithComment<CantHardwareVerifyCMSException>(), 166,
       "Multitple signed CMS with hardware verification is not supported"},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // If nothing escapes, the row fails here.
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exception& e) {
      EXPECT_EQ(e.errorCode(), c.code);
      // EXPECT_STREQ compares the text, not the pointer.
      EXPECT_STREQ(e.what(), c.message);
      // The same text whichever base catches it.
      EXPECT_STREQ(static_cast<const std::exception&>(e).what(), c.message);
    }
  }
}

TEST(CoreException, CommentTravelsWithoutChangingMessage) {
  try {
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash type"));
  } catch (const boost::exception& e) {
    // get_error_info gives null when the tag is absent, so the ASSERT stops before the
    // dereference.
    const std::string* comment = boost::get_error_info<tag_comment>(e);
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(*comment, "Wrong hash type");
    // The throw site is recorded.
    ASSERT_NE(boost::get_error_info<boost::throw_file>(e), nullptr);
    // The recorded file must contain this test's file name, which shows the macro captured the
    // throw site.
    EXPECT_NE(std::strstr(*boost::get_error_info<boost::throw_file>(e), "ExceptionTest.cpp"),
              nullptr);
    // A dynamic_cast from the boost base reaches the concrete class. It would throw std::bad_cast
    // if the object were of another class.
    const auto& typed = dynamic_cast<const BadParamsException&>(e);
    EXPECT_EQ(typed.errorCode(), 2u);
    EXPECT_STREQ(typed.what(), "Bad parameters");
  }

  try {
    // Other error info is attached with operator<< and does not create a comment.
    BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle("00:11"));
  } catch (const CertificateNotFoundException& e) {
    ASSERT_NE(boost::get_error_info<tag_cert_handle>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<tag_cert_handle>(e), "00:11");
    EXPECT_EQ(boost::get_error_info<tag_comment>(e), nullptr);
  }
  // Code 1 is the default, outside every class code listed above.
  EXPECT_EQ(Exception::defaultErrorCode(), 1u);
}

// One OpenSSL verification result and the class code and message it must map to.
struct VerifyCase {
  int result;
  unsigned code;
  const char* message;
};

// processX509Error picks the class by OpenSSL's symbolic result; the numbers
// follow the system's own order, not OpenSSL's.
TEST(CoreException, VerificationResultsMapToTheirClasses) {
  // Mapped results take codes 36 to 88 in table order, each with its own message. The catch-all
  // rows at the end fall back to code 13, the general verification class from the first test.
  const VerifyCase cases[] = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 36, "unable to get issuer certificate"},
      {X509_V_ERR_UNABLE_TO_GET_CRL, 37, "unable to get certificate CRL"},
      {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, 38,
       "unable to decrypt certificate's signature"},
      {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, 39, "unable to decrypt CRL's signature"},
      {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, 40, "unable to decode issuer public key"},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, 41, "certificate signature failure"},
      {X509_V_ERR_CRL_SIGNATURE_FAILURE, 42, "CRL signature failure"},
      {X509_V_ERR_CERT_NOT_YET_VALID, 43, "certificate is not yet valid"},
      {X509_V_ERR_CRL_NOT_YET_VALID, 44, "CRL is not yet valid"},
      {X509_V_ERR_CERT_HAS_EXPIRED, 45, "certificate has expired"},
      {X509_V_ERR_CRL_HAS_EXPIRED, 46, "CRL has expired"},
      {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, 47,
       "format error in certificate's notBefore field"},
      {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, 48,
       "format error in certificate's notAfter field"},
      {X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, 49, "format error in CRL's lastUpdate field"},
      {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, 50, "format error in CRL's nextUpdate field"},
      {X509_V_ERR_OUT_OF_MEM, 51, "out of memory"},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 52, "self signed certificate"},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 53, "self signed certificate in certificate chain"},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 54, "unable to get local issuer certificate"},
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 55, "unable to verify the first certificate"},
      {X509_V_ERR_CERT_CHAIN_TOO_LONG, 56, "certificate chain too long"},
      {X509_V_ERR_CERT_REVOKED, 57, "certificate revoked"},
      {X509_V_ERR_INVALID_CA, 58, "invalid CA certificate"},
      {X509_V_ERR_INVALID_NON_CA, 59, "invalid non-CA certificate (has CA markings)"},
      {X509_V_ERR_PATH_LENGTH_EXCEEDED, 60, "path length constraint exceeded"},
      {X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, 61, "proxy path length constraint exceeded"},
      {X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED, 62,
       "proxy certificates not allowed, please set the appropriate flag"},
      {X509_V_ERR_INVALID_PURPOSE, 63, "unsupported certificate purpose"},
      {X509_V_ERR_CERT_UNTRUSTED, 64, "certificate not trusted"},
      {X509_V_ERR_CERT_REJECTED, 65, "certificate rejected"},
      {X509_V_ERR_APPLICATION_VERIFICATION, 66, "application verification failure"},
      {X509_V_ERR_SUBJECT_ISSUER_MISMATCH, 67, "subject issuer mismatch"},
      {X509_V_ERR_AKID_SKID_MISMATCH, 68, "authority and subject key identifier mismatch"},
      {X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, 69, "authority and issuer serial number mismatch"},
      {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, 70, "key usage does not include certificate signing"},
      {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, 71, "unable to get CRL issuer certificate"},
      {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, 72, "unhandled critical extension"},
      {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, 73, "key usage does not include CRL signing"},
      {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, 74,
       "key usage does not include digital signature"},
      {X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, 75, "unhandled critical CRL extension"},
      {X509_V_ERR_INVALID_EXTENSION, 76, "invalid or inconsistent certificate extension"},
      {X509_V_ERR_INVALID_POLICY_EXTENSION, 77,
       "invalid or inconsistent certificate policy extension"},
      {X509_V_ERR_NO_EXPLICIT_POLICY, 78, "no explicit policy"},
      {X509_V_ERR_DIFFERENT_CRL_SCOPE, 79, "Different CRL scope"},
      {X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE, 80, "Unsupported extension feature"},
      {X509_V_ERR_UNNESTED_RESOURCE, 81, "RFC 3779 resource not subset of parent's resources"},
      {X509_V_ERR_PERMITTED_VIOLATION, 82, "permitted subtree violation"},
      {X509_V_ERR_EXCLUDED_VIOLATION, 83, "excluded subtree violation"},
      {X509_V_ERR_SUBTREE_MINMAX, 84, "name constraints minimum and maximum not supported"},
      {X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, 85, "unsupported name constraint type"},
      {X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, 86,
       "unsupported or invalid name constraint syntax"},
      {X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, 87, "unsupported or invalid name syntax"},
      {X509_V_ERR_CRL_PATH_VALIDATION_ERROR, 88, "CRL path validation error"},
      // Anything else is the general class: no result, the unspecified one,
      // results this release added (its value 24 included) and junk.
      {X509_V_OK, 13, "Certificate verification failed"},
      {X509_V_ERR_UNSPECIFIED, 13, "Certificate verification failed"},
      {X509_V_ERR_NO_ISSUER_PUBLIC_KEY, 13, "Certificate verification failed"},
      {X509_V_ERR_PATH_LOOP, 13, "Certificate verification failed"},
      {X509_V_ERR_EC_KEY_EXPLICIT_PARAMS, 13, "Certificate verification failed"},
      {-1, 13, "Certificate verification failed"},
  };
  for (const VerifyCase& c : cases) {
    // The trace shows the numeric result, since several rows share the same expected code and
    // message.
    SCOPED_TRACE(c.result);
    try {
      processX509Error(c.result);
    } catch (const Exception& e) {
      EXPECT_EQ(e.errorCode(), c.code);
      EXPECT_STREQ(e.what(), c.message);
      // No verification class carries a comment.
      EXPECT_EQ(boost::get_error_info<tag_comment>(e), nullptr);
    }
  }
}

TEST(CoreException, VerificationClassesAreDistinctTypes) {
  // EXPECT_THROW checks the concrete class, so each result must raise its own type, not only the
  // right code. Result 0 raises the general CertificateVerificationException.
  EXPECT_THROW(processX509Error(X509_V_ERR_CERT_HAS_EXPIRED), X509CertHasExpiredException);
  EXPECT_THROW(processX509Error(X509_V_ERR_CRL_NOT_YET_VALID), X509CrlNotYetValidException);
  EXPECT_THROW(processX509Error(X509_V_ERR_KEYUSAGE_NO_CERTSIGN), X509KeyusageNoCertsignException);
  EXPECT_THROW(processX509Error(X509_V_ERR_OUT_OF_MEM), X509OutOfMemException);
  EXPECT_THROW(processX509Error(0), CertificateVerificationException);
}

}  // namespace
