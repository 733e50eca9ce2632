/*
 * Internals of the token library: the private parts of its records, the key
 * operations records, attribute helpers and the steps shared between files.
 */
#ifndef KESTRION_TOKENLIB_TOKENLIB_INTERNAL_H
#define KESTRION_TOKENLIB_TOKENLIB_INTERNAL_H

#include <p11-kit/pkcs11.h>
#include <qx/qxpkcs11ext.h>

#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "tokenlib/tokenlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PKCS11_MODULE_MAGIC 0xD00BED00U

typedef struct pkcs11_module_handle {
  unsigned int magic;
  void *library;
} pkcs11_module_handle;

struct PKCS11_ctx_private {
  pkcs11_module_handle *moduleHandle;
  CK_FUNCTION_LIST_PTR functions;
  QX_FUNCTION_LIST_EXTENDED_PTR extFunctions;
  char *initArgs;
  /* Slots (bit = id, below 16) with an event not reported yet or a token
   * record that could not be read again: the next look for changed slots
   * reports them. */
  unsigned long changedSlots;
};

struct PKCS11_slot_private {
  PKCS11_CTX *ctx;
  unsigned char sessionOpen;
  unsigned char userLoggedIn;
  CK_SLOT_ID slotId;
  CK_SESSION_HANDLE session;
  /* The module's answer when the slot's token could not be read as the slot
   * was listed (the slot then holds no token record); CKR_OK otherwise. */
  CK_RV tokenReadError;
};

struct PKCS11_token_private {
  PKCS11_SLOT *slot;
  int keyCount; /* -1: the key cache must be read from the token */
  int privateKeyCount;
  PKCS11_KEY *keys; /* private keys first */
  int certCount;    /* -1: the certificate cache must be read */
  PKCS11_CERT *certs;
};

/* Key-type operations; getPublic/getPrivate fill an OpenSSL key object for a
 * key record (0 on success). */
typedef struct PKCS11_key_ops {
  int type;
  int (*getPublic)(PKCS11_KEY *key, EVP_PKEY *pkey);
  int (*getPrivate)(PKCS11_KEY *key, EVP_PKEY *pkey);
} PKCS11_KEY_ops;

#define PKCS11_KEY_OPS_GOST2001 10001
#define PKCS11_KEY_OPS_GOST2012_256 10002
#define PKCS11_KEY_OPS_GOST2012_512 10003
#define PKCS11_KEY_OPS_RSA 6

extern const PKCS11_KEY_ops pkcs11_gost3410_2001_ops;
extern const PKCS11_KEY_ops pkcs11_gost3410_2012_256_ops;
extern const PKCS11_KEY_ops pkcs11_gost3410_2012_512_ops;
extern const PKCS11_KEY_ops pkcs11_rsa_ops;

/* The operations behind those records come with the OpenSSL key objects of
 * token keys; until they are linked in, the records hold null pointers. */
int pkcs11_get_gost3410_2001_public(PKCS11_KEY *key, EVP_PKEY *pkey) __attribute__((weak));
int pkcs11_get_gost3410_2001_private(PKCS11_KEY *key, EVP_PKEY *pkey) __attribute__((weak));
int pkcs11_get_gost3410_2012_256_public(PKCS11_KEY *key, EVP_PKEY *pkey) __attribute__((weak));
int pkcs11_get_gost3410_2012_256_private(PKCS11_KEY *key, EVP_PKEY *pkey) __attribute__((weak));
int pkcs11_get_gost3410_2012_512_public(PKCS11_KEY *key, EVP_PKEY *pkey) __attribute__((weak));
int pkcs11_get_gost3410_2012_512_private(PKCS11_KEY *key, EVP_PKEY *pkey) __attribute__((weak));
int pkcs11_get_rsa_public(PKCS11_KEY *key, EVP_PKEY *pkey) __attribute__((weak));
int pkcs11_get_rsa_private(PKCS11_KEY *key, EVP_PKEY *pkey) __attribute__((weak));

