/*
 * The token library: a procedural layer over the token maker's PKCS#11 module.
 *
 * Operations return 0 on success and -1 on failure (or a null pointer); a
 * failure that comes from the module or from a resource leaves exactly one
 * entry on OpenSSL's error queue under the library number that
 * get_tokenlib_error_code() returns. Read such entries with ERR_GET_LIB and
 * ERR_GET_REASON; the function codes below travel as the entry's function
 * text only (OpenSSL 3 keeps no function code).
 */
#ifndef KESTRION_TOKENLIB_TOKENLIB_H
#define KESTRION_TOKENLIB_TOKENLIB_H

#include <stddef.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "engine/qx_ge_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Manufacturer ID of the tokens whose maker's extensions the library uses. */
#define PKCS11_MAKER_MANUFACTURER "Olvik Co."

struct PKCS11_ctx_private;
struct PKCS11_slot_private;
struct PKCS11_token_private;
struct PKCS11_key_private;
struct PKCS11_cert_private;

/* One loaded module. */
typedef struct PKCS11_ctx_st {
  char *manufacturer;
  char *description;
  struct PKCS11_ctx_private *privateData;
} PKCS11_CTX;

typedef struct PKCS11_token_st PKCS11_TOKEN;

/* One slot of the module; owned by the array an enumeration handed out. */
typedef struct PKCS11_slot_st {
  char *manufacturer;
  char *description;
  unsigned char removable;
  PKCS11_TOKEN *token; /* null when no usable token is present */
  struct PKCS11_slot_private *privateData;
} PKCS11_SLOT;

/* The token in a slot; owned by its slot. */
struct PKCS11_token_st {
  char *label;
  char *manufacturer;
  char *model;
  char *serialNumber;
  unsigned char tokenInitialized;
  unsigned char loginRequired;
  unsigned char protectedAuthenticationPath;
  unsigned char userPinInitialized;
  unsigned char writeProtected;
  unsigned char hasRng;
  unsigned char userPinCountLow;
  unsigned char userPinFinalTry;
  unsigned char userPinLocked;
  unsigned char userPinToBeChanged;
  unsigned char soPinCountLow;
  unsigned char soPinFinalTry;
  unsigned char soPinLocked;
  unsigned char soPinToBeChanged;
  struct PKCS11_token_private *privateData;
};

/* A key object in a token's key cache; owned by the cache. */
typedef struct PKCS11_key_st {
  char *label;
  char *marker; /* the free text kept in CKA_SUBJECT */
  unsigned char *id;
  unsigned long idLength;
  unsigned char isPrivate;
  EVP_PKEY *evpKey; /* built on first request, owned by the record */
  struct PKCS11_key_private *privateData;
} PKCS11_KEY;

/* A certificate object in a token's certificate cache; owned by the cache. */
typedef struct PKCS11_cert_st {
  char *label;
  unsigned char *id;
  unsigned long idLength;
  X509 *x509;
  short category;        /* -1 when the token gives none */
  unsigned char *digest; /* SHA-1 of the DER certificate */
  unsigned int digestLength;
  struct PKCS11_cert_private *privateData;
} PKCS11_CERT;

typedef struct PKCS11_token_info_st {
  unsigned long tokenType;
  unsigned long extendedFlags;
  unsigned long userPinRetriesLeft;
  unsigned long hardwareMajor;
  unsigned long versionWord;
} PKCS11_TOKEN_INFO;

#define PKCS11_TOKEN_TYPE_PINPAD 4UL

typedef struct PKCS11_hw_attributes_st {
  unsigned long smType;
  unsigned long attribute80003003;
  unsigned long interfaces;
  unsigned long bio;
  unsigned char sm;
  unsigned char externalAuth;
  unsigned char customPin;
  unsigned char attribute80003008;
  unsigned char attribute80003009;
} PKCS11_HW_ATTRIBUTES;

