// The token library's direct operations with token keys: hash signing with
// the PIN-pad rule, VKO derivation, token digests, RSA signing of hashes and
// GOST 28147-89 secret keys, with their error paths.
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "token_test_support.h"
#include "tokenlib/tokenlib_internal.h"

using namespace enginetest;

namespace {

class EngineTokenOps : public TokenTest {
 protected:
  // Every error entry, earliest first, as (library, reason).
  std::vector<std::pair<int, int>> drain() {
    std::vector<std::pair<int, int>> all;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) all.emplace_back(ERR_GET_LIB(e), ERR_GET_REASON(e));
    return all;
  }
  // Builds an expected entry in drain's (library, reason) form for the token library.
  std::pair<int, int> tokenlibError(int reason) { return {get_tokenlib_error_code(), reason}; }
};

// Verifies a precomputed hash directly, with no digest set on the context; true only when both
// init and verify return 1.
bool verifyHash(EVP_PKEY *key, const Bytes &hash, const Bytes &sig) {
  PkeyContextPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
}

// x || y of a key's public point, each little-endian (the token's form).
Bytes publicValue(EVP_PKEY *key) {
  auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(key));
  const EC_GROUP *group = EC_KEY_get0_group(ec);
  // Bytes of the group order rounded up: a 256-bit order gives 32, a 512-bit one 64.
  int half = (EC_GROUP_order_bits(group) + 7) / 8;
  BIGNUM *x = BN_new(), *y = BN_new();
  EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(ec), x, y, nullptr);
  // Two coordinates: 64 bytes for 256-bit keys, 128 for 512-bit keys.
  Bytes out(2 * half);
  BN_bn2lebinpad(x, out.data(), half);
  BN_bn2lebinpad(y, out.data() + half, half);
  BN_free(x);
  BN_free(y);
  return out;
}

// Derives on own's side against peer, with ukm passed through the EVP_PKEY_CTRL_SET_IV control;
// any failing step returns empty, so a later comparison fails visibly.
Bytes softwareVko(EVP_PKEY *own, EVP_PKEY *peer, const Bytes &ukm) {
  PkeyContextPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t len = 0;
  // The first EVP_PKEY_derive with a null buffer only reports the length to allocate.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, (int)ukm.size(),
                        const_cast<unsigned char *>(ukm.data())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return {};
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return {};
  // Shrinks to the length the second call actually produced.
  out.resize(len);
  return out;
}

}  // namespace

TEST_F(EngineTokenOps, GostHashSigning) {
  struct Case {
    int nid;
    unsigned long hashType;
    size_t hashSize, signatureSize;
  } cases[] = {
      {NID_id_GostR3410_2001, PKCS11_HASH_GOST94, 32, 64},
      {NID_id_GostR3410_2012_256, PKCS11_HASH_GOST2012_256, 32, 64},
      {NID_id_GostR3410_2012_512, PKCS11_HASH_GOST2012_512, 64, 128},
  };
  for (const Case &c : cases) {
    PKCS11_KEY *key = generateGost(c.nid, "raw-" + std::to_string(c.nid));
    ASSERT_NE(key, nullptr);
    // Filler hashes of each algorithm's size; the 128-byte buffer holds the largest signature, and
    // len goes in as capacity and comes back as the signature length.
    Bytes hash(c.hashSize, 0x3C);
    Bytes sig(128);
    unsigned long len = sig.size();
    state_.clearTrace();
    ASSERT_EQ(PKCS11_sign_GOST3410(hash.data(), hash.size(), sig.data(), &len, key, c.hashType), 0);
    ASSERT_EQ(len, c.signatureSize);
    sig.resize(len);
    // Checked with the public half of the token key's own OpenSSL object.
    EXPECT_TRUE(verifyHash(PKCS11_get_private_key(key), hash, sig)) << c.nid;
    // Not a PIN-pad token: the confirmation attribute is never read.
    for (const auto &r : trace("C_GetAttributeValue"))
      for (CK_ATTRIBUTE_TYPE t : r.attributes) EXPECT_NE(t, CKA_QX_NEED_CONFIRM);
  }

  PKCS11_KEY *key = generateGost(NID_id_GostR3410_2012_256, "raw-refused");
  ASSERT_NE(key, nullptr);
  ERR_clear_error();
  // Each of these type values makes the call return -1 before any C_SignInit and without queuing
  // an error.
  for (unsigned long type : {8ul, 16ul, 3ul, 0ul}) {
    Bytes hash(32, 1), sig(64);
    unsigned long len = sig.size();
    state_.clearTrace();
    EXPECT_EQ(PKCS11_sign_GOST3410(hash.data(), hash.size(), sig.data(), &len, key, type), -1);
    EXPECT_TRUE(trace("C_SignInit").empty()) << type;
    EXPECT_TRUE(drain().empty()) << type;
  }
}

