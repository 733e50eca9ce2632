// The token library's direct cryptographic operations with keys on the
// token: RSA and GOST signing of precomputed hashes, VKO key agreement,
// GOST R 34.11 hashing and GOST 28147-89 secret keys.
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "engine/qx_ge_vko.h"
#include "tokenlib/tokenlib_crypto.h"
#include "tokenlib/tokenlib_internal.h"

namespace {

// Exactly seven single-bit values pass; zero and combinations such as 3 fail. Callers narrow
// further: digest_init and GOST signing accept only the GOST hashes.
bool valid_hash_type(unsigned long type) {
  switch (type) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
    case 64: return true;
    default: return false;
  }
}

// Key operations here refuse tokens from other makers; a null token or manufacturer string also
// counts as foreign.
bool token_from_maker(const PKCS11_TOKEN *token) {
  return token != nullptr && token->manufacturer != nullptr &&
         std::strcmp(token->manufacturer, PKCS11_MAKER_MANUFACTURER) == 0;
}

PKCS11_SLOT *key_slot(const PKCS11_KEY *key) { return TOKEN2SLOT(KEY2TOKEN(key)); }

// DER of the hash OIDs; with one as parameter the module hashes in software.
const unsigned char kGost94Oid[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const unsigned char kGost2012_256Oid[] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                          0x07, 0x01, 0x01, 0x02, 0x02};
const unsigned char kGost2012_512Oid[] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                          0x07, 0x01, 0x01, 0x02, 0x03};

// Hardware forms carry no parameter.
const CK_MECHANISM gost3411_hash_hw = {CKM_GOSTR3411, nullptr, 0};
// Software forms carry the OID bytes as the parameter; these shared constants are copied before
// use because C_DigestInit takes a non-const pointer.
const CK_MECHANISM gost3411_hash_soft = {CKM_GOSTR3411, (CK_VOID_PTR)kGost94Oid,
                                         sizeof(kGost94Oid)};
const CK_MECHANISM gost3411_12_256_hash_hw = {CKM_QX_GOSTR3411_12_256, nullptr, 0};
const CK_MECHANISM gost3411_12_256_hash_soft = {
    CKM_QX_GOSTR3411_12_256, (CK_VOID_PTR)kGost2012_256Oid, sizeof(kGost2012_256Oid)};
const CK_MECHANISM gost3411_12_512_hash_hw = {CKM_QX_GOSTR3411_12_512, nullptr, 0};
const CK_MECHANISM gost3411_12_512_hash_soft = {
    CKM_QX_GOSTR3411_12_512, (CK_VOID_PTR)kGost2012_512Oid, sizeof(kGost2012_512Oid)};

// Passed as the CKA_GOST28147_PARAMS value of each key that PKCS11_generate_gost_symmetric_key
// creates.
const unsigned char kGost28147ParamsetA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};

// Symmetric encryption and decryption share every step but the calls.
int symmetric(PKCS11_TOKEN *token, unsigned long keyHandle, const unsigned char *data,
              unsigned long length, unsigned char *out, unsigned long *outLength,
              const unsigned char *iv, unsigned long ivLength, bool encrypt) {
  if (token == nullptr) return -1;
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  if (pkcs11_ensure_session(slot) != 0) return -1;
  CK_FUNCTION_LIST_PTR f = SLOT_FUNCS(slot);
  CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
  // The IV is the mechanism parameter and is passed as given; a null IV with length 0 sends no
  // parameter.
  CK_MECHANISM mechanism = {CKM_GOST28147, const_cast<unsigned char *>(iv), ivLength};
  CK_RV rv = encrypt ? f->C_EncryptInit(session, &mechanism, keyHandle)
                     : f->C_DecryptInit(session, &mechanism, keyHandle);
  if (rv != CKR_OK) {
    CKRerr(encrypt ? PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT : PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, rv);
    return -1;
  }
  // outLength is in/out: it gives the buffer size and gets back what the module reported, even on
  // failure. Under PKCS#11 a null out asks only for the needed length.
  CK_ULONG len = *outLength;
  rv = encrypt ? f->C_Encrypt(session, const_cast<unsigned char *>(data), length, out, &len)
               : f->C_Decrypt(session, const_cast<unsigned char *>(data), length, out, &len);
  *outLength = len;
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT, rv);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

