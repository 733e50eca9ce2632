#include "core/Pkcs11Device.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/OpensslPtr.h"
#include "core/Certificate.h"
#include "core/CryptoBase.h"
#include "core/Exception.h"
#include "core/Hex.h"
#include "core/PinCache.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"

namespace {

typedef std::vector<unsigned char> Bytes;

std::mutex gFormatDefaultsMutex;
std::string gDefaultAdminPin = "20491736";
std::string gDefaultUserPin = "50836294";

// Extended token flags.
constexpr unsigned long kFlagAdminChangesUserPin = 0x1;
constexpr unsigned long kFlagUserChangesUserPin = 0x2;
constexpr unsigned long kFlagAdminPinNotDefault = 0x4;
constexpr unsigned long kFlagUserPinNotDefault = 0x8;
constexpr unsigned long kFlagFkn = 0x10;
constexpr unsigned long kFlagFlashDrive = 0x80;
constexpr unsigned long kFlagConfirmation = 0x200;
constexpr unsigned long kFlagJournal = 0x400;

constexpr unsigned long kSoftwareCiphers = 0x1F;  // both DES variants, AES-128/192/256
constexpr unsigned long kSoftwareHashes = 0x78;   // MD5, SHA-1, SHA-256, SHA-512

constexpr char kTrustedDisplayReader[] = "SAFETECH SAFETOUCH";
constexpr unsigned long kPinIncorrect = QX_PC_PIN_INCORRECT;
constexpr unsigned long kKeyTypeGost = 0x30;
constexpr unsigned long kKeyTypeGost512 = 0xD4321003;
const char kCertificateLabel[] = "Velmora Plugin";

const Bytes gost3411_2012_256_cryptopro_der_oid = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                   0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes gost3411_2012_512_cryptopro_der_oid = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                   0x07, 0x01, 0x01, 0x02, 0x03};
// Kept with the others; no device operation uses it.
[[maybe_unused]] const Bytes gost3411_94_cryptopro_der_oid = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                                              0x02, 0x02, 0x1E, 0x01};

std::string text(const char* value) { return value != nullptr ? value : ""; }

[[noreturn]] void throwOpenssl() { BOOST_THROW_EXCEPTION(OpensslException()); }
// For a token-library call that may refuse without an entry (a token of
// another maker, a token without the maker's objects).
[[noreturn]] void throwOpenssl(const char* reason) {
  BOOST_THROW_EXCEPTION(OpensslException(reason));
}

bool isWrongPin(const OpensslException& e) { return e.errorCode() == kPinIncorrect; }

// A change's result from the token library (a PIN operation, a key pair, a
// certificate): -1 refused; 1 the token took it but could not be read again,
// which the next lookup or slot update catches up on, so it still counts as
// done. The failed re-read's entry is dropped so that no later error is
// reported with it (the system keeps no log).
bool changeTaken(int result) {
  if (result < 0) return false;
  if (result > 0) ERR_clear_error();
  return true;
}

// (long) widens the token library's 16-bit category with its sign, so a
// missing attribute (-1) matches no category a caller can ask for.
unsigned long categoryOf(const PKCS11_CERT& record) {
  return static_cast<unsigned long>(static_cast<long>(record.category));
}

}  // namespace

const std::vector<Pkcs11DeviceBase::PublicKeyAlgorithm> Pkcs11DeviceBase::publicKeyArray = {
    PUBLIC_KEY_ALGORITHM_GOST3410_2001,     PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
    PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, PUBLIC_KEY_ALGORITHM_RSA_512,
    PUBLIC_KEY_ALGORITHM_RSA_768,           PUBLIC_KEY_ALGORITHM_RSA_1024,
    PUBLIC_KEY_ALGORITHM_RSA_1280,          PUBLIC_KEY_ALGORITHM_RSA_1536,
    PUBLIC_KEY_ALGORITHM_RSA_1792,          PUBLIC_KEY_ALGORITHM_RSA_2048};
const std::vector<Pkcs11DeviceBase::HashAlgorithm> Pkcs11DeviceBase::hashArray = {
    HASH_TYPE_GOST3411_94, HASH_TYPE_GOST3411_12_256, HASH_TYPE_GOST3411_12_512, HASH_TYPE_MD5,
    HASH_TYPE_SHA1,        HASH_TYPE_SHA256,          HASH_TYPE_SHA512};
const std::vector<Pkcs11DeviceBase::CipherAlgorithm> Pkcs11DeviceBase::cipherArray = {
    CIPHER_ALGORITHM_DES,    CIPHER_ALGORITHM_3DES,   CIPHER_ALGORITHM_AES128,
    CIPHER_ALGORITHM_AES192, CIPHER_ALGORITHM_AES256, CIPHER_ALGORITHM_GOST28147};
const std::vector<Pkcs11DeviceBase::Interface> Pkcs11DeviceBase::interfaceArray = {
    INTERFACE_TYPE_USB, INTERFACE_TYPE_BT, INTERFACE_TYPE_UART,
    INTERFACE_TYPE_ISO, INTERFACE_TYPE_SD, INTERFACE_TYPE_NFC};

// ---- construction, identity ----------------------------------------------

