/*
 * Splits a base64-encoded CMS SignedData or EnvelopedData so that its content can be streamed
 * instead of decoded whole. walk reads the decoded DER through a Base64Cursor, records a window
 * onto the base64 text for each content chunk, and builds a detached copy of the message without
 * the content element, with every definite length above it rewritten smaller. parseDetached hands
 * that copy to OpenSSL, and contentSource serves the windows through a read-only BIO. split or
 * parseInPlace must run first, since the other two work from the Split it fills.
 */
#include "pki/CmsSource.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>

#include "common/OpensslPtr.h"
#include "core/Exception.h"

namespace CmsSource {

namespace {

typedef std::vector<unsigned char> Bytes;

// The contents octets of the content-type OIDs taken here.
const unsigned char kSignedOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const unsigned char kEnvelopedOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};

// One element's header in the decoded message.
struct Tlv {
  // Offset of the identifier byte in the decoded message.
  std::size_t start = 0;
  std::size_t headerLength = 0;
  unsigned char identifier = 0;  // single-byte tags only
  bool indefinite = false;
  std::size_t length = 0;  // definite lengths only
  std::size_t contentStart() const { return start + headerLength; }
  // Meaningful only for a definite length.
  std::size_t end() const { return contentStart() + length; }
};

// Reads the decoded message from the start, every length checked against what
// remains. A shape that is not taken reads as false.
class Reader {
 public:
  // total is the decoded length; the reader never reads past it.
  Reader(const std::string& text, std::size_t total) : m_cursor(text), m_total(total) {}

  std::size_t offset() const { return m_offset; }
  std::size_t total() const { return m_total; }
  const Base64Cursor& cursor() const { return m_cursor; }

  bool header(Tlv* tlv, Bytes* keep) {
    tlv->start = m_offset;
    unsigned char bytes[2];
    if (!take(bytes, 2, keep)) return false;
    tlv->identifier = bytes[0];
    // Multi-byte tag numbers are refused.
    if ((bytes[0] & 0x1f) == 0x1f) return false;
    tlv->indefinite = bytes[1] == 0x80;
    if (tlv->indefinite) {
      // Only a constructed element (bit 0x20) may have an indefinite length.
      if ((bytes[0] & 0x20) == 0) return false;
      tlv->length = 0;
    } else if (bytes[1] < 0x80) {
      tlv->length = bytes[1];
    } else {
      // Long form, shortest encoding only (DER).
      const std::size_t count = bytes[1] & 0x7f;
      unsigned char digits[sizeof(std::size_t)];
      // A count of 0 or above the size of std::size_t is refused, as is a leading zero digit,
      // which is not minimal. For example, 0x82 0x01 0x00 reads as 256.
      if (count > sizeof digits || !take(digits, count, keep) || digits[0] == 0) return false;
      std::size_t length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | digits[i];
      // DER forbids the long form below 128, so 0x81 0x7F is refused.
      if (length < 0x80) return false;
      tlv->length = length;
    }
    tlv->headerLength = m_offset - tlv->start;
    // A definite length must fit in what remains; an indefinite element is checked by its callers.
    return tlv->indefinite || tlv->length <= m_total - m_offset;
  }

  // The next `length` bytes, appended to `keep` (or dropped).
  bool take(unsigned char* bytes, std::size_t length, Bytes* keep) {
    // Compares against the remainder, which cannot overflow because the offset never exceeds the
    // total.
    if (length > m_total - m_offset) return false;
    m_cursor.read(bytes, length);
    m_offset += length;
    if (keep != nullptr) keep->insert(keep->end(), bytes, bytes + length);
    return true;
  }

  bool copy(std::size_t length, Bytes* keep) {
    if (length > m_total - m_offset) return false;
    const std::size_t at = keep->size();
    keep->resize(at + length);
    m_cursor.read(keep->data() + at, length);
    m_offset += length;
    return true;
  }

  bool skip(std::size_t length) {
    if (length > m_total - m_offset) return false;
    m_cursor.skip(length);
    m_offset += length;
    return true;
  }

