/*
 * OpenSSL key objects for token keys and the token library's direct
 * cryptographic operations with keys on the token.
 *
 * Key objects: a GOST R 34.10 key becomes an EC key of its curve and public
 * point carrying a key link that the "qxgost" engine signs and opens key
 * transports with; an RSA key becomes an RSA key with the token's modulus and
 * exponent whose private operations the token does through the library's RSA
 * method. Start the engine (qx_ge_init) before asking for GOST key objects.
 */
#ifndef KESTRION_TOKENLIB_TOKENLIB_CRYPTO_H
#define KESTRION_TOKENLIB_TOKENLIB_CRYPTO_H

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "tokenlib/tokenlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key objects. The object belongs to the key record; borrow it. */
EVP_PKEY *PKCS11_get_private_key(PKCS11_KEY *key);
EVP_PKEY *PKCS11_get_public_key(PKCS11_KEY *key);
/* A new key link (session holder over the slot's session, the key's object). */
QX_GE_KEY_DATA *get_qx_ge_key_data(PKCS11_KEY *key);
int pkcs11_get_gost3410_private(PKCS11_KEY *key, EVP_PKEY *out, int nid);
int pkcs11_get_rsa_private(PKCS11_KEY *key, EVP_PKEY *out);
const RSA_METHOD *PKCS11_get_rsa_method(void);
int PKCS11_private_encrypt(int length, const unsigned char *from, unsigned char *to, RSA *rsa,
                           int padding);
int PKCS11_private_decrypt(int length, const unsigned char *from, unsigned char *to, RSA *rsa,
                           int padding);

/* Hash types (the device layer's hash algorithm bits). */
#define PKCS11_HASH_GOST94 1
#define PKCS11_HASH_GOST2012_256 2
#define PKCS11_HASH_GOST2012_512 4

/* RSA signature of a precomputed hash: 1 on success, 0 on failure. */
int PKCS11_sign(int nid, const unsigned char *hash, unsigned int length, unsigned char *signature,
                unsigned int *signatureLength, PKCS11_KEY *key);
/* GOST R 34.10 signature of a precomputed hash (little-endian digest as the
 * token takes it); 0 or -1. */
int PKCS11_sign_GOST3410(const unsigned char *hash, unsigned long length, unsigned char *signature,
                         unsigned long *signatureLength, const PKCS11_KEY *key,
                         unsigned long hashType);
/* VKO GOST key agreement; the 32-byte key value goes into `keyValue`. */
int PKCS11_VKO_GOST3410(const unsigned char *publicValue, unsigned long publicLength,
                        const unsigned char *ukm, unsigned long ukmLength, unsigned char *keyValue,
                        unsigned long *keyLength, const PKCS11_KEY *key,
                        unsigned long keyAlgorithm);

/* GOST R 34.11 hashing on the token (or in the module's software). */
int PKCS11_digest_init(PKCS11_TOKEN *token, unsigned long hashType, int software);
int PKCS11_digest_update(PKCS11_TOKEN *token, const unsigned char *data, unsigned int length);
int PKCS11_digest_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *length);

/* GOST 28147-89 secret keys on the token. */
int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN *token, const char *label,
                                       unsigned long labelLength, unsigned long *keyHandle);
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN *token, const char *label,
                                    unsigned long labelLength, unsigned long *handles,
                                    unsigned long *count, unsigned long maxCount);
int PKCS11_symmetric_encrypt(PKCS11_TOKEN *token, unsigned long keyHandle,
                             const unsigned char *data, unsigned long length, unsigned char *out,
                             unsigned long *outLength, const unsigned char *iv,
                             unsigned long ivLength);
int PKCS11_symmetric_decrypt(PKCS11_TOKEN *token, unsigned long keyHandle,
                             const unsigned char *data, unsigned long length, unsigned char *out,
                             unsigned long *outLength, const unsigned char *iv,
                             unsigned long ivLength);

#ifdef __cplusplus
}
#endif

#endif /* KESTRION_TOKENLIB_TOKENLIB_CRYPTO_H */
