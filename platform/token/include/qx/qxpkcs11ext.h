/*
 * The token maker's extensions to PKCS#11: vendor constants, the extended
 * function list handed out by C_EX_GetFunctionListExtended, and the records it
 * exchanges. Include after the standard PKCS#11 header (<p11-kit/pkcs11.h>).
 *
 * The token library reaches the extended entries by their byte offset in the
 * list; the static assertions below keep the layout at those offsets.
 */
#ifndef QX_QXPKCS11EXT_H
#define QX_QXPKCS11EXT_H

#include <p11-kit/pkcs11.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* File name of the maker's module, looked up in the plug-in's folder. */
#define QX_MODULE_FILE_NAME "libqxpkcs11sorna.so"

/* Key types */
#define CKK_QX_GOSTR3410_512 0xD4321003UL

/* Mechanisms */
#define CKM_QX_GOSTR3410_512_KEY_PAIR_GEN      0xD4321005UL
#define CKM_QX_GOSTR3410_512                   0xD4321006UL
#define CKM_QX_GOSTR3410_12_DERIVE             0xD4321007UL
#define CKM_QX_GOSTR3410_WITH_GOSTR3411_12_256 0xD4321008UL
#define CKM_QX_GOSTR3411_12_256                0xD4321012UL
#define CKM_QX_GOSTR3411_12_512                0xD4321013UL

/* Key-derivation function of the key-transport derivation */
#define CKD_QX_KDF_4357 0xD4321025UL

/* Boolean key attributes */
#define CKA_QX_NEED_PIN     0x80002000UL
#define CKA_QX_NEED_CONFIRM 0x80002001UL
#define CKA_QX_JOURNAL      0x80002002UL

/* The maker's hardware-feature object and its attributes */
#define CKH_QX_TOKEN_FEATURES 0x80000001UL
#define CKA_QX_SM             0x80003000UL /* byte */
#define CKA_QX_SM_TYPE        0x80003001UL /* word */
#define CKA_QX_FEATURE_2      0x80003002UL /* byte */
#define CKA_QX_FEATURE_3      0x80003003UL /* word */
#define CKA_QX_INTERFACES     0x80003004UL /* word */
#define CKA_QX_EXTERNAL_AUTH  0x80003005UL /* byte */
#define CKA_QX_BIO            0x80003006UL /* word */
#define CKA_QX_CUSTOM_PIN     0x80003007UL /* byte */
#define CKA_QX_FEATURE_8      0x80003008UL /* byte */
#define CKA_QX_FEATURE_9      0x80003009UL /* byte */

/* Vendor return values */
#define CKR_QX_VENDOR_1             0x80000001UL
#define CKR_QX_VENDOR_2             0x80000002UL
#define CKR_QX_DECRYPT_UNSUCCESSFUL 0x80000003UL
#define CKR_QX_VENDOR_4             0x80000004UL
#define CKR_QX_VENDOR_5             0x80000005UL
#define CKR_QX_VENDOR_6             0x80000006UL

/* PIN identifier of the local (keypad) PIN change */
#define QX_LOCAL_PIN_USER 0x1FUL

/* Extended token information: 30 machine words; word 0 is the size (240). */
#define QX_TOKEN_INFO_EXTENDED_SIZE 240UL
typedef struct QX_TOKEN_INFO_EXTENDED {
  CK_ULONG ulSizeofThisStructure; /* 0 */
  CK_ULONG ulTokenType;           /* 8: 4 = PIN-pad family */
  CK_ULONG ulProtocolNumber;      /* 16 */
  CK_ULONG ulMicrocodeNumber;     /* 24: the version word */
  CK_ULONG ulOrderNumber;         /* 32 */
  CK_ULONG flags;                 /* 40: QX_TOKEN_FLAGS_* */
  CK_ULONG ulMaxAdminPinLen;      /* 48 */
  CK_ULONG ulMinAdminPinLen;      /* 56 */
  CK_ULONG ulMaxUserPinLen;       /* 64 */
  CK_ULONG ulMinUserPinLen;       /* 72 */
  CK_ULONG ulMaxAdminRetryCount;  /* 80 */
  CK_ULONG ulAdminRetryCountLeft; /* 88 */
  CK_ULONG ulMaxUserRetryCount;   /* 96 */
  CK_ULONG ulUserRetryCountLeft;  /* 104 */
  CK_ULONG reserved[16];          /* 112 .. 239 */
} QX_TOKEN_INFO_EXTENDED;

/* Extended token flags (word at offset 40) */
#define QX_TOKEN_FLAGS_ADMIN_CHANGE_USER_PIN 0x00000001UL
#define QX_TOKEN_FLAGS_USER_CHANGE_USER_PIN  0x00000002UL
#define QX_TOKEN_FLAGS_ADMIN_PIN_NOT_DEFAULT 0x00000004UL
#define QX_TOKEN_FLAGS_USER_PIN_NOT_DEFAULT  0x00000008UL
#define QX_TOKEN_FLAGS_FKN                   0x00000010UL
#define QX_TOKEN_FLAGS_FLASH_DRIVE           0x00000080UL
#define QX_TOKEN_FLAGS_CONFIRMATION          0x00000200UL
#define QX_TOKEN_FLAGS_JOURNAL               0x00000400UL

