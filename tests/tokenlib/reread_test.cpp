// A PIN operation the module took, followed by a token re-read that fails:
// the old token record stays usable and the slot is reported as changed.
#include "testsupport/RereadCases.h"
#include "tokenlib_test_util.h"

using namespace tokenlib_test;
using qxemu::Profile;

namespace {

class TokenLibReread : public TokenLibTest, public ::testing::WithParamInterface<RereadCase> {};

TEST_P(TokenLibReread, OldRecordStaysAndTheSlotCountsAsChanged) {
  const RereadCase c = GetParam();
  qxemu::Token tok = state_.addToken(Profile::Sorna, 0u);
  tok.setLabel("Before");
  if (c.op == PinOp::Unblock) tok.setUserRetries(0);
  PKCS11_SLOT *s = slot(0);
  ASSERT_EQ(0, PKCS11_login(s, c.op == PinOp::Change ? 0 : 1,
                            c.op == PinOp::Change ? qxemu::kFactoryUserPin : qxemu::kFactorySoPin));
  PKCS11_KEY *keys = nullptr;
  unsigned count = 0;
  ASSERT_EQ(0, PKCS11_enumerate_keys(s->token, &keys, &count));

  state_.injectFault(fault("C_GetTokenInfo", c.rv));
  int result = -1;
  switch (c.op) {
    case PinOp::Change: result = PKCS11_change_pin(s, qxemu::kFactoryUserPin, "11223344"); break;
    case PinOp::Init: result = PKCS11_init_pin(s->token, "87654321"); break;
    case PinOp::Unblock: result = PKCS11_unblock_user_pin(s); break;
  }
  // Taken by the token, and the failed read is what the queue says.
  EXPECT_EQ(1, result);
  EXPECT_TRUE(onlyError(static_cast<int>(c.rv), "PKCS11_check_token"));
  switch (c.op) {
    case PinOp::Change: EXPECT_TRUE(tok.userPinIs("11223344")); break;
    case PinOp::Init: EXPECT_TRUE(tok.userPinIs("87654321")); break;
    case PinOp::Unblock: EXPECT_GT(tok.userRetries(), 0u); break;
  }

  ASSERT_NE(nullptr, s->token);
  ASSERT_NE(nullptr, s->token->privateData);
  EXPECT_EQ("Before", str(s->token->label));
  EXPECT_EQ(s, s->token->privateData->slot);
  EXPECT_EQ(-1, s->token->privateData->keyCount);
  EXPECT_EQ(0, PKCS11_enumerate_keys(s->token, &keys, &count));
  EXPECT_TRUE(noErrors());

  // The next look for changed slots reads the slot afresh, once.
  PKCS11_SLOT *fresh = nullptr;
  unsigned changed = 0;
  ASSERT_EQ(0, PKCS11_enumerate_changed_slots(ctx(), &fresh, &changed));
  ASSERT_EQ(1u, changed);
  EXPECT_EQ(0u, PKCS11_get_slotid_from_slot(&fresh[0]));
  ASSERT_NE(nullptr, fresh[0].token);
  EXPECT_EQ("Before", str(fresh[0].token->label));
  PKCS11_release_all_slots(ctx(), fresh, changed);
  ASSERT_EQ(0, PKCS11_enumerate_changed_slots(ctx(), &fresh, &changed));
  EXPECT_EQ(0u, changed);
}

INSTANTIATE_TEST_SUITE_P(, TokenLibReread, ::testing::ValuesIn(kRereadCases));

// A slot that cannot be read afresh keeps its mark for the next look.
TEST_F(TokenLibTest, ChangedSlotThatCannotBeReadStaysMarked) {
  qxemu::Token tok = state_.addToken(Profile::Sorna, 0u);
  PKCS11_SLOT *s = slot(0);
  ASSERT_EQ(0, PKCS11_login(s, 0, qxemu::kFactoryUserPin));
  state_.injectFault(fault("C_GetTokenInfo", CKR_DEVICE_ERROR));
  ASSERT_EQ(1, PKCS11_change_pin(s, qxemu::kFactoryUserPin, "11223344"));
  drainErrors();

  // Still unreadable at the look: listed without a token, and marked again.
  state_.injectFault(fault("C_GetTokenInfo", CKR_DEVICE_ERROR));
  PKCS11_SLOT *fresh = nullptr;
  unsigned changed = 0;
  ASSERT_EQ(0, PKCS11_enumerate_changed_slots(ctx(), &fresh, &changed));
  EXPECT_TRUE(noErrors());
  ASSERT_EQ(1u, changed);
  EXPECT_EQ(nullptr, fresh[0].token);
  PKCS11_release_all_slots(ctx(), fresh, changed);
  ASSERT_EQ(0, PKCS11_enumerate_changed_slots(ctx(), &fresh, &changed));
  ASSERT_EQ(1u, changed);
  EXPECT_NE(nullptr, fresh[0].token);
  PKCS11_release_all_slots(ctx(), fresh, changed);
}

}  // namespace