// Returns 1 on success and 0 on failure, unlike the -1/0 convention of the other entry points. The
// key size is compared below as a byte count.
int PKCS11_sign(int nid, const unsigned char *hash, unsigned int length, unsigned char *signature,
                unsigned int *signatureLength, PKCS11_KEY *key) {
  if (key == nullptr) return 0;
  int size = PKCS11_get_key_size(key);
  std::vector<unsigned char> encoded;
  if (nid == NID_md5_sha1) {
    // An MD5+SHA-1 pair is 36 raw bytes signed without DigestInfo; 36 plus the 11 bytes of PKCS#1
    // v1.5 padding needs a key of at least 47 bytes.
    if (length != 36 || size < 47) return 0;
    encoded.assign(hash, hash + length);
  } else {
    ASN1_OBJECT *oid = OBJ_nid2obj(nid);
    // A NID with no OID encoding cannot be placed in a DigestInfo and is refused.
    if (oid == nullptr || OBJ_length(oid) == 0) return 0;
    Openssl::SigPtr digestInfo(X509_SIG_new());
    X509_ALGOR *algorithm = nullptr;
    ASN1_OCTET_STRING *digest = nullptr;
    if (!digestInfo) return 0;
    X509_SIG_getm(digestInfo.get(), &algorithm, &digest);
    // The algorithm takes ownership of the duplicated OID and gets a NULL parameter, as PKCS#1
    // DigestInfo uses.
    if (X509_ALGOR_set0(algorithm, OBJ_dup(oid), V_ASN1_NULL, nullptr) != 1 ||
        ASN1_OCTET_STRING_set(digest, hash, static_cast<int>(length)) != 1)
      return 0;
    int derLength = i2d_X509_SIG(digestInfo.get(), nullptr);
    // Worked case: a SHA-256 DigestInfo is 51 bytes, so with padding the key must be at least 62
    // bytes; a 256-byte key passes.
    if (derLength <= 0 || derLength + 11 > size) return 0;
    // The buffer is sized to the key first so the encoder has room, then cut back to the DER
    // length.
    encoded.assign(static_cast<size_t>(size), 0);
    unsigned char *p = encoded.data();
    i2d_X509_SIG(digestInfo.get(), &p);
    encoded.resize(static_cast<size_t>(derLength));
  }
  EVP_PKEY *pkey = PKCS11_get_private_key(key);
  RSA *rsa = pkey != nullptr ? const_cast<RSA *>(EVP_PKEY_get0_RSA(pkey)) : nullptr;
  if (rsa == nullptr) return 0;
  // The module adds type-1 padding; signature must hold a full key-sized result.
  int result = PKCS11_private_encrypt(static_cast<int>(encoded.size()), encoded.data(), signature,
                                      rsa, RSA_PKCS1_PADDING);
  if (result <= 0) return 0;
  *signatureLength = static_cast<unsigned int>(result);
  return 1;
}

