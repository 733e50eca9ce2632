// The per-token key cache, key lookup, key-pair generation and deletion, key
// attributes and sizes, and the raw public value of GOST keys.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "tokenlib/tokenlib_internal.h"

namespace {

constexpr CK_ULONG kHashParamsBuffer = 100;
constexpr unsigned kTemplateSize = 32;

// DER of the hash OIDs that tell the two kinds of 256-bit GOST keys apart.
constexpr unsigned char kHashOid94[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
constexpr unsigned char kHashOid12_256[] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                            0x07, 0x01, 0x01, 0x02, 0x02};

bool same_id(const PKCS11_KEY &key, const unsigned char *id, unsigned long length) {
  return key.idLength == length && (length == 0 || memcmp(key.id, id, length) == 0);
}

const PKCS11_KEY_ops *choose_ops(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, bool *skip) {
  *skip = false;
  CK_KEY_TYPE keyType = 0;
  if (pkcs11_getattr(token, object, CKA_KEY_TYPE, &keyType, sizeof(keyType)) != 0) return nullptr;
  if (keyType == CKK_RSA) return &pkcs11_rsa_ops;
  if (keyType == CKK_QX_GOSTR3410_512) return &pkcs11_gost3410_2012_512_ops;
  if (keyType == CKK_GOSTR3410) {
    unsigned char params[kHashParamsBuffer];
    CK_ULONG length = sizeof(params);
    if (pkcs11_getattr_var(token, object, CKA_GOSTR3411_PARAMS, params, &length) != 0)
      return nullptr;
    if (length == sizeof(kHashOid94) && memcmp(params, kHashOid94, length) == 0)
      return &pkcs11_gost3410_2001_ops;
    if (length == sizeof(kHashOid12_256) && memcmp(params, kHashOid12_256, length) == 0)
      return &pkcs11_gost3410_2012_256_ops;
    return nullptr;
  }
  *skip = true;
  return nullptr;
}

// Takes the key link out of a token key's OpenSSL object and frees it with its holder.
void free_key_link(PKCS11_KEY *key) {
  const PKCS11_KEY_ops *ops = key->privateData != nullptr ? key->privateData->ops : nullptr;
  QX_GE_KEY_DATA *link = nullptr;
  if (ops != nullptr && ops->type == PKCS11_KEY_OPS_RSA) {
    RSA *rsa = const_cast<RSA *>(EVP_PKEY_get0_RSA(key->evpKey));
    if (rsa != nullptr) {
      link = static_cast<QX_GE_KEY_DATA *>(RSA_get_ex_data(rsa, 0));
      RSA_set_ex_data(rsa, 0, nullptr);
    }
  } else {
    auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(key->evpKey));
    if (ec != nullptr) {
      link = static_cast<QX_GE_KEY_DATA *>(EC_KEY_get_ex_data(ec, 0));
      EC_KEY_set_ex_data(ec, 0, nullptr);
    }
  }
  if (link != nullptr) {
    pkcs11_free_qx_ge_session(link->holder);
    OPENSSL_free(link);
  }
}

// Adds a generated pair to a cache that has been read; an unread cache is
// left for the next lookup, which reads the pair from the token with the rest.
int add_generated_pair(PKCS11_TOKEN *token, CK_OBJECT_HANDLE privateKey,
                       CK_OBJECT_HANDLE publicKey) {
  PKCS11_token_private *priv = PRIVTOKEN(token);
  if (priv->keyCount < 0) return 0;
  const int before = priv->keyCount;
  if (pkcs11_init_key(token, privateKey, CKO_PRIVATE_KEY) != 0) {
    pkcs11_destroy_keys(token);
    return -1;
  }
  if (priv->keyCount > before)
    priv->privateKeyCount = (priv->privateKeyCount < 0 ? 0 : priv->privateKeyCount) + 1;
  if (pkcs11_init_key(token, publicKey, CKO_PUBLIC_KEY) != 0) {
    pkcs11_destroy_keys(token);
    return -1;
  }
  return 0;
}

