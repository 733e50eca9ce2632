/*
 * Turns CMS messages into base64 text of 64-character lines, each ended by a line feed, written
 * into a string whose exact size is computed before any byte is encoded. LineWriter takes bytes in
 * pieces of any size, carries a partial line between calls and encodes each full 48-byte line
 * straight into that string. embed reads the DER of a SignedData whose encapsulated content is
 * absent and rebuilds the headers whose lengths grow when the content goes back in. It then
 * streams header prefix, content and unchanged tail through one LineWriter, so the content never
 * sits in a second encoded buffer. The string sink is a BIO that appends whatever is written to it
 * to a caller's string.
 */
#include "pki/CmsText.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "common/BigText.h"
#include "common/OpensslPtr.h"
#include "core/Exception.h"

namespace CmsText {

namespace {

// 48 bytes encode to exactly 64 base64 characters, so a full line never carries padding and
// textSize can count each full line as 65 characters with its line feed.
constexpr std::size_t kLineBytes = 48;  // 64 characters

// Write callback of the string sink: appends to the string held as the BIO's data and reports the
// whole length as written; a missing string, a negative length or a failed append (such as
// std::bad_alloc) gives -1, which the BIO layer takes as a write error.
int sinkWrite(BIO* bio, const char* data, int length) {
  auto* out = static_cast<std::string*>(BIO_get_data(bio));
  if (out == nullptr || length < 0) return -1;
  try {
    out->append(data, static_cast<std::size_t>(length));
  } catch (const std::exception&) {
    return -1;
  }
  return length;
}

// Only a flush succeeds, as nothing is buffered; every other control command returns 0.
long sinkCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO initialised at creation, since the string is attached afterwards by stringSink
// through BIO_set_data and there is no open step.
int sinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once in a static initialiser; if any step fails the result stays null for the life of the
// process and stringSink throws on each call. The owning pointer frees a half-built method on
// failure; on success it is released and kept.
const BIO_METHOD* sinkMethod() {
  static const BIO_METHOD* method = []() -> BIO_METHOD* {
    Openssl::BioMethodPtr m(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "string sink"));
    if (!m || BIO_meth_set_write(m.get(), sinkWrite) != 1 ||
        BIO_meth_set_ctrl(m.get(), sinkCtrl) != 1 ||
        BIO_meth_set_create(m.get(), sinkCreate) != 1) {
      return nullptr;
    }
    return m.release();
  }();
  return method;
}

// Writes base64 lines into a string sized for the whole input, taking the input in
// pieces of any size.
class LineWriter {
 public:
  // The whole text is allocated at its final size up front and line writes through m_out without
  // bounds checks, so `total` must equal the sum of all later writes.
  explicit LineWriter(std::size_t total) {
    BigText::make(m_text, textSize(total));
    m_out = reinterpret_cast<unsigned char*>(&m_text[0]);
  }

  // Full lines count 65 characters; a short last line needs ceil(rest/3)*4 characters plus its
  // line feed. Example: 100 bytes give 2 full lines (130) and 4 left over, (4+2)/3*4+1 = 9, so
  // 139; 0 bytes give an empty text.
  static std::size_t textSize(std::size_t length) {
    const std::size_t rest = length % kLineBytes;
    return length / kLineBytes * 65 + (rest != 0 ? (rest + 2) / 3 * 4 + 1 : 0);
  }

  // Tops up a pending partial line first and returns if it is still short; full lines are then
  // encoded straight from the input, and the remainder (under 48 bytes) waits in m_line. Example:
  // 40 pending and 60 new bytes: 8 complete the line, one more line takes 48 of the other 52, and
  // 4 wait.
  void write(const unsigned char* bytes, std::size_t length) {
    if (m_pending != 0) {
      const std::size_t take = std::min(length, kLineBytes - m_pending);
      std::copy(bytes, bytes + take, m_line + m_pending);
      m_pending += take;
      bytes += take;
      length -= take;
      if (m_pending < kLineBytes) return;
      line(m_line, kLineBytes);
      m_pending = 0;
    }
    for (; length >= kLineBytes; bytes += kLineBytes, length -= kLineBytes) line(bytes, kLineBytes);
    std::copy(bytes, bytes + length, m_line);
    m_pending = length;
  }

  // Encodes the last partial line with its padding; call once, after the last write, since the
  // text is moved out.
  std::string finish() {
    if (m_pending != 0) line(m_line, m_pending);
    m_pending = 0;
    return std::move(m_text);
  }

