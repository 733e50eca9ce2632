/*
 * The engine's OpenSSL error library: its name, the texts of its function and
 * reason codes, and the translation of PKCS#11 return values into reasons.
 */
#include <ctype.h>
#include <string.h>

#include <openssl/err.h>

#include "engine/qxgost.h"

#define QX_NO_RV (~(CK_RV)0)

typedef struct {
  int reason;
  CK_RV rv;
  const char *text;
} QX_GE_REASON_ROW;

/* A PKCS#11 return value's row: its reason, its value and, as its text, its
 * name (ERR_load_QXGE_strings writes it "pkcs11 arguments bad"). */
#define P11(name) \
  { QXGE_R_P11_##name, CKR_##name, "pkcs11 " #name }

/* Rows 101..188 (except 119) are PKCS#11 return values, sorted by name; the
 * engine's own reasons follow. */
static const QX_GE_REASON_ROW reason_rows[] = {
    P11(ARGUMENTS_BAD),
    P11(ATTRIBUTE_READ_ONLY),
    P11(ATTRIBUTE_SENSITIVE),
    P11(ATTRIBUTE_TYPE_INVALID),
    P11(ATTRIBUTE_VALUE_INVALID),
    P11(BUFFER_TOO_SMALL),
    P11(CANCEL),
    P11(CANT_LOCK),
    P11(CRYPTOKI_ALREADY_INITIALIZED),
    P11(CRYPTOKI_NOT_INITIALIZED),
    P11(DATA_INVALID),
    P11(DATA_LEN_RANGE),
    P11(DEVICE_ERROR),
    P11(DEVICE_MEMORY),
    P11(DEVICE_REMOVED),
    P11(DOMAIN_PARAMS_INVALID),
    P11(ENCRYPTED_DATA_INVALID),
    P11(ENCRYPTED_DATA_LEN_RANGE),
    P11(FUNCTION_CANCELED),
    P11(FUNCTION_FAILED),
    P11(FUNCTION_NOT_PARALLEL),
    P11(FUNCTION_NOT_SUPPORTED),
    P11(FUNCTION_REJECTED),
    P11(GENERAL_ERROR),
    P11(HOST_MEMORY),
    P11(INFORMATION_SENSITIVE),
    P11(KEY_CHANGED),
    P11(KEY_FUNCTION_NOT_PERMITTED),
    P11(KEY_HANDLE_INVALID),
    P11(KEY_INDIGESTIBLE),
    P11(KEY_NEEDED),
    P11(KEY_NOT_NEEDED),
    P11(KEY_NOT_WRAPPABLE),
    P11(KEY_SIZE_RANGE),
    P11(KEY_TYPE_INCONSISTENT),
    P11(KEY_UNEXTRACTABLE),
    P11(MECHANISM_INVALID),
    P11(MECHANISM_PARAM_INVALID),
    P11(MUTEX_BAD),
    P11(MUTEX_NOT_LOCKED),
    P11(NEED_TO_CREATE_THREADS),
    P11(NEW_PIN_MODE),
    P11(NEXT_OTP),
    P11(NO_EVENT),
    P11(OBJECT_HANDLE_INVALID),
    P11(OK),
    P11(OPERATION_ACTIVE),
    P11(OPERATION_NOT_INITIALIZED),
    P11(PIN_EXPIRED),
    P11(PIN_INCORRECT),
    P11(PIN_INVALID),
    P11(PIN_LEN_RANGE),
    P11(PIN_LOCKED),
    P11(RANDOM_NO_RNG),
    P11(RANDOM_SEED_NOT_SUPPORTED),
    P11(SAVED_STATE_INVALID),
    P11(SESSION_CLOSED),
    P11(SESSION_COUNT),
    P11(SESSION_EXISTS),
    P11(SESSION_HANDLE_INVALID),
    P11(SESSION_PARALLEL_NOT_SUPPORTED),
    P11(SESSION_READ_ONLY),
    P11(SESSION_READ_ONLY_EXISTS),
    P11(SESSION_READ_WRITE_SO_EXISTS),
    P11(SIGNATURE_INVALID),
    P11(SIGNATURE_LEN_RANGE),
    P11(SLOT_ID_INVALID),
    P11(STATE_UNSAVEABLE),
    P11(TEMPLATE_INCOMPLETE),
    P11(TEMPLATE_INCONSISTENT),
    P11(TOKEN_NOT_PRESENT),
    P11(TOKEN_NOT_RECOGNIZED),
    P11(TOKEN_WRITE_PROTECTED),
    P11(UNWRAPPING_KEY_HANDLE_INVALID),
    P11(UNWRAPPING_KEY_SIZE_RANGE),
    P11(UNWRAPPING_KEY_TYPE_INCONSISTENT),
    P11(USER_ALREADY_LOGGED_IN),
    P11(USER_ANOTHER_ALREADY_LOGGED_IN),
    P11(USER_NOT_LOGGED_IN),
    P11(USER_PIN_NOT_INITIALIZED),
    P11(USER_TOO_MANY_TYPES),
    P11(USER_TYPE_INVALID),
    P11(WRAPPED_KEY_INVALID),
    P11(WRAPPED_KEY_LEN_RANGE),
    P11(WRAPPING_KEY_HANDLE_INVALID),
    P11(WRAPPING_KEY_SIZE_RANGE),
    P11(WRAPPING_KEY_TYPE_INCONSISTENT),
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
/* Room for the longest name; a row's text that does not fit stays as written. */
static char qxge_reason_texts[REASON_ROW_COUNT][64];
static ERR_STRING_DATA qxge_library_name[] = {{0, QX_GE_ENGINE_NAME}, {0, NULL}};

int get_QXGE_lib_error_code(void) {
  if (qxge_lib_code == 0)
    qxge_lib_code = ERR_get_next_error_library();
  return qxge_lib_code;
}

/* A PKCS#11 row's text in words: "pkcs11 ARGUMENTS_BAD" reads "pkcs11 arguments bad". */
static const char *reason_text(size_t row) {
  const char *name = reason_rows[row].text;
  char *text = qxge_reason_texts[row];
  size_t i;
  if (reason_rows[row].rv == QX_NO_RV || strlen(name) >= sizeof qxge_reason_texts[row])
    return name;
  for (i = 0; name[i] != '\0'; i++)
    text[i] = name[i] == '_' ? ' ' : (char)tolower((unsigned char)name[i]);
  text[i] = '\0';
  return text;
}

int ERR_load_QXGE_strings(void) {
  int lib = get_QXGE_lib_error_code();
  if (!qxge_strings_loaded) {
    size_t i;
    for (i = 0; i < REASON_ROW_COUNT; i++) {
      qxge_reason_strings[i].error = ERR_PACK(0, 0, reason_rows[i].reason);
      qxge_reason_strings[i].string = reason_text(i);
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
