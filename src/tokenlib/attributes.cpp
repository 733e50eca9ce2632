// Reading single attributes from the token and building attribute templates.
#include <cstdlib>
#include <cstring>

#include "tokenlib/tokenlib_internal.h"

namespace {

// Bignum attributes longer than this make the module answer CKR_BUFFER_TOO_SMALL, which
// getattr_raw reports as a failure.
constexpr CK_ULONG kBignumBuffer = 1024;
constexpr CK_ULONG kTextBuffer = 256;  // texts: values up to 255 bytes

// Reads one attribute. length is the buffer size on entry and is updated to the module's length
// only on CKR_OK, so a failed read leaves it unchanged. With a null buffer, PKCS#11 reports only
// the needed length.
CK_RV read_attr(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                CK_ATTRIBUTE_TYPE type, void *buffer, CK_ULONG *length) {
  CK_ATTRIBUTE attr = {type, buffer, *length};
  CK_RV rv = f->C_GetAttributeValue(session, object, &attr, 1);
  if (rv == CKR_OK) *length = attr.ulValueLen;
  return rv;
}

// Reads through the slot of `token`, or a key link's session when it is
// null: a refusal may be the token's ended login either way.
int getattr_raw(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, PKCS11_TOKEN *token,
                CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void *buffer, CK_ULONG *length) {
  // Failures go through the slot when a token is given, otherwise through qx_ge_login_refusal on
  // the given session; either way the caller sees -1.
  CK_RV rv = read_attr(f, session, object, type, buffer, length);
  if (rv != CKR_OK) {
    if (token != nullptr)
      pkcs11_refusal(TOKEN2SLOT(token), PKCS11_F_PKCS11_GETATTR, rv);
    else
      CKRerr(PKCS11_F_PKCS11_GETATTR, qx_ge_login_refusal(f, session, rv));
    return -1;
  }
  return 0;
}

int getattr_bn_raw(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, PKCS11_TOKEN *token,
                   CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, BIGNUM **result) {
  unsigned char buffer[kBignumBuffer];
  CK_ULONG length = sizeof(buffer);
  if (getattr_raw(f, session, token, object, type, buffer, &length) != 0) return -1;
  // A module may answer OK yet mark the length unavailable; that is reported as an invalid
  // attribute type rather than fed to BN_bin2bn.
  if (length == CK_UNAVAILABLE_INFORMATION) {
    PKCS11err(PKCS11_F_PKCS11_GETATTR, static_cast<int>(CKR_ATTRIBUTE_TYPE_INVALID));
    return -1;
  }
  // BN_bin2bn fills the BIGNUM already in *result when there is one, so callers must set *result
  // to null or a valid BIGNUM; on failure *result is left unchanged.
  BIGNUM *bn = BN_bin2bn(buffer, static_cast<int>(length), *result);
  if (bn == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_GETATTR, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  *result = bn;
  return 0;
}

CK_SESSION_HANDLE token_session(PKCS11_TOKEN *token) {
  return PRIVSLOT(TOKEN2SLOT(token))->session;
}

}  // namespace

extern "C" {

int pkcs11_getattr_var(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       void *buffer, CK_ULONG *length) {
  return getattr_raw(TOKEN_FUNCS(token), token_session(token), token, object, type, buffer, length);
}

// The size is passed by value, so the caller learns nothing about how many bytes were read.
int pkcs11_getattr(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   void *buffer, CK_ULONG size) {
  return pkcs11_getattr_var(token, object, type, buffer, &size);
}

// Returns 1 without queuing an error when the attribute does not exist, 0 on success and -1
// otherwise; unlike getattr_raw, it never routes a failure through the slot.
int pkcs11_getattr_opt(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       void *buffer, CK_ULONG *length) {
  CK_RV rv = read_attr(TOKEN_FUNCS(token), token_session(token), object, type, buffer, length);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID) return 1;
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GETATTR, rv);
    return -1;
  }
  return 0;
}

int pkcs11_read_text(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                     char **text) {
  *text = nullptr;
  // The last byte stays zero: a value of the full 255 bytes is still terminated.
  unsigned char buffer[kTextBuffer] = {};
  CK_ULONG length = kTextBuffer - 1;
  CK_RV rv = read_attr(TOKEN_FUNCS(token), token_session(token), object, type, buffer, &length);
  // A longer value is not kept, like a missing one: the object is usable without it.
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL) return 0;
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GETATTR, rv);
    return -1;
  }
  *text = OPENSSL_strdup(reinterpret_cast<const char *>(buffer));
  if (*text == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_GETATTR, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  return 0;
}

int pkcs11_getattr_bn(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                      BIGNUM **result) {
  return getattr_bn_raw(TOKEN_FUNCS(token), token_session(token), token, object, type, result);
}

// Reads through the key link's own function list and session with no token, so failures take the
// qx_ge_login_refusal path.
int pkcs11_getattr2(QX_GE_KEY_DATA *link, CK_ATTRIBUTE_TYPE type, void *buffer, CK_ULONG *length) {
  return getattr_raw(link->holder->functions, link->holder->session, nullptr, link->key, type,
                     buffer, length);
}

int pkcs11_getattr2_bn(QX_GE_KEY_DATA *link, CK_ATTRIBUTE_TYPE type, BIGNUM **result) {
  return getattr_bn_raw(link->holder->functions, link->holder->session, nullptr, link->key, type,
                        result);
}

// The entry is reset before allocating, so even a failed call leaves pValue null and
// pkcs11_zap_attrs can free it. A zero length gives an empty value with no allocation.
int pkcs11_addattr(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type, const void *bytes, size_t length) {
  entry->type = type;
  entry->pValue = nullptr;
  entry->ulValueLen = 0;
  if (length > 0) {
    void *copy = malloc(length);
    if (copy == nullptr) return -1;
    memcpy(copy, bytes, length);
    entry->pValue = copy;
    entry->ulValueLen = length;
  }
  return 0;
}

// Stores the CK_ULONG in native byte order, as PKCS#11 expects.
int pkcs11_addattr_ulong(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return pkcs11_addattr(entry, type, &value, sizeof(value));
}

// Any nonzero value becomes CK_TRUE.
int pkcs11_addattr_bool(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type, int value) {
  CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return pkcs11_addattr(entry, type, &b, sizeof(b));
}

// Copies the text without its terminator; a null text becomes an empty value.
int pkcs11_addattr_s(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type, const char *text) {
  return pkcs11_addattr(entry, type, text, text != nullptr ? strlen(text) : 0);
}

int pkcs11_addattr_obj(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type,
                       int (*encoder)(void *, unsigned char **), void *object) {
  entry->type = type;
  entry->pValue = nullptr;
  entry->ulValueLen = 0;
  // The i2d-style encoder is called twice: first with a null output to learn the length, then to
  // write, advancing p. If the second length differs from the first, the buffer is freed and the
  // call fails.
  int length = encoder(object, nullptr);
  if (length <= 0) return -1;
  auto *buffer = static_cast<unsigned char *>(malloc(static_cast<size_t>(length)));
  if (buffer == nullptr) return -1;
  unsigned char *p = buffer;
  if (encoder(object, &p) != length) {
    free(buffer);
    return -1;
  }
  entry->pValue = buffer;
  entry->ulValueLen = static_cast<CK_ULONG>(length);
  return 0;
}

// Frees each value and nulls the pointer, so zapping the same entries twice is harmless; types and
// lengths are left as they were.
void pkcs11_zap_attrs(CK_ATTRIBUTE *entries, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    free(entries[i].pValue);
    entries[i].pValue = nullptr;
  }
}

}  // extern "C"
