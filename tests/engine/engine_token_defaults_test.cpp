// Token keys stay with the engine when another engine holds OpenSSL's
// defaults: here the stock gost engine, made the default for everything after
// the engine started (as an OpenSSL configuration read late, or other code in
// the process, would do it). Signing, requests, CMS signing and envelope
// opening still run on the token.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "token_test_support.h"

using namespace enginetest;

namespace {

struct EngineRelease {
  void operator()(ENGINE *e) const { ENGINE_free(e); }
};

class EngineTokenForeignDefaults : public TokenTest {
 protected:
  void SetUp() override {
    gost_.reset(ENGINE_by_id("gost"));
    ASSERT_TRUE(gost_) << "the stock gost engine is needed";
    ASSERT_EQ(ENGINE_set_default(gost_.get(), ENGINE_METHOD_ALL), 1);
    ENGINE *d = ENGINE_get_pkey_meth_engine(NID_id_GostR3410_2012_256);
    ASSERT_EQ(d, gost_.get());
    ENGINE_finish(d);
  }
  void TearDown() override {
    // Every later test of this process expects the engine's own defaults.
    ENGINE_set_default(engine(), ENGINE_METHOD_ALL);
    ERR_clear_error();
  }
  std::unique_ptr<ENGINE, EngineRelease> gost_;
};

std::string readAll(BIO *bio) {
  char *data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len > 0 ? len : 0));
}

}  // namespace

TEST_F(EngineTokenForeignDefaults, TokenKeysStillReachTheToken) {
  const int kinds[] = {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512};
  for (int nid : kinds) {
    PKCS11_KEY *key = generateGost(nid, "foreign-" + std::to_string(nid));
    ASSERT_NE(key, nullptr) << nid;
    EVP_PKEY *pkey = PKCS11_get_private_key(key);
    ASSERT_NE(pkey, nullptr) << nid;
    const EVP_MD *md = EVP_get_digestbynid(digestNidFor(nid));

    // Raw signature through OpenSSL, PKCS#10 and a certificate.
    state_.clearTrace();
    Bytes data = bytes("signed while another engine is the default");
    Bytes sig = digestSign(pkey, md, data);
    ASSERT_FALSE(sig.empty()) << nid;
    EXPECT_TRUE(digestVerify(pkey, md, data, sig)) << nid;
    Openssl::RequestPtr req(X509_REQ_new());
    X509_REQ_set_pubkey(req.get(), pkey);
    ASSERT_GT(X509_REQ_sign(req.get(), pkey, md), 0) << nid;
    EXPECT_EQ(X509_REQ_verify(req.get(), pkey), 1) << nid;
    X509Ptr cert = selfSigned(pkey, digestNidFor(nid), "Foreign defaults " + std::to_string(nid));
    ASSERT_TRUE(cert) << nid;
    EXPECT_EQ(trace("C_Sign").size(), 3u) << nid;

    // CMS signing and the opening of an envelope made for the key.
    Bytes content = bytes("content under foreign defaults\n");
    Openssl::BioPtr in(BIO_new_mem_buf(content.data(), (int)content.size()));
    Openssl::CmsPtr signedData(CMS_sign(cert.get(), pkey, nullptr, in.get(), CMS_BINARY));
    ASSERT_TRUE(signedData) << nid;

    Openssl::CmsPtr envelope(CMS_encrypt(nullptr, nullptr, EVP_get_cipherbynid(NID_id_Gost28147_89),
                                         CMS_BINARY | CMS_PARTIAL));
    ASSERT_TRUE(envelope);
    ASSERT_NE(CMS_add1_recipient_cert(envelope.get(), cert.get(), CMS_KEY_PARAM), nullptr);
    Openssl::BioPtr plainIn(BIO_new_mem_buf(content.data(), (int)content.size()));
    ASSERT_EQ(CMS_final(envelope.get(), plainIn.get(), nullptr, CMS_BINARY), 1) << nid;
    Openssl::BioPtr plain(BIO_new(BIO_s_mem()));
    state_.clearTrace();
    ASSERT_EQ(CMS_decrypt(envelope.get(), pkey, cert.get(), nullptr, plain.get(), CMS_BINARY), 1)
        << nid;
    EXPECT_EQ(readAll(plain.get()), std::string(content.begin(), content.end())) << nid;
    EXPECT_EQ(trace("C_DeriveKey").size(), 1u) << nid;
    EXPECT_EQ(trace("C_UnwrapKey").size(), 1u) << nid;
  }
}

// Key agreement through OpenSSL (a CMS envelope with an agreement recipient
// reaches it) with a token key is refused: the software agreement would run
// on a key without its private value.
class EngineTokenAgreement : public TokenTest {};