/* Bit sets of the device layer's algorithm enumerations; the caller zeroes it. */
typedef struct PKCS11_token_supported_mechanisms_st {
  unsigned long ciphers;
  unsigned long hwCiphers;
  unsigned long hashes;
  unsigned long hwHashes;
  unsigned long keyAlgorithms;
  unsigned long hwKeyAlgorithms;
} PKCS11_TOKEN_SUPPORTED_MECHANISMS;

/* Key-generation request; read only by the library. */
typedef struct PKCS11_keygen_attr_st {
  unsigned long keyType; /* CKK_GOSTR3410 or the 512-bit key type; unused for RSA */
  const unsigned char *paramsetOid;
  unsigned long paramsetOidLength;
  const unsigned char *hashOid; /* null when absent */
  unsigned long hashOidLength;
  const unsigned char *id;
  unsigned long idLength;
  const char *label;
  const char *marker;
  int flags; /* PKCS11_KEYGEN_* */
} PKCS11_KEYGEN_ATTR;

#define PKCS11_KEYGEN_NEED_PIN 1
#define PKCS11_KEYGEN_NEED_CONFIRM 2
#define PKCS11_KEYGEN_JOURNAL 4

/* Key algorithm codes (the device layer's public-key algorithm bits). */
#define PKCS11_KEY_ALG_GOST2001 1
#define PKCS11_KEY_ALG_GOST2012_256 2
#define PKCS11_KEY_ALG_GOST2012_512 4
#define PKCS11_KEY_ALG_RSA 8

/* Context and module (loading, error library) */
PKCS11_CTX *PKCS11_CTX_new(void);
void PKCS11_CTX_init_args(PKCS11_CTX *ctx, const char *args);
int PKCS11_CTX_load(PKCS11_CTX *ctx, const char *path);
unsigned long PKCS11_CTX_unload(PKCS11_CTX *ctx);
void PKCS11_CTX_free(PKCS11_CTX *ctx);

int get_tokenlib_error_code(void);
void ERR_load_PKCS11_strings(void);
void ERR_tokenlib_error(int function, int reason, const char *file, int line);
int pkcs11_map_error(unsigned long rv);

/* Slots, sessions and login */
int PKCS11_enumerate_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slots, unsigned int *count);
int PKCS11_enumerate_changed_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slots, unsigned int *count);
void PKCS11_release_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot);
void PKCS11_release_all_slots(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count);
void PKCS11_swap_slots(PKCS11_SLOT *a, PKCS11_SLOT *b);
unsigned long PKCS11_get_slotid_from_slot(PKCS11_SLOT *slot);
/* 0 unless the slot's token could not be read when the slot was listed (the
 * record then holds no token): -1 with that failure queued again. */
int PKCS11_check_token_read(PKCS11_SLOT *slot);
int PKCS11_open_session(PKCS11_SLOT *slot);
/* Reads the slot's token record again (label, flags, texts; caches dropped).
 * The record is replaced only by one read in full: on failure, including a
 * token no longer present, it stays as it was and -1 is returned. */
int PKCS11_reload_token(PKCS11_SLOT *slot);
int PKCS11_check_session(PKCS11_SLOT *slot);
int PKCS11_login(PKCS11_SLOT *slot, int so, const char *pin);
int PKCS11_logout(PKCS11_SLOT *slot);
/* The engine's session data for the slot's session, opened first when the
 * slot holds none; NULL when it cannot be opened (the token's error queued) or
 * without memory. */
QX_GE_SESSION_DATA *PKCS11_get_qx_ge_session_data(PKCS11_SLOT *slot);

/* Token administration. The three PIN operations return 1 when the module
 * took the operation but the token record could not be read again afterwards:
 * the queue holds that read's failure, the record keeps its old contents and
 * the slot is reported by the next PKCS11_enumerate_changed_slots. */
int PKCS11_init_pin(PKCS11_TOKEN *token, const char *pin);
int PKCS11_change_pin(PKCS11_SLOT *slot, const char *oldPin, const char *newPin);
int PKCS11_unblock_user_pin(PKCS11_SLOT *slot);
int PKCS11_change_pin2(PKCS11_SLOT *slot);
int PKCS11_generate_random(PKCS11_SLOT *slot, unsigned char *buffer, unsigned int length);
int PKCS11_format_token(PKCS11_SLOT *slot, const char *adminPin, unsigned long adminPinLength,
                        const char *userPin, unsigned long userPinLength, const char *label,
                        unsigned long labelLength);
