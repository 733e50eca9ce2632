// What the PIN cache's tests share: a fresh plug-in folder per test, file
// helpers, and the pipes and lock probes of tests that run several processes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/PinCache.h"

namespace pincachetest {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& data);
void replaceOnce(std::string& text, const std::string& from, const std::string& to);
unsigned permissions(const fs::path& path);
// The names in the folder, sorted.
std::vector<std::string> entries(const fs::path& folder);
extern const std::vector<std::string> kCacheFiles;
ino_t inode(const fs::path& path);

// Exit status of the child, or -1 if it has not ended within the timeout.
int waitFor(pid_t pid, std::chrono::milliseconds timeout);
void killAndReap(pid_t pid);
void expectExit(pid_t pid, int expected = 0);

// One byte from a process to another.
struct Pipe {
  int fd[2];
  Pipe();
  ~Pipe();
  void post(char b = 1) const;
  bool wait() const { return next() != 0; }
  // The next byte posted; 0 when none comes within a minute.
  char next() const;
  bool readable() const;
};

// Whether /proc/locks lists the process as waiting for a lock, or as holding
// one, on the file with that inode if one is given.
bool waitsForLock(pid_t pid, ino_t on = 0);
bool holdsLock(pid_t pid, ino_t on = 0);
// Plays another local user in a child: nobody, in group nogroup.
bool becomeNobody();
// Waits until the process waits for the lock, has posted to events or has
// ended (which a lock that does not exclude makes it do at once).
void untilWaitingOrPosted(pid_t pid, const Pipe& events, ino_t on = 0);
// Locks the file as earlier versions did: the lock file at the path, taken
// again while it is replaced under them.
int lockAsEarlierVersion(const fs::path& lockPath);

// What a call throws: the system's error code, or "" for a plain failure
// (code 1 at the page).
std::string refusal(const std::function<void()>& call);
extern const std::string kCacheError;

class PinCacheTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  PinCache makeCache() const { return PinCache(dir.string()); }

  fs::path dir;
  fs::path cachePath;
};

}  // namespace pincachetest
