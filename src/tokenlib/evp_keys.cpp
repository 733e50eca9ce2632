// OpenSSL key objects for token keys: GOST R 34.10 keys as EC keys with a key
// link for the "qxgost" engine, RSA keys with the library's RSA method.
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "common/OpensslPtr.h"
#include "engine/qxgost.h"
#include "tokenlib/tokenlib_crypto.h"
#include "tokenlib/tokenlib_internal.h"

namespace {

struct CurveRow {
  int nid;
  const char *a, *b, *p, *q, *x, *y;
};

// The published GOST R 34.10 curves (RFC 4357, RFC 7836), hex.
const CurveRow R3410_paramsets[] = {
    {NID_id_GostR3410_2001_TestParamSet, "7",
     "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
     "8000000000000000000000000000000000000000000000000000000000000431",
     "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", "2",
     "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"},
    {NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", "1",
     "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"},
    {NID_id_GostR3410_2001_CryptoPro_B_ParamSet,
     "8000000000000000000000000000000000000000000000000000000000000C96",
     "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
     "8000000000000000000000000000000000000000000000000000000000000C99",
     "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F", "1",
     "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"},
    {NID_id_GostR3410_2001_CryptoPro_C_ParamSet,
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598", "805A",
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
     "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", "0",
     "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"},
    {NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", "1",
     "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"},
    {NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet,
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598", "805A",
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
     "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", "0",
     "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"},
    {NID_id_tc26_gost_3410_2012_512_paramSetA,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
     "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265EE3CB090F30D2761"
     "4CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF27E69532F48D8911"
     "6FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
     "3",
     "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921DF1626BE4FD036E9"
     "3D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4"},
    {NID_id_tc26_gost_3410_2012_512_paramSetB,
     "80000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000006C",
     "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F3E965D2DB1416D21"
     "7F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116",
     "80000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000006F",
     "800000000000000000000000000000000000000000000000000000000000000149A1EC142565A545"
     "ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD",
     "2",
     "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335DCB228FD1EDF4A39"
     "152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD"},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// DER of the parameter-set OIDs as the token stores them, and their NIDs.
struct ParamsetOid {
  unsigned char der[11];
  size_t length;
  int nid;
};

const ParamsetOid kParamsetOids[] = {
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}, 9, NID_id_GostR3410_2001_TestParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
     9,
     NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02},
     9,
     NID_id_GostR3410_2001_CryptoPro_B_ParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03},
     9,
     NID_id_GostR3410_2001_CryptoPro_C_ParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00},
     9,
     NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01},
     9,
     NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01},
     11,
     NID_id_tc26_gost_3410_2012_512_paramSetA},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02},
     11,
     NID_id_tc26_gost_3410_2012_512_paramSetB},
};

int paramset_nid(const unsigned char *der, CK_ULONG length) {
  for (const ParamsetOid &oid : kParamsetOids)
    if (oid.length == length && std::memcmp(oid.der, der, length) == 0) return oid.nid;
  return NID_undef;
}

bool token_from_maker(const PKCS11_TOKEN *token) {
  return token != nullptr && token->manufacturer != nullptr &&
         std::strcmp(token->manufacturer, PKCS11_MAKER_MANUFACTURER) == 0;
}

using BnPtr = Openssl::BignumPtr;

BnPtr hex_bn(const char *text) {
  BIGNUM *bn = nullptr;
  if (BN_hex2bn(&bn, text) == 0) return nullptr;
  return BnPtr(bn);
}

