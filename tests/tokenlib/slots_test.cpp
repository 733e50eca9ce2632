// Slots and tokens, slot events, sessions, login and the session check.
#include <openssl/crypto.h>

#include "tokenlib_test_util.h"

using namespace tokenlib_test;
using qxemu::Profile;

namespace {

class TokenLibSlots : public TokenLibTest {};

// Slot 1 stays empty, the token in slot 2 is marked unrecognised and slot 3 holds a Foreign token,
// so the listing shows which slots get a token record.
TEST_F(TokenLibSlots, EnumerationReadsEverySlotAndItsToken) {
  state_.setSlotDescription(0, "Reader zero");
  qxemu::Token sorna = state_.addToken(Profile::Sorna, 0u);
  sorna.setLabel("My token");
  sorna.setSerial("0000001F");
  state_.addToken(Profile::Trel, 2u).setUnrecognized(true);
  state_.addToken(Profile::Foreign, 3u);

  ASSERT_NE(nullptr, slot(0));
  // After slot(0) has been asked for, slots_ and slotCount_ must describe all four slots, not just
  // the three with tokens.
  ASSERT_EQ(4u, slotCount_);
  EXPECT_TRUE(noErrors());
  // Records come in slot-id order: record i carries id i.
  for (unsigned i = 0; i < slotCount_; ++i) EXPECT_EQ(i, PKCS11_get_slotid_from_slot(&slots_[i]));
  EXPECT_EQ("Reader zero", str(slots_[0].description));
  EXPECT_EQ(1, slots_[0].removable);

  PKCS11_TOKEN *t = slots_[0].token;
  ASSERT_NE(nullptr, t);
  EXPECT_EQ("My token", str(t->label));
  EXPECT_EQ(PKCS11_MAKER_MANUFACTURER, str(t->manufacturer));
  EXPECT_EQ("Velmora SORNA", str(t->model));
  EXPECT_EQ("0000001F", str(t->serialNumber));
  EXPECT_EQ(1, t->tokenInitialized);
  EXPECT_EQ(1, t->loginRequired);
  EXPECT_EQ(1, t->userPinInitialized);
  EXPECT_EQ(0, t->userPinLocked);
  // The token points back through its private data to the slot holding it, and both caches start
  // unread at -1.
  EXPECT_EQ(t, t->privateData->slot->token);
  EXPECT_EQ(-1, t->privateData->keyCount);
  EXPECT_EQ(-1, t->privateData->certCount);

  EXPECT_EQ(nullptr, slots_[1].token);  // empty slot
  EXPECT_EQ(nullptr, slots_[2].token);  // token not recognised
  ASSERT_NE(nullptr, slots_[3].token);
  // A Foreign token is read and listed, but its manufacturer is not PKCS11_MAKER_MANUFACTURER.
  EXPECT_NE(PKCS11_MAKER_MANUFACTURER, str(slots_[3].token->manufacturer));
}

// With 10 tries left no flag is set, 9 sets only count-low, 1 sets count-low and final-try, and 0
// clears both and sets locked; the SO rows show 1 giving low and final and 0 giving locked alone.
TEST_F(TokenLibSlots, TokenFlagsFollowTheCounters) {
  struct Case {
    CK_ULONG userLeft, soLeft;
    unsigned char userLow, userFinal, userLocked, soLow, soFinal, soLocked;
  } cases[] = {
      {10, 10, 0, 0, 0, 0, 0, 0}, {9, 10, 1, 0, 0, 0, 0, 0}, {1, 10, 1, 1, 0, 0, 0, 0},
      {0, 10, 0, 0, 1, 0, 0, 0},  {10, 1, 0, 0, 0, 1, 1, 0}, {10, 0, 0, 0, 0, 0, 0, 1},
  };
  qxemu::Token tok = state_.addToken(Profile::Sorna, 0u);
  for (const Case &c : cases) {
    tok.setUserRetries(c.userLeft);
    tok.setSoRetries(c.soLeft);
    // The counters are taken when the token is read, so the slots are listed again after each
    // change.
    reenumerate();
    PKCS11_TOKEN *t = token(0);
    ASSERT_NE(nullptr, t);
    SCOPED_TRACE(testing::Message() << "user " << c.userLeft << " so " << c.soLeft);
    EXPECT_EQ(c.userLow, t->userPinCountLow);
    EXPECT_EQ(c.userFinal, t->userPinFinalTry);
    EXPECT_EQ(c.userLocked, t->userPinLocked);
    EXPECT_EQ(c.soLow, t->soPinCountLow);
    EXPECT_EQ(c.soFinal, t->soPinFinalTry);
    EXPECT_EQ(c.soLocked, t->soPinLocked);
  }
}

// A failed C_GetSlotList or C_GetSlotInfo fails the whole listing with the module's code as
// reason, CKR_GENERAL_ERROR giving 5 and CKR_SLOT_ID_INVALID giving 3, under PKCS11_enum_slots.
TEST_F(TokenLibSlots, EnumerationRefusals) {
  state_.addToken(Profile::Sorna, 0u);
  struct Case {
    const char *function;
    CK_RV rv;
    int reason;
    const char *text;
  } cases[] = {
      {"C_GetSlotList", CKR_GENERAL_ERROR, 5, "PKCS11_enum_slots"},
      {"C_GetSlotInfo", CKR_SLOT_ID_INVALID, 3, "PKCS11_enum_slots"},
  };
  for (const Case &c : cases) {
    state_.injectFault(fault(c.function, c.rv));
    PKCS11_SLOT *slots = nullptr;
    unsigned count = 0;
    EXPECT_EQ(-1, PKCS11_enumerate_slots(ctx(), &slots, &count)) << c.function;
    EXPECT_TRUE(onlyError(c.reason, c.text)) << c.function;
    // Cleared per case, so the second case meets only its own fault.
    state_.clearFaults();
  }
}

// A token that cannot be read (damaged, pulled as it was asked) is left out
// like a slot without one, hides no other, tells its failure when asked, and
// is read again at the next look for changed slots.
TEST_F(TokenLibSlots, TokenThatCannotBeReadIsLeftOutAndToldWhenAsked) {
  state_.addToken(Profile::Sorna, 0u);
  const qxemu::Token second = state_.addToken(Profile::Trel, 1u);
  for (const CK_RV rv :
       {CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED, CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED}) {
    SCOPED_TRACE(testing::Message() << "rv 0x" << std::hex << rv);
    // Passing false keeps the fault until it is cleared, unlike those made by fault(), and the
    // slot field confines it to the Trel token in slot 1.
    qxemu::Fault unreadable("C_GetTokenInfo", rv, false);
    unreadable.slot = 1;
    state_.injectFault(unreadable);
    PKCS11_SLOT *slots = nullptr;
    unsigned count = 0;
    // The listing still succeeds with nothing queued: the unreadable token only leaves its slot
    // without a record.
    ASSERT_EQ(0, PKCS11_enumerate_slots(ctx(), &slots, &count));
    EXPECT_TRUE(noErrors());
    ASSERT_EQ(4u, count);
    ASSERT_NE(nullptr, slots[0].token);
    // PKCS11_check_token_read gives 0 for a read token and for an empty slot, and -1 only for the
    // slot whose token failed, queuing that failure as pkcs11_map_error renders it.
    EXPECT_EQ(0, PKCS11_check_token_read(&slots[0]));
    EXPECT_EQ(nullptr, slots[1].token);
    EXPECT_EQ(0, PKCS11_check_token_read(&slots[2]));  // an empty slot
    EXPECT_EQ(-1, PKCS11_check_token_read(&slots[1]));
    EXPECT_TRUE(onlyError(pkcs11_map_error(rv), "PKCS11_check_token"));
    PKCS11_release_all_slots(ctx(), slots, count);

    // Read again at each look until it reads.
    for (const bool readable : {false, true}) {
      if (readable) state_.clearFaults();
      PKCS11_SLOT *fresh = nullptr;
      unsigned changed = 0;
      ASSERT_EQ(0, PKCS11_enumerate_changed_slots(ctx(), &fresh, &changed));
      ASSERT_EQ(1u, changed);
      EXPECT_EQ(1u, PKCS11_get_slotid_from_slot(&fresh[0]));
      EXPECT_EQ(readable, fresh[0].token != nullptr);
      if (readable) {
        EXPECT_EQ(second.serial(), str(fresh[0].token->serialNumber));
      }
      EXPECT_EQ(readable ? 0 : -1, PKCS11_check_token_read(&fresh[0]));
      drainErrors();
      PKCS11_release_all_slots(ctx(), fresh, changed);
    }
    // Once read, the slot loses its mark and a further look lists nothing.
    PKCS11_SLOT *none = nullptr;
    unsigned changed = 0;
    ASSERT_EQ(0, PKCS11_enumerate_changed_slots(ctx(), &none, &changed));
    EXPECT_EQ(0u, changed);
  }
}

class TokenLibNoSlots : public TokenLibTest {
 protected:
  // Built with no slots at all.
  TokenLibNoSlots() : TokenLibTest(0) {}
};

TEST_F(TokenLibNoSlots, EnumerationGivesNothing) {
  // Both outputs start with values the call must replace, since its result is handed to release as
  // it stands.
  PKCS11_SLOT *slots = reinterpret_cast<PKCS11_SLOT *>(1);
  unsigned count = 7;
  ASSERT_EQ(0, PKCS11_enumerate_slots(ctx(), &slots, &count));
  EXPECT_EQ(0u, count);
  PKCS11_release_all_slots(ctx(), slots, count);
}

// Slot events: each case changes the slots after the module started, then asks
// which slots changed.
class TokenLibSlotEvents : public TokenLibTest {
 protected:
  // One changed slot as seen: its id, and the serial of its token, or none when the slot came back
  // without one.
  struct Seen {
    CK_SLOT_ID id;
    std::optional<std::string> serial;  // the token now in the slot
  };

