#include "internal.h"

#include "fixed_base.h"

#include <cstring>
#include <mutex>

namespace qxtoken::crypto {
namespace {

using namespace detail;

// The published curves (a, b, p, q, x, y as hex). Every curve used here has
// cofactor 1.
struct CurveDef {
  const char* p;
  const char* a;
  const char* b;
  const char* q;
  const char* x;
  const char* y;
};

const CurveDef kTest256 = {"8000000000000000000000000000000000000000000000000000000000000431",
                           "7",
                           "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
                           "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3",
                           "2",
                           "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"};

const CurveDef kCryptoProA = {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
                              "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94",
                              "A6",
                              "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893",
                              "1",
                              "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"};

const CurveDef kCryptoProB = {"8000000000000000000000000000000000000000000000000000000000000C99",
                              "8000000000000000000000000000000000000000000000000000000000000C96",
                              "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
                              "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F",
                              "1",
                              "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"};

const CurveDef kCryptoProC = {"9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
                              "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598",
                              "805A",
                              "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9",
                              "0",
                              "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"};

const CurveDef kTest512 = {
    "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
    "F1D852741AF4704A0458047E80E4546D35B8336FAC224DD81664BBF528BE6373",
    "7",
    "1CFF0806A31116DA29D8CFA54E57EB748BC5F377E49400FDD788B649ECA1AC43"
    "61834013B2AD7322480A89CA58E0CF74BC9E540C2ADD6897FAD0A3084F302ADC",
    "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
    "A82F2D7ECB1DBAC719905C5EECC423F1D86E25EDBE23C595D644AAF187E6E6DF",
    "24D19CC64572EE30F396BF6EBBFD7A6C5213B3B3D7057CC825F91093A68CD762"
    "FD60611262CD838DC6B60AA7EEE804E28BC849977FAC33B4B530F1B120248A9A",
    "2BB312A43BD2CE6E0D020613C857ACDDCFBF061E91E5F2C3F32447C259F39B2C"
    "83AB156D77F1496BF7EB3351E1EE4E43DC1A18B91B24640B6DBB92CB1ADD371E"};

const CurveDef kTc26_512A = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
    "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
    "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
    "3",
    "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
    "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4"};

const CurveDef kTc26_512B = {
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006F",
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006C",
    "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F"
    "3E965D2DB1416D217F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116",
    "8000000000000000000000000000000000000000000000000000000000000001"
    "49A1EC142565A545ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD",
    "2",
    "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335"
    "DCB228FD1EDF4A39152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD"};

struct Row {
  GostParamSet set;
  const CurveDef* curve;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    auto oid7 = [](std::uint8_t a, std::uint8_t b) { return Bytes{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, a, b}; };
    auto tc26 = [](std::uint8_t a) { return Bytes{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, a}; };
    // The test curves sign and verify (published examples use them) but are
    // never offered for new keys.
    return std::vector<Row>{
        {{"Test", oid7(0x23, 0x00), 256, false, false, false}, &kTest256},
        {{"A", oid7(0x23, 0x01), 256, true, true, false}, &kCryptoProA},
        {{"B", oid7(0x23, 0x02), 256, true, true, false}, &kCryptoProB},
        {{"C", oid7(0x23, 0x03), 256, true, true, false}, &kCryptoProC},
        {{"XA", oid7(0x24, 0x00), 256, true, true, false}, &kCryptoProA},
        {{"XB", oid7(0x24, 0x01), 256, true, true, false}, &kCryptoProC},
        {{"512-Test", tc26(0x00), 512, false, false, false}, &kTest512},
        {{"512-A", tc26(0x01), 512, false, false, true}, &kTc26_512A},
        {{"512-B", tc26(0x02), 512, false, false, true}, &kTc26_512B},
    };
  }();
  return r;
}

// A curve ready for arithmetic; built once, then only read.
struct Curve {
  GroupPtr group;
  BnPtr q;
  std::size_t size = 0;             // bytes per coordinate / scalar
  std::unique_ptr<FixedBase> base;  // multiples of the generator
};