  // Whether an end-of-contents comes next (nothing is taken).
  bool endOfContentsNext() const {
    if (m_total - m_offset < 2) return false;
    // Reads from a copy, so the real cursor does not move.
    Base64Cursor ahead = m_cursor;
    unsigned char bytes[2];
    ahead.read(bytes, 2);
    return bytes[0] == 0 && bytes[1] == 0;
  }

  // A definite element kept whole (header already read).
  bool keepValue(const Tlv& tlv, Bytes* keep) { return !tlv.indefinite && copy(tlv.length, keep); }

 private:
  Base64Cursor m_cursor;
  std::size_t m_total;
  std::size_t m_offset = 0;
};

bool within(const Tlv& outer, std::size_t offset) {
  // An indefinite outer element has no known end, so any offset passes.
  return outer.indefinite || offset <= outer.end();
}

// A header with a definite length as DER writes it.
void putHeader(Bytes& out, unsigned char identifier, std::size_t length) {
  out.push_back(identifier);
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  // Digits are gathered lowest first and written highest first; for example, 300 gives 0x82 0x01
  // 0x2C.
  unsigned char digits[sizeof(std::size_t)];
  std::size_t count = 0;
  for (std::size_t rest = length; rest != 0; rest >>= 8)
    digits[count++] = static_cast<unsigned char>(rest);
  out.push_back(static_cast<unsigned char>(0x80 | count));
  while (count > 0) out.push_back(digits[--count]);
}

// The content element: [0] { OCTET STRING } of a SignedData; [0] IMPLICIT OCTET
// STRING of an EnvelopedData, primitive or in primitive chunks.
bool readContent(Reader& reader, bool enveloped, const Tlv& content, Split* out) {
  const unsigned char primitiveOctets = 0x04;
  // A primitive [0] of an EnvelopedData becomes a single window.
  if (enveloped && content.identifier == 0x80) {
    out->pieces.push_back(Window{reader.cursor(), content.length});
    return reader.skip(content.length);
  }
  // A SignedData needs a constructed [0] with a definite length.
  if (content.identifier != 0xA0 || (!enveloped && content.indefinite)) return false;
  for (;;) {
    // A definite content must end exactly here and must have held at least one chunk.
    if (!content.indefinite && reader.offset() == content.end()) return !out->pieces.empty();
    Tlv piece;
    if (!reader.header(&piece, nullptr)) return false;
    // The bytes 00 00 (end-of-contents) close an indefinite content.
    if (content.indefinite && piece.identifier == 0 && !piece.indefinite && piece.length == 0)
      return true;
    if (piece.identifier != primitiveOctets || !within(content, piece.end())) return false;
    // A SignedData's OCTET STRING must fill its [0] alone.
    if (!enveloped && piece.end() != content.end()) return false;
    out->pieces.push_back(Window{reader.cursor(), piece.length});
    // Tiny chunks would make the list of windows outgrow the message.
    if (out->pieces.size() * sizeof(Window) > reader.total() / 8 + 4096) return false;
    if (!reader.skip(piece.length)) return false;
  }
}

bool walk(const std::string& text, std::size_t total, int nid, Split* out) {
  Reader reader(text, total);
  Bytes head;  // everything before the content element
  // ContentInfo { contentType, [0] { SignedData | EnvelopedData } }
  Tlv levels[4];
  Tlv& contentInfo = levels[0];
  Tlv& wrapper = levels[1];
  Tlv& body = levels[2];
  Tlv& info = levels[3];
  Tlv oid;
  // ContentInfo must be a SEQUENCE, and its type OID must be exactly 9 bytes.
  if (!reader.header(&contentInfo, &head) || contentInfo.identifier != 0x30 ||
      !reader.header(&oid, &head) || oid.identifier != 0x06 || oid.length != sizeof kSignedOid) {
    return false;
  }
  unsigned char oidBytes[sizeof kSignedOid];
  if (!reader.take(oidBytes, sizeof oidBytes, &head)) return false;
  // Any nid other than NID_pkcs7_enveloped is treated as SignedData.
  const bool enveloped = nid == NID_pkcs7_enveloped;
  if (std::memcmp(oidBytes, enveloped ? kEnvelopedOid : kSignedOid, sizeof oidBytes) != 0)
    return false;
  if (!reader.header(&wrapper, &head) || wrapper.identifier != 0xA0 ||
      !reader.header(&body, &head) || body.identifier != 0x30) {
    return false;
  }
  // Version and the elements up to the first SEQUENCE: EncapsulatedContentInfo
  // or EncryptedContentInfo.
  for (;;) {
    // Each element before the first SEQUENCE must be definite and is copied into head.
    if (!reader.header(&info, &head) ||
        !within(body, info.indefinite ? reader.offset() : info.end())) {
      return false;
    }
    if (info.identifier == 0x30) break;
    if (!reader.keepValue(info, &head)) return false;
  }
  // eContentType; or contentType and contentEncryptionAlgorithm.
  for (int i = 0; i < (enveloped ? 2 : 1); ++i) {
    Tlv element;
    if (!reader.header(&element, &head) || !within(info, element.end()) ||
        !reader.keepValue(element, &head)) {
      return false;
    }
  }
  Tlv content;
  // The content header is not kept, because it leaves the detached copy.
  if (!reader.header(&content, nullptr) || !within(info, content.end()) ||
      !readContent(reader, enveloped, content, out)) {
    return false;
  }
  // head must hold every byte before the content, so the offsets recorded in levels index it
  // directly.
  if (head.size() != content.start) return false;
  // The content header and body together.
  const std::size_t removed = reader.offset() - content.start;
  for (const Tlv& level : levels) {
    // A SignedData takes this path in DER only; the content ends its info.
    if (level.indefinite ? !enveloped : reader.offset() > level.end()) return false;
  }
  // Nothing may follow the content in its info: OpenSSL would take a second element
  // there as the content of the message without it, and the whole decode refuses it.
  if (info.indefinite ? !reader.endOfContentsNext() : reader.offset() != info.end()) return false;

  // Each definite level loses the content element and what its inner headers shrank by.
  Bytes headers[4];
  // Starts at the removed bytes and grows by each rewritten header's saving, innermost first.
  std::size_t shrink = removed;
  for (int i = 3; i >= 0; --i) {
    const Tlv& level = levels[i];
    if (level.indefinite) {
      // An indefinite level keeps its original header, because its length does not change.
      headers[i].assign(head.begin() + static_cast<long>(level.start),
                        head.begin() + static_cast<long>(level.contentStart()));
    } else {
      // For example, info of length 300 losing 200 gets length 100; its header shrinks from 0x30
      // 0x82 0x01 0x2C to 0x30 0x64, so each outer level loses 2 bytes more.
      putHeader(headers[i], level.identifier, level.length - shrink);
      shrink += level.headerLength - headers[i].size();
    }
  }
  Bytes& detached = out->detached;
  detached.reserve(head.size() + (total - reader.offset()));
  std::size_t from = 0;
  // Copies the bytes between levels and puts each level's new header in place of its old one.
  for (int i = 0; i < 4; ++i) {
    detached.insert(detached.end(), head.begin() + static_cast<long>(from),
                    head.begin() + static_cast<long>(levels[i].start));
    detached.insert(detached.end(), headers[i].begin(), headers[i].end());
    from = levels[i].contentStart();
  }
  detached.insert(detached.end(), head.begin() + static_cast<long>(from), head.end());
  // Whatever follows the content, such as certificates or signer infos, is copied unchanged.
  if (!reader.copy(total - reader.offset(), &detached)) return false;
  for (const Window& piece : out->pieces) out->contentLength += piece.length;
  return true;
}

// The source's state: its own copies of the windows, read in order.
struct SourceState {
  std::vector<Window> pieces;
  // Index of the window being read.
  std::size_t next = 0;
};

int sourceRead(BIO* bio, char* buffer, int size) {
  auto* state = static_cast<SourceState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // A missing state or a negative size reads as an error.
  if (state == nullptr || size < 0) return -1;
  std::size_t done = 0;
  try {
    while (done < static_cast<std::size_t>(size) && state->next < state->pieces.size()) {
      Window& piece = state->pieces[state->next];
      // Reads straight from the window's cursor, so a window left half-read keeps its rest for the
      // next call.
      const std::size_t take = std::min(piece.length, static_cast<std::size_t>(size) - done);
      piece.start.read(reinterpret_cast<unsigned char*>(buffer) + done, take);
      piece.length -= take;
      done += take;
      if (piece.length == 0) ++state->next;
    }
  } catch (const std::exception&) {
    return -1;
  }
  // Returns 0 once every window is spent.
  return static_cast<int>(done);
}

long sourceCtrl(BIO* bio, int command, long, void*) {
  const auto* state = static_cast<SourceState*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_EOF: return state == nullptr || state->next >= state->pieces.size() ? 1 : 0;
    case BIO_CTRL_FLUSH: return 1;
    // Every other control is answered 0.
    default: return 0;
  }
}

