// The cache file: its form, a damaged or foreign file, what its errors say, and
// the stand-in that keeps nothing.
#include "PinCacheTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "core/Exception.h"
#include "testsupport/Command.h"

using namespace pincachetest;
using testsupport::spawn;

namespace {

// Runs the call, which must throw E, and hands the exception to check.
template <typename E, typename Check>
void expectThrown(const std::function<void()>& call, Check check) {
  // Exceptions of any other type are not caught and escape the helper, which fails the test. When
  // call returns normally the helper records a failure and check is not run.
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    check(e);
  }
}

TEST_F(PinCacheTest, NewCacheIsAnEmptyPrivateFile) {
  // With a zero umask the modes seen are exactly those the cache sets, not narrowed by the process
  // mask; the old mask is restored after the block.
  mode_t old = ::umask(0);
  {
    // Making the cache creates the file, its lock file and the pcache.d folder. The folder gets
    // 0700 because it must be searchable.
    PinCache cache = makeCache();
    EXPECT_TRUE(fs::is_regular_file(cachePath));
    EXPECT_EQ(fs::file_size(cachePath), 0u);
    EXPECT_EQ(permissions(cachePath), 0600u);
    EXPECT_EQ(permissions(dir / "pcache.lock"), 0600u);
    EXPECT_EQ(permissions(dir / "pcache.d"), 0700u);
    EXPECT_FALSE(cache.load("0001"));
    cache.save("0001", "1234");
    // A save rewrites the file, and the rewrite must still end up owner-only.
    EXPECT_EQ(permissions(cachePath), 0600u);
  }
  ::umask(old);
}

// An existing cache file that others can read is narrowed to 0600 when the cache opens it, with
// its contents left intact and its PIN still loadable.
TEST_F(PinCacheTest, ExistingFileIsKeptButMadePrivate) {
  {
    PinCache writer = makeCache();
    writer.save("0001", "1234");
  }
  std::string before = readFile(cachePath);
  // 0644 makes the file readable by group and others before the cache opens it again.
  ASSERT_EQ(::chmod(cachePath.c_str(), 0644), 0);
  PinCache cache = makeCache();
  EXPECT_EQ(permissions(cachePath), 0600u);
  EXPECT_EQ(readFile(cachePath), before);
  EXPECT_EQ(cache.load("0001").value_or("?"), "1234");
}

// Steps run in order against one file, each depending on those before it.
TEST_F(PinCacheTest, SaveLoadReplaceRemove) {
  enum Op { Save, Load, Remove, RemoveIfHolds };
  struct Step {
    Op op;
    const char* serial;
    const char* pin;  // saved, expected from load (nullptr: nothing), or the one held
    bool removed;     // expected from remove
  };
  // The Remove and RemoveIfHolds rows expect true only when an entry was actually dropped. A
  // second try returns false.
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
    // The step index in the trace names the failing row.
    SCOPED_TRACE(index++);
    switch (step.op) {
      case Save: writer.save(step.serial, step.pin); break;
      case Load: {
        auto pin = reader.load(step.serial);
        // A null pin in a Load row means no entry is expected.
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
        // Only an exact match drops the entry: "222", a prefix of "2222", does not, nor does a PIN
        // for an absent serial.
        EXPECT_EQ(writer.removeIfHolds(step.serial, step.pin), step.removed);
        break;
    }
  }
}

// When nothing is removed, the file keeps both its bytes and its inode. Replacing it through a new
// file would change the inode even if the bytes matched.
TEST_F(PinCacheTest, RemovingAnAbsentEntryDoesNotRewrite) {
  PinCache cache = makeCache();
  cache.save("0001", "1234");
  std::string before = readFile(cachePath);
  // Taken after the save, so only the failed removals are measured.
  ino_t inodeBefore = inode(cachePath);
  EXPECT_FALSE(cache.remove("0002"));
  EXPECT_FALSE(cache.removeIfHolds("0001", "4321"));
  EXPECT_EQ(readFile(cachePath), before);
  EXPECT_EQ(inode(cachePath), inodeBefore);
}

