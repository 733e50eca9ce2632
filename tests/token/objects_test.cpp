// Objects: create, find, attribute reads and writes with their standard
// answers, destroy, and what a bad template or handle gets.
#include "loaded_module.h"

using namespace qxtest;

namespace {

// Fixture for each test: a fresh state directory with one token in slot 0, a private key written
// straight into the token's state, a module, and one session on slot 0. The tests take two stored
// objects as the starting count: this key and one more that the token holds from the start.
class TokenObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // token_ is an optional so the fixture can be built empty and the token added here.
    token_ = dir_.addToken(qxemu::Profile::Sorna, 0);
    // The key is written through the token, not through the module. Its handle is what the later
    // find results are compared with. Its CKA_VALUE bytes are the secret that
    // PrivateObjectsNeedTheUserAndKeepTheirSecrets tries to search by.
    key_ = token_->addObject({{CKA_CLASS, qxemu::ulongValue(CKO_PRIVATE_KEY)},
                              {CKA_KEY_TYPE, qxemu::ulongValue(CKK_GOSTR3410)},
                              {CKA_ID, qxemu::hexValue("0102")},
                              {CKA_VALUE, qxemu::hexValue("11223344")},
                              {CKA_LABEL, qxemu::textValue("key")}});
    // The module is loaded only after the token and key are in place.
    m_ = std::make_unique<LoadedModule>();
    // The default open gives a read-write session; the PIN tests see it as CKS_RW_PUBLIC_SESSION
    // before a login.
    h_ = m_->open(0);
  }
  // Tests call the function list as m()->C_... and also the helpers find, login and open.
  const LoadedModule& m() { return *m_; }

  // dir_ is declared first, so it is built first and destroyed last. Members are destroyed in
  // reverse order, so the module in m_ goes before the token and its directory.
  qxemu::StateDir dir_;
  std::optional<qxemu::Token> token_;
  CK_OBJECT_HANDLE key_ = 0;
  std::unique_ptr<LoadedModule> m_;
  CK_SESSION_HANDLE h_ = 0;
};

