/*
 * GOST R 34.11 digests of the engine: on the token when the engine's hash
 * type is non-zero, otherwise gost-engine's software hash steps.
 *
 * OpenSSL's data area of these methods holds one pointer to a context object
 * of the engine's own. The hash type and a copy of the session record are
 * taken when a context is initialised and kept in it, so a context always
 * finishes on the path and in the session it started in, whatever the engine
 * is told meanwhile. Copies of a token context share it: the token runs a
 * single digest, the first finish stores the value and later finishes return
 * it.
 */
#include <stdint.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "engine/qx_ge_internal.h"

enum { QX_MD_TOKEN = 1, QX_MD_SOFT_94, QX_MD_SOFT_2012 };

enum { QX_MD_RUNNING = 0, QX_MD_FINISHED = 1 };

typedef struct {
  int kind;
  /* token */
  QX_GE_SESSION_DATA session; /* copied: SET_SESSION frees the engine's record */
  int references;
  int state;
  CK_ULONG value_len; /* the digest's size; the token must give exactly this */
  unsigned char value[64];
  /* software: a 16-byte aligned state inside this allocation */
  unsigned char *soft;
  size_t soft_size;
} QX_GE_MD_CTX;

/* Returns the one-pointer data area that make_digest asks OpenSSL for. The result is null when
   OpenSSL gave the context no area, so each caller checks it before dereferencing. */
static QX_GE_MD_CTX **data_area(EVP_MD_CTX *ctx) {
  return (QX_GE_MD_CTX **)EVP_MD_CTX_md_data(ctx);
}

static const QX_GE_MD_CTX *const *const_data_area(const EVP_MD_CTX *ctx) {
  return (const QX_GE_MD_CTX *const *)EVP_MD_CTX_md_data(ctx);
}

/* Asks the engine that serves this NID for a setting; `value` keeps its
 * preset when no engine answers. */
static void engine_setting(int nid, const char *command, intptr_t *value) {
  /* This is the engine OpenSSL currently uses for this NID, taken as a functional reference that
     ENGINE_finish below gives back. */
  ENGINE *e = ENGINE_get_digest_engine(nid);
  if (e == NULL)
    return;
  /* The mark lets an engine that does not know the command leave nothing on the error queue. On
     success only the mark is dropped. */
  ERR_set_mark();
  if (!ENGINE_ctrl_cmd(e, command, 0, value, NULL, 0))
    ERR_pop_to_mark();
  else
    ERR_clear_last_mark();
  ENGINE_finish(e);
}

static int token_hashing(int nid) {
  /* The preset of 1 makes token hashing the assumption when no engine answers. This engine answers
     with its stored hash type, which stays zero (software) until SET_HASH_TYPE stores another
     number. */
  intptr_t hash_type = 1;
  engine_setting(nid, QX_GE_CMD_GET_HASH_TYPE_NAME, &hash_type);
  return hash_type != 0;
}

static QX_GE_MD_CTX *soft_new(int kind, size_t size) {
  /* The 15 spare bytes let the state start at the next 16-byte boundary and still have `size`
     bytes behind it. zalloc leaves the session, references and state zero. */
  unsigned char *raw = OPENSSL_zalloc(sizeof(QX_GE_MD_CTX) + 15 + size);
  QX_GE_MD_CTX *c = (QX_GE_MD_CTX *)raw;
  uintptr_t at;
  if (raw == NULL)
    return NULL;
  /* The address is rounded up to a multiple of 16. For example, a struct ending at 0x1009 gives
     0x1009 + 15 = 0x1018, masked to 0x1010, which is 7 bytes in and within the 15 spare. */
  at = ((uintptr_t)(raw + sizeof(QX_GE_MD_CTX)) + 15) & ~(uintptr_t)15;
  c->kind = kind;
  c->soft = (unsigned char *)at;
  c->soft_size = size;
  return c;
}

