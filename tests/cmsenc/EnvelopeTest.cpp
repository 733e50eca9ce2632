// CMS EnvelopedData: encryption to recipient certificates and opening with a
// key on the token, cross-checked with the stock tools in another process.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/obj_mac.h>

#include "CmsEncTestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "testsupport/StockTool.h"

using namespace cmsenctest;

namespace {

Bytes derOf(const std::string& base64) { return Base64::decode<Bytes>(base64); }

using testsupport::base64Of;

// The key-encryption algorithms of the message's recipients, in order.
std::vector<int> recipientAlgorithms(const Bytes& der) {
  const unsigned char* p = der.data();
  Openssl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  std::vector<int> nids;
  if (!cms) return nids;
  STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms.get());
  for (int i = 0; i < sk_CMS_RecipientInfo_num(infos); ++i) {
    X509_ALGOR* algorithm = nullptr;
    if (CMS_RecipientInfo_ktri_get0_algs(sk_CMS_RecipientInfo_value(infos, i), nullptr, nullptr,
                                         &algorithm) != 1) {
      nids.push_back(-1);
      continue;
    }
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    nids.push_back(OBJ_obj2nid(oid));
  }
  return nids;
}

class CmsEncEnvelope : public CmsEncTest {
 protected:
  // A GOST R 34.10-2012 256 key and its certificate made by the stock tools
  // in another process.
  std::string softwareRecipient(const TempDir& dir) {
    return testsupport::softwareRecipient(dir, "soft",
                                          "-algorithm gost2012_256 -pkeyopt paramset:A");
  }

  std::string gostRecipient(int nid, const std::string& id) {
    const std::string keyId = generateGost(nid, id);
    return certificateFor(publicKeyOf(keyId).get(), "Token " + id);
  }
};

const KestrionCore::EncryptOptions kPlain;

}  // namespace

TEST_F(CmsEncEnvelope, TwoGostRecipientsOpenOnTheTokenAndWithTheStockTool) {
  TempDir dir;
  const std::string soft = softwareRecipient(dir);
  const std::string tokenKey = generateGost(NID_id_GostR3410_2012_256, "gost-recipient");
  const std::string tokenCert = certificateFor(publicKeyOf(tokenKey).get(), "Token");
  const std::string content("zero\0bytes\0inside\r\n\0", 20);

  // The software recipient comes first: the token key is tried on it and
  // fails before it opens its own.
  const std::string cms =
      core().cmsEncrypt(kDevice, "", {soft, tokenCert}, content, boost::none, kPlain);
  const Bytes der = derOf(cms);
  EXPECT_EQ(recipientAlgorithms(der),
            (std::vector<int>{NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_256}));
  EXPECT_TRUE(contains(der, oidDer(NID_id_Gost28147_89)));

  EXPECT_EQ(core().cmsDecrypt(kDevice, tokenKey, cms), content);

  EXPECT_TRUE(stockOpened(der, dir.file("soft.key")) == content);
}

TEST_F(CmsEncEnvelope, OutputIsBase64InLinesOf64) {
  const std::string cert = gostRecipient(NID_id_GostR3410_2001, "lines");
  const std::string cms =
      core().cmsEncrypt(kDevice, "", {cert}, std::string(1000, 'x'), boost::none, kPlain);
  ASSERT_FALSE(cms.empty());
  EXPECT_EQ(cms.back(), '\n');
  std::size_t start = 0;
  while (start < cms.size()) {
    const std::size_t end = cms.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    if (end + 1 < cms.size()) {
      EXPECT_EQ(end - start, 64u);
    }
    EXPECT_LE(end - start, 64u);
    start = end + 1;
  }
}

