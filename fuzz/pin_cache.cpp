// The PIN cache file beside the plug-in: any bytes another process, a full
// disk or a user left there. A file that reads keeps working for save and
// load.
#include <cstdlib>
#include <exception>
#include <string>

#include "core/PinCache.h"
#include "testsupport/TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static testsupport::TempDir folder;
  static PinCache cache(folder.path(), folder.path() + "/marks");
  folder.write("pcache", std::string(reinterpret_cast<const char*>(data), size));
  try {
    cache.load("0123456789");
  } catch (const std::exception&) {
    return 0;
  }
  try {
    cache.save("fuzz-serial", "12345678");
  } catch (const std::exception&) {
    return 0;
  }
  if (cache.load("fuzz-serial") != std::string("12345678")) std::abort();
  return 0;
}