int sourceCreate(BIO* bio) {
  // Marks the BIO ready at once; contentSource attaches the data after BIO_new.
  BIO_set_init(bio, 1);
  return 1;
}

int sourceDestroy(BIO* bio) {
  // The BIO owns its state and deletes it here.
  delete static_cast<SourceState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* sourceMethod() {
  // Built once; C++ makes this initialisation thread-safe. A failure stays cached as null.
  static const BIO_METHOD* method = []() -> BIO_METHOD* {
    Openssl::BioMethodPtr m(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "base64 text window"));
    if (!m || BIO_meth_set_read(m.get(), sourceRead) != 1 ||
        BIO_meth_set_ctrl(m.get(), sourceCtrl) != 1 ||
        BIO_meth_set_create(m.get(), sourceCreate) != 1 ||
        BIO_meth_set_destroy(m.get(), sourceDestroy) != 1) {
      return nullptr;
    }
    // Released so the method lives for the whole process.
    return m.release();
  }();
  return method;
}

}  // namespace

bool split(const std::string& text, std::size_t decodedLength, int nid, Split* out) {
  // out is written only on success.
  Split result;
  if (!walk(text, decodedLength, nid, &result)) return false;
  *out = std::move(result);
  return true;
}

CMS_ContentInfo* parseDetached(const Split& split) {
  // d2i_CMS_ContentInfo takes a long length.
  if (split.detached.size() > LONG_MAX) return nullptr;
  // A failed decode leaves nothing on the error queue; the caller sees only null.
  ERR_set_mark();
  const unsigned char* in = split.detached.data();
  CMS_ContentInfo* message =
      d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(split.detached.size()));
  ERR_pop_to_mark();
  return message;
}

