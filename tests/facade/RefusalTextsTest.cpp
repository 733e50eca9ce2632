// Refusals that leave no entry on OpenSSL's error queue still say what failed.
#include <functional>

#include "FacadeTestSupport.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;

class FacadeRefusalTexts : public FacadeTest {
 protected:
  FacadeRefusalTexts() : FacadeTest(2) {}

  qxemu::Token m_maker = m_state.addToken(qxemu::Profile::Sorna, 0u);
  qxemu::Token m_foreign = m_state.addToken(qxemu::Profile::Foreign, 1u);
};

TEST_F(FacadeRefusalTexts, TokenOfAnotherMaker) {
  KestrionCore& a = page();
  a.login(0, kPin);
  const std::string key = a.generateKeyPair(0, std::string("A"), "", {},
                                            D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
  // The same key pair, held by a token of another maker.
  for (CK_OBJECT_HANDLE handle : m_maker.objects()) {
    const auto attrs = m_maker.object(handle);
    const auto type = attrs->find(CKA_CLASS);
    if (type != attrs->end() &&
        (type->second[0] == CKO_PRIVATE_KEY || type->second[0] == CKO_PUBLIC_KEY))
      m_foreign.addObject(*attrs);
  }
  a.login(1, kPin);
  ASSERT_EQ(a.enumerateKeys(1, ""), std::vector<std::string>{key});

  std::string hash = "11";
  for (int i = 1; i < 32; ++i) hash += ":11";
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  const Row rows[] = {
      {"features", [&] { a.getDeviceInfo<D::TOKEN_INFO_FEATURES, D::Features>(1); },
       "The token has no feature information"},
      {"key generation",
       [&] { a.generateKeyPair(1, boost::none, "", {}, D::PUBLIC_KEY_ALGORITHM_RSA, 1024, {}); },
       "The token cannot generate this key pair"},
      {"key info",
       [&] { a.getKeyInfo<KestrionCore::KEY_INFO_ALGORITHM, D::PublicKeyAlgorithm>(1, key); },
       "The key cannot be used on this token"},
      {"raw signature", [&] { a.rawSign(1, key, hash, boost::none, {}); },
       "The key cannot be used on this token"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errorOf(row.call), 1u) << row.name;
    EXPECT_EQ(messageOf(row.call), row.text) << row.name;
  }
}

}  // namespace
}  // namespace facadetest