  // Runs one look for changed slots and copies ids and serials out before releasing the records;
  // an empty look must also hand back a null array.
  std::vector<Seen> changed() {
    PKCS11_SLOT *records = nullptr;
    unsigned count = 0;
    EXPECT_EQ(0, PKCS11_enumerate_changed_slots(ctx(), &records, &count));
    std::vector<Seen> out;
    for (unsigned i = 0; i < count; ++i) {
      std::optional<std::string> serial;
      if (records[i].token != nullptr) serial = str(records[i].token->serialNumber);
      out.push_back({PKCS11_get_slotid_from_slot(&records[i]), serial});
    }
    if (count == 0) {
      EXPECT_EQ(nullptr, records);
    }
    PKCS11_release_all_slots(ctx(), records, count);
    return out;
  }
};

TEST_F(TokenLibSlotEvents, InsertRemoveReplaceAndSecondSlot) {
  qxemu::Token first = state_.addToken(Profile::Sorna, 0u);
  qxemu::Token second = state_.addToken(Profile::Trel, std::nullopt);
  qxemu::Token third = state_.addToken(Profile::SornaSc, std::nullopt);
  // The module is started before any change, so the starting placement reports no events; second
  // and third begin outside every slot.
  ctx();
  EXPECT_TRUE(changed().empty());

  // A token in a second slot.
  state_.insert(second.name(), 1);
  std::vector<Seen> seen = changed();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(1u, seen[0].id);
  EXPECT_EQ(second.serial(), seen[0].serial.value_or(""));
  EXPECT_TRUE(changed().empty());  // each change is seen once

  // Removal.
  state_.remove(0);
  seen = changed();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(0u, seen[0].id);
  EXPECT_FALSE(seen[0].serial.has_value());

  // Replacement, and a change in two slots at once (in slot order).
  state_.insert(third.name(), 0);
  state_.remove(1);
  state_.insert(first.name(), 1);
  seen = changed();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(0u, seen[0].id);
  EXPECT_EQ(third.serial(), seen[0].serial.value_or(""));
  EXPECT_EQ(1u, seen[1].id);
  EXPECT_EQ(first.serial(), seen[1].serial.value_or(""));
}

TEST_F(TokenLibSlotEvents, RepeatedAndOutOfRangeIdsGiveOneRecord) {
  state_.addToken(Profile::Sorna, 2u);
  ctx();
  // Repeated events for slot 2 and one for id 17, past the last slot, give a single record for
  // slot 2 with its token.
  state_.fakeSlotEvent(2, 3);
  state_.fakeSlotEvent(17, 1);
  std::vector<Seen> seen = changed();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(2u, seen[0].id);
  EXPECT_TRUE(seen[0].serial.has_value());
}

// The module hands an event out once: a look that fails while reading one
// changed slot leaves every drained event for the next look.
TEST_F(TokenLibSlotEvents, EventsOfAFailedLookAreReportedByTheNext) {
  qxemu::Token first = state_.addToken(Profile::Sorna, 0u);
  state_.addToken(Profile::Trel, 1u);
  ctx();
  state_.remove(1);
  state_.fakeSlotEvent(0);
  // The C_GetSlotInfo fault on slot 0 breaks the look after events for both slots were drained;
  // the next look must still report both, slot 0 with its token and slot 1 empty, and the look
  // after that nothing.
  qxemu::Fault broken = fault("C_GetSlotInfo", CKR_DEVICE_ERROR);
  broken.slot = 0;
  state_.injectFault(broken);
  PKCS11_SLOT *records = nullptr;
  unsigned count = 0;
  EXPECT_EQ(-1, PKCS11_enumerate_changed_slots(ctx(), &records, &count));
  EXPECT_TRUE(onlyError(0x30, "PKCS11_enum_slots"));

  const std::vector<Seen> seen = changed();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(0u, seen[0].id);
  EXPECT_EQ(first.serial(), seen[0].serial.value_or(""));
  EXPECT_EQ(1u, seen[1].id);
  EXPECT_FALSE(seen[1].serial.has_value());
  EXPECT_TRUE(changed().empty());
}

TEST_F(TokenLibSlotEvents, PollRefusal) {
  ctx();
  // A refused C_WaitForSlotEvent fails the look with CKR_DEVICE_REMOVED, 0x32, under
  // PKCS11_wait_for_slot_event.
  state_.injectFault(fault("C_WaitForSlotEvent", CKR_DEVICE_REMOVED));
  PKCS11_SLOT *records = nullptr;
  unsigned count = 0;
  EXPECT_EQ(-1, PKCS11_enumerate_changed_slots(ctx(), &records, &count));
  EXPECT_TRUE(onlyError(0x32, "PKCS11_wait_for_slot_event"));
}

TEST_F(TokenLibSlots, SwapKeepsEachTokenPointingAtItsRecord) {
  state_.addToken(Profile::Sorna, 0u);
  PKCS11_SLOT *withToken = slot(0);
  PKCS11_SLOT *without = slot(1);
  PKCS11_TOKEN *t = withToken->token;
  ASSERT_NE(nullptr, t);
  // The swap exchanges the records' contents, ids included, and points the token's back link at
  // the record that now holds it.
  PKCS11_swap_slots(withToken, without);
  EXPECT_EQ(nullptr, withToken->token);
  EXPECT_EQ(1u, PKCS11_get_slotid_from_slot(withToken));
  EXPECT_EQ(t, without->token);
  EXPECT_EQ(without, t->privateData->slot);
  EXPECT_EQ(0u, PKCS11_get_slotid_from_slot(without));
}

TEST_F(TokenLibSlots, ReleaseClosesTheSessionsOfAPresentTokenOnly) {
  state_.addToken(Profile::Sorna, 0u);
  state_.addToken(Profile::Trel, 1u);
  ASSERT_EQ(0, PKCS11_login(slot(0), 0, qxemu::kFactoryUserPin));
  // Slot 0 is logged in and slot 1 has a session, but slot 1's token is pulled before release.
  ASSERT_EQ(0, PKCS11_open_session(slot(1)));
  state_.remove(1);
  state_.enableTrace();
  PKCS11_release_slot(ctx(), slot(0));
  PKCS11_release_slot(ctx(), slot(1));
  // One C_CloseAllSessions, for slot 0 alone: release makes no module call for the slot whose
  // token is gone.
  const std::vector<qxemu::TraceRecord> closed = state_.trace("C_CloseAllSessions");
  ASSERT_EQ(1u, closed.size());
  // 99 is no slot's id, so a record without a slot fails the check.
  EXPECT_EQ(0u, closed[0].slot.value_or(99));
  EXPECT_EQ(nullptr, slots_[0].token);
  EXPECT_EQ(nullptr, slots_[0].privateData);
}

// A token record is re-read in place, and replaced only by one read in full:
// a device keeps pointing at a whole record whatever the token answers.
TEST_F(TokenLibSlots, ReloadReplacesTheRecordOnlyByOneReadInFull) {
  // Reload reads into the same record: the pointer and back link stay, the label updates and the
  // key cache resets to -1; a read failing through a fault or removal returns -1 with one error
  // and leaves the old record and label.
  qxemu::Token sorna = state_.addToken(Profile::Sorna, 0u);
  PKCS11_TOKEN *t = token(0);
  sorna.setLabel("renamed");
  ASSERT_EQ(0, PKCS11_reload_token(slot(0)));
  EXPECT_EQ(t, slot(0)->token);
  EXPECT_EQ("renamed", str(t->label));
  EXPECT_EQ(slot(0), t->privateData->slot);
  EXPECT_EQ(-1, t->privateData->keyCount);
  EXPECT_TRUE(noErrors());

  sorna.setLabel("not seen");
  state_.injectFault(fault("C_GetTokenInfo", CKR_DEVICE_ERROR));
  EXPECT_EQ(-1, PKCS11_reload_token(slot(0)));
  EXPECT_EQ(1u, drainErrors().size());
  state_.remove(0);
  EXPECT_EQ(-1, PKCS11_reload_token(slot(0)));
  EXPECT_EQ(1u, drainErrors().size());
  ASSERT_EQ(t, slot(0)->token);
  EXPECT_EQ("renamed", str(t->label));
  EXPECT_EQ("Velmora SORNA", str(t->model));
}

class TokenLibLogin : public TokenLibTest {
 protected:
  void SetUp() override {
    tok_ = state_.addToken(Profile::Sorna, 0u);
    s_ = slot(0);
  }
  // The slot's private data, read directly to check the login and session flags.
  PKCS11_slot_private *priv() { return s_->privateData; }
  // Gives the token a read key cache, to see whether a step drops it.
  void fillKeyCache() {
    PKCS11_KEY *keys = nullptr;
    unsigned count = 0;
    ASSERT_EQ(0, PKCS11_enumerate_keys(s_->token, &keys, &count));
    ASSERT_GE(s_->token->privateData->keyCount, 0);
  }
  // Empty until SetUp fills it with the token in slot 0.
  std::optional<qxemu::Token> tok_;
  PKCS11_SLOT *s_ = nullptr;
};

// Login and logout each drop a filled key cache, since which keys show depends on the login, and
// neither closes the session.
TEST_F(TokenLibLogin, UserLoginAndLogout) {
  fillKeyCache();
  ASSERT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  EXPECT_EQ(1, priv()->userLoggedIn);
  EXPECT_EQ(1, priv()->sessionOpen);
  EXPECT_EQ(-1, s_->token->privateData->keyCount);
  EXPECT_EQ(0, PKCS11_check_session(s_));

  fillKeyCache();
  ASSERT_EQ(0, PKCS11_logout(s_));
  EXPECT_EQ(0, priv()->userLoggedIn);
  EXPECT_EQ(1, priv()->sessionOpen);
  EXPECT_EQ(-1, s_->token->privateData->keyCount);
  EXPECT_EQ(0, PKCS11_check_session(s_));
  EXPECT_TRUE(noErrors());
}

// A wrong or null PIN gives reason 0xA0 and a PIN with no tries left 0xA4; the login flag stays 0
// in each case.
TEST_F(TokenLibLogin, RefusedLogins) {
  struct Case {
    const char *name;
    CK_ULONG userRetries;
    const char *pin;
    int reason;
  } cases[] = {
      {"wrong PIN", 10, "00000000", 0xA0},
      {"no PIN", 10, nullptr, 0xA0},
      {"locked PIN", 0, qxemu::kFactoryUserPin, 0xA4},
  };
  for (const Case &c : cases) {
    tok_->setUserRetries(c.userRetries);
    EXPECT_EQ(-1, PKCS11_login(s_, 0, c.pin)) << c.name;
    EXPECT_TRUE(onlyError(c.reason, "PKCS11_login")) << c.name;
    EXPECT_EQ(0, priv()->userLoggedIn) << c.name;
  }
}

// A PIN-pad token takes the PIN on its own keypad when none is given.
TEST_F(TokenLibSlots, LoginOnTheKeypad) {
  qxemu::Token pad = state_.addToken(Profile::Dakel2, 0u);
  PKCS11_SLOT *s = slot(0);
  // The pad script is what is typed on the keypad once login is called with a null PIN; cancelling
  // gives 0x50, and a wrong typed PIN the same 0xA0 as a wrong given one.
  pad.setPadScript({qxemu::PadAction::enter(qxemu::kFactoryUserPin)});
  ASSERT_EQ(0, PKCS11_login(s, 0, nullptr));
  EXPECT_EQ(1, s->privateData->userLoggedIn);
  EXPECT_EQ(0, PKCS11_check_session(s));

  struct Case {
    const char *name;
    qxemu::PadAction action;
    int reason;
  } cases[] = {
      {"cancelled", qxemu::PadAction::cancel(), 0x50},
      {"wrong PIN typed", qxemu::PadAction::enter("00000000"), 0xA0},
  };
  for (const Case &c : cases) {
    pad.setPadScript({c.action});
    EXPECT_EQ(-1, PKCS11_login(s, 0, nullptr)) << c.name;
    EXPECT_TRUE(onlyError(c.reason, "PKCS11_login")) << c.name;
    EXPECT_EQ(0, s->privateData->userLoggedIn) << c.name;
  }
}

TEST_F(TokenLibLogin, WrongPinErrorText) {
  ASSERT_EQ(-1, PKCS11_login(s_, 0, "12345678"));
  const char *func = nullptr;
  unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  // The full string carries the library name and the reason text as colon-separated fields.
  EXPECT_NE(nullptr, strstr(text, ":PKCS11 library:")) << text;
  EXPECT_NE(nullptr, strstr(text, ":PIN incorrect")) << text;
  EXPECT_STREQ("PKCS11_login", func);
}

TEST_F(TokenLibLogin, LoginWhileLoggedInLogsOutFirst) {
  ASSERT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  state_.enableTrace();
  ASSERT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  std::vector<std::string> calls;
  for (const qxemu::TraceRecord &r : state_.trace())
    if (r.function == "C_Login" || r.function == "C_Logout") calls.push_back(r.function);
  // A second login on a logged-in slot sends C_Logout before C_Login, in that order, and ends
  // logged in.
  EXPECT_EQ((std::vector<std::string>{"C_Logout", "C_Login"}), calls);
  EXPECT_EQ(1, priv()->userLoggedIn);
}

TEST_F(TokenLibLogin, AlreadyLoggedInCountsAsSuccess) {
  // CKR_USER_ALREADY_LOGGED_IN from C_Login counts as success, queues nothing and sets the flag.
  state_.injectFault(fault("C_Login", CKR_USER_ALREADY_LOGGED_IN));
  EXPECT_EQ(0, PKCS11_login(s_, 0, "whatever"));
  EXPECT_EQ(1, priv()->userLoggedIn);
  EXPECT_TRUE(noErrors());
}

// Without a login, logout makes no module call, with or without an open session.
TEST_F(TokenLibLogin, LogoutWhenLoggedOutDoesNotCallTheModule) {
  state_.enableTrace();
  EXPECT_EQ(0, PKCS11_logout(s_));
  EXPECT_TRUE(state_.trace("C_Logout").empty());
  ASSERT_EQ(0, PKCS11_open_session(s_));
  EXPECT_EQ(0, PKCS11_logout(s_));
  EXPECT_TRUE(state_.trace("C_Logout").empty());
}

// A refused C_Logout returns -1 with reason 0x30 and leaves userLoggedIn at 1.
TEST_F(TokenLibLogin, LogoutRefusalKeepsTheFlag) {
  ASSERT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  state_.injectFault(fault("C_Logout", CKR_DEVICE_ERROR));
  EXPECT_EQ(-1, PKCS11_logout(s_));
  EXPECT_TRUE(onlyError(0x30, "PKCS11_logout"));
  EXPECT_EQ(1, priv()->userLoggedIn);
}

// Reopening gives a new handle, keeps the login flag and drops the key cache; a refused
// C_OpenSession, CKR_SESSION_COUNT (0xB1), leaves sessionOpen at 0.
TEST_F(TokenLibLogin, ReopeningTheSessionKeepsTheLoginFlagAndDropsCaches) {
  ASSERT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  fillKeyCache();
  const CK_SESSION_HANDLE before = priv()->session;
  ASSERT_EQ(0, PKCS11_open_session(s_));
  EXPECT_NE(before, priv()->session);
  EXPECT_EQ(1, priv()->userLoggedIn);
  EXPECT_EQ(-1, s_->token->privateData->keyCount);

  state_.injectFault(fault("C_OpenSession", CKR_SESSION_COUNT));
  EXPECT_EQ(-1, PKCS11_open_session(s_));
  EXPECT_TRUE(onlyError(0xB1, "PKCS11_open_session"));
  EXPECT_EQ(0, priv()->sessionOpen);
}

// Ways a session or its user login is lost; the check notices each.
TEST_F(TokenLibLogin, SessionCheckNoticesLostLogins) {
  // Each pass lists the slots again and logs in afresh: as security officer, then with the token
  // pulled and reinserted, then with the token ending the login itself; the check returns -1 each
  // time and, except after reinsertion, clears userLoggedIn.
  enum How { SecurityOfficer, Reinserted, BehindItsBack };
  for (How how : {SecurityOfficer, Reinserted, BehindItsBack}) {
    SCOPED_TRACE(how);
    reenumerate();
    s_ = slot(0);
    ASSERT_EQ(0,
              PKCS11_login(s_, how == SecurityOfficer,
                           how == SecurityOfficer ? qxemu::kFactorySoPin : qxemu::kFactoryUserPin));
    if (how == Reinserted) {
      const std::optional<std::string> name = state_.remove(0);
      state_.insert(*name, 0);
    } else if (how == BehindItsBack) {
      tok_->logoutBehindItsBack();
    }
    EXPECT_EQ(-1, PKCS11_check_session(s_));
    drainErrors();
    if (how != Reinserted) {
      EXPECT_EQ(0, priv()->userLoggedIn);
    }
  }
}

TEST_F(TokenLibLogin, SessionCheckReportsADeadSession) {
  ASSERT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  // A dead handle and a removed token both report 0xB3 under PKCS11_get_session_info.
  state_.injectFault(fault("C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID));
  EXPECT_EQ(-1, PKCS11_check_session(s_));
  EXPECT_TRUE(onlyError(0xB3, "PKCS11_get_session_info"));
}

TEST_F(TokenLibLogin, SessionCheckAfterTheTokenWasRemoved) {
  ASSERT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  state_.remove(0);
  EXPECT_EQ(-1, PKCS11_check_session(s_));
  EXPECT_TRUE(onlyError(0xB3, "PKCS11_get_session_info"));
}

// With no session open, the check returns 0 without calling C_GetSessionInfo.
TEST_F(TokenLibLogin, NoSessionNothingToCheck) {
  state_.enableTrace();
  EXPECT_EQ(0, PKCS11_check_session(s_));
  EXPECT_TRUE(state_.trace("C_GetSessionInfo").empty());
}

// The engine data copies the function list and session handle: after a reopen it keeps the old
// handle, and the caller frees it with OPENSSL_free.
TEST_F(TokenLibLogin, SessionDataForTheEngineIsACopy) {
  ASSERT_EQ(0, PKCS11_open_session(s_));
  QX_GE_SESSION_DATA *data = PKCS11_get_qx_ge_session_data(s_);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(ctx()->privateData->functions, data->functions);
  EXPECT_EQ(priv()->session, data->session);
  ASSERT_EQ(0, PKCS11_open_session(s_));
  EXPECT_NE(priv()->session, data->session);
  OPENSSL_free(data);
}

}  // namespace
