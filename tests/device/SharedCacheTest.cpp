// Processes sharing one token and one PIN cache: a PIN change in one of them
// never costs another a PIN try or its cached login.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/err.h>

#include "DeviceTestSupport.h"
#include "core/TokenLibWrapper.h"
#include "testsupport/Command.h"

namespace devicetest {
namespace {

using testsupport::spawn;

const std::string kPin = qxemu::kFactoryUserPin;
const std::string kNewPin = "11223344";
const std::string kWrongPin = "00000000";
constexpr CK_RV kPinIncorrect = CKR_PIN_INCORRECT;

// A memory cache that runs a hook when a hold begins and ends, and can play
// another process saving a PIN just after a load.
class ProbeCache : public MemoryPinCache {
 public:
  boost::optional<std::string> load(const std::string& serial) override {
    boost::optional<std::string> pin = MemoryPinCache::load(serial);
    if (savedAfterLoad) pins[serial] = *std::exchange(savedAfterLoad, boost::none);
    return pin;
  }
  void lock() override {
    MemoryPinCache::lock();
    ++holds;
    if (onHold) onHold(true);
  }
  void unlock() noexcept override {
    MemoryPinCache::unlock();
    --holds;
    if (onHold) onHold(false);
  }

  std::string changeMark(const std::string& serial) override {
    if (failMark) BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
    return MemoryPinCache::changeMark(serial);
  }

  boost::optional<std::string> savedAfterLoad;
  std::function<void(bool begins)> onHold;
  int holds = 0;
  bool failMark = false;  // the marks cannot be read, the PINs can
};

using SharedCache = OwnCacheTest;

// The device of a process that logged in with the PIN and is logged out
// again, remembering it (one process here holds one login).
Pkcs11DeviceBase* rememberingPin(Crypto& crypto) {
  Pkcs11DeviceBase* dev = crypto.device(0, false);
  dev->login(kPin);
  dev->updateState(false);
  return dev;
}

// A starter whose cached PIN the token refuses, while another process has
// saved the new PIN since, leaves that entry alone.
TEST_F(SharedCache, RefusedCachedPinTakesNoNewerEntry) {
  ProbeCache cache;
  cache.pins[m_token.serial()] = kPin;
  cache.savedAfterLoad = kNewPin;
  m_token.setUserPin(kNewPin);
  auto crypto = start(cache);
  Pkcs11Device& dev = dynamic_cast<Pkcs11Device&>(*crypto->device(0, false));
  EXPECT_FALSE(dev.isLoggedIn());
  EXPECT_EQ(cache.pins[m_token.serial()], kNewPin);
  // The page is shown the PIN the file holds as saved.
  EXPECT_TRUE(dev.pins().isPinCached);

  // The refused PIN back in the file is never tried again, also after a
  // good login elsewhere: the next start drops it.
  cache.pins[m_token.serial()] = kPin;
  auto other = start(cache);
  other->device(0, false)->login(kNewPin);
  EXPECT_EQ(m_token.userRetries(), 10u);
  cache.pins[m_token.serial()] = kPin;
  crypto->enumerateDevices();
  EXPECT_EQ(m_token.userRetries(), 10u);
  EXPECT_EQ(cache.pins.count(m_token.serial()), 0u);
  EXPECT_FALSE(crypto->device(0, false)->pins().isPinCached);
}

// A PIN change in a process whose device is not cached, and a save of a PIN
// that another process has changed since the login: either way the next
// start finds the token's PIN or nothing, and spends no try.
TEST_F(SharedCache, OtherProcessesChangeLeavesNoStaleEntry) {
  for (bool saveAfterChange : {false, true}) {
    SCOPED_TRACE(saveAfterChange ? "save after another's change" : "change by an uncached device");
    m_token.setUserPin(kPin);
    MemoryPinCache cache;
    auto changer = start(cache);  // before the PIN was cached: not cached
    auto other = start(cache);
    Pkcs11DeviceBase* changing = changer->device(0, false);
    Pkcs11DeviceBase* saving = other->device(0, false);
    saving->login(kPin);
    if (!saveAfterChange) saving->savePin();
    changing->changePin(kPin, kNewPin);
    if (saveAfterChange) {
      changing->savePin();
      EXPECT_EQ(errorOf([&] { saving->savePin(); }), QX_PC_PIN_CHANGED);
    }
    const auto entry = cache.pins.find(m_token.serial());
    if (entry != cache.pins.end()) {
      EXPECT_EQ(entry->second, kNewPin);
    }
    auto next = start(cache);
    EXPECT_EQ(m_token.userRetries(), 10u);
    EXPECT_EQ(next->device(0, false)->isLoggedIn(), saveAfterChange);
  }
}

// The cached login at a start and a cached device's PIN change each run
// inside one hold of the cache, so no other process sees the token and the
// cache disagree in between.
TEST_F(SharedCache, TokenAndCacheChangeInsideOneHold) {
  ProbeCache cache;
  cache.pins[m_token.serial()] = kPin;
  m_state.enableTrace();
  std::vector<std::string> seen;
  cache.onHold = [&](bool begins) {
    if (cache.holds > (begins ? 1 : 0)) return;  // only the outermost hold
    seen.push_back(std::string(begins ? "hold" : "release") +
                   " logins=" + std::to_string(calls("C_Login")) +
                   " new=" + (m_token.userPinIs(kNewPin) ? "token" : "") +
                   (cache.pins[m_token.serial()] == kNewPin ? "+cache" : ""));
  };
  auto crypto = start(cache);
  Pkcs11Device& dev = dynamic_cast<Pkcs11Device&>(*crypto->device(0, false));
  ASSERT_TRUE(dev.pins().isPinCached);
  EXPECT_EQ(seen, (std::vector<std::string>{"hold logins=0 new=", "release logins=1 new="}));

  seen.clear();
  dev.changePin(kPin, kNewPin);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"hold logins=1 new=", "release logins=2 new=token+cache"}));
  EXPECT_EQ(cache.holds, 0);
}

