// Login state of a device: the state table, the cached PIN at construction,
// a refused re-login and a lost session.
#include <functional>

#include "DeviceTestSupport.h"

namespace devicetest {
namespace {

const std::string kPin = qxemu::kFactoryUserPin;
const std::string kNewPin = "11223344";
const std::string kWrongPin = "00000000";

// A/B/C/D of the state table; Apin is A with a remembered PIN.
enum class S { A, Apin, B, C, D };

const char* name(S s) {
  switch (s) {
    case S::A: return "A";
    case S::Apin: return "A+pin";
    case S::B: return "B";
    case S::C: return "C";
    case S::D: return "D";
  }
  return "?";
}

typedef std::function<void(Pkcs11Device&)> Event;

struct Row {
  const char* event;
  Event run;
  S from;
  S to;
  std::size_t logins;
  std::size_t logouts;
  unsigned error;      // code of the Exception the event throws, 0 for none
  const char* cached;  // the cache's PIN afterwards, null for none
};

class DeviceState : public DeviceTest {
 protected:
  Pkcs11Device& enter(S state) {
    if (state == S::C || state == S::D) m_cache.pins[m_token.serial()] = kPin;
    crypto().enumerateDevices();
    Pkcs11Device& dev = *device(0);
    // No PIN carried over from the previous row's device.
    if (state != S::C && state != S::D) dev.setPin("");
    if (state == S::B || state == S::Apin) dev.login(kPin);
    if (state == S::Apin) dev.logout();
    if (state == S::D) {
      m_token.logoutBehindItsBack();
      EXPECT_EQ(errorOf([&] { dev.isLoggedIn(); }), QX_PC_SESSION_INVALID);
    }
    return dev;
  }
  static S observed(Pkcs11Device& dev) {
    const bool in = dev.isLoggedIn();
    const bool cached = dev.pins().isPinCached;
    return cached ? (in ? S::C : S::D) : (in ? S::B : S::A);
  }

  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
};

TEST_F(DeviceState, Table) {
  const Event loginOk = [](Pkcs11Device& d) { d.login(kPin); };
  const Event loginBad = [](Pkcs11Device& d) { d.login(kWrongPin); };
  const Event logout = [](Pkcs11Device& d) { d.logout(); };
  const Event wanted = [](Pkcs11Device& d) { d.updateState(true); };
  const Event unwanted = [](Pkcs11Device& d) { d.updateState(false); };
  const Event change = [](Pkcs11Device& d) { d.changePin(kPin, kNewPin); };
  const Event changeBad = [](Pkcs11Device& d) { d.changePin(kWrongPin, kNewPin); };
  const Event save = [](Pkcs11Device& d) { d.savePin(); };
  const Event remove = [](Pkcs11Device& d) { d.removePin(); };
  const Event init = [](Pkcs11Device& d) { d.initPin(qxemu::kFactorySoPin, kNewPin); };
  const char* P = kPin.c_str();
  const char* N = kNewPin.c_str();

  const std::vector<Row> rows = {
      {"login", loginOk, S::A, S::B, 1, 0, 0, nullptr},
      {"login", loginOk, S::B, S::B, 1, 1, 0, nullptr},
      {"login", loginOk, S::C, S::C, 0, 0, 0, P},
      // A cached device that lost its login logs in for real.
      {"login", loginOk, S::D, S::C, 1, 0, 0, P},
      // A login or PIN change with another PIN than the cached one drops the
      // entry first (a good one resets the token's count of wrong tries, which
      // keeps a start from trying an entry the token refused), and puts it
      // back when the token refuses the PIN.
      {"wrong login", loginBad, S::D, S::D, 1, 0, QX_PC_PIN_INCORRECT, P},
      {"wrong login", loginBad, S::A, S::A, 1, 0, QX_PC_PIN_INCORRECT, nullptr},
      {"wrong login", loginBad, S::B, S::A, 1, 1, QX_PC_PIN_INCORRECT, nullptr},
      {"logout", logout, S::A, S::A, 0, 0, 0, nullptr},
      {"logout", logout, S::B, S::A, 0, 1, 0, nullptr},
      {"logout", logout, S::C, S::C, 0, 0, 0, P},
      {"logout", logout, S::D, S::D, 0, 0, 0, P},
      {"updateState(true)", wanted, S::A, S::A, 0, 0, 0, nullptr},
      {"updateState(true)", wanted, S::Apin, S::B, 1, 0, 0, nullptr},
      {"updateState(true)", wanted, S::B, S::B, 0, 0, 0, nullptr},
      {"updateState(true)", wanted, S::C, S::C, 0, 0, 0, P},
      {"updateState(true)", wanted, S::D, S::D, 0, 0, 0, P},
      {"updateState(false)", unwanted, S::A, S::A, 0, 0, 0, nullptr},
      {"updateState(false)", unwanted, S::B, S::A, 0, 1, 0, nullptr},
      {"updateState(false)", unwanted, S::C, S::C, 0, 0, 0, P},
      {"updateState(false)", unwanted, S::D, S::D, 0, 0, 0, P},
      {"changePin", change, S::A, S::B, 1, 0, 0, nullptr},
      {"changePin", change, S::B, S::B, 1, 1, 0, nullptr},
      {"changePin", change, S::C, S::C, 1, 1, 0, N},
      {"changePin", change, S::D, S::C, 1, 0, 0, N},
      {"wrong changePin", changeBad, S::A, S::A, 1, 0, QX_PC_PIN_INCORRECT, nullptr},
      {"wrong changePin", changeBad, S::B, S::A, 1, 1, QX_PC_PIN_INCORRECT, nullptr},
      {"wrong changePin", changeBad, S::C, S::D, 1, 1, QX_PC_PIN_INCORRECT, P},
      {"wrong changePin", changeBad, S::D, S::D, 1, 0, QX_PC_PIN_INCORRECT, P},
      {"savePin", save, S::Apin, S::D, 0, 0, 0, P},
      {"savePin", save, S::B, S::C, 0, 0, 0, P},
      {"savePin", save, S::C, S::C, 0, 0, 0, P},
      {"removePin", remove, S::A, S::A, 0, 0, 0, nullptr},
      {"removePin", remove, S::B, S::B, 0, 0, 0, nullptr},
      {"removePin", remove, S::C, S::B, 0, 0, 0, nullptr},
      {"removePin", remove, S::D, S::A, 0, 0, 0, nullptr},
      // A PIN set by the administrator ends the old one, in memory and in the cache.
      {"initPin", init, S::A, S::A, 1, 1, 0, nullptr},
      {"initPin", init, S::Apin, S::A, 1, 1, 0, nullptr},
      {"initPin", init, S::D, S::A, 1, 1, 0, nullptr},
  };
  m_state.enableTrace();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.event) + " from " + name(row.from));
    m_cache.pins.clear();
    m_token.setUserPin(kPin);
    m_token.setUserRetries(10);
    Pkcs11Device& dev = enter(row.from);
    m_state.clearTrace();
    EXPECT_EQ(errorOf([&] { row.run(dev); }), row.error);
    EXPECT_EQ(calls("C_Login"), row.logins);
    EXPECT_EQ(calls("C_Logout"), row.logouts);
    EXPECT_STREQ(name(observed(dev)), name(row.to));
    const auto cached = m_cache.pins.find(m_token.serial());
    if (row.cached == nullptr) {
      EXPECT_TRUE(cached == m_cache.pins.end());
    } else if (cached == m_cache.pins.end()) {
      ADD_FAILURE() << "nothing cached";
    } else {
      EXPECT_EQ(cached->second, row.cached);
    }
  }
}