int PKCS11_sign_GOST3410(const unsigned char *hash, unsigned long length, unsigned char *signature,
                         unsigned long *signatureLength, const PKCS11_KEY *key,
                         unsigned long hashType) {
  // The hash type must be one of the seven valid values and the key must come from the maker's
  // token; the session is obtained only after these checks.
  if (!valid_hash_type(hashType) || key == nullptr || !token_from_maker(KEY2TOKEN(key))) return -1;
  PKCS11_SLOT *slot = key_slot(key);
  if (pkcs11_ensure_session(slot) != 0) return -1;
  CK_MECHANISM mechanism = {0, nullptr, 0};
  // The 94 and 2012-256 hashes both sign with CKM_GOSTR3410; the other valid hash types, such as
  // SHA, end here with -1.
  if (hashType == PKCS11_HASH_GOST94 || hashType == PKCS11_HASH_GOST2012_256)
    mechanism.mechanism = CKM_GOSTR3410;
  else if (hashType == PKCS11_HASH_GOST2012_512)
    mechanism.mechanism = CKM_QX_GOSTR3410_512;
  else
    return -1;

  CK_FUNCTION_LIST_PTR f = SLOT_FUNCS(slot);
  QX_FUNCTION_LIST_EXTENDED_PTR ext = SLOT_EXT_FUNCS(slot);
  CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
  CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
  QX_TOKEN_INFO_EXTENDED info;
  std::memset(&info, 0, sizeof(info));
  info.ulSizeofThisStructure = QX_TOKEN_INFO_EXTENDED_SIZE;
  // The token type is read again on every call, so the choice below follows the token that is
  // present.
  CK_RV rv = ext->C_EX_GetTokenInfoExtended(PRIVSLOT(slot)->slotId, &info);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
    return -1;
  }
  bool invisible = false;
  // Only pin-pad tokens are asked whether the key needs confirmation. needConfirm starts true, so
  // only an explicit false from the module picks the silent path.
  if (info.ulTokenType == QX_TOKEN_TYPE_PINPAD) {
    CK_BBOOL needConfirm = CK_TRUE;
    CK_ATTRIBUTE confirm = {CKA_QX_NEED_CONFIRM, &needConfirm, sizeof(needConfirm)};
    rv = f->C_GetAttributeValue(session, object, &confirm, 1);
    if (rv != CKR_OK) {
      CKRerr(PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
      return -1;
    }
    invisible = needConfirm == CK_FALSE;
  }
  // signatureLength gives the buffer size and is written back only on success.
  CK_ULONG len = *signatureLength;
  if (invisible) {
    rv = ext->C_EX_SignInvisibleInit(session, &mechanism, object);
    if (rv == CKR_OK)
      rv = ext->C_EX_SignInvisible(session, const_cast<unsigned char *>(hash), length, signature,
                                   &len);
  } else {
    rv = f->C_SignInit(session, &mechanism, object);
    if (rv == CKR_OK)
      rv = f->C_Sign(session, const_cast<unsigned char *>(hash), length, signature, &len);
  }
  if (rv != CKR_OK) {
    // Refusals go through pkcs11_refusal with the slot, not plain CKRerr.
    pkcs11_refusal(slot, PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
    return -1;
  }
  *signatureLength = len;
  return 0;
}

// Derives a temporary GOST 28147 key from the token key, the peer public value and the UKM, copies
// its value into keyValue and destroys it. *keyLength is the buffer size.
int PKCS11_VKO_GOST3410(const unsigned char *publicValue, unsigned long publicLength,
                        const unsigned char *ukm, unsigned long ukmLength, unsigned char *keyValue,
                        unsigned long *keyLength, const PKCS11_KEY *key,
                        unsigned long keyAlgorithm) {
  int algorithm = 0;
  if (!keyAlgorithmFromULong(keyAlgorithm, &algorithm) || key == nullptr ||
      !token_from_maker(KEY2TOKEN(key)))
    return -1;
  PKCS11_SLOT *slot = key_slot(key);
  // RSA passes the code check but has no VKO, so it is refused here.
  if (pkcs11_ensure_session(slot) != 0 || algorithm == PKCS11_KEY_ALG_RSA) return -1;

  // Both 2012 sizes take the 2012 form; only 2001 takes the older one.
  const bool gost2012 =
      algorithm == PKCS11_KEY_ALG_GOST2012_256 || algorithm == PKCS11_KEY_ALG_GOST2012_512;
  QX_GE_VKO_MECHANISM vko;
  // A failed initialisation is reported as out of memory.
  if (!qx_ge_vko_mechanism_init(&vko, gost2012, CKD_NULL, publicValue, publicLength, ukm,
                                ukmLength)) {
    PKCS11err(PKCS11_F_PKCS11_DERIVE_KEY, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  // Runs the cleanup function on the stack structure at every return after this point; nothing is
  // freed with free.
  const std::unique_ptr<QX_GE_VKO_MECHANISM, Openssl::FreeWith<qx_ge_vko_mechanism_cleanup>>
      heldVko(&vko);

  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE gost28147 = CKK_GOST28147;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  // A session object that can be extracted, so that CKA_VALUE can be read and the key leaves
  // nothing on the token.
  CK_ATTRIBUTE derivedTemplate[] = {
      {CKA_CLASS, &secret, sizeof(secret)},
      {CKA_KEY_TYPE, &gost28147, sizeof(gost28147)},
      {CKA_TOKEN, &no, sizeof(no)},
      {CKA_EXTRACTABLE, &yes, sizeof(yes)},
  };
  CK_FUNCTION_LIST_PTR f = SLOT_FUNCS(slot);
  CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
  CK_OBJECT_HANDLE derived = CK_INVALID_HANDLE;
  CK_RV rv = f->C_DeriveKey(session, &vko.mechanism, PRIVKEY(key)->object, derivedTemplate,
                            std::size(derivedTemplate), &derived);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_DERIVE_KEY, rv);
    return -1;
  }
  // keyLength sets how many bytes the module may write into keyValue.
  CK_ATTRIBUTE value = {CKA_VALUE, keyValue, *keyLength};
  rv = f->C_GetAttributeValue(session, derived, &value, 1);
  // Destroyed before the read result is checked, so the derived key is removed even when reading
  // fails; the destroy result is ignored.
  f->C_DestroyObject(session, derived);
  if (rv != CKR_OK) {
    pkcs11_refusal(slot, PKCS11_F_PKCS11_DERIVE_KEY, rv);
    return -1;
  }
  return 0;
}

// software selects the mechanism with the OID parameter; valid non-GOST hash types return -1
// without an error record.
int PKCS11_digest_init(PKCS11_TOKEN *token, unsigned long hashType, int software) {
  if (!valid_hash_type(hashType) || token == nullptr) return -1;
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  if (pkcs11_ensure_session(slot) != 0) {
    PKCS11err(PKCS11_F_PKCS11_DIGEST_INIT, PKCS11_R_NO_SESSION);
    return -1;
  }
  const CK_MECHANISM *mechanism;
  switch (hashType) {
    case PKCS11_HASH_GOST2012_512:
      mechanism = software ? &gost3411_12_512_hash_soft : &gost3411_12_512_hash_hw;
      break;
    case PKCS11_HASH_GOST2012_256:
      mechanism = software ? &gost3411_12_256_hash_soft : &gost3411_12_256_hash_hw;
      break;
    case PKCS11_HASH_GOST94: mechanism = software ? &gost3411_hash_soft : &gost3411_hash_hw; break;
    default: return -1;
  }
  // Copied so the non-const C_DigestInit signature can take it without touching the shared
  // constant.
  CK_MECHANISM m = *mechanism;
  CK_RV rv = SLOT_FUNCS(slot)->C_DigestInit(PRIVSLOT(slot)->session, &m);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_DIGEST_INIT, rv);
    return -1;
  }
  return 0;
}

