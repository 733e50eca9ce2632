/*
 * The engine object: identity, binding, method callbacks, control commands
 * and destruction.
 */
#include <stdint.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "engine/qx_ge_internal.h"

/* These are indexes into the engine's ex_data. The session slot holds the record set by
   SET_SESSION, which the engine owns and frees. The hash type slot holds a plain number stored as
   a pointer. */
#define SLOT_SESSION 0
#define SLOT_HASH_TYPE 1

/* The engine object bound in this process (the engine list holds it); null
 * before binding and after destruction. */
static ENGINE *bound_engine = NULL;

/* Sorted by number, as OpenSSL's command lookup needs: gost-engine's 200 and
 * 201 are copied in at binding; its 202 would collide with SET_SESSION. Our
 * own four pass pointers (or a number) and are internal: ENGINE_ctrl_cmd_string,
 * and so any configuration file, gets an error for them instead of having
 * its text taken for a pointer. */
static ENGINE_CMD_DEFN engine_cmds[] = {
    {200, NULL, NULL, 0},
    {201, NULL, NULL, 0},
    {QX_GE_CMD_SET_SESSION, QX_GE_CMD_SET_SESSION_NAME, "Set pkcs11 session for next operation",
     ENGINE_CMD_FLAG_INTERNAL},
    {QX_GE_CMD_GET_SESSION, QX_GE_CMD_GET_SESSION_NAME, "Get pkcs11 session for next operation",
     ENGINE_CMD_FLAG_INTERNAL},
    {QX_GE_CMD_SET_HASH_TYPE, QX_GE_CMD_SET_HASH_TYPE_NAME,
     "Set hash type(software/hardware) for next operation", ENGINE_CMD_FLAG_INTERNAL},
    {QX_GE_CMD_GET_HASH_TYPE, QX_GE_CMD_GET_HASH_TYPE_NAME,
     "Get hash type(software/hardware) for next operation", ENGINE_CMD_FLAG_INTERNAL},
    {0, NULL, NULL, 0},
};

/* The first two entries are refilled from gost-engine's descriptors on every call. Without
   gost-engine's API there is no command table, and bind_gost fails. */
static const ENGINE_CMD_DEFN *get_engine_cmds(void) {
  const QX_GOST_API *api = qx_ge_gost_api();
  if (api == NULL)
    return NULL;
  engine_cmds[0] = api->gost_cmds[0];
  engine_cmds[1] = api->gost_cmds[1];
  return engine_cmds;
}

/* Private copies of gost-engine's descriptors: a stock gost engine in the
 * same process frees the objects cached in its own descriptors. */
static QX_GOST_CIPHER_DESC cipher_descs[QX_GOST_CIPHER_COUNT];
static QX_GOST_DIGEST_DESC mac_desc, mac_12_desc;

/* Entry i here, cipher_descs[i] and api->ciphers[i] describe the same cipher, since bind_gost
   copies by index and cipher_of looks up by index. */
static const int cipher_nids[QX_GOST_CIPHER_COUNT] = {
    NID_id_Gost28147_89, NID_gost89_cnt,      NID_gost89_cnt_12,
    NID_gost89_cbc,      NID_grasshopper_ecb, NID_grasshopper_cbc,
    NID_grasshopper_cfb, NID_grasshopper_ofb, NID_grasshopper_ctr,
};

/* This order must match the method arrays built in gost_pkey_meths and gost_pkey_asn1_meths, which
   pkey_index indexes. */
static const int pkey_nids[] = {NID_id_GostR3410_2001, NID_id_Gost28147_89_MAC,
                                NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512,
                                NID_gost_mac_12};
#define PKEY_NID_COUNT (sizeof(pkey_nids) / sizeof(pkey_nids[0]))

