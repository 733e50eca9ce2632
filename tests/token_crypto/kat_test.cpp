// Known-answer tests from published examples.
#include "internal.h"
#include "test_util.h"

using namespace qxtoken::crypto;
using namespace qxtest;

namespace {

// Searches every set in gostParamSets by name, including the test curves used below. An unknown
// name throws, so a mistyped case fails loudly.
const GostParamSet& paramSet(const std::string& name) {
  for (const GostParamSet& ps : gostParamSets())
    if (name == ps.name) return ps;
  throw std::runtime_error("no parameter set " + name);
}

// GOST R 34.11-2012 examples M1 and M2 (bytes as hashed), GOST R 34.11-94
// with the CryptoPro parameters.
struct DigestCase {
  DigestAlg alg;
  Bytes msg;
  // Expected digest as lowercase hex, compared with toHex output as strings.
  const char* hex;
};

TEST(TokenCryptoKat, Digests) {
  const Bytes m1 = bytesOf("012345678901234567890123456789012345678901234567890123456789012");
  const Bytes m2 = fromHex(
      "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0e5ebe0ece820"
      "ede020f5f0e0e1f0fbff20efebfaeafb20c8e3eef0e5e2fb");
  const DigestCase cases[] = {
      {DigestAlg::Gost12_512, m1,
       "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08ef7"
       "f41797891c1646f48"},
      {DigestAlg::Gost12_256, m1, "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
      {DigestAlg::Gost12_512, m2,
       "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b646"
       "0143b03dabac9fb28"},
      {DigestAlg::Gost12_256, m2, "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50"},
      {DigestAlg::Gost94, bytesOf("abc"), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {DigestAlg::Gost94, bytesOf("message digest"),
       "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
      {DigestAlg::Gost94, bytesOf("The quick brown fox jumps over the lazy dog"),
       "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(toHex(digest(c.alg, c.msg)), c.hex);
    // Fed in uneven pieces, through a copy taken mid-way, and again after final().
    Digest d(c.alg);
    // For the 63-byte m1, half is 31, so the pieces are 1, then 30, then the remaining 32 bytes.
    // For "abc", half is 1 and the second update has length zero.
    std::size_t half = c.msg.size() / 2;
    d.update(c.msg.data(), 1);
    d.update(c.msg.data() + 1, half - 1);
    // d then absorbs extra bytes, which must not reach the copy, so a copy holds its own state.
    Digest copy = d;
    d.update(bytesOf("garbage"));
    copy.update(c.msg.data() + half, c.msg.size() - half);
    EXPECT_EQ(toHex(copy.final()), c.hex);
    // A digest of the whole message after final() matches the expected hash, so final() leaves the
    // object as if newly made.
    copy.update(c.msg);
    EXPECT_EQ(toHex(copy.final()), c.hex);
  }
}

// GOST R 34.10-2012 examples (the test curves). The digest is the example's
// alpha written little-endian; the signature is s || r big-endian.
struct SignCase {
  const char* set;
  // All hex fields are big-endian as printed: d is the private scalar, alpha the digest, k the
  // nonce, qx and qy the public point, and r and s the signature halves.
  const char* d;
  const char* alpha;
  const char* k;
  const char* qx;
  const char* qy;
  const char* r;
  const char* s;  // empty: only r and verification are checked
};

TEST(TokenCryptoKat, SignaturesOfThePublishedExamples) {
  const SignCase cases[] = {
      {"Test", "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28",
       "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5",
       "77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3",
       "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B",
       "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA",
       "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493",
       "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40"},
      {"512-Test",
       "0BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B102072E8123B2200A0563322DAD2827E2714A2636B7BFD18AAD"
       "FC62967821FA18DD4",
       "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C5917184EE536593F4414339976C647C5D5A407ADEDB1D560C4"
       "FC6777D2972075B8C",
       "0359E7F4B1410FEACC570456C6801496946312120B39D019D455986E364F365886748ED7A44B3E794434006011842286212273A6D14CF70"
       "EA3AF71BB1AE679F1",
       "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD"
       "9DD33612CD530EFE1",
       "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF"
       "27F35ECA93677BEEC",
       "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD35492558486B20F1C9EC197C90699850260C93BCBCD9C5C3"
       "317E19344E173AE36",
       ""},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.set);
    const GostParamSet& ps = paramSet(c.set);
    // The library takes scalars and coordinates little-endian, hence the reversal of d here and of
    // qx and qy below.
    const Bytes d = reversed(fromHex(c.d));
    const Bytes pub = gostPublicKey(ps, d);
    EXPECT_EQ(pub, cat({reversed(fromHex(c.qx)), reversed(fromHex(c.qy))}));
    const Bytes dgst = reversed(fromHex(c.alpha));
    // The nonce is passed as printed, without reversal, which makes the signature deterministic
    // and comparable with the published r and s.
    const Bytes sig = detail::gostSignWithNonce(ps, d, dgst.data(), dgst.size(), fromHex(c.k));
    const std::size_t half = sig.size() / 2;
    // The signature is s followed by r, so r is the second half.
    EXPECT_EQ(Bytes(sig.begin() + half, sig.end()), fromHex(c.r));
    // *c.s is false only for the empty string, as in the 512-bit case.
    if (*c.s) {
      EXPECT_EQ(Bytes(sig.begin(), sig.begin() + half), fromHex(c.s));
    }
    EXPECT_TRUE(gostVerify(ps, pub, dgst.data(), dgst.size(), sig.data(), sig.size()));
  }
}

// GOST R 34.12-2015 "Magma" example: the cipher with the Z S-box, written
// with the opposite byte order.
TEST(TokenCryptoKat, BlockCipherWithTheZSbox) {
  const Bytes key = fromHex("ccddeeff8899aabb4455667700112233f3f2f1f0f7f6f5f4fbfaf9f8fffefdfc");
  // The published block is big-endian, so the input and the expected output are reversed; the key
  // is passed as printed.
  const Bytes plain = reversed(fromHex("fedcba9876543210"));
  const Bytes enc = gost89EncryptEcb(Sbox::TC26Z, key, plain);
  EXPECT_EQ(enc, reversed(fromHex("4ee901e5c2d8ca3d")));
  EXPECT_EQ(gost89DecryptEcb(Sbox::TC26Z, key, enc), plain);
}

}  // namespace

namespace {

// The fast generator multiples against libcrypto's generic multiplication,
// on every curve: small scalars, all-ones digits, a lone middle digit and
// random scalars.
TEST(TokenCryptoCurves, FastGeneratorMultiplesMatchLibcrypto) {
  for (const GostParamSet& ps : gostParamSets()) {
    SCOPED_TRACE(ps.name);
    // Each scalar is bits/8 bytes, stored little-endian, so k[0] is the low byte.
    const std::size_t n = ps.bits / 8;
    std::vector<Bytes> scalars;
    // The values 15, 16 and 17 straddle a 4-bit digit boundary, and 255 fills the whole low byte.
    for (std::uint8_t v : {1, 2, 15, 16, 17, 255}) {
      Bytes k(n, 0);
      k[0] = v;
      scalars.push_back(k);
    }
    Bytes nibbles(n, 0xFF);
    nibbles[n - 1] = 0x0F;  // all-ones digits below the top byte
    scalars.push_back(nibbles);
    Bytes sparse(n, 0);
    // 0x10 sets only the upper nibble of the middle byte; for a 32-byte scalar that is byte 16.
    sparse[n / 2] = 0x10;
    scalars.push_back(sparse);
    for (int i = 0; i < 8; ++i) {
      Bytes k = randomBytes(n);
      k[n - 1] &= 0x3F;  // below every q in the table
      scalars.push_back(k);
    }
    // The two settings of the last argument must give the same point; the scalar's hex labels any
    // mismatch.
    for (const Bytes& k : scalars)
      EXPECT_EQ(toHex(detail::gostBaseMul(ps, k, false)), toHex(detail::gostBaseMul(ps, k, true))) << toHex(k);
  }
}

}  // namespace
