#include "core/Exception.h"

#include <cstdio>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <qx/qxpkcs11ext.h>

#include "engine/qxgost.h"
#include "tokenlib/tokenlib.h"

Exception::Exception(const char* comment) { *this << tag_comment(comment); }
Exception::~Exception() noexcept = default;

#define KESTRION_DEFINE_DESTRUCTOR(Name, code, message) Name::~Name() noexcept = default;
#define KESTRION_DEFINE_X509_DESTRUCTOR(Const, Words, message) \
  KESTRION_DEFINE_DESTRUCTOR(X509##Words##Exception, 0, message)
KESTRION_PLAIN_EXCEPTIONS(KESTRION_DEFINE_DESTRUCTOR)
KESTRION_COMMENT_EXCEPTIONS(KESTRION_DEFINE_DESTRUCTOR)
KESTRION_X509_EXCEPTIONS(KESTRION_DEFINE_X509_DESTRUCTOR)
BadParamsException::~BadParamsException() noexcept = default;

namespace {

// For a throw site that names no reason of its own.
const char kNoReason[] = "Unknown error";

}  // namespace

OpensslException::OpensslException() : OpensslException(ERR_get_error(), kNoReason) {}

OpensslException::OpensslException(const char* reason) : OpensslException(ERR_get_error(), reason) {}

OpensslException::OpensslException(unsigned long error) : OpensslException(error, kNoReason) {}

OpensslException::OpensslException(unsigned long error, const char* reason) {
  // Only the described entry counts; anything still queued is stale.
  ERR_clear_error();
  m_code = OpensslErrorHandler::instance().lookup(error);
  if (error != 0) {
    ERR_error_string_n(error, m_text, sizeof m_text);
  } else {
    // OpenSSL's text for no entry names no library and no reason.
    std::snprintf(m_text, sizeof m_text, "%s", reason);
  }
}

OpensslException::~OpensslException() noexcept = default;

namespace {

// Library values standing for the two libraries numbered at run time.
constexpr int kTokenLibPlaceholder = 128;
constexpr int kEngineLibPlaceholder = 130;

struct ErrorRow {
  int library;
  unsigned reason;
  qx_pc_error_code code;
};

const ErrorRow opensslErrors[] = {
    // Token library: PKCS#11 return values below 1025, its own reasons above.
    {kTokenLibPlaceholder, 1025, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLibPlaceholder, 1026, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLibPlaceholder, 1027, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLibPlaceholder, 1029, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLibPlaceholder, 1032, QX_PC_NOT_ENOUGH_MEMORY},
    {kTokenLibPlaceholder, 1034, QX_PC_KEY_ID_NOT_UNIQUE},
    {kTokenLibPlaceholder, 1035, QX_PC_KEY_NOT_FOUND},
    {kTokenLibPlaceholder, CKR_WRAPPED_KEY_INVALID, QX_PC_CEK_NOT_AUTHENTIC},
    {kTokenLibPlaceholder, 1037, QX_PC_CERTIFICATE_NOT_FOUND},
    {kTokenLibPlaceholder, CKR_HOST_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {kTokenLibPlaceholder, CKR_DEVICE_MEMORY, QX_PC_NOT_ENOUGH_MEMORY},
    {kTokenLibPlaceholder, CKR_PIN_LEN_RANGE, QX_PC_PIN_LENGTH_INVALID},
    {kTokenLibPlaceholder, CKR_PIN_INCORRECT, QX_PC_PIN_INCORRECT},
    {kTokenLibPlaceholder, CKR_PIN_LOCKED, QX_PC_PIN_LOCKED},
    {kTokenLibPlaceholder, CKR_USER_NOT_LOGGED_IN, QX_PC_USER_NOT_LOGGED_IN},
    {kTokenLibPlaceholder, CKR_CRYPTOKI_NOT_INITIALIZED, QX_PC_PKCS11_LOAD_FAILED},
    {kTokenLibPlaceholder, CKR_SESSION_HANDLE_INVALID, QX_PC_TOKEN_INVALID},
    {kTokenLibPlaceholder, CKR_KEY_TYPE_INCONSISTENT, QX_PC_WRONG_KEY_TYPE},
    {kTokenLibPlaceholder, CKR_DEVICE_ERROR, QX_PC_DEVICE_ERROR},
    {kTokenLibPlaceholder, CKR_DATA_INVALID, QX_PC_DATA_INVALID},
    {kTokenLibPlaceholder, CKR_TEMPLATE_INCONSISTENT, QX_PC_UNSUPPORTED_BY_TOKEN},
    {kTokenLibPlaceholder, CKR_FUNCTION_NOT_SUPPORTED, QX_PC_UNSUPPORTED_BY_TOKEN},
    {kTokenLibPlaceholder, CKR_KEY_FUNCTION_NOT_PERMITTED, QX_PC_KEY_FUNCTION_NOT_PERMITTED},
    {kTokenLibPlaceholder, CKR_FUNCTION_REJECTED, QX_PC_FUNCTION_REJECTED},
    {kTokenLibPlaceholder, CKR_FUNCTION_FAILED, QX_PC_FUNCTION_FAILED},
    {kTokenLibPlaceholder, CKR_ATTRIBUTE_READ_ONLY, QX_PC_ATTRIBUTE_READ_ONLY},
    {kTokenLibPlaceholder, CKR_MECHANISM_INVALID, QX_PC_MECHANISM_INVALID},
    {kTokenLibPlaceholder, CKR_ATTRIBUTE_VALUE_INVALID, QX_PC_ATTRIBUTE_VALUE_INVALID},
    {kTokenLibPlaceholder, CKR_TOKEN_NOT_PRESENT, QX_PC_DEVICE_NOT_FOUND},
    {kTokenLibPlaceholder, CKR_ARGUMENTS_BAD, QX_PC_BAD_PARAMS},
    {kTokenLibPlaceholder, 1041, QX_PC_DECRYPT_UNSUCCESSFUL},  // vendor value CKR_VENDOR_DEFINED + 3

    // Hardware GOST engine.
    {kEngineLibPlaceholder, 101, QX_PC_BAD_PARAMS},
    {kEngineLibPlaceholder, 102, QX_PC_ATTRIBUTE_READ_ONLY},
    {kEngineLibPlaceholder, 103, QX_PC_ATTRIBUTE_SENSITIVE},
    {kEngineLibPlaceholder, 104, QX_PC_ATTRIBUTE_TYPE_INVALID},
    {kEngineLibPlaceholder, 105, QX_PC_ATTRIBUTE_VALUE_INVALID},
    {kEngineLibPlaceholder, 106, QX_PC_BUFFER_TOO_SMALL},
    {kEngineLibPlaceholder, 107, QX_PC_PKCS11_CANCEL},
    {kEngineLibPlaceholder, 108, QX_PC_CANT_LOCK},
    {kEngineLibPlaceholder, 109, QX_PC_CRYPTOKI_ALREADY_INITIALIZED},
    {kEngineLibPlaceholder, 110, QX_PC_PKCS11_LOAD_FAILED},
    {kEngineLibPlaceholder, 111, QX_PC_DATA_INVALID},
    {kEngineLibPlaceholder, 112, QX_PC_DATA_LEN_RANGE},
    {kEngineLibPlaceholder, 113, QX_PC_DEVICE_ERROR},
    {kEngineLibPlaceholder, 114, QX_PC_NOT_ENOUGH_MEMORY},
    {kEngineLibPlaceholder, 115, QX_PC_DEVICE_REMOVED},
    {kEngineLibPlaceholder, 116, QX_PC_DOMAIN_PARAMS_INVALID},
    {kEngineLibPlaceholder, 117, QX_PC_ENCRYPTED_DATA_INVALID},
    {kEngineLibPlaceholder, 118, QX_PC_ENCRYPTED_DATA_LEN_RANGE},
    {kEngineLibPlaceholder, 120, QX_PC_FUNCTION_CANCELED},
    {kEngineLibPlaceholder, 121, QX_PC_FUNCTION_FAILED},
    {kEngineLibPlaceholder, 122, QX_PC_FUNCTION_NOT_PARALLEL},
    {kEngineLibPlaceholder, 123, QX_PC_UNSUPPORTED_BY_TOKEN},
    {kEngineLibPlaceholder, 124, QX_PC_FUNCTION_REJECTED},
    {kEngineLibPlaceholder, 125, QX_PC_GENERAL_ERROR},
    {kEngineLibPlaceholder, 126, QX_PC_NOT_ENOUGH_MEMORY},
    {kEngineLibPlaceholder, 127, QX_PC_INFORMATION_SENSITIVE},
    {kEngineLibPlaceholder, 129, QX_PC_KEY_FUNCTION_NOT_PERMITTED},
    {kEngineLibPlaceholder, 130, QX_PC_KEY_HANDLE_INVALID},
    {kEngineLibPlaceholder, 131, QX_PC_KEY_INDIGESTIBLE},
    {kEngineLibPlaceholder, 132, QX_PC_KEY_NEEDED},
    {kEngineLibPlaceholder, 133, QX_PC_KEY_NOT_NEEDED},
    {kEngineLibPlaceholder, 134, QX_PC_KEY_NOT_WRAPPABLE},
    {kEngineLibPlaceholder, 135, QX_PC_KEY_SIZE_RANGE},
    {kEngineLibPlaceholder, 136, QX_PC_WRONG_KEY_TYPE},
    {kEngineLibPlaceholder, 137, QX_PC_KEY_UNEXTRACTABLE},
    {kEngineLibPlaceholder, 138, QX_PC_MECHANISM_INVALID},
    {kEngineLibPlaceholder, 139, QX_PC_MECHANISM_PARAM_INVALID},
    {kEngineLibPlaceholder, 140, QX_PC_MUTEX_BAD},
    {kEngineLibPlaceholder, 141, QX_PC_MUTEX_NOT_LOCKED},
    {kEngineLibPlaceholder, 142, QX_PC_NEED_TO_CREATE_THREADS},
    {kEngineLibPlaceholder, 143, QX_PC_NEW_PIN_MODE},
    {kEngineLibPlaceholder, 144, QX_PC_NEXT_OTP},
    {kEngineLibPlaceholder, 145, QX_PC_NO_EVENT},
    {kEngineLibPlaceholder, 146, QX_PC_OBJECT_HANDLE_INVALID},
    {kEngineLibPlaceholder, 147, QX_PC_PKCS11_OK},
    {kEngineLibPlaceholder, 148, QX_PC_OPERATION_ACTIVE},
    {kEngineLibPlaceholder, 149, QX_PC_OPERATION_NOT_INITIALIZED},
    {kEngineLibPlaceholder, 150, QX_PC_PIN_EXPIRED},
    {kEngineLibPlaceholder, 151, QX_PC_PIN_INCORRECT},
    {kEngineLibPlaceholder, 152, QX_PC_PIN_INVALID},
    {kEngineLibPlaceholder, 153, QX_PC_PIN_LENGTH_INVALID},
    {kEngineLibPlaceholder, 154, QX_PC_PIN_LOCKED},
    {kEngineLibPlaceholder, 155, QX_PC_RANDOM_NO_RNG},
    {kEngineLibPlaceholder, 156, QX_PC_RANDOM_SEED_NOT_SUPPORTED},
    {kEngineLibPlaceholder, 157, QX_PC_SAVED_STATE_INVALID},
    {kEngineLibPlaceholder, 158, QX_PC_SESSION_CLOSED},
    {kEngineLibPlaceholder, 159, QX_PC_SESSION_COUNT},
    {kEngineLibPlaceholder, 160, QX_PC_SESSION_EXISTS},
    {kEngineLibPlaceholder, 161, QX_PC_TOKEN_INVALID},
    {kEngineLibPlaceholder, 162, QX_PC_SESSION_PARALLEL_NOT_SUPPORTED},
    {kEngineLibPlaceholder, 163, QX_PC_SESSION_READ_ONLY},
    {kEngineLibPlaceholder, 164, QX_PC_SESSION_READ_ONLY_EXISTS},
    {kEngineLibPlaceholder, 165, QX_PC_SESSION_READ_WRITE_SO_EXISTS},
    {kEngineLibPlaceholder, 166, QX_PC_SIGNATURE_INVALID},
    {kEngineLibPlaceholder, 167, QX_PC_SIGNATURE_LEN_RANGE},
    {kEngineLibPlaceholder, 168, QX_PC_SLOT_ID_INVALID},
    {kEngineLibPlaceholder, 169, QX_PC_STATE_UNSAVEBLE},
    {kEngineLibPlaceholder, 170, QX_PC_TEMPLATE_INCOMPLETE},
    {kEngineLibPlaceholder, 171, QX_PC_UNSUPPORTED_BY_TOKEN},
    {kEngineLibPlaceholder, 172, QX_PC_DEVICE_NOT_FOUND},
    {kEngineLibPlaceholder, 173, QX_PC_TOKEN_NOT_RECOGNIZED},
    {kEngineLibPlaceholder, 174, QX_PC_TOKEN_WRITE_PROTECTED},
    {kEngineLibPlaceholder, 175, QX_PC_UNWRAPPING_KEY_HANDLE_INVALID},
    {kEngineLibPlaceholder, 176, QX_PC_UNWRAPPING_KEY_SIZE_RANGE},
    {kEngineLibPlaceholder, 177, QX_PC_UNWRAPPING_KEY_TYPE_INCONSISTENT},
    {kEngineLibPlaceholder, 178, QX_PC_ALREADY_LOGGED_IN},
    {kEngineLibPlaceholder, 179, QX_PC_USER_ANOTHER_ALREADY_LOGGED_IN},
    {kEngineLibPlaceholder, 180, QX_PC_USER_NOT_LOGGED_IN},
    {kEngineLibPlaceholder, 181, QX_PC_USER_PIN_NOT_INITIALIZED},
    {kEngineLibPlaceholder, 182, QX_PC_USER_TOO_MANY_TYPES},
    {kEngineLibPlaceholder, 183, QX_PC_USER_TYPE_INVALID},
    {kEngineLibPlaceholder, 184, QX_PC_CEK_NOT_AUTHENTIC},
    {kEngineLibPlaceholder, 185, QX_PC_WRAPPED_KEY_LEN_RANGE},
    {kEngineLibPlaceholder, 186, QX_PC_WRAPPING_KEY_HANDLE_INVALID},
    {kEngineLibPlaceholder, 187, QX_PC_WRAPPING_KEY_SIZE_RANGE},
    {kEngineLibPlaceholder, 188, QX_PC_WRAPPING_KEY_TYPE_INCONSISTENT},
    {kEngineLibPlaceholder, 190, QX_PC_UNKNOWN_KEY_TYPE},
    {kEngineLibPlaceholder, 119, QX_PC_UNKNOWN_OID},
    {kEngineLibPlaceholder, 189, QX_PC_WRONG_BIG_NUMBER},
    {kEngineLibPlaceholder, 191, QX_PC_DIDNOT_FIND_SESSION},

    // OpenSSL's own libraries.
    {ERR_LIB_ASN1, 0, QX_PC_ASN1_ERROR},
    {ERR_LIB_PEM, 0, QX_PC_PEM_ERROR},
    {ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE, QX_PC_BASE64_DECODE_FAILED},
    {ERR_LIB_CMS, CMS_R_CERTIFICATE_ALREADY_PRESENT, QX_PC_CMS_CERTIFICATE_ALREADY_PRESENT},
    {ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, QX_PC_KEY_NOT_FOUND},
    {ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH, QX_PC_CEK_NOT_AUTHENTIC},
};

}  // namespace

OpensslErrorHandler::OpensslErrorHandler() {
  for (const ErrorRow& row : opensslErrors) {
    int library = row.library;
    if (library == kEngineLibPlaceholder) {
      library = get_QXGE_lib_error_code();
    } else if (library == kTokenLibPlaceholder) {
      library = get_tokenlib_error_code();
    }
    m_table[library][row.reason] = row.code;
  }
}

const OpensslErrorHandler& OpensslErrorHandler::instance() {
  // Built once, thread-safely, at the first use in the process.
  static const OpensslErrorHandler handler;
  return handler;
}

qx_pc_error_code OpensslErrorHandler::lookup(unsigned long error) const {
  // Library and reason through OpenSSL's own accessors: the bit layout of a
  // packed value differs between OpenSSL releases.
  const auto library = m_table.find(ERR_GET_LIB(error));
  if (library == m_table.end()) {
    return Exception::defaultErrorCode();
  }
  const auto& reasons = library->second;
  auto reason = reasons.find(static_cast<unsigned>(ERR_GET_REASON(error)));
  if (reason == reasons.end()) {
    reason = reasons.find(0);
  }
  return reason == reasons.end() ? Exception::defaultErrorCode() : reason->second;
}

void processX509Error(int result) {
  // Matched by OpenSSL's symbolic names: some values moved between releases.
  switch (result) {
#define KESTRION_X509_CASE(Const, Words, message) \
  case X509_V_ERR_##Const:                        \
    BOOST_THROW_EXCEPTION(X509##Words##Exception());
    KESTRION_X509_EXCEPTIONS(KESTRION_X509_CASE)
#undef KESTRION_X509_CASE
    default:
      BOOST_THROW_EXCEPTION(CertificateVerificationException());
  }
}
