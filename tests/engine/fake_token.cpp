#include "fake_token.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "engine/qx_ge_gost.h"

namespace enginetest {

FakeToken *FakeToken::current = nullptr;

namespace {

CK_RV step(const char *name) {
  FakeToken *t = FakeToken::current;
  t->calls.push_back(name);
  auto it = t->failures.find(name);
  return it != t->failures.end() ? it->second : CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE session) {
  CK_RV rv = step("C_CloseSession");
  FakeToken::current->closedSessions.push_back(session);
  return rv;
}

CK_RV getSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
  CK_RV rv = step("C_GetSessionInfo");
  std::memset(info, 0, sizeof(*info));
  info->slotID = FakeToken::current->slot;
  info->state = CKS_RW_USER_FUNCTIONS;
  return rv;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                        CK_ULONG count) {
  CK_RV rv = step("C_GetAttributeValue");
  FakeToken *t = FakeToken::current;
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (attrs[i].type == CKA_QX_NEED_CONFIRM) {
      auto it = t->keys.find(object);
      if (it == t->keys.end()) return CKR_OBJECT_HANDLE_INVALID;
      *static_cast<CK_BBOOL *>(attrs[i].pValue) = it->second.needConfirm ? CK_TRUE : CK_FALSE;
    } else if (attrs[i].type == CKA_VALUE) {
      if (t->liveObjects.count(object) == 0) return CKR_OBJECT_HANDLE_INVALID;
      if (attrs[i].ulValueLen < t->unwrappedValue.size()) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(attrs[i].pValue, t->unwrappedValue.data(), t->unwrappedValue.size());
      attrs[i].ulValueLen = t->unwrappedValue.size();
    } else {
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
  }
  return CKR_OK;
}

CK_RV signInitCommon(const char *name, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  CK_RV rv = step(name);
  FakeToken::current->mechanisms.push_back(mechanism->mechanism);
  FakeToken::current->signKey = key;
  return rv;
}

CK_RV signCommon(const char *name, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR sig,
                 CK_ULONG_PTR sigLength) {
  CK_RV rv = step(name);
  FakeToken *t = FakeToken::current;
  if (rv != CKR_OK) return rv;
  auto it = t->keys.find(t->signKey);
  if (it == t->keys.end()) return CKR_KEY_HANDLE_INVALID;
  int order = EC_GROUP_order_bits(EC_KEY_get0_group(it->second.key)) / 8;
  if (*sigLength < static_cast<CK_ULONG>(2 * order)) return CKR_BUFFER_TOO_SMALL;
  const QX_GOST_API *api = qx_ge_gost_api();
  ECDSA_SIG *s = api->gost_ec_sign(data, static_cast<int>(length), it->second.key);
  if (s == nullptr) return CKR_FUNCTION_FAILED;
  size_t len = 0;
  api->pack_sign_cp(s, order, sig, &len);
  *sigLength = len;
  return CKR_OK;
}

CK_RV signInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return signInitCommon("C_SignInit", m, k);
}
CK_RV sign(CK_SESSION_HANDLE, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR s, CK_ULONG_PTR sl) {
  return signCommon("C_Sign", d, l, s, sl);
}
CK_RV signInvisibleInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return signInitCommon("C_EX_SignInvisibleInit", m, k);
}
CK_RV signInvisible(CK_SESSION_HANDLE, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR s, CK_ULONG_PTR sl) {
  return signCommon("C_EX_SignInvisible", d, l, s, sl);
}

CK_RV tokenInfoExtended(CK_SLOT_ID slot, QX_TOKEN_INFO_EXTENDED *info) {
  CK_RV rv = step("C_EX_GetTokenInfoExtended");
  if (slot != FakeToken::current->slot || info->ulSizeofThisStructure != 240)
    return CKR_ARGUMENTS_BAD;
  info->ulTokenType = FakeToken::current->tokenType;
  return rv;
}

CK_RV digestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  CK_RV rv = step("C_DigestInit");
  FakeToken::current->digestSessions.push_back(session);
  FakeToken::current->digestMechanism = mechanism->mechanism;
  FakeToken::current->digested.clear();
  return rv;
}

