#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "CoreTestSupport.h"
#include "core/Certificate.h"
#include "qxtoken_fixture.h"
#include "tokenlib/tokenlib.h"

namespace {

// Certificates read from the emulated token through the token library.
class CoreTokenCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
    m_ctx.reset(PKCS11_CTX_new());
    ASSERT_TRUE(m_ctx);
    ASSERT_EQ(PKCS11_CTX_load(m_ctx.get(), qxemu::modulePath().c_str()), 0);
  }
  void TearDown() override {
    if (m_slots) PKCS11_release_all_slots(m_ctx.get(), m_slots, m_slotCount);
    if (m_ctx) PKCS11_CTX_unload(m_ctx.get());
    ERR_clear_error();
  }

  CK_OBJECT_HANDLE addCertificate(const X509* certificate, const qxemu::Bytes& id,
                                  std::optional<CK_ULONG> category) {
    const std::vector<unsigned char> der = coretest::der(certificate);
    qxemu::Attrs attrs = {
        {CKA_CLASS, qxemu::ulongValue(CKO_CERTIFICATE)},
        {CKA_CERTIFICATE_TYPE, qxemu::ulongValue(CKC_X_509)},
        {CKA_TOKEN, qxemu::boolValue(true)},
        {CKA_VALUE, qxemu::Bytes(der.begin(), der.end())},
        {CKA_LABEL, qxemu::textValue("test")},
    };
    if (!id.empty()) attrs[CKA_ID] = id;
    if (category) attrs[CKA_CERTIFICATE_CATEGORY] = qxemu::ulongValue(*category);
    return m_token.addObject(attrs);
  }

  PKCS11_TOKEN* token() {
    if (!m_slots) {
      EXPECT_EQ(PKCS11_enumerate_slots(m_ctx.get(), &m_slots, &m_slotCount), 0);
    }
    for (unsigned i = 0; i < m_slotCount; ++i) {
      if (m_slots[i].token) return m_slots[i].token;
    }
    ADD_FAILURE() << "no token";
    return nullptr;
  }

  qxemu::StateDir m_state{1};
  qxemu::Token m_token{m_state.path(), ""};
  std::unique_ptr<PKCS11_CTX, decltype(&PKCS11_CTX_free)> m_ctx{nullptr, &PKCS11_CTX_free};
  PKCS11_SLOT* m_slots = nullptr;
  unsigned m_slotCount = 0;
};

TEST_F(CoreTokenCertificate, RecordGivesCertificateIdAndHandleThatFindsItAgain) {
  X509Ptr user = coretest::makeRsaCertificate();
  X509Ptr other = coretest::makeRsaCertificate("20210101000000Z", "20310101000000Z");
  addCertificate(user.get(), {0xca, 0xfe, 0x01}, 1);
  addCertificate(other.get(), {}, std::nullopt);

  PKCS11_TOKEN* t = token();
  ASSERT_NE(t, nullptr);
  PKCS11_CERT* certs = nullptr;
  unsigned count = 0;
  ASSERT_EQ(PKCS11_enumerate_certs(t, &certs, &count), 0);
  ASSERT_EQ(count, 2u);

  const Certificate withId(certs[0], 1);
  EXPECT_EQ(withId.handle(), Certificate::makeHandle(*user));
  EXPECT_EQ(withId.getId(), (std::vector<unsigned char>{0xca, 0xfe, 0x01}));
  EXPECT_EQ(withId.subject(), Certificate(*user, 0).subject());
  EXPECT_EQ(withId.serialNumber(false, ":"), "7");

  const Certificate withoutId(certs[1], 0);
  EXPECT_TRUE(withoutId.getId().empty());
  EXPECT_EQ(withoutId.handle(), Certificate::makeHandle(*other));

  // The handle names the token's certificate through the library's digest lookup.
  const Certificate::HandleType digest = Certificate::parseHandle(withoutId.handle());
  EXPECT_EQ(PKCS11_find_cert_by_digest(t, digest.data(), static_cast<int>(digest.size())),
            &certs[1]);
}

}  // namespace