// The curve of a parameter set as a named prime-field group; null when the
// set has no row or a number cannot be made.
EC_GROUP *make_group(int nid) {
  const CurveRow *row = R3410_paramsets;
  while (row->nid != 0 && row->nid != nid) ++row;
  if (row->nid == 0) return nullptr;
  Openssl::BignumContextPtr ctx(BN_CTX_new());
  BnPtr a = hex_bn(row->a), b = hex_bn(row->b), p = hex_bn(row->p), q = hex_bn(row->q),
        x = hex_bn(row->x), y = hex_bn(row->y);
  if (!ctx || !a || !b || !p || !q || !x || !y) return nullptr;
  EC_GROUP *group = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get());
  if (group == nullptr) return nullptr;
  EC_POINT *g = EC_POINT_new(group);
  bool ok = g != nullptr &&
            EC_POINT_set_affine_coordinates(group, g, x.get(), y.get(), ctx.get()) == 1 &&
            EC_GROUP_set_generator(group, g, q.get(), BN_value_one()) == 1;
  EC_POINT_free(g);
  if (!ok) {
    EC_GROUP_free(group);
    return nullptr;
  }
  EC_GROUP_set_curve_name(group, nid);
  return group;
}

void free_key_link(QX_GE_KEY_DATA *link) {
  if (link == nullptr) return;
  pkcs11_free_qx_ge_session(link->holder);
  OPENSSL_free(link);
}

int rsa_priv_enc(int length, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
  return PKCS11_private_encrypt(length, from, to, rsa, padding);
}

int rsa_priv_dec(int length, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
  return PKCS11_private_decrypt(length, from, to, rsa, padding);
}

RSA_METHOD *token_rsa_method = nullptr;

bool pkcs1_padding(int padding) {
  if (padding == RSA_PKCS1_PADDING) return true;
  std::printf("pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n");
  std::fflush(stdout);
  return false;
}

}  // namespace

extern "C" {

QX_GE_KEY_DATA *get_qx_ge_key_data(PKCS11_KEY *key) {
  PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
  QX_GE_P11_SESSION *holder =
      qx_ge_p11_session_wrap(SLOT_FUNCS(slot), SLOT_EXT_FUNCS(slot), PRIVSLOT(slot)->session);
  if (holder == nullptr) return nullptr;
  auto *link = static_cast<QX_GE_KEY_DATA *>(OPENSSL_zalloc(sizeof(QX_GE_KEY_DATA)));
  if (link == nullptr) {
    pkcs11_free_qx_ge_session(holder);
    return nullptr;
  }
  link->holder = holder;
  link->key = PRIVKEY(key)->object;
  return link;
}

int pkcs11_get_gost3410_private(PKCS11_KEY *key, EVP_PKEY *out, int nid) {
  PKCS11_TOKEN *token = KEY2TOKEN(key);
  if (!token_from_maker(token)) return -1;
  if (pkcs11_ensure_session(TOKEN2SLOT(token)) != 0) return -1;
  if (nid != NID_id_GostR3410_2001 && nid != NID_id_GostR3410_2012_256 &&
      nid != NID_id_GostR3410_2012_512)
    return -1;

  // The public key of the same id holds the point.
  unsigned char id[100];
  CK_ULONG idLength = sizeof(id);
  if (pkcs11_getattr_var(token, PRIVKEY(key)->object, CKA_ID, id, &idLength) != 0) return -1;
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  const PKCS11_KEY *pub = nullptr;
  for (int i = tpriv->privateKeyCount < 0 ? 0 : tpriv->privateKeyCount; i < tpriv->keyCount; ++i) {
    const PKCS11_KEY *k = &tpriv->keys[i];
    if (k->idLength == idLength && (idLength == 0 || std::memcmp(k->id, id, idLength) == 0)) {
      pub = k;
      break;
    }
  }
  if (pub == nullptr) return -1;
  unsigned char value[128];
  CK_ULONG valueLength = sizeof(value);
  if (pkcs11_getattr_var(token, PRIVKEY(pub)->object, CKA_VALUE, value, &valueLength) != 0)
    return -1;
  if (valueLength == 0 || valueLength % 2 != 0 || valueLength > sizeof(value)) return -1;

  // The token keeps x then y, each little-endian: reversed, y then x big-endian.
  for (CK_ULONG i = 0; i < valueLength / 2; ++i) std::swap(value[i], value[valueLength - 1 - i]);
  CK_ULONG half = valueLength / 2;
  BnPtr y(BN_bin2bn(value, static_cast<int>(half), nullptr));
  BnPtr x(BN_bin2bn(value + half, static_cast<int>(half), nullptr));

  unsigned char params[100];
  CK_ULONG paramsLength = sizeof(params);
  if (pkcs11_getattr_var(token, PRIVKEY(key)->object, CKA_GOSTR3410_PARAMS, params,
                         &paramsLength) != 0)
    return -1;
  int paramset = paramset_nid(params, paramsLength);
  if (paramset == NID_undef || !x || !y) return -1;

  EC_KEY *ec = EC_KEY_new();
  EC_GROUP *group = make_group(paramset);
  bool ok = ec != nullptr && group != nullptr && EC_KEY_set_group(ec, group) == 1 &&
            EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get()) == 1;
  EC_GROUP_free(group);
  if (!ok) {
    EC_KEY_free(ec);
    return -1;
  }

  QX_GE_KEY_DATA *link = get_qx_ge_key_data(key);
  if (link == nullptr || EC_KEY_set_ex_data(ec, 0, link) != 1) {
    free_key_link(link);
    EC_KEY_free(ec);
    return -1;
  }
  if (EVP_PKEY_assign(out, nid, ec) != 1) {
    EC_KEY_set_ex_data(ec, 0, nullptr);
    free_key_link(link);
    EC_KEY_free(ec);
    return -1;
  }
  // Only the engine can sign and open transports with the link; another
  // engine that OpenSSL's configuration makes the default would fail or
  // crash on a key without a private value.
  if (qx_ge_bind_key(out) != 1) {
    EC_KEY_set_ex_data(ec, 0, nullptr);
    free_key_link(link);
    return -1;  // `out` owns the EC key now
  }
  return 0;
}

