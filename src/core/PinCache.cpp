#include "core/PinCache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/archive/basic_archive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/Exception.h"

namespace {

typedef std::map<std::string, std::string> PinMap;

const int kVersion = 1;

// Mixed into every stored PIN. Changing it makes existing files unreadable.
const unsigned char kMask[32] = {0x5a, 0x13, 0xc7, 0x88, 0x2e, 0xf1, 0x64, 0x09, 0xb3, 0x7d, 0x41,
                                 0xe2, 0x96, 0x1f, 0xa8, 0x3c, 0x70, 0xd5, 0x0b, 0x6e, 0xc9, 0x24,
                                 0x8f, 0x52, 0xbd, 0x37, 0xfa, 0x61, 0x0e, 0x93, 0x45, 0xdc};

// Only hides the PINs from a casual look: the key is the serial stored
// beside them and a constant. Its own inverse. serial must not be empty.
void scramble(const std::string& serial, std::string& value) {
  for (std::size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<char>(value[i] ^ serial[i % serial.size()] ^ kMask[i % sizeof kMask]);
}

// Messages are kept with the errors: they name the file's role, never its path.
const char kCacheFile[] = "PIN cache file";
const char kLockFile[] = "PIN cache lock file";
const char kMarkFile[] = "PIN change mark";
const char kEntryMarkFile[] = "PIN cache entry mark";

const char kCacheName[] = "pcache";
const char kPrivateFolder[] = "pcache.d";
// The one temporary file, written only under the lock; one a crashed call
// left is replaced by the next write.
const char kTempName[] = "pcache.tmp";
// A token's change mark in the marks' folder: "mark." and the serial number
// in hex, which keeps any byte of it out of the name.
const char kMarkPrefix[] = "mark.";
// The mark a cache entry was saved under, in the private folder "pcache.d":
// "entry." and the serial number in hex.
const char kEntryMarkPrefix[] = "entry.";
const char kMarkTempSuffix[] = ".tmp";
constexpr std::size_t kMarkBytes = 16;
// The marks' folder in the user's home.
const char kMarksFolder[] = ".kestrion-pin-marks";

// A cache holds an entry or two per token of the user; a file far larger is
// none of ours and is not read at all.
constexpr std::size_t kMaxFileSize = 1 << 20;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Nothing any version could read: it holds no PIN a start could try.
[[noreturn]] void damaged() { throw DamagedPinCacheFile(); }

class Fd : private boost::noncopyable {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// Opens a file of ours (path relative to the folder at, or AT_FDCWD) without
// following a link at path; anything but a regular file owned by this user is
// refused. O_NONBLOCK keeps a FIFO planted there from hanging the open.
// With missingOk, a file that does not exist gives -1.
int openOwnFileAt(int at, const std::string& path, int flags, const char* what,
                  bool missingOk = false) {
  Fd fd(::openat(at, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0 && missingOk && errno == ENOENT) return -1;
  if (fd.get() < 0) throwErrno(what);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throwErrno(what);
  if (!S_ISREG(st.st_mode))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            std::string(what) + ": not a regular file");
  if (st.st_uid != ::geteuid())
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                            std::string(what) + ": owned by another user");
  if ((flags & O_CREAT) && (st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    throwErrno(what);
  return fd.release();
}

// The folder itself, to lock: it may be reached through a link, as the cache
// file's path is. It must be this user's own and closed to others' writes:
// whoever else may write there can put an old cache back, delete it or block
// its temporary file's name.
int openFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno(kLockFile);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throwErrno(kLockFile);
  if (st.st_uid != ::geteuid())
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                            "PIN cache folder: owned by another user");
  if ((st.st_mode & 022) != 0)
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                            "PIN cache folder: others may write to it");
  return fd.release();
}

// A folder private to this user (the lock's in the plug-in's folder, the
// marks'), made with mode 0700 if there is none. A link, or a folder of
// another user or open to others, is refused: a lock or a mark another user
// can open is one that user can hold or change.
int openPrivateFolderAt(int at, const std::string& path, const char* what) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(at, path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(at, path.c_str(), 0700) != 0 && errno != EEXIST) throwErrno(what);
    fd = ::openat(at, path.c_str(), flags);
  }
  if (fd < 0) throwErrno(what);
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throwErrno(what);
  if (st.st_uid != ::geteuid())
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                            std::string(what) + ": folder owned by another user");
  if ((st.st_mode & 077) != 0)
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                            std::string(what) + ": folder open to other users");
  return owned.release();
}

int openPrivateFolder(int dir) { return openPrivateFolderAt(dir, kPrivateFolder, kLockFile); }

