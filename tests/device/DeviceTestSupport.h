// Fixture of the device tests: an emulated token state, a plug-in folder that
// holds the module under its platform name, an in-memory PIN cache and the
// device manager started over them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Crypto.h"
#include "core/Exception.h"
#include "core/PinCache.h"
#include "core/Pkcs11Device.h"
#include "core/TokenLibWrapper.h"
#include "qxtoken_fixture.h"
#include "testsupport/Errors.h"
#include "testsupport/PinCaches.h"
#include "testsupport/TempDir.h"

namespace devicetest {

using testsupport::errorOf;
using testsupport::MemoryPinCache;
using TempFolder = testsupport::TempDir;

class DeviceTest : public ::testing::Test {
 protected:
  explicit DeviceTest(unsigned slots = 2);
  ~DeviceTest() override;

  // The plug-in folder with the module in it.
  const std::string& pluginFolder();
  // Starts the device manager (once) and returns it.
  Crypto& crypto();
  Pkcs11Device* device(unsigned long id, bool mark = false);
  // Number of calls of a module function since the last clearTrace().
  std::size_t calls(const std::string& function) const { return m_state.trace(function).size(); }

  qxemu::StateDir m_state;
  MemoryPinCache m_cache;

 private:
  std::unique_ptr<TempFolder> m_folder;
  std::unique_ptr<Crypto> m_crypto;
};

// One token, and device managers started over a PIN cache of the test's own,
// as each browser process starts its own over the shared file.
class OwnCacheTest : public DeviceTest {
 protected:
  std::unique_ptr<Crypto> start(PinCacheBase& cache) {
    auto crypto = std::make_unique<Crypto>(TokenLibWrapper::instance(), &cache, pluginFolder());
    crypto->enumerateDevices();
    return crypto;
  }

  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
};

}  // namespace devicetest
