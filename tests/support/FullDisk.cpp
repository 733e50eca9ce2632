// The full disk of testsupport/FullDisk.h: the folders named, and what needs
// new room under them (testsupport/FullDiskRoom.h).
#include "testsupport/FullDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "testsupport/FullDiskRoom.h"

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

}  // namespace

extern "C" {

int fulldisk_no_room(int fd, off_t offset, size_t size) {
  if (size == 0 || !fdUnder(fd)) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (offset < 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    offset = (flags & O_APPEND) != 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
  }
  return offset + static_cast<off_t>(size) > st.st_size;
}

int fulldisk_no_room_for_length(int fd, off_t length) {
  struct stat st;
  return fdUnder(fd) && ::fstat(fd, &st) == 0 && length > st.st_size;
}

int fulldisk_no_room_for_folder(int dir, const char* name) {
  if (!full()) return 0;
  if (name[0] == '/') return under(name);
  char path[4096];
  if (dir == AT_FDCWD) {
    if (::getcwd(path, sizeof path) == nullptr) return 0;
  } else if (!pathOf(dir, path, sizeof path)) {
    return 0;
  }
  std::strncat(path, "/", sizeof path - std::strlen(path) - 1);
  std::strncat(path, name, sizeof path - std::strlen(path) - 1);
  return under(path);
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