const Curve& curveOf(const GostParamSet& ps) {
  const auto& r = rows();
  std::size_t idx = r.size();
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i].set.oidDer == ps.oidDer) idx = i;
  if (idx == r.size()) fail(CKR_DOMAIN_PARAMS_INVALID, "unknown parameter set");

  static std::once_flag once[16];
  static Curve curves[16];
  std::call_once(once[idx], [&] {
    ErrMark mark;
    const CurveDef& d = *r[idx].curve;
    auto hex = [](const char* s) {
      BIGNUM* bn = nullptr;
      check(BN_hex2bn(&bn, s) > 0, "bad curve constant");
      return BnPtr(bn);
    };
    BnPtr p = hex(d.p), a = hex(d.a), b = hex(d.b), q = hex(d.q), x = hex(d.x), y = hex(d.y);
    BnCtxPtr ctx = newBnCtx();
    GroupPtr g(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
    check(g != nullptr, "curve");
    PointPtr gen(EC_POINT_new(g.get()));
    check(gen && EC_POINT_set_affine_coordinates(g.get(), gen.get(), x.get(), y.get(), ctx.get()) == 1, "generator");
    check(EC_GROUP_set_generator(g.get(), gen.get(), q.get(), BN_value_one()) == 1, "generator");
    curves[idx].base = FixedBase::build(g.get(), r[idx].set.bits / 8);
    curves[idx].group = std::move(g);
    curves[idx].q = std::move(q);
    curves[idx].size = r[idx].set.bits / 8;
  });
  if (!curves[idx].group) fail(CKR_GENERAL_ERROR, "curve set-up failed");
  return curves[idx];
}

// d from its little-endian bytes, checked to lie in [1, q-1].
BnPtr privateScalar(const Curve& c, const Bytes& priv) {
  if (priv.size() != c.size) fail(CKR_KEY_SIZE_RANGE, "private key size does not fit the curve");
  BnPtr d = bnFromLe(priv.data(), priv.size());
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), c.q.get()) >= 0) fail(CKR_KEY_SIZE_RANGE, "private key out of range");
  return d;
}

// The point of x || y (little-endian); nullptr when it is not on the curve.
PointPtr pointFromPublic(const Curve& c, const Bytes& pub, BN_CTX* ctx) {
  if (pub.size() != 2 * c.size) return nullptr;
  BnPtr x = bnFromLe(pub.data(), c.size);
  BnPtr y = bnFromLe(pub.data() + c.size, c.size);
  PointPtr pt(EC_POINT_new(c.group.get()));
  if (!pt) fail(CKR_HOST_MEMORY, "out of memory");
  // set_affine_coordinates refuses a point off the curve.
  if (EC_POINT_set_affine_coordinates(c.group.get(), pt.get(), x.get(), y.get(), ctx) != 1) return nullptr;
  if (EC_POINT_is_at_infinity(c.group.get(), pt.get())) return nullptr;
  return pt;
}

Bytes publicFromPoint(const Curve& c, const EC_POINT* pt, BN_CTX* ctx) {
  BnPtr x = newBn(), y = newBn();
  check(EC_POINT_get_affine_coordinates(c.group.get(), pt, x.get(), y.get(), ctx) == 1, "affine");
  Bytes out(2 * c.size);
  bnToLe(x.get(), out.data(), c.size);
  bnToLe(y.get(), out.data() + c.size, c.size);
  return out;
}

// d*G as x || y little-endian, d in [1, q-1].
Bytes publicOf(const Curve& c, const BIGNUM* d) {
  Bytes le(c.size);
  bnToLe(d, le.data(), c.size);
  Bytes out(2 * c.size);
  c.base->mul(le.data(), out.data(), out.data() + c.size);
  wipe(le);
  return out;
}

// A random scalar in [1, q-1].
BnPtr randomScalar(const Curve& c, BN_CTX* ctx) {
  BnPtr k = newBn();
  do {
    check(BN_priv_rand_range_ex(k.get(), c.q.get(), 0, ctx) == 1, "random scalar");
  } while (BN_is_zero(k.get()));
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  return k;
}

}  // namespace

std::size_t gostKeySize(GostAlg alg) noexcept { return alg == GostAlg::R2012_512 ? 64 : 32; }

bool GostParamSet::accepts(GostAlg alg) const noexcept {
  switch (alg) {
    case GostAlg::R2001:
      return for2001;
    case GostAlg::R2012_256:
      return for2012_256;
    case GostAlg::R2012_512:
      return for2012_512;
  }
  return false;
}

const std::vector<GostParamSet>& gostParamSets() noexcept {
  static const std::vector<GostParamSet> sets = [] {
    std::vector<GostParamSet> v;
    for (const Row& r : rows()) v.push_back(r.set);
    return v;
  }();
  return sets;
}

const GostParamSet* findGostParamSet(const std::uint8_t* der, std::size_t len) noexcept {
  if (!der) return nullptr;
  for (const GostParamSet& s : gostParamSets())
    if (s.oidDer.size() == len && std::memcmp(s.oidDer.data(), der, len) == 0) return &s;
  return nullptr;
}

