// Slots and their tokens, slot events, the slot's session and login.
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "tokenlib/tokenlib_internal.h"

namespace {

constexpr unsigned kEventSlots = 16;

void free_token_contents(PKCS11_TOKEN *token) {
  pkcs11_drop_caches(token);
  OPENSSL_free(token->label);
  OPENSSL_free(token->manufacturer);
  OPENSSL_free(token->model);
  OPENSSL_free(token->serialNumber);
  OPENSSL_free(token->privateData);
  memset(token, 0, sizeof(*token));
}

// Fills an empty token record from the token information; -1 when memory runs out.
int fill_token(PKCS11_TOKEN *token, const CK_TOKEN_INFO &info) {
  auto *priv = static_cast<PKCS11_token_private *>(pkcs11_malloc(sizeof(PKCS11_token_private)));
  token->privateData = priv;
  token->label = pkcs11_strdup(reinterpret_cast<const char *>(info.label), 32);
  token->manufacturer = pkcs11_strdup(reinterpret_cast<const char *>(info.manufacturerID), 32);
  token->model = pkcs11_strdup(reinterpret_cast<const char *>(info.model), 16);
  token->serialNumber = pkcs11_strdup(reinterpret_cast<const char *>(info.serialNumber), 16);
  if (priv == nullptr || token->label == nullptr || token->manufacturer == nullptr ||
      token->model == nullptr || token->serialNumber == nullptr) {
    return -1;
  }
  priv->keyCount = -1;
  priv->certCount = -1;

  const CK_FLAGS fl = info.flags;
  auto bit = [fl](CK_FLAGS f) -> unsigned char { return (fl & f) ? 1 : 0; };
  token->tokenInitialized = bit(CKF_TOKEN_INITIALIZED);
  token->loginRequired = bit(CKF_LOGIN_REQUIRED);
  token->protectedAuthenticationPath = bit(CKF_PROTECTED_AUTHENTICATION_PATH);
  token->userPinInitialized = bit(CKF_USER_PIN_INITIALIZED);
  token->writeProtected = bit(CKF_WRITE_PROTECTED);
  token->hasRng = bit(CKF_RNG);
  token->userPinCountLow = bit(CKF_USER_PIN_COUNT_LOW);
  token->userPinFinalTry = bit(CKF_USER_PIN_FINAL_TRY);
  token->userPinLocked = bit(CKF_USER_PIN_LOCKED);
  token->userPinToBeChanged = bit(CKF_USER_PIN_TO_BE_CHANGED);
  token->soPinCountLow = bit(CKF_SO_PIN_COUNT_LOW);
  token->soPinFinalTry = bit(CKF_SO_PIN_FINAL_TRY);
  token->soPinLocked = bit(CKF_SO_PIN_LOCKED);
  token->soPinToBeChanged = bit(CKF_SO_PIN_TO_BE_CHANGED);
  return 0;
}

// Frees a slot record's contents without asking the module anything.
void free_slot_contents(PKCS11_SLOT *slot) {
  OPENSSL_free(slot->privateData);
  OPENSSL_free(slot->description);
  OPENSSL_free(slot->manufacturer);
  if (slot->token != nullptr) {
    free_token_contents(slot->token);
    OPENSSL_free(slot->token);
  }
  memset(slot, 0, sizeof(*slot));
}

// Fills `count` zeroed records from the ids; on failure nothing is left allocated.
int init_slots(PKCS11_CTX *ctx, const CK_SLOT_ID *ids, unsigned count, PKCS11_SLOT **out) {
  auto *slots = static_cast<PKCS11_SLOT *>(pkcs11_malloc(count * sizeof(PKCS11_SLOT)));
  if (slots == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_ENUM_SLOTS, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  for (unsigned i = 0; i < count; ++i) {
    if (pkcs11_init_slot(ctx, &slots[i], ids[i]) != 0) {
      for (unsigned j = i; j-- > 0;) PKCS11_release_slot(ctx, &slots[j]);
      OPENSSL_free(slots);
      return -1;
    }
  }
  *out = slots;
  return 0;
}

CK_RV open_rw_session(PKCS11_SLOT *slot, CK_SESSION_HANDLE *session) {
  return SLOT_FUNCS(slot)->C_OpenSession(
      PRIVSLOT(slot)->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
}

// Puts a new session in place of the slot's. The new one opens first: the
// token keeps the login while the application has a session.
void replace_session(PKCS11_SLOT *slot) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  pkcs11_drop_caches(slot->token);  // key objects hold the old session
  CK_SESSION_HANDLE fresh = 0;
  const bool opened = open_rw_session(slot, &fresh) == CKR_OK;
  SLOT_FUNCS(slot)->C_CloseSession(priv->session);
  if (opened) {
    priv->session = fresh;
    return;
  }
  // The next call opens one; the login went with the last session.
  priv->sessionOpen = 0;
  priv->userLoggedIn = 0;
}

}  // namespace

extern "C" {

void pkcs11_drop_caches(PKCS11_TOKEN *token) {
  if (token == nullptr || token->privateData == nullptr) return;
  pkcs11_destroy_keys(token);
  pkcs11_destroy_certs(token);
}

int pkcs11_login_ended(PKCS11_SLOT *slot) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  if (!priv->userLoggedIn || !priv->sessionOpen) return 0;
  return qx_ge_session_logged_out(SLOT_FUNCS(slot), priv->session);
}

void pkcs11_refusal(PKCS11_SLOT *slot, int function, CK_RV rv) {
  if (rv != CKR_USER_NOT_LOGGED_IN && pkcs11_login_ended(slot)) rv = CKR_USER_NOT_LOGGED_IN;
  CKRerr(function, rv);
}

int pkcs11_end_read(PKCS11_SLOT *slot, int function, int result) {
  if (!pkcs11_login_ended(slot)) {
    ERR_clear_last_mark();
    return result;
  }
  ERR_pop_to_mark();
  CKRerr(function, CKR_USER_NOT_LOGGED_IN);
  return -1;
}

int PKCS11_enumerate_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slots, unsigned int *count) {
  CK_FUNCTION_LIST_PTR f = CTX_FUNCS(ctx);
  CK_ULONG n = 0;
  CK_RV rv = f->C_GetSlotList(CK_FALSE, nullptr, &n);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_ENUM_SLOTS, rv);
    return -1;
  }
  std::vector<CK_SLOT_ID> ids;
  if (n > 0) {
    try {
      ids.resize(n);
    } catch (const std::bad_alloc &) {
      return -1;
    }
    rv = f->C_GetSlotList(CK_FALSE, ids.data(), &n);
    if (rv != CKR_OK) {
      CKRerr(PKCS11_F_PKCS11_ENUM_SLOTS, rv);
      return -1;
    }
  }
  // Every slot is read afresh; one whose token cannot be read marks itself again.
  unsigned long &changed = PRIVCTX(ctx)->changedSlots;
  const unsigned long before = changed;
  changed = 0;
  PKCS11_SLOT *array = nullptr;
  if (n > 0 && init_slots(ctx, ids.data(), static_cast<unsigned>(n), &array) != 0) {
    changed |= before;
    return -1;
  }
  *slots = array;
  *count = static_cast<unsigned int>(n);
  return 0;
}