// Another process changed the PIN (also on the token's keypad), set it or
// formatted the token while the cache held no entry for it (nothing saved, or
// the changer removed its own after the change): a process that logged in
// with the old PIN neither saves it nor tries it again, in place or on a
// rebuilt device, and no try is spent.
TEST_F(SharedCache, PinChangedElsewhereIsNeitherSavedNorTried) {
  // The keypad model takes every other change as well.
  m_state.remove(0);
  m_token = m_state.addToken(qxemu::Profile::Dakel2, 0u);
  const struct {
    const char* what;
    std::function<void(Pkcs11DeviceBase&)> change;
  } cases[] = {
      {"change", [](Pkcs11DeviceBase& d) { d.changePin(kPin, kNewPin); }},
      {"cached change, then removed",
       [](Pkcs11DeviceBase& d) {
         d.login(kPin);
         d.savePin();
         d.changePin(kPin, kNewPin);
         d.removePin();
       }},
      {"change on the keypad",
       [&](Pkcs11DeviceBase& d) {
         m_token.setPadScript({qxemu::PadAction::enter(kPin, kNewPin)});
         d.changePin();
       }},
      {"PIN set", [](Pkcs11DeviceBase& d) { d.initPin(qxemu::kFactorySoPin, kNewPin); }},
      {"format", [](Pkcs11DeviceBase& d) { d.format("", kNewPin, "fresh"); }},
  };
  m_state.enableTrace();
  for (const auto& c : cases) {
    for (bool rebuilt : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rebuilt ? ", devices rebuilt" : ", same device"));
      m_token.setUserPin(kPin);
      MemoryPinCache cache;
      auto other = start(cache);
      Pkcs11DeviceBase* stale = rememberingPin(*other);
      auto changer = start(cache);
      c.change(*changer->device(0, false));
      m_state.clearTrace();

      EXPECT_EQ(errorOf([&] { stale->savePin(); }), QX_PC_PIN_CHANGED);
      EXPECT_TRUE(cache.pins.empty());
      if (rebuilt) other->enumerateDevices();
      EXPECT_EQ(errorOf([&] { other->device(0, true); }), QX_PC_PIN_CHANGED);
      EXPECT_EQ(calls("C_Login"), 0u);
      EXPECT_EQ(m_token.userRetries(), 10u);
      // The new PIN logs in (a format closed the old sessions), and can be saved.
      other->enumerateDevices();
      other->device(0, false)->login(kNewPin);
      other->device(0, true)->savePin();
      EXPECT_EQ(cache.pins[m_token.serial()], kNewPin);
    }
  }
}

