// Envelopes read in place from their text: the streamed form the facade writes and
// DER open to the same content as a shape left to the whole decode, changed
// ciphertext included, and broken texts fail as they did.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/obj_mac.h>

#include "CmsEncTestSupport.h"
#include "core/Base64.h"
#include "pki/CmsSource.h"
#include "pki/CmsText.h"

using namespace cmsenctest;

namespace {

struct CmsDeleter {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};

std::string textOf(const Bytes& der) { return CmsText::base64Lines(der.data(), der.size()); }

// The DER re-encoding of the message and its encrypted content.
Bytes reencoded(const Bytes& message, Bytes* ciphertext) {
  const unsigned char* p = message.data();
  std::unique_ptr<CMS_ContentInfo, CmsDeleter> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())));
  if (!cms) return Bytes();
  const ASN1_OCTET_STRING* content = *CMS_get0_content(cms.get());
  ciphertext->assign(ASN1_STRING_get0_data(content), ASN1_STRING_get0_data(content) + ASN1_STRING_length(content));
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

class CmsEncInPlace : public CmsEncTest {};

TEST_F(CmsEncInPlace, EveryShapeOpensAlike) {
  const std::string gostKey = generateGost(NID_id_GostR3410_2012_256, "in-place");
  const std::string rsaKey = generateRsa(1024, "in-place-rsa");
  std::string content(5000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 7 == 0 ? 0 : i * 13);
  const struct {
    const char* name;
    std::string keyId;
    boost::optional<Pkcs11DeviceBase::CipherAlgorithm> cipher;
  } recipients[] = {
      {"GOST", gostKey, boost::none},
      {"RSA", rsaKey, Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256},
  };
  for (const auto& recipient : recipients) {
    SCOPED_TRACE(recipient.name);
    const std::string cert = certificateFor(publicKeyOf(recipient.keyId).get(), recipient.name);
    const std::string text = core().cmsEncrypt(kDevice, "", {cert}, content, recipient.cipher, {});
    const Bytes streamed = Base64::decode<Bytes>(text);
    Bytes ciphertext;
    const Bytes der = reencoded(streamed, &ciphertext);
    ASSERT_GT(ciphertext.size(), 200u);
    const Bytes snippet(ciphertext.begin() + 100, ciphertext.begin() + 116);

    // The facade's streamed form and DER are read in place; BER lengths are not.
    const struct {
      const char* shape;
      Bytes message;
      bool inPlace;
    } shapes[] = {
        {"streamed", streamed, true},
        {"DER", der, true},
        {"long outer length", withLongOuterLength(der), false},
    };
    std::vector<std::string> openedTampered;
    for (const auto& shape : shapes) {
      SCOPED_TRACE(shape.shape);
      const std::string shapeText = textOf(shape.message);
      CmsSource::Split split;
      EXPECT_EQ(CmsSource::split(shapeText, Base64::decodedSize(shapeText), NID_pkcs7_enveloped, &split),
                shape.inPlace);
      if (shape.inPlace) {
        EXPECT_EQ(split.contentLength, ciphertext.size());
        // The streamed ciphertext comes in chunks.
        EXPECT_EQ(split.pieces.size() > 1, std::string(shape.shape) == "streamed");
      }
      EXPECT_EQ(core().cmsDecrypt(kDevice, recipient.keyId, shapeText), content);
      openedTampered.push_back(
          core().cmsDecrypt(kDevice, recipient.keyId, textOf(tampered(shape.message, snippet))));
    }
    EXPECT_NE(openedTampered[0], content);
    EXPECT_EQ(openedTampered[1], openedTampered[0]);
    EXPECT_EQ(openedTampered[2], openedTampered[0]);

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

}  // namespace