static EVP_PKEY_METHOD *pmeth_GostR3410_2001 = NULL, *pmeth_Gost28147_MAC = NULL,
                       *pmeth_GostR3410_2012_256 = NULL, *pmeth_GostR3410_2012_512 = NULL,
                       *pmeth_Gost28147_MAC_12 = NULL;
static EVP_PKEY_ASN1_METHOD *ameth_GostR3410_2001 = NULL, *ameth_Gost28147_MAC = NULL,
                            *ameth_GostR3410_2012_256 = NULL, *ameth_GostR3410_2012_512 = NULL,
                            *ameth_Gost28147_MAC_12 = NULL;

/* The cipher is built into this engine's private descriptor copy, never into gost-engine's own. */
static EVP_CIPHER *cipher_of(int nid) {
  const QX_GOST_API *api = qx_ge_gost_api();
  int i;
  if (api == NULL)
    return NULL;
  for (i = 0; i < QX_GOST_CIPHER_COUNT; i++)
    if (cipher_nids[i] == nid)
      return api->GOST_init_cipher(&cipher_descs[i]);
  return NULL;
}

static const EVP_MD *digest_of(int nid) {
  const QX_GOST_API *api = qx_ge_gost_api();
  switch (nid) {
  case NID_id_GostR3411_94:
    return qx_ge_digest_gost();
  case NID_id_GostR3411_2012_256:
    return qx_ge_digest_gost2012_256();
  case NID_id_GostR3411_2012_512:
    return qx_ge_digest_gost2012_512();
  case NID_id_Gost28147_89_MAC:
    return api != NULL ? api->GOST_init_digest(&mac_desc) : NULL;
  case NID_gost_mac_12:
    return api != NULL ? api->GOST_init_digest(&mac_12_desc) : NULL;
  default:
    return NULL;
  }
}

/* OpenSSL calls this either with `digest` null to get the NID list and count, or with a NID to
   fetch one digest. */
static int gost_digests(ENGINE *e, const EVP_MD **digest, const int **nids, int nid) {
  static const int order[] = {NID_id_GostR3411_94, NID_id_Gost28147_89_MAC,
                              NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512,
                              NID_gost_mac_12};
  static int digest_nids[sizeof(order) / sizeof(order[0]) + 1];
  static int digest_count = -1;
  size_t i;

  if (digest == NULL) {
    /* The list is built once, on the first listing, from the digests that could be built at that
       time; -1 marks a list not yet built. It ends with a zero entry. */
    if (digest_count < 0) {
      digest_count = 0;
      for (i = 0; i < sizeof(order) / sizeof(order[0]); i++)
        if (digest_of(order[i]) != NULL)
          digest_nids[digest_count++] = order[i];
      digest_nids[digest_count] = 0;
    }
    *nids = digest_nids;
    return digest_count;
  }
  *digest = digest_of(nid);
  return *digest != NULL;
}

static int gost_ciphers(ENGINE *e, const EVP_CIPHER **cipher, const int **nids, int nid) {
  if (cipher == NULL) {
    *nids = cipher_nids;
    return QX_GOST_CIPHER_COUNT;
  }
  *cipher = cipher_of(nid);
  return *cipher != NULL;
}

/* Where a key type stands in pkey_nids, and so in the method lists below; -1
 * for one the engine does not offer. */
static int pkey_index(int nid) {
  size_t i;
  for (i = 0; i < PKEY_NID_COUNT; i++)
    if (pkey_nids[i] == nid)
      return (int)i;
  return -1;
}

static int gost_pkey_meths(ENGINE *e, EVP_PKEY_METHOD **pmeth, const int **nids, int nid) {
  /* The array is rebuilt from the statics on each call, so it reflects registration in bind_gost
     and the reset in gost_engine_destroy. */
  EVP_PKEY_METHOD *const meths[PKEY_NID_COUNT] = {
      pmeth_GostR3410_2001, pmeth_Gost28147_MAC, pmeth_GostR3410_2012_256,
      pmeth_GostR3410_2012_512, pmeth_Gost28147_MAC_12};
  int index;
  if (pmeth == NULL) {
    *nids = pkey_nids;
    return (int)PKEY_NID_COUNT;
  }
  index = pkey_index(nid);
  *pmeth = index < 0 ? NULL : meths[index];
  return index >= 0;
}