CK_RV digestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  CK_RV rv = step("C_DigestUpdate");
  FakeToken::current->digestSessions.push_back(session);
  FakeToken::current->digested.append(reinterpret_cast<const char *>(data), length);
  return rv;
}

// A stand-in value: SHA-512 of the input, cut to the asked length.
CK_RV digestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR length) {
  CK_RV rv = step("C_DigestFinal");
  FakeToken *t = FakeToken::current;
  t->digestSessions.push_back(session);
  if (rv != CKR_OK) return rv;
  unsigned char value[64];
  SHA512(reinterpret_cast<const unsigned char *>(t->digested.data()), t->digested.size(), value);
  value[0] ^= static_cast<unsigned char>(t->digestMechanism);
  std::memcpy(out, value, std::min<CK_ULONG>(*length, sizeof(value)));
  if (t->digestLengthOverride >= 0) *length = static_cast<CK_ULONG>(t->digestLengthOverride);
  return CKR_OK;
}

CK_RV deriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                CK_ULONG, CK_OBJECT_HANDLE_PTR key) {
  CK_RV rv = step("C_DeriveKey");
  FakeToken *t = FakeToken::current;
  t->mechanisms.push_back(mechanism->mechanism);
  const auto *p = static_cast<const unsigned char *>(mechanism->pParameter);
  if (mechanism->mechanism == CKM_GOSTR3410_DERIVE) {
    const auto *params = static_cast<const QX_GOSTR3410_DERIVE_PARAMS *>(mechanism->pParameter);
    t->lastDeriveParameter.assign(params->pPublicData,
                                  params->pPublicData + params->ulPublicDataLen);
    t->lastDeriveParameter.insert(t->lastDeriveParameter.end(), params->pUKM,
                                  params->pUKM + params->ulUKMLen);
  } else {
    t->lastDeriveParameter.assign(p, p + mechanism->ulParameterLen);
  }
  if (rv != CKR_OK) return rv;
  *key = t->nextObject++;
  t->liveObjects.insert(*key);
  return CKR_OK;
}

CK_RV unwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping,
                CK_BYTE_PTR wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR, CK_ULONG,
                CK_OBJECT_HANDLE_PTR key) {
  CK_RV rv = step("C_UnwrapKey");
  FakeToken *t = FakeToken::current;
  t->mechanisms.push_back(mechanism->mechanism);
  t->lastWrapped.assign(wrapped, wrapped + wrappedLength);
  if (rv != CKR_OK) return rv;
  if (t->liveObjects.count(unwrapping) == 0) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  *key = t->nextObject++;
  t->liveObjects.insert(*key);
  return CKR_OK;
}

CK_RV destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object) {
  CK_RV rv = step("C_DestroyObject");
  FakeToken::current->liveObjects.erase(object);
  return rv;
}

}  // namespace

FakeToken::FakeToken() {
  std::memset(&list_, 0, sizeof(list_));
  std::memset(&ext_, 0, sizeof(ext_));
  list_.version = {2, 20};
  list_.C_CloseSession = closeSession;
  list_.C_GetSessionInfo = getSessionInfo;
  list_.C_GetAttributeValue = getAttributeValue;
  list_.C_SignInit = signInit;
  list_.C_Sign = sign;
  list_.C_DigestInit = digestInit;
  list_.C_DigestUpdate = digestUpdate;
  list_.C_DigestFinal = digestFinal;
  list_.C_DeriveKey = deriveKey;
  list_.C_UnwrapKey = unwrapKey;
  list_.C_DestroyObject = destroyObject;
  ext_.C_EX_GetTokenInfoExtended = tokenInfoExtended;
  ext_.C_EX_SignInvisibleInit = signInvisibleInit;
  ext_.C_EX_SignInvisible = signInvisible;
  unwrappedValue.assign(32, 0x5A);
  current = this;
}

FakeToken::~FakeToken() {
  if (current == this) current = nullptr;
}

void FakeToken::addSigningKey(CK_OBJECT_HANDLE handle, EC_KEY *key, bool needConfirm) {
  keys[handle] = KeyEntry{key, needConfirm};
}

int FakeToken::count(const std::string &call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

}  // namespace enginetest
