// The maker's extended entries: format, extended information, unblock,
// keypad PIN change and the journal.
#include "functions.h"

#include <cstring>

namespace qxemu::mod {

namespace {

// A null pointer is accepted only with length 0.
void checkBuf(const void* p, CK_ULONG len) {
  if (!p && len) fail(CKR_ARGUMENTS_BAD);
}

// A null pointer gives an empty string whatever the length.
std::string text(const CK_UTF8CHAR* p, CK_ULONG len) {
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace

CK_RV ExInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pAdminPin, CK_ULONG ulAdminPinLen, QX_INIT_PARAMETERS* pInitInfo) {
  CallInfo info;
  info.fn = "C_EX_InitToken";
  // The alias lets faults name this entry by its offset in the extended list.
  info.alias = "ext:16";
  info.slot = slotID;
  return guarded(info, [&](Tx& tx) {
    std::string name;
    // The token is resolved before the arguments, so a missing or unrecognized token is reported
    // before a bad argument.
    json& t = tokenAt(tx, slotID, &name);
    if (!pInitInfo) return CKR_ARGUMENTS_BAD;
    checkBuf(pAdminPin, ulAdminPinLen);
    const QX_INIT_PARAMETERS& r = *pInitInfo;
    // A record of another size is refused before any of its other fields is read.
    if (r.ulSizeofThisStructure != QX_INIT_PARAMETERS_SIZE) return CKR_ARGUMENTS_BAD;
    checkBuf(r.pAdminPin, r.ulAdminPinLen);
    checkBuf(r.pUserPin, r.ulUserPinLen);
    checkBuf(r.pTokenLabel, r.ulLabelLen);
    // A label is limited to 32 bytes.
    if (r.ulLabelLen > 32) return CKR_ARGUMENTS_BAD;
    if (state::jbool(t, "writeProtected")) return CKR_TOKEN_WRITE_PROTECTED;
    // Any open session of this process on the token blocks formatting.
    for (auto& [_, s] : proc().sessions)
      if (s.token == name) return CKR_SESSION_EXISTS;

    // New limits come from the record; zero keeps the current one.
    auto pick = [&](CK_ULONG v, const char* key, std::uint64_t dflt) { return v ? v : state::ju64(t, key, dflt); };
    // Example: ulMinUserPinLen 0 on a token with minUserPin 8 keeps 8; with neither set the result
    // is 6.
    auto minUser = pick(r.ulMinUserPinLen, "minUserPin", 6);
    auto minSo = pick(r.ulMinAdminPinLen, "minSoPin", 6);
    auto maxUser = pick(r.ulMaxUserRetryCount, "userMax", 10);
    auto maxSo = pick(r.ulMaxAdminRetryCount, "soMax", 10);
    auto maxLen = state::ju64(t, "maxPin", 32);

    // The admin PIN is verified before the new lengths are checked; a wrong one lowers soLeft and
    // ends the call.
    verifyPin(tx, name, true, pAdminPin, ulAdminPinLen);
    if (r.ulUserPinLen < minUser || r.ulUserPinLen > maxLen) return CKR_PIN_LEN_RANGE;
    // An admin PIN of length 0 keeps the current SO PIN.
    if (r.ulAdminPinLen && (r.ulAdminPinLen < minSo || r.ulAdminPinLen > maxLen)) return CKR_PIN_LEN_RANGE;

    t["label"] = text(r.pTokenLabel, r.ulLabelLen);
    t["userPin"] = state::hashPin(text(r.pUserPin, r.ulUserPinLen));
    if (r.ulAdminPinLen) t["soPin"] = state::hashPin(text(r.pAdminPin, r.ulAdminPinLen));
    t["minUserPin"] = minUser;
    t["minSoPin"] = minSo;
    t["userMax"] = maxUser;
    t["soMax"] = maxSo;
    // Both retry counters start full under the new maximums.
    t["userLeft"] = maxUser;
    t["soLeft"] = maxSo;
    t["changePolicy"] = r.ulChangeUserPinPolicy;
    t["userPinInitialized"] = true;
    t["tokenInitialized"] = true;
    t["userPinToBeChanged"] = false;
    t["soPinToBeChanged"] = false;
    state::eraseUserObjects(t);
    t["journal"] = "";
    // Every session and login on the token, in every process, ends here.
    t["formatEpoch"] = state::ju64(t, "formatEpoch") + 1;
    tx.store().objectsChanged(name);
    // Logins in this process end now; other processes lose theirs through formatEpoch.
    proc().logins.erase(name);
    return CKR_OK;
  });
}

CK_RV ExGetTokenInfoExtended(CK_SLOT_ID slotID, QX_TOKEN_INFO_EXTENDED* pInfo) {
  CallInfo info;
  info.fn = "C_EX_GetTokenInfoExtended";
  // Read-only, so the call may run without the file lock while the cache is current.
  info.lockFree = true;
  info.alias = "ext:24";
  info.slot = slotID;
  return guarded(info, [&](Tx& tx) {
    json& t = tokenAt(tx, slotID);
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    // Only a record of the expected size is filled.
    if (pInfo->ulSizeofThisStructure != QX_TOKEN_INFO_EXTENDED_SIZE) return CKR_ARGUMENTS_BAD;
    // The whole record is zeroed, then its size field is restored.
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->ulSizeofThisStructure = QX_TOKEN_INFO_EXTENDED_SIZE;
    pInfo->ulTokenType = state::ju64(t, "tokenType");
    pInfo->ulProtocolNumber = state::ju64(t, "protocol");
    pInfo->ulMicrocodeNumber = state::ju64(t, "versionWord");
    pInfo->ulOrderNumber = state::ju64(t, "order");
    pInfo->flags = state::extendedFlags(t);
    // One maxPin value serves as the maximum for both PINs.
    pInfo->ulMaxAdminPinLen = state::ju64(t, "maxPin", 32);
    pInfo->ulMinAdminPinLen = state::ju64(t, "minSoPin", 6);
    pInfo->ulMaxUserPinLen = state::ju64(t, "maxPin", 32);
    pInfo->ulMinUserPinLen = state::ju64(t, "minUserPin", 6);
    pInfo->ulMaxAdminRetryCount = state::ju64(t, "soMax", 10);
    pInfo->ulAdminRetryCountLeft = state::ju64(t, "soLeft", 10);
    pInfo->ulMaxUserRetryCount = state::ju64(t, "userMax", 10);
    pInfo->ulUserRetryCountLeft = state::ju64(t, "userLeft", 10);
    return CKR_OK;
  });
}

CK_RV ExUnblockUserPIN(CK_SESSION_HANDLE hSession) {
  CallInfo info;
  info.fn = "C_EX_UnblockUserPIN";
  info.alias = "ext:32";
  info.session = hSession;
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    // Only an SO login may unblock.
    if (loginOf(tx, s) != std::optional<CK_USER_TYPE>(CKU_SO)) return CKR_USER_NOT_LOGGED_IN;
    json& t = tx.store().token(s.token);
    if (state::jbool(t, "writeProtected")) return CKR_TOKEN_WRITE_PROTECTED;
    // The user counter is restored to its maximum, default 10. The PIN is not changed.
    t["userLeft"] = state::ju64(t, "userMax", 10);
    tx.store().tokenChanged(s.token);
    return CKR_OK;
  });
}

