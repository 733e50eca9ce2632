/*
 * The engine's OpenSSL error library: its name, the texts of its function and
 * reason codes, and the translation of PKCS#11 return values into reasons.
 */
#include <openssl/err.h>

#include "engine/qxgost.h"

#define QX_NO_RV (~(CK_RV)0)

typedef struct {
  int reason;
  CK_RV rv;
  const char *text;
} QX_GE_REASON_ROW;

/* Rows 101..188 (except 119) are PKCS#11 return values, sorted by name; the
 * engine's own reasons follow. */
static const QX_GE_REASON_ROW reason_rows[] = {
    {QXGE_R_P11_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD, "pkcs11 arguments bad"},
    {QXGE_R_P11_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY, "pkcs11 attribute read only"},
    {QXGE_R_P11_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_SENSITIVE, "pkcs11 attribute sensitive"},
    {QXGE_R_P11_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID,
     "pkcs11 attribute type invalid"},
    {QXGE_R_P11_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
     "pkcs11 attribute value invalid"},
    {QXGE_R_P11_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, "pkcs11 buffer too small"},
    {QXGE_R_P11_CANCEL, CKR_CANCEL, "pkcs11 cancel"},
    {QXGE_R_P11_CANT_LOCK, CKR_CANT_LOCK, "pkcs11 cant lock"},
    {QXGE_R_P11_CRYPTOKI_ALREADY_INITIALIZED, CKR_CRYPTOKI_ALREADY_INITIALIZED,
     "pkcs11 cryptoki already initialized"},
    {QXGE_R_P11_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED,
     "pkcs11 cryptoki not initialized"},
    {QXGE_R_P11_DATA_INVALID, CKR_DATA_INVALID, "pkcs11 data invalid"},
    {QXGE_R_P11_DATA_LEN_RANGE, CKR_DATA_LEN_RANGE, "pkcs11 data len range"},
    {QXGE_R_P11_DEVICE_ERROR, CKR_DEVICE_ERROR, "pkcs11 device error"},
    {QXGE_R_P11_DEVICE_MEMORY, CKR_DEVICE_MEMORY, "pkcs11 device memory"},
    {QXGE_R_P11_DEVICE_REMOVED, CKR_DEVICE_REMOVED, "pkcs11 device removed"},
    {QXGE_R_P11_DOMAIN_PARAMS_INVALID, CKR_DOMAIN_PARAMS_INVALID,
     "pkcs11 domain params invalid"},
    {QXGE_R_P11_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_INVALID,
     "pkcs11 encrypted data invalid"},
    {QXGE_R_P11_ENCRYPTED_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_LEN_RANGE,
     "pkcs11 encrypted data len range"},
    {QXGE_R_P11_FUNCTION_CANCELED, CKR_FUNCTION_CANCELED, "pkcs11 function canceled"},
    {QXGE_R_P11_FUNCTION_FAILED, CKR_FUNCTION_FAILED, "pkcs11 function failed"},
    {QXGE_R_P11_FUNCTION_NOT_PARALLEL, CKR_FUNCTION_NOT_PARALLEL,
     "pkcs11 function not parallel"},
    {QXGE_R_P11_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED,
     "pkcs11 function not supported"},
    {QXGE_R_P11_FUNCTION_REJECTED, CKR_FUNCTION_REJECTED, "pkcs11 function rejected"},
    {QXGE_R_P11_GENERAL_ERROR, CKR_GENERAL_ERROR, "pkcs11 general error"},
    {QXGE_R_P11_HOST_MEMORY, CKR_HOST_MEMORY, "pkcs11 host memory"},
    {QXGE_R_P11_INFORMATION_SENSITIVE, CKR_INFORMATION_SENSITIVE,
     "pkcs11 information sensitive"},
    {QXGE_R_P11_KEY_CHANGED, CKR_KEY_CHANGED, "pkcs11 key changed"},
    {QXGE_R_P11_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_FUNCTION_NOT_PERMITTED,
     "pkcs11 key function not permitted"},
    {QXGE_R_P11_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, "pkcs11 key handle invalid"},
    {QXGE_R_P11_KEY_INDIGESTIBLE, CKR_KEY_INDIGESTIBLE, "pkcs11 key indigestible"},
    {QXGE_R_P11_KEY_NEEDED, CKR_KEY_NEEDED, "pkcs11 key needed"},
    {QXGE_R_P11_KEY_NOT_NEEDED, CKR_KEY_NOT_NEEDED, "pkcs11 key not needed"},
    {QXGE_R_P11_KEY_NOT_WRAPPABLE, CKR_KEY_NOT_WRAPPABLE, "pkcs11 key not wrappable"},
    {QXGE_R_P11_KEY_SIZE_RANGE, CKR_KEY_SIZE_RANGE, "pkcs11 key size range"},
    {QXGE_R_P11_KEY_TYPE_INCONSISTENT, CKR_KEY_TYPE_INCONSISTENT,
     "pkcs11 key type inconsistent"},
    {QXGE_R_P11_KEY_UNEXTRACTABLE, CKR_KEY_UNEXTRACTABLE, "pkcs11 key unextractable"},
    {QXGE_R_P11_MECHANISM_INVALID, CKR_MECHANISM_INVALID, "pkcs11 mechanism invalid"},
    {QXGE_R_P11_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID,
     "pkcs11 mechanism param invalid"},
    {QXGE_R_P11_MUTEX_BAD, CKR_MUTEX_BAD, "pkcs11 mutex bad"},
    {QXGE_R_P11_MUTEX_NOT_LOCKED, CKR_MUTEX_NOT_LOCKED, "pkcs11 mutex not locked"},
    {QXGE_R_P11_NEED_TO_CREATE_THREADS, CKR_NEED_TO_CREATE_THREADS,
     "pkcs11 need to create threads"},
    {QXGE_R_P11_NEW_PIN_MODE, CKR_NEW_PIN_MODE, "pkcs11 new pin mode"},
    {QXGE_R_P11_NEXT_OTP, CKR_NEXT_OTP, "pkcs11 next otp"},
    {QXGE_R_P11_NO_EVENT, CKR_NO_EVENT, "pkcs11 no event"},
    {QXGE_R_P11_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID,
     "pkcs11 object handle invalid"},
    {QXGE_R_P11_OK, CKR_OK, "pkcs11 ok"},
    {QXGE_R_P11_OPERATION_ACTIVE, CKR_OPERATION_ACTIVE, "pkcs11 operation active"},
    {QXGE_R_P11_OPERATION_NOT_INITIALIZED, CKR_OPERATION_NOT_INITIALIZED,
     "pkcs11 operation not initialized"},
    {QXGE_R_P11_PIN_EXPIRED, CKR_PIN_EXPIRED, "pkcs11 pin expired"},
    {QXGE_R_P11_PIN_INCORRECT, CKR_PIN_INCORRECT, "pkcs11 pin incorrect"},
    {QXGE_R_P11_PIN_INVALID, CKR_PIN_INVALID, "pkcs11 pin invalid"},
    {QXGE_R_P11_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE, "pkcs11 pin len range"},
    {QXGE_R_P11_PIN_LOCKED, CKR_PIN_LOCKED, "pkcs11 pin locked"},
    {QXGE_R_P11_RANDOM_NO_RNG, CKR_RANDOM_NO_RNG, "pkcs11 random no rng"},
    {QXGE_R_P11_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_SEED_NOT_SUPPORTED,
     "pkcs11 random seed not supported"},
    {QXGE_R_P11_SAVED_STATE_INVALID, CKR_SAVED_STATE_INVALID, "pkcs11 saved state invalid"},
    {QXGE_R_P11_SESSION_CLOSED, CKR_SESSION_CLOSED, "pkcs11 session closed"},
    {QXGE_R_P11_SESSION_COUNT, CKR_SESSION_COUNT, "pkcs11 session count"},
    {QXGE_R_P11_SESSION_EXISTS, CKR_SESSION_EXISTS, "pkcs11 session exists"},
    {QXGE_R_P11_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID,
     "pkcs11 session handle invalid"},
    {QXGE_R_P11_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_PARALLEL_NOT_SUPPORTED,
     "pkcs11 session parallel not supported"},
    {QXGE_R_P11_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY, "pkcs11 session read only"},
    {QXGE_R_P11_SESSION_READ_ONLY_EXISTS, CKR_SESSION_READ_ONLY_EXISTS,
     "pkcs11 session read only exists"},
    {QXGE_R_P11_SESSION_READ_WRITE_SO_EXISTS, CKR_SESSION_READ_WRITE_SO_EXISTS,
     "pkcs11 session read write so exists"},
    {QXGE_R_P11_SIGNATURE_INVALID, CKR_SIGNATURE_INVALID, "pkcs11 signature invalid"},
    {QXGE_R_P11_SIGNATURE_LEN_RANGE, CKR_SIGNATURE_LEN_RANGE, "pkcs11 signature len range"},
    {QXGE_R_P11_SLOT_ID_INVALID, CKR_SLOT_ID_INVALID, "pkcs11 slot id invalid"},
    {QXGE_R_P11_STATE_UNSAVEABLE, CKR_STATE_UNSAVEABLE, "pkcs11 state unsaveable"},
    {QXGE_R_P11_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCOMPLETE, "pkcs11 template incomplete"},
    {QXGE_R_P11_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCONSISTENT,
     "pkcs11 template inconsistent"},
    {QXGE_R_P11_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_PRESENT, "pkcs11 token not present"},
    {QXGE_R_P11_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_NOT_RECOGNIZED, "pkcs11 token not recognized"},
    {QXGE_R_P11_TOKEN_WRITE_PROTECTED, CKR_TOKEN_WRITE_PROTECTED,
     "pkcs11 token write protected"},
    {QXGE_R_P11_UNWRAPPING_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_HANDLE_INVALID,
     "pkcs11 unwrapping key handle invalid"},
    {QXGE_R_P11_UNWRAPPING_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_SIZE_RANGE,
     "pkcs11 unwrapping key size range"},
    {QXGE_R_P11_UNWRAPPING_KEY_TYPE_INCONSISTENT, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
     "pkcs11 unwrapping key type inconsistent"},
    {QXGE_R_P11_USER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN,
     "pkcs11 user already logged in"},
    {QXGE_R_P11_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
     "pkcs11 user another already logged in"},
    {QXGE_R_P11_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, "pkcs11 user not logged in"},
    {QXGE_R_P11_USER_PIN_NOT_INITIALIZED, CKR_USER_PIN_NOT_INITIALIZED,
     "pkcs11 user pin not initialized"},
    {QXGE_R_P11_USER_TOO_MANY_TYPES, CKR_USER_TOO_MANY_TYPES, "pkcs11 user too many types"},
    {QXGE_R_P11_USER_TYPE_INVALID, CKR_USER_TYPE_INVALID, "pkcs11 user type invalid"},
    {QXGE_R_P11_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_INVALID, "pkcs11 wrapped key invalid"},
    {QXGE_R_P11_WRAPPED_KEY_LEN_RANGE, CKR_WRAPPED_KEY_LEN_RANGE,
     "pkcs11 wrapped key len range"},
    {QXGE_R_P11_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_HANDLE_INVALID,
     "pkcs11 wrapping key handle invalid"},
    {QXGE_R_P11_WRAPPING_KEY_SIZE_RANGE, CKR_WRAPPING_KEY_SIZE_RANGE,
     "pkcs11 wrapping key size range"},
    {QXGE_R_P11_WRAPPING_KEY_TYPE_INCONSISTENT, CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
     "pkcs11 wrapping key type inconsistent"},
    {QXGE_R_UNKNOWN_OID, QX_NO_RV, "unknown oid"},
    {QXGE_R_WRONG_BIG_NUMBER, QX_NO_RV, "wrong big number"},
    {QXGE_R_UNKNOWN_KEY_TYPE, QX_NO_RV, "unknown key type"},
    {QXGE_R_NO_SESSION, QX_NO_RV, "unable to find any session"},
    {QXGE_R_NO_DIGEST_CONTEXT, QX_NO_RV, "digest context missing"},
    {QXGE_R_NO_DIGEST_DATA, QX_NO_RV, "digest context without its data"},
    {QXGE_R_DIGEST_NO_MEMORY, QX_NO_RV, "no memory for a token digest"},
    {QXGE_R_DIGEST_TOO_LONG, QX_NO_RV, "token digest of a wrong length"},
    {QXGE_R_DIGEST_BAD_STATE, QX_NO_RV, "token digest in an unknown state"},
};

