#include "core/PinCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/Exception.h"
#include "core/Hex.h"
#include "core/PinCacheInternal.h"
#include "core/UnlessMemory.h"

using namespace PinCacheInternal;

namespace {

std::string entryMarkName(const std::string& serial) {
  return serialFileName(kEntryMarkPrefix, serial);
}

// What an entry's mark file holds: the mark it was saved under bound to the
// entry, so that it vouches for no other PIN (one an earlier version or a
// file copied in put there) and no other mark.
std::string entryRecord(const std::string& mark, const std::string& serial,
                        const std::string& pin) {
  return keyedRecord(mark, "", serial, pin);
}

// A PIN refused under the mark, in the user's marks folder.
std::string refusalRecord(const std::string& mark, const std::string& serial,
                          const std::string& pin) {
  return keyedRecord(mark, "refused:", serial, pin);
}

void checkSerial(const std::string& serial) {
  if (serial.empty()) BOOST_THROW_EXCEPTION(BadParamsException("Empty serial number"));
}

}  // namespace

PinCache::PinCache(const std::string& folder, const std::string& marksFolder)
    : MarkedPinCache(std::make_unique<PinMarks>(marksFolder)), m_lock(folder, "pcache.lock") {
  // Creates an empty cache if there is none; a failure shows at the first call.
  try {
    Fd dir(openFolder(folder));
    Fd fd(openOwnFileAt(dir.get(), kCacheName, O_WRONLY | O_CREAT | O_APPEND, kCacheFile));
  } catch (const std::system_error&) {
  }
}

void PinCache::lockFiles() { m_lock.lock(); }

void PinCache::unlockFiles() noexcept { m_lock.unlock(); }

bool PinCache::update(const std::function<bool(std::map<std::string, std::string>&)>& change) {
  std::lock_guard<PinCache> hold(*this);
  return reported([&] {
    for (;;) {
      bool isDamaged = false;
      PinMap pins = readCache(m_lock.folder(), isDamaged);
      const bool changed = change(pins);
      if (!changed && !isDamaged) return false;
      // An earlier version took a new lock file while we held the old one and
      // may have read the cache since: wait for it and start over.
      if (!m_lock.held()) {
        m_lock.renew();
        continue;
      }
      writeCache(m_lock.folder(), pins);
      return changed;
    }
  });
}

void PinCache::save(const std::string& serial, const std::string& pin) {
  checkSerial(serial);
  std::lock_guard<PinCache> hold(*this);
  const std::string mark = changeMark(serial);
  const std::string record = entryRecord(mark, serial, pin);
  // The entry in place stays current until the new one is in the file: a
  // save that fails midway, or a crash, leaves the saved PIN as it was.
  const boost::optional<std::string> old = load(serial);
  const bool keepOld = old && *old != pin && entryCurrent(serial);
  writeEntryRecords(serial, keepOld ? record + '\n' + entryRecord(mark, serial, *old) : record);
  update([&](PinMap& pins) {
    pins[serial] = pin;
    return true;
  });
  // If this fails, the old entry's record stays beside: it vouches for a PIN
  // the file no longer holds.
  if (keepOld) {
    try {
      writeEntryRecords(serial, record);
    } catch (const CannotSavePinInCacheException&) {
    }
  }
}

bool PinCache::entryCurrent(const std::string& serial) {
  checkSerial(serial);
  std::lock_guard<PinCache> hold(*this);
  const boost::optional<std::string> pin = load(serial);
  if (!pin) return false;
  const std::string mark = changeMark(serial);
  // No mark recorded (an earlier version's entry) is never the current one.
  std::istringstream records(reported([&] {
    return readSmallFile(m_lock.privateFolder(), entryMarkName(serial), kEntryMarkFile);
  }));
  const std::string wanted = entryRecord(mark, serial, *pin);
  for (std::string line; std::getline(records, line);) {
    if (line == wanted) return true;
  }
  return false;
}

void PinCache::writeEntryRecords(const std::string& serial, const std::string& records) {
  requireHold();
  const std::string name = entryMarkName(serial);
  reported([&] {
    replaceFile(m_lock.privateFolder(), name, name + kMarkTempSuffix, records, kEntryMarkFile);
  });
}

void PinCache::forgetEntryMark(const std::string& serial) {
  requireHold();
  // If this fails, the record stays: the next save writes its own.
  ::unlinkat(m_lock.privateFolder(), entryMarkName(serial).c_str(), 0);
}

boost::optional<std::string> PinCache::load(const std::string& serial) {
  std::lock_guard<PinCache> hold(*this);
  PinMap pins = reported([this] {
    bool isDamaged = false;
    return readCache(m_lock.folder(), isDamaged);
  });
  auto it = pins.find(serial);
  if (it == pins.end()) return boost::none;
  return it->second;
}

bool PinCache::remove(const std::string& serial) {
  std::lock_guard<PinCache> hold(*this);
  const bool removed = update([&](PinMap& pins) { return pins.erase(serial) != 0; });
  if (removed) forgetEntryMark(serial);
  return removed;
}

bool PinCache::removeIfHolds(const std::string& serial, const std::string& pin) {
  std::lock_guard<PinCache> hold(*this);
  const bool removed = update([&](PinMap& pins) {
    auto it = pins.find(serial);
    if (it == pins.end() || it->second != pin) return false;
    pins.erase(it);
    return true;
  });
  if (removed) forgetEntryMark(serial);
  return removed;
}

