// Login marks of several pages on one token, the PIN operations, the serial
// text and the lock discipline.
#include <chrono>
#include <functional>
#include <future>

#include "FacadeTestSupport.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;
const std::string kNewPin = "11223344";
const unsigned long kId = 0;

bool loggedIn(KestrionCore& page) {
  return page.getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(kId);
}

class FacadeLogin : public FacadeTest {
 protected:
  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
};

TEST_F(FacadeLogin, EachPageSeesItsOwnLogin) {
  KestrionCore& a = page();
  KestrionCore& b = page();
  a.login(kId, kPin);
  EXPECT_TRUE(loggedIn(a));
  // B has no mark: its lookup logs the token out.
  EXPECT_FALSE(loggedIn(b));
  // A's next lookup logs in again with the kept PIN.
  EXPECT_TRUE(loggedIn(a));
  EXPECT_NO_THROW(a.enumerateKeys(kId, ""));
  // Logging out only drops A's mark; a page without one cannot log out.
  EXPECT_EQ(errorOf([&] { b.logout(kId); }), QX_PC_USER_NOT_LOGGED_IN);
  EXPECT_EQ(errorOf([&] { a.login(kId, kPin); }), QX_PC_ALREADY_LOGGED_IN);
  a.logout(kId);
  EXPECT_FALSE(loggedIn(a));
  EXPECT_EQ(errorOf([&] { a.enumerateKeys(kId, ""); }), QX_PC_USER_NOT_LOGGED_IN);
}

TEST_F(FacadeLogin, FailedLoginLeavesNoMark) {
  KestrionCore& a = page();
  EXPECT_EQ(errorOf([&] { a.login(kId, "00000000"); }), QX_PC_PIN_INCORRECT);
  EXPECT_EQ(errorOf([&] { a.enumerateKeys(kId, ""); }), QX_PC_USER_NOT_LOGGED_IN);
  a.login(kId, kPin);
  EXPECT_TRUE(loggedIn(a));
}

TEST_F(FacadeLogin, PinChangedElsewhereDropsTheMark) {
  KestrionCore& a = page();
  KestrionCore& b = page();
  a.login(kId, kPin);
  EXPECT_FALSE(loggedIn(b));  // token logged out
  m_token.setUserPin(kNewPin);
  EXPECT_EQ(errorOf([&] { a.enumerateKeys(kId, ""); }), QX_PC_PIN_CHANGED);
  // The mark is gone: no further re-login, the page must log in again.
  EXPECT_EQ(errorOf([&] { a.enumerateKeys(kId, ""); }), QX_PC_USER_NOT_LOGGED_IN);
  a.login(kId, kNewPin);
  EXPECT_NO_THROW(a.enumerateKeys(kId, ""));
}

TEST_F(FacadeLogin, LostSessionKeepsTheMark) {
  KestrionCore& a = page();
  a.login(kId, kPin);
  m_token.logoutBehindItsBack();
  EXPECT_EQ(errorOf([&] { a.enumerateKeys(kId, ""); }), QX_PC_SESSION_INVALID);
  // The mark survives, so the next lookup logs in again.
  EXPECT_NO_THROW(a.enumerateKeys(kId, ""));
}

