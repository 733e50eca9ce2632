// The device's login, PIN and cache state: the start with a cached or kept
// PIN, the login and its loss, the PIN change mark, the hand-offs to the
// cache around each PIN change, and the format that starts the token over.
#include <mutex>
#include <new>
#include <stdexcept>

#include <openssl/err.h>

#include "core/CryptoBase.h"
#include "core/Exception.h"
#include "core/PinCache.h"
#include "core/Pkcs11Device.h"
#include "core/Pkcs11DeviceInternal.h"
#include "core/TokenLibWrapper.h"
#include "core/UnlessMemory.h"

using namespace Pkcs11DeviceInternal;

namespace {

std::mutex gFormatDefaultsMutex;
std::string gDefaultAdminPin = "20491736";
std::string gDefaultUserPin = "50836294";

constexpr unsigned long kPinIncorrect = QX_PC_PIN_INCORRECT;

bool isWrongPin(const OpensslException& e) { return e.errorCode() == kPinIncorrect; }

}  // namespace

// ---- start, kept PIN -------------------------------------------------------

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
  bool current = false;
  // An unreadable cache must not hide the token: it comes up without a
  // cached login, and the next lookup reads the file once more, so that a
  // passing failure does not leave the device uncached while the file
  // holds its PIN.
  m_cacheUnread = true;
  bool recordable = false;
  unlessMemory([&] {
    hold.lock();
    cached = m_crypto->pinCache()->load(serial);
    current = cached && m_crypto->pinCache()->entryCurrent(serial) &&
              !m_crypto->pinCache()->wasPinRefused(serial, *cached);
    m_cacheUnread = false;
    recordable = current && m_crypto->pinCache()->canRecordRefusal(serial);
  });
  if (m_cacheUnread) return false;
  if (!cached) return false;
  m_entrySeen = cached;
  if (!current) {
    // Saved before a PIN change (the mark shows it, whichever folder it was
    // made from), by a version that kept no mark, or refused at a login no
    // page typed, here or in any process of the user: it is never tried, and
    // goes as a refused one does. The device is not cached; a PIN it kept
    // has its own mark.
    m_pinCached = false;
    unlessMemory([&] {
      if (m_crypto->pinCache()->removeIfHolds(serial, *cached)) m_entrySeen = boost::none;
    });
    return false;
  }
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
  // again before a good login or an unblock has dealt with the entry. Nor is
  // it tried while its refusal could not reach the user's other processes
  // (a full disk): the entry stays for a later start.
  if (!recordable || wrongTryOnToken()) return true;
  try {
    tokenLogin(*cached);
    m_markSeen = markOrNone(serial);
  } catch (const OpensslException& e) {
    if (!isWrongPin(e)) return true;
    // No process of the user tries it again, whether or not the entry can go.
    m_crypto->pinCache()->noteRefusedPin(serial, *cached);
    // If this fails, the file keeps the refused PIN, which no start tries:
    // the device is not cached.
    m_pinCached = false;
    unlessMemory([&] {
      m_crypto->pinCache()->removeIfHolds(serial, *cached);
      const boost::optional<std::string> held = m_crypto->pinCache()->load(serial);
      m_pinCached = held && *held != *cached;
    });
  }
  return true;
}

bool Pkcs11Device::wrongTryOnToken() {
  m_certificates.clear();  // the re-read drops the library's records
  if (tokenLib()->reload_token(m_slot) != 0) {
    ERR_clear_error();
    return true;
  }
  const PKCS11_token_st* token = m_slot->token;
  return token->userPinCountLow || token->userPinFinalTry || token->userPinLocked;
}

Pkcs11Device::PendingChange Pkcs11Device::beginChange(const std::string& serial,
                                                      const boost::optional<std::string>& kept) {
  PinCacheBase& cache = *m_crypto->pinCache();
  cache.requireHold();
  PendingChange change;
  change.wasCached = m_pinCached;
  // A file that cannot be read now may be read at the next start: the
  // change is refused with the cache's error, as when the entry cannot go.
  const boost::optional<std::string> held = cache.load(serial);
  // A stale entry is not put back if the change is refused: it would be
  // saved under the mark of now. Nor is one a mark that cannot be read or made
  // (a full home disk) leaves unproven: that may cost the saved PIN, never the
  // change the page asked for.
  bool current = false;
  if (held && held != kept) unlessMemory([&] { current = cache.entryCurrent(serial); });
  // A mark that cannot be written (a full disk) blocks nothing the page asked
  // for: another process that keeps the old PIN then sees the token's count
  // of wrong tries after one refusal, and tries it no more.
  unlessMemory(
      [&] {
        change.previousMark = cache.changeMark(serial);
        change.mark = cache.newChangeMark(serial);
      },
      [&] { change.mark.clear(); });
  try {
    if (!held) {
      // A damaged file holds no PIN this build can read, but an older one
      // might: it is replaced.
      cache.remove(serial);
      // Another process may have removed the entry.
      m_pinCached = false;
    } else if (held != kept) {
      cache.removeIfHolds(serial, *held);
      m_pinCached = false;
      if (current) change.dropped = held;
    }
  } catch (...) {
    // Nothing changes when the entry cannot go (or memory runs out): the
    // mark goes back too.
    undoChange(serial, change);
    throw;
  }
  return change;
}

boost::optional<std::string> Pkcs11Device::markAfter(const std::string& serial,
                                                     const PendingChange& change) {
  return change.mark.empty() ? markOrNone(serial) : change.mark;
}