/* OpenSSL 3 keeps no function code in an entry; the code's text goes in as the
 * entry's function name, kept by pointer. */
static const struct {
  int function;
  const char *text;
} function_rows[] = {
    {QXGE_F_GET_ATTR, "get_attr"},
    {QXGE_F_GET_PARAMSET_NID, "get_paramset_nid"},
    {QXGE_F_INIT_KEY, "init_key"},
    {QXGE_F_SIGN, "sign"},
    {QXGE_F_DERIVE, "derive"},
    {QXGE_F_UNWRAP, "unwrap"},
    {QXGE_F_DIGEST_INIT, "digest_init"},
    {QXGE_F_DIGEST_UPDATE, "digest_update"},
    {QXGE_F_DIGEST_FINAL, "digest_final"},
    {QXGE_F_DIGEST_CLEANUP, "digest_cleanup"},
    {QXGE_F_DIGEST_COPY, "digest_copy"},
};

#define REASON_ROW_COUNT (sizeof(reason_rows) / sizeof(reason_rows[0]))

static int qxge_lib_code = 0;
static int qxge_strings_loaded = 0;
/* OpenSSL keeps pointers to these, so they live for the process. */
static ERR_STRING_DATA qxge_reason_strings[REASON_ROW_COUNT + 1];
static ERR_STRING_DATA qxge_library_name[] = {{0, QX_GE_ENGINE_NAME}, {0, NULL}};

