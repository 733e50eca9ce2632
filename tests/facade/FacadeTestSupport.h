// Fixture of the facade tests: an emulated token state, a plug-in folder with
// the module in it, an in-memory PIN cache and the device manager.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/Exception.h"
#include "core/PinCache.h"
#include "pki/KestrionCore.h"
#include "qxtoken_fixture.h"
#include "testsupport/Command.h"
#include "testsupport/Errors.h"
#include "testsupport/PinCaches.h"
#include "testsupport/TempDir.h"

namespace facadetest {

using testsupport::commentOf;
using testsupport::errorOf;
using testsupport::MemoryPinCache;
using testsupport::messageOf;
using TempFolder = testsupport::TempDir;

class FacadeTest : public ::testing::Test {
 protected:
  explicit FacadeTest(unsigned slots = 1);
  ~FacadeTest() override;

  // Starts the device manager once and enumerates the devices.
  Crypto& crypto();
  // A new page (facade) on the shared device manager.
  KestrionCore& page();

  qxemu::StateDir m_state;
  MemoryPinCache m_cache;

 private:
  std::unique_ptr<TempFolder> m_folder;
  std::unique_ptr<Crypto> m_crypto;
  std::vector<std::unique_ptr<KestrionCore>> m_pages;
};

}  // namespace facadetest
