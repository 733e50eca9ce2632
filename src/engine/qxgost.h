/*
 * The hardware GOST engine "qxgost": gost-engine's GOST algorithms, with
 * signing and key-transport opening of token keys and (at its switch) GOST
 * R 34.11 hashing run on the token.
 *
 * The layers above start it once with qx_ge_init(), find it by
 * QX_GE_ENGINE_ID and drive it with ENGINE_ctrl_cmd() and the command names
 * below. Errors go onto OpenSSL's queue under the library number that
 * get_QXGE_lib_error_code() returns; read them with ERR_GET_LIB and
 * ERR_GET_REASON.
 */
#ifndef KESTRION_ENGINE_QXGOST_H
#define KESTRION_ENGINE_QXGOST_H

#include <openssl/engine.h>
#include <openssl/err.h>

#include "engine/qx_ge_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QX_GE_ENGINE_ID "qxgost"
#define QX_GE_ENGINE_NAME "Velmora GOST engine"

/* Control commands, for ENGINE_ctrl_cmd and ENGINE_ctrl only (the string
 * interface refuses them). SET_SESSION takes a QX_GE_SESSION_DATA
 * (OPENSSL_malloc'ed, owned by the engine from then on) or null as the pointer
 * argument; SET_HASH_TYPE takes 0 (software) or non-zero (token) as the number
 * argument; the GET commands write into the intptr_t-sized place the pointer
 * names. A token digest copies the session record when it starts. */
#define QX_GE_CMD_SET_SESSION 202
#define QX_GE_CMD_GET_SESSION 203
#define QX_GE_CMD_SET_HASH_TYPE 204
#define QX_GE_CMD_GET_HASH_TYPE 205
#define QX_GE_CMD_SET_SESSION_NAME "SET_SESSION"
#define QX_GE_CMD_GET_SESSION_NAME "GET_SESSION"
#define QX_GE_CMD_SET_HASH_TYPE_NAME "SET_HASH_TYPE"
#define QX_GE_CMD_GET_HASH_TYPE_NAME "GET_HASH_TYPE"

/* Function codes (OpenSSL 3 keeps none in its error entries; kept for callers). */
#define QXGE_F_GET_ATTR 100
#define QXGE_F_GET_PARAMSET_NID 101
#define QXGE_F_INIT_KEY 102
#define QXGE_F_SIGN 103
#define QXGE_F_DERIVE 104
#define QXGE_F_UNWRAP 105
#define QXGE_F_DIGEST_INIT 106
#define QXGE_F_DIGEST_UPDATE 107
#define QXGE_F_DIGEST_FINAL 108
#define QXGE_F_DIGEST_CLEANUP 109
#define QXGE_F_DIGEST_COPY 110

/* Reason codes. 101..188 (except 119) stand for PKCS#11 return values:
 * QXGE_R_P11_<name> for CKR_<name>, in the order of the names;
 * qx_ge_convert_p11_err() maps a return value onto them. */