struct PKCS11_key_private {
  PKCS11_TOKEN *token;
  CK_OBJECT_HANDLE object;
  const PKCS11_KEY_ops *ops;
};

struct PKCS11_cert_private {
  PKCS11_TOKEN *token;
  CK_OBJECT_HANDLE object;
};

#define PRIVCTX(ctx) ((ctx)->privateData)
#define PRIVSLOT(slot) ((slot)->privateData)
#define PRIVTOKEN(token) ((token)->privateData)
#define PRIVKEY(key) ((key)->privateData)
#define PRIVCERT(cert) ((cert)->privateData)
#define TOKEN2SLOT(token) (PRIVTOKEN(token)->slot)
#define SLOT2CTX(slot) (PRIVSLOT(slot)->ctx)
#define KEY2TOKEN(key) (PRIVKEY(key)->token)
#define CERT2TOKEN(cert) (PRIVCERT(cert)->token)
#define CTX_FUNCS(ctx) (PRIVCTX(ctx)->functions)
#define CTX_EXT_FUNCS(ctx) (PRIVCTX(ctx)->extFunctions)
#define SLOT_FUNCS(slot) CTX_FUNCS(SLOT2CTX(slot))
#define SLOT_EXT_FUNCS(slot) CTX_EXT_FUNCS(SLOT2CTX(slot))
#define TOKEN_FUNCS(token) SLOT_FUNCS(TOKEN2SLOT(token))

#define PKCS11err(f, r) ERR_tokenlib_error((f), (r), __FILE__, __LINE__)
/* A module refusal: the mapped reason of its result under function f. */
#define CKRerr(f, rv) ERR_tokenlib_error((f), pkcs11_map_error(rv), __FILE__, __LINE__)

/* Memory */
void *pkcs11_malloc(size_t size);
char *pkcs11_strdup(const char *text, size_t width);

/* Module */
pkcs11_module_handle *C_LoadModule(const char *path, CK_FUNCTION_LIST_PTR_PTR functions,
                                   QX_FUNCTION_LIST_EXTENDED_PTR *extFunctions);
CK_RV C_UnloadModule(pkcs11_module_handle *handle);

/* Slots and tokens */
int pkcs11_init_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot, CK_SLOT_ID id);
int pkcs11_reset_token(PKCS11_CTX *ctx, PKCS11_SLOT *slot);
/* Opens the slot's session unless one is open. */
int pkcs11_ensure_session(PKCS11_SLOT *slot);
/* Drops the key and certificate caches of a token (null-safe). */
void pkcs11_drop_caches(PKCS11_TOKEN *token);
/* Whether the token ended the login the slot holds (another application, a
 * token that logs out on its own): its session answers in a public state.
 * 0 when no login is held or the session cannot tell. */
int pkcs11_login_ended(PKCS11_SLOT *slot);
/* Pushes a refusal of the token under function f: "user not logged in" when
 * the slot's login has ended meanwhile (objects vanish with it), else rv. */
void pkcs11_refusal(PKCS11_SLOT *slot, int f, CK_RV rv);
/* Ends a read of the token's objects begun with ERR_set_mark(): a session
 * without its login sees no private object, so a login ended meanwhile fails
 * the read under function f with "user not logged in", in place of whatever
 * it pushed, rather than let it pass as short. Returns result or -1. */
int pkcs11_end_read(PKCS11_SLOT *slot, int f, int result);

/* Attribute reading (function 26 on failure) */
int pkcs11_getattr_var(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       void *buffer, CK_ULONG *length);
int pkcs11_getattr(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   void *buffer, CK_ULONG size);
int pkcs11_getattr_bn(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                      BIGNUM **result);
/* An attribute the object may lack: 0 read, 1 absent (only the token's answer
 * that the object has no such attribute; no entry), -1 failed. */
int pkcs11_getattr_opt(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       void *buffer, CK_ULONG *length);
/* A text attribute of up to 255 bytes into *text (OPENSSL_malloc): 0 with the
 * text, or null when the object lacks it or it is longer; -1 failed. */