TEST_F(DeviceState, CachedPinLogsInAndStaysLoggedIn) {
  m_cache.pins[m_token.serial()] = kPin;
  crypto().enumerateDevices();
  Pkcs11Device& dev = *device(0, false);
  EXPECT_TRUE(dev.isLoggedIn());
  m_state.enableTrace();
  crypto().enumerateDevices();  // deletes the device: no logout
  EXPECT_EQ(calls("C_Logout"), 0u);
  EXPECT_TRUE(device(0, false)->isLoggedIn());
}

TEST_F(DeviceState, WrongCachedPinIsDroppedAndTheCarriedPinIgnored) {
  crypto().enumerateDevices();
  device(0)->login(kPin);
  m_cache.pins[m_token.serial()] = kWrongPin;
  crypto().enumerateDevices();
  Pkcs11Device& dev = *device(0, true);
  EXPECT_FALSE(dev.isLoggedIn());
  EXPECT_EQ(dev.getPin(), "");
  EXPECT_TRUE(m_cache.pins.empty());
}

// A login in the cached-but-lost state with another PIN (the token was
// formatted meanwhile) keeps the cache in line with the token.
TEST_F(DeviceState, LoginOfALostCachedDeviceUpdatesTheCache) {
  m_cache.pins[m_token.serial()] = kPin;
  crypto().enumerateDevices();
  Pkcs11Device& dev = *device(0);
  m_token.setUserPin(kNewPin);
  m_token.logoutBehindItsBack();
  EXPECT_EQ(errorOf([&] { dev.isLoggedIn(); }), QX_PC_SESSION_INVALID);
  dev.login(kNewPin);
  EXPECT_TRUE(dev.isLoggedIn());
  EXPECT_TRUE(dev.pins().isPinCached);
  EXPECT_EQ(m_cache.pins[m_token.serial()], kNewPin);
}

