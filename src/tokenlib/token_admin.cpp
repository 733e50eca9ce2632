// Token-wide operations: PINs, random bytes, format, journal, the maker's
// extended information and hardware features, and the mechanism bit sets.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tokenlib/tokenlib_internal.h"

namespace {

// PKCS#11 entry points take non-const UTF-8 pointers, so the cast only adapts the type of a
// caller's C string; PINs and labels all pass through it.
CK_UTF8CHAR_PTR pin_ptr(const char *pin) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin));
}
// A null PIN is passed on as a null pointer with length 0 instead of reaching strlen; any other
// PIN is measured up to its terminating zero.
CK_ULONG pin_len(const char *pin) { return pin != nullptr ? strlen(pin) : 0; }

// After the module took a PIN operation: 0 when the token record was read
// again, 1 when that failed (the operation itself was not refused).
int reread_token(PKCS11_SLOT *slot) {
  return pkcs11_reset_token(SLOT2CTX(slot), slot) == 0 ? 0 : 1;
}

// Bits of the device layer's algorithm enumerations.
constexpr unsigned long kCipherGost28147 = 32;
// Each hash gets its own single bit, from 1 to 64, so the hashes and hwHashes fields can hold any
// combination of the seven.
constexpr unsigned long kHashGost94 = 1, kHashGost12_256 = 2, kHashGost12_512 = 4, kHashMd5 = 8,
                        kHashSha1 = 16, kHashSha256 = 32, kHashSha512 = 64;
// The key bits run from 1 to 8, and the RSA size bits in kRsaSizes start at 256, so both can share
// keyAlgorithms without overlapping.
constexpr unsigned long kKeyGost2001 = 1, kKeyGost12_256 = 2, kKeyGost12_512 = 4, kKeyRsa = 8;

// Chooses which pair of output fields, the plain set and its hardware twin, a mechanism's bit goes
// into.
enum class MechSet { Cipher, Hash, Key };

// Links one PKCS#11 mechanism to the enumeration it is reported in and the bit it sets there.
struct MechanismBit {
  CK_MECHANISM_TYPE mechanism;
  MechSet set;
  unsigned long bit;
};

// Only mechanisms listed here are reported; the signing-with-hash mechanism for 2012-256 sets the
// key bit, not a hash bit.
constexpr MechanismBit kMechanismBits[] = {
    {CKM_RSA_PKCS, MechSet::Key, kKeyRsa},
    {CKM_MD5, MechSet::Hash, kHashMd5},
    {CKM_SHA_1, MechSet::Hash, kHashSha1},
    {CKM_SHA256, MechSet::Hash, kHashSha256},
    {CKM_SHA512, MechSet::Hash, kHashSha512},
    {CKM_GOSTR3410, MechSet::Key, kKeyGost2001},
    {CKM_GOSTR3411, MechSet::Hash, kHashGost94},
    {CKM_GOST28147, MechSet::Cipher, kCipherGost28147},
    {CKM_QX_GOSTR3410_512, MechSet::Key, kKeyGost12_512},
    {CKM_QX_GOSTR3410_WITH_GOSTR3411_12_256, MechSet::Key, kKeyGost12_256},
    {CKM_QX_GOSTR3411_12_256, MechSet::Hash, kHashGost12_256},
    {CKM_QX_GOSTR3411_12_512, MechSet::Hash, kHashGost12_512},
};

// RSA key sizes in bits and the key-algorithm bit each gives.
struct RsaSizeBit {
  CK_ULONG bits;
  unsigned long bit;
};
// Worked case: a module reporting RSA keys from 1024 to 2048 bits is walked in 256-bit steps
// (1024, 1280, 1536, 1792, 2048) and sets 1024|2048|4096|8192|16384; a minimum of 1000 never lands
// on a listed size and adds nothing.
constexpr RsaSizeBit kRsaSizes[] = {{512, 256},   {768, 512},   {1024, 1024}, {1280, 2048},
                                    {1536, 4096}, {1792, 8192}, {2048, 16384}};

// Pairs unique_ptr with malloc so each early return from the mechanism query frees the list.
struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

// The structure is zeroed and its size field set before the call, so any field the module leaves
// alone reads as zero.
CK_RV read_extended_info(PKCS11_SLOT *slot, QX_TOKEN_INFO_EXTENDED *info) {
  memset(info, 0, sizeof(*info));
  info->ulSizeofThisStructure = QX_TOKEN_INFO_EXTENDED_SIZE;
  return SLOT_EXT_FUNCS(slot)->C_EX_GetTokenInfoExtended(PRIVSLOT(slot)->slotId, info);
}

}  // namespace

