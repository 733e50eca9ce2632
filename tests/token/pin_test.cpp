// PIN counters, locking, the token flags that follow them, and PIN changes.
#include "loaded_module.h"

using namespace qxtest;
using qxemu::kFactorySoPin;
using qxemu::kFactoryUserPin;

namespace {

// Masks of each PIN's three counter flags, used to pick one PIN's flags out of the token flags.
constexpr CK_FLAGS kUserCounterFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoCounterFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

struct CounterCase {
  const char* name;
  CK_USER_TYPE who;
  int wrongTries;
  CK_FLAGS flagsAfter;  // counter flags of that PIN after the wrong tries
  CK_RV rightPinRv;     // a login with the right PIN afterwards
};

// No fixture: each row builds its own directory, token and module, so the counters start fresh.
class TokenPinCounters : public ::testing::TestWithParam<CounterCase> {};

TEST_P(TokenPinCounters, WrongTriesCountDownFlagAndLock) {
  const auto& c = GetParam();
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  const bool so = c.who == CKU_SO;
  const std::string right = so ? kFactorySoPin : kFactoryUserPin;
  const CK_FLAGS mask = so ? kSoCounterFlags : kUserCounterFlags;
  // The other PIN's flags must stay clear while this PIN is tried.
  const CK_FLAGS otherMask = so ? kUserCounterFlags : kSoCounterFlags;

  // Each wrong try must fail as incorrect; the streamed i names the try that did not.
  for (int i = 0; i < c.wrongTries; ++i) ASSERT_EQ(m.login(h, c.who, "99999999"), CKR_PIN_INCORRECT) << i;
  EXPECT_EQ(m.tokenInfo(0).flags & mask, c.flagsAfter);
  EXPECT_EQ(m.tokenInfo(0).flags & otherMask, 0u);
  auto ext = m.extInfo(0);
  // Retries left is 10 minus the wrong tries. For example, 9 tries leave 1, flagged COUNT_LOW and
  // FINAL_TRY; 10 tries leave 0, flagged LOCKED alone.
  EXPECT_EQ(so ? ext.ulAdminRetryCountLeft : ext.ulUserRetryCountLeft, static_cast<CK_ULONG>(10 - c.wrongTries));
  // The counter is token state: a fixture reading the files sees it too.
  EXPECT_EQ(so ? token.soRetries() : token.userRetries(), static_cast<CK_ULONG>(10 - c.wrongTries));

  // Once locked, even the right PIN gives CKR_PIN_LOCKED, and the session stays public.
  EXPECT_EQ(m.login(h, c.who, right), c.rightPinRv);
  if (c.rightPinRv == CKR_OK) {
    EXPECT_EQ(m.tokenInfo(0).flags & mask, 0u) << "a good PIN resets the counter";
    EXPECT_EQ(m.state(h), so ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS);
  } else {
    EXPECT_EQ(m.state(h), CKS_RW_PUBLIC_SESSION);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenPinCounters,
    ::testing::Values(CounterCase{"UserNone", CKU_USER, 0, 0, CKR_OK},
                      CounterCase{"UserOne", CKU_USER, 1, CKF_USER_PIN_COUNT_LOW, CKR_OK},
                      CounterCase{"UserFinalTry", CKU_USER, 9, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, CKR_OK},
                      CounterCase{"UserLocked", CKU_USER, 10, CKF_USER_PIN_LOCKED, CKR_PIN_LOCKED},
                      CounterCase{"SoOne", CKU_SO, 1, CKF_SO_PIN_COUNT_LOW, CKR_OK},
                      CounterCase{"SoFinalTry", CKU_SO, 9, CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY, CKR_OK},
                      CounterCase{"SoLocked", CKU_SO, 10, CKF_SO_PIN_LOCKED, CKR_PIN_LOCKED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenPins, LoginRulesOfOneProcess) {
  qxemu::StateDir dir;
  dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  // Passing only CKF_SERIAL_SESSION opens a read-only session.
  auto ro = m.open(0, CKF_SERIAL_SESSION);
  // An SO login is refused while a read-only session of the token exists.
  EXPECT_EQ(m.login(h, CKU_SO, kFactorySoPin), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(m.login(h, CKU_USER, kFactoryUserPin), CKR_OK);
  EXPECT_EQ(m.state(ro), CKS_RO_USER_FUNCTIONS) << "a login covers every session of the token";
  EXPECT_EQ(m.login(h, CKU_USER, kFactoryUserPin), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(m.login(h, CKU_SO, kFactorySoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  // User type 7 is neither user nor SO.
  EXPECT_EQ(m.login(h, 7, kFactoryUserPin), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(m->C_Logout(h), CKR_OK);
  EXPECT_EQ(m->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
  // A null PIN with a nonzero length is a bad argument.
  EXPECT_EQ(m->C_Login(h, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m->C_Login(h, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT) << "no PIN is a wrong PIN off the keypad";

  // Closing the last session of the token logs the process out.
  ASSERT_EQ(m.login(h, CKU_USER, kFactoryUserPin), CKR_OK);
  // Both sessions of the token are closed, so the next session opened on it starts public.
  EXPECT_EQ(m->C_CloseSession(ro), CKR_OK);
  EXPECT_EQ(m->C_CloseSession(h), CKR_OK);
  auto again = m.open(0);
  EXPECT_EQ(m.state(again), CKS_RW_PUBLIC_SESSION);
}

TEST(TokenPins, LogoutBehindItsBackShowsAsPublicState) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  ASSERT_EQ(m.login(h, CKU_USER, kFactoryUserPin), CKR_OK);
  // The login is dropped in the token's state, not through the module. The module then reports a
  // public state and accepts a fresh login instead of CKR_USER_ALREADY_LOGGED_IN.
  token.logoutBehindItsBack();
  EXPECT_EQ(m.state(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(m.login(h, CKU_USER, kFactoryUserPin), CKR_OK);
}

// userLeft is the user retry count expected after the change.
struct SetPinCase {
  const char* name;
  const char* oldPin;
  const char* newPin;
  CK_RV rv;
  CK_ULONG userLeft;
};

class TokenSetPin : public ::testing::TestWithParam<SetPinCase> {};

TEST_P(TokenSetPin, ChecksOldPinAndNewLength) {
  const auto& c = GetParam();
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  ASSERT_EQ(m.login(h, CKU_USER, kFactoryUserPin), CKR_OK);
  // Called while logged in as the user.
  EXPECT_EQ(m->C_SetPIN(h, u8(c.oldPin), std::strlen(c.oldPin), u8(c.newPin), std::strlen(c.newPin)), c.rv);
  EXPECT_EQ(token.userRetries(), c.userLeft);
  // Exactly one of the new PIN and the factory PIN holds afterwards. The not-default flag is set
  // only when the change succeeded.
  EXPECT_EQ(token.userPinIs(c.newPin), c.rv == CKR_OK);
  EXPECT_EQ(token.userPinIs(kFactoryUserPin), c.rv != CKR_OK);
  EXPECT_EQ((m.extInfo(0).flags & QX_TOKEN_FLAGS_USER_PIN_NOT_DEFAULT) != 0, c.rv == CKR_OK);
}

// A wrong old PIN costs one retry (9 left). A length error costs none and keeps the old PIN: 5
// characters is too short and 33 is too long, while 8 is accepted.
INSTANTIATE_TEST_SUITE_P(Table, TokenSetPin,
                         ::testing::Values(SetPinCase{"Changed", kFactoryUserPin, "11223344", CKR_OK, 10},
                                           SetPinCase{"WrongOld", "00000000", "11223344", CKR_PIN_INCORRECT, 9},
                                           SetPinCase{"TooShort", kFactoryUserPin, "12345", CKR_PIN_LEN_RANGE, 10},
                                           SetPinCase{"TooLong", kFactoryUserPin, "123456789012345678901234567890123",
                                                      CKR_PIN_LEN_RANGE, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenPins, AdministratorUnblocksAndSetsTheUserPin) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  // The user PIN is locked directly in the token's state.
  token.setUserRetries(0);
  LoadedModule m;
  auto h = m.open(0);
  EXPECT_EQ(m.login(h, CKU_USER, kFactoryUserPin), CKR_PIN_LOCKED);
  // Unblocking and InitPIN both need an SO login.
  EXPECT_EQ(m.x()->C_EX_UnblockUserPIN(h), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(m->C_InitPIN(h, u8("12341234"), 8), CKR_USER_NOT_LOGGED_IN);

  // The SO can still log in while the user PIN is locked.
  ASSERT_EQ(m.login(h, CKU_SO, kFactorySoPin), CKR_OK);
  EXPECT_EQ(m.state(h), CKS_RW_SO_FUNCTIONS);
  EXPECT_EQ(m.x()->C_EX_UnblockUserPIN(h), CKR_OK);
  EXPECT_EQ(m.tokenInfo(0).flags & kUserCounterFlags, 0u);
  // Unblocking clears the user counter flags but keeps the PIN.
  EXPECT_TRUE(token.userPinIs(kFactoryUserPin)) << "unblocking keeps the PIN";

  // InitPIN applies the same length check as C_SetPIN: 3 characters is refused, 8 accepted.
  EXPECT_EQ(m->C_InitPIN(h, u8("123"), 3), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(m->C_InitPIN(h, u8("12341234"), 8), CKR_OK);
  ASSERT_EQ(m->C_Logout(h), CKR_OK);
  // After a logout, the PIN set by the SO opens a user login.
  EXPECT_EQ(m.login(h, CKU_USER, "12341234"), CKR_OK);
}

}  // namespace