TEST_F(CmsEncEnvelope, EveryGostKeyKindOpensItsOwnAndTheStockToolsMessage) {
  // Beside the token's key, a software key of the same kind that the stock
  // tool opens the plug-in's envelope with.
  const struct {
    int nid;
    const char* softwareKind;
  } kinds[] = {
      {NID_id_GostR3410_2001, "-algorithm gost2001 -pkeyopt paramset:A"},
      {NID_id_GostR3410_2012_256, "-algorithm gost2012_256 -pkeyopt paramset:A"},
      {NID_id_GostR3410_2012_512, "-algorithm gost2012_512 -pkeyopt paramset:A"},
  };
  const TempDir dir;
  testsupport::StockCheck stock;
  for (const auto& kind : kinds) {
    const int nid = kind.nid;
    const std::string id = "kind-" + std::to_string(nid);
    const std::string keyId = generateGost(nid, id);
    const std::string cert = certificateFor(publicKeyOf(keyId).get(), id);
    const std::string soft = testsupport::softwareRecipient(dir, id, kind.softwareKind);
    const std::string cms =
        core().cmsEncrypt(kDevice, "", {cert, soft}, "to " + id, boost::none, kPlain);
    EXPECT_EQ(recipientAlgorithms(derOf(cms)), (std::vector<int>{nid, nid}));
    EXPECT_EQ(core().cmsDecrypt(kDevice, keyId, cms), "to " + id);
    const Bytes der = derOf(cms);
    EXPECT_EQ(stock.opened(std::string(der.begin(), der.end()), dir.read(id + ".key"), soft),
              "to " + id);
    EXPECT_EQ(core().cmsDecrypt(kDevice, keyId,
                                testsupport::stockEnvelope(cert, "from " + id, "-gost89")),
              "from " + id);
  }
}