int pkcs11_init_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot, CK_SLOT_ID id) {
  CK_SLOT_INFO info;
  CK_RV rv = CTX_FUNCS(ctx)->C_GetSlotInfo(id, &info);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_ENUM_SLOTS, rv);
    return -1;
  }
  auto *priv = static_cast<PKCS11_slot_private *>(pkcs11_malloc(sizeof(PKCS11_slot_private)));
  char *description = pkcs11_strdup(reinterpret_cast<const char *>(info.slotDescription), 64);
  char *manufacturer = pkcs11_strdup(reinterpret_cast<const char *>(info.manufacturerID), 32);
  if (priv == nullptr || description == nullptr || manufacturer == nullptr) {
    OPENSSL_free(priv);
    OPENSSL_free(description);
    OPENSSL_free(manufacturer);
    PKCS11err(PKCS11_F_PKCS11_ENUM_SLOTS, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  priv->ctx = ctx;
  priv->slotId = id;
  slot->privateData = priv;
  slot->description = description;
  slot->manufacturer = manufacturer;
  slot->removable = (info.flags & CKF_REMOVABLE_DEVICE) ? 1 : 0;
  slot->token = nullptr;
  if (!(info.flags & CKF_TOKEN_PRESENT)) return 0;
  ERR_set_mark();
  if (pkcs11_reset_token(ctx, slot) == 0) {
    ERR_clear_last_mark();
    return 0;
  }
  if (priv->tokenReadError != CKR_OK) {
    // One token that cannot be read (damaged, pulled as it was asked) must
    // not hide the others: the slot is listed without one, its failure kept
    // for whoever asks for that token, and read again at the next look.
    ERR_pop_to_mark();
    if (id < kEventSlots) PRIVCTX(ctx)->changedSlots |= 1UL << id;
    return 0;
  }
  ERR_clear_last_mark();
  // The caller releases only the records made before this one.
  free_slot_contents(slot);
  return -1;
}

int pkcs11_reset_token(PKCS11_CTX *ctx, PKCS11_SLOT *slot) {
  const CK_SLOT_ID id = PRIVSLOT(slot)->slotId;
  CK_TOKEN_INFO info;
  CK_RV rv = CTX_FUNCS(ctx)->C_GetTokenInfo(id, &info);
  const bool absent = rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED;
  if (slot->token == nullptr && absent) return 0;  // a slot without a usable token

  PKCS11_TOKEN fresh;
  memset(&fresh, 0, sizeof(fresh));
  int result = -1;
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_CHECK_TOKEN, rv);
  } else if (fill_token(&fresh, info) != 0) {
    free_token_contents(&fresh);
    PKCS11err(PKCS11_F_PKCS11_CHECK_TOKEN, PKCS11_R_INSUFFICIENT_MEMORY);
  } else {
    result = 0;
  }

  PKCS11_TOKEN *token = slot->token;
  if (token == nullptr && rv != CKR_OK) PRIVSLOT(slot)->tokenReadError = rv;
  if (result != 0) {
    // Devices still point at the record: it keeps what was read last, and the
    // slot is read afresh at the next look for changed slots.
    if (token != nullptr) {
      pkcs11_drop_caches(token);
      if (id < kEventSlots) PRIVCTX(ctx)->changedSlots |= 1UL << id;
    }
    return -1;
  }
  if (token == nullptr) {
    token = static_cast<PKCS11_TOKEN *>(pkcs11_malloc(sizeof(PKCS11_TOKEN)));
    if (token == nullptr) {
      free_token_contents(&fresh);
      PKCS11err(PKCS11_F_PKCS11_CHECK_TOKEN, PKCS11_R_INSUFFICIENT_MEMORY);
      return -1;
    }
    slot->token = token;
  } else {
    free_token_contents(token);
  }
  *token = fresh;
  token->privateData->slot = slot;
  return 0;
}

