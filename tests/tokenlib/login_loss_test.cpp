// The token ends the slot's login between two calls of one lookup: the lookup
// fails with "user not logged in" rather than hand out the objects a session
// without a login sees.
#include <functional>

#include "testsupport/LoginLoss.h"
#include "tokenlib/tokenlib_crypto.h"
#include "tokenlib_test_util.h"

using namespace tokenlib_test;
using qxemu::Attrs;
using qxemu::Profile;

namespace {

Attrs rsaKey(CK_OBJECT_CLASS cls, unsigned char id) {
  Attrs key = keyObject(cls, CKK_RSA, {id});
  key[CKA_MODULUS] = qxemu::Bytes(128, 0xC5);
  return key;
}

class TokenLibLoginLoss : public TokenLibTest {
 protected:
  void SetUp() override {
    for (unsigned char id : {1, 2}) {
      token_.addObject(rsaKey(CKO_PRIVATE_KEY, id));
      token_.addObject(rsaKey(CKO_PUBLIC_KEY, id));
    }
    // A certificate only a logged-in session sees.
    token_.addObject({{CKA_CLASS, qxemu::ulongValue(CKO_CERTIFICATE)},
                      {CKA_CERTIFICATE_TYPE, qxemu::ulongValue(CKC_X_509)},
                      {CKA_TOKEN, qxemu::boolValue(true)},
                      {CKA_PRIVATE, qxemu::boolValue(true)},
                      {CKA_VALUE, der(makeCert("private").get())}});
    ASSERT_EQ(0, PKCS11_login(slot(0), 0, qxemu::kFactoryUserPin));
  }

  qxemu::Token token_ = state_.addToken(Profile::Sorna, 0u);
};

// Every lookup, with the login ended before its 1st, 2nd, ... call: it
// finds what the token holds, or fails with "user not logged in" alone and
// caches no short list.
TEST_F(TokenLibLoginLoss, ALookupReportsTheEndedLogin) {
  PKCS11_TOKEN *t = token(0);
  const unsigned char two = 2;
  const struct {
    const char *name;
    std::function<int()> run;  // 0 found in full, -1 failed, 1 short
  } lookups[] = {
      {"keys",
       [t] {
         PKCS11_KEY *keys = nullptr;
         unsigned count = 0;
         const int rc = PKCS11_enumerate_keys(t, &keys, &count);
         return rc == 0 && count != 2 ? 1 : rc;
       }},
      {"key by id", [t, &two] { return PKCS11_find_key_by_id(t, &two, 1) != nullptr ? 0 : -1; }},
      {"key size",
       [t, &two] {
         PKCS11_KEY *key = PKCS11_find_key_by_id(t, &two, 1);
         if (key == nullptr) return -1;
         return PKCS11_get_key_size(key) == 128 ? 0 : -1;
       }},
      {"certificates",
       [t] {
         PKCS11_CERT *certs = nullptr;
         unsigned count = 0;
         const int rc = PKCS11_enumerate_certs(t, &certs, &count);
         return rc == 0 && count != 1 ? 1 : rc;
       }},
  };
  for (const auto &lookup : lookups) {
    bool fired = true;
    for (unsigned long n = 1; fired; ++n) {
      SCOPED_TRACE(testing::Message() << lookup.name << ", login ended before call " << n);
      pkcs11_drop_caches(t);
      int rc = 0;
      {
        testsupport::LoginLoss loss(ctx(), token_);
        loss.arm(n);
        rc = lookup.run();
        fired = loss.fired();
      }
      if (rc == 0) {
        EXPECT_TRUE(noErrors());
      } else {
        EXPECT_EQ(-1, rc) << "a short list";
        EXPECT_TRUE(fired);
        EXPECT_TRUE(onlyError(CKR_USER_NOT_LOGGED_IN));
        // No cache holds what the session saw without the login.
        EXPECT_TRUE(t->privateData->keyCount == -1 || t->privateData->keyCount == 4);
        EXPECT_TRUE(t->privateData->certCount == -1 || t->privateData->certCount == 1);
      }
      // The login check finds the end, and a new login works as before.
      if (fired) {
        EXPECT_EQ(-1, PKCS11_check_session(slot(0)));
      }
      drainErrors();
      ASSERT_EQ(0, PKCS11_login(slot(0), 0, qxemu::kFactoryUserPin));
      EXPECT_EQ(0, lookup.run());
    }
  }
}

// Deleting a pair whose private key went with the login is the login's
// failure, not a missing key.
TEST_F(TokenLibLoginLoss, ADeletionReportsTheEndedLogin) {
  const unsigned char one = 1;
  PKCS11_KEY *key = PKCS11_find_key_by_id(token(0), &one, 1);
  ASSERT_NE(nullptr, key);
  token_.logoutBehindItsBack();
  EXPECT_EQ(-1, PKCS11_delete_key(key));
  EXPECT_TRUE(onlyError(CKR_USER_NOT_LOGGED_IN));
}

}  // namespace
