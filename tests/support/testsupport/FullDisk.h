// A full disk for the files under a few folders, in this process and the
// children it forks: what would need new room fails with ENOSPC (a write past
// a file's end, a longer file, a new folder), while a write over bytes a file
// already has goes on, as on a disk that overwrites in place. A test binary
// that uses it lists FullDisk.cpp among its sources, which puts its write
// functions in place of the C library's for the binary's own code.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class FullDisk {
 public:
  explicit FullDisk(const std::vector<std::string>& folders);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
};

}  // namespace testsupport
