/*
 * GOST R 34.10 key methods: gost-engine's methods with signing and the
 * opening of key transports (RFC 4490) run on the token for keys that carry
 * a key link (and key agreement refused for them), and gost-engine's software
 * for every other key.
 */
#include <string.h>

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "engine/qx_ge_internal.h"
#include "engine/qx_ge_vko.h"

typedef int (*qx_sign_fn)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *,
                          size_t);
typedef int (*qx_sign_init_fn)(EVP_PKEY_CTX *);
typedef int (*qx_derive_fn)(EVP_PKEY_CTX *, unsigned char *, size_t *);

/* gost-engine's own decrypt and derive of each GOST R 34.10 NID: the
 * software paths. */
static struct {
  int nid;
  qx_sign_fn decrypt;
  qx_derive_fn derive;
} soft_ops[] = {
    {NID_id_GostR3410_2001, NULL, NULL},
    {NID_id_GostR3410_2012_256, NULL, NULL},
    {NID_id_GostR3410_2012_512, NULL, NULL},
};

static int qx_ge_derive(EVP_PKEY_CTX *ctx, unsigned char *key, size_t *keylen);

static int is_gost_key_nid(int nid) {
  return nid == NID_id_GostR3410_2001 || nid == NID_id_GostR3410_2012_256 ||
         nid == NID_id_GostR3410_2012_512;
}

int qx_ge_register_pmeth_gost(int nid, EVP_PKEY_METHOD **place, int flags) {
  const QX_GOST_API *api = qx_ge_gost_api();
  qx_sign_init_fn init = NULL;
  qx_sign_fn op = NULL;
  int (*derive_init)(EVP_PKEY_CTX *) = NULL;
  qx_derive_fn derive = NULL;
  size_t i;

  if (api == NULL || !api->register_pmeth_gost(nid, place, flags) || *place == NULL)
    return 0;
  if (!is_gost_key_nid(nid))
    return 1;
  EVP_PKEY_meth_get_decrypt(*place, &init, &op);
  EVP_PKEY_meth_get_derive(*place, &derive_init, &derive);
  for (i = 0; i < COUNT_OF(soft_ops); i++) {
    if (soft_ops[i].nid == nid) {
      soft_ops[i].decrypt = op;
      soft_ops[i].derive = derive;
    }
  }
  EVP_PKEY_meth_set_sign(*place, NULL, qx_ge_sign);
  EVP_PKEY_meth_set_decrypt(*place, NULL, qx_ge_vko);
  EVP_PKEY_meth_set_derive(*place, derive_init, qx_ge_derive);
  return 1;
}

static QX_GE_KEY_DATA *key_link(EC_KEY *ec) {
  return ec != NULL ? (QX_GE_KEY_DATA *)EC_KEY_get_ex_data(ec, 0) : NULL;
}

/* A key for gost-engine's software paths: it holds its private value. A
 * public-only key, or a token key whose link the token library took away,
 * would have them compute with a null private key: refused as a token key
 * is refused where the token cannot do the work. */
static int software_key_usable(EC_KEY *ec, int function) {
  if (ec != NULL && EC_KEY_get0_private_key(ec) != NULL)
    return 1;
  QXGE_ERR(function, qx_ge_convert_p11_err(CKR_KEY_FUNCTION_NOT_PERMITTED));
  return 0;
}

void qx_ge_pkey_free_gost_ec(EVP_PKEY *key) {
  EC_KEY *ec = (EC_KEY *)EVP_PKEY_get0(key);
  QX_GE_KEY_DATA *link = key_link(ec);
  if (link != NULL) {
    EC_KEY_set_ex_data(ec, 0, NULL);
    qx_ge_p11_session_free(link->holder);
    OPENSSL_free(link);
  }
  EC_KEY_free(ec);
}