static int gost_pkey_asn1_meths(ENGINE *e, EVP_PKEY_ASN1_METHOD **ameth, const int **nids,
                                int nid) {
  EVP_PKEY_ASN1_METHOD *const ameths[PKEY_NID_COUNT] = {
      ameth_GostR3410_2001, ameth_Gost28147_MAC, ameth_GostR3410_2012_256,
      ameth_GostR3410_2012_512, ameth_Gost28147_MAC_12};
  int index;
  if (ameth == NULL) {
    *nids = pkey_nids;
    return (int)PKEY_NID_COUNT;
  }
  index = pkey_index(nid);
  *ameth = index < 0 ? NULL : ameths[index];
  return index >= 0;
}

static int qx_ge_control_func(ENGINE *e, int cmd, long i, void *p, void (*f)(void)) {
  const QX_GOST_API *api;
  switch (cmd) {
  case QX_GE_CMD_SET_SESSION:
    /* SET_SESSION takes ownership of the record `p` points at and frees the one it replaces. An
       address handed out earlier by GET_SESSION then dangles, which is why token_init copies the
       record at once. */
    OPENSSL_free(ENGINE_get_ex_data(e, SLOT_SESSION));
    return ENGINE_set_ex_data(e, SLOT_SESSION, p);
  case QX_GE_CMD_GET_SESSION:
    if (p == NULL)
      return 0;
    *(intptr_t *)p = (intptr_t)ENGINE_get_ex_data(e, SLOT_SESSION);
    return 1;
  case QX_GE_CMD_SET_HASH_TYPE:
    /* The number `i` itself is stored; no memory is owned. */
    return ENGINE_set_ex_data(e, SLOT_HASH_TYPE, (void *)(intptr_t)i);
  case QX_GE_CMD_GET_HASH_TYPE:
    /* A null `p` still reports success. */
    if (p != NULL)
      *(intptr_t *)p = (intptr_t)ENGINE_get_ex_data(e, SLOT_HASH_TYPE);
    return 1;
  default:
    api = qx_ge_gost_api();
    /* Every other command, including gost-engine's 200 and 201, goes to gost-engine's control
       function. */
    return api != NULL ? api->gost_control_func(e, cmd, i, p, f) : 0;
  }
}

/* The digest and cipher objects stay: OpenSSL's name table keeps handing them
 * out after the engine is gone (EVP_get_digestbyname has no way to forget
 * them), and a later binding in this process takes them up again. */
static int gost_engine_destroy(ENGINE *e) {
  const QX_GOST_API *api = qx_ge_gost_api();

  if (api != NULL)
    api->gost_param_free();
  /* OpenSSL frees the key methods themselves; forgetting them lets a later
   * qx_ge_init bind again. */
  pmeth_GostR3410_2001 = pmeth_Gost28147_MAC = NULL;
  pmeth_GostR3410_2012_256 = pmeth_GostR3410_2012_512 = pmeth_Gost28147_MAC_12 = NULL;
  ameth_GostR3410_2001 = ameth_Gost28147_MAC = NULL;
  ameth_GostR3410_2012_256 = ameth_GostR3410_2012_512 = ameth_Gost28147_MAC_12 = NULL;
  /* The session record owned by the engine is freed and its slot cleared. */
  OPENSSL_free(ENGINE_get_ex_data(e, SLOT_SESSION));
  ENGINE_set_ex_data(e, SLOT_SESSION, NULL);
  /* bound_engine is cleared only when this engine is the one bound, and qx_ge_bind_key then fails
     until a new binding. */
  if (bound_engine == e)
    bound_engine = NULL;
  return 1;
}

