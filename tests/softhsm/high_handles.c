/*
 * A PKCS#11 module that forwards every call to SoftHSM2's module and moves
 * every object handle SoftHSM2 hands out above 2^32 (and back on the way in):
 * CK_OBJECT_HANDLE is an unsigned long, and a token may use all of it. A
 * caller that keeps a handle in 32 bits hands back one below 2^32, which is
 * refused as an invalid handle. maker_shim.c is built a second time over it.
 */
#include <dlfcn.h>

#include <p11-kit/pkcs11.h>

#ifndef KESTRION_SOFTHSM2_MODULE
#error "KESTRION_SOFTHSM2_MODULE names SoftHSM2's module"
#endif

_Static_assert(sizeof(CK_OBJECT_HANDLE) >= 8, "object handles of 64 bits");

#define SHIM_EXPORT __attribute__((visibility("default")))
#define HIGH ((CK_OBJECT_HANDLE)1 << 32)

static CK_FUNCTION_LIST g_list;
static CK_FUNCTION_LIST_PTR g_softhsm;

static CK_OBJECT_HANDLE out(CK_OBJECT_HANDLE handle) {
  return handle == CK_INVALID_HANDLE ? handle : handle + HIGH;
}
static void out_at(CK_OBJECT_HANDLE_PTR handle) {
  if (handle != NULL) *handle = out(*handle);
}
/* 0 when the handle is not one this module handed out. */
static int in(CK_OBJECT_HANDLE handle, CK_OBJECT_HANDLE *inner) {
  if (handle < HIGH) return 0;
  *inner = handle - HIGH;
  return 1;
}

static CK_RV fw_CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                             CK_OBJECT_HANDLE_PTR o) {
  CK_RV rv = g_softhsm->C_CreateObject(s, t, n, o);
  if (rv == CKR_OK) out_at(o);
  return rv;
}
static CK_RV fw_CopyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                           CK_OBJECT_HANDLE_PTR copy) {
  if (!in(o, &o)) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = g_softhsm->C_CopyObject(s, o, t, n, copy);
  if (rv == CKR_OK) out_at(copy);
  return rv;
}
static CK_RV fw_DestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
  if (!in(o, &o)) return CKR_OBJECT_HANDLE_INVALID;
  return g_softhsm->C_DestroyObject(s, o);
}
static CK_RV fw_GetObjectSize(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ULONG_PTR size) {
  if (!in(o, &o)) return CKR_OBJECT_HANDLE_INVALID;
  return g_softhsm->C_GetObjectSize(s, o, size);
}
static CK_RV fw_GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                                  CK_ULONG n) {
  if (!in(o, &o)) return CKR_OBJECT_HANDLE_INVALID;
  return g_softhsm->C_GetAttributeValue(s, o, t, n);
}
static CK_RV fw_SetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                                  CK_ULONG n) {
  if (!in(o, &o)) return CKR_OBJECT_HANDLE_INVALID;
  return g_softhsm->C_SetAttributeValue(s, o, t, n);
}
static CK_RV fw_FindObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR o, CK_ULONG max,
                            CK_ULONG_PTR count) {
  CK_RV rv = g_softhsm->C_FindObjects(s, o, max, count);
  if (rv == CKR_OK && o != NULL && count != NULL)
    for (CK_ULONG i = 0; i < *count && i < max; ++i) o[i] = out(o[i]);
  return rv;
}

/* The operations started with a key. */
#define KEY_INIT(name)                                                                    \
  static CK_RV fw_##name(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) { \
    if (!in(key, &key)) return CKR_KEY_HANDLE_INVALID;                                    \
    return g_softhsm->C_##name(s, m, key);                                                \
  }
KEY_INIT(EncryptInit)
KEY_INIT(DecryptInit)
KEY_INIT(SignInit)
KEY_INIT(SignRecoverInit)
KEY_INIT(VerifyInit)
KEY_INIT(VerifyRecoverInit)