int generate_pair(PKCS11_TOKEN *token, CK_MECHANISM *mechanism, CK_ATTRIBUTE *pub, unsigned npub,
                  CK_ATTRIBUTE *priv, unsigned npriv) {
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  CK_OBJECT_HANDLE hPublic = 0, hPrivate = 0;
  CK_RV rv = SLOT_FUNCS(slot)->C_GenerateKeyPair(PRIVSLOT(slot)->session, mechanism, pub, npub,
                                                 priv, npriv, &hPublic, &hPrivate);
  pkcs11_zap_attrs(pub, npub);
  pkcs11_zap_attrs(priv, npriv);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GENERATE_KEY, rv);
    return -1;
  }
  // The pair is on the token even when its records cannot be read (the
  // cache is then dropped and read again at the next lookup).
  return add_generated_pair(token, hPrivate, hPublic) == 0 ? 0 : 1;
}

bool maker_token(const PKCS11_TOKEN *token) {
  return token->manufacturer != nullptr &&
         strcmp(token->manufacturer, PKCS11_MAKER_MANUFACTURER) == 0;
}

}  // namespace

extern "C" {

int PKCS11_enumerate_keys(PKCS11_TOKEN *token, PKCS11_KEY **keys, unsigned int *count) {
  PKCS11_token_private *priv = PRIVTOKEN(token);
  if (priv->keyCount < 0) {
    priv->keyCount = 0;
    ERR_set_mark();
    int read = pkcs11_find_keys(token, CKO_PRIVATE_KEY);
    priv->privateKeyCount = priv->keyCount;
    if (read == 0) read = pkcs11_find_keys(token, CKO_PUBLIC_KEY);
    if (pkcs11_end_read(TOKEN2SLOT(token), PKCS11_F_PKCS11_ENUM_KEYS, read) != 0) {
      pkcs11_destroy_keys(token);
      return -1;
    }
  }
  *keys = priv->keys;
  *count = static_cast<unsigned int>(priv->privateKeyCount < 0 ? 0 : priv->privateKeyCount);
  return 0;
}

int pkcs11_find_keys(PKCS11_TOKEN *token, CK_OBJECT_CLASS keyClass) {
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)}};
  return pkcs11_find_each(TOKEN2SLOT(token), PKCS11_F_PKCS11_ENUM_KEYS, search,
                          [token, keyClass](CK_OBJECT_HANDLE object) {
                            return pkcs11_init_key(token, object, keyClass) != 0 ? -1 : 0;
                          });
}

int pkcs11_init_key(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS keyClass) {
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  bool skip = false;
  const PKCS11_KEY_ops *ops = choose_ops(token, object, &skip);
  if (skip) return 0;
  if (ops == nullptr) return -1;

  // The record is built aside and enters the cache only when complete.
  PKCS11_KEY record;
  memset(&record, 0, sizeof(record));
  auto *kpriv = static_cast<PKCS11_key_private *>(pkcs11_malloc(sizeof(PKCS11_key_private)));
  if (kpriv == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_ENUM_KEYS, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  kpriv->token = token;
  kpriv->object = object;
  kpriv->ops = ops;
  record.privateData = kpriv;
  // An attribute is left out only when the token answers that the key has
  // none: a key whose id could not be read would be taken for another key (and
  // a pair's deletion miss its half).
  CK_ULONG idLength = 0;
  int idAbsent = -1;
  if (pkcs11_read_text(token, object, CKA_LABEL, &record.label) != 0 ||
      pkcs11_read_text(token, object, CKA_SUBJECT, &record.marker) != 0 ||
      (idAbsent = pkcs11_getattr_opt(token, object, CKA_ID, nullptr, &idLength)) < 0) {
    pkcs11_destroy_key(&record);
    return -1;
  }
  const bool hasId = idAbsent == 0 && idLength > 0 && idLength != CK_UNAVAILABLE_INFORMATION;
  if (hasId) {
    record.id = static_cast<unsigned char *>(malloc(idLength));
    if (record.id == nullptr) {
      PKCS11err(PKCS11_F_PKCS11_ENUM_KEYS, PKCS11_R_INSUFFICIENT_MEMORY);
      pkcs11_destroy_key(&record);
      return -1;
    }
    if (pkcs11_getattr_var(token, object, CKA_ID, record.id, &idLength) != 0) {
      pkcs11_destroy_key(&record);
      return -1;
    }
    record.idLength = idLength;
  }
  record.isPrivate = keyClass == CKO_PRIVATE_KEY ? 1 : 0;

  const int count = tpriv->keyCount < 0 ? 0 : tpriv->keyCount;
  auto *keys = static_cast<PKCS11_KEY *>(
      OPENSSL_realloc(tpriv->keys, static_cast<size_t>(count + 1) * sizeof(PKCS11_KEY)));
  if (keys == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_ENUM_KEYS, PKCS11_R_INSUFFICIENT_MEMORY);
    pkcs11_destroy_key(&record);
    return -1;
  }
  tpriv->keys = keys;
  if (record.isPrivate) {
    memmove(&keys[1], &keys[0], static_cast<size_t>(count) * sizeof(PKCS11_KEY));
    keys[0] = record;
  } else {
    keys[count] = record;
  }
  tpriv->keyCount = count + 1;
  return 0;
}