std::string MarkedPinCache::changeMark(const std::string& serial) {
  checkSerial(serial);
  if (!m_marks) return std::string();
  std::lock_guard<MarkedPinCache> hold(*this);
  return reported([&] { return m_marks->get(serial); });
}

std::string MarkedPinCache::newChangeMark(const std::string& serial) {
  if (!m_marks) return std::string();
  const std::string mark = randomMark();
  restoreChangeMark(serial, mark);
  return mark;
}

void MarkedPinCache::restoreChangeMark(const std::string& serial, const std::string& mark) {
  checkSerial(serial);
  if (!m_marks) return;
  std::lock_guard<MarkedPinCache> hold(*this);
  reported([&] { m_marks->set(serial, mark); });
}

boost::optional<std::string> PinCacheBase::markIfReadable(const std::string& serial) {
  boost::optional<std::string> mark;
  unlessMemory([&] { mark = changeMark(serial); });
  return mark;
}

void PinCacheBase::noteRefusedPin(const std::string& serial, const std::string& pin) {
  requireHold();
  const boost::optional<std::string> mark = markIfReadable(serial);
  {
    std::lock_guard<std::mutex> guard(m_refusedMutex);
    if (m_refusedKey.empty()) m_refusedKey = randomMark();
    m_refused[keyedRecord(m_refusedKey, "", serial, pin)] = mark;
  }
  if (!mark) return;
  // Checked before the login (canRecordRefusal): this fails only when a
  // write in place does.
  unlessMemory([&] { recordRefusal(serial, pin, *mark); });
}

bool PinCacheBase::wasPinRefused(const std::string& serial, const std::string& pin) {
  requireHold();
  const boost::optional<std::string> mark = markIfReadable(serial);
  {
    std::lock_guard<std::mutex> guard(m_refusedMutex);
    if (!m_refusedKey.empty()) {
      const auto found = m_refused.find(keyedRecord(m_refusedKey, "", serial, pin));
      // A mark moved since is a change made through the plug-in: the PIN
      // may be the token's again.
      if (found != m_refused.end() && (!found->second || !mark || *found->second == *mark))
        return true;
    }
  }
  if (!mark) return false;
  // A record that cannot be read drops no saved PIN: the token's own count
  // of wrong tries still keeps a stale one to one try.
  bool recorded = false;
  unlessMemory([&] { recorded = refusalRecorded(serial, pin, *mark); });
  return recorded;
}

void PinCacheBase::notePinTaken(const std::string& serial, const std::string& pin) {
  {
    std::lock_guard<std::mutex> guard(m_refusedMutex);
    if (!m_refusedKey.empty()) m_refused.erase(keyedRecord(m_refusedKey, "", serial, pin));
  }
  const boost::optional<std::string> mark = markIfReadable(serial);
  if (!mark) return;
  unlessMemory([&] { dropRefusal(serial, pin, *mark); });
}

template <typename Step>
auto MarkedPinCache::onRefusal(const std::string& serial, const std::string& pin,
                               const std::string& mark, const Step& step) {
  std::lock_guard<MarkedPinCache> hold(*this);
  const std::string record = refusalRecord(mark, serial, pin);
  return reported([&] { return step(record); });
}

void MarkedPinCache::recordRefusal(const std::string& serial, const std::string& pin,
                                   const std::string& mark) {
  if (!m_marks) return;
  onRefusal(serial, pin, mark, [&](const std::string& r) {
    bool added = false;
    unlessMemory([&] { added = m_marks->addRefusal(serial, r); });
    if (added) return;
    // No room for it, or none on the disk: the mark moves, in place, and no
    // PIN known under the old one is tried anywhere.
    m_marks->set(serial, randomMark());
  });
}

bool MarkedPinCache::canRecordRefusal(const std::string& serial) {
  if (!m_marks) return false;
  std::lock_guard<MarkedPinCache> hold(*this);
  bool can = false;
  unlessMemory([&] { can = m_marks->canRecordRefusal(serial); });
  return can;
}

bool MarkedPinCache::refusalRecorded(const std::string& serial, const std::string& pin,
                                     const std::string& mark) {
  if (!m_marks) return false;
  return onRefusal(serial, pin, mark,
                   [&](const std::string& r) { return m_marks->hasRefusal(serial, r); });
}

void MarkedPinCache::dropRefusal(const std::string& serial, const std::string& pin,
                                 const std::string& mark) {
  if (!m_marks) return;
  onRefusal(serial, pin, mark, [&](const std::string& r) { m_marks->dropRefusal(serial, r); });
}

bool PinCacheBase::removeIfHolds(const std::string& serial, const std::string& pin) {
  std::lock_guard<PinCacheBase> hold(*this);
  const boost::optional<std::string> held = load(serial);
  return held && *held == pin && remove(serial);
}

void EmptyPinCache::save(const std::string&, const std::string&) {
  if (!m_why.empty()) BOOST_THROW_EXCEPTION(PinCacheOffException(m_why));
  BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
}

boost::optional<std::string> EmptyPinCache::load(const std::string&) { return boost::none; }

bool EmptyPinCache::remove(const std::string&) { return false; }