TEST_F(TokenObjects, CertificateStoredFoundAndReadBack) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_ULONG category = 1;
  CK_BYTE subject[] = {0x30, 0x00}, value[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  // The seven attributes describe a token certificate with category 1.
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_TOKEN, &yes, 1},
                                 {CKA_TRUSTED, &no, 1},
                                 {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                 {CKA_CERTIFICATE_CATEGORY, &category, 8},
                                 {CKA_SUBJECT, subject, sizeof subject},
                                 {CKA_VALUE, value, sizeof value}};
  std::vector<CK_OBJECT_HANDLE> made;
  // Each call must still get its own handle, which is neither 0 nor all-ones.
  for (int i = 0; i < 3; ++i) {  // equal objects are allowed
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(m()->C_CreateObject(h_, t.data(), t.size(), &o), CKR_OK);
    EXPECT_NE(o, 0u);
    EXPECT_NE(o, ~CK_OBJECT_HANDLE(0));
    made.push_back(o);
  }
  // One object per call, in creation order, without a login.
  EXPECT_EQ(m().find(h_, {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}}), made);
  // Only the first template entry, CKA_CLASS, is matched. The buffer of 10 takes all three
  // certificates in one call.
  ASSERT_EQ(m()->C_FindObjectsInit(h_, t.data(), 1), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> all(10);
  CK_ULONG n = 0;
  ASSERT_EQ(m()->C_FindObjects(h_, all.data(), all.size(), &n), CKR_OK);
  EXPECT_EQ(n, 3u);
  // A second init while a search is open is refused and leaves the first search open. So the first
  // Final succeeds, and a second Final or a FindObjects after it reports not initialized.
  EXPECT_EQ(m()->C_FindObjectsInit(h_, t.data(), 1), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(m()->C_FindObjectsFinal(h_), CKR_OK);
  EXPECT_EQ(m()->C_FindObjectsFinal(h_), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(m()->C_FindObjects(h_, all.data(), 1, &n), CKR_OPERATION_NOT_INITIALIZED);

  // Missing, null-buffer and short-buffer entries in one read.
  CK_BYTE got[8];
  CK_BYTE tiny[2];
  CK_ULONG cat = 0;
  // Each entry is expected to work out as follows. VALUE (5 bytes) fits the 8-byte buffer. A
  // certificate has no ID, so its length becomes unavailable. SUBJECT with a null buffer reports
  // only its length of 2. Category 1 lands in cat. VALUE into 2 bytes becomes unavailable.
  CK_ATTRIBUTE read[] = {{CKA_VALUE, got, sizeof got},
                         {CKA_ID, got, sizeof got},
                         {CKA_SUBJECT, nullptr, 0},
                         {CKA_CERTIFICATE_CATEGORY, &cat, sizeof cat},
                         {CKA_VALUE, tiny, sizeof tiny}};
  // Both a missing type and a short buffer occur here, and the call returns
  // CKR_ATTRIBUTE_TYPE_INVALID. Every other entry is still filled in.
  EXPECT_EQ(m()->C_GetAttributeValue(h_, made[0], read, 5), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(read[0].ulValueLen, sizeof value);
  EXPECT_EQ(0, std::memcmp(got, value, sizeof value));
  EXPECT_EQ(read[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(read[2].ulValueLen, sizeof subject);
  EXPECT_EQ(cat, 1u);
  EXPECT_EQ(read[4].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // A short buffer on its own is reported as CKR_BUFFER_TOO_SMALL.
  CK_ATTRIBUTE small = {CKA_VALUE, tiny, sizeof tiny};
  EXPECT_EQ(m()->C_GetAttributeValue(h_, made[0], &small, 1), CKR_BUFFER_TOO_SMALL);

  // The objects are on the token: another process (or a later run) sees them.
  EXPECT_EQ(token_->objects().size(), 5u);
  // The count of five read from the token's own files is the fixture's two objects plus the three
  // certificates. Destroying the same handle twice fails the second time, and the token's state no
  // longer holds it.
  EXPECT_EQ(m()->C_DestroyObject(h_, made[1]), CKR_OK);
  EXPECT_EQ(m()->C_DestroyObject(h_, made[1]), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_FALSE(token_->object(made[1]).has_value());
}

// A token that does not know the certificate category refuses it in every
// template; an object stored with one before keeps it unread.
TEST_F(TokenObjects, ACategoryTheTokenDoesNotKnowIsRefusedEverywhere) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG category = 1;
  CK_BYTE value[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  // Category is the last entry, so t.size() - 1 gives the same template without it.
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_TOKEN, &yes, 1},
                                 {CKA_VALUE, value, sizeof value},
                                 {CKA_CERTIFICATE_CATEGORY, &category, 8}};
  CK_OBJECT_HANDLE known = 0, plain = 0;
  // This object is stored while the token still accepts the category.
  ASSERT_EQ(m()->C_CreateObject(h_, t.data(), t.size(), &known), CKR_OK);
  token_->setRefusesCategory(true);
  // Snapshot of the count, to show that the refused create below stores nothing.
  const size_t objects = token_->objects().size();
  EXPECT_EQ(m()->C_CreateObject(h_, t.data(), t.size(), &plain), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(token_->objects().size(), objects) << "nothing stored";
  // The same template without the category is accepted.
  ASSERT_EQ(m()->C_CreateObject(h_, t.data(), t.size() - 1, &plain), CKR_OK);

  CK_BYTE got[8];
  CK_ULONG read = 0;
  // For both objects, VALUE is still read (5 bytes) while the category comes back unavailable. The
  // object made earlier keeps its category, but it cannot be read.
  for (CK_OBJECT_HANDLE o : {known, plain}) {
    CK_ATTRIBUTE both[] = {{CKA_VALUE, got, sizeof got}, {CKA_CERTIFICATE_CATEGORY, &read, sizeof read}};
    EXPECT_EQ(m()->C_GetAttributeValue(h_, o, both, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(both[0].ulValueLen, sizeof value);
    EXPECT_EQ(both[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
  // Setting the category and searching by it are both refused as well. A search by class alone
  // still returns both objects, in creation order.
  EXPECT_EQ(m()->C_SetAttributeValue(h_, known, &t[3], 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(m()->C_FindObjectsInit(h_, &t[3], 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(m().find(h_, {t[0]}), (std::vector<CK_OBJECT_HANDLE>{known, plain}));

  // Once the token accepts the category again, the stored value 1 reads back. The refusal hid the
  // value; it did not drop it.
  token_->setRefusesCategory(false);
  CK_ATTRIBUTE again = {CKA_CERTIFICATE_CATEGORY, &read, sizeof read};
  ASSERT_EQ(m()->C_GetAttributeValue(h_, known, &again, 1), CKR_OK);
  EXPECT_EQ(read, 1u);
}

// Before a login, the private key does not show up: a search skips it, and reading it gives an
// invalid handle rather than a protection error.
TEST_F(TokenObjects, PrivateObjectsNeedTheUserAndKeepTheirSecrets) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  EXPECT_TRUE(m().find(h_, {{CKA_CLASS, &cls, sizeof cls}}).empty());
  CK_ATTRIBUTE id = {CKA_ID, nullptr, 0};
  EXPECT_EQ(m()->C_GetAttributeValue(h_, key_, &id, 1), CKR_OBJECT_HANDLE_INVALID);

  ASSERT_EQ(m().login(h_, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
  EXPECT_EQ(m().find(h_, {{CKA_CLASS, &cls, sizeof cls}}), std::vector<CK_OBJECT_HANDLE>{key_});
  CK_BYTE buf[16];
  // With the user logged in, VALUE is sensitive and comes back unavailable, while the 2-byte ID is
  // still read. The call returns CKR_ATTRIBUTE_SENSITIVE.
  CK_ATTRIBUTE both[] = {{CKA_VALUE, buf, sizeof buf}, {CKA_ID, buf, sizeof buf}};
  EXPECT_EQ(m()->C_GetAttributeValue(h_, key_, both, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(both[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(both[1].ulValueLen, 2u);
  CK_BYTE secret[] = {0x11, 0x22, 0x33, 0x44};
  // Even logged in, a search by the key's value bytes finds nothing.
  EXPECT_TRUE(m().find(h_, {{CKA_VALUE, secret, sizeof secret}}).empty()) << "no search by a secret";
}

TEST_F(TokenObjects, SetAttributeStoresExactBytesAndGuardsFixedOnes) {
  ASSERT_EQ(m().login(h_, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
  char label[] = "abc";  // sent with its terminating zero
  // LABEL is sent with 4 bytes, including the zero, and SUBJECT with 3. The stored bytes match
  // each length exactly, with nothing trimmed or added.
  CK_ATTRIBUTE set[] = {{CKA_LABEL, label, 4}, {CKA_SUBJECT, label, 3}};
  ASSERT_EQ(m()->C_SetAttributeValue(h_, key_, set, 2), CKR_OK);
  // Read straight from the token's state, not through the module.
  auto attrs = token_->object(key_);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->at(CKA_LABEL), (qxemu::Bytes{'a', 'b', 'c', 0}));
  EXPECT_EQ(attrs->at(CKA_SUBJECT), (qxemu::Bytes{'a', 'b', 'c'}));

  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  // A valid label change is paired with the read-only CKA_CLASS. The whole call is refused and the
  // label keeps its 4 bytes, so no part of it is applied.
  CK_ATTRIBUTE fixed[] = {{CKA_LABEL, label, 1}, {CKA_CLASS, &cls, sizeof cls}};
  EXPECT_EQ(m()->C_SetAttributeValue(h_, key_, fixed, 2), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(token_->object(key_)->at(CKA_LABEL).size(), 4u) << "a refused change changes nothing";
  // The vendor confirmation flag is read-only as well.
  CK_ATTRIBUTE flag = {CKA_QX_NEED_CONFIRM, &yes, 1};
  EXPECT_EQ(m()->C_SetAttributeValue(h_, key_, &flag, 1), CKR_ATTRIBUTE_READ_ONLY);
}

// One table row holds the test name, a builder called fresh for each run, and the expected return
// code.
struct BadTemplate {
  const char* name;
  // A plain function pointer, which the captureless lambdas in the table convert to.
  std::vector<CK_ATTRIBUTE> (*make)();
  CK_RV rv;
};
// Lets gtest print a row by its name.
std::ostream& operator<<(std::ostream& os, const BadTemplate& c) { return os << c.name; }

// These are globals, so the pointers in a built template stay valid after make() returns.
CK_OBJECT_CLASS gData = CKO_DATA;
CK_BBOOL gTrue = CK_TRUE;
// A CK_ULONG given as a boolean with sizeof gWide bytes, for the WideBool row.
CK_ULONG gWide = 1;

// Inherits the fixture, so each row starts with the key token and an open session.
class TokenBadTemplates : public TokenObjects, public ::testing::WithParamInterface<BadTemplate> {};

TEST_P(TokenBadTemplates, AreRefusedWithoutACrash) {
  auto t = GetParam().make();
  CK_OBJECT_HANDLE o = 0;
  // An empty vector stands for a null template with a count of 1, which is the NullTemplate row.
  EXPECT_EQ(m()->C_CreateObject(h_, t.empty() ? nullptr : t.data(), t.empty() ? 1 : t.size(), &o), GetParam().rv);
  // The count stays at the fixture's two objects, so nothing was stored.
  EXPECT_EQ(token_->objects().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenBadTemplates,
    ::testing::Values(
        BadTemplate{"NullTemplate", [] { return std::vector<CK_ATTRIBUTE>{}; }, CKR_ARGUMENTS_BAD},
        BadTemplate{"NoClass",
                    [] {
                      // A token flag with no class at all.
                      return std::vector<CK_ATTRIBUTE>{{CKA_TOKEN, &gTrue, 1}};
                    },
                    CKR_TEMPLATE_INCOMPLETE},
        BadTemplate{
            "Duplicate",
            [] {
              // The class is given twice, even with equal values.
              return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, &gData, sizeof gData}, {CKA_CLASS, &gData, sizeof gData}};
            },
            CKR_TEMPLATE_INCONSISTENT},
        BadTemplate{
            "WideBool",
            [] {
              // A boolean attribute given 8 bytes.
              return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, &gData, sizeof gData}, {CKA_TOKEN, &gWide, sizeof gWide}};
            },
            CKR_ATTRIBUTE_VALUE_INVALID},
        BadTemplate{"ShortClass",
                    [] {
                      // A class value shorter than sizeof gData.
                      return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, &gData, 4}};
                    },
                    CKR_ATTRIBUTE_VALUE_INVALID},
        BadTemplate{"NullValue",
                    [] {
                      // A null value pointer with a nonzero length.
                      return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, nullptr, 8}};
                    },
                    CKR_ATTRIBUTE_VALUE_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenObjects, UnknownHandlesAndNullArguments) {
  CK_ULONG n;
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  // Handle 0 and the all-ones handle both count as unknown, and session 0 is unknown too.
  EXPECT_EQ(m()->C_DestroyObject(h_, ~CK_OBJECT_HANDLE(0)), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(m()->C_GetAttributeValue(h_, 0, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(m()->C_GetAttributeValue(h_, key_, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m()->C_GetAttributeValue(0, key_, &a, 1), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(m()->C_CreateObject(h_, &a, 1, nullptr), CKR_ARGUMENTS_BAD);
  // A null template with count 0 is a search that matches everything. A null output buffer is
  // refused, yet the search still closes with CKR_OK.
  ASSERT_EQ(m()->C_FindObjectsInit(h_, nullptr, 0), CKR_OK);
  EXPECT_EQ(m()->C_FindObjects(h_, nullptr, 1, &n), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m()->C_FindObjectsFinal(h_), CKR_OK);
  EXPECT_EQ(m()->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m()->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m()->C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  CK_SESSION_HANDLE s;
  // Flags without CKF_SERIAL_SESSION are refused as parallel, even though an output pointer is
  // given.
  EXPECT_EQ(m()->C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &s), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(m()->C_GenerateRandom(h_, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m()->C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(m()->C_VerifyInit(h_, nullptr, key_), CKR_ARGUMENTS_BAD);
  // SignRecoverInit and InitToken report not supported even with null arguments, while VerifyInit
  // checks its null mechanism.
  EXPECT_EQ(m()->C_SignRecoverInit(h_, nullptr, key_), CKR_FUNCTION_NOT_SUPPORTED);
}

// An object with CKA_TOKEN false, made in a second session, can be found from h_ but is not
// written to the token. It disappears when its session closes.
TEST_F(TokenObjects, SessionObjectsDieWithTheirSession) {
  auto other = m().open(0);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE o;
  ASSERT_EQ(m()->C_CreateObject(other, t, 2, &o), CKR_OK);
  EXPECT_EQ(m().find(h_, {{CKA_CLASS, &cls, sizeof cls}}), std::vector<CK_OBJECT_HANDLE>{o});
  EXPECT_EQ(token_->objects().size(), 2u) << "not stored on the token";
  ASSERT_EQ(m()->C_CloseSession(other), CKR_OK);
  EXPECT_TRUE(m().find(h_, {{CKA_CLASS, &cls, sizeof cls}}).empty());
}

TEST_F(TokenObjects, RandomBytesOfAnyLength) {
  std::vector<CK_BYTE> a(32), b(32);
  // A length of 0 with a null buffer is accepted.
  EXPECT_EQ(m()->C_GenerateRandom(h_, nullptr, 0), CKR_OK);
  ASSERT_EQ(m()->C_GenerateRandom(h_, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(m()->C_GenerateRandom(h_, b.data(), b.size()), CKR_OK);
  // Two 32-byte draws are expected to differ.
  EXPECT_NE(a, b);
}

}  // namespace
