// The device manager: start-up and its undo, enumeration, hot-plug and the
// engine switches.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "DeviceTestSupport.h"
#include "core/TokenLibWrapper.h"
#include "engine/qxgost.h"

namespace devicetest {
namespace {

typedef std::vector<unsigned long> Ids;
typedef std::map<std::string, Ids> Changes;

Changes changes(const Ids& connected, const Ids& disconnected) {
  return {{"connected", connected}, {"disconnected", disconnected}};
}

TEST(TokenLibWrapper, OneInstanceUntilReleased) {
  TokenLibWrapper::release();
  TokenLibWrapper::release();  // twice, without an instance: harmless
  TokenLibWrapper* first = TokenLibWrapper::instance();
  EXPECT_EQ(TokenLibWrapper::instance(), first);
  TokenLibWrapper::release();
  EXPECT_NE(TokenLibWrapper::instance(), nullptr);
}

class DeviceManager : public DeviceTest {
 protected:
  DeviceManager() : DeviceTest(3) {}
};

TEST_F(DeviceManager, FailedStartIsUndoneAndTheNextStartWorks) {
  const qxemu::Token token = m_state.addToken(qxemu::Profile::Sorna, 0u);
  TempFolder empty;
  try {
    Crypto broken(TokenLibWrapper::instance(), &m_cache, empty.path());
    FAIL() << "started without a module";
  } catch (const OpensslException&) {
  }
  // The string-table entries of the name attributes went with the undo (OGRNIP
  // has none built in) and the queue is clean.
  EXPECT_EQ(ASN1_STRING_TABLE_get(OBJ_sn2nid("OGRNIP")), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);

  for (int round = 0; round < 2; ++round) {
    Crypto manager(TokenLibWrapper::instance(), &m_cache, pluginFolder());
    EXPECT_NE(ASN1_STRING_TABLE_get(OBJ_sn2nid("OGRNIP")), nullptr);
    EXPECT_EQ(manager.enumerateDevices(), Ids{0});
    EXPECT_EQ(manager.device(0, false)->serialNumber(), token.serial());
  }
}

TEST_F(DeviceManager, HotPlug) {
  const qxemu::Token first = m_state.addToken(qxemu::Profile::Sorna, 0u);
  m_state.addToken(qxemu::Profile::Trel, 2u);
  EXPECT_EQ(crypto().updateDevices(), changes({0, 2}, {}));
  EXPECT_EQ(crypto().updateDevices(), changes({}, {}));
  EXPECT_EQ(errorOf([&] { crypto().device(1, false); }), QX_PC_DEVICE_NOT_FOUND);

  m_state.remove(0);
  EXPECT_EQ(crypto().updateDevices(), changes({}, {0}));
  EXPECT_EQ(errorOf([&] { crypto().device(0, false); }), QX_PC_DEVICE_NOT_FOUND);

  m_state.insert(first.name(), 1);
  EXPECT_EQ(crypto().updateDevices(), changes({1}, {}));
  EXPECT_EQ(device(1)->serialNumber(), first.serial());

  // Replaced between two calls: one "connected" with the new token.
  m_state.remove(2);
  const qxemu::Token other = m_state.addToken(qxemu::Profile::Dakel2, 2u);
  EXPECT_EQ(crypto().updateDevices(), changes({2}, {}));
  EXPECT_EQ(device(2)->serialNumber(), other.serial());
  EXPECT_EQ(crypto().enumerateDevices(), (Ids{1, 2}));
}

TEST_F(DeviceManager, SlotUnknownToTheLastEnumeration) {
  m_state.setSlotCount(1);
  const qxemu::Token kept = m_state.addToken(qxemu::Profile::Sorna, 0u);
  EXPECT_EQ(crypto().updateDevices(), changes({0}, {}));
  device(0)->login(qxemu::kFactoryUserPin);

  m_state.setSlotCount(4);
  const qxemu::Token added = m_state.addToken(qxemu::Profile::Trel, 3u);
  EXPECT_EQ(crypto().updateDevices(), changes({3}, {}));
  EXPECT_EQ(device(3)->serialNumber(), added.serial());
  // The unchanged token keeps its PIN across the full enumeration.
  EXPECT_EQ(device(0, true)->serialNumber(), kept.serial());
  EXPECT_TRUE(device(0, true)->isLoggedIn());

  m_state.remove(3);
  EXPECT_EQ(crypto().updateDevices(), changes({}, {3}));
}

// A slot the last enumeration did not know forces a full one; when that one
// fails, the next update reports the removal all the same.
TEST_F(DeviceManager, RemovalReportedWhenAnUnknownSlotForcesAFullEnumeration) {
  m_state.setSlotCount(2);
  const qxemu::Token removed = m_state.addToken(qxemu::Profile::Trel, 1u);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "enumeration fails" : "enumeration works");
    m_state.setSlotCount(2);
    if (!m_state.tokenIn(1)) m_state.insert(removed.name(), 1);
    Crypto manager(TokenLibWrapper::instance(), &m_cache, pluginFolder());
    EXPECT_EQ(manager.updateDevices(), changes({1}, {}));

