/*
 * Reference-counted holder of the token session a token key works in.
 */
#include "engine/qx_ge_session.h"

/* Stops the build unless the key link is 24 bytes, that is, three 8-byte words for the holder
   pointer, the key handle and the null reserved word. */
_Static_assert(sizeof(QX_GE_KEY_DATA) == 24, "key link: holder, key handle, a null word");

QX_GE_P11_SESSION *qx_ge_p11_session_wrap(CK_FUNCTION_LIST_PTR functions,
                                          QX_FUNCTION_LIST_EXTENDED_PTR ext_functions,
                                          CK_SESSION_HANDLE session) {
  /* Zeroed memory leaves token_type_known at 0, so the token type is read on first use. */
  QX_GE_P11_SESSION *holder = OPENSSL_zalloc(sizeof(*holder));
  if (holder == NULL)
    return NULL;
  /* If no lock can be made, only the holder is freed; the session stays open and remains the
     caller's. */
  holder->lock = CRYPTO_THREAD_lock_new();
  if (holder->lock == NULL) {
    OPENSSL_free(holder);
    return NULL;
  }
  /* The caller holds the one reference; each qx_ge_p11_session_free drops one. */
  holder->references = 1;
  holder->functions = functions;
  holder->ext_functions = ext_functions;
  holder->session = session;
  return holder;
}

void qx_ge_p11_session_free(QX_GE_P11_SESSION *holder) {
  int left = 0;
  if (holder == NULL)
    return;
  if (!CRYPTO_atomic_add(&holder->references, -1, &left, holder->lock))
    return; /* cannot count down: keep it rather than free it twice */
  /* With two references, the first free leaves 1 and returns; the second leaves 0 and closes the
     session. */
  if (left > 0)
    return;
  /* A holder wrapped with a null function list is freed without a call to the token. */
  if (holder->functions != NULL)
    holder->functions->C_CloseSession(holder->session);
  CRYPTO_THREAD_lock_free(holder->lock);
  OPENSSL_free(holder);
}

int qx_ge_p11_session_lock(QX_GE_P11_SESSION *holder) {
  /* Yields 1 only when the lock was taken, and only then may unlock be called. */
  return holder != NULL && CRYPTO_THREAD_write_lock(holder->lock) ? 1 : 0;
}

int qx_ge_p11_session_unlock(QX_GE_P11_SESSION *holder) {
  return holder != NULL && CRYPTO_THREAD_unlock(holder->lock) ? 1 : 0;
}

int qx_ge_session_logged_out(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info;
  /* An unreadable state counts as "cannot tell", so qx_ge_login_refusal keeps rv. */
  if (functions->C_GetSessionInfo(session, &info) != CKR_OK)
    return 0;
  return info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION;
}

CK_RV qx_ge_login_refusal(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_RV rv) {
  /* For example, CKR_KEY_HANDLE_INVALID on a session in CKS_RW_PUBLIC_SESSION becomes
     CKR_USER_NOT_LOGGED_IN, but on a session in CKS_RW_USER_FUNCTIONS it stays as it is. */
  if (rv != CKR_KEY_HANDLE_INVALID && rv != CKR_OBJECT_HANDLE_INVALID)
    return rv;
  return qx_ge_session_logged_out(functions, session) ? CKR_USER_NOT_LOGGED_IN : rv;
}
