// The maker's extended entries: format, extended information, journal and
// the PIN change on a PIN-pad token's keypad.
#include "loaded_module.h"

using namespace qxtest;
using qxemu::kFactorySoPin;
using qxemu::kFactoryUserPin;

namespace {

QX_INIT_PARAMETERS initRecord(const std::string& admin, const std::string& user, const std::string& label) {
  QX_INIT_PARAMETERS r{};
  r.ulSizeofThisStructure = QX_INIT_PARAMETERS_SIZE;
  r.pAdminPin = u8(admin.c_str());
  r.ulAdminPinLen = admin.size();
  r.pUserPin = u8(user.c_str());
  r.ulUserPinLen = user.size();
  r.ulChangeUserPinPolicy = 2;
  r.ulMinAdminPinLen = 6;
  r.ulMinUserPinLen = 6;
  r.ulMaxAdminRetryCount = 10;
  r.ulMaxUserRetryCount = 10;
  r.pTokenLabel = u8(label.c_str());
  r.ulLabelLen = label.size();
  return r;
}

CK_RV format(const LoadedModule& m, CK_SLOT_ID slot, const std::string& admin, QX_INIT_PARAMETERS r) {
  return m.x()->C_EX_InitToken(slot, u8(admin.c_str()), admin.size(), &r);
}

TEST(TokenFormat, ErasesObjectsSetsPinsAndLabelClearsJournal) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  token.addObject({{CKA_CLASS, qxemu::ulongValue(CKO_CERTIFICATE)}, {CKA_VALUE, qxemu::hexValue("3000")}});
  token.addObject({{CKA_CLASS, qxemu::ulongValue(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, qxemu::ulongValue(CKK_GOSTR3410)}});
  token.setJournal(qxemu::hexValue("0102030405"));
  token.setUserRetries(3);
  LoadedModule m;
  auto h = m.open(0);
  ASSERT_EQ(m.login(h, CKU_USER, kFactoryUserPin), CKR_OK);

  // The caller closes its sessions first; one left open is refused.
  EXPECT_EQ(format(m, 0, kFactorySoPin, initRecord(kFactorySoPin, "24681357", "Fresh")), CKR_SESSION_EXISTS);
  ASSERT_EQ(m->C_CloseAllSessions(0), CKR_OK);
  ASSERT_EQ(format(m, 0, kFactorySoPin, initRecord(kFactorySoPin, "24681357", "Fresh")), CKR_OK);

  EXPECT_EQ(trimmed(m.tokenInfo(0).label, 32), "Fresh");
  EXPECT_TRUE(token.userPinIs("24681357"));
  EXPECT_TRUE(token.soPinIs(kFactorySoPin));
  EXPECT_EQ(token.userRetries(), 10u);
  EXPECT_TRUE(token.journal().empty());
  auto s = m.open(0);
  ASSERT_EQ(m.login(s, CKU_USER, "24681357"), CKR_OK);
  CK_OBJECT_CLASS hw = CKO_HW_FEATURE;
  EXPECT_TRUE(m.find(s, {}).size() == 1 && m.find(s, {{CKA_CLASS, &hw, sizeof hw}}).size() == 1)
      << "only the hardware-feature object stays";
  CK_SESSION_INFO info{};
  EXPECT_EQ(m->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
}

struct FormatRefusal {
  const char* name;
  std::string admin;  // authorising PIN
  std::string userPin;
  std::string label;
  CK_ULONG size;
  CK_RV rv;
  CK_ULONG soLeft;
};
std::ostream& operator<<(std::ostream& os, const FormatRefusal& c) { return os << c.name; }

class TokenFormatRefusals : public ::testing::TestWithParam<FormatRefusal> {};

TEST_P(TokenFormatRefusals, LeaveTheTokenAlone) {
  const auto& c = GetParam();
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  auto cert = token.addObject({{CKA_CLASS, qxemu::ulongValue(CKO_CERTIFICATE)}});
  LoadedModule m;
  auto r = initRecord(c.admin, c.userPin, c.label);
  r.ulSizeofThisStructure = c.size;
  EXPECT_EQ(format(m, 0, c.admin, r), c.rv);
  EXPECT_EQ(token.soRetries(), c.soLeft);
  EXPECT_TRUE(token.object(cert).has_value());
  EXPECT_TRUE(token.userPinIs(kFactoryUserPin));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenFormatRefusals,
    ::testing::Values(FormatRefusal{"WrongAdminPin", "11111111", "24681357", "x", 112, CKR_PIN_INCORRECT, 9},
                      FormatRefusal{"ShortUserPin", kFactorySoPin, "123", "x", 112, CKR_PIN_LEN_RANGE, 10},
                      FormatRefusal{"LongLabel", kFactorySoPin, "24681357", std::string(33, 'L'), 112,
                                    CKR_ARGUMENTS_BAD, 10},
                      FormatRefusal{"RecordSize", kFactorySoPin, "24681357", "x", 104, CKR_ARGUMENTS_BAD, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenExtendedInfo, RecordFollowsTokenState) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Dakel2, 1);
  token.setVersionWord(26);
  token.setUserRetries(4);
  token.setSoPin("10293847");
  LoadedModule m;
  auto e = m.extInfo(1);
  EXPECT_EQ(e.ulSizeofThisStructure, 240u);
  EXPECT_EQ(e.ulTokenType, QX_TOKEN_TYPE_PINPAD);
  EXPECT_EQ(e.ulMicrocodeNumber, 26u);
  EXPECT_EQ(e.ulUserRetryCountLeft, 4u);
  EXPECT_EQ(e.ulMaxUserRetryCount, 10u);
  EXPECT_EQ(e.flags, QX_TOKEN_FLAGS_ADMIN_CHANGE_USER_PIN | QX_TOKEN_FLAGS_USER_CHANGE_USER_PIN |
                         QX_TOKEN_FLAGS_CONFIRMATION | QX_TOKEN_FLAGS_JOURNAL | QX_TOKEN_FLAGS_ADMIN_PIN_NOT_DEFAULT);
  for (auto w : e.reserved) EXPECT_EQ(w, 0u);

  QX_TOKEN_INFO_EXTENDED bad{};
  bad.ulSizeofThisStructure = 232;
  EXPECT_EQ(m.x()->C_EX_GetTokenInfoExtended(1, &bad), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m.x()->C_EX_GetTokenInfoExtended(1, nullptr), CKR_ARGUMENTS_BAD);
  bad.ulSizeofThisStructure = 240;
  EXPECT_EQ(m.x()->C_EX_GetTokenInfoExtended(0, &bad), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(m.x()->C_EX_GetTokenInfoExtended(9, &bad), CKR_SLOT_ID_INVALID);
}

TEST(TokenJournal, ReadInTwoCalls) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  CK_ULONG len = 99;
  ASSERT_EQ(m.x()->C_EX_GetJournal(0, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 0u) << "a fresh token has an empty journal";
  ASSERT_EQ(m.x()->C_EX_GetJournal(0, nullptr, &len), CKR_OK);

  const auto bytes = qxemu::hexValue("a1a2a3a4a5a6a7a8a9");
  token.setJournal(bytes);
  ASSERT_EQ(m.x()->C_EX_GetJournal(0, nullptr, &len), CKR_OK);
  ASSERT_EQ(len, bytes.size());
  std::vector<CK_BYTE> buf(len);
  ASSERT_EQ(m.x()->C_EX_GetJournal(0, buf.data(), &len), CKR_OK);
  EXPECT_EQ(buf, bytes);

  len = 4;
  EXPECT_EQ(m.x()->C_EX_GetJournal(0, buf.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, bytes.size());
  EXPECT_EQ(m.x()->C_EX_GetJournal(0, buf.data(), nullptr), CKR_ARGUMENTS_BAD);

  token.setExtendedFlags(token.extendedFlags() & ~QX_TOKEN_FLAGS_JOURNAL);
  EXPECT_EQ(m.x()->C_EX_GetJournal(0, nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);
}

struct KeypadCase {
  const char* name;
  std::vector<qxemu::PadAction> script;
  CK_ULONG pinId;
  CK_RV rv;
  const char* userPinAfter;
  CK_ULONG userLeft;
};
std::ostream& operator<<(std::ostream& os, const KeypadCase& c) { return os << c.name; }

class TokenKeypadPinChange : public ::testing::TestWithParam<KeypadCase> {};

TEST_P(TokenKeypadPinChange, FollowsWhatTheUserDoes) {
  const auto& c = GetParam();
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Dakel2, 0);
  token.setPadScript(c.script);
  LoadedModule m;
  EXPECT_EQ(m.x()->C_EX_SetLocalPIN(0, nullptr, 0, nullptr, 0, c.pinId), c.rv);
  EXPECT_TRUE(token.userPinIs(c.userPinAfter));
  EXPECT_EQ(token.userRetries(), c.userLeft);
}

using qxemu::PadAction;
INSTANTIATE_TEST_SUITE_P(
    Table, TokenKeypadPinChange,
    ::testing::Values(
        KeypadCase{"Typed", {PadAction::enter(kFactoryUserPin, "77778888")}, QX_LOCAL_PIN_USER, CKR_OK, "77778888", 10},
        KeypadCase{"WrongOld",
                   {PadAction::enter("12121212", "77778888")},
                   QX_LOCAL_PIN_USER,
                   CKR_PIN_INCORRECT,
                   kFactoryUserPin,
                   9},
        KeypadCase{"ShortNew",
                   {PadAction::enter(kFactoryUserPin, "777")},
                   QX_LOCAL_PIN_USER,
                   CKR_PIN_LEN_RANGE,
                   kFactoryUserPin,
                   10},
        KeypadCase{"Cancelled", {PadAction::cancel()}, QX_LOCAL_PIN_USER, CKR_FUNCTION_CANCELED, kFactoryUserPin, 10},
        KeypadCase{"Rejected", {PadAction::reject()}, QX_LOCAL_PIN_USER, CKR_FUNCTION_REJECTED, kFactoryUserPin, 10},
        KeypadCase{"NobodyTypes", {}, QX_LOCAL_PIN_USER, CKR_FUNCTION_CANCELED, kFactoryUserPin, 10},
        KeypadCase{"OtherPinId",
                   {PadAction::enter(kFactoryUserPin, "77778888")},
                   0x1E,
                   CKR_ARGUMENTS_BAD,
                   kFactoryUserPin,
                   10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenKeypad, OnlyPinPadTokensHaveOne) {
  qxemu::StateDir dir;
  dir.addToken(qxemu::Profile::Sorna, 0);
  auto pad = dir.addToken(qxemu::Profile::Dakel2, 1);
  pad.setPadScript({PadAction::enter(kFactoryUserPin), PadAction::cancel()});
  LoadedModule m;
  EXPECT_EQ(m.x()->C_EX_SetLocalPIN(0, nullptr, 0, nullptr, 0, QX_LOCAL_PIN_USER), CKR_FUNCTION_NOT_SUPPORTED);
  // A login without a PIN on the PIN-pad token takes it from the keypad.
  auto h = m.open(1);
  EXPECT_EQ(m->C_Login(h, CKU_USER, nullptr, 0), CKR_OK);
  ASSERT_EQ(m->C_Logout(h), CKR_OK);
  EXPECT_EQ(m->C_Login(h, CKU_USER, nullptr, 0), CKR_FUNCTION_CANCELED);
  EXPECT_TRUE(pad.padScript().empty());
}

}  // namespace
