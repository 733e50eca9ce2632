/*
 * Carries out the device and PIN operations of the facade. Each public method first takes the
 * device manager's lock through lock(), which also empties the OpenSSL error queue, and holds it
 * until the method returns. Devices are looked up through deviceById, which hands this facade's
 * login mark for the device to the manager and drops the mark when the lookup reports a lost
 * session or a changed PIN. login sets the mark only once the token accepted the PIN, while
 * logout, removePin and those lookups clear it. Texts are checked for zero bytes before they reach
 * a device.
 */
#include "pki/KestrionCore.h"

#include <openssl/err.h>

#include <cstdint>
#include <iomanip>
#include <sstream>

#include "core/Exception.h"

namespace {

// The token's hex serial text as at least ten decimal digits; reading stops
// at the first character that is not a hex digit, an overlong value gives
// the largest 64-bit value.
std::string decimalSerial(const std::string& serial) {
  // Example: "1A2B" reads as 6699 and becomes "0000006699"; an empty or non-hex text leaves the
  // failed extraction's 0, so ten zeros, and values of more than ten digits print in full.
  std::istringstream in(serial);
  std::uint64_t value = 0;
  in >> std::hex >> value;
  std::ostringstream out;
  out << std::dec << std::setw(10) << std::setfill('0') << value;
  return out.str();
}

}  // namespace

KestrionCore::KestrionCore(CryptoBase* cryptoBase) : m_cryptoBase(cryptoBase) {}

// The guard moves out to the caller, which keeps it for the whole operation; CryptoBase itself
// serves as the mutex.
std::unique_lock<CryptoBase> KestrionCore::lock() {
  std::unique_lock<CryptoBase> guard(*m_cryptoBase);
  // Entries left by earlier work would otherwise stand in for this
  // operation's own failure.
  ERR_clear_error();
  return guard;
}

Pkcs11DeviceBase* KestrionCore::deviceById(unsigned long deviceId) {
  // The mark tells the manager whether this page stands logged in to the device; on a lost session
  // or a changed PIN it is erased before the exception goes on, so later lookups pass false.
  const bool mark = m_loggedIn.count(deviceId) != 0;
  try {
    return m_cryptoBase->device(deviceId, mark);
  } catch (const InvalidSessionException&) {
    m_loggedIn.erase(deviceId);
    throw;
  } catch (const PinChangedException&) {
    m_loggedIn.erase(deviceId);
    throw;
  }
}

void KestrionCore::checkLoggedState(Pkcs11DeviceBase* device) const {
  if (!device->isLoggedIn()) BOOST_THROW_EXCEPTION(NotLoggedInException());
}

Pkcs11DeviceBase* KestrionCore::loggedInDevice(unsigned long deviceId) {
  Pkcs11DeviceBase* device = deviceById(deviceId);
  checkLoggedState(device);
  return device;
}

void KestrionCore::checkLoggedOut(Pkcs11DeviceBase* device) const {
  if (device->isLoggedIn()) throw AlreadyLoggedInException();
}

void KestrionCore::checkWholeText(const std::string& text, const char* name) {
  if (text.find('\0') != std::string::npos) {
    BOOST_THROW_EXCEPTION(BadParamsException((std::string(name) + " holds a zero byte").c_str()));
  }
}

std::vector<unsigned long> KestrionCore::enumerateDevices() {
  const auto guard = lock();
  return m_cryptoBase->enumerateDevices();
}

std::map<std::string, std::vector<unsigned long>> KestrionCore::updateDevices() {
  const auto guard = lock();
  return m_cryptoBase->updateDevices();
}

// Each specialisation locks, looks the device up (which may clear this page's mark) and reads one
// property; the header declares the same set.
template <>
Pkcs11DeviceBase::DeviceType
KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_DEVICE_TYPE, Pkcs11DeviceBase::DeviceType>(
    unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->type();
}

template <>
bool KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_IS_LOGGED_IN, bool>(
    unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->isLoggedIn();
}

template <>
std::string KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(
    unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->label();
}

