/*
 * Turns OpenSSL error-queue entries and X.509 verification results into the shared error numbers,
 * and defines the out-of-line destructors of the exception classes that the macro lists generate.
 * A static row table maps a library and a reason to a code. The token library's and the hardware
 * engine's library numbers are known only at run time, so rows name them by negative markers,
 * which the singleton handler resolves when it is first built. OpensslException takes one entry
 * (by default the oldest queued one), drops the rest of the queue, looks the entry up and keeps
 * OpenSSL's text or the caller's reason. processX509Error maps a verification result to its
 * exception class and throws it.
 */
#include "core/Exception.h"

#include <cstddef>
#include <cstdio>
#include <iterator>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <qx/qxpkcs11ext.h>

#include "engine/qxgost.h"
#include "tokenlib/tokenlib.h"

// The comment is stored on the exception as its tag_comment value through the stream operator, so
// it travels with the exception rather than being held in a member of this class.
Exception::Exception(const char* comment) { *this << tag_comment(comment); }
Exception::~Exception() noexcept = default;

// The plain and comment lists pass (Name, code, message) per exception; only Name is used here, so
// each row yields exactly one defaulted noexcept destructor.
#define KESTRION_DEFINE_DESTRUCTOR(Name, code, message) Name::~Name() noexcept = default;
// X.509 rows are (Const, Words, message); the class name is pasted as X509 + Words + Exception,
// and the 0 only fills the code argument that the destructor expander ignores.
#define KESTRION_DEFINE_X509_DESTRUCTOR(Const, Words, message) \
  KESTRION_DEFINE_DESTRUCTOR(X509##Words##Exception, 0, message)
// One destructor per row of each of the three lists; adding a row to a list defines its destructor
// here with no further edit.
KESTRION_PLAIN_EXCEPTIONS(KESTRION_DEFINE_DESTRUCTOR)
KESTRION_COMMENT_EXCEPTIONS(KESTRION_DEFINE_DESTRUCTOR)
KESTRION_X509_EXCEPTIONS(KESTRION_DEFINE_X509_DESTRUCTOR)
BadParamsException::~BadParamsException() noexcept = default;

namespace {

// For a throw site that names no reason of its own.
const char kNoReason[] = "Unknown error";

}  // namespace

// ERR_get_error removes and returns the oldest queued entry; with an empty queue it returns 0, and
// the text then falls back to kNoReason.
OpensslException::OpensslException() : OpensslException(ERR_get_error(), kNoReason) {}

// Same source as the default constructor, but the caller's reason becomes the text when the queue
// was empty.
OpensslException::OpensslException(const char* reason)
    : OpensslException(ERR_get_error(), reason) {}

// For an entry the caller has already taken off the queue; any entries still queued are cleared by
// the target constructor.
OpensslException::OpensslException(unsigned long error) : OpensslException(error, kNoReason) {}

// All three other constructors delegate here, so clearing, code lookup and text selection happen
// in one place and always in this order.
OpensslException::OpensslException(unsigned long error, const char* reason) {
  // Only the described entry counts; anything still queued is stale.
  ERR_clear_error();
  // The code is looked up even for error 0; an unknown library or reason yields
  // Exception::defaultErrorCode(), as lookup shows.
  m_code = OpensslErrorHandler::instance().lookup(error);
  if (error != 0) {
    // ERR_error_string_n writes at most sizeof m_text bytes including the terminator, so a long
    // OpenSSL description is cut short, never overrun.
    ERR_error_string_n(error, m_text, sizeof m_text);
  } else {
    // OpenSSL's text for no entry names no library and no reason.
    std::snprintf(m_text, sizeof m_text, "%s", reason);
  }
}

OpensslException::~OpensslException() noexcept = default;

namespace {

// Each row contributes only its number, in list order, followed by a comma inside the array's
// braces.
#define KESTRION_ERROR_NUMBER(name, number, scope) number,
// The element type is the enum's underlying type, so the check below compares exactly the values
// the enumerators receive.
constexpr std::uint32_t kErrorNumbers[] = {KESTRION_ERROR_CODES(KESTRION_ERROR_NUMBER)};
#undef KESTRION_ERROR_NUMBER

// A constexpr double loop lets static_assert run it during compilation; j starts after i, so each
// pair is compared once, roughly 13,000 comparisons for about 160 numbers.
constexpr bool errorNumbersDistinct() {
  for (std::size_t i = 0; i < std::size(kErrorNumbers); ++i) {
    for (std::size_t j = i + 1; j < std::size(kErrorNumbers); ++j) {
      // The first repeat found stops the check; it does not say which number repeated, only that
      // the assertion fails.
      if (kErrorNumbers[i] == kErrorNumbers[j]) return false;
    }
  }
  return true;
}
// The page reads a number by its name, so no number may have two.
static_assert(errorNumbersDistinct(), "an error number is listed twice");

// Where a row's library comes from. OpenSSL's library numbers are positive, so
// these markers for the libraries numbered at run time cannot stand for one.
enum RowLibrary : int {
  // Resolved to get_tokenlib_error_code() when the handler is built.
  kTokenLib = -1,
  // Resolved to get_QXGE_lib_error_code(); the reason is used unchanged.
  kEngineLib = -2,
  // The engine, with the reason given as the PKCS#11 return value it stands for.
  kEngineP11Result = -3,
};

// The token library's reason for the maker's "decrypt unsuccessful" return value.
constexpr unsigned kTokenLibDecryptUnsuccessful =
    PKCS11_R_VENDOR_BASE + (CKR_QX_DECRYPT_UNSUCCESSFUL - (CKR_VENDOR_DEFINED + 1));

struct ErrorRow {
  int library;
  // A reason of 0 is the library's catch-all: lookup falls back to it when no row names the
  // entry's exact reason.
  unsigned reason;
  qx_pc_error_code code;
};

// Keys are compared after marker resolution, so the engine's own rows and its PKCS#11 rows share
// one library number; if two rows end up with the same library and reason, the later row wins.
// ASN1 and PEM have a reason-0 row; the other OpenSSL libraries listed match only their named
// reason.
const ErrorRow opensslErrors[] = {
    // Token library: a PKCS#11 return value is its own reason.
    {kTokenLib, PKCS11_R_LOAD_MODULE_ERROR, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLib, PKCS11_R_MODULE_LOADED_ERROR, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLib, PKCS11_R_SYMBOL_NOT_FOUND, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLib, PKCS11_R_NO_SESSION, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLib, PKCS11_R_INSUFFICIENT_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {kTokenLib, PKCS11_R_MULTIPLE_KEYS_SAME_ID, QX_PC_KEY_ID_NOT_UNIQUE},
    {kTokenLib, PKCS11_R_KEY_NOT_FOUND, QX_PC_KEY_NOT_FOUND},
    {kTokenLib, CKR_WRAPPED_KEY_INVALID, QX_PC_CEK_NOT_AUTHENTIC},
    {kTokenLib, PKCS11_R_CERT_NOT_FOUND, QX_PC_CERTIFICATE_NOT_FOUND},
    {kTokenLib, CKR_HOST_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {kTokenLib, CKR_DEVICE_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {kTokenLib, CKR_PIN_LEN_RANGE, QX_PC_PIN_LENGTH_INVALID},
    {kTokenLib, CKR_PIN_INCORRECT, QX_PC_PIN_INCORRECT},
    {kTokenLib, CKR_PIN_LOCKED, QX_PC_PIN_LOCKED},
    {kTokenLib, CKR_USER_NOT_LOGGED_IN, QX_PC_USER_NOT_LOGGED_IN},
    {kTokenLib, CKR_CRYPTOKI_NOT_INITIALIZED, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLib, CKR_SESSION_HANDLE_INVALID, QX_PC_TOKEN_INVALID},
    {kTokenLib, CKR_KEY_TYPE_INCONSISTENT, QX_PC_WRONG_KEY_TYPE},
    {kTokenLib, CKR_DEVICE_ERROR, QX_PC_DEVICE_ERROR},
    {kTokenLib, CKR_DATA_INVALID, QX_PC_DATA_INVALID},
    {kTokenLib, CKR_TEMPLATE_INCONSISTENT, QX_PC_UNSUPPORTED_BY_TOKEN},
    {kTokenLib, CKR_FUNCTION_NOT_SUPPORTED, QX_PC_UNSUPPORTED_BY_TOKEN},
    {kTokenLib, CKR_KEY_FUNCTION_NOT_PERMITTED, QX_PC_KEY_FUNCTION_NOT_PERMITTED},
    {kTokenLib, CKR_FUNCTION_REJECTED, QX_PC_FUNCTION_REJECTED},
    {kTokenLib, CKR_FUNCTION_FAILED, QX_PC_FUNCTION_FAILED},
    {kTokenLib, CKR_ATTRIBUTE_READ_ONLY, QX_PC_ATTRIBUTE_READ_ONLY},
    {kTokenLib, CKR_MECHANISM_INVALID, QX_PC_MECHANISM_INVALID},
    {kTokenLib, CKR_ATTRIBUTE_VALUE_INVALID, QX_PC_ATTRIBUTE_VALUE_INVALID},
    {kTokenLib, CKR_TOKEN_NOT_PRESENT, QX_PC_DEVICE_NOT_FOUND},
    {kTokenLib, CKR_ARGUMENTS_BAD, QX_PC_BAD_PARAMS},
    {kTokenLib, kTokenLibDecryptUnsuccessful, QX_PC_DECRYPT_UNSUCCESSFUL},

    // Hardware GOST engine: the reasons standing for PKCS#11 return values, then its own.
    {kEngineP11Result, CKR_ARGUMENTS_BAD, QX_PC_BAD_PARAMS},
    {kEngineP11Result, CKR_ATTRIBUTE_READ_ONLY, QX_PC_ATTRIBUTE_READ_ONLY},
    {kEngineP11Result, CKR_ATTRIBUTE_SENSITIVE, QX_PC_ATTRIBUTE_SENSITIVE},
    {kEngineP11Result, CKR_ATTRIBUTE_TYPE_INVALID, QX_PC_ATTRIBUTE_TYPE_INVALID},
    {kEngineP11Result, CKR_ATTRIBUTE_VALUE_INVALID, QX_PC_ATTRIBUTE_VALUE_INVALID},
    {kEngineP11Result, CKR_BUFFER_TOO_SMALL, QX_PC_BUFFER_TOO_SMALL},
    {kEngineP11Result, CKR_CANCEL, QX_PC_PKCS11_CANCEL},
    {kEngineP11Result, CKR_CANT_LOCK, QX_PC_CANT_LOCK},
    {kEngineP11Result, CKR_CRYPTOKI_ALREADY_INITIALIZED, QX_PC_CRYPTOKI_ALREADY_INITIALIZED},
    {kEngineP11Result, CKR_CRYPTOKI_NOT_INITIALIZED, QX_PC_PKCS11_LOAD_FAILED},
    {kEngineP11Result, CKR_DATA_INVALID, QX_PC_DATA_INVALID},
    {kEngineP11Result, CKR_DATA_LEN_RANGE, QX_PC_DATA_LEN_RANGE},
    {kEngineP11Result, CKR_DEVICE_ERROR, QX_PC_DEVICE_ERROR},
    {kEngineP11Result, CKR_DEVICE_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {kEngineP11Result, CKR_DEVICE_REMOVED, QX_PC_DEVICE_REMOVED},
    {kEngineP11Result, CKR_DOMAIN_PARAMS_INVALID, QX_PC_DOMAIN_PARAMS_INVALID},
    {kEngineP11Result, CKR_ENCRYPTED_DATA_INVALID, QX_PC_ENCRYPTED_DATA_INVALID},
    {kEngineP11Result, CKR_ENCRYPTED_DATA_LEN_RANGE, QX_PC_ENCRYPTED_DATA_LEN_RANGE},
    {kEngineP11Result, CKR_FUNCTION_CANCELED, QX_PC_FUNCTION_CANCELED},
    {kEngineP11Result, CKR_FUNCTION_FAILED, QX_PC_FUNCTION_FAILED},
    {kEngineP11Result, CKR_FUNCTION_NOT_PARALLEL, QX_PC_FUNCTION_NOT_PARALLEL},
    {kEngineP11Result, CKR_FUNCTION_NOT_SUPPORTED, QX_PC_UNSUPPORTED_BY_TOKEN},
    {kEngineP11Result, CKR_FUNCTION_REJECTED, QX_PC_FUNCTION_REJECTED},
    {kEngineP11Result, CKR_GENERAL_ERROR, QX_PC_GENERAL_ERROR},
    {kEngineP11Result, CKR_HOST_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {kEngineP11Result, CKR_INFORMATION_SENSITIVE, QX_PC_INFORMATION_SENSITIVE},
    {kEngineP11Result, CKR_KEY_FUNCTION_NOT_PERMITTED, QX_PC_KEY_FUNCTION_NOT_PERMITTED},
    {kEngineP11Result, CKR_KEY_HANDLE_INVALID, QX_PC_KEY_HANDLE_INVALID},
    {kEngineP11Result, CKR_KEY_INDIGESTIBLE, QX_PC_KEY_INDIGESTIBLE},
    {kEngineP11Result, CKR_KEY_NEEDED, QX_PC_KEY_NEEDED},
    {kEngineP11Result, CKR_KEY_NOT_NEEDED, QX_PC_KEY_NOT_NEEDED},
    {kEngineP11Result, CKR_KEY_NOT_WRAPPABLE, QX_PC_KEY_NOT_WRAPPABLE},
    {kEngineP11Result, CKR_KEY_SIZE_RANGE, QX_PC_KEY_SIZE_RANGE},
    {kEngineP11Result, CKR_KEY_TYPE_INCONSISTENT, QX_PC_WRONG_KEY_TYPE},
    {kEngineP11Result, CKR_KEY_UNEXTRACTABLE, QX_PC_KEY_UNEXTRACTABLE},
    {kEngineP11Result, CKR_MECHANISM_INVALID, QX_PC_MECHANISM_INVALID},
    {kEngineP11Result, CKR_MECHANISM_PARAM_INVALID, QX_PC_MECHANISM_PARAM_INVALID},
    {kEngineP11Result, CKR_MUTEX_BAD, QX_PC_MUTEX_BAD},
    {kEngineP11Result, CKR_MUTEX_NOT_LOCKED, QX_PC_MUTEX_NOT_LOCKED},
    {kEngineP11Result, CKR_NEED_TO_CREATE_THREADS, QX_PC_NEED_TO_CREATE_THREADS},
    {kEngineP11Result, CKR_NEW_PIN_MODE, QX_PC_NEW_PIN_MODE},
    {kEngineP11Result, CKR_NEXT_OTP, QX_PC_NEXT_OTP},
    {kEngineP11Result, CKR_NO_EVENT, QX_PC_NO_EVENT},
    {kEngineP11Result, CKR_OBJECT_HANDLE_INVALID, QX_PC_OBJECT_HANDLE_INVALID},
    {kEngineP11Result, CKR_OK, QX_PC_PKCS11_OK},
    {kEngineP11Result, CKR_OPERATION_ACTIVE, QX_PC_OPERATION_ACTIVE},
    {kEngineP11Result, CKR_OPERATION_NOT_INITIALIZED, QX_PC_OPERATION_NOT_INITIALIZED},
    {kEngineP11Result, CKR_PIN_EXPIRED, QX_PC_PIN_EXPIRED},
    {kEngineP11Result, CKR_PIN_INCORRECT, QX_PC_PIN_INCORRECT},
    {kEngineP11Result, CKR_PIN_INVALID, QX_PC_PIN_INVALID},
    {kEngineP11Result, CKR_PIN_LEN_RANGE, QX_PC_PIN_LENGTH_INVALID},
    {kEngineP11Result, CKR_PIN_LOCKED, QX_PC_PIN_LOCKED},
    {kEngineP11Result, CKR_RANDOM_NO_RNG, QX_PC_RANDOM_NO_RNG},
    {kEngineP11Result, CKR_RANDOM_SEED_NOT_SUPPORTED, QX_PC_RANDOM_SEED_NOT_SUPPORTED},
    {kEngineP11Result, CKR_SAVED_STATE_INVALID, QX_PC_SAVED_STATE_INVALID},
    {kEngineP11Result, CKR_SESSION_CLOSED, QX_PC_SESSION_CLOSED},
    {kEngineP11Result, CKR_SESSION_COUNT, QX_PC_SESSION_COUNT},
    {kEngineP11Result, CKR_SESSION_EXISTS, QX_PC_SESSION_EXISTS},
    {kEngineP11Result, CKR_SESSION_HANDLE_INVALID, QX_PC_TOKEN_INVALID},
    {kEngineP11Result, CKR_SESSION_PARALLEL_NOT_SUPPORTED, QX_PC_SESSION_PARALLEL_NOT_SUPPORTED},
    {kEngineP11Result, CKR_SESSION_READ_ONLY, QX_PC_SESSION_READ_ONLY},
    {kEngineP11Result, CKR_SESSION_READ_ONLY_EXISTS, QX_PC_SESSION_READ_ONLY_EXISTS},
    {kEngineP11Result, CKR_SESSION_READ_WRITE_SO_EXISTS, QX_PC_SESSION_READ_WRITE_SO_EXISTS},
    {kEngineP11Result, CKR_SIGNATURE_INVALID, QX_PC_SIGNATURE_INVALID},
    {kEngineP11Result, CKR_SIGNATURE_LEN_RANGE, QX_PC_SIGNATURE_LEN_RANGE},
    {kEngineP11Result, CKR_SLOT_ID_INVALID, QX_PC_SLOT_ID_INVALID},
    {kEngineP11Result, CKR_STATE_UNSAVEABLE, QX_PC_STATE_UNSAVEBLE},
    {kEngineP11Result, CKR_TEMPLATE_INCOMPLETE, QX_PC_TEMPLATE_INCOMPLETE},
    {kEngineP11Result, CKR_TEMPLATE_INCONSISTENT, QX_PC_UNSUPPORTED_BY_TOKEN},
    {kEngineP11Result, CKR_TOKEN_NOT_PRESENT, QX_PC_DEVICE_NOT_FOUND},
    {kEngineP11Result, CKR_TOKEN_NOT_RECOGNIZED, QX_PC_TOKEN_NOT_RECOGNIZED},
    {kEngineP11Result, CKR_TOKEN_WRITE_PROTECTED, QX_PC_TOKEN_WRITE_PROTECTED},
    {kEngineP11Result, CKR_UNWRAPPING_KEY_HANDLE_INVALID, QX_PC_UNWRAPPING_KEY_HANDLE_INVALID},
    {kEngineP11Result, CKR_UNWRAPPING_KEY_SIZE_RANGE, QX_PC_UNWRAPPING_KEY_SIZE_RANGE},
    {kEngineP11Result, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
     QX_PC_UNWRAPPING_KEY_TYPE_INCONSISTENT},
    {kEngineP11Result, CKR_USER_ALREADY_LOGGED_IN, QX_PC_ALREADY_LOGGED_IN},
    {kEngineP11Result, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, QX_PC_USER_ANOTHER_ALREADY_LOGGED_IN},
    {kEngineP11Result, CKR_USER_NOT_LOGGED_IN, QX_PC_USER_NOT_LOGGED_IN},
    {kEngineP11Result, CKR_USER_PIN_NOT_INITIALIZED, QX_PC_USER_PIN_NOT_INITIALIZED},
    {kEngineP11Result, CKR_USER_TOO_MANY_TYPES, QX_PC_USER_TOO_MANY_TYPES},
    {kEngineP11Result, CKR_USER_TYPE_INVALID, QX_PC_USER_TYPE_INVALID},
    {kEngineP11Result, CKR_WRAPPED_KEY_INVALID, QX_PC_CEK_NOT_AUTHENTIC},
    {kEngineP11Result, CKR_WRAPPED_KEY_LEN_RANGE, QX_PC_WRAPPED_KEY_LEN_RANGE},
    {kEngineP11Result, CKR_WRAPPING_KEY_HANDLE_INVALID, QX_PC_WRAPPING_KEY_HANDLE_INVALID},
    {kEngineP11Result, CKR_WRAPPING_KEY_SIZE_RANGE, QX_PC_WRAPPING_KEY_SIZE_RANGE},
    {kEngineP11Result, CKR_WRAPPING_KEY_TYPE_INCONSISTENT, QX_PC_WRAPPING_KEY_TYPE_INCONSISTENT},
    {kEngineLib, QXGE_R_UNKNOWN_KEY_TYPE, QX_PC_UNKNOWN_KEY_TYPE},
    {kEngineLib, QXGE_R_UNKNOWN_OID, QX_PC_UNKNOWN_OID},
    {kEngineLib, QXGE_R_WRONG_BIG_NUMBER, QX_PC_WRONG_BIG_NUMBER},
    {kEngineLib, QXGE_R_NO_SESSION, QX_PC_DIDNOT_FIND_SESSION},

    // OpenSSL's own libraries.
    {ERR_LIB_ASN1, 0, QX_PC_ASN1_ERROR},
    {ERR_LIB_PEM, 0, QX_PC_PEM_ERROR},
    {ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE, QX_PC_BASE64_DECODE_FAILED},
    {ERR_LIB_CMS, CMS_R_CERTIFICATE_ALREADY_PRESENT, QX_PC_CMS_CERTIFICATE_ALREADY_PRESENT},
    {ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, QX_PC_KEY_NOT_FOUND},
    {ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH, QX_PC_CEK_NOT_AUTHENTIC},
};

}  // namespace

// Fills the two-level map once per process, reading the run-time library numbers only here; a
// library number that changed after this point would not be seen.
OpensslErrorHandler::OpensslErrorHandler() {
  for (const ErrorRow& row : opensslErrors) {
    int library = row.library;
    unsigned reason = row.reason;
    if (library == kEngineP11Result) {
      library = get_QXGE_lib_error_code();
      // The row's CKR value is replaced by the engine reason that qx_ge_convert_p11_err gives for
      // it, so the key is an engine reason, not a PKCS#11 value.
      reason = static_cast<unsigned>(qx_ge_convert_p11_err(row.reason));
    } else if (library == kEngineLib) {
      library = get_QXGE_lib_error_code();
    } else if (library == kTokenLib) {
      library = get_tokenlib_error_code();
    }
    // operator[] creates a library's inner map on its first row; a repeated key silently
    // overwrites the earlier code.
    m_table[library][reason] = row.code;
  }
}

// The first call builds the table, whether it comes from an exception's constructor or anywhere
// else; later calls return the same object.
const OpensslErrorHandler& OpensslErrorHandler::instance() {
  // Built once, thread-safely, at the first use in the process.
  static const OpensslErrorHandler handler;
  return handler;
}

// Example: a PEM entry with reason PEM_R_BAD_BASE64_DECODE finds its exact row and gives
// BASE64_DECODE_FAILED (32); any other PEM reason misses and falls to the reason-0 row, PEM_ERROR
// (34); an X509 entry other than a key mismatch finds no row and no catch-all, so it gives the
// default code.
qx_pc_error_code OpensslErrorHandler::lookup(unsigned long error) const {
  // Library and reason through OpenSSL's own accessors: the bit layout of a
  // packed value differs between OpenSSL releases.
  const auto library = m_table.find(ERR_GET_LIB(error));
  if (library == m_table.end()) {
    return Exception::defaultErrorCode();
  }
  const auto& reasons = library->second;
  // ERR_GET_REASON yields an int; the cast matches the inner map's unsigned key type.
  auto reason = reasons.find(static_cast<unsigned>(ERR_GET_REASON(error)));
  if (reason == reasons.end()) {
    // Second try: the library's catch-all row, present only for libraries given a reason-0 row.
    reason = reasons.find(0);
  }
  return reason == reasons.end() ? Exception::defaultErrorCode() : reason->second;
}

// The count is of distinct reasons after resolution and overwriting, so it can be less than that
// library's row count; an unknown library gives 0.
std::size_t OpensslErrorHandler::reasonCount(int library) const {
  const auto found = m_table.find(library);
  return found == m_table.end() ? 0 : found->second.size();
}

// True only for a nonzero entry whose library is the token library's or the engine's; the test
// against 0 comes first, so an empty entry never counts, whatever numbers those two functions
// return.
bool OpensslErrorHandler::fromToken(unsigned long error) {
  const int library = ERR_GET_LIB(error);
  return error != 0 &&
         (library == get_tokenlib_error_code() || library == get_QXGE_lib_error_code());
}

// Never returns: every result, including one with no row in the X.509 list, ends in a throw.
void processX509Error(int result) {
  // Matched by OpenSSL's symbolic names: some values moved between releases.
  switch (result) {
// Each row becomes one case that throws X509<Words>Exception; BOOST_THROW_EXCEPTION also records
// the throw site, and because each case throws, no break is needed. If two listed names had the
// same value in the OpenSSL in use, the duplicate case labels would stop compilation.
#define KESTRION_X509_CASE(Const, Words, message) \
  case X509_V_ERR_##Const: BOOST_THROW_EXCEPTION(X509##Words##Exception());
    // Cases follow list order; a result whose name has no row, or whose value matches none of the
    // listed names, reaches the default and becomes CertificateVerificationException.
    KESTRION_X509_EXCEPTIONS(KESTRION_X509_CASE)
#undef KESTRION_X509_CASE
    default: BOOST_THROW_EXCEPTION(CertificateVerificationException());
  }
}
