#include "fixed_base.h"

#include "internal.h"

#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qxtoken::crypto::detail {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
// Two words in one vector register (SSE2 on x86-64, pairs of words elsewhere).
typedef u64 Pair __attribute__((vector_size(16)));

// Word add / subtract with carry; the x86-64 forms keep the chains in flags.
inline unsigned char addc(unsigned char c, u64 a, u64 b, u64* out) {
#if defined(__x86_64__)
  unsigned long long r;
  c = _addcarry_u64(c, a, b, &r);
  *out = r;
  return c;
#else
  u128 s = static_cast<u128>(a) + b + c;
  *out = static_cast<u64>(s);
  return static_cast<unsigned char>(s >> 64);
#endif
}

inline unsigned char subb(unsigned char c, u64 a, u64 b, u64* out) {
#if defined(__x86_64__)
  unsigned long long r;
  c = _subborrow_u64(c, a, b, &r);
  *out = r;
  return c;
#else
  u128 d = static_cast<u128>(a) - b - c;
  *out = static_cast<u64>(d);
  return static_cast<unsigned char>((d >> 64) & 1);
#endif
}

// Arithmetic modulo an odd p < 2^(64N), numbers as N little-endian words in
// Montgomery form. No branch or index depends on the values.
template <int N>
struct Field {
  u64 p[N];
  u64 n0;      // -p^-1 mod 2^64
  u64 r2[N];   // R^2 mod p
  u64 one[N];  // R mod p