// Continues the digest in the session used by digest_init; it only checks that a session is open
// and never opens one.
int PKCS11_digest_update(PKCS11_TOKEN *token, const unsigned char *data, unsigned int length) {
  if (token == nullptr) return -1;
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  if (!PRIVSLOT(slot)->sessionOpen) {
    PKCS11err(PKCS11_F_PKCS11_DIGEST_UPDATE, PKCS11_R_NO_SESSION);
    return -1;
  }
  CK_RV rv = SLOT_FUNCS(slot)->C_DigestUpdate(PRIVSLOT(slot)->session,
                                              const_cast<unsigned char *>(data), length);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_DIGEST_UPDATE, rv);
    return -1;
  }
  return 0;
}

int PKCS11_digest_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *length) {
  if (token == nullptr) return -1;
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  if (!PRIVSLOT(slot)->sessionOpen) {
    PKCS11err(PKCS11_F_PKCS11_DIGEST_FINAL, PKCS11_R_NO_SESSION);
    return -1;
  }
  // length is in/out and is written back even on failure; under PKCS#11 a null out asks only for
  // the size.
  CK_ULONG len = *length;
  CK_RV rv = SLOT_FUNCS(slot)->C_DigestFinal(PRIVSLOT(slot)->session, out, &len);
  *length = len;
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_DIGEST_FINAL, rv);
    return -1;
  }
  return 0;
}