/* Signature size of a GOST R 34.10 key kind, 0 for any other. */
static size_t signature_size(int nid) {
  switch (nid) {
  case NID_id_GostR3410_2001:
  case NID_id_GostR3410_2012_256:
    return 64;
  case NID_id_GostR3410_2012_512:
    return 128;
  default:
    return 0;
  }
}

static int soft_sign(const QX_GOST_API *api, EC_KEY *ec, size_t size, unsigned char *sig,
                     size_t *siglen, const unsigned char *tbs, size_t tbslen) {
  ECDSA_SIG *s;
  /* gost_ec_sign aborts the process on any other digest length. */
  if (tbslen != 32 && tbslen != 64) {
    ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_DIGEST);
    return 0;
  }
  if (*siglen < size) {
    ERR_raise(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  s = api->gost_ec_sign(tbs, (int)tbslen, ec);
  if (s == NULL)
    return 0;
  return api->pack_sign_cp(s, (int)(size / 2), sig, siglen);
}

static int token_sign(QX_GE_KEY_DATA *link, EC_KEY *ec, unsigned char *sig, size_t *siglen,
                      const unsigned char *tbs, size_t tbslen) {
  QX_GE_P11_SESSION *holder = link->holder;
  CK_FUNCTION_LIST_PTR p11 = holder->functions;
  QX_FUNCTION_LIST_EXTENDED_PTR ext = holder->ext_functions;
  const EC_GROUP *group = EC_KEY_get0_group(ec);
  CK_MECHANISM mechanism = {CKM_GOSTR3410, NULL, 0};
  CK_SESSION_INFO session_info;
  QX_TOKEN_INFO_EXTENDED token_info;
  CK_BBOOL need_confirm = CK_TRUE;
  CK_ATTRIBUTE confirm = {CKA_QX_NEED_CONFIRM, &need_confirm, sizeof(need_confirm)};
  CK_ULONG len = (CK_ULONG)*siglen;
  int invisible = 0;
  CK_RV rv;

  if (group == NULL || p11 == NULL)
    return 0;
  if (EC_GROUP_order_bits(group) == 512)
    mechanism.mechanism = CKM_QX_GOSTR3410_512;
  if (!qx_ge_p11_session_lock(holder))
    return 0;

  rv = CKR_OK;
  if (ext != NULL && !holder->token_type_known) {
    rv = p11->C_GetSessionInfo(holder->session, &session_info);
    if (rv == CKR_OK) {
      memset(&token_info, 0, sizeof(token_info));
      token_info.ulSizeofThisStructure = QX_TOKEN_INFO_EXTENDED_SIZE;
      rv = ext->C_EX_GetTokenInfoExtended(session_info.slotID, &token_info);
    }
    if (rv == CKR_OK) {
      holder->token_type = token_info.ulTokenType;
      holder->token_type_known = 1;
    }
  }
  if (rv == CKR_OK && ext != NULL && holder->token_type == QX_TOKEN_TYPE_PINPAD) {
    rv = p11->C_GetAttributeValue(holder->session, link->key, &confirm, 1);
    invisible = rv == CKR_OK && need_confirm == CK_FALSE;
  }
  if (rv == CKR_OK) {
    if (invisible) {
      rv = ext->C_EX_SignInvisibleInit(holder->session, &mechanism, link->key);
      if (rv == CKR_OK)
        rv = ext->C_EX_SignInvisible(holder->session, (CK_BYTE_PTR)tbs, tbslen, sig, &len);
    } else {
      rv = p11->C_SignInit(holder->session, &mechanism, link->key);
      if (rv == CKR_OK)
        rv = p11->C_Sign(holder->session, (CK_BYTE_PTR)tbs, tbslen, sig, &len);
    }
    *siglen = len;
  }
  rv = qx_ge_login_refusal(holder->functions, holder->session, rv);
  qx_ge_p11_session_unlock(holder);
  if (rv != CKR_OK) {
    QXGE_ERR(QXGE_F_SIGN, qx_ge_convert_p11_err(rv));
    return 0;
  }
  return 1;
}

int qx_ge_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, const unsigned char *tbs,
               size_t tbslen) {
  EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  const QX_GOST_API *api;
  QX_GE_KEY_DATA *link;
  EC_KEY *ec;
  size_t size;

  if (pkey == NULL || siglen == NULL)
    return 0;
  size = signature_size(EVP_PKEY_base_id(pkey));
  if (size == 0)
    return 0;
  if (sig == NULL) {
    *siglen = size;
    return 1;
  }
  ec = (EC_KEY *)EVP_PKEY_get0(pkey);
  if (ec == NULL)
    return 0;
  link = key_link(ec);
  if (link == NULL) {
    api = qx_ge_gost_api();
    return api != NULL && software_key_usable(ec, QXGE_F_SIGN) &&
           soft_sign(api, ec, size, sig, siglen, tbs, tbslen);
  }
  return token_sign(link, ec, sig, siglen, tbs, tbslen);
}

