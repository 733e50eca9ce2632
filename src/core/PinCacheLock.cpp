// The PIN cache's locks: the folders' and lock file's locks across
// processes, and a cache's hold across processes and threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "core/PinCacheInternal.h"

using namespace PinCacheInternal;

NamedMutex::NamedMutex(const std::string& folder, const std::string& name)
    : m_folder(folder), m_name(name) {
  Fd dir(openFolder(m_folder));
  Fd own(openPrivateFolder(dir.get()));
  Fd fd(openOwnFileAt(dir.get(), m_name, O_RDWR | O_CREAT, kLockFile));
}

NamedMutex::~NamedMutex() { unlock(); }

void NamedMutex::lock() {
  Fd dir(openFolder(m_folder));
  Fd own(openPrivateFolder(dir.get()));
  lockExclusive(own.get());
  m_private = own.release();
  m_dir = dir.release();
  try {
    // The folder itself is not locked: any local user could hold it.
    lockFile();
    // Moved away meanwhile: its files are no longer the ones at the path.
    if (!namesFolder(m_folder, m_dir))
      throw std::runtime_error("PIN cache folder: moved while in use");
  } catch (...) {
    unlock();
    throw;
  }
}

void NamedMutex::lockFile() {
  for (;;) {
    Fd fd(openOwnFileAt(m_dir, m_name, O_RDWR | O_CREAT, kLockFile));
    lockExclusive(fd.get());
    m_fd = fd.release();
    // A lock file deleted or replaced while we waited guards nothing.
    if (held()) return;
    unlockFile();
  }
}

void NamedMutex::renew() {
  unlockFile();
  lockFile();
}

bool NamedMutex::held() const {
  if (m_fd < 0 || m_dir < 0) return false;
  struct stat locked, current;
  return ::fstat(m_fd, &locked) == 0 &&
         ::fstatat(m_dir, m_name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
         locked.st_dev == current.st_dev && locked.st_ino == current.st_ino;
}

void NamedMutex::unlockFile() noexcept {
  int fd = m_fd;
  if (fd < 0) return;
  m_fd = -1;
  // Closing the only descriptor of the open file releases the lock.
  ::close(fd);
}

void NamedMutex::unlock() noexcept {
  unlockFile();
  for (int* fd : {&m_dir, &m_private}) {
    if (*fd < 0) continue;
    ::close(*fd);
    *fd = -1;
  }
}

void MarkedPinCache::lock() {
  m_threads.lock();
  try {
    if (m_holds == 0) {
      reported([this] { lockFiles(); });
      try {
        if (m_marks) reported([this] { m_marks->lock(); });
      } catch (...) {
        unlockFiles();
        throw;
      }
    }
  } catch (...) {
    m_threads.unlock();
    throw;
  }
  ++m_holds;
  m_holder = std::this_thread::get_id();
}

void MarkedPinCache::unlock() noexcept {
  if (--m_holds == 0) {
    m_holder = std::thread::id();
    if (m_marks) m_marks->unlock();
    unlockFiles();
  }
  m_threads.unlock();
}

bool MarkedPinCache::heldByThisThread() const { return m_holder == std::this_thread::get_id(); }

void PinCacheBase::requireHold() const {
  if (!heldByThisThread()) throw std::logic_error("PIN cache used outside its hold");
}