static void soft_94_start(const QX_GOST_API *api, QX_GE_MD_CTX *c) {
  QX_GOST_HASH_CTX *h = (QX_GOST_HASH_CTX *)c->soft;
  memset(c->soft, 0, c->soft_size);
  /* The 94 state keeps a pointer to its cipher context, which sits at a fixed offset inside the
     same block. Any byte copy of the state must therefore repoint it, as qx_ge_digest_copy does. */
  h->cipher_ctx = c->soft + QX_GOST94_CIPHER_OFFSET;
  api->gost_init(h->cipher_ctx, api->GostR3411_94_CryptoProParamSet);
}

static void md_ctx_free(QX_GE_MD_CTX *c) {
  if (c == NULL)
    return;
  /* The size given to OPENSSL_clear_free matches the allocation. token_init allocates just the
     struct, while soft_new adds the padding and the state. */
  if (c->kind == QX_MD_TOKEN)
    OPENSSL_clear_free(c, sizeof(*c));
  else
    OPENSSL_clear_free(c, sizeof(QX_GE_MD_CTX) + 15 + c->soft_size);
}

/* Drops one user of a context object. */
static void md_ctx_release(QX_GE_MD_CTX *c) {
  /* Only token objects are shared. A software object, or the last user of a token object, is freed
     at once, and null passes through to md_ctx_free, which ignores it. */
  if (c != NULL && c->kind == QX_MD_TOKEN && c->references > 1) {
    c->references--;
    return;
  }
  md_ctx_free(c);
}

static int token_init(EVP_MD_CTX *ctx, int nid, QX_GE_MD_CTX **area) {
  CK_MECHANISM mechanism = {0, NULL, 0};
  intptr_t session = 0;
  QX_GE_MD_CTX *c;
  CK_RV rv;

  c = OPENSSL_zalloc(sizeof(*c));
  if (c == NULL) {
    QXGE_ERR(QXGE_F_DIGEST_INIT, QXGE_R_DIGEST_NO_MEMORY);
    return 0;
  }
  c->kind = QX_MD_TOKEN;
  /* The record is copied now, so a later SET_SESSION that frees the engine's record leaves this
     context intact. A session of 0, meaning none set, keeps the zeroed record and is caught by the
     null function list below. */
  engine_setting(nid, QX_GE_CMD_GET_SESSION_NAME, &session);
  if (session != 0)
    c->session = *(const QX_GE_SESSION_DATA *)session;
  if (c->session.functions == NULL) {
    md_ctx_free(c);
    QXGE_ERR(QXGE_F_DIGEST_INIT, QXGE_R_NO_SESSION);
    return 0;
  }
  /* value_len fixes how many bytes the token must return for this digest. An unknown NID fails
     without queuing an error. */
  switch (nid) {
  case NID_id_GostR3411_94:
    mechanism.mechanism = CKM_GOSTR3411;
    c->value_len = 32;
    break;
  case NID_id_GostR3411_2012_256:
    mechanism.mechanism = CKM_QX_GOSTR3411_12_256;
    c->value_len = 32;
    break;
  case NID_id_GostR3411_2012_512:
    mechanism.mechanism = CKM_QX_GOSTR3411_12_512;
    c->value_len = 64;
    break;
  default:
    md_ctx_free(c);
    return 0;
  }
  /* The digest runs inside the session's single active operation. Copies of this context share the
     object rather than starting operations of their own. */
  rv = c->session.functions->C_DigestInit(c->session.session, &mechanism);
  if (rv != CKR_OK) {
    md_ctx_free(c);
    QXGE_ERR(QXGE_F_DIGEST_INIT, qx_ge_convert_p11_err(rv));
    return 0;
  }
  /* The object is stored only after every check has passed. On any failure the area stays null,
     and update and final then report a missing context. */
  c->references = 1;
  c->state = QX_MD_RUNNING;
  *area = c;
  return 1;
}