PKCS11_KEY *PKCS11_find_key_by_id(PKCS11_TOKEN *token, const unsigned char *id, int length) {
  PKCS11_KEY *keys = nullptr;
  unsigned int count = 0;
  if (PKCS11_enumerate_keys(token, &keys, &count) != 0) return nullptr;
  PKCS11_KEY *match = nullptr;
  for (unsigned int i = 0; i < count; ++i) {
    if (length < 0 || !same_id(keys[i], id, static_cast<unsigned long>(length))) continue;
    if (match != nullptr) {
      PKCS11err(PKCS11_F_PKCS11_FIND_KEY_BY_ID, PKCS11_R_MULTIPLE_KEYS_SAME_ID);
      return nullptr;
    }
    match = &keys[i];
  }
  if (match == nullptr) PKCS11err(PKCS11_F_PKCS11_FIND_KEY_BY_ID, PKCS11_R_KEY_NOT_FOUND);
  return match;
}

int PKCS11_get_key_attr_value(PKCS11_KEY *key, unsigned long type, void *buffer,
                              unsigned long *length) {
  return pkcs11_getattr_var(KEY2TOKEN(key), PRIVKEY(key)->object, type, buffer, length);
}

int PKCS11_set_key_attr_value(PKCS11_KEY *key, unsigned long type, const void *value,
                              unsigned long length) {
  PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
  CK_ATTRIBUTE attr = {type, const_cast<void *>(value), length};
  CK_RV rv = SLOT_FUNCS(slot)->C_SetAttributeValue(PRIVSLOT(slot)->session, PRIVKEY(key)->object,
                                                   &attr, 1);
  if (rv != CKR_OK) {
    pkcs11_refusal(slot, PKCS11_F_PKCS11_SET_KEY_ATTR, rv);
    return -1;
  }
  if (type != CKA_LABEL && type != CKA_SUBJECT && type != CKA_ID) return 0;

  if (type == CKA_ID) {
    unsigned char *id = nullptr;
    if (length > 0) {
      id = static_cast<unsigned char *>(malloc(length));
      if (id == nullptr) {
        PKCS11err(PKCS11_F_PKCS11_SET_KEY_ATTR, PKCS11_R_INSUFFICIENT_MEMORY);
        return -1;
      }
      memcpy(id, value, length);
    }
    free(key->id);
    key->id = id;
    key->idLength = length;
    return 0;
  }
  // Exactly the bytes given, terminated in case the caller left the zero out.
  auto *text = static_cast<char *>(OPENSSL_malloc(length + 1));
  if (text == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_SET_KEY_ATTR, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  if (length > 0) memcpy(text, value, length);
  text[length] = '\0';
  char **field = type == CKA_LABEL ? &key->label : &key->marker;
  OPENSSL_free(*field);
  *field = text;
  return 0;
}

int pkcs11_set_keygen_attrs(const PKCS11_KEYGEN_ATTR *attrs, CK_ATTRIBUTE *pub, unsigned int *npub,
                            CK_ATTRIBUTE *priv, unsigned int *npriv) {
  unsigned n = 0, m = 0;
  int failed = 0;
  const bool journal = (attrs->flags & PKCS11_KEYGEN_JOURNAL) != 0;

  failed |= pkcs11_addattr_ulong(&pub[n++], CKA_CLASS, CKO_PUBLIC_KEY);
  failed |= pkcs11_addattr_bool(&pub[n++], CKA_TOKEN, 1);
  failed |= pkcs11_addattr_bool(&pub[n++], CKA_VERIFY, 1);
  failed |= pkcs11_addattr_bool(&pub[n++], CKA_PRIVATE, 0);

  failed |= pkcs11_addattr_ulong(&priv[m++], CKA_CLASS, CKO_PRIVATE_KEY);
  failed |= pkcs11_addattr_bool(&priv[m++], CKA_TOKEN, 1);
  failed |= pkcs11_addattr_bool(&priv[m++], CKA_SIGN, 1);
  failed |= pkcs11_addattr_bool(&priv[m++], CKA_PRIVATE, 1);
  // Said outright: some tokens make a key readable by default, and a signing
  // key that can be copied off the token is no longer the token's.
  failed |= pkcs11_addattr_bool(&priv[m++], CKA_SENSITIVE, 1);
  failed |= pkcs11_addattr_bool(&priv[m++], CKA_EXTRACTABLE, 0);
  failed |= pkcs11_addattr_bool(&priv[m++], CKA_QX_NEED_PIN, attrs->flags & PKCS11_KEYGEN_NEED_PIN);
  failed |= pkcs11_addattr_bool(&priv[m++], CKA_QX_NEED_CONFIRM,
                                attrs->flags & PKCS11_KEYGEN_NEED_CONFIRM);

  for (CK_ATTRIBUTE *t : {pub, priv}) {
    unsigned &k = t == pub ? n : m;
    if (attrs->label != nullptr) failed |= pkcs11_addattr_s(&t[k++], CKA_LABEL, attrs->label);
    if (attrs->marker != nullptr) failed |= pkcs11_addattr_s(&t[k++], CKA_SUBJECT, attrs->marker);
    if (attrs->id != nullptr && attrs->idLength > 0)
      failed |= pkcs11_addattr(&t[k++], CKA_ID, attrs->id, attrs->idLength);
    failed |= pkcs11_addattr_bool(&t[k++], CKA_QX_JOURNAL, journal);
  }
  *npub = n;
  *npriv = m;
  return failed ? -1 : 0;
}

int PKCS11_generate_GOST_key(PKCS11_TOKEN *token, const PKCS11_KEYGEN_ATTR *attrs) {
  CK_MECHANISM mechanism = {0, nullptr, 0};
  if (attrs->keyType == CKK_GOSTR3410)
    mechanism.mechanism = CKM_GOSTR3410_KEY_PAIR_GEN;
  else if (attrs->keyType == CKK_QX_GOSTR3410_512)
    mechanism.mechanism = CKM_QX_GOSTR3410_512_KEY_PAIR_GEN;
  else
    return -1;
  if (!maker_token(token)) return -1;
  if (pkcs11_ensure_session(TOKEN2SLOT(token)) != 0) return -1;

  CK_ATTRIBUTE pub[kTemplateSize], priv[kTemplateSize];
  unsigned npub = 0, npriv = 0;
  int failed = pkcs11_set_keygen_attrs(attrs, pub, &npub, priv, &npriv);
  for (CK_ATTRIBUTE *t : {pub, priv}) {
    unsigned &k = t == pub ? npub : npriv;
    failed |= pkcs11_addattr_ulong(&t[k++], CKA_KEY_TYPE, attrs->keyType);
    failed |=
        pkcs11_addattr(&t[k++], CKA_GOSTR3410_PARAMS, attrs->paramsetOid, attrs->paramsetOidLength);
    if (attrs->hashOid != nullptr && attrs->hashOidLength > 0)
      failed |= pkcs11_addattr(&t[k++], CKA_GOSTR3411_PARAMS, attrs->hashOid, attrs->hashOidLength);
  }
  const bool derive = (attrs->flags & (PKCS11_KEYGEN_NEED_CONFIRM | PKCS11_KEYGEN_JOURNAL)) == 0;
  failed |= pkcs11_addattr_bool(&priv[npriv++], CKA_DERIVE, derive);
  if (failed) {
    pkcs11_zap_attrs(pub, npub);
    pkcs11_zap_attrs(priv, npriv);
    PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  return generate_pair(token, &mechanism, pub, npub, priv, npriv);
}

int PKCS11_generate_RSA_key(PKCS11_TOKEN *token, unsigned int bits,
                            const PKCS11_KEYGEN_ATTR *attrs) {
  if (!maker_token(token)) return -1;
  if (pkcs11_ensure_session(TOKEN2SLOT(token)) != 0) return -1;

  CK_ATTRIBUTE pub[kTemplateSize], priv[kTemplateSize];
  unsigned npub = 0, npriv = 0;
  int failed = pkcs11_set_keygen_attrs(attrs, pub, &npub, priv, &npriv);
  failed |= pkcs11_addattr_ulong(&pub[npub++], CKA_KEY_TYPE, CKK_RSA);
  failed |= pkcs11_addattr_bool(&pub[npub++], CKA_ENCRYPT, 1);
  failed |= pkcs11_addattr_ulong(&pub[npub++], CKA_MODULUS_BITS, bits);
  failed |= pkcs11_addattr_ulong(&priv[npriv++], CKA_KEY_TYPE, CKK_RSA);
  failed |= pkcs11_addattr_bool(&priv[npriv++], CKA_DECRYPT, 1);
  if (failed) {
    pkcs11_zap_attrs(pub, npub);
    pkcs11_zap_attrs(priv, npriv);
    PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  return generate_pair(token, &mechanism, pub, npub, priv, npriv);
}

int PKCS11_delete_key(PKCS11_KEY *key) {
  PKCS11_TOKEN *token = KEY2TOKEN(key);
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  // The given record may move or go away below.
  const unsigned long idLength = key->idLength;
  unsigned char *id = nullptr;
  if (idLength > 0) {
    id = static_cast<unsigned char *>(OPENSSL_memdup(key->id, idLength));
    if (id == nullptr) {
      PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_INSUFFICIENT_MEMORY);
      return -1;
    }
  }

  int privateIndex = -1, privateFound = 0, publicFound = 0;
  for (int i = 0; i < tpriv->keyCount; ++i) {
    if (!same_id(tpriv->keys[i], id, idLength)) continue;
    if (tpriv->keys[i].isPrivate) {
      ++privateFound;
      privateIndex = i;
    } else {
      ++publicFound;
    }
  }
  int result = 0;
  if (privateFound > 1 || publicFound > 1) {
    PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_MULTIPLE_KEYS_SAME_ID);
    result = -1;
  } else if (privateFound == 0) {
    PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_KEY_NOT_FOUND);
    result = -1;
  } else {
    // The public key goes first: a token that fails in between keeps the
    // private key, which callers list and can delete again, rather than a
    // public key that nobody lists. Public records follow the private ones,
    // so privateIndex stays right.
    for (int i = 0; i < tpriv->keyCount; ++i) {
      if (!tpriv->keys[i].isPrivate && same_id(tpriv->keys[i], id, idLength)) {
        result = pkcs11_delete_key(&tpriv->keys[i], i);
        break;
      }
    }
    const int before = tpriv->keyCount;
    if (result == 0 && pkcs11_delete_key(&tpriv->keys[privateIndex], privateIndex) != 0)
      result = -1;
    // A failed shrink of the array still took the record out of the cache.
    if (tpriv->keyCount < before) --tpriv->privateKeyCount;
  }
  OPENSSL_free(id);
  return result;
}