int PKCS11_reload_token(PKCS11_SLOT *slot) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  if (priv == nullptr || slot->token == nullptr) {
    CKRerr(PKCS11_F_PKCS11_CHECK_TOKEN, CKR_TOKEN_NOT_PRESENT);
    return -1;
  }
  // The re-read keeps the record (and its address) unless a new one was read in full.
  return pkcs11_reset_token(priv->ctx, slot);
}

void PKCS11_release_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  if (priv != nullptr && slot->token != nullptr) {
    CK_FUNCTION_LIST_PTR f = CTX_FUNCS(priv->ctx);
    CK_SLOT_INFO info;
    if (f->C_GetSlotInfo(priv->slotId, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT))
      f->C_CloseAllSessions(priv->slotId);
  }
  free_slot_contents(slot);
}

void PKCS11_release_all_slots(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) PKCS11_release_slot(ctx, &slots[i]);
  OPENSSL_free(slots);
}

int PKCS11_enumerate_changed_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slots, unsigned int *count) {
  CK_FUNCTION_LIST_PTR f = CTX_FUNCS(ctx);
  // The module hands each event out once: it stays marked here until a look
  // reports it, also when this look fails.
  unsigned long &changed = PRIVCTX(ctx)->changedSlots;
  CK_SLOT_ID id;
  CK_RV rv;
  while ((rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr)) == CKR_OK) {
    if (id < kEventSlots) changed |= 1UL << id;
  }
  if (rv != CKR_NO_EVENT) {
    CKRerr(PKCS11_F_PKCS11_WAIT_FOR_SLOT_EVENT, rv);
    return -1;
  }
  CK_SLOT_ID ids[kEventSlots];
  unsigned n = 0;
  for (unsigned i = 0; i < kEventSlots; ++i)
    if (changed & (1UL << i)) ids[n++] = i;

  // A slot whose token cannot be read marks itself again.
  const unsigned long before = changed;
  changed = 0;
  PKCS11_SLOT *array = nullptr;
  if (n > 0 && init_slots(ctx, ids, n, &array) != 0) {
    changed |= before;
    return -1;
  }
  *slots = array;
  *count = n;
  return 0;
}

void PKCS11_swap_slots(PKCS11_SLOT *a, PKCS11_SLOT *b) {
  std::swap(*a, *b);
  if (a->token != nullptr && a->token->privateData != nullptr) a->token->privateData->slot = a;
  if (b->token != nullptr && b->token->privateData != nullptr) b->token->privateData->slot = b;
}

unsigned long PKCS11_get_slotid_from_slot(PKCS11_SLOT *slot) { return PRIVSLOT(slot)->slotId; }

int PKCS11_check_token_read(PKCS11_SLOT *slot) {
  const PKCS11_slot_private *priv = PRIVSLOT(slot);
  if (priv == nullptr || priv->tokenReadError == CKR_OK) return 0;
  CKRerr(PKCS11_F_PKCS11_CHECK_TOKEN, priv->tokenReadError);
  return -1;
}