Pkcs11Device::Pkcs11Device(CryptoBase* crypto, PKCS11_slot_st* slot,
                           const boost::optional<KeptPin>& kept)
    : m_crypto(crypto), m_slot(slot) {
  if (!startCached(serialNumber()) && kept) {
    m_pin = kept->pin;
    m_markSeen = kept->mark;
  }
}

boost::optional<Pkcs11Device::KeptPin> Pkcs11Device::keptPin() const {
  // A PIN the token refused would only use up its retries.
  if (m_pin.empty() || m_pinRefused) return boost::none;
  return KeptPin{m_pin, m_markSeen};
}

bool Pkcs11Device::startCached(const std::string& serial) {
  // Held from reading the cached PIN until its login is done, so that no PIN
  // change of another process comes in between and costs the token a try.
  std::unique_lock<PinCacheBase> hold(*m_crypto->pinCache(), std::defer_lock);
  boost::optional<std::string> cached;
  try {
    hold.lock();
    cached = m_crypto->pinCache()->load(serial);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // An unreadable cache must not hide the token: it comes up without a
    // cached login, and the next lookup reads the file once more, so that a
    // passing failure does not leave the device uncached while the file
    // holds its PIN.
    m_cacheUnread = true;
    return false;
  }
  m_cacheUnread = false;
  if (!cached) return false;
  m_entrySeen = cached;
  if (m_loggedIn) {
    // Read again after the page logged in: cached only if it is the same PIN,
    // which costs the token nothing.
    m_pinCached = *cached == m_pin;
    return true;
  }
  // The mark says what the file holds. Whatever the token answers (a wrong
  // or a locked PIN, a device error), it gets a device, logged out, so the
  // page sees its PIN state and can unblock it, log in or remove the PIN.
  m_pinCached = true;
  // A wrong try since the token's last good login may have been this PIN
  // at an earlier start, whose entry could not be dropped: it is not tried
  // again before a good login or an unblock has dealt with the entry.
  if (wrongTrySinceLogin()) return true;
  try {
    tokenLogin(*cached);
    m_markSeen = markOrNone(serial);
  } catch (const OpensslException& e) {
    if (!isWrongPin(e)) return true;
    try {
      m_crypto->pinCache()->removeIfHolds(serial, *cached);
      m_pinCached = m_crypto->pinCache()->load(serial).has_value();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // The file keeps the refused PIN; the token's count of wrong tries
      // keeps the next start from trying it.
    }
  }
  return true;
}

bool Pkcs11Device::wrongTrySinceLogin() const {
  const PKCS11_token_st* token = m_slot->token;
  return token->userPinCountLow || token->userPinFinalTry || token->userPinLocked;
}

Pkcs11Device::PendingChange Pkcs11Device::beginChange(const std::string& serial,
                                                      const boost::optional<std::string>& kept) {
  PinCacheBase& cache = *m_crypto->pinCache();
  PendingChange change;
  change.wasCached = m_pinCached;
  // A file that cannot be read now may be read at the next start: the
  // change is refused with the cache's error, as when the entry cannot go.
  const boost::optional<std::string> held = cache.load(serial);
  if (!held) {
    // A damaged file holds no PIN this build can read, but an older one
    // might: it is replaced.
    cache.remove(serial);
  } else if (held != kept) {
    cache.removeIfHolds(serial, *held);
    m_pinCached = false;
    change.dropped = held;
  }
  try {
    change.previousMark = cache.changeMark(serial);
    change.mark = cache.newChangeMark(serial);
  } catch (...) {
    PendingChange entryOnly = change;
    entryOnly.mark.clear();
    undoChange(serial, entryOnly);
    throw;
  }
  return change;
}

boost::optional<std::string> Pkcs11Device::markOrNone(const std::string& serial) {
  try {
    return m_crypto->pinCache()->changeMark(serial);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return boost::none;
  }
}

bool Pkcs11Device::pinCurrent(const std::string& serial) {
  return m_markSeen && m_crypto->pinCache()->changeMark(serial) == *m_markSeen;
}

Pkcs11Device::~Pkcs11Device() {
  if (m_loggedIn && !m_pinCached) {
    if (tokenLib()->logout(m_slot) == 0) {
      m_loggedIn = false;
    } else {
      ERR_clear_error();
    }
  }
}

const TokenLibWrapper* Pkcs11Device::tokenLib() const { return m_crypto->tokenLib(); }

std::string Pkcs11Device::model() const {
  return m_slot->token != nullptr ? text(m_slot->token->model) : "";
}
std::string Pkcs11Device::reader() const { return text(m_slot->description); }
std::string Pkcs11Device::label() const {
  return m_slot->token != nullptr ? text(m_slot->token->label) : "";
}

std::string Pkcs11Device::serialNumber() const {
  const std::string serial = m_slot->token != nullptr ? text(m_slot->token->serialNumber) : "";
  if (serial.empty()) throw std::runtime_error("Wrong device serial number");
  return serial;
}

