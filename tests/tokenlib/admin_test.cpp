// Token administration: PINs, the PIN-pad change, random bytes, format, the
// journal, the maker's extended information, hardware features and mechanisms.
#include <set>

#include "tokenlib_test_util.h"

using namespace tokenlib_test;
using qxemu::Profile;

namespace {

// Each test gets one Sorna-profile token in slot 0. tok_ reads and sets the emulated token's state
// directly, and s_ is the library's record of that slot.
class TokenLibAdmin : public TokenLibTest {
 protected:
  void SetUp() override {
    tok_ = state_.addToken(Profile::Sorna, 0u);
    s_ = slot(0);
  }
  std::optional<qxemu::Token> tok_;
  PKCS11_SLOT *s_ = nullptr;
};

TEST_F(TokenLibAdmin, ChangeUserPin) {
  ASSERT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  ASSERT_EQ(0, PKCS11_change_pin(s_, qxemu::kFactoryUserPin, "11223344"));
  EXPECT_TRUE(tok_->userPinIs("11223344"));
  EXPECT_EQ(-1, s_->token->privateData->keyCount);  // token record read again

  // Each refusal must leave exactly one error entry, from PKCS11_change_pin, with the listed
  // reason.
  struct Case {
    const char *name;
    const char *oldPin, *newPin;
    int reason;
  } cases[] = {
      {"wrong old PIN", "99999999", "55667788", 0xA0},
      {"new PIN too short", "11223344", "123", 0xA2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(-1, PKCS11_change_pin(s_, c.oldPin, c.newPin)) << c.name;
    EXPECT_TRUE(onlyError(c.reason, "PKCS11_change_pin")) << c.name;
  }
  // Neither refusal touched the PIN set by the first change.
  EXPECT_TRUE(tok_->userPinIs("11223344"));
}

TEST_F(TokenLibAdmin, PinOperationsNeedTheCallersSession) {
  // Tracing shows that without a logged-in session the library refuses before any C_SetPIN or
  // C_InitPIN reaches the module.
  state_.enableTrace();
  EXPECT_EQ(-1, PKCS11_change_pin(s_, "a", "b"));
  EXPECT_TRUE(onlyError(PKCS11_R_NO_SESSION, "PKCS11_change_pin"));
  EXPECT_EQ(-1, PKCS11_init_pin(s_->token, "12345678"));
  EXPECT_TRUE(onlyError(PKCS11_R_NO_SESSION, "PKCS11_init_pin"));
  EXPECT_EQ(-1, PKCS11_unblock_user_pin(s_));
  EXPECT_TRUE(onlyError(PKCS11_R_NO_SESSION, "PKCS11_unblock_user_pin"));
  EXPECT_TRUE(state_.trace("C_SetPIN").empty());
  EXPECT_TRUE(state_.trace("C_InitPIN").empty());
}

TEST_F(TokenLibAdmin, InitPinAsAdministratorRefreshesTheToken) {
  // With no retries left the user PIN is locked. The re-enumeration makes the library read the
  // token's flags again, and the slot pointer has to be fetched anew after it.
  tok_->setUserRetries(0);
  reenumerate();
  s_ = slot(0);
  ASSERT_EQ(1, s_->token->userPinLocked);
  // User type 1 with the factory SO PIN is the administrator login that PKCS11_init_pin needs.
  ASSERT_EQ(0, PKCS11_login(s_, 1, qxemu::kFactorySoPin));
  ASSERT_EQ(0, PKCS11_init_pin(s_->token, "87654321"));
  EXPECT_EQ(0, s_->token->userPinLocked);
  // Both the key and the certificate caches are dropped after the init, so the next listing reads
  // the token again.
  EXPECT_EQ(-1, s_->token->privateData->keyCount);
  EXPECT_EQ(-1, s_->token->privateData->certCount);
  EXPECT_TRUE(tok_->userPinIs("87654321"));
  EXPECT_TRUE(noErrors());
}

TEST_F(TokenLibAdmin, UnblockUserPin) {
  tok_->setUserRetries(0);
  // Even the right PIN is refused once retries are at zero, with one entry of reason 0xA4.
  ASSERT_EQ(-1, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  EXPECT_TRUE(onlyError(0xA4));

  // Not as administrator: the token refuses.
  EXPECT_EQ(-1, PKCS11_unblock_user_pin(s_));
  EXPECT_TRUE(onlyError(0x101, "PKCS11_unblock_user_pin"));

  // Once logged in as administrator the unblock succeeds. The logout is needed before the user
  // login on the same slot.
  ASSERT_EQ(0, PKCS11_login(s_, 1, qxemu::kFactorySoPin));
  ASSERT_EQ(0, PKCS11_unblock_user_pin(s_));
  EXPECT_EQ(0, s_->token->userPinLocked);
  EXPECT_EQ(0, PKCS11_logout(s_));
  EXPECT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
}

TEST_F(TokenLibAdmin, AdministratorLoginRefusals) {
  EXPECT_EQ(-1, PKCS11_login(s_, 1, qxemu::kFactoryUserPin));
  EXPECT_TRUE(onlyError(0xA0, "PKCS11_login"));
  tok_->setSoRetries(0);
  EXPECT_EQ(-1, PKCS11_login(s_, 1, qxemu::kFactorySoPin));
  EXPECT_TRUE(onlyError(0xA4, "PKCS11_login"));
}

TEST_F(TokenLibAdmin, RandomBytesOpenASession) {
  unsigned char a[32] = {}, b[32] = {};
  // No login or session was set up: the first call opens a session by itself.
  ASSERT_EQ(0, PKCS11_generate_random(s_, a, sizeof(a)));
  EXPECT_EQ(1, s_->privateData->sessionOpen);
  ASSERT_EQ(0, PKCS11_generate_random(s_, b, sizeof(b)));
  // Two independent 32-byte draws match only with negligible chance.
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));

  // The injected fault hits the next C_GenerateRandom, and the library reports it as reason 0x30.
  state_.injectFault(fault("C_GenerateRandom", CKR_DEVICE_ERROR));
  EXPECT_EQ(-1, PKCS11_generate_random(s_, a, sizeof(a)));
  EXPECT_TRUE(onlyError(0x30, "PKCS11_generate_random"));
}

TEST_F(TokenLibAdmin, FormatSetsPinsAndLabelAndLeavesTheSlotRecordAlone) {
  // A journal and a token data object are placed so the format can be seen to clear both.
  tok_->setJournal({1, 2, 3});
  const CK_OBJECT_HANDLE data = tok_->addObject(
      {{CKA_CLASS, qxemu::ulongValue(CKO_DATA)}, {CKA_TOKEN, qxemu::boolValue(true)}});
  // The private and public objects are listed as one key, as the count of 1 below asserts.
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    tok_->addObject(keyObject(cls, CKK_RSA, {0xD4}));
  }
  ASSERT_EQ(0, PKCS11_login(s_, 0, qxemu::kFactoryUserPin));
  // The library's records of the token's keys and certificates, read before the format.
  PKCS11_KEY *keys = nullptr;
  PKCS11_CERT *certs = nullptr;
  unsigned int count = 0;
  ASSERT_EQ(0, PKCS11_enumerate_keys(s_->token, &keys, &count));
  ASSERT_EQ(1u, count);
  ASSERT_EQ(0, PKCS11_enumerate_certs(s_->token, &certs, &count));
  // Listing the certificates fills that cache with 0, not -1, so the reset to -1 after the format
  // is visible.
  ASSERT_EQ(0, s_->token->privateData->certCount);

