// Base64 text from a page: data to sign or hash, CMS texts, certificates,
// extension values.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> bytes;
  try {
    bytes = Base64::decode<std::vector<unsigned char>>(text);
  } catch (const Base64DecodeException&) {
    return 0;
  }
  // The bytes decoded, written again, decode to the same bytes.
  if (Base64::decode<std::vector<unsigned char>>(fuzz::base64(bytes)) != bytes) std::abort();
  // Counted and read in place, they are the same bytes too.
  if (Base64::decodedSize(text) != bytes.size()) std::abort();
  if (!bytes.empty()) {
    const std::size_t from = data[0] % bytes.size();
    const std::size_t count = (bytes.size() - from) / 2 + 1;
    std::vector<unsigned char> part(count);
    Base64Cursor cursor(text);
    cursor.skip(from);
    cursor.read(part.data(), count);
    if (!std::equal(part.begin(), part.end(), bytes.begin() + static_cast<long>(from)))
      std::abort();
  }
  return 0;
}