static int qx_ge_digest_init(EVP_MD_CTX *ctx) {
  QX_GE_MD_CTX **area = data_area(ctx);
  int nid = EVP_MD_CTX_type(ctx);
  const QX_GOST_API *api;
  QX_GE_MD_CTX *c;

  /* Releasing rather than freeing keeps a token object alive for the other copies still sharing
     it. */
  if (area != NULL && *area != NULL) {
    /* OpenSSL re-initialises a context of the same digest without a clean-up. */
    md_ctx_release(*area);
    *area = NULL;
  }
  /* The token or software path is chosen from the engine's current hash type. The choice is fixed
     for this context through `kind`, whatever SET_HASH_TYPE does later. */
  if (token_hashing(nid)) {
    if (area == NULL) {
      QXGE_ERR(QXGE_F_DIGEST_INIT, QXGE_R_NO_DIGEST_DATA);
      return 0;
    }
    return token_init(ctx, nid, area);
  }

  api = qx_ge_gost_api();
  /* The software path fails without queuing an error when gost-engine's functions are unavailable
     or there is no data area. */
  if (area == NULL || api == NULL)
    return 0;
  switch (nid) {
  case NID_id_GostR3411_2012_256:
  case NID_id_GostR3411_2012_512:
    c = soft_new(QX_MD_SOFT_2012, QX_GOST2012_STATE_SIZE);
    if (c == NULL)
      return 0;
    api->init_gost2012_hash_ctx(c->soft, nid == NID_id_GostR3411_2012_256 ? 256 : 512);
    break;
  case NID_id_GostR3411_94:
    c = soft_new(QX_MD_SOFT_94, QX_GOST94_STATE_SIZE);
    if (c == NULL)
      return 0;
    soft_94_start(api, c);
    break;
  default:
    return 0;
  }
  *area = c;
  return 1;
}

static int qx_ge_digest_update(EVP_MD_CTX *ctx, const void *data, size_t count) {
  QX_GE_MD_CTX **area = data_area(ctx);
  QX_GE_MD_CTX *c = area != NULL ? *area : NULL;
  const QX_GOST_API *api = qx_ge_gost_api();
  CK_RV rv;

  /* A missing context queues an error only when the engine is set for token hashing; on the
     software path it fails quietly. */
  if (c == NULL) {
    if (token_hashing(EVP_MD_CTX_type(ctx)))
      QXGE_ERR(QXGE_F_DIGEST_UPDATE, QXGE_R_NO_DIGEST_CONTEXT);
    return 0;
  }
  switch (c->kind) {
  case QX_MD_TOKEN:
    /* The cast removes const because PKCS#11's C_DigestUpdate takes a non-const byte pointer. */
    rv = c->session.functions->C_DigestUpdate(c->session.session, (CK_BYTE_PTR)(uintptr_t)data,
                                              count);
    if (rv != CKR_OK) {
      QXGE_ERR(QXGE_F_DIGEST_UPDATE, qx_ge_convert_p11_err(rv));
      return 0;
    }
    return 1;
  case QX_MD_SOFT_2012:
    api->gost2012_hash_block(c->soft, data, count);
    return 1;
  case QX_MD_SOFT_94:
    return api->hash_block((QX_GOST_HASH_CTX *)c->soft, data, count);
  default:
    return 0;
  }
}

