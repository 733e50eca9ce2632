// Token keys as OpenSSL key objects, signing through OpenSSL with the token
// making each signature (the emulated token's call trace shows it).
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "testsupport/Pem.h"
#include "testsupport/StockTool.h"
#include "token_test_support.h"

using namespace enginetest;

namespace {

// signatureSize is the expected signature length in bytes and mechanism the one expected at
// C_SignInit.
struct KeyKind {
  int nid;
  size_t signatureSize;
  CK_MECHANISM_TYPE mechanism;
};

// Both 256-bit kinds sign with CKM_GOSTR3410 and give 64 bytes; only 2012-512 uses
// CKM_QX_GOSTR3410_512 and gives 128.
const KeyKind kGostKinds[] = {
    {NID_id_GostR3410_2001, 64, CKM_GOSTR3410},
    {NID_id_GostR3410_2012_256, 64, CKM_GOSTR3410},
    {NID_id_GostR3410_2012_512, 128, CKM_QX_GOSTR3410_512},
};

Bytes cmsDer(CMS_ContentInfo *cms) {
  unsigned char *out = nullptr;
  // i2d allocates out; on failure len is not positive and the result is empty.
  int len = i2d_CMS_ContentInfo(cms, &out);
  Bytes der(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  return der;
}

class EngineTokenKeys : public TokenTest {};

}  // namespace

TEST_F(EngineTokenKeys, GostKeysSignOnTheToken) {
  for (const KeyKind &k : kGostKinds) {
    PKCS11_KEY *key = generateGost(k.nid, "gost-" + std::to_string(k.nid));
    ASSERT_NE(key, nullptr) << k.nid;
    EVP_PKEY *pkey = PKCS11_get_private_key(key);
    ASSERT_NE(pkey, nullptr) << k.nid;
    EXPECT_EQ(EVP_PKEY_base_id(pkey), k.nid);
    // A second call returns the same pointer, and the public key is that same object too.
    EXPECT_EQ(PKCS11_get_private_key(key), pkey) << "built once per record";
    EXPECT_EQ(PKCS11_get_public_key(key), pkey);
    const EC_GROUP *group = EC_KEY_get0_group(static_cast<EC_KEY *>(EVP_PKEY_get0(pkey)));
    // Generated 512-bit keys land on tc26 set A, the others on CryptoPro set A.
    EXPECT_EQ(EC_GROUP_get_curve_name(group), k.nid == NID_id_GostR3410_2012_512
                                                  ? NID_id_tc26_gost_3410_2012_512_paramSetA
                                                  : NID_id_GostR3410_2001_CryptoPro_A_ParamSet);

    state_.clearTrace();
    const EVP_MD *md = EVP_get_digestbynid(digestNidFor(k.nid));
    Bytes data = bytes("signed by the token");
    Bytes sig = digestSign(pkey, md, data);
    ASSERT_EQ(sig.size(), k.signatureSize) << k.nid;
    EXPECT_TRUE(digestVerify(pkey, md, data, sig)) << k.nid;
    // Exactly one C_Sign and one C_SignInit per signature, so the token made it rather than
    // software.
    auto signs = trace("C_Sign");
    ASSERT_EQ(signs.size(), 1u) << k.nid;
    EXPECT_EQ(signs[0].rv, CKR_OK);
    auto inits = trace("C_SignInit");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].mechanism, k.mechanism) << k.nid;
  }
}

TEST_F(EngineTokenKeys, RsaKeySignsOnTheToken) {
  PKCS11_KEY *key = generateRsa(2048, "rsa-1");
  ASSERT_NE(key, nullptr);
  EVP_PKEY *pkey = PKCS11_get_private_key(key);
  ASSERT_NE(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_base_id(pkey), EVP_PKEY_RSA);
  state_.clearTrace();
  Bytes data = bytes("rsa on the token");
  Bytes sig = digestSign(pkey, EVP_sha256(), data);
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_TRUE(digestVerify(pkey, EVP_sha256(), data, sig));
  auto inits = trace("C_SignInit");
  ASSERT_EQ(inits.size(), 1u);
  // The token signs RSA with CKM_RSA_PKCS, the plain PKCS#1 mechanism.
  EXPECT_EQ(inits[0].mechanism, CKM_RSA_PKCS);
  EXPECT_EQ(trace("C_Sign").size(), 1u);
}