  void mul(u64* r, const u64* a, const u64* b) const {
    u64 t[N + 2] = {};
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
      u128 c = 0;
#pragma GCC unroll 8
      for (int j = 0; j < N; ++j) {
        c = static_cast<u128>(a[j]) * b[i] + t[j] + (c >> 64);
        t[j] = static_cast<u64>(c);
      }
      c = static_cast<u128>(t[N]) + (c >> 64);
      t[N] = static_cast<u64>(c);
      t[N + 1] = static_cast<u64>(c >> 64);
      const u64 m = t[0] * n0;
      c = static_cast<u128>(m) * p[0] + t[0];
#pragma GCC unroll 8
      for (int j = 1; j < N; ++j) {
        c = static_cast<u128>(m) * p[j] + t[j] + (c >> 64);
        t[j - 1] = static_cast<u64>(c);
      }
      c = static_cast<u128>(t[N]) + (c >> 64);
      t[N - 1] = static_cast<u64>(c);
      t[N] = t[N + 1] + static_cast<u64>(c >> 64);
    }
    reduceOnce(r, t, t[N]);
  }

  // a^2 with each cross product taken once and doubled, then reduced a word at a
  // time as in mul: over half the products of a multiple are squares.
  void sqr(u64* r, const u64* a) const {
    u64 t[2 * N + 1] = {};
#pragma GCC unroll 8
    for (int i = 0; i < N - 1; ++i) {
      u128 c = 0;
#pragma GCC unroll 8
      for (int j = i + 1; j < N; ++j) {
        c = static_cast<u128>(a[i]) * a[j] + t[i + j] + (c >> 64);
        t[i + j] = static_cast<u64>(c);
      }
      t[i + N] = static_cast<u64>(c >> 64);
    }
    // Doubled (t[0] holds no cross product); twice them stays below a^2 < 2^(128N),
    // so no bit leaves the top.
#pragma GCC unroll 16
    for (int k = 2 * N - 1; k > 0; --k) t[k] = t[k] << 1 | t[k - 1] >> 63;
    unsigned char carry = 0;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
      const u128 d = static_cast<u128>(a[i]) * a[i];
      carry = addc(carry, t[2 * i], static_cast<u64>(d), &t[2 * i]);
      carry = addc(carry, t[2 * i + 1], static_cast<u64>(d >> 64), &t[2 * i + 1]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
      const u64 m = t[i] * n0;
      u128 c = 0;
#pragma GCC unroll 8
      for (int j = 0; j < N; ++j) {
        c = static_cast<u128>(m) * p[j] + t[i + j] + (c >> 64);
        t[i + j] = static_cast<u64>(c);
      }
      carry = addc(0, t[i + N], static_cast<u64>(c >> 64), &t[i + N]);
#pragma GCC unroll 8
      for (int k = i + N + 1; k <= 2 * N; ++k) carry = addc(carry, t[k], 0, &t[k]);
    }
    reduceOnce(r, t + N, t[2 * N]);
  }

  // r = t - p if (top:t) >= p, else t.
  __attribute__((always_inline)) void reduceOnce(u64* r, const u64* t, u64 top) const {
    u64 sd[N];
    unsigned char borrow = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) borrow = subb(borrow, t[j], p[j], &sd[j]);
    // Take the difference when there was a top word or no borrow.
    const u64 useS = u64{0} - static_cast<u64>((top != 0) | (borrow == 0));
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) r[j] = (sd[j] & useS) | (t[j] & ~useS);
  }

  void add(u64* r, const u64* a, const u64* b) const {
    u64 t[N];
    unsigned char carry = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) carry = addc(carry, a[j], b[j], &t[j]);
    reduceOnce(r, t, carry);
  }

  void sub(u64* r, const u64* a, const u64* b) const {
    u64 t[N];
    unsigned char borrow = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) borrow = subb(borrow, a[j], b[j], &t[j]);
    const u64 mask = u64{0} - borrow;
    unsigned char carry = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) carry = addc(carry, t[j], p[j] & mask, &r[j]);
  }

  // a^(p-2) with 4-bit windows; the exponent is public, so its digits may
  // steer the loop and index the small table.
  void inv(u64* r, const u64* a) const {
    u64 e[N];
    u64 borrow = 2;
    for (int j = 0; j < N; ++j) {
      u128 d = static_cast<u128>(p[j]) - borrow;
      e[j] = static_cast<u64>(d);
      borrow = static_cast<u64>(d >> 64) & 1;
    }
    u64 pow[16][N];
    for (int j = 0; j < N; ++j) {
      pow[0][j] = one[j];
      pow[1][j] = a[j];
    }
    for (int k = 2; k < 16; ++k) mul(pow[k], pow[k - 1], a);
    u64 acc[N];
    for (int j = 0; j < N; ++j) acc[j] = one[j];
    for (int w = 16 * N - 1; w >= 0; --w) {
      for (int s = 0; s < 4; ++s) sqr(acc, acc);
      const unsigned digit = (e[w / 16] >> (4 * (w % 16))) & 15u;
      if (digit) mul(acc, acc, pow[digit]);
    }
    for (int j = 0; j < N; ++j) r[j] = acc[j];
  }
};

template <int N>
void fromBn(u64* out, const BIGNUM* bn) {
  std::uint8_t le[8 * N];
  check(BN_bn2lebinpad(bn, le, 8 * N) == 8 * N, "number too long");
  for (int j = 0; j < N; ++j) {
    u64 w = 0;
    for (int b = 7; b >= 0; --b) w = w << 8 | le[8 * j + b];
    out[j] = w;
  }
}

template <int N>
class FixedBaseN final : public FixedBase {
 public:
  static constexpr int kBits = 6;                                // window width
  static constexpr int kEntries = (1 << kBits) - 1;              // non-zero digits
  static constexpr int kWindows = (64 * N + kBits - 1) / kBits;  // windows over 64N bits

  FixedBaseN(const EC_GROUP* group, std::size_t size) : size_(size) {
    BnCtxPtr ctx = newBnCtx();
    BnPtr p = newBn(), a = newBn(), b = newBn(), r = newBn(), r2 = newBn();
    check(EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) == 1, "curve");
    fromBn<N>(f_.p, p.get());
    // n0 = -p^-1 mod 2^64 by Newton's iteration.
    u64 inv = 1;
    for (int i = 0; i < 6; ++i) inv *= 2 - f_.p[0] * inv;
    f_.n0 = 0 - inv;
    check(BN_set_bit(r.get(), 64 * N) == 1 && BN_mod(r2.get(), r.get(), p.get(), ctx.get()) == 1, "R");
    fromBn<N>(f_.one, r2.get());
    check(BN_mod_mul(r2.get(), r2.get(), r2.get(), p.get(), ctx.get()) == 1, "R^2");
    fromBn<N>(f_.r2, r2.get());

