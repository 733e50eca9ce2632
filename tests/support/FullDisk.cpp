// The full disk of testsupport/FullDisk.h: the write functions of the C
// library, defined here, fail what needs new room under the folder named.
#include "testsupport/FullDisk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Read by every write of the process: plain bytes, set before the test's
// writes and kept by forked children.
char gFolders[4][4096];

bool full() { return gFolders[0][0] != '\0'; }

bool under(const char* path) {
  for (const char* folder : gFolders) {
    const std::size_t length = std::strlen(folder);
    if (length != 0 && std::strncmp(path, folder, length) == 0 &&
        (path[length] == '/' || path[length] == '\0'))
      return true;
  }
  return false;
}

bool pathOf(int fd, char* path, std::size_t size) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, size - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return true;
}

bool fdUnder(int fd) {
  char path[4096];
  return full() && pathOf(fd, path, sizeof path) && under(path);
}

// Whether a write of size bytes at offset (-1: the file's own offset) would
// take the file past its end.
bool grows(int fd, off_t offset, std::size_t size) {
  if (size == 0 || !fdUnder(fd)) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (offset < 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    offset = (flags & O_APPEND) != 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
  }
  return offset + static_cast<off_t>(size) > st.st_size;
}

bool pathAtUnder(int dir, const char* name) {
  if (!full()) return false;
  if (name[0] == '/') return under(name);
  char path[4096];
  if (dir == AT_FDCWD) {
    if (::getcwd(path, sizeof path) == nullptr) return false;
  } else if (!pathOf(dir, path, sizeof path)) {
    return false;
  }
  std::strncat(path, "/", sizeof path - std::strlen(path) - 1);
  std::strncat(path, name, sizeof path - std::strlen(path) - 1);
  return under(path);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int noRoom() {
  errno = ENOSPC;
  return -1;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (grows(fd, -1, size)) return noRoom();
  return real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (grows(fd, offset, size)) return noRoom();
  return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  if (grows(fd, offset, size)) return noRoom();
  return real(fd, data, size, offset);
}

int ftruncate(int fd, off_t length) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  struct stat st;
  if (fdUnder(fd) && ::fstat(fd, &st) == 0 && length > st.st_size) return noRoom();
  return real(fd, length);
}

int mkdirat(int dir, const char* name, mode_t mode) {
  static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  if (pathAtUnder(dir, name)) return noRoom();
  return real(dir, name, mode);
}

int mkdir(const char* name, mode_t mode) {
  static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
  if (pathAtUnder(AT_FDCWD, name)) return noRoom();
  return real(name, mode);
}

}  // extern "C"

namespace testsupport {

FullDisk::FullDisk(const std::vector<std::string>& folders) {
  if (full() || folders.size() > sizeof gFolders / sizeof gFolders[0])
    throw std::logic_error("one full disk of a few folders at a time");
  std::size_t i = 0;
  for (const std::string& folder : folders) {
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) throw std::runtime_error("no such folder");
    const std::size_t length = std::strlen(resolved);
    if (length < sizeof gFolders[0]) std::memcpy(gFolders[i++], resolved, length + 1);
    std::free(resolved);
  }
}

FullDisk::~FullDisk() {
  for (char* folder : gFolders) folder[0] = '\0';
}

}  // namespace testsupport
