// Behaviour at the library's edges: parameter sets, sizes and the errors
// the module hands back.
#include "test_util.h"

#include <functional>

#include <qx/qxpkcs11ext.h>

using namespace qxtoken::crypto;
using namespace qxtest;

namespace {

// For each DER-encoded identifier in the table, findGostParamSet must return the named set or
// nullptr. For a known set, every algorithm it accepts must produce a key pair whose sizes and
// derived public key agree. Every algorithm it refuses must make key generation fail with
// CKR_DOMAIN_PARAMS_INVALID.
TEST(TokenCryptoParamSets, LookupAndAcceptance) {
  struct Case {
    const char* der;
    // Compared with ps->name by string content, so the expected text must match the library's name
    // exactly.
    const char* name;  // nullptr: unknown
    // Expected acceptance for R2001, R2012_256 and R2012_512, in that order; algs below pairs them
    // with the algorithms in the same order.
    bool a2001, a256, a512;
  };
  // Unknown entries include identifiers whose bytes are well formed, a truncated one and the empty
  // string; all of them must give nullptr.
  const Case cases[] = {
      {"06072A850302022300", "Test", false, false, false},
      {"06072A850302022301", "A", true, true, false},
      {"06072A850302022302", "B", true, true, false},
      {"06072A850302022303", "C", true, true, false},
      {"06072A850302022400", "XA", true, true, false},
      {"06072A850302022401", "XB", true, true, false},
      {"06092A8503070102010201", "512-A", false, false, true},
      {"06092A8503070102010202", "512-B", false, false, true},
      {"06092A8503070102010203", nullptr, false, false, false},  // 512-bit set C
      {"06092A8503070102010101", nullptr, false, false, false},  // 256-bit TC26 set A
      {"06072A8503020223", nullptr, false, false, false},        // truncated
      {"", nullptr, false, false, false},
  };
  for (const Case& c : cases) {
    // Labels any failure with the hex, since the loop otherwise gives no hint of which row failed.
    SCOPED_TRACE(c.der);
    const Bytes der = fromHex(c.der);
    const GostParamSet* ps = findGostParamSet(der);
    // An unknown identifier yields no set, so there is nothing to run the algorithm checks
    // against.
    if (!c.name) {
      EXPECT_EQ(ps, nullptr);
      continue;
    }
    // ASSERT rather than EXPECT ends this test before a null ps is dereferenced.
    ASSERT_NE(ps, nullptr);
    EXPECT_STREQ(ps->name, c.name);
    const std::pair<GostAlg, bool> algs[] = {
        {GostAlg::R2001, c.a2001}, {GostAlg::R2012_256, c.a256}, {GostAlg::R2012_512, c.a512}};
    for (const auto& [algorithm, accepted] : algs) {
      // A lambda may not capture a structured binding (C++17).
      const GostAlg alg = algorithm;
      EXPECT_EQ(ps->accepts(alg), accepted);
      if (!accepted) {
        // The set is still passed by reference, so a refusal has to come from the acceptance check
        // and not from a missing set.
        EXPECT_EQ(rvOf([&] { gostGenerateKeyPair(alg, *ps); }), CKR_DOMAIN_PARAMS_INVALID);
        continue;
      }
      GostKeyPair kp = gostGenerateKeyPair(alg, *ps);
      // The private key is one scalar of gostKeySize bytes. The public key is two coordinates of
      // that size, so a 32-byte private key pairs with a 64-byte public key.
      EXPECT_EQ(kp.privateKey.size(), gostKeySize(alg));
      EXPECT_EQ(kp.publicKey.size(), 2 * gostKeySize(alg));
      // Recomputing the public key from the private scalar must reproduce the generated one, tying
      // generation to derivation.
      EXPECT_EQ(gostPublicKey(*ps, kp.privateKey), kp.publicKey);
      EXPECT_TRUE(gostPublicKeyValid(*ps, kp.publicKey));
    }
  }
  // The pointer-and-length overload, given nullptr with a nonzero length, must return nullptr.
  EXPECT_EQ(findGostParamSet(nullptr, 9), nullptr);
}

// The digest length is fixed by the parameter set: set A takes exactly 32 bytes (31 and 64 are
// refused) and set 512-B refuses 32. Key-size errors come back as CKR_KEY_SIZE_RANGE.
TEST(TokenCryptoSign, DigestSizeAndKeyChecks) {
  const GostParamSet& a = setNamed("A");
  const GostParamSet& b512 = setNamed("512-B");
  GostKeyPair k256 = gostGenerateKeyPair(GostAlg::R2012_256, a);
  GostKeyPair k512 = gostGenerateKeyPair(GostAlg::R2012_512, b512);
  const Bytes d31(31, 1), d32(32, 1), d64(64, 1);
  EXPECT_EQ(rvOf([&] { gostSign(a, k256.privateKey, d31.data(), d31.size()); }), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(rvOf([&] { gostSign(a, k256.privateKey, d64.data(), d64.size()); }), CKR_DATA_LEN_RANGE);
  // A 32-byte digest is valid for set A but not for the 512-bit set.
  EXPECT_EQ(rvOf([&] { gostSign(b512, k512.privateKey, d32.data(), d32.size()); }), CKR_DATA_LEN_RANGE);
  // A private key of the wrong size, or zero, is refused rather than used.
  EXPECT_EQ(rvOf([&] { gostSign(b512, k256.privateKey, d64.data(), d64.size()); }), CKR_KEY_SIZE_RANGE);
  // The zero scalar has the right length, yet it reports the same code as a wrong length.
  EXPECT_EQ(rvOf([&] { gostSign(a, Bytes(32, 0), d32.data(), d32.size()); }), CKR_KEY_SIZE_RANGE);

  // Signatures are fresh each time and bound to digest and key.
  Bytes s1 = gostSign(a, k256.privateKey, d32.data(), d32.size());
  Bytes s2 = gostSign(a, k256.privateKey, d32.data(), d32.size());
  EXPECT_NE(s1, s2);
  // s2 differs from s1 and still verifies, so both independently drawn signatures are valid.
  EXPECT_TRUE(gostVerify(a, k256.publicKey, d32.data(), d32.size(), s2.data(), s2.size()));
  Bytes other(32, 2);
  EXPECT_FALSE(gostVerify(a, k256.publicKey, other.data(), other.size(), s1.data(), s1.size()));
  EXPECT_FALSE(gostVerify(a, gostGenerateKeyPair(GostAlg::R2012_256, a).publicKey, d32.data(), d32.size(), s1.data(),
                          s1.size()));
  // Length 63 is one short of the 64-byte signature; the call must return false rather than throw.
  EXPECT_FALSE(gostVerify(a, k256.publicKey, d32.data(), d32.size(), s1.data(), 63));
}

// For each algorithm, VKO yields 32 bytes, gives the same value from either side, and changes with
// the UKM. A bad UKM or a bad peer key is refused with CKR_MECHANISM_PARAM_INVALID.
TEST(TokenCryptoVko, AgreementAndParameterChecks) {
  const Bytes ukm = fromHex("1d80603c8544c727");
  for (GostAlg alg : {GostAlg::R2001, GostAlg::R2012_256, GostAlg::R2012_512}) {
    SCOPED_TRACE(static_cast<int>(alg));
    // R2012_512 needs a 512-bit set. The other two share XA, which the first test shows accepts
    // both.
    const GostParamSet& ps = setNamed(alg == GostAlg::R2012_512 ? "512-A" : "XA");
    GostKeyPair a = gostGenerateKeyPair(alg, ps), b = gostGenerateKeyPair(alg, ps);
    Bytes ab = vko(alg, ps, a.privateKey, b.publicKey, ukm);
    EXPECT_EQ(ab.size(), 32u);
    // Swapping roles (b's private key with a's public key) must agree, which is the point of a key
    // agreement.
    EXPECT_EQ(ab, vko(alg, ps, b.privateKey, a.publicKey, ukm));
    // The UKM differs only in its last byte.
    EXPECT_NE(ab, vko(alg, ps, a.privateKey, b.publicKey, fromHex("1d9ff6842b6e3c1c")));
    EXPECT_EQ(rvOf([&] { vko(alg, ps, a.privateKey, b.publicKey, Bytes(7, 1)); }), CKR_MECHANISM_PARAM_INVALID);
    // An eight-byte UKM of zeros is refused even though its length is right.
    EXPECT_EQ(rvOf([&] { vko(alg, ps, a.privateKey, b.publicKey, Bytes(8, 0)); }), CKR_MECHANISM_PARAM_INVALID);
    Bytes shortPub(b.publicKey.begin(), b.publicKey.end() - 1);
    EXPECT_EQ(rvOf([&] { vko(alg, ps, a.privateKey, shortPub, ukm); }), CKR_MECHANISM_PARAM_INVALID);
    Bytes offCurve = b.publicKey;
    // Flipping one bit of the first coordinate byte gives a point the validity check rejects, so
    // vko must reject it too.
    offCurve[0] ^= 1;
    EXPECT_FALSE(gostPublicKeyValid(ps, offCurve));
    EXPECT_EQ(rvOf([&] { vko(alg, ps, a.privateKey, offCurve, ukm); }), CKR_MECHANISM_PARAM_INVALID);
  }
  // Same keys, other hash: 2001 and 2012-256 agreements differ.
  const GostParamSet& ps = setNamed("A");
  GostKeyPair a = gostGenerateKeyPair(GostAlg::R2001, ps), b = gostGenerateKeyPair(GostAlg::R2001, ps);
  EXPECT_NE(vko(GostAlg::R2001, ps, a.privateKey, b.publicKey, ukm),
            vko(GostAlg::R2012_256, ps, a.privateKey, b.publicKey, ukm));
  // A 512-bit agreement on a 256-bit set reports CKR_KEY_TYPE_INCONSISTENT, a different code from
  // the one key generation gives.
  EXPECT_EQ(rvOf([&] { vko(GostAlg::R2012_512, ps, a.privateKey, b.publicKey, ukm); }), CKR_KEY_TYPE_INCONSISTENT);
}

TEST(TokenCryptoGost89, SizeChecks) {
  const Bytes key(32, 7), iv(8, 1);
  struct Case {
    const char* what;
    unsigned long rv;
    // std::function lets lambdas of distinct types share one array.
    std::function<void()> call;
  };
  const Case cases[] = {
      {"ECB encrypt, partial block", CKR_DATA_LEN_RANGE, [&] { gost89EncryptEcb(Sbox::CryptoProA, key, Bytes(12)); }},
      {"ECB decrypt, partial block", CKR_ENCRYPTED_DATA_LEN_RANGE,
       [&] { gost89DecryptEcb(Sbox::CryptoProA, key, Bytes(12)); }},
      {"short key", CKR_KEY_SIZE_RANGE, [&] { gost89EncryptCfb(Sbox::CryptoProA, Bytes(31), iv, Bytes(8)); }},
      {"short IV", CKR_MECHANISM_PARAM_INVALID, [&] { gost89DecryptCfb(Sbox::TC26Z, key, Bytes(7), Bytes(8)); }},
      {"wrapped key of 35 bytes", CKR_WRAPPED_KEY_LEN_RANGE, [&] { cryptoProUnwrap(Sbox::TC26Z, key, iv, Bytes(35)); }},
      {"UKM of 7 bytes", CKR_MECHANISM_PARAM_INVALID, [&] { cryptoProKekDiversify(Sbox::TC26Z, key, Bytes(7)); }},
  };
  for (const Case& c : cases) EXPECT_EQ(rvOf(c.call), c.rv) << c.what;
  // CFB is a stream: any length, empty included.
  EXPECT_TRUE(gost89EncryptCfb(Sbox::CryptoProA, key, iv, Bytes{}).empty());
  // The output keeps the input length even when that length (13) is not a multiple of the 8-byte
  // block.
  EXPECT_EQ(gost89EncryptCfb(Sbox::CryptoProA, key, iv, Bytes(13, 9)).size(), 13u);

  Sbox s;
  // The identifier produced by sboxOidDer must map back to the same S-box.
  EXPECT_TRUE(findSbox(sboxOidDer(Sbox::TC26Z), s));
  EXPECT_EQ(s, Sbox::TC26Z);
  EXPECT_TRUE(findSbox(fromHex("06072A85030202 1F01"), s));
  EXPECT_EQ(s, Sbox::CryptoProA);
  EXPECT_FALSE(findSbox(fromHex("06072A85030202 1F02"), s));  // CryptoPro-B is not offered
}

TEST(TokenCryptoRandom, Bytes) {
  // Zero length is allowed and gives an empty result; two 32-byte draws must differ.
  EXPECT_TRUE(randomBytes(0).empty());
  Bytes a = randomBytes(32), b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(gost89GenerateKey(), gost89GenerateKey());
}

}  // namespace