Pkcs11DeviceBase::DeviceType Pkcs11Device::type() const {
  const std::string name = model();
  if (name == "Velmora SORNA") return TOKEN_TYPE_VELMORA_SORNA;
  if (name == "Velmora SORNA SC") return TOKEN_TYPE_VELMORA_SORNA_SC;
  if (name == "Velmora Trel") return TOKEN_TYPE_VELMORA_TREL;
  if (name == "Velmora Dakel 2") return TOKEN_TYPE_VELMORA_DAKEL_2;
  return TOKEN_TYPE_UNKNOWN;
}

PKCS11_slot_st* Pkcs11Device::slot() const { return m_slot; }

// ---- login state -------------------------------------------------------------

std::string Pkcs11Device::getPin() const { return m_pin; }

void Pkcs11Device::setPin(const std::string& pin) {
  m_pin = pin;
  m_pinRefused = false;
}

bool Pkcs11Device::isLoggedIn() const {
  if (!m_loggedIn) return false;
  if (tokenLib()->check_session(m_slot) == -1) {
    m_loggedIn = false;
    // A check the token failed to answer leaves its login in place: it is
    // ended, so that the token agrees with the mark.
    tokenLib()->logout(m_slot);
    ERR_clear_error();
    BOOST_THROW_EXCEPTION(InvalidSessionException());
  }
  return true;
}