#ifdef KESTRION_FUZZ_SEAMS
namespace {
// Fuzzing builds can turn in-place reading off, and parseInPlace then returns null.
bool inPlaceReading = true;
}  // namespace

void setInPlaceReading(bool on) { inPlaceReading = on; }
#endif

CMS_ContentInfo* parseInPlace(const std::string& text, int nid, Split* out) {
#ifdef KESTRION_FUZZ_SEAMS
  if (!inPlaceReading) return nullptr;
#endif
  Split result;
  // The decoded length is computed from the text before the walk.
  if (!split(text, Base64::decodedSize(text), nid, &result)) return nullptr;
  CMS_ContentInfo* message = parseDetached(result);
  // out changes only when OpenSSL accepted the detached copy.
  if (message != nullptr) *out = std::move(result);
  return message;
}

BIO* contentSource(const Split& split) {
  const BIO_METHOD* method = sourceMethod();
  // The BIO reads its own copy of the windows, so reading it does not change split.
  std::unique_ptr<SourceState> state(new SourceState{split.pieces, 0});
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  // If the BIO cannot be made, the unique_ptr frees the state before the exception leaves.
  if (bio == nullptr) BOOST_THROW_EXCEPTION(OpensslException());
  BIO_set_data(bio, state.release());
  return bio;
}

}  // namespace CmsSource
