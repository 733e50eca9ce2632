// The write functions of the C library, defined here for a test binary of
// its own: each fails with ENOSPC what a full disk has no room for
// (testsupport/FullDiskRoom.h), else passes the call on.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

#include "testsupport/FullDiskRoom.h"

namespace {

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
  if (fulldisk_no_room(fd, -1, size)) return noRoom();
  return real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (fulldisk_no_room(fd, offset, size)) return noRoom();
  return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  if (fulldisk_no_room(fd, offset, size)) return noRoom();
  return real(fd, data, size, offset);
}

int ftruncate(int fd, off_t length) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  if (fulldisk_no_room_for_length(fd, length)) return noRoom();
  return real(fd, length);
}

int mkdirat(int dir, const char* name, mode_t mode) {
  static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  if (fulldisk_no_room_for_folder(dir, name)) return noRoom();
  return real(dir, name, mode);
}

int mkdir(const char* name, mode_t mode) {
  static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
  if (fulldisk_no_room_for_folder(AT_FDCWD, name)) return noRoom();
  return real(name, mode);
}

}  // extern "C"
