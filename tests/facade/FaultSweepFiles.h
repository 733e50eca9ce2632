// Faults in the file calls that reach one folder. The sweep's binary defines
// the C library's file calls itself and passes each one on; once armed, the
// N-th call that touches the watched folder (a path in it, or a descriptor
// opened there) fails with an error that fits the call, or every write there
// finds the disk full. Calls anywhere else are never touched, but for the
// writes a full disk of the test's (testsupport/FullDisk.h) has no room for.
#pragma once

#include <string>

extern "C" {
void sweepfiles_watch(const char* folder);
void sweepfiles_arm(int mode, unsigned long n);
int sweepfiles_fired(void);
const char* sweepfiles_failed_call(void);
}

namespace sweepfiles {

enum class Mode { Off = 0, FailAt = 1, DiskFull = 2 };

// The folder whose files are faulted: an absolute path without a trailing '/'.
inline void watch(const std::string& folder) { sweepfiles_watch(folder.c_str()); }
inline void arm(Mode mode, unsigned long n = 0) { sweepfiles_arm(static_cast<int>(mode), n); }
inline void disarm() { arm(Mode::Off); }
// Since arming: whether a call failed, and which kind of call it was.
inline bool fired() { return sweepfiles_fired() != 0; }
inline std::string failedCall() { return sweepfiles_failed_call(); }

}  // namespace sweepfiles
