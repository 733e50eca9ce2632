// Device information: formats, mechanisms, speed, features, PIN state, fkn.
#include "DeviceTestSupport.h"

namespace devicetest {
namespace {

typedef Pkcs11DeviceBase Base;

class DeviceInfo : public DeviceTest {
 protected:
  Pkcs11Device& reopen() {
    crypto().enumerateDevices();
    return *device(0);
  }
  void setHw(CK_ULONG smType, CK_ULONG interfaces = 0, CK_ULONG bio = 0, bool sm = false,
             bool externalAuth = false, bool customPin = false) {
    m_token.setHwFeature({{CKA_QX_SM, qxemu::boolValue(sm)},
                          {CKA_QX_SM_TYPE, qxemu::ulongValue(smType)},
                          {CKA_QX_FEATURE_3, qxemu::ulongValue(0)},
                          {CKA_QX_INTERFACES, qxemu::ulongValue(interfaces)},
                          {CKA_QX_EXTERNAL_AUTH, qxemu::boolValue(externalAuth)},
                          {CKA_QX_BIO, qxemu::ulongValue(bio)},
                          {CKA_QX_CUSTOM_PIN, qxemu::boolValue(customPin)},
                          {CKA_QX_FEATURE_8, qxemu::boolValue(false)},
                          {CKA_QX_FEATURE_9, qxemu::boolValue(false)}});
  }
  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
};

TEST_F(DeviceInfo, Speed) {
  struct Case {
    CK_ULONG type, flags, word;
    CK_BYTE hwMajor;
    unsigned long speed;
  };
  const Case cases[] = {
      {2, 0, 0, 54, 1},    {5, 0x80, 30, 1, 1}, {13, 0, 0, 1, 1},    {237, 0, 0, 1, 1},
      {4, 0x80, 30, 1, 2}, {1, 0x80, 24, 1, 5}, {1, 0x80, 23, 1, 4}, {2, 0x80, 0, 1, 4},
      {1, 0, 0, 1, 3},     {9, 0, 0, 1, 3},     {105, 0, 0, 1, 3},   {2, 0, 0, 1, 0},
      {21, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " flags " << c.flags << " word "
                                      << c.word << " hw " << int(c.hwMajor));
    m_token.setTokenType(c.type);
    m_token.setExtendedFlags(c.flags);
    m_token.setVersionWord(c.word);
    m_token.setHardwareVersion(c.hwMajor, 0);
    EXPECT_EQ(reopen().speed(), c.speed);
  }
}

TEST_F(DeviceInfo, Fkn) {
  struct Case {
    CK_ULONG flags, word;
    CK_BYTE hwMajor;
    bool fkn;
  };
  const Case cases[] = {
      {0x10, 0, 1, true}, {0, 26, 20, true}, {0, 25, 20, false}, {0, 26, 21, false}};
  for (const Case& c : cases) {
    m_token.setExtendedFlags(c.flags);
    m_token.setVersionWord(c.word);
    m_token.setHardwareVersion(c.hwMajor, 0);
    EXPECT_EQ(reopen().fkn(), c.fkn) << c.flags << " " << c.word << " " << int(c.hwMajor);
  }
}

TEST_F(DeviceInfo, Formats) {
  struct Case {
    qxemu::Profile profile;
    const char* reader;
    unsigned long formats;
  };
  const Case cases[] = {
      {qxemu::Profile::Sorna, "Plain Reader 0", 0x1},
      {qxemu::Profile::Dakel2, "Plain Reader 0", 0xF},
      {qxemu::Profile::Sorna, "SafeTech SafeTouch 00", 0x11},
      {qxemu::Profile::Dakel2, "safetech safetouch", 0x1F},
      {qxemu::Profile::Sorna, "SAFETECH SAFETOUC", 0x1},
      {qxemu::Profile::Sorna, "A SAFETECH SAFETOUCH", 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    m_state.remove(0);
    m_state.addToken(c.profile, 0u);
    m_state.setSlotDescription(0, c.reader);
    EXPECT_EQ(reopen().formats(), c.formats);
  }
}

TEST_F(DeviceInfo, Features) {
  struct Case {
    CK_ULONG smTypeAttr;
    unsigned long smType;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{255, 3}, Case{0, 4}, Case{4, 4}}) {
    setHw(c.smTypeAttr);
    EXPECT_EQ(reopen().features().smType, c.smType) << c.smTypeAttr;
  }

  setHw(1, 0xFF, 7, true, true, false);
  m_token.setExtendedFlags(0x400 | 0x200 | 0x80);
  Base::Features f = reopen().features();
  EXPECT_TRUE(f.journal && f.confirmation && f.flashDrive && f.sm && f.externalAuth);
  EXPECT_FALSE(f.customPin || f.pin2 || f.visualization || f.rtc);
  EXPECT_EQ(f.interfaces, 0x3Fu);
  EXPECT_EQ(f.bio, 1u);

  m_state.remove(0);
  m_token = m_state.addToken(qxemu::Profile::Dakel2, 0u);
  setHw(1);
  m_token.setExtendedFlags(0);
  f = reopen().features();
  EXPECT_TRUE(f.pin2 && f.visualization && f.confirmation);
  EXPECT_FALSE(f.journal || f.flashDrive || f.rtc);
  EXPECT_EQ(f.bio, 0u);
}

TEST_F(DeviceInfo, Mechanisms) {
  m_token.setMechanisms({});
  Base::Mechanisms m = reopen().mechanisms();
  EXPECT_EQ(m.ciphers, 0x1Fu);
  EXPECT_EQ(m.hashes, 0x78u);
  EXPECT_EQ(m.hwCiphers | m.hwHashes | m.keyAlgorithms | m.hwKeyAlgorithms, 0u);

  m_token.setMechanisms({{CKM_GOSTR3411, 0, 0, CKF_HW | CKF_DIGEST},
                         {CKM_GOST28147, 32, 32, CKF_ENCRYPT},
                         {CKM_GOSTR3410, 512, 512, CKF_HW | CKF_SIGN}});
  m = reopen().mechanisms();
  EXPECT_EQ(m.hashes, 0x79u);
  EXPECT_EQ(m.hwHashes, 0x1u);
  EXPECT_EQ(m.ciphers, 0x3Fu);
  EXPECT_EQ(m.hwCiphers, 0u);
  EXPECT_EQ(m.keyAlgorithms, 0x1u);
  EXPECT_EQ(m.hwKeyAlgorithms, 0x1u);
}

TEST_F(DeviceInfo, Pins) {
  m_token.setUserRetries(7);
  Pkcs11Device& dev = reopen();
  Base::Pins p = dev.pins();
  EXPECT_TRUE(p.isPinDefault && p.isAdminPinDefault);
  EXPECT_FALSE(p.isPinCached);
  EXPECT_EQ(p.retriesLeft, 7u);

  EXPECT_EQ(errorOf([&] { dev.login("00000000"); }), QX_PC_PIN_INCORRECT);
  m_token.setUserPin("11112222");
  m_token.setExtendedFlags(0x1 | 0x2);
  p = dev.pins();
  EXPECT_FALSE(p.isPinDefault);
  EXPECT_TRUE(p.isAdminPinDefault);
  EXPECT_TRUE(p.canAdminChangeUserPin && p.canUserChangeUserPin);
  EXPECT_EQ(p.retriesLeft, 6u);
}

TEST(DeviceLists, PublicKeyListHasNoBareRsa) {
  const auto& keys = Pkcs11DeviceBase::publicKeyArray;
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), Base::PUBLIC_KEY_ALGORITHM_RSA), 0);
}

}  // namespace
}  // namespace devicetest
