/* Preloaded into a browser to play a full disk for the PIN cache only: writes to the
 * cache file or to the files it is written through ("pcache", "pcache.*" but the lock
 * file) fail with ENOSPC, and so does a rename onto the cache file. With
 * KESTRION_FULL_HOME naming a folder (the user's PIN change marks), what would need new
 * room there fails too, as on a full disk that overwrites in place: a write past a file's
 * end, a new folder (the checks of testsupport/FullDiskRoom.h, on the folder
 * full_disk_home.cpp makes full). Everything else, the emulated token's state included, is
 * written as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "testsupport/FullDiskRoom.h"

/* The build hides symbols by default; these must replace the C library's. */
#define EXPORT __attribute__((visibility("default")))

static int isCacheName(const char* path) {
  const char* base = strrchr(path, '/');
  base = base != NULL ? base + 1 : path;
  if (strcmp(base, "pcache.lock") == 0) return 0;
  return strcmp(base, "pcache") == 0 || strncmp(base, "pcache.", 7) == 0;
}

/* The path of what fd has open; "" when it cannot be read. */
static void pathOf(int fd, char* target, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, size - 1);
  target[n > 0 ? n : 0] = '\0';
}

static int isCacheFd(int fd) {
  char target[4096];
  pathOf(fd, target, sizeof target);
  return target[0] != '\0' && isCacheName(target);
}

/* Whether a write of size bytes at offset (-1: the file's own) needs room the disk has not. */
static int noRoom(int fd, off_t offset, size_t size) {
  return size != 0 && (isCacheFd(fd) || fulldisk_no_room(fd, offset, size));
}

EXPORT ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*next)(int, const void*, size_t);
  if (next == NULL) next = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (noRoom(fd, -1, size)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, data, size);
}

EXPORT ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static ssize_t (*next)(int, const void*, size_t, off_t);
  if (next == NULL) next = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  if (noRoom(fd, offset, size)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, data, size, offset);
}

EXPORT ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static ssize_t (*next)(int, const void*, size_t, off_t);
  if (next == NULL)
    next = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  if (noRoom(fd, offset, size)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, data, size, offset);
}

EXPORT int mkdirat(int dir, const char* name, mode_t mode) {
  static int (*next)(int, const char*, mode_t);
  if (next == NULL) next = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  if (fulldisk_no_room_for_folder(dir, name)) {
    errno = ENOSPC;
    return -1;
  }
  return next(dir, name, mode);
}

EXPORT int rename(const char* from, const char* to) {
  static int (*next)(const char*, const char*);
  if (next == NULL) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (isCacheName(to)) {
    errno = ENOSPC;
    return -1;
  }
  return next(from, to);
}

EXPORT int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static int (*next)(int, const char*, int, const char*);
  if (next == NULL)
    next = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  if (isCacheName(to)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fromDir, from, toDir, to);
}

EXPORT int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static int (*next)(int, const char*, int, const char*, unsigned);
  if (next == NULL)
    next = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  if (isCacheName(to)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fromDir, from, toDir, to, flags);
}