void Pkcs11Device::undoChange(const std::string& serial, const PendingChange& change) {
  PinCacheBase& cache = *m_crypto->pinCache();
  try {
    if (!change.mark.empty() && cache.changeMark(serial) == change.mark)
      cache.restoreChangeMark(serial, change.previousMark);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The new mark stays: other processes' PINs answer "PIN changed" once
    // more than needed, which costs no try.
  }
  if (!change.dropped) return;
  try {
    // Unless another process wrote one meanwhile.
    if (!cache.load(serial)) {
      cache.save(serial, *change.dropped);
      m_pinCached = change.wasCached;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Not cached: the file holds no PIN for the token.
  }
}

void Pkcs11Device::tokenLogin(const std::string& pin) {
  m_loggedIn = false;
  m_certificates.clear();  // the library drops its records
  if (tokenLib()->login(m_slot, 0, pin.c_str()) != 0) throwOpenssl();
  m_loggedIn = true;
  m_pin = pin;
  m_pinRefused = false;
}

void Pkcs11Device::login(const std::string& pin) {
  if (m_pinCached && m_loggedIn) return;
  // Also a cached device that lost its login (or was not logged in at its
  // start): it is logged in again, and the cache then holds the PIN that worked.
  const std::string serial = serialNumber();
  PinCacheBase& cache = *m_crypto->pinCache();
  std::unique_lock<PinCacheBase> hold(cache, std::defer_lock);
  boost::optional<std::string> held;
  bool known = false;
  try {
    hold.lock();
    held = cache.load(serial);
    known = true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A file that cannot be read gives no start a PIN to try; but a cached
    // device's entry is checked before its login, under the lock.
    if (m_pinCached && !hold.owns_lock()) throw;
  }
  const bool cached = m_pinCached;
  // A good login resets the token's count of wrong tries, which is what keeps
  // a refused entry from being tried at the next start: on a cached device an
  // entry of another PIN goes first, and the login is refused with the
  // cache's error if it cannot go.
  PendingChange dropped;
  if (cached && held && *held != pin) {
    cache.removeIfHolds(serial, *held);
    m_pinCached = false;
    dropped.dropped = held;
    dropped.wasCached = cached;
    held = boost::none;
  }
  try {
    tokenLogin(pin);
  } catch (...) {
    // A PIN the token refused changes nothing: the saved one stays.
    undoChange(serial, dropped);
    throw;
  }
  m_entrySeen = known ? held : boost::none;
  m_markSeen = known ? markOrNone(serial) : boost::none;
  if (cached && held != pin) {
    try {
      recachePin();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // The token took the PIN: the login stands, and the device is not
      // cached, as the file does not hold its PIN.
    }
  }
}

void Pkcs11Device::logout() {
  if (m_pinCached) return;
  m_certificates.clear();  // the library drops its records
  if (tokenLib()->logout(m_slot) != 0) throwOpenssl();
  m_loggedIn = false;
}

void Pkcs11Device::updateState(bool loggedIn) {
  if (m_cacheUnread && !m_pinCached) {
    startCached(serialNumber());
    m_cacheUnread = false;
  }
  if (m_pinCached) return;
  if (!m_loggedIn && loggedIn && !m_pin.empty()) {
    if (m_pinRefused) BOOST_THROW_EXCEPTION(PinChangedException());
    const std::string serial = serialNumber();
    // Held from the mark's check through the login, so that no PIN change
    // of another process comes in between.
    std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
    if (!pinCurrent(serial)) {
      // Another process changed the PIN since this one was known: trying it
      // would only use up a retry.
      m_pinRefused = true;
      BOOST_THROW_EXCEPTION(PinChangedException());
    }
    try {
      login(m_pin);
    } catch (const OpensslException& e) {
      if (!isWrongPin(e)) throw;
      m_pinRefused = true;
      BOOST_THROW_EXCEPTION(PinChangedException());
    }
  } else if (m_loggedIn && !loggedIn) {
    logout();
  }
}

// ---- PIN administration -------------------------------------------------------

void Pkcs11Device::changePin(const std::string& oldPin, const std::string& newPin) {
  const std::string serial = serialNumber();
  // The cache keeps up with the token before any other process reads it.
  std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
  const bool cached = m_pinCached;
  // Whatever this device's mark says, no entry but the new PIN may outlive
  // the change (another process may have cached the old one): it goes before
  // the token changes, and the change is refused if it cannot go.
  const PendingChange change = beginChange(serial, newPin);
  try {
    // A logout the token refuses leaves the login in force, and the device says so.
    if (m_loggedIn && tokenLib()->logout(m_slot) != 0) throwOpenssl();
    m_loggedIn = false;
    if (tokenLib()->login(m_slot, 0, oldPin.c_str()) != 0) throwOpenssl();
    m_loggedIn = true;
    if (!changeTaken(tokenLib()->change_pin(m_slot, oldPin.c_str(), newPin.c_str()))) {
      throwOpenssl();
    }
  } catch (...) {
    // Only a change the token made ends the saved PIN.
    undoChange(serial, change);
    throw;
  }
  m_pin = newPin;
  m_pinRefused = false;
  m_entrySeen = boost::none;
  m_markSeen = change.mark;
  if (!cached) return;
  try {
    recachePin();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The token has the new PIN: the change is done, and the device is not
    // cached, as the file holds no PIN for the token.
  }
}

void Pkcs11Device::changePin() {
  if (type() != TOKEN_TYPE_VELMORA_DAKEL_2) BOOST_THROW_EXCEPTION(UnsupportedByTokenException());
  const std::string serial = serialNumber();
  std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
  // The new PIN is typed on the token and never seen here: no entry may
  // outlive the change, so it goes first, and the change is refused if it
  // cannot go.
  const PendingChange change = beginChange(serial, boost::none);
  if (tokenLib()->change_pin2(m_slot) != 0) {
    const OpensslException refused;
    undoChange(serial, change);
    BOOST_THROW_EXCEPTION(refused);
  }
  m_entrySeen = boost::none;
  // The remembered PIN is no longer the token's.
  if (!m_pin.empty()) m_pinRefused = true;
}

void Pkcs11Device::initPin(const std::string& adminPin, const std::string& newUserPin) {
  const std::string serial = serialNumber();
  std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
  if (tokenLib()->login(m_slot, 1, adminPin.c_str()) != 0) throwOpenssl();
  const PendingChange change = beginChangeOrLogOut(serial, newUserPin);
  const bool set = changeTaken(tokenLib()->init_pin(m_slot->token, newUserPin.c_str()));
  endAdminChange(serial, change, set);
  if (newUserPin != m_pin) {
    // The token no longer takes the remembered PIN: a login with it would
    // only use up a retry. Pages that logged in with it are told the PIN changed.
    m_pinCached = false;
    if (!m_pin.empty()) m_pinRefused = true;
  } else {
    m_markSeen = change.mark;
  }
}

Pkcs11Device::PendingChange Pkcs11Device::beginChangeOrLogOut(
    const std::string& serial, const boost::optional<std::string>& kept) {
  try {
    return beginChange(serial, kept);
  } catch (...) {
    adminLogout(false);
    throw;
  }
}

void Pkcs11Device::endAdminChange(const std::string& serial, const PendingChange& change,
                                  bool done) {
  try {
    // The administrator always logs out; the oldest queued error is reported.
    adminLogout(done);
    if (!done) throwOpenssl();
  } catch (...) {
    if (!done) undoChange(serial, change);
    throw;
  }
}

void Pkcs11Device::adminLogout(bool pinOperationDone) {
  if (tokenLib()->logout(m_slot) == 0) return;
  // A PIN the token took is reported as taken, also when the token went
  // before the logout: the slot keeps its login flag, and the next login
  // logs out first.
  if (pinOperationDone) {
    ERR_clear_error();
    return;
  }
  throwOpenssl();
}

void Pkcs11Device::unblockUserPin(const std::string& adminPin) {
  const std::string serial = serialNumber();
  std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
  if (tokenLib()->login(m_slot, 1, adminPin.c_str()) != 0) throwOpenssl();
  // The unblock resets the token's count of wrong tries, which kept a refused
  // entry from being tried at a start: the entry goes first.
  const PendingChange change = beginChangeOrLogOut(serial, boost::none);
  endAdminChange(serial, change, changeTaken(tokenLib()->unblock_user_pin(m_slot)));
}

void Pkcs11Device::savePin() {
  const std::string serial = serialNumber();
  PinCacheBase& cache = *m_crypto->pinCache();
  std::lock_guard<PinCacheBase> hold(cache);
  // A PIN known from before another process's PIN change, or an entry of
  // another PIN written since this device's login, says the remembered PIN
  // may be old: it would cost the next start a try.
  if (!pinCurrent(serial)) BOOST_THROW_EXCEPTION(PinChangedException());
  const boost::optional<std::string> held = cache.load(serial);
  if (held && *held != m_pin && held != m_entrySeen) BOOST_THROW_EXCEPTION(PinChangedException());
  cache.save(serial, m_pin);
  m_pinCached = true;
  m_entrySeen = m_pin;
}

void Pkcs11Device::recachePin() {
  // The cache still holds the old PIN, or nothing readable, until the save is done.
  m_pinCached = false;
  m_crypto->pinCache()->save(serialNumber(), m_pin);
  m_pinCached = true;
  m_entrySeen = m_pin;
}

bool Pkcs11Device::removePin() {
  const std::string serial = serialNumber();
  PinCacheBase& cache = *m_crypto->pinCache();
  std::unique_lock<PinCacheBase> hold(cache, std::defer_lock);
  try {
    hold.lock();
    // Another process may have removed the entry first.
    const bool removed = cache.remove(serial);
    m_pinCached = false;
    return removed;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The mark says what the file holds: cached while it still holds a PIN
    // (a write failed), not while no start can read it (a damaged file, a
    // lock that cannot be had).
    bool holds = false;
    try {
      // A lock that failed once may be had now (load takes it itself).
      holds = cache.load(serial).has_value();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
    }
    if (!holds) m_pinCached = false;
    throw;
  }
}

void Pkcs11Device::setFormatDefaults(const std::string& adminPin, const std::string& userPin) {
  std::lock_guard<std::mutex> lock(gFormatDefaultsMutex);
  gDefaultAdminPin = adminPin;
  gDefaultUserPin = userPin;
}

std::string Pkcs11Device::defaultAdminPin() {
  std::lock_guard<std::mutex> lock(gFormatDefaultsMutex);
  return gDefaultAdminPin;
}

std::string Pkcs11Device::defaultUserPin() {
  std::lock_guard<std::mutex> lock(gFormatDefaultsMutex);
  return gDefaultUserPin;
}

void Pkcs11Device::format(std::string adminPin, std::string userPin, const std::string& label) {
  if (adminPin.empty()) adminPin = defaultAdminPin();
  if (userPin.empty()) userPin = defaultUserPin();
  const std::string serial = serialNumber();
  std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
  // The old token's cached PIN goes before the format, which is refused if it
  // cannot go: trying it on the formatted token would use up a retry.
  const PendingChange change = beginChange(serial, boost::none);
  const bool formatted =
      tokenLib()->format_token(m_slot, adminPin.c_str(), adminPin.size(), userPin.c_str(),
                               userPin.size(), label.c_str(), label.size()) == 0;
  boost::optional<OpensslException> refused;
  if (!formatted) refused = OpensslException();
  // Refused or not, the module may have closed the slot's sessions, and a
  // formatted token has a new label, PINs and no objects: the device starts
  // over with a new session, a fresh token record and no login.
  m_loggedIn = false;
  m_certificates.clear();  // the library drops its records
  if (formatted) {
    m_pin.clear();
    m_pinRefused = false;
    m_pinCached = false;
    m_entrySeen = boost::none;
  } else {
    undoChange(serial, change);
  }
  // The slot may still count the login the module dropped. A step that fails
  // here is made again by the next operation (the session) or the slot's next
  // update (the token record): the format is done, and that is the result.
  if (tokenLib()->open_session(m_slot) == 0) tokenLib()->logout(m_slot);
  tokenLib()->reload_token(m_slot);
  ERR_clear_error();
  if (refused) BOOST_THROW_EXCEPTION(*refused);
}

// ---- random, journal ---------------------------------------------------------

std::vector<unsigned char> Pkcs11Device::getRandom(unsigned long count) {
  // The token library takes a 32-bit length: a larger count would leave the
  // rest of the buffer as zeros that look random.
  if (count > UINT_MAX) BOOST_THROW_EXCEPTION(BadParamsException("Too many random bytes"));
  Bytes bytes(count, 0);
  if (count > 0 &&
      tokenLib()->generate_random(m_slot, bytes.data(), static_cast<unsigned int>(count)) != 0) {
    throwOpenssl();
  }
  return bytes;
}

std::vector<unsigned char> Pkcs11Device::journal() {
  unsigned long length = 0;
  if (tokenLib()->get_journal(m_slot, nullptr, &length) != 0) throwOpenssl();
  Bytes bytes(length, 0);
  unsigned long filled = length;
  if (tokenLib()->get_journal(m_slot, length > 0 ? bytes.data() : nullptr, &filled) != 0) {
    throwOpenssl();
  }
  return bytes;
}

// ---- information ---------------------------------------------------------------

PKCS11_token_info_st Pkcs11Device::tokenInfo() const {
  PKCS11_token_info_st info = {};
  if (tokenLib()->get_token_info(m_slot, &info) != 0) throwOpenssl();
  return info;
}

unsigned long Pkcs11Device::formats() const {
  unsigned long result = type() == TOKEN_TYPE_VELMORA_DAKEL_2
                             ? DEVICE_DATA_FORMAT_PLAIN | DEVICE_DATA_FORMAT_RAW |
                                   DEVICE_DATA_FORMAT_DAKEL2 | DEVICE_DATA_FORMAT_XML
                             : DEVICE_DATA_FORMAT_PLAIN;
  std::string name = reader();
  const std::size_t prefix = sizeof(kTrustedDisplayReader) - 1;
  if (name.size() >= prefix) {
    name.resize(prefix);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
      return static_cast<char>(c < 0x80 ? std::toupper(c) : c);
    });
    if (name == kTrustedDisplayReader) result |= DEVICE_DATA_FORMAT_SAFETOUCH;
  }
  return result;
}

