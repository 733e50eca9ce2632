// Searches for objects on the token: a search that cannot be ended is reported
// and leaves the slot's session able to search again, with its login.
#include <functional>

#include "tokenlib/tokenlib_crypto.h"
#include "tokenlib_test_util.h"

using namespace tokenlib_test;
using qxemu::Attrs;
using qxemu::Profile;

namespace {

class TokenLibSearch : public TokenLibTest {
 protected:
  void SetUp() override {
    qxemu::Token tok = state_.addToken(Profile::Sorna, 0u);
    tok.addObject(keyObject(CKO_PRIVATE_KEY, CKK_RSA, {0x01}));
    tok.addObject(keyObject(CKO_PUBLIC_KEY, CKK_RSA, {0x01}));
    tok.addObject({{CKA_CLASS, qxemu::ulongValue(CKO_SECRET_KEY)},
                   {CKA_KEY_TYPE, qxemu::ulongValue(CKK_GOST28147)},
                   {CKA_TOKEN, qxemu::boolValue(true)},
                   {CKA_LABEL, qxemu::textValue("k")}});
    ASSERT_EQ(0, PKCS11_login(slot(0), 0, qxemu::kFactoryUserPin));
  }

  struct Lookup {
    const char *name;
    std::function<int()> run;  // 0 when it found what the token holds
  };
  std::vector<Lookup> lookups() {
    PKCS11_SLOT *s = slot(0);
    PKCS11_TOKEN *t = s->token;
    return {
        {"certificates",
         [t] {
           pkcs11_drop_caches(t);
           PKCS11_CERT *certs = nullptr;
           unsigned count = 0;
           return PKCS11_enumerate_certs(t, &certs, &count);
         }},
        {"keys",
         [t] {
           pkcs11_drop_caches(t);
           PKCS11_KEY *keys = nullptr;
           unsigned count = 0;
           const int rc = PKCS11_enumerate_keys(t, &keys, &count);
           return rc == 0 && count != 1 ? 1 : rc;  // the private key shows the login
         }},
        {"hardware features",
         [s] {
           PKCS11_HW_ATTRIBUTES hw{};
           return PKCS11_get_hw_attrs(s, &hw);
         }},
        {"secret keys",
         [t] {
           unsigned long handles[4] = {};
           unsigned long count = 0;
           const int rc = PKCS11_find_secret_key_by_label(t, "k", 1, handles, &count, 4);
           return rc == 0 && count != 1 ? 1 : rc;
         }},
    };
  }
};

// Each lookup reports the token's error when the end of its search fails, once
// or for good, and afterwards every lookup works on the slot's session.
TEST_F(TokenLibSearch, AFailedEndIsReportedAndTheNextSearchWorks) {
  const struct {
    const char *name;
    std::vector<qxemu::Fault> faults;
  } cases[] = {
      {"end refused once", {fault("C_FindObjectsFinal", CKR_DEVICE_ERROR)}},
      {"end refused for good", {qxemu::Fault("C_FindObjectsFinal", CKR_DEVICE_ERROR, false)}},
      // The search's own failure is the one reported.
      {"search and end refused",
       {fault("C_FindObjects", CKR_DEVICE_ERROR), fault("C_FindObjectsFinal", CKR_GENERAL_ERROR)}},
  };
  for (const auto &c : cases) {
    for (const Lookup &failing : lookups()) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << failing.name);
      for (const qxemu::Fault &f : c.faults) state_.injectFault(f);
      EXPECT_EQ(-1, failing.run());
      EXPECT_TRUE(onlyError(CKR_DEVICE_ERROR));
      state_.clearFaults();
      for (const Lookup &next : lookups()) EXPECT_EQ(0, next.run()) << next.name;
      EXPECT_TRUE(noErrors());
      EXPECT_EQ(0, PKCS11_check_session(slot(0)));
    }
  }
}

// A search that cannot be ended puts a new session in place of the slot's:
// keys looked up afterwards are read again and sign on the new session.
TEST_F(TokenLibSearch, KeysLookedUpAfterANewSessionStillSign) {
  PKCS11_TOKEN *t = slot(0)->token;
  const unsigned char id = 0x07;
  PKCS11_KEYGEN_ATTR attrs = {};
  attrs.id = &id;
  attrs.idLength = 1;
  ASSERT_EQ(0, PKCS11_generate_RSA_key(t, 1024, &attrs));
  const std::vector<unsigned char> hash(32, 0x5A);
  const auto signs = [&] {
    PKCS11_KEY *key = PKCS11_find_key_by_id(t, &id, 1);
    unsigned char signature[128];
    unsigned int length = sizeof(signature);
    return key != nullptr && PKCS11_sign(NID_sha256, hash.data(), 32, signature, &length, key) == 1;
  };
  ASSERT_TRUE(signs());
  const CK_SESSION_HANDLE before = slot(0)->privateData->session;

  state_.injectFault(qxemu::Fault("C_FindObjectsFinal", CKR_DEVICE_ERROR, false));
  PKCS11_CERT *certs = nullptr;
  unsigned count = 0;
  EXPECT_EQ(-1, PKCS11_enumerate_certs(t, &certs, &count));
  state_.clearFaults();
  drainErrors();
  ASSERT_NE(before, slot(0)->privateData->session);

  EXPECT_TRUE(signs());
  EXPECT_TRUE(noErrors());
}

}  // namespace
