// Key operations, the key/hash table and the number conversions.
#include <algorithm>
#include <functional>

#include "FacadeTestSupport.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;
const unsigned long kId = 0;

// Asks getKeyInfo for only the algorithm field and returns it as the algorithm enum, so tests
// compare it directly with the value they generated with.
D::PublicKeyAlgorithm keyInfo(KestrionCore& page, const std::string& keyId) {
  return page.getKeyInfo<KestrionCore::KEY_INFO_ALGORITHM, D::PublicKeyAlgorithm>(kId, keyId);
}

// Each test gets one emulated token of the Sorna profile at slot 0, which is why every call passes
// kId.
class FacadeKeys : public FacadeTest {
 protected:
  // RSA keys get no parameter set and every GOST algorithm gets set "A". The key id and the
  // trailing options are passed empty, so the device chooses the id and returns it as hex text.
  std::string generate(KestrionCore& page, D::PublicKeyAlgorithm algorithm, int size,
                       const std::string& marker = "") {
    const boost::optional<std::string> paramSet = algorithm == D::PUBLIC_KEY_ALGORITHM_RSA
                                                      ? boost::none
                                                      : boost::make_optional<std::string>("A");
    return page.generateKeyPair(kId, paramSet, marker, {}, algorithm, size, {});
  }

  // Declared in the fixture so the token is added to m_state before the test body opens any page;
  // tests also change it directly through this handle.
  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
};

TEST_F(FacadeKeys, GenerationPerAlgorithm) {
  KestrionCore& a = page();
  a.login(kId, kPin);
  // Each row pairs an algorithm with the key size this test passes for it: 512 for both 256-bit
  // GOST variants, 1024 for the 512-bit GOST and for RSA.
  const std::vector<std::pair<D::PublicKeyAlgorithm, int>> rows = {
      {D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512},
      {D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512},
      {D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024},
      {D::PUBLIC_KEY_ALGORITHM_RSA, 1024},
  };
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    const std::string keyId = generate(a, row.first, row.second, "facade");
    EXPECT_EQ(keyInfo(a, keyId), row.first) << keyId;
    // The marker given at generation is not a label: a fresh key still reads back an empty label.
    EXPECT_EQ(a.getKeyLabel(kId, keyId), "");
    ids.push_back(keyId);
  }
  // The page's list is compared in sorted order, so the collected ids are sorted first; the marker
  // "facade" limits the list to these four keys.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(a.enumerateKeys(kId, "facade"), ids);

  // A given id is kept; ids are read in either case.
  EXPECT_EQ(a.generateKeyPair(kId, std::string("A"), "", {0x0a, 0x1b},
                              D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {}),
            "0a:1b");
  // The explicit id bytes {0x0a, 0x1b} come back as lowercase hex pairs joined by a colon.
  EXPECT_EQ(keyInfo(a, "0A:1B"), D::PUBLIC_KEY_ALGORITHM_GOST3410_2001);
}

// Labels belong to a single key, and a deleted key reports QX_PC_KEY_NOT_FOUND on every later
// call, so a second deletion is not silently accepted.
TEST_F(FacadeKeys, LabelsAndDeletion) {
  KestrionCore& a = page();
  a.login(kId, kPin);
  const std::string keyId = generate(a, D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512);
  const std::string other = generate(a, D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512);
  a.setKeyLabel(kId, keyId, "Ключ подписи");
  EXPECT_EQ(a.getKeyLabel(kId, keyId), "Ключ подписи");
  EXPECT_EQ(a.getKeyLabel(kId, other), "");

  a.deleteKeyPair(kId, keyId);
  // An empty marker lists every key, so only the undeleted one remains.
  EXPECT_EQ(a.enumerateKeys(kId, ""), std::vector<std::string>{other});
  EXPECT_EQ(errorOf([&] { a.getKeyLabel(kId, keyId); }), QX_PC_KEY_NOT_FOUND);
  EXPECT_EQ(errorOf([&] { a.deleteKeyPair(kId, keyId); }), QX_PC_KEY_NOT_FOUND);
}

// Page a is logged in and page b never is, so which error b gets shows whether the login or the
// key id was checked first.
TEST_F(FacadeKeys, LoginAndKeyIdChecksInOrder) {
  KestrionCore& a = page();
  KestrionCore& b = page();
  a.login(kId, kPin);
  const std::string keyId = generate(a, D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512);
  // Key ids are checked by the device, after the login check...
  EXPECT_EQ(errorOf([&] { a.getKeyLabel(kId, ""); }), QX_PC_BAD_PARAMS);
  // On a logged-in page, non-hex text gets past the login check and then fails while being decoded
  // as hex.
  EXPECT_EQ(commentOf<BadParamsException>([&] { a.getKeyLabel(kId, "zz"); }),
            "Cant decode hex string");
  // ...except by getKeyInfo, before the lock.
  EXPECT_EQ(errorOf([&] { keyInfo(b, ""); }), QX_PC_BAD_PARAMS);

  // Here page b's getKeyLabel with an empty id reports the login, whereas page a got
  // QX_PC_BAD_PARAMS above, so for these calls the login check comes first.
  const std::vector<std::pair<const char*, std::function<void()>>> needLogin = {
      {"enumerateKeys", [&] { b.enumerateKeys(kId, ""); }},
      {"getKeyLabel", [&] { b.getKeyLabel(kId, ""); }},
      {"setKeyLabel", [&] { b.setKeyLabel(kId, keyId, "x"); }},
      {"getKeyInfo", [&] { keyInfo(b, keyId); }},
      {"deleteKeyPair", [&] { b.deleteKeyPair(kId, keyId); }},
      {"getKeyByCertificate", [&] { b.getKeyByCertificate(kId, "00"); }},
      {"generateKeyPair", [&] { generate(b, D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512); }},
  };
  for (const auto& row : needLogin)
    EXPECT_EQ(errorOf(row.second), QX_PC_USER_NOT_LOGGED_IN) << row.first;
}