    // table_[i][j-1] = j * 2^(6i) * G, affine, Montgomery form. Public data,
    // so libcrypto's ordinary arithmetic builds it.
    table_.resize(static_cast<std::size_t>(kWindows) * kEntries * 2 * N);
    PointPtr base(EC_POINT_dup(EC_GROUP_get0_generator(group), group));
    check(base != nullptr, "point");
    std::vector<PointPtr> row;
    std::vector<EC_POINT*> raw;
    for (int j = 0; j < kEntries; ++j) {
      row.emplace_back(EC_POINT_new(group));
      check(row.back() != nullptr, "point");
      raw.push_back(row.back().get());
    }
    BnPtr x = newBn(), y = newBn();
    for (int i = 0; i < kWindows; ++i) {
      check(EC_POINT_copy(raw[0], base.get()) == 1, "copy");
      for (int j = 1; j < kEntries; ++j)
        check(EC_POINT_add(group, raw[j], raw[j - 1], base.get(), ctx.get()) == 1, "add");
      // No multiple below 2^(6*kWindows) of a generator of prime order
      // above 2^250 is the point at infinity.
      check(EC_POINTs_make_affine(group, raw.size(), raw.data(), ctx.get()) == 1, "affine");
      for (int j = 1; j <= kEntries; ++j) {
        u64* e = entry(i, j);
        check(EC_POINT_get_affine_coordinates(group, raw[j - 1], x.get(), y.get(), ctx.get()) == 1, "affine");
        fromBn<N>(e, x.get());
        fromBn<N>(e + N, y.get());
        f_.mul(e, e, f_.r2);
        f_.mul(e + N, e + N, f_.r2);
      }
      for (int d = 0; d < kBits; ++d) check(EC_POINT_dbl(group, base.get(), base.get(), ctx.get()) == 1, "dbl");
    }
  }

  void mul(const std::uint8_t* kLe, std::uint8_t* xLe, std::uint8_t* yLe) const override {
    u64 X[N], Y[N], Z[N];
    for (int j = 0; j < N; ++j) X[j] = Y[j] = Z[j] = 0;
    u64 infinity = ~u64{0};  // all ones while the sum is still the point at infinity
    u64 tx[N], ty[N], sx[N], sy[N], sz[N];
    for (int i = 0; i < kWindows; ++i) {
      const std::size_t bit = static_cast<std::size_t>(i) * kBits;
      const std::size_t byte = bit / 8;
      unsigned v = byte < size_ ? kLe[byte] : 0u;
      if (byte + 1 < size_) v |= static_cast<unsigned>(kLe[byte + 1]) << 8;
      const unsigned digit = (v >> (bit % 8)) & static_cast<unsigned>(kEntries);
      select(i, digit, tx, ty);
      addAffine(sx, sy, sz, X, Y, Z, tx, ty);
      const u64 zeroDigit = 0 - static_cast<u64>(digit == 0);
      // digit 0: keep; sum at infinity: take the entry; else the sum.
      for (int j = 0; j < N; ++j) {
        const u64 ex = (tx[j] & infinity) | (sx[j] & ~infinity);
        const u64 ey = (ty[j] & infinity) | (sy[j] & ~infinity);
        const u64 ez = (f_.one[j] & infinity) | (sz[j] & ~infinity);
        X[j] = (X[j] & zeroDigit) | (ex & ~zeroDigit);
        Y[j] = (Y[j] & zeroDigit) | (ey & ~zeroDigit);
        Z[j] = (Z[j] & zeroDigit) | (ez & ~zeroDigit);
      }
      infinity &= zeroDigit;
    }
    // Affine: x = X/Z^2, y = Y/Z^3; then out of Montgomery form.
    u64 zi[N], zi2[N], zi3[N], x[N], y[N];
    f_.inv(zi, Z);
    f_.sqr(zi2, zi);
    f_.mul(zi3, zi2, zi);
    f_.mul(x, X, zi2);
    f_.mul(y, Y, zi3);
    u64 unit[N] = {1};
    f_.mul(x, x, unit);
    f_.mul(y, y, unit);
    store(x, xLe);
    store(y, yLe);
  }

 private:
  u64* entry(int window, int digit) {
    return &table_[(static_cast<std::size_t>(window) * kEntries + static_cast<std::size_t>(digit - 1)) * 2 * N];
  }
  const u64* entry(int window, int digit) const {
    return &table_[(static_cast<std::size_t>(window) * kEntries + static_cast<std::size_t>(digit - 1)) * 2 * N];
  }

  // Reads every entry of the window and keeps the one of this digit (none for
  // 0), two words at a time: this scan is a third of a multiplication.
  void select(int window, unsigned digit, u64* x, u64* y) const {
    constexpr int kPairs = N;  // an entry is 2N words
    Pair acc[kPairs] = {};
    const u64* e = entry(window, 1);
    for (unsigned d = 1; d <= static_cast<unsigned>(kEntries); ++d, e += 2 * N) {
      const u64 bit = 0 - static_cast<u64>(d == digit);
      const Pair m = {bit, bit};
#pragma GCC unroll 8
      for (int j = 0; j < kPairs; ++j) {
        Pair v;
        __builtin_memcpy(&v, e + 2 * j, sizeof v);
        acc[j] |= v & m;
      }
    }
    __builtin_memcpy(x, acc, N * sizeof(u64));
    __builtin_memcpy(y, reinterpret_cast<const char*>(acc) + N * sizeof(u64), N * sizeof(u64));
  }

  void store(const u64* v, std::uint8_t* out) const {
    for (std::size_t i = 0; i < size_; ++i) out[i] = static_cast<std::uint8_t>(v[i / 8] >> (8 * (i % 8)));
  }

  // (X3:Y3:Z3) = (X1:Y1:Z1) + (x2, y2), Jacobian plus affine. The two points
  // are never equal or opposite here: with unsigned digits each partial sum
  // is a multiple of G below the entry added to it, and the sums never pass k,
  // which is below q.
  void addAffine(u64* X3, u64* Y3, u64* Z3, const u64* X1, const u64* Y1, const u64* Z1, const u64* x2,
                 const u64* y2) const {
    u64 z1z1[N], u2[N], s2[N], h[N], hh[N], i4[N], j[N], r[N], v[N], t[N];
    f_.sqr(z1z1, Z1);
    f_.mul(u2, x2, z1z1);
    f_.mul(s2, y2, Z1);
    f_.mul(s2, s2, z1z1);
    f_.sub(h, u2, X1);
    f_.sqr(hh, h);
    f_.add(i4, hh, hh);
    f_.add(i4, i4, i4);
    f_.mul(j, h, i4);
    f_.sub(r, s2, Y1);
    f_.add(r, r, r);
    f_.mul(v, X1, i4);
    f_.sqr(X3, r);
    f_.sub(X3, X3, j);
    f_.sub(X3, X3, v);
    f_.sub(X3, X3, v);
    f_.sub(t, v, X3);
    f_.mul(t, r, t);
    f_.mul(v, Y1, j);  // X1*I is no longer needed
    f_.add(v, v, v);
    f_.sub(Y3, t, v);
    f_.add(t, Z1, h);
    f_.sqr(t, t);
    f_.sub(t, t, z1z1);
    f_.sub(Z3, t, hh);
  }

  Field<N> f_{};
  std::size_t size_;
  std::vector<u64> table_;
};

}  // namespace

std::unique_ptr<FixedBase> FixedBase::build(const EC_GROUP* group, std::size_t size) {
  if (size == 32) return std::make_unique<FixedBaseN<4>>(group, size);
  if (size == 64) return std::make_unique<FixedBaseN<8>>(group, size);
  fail(CKR_GENERAL_ERROR, "unsupported curve size");
}

}  // namespace qxtoken::crypto::detail