extern "C" {

// Unlike generate_random, this does not open a session; it needs one the caller already opened,
// since C_InitPIN acts under that session's login. Returns -1 on failure, otherwise the result of
// reread_token.
int PKCS11_init_pin(PKCS11_TOKEN *token, const char *pin) {
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  if (!priv->sessionOpen) {
    PKCS11err(PKCS11_F_PKCS11_INIT_PIN, PKCS11_R_NO_SESSION);
    return -1;
  }
  CK_RV rv = SLOT_FUNCS(slot)->C_InitPIN(priv->session, pin_ptr(pin), pin_len(pin));
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_INIT_PIN, rv);
    return -1;
  }
  return reread_token(slot);
}

// Old and new PINs may each be null and then go through as length 0; the session must already be
// open.
int PKCS11_change_pin(PKCS11_SLOT *slot, const char *oldPin, const char *newPin) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  if (!priv->sessionOpen) {
    PKCS11err(PKCS11_F_PKCS11_CHANGE_PIN, PKCS11_R_NO_SESSION);
    return -1;
  }
  CK_RV rv = SLOT_FUNCS(slot)->C_SetPIN(priv->session, pin_ptr(oldPin), pin_len(oldPin),
                                        pin_ptr(newPin), pin_len(newPin));
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_CHANGE_PIN, rv);
    return -1;
  }
  return reread_token(slot);
}

// Uses the maker's extension list on the open session; after success the token record is read
// again, as with the other PIN changes.
int PKCS11_unblock_user_pin(PKCS11_SLOT *slot) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  if (!priv->sessionOpen) {
    PKCS11err(PKCS11_F_PKCS11_UNBLOCK_USER_PIN, PKCS11_R_NO_SESSION);
    return -1;
  }
  CK_RV rv = SLOT_EXT_FUNCS(slot)->C_EX_UnblockUserPIN(priv->session);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_UNBLOCK_USER_PIN, rv);
    return -1;
  }
  return reread_token(slot);
}

// Needs no session: it works on the slot id, passes no PINs and names the user PIN. On success it
// returns 0 without reading the token record again.
int PKCS11_change_pin2(PKCS11_SLOT *slot) {
  CK_RV rv = SLOT_EXT_FUNCS(slot)->C_EX_SetLocalPIN(PRIVSLOT(slot)->slotId, nullptr, 0, nullptr, 0,
                                                    QX_LOCAL_PIN_USER);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_CHANGE_PIN2, rv);
    return -1;
  }
  return 0;
}

// Gets a session through pkcs11_ensure_session first, so it also works before any PIN call; length
// bytes are written straight into buffer.
int PKCS11_generate_random(PKCS11_SLOT *slot, unsigned char *buffer, unsigned int length) {
  if (pkcs11_ensure_session(slot) != 0) {
    PKCS11err(PKCS11_F_PKCS11_GENERATE_RANDOM, PKCS11_R_NO_SESSION);
    return -1;
  }
  CK_RV rv = SLOT_FUNCS(slot)->C_GenerateRandom(PRIVSLOT(slot)->session, buffer, length);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GENERATE_RANDOM, rv);
    return -1;
  }
  return 0;
}

int PKCS11_format_token(PKCS11_SLOT *slot, const char *adminPin, unsigned long adminPinLength,
                        const char *userPin, unsigned long userPinLength, const char *label,
                        unsigned long labelLength) {
  const CK_SLOT_ID id = PRIVSLOT(slot)->slotId;
  // Every session on the slot is closed before formatting, including sessions not opened through
  // this slot record.
  CK_RV rv = SLOT_FUNCS(slot)->C_CloseAllSessions(id);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_FORMAT_TOKEN, rv);
    return -1;
  }
  // The slot's session and its login are gone, whatever the format does.
  pkcs11_drop_caches(slot->token);
  PRIVSLOT(slot)->sessionOpen = 0;
  PRIVSLOT(slot)->userLoggedIn = 0;
  // Fields not set below stay zero from the memset.
  QX_INIT_PARAMETERS params;
  memset(&params, 0, sizeof(params));
  params.ulSizeofThisStructure = QX_INIT_PARAMETERS_SIZE;
  params.pAdminPin = pin_ptr(adminPin);
  params.ulAdminPinLen = adminPinLength;
  params.pUserPin = pin_ptr(userPin);
  params.ulUserPinLen = userPinLength;
  // The PIN policy is fixed here: both PINs need at least 6 characters and allow 10 retries,
  // whatever the caller passes.
  params.ulChangeUserPinPolicy = 2;
  params.ulMinAdminPinLen = 6;
  params.ulMinUserPinLen = 6;
  params.ulMaxAdminRetryCount = 10;
  params.ulMaxUserRetryCount = 10;
  // The label is not measured; labelLength is taken as given, so it need not end in a zero byte.
  params.pTokenLabel = pin_ptr(label);
  params.ulLabelLen = labelLength;
  // The admin PIN goes both as the call's own PIN argument and inside the parameter block.
  rv = SLOT_EXT_FUNCS(slot)->C_EX_InitToken(id, pin_ptr(adminPin), adminPinLength, &params);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_FORMAT_TOKEN, rv);
    return -1;
  }
  return 0;
}