int pkcs11_get_gost3410_2001_private(PKCS11_KEY *key, EVP_PKEY *pkey) {
  return pkcs11_get_gost3410_private(key, pkey, NID_id_GostR3410_2001);
}
int pkcs11_get_gost3410_2012_256_private(PKCS11_KEY *key, EVP_PKEY *pkey) {
  return pkcs11_get_gost3410_private(key, pkey, NID_id_GostR3410_2012_256);
}
int pkcs11_get_gost3410_2012_512_private(PKCS11_KEY *key, EVP_PKEY *pkey) {
  return pkcs11_get_gost3410_private(key, pkey, NID_id_GostR3410_2012_512);
}
int pkcs11_get_gost3410_2001_public(PKCS11_KEY *, EVP_PKEY *) { return 0; }
int pkcs11_get_gost3410_2012_256_public(PKCS11_KEY *, EVP_PKEY *) { return 0; }
int pkcs11_get_gost3410_2012_512_public(PKCS11_KEY *, EVP_PKEY *) { return 0; }
int pkcs11_get_rsa_public(PKCS11_KEY *, EVP_PKEY *) { return 0; }

const RSA_METHOD *PKCS11_get_rsa_method(void) {
  if (token_rsa_method == nullptr) {
    RSA_METHOD *m = RSA_meth_dup(RSA_get_default_method());
    if (m == nullptr) return nullptr;
    if (RSA_meth_set1_name(m, "token library RSA method") != 1 ||
        RSA_meth_set_priv_enc(m, rsa_priv_enc) != 1 ||
        RSA_meth_set_priv_dec(m, rsa_priv_dec) != 1) {
      RSA_meth_free(m);
      return nullptr;
    }
    token_rsa_method = m;
  }
  return token_rsa_method;
}

