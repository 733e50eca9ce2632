// Start-up of the plug-in object: the process-wide PIN cache and device manager.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ScriptMethods.h"
#include "api/Kestrion.h"
#include "api/KestrionApi.h"
#include "core/Crypto.h"
#include "core/Exception.h"
#include "core/PinCache.h"
#include "qxtoken_fixture.h"
#include "testsupport/PageMethods.h"

namespace fs = std::filesystem;

namespace {

class PluginObject : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrion-plugin-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
    fs::create_directory(m_dir / "plugin");
    // Closed to others' writes whatever the umask: else it keeps no PIN.
    fs::permissions(m_dir / "plugin", fs::perms::owner_all);
    fs::create_directory(m_dir / "state");
    ::setenv(qxemu::kStateDirEnv, (m_dir / "state").c_str(), 1);
  }
  void TearDown() override {
    Kestrion::StaticDeinitialize();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  std::string pluginPath() const { return (m_dir / "plugin" / "libkestrion.so").string(); }
  void installModule() {
    fs::create_symlink(qxemu::modulePath(), m_dir / "plugin" / QX_MODULE_FILE_NAME);
  }
  static boost::shared_ptr<Kestrion> start(const std::string& path) {
    auto plugin = boost::make_shared<Kestrion>();
    plugin->setFSPath(path);
    return plugin;
  }

  fs::path m_dir;
};

TEST_F(PluginObject, BuildsTheProcessObjectsOnceAndAgainAfterAFailureOrTheModuleShutDown) {
  // No token module in the folder: the instance is refused and nothing is kept but the cache.
  EXPECT_THROW(start(pluginPath()), OpensslException);
  EXPECT_EQ(Kestrion::crypto(), nullptr);
  EXPECT_NE(Kestrion::pinCache(), nullptr);

  installModule();
  auto first = start(pluginPath());
  CryptoBase* crypto = Kestrion::crypto();
  ASSERT_NE(crypto, nullptr);
  EXPECT_NE(dynamic_cast<PinCache*>(Kestrion::pinCache()), nullptr);
  EXPECT_EQ(crypto->enumerateDevices(), std::vector<unsigned long>{0});

  // Later instances share it, whatever their path.
  auto second = start("/nonexistent/libkestrion.so");
  EXPECT_EQ(Kestrion::crypto(), crypto);

  Kestrion::StaticDeinitialize();
  EXPECT_EQ(Kestrion::crypto(), nullptr);
  PinCacheBase* oldCache = Kestrion::pinCache();
  EXPECT_NE(oldCache, nullptr) << "the PIN cache stays until the process ends";

  auto third = start(pluginPath());
  ASSERT_NE(Kestrion::crypto(), nullptr);
  // A new cache for the same folder; the old one goes only once it is replaced.
  EXPECT_NE(Kestrion::pinCache(), oldCache);
  EXPECT_NE(dynamic_cast<PinCache*>(Kestrion::pinCache()), nullptr);
  EXPECT_EQ(Kestrion::crypto()->enumerateDevices(), std::vector<unsigned long>{0});
}

TEST_F(PluginObject, APinCacheWithoutItsLockKeepsNothing) {
  installModule();
  fs::create_directory(m_dir / "plugin" / "pcache.lock");
  auto plugin = start(pluginPath());
  ASSERT_NE(Kestrion::crypto(), nullptr);
  PinCacheBase* cache = Kestrion::pinCache();
  ASSERT_NE(dynamic_cast<EmptyPinCache*>(cache), nullptr);
  EXPECT_THROW(cache->save("0000001F", "secret"), CannotSavePinInCacheException);
}

TEST_F(PluginObject, ShutdownWaitsForQueuedWork) {
  installModule();
  auto plugin = start(pluginPath());
  int done = 0;
  for (int i = 0; i < 3; ++i)
    plugin->schedule([&done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++done;
    });
  plugin->shutdown();
  EXPECT_EQ(done, 3);
}

std::string missing(const std::multiset<std::string>& from, const std::multiset<std::string>& in) {
  std::string names;
  for (const std::string& name : from)
    if (in.count(name) != 1) names += name + " ";
  return names;
}

// The fuzz targets call every page method, so a new one cannot go unfuzzed.
TEST(PluginMethods, EveryPageMethodIsInAScriptFuzzTargetsList) {
  const std::set<std::string> methods = testsupport::pageMethods();
  const std::multiset<std::string> table(methods.begin(), methods.end());
  std::multiset<std::string> fuzzed(std::begin(fuzz::kReadingMethods),
                                    std::end(fuzz::kReadingMethods));
  for (const fuzz::ChangingMethod& method : fuzz::kChangingMethods) fuzzed.insert(method.name);
  EXPECT_EQ(missing(table, fuzzed), "") << "page methods no fuzz target calls";
  EXPECT_EQ(missing(fuzzed, table), "") << "fuzzed names that are no page method, or listed twice";
}

// The method count is written once, in the README; the table must agree with it.
TEST(PluginMethods, TheReadmeCountsThem) {
  std::ifstream file(KESTRION_SOURCE_DIR "/README.md");
  ASSERT_TRUE(file) << KESTRION_SOURCE_DIR "/README.md";
  std::ostringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  std::smatch count;
  ASSERT_TRUE(std::regex_search(readme, count, std::regex(R"(calls its\s+(\d+) methods)")));
  EXPECT_EQ(count[1].str(), std::to_string(testsupport::pageMethods().size()));
}

}  // namespace