int pkcs11_delete_key(PKCS11_KEY *key, int index) {
  PKCS11_TOKEN *token = KEY2TOKEN(key);
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  if (pkcs11_ensure_session(slot) != 0) {
    PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_NO_SESSION);
    return -1;
  }
  CK_RV rv = SLOT_FUNCS(slot)->C_DestroyObject(PRIVSLOT(slot)->session, PRIVKEY(key)->object);
  if (rv != CKR_OK) {
    pkcs11_refusal(slot, PKCS11_F_PKCS11_DELETE_KEY, rv);
    return -1;
  }
  pkcs11_destroy_key(key);
  pkcs11_remove_record(tpriv->keys, tpriv->keyCount, index);
  return 0;
}

void pkcs11_destroy_key(PKCS11_KEY *key) {
  OPENSSL_free(key->label);
  OPENSSL_free(key->marker);
  if (key->evpKey != nullptr) {
    free_key_link(key);
    EVP_PKEY_free(key->evpKey);
  }
  free(key->id);
  OPENSSL_free(key->privateData);
  memset(key, 0, sizeof(*key));
}

void pkcs11_destroy_keys(PKCS11_TOKEN *token) {
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  for (int i = tpriv->keyCount; i-- > 0;) pkcs11_destroy_key(&tpriv->keys[i]);
  OPENSSL_free(tpriv->keys);
  tpriv->keys = nullptr;
  tpriv->keyCount = -1;
  tpriv->privateKeyCount = -1;
}