Pkcs11DeviceBase::Mechanisms Pkcs11Device::mechanisms() const {
  PKCS11_token_supported_mechanisms_st reported = {};
  if (tokenLib()->get_token_supported_mechanisms(m_slot, &reported) != 0) throwOpenssl();
  Mechanisms result;
  result.ciphers = reported.ciphers | kSoftwareCiphers;
  result.hwCiphers = reported.hwCiphers;
  result.hashes = reported.hashes | kSoftwareHashes;
  result.hwHashes = reported.hwHashes;
  result.keyAlgorithms = reported.keyAlgorithms;
  result.hwKeyAlgorithms = reported.hwKeyAlgorithms;
  return result;
}

unsigned long Pkcs11Device::speed() const {
  const PKCS11_token_info_st info = tokenInfo();
  if (info.hardwareMajor == 54) return 1;
  if ((info.tokenType & ~0xE8UL) == 5) return 1;
  if (info.tokenType == 4) return 2;
  if (info.extendedFlags & kFlagFlashDrive) return info.versionWord > 23 ? 5 : 4;
  if (info.tokenType == 1 || info.tokenType == 9 || info.tokenType == 105) return 3;
  return 0;
}

Pkcs11DeviceBase::Features Pkcs11Device::features() const {
  const PKCS11_token_info_st info = tokenInfo();
  PKCS11_hw_attributes_st hw = {};
  if (tokenLib()->get_hw_attrs(m_slot, &hw) != 0)
    throwOpenssl("The token has no feature information");
  const bool pinPad = type() == TOKEN_TYPE_VELMORA_DAKEL_2;

  Features result;
  result.journal = (info.extendedFlags & kFlagJournal) != 0;
  result.pin2 = pinPad;
  result.visualization = pinPad;
  result.confirmation = pinPad || (info.extendedFlags & kFlagConfirmation) != 0;
  result.flashDrive = (info.extendedFlags & kFlagFlashDrive) != 0;
  result.rtc = false;
  result.sm = hw.sm != 0;
  result.externalAuth = hw.externalAuth != 0;
  result.customPin = hw.customPin != 0;
  result.interfaces = hw.interfaces & 0x3F;
  result.bio = hw.bio != 0 ? 1 : 0;
  switch (hw.smType) {
    case 1: result.smType = 0; break;
    case 2: result.smType = 1; break;
    case 3: result.smType = 2; break;
    case 255: result.smType = 3; break;
    default: result.smType = 4; break;
  }
  return result;
}