 private:
  // EVP_EncodeBlock returns the number of characters it wrote, so m_out moves past them and the
  // added line feed to where the next line begins.
  void line(const unsigned char* bytes, std::size_t length) {
    const int written = EVP_EncodeBlock(m_out, bytes, static_cast<int>(length));
    m_out[written] = '\n';
    m_out += written + 1;
  }

  std::string m_text;
  unsigned char* m_out = nullptr;
  // Between writes holds the m_pending bytes of a line not yet full.
  unsigned char m_line[kLineBytes];
  std::size_t m_pending = 0;
};

// Bytes of a one-byte tag plus the definite length field for a content of `length` bytes: 100
// gives 2, 200 gives 3 (81 C8), 300 gives 4 (82 01 2C).
std::size_t headerSize(std::size_t length) {
  return static_cast<std::size_t>(ASN1_object_size(0, static_cast<int>(length), 0)) - length;
}

// One element's header, read at `at`, which moves to the element's content.
struct Header {
  const unsigned char* start;
  const unsigned char* content;
  long length;
  int tag;
  int tagClass;
  const unsigned char* end() const { return content + length; }
};

// Throws on a parse error (bit 0x80) and on an indefinite length (bit 0x01), so every header read
// here has a definite length and end() is exact; the read never passes `end`.
Header readHeader(const unsigned char*& at, const unsigned char* end) {
  Header h;
  h.start = at;
  const int info = ASN1_get_object(&at, &h.length, &h.tag, &h.tagClass, end - h.start);
  if ((info & 0x80) != 0 || (info & 0x01) != 0) BOOST_THROW_EXCEPTION(OpensslException());
  h.content = at;
  return h;
}

void putHeader(std::string& out, bool constructed, std::size_t length, int tag, int tagClass) {
  unsigned char header[16];
  unsigned char* p = header;
  ASN1_put_object(&p, constructed ? 1 : 0, static_cast<int>(length), tag, tagClass);
  out.append(reinterpret_cast<const char*>(header), static_cast<std::size_t>(p - header));
}

void putBytes(std::string& out, const unsigned char* from, const unsigned char* to) {
  out.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
}

// `writeContent` puts the `length` bytes of the content into the writer.
template <typename WriteContent>
std::string embed(CMS_ContentInfo* detached, std::size_t length, WriteContent&& writeContent) {
  // Lengths go through ASN1_object_size and ASN1_put_object, which take int, so the content is
  // kept below INT_MAX with 64 KiB of headroom.
  if (length > static_cast<std::size_t>(INT_MAX) - 65536)
    BOOST_THROW_EXCEPTION(DataLenRangeException());
  unsigned char* der = nullptr;
  const int derLength = i2d_CMS_ContentInfo(detached, &der);
  if (derLength < 1) BOOST_THROW_EXCEPTION(OpensslException());
  const Openssl::BytesPtr owned(der);
  const unsigned char* const end = der + derLength;

  // ContentInfo { contentType, [0] { SignedData { version, digestAlgorithms,
  // EncapsulatedContentInfo { eContentType }, ... } } }: the content goes in as
  // [0] { OCTET STRING } after eContentType, and the four enclosing lengths grow.
  const unsigned char* at = der;
  // Steps into contentInfo, wrapper, signedData and encapsulated, and over contentType, version,
  // digestAlgorithms and eContentType by moving `at` to their ends.
  const Header contentInfo = readHeader(at, end);
  const Header contentType = readHeader(at, end);
  at = contentType.end();
  const Header wrapper = readHeader(at, end);
  const Header signedData = readHeader(at, end);
  const Header version = readHeader(at, end);
  at = version.end();
  const Header algorithms = readHeader(at, end);
  at = algorithms.end();
  const Header encapsulated = readHeader(at, end);
  const Header eContentType = readHeader(at, end);
  at = eContentType.end();
  // The DER must end where contentInfo, the wrapper and signedData end, and the encapsulated
  // sequence must hold eContentType alone; a detached form of any other shape is an internal
  // error.
  if (contentInfo.end() != end || wrapper.end() != end || signedData.end() != end ||
      at != encapsulated.end() || signedData.tag != V_ASN1_SEQUENCE ||
      encapsulated.tag != V_ASN1_SEQUENCE || wrapper.tagClass != V_ASN1_CONTEXT_SPECIFIC) {
    BOOST_THROW_EXCEPTION(InternalErrorException());
  }

  // Sizes grow from the inside out. Example: 100 content bytes give an OCTET STRING of 102 and a
  // [0] of 104; with an 11-byte eContentType the encapsulated content grows from 11 to 115, and
  // signedData trades the old encapsulated element for the new one with its header.
  const std::size_t octets = headerSize(length) + length;
  const std::size_t explicitContent = headerSize(octets) + octets;
  const std::size_t encapsulatedLength =
      static_cast<std::size_t>(encapsulated.length) + explicitContent;
  const std::size_t signedLength =
      static_cast<std::size_t>(signedData.length) -
      static_cast<std::size_t>(encapsulated.end() - encapsulated.start) +
      headerSize(encapsulatedLength) + encapsulatedLength;
  const std::size_t wrapperLength = headerSize(signedLength) + signedLength;
  const std::size_t contentInfoLength =
      static_cast<std::size_t>(wrapper.start - contentInfo.content) + headerSize(wrapperLength) +
      wrapperLength;

  // Every byte before the content: rebuilt headers, with the unchanged bytes between them copied
  // from the detached DER.
  std::string prefix;
  putHeader(prefix, true, contentInfoLength, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  putBytes(prefix, contentInfo.content, wrapper.start);
  putHeader(prefix, true, wrapperLength, wrapper.tag, V_ASN1_CONTEXT_SPECIFIC);
  putHeader(prefix, true, signedLength, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  putBytes(prefix, signedData.content, encapsulated.start);
  putHeader(prefix, true, encapsulatedLength, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  putBytes(prefix, encapsulated.content, encapsulated.end());
  putHeader(prefix, true, octets, 0, V_ASN1_CONTEXT_SPECIFIC);
  putHeader(prefix, false, length, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL);
  // What follows the encapsulated element (certificates, signer infos) comes after the content
  // unchanged; the size check guarantees the writer's exact-sized buffer is filled to its last
  // byte.
  const std::size_t suffix = static_cast<std::size_t>(end - encapsulated.end());
  if (prefix.size() + length + suffix != headerSize(contentInfoLength) + contentInfoLength) {
    BOOST_THROW_EXCEPTION(InternalErrorException());
  }

  LineWriter writer(prefix.size() + length + suffix);
  writer.write(reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size());
  writeContent(writer);
  writer.write(encapsulated.end(), suffix);
  return writer.finish();
}

}  // namespace

std::string encodeEmbedding(CMS_ContentInfo* detached, const unsigned char* content,
                            std::size_t length) {
  return embed(detached, length,
               [content, length](LineWriter& writer) { writer.write(content, length); });
}

std::string encodeEmbedding(CMS_ContentInfo* detached, BIO* content, std::size_t length) {
  return embed(detached, length, [content, length](LineWriter& writer) {
    // Reads in chunks of at most 64 KiB (none for empty content); a read that ends or fails before
    // `length` bytes arrived throws, so the text is never written short.
    std::vector<unsigned char> buffer(std::min<std::size_t>(length, 1 << 16));
    for (std::size_t left = length; left > 0;) {
      const int got =
          BIO_read(content, buffer.data(), static_cast<int>(std::min(left, buffer.size())));
      if (got <= 0) BOOST_THROW_EXCEPTION(InternalErrorException());
      writer.write(buffer.data(), static_cast<std::size_t>(got));
      left -= static_cast<std::size_t>(got);
    }
  });
}

std::string base64Lines(const unsigned char* bytes, std::size_t length) {
  LineWriter writer(length);
  writer.write(bytes, length);
  return writer.finish();
}

std::string encode(CMS_ContentInfo* cms) {
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms, &der);
  // i2d allocates the DER, which the owning pointer frees after encoding; a failed or empty
  // encoding throws.
  if (length < 1) BOOST_THROW_EXCEPTION(OpensslException());
  const Openssl::BytesPtr owned(der);
  return base64Lines(der, static_cast<std::size_t>(length));
}

// The BIO keeps only the pointer to `out`; the caller frees the BIO.
BIO* stringSink(std::string* out) {
  const BIO_METHOD* method = sinkMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) BOOST_THROW_EXCEPTION(OpensslException());
  BIO_set_data(bio, out);
  return bio;
}

}  // namespace CmsText