// A cache that cannot be written (or read) never leaves the cached mark
// claiming a PIN the file does not hold, nor the file a PIN the token refused
// once the token has taken another.
TEST_F(DeviceState, UnwritableCacheEndsTheCachedState) {
  struct Case {
    const char* what;
    bool MemoryPinCache::*fault;
    unsigned error;     // of the login with the token's new PIN
    const char* to;     // the device's state afterwards
    const char* entry;  // what the file holds afterwards, null for nothing
  };
  const Case cases[] = {
      // The entry of the old PIN goes before the login, the new one is not saved.
      {"save refused", &MemoryPinCache::failSave, 0, "B", nullptr},
      // A file no start can read either (another version, an I/O error).
      {"unreadable file", &MemoryPinCache::failLoad, 0, "B", "old"},
      // A good login would reset the count of wrong tries that keeps a start
      // from trying the old PIN once the token has refused it.
      {"full disk", &MemoryPinCache::failWrite, QX_PC_CANNOT_SAVE_PIN_IN_CACHE, "D", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_token.setUserPin(kPin);
    m_cache.failLoad = m_cache.failSave = m_cache.failWrite = false;
    // A lost cached login, then a login with the PIN the token now has.
    Pkcs11Device& dev = enter(S::D);
    m_token.setUserPin(kNewPin);
    m_cache.*c.fault = true;
    EXPECT_EQ(errorOf([&] { dev.login(kNewPin); }), c.error);
    EXPECT_STREQ(name(observed(dev)), c.to);
    const auto entry = m_cache.pins.find(m_token.serial());
    EXPECT_EQ(entry != m_cache.pins.end(), c.entry != nullptr);
    if (entry != m_cache.pins.end()) {
      EXPECT_EQ(entry->second, kPin);
    }
    dev.updateState(false);
    EXPECT_STREQ(name(observed(dev)), c.to[0] == 'B' ? "A" : c.to);
  }
  m_cache.failWrite = false;

  // Removing the PIN of a cached device: while the file cannot be read the
  // error is reported and the marks govern the login again; while it cannot be
  // written the error is reported and the device stays cached, as the file
  // still holds the PIN.
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "remove: unreadable file" : "remove: full disk");
    m_token.setUserPin(kPin);
    m_cache.failLoad = m_cache.failWrite = false;
    Pkcs11Device& dev = enter(S::C);
    (damaged ? m_cache.failLoad : m_cache.failWrite) = true;
    EXPECT_EQ(errorOf([&] { dev.removePin(); }),
              damaged ? QX_PC_INTERNAL_ERROR : QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
    EXPECT_STREQ(name(observed(dev)), damaged ? "B" : "C");
    dev.updateState(false);
    EXPECT_STREQ(name(observed(dev)), damaged ? "A" : "C");
  }
  m_cache.failLoad = m_cache.failWrite = false;
}