Pkcs11DeviceBase::Pins Pkcs11Device::pins() const {
  const PKCS11_token_info_st info = tokenInfo();
  Pins result;
  result.isPinCached = m_pinCached;
  result.isPinDefault = (info.extendedFlags & kFlagUserPinNotDefault) == 0;
  result.isAdminPinDefault = (info.extendedFlags & kFlagAdminPinNotDefault) == 0;
  result.canUserChangeUserPin = (info.extendedFlags & kFlagUserChangesUserPin) != 0;
  result.canAdminChangeUserPin = (info.extendedFlags & kFlagAdminChangesUserPin) != 0;
  result.retriesLeft = info.userPinRetriesLeft;
  return result;
}

bool Pkcs11Device::fkn() const {
  const PKCS11_token_info_st info = tokenInfo();
  if (info.extendedFlags & kFlagFkn) return true;
  return info.hardwareMajor == 20 && info.versionWord == 26;
}

// ---- keys ------------------------------------------------------------------------

std::vector<unsigned char> getOidByParams(const std::string& name,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
  typedef std::map<std::string, Bytes> OidMap;
  static const OidMap gost3410_2001_oids = {
      {"A", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
      {"B", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
      {"C", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
      {"XA", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}},
      {"XB", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}},
  };
  static const OidMap gost3410_2012_256_oids = gost3410_2001_oids;
  static const OidMap gost3410_2012_512_oids = {
      {"A", {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}},
      {"B", {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}},
  };
  const OidMap* map = nullptr;
  switch (algorithm) {
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001: map = &gost3410_2001_oids; break;
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
      map = &gost3410_2012_256_oids;
      break;
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
      map = &gost3410_2012_512_oids;
      break;
    default: BOOST_THROW_EXCEPTION(BadParamsException());
  }
  const auto found = map->find(name);
  if (found == map->end()) BOOST_THROW_EXCEPTION(BadParamsException());
  return found->second;
}

std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string& marker) {
  PKCS11_KEY* keys = nullptr;
  unsigned int count = 0;
  if (tokenLib()->enumerate_keys(m_slot->token, &keys, &count) != 0) throwOpenssl();
  std::set<std::string> ids;
  for (unsigned int i = 0; i < count; ++i) {
    const PKCS11_KEY& key = keys[i];
    if (key.id == nullptr || key.idLength == 0) continue;
    if (!marker.empty() && (key.marker == nullptr || marker != key.marker)) continue;
    ids.insert(toHex(key.id, key.id + key.idLength));
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

bool Pkcs11Device::isIdUnique(const std::vector<unsigned char>& id) {
  PKCS11_KEY* keys = nullptr;
  unsigned int count = 0;
  if (tokenLib()->enumerate_keys(m_slot->token, &keys, &count) != 0) throwOpenssl();
  for (unsigned int i = 0; i < count; ++i) {
    const PKCS11_KEY& key = keys[i];
    if (key.id != nullptr && key.idLength == id.size() &&
        (id.empty() || std::memcmp(key.id, id.data(), id.size()) == 0)) {
      return false;
    }
  }
  return true;
}

std::vector<unsigned char> Pkcs11Device::generateUniqueKeyId(std::size_t size) {
  Bytes id = getRandom(size);
  if (!isIdUnique(id)) {
    BOOST_THROW_EXCEPTION(InternalErrorException()
                          << tag_comment("Failed to generate random key ID"));
  }
  return id;
}

std::string Pkcs11Device::generateKeyPair(const boost::optional<std::string>& paramSet,
                                          const std::string& marker,
                                          const std::vector<unsigned char>& givenId,
                                          PublicKeyAlgorithm algorithm, int signatureSize,
                                          const std::map<std::string, bool>& flags) {
  Bytes id = givenId;
  if (id.empty()) {
    id = generateUniqueKeyId(20);
  } else if (!isIdUnique(id)) {
    BOOST_THROW_EXCEPTION(KeyIdNotUniqueException());
  }

  auto flag = [&flags](const char* name) {
    const auto found = flags.find(name);
    return found != flags.end() && found->second;
  };
  int bits = 0;
  if (flag("needPin")) bits |= PKCS11_KEYGEN_NEED_PIN;
  if (flag("needConfirm")) bits |= PKCS11_KEYGEN_NEED_CONFIRM;
  if (flag("journal")) {
    if (bits != 0) BOOST_THROW_EXCEPTION(BadParamsException());
    bits |= PKCS11_KEYGEN_JOURNAL;
  }

  PKCS11_KEYGEN_ATTR attrs = {};
  attrs.id = id.data();
  attrs.idLength = id.size();
  attrs.label = nullptr;
  attrs.marker = marker.c_str();
  attrs.flags = bits;

  Bytes paramsetOid;
  if (paramSet) {
    paramsetOid = getOidByParams(*paramSet, algorithm);
    attrs.paramsetOid = paramsetOid.data();
    attrs.paramsetOidLength = paramsetOid.size();
  }

  auto checkSize = [signatureSize](int wanted) {
    if (signatureSize != wanted) {
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong signature size"));
    }
  };
  int result = 0;
  switch (algorithm) {
    case PUBLIC_KEY_ALGORITHM_GOST3410_2001:
      checkSize(512);
      attrs.keyType = kKeyTypeGost;
      result = tokenLib()->generate_GOST_key(m_slot->token, &attrs);
      break;
    case PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
      checkSize(512);
      attrs.keyType = kKeyTypeGost;
      attrs.hashOid = gost3411_2012_256_cryptopro_der_oid.data();
      attrs.hashOidLength = gost3411_2012_256_cryptopro_der_oid.size();
      result = tokenLib()->generate_GOST_key(m_slot->token, &attrs);
      break;
    case PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
      checkSize(1024);
      attrs.keyType = kKeyTypeGost512;
      attrs.hashOid = gost3411_2012_512_cryptopro_der_oid.data();
      attrs.hashOidLength = gost3411_2012_512_cryptopro_der_oid.size();
      result = tokenLib()->generate_GOST_key(m_slot->token, &attrs);
      break;
    case PUBLIC_KEY_ALGORITHM_RSA:
      result = tokenLib()->generate_RSA_key(m_slot->token, static_cast<unsigned int>(signatureSize),
                                            &attrs);
      break;
    default: BOOST_THROW_EXCEPTION(BadParamsException());
  }
  if (!changeTaken(result)) throwOpenssl("The token cannot generate this key pair");
  return toHex(id.begin(), id.end());
}

std::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string& keyId) {
  const Bytes id = fromHex<Bytes>(keyId);
  if (id.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  PKCS11_KEY* record =
      tokenLib()->find_key_by_id(m_slot->token, id.data(), static_cast<int>(id.size()));
  if (record == nullptr) throwOpenssl();
  return std::make_shared<PrivateKey>(m_crypto, record);
}

std::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::shared_ptr<CertificateBase>& cert) {
  const Bytes id = cert->getId();
  if (id.empty()) BOOST_THROW_EXCEPTION(KeyNotFoundException());
  return key(toHex(id.begin(), id.end()));
}

void Pkcs11Device::deleteKeyPair(const std::string& keyId) {
  const std::shared_ptr<PrivateKeyBase> found = key(keyId);
  if (tokenLib()->delete_key(found->pkcs11Key()) != 0) throwOpenssl();
}

// ---- certificates, hashing --------------------------------------------------------

std::string Pkcs11Device::importCertificate(Certificate& certificate) {
  PKCS11_CERT* certs = nullptr;
  unsigned int count = 0;
  if (tokenLib()->enumerate_certs(m_slot->token, &certs, &count) != 0) throwOpenssl();
  for (unsigned int i = 0; i < count; ++i) {
    if (certs[i].x509 != nullptr && X509_cmp(certs[i].x509, certificate.x509()) == 0) {
      BOOST_THROW_EXCEPTION(CertificateExistsException());
    }
  }

  unsigned long category = certificate.category();
  Bytes id;
  if (category == Certificate::CERT_CATEGORY_UNSPEC ||
      category == Certificate::CERT_CATEGORY_USER) {
    PKCS11_KEY* keys = nullptr;
    unsigned int keyCount = 0;
    if (tokenLib()->enumerate_keys(m_slot->token, &keys, &keyCount) != 0) throwOpenssl();
    const Openssl::PkeyPtr certKey(certificate.publicKey());
    bool found = false;
    for (unsigned int i = 0; i < keyCount && !found; ++i) {
      EVP_PKEY* keyPublic = tokenLib()->get_public_key(&keys[i]);
      if (keyPublic == nullptr) throwOpenssl();
      if (certKey && EVP_PKEY_eq(keyPublic, certKey.get()) == 1) {
        found = true;
        if (keys[i].id != nullptr) id.assign(keys[i].id, keys[i].id + keys[i].idLength);
      }
    }
    // The comparison may leave entries for keys of other types.
    ERR_clear_error();
    if (found) {
      category = Certificate::CERT_CATEGORY_USER;
    } else if (category == Certificate::CERT_CATEGORY_USER) {
      BOOST_THROW_EXCEPTION(KeyNotFoundException());
    } else {
      category = Certificate::CERT_CATEGORY_OTHER;
    }
  }
  if (id.empty()) id = generateUniqueKeyId(20);
  certificate.setId(id);

  PKCS11_CERT* stored = nullptr;
  if (!changeTaken(tokenLib()->store_certificate(m_slot->token, certificate.x509(),
                                                 kCertificateLabel, id.data(), id.size(), category,
                                                 &stored))) {
    throwOpenssl();
  }
  return certificate.handle();
}

namespace {
PKCS11_CERT* findByHandle(const TokenLibWrapper* lib, PKCS11_TOKEN* token,
                          const std::string& handle) {
  const Certificate::HandleType digest = Certificate::parseHandle(handle);
  // A list that cannot be read is the token's error, not a missing certificate.
  PKCS11_CERT* certs = nullptr;
  unsigned int count = 0;
  if (lib->enumerate_certs(token, &certs, &count) != 0) throwOpenssl();
  PKCS11_CERT* record =
      lib->find_cert_by_digest(token, digest.data(), static_cast<int>(digest.size()));
  if (record == nullptr) {
    ERR_clear_error();
    BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle(handle));
  }
  return record;
}
}  // namespace

