// The PIN cache file's form: an XML archive of the PINs by serial number,
// scrambled, checked byte by byte before the archive library reads it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/archive/basic_archive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include "core/PinCacheInternal.h"

using namespace PinCacheInternal;

namespace {

const int kVersion = 1;
// The version's element, one name for writing, checking and reading (every
// file written so far has it: the archive's reader never checked it).
const char kVersionName[] = "kVersion";

// Mixed into every stored PIN. Changing it makes existing files unreadable.
const unsigned char kMask[32] = {0x5a, 0x13, 0xc7, 0x88, 0x2e, 0xf1, 0x64, 0x09, 0xb3, 0x7d, 0x41,
                                 0xe2, 0x96, 0x1f, 0xa8, 0x3c, 0x70, 0xd5, 0x0b, 0x6e, 0xc9, 0x24,
                                 0x8f, 0x52, 0xbd, 0x37, 0xfa, 0x61, 0x0e, 0x93, 0x45, 0xdc};

// Only hides the PINs from a casual look: the key is the serial stored
// beside them and a constant. Its own inverse. serial must not be empty.
void scramble(const std::string& serial, std::string& value) {
  for (std::size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<char>(value[i] ^ serial[i % serial.size()] ^ kMask[i % sizeof kMask]);
}

// Walks the bytes of a cache file through the one form the archive library
// writes for it. The library trusts its input (a missing root end tag makes
// its destructor throw, an over-long end tag is compared past the expected
// name's end), so it is only handed text that passed here.
class ArchiveCheck {
 public:
  explicit ArchiveCheck(const std::string& text) : m_text(text) {}

  // The text between the root element's tags, for an archive read without
  // its header. InternalErrorException for a cache version other than ours.
  std::string body() {
    space();
    literal("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>");
    space();
    literal("<!DOCTYPE boost_serialization>");
    space();
    literal("<boost_serialization signature=\"serialization::archive\" version=\"");
    // Newer archives are refused, as the library itself would; a newer
    // build may read them, so they are not replaced either.
    const unsigned long newest =
        static_cast<std::uint_least16_t>(boost::archive::BOOST_ARCHIVE_VERSION());
    if (number(3) > newest) throw std::runtime_error("The PIN cache file is of a newer archive");
    literal("\">");
    const std::size_t begin = m_at;

    space();
    literal(("<" + std::string(kVersionName) + ">").c_str());
    const bool negative = m_at < m_text.size() && m_text[m_at] == '-';
    if (negative) ++m_at;
    const unsigned long version = number(10);
    literal(("</" + std::string(kVersionName) + ">").c_str());
    if (negative || version != static_cast<unsigned long>(kVersion))
      BOOST_THROW_EXCEPTION(InternalErrorException()
                            << tag_comment("Unsupported version of cache file"));

    element("<pins class_id=\"0\" tracking_level=\"0\" version=\"0\">");
    element("<count>");
    const unsigned long count = number(7);
    literal("</count>");
    element("<item_version>");
    number(3);
    literal("</item_version>");
    for (unsigned long i = 0; i < count; ++i) {
      element(i == 0 ? "<item class_id=\"1\" tracking_level=\"0\" version=\"0\">" : "<item>");
      element("<first>");
      characters();
      literal("</first>");
      element("<second>");
      characters();
      literal("</second>");
      element("</item>");
    }
    element("</pins>");
    space();
    const std::size_t end = m_at;
    literal("</boost_serialization>");
    space();
    if (m_at != m_text.size()) damaged();
    return m_text.substr(begin, end - begin);
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void space() {
    while (m_at < m_text.size() && isSpace(m_text[m_at])) ++m_at;
  }

  bool at(const char* text) const { return m_text.compare(m_at, std::strlen(text), text) == 0; }

  void literal(const char* text) {
    if (!at(text)) damaged();
    m_at += std::strlen(text);
  }

  void element(const char* tag) {
    space();
    literal(tag);
  }

  // Decimal digits, at least one and at most maxDigits.
  unsigned long number(std::size_t maxDigits) {
    unsigned long value = 0;
    std::size_t digits = 0;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
      if (++digits > maxDigits) damaged();
      value = value * 10 + static_cast<unsigned long>(m_text[m_at++] - '0');
    }
    if (digits == 0) damaged();
    return value;
  }

  // Character data up to the next '<': any byte but '&', which must start
  // a reference to one byte.
  void characters() {
    static const char* const kNamed[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    while (m_at < m_text.size() && m_text[m_at] != '<') {
      if (m_text[m_at] != '&') {
        ++m_at;
        continue;
      }
      bool named = false;
      for (const char* reference : kNamed) {
        if (at(reference)) {
          m_at += std::strlen(reference);
          named = true;
          break;
        }
      }
      if (!named) characterReference();
    }
  }

  // &#DDD; or &#xHH; of a value below 256.
  void characterReference() {
    const bool hex = at("&#x");
    literal(hex ? "&#x" : "&#");
    unsigned long value = 0;
    std::size_t digits = 0;
    for (; m_at < m_text.size() && digits < 4; ++m_at, ++digits) {
      const char c = m_text[m_at];
      int digit = -1;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
    }
    if (digits == 0 || value > 0xFF) damaged();
    literal(";");
  }

  const std::string& m_text;
  std::size_t m_at = 0;
};

}  // namespace

namespace PinCacheInternal {

// dir: the locked folder. A damaged file is an empty cache, and says so.
PinMap readCache(int dir, bool& isDamaged) {
  isDamaged = false;
  // A cache deleted meanwhile is an empty one; the next save makes it again.
  Fd fd(openOwnFileAt(dir, kCacheName, O_RDONLY, kCacheFile, true));
  if (fd.get() < 0) return PinMap();
  try {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throwErrno(kCacheFile);
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) damaged();
    const boost::optional<std::string> data = readBounded(fd.get(), kCacheFile);
    if (!data) damaged();
    return parsePinCacheFile(*data);
  } catch (const DamagedPinCacheFile&) {
    isDamaged = true;
    return PinMap();
  }
}

void writeCache(int dir, PinMap& pins) {
  for (auto& entry : pins) scramble(entry.first, entry.second);

  std::ostringstream out;
  {
    boost::archive::xml_oarchive archive(out);
    archive << boost::serialization::make_nvp(kVersionName, kVersion);
    archive << boost::serialization::make_nvp("pins", pins);
  }
  if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), kCacheFile);
  replaceFile(dir, kCacheName, kTempName, out.str(), kCacheFile);
}

}  // namespace PinCacheInternal

std::map<std::string, std::string> parsePinCacheFile(const std::string& bytes) {
  PinMap pins;
  if (bytes.empty()) return pins;
  if (bytes.size() > kMaxFileSize) damaged();

  std::istringstream in(ArchiveCheck(bytes).body());
  {
    // Without its header the archive never reads past what it is asked for,
    // so its destructor has nothing left to parse (or to throw from).
    boost::archive::xml_iarchive archive(in, boost::archive::no_header);
    int version = 0;
    archive >> boost::serialization::make_nvp(kVersionName, version);
    archive >> boost::serialization::make_nvp("pins", pins);
  }
  for (auto it = pins.begin(); it != pins.end();) {
    // Never written by us and not unscramblable: dropped.
    if (it->first.empty()) {
      it = pins.erase(it);
      continue;
    }
    scramble(it->first, it->second);
    ++it;
  }
  return pins;
}
