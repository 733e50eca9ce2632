#include "core/PinCache.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/Exception.h"
#include "core/PinCacheInternal.h"

using namespace PinCacheInternal;

namespace {

std::string hexText(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// A file named for the serial number: the prefix and the serial in hex,
// which keeps any byte of it out of the name.
std::string serialFileName(const char* prefix, const std::string& serial) {
  return prefix + hexText(reinterpret_cast<const unsigned char*>(serial.data()), serial.size());
}

std::string markName(const std::string& serial) { return serialFileName(kMarkPrefix, serial); }

std::string entryMarkName(const std::string& serial) {
  return serialFileName(kEntryMarkPrefix, serial);
}

std::string refusalName(const std::string& serial) {
  return serialFileName(kRefusalPrefix, serial);
}

// A serial number and PIN hashed with a key: the PIN is never kept in the
// clear. `kind` keeps records of different uses apart.
std::string keyedRecord(const std::string& key, const char* kind, const std::string& serial,
                        const std::string& pin) {
  const std::string message = kind + std::to_string(serial.size()) + ':' + serial + pin;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &size) == nullptr) {
    ERR_clear_error();
    throw std::system_error(std::make_error_code(std::errc::io_error), "No keyed record");
  }
  return hexText(digest, size);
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

// 16 random bytes in hex: two marks made anywhere never match.
std::string randomMark() {
  unsigned char bytes[kMarkBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    ERR_clear_error();
    throw std::system_error(std::make_error_code(std::errc::io_error), "No random mark");
  }
  return hexText(bytes, sizeof bytes);
}

void checkSerial(const std::string& serial) {
  if (serial.empty()) BOOST_THROW_EXCEPTION(BadParamsException("Empty serial number"));
}

}  // namespace

PinCache::PinCache(const std::string& folder, const std::string& /*lockName*/,
                   const std::string& marksFolder)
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

std::string PinMarks::userFolder() {
  if (const char* folder = std::getenv("KESTRION_PIN_MARKS_DIR")) {
    if (*folder != '\0') return folder;
  }
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 && error != ENOENT && error != ESRCH && error != EBADF && error != EPERM)
    throw std::system_error(error, std::generic_category(), "PIN change marks: no passwd entry");
  return folderInHome(found != nullptr ? found->pw_dir : nullptr, std::getenv("HOME"));
}

std::string PinMarks::folderInHome(const char* passwdHome, const char* envHome) {
  // The passwd entry, not HOME: a browser started with another user's HOME
  // (sudo) still keeps its marks where its other processes read them. HOME
  // only for a user with no entry (common in containers); the folder's own
  // checks stand either way.
  const char* home = passwdHome != nullptr ? passwdHome : envHome;
  if (home == nullptr || home[0] != '/')
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "PIN change marks: no home folder");
  return std::string(home) + "/" + kMarksFolder;
}

PinMarks::PinMarks(const std::string& folder) : m_folder(folder) {
  Fd fd(openMarksFolder(m_folder));
}

PinMarks::~PinMarks() { unlock(); }

void PinMarks::lock() {
  Fd fd(openMarksFolder(m_folder));
  lockExclusive(fd.get());
  m_fd = fd.release();
}

void PinMarks::unlock() noexcept {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
}

void PinMarks::requireHold() const {
  if (m_fd < 0) throw std::logic_error("PIN change marks used outside their hold");
}

std::string PinMarks::get(const std::string& serial) {
  requireHold();
  std::string mark = readSmallFile(m_fd, markName(serial), kMarkFile);
  if (mark.empty()) {
    mark = randomMark();
    set(serial, mark);
  }
  return mark;
}

void PinMarks::set(const std::string& serial, const std::string& mark) {
  requireHold();
  const std::string name = markName(serial);
  if (!mark.empty()) {
    replaceFile(m_fd, name, name + kMarkTempSuffix, mark, kMarkFile);
  } else if (::unlinkat(m_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    throwErrno(kMarkFile);
  }
}

namespace {

// A step whose failure the caller can live with: lack of memory still ends
// the call, any other failure gives `otherwise`.
template <typename T, typename Step>
T orOnFailure(const Step& step, T otherwise) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return otherwise;
  }
}

}  // namespace

boost::optional<std::string> PinCacheBase::markIfReadable(const std::string& serial) {
  return orOnFailure<boost::optional<std::string>>([&] { return changeMark(serial); }, boost::none);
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
  // If this fails, other processes spend one try each at most, as without marks.
  orOnFailure(
      [&] {
        recordRefusal(serial, pin, *mark);
        return true;
      },
      false);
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
  return orOnFailure([&] { return refusalRecorded(serial, pin, *mark); }, true);
}

void PinCacheBase::notePinTaken(const std::string& serial, const std::string& pin) {
  {
    std::lock_guard<std::mutex> guard(m_refusedMutex);
    if (!m_refusedKey.empty()) m_refused.erase(keyedRecord(m_refusedKey, "", serial, pin));
  }
  const boost::optional<std::string> mark = markIfReadable(serial);
  if (!mark) return;
  orOnFailure(
      [&] {
        dropRefusal(serial, pin, *mark);
        return true;
      },
      false);
}

void MarkedPinCache::recordRefusal(const std::string& serial, const std::string& pin,
                                   const std::string& mark) {
  if (!m_marks) return;
  std::lock_guard<MarkedPinCache> hold(*this);
  const std::string record = refusalRecord(mark, serial, pin);
  reported([&] { m_marks->addRefusal(serial, record); });
}

bool MarkedPinCache::refusalRecorded(const std::string& serial, const std::string& pin,
                                     const std::string& mark) {
  if (!m_marks) return false;
  std::lock_guard<MarkedPinCache> hold(*this);
  const std::string record = refusalRecord(mark, serial, pin);
  return reported([&] { return m_marks->hasRefusal(serial, record); });
}

void MarkedPinCache::dropRefusal(const std::string& serial, const std::string& pin,
                                 const std::string& mark) {
  if (!m_marks) return;
  std::lock_guard<MarkedPinCache> hold(*this);
  const std::string record = refusalRecord(mark, serial, pin);
  reported([&] { m_marks->dropRefusal(serial, record); });
}

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) found.push_back(line);
  }
  return found;
}

std::string joined(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& record : records) text += record + '\n';
  return text;
}

}  // namespace

bool PinMarks::hasRefusal(const std::string& serial, const std::string& record) {
  requireHold();
  for (const std::string& line : lines(readSmallFile(m_fd, refusalName(serial), kRefusalFile))) {
    if (line == record) return true;
  }
  return false;
}

void PinMarks::addRefusal(const std::string& serial, const std::string& record) {
  requireHold();
  const std::string name = refusalName(serial);
  std::vector<std::string> records = lines(readSmallFile(m_fd, name, kRefusalFile));
  // Records under marks since replaced match nothing: the oldest go.
  if (records.size() >= kMaxRefusals)
    records.erase(records.begin(), records.end() - (kMaxRefusals - 1));
  records.push_back(record);
  replaceFile(m_fd, name, name + kMarkTempSuffix, joined(records), kRefusalFile);
}

void PinMarks::dropRefusal(const std::string& serial, const std::string& record) {
  requireHold();
  const std::string name = refusalName(serial);
  std::vector<std::string> records = lines(readSmallFile(m_fd, name, kRefusalFile));
  const auto kept = std::remove(records.begin(), records.end(), record);
  if (kept == records.end()) return;
  records.erase(kept, records.end());
  replaceFile(m_fd, name, name + kMarkTempSuffix, joined(records), kRefusalFile);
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