// A cache file that cannot be written through several starts: a cached PIN
// the token refused once is tried at no later start, also after good logins
// that reset the token's count of wrong tries while the file keeps it. The
// page's right PIN logs in all along; the device stays uncached, and saving
// fails with the cache's error until the file can be written.
TEST_F(DeviceState, UnwritableCacheSpendsNoTryAtLaterStarts) {
  m_cache.pins[m_token.serial()] = kPin;
  m_token.setUserPin(kNewPin);  // changed by another program
  m_cache.failWrite = true;
  crypto().enumerateDevices();
  EXPECT_EQ(m_token.userRetries(), 9u);  // the refusal nothing could record
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    crypto().enumerateDevices();
    Pkcs11Device& dev = *device(0);
    EXPECT_STREQ(name(observed(dev)), "A");
    dev.login(kNewPin);  // resets the count of wrong tries
    EXPECT_STREQ(name(observed(dev)), "B");
    EXPECT_EQ(errorOf([&] { dev.savePin(); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
    EXPECT_EQ(m_token.userRetries(), 10u);
  }
  EXPECT_EQ(m_cache.pins[m_token.serial()], kPin);

  m_cache.failWrite = false;
  Pkcs11Device& dev = *device(0);
  dev.login(kNewPin);
  dev.savePin();
  EXPECT_STREQ(name(observed(dev)), "C");
  EXPECT_EQ(m_cache.pins[m_token.serial()], kNewPin);
  crypto().enumerateDevices();
  EXPECT_STREQ(name(observed(*device(0))), "C");
  EXPECT_EQ(m_token.userRetries(), 10u);
}

// Another process removed the cached PIN first: the device is no longer
// cached all the same, and the result says nothing was removed.
TEST_F(DeviceState, PinRemovedElsewhereStillEndsTheCachedState) {
  m_cache.pins[m_token.serial()] = kPin;
  crypto().enumerateDevices();
  Pkcs11Device& dev = *device(0);
  m_cache.pins.clear();
  EXPECT_FALSE(dev.removePin());
  EXPECT_STREQ(name(observed(dev)), "B");
  dev.updateState(false);
  EXPECT_STREQ(name(observed(dev)), "A");
}

// Whatever makes the cached PIN's login fail, the token gets a device, logged
// out, whose PIN can be unblocked and removed; the mark says what the file
// holds, and a login with the cached PIN makes the device cached again.
TEST_F(DeviceState, CachedLoginFailureHidesNoToken) {
  const struct {
    const char* what;
    std::function<void()> breakIt;
    unsigned code;   // what a login with the PIN then gives
    bool entryKept;  // only a wrong PIN leaves the cache
  } cases[] = {
      {"locked PIN", [&] { m_token.setUserRetries(0); }, QX_PC_PIN_LOCKED, true},
      {"device error", [&] { m_state.injectFault(qxemu::Fault("C_Login", CKR_DEVICE_ERROR)); }, 0,
       true},
      {"wrong PIN", [&] { m_token.setUserPin(kNewPin); }, QX_PC_PIN_INCORRECT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_token.setUserPin(kPin);
    m_token.setUserRetries(10);
    m_cache.pins = {{m_token.serial(), kPin}};
    c.breakIt();
    EXPECT_EQ(crypto().enumerateDevices(), std::vector<unsigned long>{0});
    m_state.clearFaults();
    Pkcs11Device& dev = *device(0, true);
    EXPECT_STREQ(name(observed(dev)), c.entryKept ? "D" : "A");
    EXPECT_EQ(dev.getPin(), "");
    EXPECT_EQ(m_cache.pins.count(m_token.serial()) != 0, c.entryKept);
    if (c.code == QX_PC_PIN_LOCKED) {
      EXPECT_EQ(dev.pins().retriesLeft, 0u);
      EXPECT_EQ(errorOf([&] { dev.login(kPin); }), QX_PC_PIN_LOCKED);
      // The unblock changes no PIN: the entry, still the token's PIN, stays.
      dev.unblockUserPin(qxemu::kFactorySoPin);
      EXPECT_EQ(m_cache.pins[m_token.serial()], kPin);
      EXPECT_STREQ(name(observed(dev)), "D");
    }
    if (c.code == 0 || c.code == QX_PC_PIN_LOCKED) {
      // The token answers again: the cached PIN logs in, and the device is cached.
      dev.login(kPin);
      EXPECT_STREQ(name(observed(dev)), "C");
      EXPECT_TRUE(dev.removePin());
    }
    EXPECT_FALSE(dev.removePin());
    EXPECT_TRUE(m_cache.pins.empty());
    m_token.setUserPin(kPin);
    dev.login(kPin);
    EXPECT_STREQ(name(observed(dev)), "B");
  }
}

TEST_F(DeviceState, RefusedPinIsNotTriedAgain) {
  crypto().enumerateDevices();
  Pkcs11Device& dev = *device(0);
  dev.login(kPin);
  dev.updateState(false);
  m_token.setUserPin(kNewPin);  // changed elsewhere
  const CK_ULONG retries = m_token.userRetries();

  m_state.enableTrace();
  EXPECT_EQ(errorOf([&] { dev.updateState(true); }), QX_PC_PIN_CHANGED);
  EXPECT_EQ(errorOf([&] { dev.updateState(true); }), QX_PC_PIN_CHANGED);
  EXPECT_EQ(calls("C_Login"), 1u);
  EXPECT_EQ(m_token.userRetries(), retries - 1);
  // Nor carried over to the next device of the token.
  crypto().enumerateDevices();
  EXPECT_EQ(device(0, true)->getPin(), "");
  EXPECT_EQ(calls("C_Login"), 1u);

  // A login with the new PIN makes re-login work again.
  device(0)->login(kNewPin);
  device(0, false);
  EXPECT_TRUE(device(0, true)->isLoggedIn());
}

TEST_F(DeviceState, OtherReloginFailurePassesUnchanged) {
  crypto().enumerateDevices();
  Pkcs11Device& dev = *device(0);
  dev.login(kPin);
  dev.updateState(false);
  m_token.setUserRetries(0);
  EXPECT_EQ(errorOf([&] { dev.updateState(true); }), QX_PC_PIN_LOCKED);
}

TEST_F(DeviceState, LostSessionReportedOnce) {
  crypto().enumerateDevices();
  Pkcs11Device& dev = *device(0);
  dev.login(kPin);
  m_token.logoutBehindItsBack();
  EXPECT_EQ(errorOf([&] { dev.isLoggedIn(); }), QX_PC_SESSION_INVALID);
  EXPECT_FALSE(dev.isLoggedIn());
  // The next lookup with a mark logs in again.
  EXPECT_TRUE(device(0, true)->isLoggedIn());
}

}  // namespace
}  // namespace devicetest

namespace devicetest {
namespace {

// A PIN change, or a PIN set to the one the device knows, while the mark
// cannot be written (a full disk): the device keeps the mark in place, and
// a new PIN the token took is refused no more (it may have been at a login
// no page typed), so its next lost login logs in again, no "PIN changed".
TEST_F(DeviceState, MarkThatCannotMoveKeepsTheOneInPlace) {
  for (bool setKnown : {false, true}) {
    SCOPED_TRACE(setKnown ? "PIN set to the known one" : "PIN change");
    m_token.setUserPin(kPin);
    m_cache.marks[m_token.serial()] = "in place";
    crypto().enumerateDevices();
    Pkcs11Device& dev = *device(0);
    dev.login(kPin);
    // The PIN the token takes next was refused once at a login no page typed.
    m_cache.lock();
    m_cache.noteRefusedPin(m_token.serial(), setKnown ? kPin : kNewPin);
    m_cache.unlock();
    m_cache.failWrite = true;
    if (setKnown) {
      dev.initPin(qxemu::kFactorySoPin, kPin);
    } else {
      dev.changePin(kPin, kNewPin);
    }
    EXPECT_EQ(m_cache.marks[m_token.serial()], "in place");
    // The page's next call after its login was lost logs in again.
    errorOf([&] { dev.updateState(false); });
    EXPECT_FALSE(dev.isLoggedIn());
    EXPECT_EQ(errorOf([&] { dev.updateState(true); }), 0);
    EXPECT_TRUE(dev.isLoggedIn());
    m_cache.failWrite = false;
  }
}

// The token's wrong-try flags cannot be read again before the cached start
// of a PIN the token no longer takes: nothing is tried.
TEST_F(DeviceState, UnreadableWrongTryFlagsSpendNoTry) {
  m_cache.pins[m_token.serial()] = kPin;
  crypto().enumerateDevices();
  // Where the start reads the token again before its login.
  m_state.enableTrace();
  m_state.clearTrace();
  crypto().enumerateDevices();
  const std::vector<qxemu::TraceRecord> calls = m_state.trace();
  m_state.disableTrace();
  unsigned long reread = 0;
  for (std::size_t i = 0; i < calls.size() && calls[i].function != "C_Login"; ++i) {
    if (calls[i].function == "C_GetTokenInfo") reread = i + 1;
  }
  ASSERT_NE(reread, 0u);
  ASSERT_TRUE(device(0, true)->isLoggedIn());

  m_token.setUserPin(kNewPin);  // changed where no mark shows
  m_state.injectFault(qxemu::Fault::atCallNumber(reread, CKR_DEVICE_ERROR));
  crypto().enumerateDevices();
  EXPECT_EQ(m_state.pendingFaults(), 0u);
  EXPECT_EQ(m_token.userRetries(), 10u);
  EXPECT_FALSE(device(0, true)->isLoggedIn());
}

// A cache that runs out of memory at its n-th call.
class ShortOfMemoryCache : public MemoryPinCache {
 public:
  boost::optional<std::string> load(const std::string& serial) override {
    step();
    return MemoryPinCache::load(serial);
  }
  void save(const std::string& serial, const std::string& pin) override {
    step();
    MemoryPinCache::save(serial, pin);
  }
  bool remove(const std::string& serial) override {
    step();
    return MemoryPinCache::remove(serial);
  }
  std::string changeMark(const std::string& serial) override {
    step();
    return MemoryPinCache::changeMark(serial);
  }
  void restoreChangeMark(const std::string& serial, const std::string& mark) override {
    step();
    MemoryPinCache::restoreChangeMark(serial, mark);
  }
  int failAt = 0;  // 0: never

 private:
  void step() {
    if (failAt > 0 && --failAt == 0) throw std::bad_alloc();
  }
};

// Memory runs out at any step of the cache inside a PIN operation of a
// device whose PIN is saved: the page gets an error, and while the token
// did not change, neither did the saved PIN or the mark.
TEST_F(DeviceTest, MemoryRunningOutInACacheStepChangesNothingBeforeTheToken) {
  const struct {
    const char* name;
    std::function<void(Pkcs11DeviceBase&)> run;
  } ops[] = {
      {"change", [](Pkcs11DeviceBase& d) { d.changePin(kPin, kNewPin); }},
      {"PIN set", [](Pkcs11DeviceBase& d) { d.initPin(qxemu::kFactorySoPin, kNewPin); }},
      {"format", [](Pkcs11DeviceBase& d) { d.format("", kNewPin, "fresh"); }},
      {"removal", [](Pkcs11DeviceBase& d) { d.removePin(); }},
  };
  qxemu::Token token = m_state.addToken(qxemu::Profile::Sorna, 0u);
  for (const auto& op : ops) {
    for (int at = 1;; ++at) {
      SCOPED_TRACE(testing::Message() << op.name << ", cache step " << at);
      token.setUserPin(kPin);
      ShortOfMemoryCache cache;
      cache.pins[token.serial()] = kPin;
      cache.marks[token.serial()] = "before";
      Crypto crypto(TokenLibWrapper::instance(), &cache, pluginFolder());
      crypto.enumerateDevices();
      Pkcs11DeviceBase& dev = *crypto.device(0, false);
      ASSERT_TRUE(dev.pins().isPinCached);
      cache.failAt = at;
      bool ranOut = false;
      try {
        op.run(dev);
      } catch (const std::bad_alloc&) {
        ranOut = true;
      }
      if (!ranOut) break;  // past the last step
      if (token.userPinIs(kPin) && token.label() != "fresh") {
        EXPECT_EQ(cache.pins[token.serial()], kPin);
        EXPECT_EQ(cache.marks[token.serial()], "before");
      }
      ASSERT_LT(at, 100);
    }
  }
}

}  // namespace
}  // namespace devicetest
