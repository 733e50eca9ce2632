// The successful paths of the administrator PIN operations, the change on a
// PIN-pad token's own keypad and hot-plug as the facade reports it.
#include "FacadeTestSupport.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
typedef std::map<std::string, std::vector<unsigned long>> Changes;
const std::string kPin = qxemu::kFactoryUserPin;
const std::string kSoPin = qxemu::kFactorySoPin;
const std::string kNewPin = "11223344";
const unsigned long kId = 0;

bool loggedIn(KestrionCore& page, unsigned long id = kId) {
  return page.getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(id);
}

Changes changes(std::vector<unsigned long> connected, std::vector<unsigned long> disconnected) {
  return {{"connected", std::move(connected)}, {"disconnected", std::move(disconnected)}};
}

class FacadeAdminPins : public FacadeTest {
 protected:
  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
};

TEST_F(FacadeAdminPins, InitPinThenLoginWithTheNewPin) {
  KestrionCore& a = page();
  KestrionCore& b = page();
  a.login(kId, kPin);
  // B has no mark, so its lookup logs the token out and it may set the PIN.
  b.initPin(kId, kSoPin, kNewPin);
  EXPECT_TRUE(m_token.userPinIs(kNewPin));
  EXPECT_FALSE(loggedIn(b));
  // A's kept PIN is now wrong: its lookup drops its mark without trying it.
  const CK_ULONG tries = m_token.userRetries();
  EXPECT_EQ(errorOf([&] { a.enumerateKeys(kId, ""); }), QX_PC_PIN_CHANGED);
  EXPECT_EQ(m_token.userRetries(), tries);
  b.login(kId, kNewPin);
  EXPECT_TRUE(loggedIn(b));
  EXPECT_NO_THROW(b.enumerateKeys(kId, ""));
}

TEST_F(FacadeAdminPins, UnblockThenLoginWithTheSamePin) {
  KestrionCore& a = page();
  m_token.setUserRetries(0);
  EXPECT_EQ(errorOf([&] { a.login(kId, kPin); }), QX_PC_PIN_LOCKED);
  a.unblockUserPin(kId, kSoPin);
  EXPECT_GT(m_token.userRetries(), 0u);
  EXPECT_TRUE(m_token.userPinIs(kPin));
  // The administrator is logged out again and no mark was set.
  EXPECT_FALSE(loggedIn(a));
  a.login(kId, kPin);
  EXPECT_TRUE(loggedIn(a));
}

class FacadePinPad : public FacadeTest {
 protected:
  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Dakel2, 0u);
};

TEST_F(FacadePinPad, ChangeOnTheTokensKeypad) {
  KestrionCore& a = page();
  m_token.setPadScript({qxemu::PadAction::enter(kPin, kNewPin)});
  a.changePin(kId);
  EXPECT_TRUE(m_token.userPinIs(kNewPin));
  EXPECT_TRUE(m_token.padScript().empty());
  EXPECT_FALSE(loggedIn(a));
  EXPECT_EQ(errorOf([&] { a.login(kId, kPin); }), QX_PC_PIN_INCORRECT);
  a.login(kId, kNewPin);
  EXPECT_TRUE(loggedIn(a));
  // Cancelled on the keypad: the PIN stays and the page keeps its login.
  m_token.setPadScript({qxemu::PadAction::cancel()});
  // The token library's errors have no row for a cancelled call.
  EXPECT_EQ(errorOf([&] { a.changePin(kId); }), QX_PC_UNKNOWN_ERROR);
  EXPECT_TRUE(m_token.userPinIs(kNewPin));
  EXPECT_TRUE(loggedIn(a));
}

class FacadeHotPlug : public FacadeTest {
 protected:
  FacadeHotPlug() : FacadeTest(3) {}
  qxemu::Token m_first = m_state.addToken(qxemu::Profile::Sorna, 0u);
};

TEST_F(FacadeHotPlug, UpdateDevicesReportsInsertionsAndRemovals) {
  KestrionCore& a = page();
  EXPECT_EQ(a.updateDevices(), changes({}, {}));

  qxemu::Token second = m_state.addToken(qxemu::Profile::Sorna, 1u);
  EXPECT_EQ(a.updateDevices(), changes({1}, {}));
  EXPECT_EQ(a.updateDevices(), changes({}, {}));
  a.login(1, kPin);
  EXPECT_TRUE(loggedIn(a, 1));

  m_state.remove(0);
  EXPECT_EQ(a.updateDevices(), changes({}, {0}));
  EXPECT_EQ(errorOf([&] { a.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(0); }),
            QX_PC_DEVICE_NOT_FOUND);
  // The other token and its login are untouched.
  EXPECT_TRUE(loggedIn(a, 1));

  // Moved to another slot: gone from one, new in the other, logged out.
  m_state.move(1, 2);
  EXPECT_EQ(a.updateDevices(), changes({2}, {1}));
  EXPECT_EQ((a.getDeviceInfo<D::TOKEN_INFO_SERIAL, std::string>(2)).size(), 10u);
  EXPECT_EQ(errorOf([&] { a.enumerateKeys(2, ""); }), QX_PC_USER_NOT_LOGGED_IN);
  a.login(2, kPin);
  EXPECT_NO_THROW(a.enumerateKeys(2, ""));
}

TEST_F(FacadeHotPlug, ReplacedTokenIsConnected) {
  KestrionCore& a = page();
  m_state.remove(0);
  qxemu::Token other = m_state.addToken(qxemu::Profile::Sorna, 0u);
  other.setLabel("Other");
  EXPECT_EQ(a.updateDevices(), changes({0}, {}));
  EXPECT_EQ((a.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(0)), "Other");
}

}  // namespace
}  // namespace facadetest
