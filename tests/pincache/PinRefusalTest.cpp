// The record of PINs refused at logins no page typed, shared by every cache
// of the user.
#include "PinCacheTestSupport.h"

#include <mutex>
#include <string>

#include <gtest/gtest.h>

using namespace pincachetest;

namespace {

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
