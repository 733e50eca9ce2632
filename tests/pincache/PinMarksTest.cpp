// The user's PIN change marks and the mark each cache entry was saved under.
#include "PinCacheTestSupport.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <boost/exception/get_error_info.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Exception.h"

using namespace pincachetest;

namespace {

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

// A marks folder another user could change or lock is refused, and so is
// every cache over it.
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

}  // namespace