static CK_RV fw_DigestKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
  if (!in(key, &key)) return CKR_KEY_HANDLE_INVALID;
  return g_softhsm->C_DigestKey(s, key);
}
static CK_RV fw_GenerateKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                            CK_OBJECT_HANDLE_PTR key) {
  CK_RV rv = g_softhsm->C_GenerateKey(s, m, t, n, key);
  if (rv == CKR_OK) out_at(key);
  return rv;
}
static CK_RV fw_GenerateKeyPair(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pt,
                                CK_ULONG pn, CK_ATTRIBUTE_PTR vt, CK_ULONG vn,
                                CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
  CK_RV rv = g_softhsm->C_GenerateKeyPair(s, m, pt, pn, vt, vn, pub, priv);
  if (rv == CKR_OK) {
    out_at(pub);
    out_at(priv);
  }
  return rv;
}
static CK_RV fw_WrapKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE wrapping,
                        CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR length) {
  if (!in(wrapping, &wrapping) || !in(key, &key)) return CKR_KEY_HANDLE_INVALID;
  return g_softhsm->C_WrapKey(s, m, wrapping, key, wrapped, length);
}
static CK_RV fw_UnwrapKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE unwrapping,
                          CK_BYTE_PTR wrapped, CK_ULONG length, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                          CK_OBJECT_HANDLE_PTR key) {
  if (!in(unwrapping, &unwrapping)) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  CK_RV rv = g_softhsm->C_UnwrapKey(s, m, unwrapping, wrapped, length, t, n, key);
  if (rv == CKR_OK) out_at(key);
  return rv;
}
static CK_RV fw_DeriveKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base,
                          CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR key) {
  if (!in(base, &base)) return CKR_KEY_HANDLE_INVALID;
  CK_RV rv = g_softhsm->C_DeriveKey(s, m, base, t, n, key);
  if (rv == CKR_OK) out_at(key);
  return rv;
}

static CK_RV fw_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

/* SoftHSM2 is loaded with this module: a caller asks for the list only after that. */
__attribute__((constructor)) static void load(void) {
  void *library = dlopen(KESTRION_SOFTHSM2_MODULE, RTLD_NOW | RTLD_LOCAL);
  CK_C_GetFunctionList get =
      library != NULL ? (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList") : NULL;
  CK_FUNCTION_LIST_PTR softhsm = NULL;
  if (get == NULL || get(&softhsm) != CKR_OK) return;
  g_softhsm = softhsm;
  g_list = *g_softhsm;
  g_list.C_GetFunctionList = fw_GetFunctionList;
  g_list.C_CreateObject = fw_CreateObject;
  g_list.C_CopyObject = fw_CopyObject;
  g_list.C_DestroyObject = fw_DestroyObject;
  g_list.C_GetObjectSize = fw_GetObjectSize;
  g_list.C_GetAttributeValue = fw_GetAttributeValue;
  g_list.C_SetAttributeValue = fw_SetAttributeValue;
  g_list.C_FindObjects = fw_FindObjects;
  g_list.C_EncryptInit = fw_EncryptInit;
  g_list.C_DecryptInit = fw_DecryptInit;
  g_list.C_SignInit = fw_SignInit;
  g_list.C_SignRecoverInit = fw_SignRecoverInit;
  g_list.C_VerifyInit = fw_VerifyInit;
  g_list.C_VerifyRecoverInit = fw_VerifyRecoverInit;
  g_list.C_DigestKey = fw_DigestKey;
  g_list.C_GenerateKey = fw_GenerateKey;
  g_list.C_GenerateKeyPair = fw_GenerateKeyPair;
  g_list.C_WrapKey = fw_WrapKey;
  g_list.C_UnwrapKey = fw_UnwrapKey;
  g_list.C_DeriveKey = fw_DeriveKey;
}

static CK_RV fw_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (g_softhsm == NULL) return CKR_GENERAL_ERROR;
  if (list == NULL) return CKR_ARGUMENTS_BAD;
  *list = &g_list;
  return CKR_OK;
}

SHIM_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return fw_GetFunctionList(list);
}
