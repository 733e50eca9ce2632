// Devices over the PIN cache file when the file or its lock cannot be used:
// the token still comes up, and the page is told the cache's own error.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include "DeviceTestSupport.h"
#include "core/Exception.h"
#include "core/PinCache.h"
#include "core/TokenLibWrapper.h"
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

class SharedCacheFile : public OwnCacheTest {
 protected:
  testsupport::TempDir m_cacheFolder;
};

// With the token's PIN cached, the file turns unreadable or the cache's
// folder open to others' writes: the device comes up uncached and usable,
// and saving or removing its PIN fails with the cache's error.
TEST_F(SharedCacheFile, UnusableCacheLeavesTheDeviceUpAndReportsItsError) {
  const struct {
    const char* name;
    std::function<int()> breakCache;  // a descriptor to close after, or -1
  } cases[] = {
      {"damaged file",
       [&] {
         m_cacheFolder.write("pcache", "not a cache");
         return -1;
       }},
      {"folder others may write to",
       [&] {
         EXPECT_EQ(::chmod(m_cacheFolder.path().c_str(), 0777), 0);
         return -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinCache cache(m_cacheFolder.path(), "", std::chrono::milliseconds(1));
    cache.save(m_token.serial(), kPin);
    const int locked = c.breakCache();
    {
      auto crypto = start(cache);
      Pkcs11DeviceBase& dev = *crypto->device(0, false);
      EXPECT_FALSE(dev.pins().isPinCached);
      EXPECT_FALSE(dev.isLoggedIn());
      dev.login(kPin);
      EXPECT_TRUE(dev.isLoggedIn());
      EXPECT_EQ(pageCode([&] { dev.savePin(); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
      EXPECT_FALSE(dev.pins().isPinCached);
      EXPECT_EQ(pageCode([&] { dev.removePin(); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
    }
    if (locked >= 0) ::close(locked);
    ::chmod(m_cacheFolder.path().c_str(), 0700);
    m_cacheFolder.write("pcache", "");
  }
}

// The cache's folder stays locked by someone else (as any local user can
// lock it): the start, once past the bound, comes up cached and logged in,
// and the PIN can be removed and saved again.
TEST_F(SharedCacheFile, FolderLockedByAnotherCostsTheStartNothing) {
  PinCache cache(m_cacheFolder.path(), "", std::chrono::milliseconds(1));
  cache.save(m_token.serial(), kPin);
  // Another open of the folder: its lock excludes this process's own.
  const int locked = ::open(m_cacheFolder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(locked, LOCK_EX), 0);
  {
    auto crypto = start(cache);
    Pkcs11DeviceBase& dev = *crypto->device(0, false);
    EXPECT_TRUE(dev.pins().isPinCached);
    EXPECT_TRUE(dev.isLoggedIn());
    EXPECT_EQ(pageCode([&] { dev.removePin(); }), 0);
    EXPECT_FALSE(dev.pins().isPinCached);
    EXPECT_EQ(pageCode([&] { dev.savePin(); }), 0);
    EXPECT_TRUE(dev.pins().isPinCached);
  }
  ::close(locked);
  EXPECT_EQ(cache.load(m_token.serial()).value_or("?"), kPin);
}

}  // namespace
}  // namespace devicetest
