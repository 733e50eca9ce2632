// OpenSSL key objects of token keys: the point read from the token, the
// public twin it needs and the maker it needs.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "token_test_support.h"

using namespace enginetest;

namespace {

class EngineTokenKeyObject : public TokenTest {};

// Writes bn little-endian and zero-padded to exactly width bytes; for example 0x0102 with width 4
// gives 02 01 00 00.
Bytes le(const BIGNUM *bn, int width) {
  Bytes out(width);
  BN_bn2lebinpad(bn, out.data(), width);
  return out;
}

// Puts the pair of a software key onto the token behind the library's back,
// as the token keeps it: the public value x then y, each little-endian.
void importPair(qxemu::Token &token, EVP_PKEY *soft, const Bytes &paramset, const Bytes &id) {
  const Bytes hash94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
  auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(soft));
  const EC_GROUP *group = EC_KEY_get0_group(ec);
  // Width of one coordinate: 64 bytes when the group order has more than 256 bits, otherwise 32.
  const int half = EC_GROUP_order_bits(group) > 256 ? 64 : 32;
  BIGNUM *x = BN_new(), *y = BN_new();
  EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(ec), x, y, nullptr);
  // pub becomes x followed by y, each half bytes long: 64 bytes for a 256-bit curve, 128 for a
  // 512-bit one.
  Bytes pub = le(x, half), yle = le(y, half);
  pub.insert(pub.end(), yle.begin(), yle.end());
  BN_free(x);
  BN_free(y);

  // Only 2012-512 keys get the 512-bit key type and kHashOid2012_512; 2001 and 2012-256 keys both
  // get CKK_GOSTR3410 and hash94.
  const bool is512 = EVP_PKEY_base_id(soft) == NID_id_GostR3410_2012_512;
  qxemu::Attrs common = {
      {CKA_KEY_TYPE, qxemu::ulongValue(is512 ? CKK_QX_GOSTR3410_512 : CKK_GOSTR3410)},
      {CKA_TOKEN, qxemu::boolValue(true)},
      {CKA_ID, id},
      {CKA_GOSTR3410_PARAMS, paramset},
      {CKA_GOSTR3411_PARAMS, is512 ? kHashOid2012_512 : hash94},
  };
  // Both objects start from the same common attributes, so the private and public objects carry
  // the same CKA_ID and parameter sets.
  qxemu::Attrs priv = common, pubAttrs = common;
  priv[CKA_CLASS] = qxemu::ulongValue(CKO_PRIVATE_KEY);
  priv[CKA_PRIVATE] = qxemu::boolValue(true);
  priv[CKA_SIGN] = qxemu::boolValue(true);
  priv[CKA_SENSITIVE] = qxemu::boolValue(true);
  // The private scalar is stored little-endian at the same width as each public coordinate.
  priv[CKA_VALUE] = le(EC_KEY_get0_private_key(ec), half);
  pubAttrs[CKA_CLASS] = qxemu::ulongValue(CKO_PUBLIC_KEY);
  pubAttrs[CKA_PRIVATE] = qxemu::boolValue(false);
  pubAttrs[CKA_VERIFY] = qxemu::boolValue(true);
  pubAttrs[CKA_VALUE] = pub;
  // These go straight into the emulator's state, so the library sees them only after it reads the
  // token's keys again.
  token.addObject(priv);
  token.addObject(pubAttrs);
}

}  // namespace

