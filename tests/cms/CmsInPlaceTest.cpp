// Attached messages read in place from their text: the message without its content
// is what a whole decode gives, and verification and co-signing answer as they do
// for the shapes left to the whole decode (streamed BER, long-form lengths).
#include <openssl/bio.h>
#include <openssl/buffer.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CmsTestSupport.h"
#include "common/OpensslPtr.h"
#include "pki/CmsSource.h"
#include "pki/CmsText.h"

namespace cmstest {
namespace {

std::string textOf(const Bytes& der) { return CmsText::base64Lines(der.data(), der.size()); }

Bytes derOf(CMS_ContentInfo* cms) {
  unsigned char* out = nullptr;
  const int length = i2d_CMS_ContentInfo(cms, &out);
  Bytes der(out, out + std::max(length, 0));
  OPENSSL_free(out);
  return der;
}

// The encoding of the message with its content left out.
Bytes withoutContent(CMS_ContentInfo* cms) {
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  ASN1_OCTET_STRING_free(*content);
  *content = nullptr;
  return derOf(cms);
}

// The same message with the outer length in a longer form than DER's, which BER allows.
Bytes withLongOuterLength(const Bytes& der) {
  const unsigned char* p = der.data();
  long length = 0;
  int tag = 0;
  int tagClass = 0;
  ASN1_get_object(&p, &length, &tag, &tagClass, static_cast<long>(der.size()));
  Bytes out(6 + static_cast<std::size_t>(der.data() + der.size() - p));
  out[0] = 0x30;
  out[1] = 0x84;
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
  std::copy(p, der.data() + der.size(), out.begin() + 6);
  return out;
}

// One byte of `content` inside the encoding changed.
Bytes tampered(Bytes der, const std::string& content) {
  const auto at = std::search(der.begin(), der.end(), content.begin(), content.end());
  if (at != der.end()) at[static_cast<long>(content.size() / 2)] ^= 0x01;
  return der;
}

// A DER header: identifier and definite length.
Bytes headerOf(unsigned char identifier, std::size_t length) {
  Bytes out = {identifier};
  if (length >= 0x80) {
    Bytes digits;
    for (std::size_t rest = length; rest != 0; rest >>= 8)
      digits.insert(digits.begin(), static_cast<unsigned char>(rest));
    out.push_back(static_cast<unsigned char>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  } else {
    out.push_back(static_cast<unsigned char>(length));
  }
  return out;
}

// The DER element at `p` with its descendant at `path` (child indexes, level by
// level) put in place by `replacement`, the lengths around it written anew.
Bytes replaced(const unsigned char* p, long size, std::vector<int> path, const Bytes& replacement) {
  if (path.empty()) return replacement;
  const unsigned char* start = p;
  long length = 0;
  int tag = 0;
  int tagClass = 0;
  ASN1_get_object(&p, &length, &tag, &tagClass, size);
  const unsigned char* end = p + length;
  Bytes body;
  const int wanted = path.front();
  path.erase(path.begin());
  for (int index = 0; p < end; ++index) {
    const unsigned char* child = p;
    long childLength = 0;
    ASN1_get_object(&p, &childLength, &tag, &tagClass, end - p);
    p += childLength;
    const Bytes element =
        index == wanted ? replaced(child, p - child, path, replacement) : Bytes(child, p);
    body.insert(body.end(), element.begin(), element.end());
  }
  Bytes out = headerOf(start[0], body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A message signed by a software key as `openssl cms -sign -binary -nodetach`
// writes it: `der` as -outform DER, `streamed` as with -stream (indefinite lengths,
// the content as a constructed OCTET STRING).
struct SoftwareMessage {
  Bytes der;
  Bytes streamed;
};

SoftwareMessage softwareSigned(const Authority& who, const std::string& content) {
  SoftwareMessage result;
  const unsigned int flags = CMS_BINARY | CMS_STREAM;
  Openssl::BioChainPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  const CmsPtr cms(CMS_sign(who.cert.get(), who.key.get(), nullptr, in.get(), flags));
  Openssl::BioChainPtr out(BIO_new(BIO_s_mem()));
  if (!cms || i2d_CMS_bio_stream(out.get(), cms.get(), in.get(), static_cast<int>(flags)) != 1) {
    ADD_FAILURE() << "software signature";
    return result;
  }
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(out.get(), &memory);
  result.streamed.assign(memory->data, memory->data + memory->length);
  const unsigned char* p = result.streamed.data();
  const CmsPtr parsed(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(result.streamed.size())));
  if (parsed) result.der = derOf(parsed.get());
  return result;
}

class CmsInPlace : public CmsTest {};

// Sizes around the length forms, whose headers shrink when the content leaves.
TEST_F(CmsInPlace, SplitKeepsEverythingButTheContent) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  for (const std::size_t size : {1, 100, 200, 65400, 70000}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + (i >> 9));
    const std::string text = sign(who, content);
    CmsSource::Split split;
    ASSERT_TRUE(CmsSource::split(text, Base64::decodedSize(text), NID_pkcs7_signed, &split));
    // A SignedData is not an envelope.
    CmsSource::Split other;
    EXPECT_FALSE(CmsSource::split(text, Base64::decodedSize(text), NID_pkcs7_enveloped, &other));

    const CmsPtr whole = parse(text);
    EXPECT_EQ(split.detached, withoutContent(whole.get()));
    EXPECT_EQ(split.contentLength, size);
    const CmsPtr detached(CmsSource::parseDetached(split));
    ASSERT_TRUE(detached);
    Openssl::BioChainPtr source(CmsSource::contentSource(split));
    std::string read(size + 10, '\0');
    int got = 0;
    for (int n; (n = BIO_read(source.get(), &read[static_cast<std::size_t>(got)], 1000)) > 0;)
      got += n;
    read.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(read, content);
    EXPECT_EQ(BIO_eof(source.get()), 1);
  }
}

TEST_F(CmsInPlace, ShapesLeftToTheWholeDecodeAreNotSplit) {
  const std::string content = "content of a software signature";
  const SoftwareMessage message = softwareSigned(makeSoftwareSigner(ca()), content);
  const Bytes der =
      fromBase64Text(sign(signer(KeyKind::Gost2012_256), content, on(&SignOptions::detached)));
  Bytes truncated = message.der;
  truncated.resize(truncated.size() - 40);
  const std::string derText = textOf(message.der);
  CmsSource::Split split;
  EXPECT_TRUE(CmsSource::split(derText, Base64::decodedSize(derText), NID_pkcs7_signed, &split));
  const Bytes shapes[] = {message.streamed, withLongOuterLength(message.der), der, truncated};
  for (const Bytes& shape : shapes) {
    const std::string text = textOf(shape);
    EXPECT_FALSE(CmsSource::split(text, Base64::decodedSize(text), NID_pkcs7_signed, &split));
  }
  // Lengths that claim more than there is, at every depth.
  Bytes cut = message.der;
  for (std::size_t keep = 1; keep < 120; keep += 3) {
    cut.assign(message.der.begin(), message.der.begin() + static_cast<long>(keep));
    const std::string text = textOf(cut);
    EXPECT_FALSE(CmsSource::split(text, Base64::decodedSize(text), NID_pkcs7_signed, &split))
        << keep;
  }
}

TEST_F(CmsInPlace, VerificationAnswersAsTheWholeDecode) {
  const std::string content = "content of a software signature";
  const SoftwareMessage software = softwareSigned(makeSoftwareSigner(ca()), content);
  const Bytes token = fromBase64Text(sign(signer(KeyKind::Gost2012_256), content));
  const struct {
    const char* shape;
    Bytes der;
    bool verifies;
  } rows[] = {
      {"token, DER", token, true},
      {"token, DER, content changed", tampered(token, content), false},
      {"software, DER", software.der, true},
      {"software, DER, content changed", tampered(software.der, content), false},
      {"software, streamed", software.streamed, true},
      {"software, streamed, content changed", tampered(software.streamed, content), false},
      {"software, long outer length", withLongOuterLength(software.der), true},
      {"software, long outer length, content changed",
       withLongOuterLength(tampered(software.der, content)), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shape);
    EXPECT_EQ(verify(textOf(row.der), "", {}, {ca().pem}), row.verifies);
    // Still an attached message: data beside it is refused.
    EXPECT_EQ(commentOf([&] { verify(textOf(row.der), content, {}, {ca().pem}); }),
              "Signed data is passed in both CMS and options");
  }
}

TEST_F(CmsInPlace, BrokenTextsFailAsBefore) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string text = sign(who, std::string(3000, 'c'));
  Bytes der = fromBase64Text(text);
  der.resize(der.size() / 2);  // inside the content
  const std::string truncated = textOf(der);
  std::string badText = text;
  badText[100] = '%';
  const struct {
    const char* name;
    std::string cms;
    unsigned code;
  } rows[] = {
      {"not base64", badText, QX_PC_BASE64_DECODE_FAILED},
      {"unpadded", text.substr(0, 4000) + "QQ", QX_PC_BASE64_DECODE_FAILED},
      {"truncated", truncated, QX_PC_ASN1_ERROR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(errorOf([&] { verify(row.cms, "", {}, {ca().pem}); }), row.code);
    EXPECT_EQ(errorOf([&] { sign(who, "", {}, row.cms); }), row.code);
  }
}

// The content of a SignedData is one OCTET STRING: in two, the message is not
// CMS, although the two together are what was signed (the whole decode refuses it).
TEST_F(CmsInPlace, ContentInTwoOctetStringsIsRefused) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string content = "content signed in one piece";
  const Bytes der = fromBase64Text(sign(who, content));
  const auto eContent = [](const std::vector<std::string>& pieces) {
    Bytes strings;
    for (const std::string& piece : pieces) {
      const Bytes header = headerOf(0x04, piece.size());
      strings.insert(strings.end(), header.begin(), header.end());
      strings.insert(strings.end(), piece.begin(), piece.end());
    }
    Bytes out = headerOf(0xA0, strings.size());
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
  };
  // ContentInfo, [0], SignedData, EncapsulatedContentInfo, [0].
  const std::vector<int> path = {1, 0, 2, 1};
  const long size = static_cast<long>(der.size());
  ASSERT_EQ(replaced(der.data(), size, path, eContent({content})), der);
  const std::string text = textOf(
      replaced(der.data(), size, path, eContent({content.substr(0, 10), content.substr(10)})));
  CmsSource::Split split;
  EXPECT_FALSE(CmsSource::split(text, Base64::decodedSize(text), NID_pkcs7_signed, &split));
  EXPECT_EQ(errorOf([&] { verify(text, "", {}, {ca().pem}); }), QX_PC_ASN1_ERROR);
  EXPECT_EQ(errorOf([&] { sign(who, "", {}, text); }), QX_PC_ASN1_ERROR);
}

// With RSA without signed attributes the signature is the same each time, so the
// co-signature of a message read in place must equal, byte for byte, that of the
// same message in a shape the whole decode reads.
TEST_F(CmsInPlace, CoSignatureIsTheWholeDecodesByteForByte) {
  const Signer& rsa = signer(KeyKind::Rsa);
  const std::string content(5000, 'q');
  const SoftwareMessage software = softwareSigned(makeSoftwareSigner(ca()), content);
  const Bytes token =
      fromBase64Text(sign(signer(KeyKind::Gost2012_256), content, on(&SignOptions::addSignTime)));
  const struct {
    const char* name;
    Bytes inPlace;
    Bytes whole;
  } rows[] = {
      {"software", software.der, software.streamed},
      {"token", token, withLongOuterLength(token)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto cosign = [&](const Bytes& der) {
      return sign(rsa, "", {}, textOf(der), KestrionCore::DATA_FORMAT_PLAIN, {},
                  Pkcs11DeviceBase::HASH_TYPE_SHA256);
    };
    const std::string fromInPlace = cosign(row.inPlace);
    EXPECT_EQ(fromInPlace, cosign(row.whole));
    const CmsPtr cms = parse(fromInPlace);
    ASSERT_TRUE(cms);
    EXPECT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())), 2);
    EXPECT_TRUE(verify(fromInPlace, "", {}, {ca().pem}));
    EXPECT_TRUE(opensslVerifies(fromInPlace, std::nullopt, {ca().pem}));
  }
}

}  // namespace
}  // namespace cmstest