/* DER of the GOST 28147-89 parameter sets the token accepts. */
static const unsigned char paramset_cryptopro_a[] = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                                     0x02, 0x02, 0x1F, 0x01};
static const unsigned char paramset_tc26_z[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07,
                                                0x01, 0x02, 0x05, 0x01, 0x01};

/* The sender's ephemeral key as the token takes it: X then Y, each
 * little-endian in len/2 bytes. */
static unsigned char *public_data(X509_PUBKEY *ephemeral, size_t len) {
  EVP_PKEY *pkey = ephemeral != NULL ? X509_PUBKEY_get0(ephemeral) : NULL;
  EC_KEY *ec = pkey != NULL ? (EC_KEY *)EVP_PKEY_get0(pkey) : NULL;
  const EC_POINT *point = ec != NULL ? EC_KEY_get0_public_key(ec) : NULL;
  const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
  BIGNUM *x = BN_new(), *y = BN_new();
  unsigned char *data = NULL;
  size_t i, half = len / 2;

  if (point == NULL || group == NULL || x == NULL || y == NULL ||
      !EC_POINT_get_affine_coordinates(group, point, x, y, NULL))
    goto done;
  data = OPENSSL_malloc(len);
  if (data == NULL) {
    const QX_GOST_API *api = qx_ge_gost_api();
    if (api != NULL)
      api->ERR_GOST_error(QX_GOST_F_PKEY_GOST_ECCP_DECRYPT, ERR_R_MALLOC_FAILURE,
                          (char *)OPENSSL_FILE, OPENSSL_LINE);
    goto done;
  }
  if (BN_bn2binpad(y, data, (int)half) < 0 || BN_bn2binpad(x, data + half, (int)half) < 0) {
    OPENSSL_free(data);
    data = NULL;
    goto done;
  }
  for (i = 0; i < half; i++) {
    unsigned char t = data[i];
    data[i] = data[len - 1 - i];
    data[len - 1 - i] = t;
  }
done:
  BN_free(x);
  BN_free(y);
  return data;
}