// Each parameter set the token may name gives its published curve, named
// after the set, and the point the token holds.
TEST_F(EngineTokenKeyObject, EveryParameterSetGetsItsCurve) {
  // paramset is the name passed to generateKey, der is what the token stores as
  // CKA_GOSTR3410_PARAMS, and curveNid is both the expected curve and, written in decimal, the
  // key's CKA_ID.
  struct Case {
    int keyNid;
    const char *paramset;  // gost-engine's name for the set
    Bytes der;
    int curveNid;
  } cases[] = {
      {NID_id_GostR3410_2001,
       "0",
       {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00},
       NID_id_GostR3410_2001_TestParamSet},
      {NID_id_GostR3410_2001,
       "A",
       {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
       NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
      {NID_id_GostR3410_2001,
       "B",
       {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02},
       NID_id_GostR3410_2001_CryptoPro_B_ParamSet},
      {NID_id_GostR3410_2001,
       "C",
       {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03},
       NID_id_GostR3410_2001_CryptoPro_C_ParamSet},
      {NID_id_GostR3410_2001,
       "XA",
       {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00},
       NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet},
      {NID_id_GostR3410_2001,
       "XB",
       {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01},
       NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet},
      {NID_id_GostR3410_2012_512,
       "A",
       {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01},
       NID_id_tc26_gost_3410_2012_512_paramSetA},
      {NID_id_GostR3410_2012_512,
       "B",
       {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02},
       NID_id_tc26_gost_3410_2012_512_paramSetB},
  };
  // softKeys stays index-aligned with cases and keeps every software key alive for the comparison
  // loop.
  std::vector<PkeyPtr> softKeys;
  for (const Case &c : cases) {
    softKeys.push_back(generateKey(c.keyNid, c.paramset));
    // Using the decimal curve NID as the id gives each case its own id, since every curveNid in
    // the table differs.
    importPair(tokenState_, softKeys.back().get(), c.der, bytes(std::to_string(c.curveNid)));
  }
  ASSERT_EQ(PKCS11_login(slot(), 0, qxemu::kFactoryUserPin), 0);  // reads the keys again

  // Each key the library rebuilds must match its software source in base type, curve name, group
  // parameters and public point.
  for (size_t i = 0; i < softKeys.size(); ++i) {
    const Case &c = cases[i];
    const Bytes id = bytes(std::to_string(c.curveNid));
    PKCS11_KEY *key = PKCS11_find_key_by_id(token(), id.data(), static_cast<int>(id.size()));
    ASSERT_NE(key, nullptr) << c.curveNid;
    EVP_PKEY *pkey = PKCS11_get_private_key(key);
    ASSERT_NE(pkey, nullptr) << c.curveNid;
    EXPECT_EQ(EVP_PKEY_base_id(pkey), c.keyNid);
    const EC_KEY *got = static_cast<EC_KEY *>(EVP_PKEY_get0(pkey));
    const EC_KEY *want = static_cast<EC_KEY *>(EVP_PKEY_get0(softKeys[i].get()));
    const EC_GROUP *group = EC_KEY_get0_group(got);
    EXPECT_EQ(EC_GROUP_get_curve_name(group), c.curveNid);
    // EC_GROUP_cmp returns 0 on equal groups, so this checks the curve's parameters and not just
    // its name.
    EXPECT_EQ(EC_GROUP_cmp(group, EC_KEY_get0_group(want), nullptr), 0) << c.curveNid;
    EXPECT_EQ(
        EC_POINT_cmp(group, EC_KEY_get0_public_key(got), EC_KEY_get0_public_key(want), nullptr), 0)
        << c.curveNid;
  }
  // Leaves the error queue empty for whatever runs after this test.
  ERR_clear_error();
}

// A public x whose high bytes are zero (the token's little-endian value ends
// in zero bytes) still gives the right point.
TEST_F(EngineTokenKeyObject, PointWithLeadingZeroBytes) {
  PkeyPtr soft;
  BIGNUM *x = BN_new(), *y = BN_new();
  // Keys are drawn until x needs fewer than 32 big-endian bytes, meaning its top byte is zero,
  // which happens for roughly one key in 256; after 4000 tries without one, the assertion below
  // fails.
  for (int i = 0; i < 4000; ++i) {
    soft = generateKey(NID_id_GostR3410_2001);
    auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(soft.get()));
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                    nullptr);
    if (BN_num_bytes(x) < 32) break;
  }
  ASSERT_LT(BN_num_bytes(x), 32);
  // Taken from the key the loop stopped on; soft owns it for the rest of the test.
  auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(soft.get()));
  // x below 2^248 makes the last little-endian byte, which is x's most significant one, zero.
  ASSERT_EQ(le(x, 32)[31], 0);
  BN_free(x);
  BN_free(y);

  const Bytes id = bytes("zeros");
  importPair(tokenState_, soft.get(), kParamsetCryptoProA, id);
  ASSERT_EQ(PKCS11_login(slot(), 0, qxemu::kFactoryUserPin), 0);  // reads the keys again

  PKCS11_KEY *key = PKCS11_find_key_by_id(token(), id.data(), static_cast<int>(id.size()));
  ASSERT_NE(key, nullptr);
  EVP_PKEY *pkey = PKCS11_get_private_key(key);
  ASSERT_NE(pkey, nullptr);
  auto *tokenEc = static_cast<EC_KEY *>(EVP_PKEY_get0(pkey));
  // Compared in the software key's group; a lost trailing zero byte would move the point and fail
  // here.
  EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                         EC_KEY_get0_public_key(tokenEc), nullptr),
            0);

  // The token signs with the imported key; the software key verifies.
  const EVP_MD *md = EVP_get_digestbynid(NID_id_GostR3411_94);
  // The token's key object signs and the software key verifies, which holds only if both carry the
  // same pair.
  DigestContextPtr sctx(EVP_MD_CTX_new()), vctx(EVP_MD_CTX_new());
  // 64 bytes is the signature size of a 2001 key.
  Bytes data = bytes("leading zeros"), sig(64);
  size_t len = sig.size();
  ASSERT_EQ(EVP_DigestSignInit(sctx.get(), nullptr, md, nullptr, pkey), 1);
  ASSERT_EQ(EVP_DigestSign(sctx.get(), sig.data(), &len, data.data(), data.size()), 1);
  ASSERT_EQ(EVP_DigestVerifyInit(vctx.get(), nullptr, md, nullptr, soft.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(vctx.get(), sig.data(), len, data.data(), data.size()), 1);
}