TEST_F(EngineTokenOps, VkoMatchesTheSoftwareAgreement) {
  struct Case {
    int nid;
    unsigned long algorithm;
    const char *paramset;
  } cases[] = {
      {NID_id_GostR3410_2001, PKCS11_KEY_ALG_GOST2001, "A"},
      {NID_id_GostR3410_2012_256, PKCS11_KEY_ALG_GOST2012_256, "A"},
      {NID_id_GostR3410_2012_512, PKCS11_KEY_ALG_GOST2012_512, "A"},
  };
  const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case &c : cases) {
    PKCS11_KEY *key = generateGost(c.nid, "vko-" + std::to_string(c.nid));
    ASSERT_NE(key, nullptr);
    EVP_PKEY *tokenKey = PKCS11_get_private_key(key);
    ASSERT_NE(tokenKey, nullptr);
    // The token's generated keys sit on the A parameter sets, as EngineTokenKeys checks, so a
    // software peer on set A shares their curve.
    PkeyPtr peer = generateKey(c.nid, c.paramset);
    // The token takes the peer's point in its own little-endian x then y form.
    Bytes peerPublic = publicValue(peer.get());

    // The agreed value is 32 bytes for all three key sizes.
    Bytes value(32);
    unsigned long len = value.size();
    state_.clearTrace();
    ASSERT_EQ(PKCS11_VKO_GOST3410(peerPublic.data(), peerPublic.size(), ukm.data(), ukm.size(),
                                  value.data(), &len, key, c.algorithm),
              0)
        << c.nid;
    EXPECT_EQ(len, 32u);
    // Agreement is symmetric: software derives from the peer's private key and the token key's
    // public point, and must reach the token's value.
    EXPECT_EQ(hex(value), hex(softwareVko(peer.get(), tokenKey, ukm))) << c.nid;
    auto derives = trace("C_DeriveKey");
    ASSERT_EQ(derives.size(), 1u);
    // 2001 keys derive with CKM_GOSTR3410_DERIVE, both 2012 sizes with CKM_QX_GOSTR3410_12_DERIVE.
    EXPECT_EQ(derives[0].mechanism,
              c.nid == NID_id_GostR3410_2001 ? CKM_GOSTR3410_DERIVE : CKM_QX_GOSTR3410_12_DERIVE);
    EXPECT_EQ(trace("C_DestroyObject").size(), 1u) << "the derived key is removed";
  }

  PKCS11_KEY *key = generateGost(NID_id_GostR3410_2012_256, "vko-rsa");
  Bytes value(32), pub(64, 1);
  unsigned long len = 32;
  // An RSA algorithm value and an unknown value 16 are both refused with -1, and neither queues an
  // error.
  EXPECT_EQ(PKCS11_VKO_GOST3410(pub.data(), 64, ukm.data(), 8, value.data(), &len, key,
                                PKCS11_KEY_ALG_RSA),
            -1);
  EXPECT_EQ(PKCS11_VKO_GOST3410(pub.data(), 64, ukm.data(), 8, value.data(), &len, key, 16), -1);
  EXPECT_TRUE(drain().empty());
}

