// Envelopes read in place from their text: the streamed form the facade writes and
// DER open to the same content as a shape left to the whole decode, changed
// ciphertext included, and broken texts fail as they did. Each envelope has a
// second recipient with a software key, so the stock tool, in another process,
// says what each shape holds.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/obj_mac.h>

#include "CmsEncTestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "pki/CmsSource.h"
#include "pki/CmsText.h"

using namespace cmsenctest;

namespace {

std::string textOf(const Bytes& der) { return CmsText::base64Lines(der.data(), der.size()); }

// The DER re-encoding of the message and its encrypted content.
Bytes reencoded(const Bytes& message, Bytes* ciphertext) {
  const unsigned char* p = message.data();
  Openssl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())));
  if (!cms) return Bytes();
  const ASN1_OCTET_STRING* content = *CMS_get0_content(cms.get());
  ciphertext->assign(ASN1_STRING_get0_data(content),
                     ASN1_STRING_get0_data(content) + ASN1_STRING_length(content));
  unsigned char* out = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &out);
  Bytes der(out, out + std::max(length, 0));
  OPENSSL_free(out);
  return der;
}

// The same message with the outer length in a longer form than DER's (BER).
Bytes withLongOuterLength(const Bytes& der) {
  Bytes out(der.size() + 2);
  const std::size_t length = der.size() - 4;  // 30 82 hi lo
  out[0] = 0x30;
  out[1] = 0x84;
  out[2] = out[3] = 0;
  std::copy(der.begin() + 2, der.end(), out.begin() + 4);
  EXPECT_EQ(der[1], 0x82);
  EXPECT_EQ(static_cast<std::size_t>(der[2] << 8 | der[3]), length);
  return out;
}

// One byte of the ciphertext changed where `snippet` lies in the encoding.
Bytes tampered(Bytes der, const Bytes& snippet) {
  const auto at = std::search(der.begin(), der.end(), snippet.begin(), snippet.end());
  EXPECT_NE(at, der.end());
  if (at != der.end()) *at ^= 0x01;
  return der;
}

// The DER envelope as a streaming writer could put it: indefinite lengths down to
// the ciphertext, which comes in chunks of `chunk` (below 128) bytes, or with 0 as
// one primitive [0]; `after` is put in the EncryptedContentInfo after the ciphertext.
Bytes rechunked(const Bytes& der, std::size_t chunk, const Bytes& after = {}) {
  const unsigned char* p = der.data();
  const unsigned char* const end = der.data() + der.size();
  Bytes out;
  std::vector<const unsigned char*> ends;
  const auto header = [&](long* length) {
    const unsigned char* start = p;
    int tag = 0;
    int tagClass = 0;
    ASN1_get_object(&p, length, &tag, &tagClass, end - p);
    return start;
  };
  const auto open = [&] {
    long length = 0;
    const unsigned char* start = header(&length);
    out.insert(out.end(), {start[0], 0x80});
    ends.push_back(p + length);
  };
  const auto copyElement = [&] {
    long length = 0;
    const unsigned char* start = header(&length);
    p += length;
    out.insert(out.end(), start, p);
  };
  open();         // ContentInfo
  copyElement();  // contentType
  open();         // [0]
  open();         // EnvelopedData
  while (*p != 0x30) copyElement();
  open();         // EncryptedContentInfo
  copyElement();  // contentType
  copyElement();  // contentEncryptionAlgorithm
  long length = 0;
  const unsigned char* content = header(&length);
  if (chunk == 0) {
    out.insert(out.end(), content, p + length);
  } else {
    out.insert(out.end(), {0xA0, 0x80});
    for (long at = 0; at < length; at += static_cast<long>(chunk)) {
      const long n = std::min(length - at, static_cast<long>(chunk));
      out.insert(out.end(), {0x04, static_cast<unsigned char>(n)});
      out.insert(out.end(), p + at, p + at + n);
    }
    out.insert(out.end(), {0, 0});
  }
  p += length;
  out.insert(out.end(), after.begin(), after.end());
  while (!ends.empty()) {
    out.insert(out.end(), p, ends.back());
    p = ends.back();
    ends.pop_back();
    out.insert(out.end(), {0, 0});
  }
  return out;
}

class CmsEncInPlace : public CmsEncTest {};