int openMarksFolder(const std::string& folder) {
  return openPrivateFolderAt(AT_FDCWD, folder, kMarkFile);
}

// Whether the folder's path still names the folder open at fd.
bool namesFolder(const std::string& folder, int fd) {
  struct stat atPath, open;
  return ::stat(folder.c_str(), &atPath) == 0 && ::fstat(fd, &open) == 0 &&
         atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino;
}

void lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throwErrno(kLockFile);
  }
}

// The whole file; one larger than the bound is refused unread.
std::string readBounded(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(kCacheFile);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxFileSize) damaged();
  }
}

void writeAll(int fd, const std::string& data, const char* what) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(what);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Walks the bytes of a cache file through the one form the archive library
// writes for it. The library trusts its input (a missing root end tag makes
// its destructor throw, an over-long end tag is compared past the expected
// name's end), so it is only handed text that passed here.
class ArchiveCheck {
 public:
  explicit ArchiveCheck(const std::string& text) : m_text(text) {}

  // The text between the root element's tags, for an archive read without
  // its header. InternalErrorException for a cache version other than ours.
  std::string body() {
    space();
    literal("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>");
    space();
    literal("<!DOCTYPE boost_serialization>");
    space();
    literal("<boost_serialization signature=\"serialization::archive\" version=\"");
    // Newer archives are refused, as the library itself would; a newer
    // build may read them, so they are not replaced either.
    const unsigned long newest =
        static_cast<std::uint_least16_t>(boost::archive::BOOST_ARCHIVE_VERSION());
    if (number(3) > newest) throw std::runtime_error("The PIN cache file is of a newer archive");
    literal("\">");
    const std::size_t begin = m_at;

    space();
    literal("<kVersion>");
    const bool negative = m_at < m_text.size() && m_text[m_at] == '-';
    if (negative) ++m_at;
    const unsigned long version = number(10);
    literal("</kVersion>");
    if (negative || version != static_cast<unsigned long>(kVersion))
      BOOST_THROW_EXCEPTION(InternalErrorException()
                            << tag_comment("Unsupported version of cache file"));

    element("<pins class_id=\"0\" tracking_level=\"0\" version=\"0\">");
    element("<count>");
    const unsigned long count = number(7);
    literal("</count>");
    element("<item_version>");
    number(3);
    literal("</item_version>");
    for (unsigned long i = 0; i < count; ++i) {
      element(i == 0 ? "<item class_id=\"1\" tracking_level=\"0\" version=\"0\">" : "<item>");
      element("<first>");
      characters();
      literal("</first>");
      element("<second>");
      characters();
      literal("</second>");
      element("</item>");
    }
    element("</pins>");
    space();
    const std::size_t end = m_at;
    literal("</boost_serialization>");
    space();
    if (m_at != m_text.size()) damaged();
    return m_text.substr(begin, end - begin);
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void space() {
    while (m_at < m_text.size() && isSpace(m_text[m_at])) ++m_at;
  }

  bool at(const char* text) const { return m_text.compare(m_at, std::strlen(text), text) == 0; }

  void literal(const char* text) {
    if (!at(text)) damaged();
    m_at += std::strlen(text);
  }

  void element(const char* tag) {
    space();
    literal(tag);
  }

  // Decimal digits, at least one and at most maxDigits.
  unsigned long number(std::size_t maxDigits) {
    unsigned long value = 0;
    std::size_t digits = 0;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
      if (++digits > maxDigits) damaged();
      value = value * 10 + static_cast<unsigned long>(m_text[m_at++] - '0');
    }
    if (digits == 0) damaged();
    return value;
  }

  // Character data up to the next '<': any byte but '&', which must start
  // a reference to one byte.
  void characters() {
    static const char* const kNamed[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    while (m_at < m_text.size() && m_text[m_at] != '<') {
      if (m_text[m_at] != '&') {
        ++m_at;
        continue;
      }
      bool named = false;
      for (const char* reference : kNamed) {
        if (at(reference)) {
          m_at += std::strlen(reference);
          named = true;
          break;
        }
      }
      if (!named) characterReference();
    }
  }

  // &#DDD; or &#xHH; of a value below 256.
  void characterReference() {
    const bool hex = at("&#x");
    literal(hex ? "&#x" : "&#");
    unsigned long value = 0;
    std::size_t digits = 0;
    for (; m_at < m_text.size() && digits < 4; ++m_at, ++digits) {
      const char c = m_text[m_at];
      int digit = -1;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
    }
    if (digits == 0 || value > 0xFF) damaged();
    literal(";");
  }

  const std::string& m_text;
  std::size_t m_at = 0;
};

// dir: the locked folder. A damaged file is an empty cache, and says so.
PinMap readCache(int dir, bool& isDamaged) {
  isDamaged = false;
  // A cache deleted meanwhile is an empty one; the next save makes it again.
  Fd fd(openOwnFileAt(dir, kCacheName, O_RDONLY, kCacheFile, true));
  if (fd.get() < 0) return PinMap();
  try {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throwErrno(kCacheFile);
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) damaged();
    return parsePinCacheFile(readBounded(fd.get()));
  } catch (const DamagedPinCacheFile&) {
    isDamaged = true;
    return PinMap();
  }
}

