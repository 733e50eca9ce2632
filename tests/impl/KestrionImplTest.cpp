#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FB/JSObject.h"
#include "ImplTestSupport.h"
#include "impl/KestrionImpl.h"

namespace {

using impltest::options;
using impltest::outcomeOf;

// A device manager that no call may reach: the requests below must refuse
// their arguments before the facade looks anything up.
class UnreachableCrypto : public CryptoBase {
 public:
  const TokenLibWrapper* tokenLib() const override { return unreachable<const TokenLibWrapper*>(); }
  PinCacheBase* pinCache() override { return unreachable<PinCacheBase*>(); }
  std::vector<unsigned long> enumerateDevices() override {
    return unreachable<std::vector<unsigned long>>();
  }
  std::map<std::string, std::vector<unsigned long>> updateDevices() override {
    return unreachable<std::map<std::string, std::vector<unsigned long>>>();
  }
  Pkcs11DeviceBase* device(unsigned long, bool) override {
    return unreachable<Pkcs11DeviceBase*>();
  }
  Pkcs10RequestBase* pkcs10() const override { return unreachable<Pkcs10RequestBase*>(); }
  void useHardwareHash(bool) override { unreachable<int>(); }
  bool useDevice(Pkcs11DeviceBase*) override { return unreachable<bool>(); }

 private:
  template <typename T>
  T unreachable() const {
    ADD_FAILURE() << "the device manager was reached";
    throw DeviceNotFoundException();
  }
};

class KestrionImplRefusalTest : public ::testing::Test {
 protected:
  UnreachableCrypto m_crypto;
  KestrionImpl m_impl{&m_crypto};
};

TEST_F(KestrionImplRefusalTest, InformationCodesOutOfRange) {
  EXPECT_EQ("2", outcomeOf([&] { m_impl.getDeviceInfo(0, 15); }));
  EXPECT_EQ("2", outcomeOf([&] { m_impl.getDeviceInfo(99, 4294967299ul); }));
  EXPECT_EQ("2", outcomeOf([&] { m_impl.getKeyInfo(0, "01", 0); }));
  EXPECT_EQ("2", outcomeOf([&] { m_impl.getKeyInfo(0, "01", 2); }));
  EXPECT_EQ("2", outcomeOf([&] { m_impl.getCertificateInfo(0, "01", 1); }));
}

TEST_F(KestrionImplRefusalTest, SignDataFormatIsCheckedBeforeTheOptions) {
  EXPECT_EQ("2", outcomeOf([&] {
              m_impl.sign(0, "h", "data", 3, options("detached", FB::VariantMap()));
            }));
  EXPECT_EQ("2", outcomeOf([&] { m_impl.sign(0, "h", "data", 1000, FB::VariantMap()); }));
  EXPECT_EQ("bad cast", outcomeOf([&] {
              m_impl.sign(0, "h", "data", 2, options("detached", FB::VariantMap()));
            }));
}

TEST_F(KestrionImplRefusalTest, ChangePinCombinations) {
  const boost::optional<std::string> none;
  const boost::optional<std::string> pin("1234"), empty("");
  for (const FB::VariantMap& admin :
       {FB::VariantMap(), options("useAdminPin", true), options("useAdminPin", "t")}) {
    EXPECT_EQ("2", outcomeOf([&] { m_impl.changePin(0, pin, none, admin); }));
    EXPECT_EQ("2", outcomeOf([&] { m_impl.changePin(0, none, pin, admin); }));
    EXPECT_EQ("2", outcomeOf([&] { m_impl.changePin(0, empty, none, admin); }));
  }
  EXPECT_EQ("2", outcomeOf([&] { m_impl.changePin(0, none, none, options("useAdminPin", 1)); }));
  EXPECT_EQ("bad cast", outcomeOf([&] {
              m_impl.changePin(0, pin, pin, options("useAdminPin", FB::FBNull()));
            }));
}

TEST_F(KestrionImplRefusalTest, OptionFaultsSurfaceBeforeTheFacade) {
  EXPECT_EQ("2", outcomeOf([&] { m_impl.enumerateDevices(FB::variant(options("mode", 3))); }));
  EXPECT_EQ("bad cast", outcomeOf([&] { m_impl.enumerateDevices(FB::variant("list")); }));
  EXPECT_EQ("2", outcomeOf([&] {
              m_impl.generateKeyPair(0, boost::none, "", options("publicKeyAlgorithm", 256));
            }));
  EXPECT_EQ("2: No hashAlgorithm in options", outcomeOf([&] {
              m_impl.createPkcs10(0, "01", FB::VariantList(), FB::VariantMap(), FB::VariantMap());
            }));
  EXPECT_EQ("2: Wrong cipher algorithm", outcomeOf([&] {
              m_impl.cmsEncrypt(0, "", "PEM", "data", options("cipherAlgorithm", 64));
            }));
  EXPECT_EQ("bad cast",
            outcomeOf([&] { m_impl.formatToken(0, options("label", FB::VariantList())); }));
}

TEST(KestrionImplFieldsTest, OnlyNonEmptyFieldsAppear) {
  EXPECT_TRUE(KestrionImpl::fillCertFields(CertFields()).empty());

  CertFields fields;
  fields.subject = {{"commonName", "Иван"}, {"countryName", "RU"}};
  fields.serialNumber = "01:0A";
  fields.validNotAfter = "2030-01-01T00:00:00Z";
  const FB::VariantMap partial = KestrionImpl::fillCertFields(fields);
  std::vector<std::string> keys;
  for (const auto& entry : partial) keys.push_back(entry.first);
  EXPECT_EQ((std::vector<std::string>{"serialNumber", "subject", "validNotAfter"}), keys);
  const FB::VariantList subject = partial.at("subject").getList();
  ASSERT_EQ(2u, subject.size());
  EXPECT_EQ("commonName", subject[0].getMap().at("rdn").getString());
  EXPECT_EQ("Иван", subject[0].getMap().at("value").getString());
  EXPECT_EQ("RU", subject[1].getMap().at("value").getString());

  fields.issuer = fields.subject;
  fields.validNotBefore = "2020-01-01T00:00:00Z";
  fields.text = "Certificate:";
  fields.extensions.keyUsage.emplace();
  fields.extensions.extKeyUsage = {"clientAuth", "1.2.3"};
  fields.extensions.subjectSignTool = "tool";
  fields.extensions.certificatePolicies = {"1.2.643.100.113.1"};
  const FB::VariantMap full = KestrionImpl::fillCertFields(fields);
  EXPECT_EQ(7u, full.size());
  const FB::VariantMap extensions = full.at("extensions").getMap();
  keys.clear();
  for (const auto& entry : extensions) keys.push_back(entry.first);
  // keyUsage with no named bit set is still reported, as an empty list.
  EXPECT_EQ((std::vector<std::string>{"certificatePolicies", "extKeyUsage", "keyUsage",
                                      "subjectSignTool"}),
            keys);
  EXPECT_TRUE(extensions.at("keyUsage").getList().empty());
  EXPECT_EQ((std::vector<std::string>{"clientAuth", "1.2.3"}),
            extensions.at("extKeyUsage").convert_cast<std::vector<std::string>>());
  EXPECT_EQ("tool", extensions.at("subjectSignTool").getString());
  EXPECT_EQ(std::vector<std::string>{"1.2.643.100.113.1"},
            extensions.at("certificatePolicies").convert_cast<std::vector<std::string>>());
}

}  // namespace