// length is passed straight through as an in/out pointer, so what it holds after the call is what
// the module wrote; a failure only records the error and returns -1.
int PKCS11_get_journal(PKCS11_SLOT *slot, unsigned char *buffer, unsigned long *length) {
  CK_RV rv = SLOT_EXT_FUNCS(slot)->C_EX_GetJournal(PRIVSLOT(slot)->slotId, buffer, length);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GET_JOURNAL, rv);
    return -1;
  }
  return 0;
}

// Reads the maker's extended record and then the standard token record; out is written only after
// both succeed. A null out returns -1 without recording an error.
int PKCS11_get_token_info(PKCS11_SLOT *slot, PKCS11_TOKEN_INFO *out) {
  if (out == nullptr) return -1;
  QX_TOKEN_INFO_EXTENDED ext;
  CK_RV rv = read_extended_info(slot, &ext);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GET_TOKEN_INFO, rv);
    return -1;
  }
  CK_TOKEN_INFO info;
  rv = SLOT_FUNCS(slot)->C_GetTokenInfo(PRIVSLOT(slot)->slotId, &info);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GET_TOKEN_INFO, rv);
    return -1;
  }
  out->tokenType = ext.ulTokenType;
  out->extendedFlags = ext.flags;
  out->userPinRetriesLeft = ext.ulUserRetryCountLeft;
  out->hardwareMajor = info.hardwareVersion.major;
  // The version word comes from the extended record's microcode number, while the hardware major
  // number comes from the standard record.
  out->versionWord = ext.ulMicrocodeNumber;
  return 0;
}

// Finds the token-features object by class and feature type, then reads its maker attributes
// straight into out.
int PKCS11_get_hw_attrs(PKCS11_SLOT *slot, PKCS11_HW_ATTRIBUTES *out) {
  CK_OBJECT_CLASS hwClass = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE hwType = CKH_QX_TOKEN_FEATURES;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &hwClass, sizeof(hwClass)},
                           {CKA_HW_FEATURE_TYPE, &hwType, sizeof(hwType)}};
  CK_OBJECT_HANDLE object = 0;
  bool found = false;
  // The callback keeps the first handle and returns 1 to stop the search there.
  if (pkcs11_find_each(slot, PKCS11_F_PKCS11_GET_HW_ATTRS, search, [&](CK_OBJECT_HANDLE o) {
        object = o;
        found = true;
        return 1;
      }) != 0)
    return -1;
  // No matching object gives -1 without any error record, unlike a failed search.
  if (!found) return -1;

  // Each template entry points at an out field with that field's own size, so the module fills out
  // in place and no copying follows.
  CK_ATTRIBUTE attrs[] = {
      {CKA_QX_SM_TYPE, &out->smType, sizeof(out->smType)},
      {CKA_QX_FEATURE_3, &out->attribute80003003, sizeof(out->attribute80003003)},
      {CKA_QX_INTERFACES, &out->interfaces, sizeof(out->interfaces)},
      {CKA_QX_BIO, &out->bio, sizeof(out->bio)},
      {CKA_QX_SM, &out->sm, sizeof(out->sm)},
      {CKA_QX_EXTERNAL_AUTH, &out->externalAuth, sizeof(out->externalAuth)},
      {CKA_QX_CUSTOM_PIN, &out->customPin, sizeof(out->customPin)},
      {CKA_QX_FEATURE_8, &out->attribute80003008, sizeof(out->attribute80003008)},
      {CKA_QX_FEATURE_9, &out->attribute80003009, sizeof(out->attribute80003009)},
  };
  CK_RV rv = SLOT_FUNCS(slot)->C_GetAttributeValue(PRIVSLOT(slot)->session, object, attrs,
                                                   sizeof(attrs) / sizeof(attrs[0]));
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GET_HW_ATTRS, rv);
    return -1;
  }
  return 0;
}