GostKeyPair gostGenerateKeyPair(GostAlg alg, const GostParamSet& ps) {
  if (!ps.accepts(alg)) fail(CKR_DOMAIN_PARAMS_INVALID, "parameter set does not fit the key type");
  ErrMark mark;
  const Curve& c = curveOf(ps);
  BnCtxPtr ctx = newBnCtx();
  BnPtr d = randomScalar(c, ctx.get());
  GostKeyPair kp;
  kp.privateKey.resize(c.size);
  bnToLe(d.get(), kp.privateKey.data(), c.size);
  kp.publicKey = publicOf(c, d.get());
  return kp;
}

Bytes gostPublicKey(const GostParamSet& ps, const Bytes& privateKey) {
  ErrMark mark;
  const Curve& c = curveOf(ps);
  BnPtr d = privateScalar(c, privateKey);
  return publicOf(c, d.get());
}

bool gostPublicKeyValid(const GostParamSet& ps, const Bytes& publicKey) {
  ErrMark mark;
  const Curve& c = curveOf(ps);
  BnCtxPtr ctx = newBnCtx();
  return pointFromPublic(c, publicKey, ctx.get()) != nullptr;
}

namespace {

// The signature with a random nonce, or with the given one (known-answer tests).
Bytes signWith(const GostParamSet& ps, const Bytes& privateKey, const std::uint8_t* digest, std::size_t digestLen,
               const Bytes* fixedNonce) {
  ErrMark mark;
  const Curve& c = curveOf(ps);
  if (!digest || digestLen != c.size) fail(CKR_DATA_LEN_RANGE, "digest size does not fit the key");
  BnCtxPtr ctx = newBnCtx();
  BN_CTX* bc = ctx.get();
  const BIGNUM* q = c.q.get();
  BnPtr d = privateScalar(c, privateKey);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);

  // e = alpha mod q, alpha the digest read little-endian; 1 if it is zero.
  BnPtr e = bnFromLe(digest, digestLen);
  check(BN_mod(e.get(), e.get(), q, bc) == 1, "mod");
  if (BN_is_zero(e.get())) check(BN_one(e.get()) == 1, "one");

  BnPtr r = newBn(), s = newBn(), t = newBn(), x = newBn();
  Bytes kLe(c.size), xy(2 * c.size);
  for (;;) {
    BnPtr k;
    if (fixedNonce) {
      k.reset(BN_bin2bn(fixedNonce->data(), static_cast<int>(fixedNonce->size()), nullptr));
      check(k && !BN_is_zero(k.get()) && BN_cmp(k.get(), q) < 0, "nonce");
    } else {
      k = randomScalar(c, bc);
    }
    bnToLe(k.get(), kLe.data(), c.size);
    c.base->mul(kLe.data(), xy.data(), xy.data() + c.size);
    check(BN_lebin2bn(xy.data(), static_cast<int>(c.size), x.get()) != nullptr, "number");
    check(BN_nnmod(r.get(), x.get(), q, bc) == 1, "mod");
    if (BN_is_zero(r.get())) {
      check(!fixedNonce, "nonce gives r = 0");
      continue;
    }
    // s = (r*d + k*e) mod q
    check(BN_mod_mul(t.get(), r.get(), d.get(), q, bc) == 1, "mul");
    check(BN_mod_mul(s.get(), k.get(), e.get(), q, bc) == 1, "mul");
    check(BN_mod_add(s.get(), s.get(), t.get(), q, bc) == 1, "add");
    if (!BN_is_zero(s.get())) break;
    check(!fixedNonce, "nonce gives s = 0");
  }
  wipe(kLe);
  Bytes sig(2 * c.size);
  bnToBe(s.get(), sig.data(), c.size);
  bnToBe(r.get(), sig.data() + c.size, c.size);
  return sig;
}

}  // namespace

Bytes gostSign(const GostParamSet& ps, const Bytes& privateKey, const std::uint8_t* digest, std::size_t digestLen) {
  return signWith(ps, privateKey, digest, digestLen, nullptr);
}

namespace detail {
Bytes gostBaseMul(const GostParamSet& ps, const Bytes& kLe, bool reference) {
  ErrMark mark;
  const Curve& c = curveOf(ps);
  check(kLe.size() == c.size, "scalar size");
  BnPtr k = bnFromLe(kLe.data(), kLe.size());
  if (!reference) return publicOf(c, k.get());
  BnCtxPtr ctx = newBnCtx();
  PointPtr pt(EC_POINT_new(c.group.get()));
  check(pt && EC_POINT_mul(c.group.get(), pt.get(), k.get(), nullptr, nullptr, ctx.get()) == 1, "mul");
  return publicFromPoint(c, pt.get(), ctx.get());
}

Bytes gostSignWithNonce(const GostParamSet& ps, const Bytes& privateKey, const std::uint8_t* digest,
                        std::size_t digestLen, const Bytes& nonceBe) {
  return signWith(ps, privateKey, digest, digestLen, &nonceBe);
}
}  // namespace detail