static int token_final(QX_GE_MD_CTX *c, int md_size, unsigned char *md) {
  CK_ULONG len;
  CK_RV rv;

  /* Both checks run before anything is written. `md` receives value_len bytes, so value_len must
     equal the EVP result size OpenSSL sized the buffer by, and `value` must be able to hold it. */
  if (c->value_len != (CK_ULONG)md_size || c->value_len > sizeof(c->value)) {
    QXGE_ERR(QXGE_F_DIGEST_FINAL, QXGE_R_DIGEST_TOO_LONG);
    return 0;
  }
  /* The first finish among sharing copies asks the token and stores the result. Later finishes
     skip the token and copy the stored value, so all copies return the same digest. */
  if (c->state == QX_MD_RUNNING) {
    /* On input, len gives the capacity available in `value`; on output, the number of bytes the
       token wrote. */
    len = c->value_len;
    rv = c->session.functions->C_DigestFinal(c->session.session, c->value, &len);
    if (rv != CKR_OK) {
      QXGE_ERR(QXGE_F_DIGEST_FINAL, qx_ge_convert_p11_err(rv));
      return 0;
    }
    /* Only a whole digest: a shorter value would leave part of the caller's
     * buffer as it was, a longer one overrun it. */
    if (len != c->value_len) {
      QXGE_ERR(QXGE_F_DIGEST_FINAL, QXGE_R_DIGEST_TOO_LONG);
      return 0;
    }
    c->state = QX_MD_FINISHED;
  } else if (c->state != QX_MD_FINISHED) {
    QXGE_ERR(QXGE_F_DIGEST_FINAL, QXGE_R_DIGEST_BAD_STATE);
    return 0;
  }
  memcpy(md, c->value, c->value_len);
  return 1;
}

static int qx_ge_digest_final(EVP_MD_CTX *ctx, unsigned char *md) {
  QX_GE_MD_CTX **area = data_area(ctx);
  QX_GE_MD_CTX *c = area != NULL ? *area : NULL;
  const QX_GOST_API *api = qx_ge_gost_api();

  if (c == NULL) {
    if (token_hashing(EVP_MD_CTX_type(ctx)))
      QXGE_ERR(QXGE_F_DIGEST_FINAL, QXGE_R_NO_DIGEST_CONTEXT);
    return 0;
  }
  switch (c->kind) {
  case QX_MD_TOKEN:
    /* EVP_MD_CTX_size is the result size set in make_digest: 32 or 64. */
    return token_final(c, EVP_MD_CTX_size(ctx), md);
  case QX_MD_SOFT_2012:
    api->gost2012_finish_hash(c->soft, md);
    return 1;
  case QX_MD_SOFT_94:
    return api->finish_hash((QX_GOST_HASH_CTX *)c->soft, md);
  default:
    return 0;
  }
}

static int qx_ge_digest_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from) {
  QX_GE_MD_CTX **to_area = data_area(to);
  const QX_GE_MD_CTX *const *from_area = const_data_area(from);
  const QX_GE_MD_CTX *src;
  QX_GE_MD_CTX *c;

  /* A missing data area on either side queues an error only on the token path. */
  if (to_area == NULL || from_area == NULL) {
    if (token_hashing(EVP_MD_CTX_type(from)))
      QXGE_ERR(QXGE_F_DIGEST_COPY, QXGE_R_NO_DIGEST_DATA);
    return 0;
  }
  src = *from_area;
  if (src == NULL) {
    if (token_hashing(EVP_MD_CTX_type(from)))
      QXGE_ERR(QXGE_F_DIGEST_COPY, QXGE_R_NO_DIGEST_CONTEXT);
    return 0;
  }
  /* Copying a token context starts no second token operation. Both EVP contexts point at one
     object, and the first of them to finish fixes the digest for both. */
  if (src->kind == QX_MD_TOKEN) {
    c = (QX_GE_MD_CTX *)src;
    c->references++;
    *to_area = c;
    return 1;
  }
  /* A software copy is a fresh allocation of the same size, with the state copied byte by byte. */
  c = soft_new(src->kind, src->soft_size);
  /* On failure the destination holds no context, so its later update or final fails. */
  if (c == NULL) {
    *to_area = NULL;
    return 0;
  }
  memcpy(c->soft, src->soft, src->soft_size);
  /* After memcpy, the copied 94 state still points at the source's cipher context. Repointing it
     into the copy's own block keeps the copy working after the source is freed. */
  if (c->kind == QX_MD_SOFT_94)
    ((QX_GOST_HASH_CTX *)c->soft)->cipher_ctx = c->soft + QX_GOST94_CIPHER_OFFSET;
  *to_area = c;
  return 1;
}