// Bits are only ORed into out and never cleared here, so its six sets must start at zero for the
// result to describe this token alone.
int PKCS11_get_token_supported_mechanisms(PKCS11_SLOT *slot,
                                          PKCS11_TOKEN_SUPPORTED_MECHANISMS *out) {
  CK_FUNCTION_LIST_PTR f = SLOT_FUNCS(slot);
  const CK_SLOT_ID id = PRIVSLOT(slot)->slotId;
  CK_ULONG count = 0;
  // Standard two-step query: a null list asks only for the count.
  CK_RV rv = f->C_GetMechanismList(id, nullptr, &count);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GET_MECHANISMS, rv);
    return -1;
  }
  // At least one element is allocated, because malloc(0) may return null and would then be taken
  // for an out-of-memory failure.
  std::unique_ptr<CK_MECHANISM_TYPE, FreeDeleter> list(static_cast<CK_MECHANISM_TYPE *>(
      malloc((count > 0 ? count : 1) * sizeof(CK_MECHANISM_TYPE))));
  if (!list) {
    PKCS11err(PKCS11_F_PKCS11_GET_MECHANISMS, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  // count is passed again as the buffer size and updated to the number written; if the list grew
  // between the calls, the module's error is returned as -1.
  rv = f->C_GetMechanismList(id, list.get(), &count);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GET_MECHANISMS, rv);
    return -1;
  }

  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_MECHANISM_TYPE mech = list.get()[i];
    const MechanismBit *entry = nullptr;
    // The scan has no early exit, so if the table held a mechanism twice, the later entry would
    // win.
    for (const MechanismBit &m : kMechanismBits)
      if (m.mechanism == mech) entry = &m;
    // Mechanisms missing from the table are skipped without querying their info.
    if (entry == nullptr) continue;

    CK_MECHANISM_INFO info;
    rv = f->C_GetMechanismInfo(id, mech, &info);
    if (rv != CKR_OK) {
      CKRerr(PKCS11_F_PKCS11_GET_MECHANISMS, rv);
      return -1;
    }
    const bool hw = (info.flags & CKF_HW) != 0;
    unsigned long *set = nullptr, *hwSet = nullptr;
    // Every mechanism sets its bit in the plain set, and also in the hardware set when CKF_HW is
    // present.
    switch (entry->set) {
      case MechSet::Cipher:
        set = &out->ciphers;
        hwSet = &out->hwCiphers;
        break;
      case MechSet::Hash:
        set = &out->hashes;
        hwSet = &out->hwHashes;
        break;
      case MechSet::Key:
        set = &out->keyAlgorithms;
        hwSet = &out->hwKeyAlgorithms;
        break;
    }
    *set |= entry->bit;
    if (hw) *hwSet |= entry->bit;

    // RSA key sizes are reported only when PKCS#1 RSA can sign. A size between listed steps, such
    // as 1100, matches nothing in kRsaSizes and sets no bit.
    if (mech == CKM_RSA_PKCS && (info.flags & CKF_SIGN)) {
      // No size above 2048 gives a bit; stopping there also keeps a huge maximum from wrapping.
      for (CK_ULONG size = info.ulMinKeySize; size <= info.ulMaxKeySize && size <= 2048;
           size += 256) {
        for (const RsaSizeBit &s : kRsaSizes) {
          if (s.bits != size) continue;
          out->keyAlgorithms |= s.bit;
          if (hw) out->hwKeyAlgorithms |= s.bit;
        }
      }
    }
  }
  return 0;
}

// Accepts only the four key-algorithm codes and copies the code unchanged into algorithm,
// returning 1; any other code returns 0 and leaves algorithm untouched.
int keyAlgorithmFromULong(unsigned long code, int *algorithm) {
  switch (code) {
    case PKCS11_KEY_ALG_GOST2001:
    case PKCS11_KEY_ALG_GOST2012_256:
    case PKCS11_KEY_ALG_GOST2012_512:
    case PKCS11_KEY_ALG_RSA: *algorithm = static_cast<int>(code); return 1;
    default: return 0;
  }
}

}  // extern "C"