int pkcs11_read_text(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                     char **text);
int pkcs11_getattr2(QX_GE_KEY_DATA *link, CK_ATTRIBUTE_TYPE type, void *buffer, CK_ULONG *length);
int pkcs11_getattr2_bn(QX_GE_KEY_DATA *link, CK_ATTRIBUTE_TYPE type, BIGNUM **result);

/* Template building: each entry gets a value buffer of its own (plain malloc). */
int pkcs11_addattr(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type, const void *bytes, size_t length);
int pkcs11_addattr_ulong(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
int pkcs11_addattr_bool(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type, int value);
int pkcs11_addattr_s(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type, const char *text);
int pkcs11_addattr_obj(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type,
                       int (*encoder)(void *, unsigned char **), void *object);
void pkcs11_zap_attrs(CK_ATTRIBUTE *entries, unsigned int count);

/* Keys */
int pkcs11_find_keys(PKCS11_TOKEN *token, CK_OBJECT_CLASS keyClass);
int pkcs11_init_key(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS keyClass);
int pkcs11_set_keygen_attrs(const PKCS11_KEYGEN_ATTR *attrs, CK_ATTRIBUTE *pubTemplate,
                            unsigned int *pubCount, CK_ATTRIBUTE *privTemplate,
                            unsigned int *privCount);
int pkcs11_delete_key(PKCS11_KEY *key, int index);
void pkcs11_destroy_key(PKCS11_KEY *key);
void pkcs11_destroy_keys(PKCS11_TOKEN *token);
int pkcs11_get_sig_size(QX_GE_KEY_DATA *link);
/* Frees a session holder's lock and memory; the session stays open. */
void pkcs11_free_qx_ge_session(QX_GE_P11_SESSION *holder);

/* Certificates */
/* 0 with the record, 1 for an object that is no certificate (no value, or one
 * that does not parse; no entry), -1 failed. */
int pkcs11_read_cert(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, PKCS11_CERT **record);
int pkcs11_append_cert(PKCS11_TOKEN *token, PKCS11_CERT *record, PKCS11_CERT **out);
void pkcs11_destroy_cert(PKCS11_CERT *cert);
void pkcs11_destroy_certs(PKCS11_TOKEN *token);

#ifdef __cplusplus
}

#include <cstddef>

/* Runs a search with the template on the slot's session (opened if needed),
 * handing each object found to visit: 0 goes on, 1 is enough, -1 failed (its
 * entry pushed). The search is always ended, if need be by a new session in
 * place of the slot's; a refusal pushes function f with the mapped reason. A
 * failed end fails the search too. Returns 0 or -1. */
int pkcs11_find_objects(PKCS11_SLOT *slot, int f, CK_ATTRIBUTE *search, CK_ULONG count,
                        int (*visit)(void *context, CK_OBJECT_HANDLE object), void *context);

/* The template's size is the array's. */
template <std::size_t Count, typename Visit>
int pkcs11_find_each(PKCS11_SLOT *slot, int f, CK_ATTRIBUTE (&search)[Count], Visit visit) {
  return pkcs11_find_objects(
      slot, f, search, Count,
      [](void *context, CK_OBJECT_HANDLE object) {
        return (*static_cast<Visit *>(context))(object);
      },
      &visit);
}

/* Takes the already released record at index out of a cache array of count
 * records, keeping the order of the rest; an emptied array is freed. It cannot
 * fail: shrinking the block only saves memory, and when that fails the larger
 * block stays in use, valid for the smaller count. */
template <typename Record>
void pkcs11_remove_record(Record *&array, int &count, int index) {
  const int remaining = count - 1;
  memmove(&array[index], &array[index + 1],
          static_cast<size_t>(remaining - index) * sizeof(Record));
  count = remaining;
  if (remaining == 0) {
    OPENSSL_free(array);
    array = nullptr;
    return;
  }
  auto *smaller = static_cast<Record *>(
      OPENSSL_realloc(array, static_cast<size_t>(remaining) * sizeof(Record)));
  if (smaller != nullptr) array = smaller;
}
#endif

#endif /* KESTRION_TOKENLIB_TOKENLIB_INTERNAL_H */
