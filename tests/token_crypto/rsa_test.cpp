// RSA as the token uses it: PKCS#1 v1.5 type-1 signatures of given bytes and
// PKCS#1 v1.5 decryption with the vendor result for bad padding.
#include "test_util.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <qx/qxpkcs11ext.h>

using namespace qxtoken::crypto;
using namespace qxtest;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey load(const Bytes& der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

class TokenCryptoRsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new RsaKeyPair(rsaGenerateKeyPair(1024)); }
  static void TearDownTestSuite() { delete key_; }
  static RsaKeyPair* key_;
};
RsaKeyPair* TokenCryptoRsa::key_ = nullptr;

TEST_F(TokenCryptoRsa, GeneratedKeys) {
  for (unsigned bits : {512u, 2048u}) {
    RsaKeyPair kp = rsaGenerateKeyPair(bits);
    EXPECT_EQ(kp.modulus.size() * 8, bits);
    EXPECT_EQ(toHex(kp.publicExponent), "010001");
    EXPECT_EQ(rsaModulusSize(kp.privateKeyDer), bits / 8);
    RsaKeyPair again = rsaKeyFromDer(kp.privateKeyDer);
    EXPECT_EQ(again.modulus, kp.modulus);
  }
  EXPECT_EQ(rvOf([] { rsaGenerateKeyPair(511); }), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(rvOf([] { rsaKeyFromDer(fromHex("300302 0100")); }), CKR_GENERAL_ERROR);
}

// A signature over DigestInfo bytes is a standard SHA-256 signature.
TEST_F(TokenCryptoRsa, SignsDigestInfoAsGiven) {
  const Bytes msg = bytesOf("to be signed");
  Bytes info = fromHex("3031300d060960864801650304020105000420");
  Bytes h(SHA256_DIGEST_LENGTH);
  SHA256(msg.data(), msg.size(), h.data());
  info.insert(info.end(), h.begin(), h.end());
  Bytes sig = rsaSignPkcs1(key_->privateKeyDer, info.data(), info.size());
  ASSERT_EQ(sig.size(), 128u);

  Pkey pk = load(key_->privateKeyDer);
  ASSERT_TRUE(pk);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(ctx);

  // The 36 MD5+SHA-1 bytes fit; k - 11 is the limit.
  EXPECT_EQ(rsaSignPkcs1(key_->privateKeyDer, info.data(), 36).size(), 128u);
  Bytes maxLen(117, 0xAB), tooLong(118, 0xAB);
  EXPECT_EQ(rsaSignPkcs1(key_->privateKeyDer, maxLen.data(), maxLen.size()).size(), 128u);
  EXPECT_EQ(rvOf([&] { rsaSignPkcs1(key_->privateKeyDer, tooLong.data(), tooLong.size()); }), CKR_DATA_LEN_RANGE);
}

TEST_F(TokenCryptoRsa, Decrypts) {
  Pkey pk = load(key_->privateKeyDer);
  ASSERT_TRUE(pk);
  for (std::size_t len : {std::size_t{0}, std::size_t{32}, std::size_t{117}}) {
    Bytes plain = randomBytes(len);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    Bytes enc(128);
    std::size_t n = enc.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, enc.data(), &n, plain.data(), plain.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(rsaDecryptPkcs1(key_->privateKeyDer, enc.data(), enc.size()), plain);
  }
  // Not a type-2 block: the vendor result that the library maps to
  // "decrypt unsuccessful". A wrong length is a length error.
  Bytes junk = rsaSignPkcs1(key_->privateKeyDer, bytesOf("x").data(), 1);  // a valid number below n
  EXPECT_EQ(rvOf([&] { rsaDecryptPkcs1(key_->privateKeyDer, junk.data(), junk.size()); }), CKR_QX_DECRYPT_UNSUCCESSFUL);
  Bytes shortCt(127, 1);
  EXPECT_EQ(rvOf([&] { rsaDecryptPkcs1(key_->privateKeyDer, shortCt.data(), shortCt.size()); }),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
}

}  // namespace