/* Each call stores the new ASN.1 method in the given static. The first failure stops the chain,
   leaving the earlier statics set. */
static int register_ameths(const QX_GOST_API *api) {
  if (!api->register_ameth_gost(NID_id_GostR3410_2001, &ameth_GostR3410_2001, "GOST2001",
                                "GOST R 34.10-2001") ||
      !api->register_ameth_gost(NID_id_GostR3410_2012_256, &ameth_GostR3410_2012_256,
                                "GOST2012_256", "GOST R 34.10-2012 with 256 bit key") ||
      !api->register_ameth_gost(NID_id_GostR3410_2012_512, &ameth_GostR3410_2012_512,
                                "GOST2012_512", "GOST R 34.10-2012 with 512 bit key") ||
      !api->register_ameth_gost(NID_id_Gost28147_89_MAC, &ameth_Gost28147_MAC, "GOST-MAC",
                                "GOST 28147-89 MAC") ||
      !api->register_ameth_gost(NID_gost_mac_12, &ameth_Gost28147_MAC_12, "GOST-MAC-12",
                                "GOST 28147-89 MAC with 2012 params"))
    return 0;
  /* Token keys carry a key link that must be released with the key. */
  EVP_PKEY_asn1_set_free(ameth_GostR3410_2001, qx_ge_pkey_free_gost_ec);
  EVP_PKEY_asn1_set_free(ameth_GostR3410_2012_256, qx_ge_pkey_free_gost_ec);
  EVP_PKEY_asn1_set_free(ameth_GostR3410_2012_512, qx_ge_pkey_free_gost_ec);
  return 1;
}

