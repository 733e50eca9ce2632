// The C library's file calls as the sweep's binary sees them: each passes on
// to the next definition (the C library's, or a sanitizer's in front of it),
// failing only when armed and only for the watched folder, or, for the write
// functions, where a full disk (testsupport/FullDisk.h) has no room. Written
// in C: the C++ declarations of these functions differ in their exception
// specifiers.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/FullDiskRoom.h"

enum { kOff = 0, kFailAt = 1, kDiskFull = 2 };
enum { kMaxFd = 4096 };

static char g_folder[PATH_MAX];
static atomic_size_t g_folderLength;
static atomic_int g_mode;
static atomic_ulong g_count;
static atomic_ulong g_target;
static atomic_bool g_fired;
static _Atomic(const char*) g_failed;
// Descriptors opened in the folder (the folder's own too).
static atomic_bool g_tracked[kMaxFd];

static void* next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) abort();
  return f;
}

#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))next(#name)

static bool inFolder(const char* path) {
  const size_t n = atomic_load(&g_folderLength);
  return n != 0 && path != NULL && strncmp(path, g_folder, n) == 0 &&
         (path[n] == '/' || path[n] == '\0');
}

static bool tracked(int fd) { return fd >= 0 && fd < kMaxFd && atomic_load(&g_tracked[fd]); }

static bool watchedAt(int dir, const char* path) {
  if (path != NULL && path[0] == '/') return inFolder(path);
  return dir != AT_FDCWD && tracked(dir);
}

static void track(int fd, bool on) {
  if (fd >= 0 && fd < kMaxFd) atomic_store(&g_tracked[fd], on);
}

static int noRoom(void) {
  errno = ENOSPC;
  return -1;
}

// Whether this watched call fails; errno is set when it does. A write finds
// the disk full in that mode.
static bool fails(const char* call, int error, bool isWrite) {
  const int mode = atomic_load(&g_mode);
  if (mode == kOff) return false;
  if (mode == kDiskFull) {
    if (!isWrite) return false;
    error = ENOSPC;
  } else if (atomic_fetch_add(&g_count, 1) + 1 != atomic_load(&g_target)) {
    return false;
  }
  atomic_store(&g_fired, true);
  atomic_store(&g_failed, call);
  errno = error;
  return true;
}

void sweepfiles_watch(const char* folder) {
  const size_t n = strlen(folder);
  if (n >= sizeof g_folder) abort();
  atomic_store(&g_folderLength, 0);
  memcpy(g_folder, folder, n + 1);
  atomic_store(&g_folderLength, n);
}

void sweepfiles_arm(int mode, unsigned long n) {
  atomic_store(&g_count, 0);
  atomic_store(&g_target, n);
  atomic_store(&g_fired, false);
  atomic_store(&g_failed, NULL);
  atomic_store(&g_mode, mode);
}

int sweepfiles_fired(void) { return atomic_load(&g_fired); }
const char* sweepfiles_failed_call(void) {
  const char* call = atomic_load(&g_failed);
  return call != NULL ? call : "";
}

static mode_t modeArg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

static int opened(int fd, bool watched) {
  if (fd >= 0) track(fd, watched);
  return fd;
}

static int openPath(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode) {
  const bool watched = inFolder(path);
  if (watched && fails("open", EACCES, false)) return -1;
  return opened(real(path, flags, mode), watched);
}