static int qx_ge_digest_cleanup(EVP_MD_CTX *ctx) {
  QX_GE_MD_CTX **area = data_area(ctx);

  /* Cleaning up an empty area fails with an error only on the token path; for software hashing it
     succeeds. */
  if (area == NULL || *area == NULL) {
    if (token_hashing(EVP_MD_CTX_type(ctx))) {
      QXGE_ERR(QXGE_F_DIGEST_CLEANUP,
               area == NULL ? QXGE_R_NO_DIGEST_DATA : QXGE_R_NO_DIGEST_CONTEXT);
      return 0;
    }
    return 1;
  }
  /* A token object shared by copies survives until the last of them is cleaned up. */
  md_ctx_release(*area);
  *area = NULL;
  return 1;
}

/* The micalg name is returned as a new heap string through p2, and the caller owns it. */
static int micalg(void *p2, const char *name) {
  char *copy = OPENSSL_strdup(name);
  if (copy == NULL)
    return 0;
  *(char **)p2 = copy;
  return 1;
}

static int qx_ge_digest_ctrl_256(EVP_MD_CTX *ctx, int cmd, int p1, void *p2) {
  /* Any other command, or a null p2, returns 0. */
  return cmd == EVP_MD_CTRL_MICALG && p2 != NULL ? micalg(p2, "gostr3411-2012-256") : 0;
}

static int qx_ge_digest_ctrl_512(EVP_MD_CTX *ctx, int cmd, int p1, void *p2) {
  return cmd == EVP_MD_CTRL_MICALG && p2 != NULL ? micalg(p2, "gostr3411-2012-512") : 0;
}

typedef int (*qx_md_ctrl_fn)(EVP_MD_CTX *, int, int, void *);

/* All three digests get the same callbacks and differ only in sizes and ctrl. The app data size of
   one pointer is the area that data_area reads. */
static EVP_MD *make_digest(int nid, int result_size, int block_size, qx_md_ctrl_fn ctrl) {
  EVP_MD *md = EVP_MD_meth_new(nid, NID_undef);
  if (md == NULL)
    return NULL;
  if (!EVP_MD_meth_set_result_size(md, result_size) ||
      !EVP_MD_meth_set_input_blocksize(md, block_size) ||
      !EVP_MD_meth_set_app_datasize(md, sizeof(QX_GE_MD_CTX *)) ||
      !EVP_MD_meth_set_flags(md, 0) || !EVP_MD_meth_set_init(md, qx_ge_digest_init) ||
      !EVP_MD_meth_set_update(md, qx_ge_digest_update) ||
      !EVP_MD_meth_set_final(md, qx_ge_digest_final) ||
      !EVP_MD_meth_set_copy(md, qx_ge_digest_copy) ||
      !EVP_MD_meth_set_cleanup(md, qx_ge_digest_cleanup) ||
      (ctrl != NULL && !EVP_MD_meth_set_ctrl(md, ctrl))) {
    EVP_MD_meth_free(md);
    return NULL;
  }
  return md;
}

/* The getters below build these on first request. Nothing in this file frees them. */
static EVP_MD *md_gost94 = NULL;
static EVP_MD *md_gost2012_256 = NULL;
static EVP_MD *md_gost2012_512 = NULL;

const EVP_MD *qx_ge_digest_gost(void) {
  if (md_gost94 == NULL)
    md_gost94 = make_digest(NID_id_GostR3411_94, 32, 32, NULL);
  return md_gost94;
}

const EVP_MD *qx_ge_digest_gost2012_256(void) {
  if (md_gost2012_256 == NULL)
    md_gost2012_256 = make_digest(NID_id_GostR3411_2012_256, 32, 64, qx_ge_digest_ctrl_256);
  return md_gost2012_256;
}

const EVP_MD *qx_ge_digest_gost2012_512(void) {
  if (md_gost2012_512 == NULL)
    md_gost2012_512 = make_digest(NID_id_GostR3411_2012_512, 64, 64, qx_ge_digest_ctrl_512);
  return md_gost2012_512;
}