// The temporary file in the locked folder, removed unless it was renamed
// into place.
class TempFile : private boost::noncopyable {
 public:
  TempFile(int dir, const std::string& name, const char* what)
      : m_dir(dir), m_name(name), m_what(what) {
    if (::unlinkat(m_dir, m_name.c_str(), 0) != 0 && errno != ENOENT) throwErrno(m_what);
    m_fd =
        ::openat(m_dir, m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) throwErrno(m_what);
    m_named = true;
  }
  ~TempFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_named) ::unlinkat(m_dir, m_name.c_str(), 0);
  }
  int fd() const { return m_fd; }
  void close() {
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) throwErrno(m_what);
  }
  void renameTo(const std::string& target) {
    if (::renameat(m_dir, m_name.c_str(), m_dir, target.c_str()) != 0) throwErrno(m_what);
    m_named = false;
  }

 private:
  int m_dir;
  std::string m_name;
  const char* m_what;
  int m_fd = -1;
  bool m_named = false;
};

// Replaces the file as a whole through the temporary file, so readers and a
// crash mid-write see either the old contents or the new ones, never a part.
void replaceFile(int dir, const std::string& name, const std::string& tempName,
                 const std::string& data, const char* what) {
  TempFile temp(dir, tempName, what);
  writeAll(temp.fd(), data, what);
  if (::fsync(temp.fd()) != 0) throwErrno(what);
  temp.close();
  temp.renameTo(name);

  // Make the rename itself durable; the new file is in place either way.
  ::fsync(dir);
}

void writeCache(int dir, PinMap& pins) {
  for (auto& entry : pins) scramble(entry.first, entry.second);

  std::ostringstream out;
  {
    boost::archive::xml_oarchive archive(out);
    archive << boost::serialization::make_nvp("kVersion", kVersion);
    archive << boost::serialization::make_nvp("pins", pins);
  }
  if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), kCacheFile);
  replaceFile(dir, kCacheName, kTempName, out.str(), kCacheFile);
}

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

// What an entry's mark file holds: the mark it was saved under bound to the
// entry, so that it vouches for no other PIN (one an earlier version or a
// file copied in put there) and no other mark.
std::string entryRecord(const std::string& mark, const std::string& serial,
                        const std::string& pin) {
  const std::string message = std::to_string(serial.size()) + ':' + serial + pin;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), mark.data(), static_cast<int>(mark.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &size) == nullptr) {
    ERR_clear_error();
    throw std::system_error(std::make_error_code(std::errc::io_error), kEntryMarkFile);
  }
  return hexText(digest, size);
}

// A small file of ours in the folder open at dir; empty when there is none.
std::string readSmallFile(int dir, const std::string& name, const char* what) {
  Fd fd(openOwnFileAt(dir, name, O_RDONLY, what, true));
  return fd.get() >= 0 ? readBounded(fd.get()) : std::string();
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

// The cache's own failures reach the page as the cache's error, with what
// failed kept as its comment.
template <typename Call>
auto reported(const Call& call) -> decltype(call()) {
  try {
    return call();
  } catch (const Exception&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    BOOST_THROW_EXCEPTION(CannotSavePinInCacheException() << tag_comment(e.what()));
  }
}

void checkSerial(const std::string& serial) {
  if (serial.empty()) BOOST_THROW_EXCEPTION(BadParamsException("Empty serial number"));
}

}  // namespace

std::map<std::string, std::string> parsePinCacheFile(const std::string& bytes) {
  PinMap pins;
  if (bytes.empty()) return pins;
  if (bytes.size() > kMaxFileSize) damaged();

  std::istringstream in(ArchiveCheck(bytes).body());
  {
    // Without its header the archive never reads past what it is asked for,
    // so its destructor has nothing left to parse (or to throw from).
    boost::archive::xml_iarchive archive(in, boost::archive::no_header);
    int version = 0;
    archive >> boost::serialization::make_nvp("version", version);
    archive >> boost::serialization::make_nvp("pins", pins);
  }
  for (auto it = pins.begin(); it != pins.end();) {
    // Never written by us and not unscramblable: dropped.
    if (it->first.empty()) {
      it = pins.erase(it);
      continue;
    }
    scramble(it->first, it->second);
    ++it;
  }
  return pins;
}