int PKCS11_get_key_size(PKCS11_KEY *key) {
  PKCS11_TOKEN *token = KEY2TOKEN(key);
  const CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
  CK_KEY_TYPE keyType = 0;
  if (pkcs11_getattr(token, object, CKA_KEY_TYPE, &keyType, sizeof(keyType)) != 0) return 0;
  if (keyType == CKK_GOSTR3410) return key->isPrivate ? 32 : 64;
  BIGNUM *modulus = nullptr;
  if (pkcs11_getattr_bn(token, object, CKA_MODULUS, &modulus) != 0) return 0;
  const int size = BN_num_bytes(modulus);
  BN_free(modulus);
  return size;
}

int pkcs11_get_sig_size(QX_GE_KEY_DATA *link) {
  CK_KEY_TYPE keyType = 0;
  CK_ULONG length = sizeof(keyType);
  if (pkcs11_getattr2(link, CKA_KEY_TYPE, &keyType, &length) != 0) return 0;
  if (keyType == CKK_GOSTR3410) return 64;
  if (keyType == CKK_QX_GOSTR3410_512) return 128;
  BIGNUM *modulus = nullptr;
  if (pkcs11_getattr2_bn(link, CKA_MODULUS, &modulus) != 0) return 0;
  const int size = BN_num_bytes(modulus);
  BN_free(modulus);
  return size;
}

