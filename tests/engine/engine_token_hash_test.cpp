// Hashing on the emulated token through the engine: the same digests as the
// software path, and one token finish shared by the signers of a CMS.
#include <random>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/obj_mac.h>

#include "common/OpensslPtr.h"
#include "token_test_support.h"

using namespace enginetest;

namespace {

class EngineTokenHash : public TokenTest {};

Bytes messageDigestOf(CMS_SignerInfo *si) {
  ASN1_OCTET_STRING *md = static_cast<ASN1_OCTET_STRING *>(CMS_signed_get0_data_by_OBJ(
      si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
  return md != nullptr ? Bytes(md->data, md->data + md->length) : Bytes();
}

}  // namespace

TEST_F(EngineTokenHash, TokenAndSoftwareDigestsAgree) {
  struct Case {
    int nid;
    CK_MECHANISM_TYPE mechanism;
  } cases[] = {
      {NID_id_GostR3411_94, CKM_GOSTR3411},
      {NID_id_GostR3411_2012_256, CKM_QX_GOSTR3411_12_256},
      {NID_id_GostR3411_2012_512, CKM_QX_GOSTR3411_12_512},
  };
  std::mt19937 rng(7);
  Bytes big(70001);
  for (auto &b : big) b = static_cast<unsigned char>(rng());
  for (const Case &c : cases) {
    for (const Bytes &data : {Bytes(), bytes("abc"), big}) {
      useSlot(0);
      Bytes soft = digest(c.nid, data);
      useSlot(1);
      state_.clearTrace();
      Bytes token = digest(c.nid, data);
      EXPECT_EQ(hex(token), hex(soft)) << c.nid << " over " << data.size() << " bytes";
      auto inits = trace("C_DigestInit");
      ASSERT_EQ(inits.size(), 1u);
      EXPECT_EQ(inits[0].mechanism, c.mechanism);
      EXPECT_EQ(trace("C_DigestFinal").size(), 1u);
    }
  }
}

// Two signers over one content: the content digest is finished on the token
// once and both signer infos carry the same value; each signer's signed
// attributes are hashed on the token too.
TEST_F(EngineTokenHash, CmsSignersShareOneTokenFinish) {
  ASSERT_NE(generateGost(NID_id_GostR3410_2012_256, "signer-1"), nullptr);
  ASSERT_NE(generateGost(NID_id_GostR3410_2012_256, "signer-2"), nullptr);
  // Records move when the cache grows: look both up after generating.
  PKCS11_KEY *k1 = PKCS11_find_key_by_id(token(), (const unsigned char *)"signer-1", 8);
  PKCS11_KEY *k2 = PKCS11_find_key_by_id(token(), (const unsigned char *)"signer-2", 8);
  ASSERT_TRUE(k1 != nullptr && k2 != nullptr);
  EVP_PKEY *p1 = PKCS11_get_private_key(k1);
  EVP_PKEY *p2 = PKCS11_get_private_key(k2);
  ASSERT_TRUE(p1 != nullptr && p2 != nullptr);
  const EVP_MD *md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
  X509Ptr c1 = selfSigned(p1, NID_id_GostR3411_2012_256, "Signer one");
  X509Ptr c2 = selfSigned(p2, NID_id_GostR3411_2012_256, "Signer two");
  ASSERT_TRUE(c1 && c2);

  useSlot(1);
  state_.clearTrace();
  Bytes content = bytes("one content, two signers");
  Openssl::BioPtr in(BIO_new_mem_buf(content.data(), (int)content.size()));
  Openssl::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL));
  ASSERT_TRUE(cms);
  ASSERT_NE(CMS_add1_signer(cms.get(), c1.get(), p1, md, CMS_BINARY), nullptr);
  ASSERT_NE(CMS_add1_signer(cms.get(), c2.get(), p2, md, CMS_BINARY), nullptr);
  ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
  EXPECT_EQ(trace("C_DigestFinal").size(), 3u) << "one content finish and two attribute sets";
  EXPECT_EQ(trace("C_Sign").size(), 2u);

  STACK_OF(CMS_SignerInfo) *infos = CMS_get0_SignerInfos(cms.get());
  ASSERT_EQ(sk_CMS_SignerInfo_num(infos), 2);
  Bytes d1 = messageDigestOf(sk_CMS_SignerInfo_value(infos, 0));
  Bytes d2 = messageDigestOf(sk_CMS_SignerInfo_value(infos, 1));
  ASSERT_EQ(d1.size(), 32u);
  EXPECT_EQ(d1, d2);

  // Checked again with software hashing: the token's values were right.
  useSlot(0);
  EXPECT_EQ(hex(d1), hex(digest(NID_id_GostR3411_2012_256, content)));
  X509_STORE *store = X509_STORE_new();
  X509_STORE_add_cert(store, c1.get());
  X509_STORE_add_cert(store, c2.get());
  Openssl::BioPtr again(BIO_new_mem_buf(content.data(), (int)content.size()));
  EXPECT_EQ(CMS_verify(cms.get(), nullptr, store, again.get(), nullptr, CMS_BINARY), 1);
  X509_STORE_free(store);
}

// A token that reports a digest shorter or longer than the algorithm's gives
// an error, never a value padded with whatever the caller's buffer held.
TEST_F(EngineTokenHash, OnlyWholeDigestsAreTaken) {
  struct Case {
    int nid;
    CK_ULONG reported;
  } cases[] = {
      {NID_id_GostR3411_2012_256, 16},
      {NID_id_GostR3411_2012_256, 31},
      {NID_id_GostR3411_2012_512, 32},
      {NID_id_GostR3411_94, 0},
  };
  const int lib = get_QXGE_lib_error_code();
  for (const Case &c : cases) {
    useSlot(1);
    qxemu::Fault fault("C_DigestFinal", CKR_OK);
    fault.outputLength = c.reported;
    state_.injectFault(fault);
    ERR_clear_error();
    DigestContextPtr ctx(EVP_MD_CTX_new());
    Bytes out(EVP_MAX_MD_SIZE, 0xEE);
    unsigned int len = 0;
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(c.nid), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 1);
    EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out.data(), &len), 0) << c.nid << "/" << c.reported;
    EXPECT_EQ(state_.pendingFaults(), 0u) << "the token was asked";
    EXPECT_EQ(firstError(), std::make_pair(lib, static_cast<int>(QXGE_R_DIGEST_TOO_LONG)));
    // Without the fault the same digest is whole and right.
    ERR_clear_error();
    Bytes token = digest(c.nid, bytes("abc"));
    useSlot(0);
    EXPECT_EQ(hex(token), hex(digest(c.nid, bytes("abc")))) << c.nid;
  }
}
