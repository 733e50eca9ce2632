// The PIN cache's file-system helpers: its folders and files opened without
// following links and checked to be this user's own, locks, and whole-file
// reads and replacements.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/PinCacheInternal.h"

namespace PinCacheInternal {

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Opens a file of ours (path relative to the folder at, or AT_FDCWD) without
// following a link at path; anything but a regular file owned by this user is
// refused. O_NONBLOCK keeps a FIFO planted there from hanging the open.
// With missingOk, a file that does not exist gives -1.
int openOwnFileAt(int at, const std::string& path, int flags, const char* what, bool missingOk) {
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
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
    throw std::system_error(errno, std::generic_category(),
                            std::string(what) + ": a link or a file, not a folder");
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
  // Named so that the user can find it, but by no path a page could learn
  // the user's name from.
  const std::size_t slash = folder.find_last_of('/');
  const std::string base = slash == std::string::npos ? folder : folder.substr(slash + 1);
  const std::string what = std::string("PIN change marks folder ") +
                           (base == kMarksFolder ? std::string("~/") + kMarksFolder
                                                 : std::string("set by KESTRION_PIN_MARKS_DIR"));
  return openPrivateFolderAt(AT_FDCWD, folder, what.c_str());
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

// The whole file; none when it is larger than the bound, read no further.
boost::optional<std::string> readBounded(int fd, const char* what) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(what);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxFileSize) return boost::none;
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

void writeInPlace(int fd, off_t offset, const std::string& data, const char* what) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(what);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) throwErrno(what);
}

namespace {

// Removes whatever is at the name in the locked folder: a file, a link, a
// FIFO or an empty folder. A folder that holds anything is the user's to
// clear, and the error says what is in the way.
void clearName(int dir, const std::string& name, const char* what) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) throwErrno(what);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  if (errno != ENOTEMPTY && errno != EEXIST) throwErrno(what);
  throw std::system_error(errno, std::generic_category(),
                          std::string(what) + ": a folder that is not empty in its place");
}

// The temporary file in the locked folder, removed unless it was renamed
// into place.
class TempFile : private boost::noncopyable {
 public:
  TempFile(int dir, const std::string& name, const char* what)
      : m_dir(dir), m_name(name), m_what(what) {
    clearName(m_dir, m_name, m_what);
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
    if (::renameat(m_dir, m_name.c_str(), m_dir, target.c_str()) != 0) {
      // A folder in the file's place is replaced too, if it is empty.
      if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) throwErrno(m_what);
      clearName(m_dir, target, m_what);
      if (::renameat(m_dir, m_name.c_str(), m_dir, target.c_str()) != 0) throwErrno(m_what);
    }
    m_named = false;
  }

 private:
  int m_dir;
  std::string m_name;
  const char* m_what;
  int m_fd = -1;
  bool m_named = false;
};

}  // namespace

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

// A small file of ours in the folder open at dir; empty when there is none.
std::string readSmallFile(int dir, const std::string& name, const char* what) {
  Fd fd(openOwnFileAt(dir, name, O_RDONLY, what, true));
  if (fd.get() < 0) return std::string();
  boost::optional<std::string> data = readBounded(fd.get(), what);
  if (!data)
    throw std::system_error(EFBIG, std::generic_category(), std::string(what) + ": too large");
  return std::move(*data);
}

}  // namespace PinCacheInternal
