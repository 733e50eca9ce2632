// Base64 input text: standard alphabet with "=" padding, possibly broken into
// lines.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "core/Exception.h"

namespace base64_detail {
constexpr int digitOf(int c) {
  return c >= 'A' && c <= 'Z'   ? c - 'A'
         : c >= 'a' && c <= 'z' ? c - 'a' + 26
         : c >= '0' && c <= '9' ? c - '0' + 52
         : c == '+'             ? 62
         : c == '/'             ? 63
                                : -1;
}
struct Digits {
  signed char value[256];
  constexpr Digits() : value() {
    for (int i = 0; i < 256; ++i) value[i] = static_cast<signed char>(digitOf(i));
  }
};
inline constexpr Digits kDigits{};
inline int digitValue(char c) { return kDigits.value[static_cast<unsigned char>(c)]; }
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
    Container result;
    result.resize(text.size() / 4 * 3);
    std::size_t used = 0;
    scan(text, [&](unsigned group, int bytes) {
      for (int k = 0; k < bytes; ++k) {
        result[used++] = static_cast<Byte>((group >> (16 - 8 * k)) & 0xff);
      }
    });
    result.resize(used);
    return result;
  }

  // The number of bytes `decode` would give, with its checks, keeping none of them.
  static std::size_t decodedSize(const std::string& text) {
    std::size_t used = 0;
    scan(text, [&used](unsigned, int bytes) { used += static_cast<std::size_t>(bytes); });
    return used;
  }

 private:
  // Hands each complete group (24 bits) and its number of bytes to `emit`.
  template <typename Emit>
  static void scan(const std::string& text, Emit&& emit) {
    const std::size_t n = text.size();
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
      emit(group, 3 - padding);
      ended = padding > 0;
      group = 0;
      filled = 0;
    }
    // An unpadded tail would be cut: refused rather than guessed.
    if (filled != 0) {
      throw Base64DecodeException();
    }
  }
};

// Reads the bytes of a text that Base64::decodedSize accepted, in pieces, from
// where the cursor stands: no copy of the whole is made. The text must outlive it.
class Base64Cursor {
 public:
  explicit Base64Cursor(const std::string& text) : m_text(&text) {}

  // The next `length` bytes into `out`; reading past the end throws.
  void read(unsigned char* out, std::size_t length) {
    const std::string& text = *m_text;
    while (length > 0) {
      // Whole groups up to the next line break or the padding.
      if (m_used == 0) {
        std::size_t p = m_pos;
        for (; length >= 3 && p + 4 <= text.size(); p += 4, out += 3, length -= 3) {
          const int a = base64_detail::digitValue(text[p]);
          const int b = base64_detail::digitValue(text[p + 1]);
          const int c = base64_detail::digitValue(text[p + 2]);
          const int d = base64_detail::digitValue(text[p + 3]);
          if ((a | b | c | d) < 0) break;
          const unsigned group = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
          out[0] = static_cast<unsigned char>(group >> 16);
          out[1] = static_cast<unsigned char>(group >> 8);
          out[2] = static_cast<unsigned char>(group);
        }
        m_pos = p;
        if (length == 0) break;
      }
      std::size_t next = m_pos;
      unsigned group = 0;
      const int bytes = groupAt(&next, &group);
      // Moved past the end by skip.
      if (m_used > bytes) throw Base64DecodeException();
      while (m_used < bytes && length > 0) {
        *out++ = static_cast<unsigned char>((group >> (16 - 8 * m_used)) & 0xff);
        ++m_used;
        --length;
      }
      if (m_used == bytes) {
        m_pos = next;
        m_used = 0;
      }
    }
  }

  // Moves over `length` bytes by counting characters (groups before the last
  // hold 3 bytes each).
  void skip(std::size_t length) {
    const std::size_t total = static_cast<std::size_t>(m_used) + length;
    std::size_t chars = total / 3 * 4;
    m_used = static_cast<int>(total % 3);
    const std::string& text = *m_text;
    while (chars > 0) {
      while (m_pos < text.size() && isBreak(text[m_pos])) ++m_pos;
      if (m_pos >= text.size()) throw Base64DecodeException();
      const char* start = text.data() + m_pos;
      const void* feed = std::memchr(start, '\n', text.size() - m_pos);
      std::size_t run =
          feed != nullptr ? static_cast<const char*>(feed) - start : text.size() - m_pos;
      if (feed != nullptr && run > 0 && start[run - 1] == '\r') --run;
      const std::size_t take = run < chars ? run : chars;
      m_pos += take;
      chars -= take;
    }
  }

 private:
  static bool isBreak(char c) { return c == '\n' || c == '\r'; }

  // Decodes the group whose first character is at or after *pos; *pos moves past it.
  int groupAt(std::size_t* pos, unsigned* group) const {
    const std::string& text = *m_text;
    int filled = 0;
    int padding = 0;
    std::size_t p = *pos;
    while (filled < 4) {
      if (p >= text.size()) throw Base64DecodeException();
      const char c = text[p++];
      if (isBreak(c)) continue;
      int value = 0;
      if (c == '=') {
        ++padding;
      } else {
        value = base64_detail::digitValue(c);
        if (value < 0) throw Base64DecodeException();
      }
      *group = (*group << 6) | static_cast<unsigned>(value);
      ++filled;
    }
    if (padding > 2) throw Base64DecodeException();
    *pos = p;
    return 3 - padding;
  }

  const std::string* m_text;
  std::size_t m_pos = 0;  // first character of the current group
  int m_used = 0;         // its bytes already read
};
