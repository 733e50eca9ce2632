// What the PIN cache's files share: the names and messages of its files,
// the file-system helpers, the cache file's form and the cache's error.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "core/Exception.h"
#include "core/PinCache.h"

namespace PinCacheInternal {

typedef std::map<std::string, std::string> PinMap;

// Messages are kept with the errors: they name the file's role, never its path.
const char kCacheFile[] = "PIN cache file";
const char kLockFile[] = "PIN cache lock file";
const char kMarkFile[] = "PIN change mark";
const char kEntryMarkFile[] = "PIN cache entry mark";
const char kRefusalFile[] = "PIN refusal record";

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
// The PINs a token refused at logins no page typed, beside its mark:
// "refused." and the serial number in hex. The file has one size, made so
// with the mark and rewritten in place, so that recording a refusal needs no
// room on the disk: lines of kRecordChars characters, the first a tag naming
// the mark the records are kept under, then kMaxRefusals slots, each a
// record or kFreeSlot.
const char kRefusalPrefix[] = "refused.";
constexpr std::size_t kMaxRefusals = 8;
constexpr std::size_t kRecordChars = 64;
constexpr std::size_t kRecordLine = kRecordChars + 1;
constexpr std::size_t kRefusalFileSize = (kMaxRefusals + 1) * kRecordLine;
const char kMarkTempSuffix[] = ".tmp";
constexpr std::size_t kMarkBytes = 16;
// The marks' folder in the user's home.
const char kMarksFolder[] = ".kestrion-pin-marks";

// A cache holds an entry or two per token of the user; a file far larger is
// none of ours and is not read at all.
constexpr std::size_t kMaxFileSize = 1 << 20;

[[noreturn]] void throwErrno(const char* what);

// Names and marks (PinMarks.cpp).
std::string serialFileName(const char* prefix, const std::string& serial);
std::string randomMark();
// A serial number and PIN hashed with a key: the PIN is never kept in the
// clear. `kind` keeps records of different uses apart.
std::string keyedRecord(const std::string& key, const char* kind, const std::string& serial,
                        const std::string& pin);

// Nothing any version could read: it holds no PIN a start could try.
[[noreturn]] inline void damaged() { throw DamagedPinCacheFile(); }

class Fd : private boost::noncopyable {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// The file-system helpers (PinCacheFiles.cpp).
int openOwnFileAt(int at, const std::string& path, int flags, const char* what,
                  bool missingOk = false);
int openFolder(const std::string& folder);
int openPrivateFolderAt(int at, const std::string& path, const char* what);
int openPrivateFolder(int dir);
int openMarksFolder(const std::string& folder);
bool namesFolder(const std::string& folder, int fd);
void lockExclusive(int fd);
boost::optional<std::string> readBounded(int fd, const char* what);
void writeAll(int fd, const std::string& data, const char* what);
// Overwrites bytes the file already has: on a full disk too, as it needs no
// new room.
void writeInPlace(int fd, off_t offset, const std::string& data, const char* what);
void replaceFile(int dir, const std::string& name, const std::string& tempName,
                 const std::string& data, const char* what);
std::string readSmallFile(int dir, const std::string& name, const char* what);

// The cache file (PinCacheFormat.cpp).
PinMap readCache(int dir, bool& isDamaged);
void writeCache(int dir, PinMap& pins);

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

}  // namespace PinCacheInternal
