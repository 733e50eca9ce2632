// EnvelopedData made by the stock tools in another process for a token key's
// certificate opens through the token.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "common/OpensslPtr.h"
#include "testsupport/Pem.h"
#include "testsupport/StockTool.h"
#include "token_test_support.h"

using namespace enginetest;

namespace {

class EngineTokenInterop : public TokenTest {};

}  // namespace

// For each kind the stock tool encrypts to the certificate of a newly generated token key in its
// own process, then OpenSSL opens the DER envelope with that token key, and the trace shows which
// token call recovered the content key.
TEST_F(EngineTokenInterop, StockEnvelopesOpenThroughTheToken) {
  struct Kind {
    int nid;
    const char *cipherOption;
    // decryptCall names the token call that must run exactly once while decrypting: C_UnwrapKey
    // for the GOST kinds, C_Decrypt for RSA.
    const char *decryptCall;
  } kinds[] = {
      {NID_id_GostR3410_2001, "-gost89", "C_UnwrapKey"},
      {NID_id_GostR3410_2012_256, "-gost89", "C_UnwrapKey"},
      {NID_id_GostR3410_2012_512, "-gost89", "C_UnwrapKey"},
      {EVP_PKEY_RSA, "-aes256", "C_Decrypt"},
  };
  const testsupport::StockTool tool;
  const std::string content = "secret for the token's eyes only\n";
  // The content file is written once and reused by every kind; each pass overwrites recipient.pem
  // and env.der in the same tool directory.
  tool.write("content", content);
  for (const Kind &k : kinds) {
    // The id carries the kind's NID, so each pass generates a separate token key.
    std::string id = "env-" + std::to_string(k.nid);
    PKCS11_KEY *key = k.nid == EVP_PKEY_RSA ? generateRsa(2048, id) : generateGost(k.nid, id);
    ASSERT_NE(key, nullptr);
    EVP_PKEY *pkey = PKCS11_get_private_key(key);
    ASSERT_NE(pkey, nullptr);
    // RSA certificates are signed with SHA-256, GOST ones with the digest that digestNidFor picks
    // for the key's NID.
    X509Ptr cert = selfSigned(pkey, k.nid == EVP_PKEY_RSA ? NID_sha256 : digestNidFor(k.nid),
                              "Recipient " + id);
    ASSERT_TRUE(cert);
    tool.write("recipient.pem", testsupport::certificatePem(cert.get()));
    ASSERT_TRUE(testsupport::succeeded(
        tool.run("cms", "-encrypt -binary " + std::string(k.cipherOption) +
                            " -in content -outform DER -out env.der recipient.pem")));

    const std::string envelope = tool.read("env.der");
    const Bytes der(envelope.begin(), envelope.end());
    const unsigned char *p = der.data();
    Openssl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(cms);
    Openssl::BioPtr plain(BIO_new(BIO_s_mem()));
    // Cleared just before decrypting, so the counts below cover only CMS_decrypt and not key
    // generation or certificate signing.
    state_.clearTrace();
    ASSERT_EQ(CMS_decrypt(cms.get(), pkey, cert.get(), nullptr, plain.get(), CMS_BINARY), 1)
        << k.nid;
    char *data = nullptr;
    long len = BIO_get_mem_data(plain.get(), &data);
    EXPECT_EQ(std::string(data, static_cast<size_t>(len)), content) << k.nid;
    EXPECT_EQ(trace(k.decryptCall).size(), 1u) << k.nid;
    if (k.nid != EVP_PKEY_RSA) {
      // GOST recipients also need one key derivation on the token; for RSA none of these two
      // counts is checked.
      EXPECT_EQ(trace("C_DeriveKey").size(), 1u);
      EXPECT_EQ(trace("C_DestroyObject").size(), 2u) << "both temporary keys are destroyed";
    }
  }
}