    m_state.remove(1);
    m_state.setSlotCount(4);
    m_state.addToken(qxemu::Profile::Dakel2, 3u);
    if (fails) {
      m_state.injectFault(qxemu::Fault("C_GetSlotList", CKR_DEVICE_ERROR));
      EXPECT_EQ(errorOf([&] { manager.updateDevices(); }), QX_PC_DEVICE_ERROR);
    }
    EXPECT_EQ(manager.updateDevices(), changes({3}, {1}));
    EXPECT_EQ(errorOf([&] { manager.device(1, false); }), QX_PC_DEVICE_NOT_FOUND);
    m_state.remove(3);
  }
}

// A token pulled and put back while another slot appeared, seen by an update
// whose full enumeration failed: the next listing that works applies the
// change once (the token keeps no PIN), whether an update or a full
// listing, also after another failed one; later updates report nothing
// more, and logins made since stay.
TEST_F(DeviceManager, ChangesAFailedEnumerationLeftAreAppliedOnce) {
  m_state.setSlotCount(2);
  const qxemu::Token token = m_state.addToken(qxemu::Profile::Sorna, 0u);
  const struct {
    const char* name;
    bool failsAgain;  // a full listing fails first
    bool byListing;   // else by an update
  } cases[] = {
      {"next update", false, false},
      {"update after a failed listing", true, false},
      {"listing", false, true},
      {"listing after a failed one", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_state.setSlotCount(2);
    Crypto manager(TokenLibWrapper::instance(), &m_cache, pluginFolder());
    EXPECT_EQ(manager.updateDevices(), changes({0}, {}));
    manager.device(0, false)->login(qxemu::kFactoryUserPin);
    m_state.remove(0);
    m_state.insert(token.name(), 0);
    m_state.setSlotCount(4);
    m_state.addToken(qxemu::Profile::Trel, 3u);
    m_state.injectFault(qxemu::Fault("C_GetSlotList", CKR_DEVICE_ERROR));
    EXPECT_EQ(errorOf([&] { manager.updateDevices(); }), QX_PC_DEVICE_ERROR);
    if (c.failsAgain) {
      m_state.injectFault(qxemu::Fault("C_GetSlotList", CKR_DEVICE_ERROR));
      EXPECT_EQ(errorOf([&] { manager.enumerateDevices(); }), QX_PC_DEVICE_ERROR);
    }
    if (c.byListing) {
      EXPECT_EQ(manager.enumerateDevices(), (Ids{0, 3}));
    } else {
      EXPECT_EQ(manager.updateDevices(), changes({0, 3}, {}));
    }
    EXPECT_FALSE(manager.device(0, true)->isLoggedIn()) << "the token pulled kept its PIN";
    manager.device(0, false)->login(qxemu::kFactoryUserPin);
    EXPECT_EQ(manager.updateDevices(), changes({}, {}));
    EXPECT_EQ(manager.updateDevices(), changes({}, {}));
    EXPECT_TRUE(manager.device(0, true)->isLoggedIn());
    manager.device(0, false);
    m_state.remove(3);
  }
}

TEST_F(DeviceManager, PinCarriedOverEnumerationNotOverInsertion) {
  const qxemu::Token token = m_state.addToken(qxemu::Profile::Sorna, 0u);
  crypto().enumerateDevices();
  device(0)->login(qxemu::kFactoryUserPin);
  device(0, false);  // a caller without a mark: the token logs out

  crypto().enumerateDevices();
  EXPECT_TRUE(device(0, true)->isLoggedIn());

  m_state.remove(0);
  m_state.insert(token.name(), 0);
  EXPECT_EQ(crypto().updateDevices(), changes({0}, {}));
  EXPECT_FALSE(device(0, true)->isLoggedIn());
}

// A cached PIN the token has locked does not hide the token, at enumeration
// or when it is inserted.
TEST_F(DeviceManager, LockedCachedPinHidesNoToken) {
  qxemu::Token locked = m_state.addToken(qxemu::Profile::Sorna, 0u);
  locked.setUserRetries(0);
  m_cache.pins[locked.serial()] = qxemu::kFactoryUserPin;
  EXPECT_EQ(crypto().enumerateDevices(), Ids{0});
  EXPECT_FALSE(device(0)->isLoggedIn());

  qxemu::Token lockedToo = m_state.addToken(qxemu::Profile::Sorna, {});
  lockedToo.setUserRetries(0);
  m_cache.pins[lockedToo.serial()] = qxemu::kFactoryUserPin;
  m_state.insert(lockedToo.name(), 1);
  EXPECT_EQ(crypto().updateDevices(), changes({1}, {}));
  EXPECT_EQ(device(1)->pins().retriesLeft, 0u);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceManager, FailedQueries) {
  m_state.addToken(qxemu::Profile::Sorna, 0u);
  EXPECT_EQ(crypto().updateDevices(), changes({0}, {}));

  // A failed changed-slot query changes nothing.
  m_state.injectFault(qxemu::Fault("C_WaitForSlotEvent", CKR_DEVICE_ERROR));
  m_state.remove(0);
  EXPECT_EQ(errorOf([&] { crypto().updateDevices(); }), QX_PC_DEVICE_ERROR);
  EXPECT_NE(crypto().device(0, false), nullptr);

  // A failed enumeration releases nothing; the next update reports the
  // token that went meanwhile.
  m_state.injectFault(qxemu::Fault("C_GetSlotList", CKR_DEVICE_ERROR));
  EXPECT_EQ(errorOf([&] { crypto().enumerateDevices(); }), QX_PC_DEVICE_ERROR);
  EXPECT_NE(crypto().device(0, false), nullptr);
  m_state.addToken(qxemu::Profile::Trel, 1u);
  EXPECT_EQ(crypto().updateDevices(), changes({1}, {0}));
}

// A token that cannot be read hides no other: the others keep their devices
// and logins, and the page that asks for it is told the token's failure.
// Listed again once it reads, at enumeration or at the next update.
TEST_F(DeviceManager, TokenThatCannotBeReadHidesNoOther) {
  m_state.addToken(qxemu::Profile::Sorna, 0u);
  const qxemu::Token second = m_state.addToken(qxemu::Profile::Trel, 1u);
  const struct {
    CK_RV rv;
    unsigned code;
  } cases[] = {{CKR_DEVICE_ERROR, QX_PC_DEVICE_ERROR},
               {CKR_FUNCTION_FAILED, QX_PC_FUNCTION_FAILED},
               {CKR_GENERAL_ERROR, QX_PC_UNKNOWN_ERROR},
               {CKR_DEVICE_REMOVED, QX_PC_UNKNOWN_ERROR}};
  for (const auto& c : cases) {
    for (const bool byEvent : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "rv 0x" << std::hex << c.rv << (byEvent ? ", event" : ""));
      EXPECT_EQ(crypto().enumerateDevices(), (Ids{0, 1}));
      device(0)->login(qxemu::kFactoryUserPin);
      qxemu::Fault unreadable("C_GetTokenInfo", c.rv, false);
      unreadable.slot = 1;
      m_state.injectFault(unreadable);
      if (byEvent) {
        m_state.fakeSlotEvent(1);
        EXPECT_EQ(crypto().updateDevices(), changes({}, {1}));
      } else {
        EXPECT_EQ(crypto().enumerateDevices(), Ids{0});
      }
      EXPECT_TRUE(device(0, true)->isLoggedIn());
      EXPECT_EQ(errorOf([&] { crypto().device(1, false); }), c.code);
      // Reported once, not at every look while it stays unreadable.
      EXPECT_EQ(crypto().updateDevices(), changes({}, {}));
      m_state.clearFaults();
      EXPECT_EQ(crypto().updateDevices(), changes({1}, {}));
      EXPECT_EQ(device(1)->serialNumber(), second.serial());
      EXPECT_TRUE(device(0, true)->isLoggedIn());
      device(0, false);
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
  }
}

// An enumeration that fails releases nothing: the devices and logins stay.
TEST_F(DeviceManager, FailedEnumerationKeepsTheDevices) {
  m_state.addToken(qxemu::Profile::Sorna, 0u);
  EXPECT_EQ(crypto().enumerateDevices(), Ids{0});
  Pkcs11Device* before = device(0);
  before->login(qxemu::kFactoryUserPin);
  m_state.injectFault(qxemu::Fault("C_GetSlotList", CKR_DEVICE_ERROR));
  EXPECT_EQ(errorOf([&] { crypto().enumerateDevices(); }), QX_PC_DEVICE_ERROR);
  EXPECT_EQ(device(0, true), before);
  EXPECT_TRUE(before->isLoggedIn());
}

TEST_F(DeviceManager, UnreadablePinCacheHidesNoToken) {
  m_state.addToken(qxemu::Profile::Sorna, 0u);
  m_cache.failLoad = true;
  EXPECT_EQ(crypto().enumerateDevices(), Ids{0});
  EXPECT_FALSE(device(0)->pins().isPinCached);
}

// A token that cannot be opened (one without a serial number) hides no
// other, at enumeration or at an insertion; an unreadable PIN cache hides
// none. The system keeps no log: what the page is not told is not written
// out either.
TEST_F(DeviceManager, TokenThatCannotBeOpenedHidesNoOther) {
  m_state.addToken(qxemu::Profile::Sorna, 0u).setSerial("");
  m_state.addToken(qxemu::Profile::Sorna, 1u);
  m_cache.failLoad = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(crypto().enumerateDevices(), Ids{1});
  qxemu::Token unnamedToo = m_state.addToken(qxemu::Profile::Sorna, {});
  unnamedToo.setSerial("");
  m_state.insert(unnamedToo.name(), 2);
  EXPECT_EQ(crypto().updateDevices(), changes({}, {2}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(errorOf([&] { crypto().device(0, false); }), QX_PC_DEVICE_NOT_FOUND);
  EXPECT_FALSE(device(1)->pins().isPinCached);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

long engineNumber(const char* command) {
  ENGINE* engine = ENGINE_by_id(QX_GE_ENGINE_ID);
  intptr_t value = -1;
  ENGINE_ctrl_cmd(engine, command, 0, &value, nullptr, 0);
  ENGINE_free(engine);
  return static_cast<long>(value);
}

TEST_F(DeviceManager, EngineFollowsTheDeviceAndTheHashSwitch) {
  m_state.addToken(qxemu::Profile::Sorna, 0u);
  m_state.enableTrace();
  {
    Crypto manager(TokenLibWrapper::instance(), &m_cache, pluginFolder());
    manager.enumerateDevices();
    Pkcs11DeviceBase* token = manager.device(0, false);
    token->login(qxemu::kFactoryUserPin);
    ASSERT_TRUE(manager.useDevice(token));
    EXPECT_NE(engineNumber(QX_GE_CMD_GET_SESSION_NAME), 0);

    const unsigned char data[] = "abc";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (bool hardware : {true, false}) {
      m_state.clearTrace();
      manager.useHardwareHash(hardware);
      EXPECT_EQ(engineNumber(QX_GE_CMD_GET_HASH_TYPE_NAME), hardware ? 1 : 0);
      ASSERT_EQ(EVP_Digest(data, 3, md, &length, EVP_get_digestbyname("md_gost12_256"), nullptr),
                1);
      EXPECT_EQ(calls("C_DigestInit") > 0, hardware);
    }
    manager.useHardwareHash(true);
  }
  // A stopped manager leaves the engine on no session of its unloaded module
  // and on software hashing.
  EXPECT_EQ(engineNumber(QX_GE_CMD_GET_SESSION_NAME), 0);
  EXPECT_EQ(engineNumber(QX_GE_CMD_GET_HASH_TYPE_NAME), 0);
}

}  // namespace
}  // namespace devicetest
