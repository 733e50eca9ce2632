// The builder tests run in a process set up as the device manager sets it up.
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/engine.h>

#include "core/SystemObjects.h"
#include "engine/qxgost.h"

namespace pkcs10test {

namespace {

// The process as the device manager leaves it: the system's engine the
// default for everything, then the system's objects registered.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    qx_ge_init();
    ENGINE* engine = ENGINE_by_id(QX_GE_ENGINE_ID);
    if (engine == nullptr || !ENGINE_set_default(engine, ENGINE_METHOD_ALL)) {
      throw std::runtime_error("the system's engine is not available");
    }
    ENGINE_free(engine);
    SystemObjects::registerAll(m_method);
  }
  void TearDown() override { SystemObjects::removeAll(); }

 private:
  X509V3_EXT_METHOD m_method{};
};
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

}  // namespace pkcs10test