static int token_vko(QX_GE_KEY_DATA *link, int gost2012, const QX_GOST_KEY_TRANSPORT *gkt,
                     const unsigned char *pub, size_t publen, unsigned char *out,
                     size_t *outlen) {
  QX_GE_P11_SESSION *holder = link->holder;
  CK_FUNCTION_LIST_PTR p11 = holder->functions;
  const unsigned char *ukm = gkt->key_agreement_info->eph_iv->data;
  int paramset = OBJ_obj2nid(gkt->key_agreement_info->cipher);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE gost28147 = CKK_GOST28147;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ATTRIBUTE kek_template[] = {
      {CKA_CLASS, &secret, sizeof(secret)},
      {CKA_KEY_TYPE, &gost28147, sizeof(gost28147)},
      {CKA_TOKEN, &no, sizeof(no)},
      {CKA_GOST28147_PARAMS, NULL, 0},
  };
  CK_ATTRIBUTE cek_template[] = {
      {CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &gost28147, sizeof(gost28147)},
      {CKA_TOKEN, &no, sizeof(no)},         {CKA_SENSITIVE, &no, sizeof(no)},
      {CKA_EXTRACTABLE, &yes, sizeof(yes)},
  };
  QX_GE_VKO_MECHANISM derive;
  CK_MECHANISM unwrap = {CKM_GOST28147_KEY_WRAP, (CK_VOID_PTR)ukm, 8};
  CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE, cek = CK_INVALID_HANDLE;
  CK_ATTRIBUTE value = {CKA_VALUE, out, (CK_ULONG)*outlen};
  unsigned char wrapped[36];
  int ok = 0;
  CK_RV rv;

  if (!qx_ge_p11_session_lock(holder))
    return 0;
  if (paramset == NID_id_Gost28147_89_CryptoPro_A_ParamSet) {
    kek_template[3].pValue = (CK_VOID_PTR)paramset_cryptopro_a;
    kek_template[3].ulValueLen = sizeof(paramset_cryptopro_a);
  } else if (paramset == NID_id_tc26_gost_28147_param_Z) {
    kek_template[3].pValue = (CK_VOID_PTR)paramset_tc26_z;
    kek_template[3].ulValueLen = sizeof(paramset_tc26_z);
  } else {
    /* The token takes no other set; a failure without a reason reads "Unknown error". */
    QXGE_ERR(QXGE_F_DERIVE, QXGE_R_UNKNOWN_OID);
    goto unlock;
  }
  if (!qx_ge_vko_mechanism_init(&derive, gost2012, CKD_QX_KDF_4357, pub, publen, ukm, 8)) {
    QXGE_ERR(QXGE_F_DERIVE, qx_ge_convert_p11_err(CKR_HOST_MEMORY));
    goto unlock;
  }

  rv = p11->C_DeriveKey(holder->session, &derive.mechanism, link->key, kek_template,
                        COUNT_OF(kek_template), &kek);
  qx_ge_vko_mechanism_cleanup(&derive);
  if (rv != CKR_OK) {
    QXGE_ERR(QXGE_F_DERIVE, qx_ge_convert_p11_err(rv));
    goto unlock;
  }
  memcpy(wrapped, gkt->key_info->encrypted_key->data, 32);
  memcpy(wrapped + 32, gkt->key_info->imit->data, 4);
  rv = p11->C_UnwrapKey(holder->session, &unwrap, kek, wrapped, sizeof(wrapped), cek_template,
                        COUNT_OF(cek_template), &cek);
  if (rv != CKR_OK) {
    QXGE_ERR(QXGE_F_UNWRAP, qx_ge_convert_p11_err(rv));
  } else {
    rv = p11->C_GetAttributeValue(holder->session, cek, &value, 1);
    if (rv != CKR_OK) {
      QXGE_ERR(QXGE_F_UNWRAP, qx_ge_convert_p11_err(
                                  qx_ge_login_refusal(holder->functions, holder->session, rv)));
    } else {
      *outlen = value.ulValueLen;
      ok = 1;
    }
    p11->C_DestroyObject(holder->session, cek);
  }
  p11->C_DestroyObject(holder->session, kek);
  OPENSSL_cleanse(wrapped, sizeof(wrapped));
unlock:
  qx_ge_p11_session_unlock(holder);
  return ok;
}

static qx_sign_fn soft_decrypt_of(int nid) {
  size_t i;
  for (i = 0; i < COUNT_OF(soft_ops); i++)
    if (soft_ops[i].nid == nid)
      return soft_ops[i].decrypt;
  return NULL;
}

/* Key agreement is gost-engine's for software keys. A token key has no
 * private value for it to use (a CMS envelope with an agreement recipient
 * would lead there): refused. */
