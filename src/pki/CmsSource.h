// An attached CMS message given as base64 text, read where it lies: the message
// without its content is decoded and parsed, the content is read from the text
// when it is needed. No copy of the whole decoded message is made.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/Base64.h"

namespace CmsSource {

// A stretch of the decoded message.
struct Window {
  Base64Cursor start;
  std::size_t length;
};

struct Split {
  // The message as it reads without its content (no eContent, no encryptedContent).
  std::vector<unsigned char> detached;
  // The content: one window, or the chunks of a streamed envelope in order.
  std::vector<Window> pieces;
  std::size_t contentLength = 0;
};

// Splits a SignedData with its content in DER (definite lengths, one primitive
// OCTET STRING), or an EnvelopedData with its encrypted content (DER, or the
// streamed form OpenSSL writes: indefinite lengths and primitive chunks). `text`
// must be accepted by Base64::decodedSize, which gave `decodedLength`. False for
// every other shape, and for a content type other than `nid` (NID_pkcs7_signed or
// NID_pkcs7_enveloped): the caller then decodes the text whole as before.
bool split(const std::string& text, std::size_t decodedLength, int nid, Split* out);

// The detached form parsed; null (with the error queue as it was) when OpenSSL
// refuses it, so that the caller can go the whole way and report what that says.
CMS_ContentInfo* parseDetached(const Split& split);

// split and parseDetached in one step, counting the text first (bad base64 throws as
// Base64::decode does): the detached form parsed with `out` filled, or null when the
// text is of another shape or OpenSSL refuses the form; the caller then decodes the
// text whole, so results and error codes stay those of the whole decode.
CMS_ContentInfo* parseInPlace(const std::string& text, int nid, Split* out);

// A read-only source over the content's pieces (the text must outlive it).
BIO* contentSource(const Split& split);

#ifdef KESTRION_FUZZ_SEAMS
// Off: parseInPlace takes no message, so every caller decodes the text whole
// (fuzz builds only, to compare the two ways).
void setInPlaceReading(bool on);
#endif

}  // namespace CmsSource
