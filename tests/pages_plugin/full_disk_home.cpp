// The folder KESTRION_FULL_HOME names is a full disk (testsupport/FullDisk.h) for
// the whole life of a process that preloads full_disk.c; none without it.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "testsupport/FullDisk.h"

namespace {

// Kept to the end: writes made while the process exits find the disk as full.
const testsupport::FullDisk* fullHome() {
  const char* home = std::getenv("KESTRION_FULL_HOME");
  if (home == nullptr || *home == '\0') return nullptr;
  try {
    return new testsupport::FullDisk({home});
  } catch (const std::runtime_error&) {
    return nullptr;  // no such folder: nothing there to fill
  }
}

const testsupport::FullDisk* const gHome = fullHome();

}  // namespace
