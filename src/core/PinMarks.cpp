// The user's PIN change marks (PinMarks.h) and the names of the files kept
// per token.
#include "core/PinMarks.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/Hex.h"
#include "core/PinCacheInternal.h"

namespace PinCacheInternal {

// A file named for the serial number: the prefix and the serial in hex,
// which keeps any byte of it out of the name.
std::string serialFileName(const char* prefix, const std::string& serial) {
  return prefix + toHex(serial.begin(), serial.end(), '\0');
}

// 16 random bytes in hex: two marks made anywhere never match.
std::string randomMark() {
  unsigned char bytes[kMarkBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    ERR_clear_error();
    throw std::system_error(std::make_error_code(std::errc::io_error), "No random mark");
  }
  return toHex(bytes, bytes + sizeof bytes, '\0');
}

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
  return toHex(digest, digest + size, '\0');
}

}  // namespace PinCacheInternal

using namespace PinCacheInternal;

namespace {

std::string markName(const std::string& serial) { return serialFileName(kMarkPrefix, serial); }

std::string refusalName(const std::string& serial) {
  return serialFileName(kRefusalPrefix, serial);
}

const std::string kFreeSlot(kRecordChars, '-');

// The tag of the records kept under the mark.
std::string recordsTag(const std::string& mark, const std::string& serial) {
  return keyedRecord(mark, "records:", serial, std::string());
}

// A token's record of refused PINs, open for rewriting in place. A file
// that is missing or not in the record's form (anything else in its place,
// an earlier version's) is made anew, which needs room on the disk; the
// records of an earlier version's file (a line each, no tag) still count,
// and go into the new one.
class RecordFile : private boost::noncopyable {
 public:
  RecordFile(int dir, const std::string& name) : m_dir(dir), m_name(name), m_fd(-1) {
    try {
      m_fd.reset(openOwnFileAt(dir, name, O_RDWR, kRefusalFile, true));
    } catch (const std::system_error&) {
      return;  // not a file of ours: replaced when written
    }
    if (m_fd.get() < 0) return;
    const boost::optional<std::string> data = readBounded(m_fd.get(), kRefusalFile);
    if (!data || data->size() % kRecordLine != 0 || data->size() > kRefusalFileSize) return;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < data->size(); at += kRecordLine) {
      if ((*data)[at + kRecordChars] != '\n') return;
      lines.push_back(data->substr(at, kRecordChars));
    }
    if (lines.size() == kMaxRefusals + 1) {
      m_lines = std::move(lines);
    } else {
      m_earlier = std::move(lines);
    }
  }

  bool holds(const std::string& tag, const std::string& record) const {
    return slotOf(tag, record) != 0 ||
           std::find(m_earlier.begin(), m_earlier.end(), record) != m_earlier.end();
  }

  // Whether a record under the tag has room without making the file anew.
  bool hasRoom(const std::string& tag) const {
    return !m_lines.empty() && (m_lines[0] != tag || slotOf(tag, kFreeSlot) != 0);
  }

  // False when every slot holds a record under the tag: none is dropped,
  // as any may still match a PIN some process knows.
  bool add(const std::string& tag, const std::string& record) {
    if (holds(tag, record)) return true;
    if (m_lines.empty() && m_earlier.size() >= kMaxRefusals) return false;
    if (m_lines.empty() || m_lines[0] != tag) {
      // Records under another mark match nothing: the file starts over.
      write(0, layout(tag, record));
      m_earlier.clear();
      return true;
    }
    const std::size_t slot = slotOf(tag, kFreeSlot);
    if (slot == 0) return false;
    write(slot, record);
    return true;
  }

  void drop(const std::string& tag, const std::string& record) {
    for (std::size_t slot; (slot = slotOf(tag, record)) != 0;) write(slot, kFreeSlot);
  }

  // Made anew unless in form: records kept under a mark put back stay.
  void make(const std::string& tag) {
    if (m_lines.empty()) write(0, layout(tag, kFreeSlot));
  }