template <>
std::string KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_MODEL, std::string>(
    unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->model();
}

// The token's hex serial goes out as decimal text through decimalSerial.
template <>
std::string KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SERIAL, std::string>(
    unsigned long deviceId) {
  const auto guard = lock();
  return decimalSerial(deviceById(deviceId)->serialNumber());
}

template <>
std::string KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_READER, std::string>(
    unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->reader();
}

template <>
unsigned long KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_FORMATS, unsigned long>(
    unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->formats();
}

template <>
Pkcs11DeviceBase::Features
KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_FEATURES, Pkcs11DeviceBase::Features>(
    unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->features();
}

template <>
unsigned long KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SPEED, unsigned long>(
    unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->speed();
}

template <>
Pkcs11DeviceBase::Mechanisms
KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SUPPORTED_MECHANISMS,
                            Pkcs11DeviceBase::Mechanisms>(unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->mechanisms();
}

template <>
Pkcs11DeviceBase::Pins KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_PINS_INFO,
                                                   Pkcs11DeviceBase::Pins>(unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->pins();
}

template <>
bool KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_FKN_SUPPORTED, bool>(
    unsigned long deviceId) {
  const auto guard = lock();
  return deviceById(deviceId)->fkn();
}

// The device is looked up before the texts are checked, so a failing lookup is reported ahead of a
// PIN with a zero byte.
void KestrionCore::changePin(unsigned long deviceId, const std::string& oldPin,
                             const std::string& newPin) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = deviceById(deviceId);
  checkWholeText(oldPin, "PIN");
  checkWholeText(newPin, "New PIN");
  device->changePin(oldPin, newPin);
}

void KestrionCore::changePin(unsigned long deviceId) {
  const auto guard = lock();
  deviceById(deviceId)->changePin();
}

// Only with the device logged out; a logged-in device gives AlreadyLoggedInException before any
// PIN is looked at.
void KestrionCore::initPin(unsigned long deviceId, const std::string& adminPin,
                           const std::string& newUserPin) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = deviceById(deviceId);
  checkLoggedOut(device);
  checkWholeText(adminPin, "Administrator PIN");
  checkWholeText(newUserPin, "New PIN");
  device->initPin(adminPin, newUserPin);
}

void KestrionCore::unblockUserPin(unsigned long deviceId, const std::string& adminPin) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = deviceById(deviceId);
  checkLoggedOut(device);
  checkWholeText(adminPin, "Administrator PIN");
  device->unblockUserPin(adminPin);
}

// The mark is set only after device->login returns, so a rejected PIN leaves no mark; a device
// that already reports a login is refused.
void KestrionCore::login(unsigned long deviceId, const std::string& pin) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = deviceById(deviceId);
  checkLoggedOut(device);
  checkWholeText(pin, "PIN");
  device->login(pin);
  m_loggedIn[deviceId] = true;
}

void KestrionCore::logout(unsigned long deviceId) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = deviceById(deviceId);
  if (!device->isLoggedIn()) throw NotLoggedInException();
  // The token itself logs out at the next lookup by a page without a mark.
  m_loggedIn.erase(deviceId);
}

// Needs a login: loggedInDevice throws NotLoggedInException otherwise.
void KestrionCore::savePin(unsigned long deviceId) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  device->savePin();
}

// The mark is cleared only when the device reports the PIN removed.
bool KestrionCore::removePin(unsigned long deviceId) {
  const auto guard = lock();
  const bool removed = deviceById(deviceId)->removePin();
  if (removed) m_loggedIn.erase(deviceId);
  return removed;
}

// Without a label option the token's current label is reused, and it is checked for a zero byte
// like a new one.
void KestrionCore::formatToken(unsigned long deviceId, const FormatOptions& options) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = deviceById(deviceId);
  const std::string newLabel = options.label ? *options.label : device->label();
  checkWholeText(options.adminPin, "Administrator PIN");
  checkWholeText(options.newUserPin, "New PIN");
  checkWholeText(newLabel, "Label");
  device->format(options.adminPin, options.newUserPin, newLabel);
}