TEST_F(CmsEncInPlace, EveryShapeOpensAlike) {
  const std::string gostKey = generateGost(NID_id_GostR3410_2012_256, "in-place");
  const std::string rsaKey = generateRsa(1024, "in-place-rsa");
  std::string content(5000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i % 7 == 0 ? 0 : i * 13);
  const TempDir dir;
  const struct {
    const char* name;
    std::string keyId;
    boost::optional<Pkcs11DeviceBase::CipherAlgorithm> cipher;
    const char* softwareKey;
  } recipients[] = {
      {"GOST", gostKey, boost::none, "-algorithm gost2012_256 -pkeyopt paramset:A"},
      {"RSA", rsaKey, Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256,
       "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
  };
  for (const auto& recipient : recipients) {
    SCOPED_TRACE(recipient.name);
    const std::string cert = certificateFor(publicKeyOf(recipient.keyId).get(), recipient.name);
    const std::string software = softwareRecipient(dir, recipient.name, recipient.softwareKey);
    const std::string softwareKey = dir.file(std::string(recipient.name) + ".key");
    const std::string text =
        core().cmsEncrypt(kDevice, "", {cert, software}, content, recipient.cipher, {});
    const Bytes streamed = Base64::decode<Bytes>(text);
    Bytes ciphertext;
    const Bytes der = reencoded(streamed, &ciphertext);
    ASSERT_GT(ciphertext.size(), 200u);
    const Bytes snippet(ciphertext.begin() + 100, ciphertext.begin() + 116);

    const Bytes changed = tampered(der, snippet);
    const Bytes streamedChanged = tampered(streamed, snippet);
    // What the envelope holds, and what its changed ciphertext opens to.
    EXPECT_TRUE(stockOpened(streamed, softwareKey) == content);
    const boost::optional<std::string> changedContent = stockOpened(changed, softwareKey);
    ASSERT_TRUE(changedContent);
    EXPECT_TRUE(*changedContent != content);

    // The facade's streamed form and DER are read in place; BER lengths are not.
    const struct {
      const char* shape;
      Bytes message;
      Bytes withChange;
      bool inPlace;
    } shapes[] = {
        {"streamed", streamed, streamedChanged, true},
        {"DER", der, changed, true},
        {"long outer length", withLongOuterLength(der), withLongOuterLength(changed), false},
        {"chunks of 100 bytes", rechunked(der, 100), rechunked(changed, 100), true},
        // So many windows would outgrow the message.
        {"chunks of 1 byte", rechunked(der, 1), rechunked(changed, 1), false},
    };
    std::vector<std::string> openedChanged;
    for (const auto& shape : shapes) {
      SCOPED_TRACE(shape.shape);
      const std::string shapeText = textOf(shape.message);
      CmsSource::Split split;
      EXPECT_EQ(
          CmsSource::split(shapeText, Base64::decodedSize(shapeText), NID_pkcs7_enveloped, &split),
          shape.inPlace);
      if (shape.inPlace) {
        EXPECT_EQ(split.contentLength, ciphertext.size());
        // The streamed ciphertext comes in chunks.
        EXPECT_EQ(split.pieces.size() > 1, std::string(shape.shape) != "DER");
      }
      EXPECT_TRUE(core().cmsDecrypt(kDevice, recipient.keyId, shapeText) == content);
      openedChanged.push_back(
          core().cmsDecrypt(kDevice, recipient.keyId, textOf(shape.withChange)));
    }
    for (const std::string& opened : openedChanged) EXPECT_TRUE(opened == *changedContent);

    // Cut inside the ciphertext: the parser's refusal, as before.
    for (const Bytes* message : {&streamed, &der}) {
      const Bytes cut(message->begin(), message->begin() + static_cast<long>(message->size() / 2));
      const std::string cutText = textOf(cut);
      EXPECT_EQ(failureOf([&] { core().cmsDecrypt(kDevice, recipient.keyId, cutText); }).code,
                QX_PC_ASN1_ERROR);
    }
    std::string badText = text;
    badText[70] = '*';
    EXPECT_EQ(failureOf([&] { core().cmsDecrypt(kDevice, recipient.keyId, badText); }).code,
              QX_PC_BASE64_DECODE_FAILED);
  }
}

// An element after the ciphertext in an indefinite EncryptedContentInfo: OpenSSL
// would take it as the content of the message without its ciphertext, and the
// whole decode refuses the message. Read in place it is refused alike.
TEST_F(CmsEncInPlace, NothingMayFollowTheCiphertext) {
  const TempDir dir;
  const std::string keyId = generateGost(NID_id_GostR3410_2012_256, "after");
  const std::string cert = certificateFor(publicKeyOf(keyId).get(), "after");
  const std::string software =
      softwareRecipient(dir, "soft", "-algorithm gost2012_256 -pkeyopt paramset:A");
  const std::string content(100, 'a');
  Bytes ciphertext;
  const Bytes der = reencoded(Base64::decode<Bytes>(core().cmsEncrypt(kDevice, "", {cert, software},
                                                                      content, boost::none, {})),
                              &ciphertext);
  ASSERT_LT(ciphertext.size(), 128u);
  Bytes repeated = {0xA0, 0x80, 0x04, static_cast<unsigned char>(ciphertext.size())};
  repeated.insert(repeated.end(), ciphertext.begin(), ciphertext.end());
  repeated.insert(repeated.end(), {0, 0});
  const Bytes junk = {0x80, 0x03, 0x01, 0x02, 0x03};
  // The sound shapes open; each with an element after the ciphertext is refused.
  for (const std::size_t chunk : {std::size_t(0), std::size_t(40)}) {
    SCOPED_TRACE(chunk);
    const std::string sound = textOf(rechunked(der, chunk));
    EXPECT_TRUE(stockOpened(rechunked(der, chunk), dir.file("soft.key")) == content);
    CmsSource::Split split;
    EXPECT_TRUE(CmsSource::split(sound, Base64::decodedSize(sound), NID_pkcs7_enveloped, &split));
    EXPECT_TRUE(core().cmsDecrypt(kDevice, keyId, sound) == content);
    for (const Bytes& after : {junk, repeated}) {
      const std::string text = textOf(rechunked(der, chunk, after));
      EXPECT_FALSE(CmsSource::split(text, Base64::decodedSize(text), NID_pkcs7_enveloped, &split));
      EXPECT_EQ(failureOf([&] { core().cmsDecrypt(kDevice, keyId, text); }).code, QX_PC_ASN1_ERROR);
    }
  }
}

}  // namespace
