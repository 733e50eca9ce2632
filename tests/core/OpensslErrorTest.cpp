/*
 * Tests how OpensslException turns the OpenSSL error queue into a numeric code and a message. Each
 * case raises an error, either through a real OpenSSL call or by pushing a reason through the
 * token library's or engine's push function, and then builds an OpensslException, which reads the
 * earliest entry and empties the queue. Row tables list every reason the two run-time libraries
 * map, and OpensslErrorHandler::instance() is checked against their counts. Other tests read
 * constant names out of headers with regexes to check that each has readable text. A death test
 * repeats first use from two threads in a fresh process.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <qx/qxpkcs11ext.h>

#include "CoreTestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Exception.h"
#include "engine/qxgost.h"
#include "tokenlib/tokenlib.h"

namespace {

// One error-raising scenario: a trace name, a callable that queues at least one entry, and the
// errorCode() the exception must report for it.
struct RaiseCase {
  const char* name;
  std::function<void()> raise;  // leaves OpenSSL errors queued
  unsigned code;
};

// Builds an exception from whatever is queued and returns its code. It checks that the constructor
// removed every entry, not just the earliest, so the next case starts from an empty queue.
unsigned codeOfQueue() {
  OpensslException e;
  EXPECT_EQ(ERR_peek_error(), 0ul) << "the queue is emptied";
  return e.errorCode();
}

// The length -1 makes the BIO take the text's length up to its terminating NUL. The read must
// fail, which leaves PEM errors on the queue for the caller.
void readPem(const char* text) {
  Openssl::BioPtr bio(BIO_new_mem_buf(text, -1));
  EXPECT_EQ(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), nullptr);
}

// Real OpenSSL failures must map by their library and reason. The last case shows that a library
// the table has no rows for gives code 1.
TEST(CoreOpensslError, OpensslLibrariesMapByLibraryAndReason) {
  const RaiseCase cases[] = {
      {"ASN.1 decoding, any reason",
       [] {
         // Bytes that d2i_X509 cannot parse, so it returns null and queues an ASN.1 error.
         const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};
         // d2i advances the pointer it is given, so it gets a copy rather than the array itself.
         const unsigned char* in = junk;
         EXPECT_EQ(d2i_X509(nullptr, &in, sizeof junk), nullptr);
       },
       33},
      {"PEM without a start line", [] { readPem("hello"); }, 34},
      {"PEM with bad base64",
       [] { readPem("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"); }, 32},
      {"CMS certificate already present",
       [] {
         X509Ptr cert = coretest::makeRsaCertificate();
         // With no signer and CMS_PARTIAL, CMS_sign returns an unfinished structure that still
         // accepts certificates.
         Openssl::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL));
         ASSERT_TRUE(cms);
         ASSERT_EQ(CMS_add1_cert(cms.get(), cert.get()), 1);
         // Adding the same certificate a second time fails, which queues the "already present"
         // reason.
         EXPECT_EQ(CMS_add1_cert(cms.get(), cert.get()), 0);
       },
       91},
      {"X.509 key values mismatch",
       [] {
         X509Ptr cert = coretest::makeRsaCertificate();
         PkeyPtr other = coretest::makeRsaKey();
         // A key from a different key pair does not match the certificate's public key.
         EXPECT_EQ(X509_check_private_key(cert.get(), other.get()), 0);
       },
       20},
      {"EVP invalid key length",
       [] {
         Openssl::CipherContextPtr ctx(EVP_CIPHER_CTX_new());
         // AES-128-CBC has a fixed key length, so the length change below is refused.
         ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, nullptr, nullptr), 1);
         EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), 5), 0);
       },
       94},
      {"a library without rows",
       [] {
         Openssl::BignumContextPtr ctx(BN_CTX_new());
         Openssl::BignumPtr one(BN_new()), zero(BN_new()), result(BN_new());
         BN_one(one.get());
         BN_zero(zero.get());
         // Dividing by zero queues a BN error. BN has no rows, so the expected code is 1, the same
         // as for an empty queue.
         EXPECT_EQ(BN_div(result.get(), nullptr, one.get(), zero.get(), ctx.get()), 0);
       },
       1},
  };
  // SCOPED_TRACE names the failing case. The queue is cleared before raising so that only this
  // case's entries are read.
  for (const RaiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    c.raise();
    // Without this check, a raise that queued nothing would still yield 1 and pass the "library
    // without rows" case by accident.
    ASSERT_NE(ERR_peek_error(), 0ul);
    EXPECT_EQ(codeOfQueue(), c.code);
  }
}

// The token library and the engine take their library numbers at run time, so the table must look
// them up by those numbers. Pushing a reason under function 2 or 103 stands in for a real failure.
// A reason with no row falls back to code 1.
TEST(CoreOpensslError, TokenLibraryAndEngineReasonsUseTheirRunTimeNumbers) {
  const RaiseCase cases[] = {
      {"module that cannot be loaded",
       [] {
         // The context is freed through PKCS11_CTX_free when the scope ends, even after a failed
         // assertion.
         std::unique_ptr<PKCS11_CTX, decltype(&PKCS11_CTX_free)> ctx(PKCS11_CTX_new(),
                                                                     &PKCS11_CTX_free);
         ASSERT_TRUE(ctx);
         // A path that does not exist cannot be loaded, so the load returns nonzero and queues the
         // token library's load error.
         EXPECT_NE(PKCS11_CTX_load(ctx.get(), "/nonexistent/libqxpkcs11sorna.so"), 0);
       },
       14},
      {"token: incorrect PIN", [] { ERR_tokenlib_error(2, 160, __FILE__, __LINE__); }, 17},
      {"token: vendor decrypt failure", [] { ERR_tokenlib_error(2, 1041, __FILE__, __LINE__); },
       167},
      {"token: token not present", [] { ERR_tokenlib_error(2, 224, __FILE__, __LINE__); }, 3},
      {"token: reason without a row", [] { ERR_tokenlib_error(2, 5, __FILE__, __LINE__); }, 1},
      {"engine: incorrect PIN", [] { ERR_QXGE_error(103, 151, __FILE__, __LINE__); }, 17},
      {"engine: token not present", [] { ERR_QXGE_error(103, 172, __FILE__, __LINE__); }, 3},
      {"engine: arguments bad", [] { ERR_QXGE_error(103, 101, __FILE__, __LINE__); }, 2},
      {"engine: unknown oid", [] { ERR_QXGE_error(103, 119, __FILE__, __LINE__); }, 134},
      {"engine: key changed has no row", [] { ERR_QXGE_error(103, 128, __FILE__, __LINE__); }, 1},
      {"engine: digest reasons have no row", [] { ERR_QXGE_error(106, 192, __FILE__, __LINE__); },
       1},
      {"engine: internal error",
       [] { ERR_QXGE_error(103, QXGE_R_INTERNAL_ERROR, __FILE__, __LINE__); }, 1},
  };
  // Same loop as above: clear, raise, require an entry, then compare codes.
  for (const RaiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    c.raise();
    ASSERT_NE(ERR_peek_error(), 0ul);
    EXPECT_EQ(codeOfQueue(), c.code);
  }
}

// Every row of the two run-time libraries, by name: a reason of the library and
// the error it stands for. The table must hold exactly these, so a row added
// there without one here fails the count.
struct Row {
  // A reason number of the library: either its own reason or a PKCS#11 return value.
  unsigned long reason;
  // The code the handler must report for that reason.
  qx_pc_error_code code;
};

// The maker's return values follow the token library's vendor base in order.
constexpr unsigned long kDecryptUnsuccessful =
    PKCS11_R_VENDOR_BASE + (CKR_QX_DECRYPT_UNSUCCESSFUL - (CKR_VENDOR_DEFINED + 1));

// Token library: its own reasons, and PKCS#11 return values as their own reasons.
const Row kTokenLibraryRows[] = {
    {PKCS11_R_LOAD_MODULE_ERROR, QX_PC_PKCS11_LOAD_FAILED},
    {PKCS11_R_MODULE_LOADED_ERROR, QX_PC_PKCS11_LOAD_FAILED},
    {PKCS11_R_SYMBOL_NOT_FOUND, QX_PC_PKCS11_LOAD_FAILED},
    {PKCS11_R_NO_SESSION, QX_PC_PKCS11_LOAD_FAILED},
    {PKCS11_R_INSUFFICIENT_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {PKCS11_R_MULTIPLE_KEYS_SAME_ID, QX_PC_KEY_ID_NOT_UNIQUE},
    {PKCS11_R_KEY_NOT_FOUND, QX_PC_KEY_NOT_FOUND},
    {CKR_WRAPPED_KEY_INVALID, QX_PC_CEK_NOT_AUTHENTIC},
    {PKCS11_R_CERT_NOT_FOUND, QX_PC_CERTIFICATE_NOT_FOUND},
    {CKR_HOST_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {CKR_DEVICE_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {CKR_PIN_LEN_RANGE, QX_PC_PIN_LENGTH_INVALID},
    {CKR_PIN_INCORRECT, QX_PC_PIN_INCORRECT},
    {CKR_PIN_LOCKED, QX_PC_PIN_LOCKED},
    {CKR_USER_NOT_LOGGED_IN, QX_PC_USER_NOT_LOGGED_IN},
    {CKR_CRYPTOKI_NOT_INITIALIZED, QX_PC_PKCS11_LOAD_FAILED},
    {CKR_SESSION_HANDLE_INVALID, QX_PC_TOKEN_INVALID},
    {CKR_KEY_TYPE_INCONSISTENT, QX_PC_WRONG_KEY_TYPE},
    {CKR_DEVICE_ERROR, QX_PC_DEVICE_ERROR},
    {CKR_DATA_INVALID, QX_PC_DATA_INVALID},
    {CKR_TEMPLATE_INCONSISTENT, QX_PC_UNSUPPORTED_BY_TOKEN},
    {CKR_FUNCTION_NOT_SUPPORTED, QX_PC_UNSUPPORTED_BY_TOKEN},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, QX_PC_KEY_FUNCTION_NOT_PERMITTED},
    {CKR_FUNCTION_REJECTED, QX_PC_FUNCTION_REJECTED},
    {CKR_FUNCTION_FAILED, QX_PC_FUNCTION_FAILED},
    {CKR_ATTRIBUTE_READ_ONLY, QX_PC_ATTRIBUTE_READ_ONLY},
    {CKR_MECHANISM_INVALID, QX_PC_MECHANISM_INVALID},
    {CKR_ATTRIBUTE_VALUE_INVALID, QX_PC_ATTRIBUTE_VALUE_INVALID},
    {CKR_TOKEN_NOT_PRESENT, QX_PC_DEVICE_NOT_FOUND},
    {CKR_ARGUMENTS_BAD, QX_PC_BAD_PARAMS},
    {kDecryptUnsuccessful, QX_PC_DECRYPT_UNSUCCESSFUL},
};
// Token-library reasons that must fall through to QX_PC_UNKNOWN_ERROR. This includes 0 and the
// vendor base itself, whose value is one below the first vendor reason used in the rows.
const unsigned long kTokenLibraryReasonsWithoutRow[] = {
    0, PKCS11_R_UNKNOWN_RESULT, CKR_FUNCTION_CANCELED, PKCS11_R_NOT_SUPPORTED, PKCS11_R_VENDOR_BASE,
};

// Engine: PKCS#11 return values, which the engine turns into its reasons.
const Row kEngineResultRows[] = {
    {CKR_ARGUMENTS_BAD, QX_PC_BAD_PARAMS},
    {CKR_ATTRIBUTE_READ_ONLY, QX_PC_ATTRIBUTE_READ_ONLY},
    {CKR_ATTRIBUTE_SENSITIVE, QX_PC_ATTRIBUTE_SENSITIVE},
    {CKR_ATTRIBUTE_TYPE_INVALID, QX_PC_ATTRIBUTE_TYPE_INVALID},
    {CKR_ATTRIBUTE_VALUE_INVALID, QX_PC_ATTRIBUTE_VALUE_INVALID},
    {CKR_BUFFER_TOO_SMALL, QX_PC_BUFFER_TOO_SMALL},
    {CKR_CANCEL, QX_PC_PKCS11_CANCEL},
    {CKR_CANT_LOCK, QX_PC_CANT_LOCK},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, QX_PC_CRYPTOKI_ALREADY_INITIALIZED},
    {CKR_CRYPTOKI_NOT_INITIALIZED, QX_PC_PKCS11_LOAD_FAILED},
    {CKR_DATA_INVALID, QX_PC_DATA_INVALID},
    {CKR_DATA_LEN_RANGE, QX_PC_DATA_LEN_RANGE},
    {CKR_DEVICE_ERROR, QX_PC_DEVICE_ERROR},
    {CKR_DEVICE_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {CKR_DEVICE_REMOVED, QX_PC_DEVICE_REMOVED},
    {CKR_DOMAIN_PARAMS_INVALID, QX_PC_DOMAIN_PARAMS_INVALID},
    {CKR_ENCRYPTED_DATA_INVALID, QX_PC_ENCRYPTED_DATA_INVALID},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, QX_PC_ENCRYPTED_DATA_LEN_RANGE},
    {CKR_FUNCTION_CANCELED, QX_PC_FUNCTION_CANCELED},
    {CKR_FUNCTION_FAILED, QX_PC_FUNCTION_FAILED},
    {CKR_FUNCTION_NOT_PARALLEL, QX_PC_FUNCTION_NOT_PARALLEL},
    {CKR_FUNCTION_NOT_SUPPORTED, QX_PC_UNSUPPORTED_BY_TOKEN},
    {CKR_FUNCTION_REJECTED, QX_PC_FUNCTION_REJECTED},
    {CKR_GENERAL_ERROR, QX_PC_GENERAL_ERROR},
    {CKR_HOST_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {CKR_INFORMATION_SENSITIVE, QX_PC_INFORMATION_SENSITIVE},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, QX_PC_KEY_FUNCTION_NOT_PERMITTED},
    {CKR_KEY_HANDLE_INVALID, QX_PC_KEY_HANDLE_INVALID},
    {CKR_KEY_INDIGESTIBLE, QX_PC_KEY_INDIGESTIBLE},
    {CKR_KEY_NEEDED, QX_PC_KEY_NEEDED},
    {CKR_KEY_NOT_NEEDED, QX_PC_KEY_NOT_NEEDED},
    {CKR_KEY_NOT_WRAPPABLE, QX_PC_KEY_NOT_WRAPPABLE},
    {CKR_KEY_SIZE_RANGE, QX_PC_KEY_SIZE_RANGE},
    {CKR_KEY_TYPE_INCONSISTENT, QX_PC_WRONG_KEY_TYPE},
    {CKR_KEY_UNEXTRACTABLE, QX_PC_KEY_UNEXTRACTABLE},
    {CKR_MECHANISM_INVALID, QX_PC_MECHANISM_INVALID},
    {CKR_MECHANISM_PARAM_INVALID, QX_PC_MECHANISM_PARAM_INVALID},
    {CKR_MUTEX_BAD, QX_PC_MUTEX_BAD},
    {CKR_MUTEX_NOT_LOCKED, QX_PC_MUTEX_NOT_LOCKED},
    {CKR_NEED_TO_CREATE_THREADS, QX_PC_NEED_TO_CREATE_THREADS},
    {CKR_NEW_PIN_MODE, QX_PC_NEW_PIN_MODE},
    {CKR_NEXT_OTP, QX_PC_NEXT_OTP},
    {CKR_NO_EVENT, QX_PC_NO_EVENT},
    {CKR_OBJECT_HANDLE_INVALID, QX_PC_OBJECT_HANDLE_INVALID},
    {CKR_OK, QX_PC_PKCS11_OK},
    {CKR_OPERATION_ACTIVE, QX_PC_OPERATION_ACTIVE},
    {CKR_OPERATION_NOT_INITIALIZED, QX_PC_OPERATION_NOT_INITIALIZED},
    {CKR_PIN_EXPIRED, QX_PC_PIN_EXPIRED},
    {CKR_PIN_INCORRECT, QX_PC_PIN_INCORRECT},
    {CKR_PIN_INVALID, QX_PC_PIN_INVALID},
    {CKR_PIN_LEN_RANGE, QX_PC_PIN_LENGTH_INVALID},
    {CKR_PIN_LOCKED, QX_PC_PIN_LOCKED},
    {CKR_RANDOM_NO_RNG, QX_PC_RANDOM_NO_RNG},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, QX_PC_RANDOM_SEED_NOT_SUPPORTED},
    {CKR_SAVED_STATE_INVALID, QX_PC_SAVED_STATE_INVALID},
    {CKR_SESSION_CLOSED, QX_PC_SESSION_CLOSED},
    {CKR_SESSION_COUNT, QX_PC_SESSION_COUNT},
    {CKR_SESSION_EXISTS, QX_PC_SESSION_EXISTS},
    {CKR_SESSION_HANDLE_INVALID, QX_PC_TOKEN_INVALID},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, QX_PC_SESSION_PARALLEL_NOT_SUPPORTED},
    {CKR_SESSION_READ_ONLY, QX_PC_SESSION_READ_ONLY},
    {CKR_SESSION_READ_ONLY_EXISTS, QX_PC_SESSION_READ_ONLY_EXISTS},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, QX_PC_SESSION_READ_WRITE_SO_EXISTS},
    {CKR_SIGNATURE_INVALID, QX_PC_SIGNATURE_INVALID},
    {CKR_SIGNATURE_LEN_RANGE, QX_PC_SIGNATURE_LEN_RANGE},
    {CKR_SLOT_ID_INVALID, QX_PC_SLOT_ID_INVALID},
    {CKR_STATE_UNSAVEABLE, QX_PC_STATE_UNSAVEBLE},
    {CKR_TEMPLATE_INCOMPLETE, QX_PC_TEMPLATE_INCOMPLETE},
    {CKR_TEMPLATE_INCONSISTENT, QX_PC_UNSUPPORTED_BY_TOKEN},
    {CKR_TOKEN_NOT_PRESENT, QX_PC_DEVICE_NOT_FOUND},
    {CKR_TOKEN_NOT_RECOGNIZED, QX_PC_TOKEN_NOT_RECOGNIZED},
    {CKR_TOKEN_WRITE_PROTECTED, QX_PC_TOKEN_WRITE_PROTECTED},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, QX_PC_UNWRAPPING_KEY_HANDLE_INVALID},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, QX_PC_UNWRAPPING_KEY_SIZE_RANGE},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, QX_PC_UNWRAPPING_KEY_TYPE_INCONSISTENT},
    {CKR_USER_ALREADY_LOGGED_IN, QX_PC_ALREADY_LOGGED_IN},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, QX_PC_USER_ANOTHER_ALREADY_LOGGED_IN},
    {CKR_USER_NOT_LOGGED_IN, QX_PC_USER_NOT_LOGGED_IN},
    {CKR_USER_PIN_NOT_INITIALIZED, QX_PC_USER_PIN_NOT_INITIALIZED},
    {CKR_USER_TOO_MANY_TYPES, QX_PC_USER_TOO_MANY_TYPES},
    {CKR_USER_TYPE_INVALID, QX_PC_USER_TYPE_INVALID},
    {CKR_WRAPPED_KEY_INVALID, QX_PC_CEK_NOT_AUTHENTIC},
    {CKR_WRAPPED_KEY_LEN_RANGE, QX_PC_WRAPPED_KEY_LEN_RANGE},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, QX_PC_WRAPPING_KEY_HANDLE_INVALID},
    {CKR_WRAPPING_KEY_SIZE_RANGE, QX_PC_WRAPPING_KEY_SIZE_RANGE},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, QX_PC_WRAPPING_KEY_TYPE_INCONSISTENT},
};
// Engine: reasons of its own.
const Row kEngineReasonRows[] = {
    {QXGE_R_UNKNOWN_KEY_TYPE, QX_PC_UNKNOWN_KEY_TYPE},
    {QXGE_R_UNKNOWN_OID, QX_PC_UNKNOWN_OID},
    {QXGE_R_WRONG_BIG_NUMBER, QX_PC_WRONG_BIG_NUMBER},
    {QXGE_R_NO_SESSION, QX_PC_DIDNOT_FIND_SESSION},
};
// Engine reasons that must fall through to QX_PC_UNKNOWN_ERROR: 0 and the digest reasons.
const unsigned long kEngineReasonsWithoutRow[] = {
    0,
    QXGE_R_NO_DIGEST_CONTEXT,
    QXGE_R_NO_DIGEST_DATA,
    QXGE_R_DIGEST_NO_MEMORY,
    QXGE_R_DIGEST_TOO_LONG,
    QXGE_R_DIGEST_BAD_STATE,
};

// Pushes the reason under token-library function 2 and returns the mapped code. The cast is needed
// because the push function takes an int.
unsigned tokenLibraryCode(unsigned long reason) {
  ERR_clear_error();
  ERR_tokenlib_error(2, static_cast<int>(reason), __FILE__, __LINE__);
  return codeOfQueue();
}

// Pushes the reason under engine function 103 and returns the mapped code.
unsigned engineCode(int reason) {
  ERR_clear_error();
  ERR_QXGE_error(103, reason, __FILE__, __LINE__);
  return codeOfQueue();
}

// Checks every row and every listed fallback of both libraries, then checks that the table holds
// no rows beyond those listed.
TEST(CoreOpensslError, EveryRowOfTheTokenLibraryAndTheEngine) {
  for (const Row& row : kTokenLibraryRows) {
    EXPECT_EQ(tokenLibraryCode(row.reason), static_cast<unsigned>(row.code))
        << "token library reason " << row.reason;
  }
  for (const unsigned long reason : kTokenLibraryReasonsWithoutRow) {
    EXPECT_EQ(tokenLibraryCode(reason), static_cast<unsigned>(QX_PC_UNKNOWN_ERROR))
        << "token library reason " << reason;
  }
  for (const Row& row : kEngineResultRows) {
    // Engine result rows hold PKCS#11 values, so each is converted into the engine's own reason
    // before it is pushed, as the engine itself does.
    EXPECT_EQ(engineCode(qx_ge_convert_p11_err(row.reason)), static_cast<unsigned>(row.code))
        << "PKCS#11 return value " << row.reason << " through the engine";
  }
  for (const Row& row : kEngineReasonRows) {
    EXPECT_EQ(engineCode(static_cast<int>(row.reason)), static_cast<unsigned>(row.code))
        << "engine reason " << row.reason;
  }
  // The converted reason for CKR_KEY_CHANGED has no row, so it must give the unknown-error code.
  EXPECT_EQ(engineCode(qx_ge_convert_p11_err(CKR_KEY_CHANGED)),
            static_cast<unsigned>(QX_PC_UNKNOWN_ERROR));
  for (const unsigned long reason : kEngineReasonsWithoutRow) {
    EXPECT_EQ(engineCode(static_cast<int>(reason)), static_cast<unsigned>(QX_PC_UNKNOWN_ERROR))
        << "engine reason " << reason;
  }

  // reasonCount is looked up by each library's run-time number. The fallback lists are not
  // counted, because they have no rows.
  const OpensslErrorHandler& table = OpensslErrorHandler::instance();
  EXPECT_EQ(table.reasonCount(get_tokenlib_error_code()), std::size(kTokenLibraryRows));
  // The engine's count is the sum of both of its tables, since converted results and its own
  // reasons share one library number.
  EXPECT_EQ(table.reasonCount(get_QXGE_lib_error_code()),
            std::size(kEngineResultRows) + std::size(kEngineReasonRows));
}

// Two entries are queued, a token-library one first and then a PEM one. Code 17 and the message
// both come from the earlier entry, and both entries are removed.
TEST(CoreOpensslError, EarliestEntryIsDescribedAndQueueEmptied) {
  ERR_clear_error();
  ERR_tokenlib_error(2, 160, __FILE__, __LINE__);
  readPem("hello");
  // Peeking reads the oldest entry without removing it, so the expected text can be built before
  // the exception consumes the queue.
  const unsigned long earliest = ERR_peek_error();
  OpensslException e;
  EXPECT_EQ(e.errorCode(), 17u);
  // The 256-byte buffer matches the 255-character cap on messages checked below.
  char expected[256];
  ERR_error_string_n(earliest, expected, sizeof expected);
  EXPECT_STREQ(e.what(), expected);
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

// Covers the constructors with nothing queued, with a reason string, with an explicit error value,
// and the order in which they win when an entry is also queued.
TEST(CoreOpensslError, EmptyQueueAndGivenValues) {
  // Without an entry: number 1, and the throw site's reason where OpenSSL
  // would name no library and no reason.
  ERR_clear_error();
  // With no entry and no arguments, the code is 1 and the message is "Unknown error".
  OpensslException empty;
  EXPECT_EQ(empty.errorCode(), 1u);
  EXPECT_STREQ(empty.what(), "Unknown error");
  // An explicit value of 0 is treated like an empty queue.
  EXPECT_STREQ(OpensslException(0ul).what(), "Unknown error");
  // With an empty queue, the given reason becomes the message and the code stays 1.
  OpensslException reasoned("The token has no feature information");
  EXPECT_EQ(reasoned.errorCode(), 1u);
  EXPECT_STREQ(reasoned.what(), "The token has no feature information");
  // A 300-character reason is cut to 255 characters.
  EXPECT_STREQ(OpensslException(std::string(300, 'x').c_str()).what(),
               std::string(255, 'x').c_str());
  // An entry, when there is one, is described instead of the reason.
  ERR_tokenlib_error(2, 160, __FILE__, __LINE__);
  // Saved before the constructor runs, because the constructor removes the entry.
  const unsigned long queued = ERR_peek_error();
  // The queued entry wins over the given reason, so "not shown" never appears in the message.
  OpensslException withEntry("not shown");
  EXPECT_EQ(withEntry.errorCode(), 17u);
  char expected[256];
  ERR_error_string_n(queued, expected, sizeof expected);
  EXPECT_STREQ(withEntry.what(), expected);

  // A given value is described; whatever is queued is discarded.
  readPem("hello");
  // The packed value is used instead of the queued PEM entries. Its code, 32, matches the "PEM
  // with bad base64" case above, and the queue is still emptied.
  OpensslException given(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_BAD_BASE64_DECODE));
  EXPECT_EQ(given.errorCode(), 32u);
  EXPECT_EQ(ERR_peek_error(), 0ul);
  // Messages built from given values also respect the 255-character cap.
  EXPECT_LE(std::strlen(given.what()), 255u);
}

// A constant a header defines, with the text of its value.
struct Defined {
  // The constant's name, which includes the searched prefix.
  std::string name;
  // The raw value text, with any trailing block comment and whitespace removed.
  std::string value;
};

std::vector<Defined> definedIn(const char* header, const std::string& prefix) {
  std::ifstream in(header);
  EXPECT_TRUE(in) << header;
  const std::regex define("^\\s*#\\s*define\\s+(" + prefix + "\\w+)\\s+([^/]*?)\\s*(/\\*.*)?$");
  std::vector<Defined> found;
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, match, define)) found.push_back({match[1], match[2]});
  }
  EXPECT_FALSE(found.empty()) << prefix << " in " << header;
  return found;
}

// The number of a value such as "1025" or "(0x1bUL)"; false for an expression.
bool numberOf(const Defined& constant, unsigned long* number) {
  // Accepts a decimal or 0x hex literal, optionally inside parentheses, with optional U and then L
  // suffixes. stoul with base 0 honours the 0x prefix, so "(0x1bUL)" gives 27 and "1025" gives
  // 1025. A value such as "(CKR_VENDOR_DEFINED + 1)" does not match.
  static const std::regex plain("^\\(?\\s*(0x[0-9a-fA-F]+|[0-9]+)U?L?\\s*\\)?$");
  std::smatch match;
  if (!std::regex_match(constant.value, match, plain)) return false;
  *number = std::stoul(match[1], nullptr, 0);
  return true;
}

// The reason's text when its library has one of its own: OpenSSL falls back
// to its common texts, so a reason 4 without a row would read "RSA lib".
const char* ownReasonText(unsigned long error) {
  // The texts are compared as pointers. If looking the reason up under library 0 returns the same
  // text, it is OpenSSL's common fallback. If both lookups are null, the result is also null.
  const char* text = ERR_reason_error_string(error);
  return text == ERR_reason_error_string(ERR_PACK(0, 0, ERR_GET_REASON(error))) ? nullptr : text;
}

// One run-time library whose header is scanned for function and reason names.
struct NamedLibrary {
  const char* header;
  const char* functions;  // prefix of the function codes' names
  const char* reasons;    // prefix of the reason codes' names
  // The library's run-time number.
  int library;
  // The library's push function, used to queue an entry with a chosen function and reason.
  void (*push)(int function, int reason, const char* file, int line);
};

// Loads both libraries' error strings before any lookup, so that their texts are registered.
std::vector<NamedLibrary> namedLibraries() {
  ERR_load_PKCS11_strings();
  ERR_load_QXGE_strings();
  return {
      {KESTRION_TOKENLIB_HEADER, "PKCS11_F_", "PKCS11_R_", get_tokenlib_error_code(),
       ERR_tokenlib_error},
      {KESTRION_ENGINE_HEADER, "QXGE_F_", "QXGE_R_", get_QXGE_lib_error_code(), ERR_QXGE_error}};
}

// Every function and reason the two headers define must have its own text, and each library must
// have a name.
TEST(CoreOpensslError, EveryNamedFunctionAndReasonHasAText) {
  for (const NamedLibrary& library : namedLibraries()) {
    SCOPED_TRACE(library.header);
    // A library name must be registered for the library's number.
    EXPECT_NE(ERR_lib_error_string(ERR_PACK(library.library, 0, 0)), nullptr) << "library name";
    for (const Defined& function : definedIn(library.header, library.functions)) {
      unsigned long code = 0;
      // Function codes must be plain numbers, because the code is pushed as-is.
      ASSERT_TRUE(numberOf(function, &code)) << function.name << " " << function.value;
      ERR_clear_error();
      // Reason 1 is only a filler. Only the function text of the queued entry is read.
      library.push(static_cast<int>(code), 1, __FILE__, __LINE__);
      const char* text = nullptr;
      // Reads the function text of the oldest entry without removing the entry.
      ERR_peek_error_func(&text);
      // The text must be non-empty and must not have the "func(" form.
      EXPECT_TRUE(text != nullptr && *text != '\0' && std::strncmp(text, "func(", 5) != 0)
          << function.name << " has no text";
      // Removes the entry so the next function starts from an empty queue.
      ERR_clear_error();
    }
    for (const Defined& reason : definedIn(library.header, library.reasons)) {
      unsigned long code = 0;
      // A value that is not a plain number cannot be looked up directly, so it must instead name
      // one of OpenSSL's own ERR_R_ reasons.
      if (!numberOf(reason, &code)) {
        // An alias of one of OpenSSL's common reasons reads OpenSSL's text.
        EXPECT_EQ(reason.value.rfind("ERR_R_", 0), 0u) << reason.name << " " << reason.value;
        continue;
      }
      // A numeric reason must have a text of its own, not OpenSSL's common fallback text.
      EXPECT_NE(ownReasonText(ERR_PACK(library.library, 0, code)), nullptr)
          << reason.name << " has no text";
    }
  }
}

// The text a page gets for the entry on the queue.
std::string pageText() {
  // Building the exception consumes the queue, so each call reads only the entry pushed just
  // before it.
  const std::string text = OpensslException().what();
  // OpenSSL writes "lib(" or "reason(" followed by a number when it has no name, so neither may
  // appear.
  EXPECT_EQ(text.find("lib("), std::string::npos) << text;
  EXPECT_EQ(text.find("reason("), std::string::npos) << text;
  return text;
}

TEST(CoreOpensslError, EveryMessageReadsInWords) {
  namedLibraries();
  // The vendor results, one value past the last vendor result, and then every numeric CKR_
  // constant the PKCS#11 header defines.
  std::vector<unsigned long> results = {
      CKR_QX_VENDOR_1, CKR_QX_VENDOR_2, CKR_QX_DECRYPT_UNSUCCESSFUL, CKR_QX_VENDOR_4,
      CKR_QX_VENDOR_5, CKR_QX_VENDOR_6, CKR_QX_VENDOR_6 + 1};
  for (const Defined& result : definedIn(KESTRION_PKCS11_HEADER, "CKR_")) {
    unsigned long rv = 0;
    // CKR_OK is skipped because it is not an error. Values that are expressions are skipped
    // because they cannot be read as numbers.
    if (numberOf(result, &rv) && rv != CKR_OK) results.push_back(rv);
  }
  for (const unsigned long rv : results) {
    SCOPED_TRACE(rv);
    // The token library: each result is its own reason, or stands for one.
    ERR_clear_error();
    // pkcs11_map_error turns the result into the token library's reason, which must then have its
    // own text.
    ERR_tokenlib_error(PKCS11_F_PKCS11_LOGIN, pkcs11_map_error(rv), __FILE__, __LINE__);
    EXPECT_NE(ownReasonText(ERR_peek_error()), nullptr);
    // pageText empties the queue here, so the engine entry pushed next is the only entry it reads.
    EXPECT_NE(pageText().find(":PKCS11 library:"), std::string::npos);
    // The engine: a result without a row is OpenSSL's internal error.
    ERR_QXGE_error(QXGE_F_DIGEST_FINAL, qx_ge_convert_p11_err(rv), __FILE__, __LINE__);
    // QX_GE_ENGINE_NAME is a string literal, so it joins the colons at compile time.
    EXPECT_NE(pageText().find(":" QX_GE_ENGINE_NAME ":"), std::string::npos);
  }

  // The two a page met: a failed decryption and a token digest of a wrong length.
  ERR_tokenlib_error(PKCS11_F_PKCS11_RSA_DECRYPT, pkcs11_map_error(CKR_QX_DECRYPT_UNSUCCESSFUL),
                     __FILE__, __LINE__);
  // The message must carry the library name followed by the text of the vendor decrypt reason.
  EXPECT_NE(pageText().find(":PKCS11 library::Decryption unsuccessful"), std::string::npos);
  // This engine reason has no row, yet it must still read as words on the page.
  ERR_QXGE_error(QXGE_F_DIGEST_FINAL, QXGE_R_DIGEST_TOO_LONG, __FILE__, __LINE__);
  EXPECT_NE(pageText().find(":" QX_GE_ENGINE_NAME "::token digest of a wrong length"),
            std::string::npos);
}

// The table may be built before either library has taken its number, and by
// two threads at once; both libraries' later entries still map.
void firstUseFromTwoThreads() {
  // Each thread writes only its own slot, and the values are read only after both joins.
  unsigned codes[2] = {0, 0};
  std::thread first([&] {
    // OpenSSL error queues are per thread, so each thread builds an exception from its own empty
    // queue and should get 1.
    ERR_clear_error();
    codes[0] = OpensslException().errorCode();
  });
  std::thread second([&] {
    ERR_clear_error();
    codes[1] = OpensslException().errorCode();
  });
  first.join();
  second.join();
  // After the concurrent first use, entries from both libraries pushed on this thread must still
  // map to code 18.
  ERR_tokenlib_error(2, 164, __FILE__, __LINE__);
  const unsigned token = OpensslException().errorCode();
  ERR_QXGE_error(103, 154, __FILE__, __LINE__);
  const unsigned engine = OpensslException().errorCode();
  // The process exits with 0 only if all four codes match, because the death test checks nothing
  // but the exit code.
  std::exit(codes[0] == 1 && codes[1] == 1 && token == 18 && engine == 18 ? 0 : 1);
}

// Runs in a fresh process, so that this really is the first use.
TEST(CoreOpensslErrorDeathTest, FirstUseFromTwoThreadsBeforeLibrariesNumbered) {
  // The "threadsafe" style re-runs the test binary for just this test, so the child starts with a
  // table that has not been built yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty regex accepts any output on stderr. Only exit code 0 counts as a pass.
  EXPECT_EXIT(firstUseFromTwoThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
