// Hex texts written by the tests' own code, never the plug-in's: the fields
// stock_check reads and writes, one side in each process (plain lower-case
// hex, "-" for none), and the pairs joined by ":" that pages read hashes and
// fingerprints in.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace testsupport {

inline std::string colonHex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) text += ':';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

inline std::string hexField(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  if (bytes.empty()) return "-";
  std::string text;
  text.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Throws std::runtime_error for a field that is not hex.
inline std::string bytesOfHexField(const std::string& text) {
  if (text == "-") return std::string();
  const auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::runtime_error("not a hex field");
  };
  if (text.size() % 2 != 0) throw std::runtime_error("odd hex");
  std::string bytes(text.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return bytes;
}

}  // namespace testsupport