TEST_F(FacadeLogin, LoginStateChecksOfPinOperations) {
  KestrionCore& a = page();
  EXPECT_EQ(errorOf([&] { a.savePin(kId); }), QX_PC_USER_NOT_LOGGED_IN);
  a.login(kId, kPin);
  EXPECT_EQ(errorOf([&] { a.initPin(kId, qxemu::kFactorySoPin, kNewPin); }),
            QX_PC_ALREADY_LOGGED_IN);
  EXPECT_EQ(errorOf([&] { a.unblockUserPin(kId, qxemu::kFactorySoPin); }), QX_PC_ALREADY_LOGGED_IN);
  // No cached PIN: nothing removed, the mark stays.
  EXPECT_FALSE(a.removePin(kId));
  EXPECT_TRUE(loggedIn(a));
  m_cache.failSave = true;
  EXPECT_EQ(errorOf([&] { a.savePin(kId); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
  EXPECT_TRUE(m_cache.pins.empty());
}

TEST_F(FacadeLogin, SavedPinIgnoresMarksUntilRemoved) {
  KestrionCore& a = page();
  KestrionCore& b = page();
  a.login(kId, kPin);
  a.savePin(kId);
  EXPECT_EQ(m_cache.pins.size(), 1u);
  // B has no mark, yet the saved login stays.
  EXPECT_TRUE(loggedIn(b));
  EXPECT_TRUE(loggedIn(a));
  // Removing the PIN drops A's mark too: A's next lookup logs out.
  EXPECT_TRUE(a.removePin(kId));
  EXPECT_TRUE(m_cache.pins.empty());
  EXPECT_FALSE(loggedIn(a));
}

TEST_F(FacadeLogin, ChangePinKeepsMarksUntouched) {
  KestrionCore& a = page();
  a.changePin(kId, kPin, kNewPin);
  EXPECT_TRUE(m_token.userPinIs(kNewPin));
  // A has no mark: its next lookup logs the token out.
  EXPECT_FALSE(loggedIn(a));
}

TEST_F(FacadeLogin, FormatTokenDefaults) {
  m_token.setLabel("Before");
  m_token.setUserPin(kNewPin);
  KestrionCore& a = page();
  a.formatToken(kId, {});
  EXPECT_TRUE(m_token.userPinIs(qxemu::kFactoryUserPin));
  EXPECT_EQ(m_token.label(), "Before");
  KestrionCore::FormatOptions options;
  options.label = std::string();
  options.newUserPin = kNewPin;
  a.formatToken(kId, options);
  EXPECT_TRUE(m_token.userPinIs(kNewPin));
  EXPECT_EQ(m_token.label(), "");
}

// A device whose PIN is in the cache when it appears.
class FacadeCachedPin : public FacadeLogin {
 protected:
  FacadeCachedPin() { m_cache.pins[m_token.serial()] = kPin; }
};

TEST_F(FacadeCachedPin, LoginRefusedLogoutAccepted) {
  KestrionCore& a = page();
  KestrionCore& b = page();
  EXPECT_TRUE(loggedIn(b));
  EXPECT_EQ(errorOf([&] { a.login(kId, kPin); }), QX_PC_ALREADY_LOGGED_IN);
  EXPECT_NO_THROW(a.logout(kId));
  EXPECT_NO_THROW(b.enumerateKeys(kId, ""));
  // Removing the cached PIN returns the device to the marks: nobody has one.
  EXPECT_TRUE(a.removePin(kId));
  EXPECT_FALSE(loggedIn(b));
  EXPECT_FALSE(a.removePin(kId));
}

// A cache file that fails: the marks say what the file holds. While it cannot
// be written, a login with the token's new PIN is refused (a good login would
// reset the token's count of wrong tries while the file keeps the old PIN) and
// removing the PIN fails with the device still cached; once it can be written,
// the login drops the old PIN and caches the new one. While it cannot be read,
// removing the PIN hands the login back to the marks.
TEST_F(FacadeCachedPin, CacheFileThatFailsLeavesTheMarksInCharge) {
  KestrionCore& a = page();
  KestrionCore& b = page();
  auto cached = [&] { return a.getDeviceInfo<D::TOKEN_INFO_PINS_INFO, D::Pins>(kId).isPinCached; };
  m_token.setUserPin(kNewPin);
  m_token.logoutBehindItsBack();
  EXPECT_EQ(errorOf([&] { loggedIn(a); }), QX_PC_SESSION_INVALID);
  m_cache.failWrite = true;
  EXPECT_EQ(errorOf([&] { a.login(kId, kNewPin); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
  EXPECT_FALSE(loggedIn(a));
  EXPECT_EQ(errorOf([&] { a.removePin(kId); }), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
  EXPECT_TRUE(cached());
  EXPECT_EQ(m_cache.pins[m_token.serial()], kPin);
  EXPECT_EQ(m_token.userRetries(), 10u);

  m_cache.failWrite = false;
  a.login(kId, kNewPin);
  EXPECT_TRUE(loggedIn(b));  // cached: B's lookup leaves the login
  EXPECT_TRUE(cached());
  EXPECT_EQ(m_cache.pins[m_token.serial()], kNewPin);

  m_cache.failLoad = true;
  EXPECT_EQ(errorOf([&] { a.removePin(kId); }), QX_PC_INTERNAL_ERROR);
  a.logout(kId);
  EXPECT_FALSE(loggedIn(b));
  EXPECT_FALSE(loggedIn(a));
}

class FacadeSerial : public FacadeTest {
 protected:
  FacadeSerial() : FacadeTest(6) {}
};

TEST_F(FacadeSerial, SerialTextAsTenDecimalDigits) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"0000001F", "0000000031"},
      {"00000000", "0000000000"},
      {"12G4", "0000000018"},
      {"XYZ", "0000000000"},
      {"FFFFFFFFFFFFFFFF", "18446744073709551615"},
      {"2540BE400", "10000000000"},
  };
  for (unsigned slot = 0; slot < rows.size(); ++slot)
    m_state.addToken(qxemu::Profile::Sorna, slot).setSerial(rows[slot].first);
  KestrionCore& a = page();
  for (unsigned slot = 0; slot < rows.size(); ++slot)
    EXPECT_EQ((a.getDeviceInfo<D::TOKEN_INFO_SERIAL, std::string>(slot)), rows[slot].second)
        << rows[slot].first;
}

// The lock: released after every failure, never waited for by the checks
// made before it.
class FacadeLock : public FacadeLogin {
 protected:
  bool lockIsFree() {
    if (!crypto().try_lock()) return false;
    crypto().unlock();
    return true;
  }
};

TEST_F(FacadeLock, ReleasedAfterEveryFailure) {
  KestrionCore& a = page();
  std::string absent;
  for (int i = 0; i < 20; ++i) absent += i == 0 ? "ab" : ":ab";
  // 0: any failure with a code of its own.
  const std::vector<std::pair<unsigned, std::function<void()>>> rows = {
      {QX_PC_DEVICE_NOT_FOUND, [&] { a.login(99, kPin); }},
      {QX_PC_DEVICE_NOT_FOUND, [&] { a.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(99); }},
      {QX_PC_DEVICE_NOT_FOUND, [&] { a.formatToken(99, {}); }},
      {QX_PC_DEVICE_NOT_FOUND, [&] { a.enumerateCertificates(99, 0); }},
      {QX_PC_USER_NOT_LOGGED_IN, [&] { a.enumerateKeys(kId, ""); }},
      {QX_PC_USER_NOT_LOGGED_IN, [&] { a.logout(kId); }},
      {QX_PC_CERTIFICATE_NOT_FOUND, [&] { a.getCertificate(kId, absent); }},
      {0, [&] { a.parseCertificateFromString("not a certificate"); }},
  };
  for (const auto& row : rows) {
    const unsigned error = errorOf(row.second);
    if (row.first == 0)
      EXPECT_NE(error, 0u);
    else
      EXPECT_EQ(error, row.first);
    EXPECT_TRUE(lockIsFree());
  }
}

TEST_F(FacadeLock, ChecksBeforeTheLockDoNotWait) {
  KestrionCore& a = page();
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"getKeyInfo",
       [&] { a.getKeyInfo<KestrionCore::KEY_INFO_ALGORITHM, D::PublicKeyAlgorithm>(kId, ""); }},
      {"getKeyByCertificate", [&] { a.getKeyByCertificate(kId, ""); }},
      {"getCertificate", [&] { a.getCertificate(kId, ""); }},
      {"getCertificateInfo",
       [&] { a.getCertificateInfo<KestrionCore::CERT_INFO_SERIAL_NUMBER, std::string>(kId, ""); }},
      {"parseCertificate", [&] { a.parseCertificate(kId, ""); }},
      {"parseCertificateFromString", [&] { a.parseCertificateFromString(""); }},
      {"getStoreCertificate", [&] { a.getStoreCertificate("", 0); }},
  };
  std::lock_guard<CryptoBase> held(crypto());
  for (const auto& row : rows) {
    auto result = std::async(std::launch::async, [&] { return errorOf(row.second); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << row.first;
    EXPECT_EQ(result.get(), QX_PC_BAD_PARAMS) << row.first;
  }
  auto store = std::async(std::launch::async, [&] { return a.enumerateStoreCertificates(1); });
  ASSERT_EQ(store.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(store.get().empty());
}

TEST_F(FacadeLock, DeviceOperationsWaitForTheLock) {
  KestrionCore& a = page();
  std::unique_lock<CryptoBase> held(crypto());
  auto label = std::async(std::launch::async,
                          [&] { return a.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(kId); });
  EXPECT_EQ(label.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held.unlock();
  ASSERT_EQ(label.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(label.get(), m_token.label());
}

}  // namespace
}  // namespace facadetest