int PKCS11_get_journal(PKCS11_SLOT *slot, unsigned char *buffer, unsigned long *length);
int PKCS11_get_token_info(PKCS11_SLOT *slot, PKCS11_TOKEN_INFO *info);
int PKCS11_get_hw_attrs(PKCS11_SLOT *slot, PKCS11_HW_ATTRIBUTES *attrs);
int PKCS11_get_token_supported_mechanisms(PKCS11_SLOT *slot,
                                          PKCS11_TOKEN_SUPPORTED_MECHANISMS *mechanisms);
int keyAlgorithmFromULong(unsigned long code, int *algorithm);

/* Keys. Key generation and certificate storing return 1 when the token made
 * the object but reading it back failed: the queue holds that read's failure,
 * the cache is dropped (the next lookup reads the token again) and `stored`
 * is left as it was. */
int PKCS11_enumerate_keys(PKCS11_TOKEN *token, PKCS11_KEY **keys, unsigned int *count);
PKCS11_KEY *PKCS11_find_key_by_id(PKCS11_TOKEN *token, const unsigned char *id, int length);
int PKCS11_get_key_attr_value(PKCS11_KEY *key, unsigned long type, void *buffer,
                              unsigned long *length);
int PKCS11_set_key_attr_value(PKCS11_KEY *key, unsigned long type, const void *value,
                              unsigned long length);
int PKCS11_generate_GOST_key(PKCS11_TOKEN *token, const PKCS11_KEYGEN_ATTR *attrs);
int PKCS11_generate_RSA_key(PKCS11_TOKEN *token, unsigned int bits,
                            const PKCS11_KEYGEN_ATTR *attrs);
int PKCS11_delete_key(PKCS11_KEY *key);
int PKCS11_get_key_size(PKCS11_KEY *key);
int PKCS11_get_GOST_public_key_value(PKCS11_KEY *key, unsigned char *buffer, unsigned long length);

/* Certificates */
int PKCS11_enumerate_certs(PKCS11_TOKEN *token, PKCS11_CERT **certs, unsigned int *count);
PKCS11_CERT *PKCS11_find_cert_by_digest(PKCS11_TOKEN *token, const unsigned char *digest,
                                        int length);
PKCS11_CERT *PKCS11_find_cert_by_id_and_subject(PKCS11_TOKEN *token, const unsigned char *id,
                                                int idLength, const unsigned char *subject,
                                                int subjectLength);
int PKCS11_store_certificate(PKCS11_TOKEN *token, X509 *certificate, const char *label,
                             const unsigned char *id, unsigned long idLength,
                             unsigned long category, PKCS11_CERT **stored);
int PKCS11_delete_cert(PKCS11_CERT *certificate);

/* Function codes (kept for the interface; OpenSSL 3 shows them as the entry's
 * function text). */