// Removes RSA key-pair generation and RSA-PKCS from the token's mechanism list in the fixture's
// constructor, before the test body opens a page.
class FacadeKeysWithoutRsa : public FacadeKeys {
 protected:
  FacadeKeysWithoutRsa() {
    std::vector<qxemu::Mechanism> mechanisms = m_token.mechanisms();
    mechanisms.erase(std::remove_if(mechanisms.begin(), mechanisms.end(),
                                    [](const qxemu::Mechanism& m) {
                                      return m.type == CKM_RSA_PKCS_KEY_PAIR_GEN ||
                                             m.type == CKM_RSA_PKCS;
                                    }),
                     mechanisms.end());
    m_token.setMechanisms(mechanisms);
  }
};

// The same unsupported-algorithm code before and after login shows the mechanism check does not
// depend on the login, and the failed generation leaves no key behind.
TEST_F(FacadeKeysWithoutRsa, UnsupportedAlgorithmBeforeLogin) {
  KestrionCore& a = page();
  EXPECT_EQ(errorOf([&] { generate(a, D::PUBLIC_KEY_ALGORITHM_RSA, 1024); }),
            QX_PC_UNSUPPORTED_BY_TOKEN);
  a.login(kId, kPin);
  EXPECT_EQ(errorOf([&] { generate(a, D::PUBLIC_KEY_ALGORITHM_RSA, 1024); }),
            QX_PC_UNSUPPORTED_BY_TOKEN);
  EXPECT_TRUE(a.enumerateKeys(kId, "").empty());
}

// A row with nid 0 expects a refusal carrying the row's comment. Otherwise the pair must map to
// that number: 811, 979 and 980 each accept exactly one listed hash, 6 accepts four, and 408 and 0
// are refused as key types.
TEST(FacadeKeyHashTable, DigestOrRefusal) {
  struct Row {
    int keyType;
    D::HashAlgorithm hash;
    int nid;              // 0: refused
    const char* comment;  // the refusal's comment
  };
  const Row rows[] = {
      {811, D::HASH_TYPE_GOST3411_94, 809, nullptr},
      {811, D::HASH_TYPE_GOST3411_12_256, 0, "Wrong hash algorithm"},
      {979, D::HASH_TYPE_GOST3411_12_256, 982, nullptr},
      {979, D::HASH_TYPE_GOST3411_94, 0, "Wrong hash algorithm"},
      {980, D::HASH_TYPE_GOST3411_12_512, 983, nullptr},
      {980, D::HASH_TYPE_GOST3411_12_256, 0, "Wrong hash algorithm"},
      {6, D::HASH_TYPE_MD5, 4, nullptr},
      {6, D::HASH_TYPE_SHA1, 64, nullptr},
      {6, D::HASH_TYPE_SHA256, 672, nullptr},
      {6, D::HASH_TYPE_SHA512, 674, nullptr},
      {6, D::HASH_TYPE_GOST3411_94, 0, "Wrong hash algorithm"},
      {408, D::HASH_TYPE_SHA1, 0, "Wrong key type"},
      {0, D::HASH_TYPE_SHA1, 0, "Wrong key type"},
  };
  for (const Row& row : rows) {
    if (row.nid != 0) {
      EXPECT_EQ(opensslHashAlgorithm(row.keyType, row.hash), row.nid) << row.keyType;
    } else {
      EXPECT_EQ(commentOf<BadParamsException>([&] { opensslHashAlgorithm(row.keyType, row.hash); }),
                row.comment)
          << row.keyType << "/" << row.hash;
    }
  }
}

// Accepted inputs are the single-bit values 1 to 64 for hashes and 1 to 32 for ciphers, each
// converting to the enum of the same number. Zero, 3, the next bit above the range, negatives and
// 0x7fffffff are refused.
TEST(FacadeConversions, HashAndCipherNumbers) {
  for (int n : {1, 2, 4, 8, 16, 32, 64}) EXPECT_EQ(static_cast<int>(hashTypeFromInt(n)), n);
  for (int n : {0, 3, 128, -1, -64, 0x7fffffff})
    EXPECT_EQ(commentOf<BadParamsException>([&] { hashTypeFromInt(n); }), "Wrong hash algorithm")
        << n;
  for (int n : {1, 2, 4, 8, 16, 32}) EXPECT_EQ(static_cast<int>(cipherAlgFromInt(n)), n);
  for (int n : {0, 3, 64, -1, -32})
    EXPECT_EQ(commentOf<BadParamsException>([&] { cipherAlgFromInt(n); }), "Wrong cipher algorithm")
        << n;
}

}  // namespace
}  // namespace facadetest
