// Hex text: byte pairs joined by ":" (0a:1b:ff), written in lower case and
// read in either case.
#pragma once

#include <iomanip>
#include <sstream>
#include <string>

#include "core/Exception.h"

namespace hex_detail {
inline int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace hex_detail

// Each group must be exactly two hex digits, so one byte string has one text
// (no signs, blanks or one-digit groups).
template <typename Container>
Container fromHex(const std::string& text) {
  Container bytes;
  const std::size_t n = text.size();
  if (n == 0) {
    return bytes;
  }
  if ((n + 1) % 3 != 0) {
    BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
  }
  const std::size_t count = (n + 1) / 3;
  bytes.resize(count);
  for (std::size_t j = 0, p = 0; j < count; ++j, p += 3) {
    const int high = hex_detail::digitValue(text[p]);
    const int low = hex_detail::digitValue(text[p + 1]);
    if (high < 0 || low < 0 || (j + 1 < count && text[p + 2] != ':')) {
      BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
    }
    bytes[j] = static_cast<typename Container::value_type>(high * 16 + low);
  }
  return bytes;
}

// Written digit by digit: key and certificate look-ups of every signature go through
// it, where a string stream cost more than the rest of the look-up. A separator of
// '\0' writes the digits alone (file names, marks).
template <typename Iterator>
std::string toHex(Iterator first, Iterator last, char separator = ':') {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (Iterator it = first; it != last; ++it) {
    if (it != first && separator != '\0') {
      out += separator;
    }
    const unsigned value = static_cast<unsigned char>(*it);
    out += kDigits[value >> 4];
    out += kDigits[value & 0x0f];
  }
  return out;
}
