// Hex text from a page: key ids, hashes, public keys, certificate handles.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Certificate.h"
#include "core/Exception.h"
#include "core/Hex.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> bytes;
  try {
    bytes = fromHex<std::vector<unsigned char>>(text);
  } catch (const BadParamsException&) {
    return 0;
  }
  // What was read writes back as the same text, in lower case.
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (toHex(bytes.begin(), bytes.end()) != lower) std::abort();
  try {
    const Certificate::HandleType handle = Certificate::parseHandle(text);
    if (bytes.size() != handle.size()) std::abort();
  } catch (const BadParamsException&) {
    if (bytes.size() == 20) std::abort();
  }
  return 0;
}
