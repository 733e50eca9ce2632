// A slot whose session had to be replaced (a search it could not end) keeps
// no key that still holds the old session: keys read again still sign.
#include <openssl/rsa.h>

#include "tokenlib/tokenlib_crypto.h"
#include "tokenlib_test_util.h"

using namespace tokenlib_test;

namespace {

class TokenLibSession : public TokenLibTest {};

TEST_F(TokenLibSession, KeysReadAfterAReplacedSessionStillSign) {
  state_.addToken(qxemu::Profile::Sorna, 0u);
  PKCS11_SLOT *s = slot(0);
  ASSERT_EQ(0, PKCS11_login(s, 0, qxemu::kFactoryUserPin));
  const std::vector<unsigned char> id = {0x61};
  PKCS11_KEYGEN_ATTR attrs{};
  attrs.id = id.data();
  attrs.idLength = id.size();
  ASSERT_EQ(0, PKCS11_generate_RSA_key(s->token, 1024, &attrs));
  PKCS11_KEY *keys = nullptr;
  unsigned count = 0;
  ASSERT_EQ(0, PKCS11_enumerate_keys(s->token, &keys, &count));
  ASSERT_EQ(1u, count);
  ASSERT_NE(nullptr, PKCS11_get_private_key(&keys[0]));  // its link holds the session

  // Both ends of the certificate search fail: the session is replaced.
  state_.injectFault(qxemu::Fault("C_FindObjectsFinal", CKR_DEVICE_ERROR, false));
  PKCS11_CERT *certs = nullptr;
  EXPECT_EQ(-1, PKCS11_enumerate_certs(s->token, &certs, &count));
  state_.clearFaults();
  drainErrors();

  PKCS11_KEY *key = PKCS11_find_key_by_id(s->token, id.data(), static_cast<int>(id.size()));
  ASSERT_NE(nullptr, key);
  EVP_PKEY *pkey = PKCS11_get_private_key(key);
  ASSERT_NE(nullptr, pkey);
  const unsigned char digestInfo[20] = {1, 2, 3};
  std::vector<unsigned char> signature(128);
  EXPECT_EQ(128,
            RSA_private_encrypt(sizeof digestInfo, digestInfo, signature.data(),
                                const_cast<RSA *>(EVP_PKEY_get0_RSA(pkey)), RSA_PKCS1_PADDING));
  EXPECT_TRUE(noErrors());
}

}  // namespace