int PKCS11_open_session(PKCS11_SLOT *slot) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  CK_FUNCTION_LIST_PTR f = SLOT_FUNCS(slot);
  if (priv->sessionOpen) {
    pkcs11_drop_caches(slot->token);
    f->C_CloseSession(priv->session);
    priv->sessionOpen = 0;
  }
  CK_RV rv = open_rw_session(slot, &priv->session);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_OPEN_SESSION, rv);
    return -1;
  }
  priv->sessionOpen = 1;
  return 0;
}

int pkcs11_ensure_session(PKCS11_SLOT *slot) {
  return PRIVSLOT(slot)->sessionOpen ? 0 : PKCS11_open_session(slot);
}

}  // extern "C"

int pkcs11_find_objects(PKCS11_SLOT *slot, int function, CK_ATTRIBUTE *search, CK_ULONG count,
                        int (*visit)(void *context, CK_OBJECT_HANDLE object), void *context) {
  if (pkcs11_ensure_session(slot) != 0) return -1;
  CK_FUNCTION_LIST_PTR f = SLOT_FUNCS(slot);
  const CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
  CK_RV rv = f->C_FindObjectsInit(session, search, count);
  if (rv != CKR_OK) {
    CKRerr(function, rv);
    return -1;
  }
  int result = 0;
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    rv = f->C_FindObjects(session, &object, 1, &found);
    if (rv != CKR_OK) {
      CKRerr(function, rv);
      result = -1;
      break;
    }
    if (found == 0) break;
    const int visited = visit(context, object);
    if (visited != 0) {
      result = visited < 0 ? -1 : 0;
      break;
    }
  }
  rv = f->C_FindObjectsFinal(session);
  if (rv == CKR_OK) return result;
  if (result == 0) CKRerr(function, rv);  // else the search's own failure is the one told
  // A search left open refuses every later one on the session: a second end
  // either ends it or finds it ended, else the session goes.
  rv = f->C_FindObjectsFinal(session);
  if (rv != CKR_OK && rv != CKR_OPERATION_NOT_INITIALIZED) replace_session(slot);
  return -1;
}

extern "C" {

int PKCS11_login(PKCS11_SLOT *slot, int so, const char *pin) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  pkcs11_drop_caches(slot->token);
  if (priv->userLoggedIn && PKCS11_logout(slot) != 0) return -1;
  if (pkcs11_ensure_session(slot) != 0) return -1;
  CK_RV rv = SLOT_FUNCS(slot)->C_Login(priv->session, so ? CKU_SO : CKU_USER,
                                       reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)),
                                       pin != nullptr ? strlen(pin) : 0);
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    CKRerr(PKCS11_F_PKCS11_LOGIN, rv);
    return -1;
  }
  priv->userLoggedIn = 1;
  return 0;
}

int PKCS11_logout(PKCS11_SLOT *slot) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  if (!priv->userLoggedIn) return 0;
  pkcs11_drop_caches(slot->token);
  if (!priv->sessionOpen) {
    PKCS11err(PKCS11_F_PKCS11_LOGOUT, PKCS11_R_NO_SESSION);
    return -1;
  }
  CK_RV rv = SLOT_FUNCS(slot)->C_Logout(priv->session);
  if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) {
    CKRerr(PKCS11_F_PKCS11_LOGOUT, rv);
    return -1;
  }
  priv->userLoggedIn = 0;
  return 0;
}

int PKCS11_check_session(PKCS11_SLOT *slot) {
  PKCS11_slot_private *priv = PRIVSLOT(slot);
  if (!priv->sessionOpen) return 0;
  CK_FUNCTION_LIST_PTR f = SLOT_FUNCS(slot);
  // A probe that makes the module notice a removed token or a dead session.
  f->C_DestroyObject(priv->session, ~static_cast<CK_OBJECT_HANDLE>(0));
  CK_SESSION_INFO info;
  CK_RV rv = f->C_GetSessionInfo(priv->session, &info);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_GETSESSIONINFO, rv);
    return -1;
  }
  if (priv->userLoggedIn && info.state != CKS_RW_USER_FUNCTIONS) {
    PKCS11_logout(slot);
    return -1;
  }
  return 0;
}

QX_GE_SESSION_DATA *PKCS11_get_qx_ge_session_data(PKCS11_SLOT *slot) {
  // Without a login the slot may hold no session yet: the engine needs one.
  if (pkcs11_ensure_session(slot) != 0) return nullptr;
  auto *data = static_cast<QX_GE_SESSION_DATA *>(OPENSSL_malloc(sizeof(QX_GE_SESSION_DATA)));
  if (data == nullptr) return nullptr;
  data->functions = SLOT_FUNCS(slot);
  data->session = PRIVSLOT(slot)->session;
  return data;
}

}  // extern "C"
