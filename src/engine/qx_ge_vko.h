/*
 * The mechanism of a GOST R 34.10 key agreement (VKO) with a private key on
 * the token, built in one place for the engine's key-transport opening and
 * the token library's derive.
 */
#ifndef KESTRION_ENGINE_QX_GE_VKO_H
#define KESTRION_ENGINE_QX_GE_VKO_H

#include <stddef.h>

#include <qx/qxpkcs11ext.h>

#ifdef __cplusplus
extern "C" {
#endif

/* For a 2001 key, CKM_GOSTR3410_DERIVE with its parameter record; for a 2012
 * key, the maker's CKM_QX_GOSTR3410_12_DERIVE with its byte record: KDF,
 * public value length, public value, UKM length, UKM, each number 32 bits
 * little-endian. The mechanism points into this record and at the caller's
 * public value and UKM, so none of them may move or go while it is used. */
typedef struct qx_ge_vko_mechanism_st {
  CK_MECHANISM mechanism;
  QX_GOSTR3410_DERIVE_PARAMS params2001;
  unsigned char *record2012; /* OPENSSL_malloc'ed */
} QX_GE_VKO_MECHANISM;

/* Fills vko: 1, or 0 (nothing held) when memory runs out. */
int qx_ge_vko_mechanism_init(QX_GE_VKO_MECHANISM *vko, int gost2012, CK_ULONG kdf,
                             const unsigned char *pub, size_t publen, const unsigned char *ukm,
                             size_t ukmlen);
/* Frees what init took. */
void qx_ge_vko_mechanism_cleanup(QX_GE_VKO_MECHANISM *vko);

#ifdef __cplusplus
}
#endif

#endif /* KESTRION_ENGINE_QX_GE_VKO_H */
