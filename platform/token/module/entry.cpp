// The two exported entry points and the function lists they hand out.
#include "functions.h"

#include <cstddef>

namespace qxemu::mod {
namespace {

// The token library reaches the extended entries by byte offset.
static_assert(offsetof(QX_FUNCTION_LIST_EXTENDED, C_EX_InitToken) == 16);
static_assert(offsetof(QX_FUNCTION_LIST_EXTENDED, C_EX_GetTokenInfoExtended) == 24);
static_assert(offsetof(QX_FUNCTION_LIST_EXTENDED, C_EX_UnblockUserPIN) == 32);
static_assert(offsetof(QX_FUNCTION_LIST_EXTENDED, C_EX_SetLocalPIN) == 104);
static_assert(offsetof(QX_FUNCTION_LIST_EXTENDED, C_EX_GetJournal) == 176);
static_assert(offsetof(QX_FUNCTION_LIST_EXTENDED, C_EX_SignInvisibleInit) == 184);
static_assert(offsetof(QX_FUNCTION_LIST_EXTENDED, C_EX_SignInvisible) == 192);
// Both sizes are tied to the constants that ext.cpp compares against the callers'
// ulSizeofThisStructure fields.
static_assert(sizeof(QX_TOKEN_INFO_EXTENDED) == QX_TOKEN_INFO_EXTENDED_SIZE);
static_assert(sizeof(QX_INIT_PARAMETERS) == QX_INIT_PARAMETERS_SIZE);

// Takes no arguments; it fills the reserved entries of the extended list.
CK_RV notSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

// Entries the system never calls: standard signatures, one answer.
template <typename... A>
CK_RV unsupported(A...) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Declared ahead because makeList stores it before it is defined.
CK_RV GetFunctionListImpl(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

CK_FUNCTION_LIST makeList() {
  CK_FUNCTION_LIST f{};
  // The list reports interface version 2.40.
  f.version = {2, 40};
  f.C_Initialize = Initialize;
  f.C_Finalize = Finalize;
  f.C_GetInfo = GetInfo;
  // The list's own entry goes to the same function as the exported symbol, so both routes give the
  // same answer, including in the failing build.
  f.C_GetFunctionList = GetFunctionListImpl;
  f.C_GetSlotList = GetSlotList;
  f.C_GetSlotInfo = GetSlotInfo;
  f.C_GetTokenInfo = GetTokenInfo;
  f.C_GetMechanismList = GetMechanismList;
  f.C_GetMechanismInfo = GetMechanismInfo;
  // Formatting goes through C_EX_InitToken instead.
  f.C_InitToken = unsupported<CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR>;
  f.C_InitPIN = InitPIN;
  f.C_SetPIN = SetPIN;
  f.C_OpenSession = OpenSession;
  f.C_CloseSession = CloseSession;
  f.C_CloseAllSessions = CloseAllSessions;
  f.C_GetSessionInfo = GetSessionInfo;
  f.C_GetOperationState = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_SetOperationState = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>;
  f.C_Login = Login;
  f.C_Logout = Logout;
  f.C_CreateObject = CreateObject;
  f.C_CopyObject = unsupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR>;
  f.C_DestroyObject = DestroyObject;
  f.C_GetObjectSize = unsupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR>;
  f.C_GetAttributeValue = GetAttributeValue;
  f.C_SetAttributeValue = SetAttributeValue;
  f.C_FindObjectsInit = FindObjectsInit;
  f.C_FindObjects = FindObjects;
  f.C_FindObjectsFinal = FindObjectsFinal;
  f.C_EncryptInit = EncryptInit;
  f.C_Encrypt = Encrypt;
  f.C_EncryptUpdate = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_EncryptFinal = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_DecryptInit = DecryptInit;
  f.C_Decrypt = Decrypt;
  f.C_DecryptUpdate = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_DecryptFinal = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_DigestInit = DigestInit;
  f.C_Digest = Digest;
  f.C_DigestUpdate = DigestUpdate;
  f.C_DigestKey = unsupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE>;
  f.C_DigestFinal = DigestFinal;
  f.C_SignInit = SignInit;
  f.C_Sign = Sign;
  f.C_SignUpdate = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>;
  f.C_SignFinal = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_SignRecoverInit = unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>;
  f.C_SignRecover = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_VerifyInit = VerifyInit;
  f.C_Verify = Verify;
  f.C_VerifyUpdate = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>;
  f.C_VerifyFinal = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>;
  f.C_VerifyRecoverInit = unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>;
  f.C_VerifyRecover = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_DigestEncryptUpdate = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_DecryptDigestUpdate = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_SignEncryptUpdate = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_DecryptVerifyUpdate = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_GenerateKey = GenerateKey;
  f.C_GenerateKeyPair = GenerateKeyPair;
  f.C_WrapKey =
      unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>;
  f.C_UnwrapKey = UnwrapKey;
  f.C_DeriveKey = DeriveKey;
  f.C_SeedRandom = unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>;
  f.C_GenerateRandom = GenerateRandom;
  f.C_GetFunctionStatus = unsupported<CK_SESSION_HANDLE>;
  f.C_CancelFunction = unsupported<CK_SESSION_HANDLE>;
  f.C_WaitForSlotEvent = WaitForSlotEvent;
  return f;
}

// Unused when the failing build returns before it.
[[maybe_unused]] CK_FUNCTION_LIST* functionList() {
  // Built once on the first call. The static gives the list a lifetime that outlasts every caller
  // holding the pointer.
  static CK_FUNCTION_LIST list = makeList();
  return &list;
}

// Unused when the extended symbol is not built.
[[maybe_unused]] QX_FUNCTION_LIST_EXTENDED* extendedList() {
  static QX_FUNCTION_LIST_EXTENDED list = [] {
    QX_FUNCTION_LIST_EXTENDED f{};
    f.version = {1, 0};
    // Every reserved entry points to notSupported, so no entry in the table is null.
    f.reserved8 = notSupported;
    for (auto& e : f.reserved40) e = notSupported;
    for (auto& e : f.reserved112) e = notSupported;
    for (auto& e : f.reserved200) e = notSupported;
    f.C_EX_InitToken = ExInitToken;
    f.C_EX_GetTokenInfoExtended = ExGetTokenInfoExtended;
    f.C_EX_UnblockUserPIN = ExUnblockUserPIN;
    f.C_EX_SetLocalPIN = ExSetLocalPIN;
    f.C_EX_GetJournal = ExGetJournal;
    f.C_EX_SignInvisibleInit = ExSignInvisibleInit;
    f.C_EX_SignInvisible = ExSignInvisible;
    return f;
  }();
  return &list;
}

CK_RV GetFunctionListImpl(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
#ifdef QXEMU_FAILING_FUNCTION_LIST
  (void)ppFunctionList;
  return CKR_GENERAL_ERROR;
#else
  // A null output pointer is refused before anything is written.
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = functionList();
  return CKR_OK;
#endif
}

}  // namespace
}  // namespace qxemu::mod

extern "C" {

// Exported with C linkage and default visibility, as the loader looks the symbol up by name.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return qxemu::mod::GetFunctionListImpl(ppFunctionList);
}

#ifndef QXEMU_WITHOUT_EXTENDED_LIST
// Present unless QXEMU_WITHOUT_EXTENDED_LIST is defined. Unlike the standard list, it has no
// failing variant.
__attribute__((visibility("default"))) CK_RV C_EX_GetFunctionListExtended(
    QX_FUNCTION_LIST_EXTENDED_PTR* ppFunctionList) {
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = qxemu::mod::extendedList();
  return CKR_OK;
}
#endif
}
