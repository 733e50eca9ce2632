// Processes and threads sharing one cache: the hold, the locks, folders moved
// or opened to others, and other local users.
#include "PinCacheTestSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "testsupport/Command.h"

using namespace pincachetest;
using testsupport::spawn;

namespace {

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

TEST_F(PinCacheTest, ForeignLockFileFailsConstruction) {
  const fs::path victim = dir / "victim";
  writeFile(victim, "precious");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  fs::create_symlink(victim, dir / "pcache.lock");
  EXPECT_THROW(makeCache(), std::system_error);
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(permissions(victim), 0644u);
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

}  // namespace