TEST_F(EngineTokenAgreement, SoftwareAgreementRefusesTokenKeys) {
  PKCS11_KEY *key = generateGost(NID_id_GostR3410_2012_256, "agree");
  ASSERT_NE(key, nullptr);
  EVP_PKEY *pkey = PKCS11_get_private_key(key);
  ASSERT_NE(pkey, nullptr);
  PkeyPtr peer = generateKey(NID_id_GostR3410_2012_256);
  const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
  PkeyContextPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  ASSERT_TRUE(ctx);
  size_t len = 64;
  Bytes out(len);
  ERR_clear_error();
  bool derived = EVP_PKEY_derive_init(ctx.get()) == 1 &&
                 EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                 EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, (int)ukm.size(),
                                   const_cast<unsigned char *>(ukm.data())) > 0 &&
                 EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1;
  EXPECT_FALSE(derived);
  EXPECT_NE(ERR_peek_error(), 0u);
  ERR_clear_error();

  // A software key still agrees.
  PkeyPtr own = generateKey(NID_id_GostR3410_2012_256);
  PkeyContextPtr soft(EVP_PKEY_CTX_new(own.get(), nullptr));
  len = out.size();
  EXPECT_TRUE(EVP_PKEY_derive_init(soft.get()) == 1 &&
              EVP_PKEY_derive_set_peer(soft.get(), peer.get()) == 1 &&
              EVP_PKEY_CTX_ctrl(soft.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, (int)ukm.size(),
                                const_cast<unsigned char *>(ukm.data())) > 0 &&
              EVP_PKEY_derive(soft.get(), out.data(), &len) == 1);
}

// A GOST key without its private value and without a key link (a public key
// alone, or a token key whose link went when the token library dropped its
// records while the caller still held the object) has nothing to compute with:
// agreement, transport opening and signing are refused with an engine error.
TEST_F(EngineTokenAgreement, KeysWithoutTheirPrivateValueAreRefused) {
  PkeyPtr soft = generateKey(NID_id_GostR3410_2012_256);
  auto *softEc = static_cast<EC_KEY *>(EVP_PKEY_get0(soft.get()));
  EC_KEY *publicEc = EC_KEY_new();
  ASSERT_EQ(EC_KEY_set_group(publicEc, EC_KEY_get0_group(softEc)), 1);
  ASSERT_EQ(EC_KEY_set_public_key(publicEc, EC_KEY_get0_public_key(softEc)), 1);
  PkeyPtr publicOnly(EVP_PKEY_new());
  ASSERT_EQ(EVP_PKEY_assign(publicOnly.get(), NID_id_GostR3410_2012_256, publicEc), 1);
  ASSERT_EQ(qx_ge_bind_key(publicOnly.get()), 1);

  PKCS11_KEY *key = generateGost(NID_id_GostR3410_2012_256, "unlinked");
  ASSERT_NE(key, nullptr);
  EVP_PKEY *tokenKey = PKCS11_get_private_key(key);
  ASSERT_NE(tokenKey, nullptr);
  ASSERT_EQ(EVP_PKEY_up_ref(tokenKey), 1);
  PkeyPtr unlinked(tokenKey);
  ASSERT_EQ(PKCS11_logout(slot()), 0);
  ASSERT_EQ(EC_KEY_get_ex_data(static_cast<EC_KEY *>(EVP_PKEY_get0(unlinked.get())), 0), nullptr);

  PkeyPtr peer = generateKey(NID_id_GostR3410_2012_256);
  const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
  for (EVP_PKEY *pkey : {publicOnly.get(), unlinked.get()}) {
    SCOPED_TRACE(pkey == publicOnly.get() ? "public key alone" : "token key without its link");
    // A transport made for the key, as an envelope to its certificate holds.
    PkeyContextPtr enc(EVP_PKEY_CTX_new(pkey, nullptr));
    Bytes cek(32, 5), transport(512);
    size_t transportLength = transport.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
    ASSERT_EQ(
        EVP_PKEY_encrypt(enc.get(), transport.data(), &transportLength, cek.data(), cek.size()), 1);
    transport.resize(transportLength);
    ERR_clear_error();

    PkeyContextPtr agree(EVP_PKEY_CTX_new(pkey, nullptr));
    Bytes out(64);
    size_t len = out.size();
    ASSERT_EQ(EVP_PKEY_derive_init(agree.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(agree.get(), peer.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_ctrl(agree.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, (int)ukm.size(),
                                const_cast<unsigned char *>(ukm.data())),
              0);
    EXPECT_LE(EVP_PKEY_derive(agree.get(), out.data(), &len), 0);
    EXPECT_EQ(firstError().first, get_QXGE_lib_error_code());
    ERR_clear_error();

    PkeyContextPtr open(EVP_PKEY_CTX_new(pkey, nullptr));
    len = out.size();
    ASSERT_EQ(EVP_PKEY_decrypt_init(open.get()), 1);
    EXPECT_LE(EVP_PKEY_decrypt(open.get(), out.data(), &len, transport.data(), transport.size()),
              0);
    EXPECT_EQ(firstError().first, get_QXGE_lib_error_code());
    ERR_clear_error();

    EXPECT_TRUE(
        digestSign(pkey, EVP_get_digestbynid(NID_id_GostR3411_2012_256), bytes("x")).empty());
    EXPECT_EQ(firstError().first, get_QXGE_lib_error_code());
    ERR_clear_error();
  }
}
