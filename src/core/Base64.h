// Base64 input text: standard alphabet with "=" padding, possibly broken into
// lines.
#pragma once

#include <cstddef>
#include <string>

#include "core/Exception.h"

namespace base64_detail {
inline int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace base64_detail

class Base64 {
 public:
  // The text decodes whole or not at all: line breaks (LF or CRLF) are
  // skipped, every other character counts, groups are complete (padded) and
  // nothing follows the padding. Empty text is no bytes. Refused input:
  // Base64DecodeException.
  template <typename Container>
  static Container decode(const std::string& text) {
    typedef typename Container::value_type Byte;
    const std::size_t n = text.size();
    Container result;
    result.resize(n / 4 * 3);
    std::size_t used = 0;
    unsigned group = 0;
    int filled = 0;
    int padding = 0;
    bool ended = false;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[i];
      if (c == '\n' || (c == '\r' && i + 1 < n && text[i + 1] == '\n')) {
        continue;
      }
      if (ended) {
        throw Base64DecodeException();
      }
      int value = 0;
      if (c == '=') {
        // Only the last one or two places of a group are padding.
        if (filled < 2) {
          throw Base64DecodeException();
        }
        ++padding;
      } else {
        value = base64_detail::digitValue(c);
        if (value < 0 || padding > 0) {
          throw Base64DecodeException();
        }
      }
      group = (group << 6) | static_cast<unsigned>(value);
      if (++filled < 4) {
        continue;
      }
      const int bytes = 3 - padding;
      for (int k = 0; k < bytes; ++k) {
        result[used++] = static_cast<Byte>((group >> (16 - 8 * k)) & 0xff);
      }
      ended = padding > 0;
      group = 0;
      filled = 0;
    }
    // An unpadded tail would be cut: refused rather than guessed.
    if (filled != 0) {
      throw Base64DecodeException();
    }
    result.resize(used);
    return result;
  }
};