int get_QXGE_lib_error_code(void) {
  if (qxge_lib_code == 0)
    qxge_lib_code = ERR_get_next_error_library();
  return qxge_lib_code;
}

int ERR_load_QXGE_strings(void) {
  int lib = get_QXGE_lib_error_code();
  if (!qxge_strings_loaded) {
    size_t i;
    for (i = 0; i < REASON_ROW_COUNT; i++) {
      qxge_reason_strings[i].error = ERR_PACK(0, 0, reason_rows[i].reason);
      qxge_reason_strings[i].string = reason_rows[i].text;
    }
    qxge_reason_strings[REASON_ROW_COUNT].error = 0;
    qxge_reason_strings[REASON_ROW_COUNT].string = NULL;
    ERR_load_strings(lib, qxge_reason_strings);
    qxge_library_name[0].error = ERR_PACK(lib, 0, 0);
    ERR_load_strings(lib, qxge_library_name);
    qxge_strings_loaded = 1;
  }
  return 1;
}

static const char *function_text(int function) {
  size_t i;
  for (i = 0; i < sizeof(function_rows) / sizeof(function_rows[0]); i++) {
    if (function_rows[i].function == function)
      return function_rows[i].text;
  }
  return NULL;
}

void ERR_QXGE_error(int function, int reason, const char *file, int line) {
  ERR_new();
  ERR_set_debug(file, line, function_text(function));
  ERR_set_error(get_QXGE_lib_error_code(), reason, NULL);
}

int qx_ge_convert_p11_err(CK_RV rv) {
  size_t i;
  if (rv == QX_NO_RV)
    return QXGE_R_INTERNAL_ERROR;
  for (i = 0; i < REASON_ROW_COUNT; i++) {
    if (reason_rows[i].rv == rv)
      return reason_rows[i].reason;
  }
  return QXGE_R_INTERNAL_ERROR;
}