#define PKCS11_F_PKCS11_CTX_LOAD 1
#define PKCS11_F_PKCS11_ENUM_SLOTS 2
#define PKCS11_F_PKCS11_CHECK_TOKEN 3
#define PKCS11_F_PKCS11_OPEN_SESSION 4
#define PKCS11_F_PKCS11_LOGIN 5
#define PKCS11_F_PKCS11_ENUM_KEYS 6
#define PKCS11_F_PKCS11_GET_KEY 7
#define PKCS11_F_PKCS11_RSA_DECRYPT 8
#define PKCS11_F_PKCS11_RSA_ENCRYPT 9
#define PKCS11_F_PKCS11_RSA_SIGN 10
#define PKCS11_F_PKCS11_RSA_VERIFY 11
#define PKCS11_F_PKCS11_ENUM_CERTS 12
#define PKCS11_F_PKCS11_INIT_TOKEN 13
#define PKCS11_F_PKCS11_INIT_PIN 14
#define PKCS11_F_PKCS11_LOGOUT 15
#define PKCS11_F_PKCS11_STORE_PRIVATE_KEY 16
#define PKCS11_F_PKCS11_GENERATE_KEY 17
#define PKCS11_F_PKCS11_STORE_PUBLIC_KEY 18
#define PKCS11_F_PKCS11_STORE_CERTIFICATE 19
#define PKCS11_F_PKCS11_GENERATE_RANDOM 21
#define PKCS11_F_PKCS11_CHANGE_PIN 22
#define PKCS11_F_PKCS11_GETSESSIONINFO 23
#define PKCS11_F_PKCS11_SET_KEY_ATTR 24
#define PKCS11_F_PKCS11_DELETE_KEY 25
#define PKCS11_F_PKCS11_GETATTR 26
#define PKCS11_F_PKCS11_DELETE_CERT 27
#define PKCS11_F_PKCS11_CERT_DIGEST 28
#define PKCS11_F_PKEY_GOST01_CP_SIGN 32
#define PKCS11_F_PKCS11_VKO_COMPUTE_KEY 33
#define PKCS11_F_PKCS11_KEY_WRAP 34
#define PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT 35
#define PKCS11_F_PKCS11_KEY_UNWRAP 36
#define PKCS11_F_PKCS11_SYMMETRIC_DECRYPT 39
#define PKCS11_F_PKCS11_FIND_SECRET_KEY_BY_LABEL 40
#define PKCS11_F_PKCS11_GENERATE_GOST_SYMMETRIC_KEY 41
#define PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY 42
#define PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY 43
#define PKCS11_F_PKCS11_DIGEST_INIT 44
#define PKCS11_F_PKCS11_DIGEST_UPDATE 45
#define PKCS11_F_PKCS11_DIGEST_FINAL 46
#define PKCS11_F_PKCS11_GET_GOST_PUBLIC 47
#define PKCS11_F_PKCS11_FORMAT_TOKEN 48
#define PKCS11_F_PKCS11_GET_JOURNAL 49
#define PKCS11_F_PKCS11_CHANGE_PIN2 50
#define PKCS11_F_PKCS11_FIND_KEY_BY_ID 51
#define PKCS11_F_PKCS11_GET_TOKEN_INFO 54
#define PKCS11_F_PKCS11_GET_MECHANISMS 55
#define PKCS11_F_PKCS11_DERIVE_KEY 56
#define PKCS11_F_PKCS11_WAIT_FOR_SLOT_EVENT 57
#define PKCS11_F_PKCS11_UNBLOCK_USER_PIN 58
#define PKCS11_F_PKCS11_GET_HW_ATTRS 59

/* The library's own reason codes; every standard CKR_ value is its own reason. */
#define PKCS11_R_LOAD_MODULE_ERROR 1025
#define PKCS11_R_MODULE_LOADED_ERROR 1026
#define PKCS11_R_SYMBOL_NOT_FOUND 1027
#define PKCS11_R_NOT_SUPPORTED 1028
#define PKCS11_R_NO_SESSION 1029
#define PKCS11_R_BUFFER_TOO_SMALL 1031
#define PKCS11_R_INSUFFICIENT_MEMORY 1032
#define PKCS11_R_KEY_NO_ID 1033
#define PKCS11_R_MULTIPLE_KEYS_SAME_ID 1034
#define PKCS11_R_KEY_NOT_FOUND 1035
#define PKCS11_R_MULTIPLE_CERTS_SAME_HASH 1036
#define PKCS11_R_CERT_NOT_FOUND 1037
#define PKCS11_R_NOT_GOST_KEY 1038
#define PKCS11_R_VENDOR_BASE 1039 /* CKR_VENDOR_DEFINED + 1 .. + 6 give 1039 .. 1044 */
#define PKCS11_R_UNKNOWN_RESULT 5 /* any other vendor result */

#ifdef __cplusplus
}
#endif

#endif /* KESTRION_TOKENLIB_TOKENLIB_H */