bool gostVerify(const GostParamSet& ps, const Bytes& publicKey, const std::uint8_t* digest, std::size_t digestLen,
                const std::uint8_t* sig, std::size_t sigLen) {
  ErrMark mark;
  const Curve& c = curveOf(ps);
  if (!digest || !sig || digestLen != c.size || sigLen != 2 * c.size) return false;
  BnCtxPtr ctx = newBnCtx();
  BN_CTX* bc = ctx.get();
  const BIGNUM* q = c.q.get();
  PointPtr Q = pointFromPublic(c, publicKey, bc);
  if (!Q) return false;
  BnPtr s(BN_bin2bn(sig, static_cast<int>(c.size), nullptr));
  BnPtr r(BN_bin2bn(sig + c.size, static_cast<int>(c.size), nullptr));
  check(s && r, "number");
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), q) >= 0 || BN_cmp(s.get(), q) >= 0) return false;
  BnPtr e = bnFromLe(digest, digestLen);
  check(BN_mod(e.get(), e.get(), q, bc) == 1, "mod");
  if (BN_is_zero(e.get())) check(BN_one(e.get()) == 1, "one");
  // v = e^-1, z1 = s*v, z2 = -r*v; R = x(z1*P + z2*Q) mod q
  BnPtr v(BN_mod_inverse(nullptr, e.get(), q, bc));
  check(v != nullptr, "inverse");
  BnPtr z1 = newBn(), z2 = newBn(), x = newBn();
  check(BN_mod_mul(z1.get(), s.get(), v.get(), q, bc) == 1, "mul");
  check(BN_mod_mul(z2.get(), r.get(), v.get(), q, bc) == 1, "mul");
  check(BN_mod_sub(z2.get(), q, z2.get(), q, bc) == 1, "sub");
  PointPtr C(EC_POINT_new(c.group.get()));
  check(C && EC_POINT_mul(c.group.get(), C.get(), z1.get(), Q.get(), z2.get(), bc) == 1, "point multiplication");
  if (EC_POINT_is_at_infinity(c.group.get(), C.get())) return false;
  check(EC_POINT_get_affine_coordinates(c.group.get(), C.get(), x.get(), nullptr, bc) == 1, "affine");
  check(BN_nnmod(x.get(), x.get(), q, bc) == 1, "mod");
  return BN_cmp(x.get(), r.get()) == 0;
}

Bytes vko(GostAlg alg, const GostParamSet& ps, const Bytes& privateKey, const Bytes& peerPublic, const Bytes& ukm) {
  ErrMark mark;
  const Curve& c = curveOf(ps);
  if (c.size != gostKeySize(alg)) fail(CKR_KEY_TYPE_INCONSISTENT, "parameter set does not fit the key type");
  if (ukm.size() != 8) fail(CKR_MECHANISM_PARAM_INVALID, "UKM must be 8 bytes");
  BnCtxPtr ctx = newBnCtx();
  BN_CTX* bc = ctx.get();
  BnPtr u = bnFromLe(ukm.data(), ukm.size());
  if (BN_is_zero(u.get())) fail(CKR_MECHANISM_PARAM_INVALID, "UKM is zero");
  if (peerPublic.size() != 2 * c.size) fail(CKR_MECHANISM_PARAM_INVALID, "public value size does not fit the key");
  PointPtr peer = pointFromPublic(c, peerPublic, bc);
  if (!peer) fail(CKR_MECHANISM_PARAM_INVALID, "public value is not a point of the curve");
  BnPtr d = privateScalar(c, privateKey);
  BnPtr m = newBn();
  check(BN_mod_mul(m.get(), d.get(), u.get(), c.q.get(), bc) == 1, "mul");
  BN_set_flags(m.get(), BN_FLG_CONSTTIME);
  PointPtr K(EC_POINT_new(c.group.get()));
  check(K && EC_POINT_mul(c.group.get(), K.get(), nullptr, peer.get(), m.get(), bc) == 1, "point multiplication");
  if (EC_POINT_is_at_infinity(c.group.get(), K.get())) fail(CKR_MECHANISM_PARAM_INVALID, "degenerate shared point");
  Bytes xy = publicFromPoint(c, K.get(), bc);
  // Both 2012 sizes hash with the 256-bit function, as the gost engine does.
  Bytes out = digest(alg == GostAlg::R2001 ? DigestAlg::Gost94 : DigestAlg::Gost12_256, xy);
  wipe(xy);
  return out;
}

}  // namespace qxtoken::crypto