// The private object stays findable by id, but without a public object on the token no OpenSSL key
// object is built for it.
TEST_F(EngineTokenKeyObject, KeyObjectNeedsItsPublicTwin) {
  PKCS11_KEY *key = generateGost(NID_id_GostR3410_2012_256, "lonely");
  ASSERT_NE(key, nullptr);
  // Remove the public key behind the library's back and read the keys again.
  for (CK_OBJECT_HANDLE h : tokenState_.objects()) {
    auto attrs = tokenState_.object(h);
    if (attrs && attrs->count(CKA_CLASS) && qxemu::asUlong(attrs->at(CKA_CLASS)) == CKO_PUBLIC_KEY)
      tokenState_.removeObject(h);
  }
  ASSERT_EQ(PKCS11_login(slot(), 0, qxemu::kFactoryUserPin), 0);  // drops the caches
  key = PKCS11_find_key_by_id(token(), reinterpret_cast<const unsigned char *>("lonely"), 6);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(PKCS11_get_private_key(key), nullptr);
  ERR_clear_error();
}

TEST_F(EngineTokenKeyObject, KeyObjectOfAForeignTokenIsRefused) {
  PKCS11_KEY *key = generateGost(NID_id_GostR3410_2001, "foreign");
  ASSERT_NE(key, nullptr);
  tokenState_.setManufacturer("Another Maker");
  // The library keeps the maker it read; read the token again.
  PKCS11_release_all_slots(ctx_, slots_, slotCount_);
  slots_ = nullptr;
  ASSERT_EQ(PKCS11_enumerate_slots(ctx_, &slots_, &slotCount_), 0);
  slot_ = &slots_[0];
  ASSERT_EQ(PKCS11_login(slot_, 0, qxemu::kFactoryUserPin), 0);
  key = PKCS11_find_key_by_id(token(), reinterpret_cast<const unsigned char *>("foreign"), 7);
  ASSERT_NE(key, nullptr);
  // Cleared so the check below sees only what PKCS11_get_private_key queued: a refused maker gives
  // null with no error entry.
  ERR_clear_error();
  EXPECT_EQ(PKCS11_get_private_key(key), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}
