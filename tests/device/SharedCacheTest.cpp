// Processes sharing one token and one PIN cache: a PIN change in one of them
// never costs another a PIN try or its cached login.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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
    if (lockFails) BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
    ++holds;
    if (onHold) onHold(true);
  }
  void unlock() noexcept override {
    --holds;
    if (onHold) onHold(false);
  }

  boost::optional<std::string> savedAfterLoad;
  std::function<void(bool begins)> onHold;
  int holds = 0;
  bool lockFails = false;
};

using SharedCache = OwnCacheTest;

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

  // The refused PIN back in the file is not tried while the token reports
  // the wrong try; a good login drops it.
  cache.pins[m_token.serial()] = kPin;
  const CK_ULONG retries = m_token.userRetries();
  crypto->enumerateDevices();
  EXPECT_EQ(m_token.userRetries(), retries);
  crypto->device(0, false)->login(kNewPin);
  EXPECT_EQ(cache.pins[m_token.serial()], kNewPin);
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

// A cached device that lost its login and cannot take the cache's lock
// cannot check its entry against another process's change: it refuses the
// login and tries no PIN on the token.
TEST_F(SharedCache, CachedLoginWithoutTheLockIsRefused) {
  ProbeCache cache;
  cache.pins[m_token.serial()] = kPin;
  auto crypto = start(cache);
  Pkcs11DeviceBase* dev = crypto->device(0, false);
  ASSERT_TRUE(dev->pins().isPinCached);
  m_token.logoutBehindItsBack();
  try {
    dev->isLoggedIn();  // the device learns its login went
  } catch (const InvalidSessionException&) {
  }
  ASSERT_FALSE(dev->isLoggedIn());
  m_state.enableTrace();
  cache.lockFails = true;
  EXPECT_EQ(errorOf([&] { dev->login(kPin); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
  EXPECT_EQ(calls("C_Login"), 0u);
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
    PinCache cache(cacheFolder.path(), "");
    cache.save(m_token.serial(), kPin);
  }
  pluginFolder();
  m_state.enableTrace();
  int starting[2];
  ASSERT_EQ(::pipe(starting), 0);

  // The changer makes one change for every start begun.
  const pid_t changer = spawn([&] {
    ::close(starting[1]);
    PinCache cache(cacheFolder.path(), "");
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
      PinCache cache(cacheFolder.path(), "");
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
  PinCache cache(cacheFolder.path(), "");
  const boost::optional<std::string> cached = cache.load(m_token.serial());
  ASSERT_TRUE(cached) << "entry lost";
  EXPECT_TRUE(m_token.userPinIs(*cached));
}

}  // namespace
}  // namespace devicetest
