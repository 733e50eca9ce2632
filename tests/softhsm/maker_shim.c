/*
 * A PKCS#11 module under the maker's file name that forwards every standard
 * call to SoftHSM2's module unchanged, so the plug-in can be tested against a
 * token no one here wrote. It adds only what binding as the maker's token
 * needs, each marked "binding:" below:
 * - the maker's extended function list (C_EX_GetFunctionListExtended): the
 *   format entry made of standard calls, every other entry "not supported";
 * - the maker's manufacturer text in the token information (the token
 *   library offers RSA key generation only to the maker's tokens);
 * - the maker's vendor key attributes left out of key-pair templates
 *   (SoftHSM2 refuses attributes it does not know).
 * Nothing else changes on the way.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>
#include <qx/qxpkcs11ext.h>

#ifndef KESTRION_SOFTHSM2_MODULE
#error "KESTRION_SOFTHSM2_MODULE names SoftHSM2's module"
#endif

#define SHIM_EXPORT __attribute__((visibility("default")))

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static CK_FUNCTION_LIST g_list;
static CK_FUNCTION_LIST_PTR g_softhsm;
static CK_RV g_loaded = CKR_GENERAL_ERROR;

static CK_RV shim_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

/* binding: the maker's manufacturer text, blank padded. */
static CK_RV shim_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = g_softhsm->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK && info != NULL) {
    static const char maker[] = "Olvik Co.";
    memset(info->manufacturerID, ' ', sizeof(info->manufacturerID));
    memcpy(info->manufacturerID, maker, sizeof(maker) - 1);
  }
  return rv;
}

static int vendor_key_attribute(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_QX_NEED_PIN || type == CKA_QX_NEED_CONFIRM || type == CKA_QX_JOURNAL;
}

/* A copy of the template without the maker's vendor attributes (entries
 * shared, not copied); NULL without memory. */
static CK_ATTRIBUTE_PTR without_vendor(CK_ATTRIBUTE_PTR in, CK_ULONG count, CK_ULONG *kept) {
  CK_ATTRIBUTE_PTR out = malloc((count > 0 ? count : 1) * sizeof(CK_ATTRIBUTE));
  *kept = 0;
  if (out == NULL) return NULL;
  for (CK_ULONG i = 0; i < count; ++i)
    if (!vendor_key_attribute(in[i].type)) out[(*kept)++] = in[i];
  return out;
}

/* binding: the maker's vendor attributes left out of key-pair templates. */
static CK_RV shim_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                  CK_ATTRIBUTE_PTR pubTemplate, CK_ULONG pubCount,
                                  CK_ATTRIBUTE_PTR privTemplate, CK_ULONG privCount,
                                  CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
  CK_ULONG pubKept = 0, privKept = 0;
  CK_ATTRIBUTE_PTR pubOnly = without_vendor(pubTemplate, pubCount, &pubKept);
  CK_ATTRIBUTE_PTR privOnly = without_vendor(privTemplate, privCount, &privKept);
  CK_RV rv = CKR_HOST_MEMORY;
  if (pubOnly != NULL && privOnly != NULL)
    rv = g_softhsm->C_GenerateKeyPair(session, mechanism, pubTemplate != NULL ? pubOnly : NULL,
                                      pubKept, privTemplate != NULL ? privOnly : NULL, privKept,
                                      pub, priv);
  free(pubOnly);
  free(privOnly);
  return rv;
}

static void load(void) {
  void *library = dlopen(KESTRION_SOFTHSM2_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) return;
  CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList");
  if (get == NULL || get(&g_softhsm) != CKR_OK) return;
  g_list = *g_softhsm;
  g_list.C_GetFunctionList = shim_GetFunctionList;
  g_list.C_GetTokenInfo = shim_GetTokenInfo;
  g_list.C_GenerateKeyPair = shim_GenerateKeyPair;
  g_loaded = CKR_OK;
}

static CK_RV shim_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  pthread_once(&g_once, load);
  if (g_loaded != CKR_OK) return g_loaded;
  if (list == NULL) return CKR_ARGUMENTS_BAD;
  *list = &g_list;
  return CKR_OK;
}

SHIM_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return shim_GetFunctionList(list);
}

/* ---- binding: the maker's extended entries ---- */

