/* What a full disk (testsupport/FullDisk.h) refuses, for a binary whose own
 * stand-ins for the C library's write functions ask it: FullDiskCalls.cpp's,
 * or the fault sweep's (tests/facade/FaultSweepFiles.c), which cannot be
 * linked together. Each is false while no FullDisk is in place. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A write of size bytes to fd at offset (-1: the file's own offset) that
 * would take a file under a full folder past its end. */
int fulldisk_no_room(int fd, off_t offset, size_t size);
/* A file under a full folder made longer. */
int fulldisk_no_room_for_length(int fd, off_t length);
/* A new folder under a full one (name relative to dir, or AT_FDCWD). */
int fulldisk_no_room_for_folder(int dir, const char* name);

#ifdef __cplusplus
}
#endif