void Pkcs11Device::deleteCertificate(const std::string& handle) {
  PKCS11_CERT* record = findByHandle(tokenLib(), m_slot->token, handle);
  if (tokenLib()->delete_cert(record) != 0) throwOpenssl();
}

std::shared_ptr<CertificateBase> Pkcs11Device::certificate(const std::string& handle) {
  PKCS11_CERT* record = findByHandle(tokenLib(), m_slot->token, handle);
  // The handle is the certificate's digest: while the library keeps the same record
  // (same bytes, id and category) the object made from it is the same.
  const unsigned long category = categoryOf(*record);
  const Bytes id =
      record->id != nullptr ? Bytes(record->id, record->id + record->idLength) : Bytes();
  const auto found = m_certificates.find(handle);
  if (found != m_certificates.end() && found->second.record == record &&
      found->second.object->category() == category && found->second.object->getId() == id) {
    return found->second.object;
  }
  std::shared_ptr<CertificateBase> object = std::make_shared<Certificate>(*record, category);
  m_certificates[handle] = CertificateEntry{record, object};
  return object;
}

std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long category) {
  PKCS11_CERT* certs = nullptr;
  unsigned int count = 0;
  if (tokenLib()->enumerate_certs(m_slot->token, &certs, &count) != 0) throwOpenssl();
  std::set<std::string> handles;
  for (unsigned int i = 0; i < count; ++i) {
    if (categoryOf(certs[i]) == category) handles.insert(Certificate(certs[i], category).handle());
  }
  return std::vector<std::string>(handles.begin(), handles.end());
}

std::vector<unsigned char> Pkcs11Device::digest(const unsigned char* data, std::size_t length,
                                                HashAlgorithm algorithm, bool hardware) {
  if (length > UINT_MAX) BOOST_THROW_EXCEPTION(DataLenRangeException());
  if (tokenLib()->digest_init(m_slot->token, algorithm, hardware ? 0 : 1) != 0) {
    throwOpenssl("The token cannot compute this digest");
  }
  if (tokenLib()->digest_update(m_slot->token, data, static_cast<unsigned int>(length)) != 0) {
    throwOpenssl();
  }
  Bytes out(algorithm == HASH_TYPE_GOST3411_12_512 ? 64 : 32, 0);
  unsigned long outLength = out.size();
  if (tokenLib()->digest_final(m_slot->token, out.data(), &outLength) != 0) throwOpenssl();
  return out;
}