int PKCS11_get_GOST_public_key_value(PKCS11_KEY *key, unsigned char *buffer, unsigned long length) {
  PKCS11_TOKEN *token = KEY2TOKEN(key);
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  PKCS11_KEY *publicKey = nullptr;
  for (int i = 0; i < tpriv->keyCount && publicKey == nullptr; ++i)
    if (!tpriv->keys[i].isPrivate && same_id(tpriv->keys[i], key->id, key->idLength))
      publicKey = &tpriv->keys[i];
  if (publicKey == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_GET_GOST_PUBLIC, PKCS11_R_KEY_NOT_FOUND);
    return 0;
  }
  if (pkcs11_ensure_session(TOKEN2SLOT(token)) != 0) return 0;
  const CK_OBJECT_HANDLE object = PRIVKEY(publicKey)->object;
  CK_KEY_TYPE keyType = 0;
  if (pkcs11_getattr(token, object, CKA_KEY_TYPE, &keyType, sizeof(keyType)) != 0) return 0;
  unsigned long needed = 0;
  if (keyType == CKK_QX_GOSTR3410_512) {
    needed = 128;
  } else if (keyType == CKK_GOSTR3410) {
    needed = 64;
  } else {
    PKCS11err(PKCS11_F_PKCS11_GET_GOST_PUBLIC, PKCS11_R_NOT_GOST_KEY);
    return 0;
  }
  if (length < needed) {
    PKCS11err(PKCS11_F_PKCS11_GET_GOST_PUBLIC, PKCS11_R_BUFFER_TOO_SMALL);
    return 0;
  }
  CK_ULONG valueLength = length;
  return pkcs11_getattr_var(token, object, CKA_VALUE, buffer, &valueLength) == 0 ? 1 : 0;
}

}  // extern "C"