static int openAt(int (*real)(int, const char*, int, ...), int dir, const char* path, int flags,
                  mode_t mode) {
  const bool watched = watchedAt(dir, path);
  if (watched && fails("open", EACCES, false)) return -1;
  return opened(real(dir, path, flags, mode), watched);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  REAL(open);
  return openPath(real_open, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  REAL(open64);
  return openPath(real_open64, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  REAL(openat);
  return openAt(real_openat, dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  REAL(openat64);
  return openAt(real_openat64, dir, path, flags, mode);
}

// Temporary files are made inside the C library, past the calls above.
int mkostemp(char* pattern, int flags) {
  REAL(mkostemp);
  const bool watched = inFolder(pattern);
  if (watched && fails("open", EACCES, true)) return -1;
  return opened(real_mkostemp(pattern, flags), watched);
}

int mkstemp(char* pattern) {
  REAL(mkstemp);
  const bool watched = inFolder(pattern);
  if (watched && fails("open", EACCES, true)) return -1;
  return opened(real_mkstemp(pattern), watched);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (inFolder(path) && fails("mkdir", EACCES, true)) return -1;
  if (fulldisk_no_room_for_folder(AT_FDCWD, path)) return noRoom();
  return real_mkdir(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  REAL(mkdirat);
  if (watchedAt(dir, path) && fails("mkdir", EACCES, true)) return -1;
  if (fulldisk_no_room_for_folder(dir, path)) return noRoom();
  return real_mkdirat(dir, path, mode);
}

int close(int fd) {
  REAL(close);
  track(fd, false);
  return real_close(fd);
}

ssize_t read(int fd, void* buffer, size_t count) {
  REAL(read);
  if (tracked(fd) && fails("read", EIO, false)) return -1;
  return real_read(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(write);
  if (tracked(fd) && fails("write", EIO, true)) return -1;
  if (fulldisk_no_room(fd, -1, count)) return noRoom();
  return real_write(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  REAL(pwrite);
  if (tracked(fd) && fails("write", EIO, true)) return -1;
  if (fulldisk_no_room(fd, offset, count)) return noRoom();
  return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  REAL(pwrite64);
  if (tracked(fd) && fails("write", EIO, true)) return -1;
  if (fulldisk_no_room(fd, offset, count)) return noRoom();
  return real_pwrite64(fd, buffer, count, offset);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  if (tracked(fd) && fails("write", EIO, true)) return -1;
  if (fulldisk_no_room_for_length(fd, length)) return noRoom();
  return real_ftruncate(fd, length);
}

int fsync(int fd) {
  REAL(fsync);
  if (tracked(fd) && fails("fsync", EIO, false)) return -1;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (tracked(fd) && fails("fsync", EIO, false)) return -1;
  return real_fdatasync(fd);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if ((inFolder(from) || inFolder(to)) && fails("rename", EIO, false)) return -1;
  return real_rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  REAL(renameat);
  if ((watchedAt(fromDir, from) || watchedAt(toDir, to)) && fails("rename", EIO, false)) return -1;
  return real_renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  REAL(renameat2);
  if ((watchedAt(fromDir, from) || watchedAt(toDir, to)) && fails("rename", EIO, false)) return -1;
  return real_renameat2(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  if (inFolder(path) && fails("unlink", EIO, false)) return -1;
  return real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  if (watchedAt(dir, path) && fails("unlink", EIO, false)) return -1;
  return real_unlinkat(dir, path, flags);
}

int flock(int fd, int operation) {
  REAL(flock);
  if (tracked(fd) && (operation & (LOCK_SH | LOCK_EX)) != 0 && fails("lock", ENOLCK, false))
    return -1;
  return real_flock(fd, operation);
}

int lockf(int fd, int command, off_t length) {
  REAL(lockf);
  if (tracked(fd) && command != F_ULOCK && fails("lock", ENOLCK, false)) return -1;
  return real_lockf(fd, command, length);
}

// The C library reads the third argument as a pointer whatever the command.
int fcntl(int fd, int command, ...) {
  va_list ap;
  va_start(ap, command);
  void* argument = va_arg(ap, void*);
  va_end(ap);
  REAL(fcntl);
  const bool locking = command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
                       command == F_OFD_SETLKW;
  if (tracked(fd) && locking && ((struct flock*)argument)->l_type != F_UNLCK &&
      fails("lock", ENOLCK, false)) {
    return -1;
  }
  return real_fcntl(fd, command, argument);
}
