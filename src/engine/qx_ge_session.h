/*
 * Records through which the hardware GOST engine reaches a token session and a
 * key on the token. The token library makes them; the engine owns and frees
 * them. C linkage: both sides are C-style code called from OpenSSL.
 */
#ifndef KESTRION_ENGINE_QX_GE_SESSION_H
#define KESTRION_ENGINE_QX_GE_SESSION_H

#include <openssl/crypto.h>
#include <qx/qxpkcs11ext.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Session data record: a copy of a slot's function list and session handle,
 * handed to the engine with SET_SESSION (the engine frees it with OPENSSL_free). */
typedef struct qx_ge_session_data_st {
  CK_FUNCTION_LIST_PTR functions;
  CK_SESSION_HANDLE session;
} QX_GE_SESSION_DATA;

/* Reference-counted holder of the token session a token key works in. */
typedef struct qx_ge_p11_session_st {
  int references;
  CRYPTO_RWLOCK *lock;
  CK_FUNCTION_LIST_PTR functions;
  QX_FUNCTION_LIST_EXTENDED_PTR ext_functions;
  CK_SESSION_HANDLE session;
  /* The extended token type of the session's token, read at the first token
   * signature: a session never outlives its token, so it cannot change. */
  int token_type_known;
  CK_ULONG token_type;
} QX_GE_P11_SESSION;

/* Key link kept as extra data 0 of a token key's EC (or RSA) object: three
 * words, the last always null. */
typedef struct qx_ge_key_data_st {
  QX_GE_P11_SESSION *holder;
  CK_OBJECT_HANDLE key;
  void *reserved;
} QX_GE_KEY_DATA;

QX_GE_P11_SESSION *qx_ge_p11_session_wrap(CK_FUNCTION_LIST_PTR functions,
                                          QX_FUNCTION_LIST_EXTENDED_PTR ext_functions,
                                          CK_SESSION_HANDLE session);
void qx_ge_p11_session_free(QX_GE_P11_SESSION *holder);
int qx_ge_p11_session_lock(QX_GE_P11_SESSION *holder);
int qx_ge_p11_session_unlock(QX_GE_P11_SESSION *holder);

/* Whether the session answers in a public state: the token ended the login it
 * held (another application, a token that logs out on its own). 0 when the
 * session cannot tell. */
int qx_ge_session_logged_out(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session);
/* The result to report for a refused use of a token key (or a key made from
 * it) on the session: a key refused as unknown (handle invalid) on a session
 * that holds no login is that login's failure, CKR_USER_NOT_LOGGED_IN; any
 * other result is rv. */
CK_RV qx_ge_login_refusal(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_RV rv);

#ifdef __cplusplus
}
#endif

#endif /* KESTRION_ENGINE_QX_GE_SESSION_H */