TEST_F(EngineTokenOps, TokenDigests) {
  Bytes data = bytes("digest on the token, in hardware and in the module's software");
  struct Case {
    unsigned long type;
    int nid;
  } cases[] = {
      {PKCS11_HASH_GOST94, NID_id_GostR3411_94},
      {PKCS11_HASH_GOST2012_256, NID_id_GostR3411_2012_256},
      {PKCS11_HASH_GOST2012_512, NID_id_GostR3411_2012_512},
  };
  for (const Case &c : cases) {
    // Each hash runs once through each path of the module, selected by software 0 or 1, and must
    // equal OpenSSL's own digest.
    for (int software : {0, 1}) {
      ASSERT_EQ(PKCS11_digest_init(token(), c.type, software), 0);
      // Splitting the data into 10 bytes and the rest exercises a multi-part digest.
      ASSERT_EQ(PKCS11_digest_update(token(), data.data(), 10), 0);
      ASSERT_EQ(PKCS11_digest_update(token(), data.data() + 10, (unsigned)data.size() - 10), 0);
      Bytes out(64);
      // len goes in as the 64-byte capacity and comes back as the digest length, which the buffer
      // is then cut to.
      unsigned long len = out.size();
      ASSERT_EQ(PKCS11_digest_final(token(), out.data(), &len), 0);
      out.resize(len);
      EXPECT_EQ(hex(out), hex(digest(c.nid, data))) << c.type << " software " << software;
    }
  }
  state_.clearTrace();
  // Unknown types 16 and 5 are refused before C_DigestInit, without queuing an error.
  EXPECT_EQ(PKCS11_digest_init(token(), 16, 0), -1);
  EXPECT_EQ(PKCS11_digest_init(token(), 5, 0), -1);
  EXPECT_TRUE(trace("C_DigestInit").empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(EngineTokenOps, DigestWithoutSessionReportsIt) {
  // A second context whose slot has never opened a session.
  PKCS11_CTX *ctx = PKCS11_CTX_new();
  PKCS11_SLOT *slots = nullptr;
  unsigned count = 0;
  // A second context on the same emulated module whose slots are enumerated but never logged in.
  ASSERT_EQ(PKCS11_CTX_load(ctx, qxemu::modulePath().c_str()), 0);
  ASSERT_EQ(PKCS11_enumerate_slots(ctx, &slots, &count), 0);
  ERR_clear_error();
  unsigned char byte = 0;
  EXPECT_EQ(PKCS11_digest_update(slots[0].token, &byte, 1), -1);
  // Each failing call queues exactly one entry: the token library's PKCS11_R_NO_SESSION.
  EXPECT_EQ(drain(), (std::vector<std::pair<int, int>>{tokenlibError(PKCS11_R_NO_SESSION)}));
  unsigned long len = 32;
  Bytes out(32);
  EXPECT_EQ(PKCS11_digest_final(slots[0].token, out.data(), &len), -1);
  EXPECT_EQ(drain(), (std::vector<std::pair<int, int>>{tokenlibError(PKCS11_R_NO_SESSION)}));
  // A null token also gives -1; the queue is not checked after this call.
  EXPECT_EQ(PKCS11_digest_update(nullptr, &byte, 1), -1);
  // Tears the second context down in order: its slots, then the module, then the context itself.
  PKCS11_release_all_slots(ctx, slots, count);
  PKCS11_CTX_unload(ctx);
  PKCS11_CTX_free(ctx);
}

TEST_F(EngineTokenOps, RsaHashSigning) {
  PKCS11_KEY *key = generateRsa(2048, "rsa-hash");
  ASSERT_NE(key, nullptr);
  EVP_PKEY *pkey = PKCS11_get_private_key(key);
  ASSERT_NE(pkey, nullptr);

  Bytes hash(32, 0x11), sig(256);
  unsigned int len = 0;
  // PKCS11_sign returns 1 on success and 0 on failure; a 2048-bit modulus gives a 256-byte
  // signature.
  ASSERT_EQ(PKCS11_sign(NID_sha256, hash.data(), 32, sig.data(), &len, key), 1);
  ASSERT_EQ(len, 256u);
  PkeyContextPtr vctx(EVP_PKEY_CTX_new(pkey, nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
  // Setting SHA-256 makes the verifier expect the hash wrapped in a SHA-256 DigestInfo.
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(vctx.get(), EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), len, hash.data(), hash.size()), 1);

  Bytes md5sha1(36, 0x22);
  // NID_md5_sha1 takes exactly 36 bytes (16 + 20); 35 bytes are refused.
  EXPECT_EQ(PKCS11_sign(NID_md5_sha1, md5sha1.data(), 36, sig.data(), &len, key), 1);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(PKCS11_sign(NID_md5_sha1, md5sha1.data(), 35, sig.data(), &len, key), 0);
  // A hash with no digest NID is refused.
  EXPECT_EQ(PKCS11_sign(NID_undef, hash.data(), 32, sig.data(), &len, key), 0);

  // A 512-bit key takes a SHA-256 DigestInfo (51 + 11 bytes) but not a SHA-512 one.
  PKCS11_KEY *small = generateRsa(512, "rsa-512");
  ASSERT_NE(small, nullptr);
  Bytes hash512(64, 0x33);
  ASSERT_EQ(PKCS11_sign(NID_sha256, hash.data(), 32, sig.data(), &len, small), 1);
  // A 512-bit modulus gives a 64-byte signature.
  EXPECT_EQ(len, 64u);
  state_.clearTrace();
  // A SHA-512 DigestInfo is 19 + 64 = 83 bytes, and 83 + 11 exceeds 64, so it is refused before
  // C_Sign; SHA-256's 51 + 11 = 62 fits.
  EXPECT_EQ(PKCS11_sign(NID_sha512, hash512.data(), 64, sig.data(), &len, small), 0);
  EXPECT_TRUE(trace("C_Sign").empty());
  // Generating the 512-bit key can move key records, so the 2048-bit key is looked up again rather
  // than reusing key.
  key = PKCS11_find_key_by_id(token(), (const unsigned char *)"rsa-hash", 8);
  ASSERT_NE(key, nullptr);
  pkey = PKCS11_get_private_key(key);

  // More than the modulus length less 11 never reaches the module.
  state_.clearTrace();
  // 250 bytes exceed 256 - 11 = 245, the most PKCS#1 padding allows in a 2048-bit modulus.
  Bytes tooLong(250, 1);
  RSA *rsa = const_cast<RSA *>(EVP_PKEY_get0_RSA(pkey));
  EXPECT_EQ(PKCS11_private_encrypt(250, tooLong.data(), sig.data(), rsa, RSA_PKCS1_PADDING), -1);
  EXPECT_TRUE(trace("C_SignInit").empty());

  ::testing::internal::CaptureStdout();
  // OAEP padding is refused with a message on stdout, captured so its exact text can be checked,
  // and no C_DecryptInit is issued.
  EXPECT_EQ(PKCS11_private_decrypt(256, sig.data(), tooLong.data(), rsa, RSA_PKCS1_OAEP_PADDING),
            -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n");
  EXPECT_TRUE(trace("C_DecryptInit").empty());
  ERR_clear_error();
}

TEST_F(EngineTokenOps, SecretKeys) {
  unsigned long handle = 0;
  const std::string label = "session-key";
  ASSERT_EQ(PKCS11_generate_gost_symmetric_key(token(), label.c_str(), label.size(), &handle), 0);
  // Room for four handles; count comes back as the number found.
  unsigned long found[4] = {};
  unsigned long count = 0;
  ASSERT_EQ(PKCS11_find_secret_key_by_label(token(), label.c_str(), label.size(), found, &count, 4),
            0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(found[0], handle);
  // An unknown label is not an error: the call succeeds with count 0.
  ASSERT_EQ(PKCS11_find_secret_key_by_label(token(), "none", 4, found, &count, 4), 0);
  EXPECT_EQ(count, 0u);

  Bytes plain(100);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i);
  Bytes iv = {9, 8, 7, 6, 5, 4, 3, 2};
  Bytes enc(100), dec(100);
  // Both lengths go in as buffer capacity and come back as the bytes produced.
  unsigned long encLen = enc.size(), decLen = dec.size();
  ASSERT_EQ(PKCS11_symmetric_encrypt(token(), handle, plain.data(), plain.size(), enc.data(),
                                     &encLen, iv.data(), iv.size()),
            0);
  EXPECT_NE(enc, plain);
  ASSERT_EQ(PKCS11_symmetric_decrypt(token(), handle, enc.data(), encLen, dec.data(), &decLen,
                                     iv.data(), iv.size()),
            0);
  dec.resize(decLen);
  EXPECT_EQ(dec, plain);

  ERR_clear_error();
  // 0xDEAD names no key on the token: the call fails with exactly one entry from the token
  // library.
  EXPECT_EQ(PKCS11_symmetric_decrypt(token(), 0xDEAD, enc.data(), encLen, dec.data(), &decLen,
                                     iv.data(), iv.size()),
            -1);
  auto errors = drain();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, get_tokenlib_error_code());

  // A slot record without a session opens one that serves both calls.
  PKCS11_SLOT *fresh = nullptr;
  unsigned freshCount = 0;
  // A fresh enumeration gives slot records with no session opened yet.
  ASSERT_EQ(PKCS11_enumerate_slots(ctx_, &fresh, &freshCount), 0);
  ASSERT_FALSE(fresh[0].privateData->sessionOpen);
  state_.clearTrace();
  encLen = enc.size();
  Bytes again(100);
  ASSERT_EQ(PKCS11_symmetric_encrypt(fresh[0].token, handle, plain.data(), plain.size(),
                                     again.data(), &encLen, iv.data(), iv.size()),
            0);
  // The same key, IV and plain text give the same cipher text as the first encryption.
  EXPECT_EQ(again, enc);
  auto init = trace("C_EncryptInit"), run = trace("C_Encrypt");
  ASSERT_EQ(init.size(), 1u);
  ASSERT_EQ(run.size(), 1u);
  // Both calls ran on one session, the one the fresh record now holds.
  EXPECT_EQ(init[0].session, run[0].session);
  EXPECT_EQ(init[0].session, fresh[0].privateData->session);
  // Only the fresh records are released; ctx_ and the fixture's own slots stay in use.
  PKCS11_release_all_slots(ctx_, fresh, freshCount);
}
