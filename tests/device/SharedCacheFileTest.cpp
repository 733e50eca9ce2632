// Devices over the PIN cache file when the file or its lock cannot be used:
// the token still comes up, and the page is told the cache's own error.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "DeviceTestSupport.h"
#include "core/Exception.h"
#include "core/PinCache.h"
#include "core/TokenLibWrapper.h"
#include "testsupport/Command.h"
#include "testsupport/FullDisk.h"
#include "testsupport/TempDir.h"

namespace devicetest {
namespace {

const std::string kPin = qxemu::kFactoryUserPin;

// The code the page receives for what the call throws; 0 when it does not.
int pageCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return static_cast<int>(e.errorCode());
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}

// A browser's page logs in with the PIN, then saves it or logs out keeping it.
void learnPin(Crypto& crypto, bool saves) {
  Pkcs11DeviceBase* dev = crypto.device(0, false);
  dev->login(kPin);
  if (saves) {
    dev->savePin();
  } else {
    dev->updateState(false);
  }
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SharedCacheFile : public OwnCacheTest {
 protected:
  testsupport::TempDir m_cacheFolder;
};

// With the token's PIN cached, the file is damaged or the cache's folder
// open to others' writes: the device comes up uncached and usable. A damaged
// file holds no PIN, and a save replaces it; a folder others may write to
// keeps none, and saving or removing its PIN fails with the cache's error.
TEST_F(SharedCacheFile, UnusableCacheLeavesTheDeviceUpAndReportsItsError) {
  const struct {
    const char* name;
    std::function<int()> breakCache;  // a descriptor to close after, or -1
    unsigned code;                    // of the save and the removal
  } cases[] = {
      {"damaged file",
       [&] {
         m_cacheFolder.write("pcache", "not a cache");
         return -1;
       },
       0},
      {"folder others may write to",
       [&] {
         EXPECT_EQ(::chmod(m_cacheFolder.path().c_str(), 0777), 0);
         return -1;
       },
       QX_PC_CANNOT_SAVE_PIN_IN_CACHE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinCache cache(m_cacheFolder.path());
    cache.save(m_token.serial(), kPin);
    const int locked = c.breakCache();
    {
      auto crypto = start(cache);
      Pkcs11DeviceBase& dev = *crypto->device(0, false);
      EXPECT_FALSE(dev.pins().isPinCached);
      EXPECT_FALSE(dev.isLoggedIn());
      dev.login(kPin);
      EXPECT_TRUE(dev.isLoggedIn());
      EXPECT_EQ(pageCode([&] { dev.savePin(); }), static_cast<int>(c.code));
      EXPECT_EQ(dev.pins().isPinCached, c.code == 0);
      EXPECT_EQ(pageCode([&] { dev.removePin(); }), static_cast<int>(c.code));
    }
    if (locked >= 0) ::close(locked);
    ::chmod(m_cacheFolder.path().c_str(), 0700);
    m_cacheFolder.write("pcache", "");
  }
}

// A cache file no start can parse holds no PIN any start could try: a PIN
// set, a format, a removal and a save go on, and leave a sound file.
TEST_F(SharedCacheFile, DamagedFileBlocksNothingAndIsReplaced) {
  const struct {
    const char* what;
    std::function<void(Pkcs11DeviceBase&)> run;
    bool pinSaved;
  } cases[] = {
      {"PIN set", [](Pkcs11DeviceBase& d) { d.initPin(qxemu::kFactorySoPin, kPin); }, false},
      {"format", [](Pkcs11DeviceBase& d) { d.format("", kPin, "fresh"); }, false},
      {"removal", [](Pkcs11DeviceBase& d) { EXPECT_FALSE(d.removePin()); }, false},
      {"save",
       [](Pkcs11DeviceBase& d) {
         d.login(kPin);
         d.savePin();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PinCache cache(m_cacheFolder.path());
    m_cacheFolder.write("pcache", "not a cache");
    auto crypto = start(cache);
    Pkcs11DeviceBase& dev = *crypto->device(0, false);
    EXPECT_EQ(pageCode([&] { c.run(dev); }), 0);
    EXPECT_EQ(dev.pins().isPinCached, c.pinSaved);
    std::map<std::string, std::string> pins;
    EXPECT_NO_THROW(pins = parsePinCacheFile(contents(m_cacheFolder.file("pcache"))));
    EXPECT_EQ(pins.count(m_token.serial()), c.pinSaved ? 1u : 0u);
  }
}

// The cache's folder stays locked by someone else (as any local user can
// lock it): the start comes up cached and logged in, and the PIN can be
// removed and saved again. The start runs in a child whose wait is bounded,
// so that one waiting on the folder fails instead of hanging.
TEST_F(SharedCacheFile, FolderLockedByAnotherCostsTheStartNothing) {
  PinCache cache(m_cacheFolder.path());
  cache.save(m_token.serial(), kPin);
  // Another open of the folder: its lock excludes this process's own.
  const int locked = ::open(m_cacheFolder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(locked, LOCK_EX), 0);
  const pid_t child = testsupport::spawn([&] {
    auto crypto = start(cache);
    Pkcs11DeviceBase& dev = *crypto->device(0, false);
    if (!dev.pins().isPinCached || !dev.isLoggedIn()) return 1;
    if (pageCode([&] { dev.removePin(); }) != 0 || dev.pins().isPinCached) return 2;
    if (pageCode([&] { dev.savePin(); }) != 0 || !dev.pins().isPinCached) return 3;
    return 0;
  });
  const int status = testsupport::exitWithin(child, std::chrono::seconds(60));
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(status, 0) << "-1: the start waits on the folder";
  ::close(locked);
  EXPECT_EQ(cache.load(m_token.serial()).value_or("?"), kPin);
}

// A folder that keeps no PIN (group-writable) still has the user's marks:
// a browser there changes the PIN, and another browser of the user, in that
// folder or a sound one, neither tries nor saves the PIN it kept. The entry
// left in the folder is never tried when the folder is made sound again.
TEST_F(SharedCacheFile, FolderThatKeepsNoPinKeepsTheMarks) {
  const std::string kNewPin = "13572468";
  PinCache(m_cacheFolder.path()).save(m_token.serial(), kPin);  // an earlier build's entry
  ASSERT_EQ(::chmod(m_cacheFolder.path().c_str(), 0775), 0);
  ASSERT_THROW(PinCache(m_cacheFolder.path()), std::system_error);
  EmptyPinCache refusedHere(std::make_unique<PinMarks>(PinMarks::userFolder()));
  EmptyPinCache refusedThere(std::make_unique<PinMarks>(PinMarks::userFolder()));
  testsupport::TempDir soundFolder;
  PinCache sound(soundFolder.path());
  PinCacheBase* others[] = {&refusedThere, &sound};
  std::vector<std::unique_ptr<Crypto>> kept;
  for (PinCacheBase* cache : others) {
    kept.push_back(start(*cache));
    kept.back()->device(0, false)->login(kPin);
    kept.back()->device(0, false)->updateState(false);
  }
  auto changer = start(refusedHere);
  changer->device(0, false)->changePin(kPin, kNewPin);
  for (auto& other : kept) {
    other->enumerateDevices();
    EXPECT_EQ(pageCode([&] { other->device(0, true); }), QX_PC_PIN_CHANGED);
  }
  EXPECT_EQ(m_token.userRetries(), 10u);

  ASSERT_EQ(::chmod(m_cacheFolder.path().c_str(), 0755), 0);
  PinCache again(m_cacheFolder.path());
  for (int i = 0; i < 3; ++i) {
    auto next = start(again);
    EXPECT_FALSE(next->device(0, false)->isLoggedIn());
  }
  EXPECT_EQ(m_token.userRetries(), 10u);
}

// A PIN saved in this folder's cache, then changed through a cache of
// another folder.
class SharedCacheFileElsewhere : public SharedCacheFile {
 protected:
  void SetUp() override {
    m_saver = start(m_here);
    m_saver->device(0, false)->login(kPin);
    m_saver->device(0, true)->savePin();
    m_changer = start(m_there);
    m_changer->device(0, false)->changePin(kPin, kChangedPin);
  }

  const std::string kChangedPin = "13572468";
  testsupport::TempDir m_otherFolder;
  PinCache m_here{m_cacheFolder.path()};
  PinCache m_there{m_otherFolder.path()};
  std::unique_ptr<Crypto> m_saver;
  std::unique_ptr<Crypto> m_changer;
};

// The entry is tried neither by the rebuilt device of the browser that saved
// it nor by a new start here, and goes.
TEST_F(SharedCacheFileElsewhere, SavedPinIsNeverTried) {
  m_saver->enumerateDevices();
  EXPECT_EQ(pageCode([&] { m_saver->device(0, true); }), QX_PC_PIN_CHANGED);
  auto next = start(m_here);
  EXPECT_FALSE(next->device(0, false)->isLoggedIn());
  EXPECT_FALSE(next->device(0, false)->pins().isPinCached);
  EXPECT_EQ(m_token.userRetries(), 10u);
  EXPECT_FALSE(m_here.load(m_token.serial()));
}

// The saver's device, built before the change, mistypes the old PIN in a
// change: the stale entry, dropped first, is not put back as if saved now,
// so after a good login a start here tries nothing.
TEST_F(SharedCacheFileElsewhere, RefusedChangePutsNoStaleEntryBack) {
  Pkcs11DeviceBase& dev = *m_saver->device(0, false);
  EXPECT_NE(pageCode([&] { dev.changePin("00000000", "99999999"); }), 0);
  EXPECT_EQ(m_token.userRetries(), 9u);  // the PIN typed
  dev.login(kChangedPin);
  EXPECT_EQ(m_token.userRetries(), 10u);
  auto next = start(m_here);
  EXPECT_FALSE(next->device(0, false)->isLoggedIn());
  EXPECT_EQ(m_token.userRetries(), 10u);
}

// An entry an earlier build left (it records no mark), of an old PIN or of
// the token's own, is never tried, and goes.
TEST_F(SharedCacheFile, EntryWithoutAMarkIsNeverTried) {
  for (const std::string& pin : {std::string("13572468"), kPin}) {
    SCOPED_TRACE(pin);
    testsupport::TempDir folder;
    {
      testsupport::TempDir scratch;
      PinCache(scratch.path()).save(m_token.serial(), pin);
      folder.write("pcache", contents(scratch.file("pcache")));
    }
    PinCache cache(folder.path());
    auto crypto = start(cache);
    EXPECT_FALSE(crypto->device(0, false)->isLoggedIn());
    EXPECT_FALSE(crypto->device(0, false)->pins().isPinCached);
    EXPECT_EQ(m_token.userRetries(), 10u);
    EXPECT_FALSE(cache.load(m_token.serial()));
  }
}

}  // namespace
}  // namespace devicetest

namespace devicetest {
namespace {

// Four browsers of the user hold the PIN: two saved it, each in a plug-in
// folder of its own, two kept it, one of them in a folder that keeps no PIN.
// A token tool sets another PIN, and the browsers come back one after
// another, each page typing the new PIN after its listing: whatever the
// order, one try is spent in all. The new PIN a page typed stays good.
TEST_F(SharedCacheFile, RefusedLoginNoPageTypedWarnsEveryBrowserOfTheUser) {
  const std::string kNewPin = "13572468";
  for (bool savedFirst : {true, false}) {
    SCOPED_TRACE(savedFirst ? "saved PINs first" : "kept PINs first");
    m_token.setUserPin(kPin);
    testsupport::TempDir folders[3];
    PinCache saving0(folders[0].path());
    PinCache saving1(folders[1].path());
    PinCache keeping(folders[2].path());
    EmptyPinCache keepingNone(std::make_unique<PinMarks>(PinMarks::userFolder()));
    struct Browser {
      PinCacheBase* cache;
      bool saves;
      std::unique_ptr<Crypto> crypto;
    };
    std::vector<Browser> browsers;
    for (PinCacheBase* cache : {&saving0, &saving1}) browsers.push_back({cache, true, nullptr});
    for (PinCacheBase* cache : std::vector<PinCacheBase*>{&keeping, &keepingNone})
      browsers.push_back({cache, false, nullptr});
    if (!savedFirst) std::reverse(browsers.begin(), browsers.end());
    for (Browser& b : browsers) {
      b.crypto = start(*b.cache);
      learnPin(*b.crypto, b.saves);
    }
    m_token.setUserPin(kNewPin);  // where no mark shows

    unsigned tries = 0;
    for (Browser& b : browsers) {
      b.crypto->enumerateDevices();
      if (!b.saves) {
        EXPECT_EQ(pageCode([&] { b.crypto->device(0, true); }), QX_PC_PIN_CHANGED);
      }
      Pkcs11DeviceBase* dev = b.crypto->device(0, false);
      EXPECT_FALSE(dev->isLoggedIn());
      EXPECT_FALSE(dev->pins().isPinCached);
      tries += 10 - static_cast<unsigned>(m_token.userRetries());
      dev->login(kNewPin);  // the page types the new PIN
      EXPECT_EQ(m_token.userRetries(), 10u);
    }
    EXPECT_EQ(tries, 1u);
    // The stale entries went; the PIN each page typed logs in again.
    EXPECT_FALSE(saving0.load(m_token.serial()));
    EXPECT_FALSE(saving1.load(m_token.serial()));
    for (Browser& b : browsers) {
      b.crypto->enumerateDevices();
      EXPECT_EQ(pageCode([&] { EXPECT_TRUE(b.crypto->device(0, true)->isLoggedIn()); }), 0);
    }
    EXPECT_EQ(m_token.userRetries(), 10u);
  }
}

}  // namespace
}  // namespace devicetest

namespace devicetest {
namespace {

// The files of the user's marks start over (tokens of cases share a serial).
void clearMarks() {
  for (const auto& entry : std::filesystem::directory_iterator(PinMarks::userFolder()))
    std::filesystem::remove_all(entry.path());
}

// The token's file in the user's marks folder: prefix and the serial in hex.
std::string markFile(const std::string& prefix, const std::string& serial) {
  static const char kDigits[] = "0123456789abcdef";
  std::string name = PinMarks::userFolder() + "/" + prefix;
  for (unsigned char c : serial) {
    name += kDigits[c >> 4];
    name += kDigits[c & 0xF];
  }
  return name;
}

// Four browsers of the user learnt the PIN (two saved it, each in a plug-in
// folder of its own, two kept it, one in a folder that keeps no PIN), then
// the home disk filled up, the plug-in folders too or not. A PIN set where
// no mark shows costs one try in all, over three rounds in which every
// browser comes back (a listing, or a restart) and its page types the new
// PIN: a full disk costs a saved PIN its use, never a try. Browsers that
// could make no marks folder (no room for it) keep no marks: none of them
// tries a PIN no page typed.
TEST_F(SharedCacheFile, FullDiskCostsOneTryInAll) {
  const std::string kNewPin = "13572468";
  const struct {
    const char* name;
    bool pluginFoldersFull;
    bool restart;
    bool marks;
    unsigned tries;
  } cases[] = {
      {"home full, browsers back one after another", false, false, true, 1},
      {"home full, browsers restarted", false, true, true, 1},
      {"home and plug-in folders full, one after another", true, false, true, 1},
      {"home and plug-in folders full, restarted", true, true, true, 1},
      {"no marks, one after another", true, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearMarks();
    m_token.setUserPin(kPin);
    m_token.setUserRetries(10);
    testsupport::TempDir folders[3];
    struct Browser {
      std::function<std::unique_ptr<PinCacheBase>()> newCache;
      bool saves;
      std::unique_ptr<PinCacheBase> cache;
      std::unique_ptr<Crypto> crypto;
    };
    std::vector<Browser> browsers;
    for (int i = 0; i < 3 && c.marks; ++i) {
      const std::string folder = folders[i].path();
      browsers.push_back(
          {[folder] { return std::make_unique<PinCache>(folder); }, i < 2, nullptr, nullptr});
    }
    for (int i = c.marks ? 3 : 0; i < 4; ++i) {
      const bool marks = c.marks;
      browsers.push_back({[marks] {
                            return std::make_unique<EmptyPinCache>(
                                marks ? std::make_unique<PinMarks>(PinMarks::userFolder())
                                      : nullptr);
                          },
                          false, nullptr, nullptr});
    }
    for (Browser& b : browsers) {
      b.cache = b.newCache();
      b.crypto = start(*b.cache);
      learnPin(*b.crypto, b.saves);
    }
    std::vector<std::string> full = {PinMarks::userFolder()};
    if (c.pluginFoldersFull) {
      for (const auto& folder : folders) full.push_back(folder.path());
    }
    testsupport::FullDisk disk(full);
    m_token.setUserPin(kNewPin);  // where no mark shows

    unsigned tries = 0;
    for (int round = 0; round < 3; ++round) {
      for (Browser& b : browsers) {
        SCOPED_TRACE(round);
        if (c.restart) {
          b.crypto.reset();
          b.cache = b.newCache();
          b.crypto = start(*b.cache);
        } else {
          b.crypto->enumerateDevices();
          // The page that kept its login looks again: "PIN changed".
          pageCode([&] { b.crypto->device(0, true); });
        }
        Pkcs11DeviceBase* dev = b.crypto->device(0, false);
        tries += 10 - static_cast<unsigned>(m_token.userRetries());
        // No saved PIN the page is told of that a start could not use.
        EXPECT_FALSE(!dev->isLoggedIn() && dev->pins().isPinCached);
        if (!dev->isLoggedIn()) dev->login(kNewPin);  // the page types the new PIN
        EXPECT_EQ(m_token.userRetries(), 10u);
        dev->updateState(false);
      }
    }
    EXPECT_EQ(tries, c.tries);
  }
}

// Nine PIN changes where no mark shows, each found by a restart of the
// browser that saved the PIN before it: one try each. A plug-in folder that
// saved the first PIN and was not used since then tries it no more, though
// all nine refusals came under one mark.
TEST_F(SharedCacheFile, RefusalsOfManyChangesAreAllKept) {
  testsupport::TempDir oldFolder;
  PinCache old(oldFolder.path());
  PinCache first(m_cacheFolder.path());
  for (PinCacheBase* cache : std::vector<PinCacheBase*>{&old, &first}) {
    auto crypto = start(*cache);
    crypto->device(0, false)->login(kPin);
    crypto->device(0, false)->savePin();
  }
  unsigned tries = 0;
  std::string pin = kPin;
  for (int change = 1; change <= 9; ++change) {
    SCOPED_TRACE(change);
    pin = "2468000" + std::to_string(change);
    m_token.setUserPin(pin);
    PinCache restarted(m_cacheFolder.path());
    auto crypto = start(restarted);
    tries += 10 - static_cast<unsigned>(m_token.userRetries());
    Pkcs11DeviceBase* dev = crypto->device(0, false);
    dev->login(pin);
    dev->savePin();
  }
  EXPECT_EQ(tries, 9u);
  auto crypto = start(old);
  EXPECT_FALSE(crypto->device(0, false)->isLoggedIn());
  EXPECT_EQ(m_token.userRetries(), 10u);
}

// A mark that cannot be read says nothing of changes: a kept PIN is not
// tried and the page is told the PIN changed, never the cache's error, so
// that the PIN it types logs in.
TEST_F(SharedCacheFile, MarkThatCannotBeReadFailsNoTypedPin) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a folder in the mark's place",
       [](const std::string& mark) {
         std::filesystem::remove(mark);
         std::filesystem::create_directories(std::filesystem::path(mark) / "inside");
       }},
      {"a mark far too large",
       [](const std::string& mark) { std::ofstream(mark) << std::string(2 << 20, 'm'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearMarks();
    PinCache cache(m_cacheFolder.path());
    auto crypto = start(cache);
    crypto->device(0, false)->login(kPin);
    c.plant(markFile("mark.", m_token.serial()));
    crypto->enumerateDevices();
    EXPECT_EQ(pageCode([&] { crypto->device(0, true); }), QX_PC_PIN_CHANGED);
    Pkcs11DeviceBase* dev = crypto->device(0, false);
    EXPECT_EQ(pageCode([&] { dev->login(kPin); }), 0);
    EXPECT_TRUE(crypto->device(0, true)->isLoggedIn());
    EXPECT_EQ(m_token.userRetries(), 10u);
    std::filesystem::remove_all(markFile("mark.", m_token.serial()));
  }
}

}  // namespace
}  // namespace devicetest

namespace devicetest {
namespace {

// Neither the record nor the mark can be written (no record, a mark that
// cannot be rewritten in place, the home disk full): a saved PIN is not
// tried at any start while so, and stays in the file for a later one.
TEST_F(SharedCacheFile, SavedPinIsNotTriedWhileNoRefusalCanBeRecorded) {
  PinCache cache(m_cacheFolder.path());
  // A mark of another length than the ones this build makes.
  cache.restoreChangeMark(m_token.serial(), "an earlier mark");
  {
    auto crypto = start(cache);
    crypto->device(0, false)->login(kPin);
    crypto->device(0, false)->savePin();
  }
  std::filesystem::remove(markFile("refused.", m_token.serial()));
  testsupport::FullDisk disk({PinMarks::userFolder()});
  m_token.setUserPin("13572468");
  for (int start = 0; start < 2; ++start) {
    PinCache restarted(m_cacheFolder.path());
    auto crypto = this->start(restarted);
    EXPECT_FALSE(crypto->device(0, false)->isLoggedIn());
    EXPECT_EQ(m_token.userRetries(), 10u);
  }
  EXPECT_EQ(cache.load(m_token.serial()).value_or("?"), kPin);
}

}  // namespace
}  // namespace devicetest

namespace devicetest {
namespace {

// The home disk full and the token's mark gone: whether the saved PIN is
// current cannot be shown, so it is dropped, and the change the page asked
// for goes ahead.
TEST_F(SharedCacheFile, ChangeGoesAheadOnAFullHomeWithTheMarkGone) {
  PinCache cache(m_cacheFolder.path());
  {
    auto crypto = start(cache);
    crypto->device(0, false)->login(kPin);
    crypto->device(0, false)->savePin();
  }
  std::filesystem::remove(markFile("mark.", m_token.serial()));
  testsupport::FullDisk disk({PinMarks::userFolder()});
  const std::string newPin = "13572468";
  {
    PinCache restarted(m_cacheFolder.path());
    auto crypto = start(restarted);
    EXPECT_EQ(pageCode([&] { crypto->device(0, false)->changePin(kPin, newPin); }), 0);
  }
  EXPECT_FALSE(cache.load(m_token.serial()));
  PinCache restarted(m_cacheFolder.path());
  auto crypto = start(restarted);
  EXPECT_EQ(pageCode([&] { crypto->device(0, false)->login(newPin); }), 0);
  EXPECT_EQ(m_token.userRetries(), 10u);
}

}  // namespace
}  // namespace devicetest
