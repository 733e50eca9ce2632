// The record of PINs refused at logins no page typed, shared by every cache
// of the user.
#include "PinCacheTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "core/PinCacheInternal.h"
#include "testsupport/FullDisk.h"
#include "testsupport/PinCaches.h"

using namespace pincachetest;

namespace {

// The refusal steps, each inside the cache's hold, as the devices call them.
void note(PinCacheBase& cache, const std::string& serial, const std::string& pin) {
  std::lock_guard<PinCacheBase> hold(cache);
  cache.noteRefusedPin(serial, pin);
}

bool refused(PinCacheBase& cache, const std::string& serial, const std::string& pin) {
  std::lock_guard<PinCacheBase> hold(cache);
  return cache.wasPinRefused(serial, pin);
}

bool recordable(PinCacheBase& cache, const std::string& serial) {
  std::lock_guard<PinCacheBase> hold(cache);
  return cache.canRecordRefusal(serial);
}

fs::path marksFolder() { return PinMarks::userFolder(); }
// "0001" in hex, as the files name it.
const std::string kSerial = "0001";
const fs::path kMarkName = "mark.30303031";
const fs::path kRecordName = "refused.30303031";
constexpr std::uintmax_t kRecordSize = 9 * 65;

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

}  // namespace

namespace {

// This process keeps its own refusals, by serial number and PIN, whether or
// not the mark can be read when it notes or checks them.
TEST_F(PinCacheTest, RefusalsInMemoryHoldWithoutTheMark) {
  const struct {
    const char* name;
    bool markWhenNoted;
    bool markWhenChecked;
    const char* checkedSerial;
    bool refusedThen;
  } cases[] = {
      {"mark read both times", true, true, "0001", true},
      {"mark unreadable when checked", true, false, "0001", true},
      {"mark unreadable when noted", false, true, "0001", true},
      {"mark unreadable both times", false, false, "0001", true},
      {"another token with the same PIN", true, true, "0002", false},
      {"another token, mark unreadable", false, false, "0002", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinCache cache = makeCache();
    const std::string pin = std::string("pin of ") + c.name;
    const std::string mark = cache.changeMark("0001");
    cache.changeMark("0002");
    // Far too large: the mark is named as failing, never read.
    const auto markReadable = [&](bool readable) {
      for (const char* file : {"mark.30303031", "mark.30303032"})
        writeFile(marksFolder() / file, readable ? mark : std::string(2 << 20, 'm'));
    };
    markReadable(c.markWhenNoted);
    note(cache, "0001", pin);
    markReadable(c.markWhenChecked);
    EXPECT_EQ(refused(cache, c.checkedSerial, pin), c.refusedThen);
    markReadable(true);
    {
      std::lock_guard<PinCacheBase> hold(cache);
      cache.notePinTaken("0001", pin);
    }
    EXPECT_FALSE(refused(cache, "0001", pin));
  }
}

// Lack of memory in any refusal step ends the call; it is never taken for a
// mark or a record that cannot be had.
TEST(PinCacheMemory, RunningOutInARefusalStepEndsIt) {
  class Starved : public testsupport::MemoryPinCache {
   public:
    std::string changeMark(const std::string& serial) override {
      if (step == 0) throw std::bad_alloc();
      return MemoryPinCache::changeMark(serial);
    }
    int step = -1;

   protected:
    void recordRefusal(const std::string&, const std::string&, const std::string&) override {
      if (step == 1) throw std::bad_alloc();
    }
    bool refusalRecorded(const std::string&, const std::string&, const std::string&) override {
      if (step == 2) throw std::bad_alloc();
      return false;
    }
    void dropRefusal(const std::string&, const std::string&, const std::string&) override {
      if (step == 3) throw std::bad_alloc();
    }
  };
  const struct {
    int step;
    bool inNote, inCheck, inTaken;
  } cases[] = {
      {0, true, true, true},    // the mark
      {1, true, false, false},  // the record written
      {2, false, true, false},  // the record read
      {3, false, false, true},  // the record dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Starved cache;
    cache.marks["0001"] = "mark";
    cache.step = c.step;
    std::lock_guard<PinCacheBase> hold(cache);
    const auto ran = [](const std::function<void()>& call) {
      try {
        call();
      } catch (const std::bad_alloc&) {
        return true;
      }
      return false;
    };
    EXPECT_EQ(ran([&] { cache.noteRefusedPin("0001", "1234"); }), c.inNote);
    EXPECT_EQ(ran([&] { cache.wasPinRefused("0001", "4321"); }), c.inCheck);
    EXPECT_EQ(ran([&] { cache.notePinTaken("0001", "1234"); }), c.inTaken);
  }
}

// Refusals under one mark (PIN changes where no mark shows, one after
// another) are never dropped while any may still match a PIN some process
// knows: the record keeps its size, and when it has no room left the mark
// moves, so that no PIN known under the old mark is tried anywhere.
TEST_F(PinCacheTest, RecordDropsNoRefusalThatMayStillMatch) {
  const fs::path otherFolder = dir / "other";
  fs::create_directory(otherFolder);
  PinCache here = makeCache();
  PinCache there(otherFolder.string());
  std::vector<std::string> marks;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    marks.push_back(here.changeMark(kSerial));
    note(here, kSerial, "pin" + std::to_string(i));
    EXPECT_EQ(fs::file_size(marksFolder() / kRecordName), kRecordSize);
    // Every PIN refused so far is refused elsewhere, or its mark has gone.
    for (int j = 0; j <= i; ++j) {
      EXPECT_TRUE(refused(there, kSerial, "pin" + std::to_string(j)) ||
                  there.changeMark(kSerial) != marks[j])
          << j;
    }
    EXPECT_FALSE(refused(there, kSerial, "pin" + std::to_string(i + 1)));
  }
  // Eight fit under one mark: the ninth moved it.
  EXPECT_EQ(marks[8], marks[0]);
  EXPECT_NE(marks[9], marks[0]);
  EXPECT_EQ(marks[17], marks[9]);
  EXPECT_NE(marks[18], marks[9]);
}

// The home disk full: the record made with the mark takes the refusal in
// place; without one (the mark of an earlier version) or with it full, the
// mark moves in place. Only when the mark itself cannot be rewritten is a
// refusal beyond reach, and then no login no page typed may be made.
TEST_F(PinCacheTest, FullHomeDiskStillStopsTheRefusedPin) {
  const fs::path otherFolder = dir / "other";
  fs::create_directory(otherFolder);
  const struct {
    const char* name;
    std::function<void(PinCache&)> before;  // on the disk with room
    bool markMoves;
    bool recordableAfter;
  } cases[] = {
      {"record made with the mark", [](PinCache&) {}, false, true},
      {"no record", [](PinCache&) { fs::remove(marksFolder() / kRecordName); }, true, true},
      {"record full",
       [](PinCache& cache) {
         for (int i = 0; i < 8; ++i) note(cache, kSerial, "filler" + std::to_string(i));
       },
       true, true},
      {"a folder in the record's place",
       [](PinCache&) {
         fs::remove(marksFolder() / kRecordName);
         fs::create_directory(marksFolder() / kRecordName);
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(marksFolder() / kRecordName, ignored);
    fs::remove(marksFolder() / kMarkName, ignored);
    PinCache here = makeCache();
    PinCache there(otherFolder.string());
    here.newChangeMark(kSerial);
    c.before(here);
    const std::string mark = here.changeMark(kSerial);
    {
      testsupport::FullDisk full({marksFolder().string()});
      EXPECT_TRUE(recordable(here, kSerial));
      note(here, kSerial, "stale");
      EXPECT_EQ(there.changeMark(kSerial) != mark, c.markMoves);
      EXPECT_TRUE(refused(there, kSerial, "stale") || there.changeMark(kSerial) != mark);
      EXPECT_FALSE(refused(there, kSerial, "good"));
      EXPECT_EQ(recordable(there, kSerial), c.recordableAfter);
      // A page's good login ends the refusal, in place.
      std::lock_guard<PinCacheBase> hold(there);
      there.notePinTaken(kSerial, "stale");
    }
    EXPECT_FALSE(refused(there, kSerial, "stale") && there.changeMark(kSerial) == mark);
  }

  // No mark yet, and no room to make one: nothing could be recorded.
  fs::remove_all(marksFolder() / kRecordName);
  fs::remove(marksFolder() / kMarkName);
  PinCache cache = makeCache();
  testsupport::FullDisk full({marksFolder().string()});
  EXPECT_FALSE(recordable(cache, kSerial));
  EXPECT_THROW(cache.changeMark(kSerial), CannotSavePinInCacheException);
}

// Anything in the record's place, or in its temporary file's, is replaced
// when a refusal is recorded (a folder only when it is empty; else the mark
// moves), so that no refusal goes unrecorded.
TEST_F(PinCacheTest, AnythingInTheRecordsPlaceIsReplaced) {
  const fs::path otherFolder = dir / "other";
  fs::create_directory(otherFolder);
  const fs::path record = marksFolder() / kRecordName;
  const fs::path temp = marksFolder() / "refused.30303031.tmp";
  const fs::path victim = dir / "victim";
  const struct {
    const char* name;
    std::function<void()> plant;
    bool replaced;  // else the mark moved
  } cases[] = {
      {"an empty folder", [&] { fs::create_directory(record); }, true},
      {"a folder holding a file",
       [&] {
         fs::create_directory(record);
         writeFile(record / "kept", "the user's");
       },
       false},
      {"an empty folder at the temporary name", [&] { fs::create_directory(temp); }, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, true},
      {"a link", [&] { fs::create_symlink(victim, record); }, true},
      {"a file of another size", [&] { writeFile(record, "short\n"); }, true},
      {"random bytes of its size", [&] { writeFile(record, std::string(kRecordSize, 'x')); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(record, ignored);
    fs::remove_all(temp, ignored);
    writeFile(victim, "precious");
    PinCache here = makeCache();
    PinCache there(otherFolder.string());
    const std::string mark = here.newChangeMark(kSerial);
    fs::remove_all(record, ignored);
    c.plant();
    note(here, kSerial, "stale");
    EXPECT_EQ(there.changeMark(kSerial) == mark, c.replaced);
    EXPECT_TRUE(refused(there, kSerial, "stale") || there.changeMark(kSerial) != mark);
    EXPECT_EQ(readFile(victim), "precious");
    if (c.replaced) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
      EXPECT_EQ(fs::file_size(record), kRecordSize);
      EXPECT_EQ(permissions(record), 0600u);
    }
  }
}

// The record file of an earlier version (a line per record, no tag, up to
// eight) keeps its refusals when this version writes the record anew; with
// eight in it, the next refusal moves the mark instead of dropping one.
TEST_F(PinCacheTest, EarlierVersionsRecordKeepsItsRefusals) {
  const fs::path otherFolder = dir / "other";
  fs::create_directory(otherFolder);
  for (int earlier : {2, 8}) {
    SCOPED_TRACE(earlier);
    PinCache here = makeCache();
    PinCache there(otherFolder.string());
    const std::string mark = here.newChangeMark(kSerial);
    std::string file;
    for (int i = 0; i < earlier; ++i)
      file += PinCacheInternal::keyedRecord(mark, "refused:", kSerial, "old" + std::to_string(i)) +
              '\n';
    writeFile(marksFolder() / kRecordName, file);
    note(here, kSerial, "new");
    EXPECT_EQ(there.changeMark(kSerial) != mark, earlier == 8);
    for (const std::string pin : {"old0", "old1", "new"}) {
      EXPECT_TRUE(refused(there, kSerial, pin) || there.changeMark(kSerial) != mark) << pin;
    }
    EXPECT_FALSE(refused(there, kSerial, "other"));
  }
}

}  // namespace
