// PIN administration, formatting, random bytes and the journal.
#include "DeviceTestSupport.h"

#include <functional>

#include <openssl/err.h>

namespace devicetest {
namespace {

const std::string kSoPin = qxemu::kFactorySoPin;
const std::string kUserPin = qxemu::kFactoryUserPin;

class DevicePins : public DeviceTest {
 protected:
  Pkcs11Device& open(qxemu::Profile profile = qxemu::Profile::Sorna) {
    m_token = m_state.addToken(profile, 0u);
    crypto().enumerateDevices();
    return *device(0);
  }
  qxemu::Token m_token{m_state.path(), ""};
};

TEST_F(DevicePins, InitPinSetsThePinAndLogsTheAdministratorOut) {
  Pkcs11Device& dev = open();
  m_state.enableTrace();
  dev.initPin(kSoPin, "99887766");
  EXPECT_TRUE(m_token.userPinIs("99887766"));
  EXPECT_EQ(calls("C_Logout"), 1u);
  EXPECT_FALSE(dev.isLoggedIn());
  dev.login("99887766");

  const CK_ULONG soRetries = m_token.soRetries();
  EXPECT_EQ(errorOf([&] { dev.initPin("11111111", "55555555"); }), QX_PC_PIN_INCORRECT);
  EXPECT_EQ(m_token.soRetries(), soRetries - 1);
  EXPECT_TRUE(m_token.userPinIs("99887766"));
}

TEST_F(DevicePins, InitPinReportsTheFirstOfTwoFailures) {
  Pkcs11Device& dev = open();
  struct Case {
    bool failSet;
    bool failLogout;
    unsigned code;
  };
  // A PIN the token set is reported as set, even when the logout after it fails.
  for (const Case& c : {Case{true, false, QX_PC_PIN_LENGTH_INVALID}, Case{false, true, 0},
                        Case{true, true, QX_PC_PIN_LENGTH_INVALID}}) {
    SCOPED_TRACE(::testing::Message() << c.failSet << c.failLogout);
    m_state.clearFaults();
    if (c.failSet) m_state.injectFault(qxemu::Fault("C_InitPIN", CKR_PIN_LEN_RANGE));
    if (c.failLogout) m_state.injectFault(qxemu::Fault("C_Logout", CKR_DEVICE_ERROR));
    m_state.enableTrace();
    m_state.clearTrace();
    EXPECT_EQ(errorOf([&] { dev.initPin(kSoPin, "99887766"); }), c.code);
    EXPECT_EQ(calls("C_Logout"), 1u);
    EXPECT_EQ(m_token.userPinIs("99887766"), !c.failSet);
    m_token.setUserPin(qxemu::kFactoryUserPin);
    m_state.clearFaults();
    dev.logout();
  }
}

TEST_F(DevicePins, UnblockRestoresTheUserPinRetries) {
  Pkcs11Device& dev = open();
  m_token.setUserRetries(0);
  EXPECT_EQ(errorOf([&] { dev.login(kUserPin); }), QX_PC_PIN_LOCKED);
  dev.unblockUserPin(kSoPin);
  EXPECT_GT(m_token.userRetries(), 0u);
  EXPECT_FALSE(dev.isLoggedIn());
  dev.login(kUserPin);
  EXPECT_TRUE(dev.isLoggedIn());
}

TEST_F(DevicePins, OnDeviceChangeOnlyOnThePinPadModel) {
  Pkcs11Device& plain = open(qxemu::Profile::Sorna);
  m_state.enableTrace();
  EXPECT_EQ(errorOf([&] { plain.changePin(); }), QX_PC_UNSUPPORTED_BY_TOKEN);
  EXPECT_EQ(calls("C_EX_SetLocalPIN"), 0u);

  m_state.remove(0);
  qxemu::Token pad = m_state.addToken(qxemu::Profile::Dakel2, 1u);
  crypto().enumerateDevices();
  pad.setPadScript({qxemu::PadAction::enter(kUserPin, "24682468")});
  device(1)->changePin();
  EXPECT_TRUE(pad.userPinIs("24682468"));
  pad.setPadScript({qxemu::PadAction::cancel()});
  try {
    device(1)->changePin();
    ADD_FAILURE() << "a cancelled change succeeded";
  } catch (const OpensslException& e) {
    // The token library's errors have no row for a cancelled call.
    EXPECT_EQ(e.errorCode(), QX_PC_UNKNOWN_ERROR);
    EXPECT_NE(std::string(e.what()).find("Function canceled"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(pad.userPinIs("24682468"));
}

// The PIN typed on the token is never seen here: the cached PIN goes before
// the change (put back when the change is cancelled), and the change is
// refused when it cannot go.
TEST_F(DevicePins, OnDeviceChangeDropsTheCachedPin) {
  qxemu::Token pad = m_state.addToken(qxemu::Profile::Dakel2, 0u);
  m_token = pad;
  m_cache.pins[pad.serial()] = kUserPin;
  crypto().enumerateDevices();
  Pkcs11Device& dev = *device(0);
  ASSERT_TRUE(dev.pins().isPinCached);

  pad.setPadScript({qxemu::PadAction::cancel()});
  EXPECT_NE(errorOf([&] { dev.changePin(); }), 0u);
  EXPECT_TRUE(dev.pins().isPinCached);
  EXPECT_EQ(m_cache.pins[pad.serial()], kUserPin);
  // Not once another process removed the entry.
  m_cache.pins.clear();
  EXPECT_NE(errorOf([&] { dev.changePin(); }), 0u);
  EXPECT_FALSE(dev.pins().isPinCached);
  dev.savePin();
  ASSERT_TRUE(dev.pins().isPinCached);

  pad.setPadScript({qxemu::PadAction::enter(kUserPin, "24682468")});
  m_cache.failWrite = true;
  EXPECT_EQ(errorOf([&] { dev.changePin(); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
  EXPECT_TRUE(pad.userPinIs(kUserPin));
  m_cache.failWrite = false;
  dev.changePin();
  EXPECT_TRUE(pad.userPinIs("24682468"));
  EXPECT_FALSE(dev.pins().isPinCached);
  EXPECT_TRUE(m_cache.pins.empty());
  crypto().enumerateDevices();
  EXPECT_EQ(pad.userRetries(), 10u);
}

// A change of the user PIN (or of its count of wrong tries) whose cache entry
// cannot go first, the file being unwritable, is refused with the cache's
// error and leaves the token as it was, so starts log in with the cached PIN
// and spend no try. Once the file can be written the change is made, and the
// file holds the new PIN (a cached device's change) or nothing.
TEST_F(DevicePins, ChangeWhoseEntryCannotGoIsRefused) {
  const std::string kNewPin = "13572468";
  const struct {
    const char* what;
    bool cached;  // the device is marked cached; else another process cached the PIN
    std::function<void(Pkcs11Device&)> change;
    bool newPinCached;
  } cases[] = {
      {"changePin, cached", true, [&](Pkcs11Device& d) { d.changePin(kUserPin, kNewPin); }, true},
      {"changePin, not cached", false, [&](Pkcs11Device& d) { d.changePin(kUserPin, kNewPin); },
       false},
      {"initPin", false, [&](Pkcs11Device& d) { d.initPin(kSoPin, kNewPin); }, false},
      {"format", true, [&](Pkcs11Device& d) { d.format("", kNewPin, "fresh"); }, false},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto setUp = [&] {
      m_token.setUserPin(kUserPin);
      m_token.setLabel("old");
      m_cache.failWrite = false;
      m_cache.pins.clear();
      crypto().enumerateDevices();
      Pkcs11Device* dev = device(0);
      if (c.cached) {
        dev->login(kUserPin);
        dev->savePin();
      } else {
        m_cache.pins[m_token.serial()] = kUserPin;
      }
      return dev;
    };
    Pkcs11Device* dev = setUp();
    m_cache.failWrite = true;
    EXPECT_EQ(errorOf([&] { c.change(*dev); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
    EXPECT_TRUE(m_token.userPinIs(kUserPin));
    EXPECT_EQ(m_token.label(), "old");
    EXPECT_EQ(dev->pins().isPinCached, c.cached);
    EXPECT_EQ(m_cache.pins[m_token.serial()], kUserPin);
    for (int start = 0; start < 3; ++start) {
      crypto().enumerateDevices();
      EXPECT_TRUE(device(0)->isLoggedIn());
    }
    EXPECT_EQ(m_token.userRetries(), 10u);

    dev = setUp();
    c.change(*dev);
    const auto entry = m_cache.pins.find(m_token.serial());
    ASSERT_EQ(entry != m_cache.pins.end(), c.newPinCached);
    if (c.newPinCached) {
      EXPECT_EQ(entry->second, kNewPin);
    }
    crypto().enumerateDevices();
    EXPECT_EQ(device(0)->isLoggedIn(), c.newPinCached);
    EXPECT_EQ(m_token.userRetries(), 10u);
  }
}

// A cached device's PIN change that the token made is reported as made when
// only the save of the new PIN fails: the device is no longer cached, and the
// file holds nothing a start would try.
TEST_F(DevicePins, ChangedPinOfACachedDeviceThatCannotBeSaved) {
  Pkcs11Device& dev = open();
  dev.login(kUserPin);
  dev.savePin();
  m_cache.failSave = true;
  EXPECT_EQ(errorOf([&] { dev.changePin(kUserPin, "13572468"); }), 0u);
  EXPECT_TRUE(m_token.userPinIs("13572468"));
  EXPECT_TRUE(dev.isLoggedIn());
  EXPECT_EQ(dev.getPin(), "13572468");
  EXPECT_FALSE(dev.pins().isPinCached);
  EXPECT_TRUE(m_cache.pins.empty());
}

TEST_F(DevicePins, ChangePinStopsWhenTheTokenRefusesTheLogoutBeforeIt) {
  Pkcs11Device& dev = open();
  dev.login(kUserPin);
  m_state.injectFault(qxemu::Fault("C_Logout", CKR_DEVICE_ERROR));
  m_state.enableTrace();
  EXPECT_EQ(errorOf([&] { dev.changePin(kUserPin, "13572468"); }), QX_PC_DEVICE_ERROR);
  EXPECT_EQ(calls("C_SetPIN"), 0u);
  EXPECT_TRUE(m_token.userPinIs(kUserPin));
  // The login the token kept stays in force.
  EXPECT_TRUE(dev.isLoggedIn());
  EXPECT_EQ(dev.getPin(), kUserPin);
  m_state.clearFaults();
}

// A page that logged in before a PIN change on the token's keypad is told the
// PIN changed when it would log in again, also without a cache to keep the
// change's mark: the old PIN is not tried.
TEST_F(DevicePins, OnDeviceChangeEndsTheRememberedPin) {
  testsupport::NoPinCache noCache;
  qxemu::Token pad = m_state.addToken(qxemu::Profile::Dakel2, 0u);
  Crypto crypto(TokenLibWrapper::instance(), &noCache, pluginFolder());
  crypto.enumerateDevices();
  Pkcs11DeviceBase* dev = crypto.device(0, false);
  dev->login(kUserPin);
  pad.setPadScript({qxemu::PadAction::enter(kUserPin, "24682468")});
  dev->changePin();
  dev->updateState(false);
  m_state.enableTrace();
  EXPECT_EQ(errorOf([&] { crypto.device(0, true); }), QX_PC_PIN_CHANGED);
  EXPECT_EQ(calls("C_Login"), 0u);
  EXPECT_EQ(pad.userRetries(), 10u);
}

// An administrator's PIN operation refused because the cache entry cannot go
// still logs the administrator out, so the user can log in at once.
TEST_F(DevicePins, RefusedForTheCacheStillLogsTheAdministratorOut) {
  const std::function<void(Pkcs11Device&)> operations[] = {
      [](Pkcs11Device& d) { d.initPin(kSoPin, "13572468"); },
  };
  Pkcs11Device& dev = open();
  m_state.enableTrace();
  for (const auto& operation : operations) {
    m_cache.pins[m_token.serial()] = kUserPin;
    m_cache.failWrite = true;
    m_state.clearTrace();
    EXPECT_EQ(errorOf([&] { operation(dev); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
    EXPECT_EQ(calls("C_Logout"), 1u);
    m_cache.failWrite = false;
    m_cache.pins.clear();
    dev.login(kUserPin);
    dev.logout();
  }
}

TEST_F(DevicePins, FormatDefaults) {
  struct Case {
    std::string admin, user;
    std::string soAfter, userAfter;
  };
  const std::vector<Case> cases = {
      {"", "", kSoPin, kUserPin},
      {kSoPin, "99887766", kSoPin, "99887766"},
      {"", "99887766", kSoPin, "99887766"},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admin + "/" + c.user);
    m_token.setUserPin("11112222");
    device(0)->format(c.admin, c.user, "fresh");
    EXPECT_TRUE(m_token.soPinIs(c.soAfter));
    EXPECT_TRUE(m_token.userPinIs(c.userAfter));
    EXPECT_EQ(m_token.label(), "fresh");
    crypto().enumerateDevices();
  }

  // The defaults are a setting.
  m_token.setSoPin("12121212");
  Pkcs11Device::setFormatDefaults("12121212", "34343434");
  const unsigned code = errorOf([&] { device(0)->format("", "", "set"); });
  Pkcs11Device::setFormatDefaults(kSoPin, kUserPin);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(m_token.userPinIs("34343434"));
}

// After a format, done or refused, the device works at once: a new
// session, the token's new record, no login.
TEST_F(DevicePins, FormattedTokenWorksAtOnce) {
  const std::string kNewPin = "99887766";
  Pkcs11Device& dev = open();
  dev.login(kUserPin);
  dev.generateKeyPair(std::string("A"), "", {},
                      Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {});
  ASSERT_EQ(dev.enumerateKeys("").size(), 1u);

  dev.format("", kNewPin, "fresh");
  EXPECT_EQ(dev.label(), "fresh");
  EXPECT_FALSE(dev.isLoggedIn());
  EXPECT_EQ(dev.getPin(), "");
  // A caller's mark does not try the old PIN on the new token.
  const CK_ULONG retries = m_token.userRetries();
  EXPECT_EQ(errorOf([&] { device(0, true); }), 0u);
  EXPECT_EQ(m_token.userRetries(), retries);
  EXPECT_EQ(errorOf([&] { dev.login(kUserPin); }), QX_PC_PIN_INCORRECT);
  dev.login(kNewPin);
  EXPECT_TRUE(dev.isLoggedIn());
  EXPECT_EQ(dev.enumerateKeys("").size(), 0u);
  EXPECT_EQ(dev.getRandom(8).size(), 8u);

  // Refused (a wrong administrator PIN): the token is as it was, and so is
  // the device but for its login.
  EXPECT_EQ(errorOf([&] { dev.format("00000000", kUserPin, "refused"); }), QX_PC_PIN_INCORRECT);
  EXPECT_EQ(dev.label(), "fresh");
  EXPECT_FALSE(dev.isLoggedIn());
  EXPECT_EQ(dev.getRandom(8).size(), 8u);
  dev.login(kNewPin);
  EXPECT_TRUE(dev.isLoggedIn());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A format forgets the old token's cached PIN, also when a step after it
// fails: no start tries the old PIN, the device is not cached, and the next
// update of the slot shows the formatted token.
TEST_F(DevicePins, FormatForgetsTheCachedPin) {
  const std::string kNewPin = "13572468";
  const struct {
    const char* what;
    const char* function;  // fails once after the format; null for none
  } cases[] = {
      {"format", nullptr}, {"no new session", "C_OpenSession"}, {"no re-read", "C_GetTokenInfo"}};
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_token.setUserPin(kUserPin);
    m_token.setLabel("old");
    crypto().enumerateDevices();
    Pkcs11Device& dev = *device(0);
    dev.login(kUserPin);
    dev.savePin();
    if (c.function != nullptr) m_state.injectFault(qxemu::Fault(c.function, CKR_DEVICE_ERROR));
    EXPECT_EQ(errorOf([&] { dev.format("", kNewPin, "fresh"); }), 0u);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_TRUE(m_cache.pins.empty());
    EXPECT_FALSE(dev.pins().isPinCached);
    EXPECT_FALSE(dev.isLoggedIn());
    crypto().updateDevices();
    EXPECT_EQ(device(0)->label(), "fresh");
    // A new start does not try the old PIN; the new one logs in.
    crypto().enumerateDevices();
    EXPECT_FALSE(device(0)->isLoggedIn());
    device(0)->login(kNewPin);
    EXPECT_FALSE(device(0)->pins().isPinCached);
    EXPECT_EQ(m_token.userRetries(), 10u);
    EXPECT_EQ(m_state.pendingFaults(), 0u);
  }
}

TEST_F(DevicePins, RandomAndJournal) {
  Pkcs11Device& dev = open();
  EXPECT_TRUE(dev.getRandom(0).empty());
  const std::vector<unsigned char> a = dev.getRandom(32), b = dev.getRandom(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(dev.journal().empty());
  const qxemu::Bytes record(88, 0x5A);
  m_token.setExtendedFlags(0x400);
  m_token.setJournal(record);
  EXPECT_EQ(dev.journal(), std::vector<unsigned char>(record.begin(), record.end()));
}

TEST_F(DevicePins, IdentityAndType) {
  struct Case {
    const char* model;
    Pkcs11DeviceBase::DeviceType type;
  };
  const Case cases[] = {
      {"Velmora SORNA", Pkcs11DeviceBase::TOKEN_TYPE_VELMORA_SORNA},
      {"Velmora SORNA SC", Pkcs11DeviceBase::TOKEN_TYPE_VELMORA_SORNA_SC},
      {"Velmora Trel", Pkcs11DeviceBase::TOKEN_TYPE_VELMORA_TREL},
      {"Velmora Dakel 2", Pkcs11DeviceBase::TOKEN_TYPE_VELMORA_DAKEL_2},
      {"velmora sorna", Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN},
      {" Velmora SORNA", Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN},
      {"Velmora SORNA S", Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN},
  };
  open();
  m_state.setSlotDescription(0, "Reader One");
  m_token.setLabel("my token");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    m_token.setModel(c.model);
    crypto().enumerateDevices();
    EXPECT_EQ(device(0)->type(), c.type);
    EXPECT_EQ(device(0)->model(), c.model);
  }
  EXPECT_EQ(device(0)->reader(), "Reader One");
  EXPECT_EQ(device(0)->label(), "my token");
  EXPECT_EQ(device(0)->serialNumber(), m_token.serial());
}

}  // namespace
}  // namespace devicetest