TEST_F(PinCacheTest, PinsSurviveScrambleAndArchive) {
  // The explicit length 16 keeps the leading NUL; it mixes control, high, XML-special and quote
  // bytes to test the archive's escaping.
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
  // The plain alphabet run must not be stored as it is, so the scramble must have changed it.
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

// The fixed file is written byte for byte before the cache opens it. Both entries must load to
// these exact PINs, so any change to the archive layout or the scramble fails here.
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
  // Only the version number changes; the entries stay readable in form.
  replaceOnce(file, "<kVersion>1</kVersion>", "<kVersion>2</kVersion>");
  writeFile(cachePath, file);

  PinCache cache = makeCache();
  // Reads, writes and removals each meet the version check.
  const std::function<void()> calls[] = {
      [&] { cache.load("0001"); },
      [&] { cache.save("0002", "5678"); },
      [&] { cache.remove("0001"); },
  };
  for (const auto& call : calls) {
    expectThrown<InternalErrorException>(call, [](const InternalErrorException& e) {
      // The refusal is an internal error with its own code and comment, not the cache's usual save
      // error.
      EXPECT_EQ(e.errorCode(), QX_PC_INTERNAL_ERROR);
      const std::string* comment = boost::get_error_info<tag_comment>(e);
      ASSERT_NE(comment, nullptr);
      EXPECT_EQ(*comment, "Unsupported version of cache file");
    });
    // Checked after each call, so not even a save replaces a file of an unknown version.
    EXPECT_EQ(readFile(cachePath), file);
  }
}

// Content no version could read holds no PIN: it is read as an empty cache
// and left alone, and the next write replaces it.
TEST_F(PinCacheTest, UnreadableContentIsEmptyAndReplacedByTheNextWrite) {
  // Plain text and an archive cut off inside the map: neither can be parsed as any version.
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
    // The save replaces the unreadable file with a cache holding just the new entry.
    cache.save("0001", "1");
    EXPECT_EQ(parsePinCacheFile(readFile(cachePath)),
              (std::map<std::string, std::string>{{"0001", "1"}}));
  }
}

// An entry whose serial is empty is skipped on load and left out when the file is next written,
// and saving under an empty serial is refused with BadParamsException.
TEST_F(PinCacheTest, EntryWithEmptySerialIsSkipped) {
  {
    PinCache writer = makeCache();
    writer.save("X", "1234");
    writer.save("Y", "5678");
  }
  std::string file = readFile(cachePath);
  // Only the first serial is emptied; Y stays intact.
  replaceOnce(file, "<first>X</first>", "<first></first>");
  writeFile(cachePath, file);

  PinCache cache = makeCache();
  EXPECT_FALSE(cache.load(""));
  EXPECT_EQ(cache.load("Y").value_or("?"), "5678");
  cache.save("Z", "0000");
  // The save of Z rewrote the file without the skipped entry.
  EXPECT_EQ(readFile(cachePath).find("<first></first>"), std::string::npos);
  EXPECT_THROW(cache.save("", "1234"), BadParamsException);
  // The refused save changed nothing that was stored.
  EXPECT_EQ(cache.load("Y").value_or("?"), "5678");
}

