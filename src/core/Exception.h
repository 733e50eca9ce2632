// The system's exceptions: one class per kind of failure, each with a fixed
// message and error number; OpensslException carries OpenSSL's own.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "core/ErrorCodes.h"

// Free-text detail attached to an exception.
typedef boost::error_info<struct tag_comment_, std::string> tag_comment;
// Handle of a certificate that a token lookup did not find.
typedef boost::error_info<struct tag_cert_handle_, std::string> tag_cert_handle;

class Exception : public virtual std::exception, public virtual boost::exception {
 public:
  Exception() = default;
  explicit Exception(const char* comment);
  ~Exception() noexcept override;

  const char* what() const noexcept override = 0;
  virtual qx_pc_error_code errorCode() const noexcept = 0;

  static qx_pc_error_code defaultErrorCode() noexcept { return QX_PC_UNKNOWN_ERROR; }
};

// Classes constructed without a comment.
#define KESTRION_PLAIN_EXCEPTIONS(X)                                                               \
  X(DeviceNotFoundException, QX_PC_DEVICE_NOT_FOUND, "No device has been found")                   \
  X(WrongCertificateCategoryException, QX_PC_CERTIFICATE_CATEGORY_BAD,                             \
    "Wrong certificate category")                                                                  \
  X(CertificateExistsException, QX_PC_CERTIFICATE_EXISTS, "Certificate already exists")            \
  X(PinChangedException, QX_PC_PIN_CHANGED, "PIN has been changed unexpectedly")                   \
  X(InvalidSessionException, QX_PC_SESSION_INVALID, "Session state been changed unexpectedly")     \
  X(InternalErrorException, QX_PC_INTERNAL_ERROR, "Internal error")                                \
  X(CertificateVerificationException, QX_PC_CERTIFICATE_VERIFICATION_ERROR,                        \
    "Certificate verification failed")                                                             \
  X(NotEnoughMemoryException, QX_PC_NOT_ENOUGH_MEMORY, "Not enough memory")                        \
  X(NotLoggedInException, QX_PC_USER_NOT_LOGGED_IN, "User login required to perform an operation") \
  X(KeyNotFoundException, QX_PC_KEY_NOT_FOUND, "No key has been found")                            \
  X(KeyIdNotUniqueException, QX_PC_KEY_ID_NOT_UNIQUE, "Key id is not unique")                      \
  X(CertificateNotFoundException, QX_PC_CERTIFICATE_NOT_FOUND, "No certificate has been found")    \
  X(UnsupportedByTokenException, QX_PC_UNSUPPORTED_BY_TOKEN, "Unsupported by token")               \
  X(KeyFunctionNotPermittedException, QX_PC_KEY_FUNCTION_NOT_PERMITTED,                            \
    "Key is not permitted to be used in operation")                                                \
  X(FunctionFailedException, QX_PC_FUNCTION_FAILED, "Function failed")                             \
  X(Base64DecodeException, QX_PC_BASE64_DECODE_FAILED, "Error while decoding base64")              \
  X(Asn1ErrorException, QX_PC_ASN1_ERROR,                                                          \
    "Something wrong happened when processing ASN1 structures")                                    \
  X(CannotSavePinInCacheException, QX_PC_CANNOT_SAVE_PIN_IN_CACHE, "Cannot save pin in cache")     \
  X(AlreadyLoggedInException, QX_PC_ALREADY_LOGGED_IN, "Login has already been performed")         \
  X(DataLenRangeException, QX_PC_DATA_LEN_RANGE, "pkcs11 data len range")

// Classes constructed with a comment.
#define KESTRION_COMMENT_EXCEPTIONS(X)                                                           \
  X(NoCaCertificatesFoundException, QX_PC_CA_CERTIFICATES_NOT_FOUND, "No CA certificates found") \
  X(CekNotAuthenticException, QX_PC_CEK_NOT_AUTHENTIC, "CEK not authentic")                      \
  X(CantHardwareVerifyCMSException, QX_PC_CANT_HARDWARE_VERIFY_CMS,                              \
    "Multitple signed CMS with hardware verification is not supported")