boost::optional<std::string> Pkcs11Device::markOrNone(const std::string& serial) {
  boost::optional<std::string> mark;
  unlessMemory([&] { mark = m_crypto->pinCache()->changeMark(serial); });
  return mark;
}

bool Pkcs11Device::pinCurrent(const std::string& serial) {
  m_crypto->pinCache()->requireHold();
  // Read first: a mark that cannot be read or made (none yet, no room) is
  // the cache's failure, not a PIN change.
  const std::string mark = m_crypto->pinCache()->changeMark(serial);
  return m_markSeen && mark == *m_markSeen;
}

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
  // If this fails, the new mark stays: other processes' PINs answer "PIN
  // changed" once more than needed, which costs no try.
  unlessMemory([&] {
    if (!change.mark.empty() && cache.changeMark(serial) == change.mark)
      cache.restoreChangeMark(serial, change.previousMark);
  });
  if (!change.dropped) {
    // A cached device that lost its login is cached while the file holds
    // its entry, which another process's start drops when the token refuses
    // it. If the file cannot be read, the device stays as it is.
    if (m_pinCached && !m_loggedIn)
      unlessMemory([&] { m_pinCached = cache.load(serial).has_value(); });
    return;
  }
  // If this fails, the device is not cached: the file holds no PIN for it.
  unlessMemory([&] {
    // Unless another process wrote one meanwhile.
    if (!cache.load(serial)) {
      cache.save(serial, *change.dropped);
      m_pinCached = change.wasCached;
    }
  });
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
  unlessMemory(
      [&] {
        hold.lock();
        held = cache.load(serial);
        known = true;
      },
      [&] {
        // A file that cannot be read gives no start a PIN to try; but a cached
        // device's entry is checked before its login, under the lock.
        if (m_pinCached && !hold.owns_lock()) throw;
      });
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
  cache.notePinTaken(serial, pin);
  // If this fails, the token took the PIN: the login stands, and the device
  // is not cached, as the file does not hold its PIN.
  if (cached && held != pin) unlessMemory([&] { recachePin(); });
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
    PinCacheBase& cache = *m_crypto->pinCache();
    // Held from the mark's check through the login, so that no PIN change
    // of another process comes in between.
    std::unique_lock<PinCacheBase> hold(cache, std::defer_lock);
    bool mayTry = false;
    // A hold or a mark that cannot be had says nothing of changes since: the
    // PIN is not tried, and the page, told the PIN changed, logs in with the
    // one it types, which needs neither.
    unlessMemory([&] {
      hold.lock();
      mayTry = pinCurrent(serial) && !cache.wasPinRefused(serial, m_pin) &&
               cache.canRecordRefusal(serial);
    });
    // A locked PIN is let through: the token's refusal, which costs nothing
    // more, tells the page so.
    if (!mayTry || (wrongTryOnToken() && !m_slot->token->userPinLocked)) {
      // Another process changed the PIN since this one was known, the token
      // refused this PIN at a login no page typed (here or in any process of
      // the user), its refusal could not reach the user's other processes (a
      // full disk), or the token refused a PIN since its last good login:
      // trying it would only use up a retry.
      m_pinRefused = true;
      BOOST_THROW_EXCEPTION(PinChangedException());
    }
    try {
      login(m_pin);
    } catch (const OpensslException& e) {
      if (!isWrongPin(e)) throw;
      cache.noteRefusedPin(serial, m_pin);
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
  m_markSeen = markAfter(serial, change);
  // Refused before, perhaps, and the token's PIN now.
  m_crypto->pinCache()->notePinTaken(serial, newPin);
  // If this fails, the token has the new PIN: the change is done, and the
  // device is not cached, as the file holds no PIN for the token.
  if (cached) unlessMemory([&] { recachePin(); });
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
  m_crypto->pinCache()->notePinTaken(serial, newUserPin);
  if (newUserPin != m_pin) {
    // The token no longer takes the remembered PIN: a login with it would
    // only use up a retry. Pages that logged in with it are told the PIN changed.
    m_pinCached = false;
    if (!m_pin.empty()) m_pinRefused = true;
  } else {
    // The token takes the remembered PIN again, also where it was refused.
    m_pinRefused = false;
    m_markSeen = markAfter(serial, change);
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
  // The unblock resets the count of wrong tries and changes no PIN: the
  // saved PIN, the mark and the PINs other processes keep all stay good.
  endAdminChange(serial, PendingChange(), changeTaken(tokenLib()->unblock_user_pin(m_slot)));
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
  m_crypto->pinCache()->requireHold();
  m_pinCached = false;
  m_crypto->pinCache()->save(serialNumber(), m_pin);
  m_pinCached = true;
  m_entrySeen = m_pin;
}

bool Pkcs11Device::removePin() {
  const std::string serial = serialNumber();
  PinCacheBase& cache = *m_crypto->pinCache();
  std::unique_lock<PinCacheBase> hold(cache, std::defer_lock);
  bool removed = false;
  unlessMemory(
      [&] {
        hold.lock();
        // Another process may have removed the entry first.
        removed = cache.remove(serial);
        m_pinCached = false;
      },
      [&] {
        // The mark says what the file holds: cached while it still holds a
        // PIN (a write failed), not while no start can read it (a damaged
        // file, a lock that cannot be had).
        bool holds = false;
        // A lock that failed once may be had now (load takes it itself).
        unlessMemory([&] { holds = cache.load(serial).has_value(); });
        if (!holds) m_pinCached = false;
        throw;
      });
  return removed;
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
