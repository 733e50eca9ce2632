// A PIN operation the token took while reading the token afterwards fails:
// the page is told it was done, the device follows the token's PIN, the next
// calls work, and the slot is reported as changed once.
#include "FacadeTestSupport.h"
#include "testsupport/RereadCases.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;
const std::string kSoPin = qxemu::kFactorySoPin;
const std::string kNewPin = "11223344";
const unsigned long kId = 0;

class FacadeRereadFailure : public FacadeTest {
 protected:
  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
};

class FacadeTokenReread : public FacadeRereadFailure,
                          public ::testing::WithParamInterface<RereadCase> {};

TEST_P(FacadeTokenReread, PageKeepsWorkingWithThePinTheTokenTook) {
  const RereadCase c = GetParam();
  KestrionCore& a = page();
  KestrionCore& b = page();
  if (c.op == PinOp::Unblock) m_token.setUserRetries(0);
  if (c.op == PinOp::Change) a.login(kId, kPin);

  m_state.injectFault(qxemu::Fault("C_GetTokenInfo", c.rv));
  std::string pinNow = kNewPin;
  switch (c.op) {
    case PinOp::Change:
      EXPECT_NO_THROW(a.changePin(kId, kPin, kNewPin));
      // B's lookup logs the token out; A logs in again with the PIN it kept.
      b.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(kId);
      EXPECT_NO_THROW(a.enumerateKeys(kId, ""));
      break;
    case PinOp::Init:
      EXPECT_NO_THROW(a.initPin(kId, kSoPin, kNewPin));
      a.login(kId, kNewPin);
      break;
    case PinOp::Unblock:
      EXPECT_NO_THROW(a.unblockUserPin(kId, kSoPin));
      pinNow = kPin;
      a.login(kId, kPin);
      break;
  }
  EXPECT_TRUE(m_token.userPinIs(pinNow));
  EXPECT_NO_THROW(a.enumerateKeys(kId, ""));
  EXPECT_NO_THROW(a.enumerateCertificates(kId, 0));
  EXPECT_EQ((a.getDeviceInfo<D::TOKEN_INFO_SERIAL, std::string>(kId)).size(), 10u);

  const std::map<std::string, std::vector<unsigned long>> rebuilt = {{"connected", {kId}},
                                                                     {"disconnected", {}}};
  EXPECT_EQ(a.updateDevices(), rebuilt);
  a.login(kId, pinNow);
  EXPECT_NO_THROW(a.enumerateKeys(kId, ""));
  EXPECT_EQ(a.updateDevices()["connected"].size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, FacadeTokenReread, ::testing::ValuesIn(kRereadCases));

// With the PIN kept in the cache, the cache follows the token too.
TEST_F(FacadeRereadFailure, CachedPinFollowsTheToken) {
  KestrionCore& a = page();
  a.login(kId, kPin);
  a.savePin(kId);
  m_state.injectFault(qxemu::Fault("C_GetTokenInfo", CKR_DEVICE_ERROR));
  EXPECT_NO_THROW(a.changePin(kId, kPin, kNewPin));
  ASSERT_EQ(m_cache.pins.size(), 1u);
  EXPECT_EQ(m_cache.pins.begin()->second, kNewPin);
  // The rebuilt device logs in from the cache.
  a.updateDevices();
  EXPECT_NO_THROW(a.enumerateKeys(kId, ""));
}

}  // namespace
}  // namespace facadetest
