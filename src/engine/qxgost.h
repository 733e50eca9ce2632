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

/* Reason codes. 101..188 (except 119) stand for PKCS#11 return values;
 * qx_ge_convert_p11_err() maps a return value onto them. */
#define QXGE_R_P11_FIRST 101
#define QXGE_R_P11_OK 147
#define QXGE_R_P11_PIN_INCORRECT 151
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
/* Loads the engine's reason texts (once per process); returns 1. */
int ERR_load_QXGE_strings(void);
/* Pushes one entry under the engine's library. */
void ERR_QXGE_error(int function, int reason, const char *file, int line);
/* Engine reason for a PKCS#11 return value. */
int qx_ge_convert_p11_err(CK_RV rv);

#ifdef __cplusplus
}
#endif

#endif /* KESTRION_ENGINE_QXGOST_H */