  const std::string label = "Formatted";
  // Both PINs and the label go with explicit lengths, so the label needs no terminator.
  ASSERT_EQ(0, PKCS11_format_token(s_, qxemu::kFactorySoPin, 8, "13572468", 8, label.data(),
                                   label.size()));
  EXPECT_TRUE(noErrors());
  EXPECT_TRUE(tok_->userPinIs("13572468"));
  EXPECT_TRUE(tok_->soPinIs(qxemu::kFactorySoPin));
  EXPECT_EQ("Formatted", tok_->label());
  EXPECT_TRUE(tok_->journal().empty());
  EXPECT_FALSE(tok_->object(data).has_value());
  // The library closed the slot's sessions: no session, no login left to
  // undo, and the next operation opens a new session.
  EXPECT_EQ(0, s_->privateData->sessionOpen);
  EXPECT_EQ(0, s_->privateData->userLoggedIn);
  // The records went with the token's objects: a caller reads them again.
  EXPECT_EQ(-1, s_->token->privateData->keyCount);
  EXPECT_EQ(-1, s_->token->privateData->certCount);
  ASSERT_EQ(0, PKCS11_enumerate_keys(s_->token, &keys, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(0, PKCS11_login(s_, 0, "13572468"));
}

TEST_F(TokenLibAdmin, FormatRecordAndRefusals) {
  // Limits other than the record's fixed settings, to see the record replace them.
  tok_->setMaxRetries(3, 4);
  tok_->setPinLengths(4, 32);
  state_.enableTrace();
  EXPECT_EQ(0, PKCS11_format_token(s_, qxemu::kFactorySoPin, 8, qxemu::kFactoryUserPin, 8, "", 0));
  EXPECT_EQ("", tok_->label());
  // dump() is the emulated token's state as JSON.
  const nlohmann::json formatted = nlohmann::json::parse(tok_->dump());
  EXPECT_EQ(2, formatted.at("changePolicy").get<int>());
  EXPECT_EQ(6, formatted.at("minSoPin").get<int>());
  EXPECT_EQ(6, formatted.at("minUserPin").get<int>());
  EXPECT_EQ(10, formatted.at("soMax").get<int>());
  EXPECT_EQ(10, formatted.at("userMax").get<int>());

  // A wrong SO PIN is refused with reason 0xA0 and a single entry.
  EXPECT_EQ(-1, PKCS11_format_token(s_, "00000000", 8, qxemu::kFactoryUserPin, 8, "x", 1));
  EXPECT_TRUE(onlyError(0xA0, "PKCS11_format_token"));

  // Clearing the trace drops the earlier format's calls. When closing the sessions fails, the
  // format stops with reason 5 before C_EX_InitToken is ever sent.
  state_.injectFault(fault("C_CloseAllSessions", CKR_GENERAL_ERROR));
  state_.clearTrace();
  EXPECT_EQ(-1,
            PKCS11_format_token(s_, qxemu::kFactorySoPin, 8, qxemu::kFactoryUserPin, 8, "x", 1));
  EXPECT_TRUE(onlyError(5, "PKCS11_format_token"));
  EXPECT_TRUE(state_.trace("C_EX_InitToken").empty());
}

TEST_F(TokenLibAdmin, JournalInTwoCalls) {
  const qxemu::Bytes journal = {0xde, 0xad, 0xbe, 0xef, 0x01};
  tok_->setJournal(journal);
  unsigned long length = 0;
  // Two-call pattern: a null buffer only reports the length, here 5. The second call fills the
  // buffer.
  ASSERT_EQ(0, PKCS11_get_journal(s_, nullptr, &length));
  ASSERT_EQ(journal.size(), length);
  qxemu::Bytes buffer(length);
  ASSERT_EQ(0, PKCS11_get_journal(s_, buffer.data(), &length));
  EXPECT_EQ(journal, buffer);

  unsigned long shortLength = 2;
  // A length of 2 is below the journal's 5 bytes: refused with reason 0x150.
  EXPECT_EQ(-1, PKCS11_get_journal(s_, buffer.data(), &shortLength));
  EXPECT_TRUE(onlyError(0x150, "PKCS11_get_journal"));

  // The fault named "ext:176" makes the journal read report not supported, which the library gives
  // as reason 0x54.
  state_.injectFault(fault("ext:176", CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(-1, PKCS11_get_journal(s_, nullptr, &length));
  EXPECT_TRUE(onlyError(0x54, "PKCS11_get_journal"));
}

TEST_F(TokenLibAdmin, ExtendedTokenInformation) {
  tok_->setTokenType(4);
  tok_->setVersionWord(26);
  // 0x3 | 0x10 | 0x400 is 0x413. The mask checks only these bits and ignores any others the
  // profile sets.
  tok_->setExtendedFlags(0x3 | 0x10 | 0x400);
  tok_->setHardwareVersion(20, 1);
  tok_->setUserRetries(7);
  PKCS11_TOKEN_INFO info{};
  ASSERT_EQ(0, PKCS11_get_token_info(s_, &info));
  EXPECT_EQ(4UL, info.tokenType);
  EXPECT_EQ(26UL, info.versionWord);
  EXPECT_EQ(0x413UL, info.extendedFlags & 0x413);
  EXPECT_EQ(7UL, info.userPinRetriesLeft);
  EXPECT_EQ(20UL, info.hardwareMajor);

  // A null output is refused without an error entry.
  EXPECT_EQ(-1, PKCS11_get_token_info(s_, nullptr));
  EXPECT_TRUE(noErrors());
  // A device error in either call of the info read fails the whole read with reason 0x30.
  for (const char *function : {"ext:24", "C_GetTokenInfo"}) {
    state_.injectFault(fault(function, CKR_DEVICE_ERROR));
    EXPECT_EQ(-1, PKCS11_get_token_info(s_, &info)) << function;
    EXPECT_TRUE(onlyError(0x30, "PKCS11_get_token_info")) << function;
  }
}

TEST_F(TokenLibAdmin, HardwareFeatureAttributes) {
  // Four attributes are ulong values and five are single bytes. Each maps to one field of
  // PKCS11_HW_ATTRIBUTES.
  tok_->setHwFeature({{CKA_QX_SM_TYPE, qxemu::ulongValue(2)},
                      {CKA_QX_FEATURE_3, qxemu::ulongValue(3)},
                      {CKA_QX_INTERFACES, qxemu::ulongValue(0x21)},
                      {CKA_QX_BIO, qxemu::ulongValue(1)},
                      {CKA_QX_SM, {1}},
                      {CKA_QX_EXTERNAL_AUTH, {0}},
                      {CKA_QX_CUSTOM_PIN, {1}},
                      {CKA_QX_FEATURE_8, {8}},
                      {CKA_QX_FEATURE_9, {9}}});
  PKCS11_HW_ATTRIBUTES hw{};
  ASSERT_EQ(0, PKCS11_get_hw_attrs(s_, &hw));
  EXPECT_EQ(2UL, hw.smType);
  EXPECT_EQ(3UL, hw.attribute80003003);
  EXPECT_EQ(0x21UL, hw.interfaces);
  EXPECT_EQ(1UL, hw.bio);
  EXPECT_EQ(1, hw.sm);
  EXPECT_EQ(0, hw.externalAuth);
  EXPECT_EQ(1, hw.customPin);
  EXPECT_EQ(8, hw.attribute80003008);
  EXPECT_EQ(9, hw.attribute80003009);
  EXPECT_TRUE(noErrors());

  // A partial object: the read fails with an entry.
  tok_->setHwFeature({{CKA_QX_SM_TYPE, qxemu::ulongValue(1)}});
  EXPECT_EQ(-1, PKCS11_get_hw_attrs(s_, &hw));
  EXPECT_TRUE(onlyError(0x12, "PKCS11_get_hw_attrs"));

  // No object at all: a refusal without an entry.
  tok_->removeHwFeature();
  EXPECT_EQ(-1, PKCS11_get_hw_attrs(s_, &hw));
  EXPECT_TRUE(noErrors());
}

TEST_F(TokenLibAdmin, MechanismBitSets) {
  using M = qxemu::Mechanism;
  // The expected bitsets are in the order of the checks below: ciphers, hardware ciphers, hashes,
  // hardware hashes, key algorithms, hardware key algorithms. RSA adds 8 whether or not it signs.
  // Signing sizes on the grid add more bits: 512..2048 gives 0x7F08 and 1024 alone gives 8 | 1024.
  // A minimum of 1000, or a minimum above the maximum, leaves only 8. The hardware set repeats a
  // bit only when CKF_HW is flagged, as SHA-256 shows with 32 in both.
  struct Case {
    const char *name;
    std::vector<M> mechanisms;
    PKCS11_TOKEN_SUPPORTED_MECHANISMS expected;
  } cases[] = {
      {"RSA 512..2048 signing",
       {{CKM_RSA_PKCS, 512, 2048, CKF_SIGN | CKF_HW}},
       {0, 0, 0, 0, 0x7F08, 0x7F08}},
      {"RSA without signing", {{CKM_RSA_PKCS, 512, 2048, CKF_DECRYPT}}, {0, 0, 0, 0, 8, 0}},
      {"RSA 1024 only", {{CKM_RSA_PKCS, 1024, 1024, CKF_SIGN}}, {0, 0, 0, 0, 8 | 1024, 0}},
      {"RSA minimum off the grid", {{CKM_RSA_PKCS, 1000, 2048, CKF_SIGN}}, {0, 0, 0, 0, 8, 0}},
      {"RSA minimum above maximum", {{CKM_RSA_PKCS, 2048, 1024, CKF_SIGN}}, {0, 0, 0, 0, 8, 0}},
      {"512-bit signing in software", {{CKM_QX_GOSTR3410_512, 0, 0, CKF_SIGN}}, {0, 0, 0, 0, 4, 0}},
      {"GOST set in hardware",
       {{CKM_GOSTR3410, 0, 0, CKF_HW | CKF_SIGN},
        {CKM_QX_GOSTR3410_WITH_GOSTR3411_12_256, 0, 0, CKF_HW},
        {CKM_GOSTR3411, 0, 0, CKF_HW | CKF_DIGEST},
        {CKM_QX_GOSTR3411_12_256, 0, 0, CKF_DIGEST},
        {CKM_QX_GOSTR3411_12_512, 0, 0, CKF_HW},
        {CKM_GOST28147, 0, 0, CKF_HW}},
       {32, 32, 1 | 2 | 4, 1 | 4, 1 | 2, 1 | 2}},
      {"other hashes",
       {{CKM_MD5, 0, 0, 0},
        {CKM_SHA_1, 0, 0, 0},
        {CKM_SHA256, 0, 0, CKF_HW},
        {CKM_SHA512, 0, 0, 0}},
       {0, 0, 8 | 16 | 32 | 64, 32, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tok_->setMechanisms(c.mechanisms);
    PKCS11_TOKEN_SUPPORTED_MECHANISMS got{};
    ASSERT_EQ(0, PKCS11_get_token_supported_mechanisms(s_, &got));
    EXPECT_EQ(c.expected.ciphers, got.ciphers);
    EXPECT_EQ(c.expected.hwCiphers, got.hwCiphers);
    EXPECT_EQ(c.expected.hashes, got.hashes);
    EXPECT_EQ(c.expected.hwHashes, got.hwHashes);
    EXPECT_EQ(c.expected.keyAlgorithms, got.keyAlgorithms);
    EXPECT_EQ(c.expected.hwKeyAlgorithms, got.hwKeyAlgorithms);
  }
}

TEST_F(TokenLibAdmin, MechanismInfoIsAskedOnlyForKnownMechanisms) {
  // The token lists SHA-384, GOST R 34.10 and AES-CBC. Only the GOST mechanism is asked about,
  // once; the other two never reach C_GetMechanismInfo.
  tok_->setMechanisms(
      {{CKM_SHA384, 0, 0, CKF_HW}, {CKM_GOSTR3410, 0, 0, 0}, {CKM_AES_CBC, 0, 0, 0}});
  state_.enableTrace();
  PKCS11_TOKEN_SUPPORTED_MECHANISMS got{};
  ASSERT_EQ(0, PKCS11_get_token_supported_mechanisms(s_, &got));
  const std::vector<qxemu::TraceRecord> asked = state_.trace("C_GetMechanismInfo");
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(CKM_GOSTR3410, asked[0].mechanism.value_or(0));

  // A failed mechanism query fails the whole read with reason 0x70, reported under
  // PKCS11_get_mechanisms.
  state_.injectFault(fault("C_GetMechanismInfo", CKR_MECHANISM_INVALID));
  got = {};
  EXPECT_EQ(-1, PKCS11_get_token_supported_mechanisms(s_, &got));
  EXPECT_TRUE(onlyError(0x70, "PKCS11_get_mechanisms"));
}

// Codes 1, 2, 4 and 8 give 1 and are written out. Every other code from 0 to 32 gives 0 and leaves
// the -7 sentinel untouched.
TEST(TokenLibKeyAlgorithm, FromCode) {
  for (unsigned long code = 0; code <= 32; ++code) {
    int algorithm = -7;
    const bool known = code == 1 || code == 2 || code == 4 || code == 8;
    EXPECT_EQ(known ? 1 : 0, keyAlgorithmFromULong(code, &algorithm)) << code;
    EXPECT_EQ(known ? static_cast<int>(code) : -7, algorithm) << code;
  }
}

// The maker's extensions on other tokens.
class TokenLibPinPad : public TokenLibTest {};

TEST_F(TokenLibPinPad, ChangeOnTheTokensOwnKeypad) {
  // The Dakel2 profile reports a protected authentication path. The pad script stands for what a
  // person types on the keypad.
  qxemu::Token pad = state_.addToken(Profile::Dakel2, 0u);
  qxemu::Token plain = state_.addToken(Profile::Sorna, 1u);
  PKCS11_SLOT *s = slot(0);
  EXPECT_EQ(1, s->token->protectedAuthenticationPath);

  state_.enableTrace();
  pad.setPadScript({qxemu::PadAction::enter(qxemu::kFactoryUserPin, "24682468")});
  ASSERT_EQ(0, PKCS11_change_pin2(s));
  EXPECT_TRUE(pad.userPinIs("24682468"));
  EXPECT_EQ(0, s->privateData->sessionOpen);  // no session needed
  // One change makes exactly one C_EX_SetLocalPIN call.
  const std::vector<qxemu::TraceRecord> calls = state_.trace("C_EX_SetLocalPIN");
  ASSERT_EQ(1u, calls.size());

  struct Case {
    const char *name;
    qxemu::PadAction action;
    int reason;
  } cases[] = {
      {"cancelled", qxemu::PadAction::cancel(), 0x50},
      {"rejected", qxemu::PadAction::reject(), 0x200},
      {"wrong old PIN", qxemu::PadAction::enter("00000000", "13571357"), 0xA0},
  };
  // A cancel, a rejection and a wrong old PIN each give their own reason, and none of them changes
  // the PIN.
  for (const Case &c : cases) {
    pad.setPadScript({c.action});
    EXPECT_EQ(-1, PKCS11_change_pin2(s)) << c.name;
    EXPECT_TRUE(onlyError(c.reason, "PKCS11_change_pin2")) << c.name;
  }
  EXPECT_TRUE(pad.userPinIs("24682468"));

  // A token without a keypad refuses the maker's local change.
  EXPECT_EQ(-1, PKCS11_change_pin2(slot(1)));
  EXPECT_TRUE(onlyError(0x54, "PKCS11_change_pin2"));
  EXPECT_TRUE(plain.userPinIs(qxemu::kFactoryUserPin));
}

TEST_F(TokenLibPinPad, AnotherMakersTokenRefusesTheExtensions) {
  // On the Foreign profile both extensions fail with reason 0x54.
  state_.addToken(Profile::Foreign, 0u);
  PKCS11_SLOT *s = slot(0);
  unsigned long length = 0;
  EXPECT_EQ(-1, PKCS11_get_journal(s, nullptr, &length));
  EXPECT_TRUE(onlyError(0x54, "PKCS11_get_journal"));
  EXPECT_EQ(-1, PKCS11_change_pin2(s));
  EXPECT_TRUE(onlyError(0x54, "PKCS11_change_pin2"));
}

}  // namespace