// Certificate-verification family: OpenSSL's result name after X509_V_ERR_,
// the class name between "X509" and "Exception", and the fixed message.
#define KESTRION_X509_EXCEPTIONS(X)                                                               \
  X(UNABLE_TO_GET_ISSUER_CERT, UnableToGetIssuerCert, "unable to get issuer certificate")         \
  X(UNABLE_TO_GET_CRL, UnableToGetCrl, "unable to get certificate CRL")                           \
  X(UNABLE_TO_DECRYPT_CERT_SIGNATURE, UnableToDecryptCertSignature,                               \
    "unable to decrypt certificate's signature")                                                  \
  X(UNABLE_TO_DECRYPT_CRL_SIGNATURE, UnableToDecryptCrlSignature,                                 \
    "unable to decrypt CRL's signature")                                                          \
  X(UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, UnableToDecodeIssuerPublicKey,                            \
    "unable to decode issuer public key")                                                         \
  X(CERT_SIGNATURE_FAILURE, CertSignatureFailure, "certificate signature failure")                \
  X(CRL_SIGNATURE_FAILURE, CrlSignatureFailure, "CRL signature failure")                          \
  X(CERT_NOT_YET_VALID, CertNotYetValid, "certificate is not yet valid")                          \
  X(CRL_NOT_YET_VALID, CrlNotYetValid, "CRL is not yet valid")                                    \
  X(CERT_HAS_EXPIRED, CertHasExpired, "certificate has expired")                                  \
  X(CRL_HAS_EXPIRED, CrlHasExpired, "CRL has expired")                                            \
  X(ERROR_IN_CERT_NOT_BEFORE_FIELD, ErrorInCertNotBeforeField,                                    \
    "format error in certificate's notBefore field")                                              \
  X(ERROR_IN_CERT_NOT_AFTER_FIELD, ErrorInCertNotAfterField,                                      \
    "format error in certificate's notAfter field")                                               \
  X(ERROR_IN_CRL_LAST_UPDATE_FIELD, ErrorInCrlLastUpdateField,                                    \
    "format error in CRL's lastUpdate field")                                                     \
  X(ERROR_IN_CRL_NEXT_UPDATE_FIELD, ErrorInCrlNextUpdateField,                                    \
    "format error in CRL's nextUpdate field")                                                     \
  X(OUT_OF_MEM, OutOfMem, "out of memory")                                                        \
  X(DEPTH_ZERO_SELF_SIGNED_CERT, DepthZeroSelfSignedCert, "self signed certificate")              \
  X(SELF_SIGNED_CERT_IN_CHAIN, SelfSignedCertInChain,                                             \
    "self signed certificate in certificate chain")                                               \
  X(UNABLE_TO_GET_ISSUER_CERT_LOCALLY, UnableToGetIssuerCertLocally,                              \
    "unable to get local issuer certificate")                                                     \
  X(UNABLE_TO_VERIFY_LEAF_SIGNATURE, UnableToVerifyLeafSignature,                                 \
    "unable to verify the first certificate")                                                     \
  X(CERT_CHAIN_TOO_LONG, CertChainTooLong, "certificate chain too long")                          \
  X(CERT_REVOKED, CertRevoked, "certificate revoked")                                             \
  X(INVALID_CA, InvalidCa, "invalid CA certificate")                                              \
  X(INVALID_NON_CA, InvalidNonCa, "invalid non-CA certificate (has CA markings)")                 \
  X(PATH_LENGTH_EXCEEDED, PathLengthExceeded, "path length constraint exceeded")                  \
  X(PROXY_PATH_LENGTH_EXCEEDED, ProxyPathLengthExceeded, "proxy path length constraint exceeded") \
  X(PROXY_CERTIFICATES_NOT_ALLOWED, ProxyCertificatesNotAllowed,                                  \
    "proxy certificates not allowed, please set the appropriate flag")                            \
  X(INVALID_PURPOSE, InvalidPurpose, "unsupported certificate purpose")                           \
  X(CERT_UNTRUSTED, CertUntrusted, "certificate not trusted")                                     \
  X(CERT_REJECTED, CertRejected, "certificate rejected")                                          \
  X(APPLICATION_VERIFICATION, ApplicationVerification, "application verification failure")        \
  X(SUBJECT_ISSUER_MISMATCH, SubjectIssuerMismatch, "subject issuer mismatch")                    \
  X(AKID_SKID_MISMATCH, AkidSkidMismatch, "authority and subject key identifier mismatch")        \
  X(AKID_ISSUER_SERIAL_MISMATCH, AkidIssuerSerialMismatch,                                        \
    "authority and issuer serial number mismatch")                                                \
  X(KEYUSAGE_NO_CERTSIGN, KeyusageNoCertsign, "key usage does not include certificate signing")   \
  X(UNABLE_TO_GET_CRL_ISSUER, UnableToGetCrlIssuer, "unable to get CRL issuer certificate")       \
  X(UNHANDLED_CRITICAL_EXTENSION, UnhandledCriticalExtension, "unhandled critical extension")     \
  X(KEYUSAGE_NO_CRL_SIGN, KeyusageNoCrlSign, "key usage does not include CRL signing")            \
  X(KEYUSAGE_NO_DIGITAL_SIGNATURE, KeyusageNoDigitalSignature,                                    \
    "key usage does not include digital signature")                                               \
  X(UNHANDLED_CRITICAL_CRL_EXTENSION, UnhandledCriticalCrlExtension,                              \
    "unhandled critical CRL extension")                                                           \
  X(INVALID_EXTENSION, InvalidExtension, "invalid or inconsistent certificate extension")         \
  X(INVALID_POLICY_EXTENSION, InvalidPolicyExtension,                                             \
    "invalid or inconsistent certificate policy extension")                                       \
  X(NO_EXPLICIT_POLICY, NoExplicitPolicy, "no explicit policy")                                   \
  X(DIFFERENT_CRL_SCOPE, DifferentCrlScope, "Different CRL scope")                                \
  X(UNSUPPORTED_EXTENSION_FEATURE, UnsupportedExtensionFeature, "Unsupported extension feature")  \
  X(UNNESTED_RESOURCE, UnnestedResource, "RFC 3779 resource not subset of parent's resources")    \
  X(PERMITTED_VIOLATION, PermittedViolation, "permitted subtree violation")                       \
  X(EXCLUDED_VIOLATION, ExcludedViolation, "excluded subtree violation")                          \
  X(SUBTREE_MINMAX, SubtreeMinmax, "name constraints minimum and maximum not supported")          \
  X(UNSUPPORTED_CONSTRAINT_TYPE, UnsupportedConstraintType, "unsupported name constraint type")   \
  X(UNSUPPORTED_CONSTRAINT_SYNTAX, UnsupportedConstraintSyntax,                                   \
    "unsupported or invalid name constraint syntax")                                              \
  X(UNSUPPORTED_NAME_SYNTAX, UnsupportedNameSyntax, "unsupported or invalid name syntax")         \
  X(CRL_PATH_VALIDATION_ERROR, CrlPathValidationError, "CRL path validation error")