NamedMutex::NamedMutex(const std::string& folder, const std::string& name)
    : m_folder(folder), m_name(name) {
  Fd dir(openFolder(m_folder));
  Fd own(openPrivateFolder(dir.get()));
  Fd fd(openOwnFileAt(dir.get(), m_name, O_RDWR | O_CREAT, kLockFile));
}

NamedMutex::~NamedMutex() { unlock(); }

void NamedMutex::lock() {
  Fd dir(openFolder(m_folder));
  Fd own(openPrivateFolder(dir.get()));
  lockExclusive(own.get());
  m_private = own.release();
  m_dir = dir.release();
  try {
    // The folder itself is not locked: any local user could hold it.
    lockFile();
    // Moved away meanwhile: its files are no longer the ones at the path.
    if (!namesFolder(m_folder, m_dir))
      throw std::runtime_error("PIN cache folder: moved while in use");
  } catch (...) {
    unlock();
    throw;
  }
}

void NamedMutex::lockFile() {
  for (;;) {
    Fd fd(openOwnFileAt(m_dir, m_name, O_RDWR | O_CREAT, kLockFile));
    lockExclusive(fd.get());
    m_fd = fd.release();
    // A lock file deleted or replaced while we waited guards nothing.
    if (held()) return;
    unlockFile();
  }
}

void NamedMutex::renew() {
  unlockFile();
  lockFile();
}

bool NamedMutex::held() const {
  if (m_fd < 0 || m_dir < 0) return false;
  struct stat locked, current;
  return ::fstat(m_fd, &locked) == 0 &&
         ::fstatat(m_dir, m_name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
         locked.st_dev == current.st_dev && locked.st_ino == current.st_ino;
}

void NamedMutex::unlockFile() noexcept {
  int fd = m_fd;
  if (fd < 0) return;
  m_fd = -1;
  // Closing the only descriptor of the open file releases the lock.
  ::close(fd);
}

void NamedMutex::unlock() noexcept {
  unlockFile();
  for (int* fd : {&m_dir, &m_private}) {
    if (*fd < 0) continue;
    ::close(*fd);
    *fd = -1;
  }
}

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
  const std::string name = entryMarkName(serial);
  reported([&] {
    replaceFile(m_lock.privateFolder(), name, name + kMarkTempSuffix, records, kEntryMarkFile);
  });
}

void PinCache::forgetEntryMark(const std::string& serial) noexcept {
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

void MarkedPinCache::lock() {
  m_threads.lock();
  try {
    if (m_holds == 0) {
      reported([this] { lockFiles(); });
      try {
        if (m_marks) reported([this] { m_marks->lock(); });
      } catch (...) {
        unlockFiles();
        throw;
      }
    }
  } catch (...) {
    m_threads.unlock();
    throw;
  }
  ++m_holds;
}

void MarkedPinCache::unlock() noexcept {
  if (--m_holds == 0) {
    if (m_marks) m_marks->unlock();
    unlockFiles();
  }
  m_threads.unlock();
}

std::string PinMarks::userFolder() {
  if (const char* folder = std::getenv("KESTRION_PIN_MARKS_DIR")) {
    if (*folder != '\0') return folder;
  }
  // The passwd entry, not HOME: a browser started with another user's HOME
  // (sudo) still keeps its marks where its other processes read them.
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "PIN change marks: no home folder");
  return std::string(found->pw_dir) + "/" + kMarksFolder;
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

std::string PinMarks::get(const std::string& serial) {
  std::string mark = readSmallFile(m_fd, markName(serial), kMarkFile);
  if (mark.empty()) {
    mark = randomMark();
    set(serial, mark);
  }
  return mark;
}

void PinMarks::set(const std::string& serial, const std::string& mark) {
  const std::string name = markName(serial);
  if (!mark.empty()) {
    replaceFile(m_fd, name, name + kMarkTempSuffix, mark, kMarkFile);
  } else if (::unlinkat(m_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    throwErrno(kMarkFile);
  }
}

bool PinCacheBase::removeIfHolds(const std::string& serial, const std::string& pin) {
  std::lock_guard<PinCacheBase> hold(*this);
  const boost::optional<std::string> held = load(serial);
  return held && *held == pin && remove(serial);
}

void EmptyPinCache::save(const std::string&, const std::string&) {
  BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
}

boost::optional<std::string> EmptyPinCache::load(const std::string&) { return boost::none; }

bool EmptyPinCache::remove(const std::string&) { return false; }
