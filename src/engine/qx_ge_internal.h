/*
 * Pieces of the engine shared between its source files.
 */
#ifndef KESTRION_ENGINE_QX_GE_INTERNAL_H
#define KESTRION_ENGINE_QX_GE_INTERNAL_H

#include <openssl/engine.h>
#include <openssl/evp.h>

#include "engine/qx_ge_gost.h"
#include "engine/qxgost.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QXGE_ERR(f, r) ERR_QXGE_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

/* The number of elements of an array (a template's size, counted by the compiler). */
#define COUNT_OF(array) (sizeof(array) / sizeof((array)[0]))

/* Binds an engine object as "qxgost" (1), refusing another id or a second
 * binding in this process (0). */
int bind_gost(ENGINE *e, const char *id);

/* Digest methods, made on first request and kept for the life of the
 * process: OpenSSL's name table hands them out from the first binding on. */
const EVP_MD *qx_ge_digest_gost(void);
const EVP_MD *qx_ge_digest_gost2012_256(void);
const EVP_MD *qx_ge_digest_gost2012_512(void);

/* Key methods of GOST R 34.10 keys with token signing and key-transport
 * opening; the MAC NIDs get gost-engine's methods unchanged. */
int qx_ge_register_pmeth_gost(int nid, EVP_PKEY_METHOD **place, int flags);
/* Free callback of GOST R 34.10 keys: releases a key link still attached. */
void qx_ge_pkey_free_gost_ec(EVP_PKEY *key);

int qx_ge_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, const unsigned char *tbs,
               size_t tbslen);
int qx_ge_vko(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *in,
              size_t inlen);

#ifdef __cplusplus
}
#endif

#endif /* KESTRION_ENGINE_QX_GE_INTERNAL_H */