static int qx_ge_derive(EVP_PKEY_CTX *ctx, unsigned char *key, size_t *keylen) {
  EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  EC_KEY *ec = pkey != NULL ? (EC_KEY *)EVP_PKEY_get0(pkey) : NULL;
  size_t i;

  if (pkey == NULL)
    return 0;
  if (key_link(ec) != NULL) {
    QXGE_ERR(QXGE_F_DERIVE, qx_ge_convert_p11_err(CKR_KEY_FUNCTION_NOT_PERMITTED));
    return 0;
  }
  if (!software_key_usable(ec, QXGE_F_DERIVE))
    return 0;
  for (i = 0; i < COUNT_OF(soft_ops); i++)
    if (soft_ops[i].nid == EVP_PKEY_base_id(pkey) && soft_ops[i].derive != NULL)
      return soft_ops[i].derive(ctx, key, keylen);
  return 0;
}

int qx_ge_vko(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *in,
              size_t inlen) {
  EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  const QX_GOST_API *api = qx_ge_gost_api();
  EC_KEY *ec = pkey != NULL ? (EC_KEY *)EVP_PKEY_get0(pkey) : NULL;
  QX_GE_KEY_DATA *link = key_link(ec);
  QX_GOST_KEY_TRANSPORT *gkt = NULL;
  const unsigned char *p = in;
  unsigned char *pub = NULL;
  int nid, gost2012, ok = 0;
  size_t publen;

  if (api == NULL || pkey == NULL || outlen == NULL)
    return 0;
  nid = EVP_PKEY_base_id(pkey);
  if (link == NULL) {
    qx_sign_fn decrypt = soft_decrypt_of(nid);
    if (!software_key_usable(ec, QXGE_F_DERIVE))
      return 0;
    return decrypt != NULL ? decrypt(ctx, out, outlen, in, inlen) : 0;
  }
  if (!is_gost_key_nid(nid)) {
    api->ERR_GOST_error(QX_GOST_F_PKEY_GOST_ECCP_DECRYPT, QX_GOST_R_INCOMPATIBLE_ALGORITHMS,
                        (char *)OPENSSL_FILE, OPENSSL_LINE);
    return -1;
  }
  gost2012 = nid != NID_id_GostR3410_2001;
  if (out == NULL) {
    *outlen = 32;
    return 1;
  }
  gkt = api->d2i_GOST_KEY_TRANSPORT(NULL, &p, (long)inlen);
  if (gkt == NULL || gkt->key_info == NULL || gkt->key_agreement_info == NULL ||
      gkt->key_agreement_info->cipher == NULL) {
    api->ERR_GOST_error(QX_GOST_F_PKEY_GOST_ECCP_DECRYPT,
                        QX_GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO, (char *)OPENSSL_FILE,
                        OPENSSL_LINE);
    ok = -1;
    goto done;
  }
  if (OBJ_obj2nid(gkt->key_agreement_info->cipher) == NID_undef) {
    api->ERR_GOST_error(QX_GOST_F_PKEY_GOST_ECCP_DECRYPT, QX_GOST_R_INVALID_CIPHER_PARAM_OID,
                        (char *)OPENSSL_FILE, OPENSSL_LINE);
    ok = -1;
    goto done;
  }
  if (gkt->key_agreement_info->eph_iv == NULL || gkt->key_agreement_info->eph_iv->length != 8 ||
      gkt->key_info->encrypted_key == NULL || gkt->key_info->encrypted_key->length != 32 ||
      gkt->key_info->imit == NULL || gkt->key_info->imit->length != 4) {
    api->ERR_GOST_error(QX_GOST_F_PKEY_GOST_ECCP_DECRYPT,
                        QX_GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO, (char *)OPENSSL_FILE,
                        OPENSSL_LINE);
    ok = -1;
    goto done;
  }
  publen = nid == NID_id_GostR3410_2012_512 ? 128 : 64;
  pub = public_data(gkt->key_agreement_info->ephem_key, publen);
  if (pub == NULL)
    goto done;
  ok = token_vko(link, gost2012, gkt, pub, publen, out, outlen);
done:
  OPENSSL_free(pub);
  api->GOST_KEY_TRANSPORT_free(gkt);
  return ok;
}