// Creates a persistent, private GOST 28147 key that can encrypt and decrypt; *keyHandle is written
// only on success.
int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN *token, const char *label,
                                       unsigned long labelLength, unsigned long *keyHandle) {
  if (token == nullptr) return -1;
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  if (pkcs11_ensure_session(slot) != 0) return -1;
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE gost28147 = CKK_GOST28147;
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> tmpl = {
      {CKA_CLASS, &secret, sizeof(secret)},
      {CKA_KEY_TYPE, &gost28147, sizeof(gost28147)},
      {CKA_TOKEN, &yes, sizeof(yes)},
      {CKA_ENCRYPT, &yes, sizeof(yes)},
      {CKA_PRIVATE, &yes, sizeof(yes)},
      {CKA_DECRYPT, &yes, sizeof(yes)},
      {CKA_GOST28147_PARAMS, const_cast<unsigned char *>(kGost28147ParamsetA),
       sizeof(kGost28147ParamsetA)},
  };
  // The label is measured with strlen for CKA_LABEL, while CKA_ID uses labelLength over the same
  // bytes.
  if (label != nullptr) {
    tmpl.push_back({CKA_LABEL, const_cast<char *>(label), std::strlen(label)});
    tmpl.push_back({CKA_ID, const_cast<char *>(label), labelLength});
  }
  CK_MECHANISM mechanism = {CKM_GOST28147_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_RV rv = SLOT_FUNCS(slot)->C_GenerateKey(PRIVSLOT(slot)->session, &mechanism, tmpl.data(),
                                             tmpl.size(), &handle);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GENERATE_KEY, rv);
    return -1;
  }
  *keyHandle = handle;
  return 0;
}

// label is matched over exactly labelLength bytes; *count is written only when the search
// succeeds.
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN *token, const char *label,
                                    unsigned long labelLength, unsigned long *handles,
                                    unsigned long *count, unsigned long maxCount) {
  if (token == nullptr) return -1;
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE gost28147 = CKK_GOST28147;
  CK_ATTRIBUTE search[] = {
      {CKA_CLASS, &secret, sizeof(secret)},
      {CKA_LABEL, const_cast<char *>(label), labelLength},
      {CKA_KEY_TYPE, &gost28147, sizeof(gost28147)},
  };
  CK_ULONG found = 0;
  if (pkcs11_find_each(TOKEN2SLOT(token), PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT, search,
                       [&](CK_OBJECT_HANDLE object) {
                         // Returning 1 stops the search. With maxCount 0 the first match stores
                         // nothing; with maxCount 2 the second match is stored and stops it.
                         if (found == maxCount) return 1;
                         handles[found++] = object;
                         return found == maxCount ? 1 : 0;
                       }) != 0)
    return -1;
  *count = found;
  return 0;
}

// Single-part operation: each call initialises and finishes its own encryption in the slot's
// session.
int PKCS11_symmetric_encrypt(PKCS11_TOKEN *token, unsigned long keyHandle,
                             const unsigned char *data, unsigned long length, unsigned char *out,
                             unsigned long *outLength, const unsigned char *iv,
                             unsigned long ivLength) {
  return symmetric(token, keyHandle, data, length, out, outLength, iv, ivLength, true);
}

int PKCS11_symmetric_decrypt(PKCS11_TOKEN *token, unsigned long keyHandle,
                             const unsigned char *data, unsigned long length, unsigned char *out,
                             unsigned long *outLength, const unsigned char *iv,
                             unsigned long ivLength) {
  return symmetric(token, keyHandle, data, length, out, outLength, iv, ivLength, false);
}

}  // extern "C"