static CK_RV not_supported(void) { return CKR_FUNCTION_NOT_SUPPORTED; }

static CK_RV ex_not_supported_token_info(CK_SLOT_ID slot, QX_TOKEN_INFO_EXTENDED *info) {
  (void)slot;
  (void)info;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
static CK_RV ex_not_supported_session(CK_SESSION_HANDLE session) {
  (void)session;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
static CK_RV ex_not_supported_local_pin(CK_SLOT_ID slot, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                                        CK_UTF8CHAR_PTR newPin, CK_ULONG newLen, CK_ULONG id) {
  (void)slot, (void)oldPin, (void)oldLen, (void)newPin, (void)newLen, (void)id;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
static CK_RV ex_not_supported_journal(CK_SLOT_ID slot, CK_BYTE_PTR journal, CK_ULONG_PTR size) {
  (void)slot, (void)journal, (void)size;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
static CK_RV ex_not_supported_sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                        CK_OBJECT_HANDLE key) {
  (void)session, (void)mechanism, (void)key;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
static CK_RV ex_not_supported_sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                                   CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
  (void)session, (void)data, (void)length, (void)signature, (void)signatureLength;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

/* Formatting from standard calls: the token initialised with the
 * administrator (SO) PIN and the label, then the user PIN set by the SO.
 * The policy words of the record (lengths, retry counts) have no standard
 * call and are not applied. */
static CK_RV ex_init_token(CK_SLOT_ID slot, CK_UTF8CHAR_PTR adminPin, CK_ULONG adminPinLength,
                           QX_INIT_PARAMETERS *params) {
  if (params == NULL) return CKR_ARGUMENTS_BAD;
  CK_UTF8CHAR label[32];
  memset(label, ' ', sizeof(label));
  if (params->pTokenLabel != NULL)
    memcpy(label, params->pTokenLabel, params->ulLabelLen < 32 ? params->ulLabelLen : 32);
  CK_RV rv = g_softhsm->C_InitToken(slot, adminPin, adminPinLength, label);
  if (rv != CKR_OK) return rv;
  CK_SESSION_HANDLE session = 0;
  rv = g_softhsm->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session);
  if (rv != CKR_OK) return rv;
  rv = g_softhsm->C_Login(session, CKU_SO, params->pAdminPin, params->ulAdminPinLen);
  if (rv == CKR_OK) {
    rv = g_softhsm->C_InitPIN(session, params->pUserPin, params->ulUserPinLen);
    g_softhsm->C_Logout(session);
  }
  g_softhsm->C_CloseSession(session);
  return rv;
}

static QX_FUNCTION_LIST_EXTENDED g_ext;

SHIM_EXPORT CK_RV C_EX_GetFunctionListExtended(QX_FUNCTION_LIST_EXTENDED_PTR *list) {
  CK_FUNCTION_LIST_PTR standard = NULL;
  CK_RV rv = shim_GetFunctionList(&standard);
  if (rv != CKR_OK) return rv;
  if (list == NULL) return CKR_ARGUMENTS_BAD;
  g_ext.version.major = 1;
  g_ext.reserved8 = not_supported;
  g_ext.C_EX_InitToken = ex_init_token;
  g_ext.C_EX_GetTokenInfoExtended = ex_not_supported_token_info;
  g_ext.C_EX_UnblockUserPIN = ex_not_supported_session;
  for (size_t i = 0; i < sizeof(g_ext.reserved40) / sizeof(g_ext.reserved40[0]); ++i)
    g_ext.reserved40[i] = not_supported;
  g_ext.C_EX_SetLocalPIN = ex_not_supported_local_pin;
  for (size_t i = 0; i < sizeof(g_ext.reserved112) / sizeof(g_ext.reserved112[0]); ++i)
    g_ext.reserved112[i] = not_supported;
  g_ext.C_EX_GetJournal = ex_not_supported_journal;
  g_ext.C_EX_SignInvisibleInit = ex_not_supported_sign_init;
  g_ext.C_EX_SignInvisible = ex_not_supported_sign;
  for (size_t i = 0; i < sizeof(g_ext.reserved200) / sizeof(g_ext.reserved200[0]); ++i)
    g_ext.reserved200[i] = not_supported;
  *list = &g_ext;
  return CKR_OK;
}