// A mark that cannot be written (a full disk, nothing cached) blocks no
// operation the page asked for. Another process that keeps the old PIN then
// spends one try at most, after which the token's count stops it; an unblock
// changes no PIN and writes no mark, so that process still logs in, and so
// does its saved PIN.
TEST_F(SharedCache, MarkThatCannotBeWrittenBlocksNothing) {
  const struct {
    const char* what;
    std::function<void(Pkcs11DeviceBase&)> run;
    bool pinChanged;
  } cases[] = {
      {"change", [](Pkcs11DeviceBase& d) { d.changePin(kPin, kNewPin); }, true},
      {"PIN set", [](Pkcs11DeviceBase& d) { d.initPin(qxemu::kFactorySoPin, kNewPin); }, true},
      {"format", [](Pkcs11DeviceBase& d) { d.format("", kNewPin, "fresh"); }, true},
      {"unblock", [](Pkcs11DeviceBase& d) { d.unblockUserPin(qxemu::kFactorySoPin); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_token.setUserPin(kPin);
    m_token.setUserRetries(10);
    MemoryPinCache cache;
    auto other = start(cache);
    other->device(0, false)->login(kPin);
    other->device(0, false)->updateState(false);
    auto changer = start(cache);
    const std::map<std::string, std::string> marks = cache.marks;
    cache.failWrite = true;
    EXPECT_EQ(errorOf([&] { c.run(*changer->device(0, false)); }), 0);
    EXPECT_TRUE(m_token.userPinIs(c.pinChanged ? kNewPin : kPin));
    EXPECT_EQ(cache.marks, marks);
    cache.failWrite = false;
    other->enumerateDevices();
    EXPECT_EQ(errorOf([&] { other->device(0, true); }),
              c.pinChanged ? unsigned(QX_PC_PIN_CHANGED) : 0u);
    EXPECT_GE(m_token.userRetries(), 9u);
    if (!c.pinChanged) {
      other->device(0, true)->savePin();
      EXPECT_EQ(cache.pins[m_token.serial()], kPin);
    }
  }
}

// An unblock by another process leaves a logged-in process's PIN good: its
// save and its re-login work, and a saved PIN keeps its cached start.
TEST_F(SharedCache, UnblockElsewhereLeavesThePinGood) {
  MemoryPinCache cache;
  auto saver = start(cache);
  saver->device(0, false)->login(kPin);
  saver->device(0, false)->savePin();
  auto other = start(cache);
  other->device(0, false)->login(kPin);
  other->device(0, false)->updateState(false);
  const std::map<std::string, std::string> marks = cache.marks;
  auto admin = start(cache);
  admin->device(0, false)->unblockUserPin(qxemu::kFactorySoPin);
  EXPECT_EQ(cache.marks, marks);
  EXPECT_EQ(cache.pins[m_token.serial()], kPin);
  EXPECT_EQ(errorOf([&] { other->device(0, true)->savePin(); }), 0);
  auto next = start(cache);
  EXPECT_TRUE(next->device(0, false)->pins().isPinCached);
  EXPECT_TRUE(next->device(0, false)->isLoggedIn());
}

// A change the token did not make (a mistyped old PIN, a device error at the
// change) and a mistyped login of a cached device that lost its login keep
// the saved PIN, the device's cached mark, and the PIN another process
// remembers: the device logs in with the saved PIN without a new save.
TEST_F(SharedCache, RefusedChangeKeepsTheSavedPin) {
  const struct {
    const char* what;
    std::function<void(Pkcs11DeviceBase&)> refused;
    unsigned code;
  } cases[] = {
      {"wrong old PIN", [](Pkcs11DeviceBase& d) { d.changePin(kWrongPin, kNewPin); },
       QX_PC_PIN_INCORRECT},
      {"device error at the change",
       [&](Pkcs11DeviceBase& d) {
         m_state.injectFault(qxemu::Fault("C_SetPIN", CKR_DEVICE_ERROR));
         d.changePin(kPin, kNewPin);
       },
       QX_PC_DEVICE_ERROR},
      {"wrong PIN once the login was lost",
       [&](Pkcs11DeviceBase& d) {
         m_token.logoutBehindItsBack();
         EXPECT_EQ(errorOf([&] { d.isLoggedIn(); }), QX_PC_SESSION_INVALID);
         d.login(kWrongPin);
       },
       QX_PC_PIN_INCORRECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_token.setUserPin(kPin);
    MemoryPinCache cache;
    // A change made before this one: the refused change puts its mark back.
    cache.marks[m_token.serial()] = "earlier";
    auto other = start(cache);  // before the PIN was cached: remembers it, not cached
    other->device(0, false)->login(kPin);
    cache.pins[m_token.serial()] = kPin;
    auto crypto = start(cache);
    Pkcs11DeviceBase& dev = *crypto->device(0, false);
    ASSERT_TRUE(dev.pins().isPinCached);

    EXPECT_EQ(errorOf([&] { c.refused(dev); }), c.code);
    m_state.clearFaults();
    EXPECT_EQ(cache.pins[m_token.serial()], kPin);
    EXPECT_TRUE(dev.pins().isPinCached);
    dev.login(kPin);
    EXPECT_TRUE(dev.isLoggedIn());
    EXPECT_TRUE(dev.pins().isPinCached);

    other->device(0, false)->updateState(false);
    EXPECT_TRUE(other->device(0, true)->isLoggedIn());
    EXPECT_EQ(m_token.userRetries(), 10u);
  }
}

// A mark that cannot be read says nothing of changes since: after another
// process's change, the old PIN is neither saved nor tried.
TEST_F(SharedCache, UnreadableMarkIsNotCurrent) {
  ProbeCache cache;
  auto other = start(cache);
  Pkcs11DeviceBase* stale = rememberingPin(*other);
  auto changer = start(cache);
  changer->device(0, false)->changePin(kPin, kNewPin);
  cache.failMark = true;
  m_state.enableTrace();
  EXPECT_NE(errorOf([&] { stale->savePin(); }), 0u);
  EXPECT_TRUE(cache.pins.empty());
  EXPECT_NE(errorOf([&] { other->device(0, true); }), 0u);
  EXPECT_EQ(calls("C_Login"), 0u);
  EXPECT_EQ(m_token.userRetries(), 10u);
}

// A PIN set outside the plug-in moves no mark: a process that logged in
// before it does not overwrite the new PIN another process saved since.
TEST_F(SharedCache, OldPinNeverReplacesANewerEntry) {
  MemoryPinCache cache;
  auto old = start(cache);
  Pkcs11DeviceBase* stale = rememberingPin(*old);
  m_token.setUserPin(kNewPin);
  auto newer = start(cache);
  newer->device(0, false)->login(kNewPin);
  newer->device(0, true)->savePin();

  EXPECT_EQ(errorOf([&] { stale->savePin(); }), QX_PC_PIN_CHANGED);
  EXPECT_EQ(cache.pins[m_token.serial()], kNewPin);
  auto next = start(cache);
  EXPECT_TRUE(next->device(0, false)->isLoggedIn());
  EXPECT_EQ(m_token.userRetries(), 10u);
}

// The administrator sets the user PIN to the one a page logged in with, also
// after another process changed it and the page was told so: the page's PIN
// is the token's again, for a re-login and a save, with no new login typed.
TEST_F(SharedCache, PinSetToTheKnownOneIsCurrent) {
  for (bool changedElsewhere : {false, true}) {
    SCOPED_TRACE(changedElsewhere ? "after another's change" : "no change before");
    m_token.setUserPin(kPin);
    MemoryPinCache cache;
    auto crypto = start(cache);
    Pkcs11DeviceBase* dev = rememberingPin(*crypto);
    auto changer = start(cache);
    if (changedElsewhere) {
      changer->device(0, false)->changePin(kPin, kNewPin);
      changer->device(0, false);  // logged out
      EXPECT_EQ(errorOf([&] { crypto->device(0, true); }), QX_PC_PIN_CHANGED);
    }
    dev->initPin(qxemu::kFactorySoPin, kPin);
    EXPECT_TRUE(crypto->device(0, true)->isLoggedIn());
    dev->savePin();
    EXPECT_EQ(cache.pins[m_token.serial()], kPin);
    dev->removePin();
    crypto->device(0, false);
  }
}

// A cache that cannot be held during a cached device's login, which would
// check its entry, refuses the login before the token sees the PIN.
TEST_F(SharedCache, CachedLoginWithoutTheLockIsRefused) {
  struct LockFailing : MemoryPinCache {
    void lock() override {
      if (fail) BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
      MemoryPinCache::lock();
    }
    bool fail = false;
  } cache;
  cache.pins[m_token.serial()] = kPin;
  auto crypto = start(cache);
  Pkcs11DeviceBase& dev = *crypto->device(0, false);
  m_token.logoutBehindItsBack();
  EXPECT_EQ(errorOf([&] { dev.isLoggedIn(); }), QX_PC_SESSION_INVALID);
  cache.fail = true;
  m_state.enableTrace();
  EXPECT_EQ(errorOf([&] { dev.login(kPin); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
  EXPECT_EQ(calls("C_Login"), 0u);
  EXPECT_TRUE(dev.pins().isPinCached);
  cache.fail = false;
  dev.login(kPin);
  EXPECT_TRUE(dev.isLoggedIn());
}

int exitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One process changes the cached PIN again and again while others start
// over and over on the same token and cache file, each start kicking off the
// next change. Every start comes up with the cached login, no login is
// refused, and the cache ends with the token's PIN.
TEST_F(SharedCache, ChangerAndStartersSpendNoTry) {
  constexpr int kStarters = 3;
  constexpr int kStarts = 8;
  const std::vector<std::string> pins = {kPin, "11111111", "22222222", "33333333"};
  testsupport::TempDir cacheFolder;
  {
    PinCache cache(cacheFolder.path());
    cache.save(m_token.serial(), kPin);
  }
  pluginFolder();
  m_state.enableTrace();
  int starting[2];
  ASSERT_EQ(::pipe(starting), 0);

  // The changer makes one change for every start begun.
  const pid_t changer = spawn([&] {
    ::close(starting[1]);
    PinCache cache(cacheFolder.path());
    auto crypto = start(cache);
    Pkcs11Device* dev = dynamic_cast<Pkcs11Device*>(crypto->device(0, false));
    if (!dev->pins().isPinCached) return 1;
    std::size_t at = 0;
    char byte = 0;
    for (int i = 0; i < kStarters * kStarts && ::read(starting[0], &byte, 1) == 1; ++i) {
      const std::size_t next = (at + 1) % pins.size();
      dev->changePin(pins[at], pins[next]);
      at = next;
    }
    return 0;
  });
  ::close(starting[0]);

  // A starter's status: the number of starts without the cached login.
  std::vector<pid_t> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.push_back(spawn([&] {
      PinCache cache(cacheFolder.path());
      int uncached = 0;
      for (int i = 0; i < kStarts; ++i) {
        char byte = 1;
        if (::write(starting[1], &byte, 1) != 1) return 97;
        auto crypto = start(cache);
        Pkcs11DeviceBase* dev = crypto->device(0, false);
        if (!dev->pins().isPinCached || !dev->isLoggedIn()) ++uncached;
        crypto.reset();
        ERR_clear_error();
      }
      return uncached;
    }));
  }
  ::close(starting[1]);
  for (pid_t starter : starters)
    EXPECT_EQ(exitStatus(starter), 0) << "starts without the cached login";
  EXPECT_EQ(exitStatus(changer), 0);

  std::size_t refused = 0;
  for (const auto& call : m_state.trace("C_Login")) refused += call.rv == kPinIncorrect;
  EXPECT_EQ(refused, 0u) << "PIN tries spent";
  PinCache cache(cacheFolder.path());
  const boost::optional<std::string> cached = cache.load(m_token.serial());
  ASSERT_TRUE(cached) << "entry lost";
  EXPECT_TRUE(m_token.userPinIs(*cached));
}

// A PIN set where no mark shows (a token tool, another user's browser, a
// plug-in folder of its own) while three processes remember the old one:
// however they come back (a login in place, a rebuilt device, a saved PIN
// whose entry cannot be dropped), one try is spent in all of them, and the
// rest answer "PIN changed" from the token's own count.
TEST_F(SharedCache, PinSetWhereNoMarkShowsCostsOneTryInAll) {
  enum Return { kInPlace, kRebuilt, kSaved };
  for (Return how : {kInPlace, kRebuilt, kSaved}) {
    SCOPED_TRACE(how == kInPlace ? "in place" : how == kRebuilt ? "rebuilt" : "saved");
    m_token.setUserPin(kPin);
    m_token.setUserRetries(10);
    std::vector<std::unique_ptr<MemoryPinCache>> caches;
    std::vector<std::unique_ptr<Crypto>> processes;
    for (int i = 0; i < 3; ++i) {
      caches.push_back(std::make_unique<MemoryPinCache>());
      processes.push_back(start(*caches.back()));
      Pkcs11DeviceBase* dev = processes.back()->device(0, false);
      dev->login(kPin);
      if (how == kSaved) {
        dev->savePin();
        caches.back()->failWrite = true;  // the refused entry stays
      } else {
        dev->updateState(false);
      }
    }
    m_token.setUserPin(kNewPin);
    for (auto& process : processes) {
      if (how != kInPlace) process->enumerateDevices();
      if (how == kSaved) {
        EXPECT_FALSE(process->device(0, false)->isLoggedIn());
      } else {
        EXPECT_EQ(errorOf([&] { process->device(0, true); }), QX_PC_PIN_CHANGED);
      }
    }
    EXPECT_EQ(m_token.userRetries(), 9u);
    // The PIN typed on the page logs in, and a good login ends the guard.
    // (The last process: each listing here ends the others' sessions.)
    caches.back()->failWrite = false;
    processes.back()->device(0, false)->login(kNewPin);
    EXPECT_EQ(m_token.userRetries(), 10u);
  }
}

}  // namespace
}  // namespace devicetest

namespace devicetest {
namespace {

// No mark could be read or made at the login (none yet, no room for one),
// nor at the save: the save fails with the cache's own error, not "PIN
// changed", and works once the marks can be had.
TEST_F(SharedCache, MarkThatCannotBeMadeFailsTheSaveWithTheCachesError) {
  ProbeCache cache;
  auto crypto = start(cache);
  Pkcs11DeviceBase* dev = crypto->device(0, false);
  cache.failMark = true;
  dev->login(kPin);
  EXPECT_EQ(errorOf([&] { dev->savePin(); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
  EXPECT_FALSE(dev->pins().isPinCached);
  EXPECT_EQ(cache.pins.count(m_token.serial()), 0u);
  cache.failMark = false;
  dev->login(kPin);
  dev->savePin();
  EXPECT_TRUE(dev->pins().isPinCached);
}

}  // namespace
}  // namespace devicetest