TEST_F(CmsEncEnvelope, RsaCipherValueChoosesTheContentCipher) {
  const std::string keyId = generateRsa(1024, "rsa-recipient");
  const std::string cert = certificateFor(publicKeyOf(keyId).get(), "RSA");
  // A software co-recipient the stock tool opens each envelope with.
  const TempDir dir;
  const std::string soft =
      testsupport::softwareRecipient(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  testsupport::StockCheck stock;
  struct Row {
    Pkcs11DeviceBase::CipherAlgorithm cipher;
    int nid;
  } rows[] = {
      // Both DES values give triple DES: single DES is never produced.
      {Pkcs11DeviceBase::CIPHER_ALGORITHM_DES, NID_des_ede3_cbc},
      {Pkcs11DeviceBase::CIPHER_ALGORITHM_3DES, NID_des_ede3_cbc},
      {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128, NID_aes_128_cbc},
      {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192, NID_aes_192_cbc},
      {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256, NID_aes_256_cbc},
  };
  for (const Row& row : rows) {
    const std::string cms = core().cmsEncrypt(kDevice, "", {cert, soft}, "abc", row.cipher, kPlain);
    const Bytes der = derOf(cms);
    EXPECT_EQ(recipientAlgorithms(der), (std::vector<int>{EVP_PKEY_RSA, EVP_PKEY_RSA}))
        << row.cipher;
    EXPECT_TRUE(contains(der, oidDer(row.nid))) << row.cipher;
    EXPECT_FALSE(contains(der, oidDer(NID_des_cbc))) << row.cipher;
    EXPECT_EQ(core().cmsDecrypt(kDevice, keyId, cms), "abc") << row.cipher;
    EXPECT_EQ(stock.opened(std::string(der.begin(), der.end()), dir.read("rsa.key"), soft), "abc")
        << row.cipher;
  }
  const std::string content("stock\0tool", 10);
  for (const char* cipher : {"-des3", "-aes128", "-aes256"})
    EXPECT_EQ(core().cmsDecrypt(kDevice, keyId, testsupport::stockEnvelope(cert, content, cipher)),
              content)
        << cipher;
}

TEST_F(CmsEncEnvelope, Base64DataIsDecodedFirst) {
  const std::string keyId = generateRsa(1024, "rsa-b64");
  const std::string cert = certificateFor(publicKeyOf(keyId).get(), "RSA");
  const std::string cms =
      core().cmsEncrypt(kDevice, "", {cert}, "YWJj", Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128,
                        on(&KestrionCore::EncryptOptions::base64));
  EXPECT_EQ(core().cmsDecrypt(kDevice, keyId, cms), "abc");
  EXPECT_EQ(failureOf([&] {
              core().cmsEncrypt(kDevice, "", {cert}, "@@@@",
                                Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128,
                                on(&KestrionCore::EncryptOptions::base64));
            }).code,
            QX_PC_BASE64_DECODE_FAILED);
}

TEST_F(CmsEncEnvelope, EncryptionRefusals) {
  const std::string gost = gostRecipient(NID_id_GostR3410_2012_256, "refusals");
  const std::string rsaKey = generateRsa(1024, "rsa-refusals");
  const std::string rsa = certificateFor(publicKeyOf(rsaKey).get(), "RSA");
  using Cipher = boost::optional<Pkcs11DeviceBase::CipherAlgorithm>;
  const Cipher aes(Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128);
  struct Row {
    const char* name;
    std::string reserved;
    std::vector<std::string> recipients;
    std::string data;
    Cipher cipher;
    std::string comment;
  } rows[] = {
      {"empty data", "", {gost}, "", boost::none, ""},
      {"reserved text", "x", {gost}, "abc", boost::none, ""},
      {"empty recipient", "", {gost, ""}, "abc", boost::none, ""},
      {"no recipients", "", {}, "abc", boost::none, "No recipients"},
      {"no recipients with cipher", "", {}, "abc", aes, "No recipients"},
      {"GOST then RSA",
       "",
       {gost, rsa},
       "abc",
       boost::none,
       "Mix of recipients with RSA and GOST keys"},
      {"RSA then GOST", "", {rsa, gost}, "abc", aes, "Mix of recipients with RSA and GOST keys"},
      {"cipher for GOST", "", {gost}, "abc", aes, "Do not specify cipher algorithm for GOST keys"},
      {"no cipher for RSA", "", {rsa}, "abc", boost::none, "Specify cipher algorithm for RSA keys"},
      {"GOST cipher for RSA",
       "",
       {rsa},
       "abc",
       Cipher(Pkcs11DeviceBase::CIPHER_ALGORITHM_GOST28147),
       ""},
  };
  for (const Row& row : rows) {
    const Failure failure = failureOf([&] {
      core().cmsEncrypt(kDevice, row.reserved, row.recipients, row.data, row.cipher, kPlain);
    });
    EXPECT_EQ(failure.code, QX_PC_BAD_PARAMS) << row.name;
    EXPECT_EQ(failure.comment, row.comment) << row.name;
  }
  // A recipient text that is no certificate is reported by the parser.
  EXPECT_NE(failureOf([&] {
              core().cmsEncrypt(kDevice, "", {"bm90IGEgY2VydA=="}, "abc", boost::none, kPlain);
            }).code,
            0u);
}

TEST_F(CmsEncEnvelope, DecryptionRefusals) {
  TempDir dir;
  const std::string gostKey = generateGost(NID_id_GostR3410_2012_256, "gost-dec");
  const std::string rsaKey = generateRsa(1024, "rsa-dec");
  const std::string rsaCert = certificateFor(publicKeyOf(rsaKey).get(), "RSA");
  const std::string forRsa = core().cmsEncrypt(kDevice, "", {rsaCert}, "abc",
                                               Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256, kPlain);
  const std::string forSoftware =
      core().cmsEncrypt(kDevice, "", {softwareRecipient(dir)}, "abc", boost::none, kPlain);

  Failure failure = failureOf([&] { core().cmsDecrypt(kDevice, gostKey, forRsa); });
  EXPECT_EQ(failure.code, QX_PC_CEK_NOT_AUTHENTIC);
  EXPECT_EQ(failure.comment, "Wrong key algorithm");

  // A recipient of the key's kind that the key cannot open: the token's own
  // refusal, not the wrong-algorithm one.
  EXPECT_THROW(core().cmsDecrypt(kDevice, gostKey, forSoftware), OpensslException);

  // A recipient that is not key transport (here a password) is an error.
  const testsupport::StockTool tool;
  tool.write("plain", "abc");
  ASSERT_TRUE(testsupport::succeeded(
      tool.run("cms", "-encrypt -aes128 -pwri_password secret -outform DER -in plain -out pwri.der",
               testsupport::StockTool::Engine::None)));
  const std::string pwri = tool.read("pwri.der");
  EXPECT_THROW(core().cmsDecrypt(kDevice, gostKey, base64Of(pwri)), OpensslException);

  EXPECT_EQ(failureOf([&] { core().cmsDecrypt(kDevice, gostKey, ""); }).code, QX_PC_BAD_PARAMS);
  EXPECT_EQ(failureOf([&] { core().cmsDecrypt(kDevice, gostKey, "%%%"); }).code,
            QX_PC_BASE64_DECODE_FAILED);
  EXPECT_EQ(failureOf([&] { core().cmsDecrypt(kDevice, "00:11", forRsa); }).code,
            QX_PC_KEY_NOT_FOUND);
}

// Content-cipher parameters that gost.so cannot decode used to crash it once
// the token had opened the key; now they are refused like other bad DER.
TEST_F(CmsEncEnvelope, UndecodableGostContentParamsAreRefused) {
  const std::string keyId = generateGost(NID_id_GostR3410_2012_256, "params");
  const std::string cert = certificateFor(publicKeyOf(keyId).get(), "Params");
  const std::string cms = core().cmsEncrypt(kDevice, "", {cert}, "abc", boost::none, kPlain);
  const Bytes der = derOf(cms);
  // The content algorithm, GOST 28147-89, then SEQUENCE { iv, paramSet }.
  const Bytes algorithm = {0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x15, 0x30};
  const auto found = std::search(der.begin(), der.end(), algorithm.begin(), algorithm.end());
  ASSERT_NE(found, der.end());
  const std::size_t params = static_cast<std::size_t>(found - der.begin()) + 8;
  ASSERT_LT(params + 14, der.size());
  ASSERT_EQ(der[params + 2], 0x04);
  ASSERT_EQ(der[params + 3], 0x08);
  ASSERT_EQ(der[params + 12], 0x06);
  const unsigned char oidLength = der[params + 13];

  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, unsigned char>> changes;  // offset in params, byte
  };
  const Case cases[] = {
      {"iv not an OCTET STRING", {{2, 0x05}}},
      {"paramSet not an OID", {{12, 0x04}}},
      {"paramSet in constructed form", {{12, 0x26}}},
      // Still well-formed: the paramSet gives its first byte to the iv.
      {"iv of 9 bytes", {{3, 0x09}, {13, 0x06}, {14, static_cast<unsigned char>(oidLength - 1)}}},
      {"not a SEQUENCE", {{0, 0x31}}},
  };
  for (const Case& c : cases) {
    Bytes broken = der;
    for (const auto& change : c.changes) broken[params + change.first] = change.second;
    const std::string text = base64Of(std::string(broken.begin(), broken.end()));
    EXPECT_EQ(failureOf([&] { core().cmsDecrypt(kDevice, keyId, text); }).code, QX_PC_ASN1_ERROR)
        << c.what;
  }
  EXPECT_EQ(core().cmsDecrypt(kDevice, keyId, cms), "abc");
}

TEST_F(CmsEncEnvelope, BothNeedALogin) {
  const std::string cert = gostRecipient(NID_id_GostR3410_2012_256, "login");
  const std::string keyId = "6c:6f:67:69:6e";
  const std::string cms = core().cmsEncrypt(kDevice, "", {cert}, "abc", boost::none, kPlain);
  core().logout(kDevice);
  EXPECT_EQ(
      failureOf([&] { core().cmsEncrypt(kDevice, "", {cert}, "abc", boost::none, kPlain); }).code,
      QX_PC_USER_NOT_LOGGED_IN);
  EXPECT_EQ(failureOf([&] { core().cmsDecrypt(kDevice, keyId, cms); }).code,
            QX_PC_USER_NOT_LOGGED_IN);
  // The argument checks come before the device is looked up.
  EXPECT_EQ(failureOf([&] { core().cmsEncrypt(99, "", {cert}, "", boost::none, kPlain); }).code,
            QX_PC_BAD_PARAMS);
  EXPECT_EQ(failureOf([&] { core().cmsDecrypt(99, keyId, ""); }).code, QX_PC_BAD_PARAMS);
}
