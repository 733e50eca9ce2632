// The user's PIN change marks (PinMarks.h) and the names of the files kept
// per token.
#include "core/PinMarks.h"

#include <fcntl.h>
#include <pwd.h>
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

}  // namespace PinCacheInternal

using namespace PinCacheInternal;

namespace {

std::string markName(const std::string& serial) { return serialFileName(kMarkPrefix, serial); }

std::string refusalName(const std::string& serial) {
  return serialFileName(kRefusalPrefix, serial);
}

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
  std::vector<std::string> records;
  // One that cannot be read (too large, not a file of ours) is replaced.
  try {
    records = lines(readSmallFile(m_fd, name, kRefusalFile));
  } catch (const std::system_error&) {
  }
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