// The method and the link are set before the key goes into `out`: OpenSSL 3
// decides then whether the key's private operations stay with its method.
int pkcs11_get_rsa_private(PKCS11_KEY *key, EVP_PKEY *out) {
  PKCS11_TOKEN *token = KEY2TOKEN(key);
  CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
  CK_BBOOL flag = CK_FALSE;
  if (pkcs11_getattr(token, object, CKA_SENSITIVE, &flag, sizeof(flag)) != 0 ||
      pkcs11_getattr(token, object, CKA_EXTRACTABLE, &flag, sizeof(flag)) != 0)
    return -1;
  BIGNUM *n = nullptr, *e = nullptr;
  if (pkcs11_getattr_bn(token, object, CKA_MODULUS, &n) != 0 ||
      pkcs11_getattr_bn(token, object, CKA_PUBLIC_EXPONENT, &e) != 0) {
    BN_free(n);
    BN_free(e);
    return -1;
  }
  RSA *rsa = RSA_new();
  if (rsa == nullptr || RSA_set0_key(rsa, n, e, nullptr) != 1) {
    RSA_free(rsa);
    BN_free(n);
    BN_free(e);
    return -1;
  }
  const RSA_METHOD *method = PKCS11_get_rsa_method();
  QX_GE_KEY_DATA *link = method != nullptr ? get_qx_ge_key_data(key) : nullptr;
  if (link == nullptr || RSA_set_method(rsa, method) != 1 || RSA_set_ex_data(rsa, 0, link) != 1) {
    free_key_link(link);
    RSA_free(rsa);
    return -1;
  }
  if (EVP_PKEY_assign_RSA(out, rsa) != 1) {
    RSA_set_ex_data(rsa, 0, nullptr);
    free_key_link(link);
    RSA_free(rsa);
    return -1;
  }
  return 0;
}

EVP_PKEY *PKCS11_get_private_key(PKCS11_KEY *key) {
  if (key == nullptr || key->privateData == nullptr) return nullptr;
  if (key->evpKey != nullptr) return key->evpKey;
  const PKCS11_KEY_ops *ops = PRIVKEY(key)->ops;
  if (ops == nullptr || ops->getPrivate == nullptr || ops->getPublic == nullptr) return nullptr;
  EVP_PKEY *pkey = EVP_PKEY_new();
  if (pkey == nullptr) return nullptr;
  if (ops->getPrivate(key, pkey) != 0 || ops->getPublic(key, pkey) != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  key->evpKey = pkey;
  return pkey;
}

EVP_PKEY *PKCS11_get_public_key(PKCS11_KEY *key) { return PKCS11_get_private_key(key); }

int PKCS11_private_encrypt(int length, const unsigned char *from, unsigned char *to, RSA *rsa,
                           int padding) {
  auto *link = static_cast<QX_GE_KEY_DATA *>(RSA_get_ex_data(rsa, 0));
  if (link == nullptr) return -1;
  if (!pkcs1_padding(padding)) return -1;
  int size = pkcs11_get_sig_size(link);
  if (size <= 0 || length < 0 || length + 11 > size) return -1;
  CK_FUNCTION_LIST_PTR f = link->holder->functions;
  CK_SESSION_HANDLE session = link->holder->session;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG outLength = static_cast<CK_ULONG>(size);
  CK_RV rv = f->C_SignInit(session, &mechanism, link->key);
  if (rv == CKR_OK)
    rv = f->C_Sign(session, const_cast<unsigned char *>(from), static_cast<CK_ULONG>(length), to,
                   &outLength);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_RSA_SIGN, qx_ge_login_refusal(f, session, rv));
    return -1;
  }
  return outLength == static_cast<CK_ULONG>(size) ? size : -1;
}

int PKCS11_private_decrypt(int length, const unsigned char *from, unsigned char *to, RSA *rsa,
                           int padding) {
  if (!pkcs1_padding(padding)) return -1;
  auto *link = static_cast<QX_GE_KEY_DATA *>(RSA_get_ex_data(rsa, 0));
  if (link == nullptr || length < 0) return -1;
  CK_FUNCTION_LIST_PTR f = link->holder->functions;
  CK_SESSION_HANDLE session = link->holder->session;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG outLength = static_cast<CK_ULONG>(length);
  CK_RV rv = f->C_DecryptInit(session, &mechanism, link->key);
  if (rv == CKR_OK)
    rv = f->C_Decrypt(session, const_cast<unsigned char *>(from), static_cast<CK_ULONG>(length), to,
                      &outLength);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_RSA_DECRYPT, qx_ge_login_refusal(f, session, rv));
    return -1;
  }
  return static_cast<int>(outLength);
}

}  // extern "C"