int bind_gost(ENGINE *e, const char *id) {
  const QX_GOST_API *api;
  const ENGINE_CMD_DEFN *cmds;
  int i;

  /* A null id, as qx_ge_init passes, always matches. */
  if (id != NULL && strcmp(id, QX_GE_ENGINE_ID) != 0)
    return 0;
  /* ameth_GostR3410_2001 is set by register_ameths and cleared only by gost_engine_destroy, so it
     marks a live binding. */
  if (ameth_GostR3410_2001 != NULL)
    return 0; /* bound already in this process */
  api = qx_ge_gost_api();
  if (api == NULL)
    return 0;
  for (i = 0; i < QX_GOST_CIPHER_COUNT; i++) {
    /* A nid of zero means the descriptor has not been copied yet, so the copy happens once per
       process. Clearing the cipher pointer makes GOST_init_cipher build objects in this copy, and
       later bindings reuse those objects. */
    if (cipher_descs[i].nid == 0) {
      cipher_descs[i] = *api->ciphers[i];
      cipher_descs[i].cipher = NULL;
    }
  }
  /* The two MAC descriptors are copied together, so mac_desc's nid stands for both. */
  if (mac_desc.nid == 0) {
    mac_desc = *api->mac;
    mac_desc.digest = NULL;
    mac_12_desc = *api->mac_12;
    mac_12_desc.digest = NULL;
  }
  cmds = get_engine_cmds();

  /* The callbacks are installed before the ENGINE_register_* calls below, which ask them for the
     NID lists. */
  if (!ENGINE_set_id(e, QX_GE_ENGINE_ID) || !ENGINE_set_name(e, QX_GE_ENGINE_NAME) ||
      !ENGINE_set_digests(e, gost_digests) || !ENGINE_set_ciphers(e, gost_ciphers) ||
      !ENGINE_set_pkey_meths(e, gost_pkey_meths) ||
      !ENGINE_set_pkey_asn1_meths(e, gost_pkey_asn1_meths) || cmds == NULL ||
      !ENGINE_set_cmd_defns(e, cmds) || !ENGINE_set_ctrl_function(e, qx_ge_control_func) ||
      !ENGINE_set_destroy_function(e, gost_engine_destroy))
    return 0;

  if (!register_ameths(api))
    return 0;

  /* The key methods come from this engine's own qx_ge_register_pmeth_gost. */
  if (!qx_ge_register_pmeth_gost(NID_id_GostR3410_2001, &pmeth_GostR3410_2001, 0) ||
      !qx_ge_register_pmeth_gost(NID_id_GostR3410_2012_256, &pmeth_GostR3410_2012_256, 0) ||
      !qx_ge_register_pmeth_gost(NID_id_GostR3410_2012_512, &pmeth_GostR3410_2012_512, 0) ||
      !qx_ge_register_pmeth_gost(NID_id_Gost28147_89_MAC, &pmeth_Gost28147_MAC, 0) ||
      !qx_ge_register_pmeth_gost(NID_gost_mac_12, &pmeth_Gost28147_MAC_12, 0))
    return 0;

  if (!ENGINE_register_ciphers(e) || !ENGINE_register_digests(e) ||
      !ENGINE_register_pkey_meths(e))
    return 0;

  /* Adding the objects to OpenSSL's name table makes them findable by name. That is also why
     gost_engine_destroy leaves them in place. */
  if (!EVP_add_cipher(cipher_of(NID_id_Gost28147_89)) ||
      !EVP_add_cipher(cipher_of(NID_gost89_cbc)) ||
      !EVP_add_cipher(cipher_of(NID_gost89_cnt)) ||
      !EVP_add_cipher(cipher_of(NID_gost89_cnt_12)) ||
      !EVP_add_cipher(cipher_of(NID_grasshopper_ecb)) ||
      !EVP_add_cipher(cipher_of(NID_grasshopper_cbc)) ||
      !EVP_add_cipher(cipher_of(NID_grasshopper_cfb)) ||
      !EVP_add_cipher(cipher_of(NID_grasshopper_ofb)) ||
      !EVP_add_cipher(cipher_of(NID_grasshopper_ctr)))
    return 0;

  if (!EVP_add_digest(qx_ge_digest_gost()) || !EVP_add_digest(qx_ge_digest_gost2012_512()) ||
      !EVP_add_digest(qx_ge_digest_gost2012_256()) ||
      !EVP_add_digest(digest_of(NID_id_Gost28147_89_MAC)) ||
      !EVP_add_digest(digest_of(NID_gost_mac_12)))
    return 0;

  ENGINE_register_all_complete();
  api->ERR_load_GOST_strings();
  ERR_load_QXGE_strings();
  /* bound_engine is set last, so qx_ge_bind_key works only after a complete binding. */
  bound_engine = e;
  return 1;
}

/* Ties the key to the bound engine so its operations run through this engine's methods. It returns
   0 before binding or after destruction. */
int qx_ge_bind_key(EVP_PKEY *key) {
  if (bound_engine == NULL || key == NULL)
    return 0;
  return EVP_PKEY_set1_engine(key, bound_engine);
}

int qx_ge_init(void) {
  ENGINE *e;
  /* pmeth_GostR3410_2001 is set in bind_gost and cleared in destroy, so calling this again while
     bound returns 0. */
  if (pmeth_GostR3410_2001 != NULL)
    return 0;
  /* OpenSSL reads its configuration on first need, and an engine it names
   * there with default_algorithms would take the defaults set below: have it
   * read now. */
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, NULL);
  e = ENGINE_new();
  if (e == NULL)
    return 0;
  if (!bind_gost(e, NULL) || !ENGINE_add(e)) {
    ENGINE_free(e);
    return 0;
  }
  if (!ENGINE_set_default(e, ENGINE_METHOD_ALL)) {
    ENGINE_free(e);
    return 0;
  }
  /* This drops only the reference from ENGINE_new. The engine list and the defaults set above hold
     references of their own. */
  ENGINE_free(e);
  /* Errors queued during a binding that succeeded are discarded. */
  ERR_clear_error();
  return 1;
}