CK_RV ExSetLocalPIN(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldPinLen, CK_UTF8CHAR_PTR pNewPin,
                    CK_ULONG ulNewPinLen, CK_ULONG ulPinID) {
  CallInfo info;
  info.fn = "C_EX_SetLocalPIN";
  info.alias = "ext:104";
  info.slot = slotID;
  return guarded(info, [&](Tx& tx) {
    std::string name;
    json& t = tokenAt(tx, slotID, &name);
    // Only the user PIN can be changed this way.
    if (ulPinID != QX_LOCAL_PIN_USER) return CKR_ARGUMENTS_BAD;
    checkBuf(pOldPin, ulOldPinLen);
    checkBuf(pNewPin, ulNewPinLen);
    if (!state::jbool(t, "protectedPath")) return CKR_FUNCTION_NOT_SUPPORTED;
    if (state::ju64(t, "userLeft", 10) == 0) return CKR_PIN_LOCKED;
    std::string oldPin = text(pOldPin, ulOldPinLen), newPin = text(pNewPin, ulNewPinLen);
    // With both PINs null, the keypad queue supplies them; an empty queue means the user
    // cancelled.
    if (!pOldPin && !pNewPin) {
      // The user types both PINs on the token's own keypad.
      auto a = popPad(tx, name);
      if (!a) return CKR_FUNCTION_CANCELED;
      auto kind = state::jstr(*a, "kind");
      if (kind == "reject") return CKR_FUNCTION_REJECTED;
      if (kind != "enter") return CKR_FUNCTION_CANCELED;
      oldPin = state::jstr(*a, "pin");
      newPin = state::jstr(*a, "newPin");
    }
    // The new length is checked before the old PIN, so a new PIN of the wrong length costs no
    // retry.
    checkPinLength(t, false, newPin.size());
    verifyPin(tx, name, false, reinterpret_cast<const std::uint8_t*>(oldPin.data()), oldPin.size());
    t["userPin"] = state::hashPin(newPin);
    t["userPinToBeChanged"] = false;
    tx.store().tokenChanged(name);
    return CKR_OK;
  });
}

CK_RV ExGetJournal(CK_SLOT_ID slotID, CK_BYTE_PTR pJournal, CK_ULONG_PTR pulJournalSize) {
  CallInfo info;
  info.fn = "C_EX_GetJournal";
  info.lockFree = true;
  info.alias = "ext:176";
  info.slot = slotID;
  // Registers the output buffer so that a fault's output override can fill it.
  info.withOutput(pJournal, pulJournalSize);
  return guarded(info, [&](Tx& tx) {
    json& t = tokenAt(tx, slotID);
    if (!pulJournalSize) return CKR_ARGUMENTS_BAD;
    // Only tokens whose extFlags include the journal flag keep a journal.
    if (!(state::ju64(t, "extFlags") & QX_TOKEN_FLAGS_JOURNAL)) return CKR_FUNCTION_NOT_SUPPORTED;
    Bytes j = state::fromHex(state::jstr(t, "journal"));
    // A null buffer asks only for the size.
    if (!pJournal) {
      *pulJournalSize = j.size();
      return CKR_OK;
    }
    // A buffer that is too small is reported with the size it needs and no bytes copied.
    if (*pulJournalSize < j.size()) {
      *pulJournalSize = j.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    if (!j.empty()) std::memcpy(pJournal, j.data(), j.size());
    *pulJournalSize = j.size();
    return CKR_OK;
  });
}

}  // namespace qxemu::mod