#define KESTRION_EXCEPTION_BODY(Name, code, message)             \
  ~Name() noexcept override;                                     \
  const char* what() const noexcept override { return message; } \
  qx_pc_error_code errorCode() const noexcept override { return code; }

#define KESTRION_DECLARE_PLAIN(Name, code, message) \
  class Name : public Exception {                   \
   public:                                          \
    Name() = default;                               \
    KESTRION_EXCEPTION_BODY(Name, code, message)    \
  };
#define KESTRION_DECLARE_COMMENT(Name, code, message)          \
  class Name : public Exception {                              \
   public:                                                     \
    explicit Name(const char* comment) : Exception(comment) {} \
    KESTRION_EXCEPTION_BODY(Name, code, message)               \
  };
#define KESTRION_DECLARE_X509(Const, Words, message) \
  KESTRION_DECLARE_PLAIN(X509##Words##Exception, QX_PC_X509_##Const, message)

KESTRION_PLAIN_EXCEPTIONS(KESTRION_DECLARE_PLAIN)
KESTRION_COMMENT_EXCEPTIONS(KESTRION_DECLARE_COMMENT)
KESTRION_X509_EXCEPTIONS(KESTRION_DECLARE_X509)

#undef KESTRION_DECLARE_PLAIN
#undef KESTRION_DECLARE_COMMENT
#undef KESTRION_DECLARE_X509

class BadParamsException : public Exception {
 public:
  BadParamsException() = default;
  explicit BadParamsException(const char* comment) : Exception(comment) {}
  KESTRION_EXCEPTION_BODY(BadParamsException, QX_PC_BAD_PARAMS, "Bad parameters")
};

#undef KESTRION_EXCEPTION_BODY

// The PIN cache's error, with the reason the cache is off in its text.
class PinCacheOffException : public CannotSavePinInCacheException {
 public:
  explicit PinCacheOffException(const std::string& why)
      : m_text(std::string(CannotSavePinInCacheException().what()) + ": " + why) {}
  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_text;
};

// A failing OpenSSL, token-library or engine call, described by an entry of
// the calling thread's OpenSSL error queue.
class OpensslException : public Exception {
 public:
  // Describes the earliest queued entry; the whole queue is emptied.
  OpensslException();
  // As above; with nothing queued, number 1 with `reason` as the text, so a
  // failure that leaves no entry still says what failed.
  explicit OpensslException(const char* reason);
  // Describes the given packed error value; the queue is emptied as well.
  explicit OpensslException(unsigned long error);
  ~OpensslException() noexcept override;

  const char* what() const noexcept override { return m_text; }
  qx_pc_error_code errorCode() const noexcept override { return m_code; }

 private:
  OpensslException(unsigned long error, const char* reason);

  qx_pc_error_code m_code;
  char m_text[256];
};

// Process-wide table from OpenSSL error library and reason to error number.
class OpensslErrorHandler {
 public:
  static const OpensslErrorHandler& instance();
  qx_pc_error_code lookup(unsigned long error) const;
  // How many reasons the table maps for a library (ERR_GET_LIB's number).
  std::size_t reasonCount(int library) const;
  // Whether an entry is the token library's or the hardware engine's: the
  // token, or the library that called it, failed.
  static bool fromToken(unsigned long error);

  OpensslErrorHandler(const OpensslErrorHandler&) = delete;
  OpensslErrorHandler& operator=(const OpensslErrorHandler&) = delete;

 private:
  OpensslErrorHandler();
  std::map<int, std::map<unsigned, qx_pc_error_code>> m_table;
};

// Throws the certificate-verification exception for an X509_STORE_CTX result.
[[noreturn]] void processX509Error(int result);
