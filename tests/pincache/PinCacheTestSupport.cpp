/*
 * Gives the pin-cache tests file and permission probes, child-process control, lock detection
 * through /proc/locks and a per-test temporary folder. A Pipe lets a test and a child exchange
 * single bytes. untilWaitingOrPosted polls until a child waits for a lock, posts a byte or ends.
 * SetUp makes the folder that cachePath points into, and TearDown deletes it.
 */
#include "PinCacheTestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/Exception.h"
#include "testsupport/Command.h"

namespace pincachetest {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Only the first match is replaced. If there is none, the ASSERT fails the test and returns before
// the replace.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

unsigned permissions(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kCacheFiles = {"pcache", "pcache.d", "pcache.lock"};

ino_t inode(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  return testsupport::exitWithin(pid, timeout);
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void expectExit(pid_t pid, int expected) {
  const int status = waitFor(pid, std::chrono::seconds(60));
  // On -1 the child is killed and reaped before the comparison, so it does not outlive the test.
  if (status == -1) killAndReap(pid);
  EXPECT_EQ(status, expected);
}

Pipe::Pipe() { EXPECT_EQ(::pipe(fd), 0); }

Pipe::~Pipe() {
  ::close(fd[0]);
  ::close(fd[1]);
}

void Pipe::post(char b) const { EXPECT_EQ(::write(fd[1], &b, 1), 1); }

char Pipe::next() const {
  struct pollfd p = {fd[0], POLLIN, 0};
  char b = 0;
  // This gives up after 60 s and returns 0, so a timeout looks the same as a posted zero byte.
  return ::poll(&p, 1, 60000) == 1 && ::read(fd[0], &b, 1) == 1 ? b : 0;
}

bool Pipe::readable() const {
  struct pollfd p = {fd[0], POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

namespace {

// Whether /proc/locks lists the process as waiting for a lock ("->"), or
// as holding one, on the file with that inode if one is given.
bool listedInLocks(bool waiting, pid_t pid, ino_t on) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // A holder line reads like "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF". A waiter has "->"
  // after the number, and that token is skipped.
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder, file;
    fields >> number >> kind;
    const bool waits = kind == "->";
    if (waits) fields >> kind;
    fields >> mode >> access >> holder >> file;
    if (waits != waiting || holder != std::to_string(pid)) continue;
    // For file "08:01:5678" the text after the last ':' is "5678", which is compared with the
    // inode. An inode of 0 matches any file.
    if (on == 0 || file.substr(file.rfind(':') + 1) == std::to_string(on)) return true;
  }
  return false;
}

bool ended(pid_t pid) {
  siginfo_t info = {};
  // WNOWAIT leaves the child reapable, so a later waitFor still gets its status.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

bool waitsForLock(pid_t pid, ino_t on) { return listedInLocks(true, pid, on); }
bool holdsLock(pid_t pid, ino_t on) { return listedInLocks(false, pid, on); }

bool becomeNobody() {
  // Groups and gid are dropped before the uid, because changing them can fail once the uid is
  // given up.
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

void untilWaitingOrPosted(pid_t pid, const Pipe& events, ino_t on) {
  // At 6000 rounds of 10 ms this gives up after about 60 s, without reporting it.
  for (int i = 0; i < 6000 && !waitsForLock(pid, on) && !events.readable() && !ended(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int lockAsEarlierVersion(const fs::path& lockPath) {
  for (;;) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return -1;
    struct stat locked, current;
    // The path may be replaced between open and flock. The lock counts only if the locked file is
    // still the one at the path, otherwise it retries.
    if (::fstat(fd, &locked) == 0 && ::lstat(lockPath.c_str(), &current) == 0 &&
        locked.st_ino == current.st_ino)
      return fd;
    ::close(fd);
  }
}

std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return "Exception " + std::to_string(e.errorCode());
  } catch (const std::exception& e) {
    // Exceptions of other types propagate. Only a non-Exception std::exception yields "".
    return "";
  }
  return "accepted";
}

const std::string kCacheError = "Exception " + std::to_string(QX_PC_CANNOT_SAVE_PIN_IN_CACHE);

void PinCacheTest::SetUp() {
  // Folders the tests make are closed to others' writes, as a plug-in's must be.
  ::umask(022);
  std::string pattern = (fs::temp_directory_path() / "pincache-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why it writes through pattern.data().
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir = pattern;
  cachePath = dir / "pcache";
}

void PinCacheTest::TearDown() {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace pincachetest