#define QX_TOKEN_TYPE_PINPAD 4UL

/* Initialisation record of the extended format call: 14 machine words. */
#define QX_INIT_PARAMETERS_SIZE 112UL
typedef struct QX_INIT_PARAMETERS {
  CK_ULONG ulSizeofThisStructure; /* 0: 112 */
  CK_ULONG reserved1;             /* 8: 0 */
  CK_UTF8CHAR_PTR pAdminPin;      /* 16 */
  CK_ULONG ulAdminPinLen;         /* 24 */
  CK_UTF8CHAR_PTR pUserPin;       /* 32 */
  CK_ULONG ulUserPinLen;          /* 40 */
  CK_ULONG ulChangeUserPinPolicy; /* 48: 2 */
  CK_ULONG ulMinAdminPinLen;      /* 56: 6 */
  CK_ULONG ulMinUserPinLen;       /* 64: 6 */
  CK_ULONG ulMaxAdminRetryCount;  /* 72: 10 */
  CK_ULONG ulMaxUserRetryCount;   /* 80: 10 */
  CK_UTF8CHAR_PTR pTokenLabel;    /* 88 */
  CK_ULONG ulLabelLen;            /* 96 */
  CK_ULONG reserved2;             /* 104: 0 */
} QX_INIT_PARAMETERS;

/* Parameters of GOST R 34.10-2001 key derivation (CKM_GOSTR3410_DERIVE). */
typedef struct QX_GOSTR3410_DERIVE_PARAMS {
  CK_ULONG kdf;
  CK_BYTE_PTR pPublicData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
} QX_GOSTR3410_DERIVE_PARAMS;

typedef CK_RV (*QX_NotSupported)(void);

typedef struct QX_FUNCTION_LIST_EXTENDED {
  CK_VERSION version;        /* 0 */
  QX_NotSupported reserved8; /* 8 */
  CK_RV(*C_EX_InitToken)
  (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pAdminPin, CK_ULONG ulAdminPinLen, QX_INIT_PARAMETERS *pInitInfo); /* 16 */
  CK_RV (*C_EX_GetTokenInfoExtended)(CK_SLOT_ID slotID, QX_TOKEN_INFO_EXTENDED *pInfo);                  /* 24 */
  CK_RV (*C_EX_UnblockUserPIN)(CK_SESSION_HANDLE hSession);                                              /* 32 */
  QX_NotSupported reserved40[8];                                                                         /* 40 .. 96 */
  CK_RV(*C_EX_SetLocalPIN)
  (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldPinLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,
   CK_ULONG ulPinID);                                                                             /* 104 */
  QX_NotSupported reserved112[8];                                                                 /* 112 .. 168 */
  CK_RV (*C_EX_GetJournal)(CK_SLOT_ID slotID, CK_BYTE_PTR pJournal, CK_ULONG_PTR pulJournalSize); /* 176 */
  CK_RV(*C_EX_SignInvisibleInit)
  (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey); /* 184 */
  CK_RV(*C_EX_SignInvisible)
  (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
   CK_ULONG_PTR pulSignatureLen); /* 192 */
  QX_NotSupported reserved200[7]; /* 200 .. 248 */
} QX_FUNCTION_LIST_EXTENDED;

typedef QX_FUNCTION_LIST_EXTENDED *QX_FUNCTION_LIST_EXTENDED_PTR;
typedef CK_RV (*QX_C_EX_GetFunctionListExtended)(QX_FUNCTION_LIST_EXTENDED_PTR *ppFunctionList);

#ifdef __cplusplus
}
#endif

#define QX_EXT_OFFSET_CHECK(member, off) _Static_assert(offsetof(QX_FUNCTION_LIST_EXTENDED, member) == (off), #member)
#ifndef __cplusplus
QX_EXT_OFFSET_CHECK(C_EX_InitToken, 16);
QX_EXT_OFFSET_CHECK(C_EX_GetTokenInfoExtended, 24);
QX_EXT_OFFSET_CHECK(C_EX_UnblockUserPIN, 32);
QX_EXT_OFFSET_CHECK(C_EX_SetLocalPIN, 104);
QX_EXT_OFFSET_CHECK(C_EX_GetJournal, 176);
QX_EXT_OFFSET_CHECK(C_EX_SignInvisibleInit, 184);
QX_EXT_OFFSET_CHECK(C_EX_SignInvisible, 192);
_Static_assert(sizeof(QX_TOKEN_INFO_EXTENDED) == 240, "extended token information");
_Static_assert(sizeof(QX_INIT_PARAMETERS) == 112, "initialisation record");
#endif

#endif /* QX_QXPKCS11EXT_H */
