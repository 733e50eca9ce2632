/* The VKO mechanism shared by the engine and the token library. */
#include "engine/qx_ge_vko.h"

#include <string.h>

#include <openssl/crypto.h>

/* Writes only the low 32 bits of v, lowest byte first, and returns the place just after them. */
static unsigned char *put_le32(unsigned char *p, CK_ULONG v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
  return p + 4;
}

int qx_ge_vko_mechanism_init(QX_GE_VKO_MECHANISM *vko, int gost2012, CK_ULONG kdf,
                             const unsigned char *pub, size_t publen, const unsigned char *ukm,
                             size_t ukmlen) {
  /* Zeroing leaves record2012 null on the 2001 path and on failure, so cleanup then frees nothing. */
  memset(vko, 0, sizeof(*vko));
  if (gost2012) {
    /* For example, a 64-byte public value and an 8-byte UKM give 4+4+64+4+8 = 84 bytes. */
    const size_t length = 4 + 4 + publen + 4 + ukmlen;
    unsigned char *p = vko->record2012 = OPENSSL_malloc(length);
    if (p == NULL)
      return 0;
    p = put_le32(p, kdf);
    p = put_le32(p, publen);
    if (publen > 0)
      memcpy(p, pub, publen);
    /* Steps past the public value before writing the UKM length. */
    p = put_le32(p + publen, ukmlen);
    if (ukmlen > 0)
      memcpy(p, ukm, ukmlen);
    vko->mechanism.mechanism = CKM_QX_GOSTR3410_12_DERIVE;
    vko->mechanism.pParameter = vko->record2012;
    vko->mechanism.ulParameterLen = length;
  } else {
    /* No memory is taken here: the record holds only the caller's pointers and lengths. */
    vko->params2001.kdf = kdf;
    vko->params2001.pPublicData = (CK_BYTE_PTR)pub;
    vko->params2001.ulPublicDataLen = publen;
    vko->params2001.pUKM = (CK_BYTE_PTR)ukm;
    vko->params2001.ulUKMLen = ukmlen;
    vko->mechanism.mechanism = CKM_GOSTR3410_DERIVE;
    vko->mechanism.pParameter = &vko->params2001;
    vko->mechanism.ulParameterLen = sizeof(vko->params2001);
  }
  return 1;
}

void qx_ge_vko_mechanism_cleanup(QX_GE_VKO_MECHANISM *vko) {
  /* Nulling the pointer means a second cleanup frees nothing. */
  OPENSSL_free(vko->record2012);
  vko->record2012 = NULL;
}
