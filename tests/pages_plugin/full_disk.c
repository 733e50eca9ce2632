/* Preloaded into a browser to play a full disk for the PIN cache only: writes to the
 * cache file or to the files it is written through ("pcache", "pcache.*" but the lock
 * file) fail with ENOSPC, and so does a rename onto the cache file. Everything else,
 * the emulated token's state included, is written as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The build hides symbols by default; these must replace the C library's. */
#define EXPORT __attribute__((visibility("default")))

static int isCacheName(const char* path) {
  const char* base = strrchr(path, '/');
  base = base != NULL ? base + 1 : path;
  if (strcmp(base, "pcache.lock") == 0) return 0;
  return strcmp(base, "pcache") == 0 || strncmp(base, "pcache.", 7) == 0;
}

static int isCacheFd(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return isCacheName(target);
}

EXPORT ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*next)(int, const void*, size_t);
  if (next == NULL) next = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (size > 0 && isCacheFd(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, data, size);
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
