#include "core/PinCache.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Exception.h"
#include "testsupport/Command.h"

namespace fs = std::filesystem;
using testsupport::spawn;

namespace {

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

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

unsigned permissions(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in the folder, sorted.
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

// Exit status of the child, or -1 if it has not ended within the timeout.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  return testsupport::exitWithin(pid, timeout);
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void expectExit(pid_t pid, int expected = 0) {
  const int status = waitFor(pid, std::chrono::seconds(60));
  if (status == -1) killAndReap(pid);
  EXPECT_EQ(status, expected);
}

// One byte from a process to another.
struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void post(char b = 1) const { EXPECT_EQ(::write(fd[1], &b, 1), 1); }
  bool wait() const { return next() != 0; }
  // The next byte posted; 0 when none comes within a minute.
  char next() const {
    struct pollfd p = {fd[0], POLLIN, 0};
    char b = 0;
    return ::poll(&p, 1, 60000) == 1 && ::read(fd[0], &b, 1) == 1 ? b : 0;
  }
  bool readable() const {
    struct pollfd p = {fd[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

// Whether /proc/locks lists the process as waiting for a lock ("->"), or
// as holding one, on the file with that inode if one is given.
bool listedInLocks(bool waiting, pid_t pid, ino_t on) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder, file;
    fields >> number >> kind;
    const bool waits = kind == "->";
    if (waits) fields >> kind;
    fields >> mode >> access >> holder >> file;
    if (waits != waiting || holder != std::to_string(pid)) continue;
    if (on == 0 || file.substr(file.rfind(':') + 1) == std::to_string(on)) return true;
  }
  return false;
}

bool waitsForLock(pid_t pid, ino_t on = 0) { return listedInLocks(true, pid, on); }
bool holdsLock(pid_t pid, ino_t on = 0) { return listedInLocks(false, pid, on); }

// Plays another local user in a child: nobody, in group nogroup.
bool becomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

bool ended(pid_t pid) {
  siginfo_t info = {};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits until the process waits for the lock, has posted to events or has
// ended (which a lock that does not exclude makes it do at once).
void untilWaitingOrPosted(pid_t pid, const Pipe& events, ino_t on = 0) {
  for (int i = 0; i < 6000 && !waitsForLock(pid, on) && !events.readable() && !ended(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Locks the file as earlier versions did: the lock file at the path, taken
// again while it is replaced under them.
int lockAsEarlierVersion(const fs::path& lockPath) {
  for (;;) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return -1;
    struct stat locked, current;
    if (::fstat(fd, &locked) == 0 && ::lstat(lockPath.c_str(), &current) == 0 &&
        locked.st_ino == current.st_ino)
      return fd;
    ::close(fd);
  }
}

class PinCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folders the tests make are closed to others' writes, as a plug-in's must be.
    ::umask(022);
    std::string pattern = (fs::temp_directory_path() / "pincache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    cachePath = dir / "pcache";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  PinCache makeCache() const { return PinCache(dir.string()); }

  fs::path dir;
  fs::path cachePath;
};

TEST_F(PinCacheTest, NewCacheIsAnEmptyPrivateFile) {
  mode_t old = ::umask(0);
  {
    PinCache cache = makeCache();
    EXPECT_TRUE(fs::is_regular_file(cachePath));
    EXPECT_EQ(fs::file_size(cachePath), 0u);
    EXPECT_EQ(permissions(cachePath), 0600u);
    EXPECT_EQ(permissions(dir / "pcache.lock"), 0600u);
    EXPECT_EQ(permissions(dir / "pcache.d"), 0700u);
    EXPECT_FALSE(cache.load("0001"));
    cache.save("0001", "1234");
    EXPECT_EQ(permissions(cachePath), 0600u);
  }
  ::umask(old);
}

TEST_F(PinCacheTest, ExistingFileIsKeptButMadePrivate) {
  {
    PinCache writer = makeCache();
    writer.save("0001", "1234");
  }
  std::string before = readFile(cachePath);
  ASSERT_EQ(::chmod(cachePath.c_str(), 0644), 0);
  PinCache cache = makeCache();
  EXPECT_EQ(permissions(cachePath), 0600u);
  EXPECT_EQ(readFile(cachePath), before);
  EXPECT_EQ(cache.load("0001").value_or("?"), "1234");
}

TEST_F(PinCacheTest, SaveLoadReplaceRemove) {
  enum Op { Save, Load, Remove, RemoveIfHolds };
  struct Step {
    Op op;
    const char* serial;
    const char* pin;  // saved, expected from load (nullptr: nothing), or the one held
    bool removed;     // expected from remove
  };
  const Step steps[] = {
      {Load, "A1", nullptr, false},
      {Save, "A1", "1111", false},
      {Load, "A1", "1111", false},
      {Save, "B2", "2222", false},
      {Save, "A1", "9999", false},  // replaces
      {Load, "A1", "9999", false},
      {Load, "B2", "2222", false},
      {Load, "a1", nullptr, false},  // keys are exact
      {Remove, "A1", nullptr, true},
      {Remove, "A1", nullptr, false},
      {Load, "A1", nullptr, false},
      {Load, "B2", "2222", false},
      {Save, "C3", "", false},  // an empty PIN is still an entry
      {Load, "C3", "", false},
      // A refused PIN is dropped only while the entry still holds it.
      {RemoveIfHolds, "B2", "1111", false},
      {RemoveIfHolds, "B2", "222", false},
      {RemoveIfHolds, "A1", "1111", false},
      {Load, "B2", "2222", false},
      {RemoveIfHolds, "B2", "2222", true},
      {RemoveIfHolds, "B2", "2222", false},
      {Load, "B2", nullptr, false},
      {RemoveIfHolds, "C3", "", true},
  };
  // Writes and reads go through different objects: nothing is kept in memory.
  PinCache writer = makeCache();
  PinCache reader = makeCache();
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(index++);
    switch (step.op) {
      case Save: writer.save(step.serial, step.pin); break;
      case Load: {
        auto pin = reader.load(step.serial);
        if (step.pin) {
          ASSERT_TRUE(pin);
          EXPECT_EQ(*pin, step.pin);
        } else {
          EXPECT_FALSE(pin);
        }
        break;
      }
      case Remove: EXPECT_EQ(writer.remove(step.serial), step.removed); break;
      case RemoveIfHolds:
        EXPECT_EQ(writer.removeIfHolds(step.serial, step.pin), step.removed);
        break;
    }
  }
}

// A token's change mark is a small private file of its own in the user's
// marks folder, seen by every cache object (every process): a mark the first
// time the token is seen, a new value each time, an earlier one put back on
// request, and the cache file left as it was.
TEST_F(PinCacheTest, ChangeMarksAreSharedAndLeaveTheFileAlone) {
  PinCache one = makeCache();
  PinCache other = makeCache();
  one.save("0001", "1234");
  const std::string file = readFile(cachePath);
  const std::string first = one.changeMark("0001");
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(other.changeMark("0001"), first);
  const std::string second = other.newChangeMark("0001");
  EXPECT_NE(second, first);
  EXPECT_EQ(one.changeMark("0001"), second);
  one.restoreChangeMark("0001", first);
  EXPECT_EQ(other.changeMark("0001"), first);
  // A mark deleted (or emptied) never reads as an earlier one.
  one.restoreChangeMark("0001", "");
  const std::string fresh = other.changeMark("0001");
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh.size(), 32u);
  const fs::path marks = PinMarks::userFolder();
  std::ofstream(marks / "mark.30303031", std::ios::trunc).flush();
  const std::string refilled = one.changeMark("0001");
  EXPECT_NE(refilled, fresh);
  EXPECT_EQ(refilled.size(), 32u);
  // Serial numbers of any bytes keep marks of their own.
  const std::string odd = other.newChangeMark("../0001\n");
  EXPECT_EQ(one.changeMark("../0001\n"), odd);
  EXPECT_EQ(one.changeMark("0001"), refilled);

  EXPECT_EQ(readFile(cachePath), file);
  EXPECT_EQ(entries(dir), kCacheFiles);
  // The private folder holds only the mark the entry was saved under.
  EXPECT_EQ(entries(dir / "pcache.d"), std::vector<std::string>{"entry.30303031"});
  EXPECT_EQ(permissions(marks), 0700u);
  for (const auto& entry : fs::directory_iterator(marks))
    EXPECT_EQ(permissions(entry.path()), 0600u) << entry.path();
}

// An entry is current while the token's mark is the one it was saved under
// and it holds the PIN saved: a change made through a cache of another folder
// ends it, a save or a refused change (the mark put back) makes it current
// again. An entry nobody saved here (an earlier version's, a file copied in,
// an old file put back, one written back after its removal) never is.
TEST_F(PinCacheTest, EntryIsCurrentOnlyAsSavedUnderTheMark) {
  const fs::path otherFolder = dir / "other";
  fs::create_directory(otherFolder);
  PinCache here = makeCache();
  PinCache there(otherFolder.string());
  EXPECT_FALSE(here.entryCurrent("0001"));
  here.save("0001", "1234");
  EXPECT_TRUE(here.entryCurrent("0001"));
  const std::string oldFile = readFile(cachePath);
  const std::string saved = here.changeMark("0001");
  there.newChangeMark("0001");
  EXPECT_FALSE(here.entryCurrent("0001"));
  EXPECT_EQ(here.load("0001").value_or("?"), "1234");  // still there: the device drops it
  there.restoreChangeMark("0001", saved);
  EXPECT_TRUE(here.entryCurrent("0001"));
  there.newChangeMark("0001");
  here.save("0001", "1234");
  // A save the file refuses (its temporary's name is taken) leaves the saved
  // PIN current; one that works leaves no other.
  fs::create_directories(dir / "pcache.tmp" / "taken");
  EXPECT_THROW(here.save("0001", "5678"), CannotSavePinInCacheException);
  EXPECT_EQ(here.load("0001").value_or("?"), "1234");
  EXPECT_TRUE(here.entryCurrent("0001"));
  fs::remove_all(dir / "pcache.tmp");
  here.save("0001", "5678");
  EXPECT_TRUE(here.entryCurrent("0001"));
  writeFile(cachePath, oldFile);
  EXPECT_FALSE(here.entryCurrent("0001"));

  there.save("0001", "5678");
  there.save("0002", "2222");
  EXPECT_TRUE(there.entryCurrent("0002"));
  const std::string otherFile = readFile(otherFolder / "pcache");
  writeFile(cachePath, otherFile);
  EXPECT_FALSE(here.entryCurrent("0002"));
  EXPECT_TRUE(here.entryCurrent("0001"));  // the same PIN, saved here under this mark
  EXPECT_TRUE(there.remove("0002"));
  writeFile(otherFolder / "pcache", otherFile);
  EXPECT_FALSE(there.entryCurrent("0002"));
  there.save("0002", "2222");
  EXPECT_TRUE(there.removeIfHolds("0002", "2222"));
  EXPECT_FALSE(there.entryCurrent("0002"));
  writeFile(otherFolder / "pcache", otherFile);
  EXPECT_FALSE(there.entryCurrent("0002"));

  // A save over an entry from before a change never vouches for the old
  // PIN under the mark of now, not even while it is under way (here the
  // file's write fails midway).
  here.save("0003", "1111");
  there.newChangeMark("0003");
  fs::create_directories(dir / "pcache.tmp" / "taken");
  EXPECT_THROW(here.save("0003", "3333"), CannotSavePinInCacheException);
  fs::remove_all(dir / "pcache.tmp");
  EXPECT_EQ(here.load("0003").value_or("?"), "1111");
  EXPECT_FALSE(here.entryCurrent("0003"));
}

// Steps that must run inside the hold fail outside it: the hold is the
// holding thread's, not another's, and ends with its last unlock.
TEST_F(PinCacheTest, HoldIsTheHoldingThreads) {
  PinCache cache = makeCache();
  auto heldElsewhere = [&] {
    bool held = true;
    std::thread([&] { held = cache.heldByThisThread(); }).join();
    return held;
  };
  EXPECT_FALSE(cache.heldByThisThread());
  EXPECT_THROW(cache.requireHold(), std::logic_error);
  {
    std::lock_guard<PinCacheBase> outer(cache);
    {
      std::lock_guard<PinCacheBase> inner(cache);
      EXPECT_TRUE(cache.heldByThisThread());
    }
    EXPECT_TRUE(cache.heldByThisThread());
    EXPECT_NO_THROW(cache.requireHold());
    EXPECT_FALSE(heldElsewhere());
  }
  EXPECT_FALSE(cache.heldByThisThread());

  PinMarks marks(PinMarks::userFolder());
  EXPECT_THROW(marks.get("0001"), std::logic_error);
  EXPECT_THROW(marks.set("0001", "mark"), std::logic_error);
  marks.lock();
  EXPECT_NO_THROW(marks.get("0001"));
  marks.unlock();
}

// A mark that came back after later changes would make a PIN known before
// them look current: no value repeats, more changes than a byte tells apart
// included, and each holds 16 random bytes at least.
TEST_F(PinCacheTest, ChangeMarksNeverRepeat) {
  PinCache cache = makeCache();
  std::set<std::string> seen;
  for (int change = 0; change < 300; ++change) {
    const std::string mark = cache.newChangeMark("0001");
    EXPECT_GE(mark.size(), 32u) << mark;
    EXPECT_TRUE(seen.insert(mark).second) << "repeated at change " << change;
  }
}

// The marks do not depend on the plug-in's folder: caches of two folders, and
// one that keeps no PIN (a folder refused), read and move the same marks.
TEST_F(PinCacheTest, MarksAreSharedByEveryFolderOfTheUser) {
  const fs::path otherFolder = dir / "other";
  fs::create_directory(otherFolder);
  PinCache here = makeCache();
  PinCache there(otherFolder.string());
  EmptyPinCache keepsNoPin(std::make_unique<PinMarks>(PinMarks::userFolder()));
  PinCacheBase* caches[] = {&here, &there, &keepsNoPin};
  for (PinCacheBase* changer : caches) {
    const std::string mark = changer->newChangeMark("0001");
    for (PinCacheBase* reader : caches) EXPECT_EQ(reader->changeMark("0001"), mark);
  }
  // Without marks (none could be had) a cache keeps none.
  EXPECT_EQ(EmptyPinCache().changeMark("0001"), "");
}

// A marks folder another user could change or lock is refused, and so is
// every cache over it.
// A mark file far too large is refused as the mark's failure, named, never
// as a damaged cache file; the cache's own entries stay readable.
TEST_F(PinCacheTest, OversizedMarkIsNamed) {
  PinCache cache = makeCache();
  cache.save("0002", "2222");
  writeFile(fs::path(PinMarks::userFolder()) / "mark.30303032", std::string(2 << 20, 'm'));
  try {
    cache.changeMark("0002");
    ADD_FAILURE() << "read";
  } catch (const CannotSavePinInCacheException& e) {
    const std::string* comment = boost::get_error_info<tag_comment>(e);
    ASSERT_NE(comment, nullptr);
    EXPECT_THAT(*comment, ::testing::HasSubstr("PIN change mark: too large"));
  }
  EXPECT_EQ(cache.load("0002").value_or("?"), "2222");
  fs::remove(fs::path(PinMarks::userFolder()) / "mark.30303032");
}

// A PIN refused at a login no page typed is refused for every cache of the
// user (another folder's too) until a page's login with it is taken; a
// record file that cannot be read holds no refusal, and the next one
// replaces it.
TEST_F(PinCacheTest, RefusedPinIsSharedByEveryFolderOfTheUser) {
  const fs::path otherFolder = dir / "other";
  fs::create_directory(otherFolder);
  PinCache here = makeCache();
  PinCache there(otherFolder.string());
  // Each inside its cache's hold, as the devices call them; one hold at a
  // time, as one process holds one cache.
  const auto refused = [](PinCache& cache, const std::string& serial, const std::string& pin) {
    std::lock_guard<PinCache> hold(cache);
    return cache.wasPinRefused(serial, pin);
  };
  const fs::path record = fs::path(PinMarks::userFolder()) / "refused.30303033";
  writeFile(record, std::string(2 << 20, 'r'));
  EXPECT_FALSE(refused(here, "0003", "3333"));
  {
    std::lock_guard<PinCache> hold(here);
    here.noteRefusedPin("0003", "3333");
  }
  EXPECT_LT(fs::file_size(record), 1000u);
  EXPECT_EQ(readFile(record).find("3333"), std::string::npos);  // keyed, never in the clear
  EXPECT_TRUE(refused(there, "0003", "3333"));
  EXPECT_FALSE(refused(there, "0003", "4444"));
  EXPECT_FALSE(refused(there, "0004", "3333"));
  {
    std::lock_guard<PinCache> hold(there);
    there.notePinTaken("0003", "3333");
  }
  EXPECT_FALSE(refused(there, "0003", "3333"));
  // This process keeps its own refusals in memory, whatever the files say.
  EXPECT_TRUE(refused(here, "0003", "3333"));
  // A change made through the plug-in (a new mark) ends them.
  there.newChangeMark("0003");
  EXPECT_FALSE(refused(here, "0003", "3333"));
  fs::remove(record);
}

TEST_F(PinCacheTest, UnsafeMarksFolderIsRefused) {
  const fs::path real = dir / "real";
  fs::create_directory(real);
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  const struct {
    const char* name;
    std::function<fs::path()> make;
    const char* wrong;  // what the error's text says of the folder
  } cases[] = {
      {"open to others",
       [&] {
         const fs::path p = dir / "open";
         fs::create_directory(p);
         ::chmod(p.c_str(), 0755);
         return p;
       },
       "folder set by KESTRION_PIN_MARKS_DIR: folder open to other users"},
      {"a link",
       [&] {
         fs::create_directory_symlink(real, dir / "link");
         return dir / "link";
       },
       "folder set by KESTRION_PIN_MARKS_DIR: a link or a file, not a folder"},
      {"a home's, open to others",
       [&] {
         const fs::path p = dir / "home" / ".kestrion-pin-marks";
         fs::create_directories(p);
         ::chmod(p.c_str(), 0750);
         return p;
       },
       "folder ~/.kestrion-pin-marks: folder open to other users"},
      {"another user's",
       [&] {
         const fs::path p = dir / "theirs";
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         if (::chown(p.c_str(), 65534, 65534) != 0) return fs::path();
         return p;
       },
       "folder set by KESTRION_PIN_MARKS_DIR: folder owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marks = c.make();
    if (marks.empty()) continue;  // not root: no other user's folder to make
    EXPECT_THROW(PinMarks{marks.string()}, std::system_error);
    try {
      PinCache(dir.string(), marks.string());
      ADD_FAILURE() << "taken";
    } catch (const std::system_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.wrong));
      // The cache the plug-in falls back to tells the page why it keeps no PIN.
      EmptyPinCache off(nullptr, e.what());
      try {
        off.save("serial", "1234");
        ADD_FAILURE() << "saved";
      } catch (const CannotSavePinInCacheException& refused) {
        EXPECT_EQ(refused.errorCode(), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
        EXPECT_THAT(refused.what(), ::testing::HasSubstr(std::string("Cannot save pin in cache: ") +
                                                         "PIN change marks " + c.wrong));
      }
    }
  }
  EXPECT_NO_THROW(PinMarks{real.string()});
}

// A user with no passwd entry (common in containers) keeps the marks in
// HOME; one with an entry, in the entry's home whatever HOME says.
TEST_F(PinCacheTest, MarksFolderFallsBackToHomeOnlyWithoutAPasswdEntry) {
  EXPECT_EQ(PinMarks::folderInHome("/home/u", "/elsewhere"), "/home/u/.kestrion-pin-marks");
  EXPECT_EQ(PinMarks::folderInHome(nullptr, "/tmp/h"), "/tmp/h/.kestrion-pin-marks");
  EXPECT_THROW(PinMarks::folderInHome(nullptr, nullptr), std::system_error);
  EXPECT_THROW(PinMarks::folderInHome(nullptr, "relative"), std::system_error);
  EXPECT_THROW(PinMarks::folderInHome("", "/tmp/h"), std::system_error);

  // As root: a process of a user id no passwd entry names finds its marks,
  // and so a cache, in its HOME.
  const uid_t unnamed = 54321;
  if (::geteuid() != 0 || ::getpwuid(unnamed) != nullptr) return;
  const fs::path home = dir / "unnamed-home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), unnamed, unnamed), 0);
  ASSERT_EQ(::chown(dir.c_str(), unnamed, unnamed), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(unnamed) == 0 && ::setuid(unnamed) == 0 &&
              ::unsetenv("KESTRION_PIN_MARKS_DIR") == 0 && ::setenv("HOME", home.c_str(), 1) == 0;
    try {
      ok = ok && PinMarks::userFolder() == (home / ".kestrion-pin-marks").string();
      PinCache cache(dir.string());
      cache.save("serial", "1234");
      ok = ok && cache.entryCurrent("serial") && fs::is_directory(home / ".kestrion-pin-marks");
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::chown(dir.c_str(), 0, 0);
}

TEST_F(PinCacheTest, RemovingAnAbsentEntryDoesNotRewrite) {
  PinCache cache = makeCache();
  cache.save("0001", "1234");
  std::string before = readFile(cachePath);
  ino_t inodeBefore = inode(cachePath);
  EXPECT_FALSE(cache.remove("0002"));
  EXPECT_FALSE(cache.removeIfHolds("0001", "4321"));
  EXPECT_EQ(readFile(cachePath), before);
  EXPECT_EQ(inode(cachePath), inodeBefore);
}

TEST_F(PinCacheTest, PinsSurviveScrambleAndArchive) {
  const std::string bytes("\x00\x01\x7f\x80\xff<&>\"'\r\n\t ]]>", 16);
  const std::pair<std::string, std::string> entries[] = {
      {"0123456789", std::string(100, '7')},  // wraps both the serial and the mask
      {"Z", "abcdefghijklmnopqrstuvwxyz0123456789"},
      {"serial with spaces & <markup>", bytes + bytes + bytes},
      // A PIN equal to the serial followed by the mask's bytes scrambles to NULs.
      {"12", "12121212"},
  };
  {
    PinCache writer = makeCache();
    for (const auto& entry : entries) writer.save(entry.first, entry.second);
  }
  std::string file = readFile(cachePath);
  EXPECT_EQ(file.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << "PIN in the clear";
  PinCache reader = makeCache();
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.first);
    auto pin = reader.load(entry.first);
    ASSERT_TRUE(pin);
    EXPECT_EQ(*pin, entry.second);
  }
}

// A file as an earlier build wrote it: the format and the scramble must not
// change, or every user's cached PINs are lost.
const char kGoldenFile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<!DOCTYPE boost_serialization>\n"
    "<boost_serialization signature=\"serialization::archive\" version=\"18\">\n"
    "<kVersion>1</kVersion>\n"
    "<pins class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    "\t<count>2</count>\n"
    "\t<item_version>0</item_version>\n"
    "\t<item class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t<first>0123456789</first>\n"
    "\t\t<second>[\x10\xc6\x8f/\xf2\x65\x06</second>\n"
    "\t</item>\n"
    "\t<item>\n"
    "\t\t<first>AB</first>\n"
    "\t\t<second>k8\xe8\xea\x03\xdcK,\x97M "
    "\xd4\xbf&lt;\x87^E\xff#^\xfc\x1f\xe3\x64\x8b\x1a\x9b\x41\x36\xa5\x61\xed:p</second>\n"
    "\t</item>\n"
    "</pins>\n"
    "</boost_serialization>\n"
    "\n";

TEST_F(PinCacheTest, ReadsTheFixedFormat) {
  writeFile(cachePath, kGoldenFile);
  PinCache cache = makeCache();
  EXPECT_EQ(cache.load("0123456789").value_or("?"), "12345678");
  EXPECT_EQ(cache.load("AB").value_or("?"), "pin longer than thirty-two bytes!!");
}

TEST_F(PinCacheTest, WrongVersionIsRefusedAndFileKept) {
  {
    PinCache writer = makeCache();
    writer.save("0001", "1234");
  }
  std::string file = readFile(cachePath);
  replaceOnce(file, "<kVersion>1</kVersion>", "<kVersion>2</kVersion>");
  writeFile(cachePath, file);

  PinCache cache = makeCache();
  const std::function<void()> calls[] = {
      [&] { cache.load("0001"); },
      [&] { cache.save("0002", "5678"); },
      [&] { cache.remove("0001"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const InternalErrorException& e) {
      EXPECT_EQ(e.errorCode(), QX_PC_INTERNAL_ERROR);
      const std::string* comment = boost::get_error_info<tag_comment>(e);
      ASSERT_NE(comment, nullptr);
      EXPECT_EQ(*comment, "Unsupported version of cache file");
    }
    EXPECT_EQ(readFile(cachePath), file);
  }
}

// Content no version could read holds no PIN: it is read as an empty cache
// and left alone, and the next write replaces it.
TEST_F(PinCacheTest, UnreadableContentIsEmptyAndReplacedByTheNextWrite) {
  const char* contents[] = {
      "not xml at all",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE boost_serialization>\n<boost_serialization "
      "signature=\"serialization::archive\" version=\"18\">\n<kVersion>1</kVersion>\n<pins",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    writeFile(cachePath, content);
    PinCache cache = makeCache();
    EXPECT_FALSE(cache.load("0001"));
    EXPECT_EQ(readFile(cachePath), content);
    cache.save("0001", "1");
    EXPECT_EQ(parsePinCacheFile(readFile(cachePath)),
              (std::map<std::string, std::string>{{"0001", "1"}}));
  }
}

TEST_F(PinCacheTest, EntryWithEmptySerialIsSkipped) {
  {
    PinCache writer = makeCache();
    writer.save("X", "1234");
    writer.save("Y", "5678");
  }
  std::string file = readFile(cachePath);
  replaceOnce(file, "<first>X</first>", "<first></first>");
  writeFile(cachePath, file);

  PinCache cache = makeCache();
  EXPECT_FALSE(cache.load(""));
  EXPECT_EQ(cache.load("Y").value_or("?"), "5678");
  cache.save("Z", "0000");
  EXPECT_EQ(readFile(cachePath).find("<first></first>"), std::string::npos);
  EXPECT_THROW(cache.save("", "1234"), BadParamsException);
  EXPECT_EQ(cache.load("Y").value_or("?"), "5678");
}

TEST_F(PinCacheTest, ForkedWritersLoseNothing) {
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  makeCache();
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(spawn([&, w] {
      PinCache cache = makeCache();
      for (int i = 0; i < kEach; ++i)
        cache.save("S" + std::to_string(w) + "-" + std::to_string(i), "P" + std::to_string(i));
      return 0;
    }));
  }
  for (pid_t child : children) EXPECT_EQ(waitFor(child, std::chrono::seconds(120)), 0);

  PinCache cache = makeCache();
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(cache.load("S" + std::to_string(w) + "-" + std::to_string(i)).value_or("?"),
                "P" + std::to_string(i));
}

TEST_F(PinCacheTest, HeldLockBlocksAndDiesWithItsHolder) {
  makeCache();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = spawn([&] {
    NamedMutex mutex(dir.string(), "pcache.lock");
    mutex.lock();
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) return 1;
    for (;;) ::pause();
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  pid_t writer = spawn([&] {
    PinCache cache = makeCache();
    cache.save("0001", "1234");
    return 0;
  });
  EXPECT_EQ(waitFor(writer, std::chrono::milliseconds(300)), -1) << "the lock did not exclude";
  killAndReap(holder);
  int status = waitFor(writer, std::chrono::seconds(30));
  if (status == -1) killAndReap(writer);
  EXPECT_EQ(status, 0) << "a dead holder still blocks";

  PinCache cache = makeCache();
  EXPECT_EQ(cache.load("0001").value_or("?"), "1234");
}

TEST_F(PinCacheTest, FailedRewriteLeavesOldFile) {
  {
    PinCache writer = makeCache();
    writer.save("0001", "1234");
  }
  std::string before = readFile(cachePath);
  // The child may write only a few bytes per file, so the new cache breaks
  // off in the middle.
  pid_t child = spawn([&] {
    PinCache cache = makeCache();
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    try {
      cache.save("0002", std::string(500, 'x'));
    } catch (const CannotSavePinInCacheException&) {
      return 0;
    }
    return 2;
  });
  ASSERT_EQ(waitFor(child, std::chrono::seconds(30)), 0);

  EXPECT_EQ(readFile(cachePath), before);
  EXPECT_EQ(entries(dir), kCacheFiles) << "temporary file left";
  PinCache cache = makeCache();
  EXPECT_EQ(cache.load("0001").value_or("?"), "1234");
  EXPECT_FALSE(cache.load("0002"));
}

// Something else at the cache's path is never read, written or replaced.
TEST_F(PinCacheTest, ForeignFileAtCachePathIsRefused) {
  const fs::path victim = dir / "victim";
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: cannot be set up here
  };
  const Case cases[] = {
      {"symlink",
       [&] {
         fs::create_symlink(victim, cachePath);
         return true;
       }},
      {"dangling symlink",
       [&] {
         fs::create_symlink(dir / "nowhere", cachePath);
         return true;
       }},
      {"fifo", [&] { return ::mkfifo(cachePath.c_str(), 0600) == 0; }},
      {"directory", [&] { return fs::create_directory(cachePath); }},
      {"other user's file",
       [&] {
         writeFile(cachePath, "");
         return ::geteuid() == 0 && ::chown(cachePath.c_str(), 4242, 4242) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(cachePath, ignored);
    writeFile(victim, "precious");
    if (!c.plant()) continue;
    PinCache cache = makeCache();  // the construction itself goes on
    EXPECT_THROW(cache.save("0001", "1234"), CannotSavePinInCacheException);
    EXPECT_THROW(cache.load("0001"), CannotSavePinInCacheException);
    EXPECT_THROW(cache.remove("0001"), CannotSavePinInCacheException);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
}

TEST_F(PinCacheTest, ForeignLockFileFailsConstruction) {
  const fs::path victim = dir / "victim";
  writeFile(victim, "precious");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  fs::create_symlink(victim, dir / "pcache.lock");
  EXPECT_THROW(makeCache(), std::system_error);
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(permissions(victim), 0644u);
}

// What a call throws: the system's error code, or "" for a plain failure
// (code 1 at the page).
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return "Exception " + std::to_string(e.errorCode());
  } catch (const std::exception& e) {
    return "";
  }
  return "accepted";
}

const std::string kCacheError = "Exception " + std::to_string(QX_PC_CANNOT_SAVE_PIN_IN_CACHE);

// Every shape of damaged file is refused before the archive library reads
// it: no terminate, no read past a buffer, no reading of a huge file. It
// holds no PIN and stays as it was until a write replaces it; only a newer
// archive, which a newer build may read, is refused and kept.
TEST_F(PinCacheTest, DamagedFilesHoldNothingAndAreReplaced) {
  {
    PinCache writer = makeCache();
    writer.save("0001", "1234");
    writer.save("0002", "5678");
  }
  const std::string good = readFile(cachePath);
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string rootEnd = "</boost_serialization>";
  const std::string cutAfterMap = good.substr(0, good.find(rootEnd));
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"cut short after the map", cutAfterMap},
      {"cut inside the root end tag", cutAfterMap + "</boost_ser"},
      {"over-long end tag", edited("</first>", "</first" + std::string(5000, 'x') + ">")},
      {"end tag of another element", edited("</first>", "</second>")},
      {"end tag with a longer name", edited("</count>", "</counter>")},
      {"more items counted than present", edited("<count>2</count>", "<count>3</count>")},
      {"fewer items counted than present", edited("<count>2</count>", "<count>1</count>")},
      {"huge count", edited("<count>2</count>", "<count>99999999999999999999</count>")},
      {"another class id", edited("class_id=\"1\"", "class_id=\"7\"")},
      {"newer archive", edited("version=\"18\"", "version=\"99\"")},
      {"other signature", edited("serialization::archive", "serialization::other")},
      {"unknown entity", edited("<first>0001</first>", "<first>00&foo;01</first>")},
      {"character reference beyond a byte", edited("<first>0001</first>", "<first>&#300;</first>")},
      {"unterminated reference", edited("<first>0001</first>", "<first>&#x41</first>")},
      {"text after the root", good + "<more/>"},
      {"second root", good + good},
      {"no header", good.substr(good.find("<kVersion>"))},
      {"NUL in a tag", edited("<item_version>", std::string("<item_\0version>", 15))},
      {"well formed but beyond the size bound", good + std::string(2 << 20, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(cachePath, c.content);
    PinCache cache = makeCache();
    if (std::string(c.name) == "newer archive") {
      EXPECT_EQ(refusal([&] { cache.load("0001"); }), kCacheError);
      EXPECT_EQ(refusal([&] { cache.save("0003", "1"); }), kCacheError);
      EXPECT_EQ(refusal([&] { cache.remove("0001"); }), kCacheError);
      EXPECT_TRUE(readFile(cachePath) == c.content) << "file changed";
      continue;
    }
    EXPECT_FALSE(cache.load("0001"));
    EXPECT_TRUE(readFile(cachePath) == c.content) << "file changed";
    EXPECT_FALSE(cache.remove("0001"));
    EXPECT_TRUE(parsePinCacheFile(readFile(cachePath)).empty());
    writeFile(cachePath, c.content);
    cache.save("0003", "1");
    EXPECT_EQ(parsePinCacheFile(readFile(cachePath)),
              (std::map<std::string, std::string>{{"0003", "1"}}));
  }

  // Cut anywhere, the file is refused, and the bytes alone say so.
  for (std::size_t length = 1; length < good.size(); ++length) {
    const std::string part = good.substr(0, length);
    // Only whitespace after the root end tag may go.
    if (part.find(rootEnd) != std::string::npos) break;
    SCOPED_TRACE(length);
    EXPECT_EQ(refusal([&] { parsePinCacheFile(part); }), "");
  }
  EXPECT_EQ(parsePinCacheFile(good).size(), 2u);
  EXPECT_EQ(parsePinCacheFile(good.substr(0, good.find(rootEnd) + rootEnd.size())).size(), 2u);
}

TEST_F(PinCacheTest, HugeFileIsNotRead) {
  int fd = ::open(cachePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 300L << 20), 0);  // sparse: no disk space used
  ::close(fd);
  PinCache cache = makeCache();
  EXPECT_FALSE(cache.load("0001"));
  EXPECT_EQ(fs::file_size(cachePath), 300u << 20);
}

TEST_F(PinCacheTest, DeletedFileIsAnEmptyCacheMadeAgainBySave) {
  PinCache cache = makeCache();
  cache.save("0001", "1234");
  fs::remove(cachePath);
  EXPECT_FALSE(cache.load("0001"));
  EXPECT_FALSE(cache.remove("0001"));
  EXPECT_FALSE(fs::exists(cachePath));
  cache.save("0002", "5678");
  EXPECT_EQ(cache.load("0002").value_or("?"), "5678");
  EXPECT_EQ(permissions(cachePath), 0600u);
}

// Failures reach the page as the cache's error; what failed is kept with it,
// naming no local path.
TEST_F(PinCacheTest, ErrorsNameNoPath) {
  fs::create_symlink(dir / "elsewhere", cachePath);
  PinCache cache = makeCache();
  const std::function<void()> calls[] = {
      [&] { cache.load("0001"); },
      [&] { cache.save("0001", "1"); },
      [&] {
        fs::remove(dir / "pcache.lock");
        fs::create_directory(dir / "pcache.lock");
        cache.load("0001");
      },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const CannotSavePinInCacheException& e) {
      EXPECT_EQ(e.errorCode(), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
      EXPECT_STREQ(e.what(), "Cannot save pin in cache");
      const std::string* comment = boost::get_error_info<tag_comment>(e);
      ASSERT_NE(comment, nullptr);
      const std::string text = *comment;
      EXPECT_NE(text.find("PIN cache"), std::string::npos) << text;
      EXPECT_EQ(text.find(dir.string()), std::string::npos) << text;
      EXPECT_EQ(text.find('/'), std::string::npos) << text;
    }
  }
}

// One process holds the lock; another that asks for it gets it only after
// the first let go, also when the lock file was deleted meanwhile, and also
// for a hold of the cache across several calls of its own.
TEST_F(PinCacheTest, LockExcludesOtherProcesses) {
  const fs::path lockPath = dir / "pcache.lock";
  struct Case {
    const char* name;
    bool cacheHold;   // a hold of the cache with calls inside, else NamedMutex
    bool deleteFile;  // the lock file is deleted while held
  };
  const Case cases[] = {
      {"named mutex", false, false},
      {"named mutex, lock file deleted", false, true},
      {"cache hold, lock file deleted", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeCache();
    Pipe events, go;
    const pid_t holder = spawn([&] {
      if (c.cacheHold) {
        PinCache cache = makeCache();
        std::lock_guard<PinCacheBase> hold(cache);
        cache.save("H", "1");
        events.post('H');
        if (!go.wait()) return 1;
        if (!cache.removeIfHolds("H", "1") || cache.load("H")) return 2;
        events.post('R');
        return 0;
      }
      NamedMutex mutex(dir.string(), "pcache.lock");
      mutex.lock();
      events.post('H');
      if (!go.wait()) return 1;
      events.post('R');
      return 0;
    });
    ASSERT_EQ(events.next(), 'H');
    if (c.deleteFile) fs::remove(lockPath);

    const pid_t waiter = spawn([&] {
      if (c.cacheHold) {
        PinCache cache = makeCache();
        cache.save("W", "2");
      } else {
        NamedMutex mutex(dir.string(), "pcache.lock");
        std::lock_guard<NamedMutex> guard(mutex);
      }
      events.post('W');
      return 0;
    });
    untilWaitingOrPosted(waiter, events);
    go.post();
    EXPECT_EQ(events.next(), 'R') << "the waiter did not wait";
    EXPECT_EQ(events.next(), 'W');
    expectExit(holder);
    expectExit(waiter);
  }
}

// A waiter whose lock file is replaced while it waits takes the new one,
// which an earlier version of the program may hold by then.
TEST_F(PinCacheTest, WaiterTakesTheLockFileNowInTheFolder) {
  makeCache();
  const fs::path lockPath = dir / "pcache.lock";
  Pipe events, oldGo, newGo;
  const ino_t oldFile = inode(lockPath);
  const pid_t oldHolder = spawn([&] {
    int fd = lockAsEarlierVersion(lockPath);
    if (fd < 0) return 1;
    events.post('O');
    return oldGo.wait() ? 0 : 2;
  });
  ASSERT_EQ(events.next(), 'O');
  const pid_t waiter = spawn([&] {
    NamedMutex mutex(dir.string(), "pcache.lock");
    mutex.lock();
    const bool held = mutex.held();
    events.post('W');
    return held ? 0 : 1;
  });
  untilWaitingOrPosted(waiter, events, oldFile);
  ASSERT_FALSE(events.readable()) << "the waiter did not wait";

  writeFile(dir / "new.lock", "");
  ASSERT_EQ(::chmod((dir / "new.lock").c_str(), 0600), 0);
  fs::rename(dir / "new.lock", lockPath);
  const ino_t newFile = inode(lockPath);
  const pid_t newHolder = spawn([&] {
    int fd = lockAsEarlierVersion(lockPath);
    if (fd < 0) return 1;
    events.post('N');
    if (!newGo.wait()) return 2;
    events.post('R');
    return 0;
  });
  ASSERT_EQ(events.next(), 'N');

  oldGo.post();
  expectExit(oldHolder);
  untilWaitingOrPosted(waiter, events, newFile);
  newGo.post();
  EXPECT_EQ(events.next(), 'R') << "the waiter took the replaced file";
  EXPECT_EQ(events.next(), 'W');
  expectExit(newHolder);
  expectExit(waiter);
}

// Two writers while the lock file is replaced mid-way: one holds the old
// lock file in the middle of its change, one waits for the lock, and an
// earlier version of the program takes the new file and changes the cache.
// The change made under the old file starts over after it, and no entry is
// lost.
TEST_F(PinCacheTest, ReplacedLockFileLosesNoEntry) {
  makeCache();
  const fs::path lockPath = dir / "pcache.lock";
  Pipe aReading, aGo, cReading, cGo;
  const pid_t a = spawn([&] {
    PinCache cache = makeCache();
    bool first = true;
    cache.update([&](std::map<std::string, std::string>& pins) {
      if (first) {
        first = false;
        aReading.post();
        if (!aGo.wait()) return false;
      }
      pins["A"] = "pin-A";
      return true;
    });
    return 0;
  });
  ASSERT_TRUE(aReading.wait());
  const pid_t b = spawn([&] {
    PinCache cache = makeCache();
    cache.save("B", "pin-B");
    return 0;
  });
  Pipe none;
  untilWaitingOrPosted(b, none);

  // The lock file is replaced while A holds it and B waits for the lock.
  writeFile(dir / "new.lock", "");
  ASSERT_EQ(::chmod((dir / "new.lock").c_str(), 0600), 0);
  fs::rename(dir / "new.lock", lockPath);
  const ino_t newFile = inode(lockPath);
  // The earlier version reads the cache under the new file, then writes it
  // back with its entry once A has finished its change.
  const pid_t c = spawn([&] {
    int fd = lockAsEarlierVersion(lockPath);
    if (fd < 0) return 1;
    const std::string before = readFile(cachePath);
    cReading.post();
    if (!cGo.wait()) return 2;
    const fs::path scratch = dir / "scratch";
    fs::create_directory(scratch);
    writeFile(scratch / "pcache", before);
    // (Marks of its own: earlier versions take no lock of the user's marks.)
    PinCache(scratch.string(), (scratch / "marks").string()).save("C", "pin-C");
    fs::copy_file(scratch / "pcache", dir / "pcache.new");
    fs::rename(dir / "pcache.new", cachePath);
    fs::remove_all(scratch);
    return 0;
  });
  ASSERT_TRUE(cReading.wait());

  aGo.post();
  untilWaitingOrPosted(a, none, newFile);
  cGo.post();
  for (pid_t child : {a, b, c}) expectExit(child);
  PinCache cache = makeCache();
  for (const char* serial : {"A", "B", "C"})
    EXPECT_EQ(cache.load(serial).value_or("lost"), std::string("pin-") + serial) << serial;
}

// A temporary file that a crashed call left, or anything else under its
// name, goes with the next write and is never written through.
TEST_F(PinCacheTest, LeftTemporaryGoesWithTheNextWrite) {
  const fs::path temp = dir / "pcache.tmp";
  const fs::path victim = dir / "victim";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"left by a crashed call", [&] { writeFile(temp, "scrambled PINs"); }},
      {"a link", [&] { fs::create_symlink(victim, temp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinCache cache = makeCache();
    writeFile(victim, "precious");
    c.plant();
    cache.save("0001", "1234");
    EXPECT_EQ(readFile(victim), "precious");
    fs::remove(victim);
    EXPECT_EQ(entries(dir), kCacheFiles);
    EXPECT_EQ(cache.load("0001").value_or("?"), "1234");
  }
}

// The folder of the lock is the process user's own and closed to others;
// anything else there makes the calls fail, and the cache is not built.
TEST_F(PinCacheTest, ForeignLockFolderIsRefused) {
  const fs::path lockFolder = dir / "pcache.d";
  const fs::path elsewhere = dir / "elsewhere";
  const struct {
    const char* name;
    std::function<bool()> plant;  // false: cannot be set up here
  } cases[] = {
      {"link to a private folder",
       [&] {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_symlink(elsewhere, lockFolder);
         return true;
       }},
      {"folder open to others",
       [&] {
         fs::create_directory(lockFolder);
         return ::chmod(lockFolder.c_str(), 0711) == 0;
       }},
      {"other user's folder",
       [&] {
         fs::create_directory(lockFolder);
         return ::chmod(lockFolder.c_str(), 0700) == 0 && ::geteuid() == 0 &&
                ::chown(lockFolder.c_str(), 4242, 4242) == 0;
       }},
      {"file",
       [&] {
         writeFile(lockFolder, "");
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinCache cache = makeCache();
    cache.save("0001", "1234");
    std::error_code ignored;
    fs::remove_all(lockFolder, ignored);
    fs::remove_all(elsewhere, ignored);
    if (!c.plant()) continue;
    EXPECT_THROW(cache.save("0002", "5678"), CannotSavePinInCacheException);
    EXPECT_THROW(cache.load("0001"), CannotSavePinInCacheException);
    EXPECT_THROW(makeCache(), std::system_error);
    fs::remove_all(lockFolder, ignored);
    fs::remove_all(elsewhere, ignored);
    EXPECT_FALSE(makeCache().load("0002"));
  }
}

// The plug-in's folder is moved away during calls, with another folder or
// nothing at its path, and back after: the calls work on the folder they
// locked, touch nothing at the path meanwhile and leave no file behind.
TEST_F(PinCacheTest, FolderMovedAwayAndBackLosesNothing) {
  const fs::path away = dir.string() + ".away";
  const struct {
    const char* name;
    bool otherFolder;  // else nothing at the path
    bool midCall;      // between a call's read and its write, else before the calls
  } cases[] = {
      {"nothing at the path", false, false},
      {"another folder at the path", true, false},
      {"another folder at the path, mid-call", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    PinCache cache = makeCache();
    cache.save("B", "pin-B");
    cache.save("C", "pin-C");
    auto moveAway = [&] {
      fs::rename(dir, away);
      if (!c.otherFolder) return;
      fs::create_directory(dir);
      writeFile(cachePath, "another folder's");
    };
    {
      std::lock_guard<PinCacheBase> hold(cache);
      if (!c.midCall) moveAway();
      bool first = true;
      cache.update([&](std::map<std::string, std::string>& pins) {
        if (c.midCall && first) moveAway();
        first = false;
        pins["A"] = "pin-A";
        return true;
      });
      EXPECT_TRUE(cache.remove("B"));
      EXPECT_EQ(cache.load("C").value_or("lost"), "pin-C");
      EXPECT_EQ(entries(away), kCacheFiles);
      if (c.otherFolder) {
        EXPECT_EQ(entries(dir), std::vector<std::string>{"pcache"});
        EXPECT_EQ(readFile(cachePath), "another folder's");
        fs::remove_all(dir);
      }
      ASSERT_FALSE(fs::exists(dir));
      fs::rename(away, dir);
    }
    PinCache reader = makeCache();
    EXPECT_EQ(reader.load("A").value_or("lost"), "pin-A");
    EXPECT_FALSE(reader.load("B"));
    EXPECT_EQ(reader.load("C").value_or("lost"), "pin-C");
    EXPECT_EQ(entries(dir), kCacheFiles);
  }
}

// A call that waits for the lock while the folder is moved away is refused
// once it has the lock: the folder it locked is no longer the one its path
// names, and neither folder changes.
TEST_F(PinCacheTest, FolderMovedWhileWaitingIsRefused) {
  const fs::path away = dir.string() + ".away";
  for (bool otherFolder : {true, false}) {
    SCOPED_TRACE(otherFolder ? "another folder at the path" : "nothing at the path");
    fs::remove_all(dir);
    fs::create_directory(dir);
    makeCache().save("0001", "1234");
    const std::string before = readFile(cachePath);
    Pipe events, go;
    const pid_t holder = spawn([&] {
      NamedMutex mutex(dir.string(), "pcache.lock");
      mutex.lock();
      events.post('H');
      return go.wait() ? 0 : 1;
    });
    ASSERT_EQ(events.next(), 'H');
    const pid_t waiter = spawn([&] {
      PinCache cache = makeCache();
      try {
        cache.save("0002", "5678");
      } catch (const CannotSavePinInCacheException&) {
        events.post('F');
        return 0;
      }
      events.post('S');
      return 1;
    });
    untilWaitingOrPosted(waiter, events);
    ASSERT_FALSE(events.readable()) << "the waiter did not wait";
    fs::rename(dir, away);
    if (otherFolder) fs::create_directory(dir);
    go.post();
    EXPECT_EQ(events.next(), 'F');
    expectExit(holder);
    expectExit(waiter);
    if (otherFolder) {
      EXPECT_TRUE(fs::is_empty(dir));
      fs::remove(dir);
    }
    fs::rename(away, dir);
    EXPECT_EQ(readFile(cachePath), before);
    EXPECT_EQ(entries(dir), kCacheFiles);
  }
}

// Another local user can read neither the cache, the lock's folder nor the
// marks, nor lock that folder. It can lock the plug-in's folder, which is
// open to all: no call of the owner's waits for it.
TEST_F(PinCacheTest, AnotherUserCanNeitherReadNorStall) {
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // a plug-in's folder under the usual umask
  makeCache().save("0001", "secret");
  // Without root a process of this user plays the other one's lock.
  const bool otherUser = ::geteuid() == 0;
  Pipe events, go;
  const pid_t other = spawn([&] {
    if (otherUser) {
      if (!becomeNobody()) return 1;
      for (const fs::path& path : {dir / "pcache", dir / "pcache.lock", dir / "pcache.d",
                                   fs::path(PinMarks::userFolder())}) {
        if (::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return 2;
      }
      const int reference = ::open((dir / "pcache.d").c_str(), O_PATH | O_CLOEXEC);
      if (reference >= 0 && ::flock(reference, LOCK_EX | LOCK_NB) == 0) return 3;
    }
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::flock(folder, LOCK_EX) != 0) return 4;
    events.post('H');
    return go.wait() ? 0 : 5;
  });
  ASSERT_EQ(events.next(), 'H');

  // The owner: two caches, as two pages. 10 + the call's index for a call
  // that did not work.
  const pid_t owner = spawn([&] {
    PinCache first(dir.string());
    PinCache later(dir.string());
    int index = 10;
    for (PinCache* cache : {&first, &later}) {
      const std::function<bool()> calls[] = {
          [&] { return cache->load("0001").value_or("?") == "secret"; },
          [&] {
            cache->save("0002", "1234");
            return cache->load("0002").value_or("?") == "1234";
          },
          [&] { return cache->remove("0002"); },
          [&] {
            std::lock_guard<PinCacheBase> hold(*cache);
            return true;
          },
      };
      for (const auto& call : calls) {
        if (refusal([&] {
              if (!call()) throw std::logic_error("wrong result");
            }) != "accepted")
          return index;
        ++index;
      }
    }
    return 0;
  });
  expectExit(owner);
  go.post();
  expectExit(other);
  EXPECT_EQ(makeCache().load("0001").value_or("?"), "secret");
}

// Any local user can open the plug-in folder: a page that holds the cache
// holds its lock on its own files only, never on that folder.
TEST_F(PinCacheTest, HoldLocksNothingAnotherUserCanOpen) {
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  makeCache().save("0001", "1234");
  struct stat folder = {};
  ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
  Pipe events, go;
  const pid_t owner = spawn([&] {
    PinCache cache(dir.string());
    std::lock_guard<PinCacheBase> hold(cache);
    if (cache.load("0001").value_or("?") != "1234") return 1;
    events.post('H');
    return go.wait() ? 0 : 2;
  });
  ASSERT_EQ(events.next(), 'H');
  const bool onTheFolder = holdsLock(owner, folder.st_ino);
  const bool onItsOwn = holdsLock(owner);  // the hold shows where it is
  go.post();
  expectExit(owner);
  EXPECT_FALSE(onTheFolder);
  EXPECT_TRUE(onItsOwn);
}

// A plug-in folder locked by anyone (any local user can open it) is neither
// waited for nor locked: processes started together each go on at once,
// and their holds of the cache still exclude each other.
TEST_F(PinCacheTest, LockedFolderIsNeverWaitedFor) {
  makeCache().save("0001", "1234");
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  Pipe events, go;
  std::vector<pid_t> starters;
  for (char name : {'A', 'B'}) {
    starters.push_back(spawn([&, name] {
      ::close(folder);
      PinCache cache(dir.string());
      try {
        std::lock_guard<PinCacheBase> hold(cache);
        cache.save(std::string(1, name), "5678");
        events.post(name);
        return go.wait() ? 0 : 1;
      } catch (const std::exception&) {
        events.post('F');
        return 2;
      }
    }));
  }
  // One holds the cache while the folder stays locked; the other waits for it.
  const char first = events.next();
  ASSERT_TRUE(first == 'A' || first == 'B') << first;
  go.post();
  const char second = events.next();
  EXPECT_EQ(second, first == 'A' ? 'B' : 'A');
  go.post();
  for (pid_t starter : starters) expectExit(starter);
  ::close(folder);
  EXPECT_EQ(makeCache().load("A").value_or("?"), "5678");
  EXPECT_EQ(makeCache().load("B").value_or("?"), "5678");
}

// A plug-in folder that anyone but its owner may write to, or one of
// another user, keeps no PIN: no cache is built there, and one built before
// refuses its calls with the cache's error and leaves the file alone.
TEST_F(PinCacheTest, FolderOthersMayWriteToKeepsNoPin) {
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;  // -1: this user
  } cases[] = {
      {"group may write", 0770, static_cast<uid_t>(-1)},
      {"others may write", 0703, static_cast<uid_t>(-1)},
      {"all may write, sticky", 01777, static_cast<uid_t>(-1)},
      {"another user's", 0755, 65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": needs root to give the folder away\n";
      continue;
    }
    PinCache cache = makeCache();
    cache.save("0001", "1234");
    const std::string before = readFile(cachePath);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    EXPECT_THROW(makeCache(), std::system_error);
    EXPECT_EQ(refusal([&] { cache.save("0002", "5678"); }), kCacheError);
    EXPECT_EQ(refusal([&] { cache.load("0001"); }), kCacheError);
    EXPECT_EQ(refusal([&] { cache.remove("0001"); }), kCacheError);
    EXPECT_EQ(readFile(cachePath), before);
    ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(cache.load("0001").value_or("?"), "1234");
  }
}

// Another user in the folder's group, which may write there, keeps a cache
// file aside and puts it back after the owner's change, and blocks the
// temporary file's name: the owner's calls are refused, not misled.
TEST_F(PinCacheTest, AnotherUserWhoMayWriteToTheFolderMisleadsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  PinCache cache = makeCache();
  cache.save("0001", "old");
  ASSERT_EQ(::chown(dir.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  const auto asOther = [&](const std::function<bool()>& act) {
    expectExit(spawn([&] { return becomeNobody() && act() ? 0 : 1; }));
  };
  asOther([&] { return ::rename(cachePath.c_str(), (dir / "kept").c_str()) == 0; });
  EXPECT_EQ(refusal([&] { cache.save("0001", "new"); }), kCacheError);
  asOther([&] {
    return ::rename((dir / "kept").c_str(), cachePath.c_str()) == 0 &&
           ::mkdir((dir / "pcache.tmp").c_str(), 0755) == 0;
  });
  EXPECT_EQ(refusal([&] { cache.load("0001"); }), kCacheError);
  EXPECT_EQ(refusal([&] { cache.remove("0001"); }), kCacheError);
  EXPECT_THROW(makeCache(), std::system_error);
}

TEST(EmptyPinCacheTest, KeepsNothing) {
  EmptyPinCache cache;
  for (const char* serial : {"0001", ""}) {
    try {
      cache.save(serial, "1234");
      ADD_FAILURE() << "save did not throw";
    } catch (const CannotSavePinInCacheException& e) {
      EXPECT_EQ(e.errorCode(), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
    }
    EXPECT_FALSE(cache.load(serial));
    EXPECT_FALSE(cache.remove(serial));
    EXPECT_FALSE(cache.removeIfHolds(serial, "1234"));
    std::lock_guard<PinCacheBase> hold(cache);
  }
}

}  // namespace
