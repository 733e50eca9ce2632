// The wait for the fuzz state's lock, apart so that the plain build tests it.
#pragma once

#include <sys/file.h>

#include <cerrno>

namespace fuzz {

// Takes the exclusive lock of the open file, waiting for another holder.
// libFuzzer's watchdog (SIGALRM, without SA_RESTART) interrupts the wait: that
// is no failure, so wait on. 0, or -1 with errno set.
inline int lockWaitingThroughSignals(int fd) {
  int locked = -1;
  do locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  return locked;
}

}  // namespace fuzz