// A child process saves under a 64-byte file-size limit. With SIGXFSZ ignored, an oversized write
// fails with an error instead of killing the child. Its exit code reports the result: 0 when the
// save threw CannotSavePinInCacheException, 1 when the limit could not be set, 2 when the save
// succeeded.
TEST_F(PinCacheTest, FailedRewriteLeavesOldFile) {
  {
    PinCache writer = makeCache();
    writer.save("0001", "1234");
  }
  std::string before = readFile(cachePath);
  // The child may write only a few bytes per file, so the new cache breaks
  // off in the middle.
  pid_t child = spawn([&] {
    // Made before the limit is set, so only the save runs under it.
    PinCache cache = makeCache();
    ::signal(SIGXFSZ, SIG_IGN);
    // Both soft and hard limits are 64 bytes, far below the 500-byte PIN.
    struct rlimit limit = {64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    try {
      cache.save("0002", std::string(500, 'x'));
    } catch (const CannotSavePinInCacheException&) {
      return 0;
    }
    return 2;
  });
  // Anything but exit code 0, or a child that runs past 30 seconds, fails here.
  ASSERT_EQ(waitFor(child, std::chrono::seconds(30)), 0);

  EXPECT_EQ(readFile(cachePath), before);
  // kCacheFiles is the set of names the cache keeps in the folder; any extra entry means the
  // partial new file was left behind.
  EXPECT_EQ(entries(dir), kCacheFiles) << "temporary file left";
  PinCache cache = makeCache();
  EXPECT_EQ(cache.load("0001").value_or("?"), "1234");
  EXPECT_FALSE(cache.load("0002"));
}

// Something else at the cache's path is never read, written or replaced.
TEST_F(PinCacheTest, ForeignFileAtCachePathIsRefused) {
  // victim stands for a file the cache must never touch through a link.
  const fs::path victim = dir / "victim";
  struct Case {
    const char* name;
    // Some setups need rights the test may lack; a false result skips the case.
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
         // Handing the file to another uid needs root, so elsewhere the case is skipped.
         return ::geteuid() == 0 && ::chown(cachePath.c_str(), 4242, 4242) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears the previous case's object, which may be a folder, before the next one is planted.
    fs::remove_all(cachePath, ignored);
    writeFile(victim, "precious");
    if (!c.plant()) continue;
    // Only the operations refuse, each with the cache's save error. The victim file keeps its
    // contents, and the dangling link's target is never created.
    PinCache cache = makeCache();  // the construction itself goes on
    EXPECT_THROW(cache.save("0001", "1234"), CannotSavePinInCacheException);
    EXPECT_THROW(cache.load("0001"), CannotSavePinInCacheException);
    EXPECT_THROW(cache.remove("0001"), CannotSavePinInCacheException);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
}

// Every shape of damaged file is refused before the archive library reads
// it: no terminate, no read past a buffer, no reading of a huge file. It
// holds no PIN and stays as it was until a write replaces it; only a newer
// archive, which a newer build may read, is refused and kept.
TEST_F(PinCacheTest, DamagedFilesHoldNothingAndAreReplaced) {
  {
    // Two entries give a file with several items to damage.
    PinCache writer = makeCache();
    writer.save("0001", "1234");
    writer.save("0002", "5678");
  }
  const std::string good = readFile(cachePath);
  // Replaces the first match in the good file and flags a pattern that is not found, so a case
  // cannot quietly test the unchanged file.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string rootEnd = "</boost_serialization>";
  // Everything before the root end tag: the whole map, but no closing root.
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
  // Each case writes the damaged bytes, then opens a new cache on them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(cachePath, c.content);
    PinCache cache = makeCache();
    // A newer archive version is the one damage that is refused with kCacheError on every call and
    // kept unchanged.
    if (std::string(c.name) == "newer archive") {
      EXPECT_EQ(refusal([&] { cache.load("0001"); }), kCacheError);
      EXPECT_EQ(refusal([&] { cache.save("0003", "1"); }), kCacheError);
      EXPECT_EQ(refusal([&] { cache.remove("0001"); }), kCacheError);
      EXPECT_TRUE(readFile(cachePath) == c.content) << "file changed";
      continue;
    }
    // A damaged file reads as empty and stays as written until something changes it.
    EXPECT_FALSE(cache.load("0001"));
    EXPECT_TRUE(readFile(cachePath) == c.content) << "file changed";
    EXPECT_FALSE(cache.remove("0001"));
    // After the remove, the file parses as an empty cache, so the damaged content is gone.
    EXPECT_TRUE(parsePinCacheFile(readFile(cachePath)).empty());
    // Restores the damage so that the save also starts from it and replaces it with just the new
    // entry.
    writeFile(cachePath, c.content);
    cache.save("0003", "1");
    EXPECT_EQ(parsePinCacheFile(readFile(cachePath)),
              (std::map<std::string, std::string>{{"0003", "1"}}));
  }

  // Cut anywhere, the file is refused, and the bytes alone say so.
  for (std::size_t length = 1; length < good.size(); ++length) {
    // Each prefix of the good file, one byte longer each round, is fed to the parser directly,
    // with no cache involved.
    const std::string part = good.substr(0, length);
    // Only whitespace after the root end tag may go.
    if (part.find(rootEnd) != std::string::npos) break;
    SCOPED_TRACE(length);
    EXPECT_EQ(refusal([&] { parsePinCacheFile(part); }), "");
  }
  // The whole file and a copy ending right at the root end tag both give both entries, so trailing
  // whitespace after the root is optional.
  EXPECT_EQ(parsePinCacheFile(good).size(), 2u);
  EXPECT_EQ(parsePinCacheFile(good.substr(0, good.find(rootEnd) + rootEnd.size())).size(), 2u);
}

// A sparse file of 300 MiB (314572800 bytes) reads as empty without being loaded, and load neither
// truncates nor rewrites it.
TEST_F(PinCacheTest, HugeFileIsNotRead) {
  int fd = ::open(cachePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Sparse: no disk space used.
  ASSERT_EQ(::ftruncate(fd, 300L << 20), 0);  // sparse: no disk space used
  ::close(fd);
  PinCache cache = makeCache();
  EXPECT_FALSE(cache.load("0001"));
  EXPECT_EQ(fs::file_size(cachePath), 300u << 20);
}

// Once the file is deleted, load and remove find nothing and do not recreate it; only a save does,
// again with mode 0600.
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
  // The symlink makes the load and the save fail on the foreign file at the cache path.
  fs::create_symlink(dir / "elsewhere", cachePath);
  PinCache cache = makeCache();
  const std::function<void()> calls[] = {
      [&] { cache.load("0001"); },
      [&] { cache.save("0001", "1"); },
      [&] {
        // The third call swaps the lock file for a folder, so taking the lock fails.
        fs::remove(dir / "pcache.lock");
        fs::create_directory(dir / "pcache.lock");
        cache.load("0001");
      },
  };
  for (const auto& call : calls) {
    expectThrown<CannotSavePinInCacheException>(call, [&](const CannotSavePinInCacheException& e) {
      EXPECT_EQ(e.errorCode(), QX_PC_CANNOT_SAVE_PIN_IN_CACHE);
      EXPECT_STREQ(e.what(), "Cannot save pin in cache");
      const std::string* comment = boost::get_error_info<tag_comment>(e);
      ASSERT_NE(comment, nullptr);
      const std::string text = *comment;
      // The comment must mention the PIN cache but hold no folder path, not even a slash.
      EXPECT_NE(text.find("PIN cache"), std::string::npos) << text;
      EXPECT_EQ(text.find(dir.string()), std::string::npos) << text;
      EXPECT_EQ(text.find('/'), std::string::npos) << text;
    });
  }
}

// A temporary file that a crashed call left, or anything else under its
// name, goes with the next write and is never written through.
TEST_F(PinCacheTest, LeftTemporaryGoesWithTheNextWrite) {
  // A leftover at this name is either a plain file or a link to victim; a save must remove it
  // rather than write into it.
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
    // A fresh cache each round, with victim recreated before the leftover is planted.
    PinCache cache = makeCache();
    writeFile(victim, "precious");
    c.plant();
    cache.save("0001", "1234");
    EXPECT_EQ(readFile(victim), "precious");
    // Removed by the test itself so the folder listing compares only the cache's own files.
    fs::remove(victim);
    EXPECT_EQ(entries(dir), kCacheFiles);
    EXPECT_EQ(cache.load("0001").value_or("?"), "1234");
  }
}

// The cache that keeps nothing throws the cache's save error on every save, with or without a
// serial, finds nothing on load, removes nothing, and can still be locked and unlocked.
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
    // lock_guard locks and unlocks it, so it must stay usable as a lockable object.
    std::lock_guard<PinCacheBase> hold(cache);
  }
}

}  // namespace