 private:
  // The whole file: the tag, the record, those of an earlier version's file
  // while the record is new, then free slots.
  std::string layout(const std::string& tag, const std::string& record) const {
    std::vector<std::string> records = {record};
    if (m_lines.empty()) {
      for (const std::string& earlier : m_earlier) {
        if (earlier != record && records.size() < kMaxRefusals) records.push_back(earlier);
      }
    }
    records.resize(kMaxRefusals, kFreeSlot);
    std::string data = tag + '\n';
    for (const std::string& line : records) data += line + '\n';
    return data;
  }

  // The slot holding the line under the tag, 0 when none.
  std::size_t slotOf(const std::string& tag, const std::string& line) const {
    if (m_lines.empty() || m_lines[0] != tag) return 0;
    for (std::size_t slot = 1; slot < m_lines.size(); ++slot) {
      if (m_lines[slot] == line) return slot;
    }
    return 0;
  }

  // Line `line` onwards; line 0 with the whole file.
  void write(std::size_t line, const std::string& text) {
    if (line == 0 && m_lines.empty()) {
      replaceFile(m_dir, m_name, m_name + kMarkTempSuffix, text, kRefusalFile);
      Fd fd(openOwnFileAt(m_dir, m_name, O_RDWR, kRefusalFile));
      m_fd.reset(fd.release());
    } else {
      writeInPlace(m_fd.get(), static_cast<off_t>(line * kRecordLine),
                   line == 0 ? text : text + '\n', kRefusalFile);
    }
    m_lines.resize(kMaxRefusals + 1);
    for (std::size_t at = 0; at < text.size(); at += kRecordLine)
      m_lines[line + at / kRecordLine] = text.substr(at, kRecordChars);
  }

  int m_dir;
  std::string m_name;
  Fd m_fd;
  // The tag and the slots; empty when the file is not in form.
  std::vector<std::string> m_lines;
  // The records of an earlier version's file.
  std::vector<std::string> m_earlier;
};

// The mark's file open for rewriting in place, when it is in form: a file
// of ours as long as the mark. -1 otherwise.
int markInPlace(int dir, const std::string& name, std::size_t size) {
  try {
    Fd fd(openOwnFileAt(dir, name, O_RDWR, kMarkFile, true));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) != size)
      return -1;
    return fd.release();
  } catch (const std::system_error&) {
    return -1;
  }
}

}  // namespace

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
  if (mark.empty()) {
    if (::unlinkat(m_fd, name.c_str(), 0) != 0 && errno != ENOENT) throwErrno(kMarkFile);
    return;
  }
  // In place when the file is in form, as it needs no room: a mark can move
  // on a full disk. A write cut short leaves bytes of both, a value no PIN
  // was known under.
  Fd inPlace(markInPlace(m_fd, name, mark.size()));
  if (inPlace.get() >= 0) {
    writeInPlace(inPlace.get(), 0, mark, kMarkFile);
  } else {
    replaceFile(m_fd, name, name + kMarkTempSuffix, mark, kMarkFile);
  }
  // The record of refusals is made with the mark, at its full size: if it
  // cannot be, a refusal moves the mark instead.
  try {
    RecordFile(m_fd, refusalName(serial)).make(recordsTag(mark, serial));
  } catch (const std::system_error&) {
  }
}

bool PinMarks::hasRefusal(const std::string& serial, const std::string& record) {
  requireHold();
  return RecordFile(m_fd, refusalName(serial)).holds(recordsTag(get(serial), serial), record);
}

bool PinMarks::addRefusal(const std::string& serial, const std::string& record) {
  requireHold();
  return RecordFile(m_fd, refusalName(serial)).add(recordsTag(get(serial), serial), record);
}

void PinMarks::dropRefusal(const std::string& serial, const std::string& record) {
  requireHold();
  RecordFile(m_fd, refusalName(serial)).drop(recordsTag(get(serial), serial), record);
}

bool PinMarks::canRecordRefusal(const std::string& serial) {
  requireHold();
  const std::string mark = get(serial);
  if (RecordFile(m_fd, refusalName(serial)).hasRoom(recordsTag(mark, serial))) return true;
  // Else the refusal moves the mark to a new one, of this size.
  return Fd(markInPlace(m_fd, markName(serial), 2 * kMarkBytes)).get() >= 0;
}