#define QXGE_R_P11_FIRST 101
#define QXGE_R_P11_ARGUMENTS_BAD 101
#define QXGE_R_P11_ATTRIBUTE_READ_ONLY 102
#define QXGE_R_P11_ATTRIBUTE_SENSITIVE 103
#define QXGE_R_P11_ATTRIBUTE_TYPE_INVALID 104
#define QXGE_R_P11_ATTRIBUTE_VALUE_INVALID 105
#define QXGE_R_P11_BUFFER_TOO_SMALL 106
#define QXGE_R_P11_CANCEL 107
#define QXGE_R_P11_CANT_LOCK 108
#define QXGE_R_P11_CRYPTOKI_ALREADY_INITIALIZED 109
#define QXGE_R_P11_CRYPTOKI_NOT_INITIALIZED 110
#define QXGE_R_P11_DATA_INVALID 111
#define QXGE_R_P11_DATA_LEN_RANGE 112
#define QXGE_R_P11_DEVICE_ERROR 113
#define QXGE_R_P11_DEVICE_MEMORY 114
#define QXGE_R_P11_DEVICE_REMOVED 115
#define QXGE_R_P11_DOMAIN_PARAMS_INVALID 116
#define QXGE_R_P11_ENCRYPTED_DATA_INVALID 117
#define QXGE_R_P11_ENCRYPTED_DATA_LEN_RANGE 118
#define QXGE_R_P11_FUNCTION_CANCELED 120
#define QXGE_R_P11_FUNCTION_FAILED 121
#define QXGE_R_P11_FUNCTION_NOT_PARALLEL 122
#define QXGE_R_P11_FUNCTION_NOT_SUPPORTED 123
#define QXGE_R_P11_FUNCTION_REJECTED 124
#define QXGE_R_P11_GENERAL_ERROR 125
#define QXGE_R_P11_HOST_MEMORY 126
#define QXGE_R_P11_INFORMATION_SENSITIVE 127
#define QXGE_R_P11_KEY_CHANGED 128
#define QXGE_R_P11_KEY_FUNCTION_NOT_PERMITTED 129
#define QXGE_R_P11_KEY_HANDLE_INVALID 130
#define QXGE_R_P11_KEY_INDIGESTIBLE 131
#define QXGE_R_P11_KEY_NEEDED 132
#define QXGE_R_P11_KEY_NOT_NEEDED 133
#define QXGE_R_P11_KEY_NOT_WRAPPABLE 134
#define QXGE_R_P11_KEY_SIZE_RANGE 135
#define QXGE_R_P11_KEY_TYPE_INCONSISTENT 136
#define QXGE_R_P11_KEY_UNEXTRACTABLE 137
#define QXGE_R_P11_MECHANISM_INVALID 138
#define QXGE_R_P11_MECHANISM_PARAM_INVALID 139
#define QXGE_R_P11_MUTEX_BAD 140
#define QXGE_R_P11_MUTEX_NOT_LOCKED 141
#define QXGE_R_P11_NEED_TO_CREATE_THREADS 142
#define QXGE_R_P11_NEW_PIN_MODE 143
#define QXGE_R_P11_NEXT_OTP 144
#define QXGE_R_P11_NO_EVENT 145
#define QXGE_R_P11_OBJECT_HANDLE_INVALID 146
#define QXGE_R_P11_OK 147
#define QXGE_R_P11_OPERATION_ACTIVE 148
#define QXGE_R_P11_OPERATION_NOT_INITIALIZED 149
#define QXGE_R_P11_PIN_EXPIRED 150
#define QXGE_R_P11_PIN_INCORRECT 151
#define QXGE_R_P11_PIN_INVALID 152
#define QXGE_R_P11_PIN_LEN_RANGE 153
#define QXGE_R_P11_PIN_LOCKED 154
#define QXGE_R_P11_RANDOM_NO_RNG 155
#define QXGE_R_P11_RANDOM_SEED_NOT_SUPPORTED 156
#define QXGE_R_P11_SAVED_STATE_INVALID 157
#define QXGE_R_P11_SESSION_CLOSED 158
#define QXGE_R_P11_SESSION_COUNT 159
#define QXGE_R_P11_SESSION_EXISTS 160
#define QXGE_R_P11_SESSION_HANDLE_INVALID 161
#define QXGE_R_P11_SESSION_PARALLEL_NOT_SUPPORTED 162
#define QXGE_R_P11_SESSION_READ_ONLY 163
#define QXGE_R_P11_SESSION_READ_ONLY_EXISTS 164
#define QXGE_R_P11_SESSION_READ_WRITE_SO_EXISTS 165
#define QXGE_R_P11_SIGNATURE_INVALID 166
#define QXGE_R_P11_SIGNATURE_LEN_RANGE 167
#define QXGE_R_P11_SLOT_ID_INVALID 168
#define QXGE_R_P11_STATE_UNSAVEABLE 169
#define QXGE_R_P11_TEMPLATE_INCOMPLETE 170
#define QXGE_R_P11_TEMPLATE_INCONSISTENT 171
#define QXGE_R_P11_TOKEN_NOT_PRESENT 172
#define QXGE_R_P11_TOKEN_NOT_RECOGNIZED 173
#define QXGE_R_P11_TOKEN_WRITE_PROTECTED 174
#define QXGE_R_P11_UNWRAPPING_KEY_HANDLE_INVALID 175
#define QXGE_R_P11_UNWRAPPING_KEY_SIZE_RANGE 176
#define QXGE_R_P11_UNWRAPPING_KEY_TYPE_INCONSISTENT 177
#define QXGE_R_P11_USER_ALREADY_LOGGED_IN 178
#define QXGE_R_P11_USER_ANOTHER_ALREADY_LOGGED_IN 179
#define QXGE_R_P11_USER_NOT_LOGGED_IN 180
#define QXGE_R_P11_USER_PIN_NOT_INITIALIZED 181
#define QXGE_R_P11_USER_TOO_MANY_TYPES 182
#define QXGE_R_P11_USER_TYPE_INVALID 183
#define QXGE_R_P11_WRAPPED_KEY_INVALID 184
#define QXGE_R_P11_WRAPPED_KEY_LEN_RANGE 185
#define QXGE_R_P11_WRAPPING_KEY_HANDLE_INVALID 186
#define QXGE_R_P11_WRAPPING_KEY_SIZE_RANGE 187
#define QXGE_R_P11_WRAPPING_KEY_TYPE_INCONSISTENT 188
#define QXGE_R_P11_LAST 188
#define QXGE_R_UNKNOWN_OID 119
#define QXGE_R_WRONG_BIG_NUMBER 189
#define QXGE_R_UNKNOWN_KEY_TYPE 190
#define QXGE_R_NO_SESSION 191
#define QXGE_R_NO_DIGEST_CONTEXT 192
#define QXGE_R_NO_DIGEST_DATA 193
#define QXGE_R_DIGEST_NO_MEMORY 194
/* A token digest value of another length than the digest's. */
#define QXGE_R_DIGEST_TOO_LONG 195
#define QXGE_R_DIGEST_BAD_STATE 196
/* A return value without a row: OpenSSL's common internal-error reason. */
#define QXGE_R_INTERNAL_ERROR ERR_R_INTERNAL_ERROR

/* Binds and registers the engine and makes it the default for every method
 * kind (after OpenSSL has read its configuration, so that an engine named
 * there does not take the defaults afterwards): 1 when this call bound it, 0
 * when it was bound already or failed. */
int qx_ge_init(void);

/* Hands every operation of a GOST R 34.10 key object to this engine, whatever
 * OpenSSL's defaults say: 1 done, 0 when the engine is not bound or does not
 * take the key's type. Token keys need it; OpenSSL would otherwise give their
 * private operations to any engine that is the default for the algorithm. */
int qx_ge_bind_key(EVP_PKEY *key);

/* The engine's OpenSSL error-library number, taken on first call. */
int get_QXGE_lib_error_code(void);
/* Loads the engine's library name and reason texts (once per process);
 * returns 1. */
int ERR_load_QXGE_strings(void);
/* Pushes one entry under the engine's library. */
void ERR_QXGE_error(int function, int reason, const char *file, int line);
/* Engine reason for a PKCS#11 return value. */
int qx_ge_convert_p11_err(CK_RV rv);

#ifdef __cplusplus
}
#endif

#endif /* KESTRION_ENGINE_QXGOST_H */