// A PKCS#10 request and a CMS SignedData signed by token keys; the CMS
// verifies with the stock tools in another process.
TEST_F(EngineTokenKeys, RequestsAndCmsSignedOnTheTokenVerifyElsewhere) {
  const testsupport::StockTool tool;
  struct Kind {
    int nid;
    const EVP_MD *md;
  } kinds[] = {
      {NID_id_GostR3410_2001, EVP_get_digestbynid(NID_id_GostR3411_94)},
      {NID_id_GostR3410_2012_256, EVP_get_digestbynid(NID_id_GostR3411_2012_256)},
      {NID_id_GostR3410_2012_512, EVP_get_digestbynid(NID_id_GostR3411_2012_512)},
      {EVP_PKEY_RSA, EVP_sha256()},
  };
  for (const Kind &k : kinds) {
    std::string id = "cms-" + std::to_string(k.nid);
    PKCS11_KEY *key = k.nid == EVP_PKEY_RSA ? generateRsa(2048, id) : generateGost(k.nid, id);
    ASSERT_NE(key, nullptr);
    EVP_PKEY *pkey = PKCS11_get_private_key(key);
    ASSERT_NE(pkey, nullptr);

    Openssl::RequestPtr req(X509_REQ_new());
    // The request carries the public key of the token key's own object.
    X509_REQ_set_pubkey(req.get(), pkey);
    state_.clearTrace();
    ASSERT_GT(X509_REQ_sign(req.get(), pkey, k.md), 0) << k.nid;
    EXPECT_EQ(X509_REQ_verify(req.get(), pkey), 1) << k.nid;
    EXPECT_EQ(trace("C_Sign").size(), 1u) << k.nid;

    // The certificate is signed with the same digest as the CMS below.
    X509Ptr cert = selfSigned(pkey, EVP_MD_type(k.md), "Token signer " + id);
    ASSERT_TRUE(cert) << k.nid;
    Bytes content = bytes("CMS content signed on the token\n");
    Openssl::BioPtr in(BIO_new_mem_buf(content.data(), (int)content.size()));
    state_.clearTrace();
    // Without CMS_PARTIAL, CMS_sign finishes the structure at once, which takes one token
    // signature.
    Openssl::CmsPtr cms(CMS_sign(cert.get(), pkey, nullptr, in.get(), CMS_BINARY));
    ASSERT_TRUE(cms) << k.nid;
    EXPECT_EQ(trace("C_Sign").size(), 1u) << k.nid;

    const Bytes der = cmsDer(cms.get());
    tool.write("cms.der", std::string(der.begin(), der.end()));
    tool.write("signer.pem", testsupport::certificatePem(cert.get()));
    // Verified in another process with the signer's certificate as the only trust anchor; the
    // output must contain the signed content.
    const testsupport::ToolRun run =
        tool.run("cms", "-verify -binary -inform DER -in cms.der -CAfile signer.pem");
    EXPECT_TRUE(testsupport::succeeded(run)) << k.nid;
    EXPECT_NE(run.output.find("CMS content signed on the token"), std::string::npos) << run.output;
  }
}

// A key on a PIN-pad token without confirmation is signed through the
// maker's pair; one that needs confirmation through the standard calls.
class EngineTokenPinPad : public TokenTest {
 protected:
  // Runs every test of this class against the Dakel2 profile of the emulated token.
  EngineTokenPinPad() : TokenTest(qxemu::Profile::Dakel2) {}
};

// Flags 0 sign through C_EX_SignInvisible, PKCS11_KEYGEN_NEED_CONFIRM through C_Sign.
TEST_F(EngineTokenPinPad, ConfirmationDecidesTheSigningCalls) {
  struct Case {
    int flags;
    const char *signCall;
  } cases[] = {
      {0, "C_EX_SignInvisible"},
      {PKCS11_KEYGEN_NEED_CONFIRM, "C_Sign"},
  };
  for (const Case &c : cases) {
    PKCS11_KEY *key =
        generateGost(NID_id_GostR3410_2012_256, "pad-" + std::to_string(c.flags), c.flags);
    ASSERT_NE(key, nullptr);
    EVP_PKEY *pkey = PKCS11_get_private_key(key);
    ASSERT_NE(pkey, nullptr);
    state_.clearTrace();
    const EVP_MD *md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    Bytes sig = digestSign(pkey, md, bytes("pad"));
    ASSERT_EQ(sig.size(), 64u) << c.flags;
    EXPECT_TRUE(digestVerify(pkey, md, bytes("pad"), sig));
    EXPECT_EQ(trace(c.signCall).size(), 1u) << c.flags;
    // Exactly one of the two calls per signature: the chosen path runs alone, with no second
    // attempt through the other.
    EXPECT_EQ(trace("C_Sign").size() + trace("C_EX_SignInvisible").size(), 1u);

    // The token library's own hash signing follows the same rule.
    state_.clearTrace();
    // A 32-byte hash for 2012-256, with room for its 64-byte signature.
    Bytes hash(32, 0x42), raw(64);
    unsigned long len = raw.size();
    ASSERT_EQ(PKCS11_sign_GOST3410(hash.data(), hash.size(), raw.data(), &len, key,
                                   PKCS11_HASH_GOST2012_256),
              0);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(trace(c.signCall).size(), 1u) << c.flags;
    EXPECT_EQ(trace("C_Sign").size() + trace("C_EX_SignInvisible").size(), 1u);
  }
}
