// Arithmetic beneath the emulated token: GOST R 34.10 keys, signatures and
// key agreement, GOST R 34.11 digests, GOST 28147-89, RSA and random bytes.
//
// Byte conventions (those of the stock gost engine, so that its peers accept
// what the token produces):
//  - GOST private key: d, little-endian, 32 or 64 bytes.
//  - GOST public value: x || y, each little-endian, 64 or 128 bytes.
//  - Digest to sign: read as a little-endian number.
//  - Signature: s || r, each big-endian and zero-padded, 64 or 128 bytes.
//
// Nothing here reaches a GOST algorithm through OpenSSL's default lookups and
// no call leaves anything on OpenSSL's error queue. Every function is safe to
// call from several threads at once. Failures throw CryptoError carrying the
// return value the module should hand back.
#ifndef QXTOKEN_CRYPTO_TOKEN_CRYPTO_H
#define QXTOKEN_CRYPTO_TOKEN_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxtoken::crypto {

using Bytes = std::vector<std::uint8_t>;

// A failure, with the module return value (a CKR_ number) to report.
class CryptoError : public std::runtime_error {
 public:
  CryptoError(unsigned long rv, const std::string& what) : std::runtime_error(what), rv_(rv) {}
  unsigned long rv() const noexcept { return rv_; }

 private:
  unsigned long rv_;
};

// ---------------------------------------------------------------------------
// GOST R 34.10 parameter sets

enum class GostAlg {
  R2001,      // GOST R 34.10-2001, 256-bit
  R2012_256,  // GOST R 34.10-2012, 256-bit
  R2012_512,  // GOST R 34.10-2012, 512-bit
};

// Size in bytes of a private key / coordinate for the algorithm (32 or 64).
std::size_t gostKeySize(GostAlg alg) noexcept;

struct GostParamSet {
  const char* name;  // e.g. "CryptoPro-A", "TC26-512-A"
  Bytes oidDer;      // DER of the OID, tag and length included
  unsigned bits;     // 256 or 512
  bool for2001;      // accepted for GOST R 34.10-2001 keys
  bool for2012_256;  // accepted for GOST R 34.10-2012 256-bit keys
  bool for2012_512;  // accepted for GOST R 34.10-2012 512-bit keys
  bool accepts(GostAlg alg) const noexcept;
};

// The parameter set whose OID has this DER encoding (tag and length included),
// or nullptr when it is unknown.
const GostParamSet* findGostParamSet(const std::uint8_t* der, std::size_t len) noexcept;
inline const GostParamSet* findGostParamSet(const Bytes& der) noexcept {
  return findGostParamSet(der.data(), der.size());
}

// Every known parameter set, in a fixed order.
const std::vector<GostParamSet>& gostParamSets() noexcept;

struct GostKeyPair {
  Bytes privateKey;  // d, little-endian
  Bytes publicKey;   // x || y, little-endian
};

// Throws CKR_DOMAIN_PARAMS_INVALID when the set does not fit the algorithm.
GostKeyPair gostGenerateKeyPair(GostAlg alg, const GostParamSet& ps);

// The public value of a private key. A private key of the wrong size, or d
// outside [1, q-1], gives CKR_KEY_SIZE_RANGE here and in gostSign / vko.
Bytes gostPublicKey(const GostParamSet& ps, const Bytes& privateKey);

// Signs a digest of exactly ps.bits/8 bytes; another length gives
// CKR_DATA_LEN_RANGE. Returns s || r (64 or 128 bytes).
Bytes gostSign(const GostParamSet& ps, const Bytes& privateKey, const std::uint8_t* digest, std::size_t digestLen);

// Checks s || r over a digest; false on any mismatch or malformed input.
bool gostVerify(const GostParamSet& ps, const Bytes& publicKey, const std::uint8_t* digest, std::size_t digestLen,
                const std::uint8_t* sig, std::size_t sigLen);

// True when x || y is a point of the curve (and not infinity).
bool gostPublicKeyValid(const GostParamSet& ps, const Bytes& publicKey);

// ---------------------------------------------------------------------------
// GOST R 34.11 digests

enum class DigestAlg {
  Gost94,      // GOST R 34.11-94, CryptoPro parameters, 32 bytes
  Gost12_256,  // GOST R 34.11-2012, 32 bytes
  Gost12_512,  // GOST R 34.11-2012, 64 bytes
};

std::size_t digestSize(DigestAlg alg) noexcept;

// A streaming digest. Copyable (the copy continues from the same state).
class Digest {
 public:
  explicit Digest(DigestAlg alg);
  Digest(const Digest& other);
  Digest& operator=(const Digest& other);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  DigestAlg alg() const noexcept { return alg_; }
  std::size_t size() const noexcept { return digestSize(alg_); }
  void update(const std::uint8_t* data, std::size_t len);
  void update(const Bytes& data) { update(data.data(), data.size()); }
  // Returns the value and restarts the object for a new message.
  Bytes final();
  // Drops any data fed so far.
  void reset();

 private:
  struct Impl;
  DigestAlg alg_;
  std::unique_ptr<Impl> impl_;
};

Bytes digest(DigestAlg alg, const std::uint8_t* data, std::size_t len);
inline Bytes digest(DigestAlg alg, const Bytes& data) { return digest(alg, data.data(), data.size()); }

// ---------------------------------------------------------------------------
// GOST 28147-89

enum class Sbox {
  CryptoProA,  // 1.2.643.2.2.31.1
  TC26Z,       // 1.2.643.7.1.2.5.1.1
};

// The S-box whose OID has this DER encoding; false when it is unknown.
bool findSbox(const std::uint8_t* der, std::size_t len, Sbox& out) noexcept;
inline bool findSbox(const Bytes& der, Sbox& out) noexcept { return findSbox(der.data(), der.size(), out); }
Bytes sboxOidDer(Sbox sbox);

// Keys are 32 bytes, IVs 8 bytes; other sizes give CKR_KEY_SIZE_RANGE /
// CKR_MECHANISM_PARAM_INVALID. ECB needs a multiple of 8 bytes
// (else CKR_DATA_LEN_RANGE on encrypt, CKR_ENCRYPTED_DATA_LEN_RANGE on decrypt).
Bytes gost89EncryptEcb(Sbox sbox, const Bytes& key, const Bytes& data);
Bytes gost89DecryptEcb(Sbox sbox, const Bytes& key, const Bytes& data);
// CFB with CryptoPro key meshing every 1 KiB, any data length.
Bytes gost89EncryptCfb(Sbox sbox, const Bytes& key, const Bytes& iv, const Bytes& data);
Bytes gost89DecryptCfb(Sbox sbox, const Bytes& key, const Bytes& iv, const Bytes& data);
// 4-byte MAC (imitovstavka) starting from an 8-byte IV (zeros for the plain MAC);
// a last partial block is padded with zeros.
Bytes gost89Mac(Sbox sbox, const Bytes& key, const Bytes& iv, const Bytes& data);

// A fresh 32-byte secret key.
Bytes gost89GenerateKey();

// ---------------------------------------------------------------------------
// Key agreement and key transport

// VKO: UKM (8 bytes, little-endian number, non-zero) times d, times the peer's
// point; X || Y little-endian hashed with GOST R 34.11-94 for 2001 keys and
// GOST R 34.11-2012-256 for both 2012 sizes. 32 bytes.
// Errors: CKR_MECHANISM_PARAM_INVALID (UKM size/zero, public value size or
// point not on the curve), CKR_KEY_TYPE_INCONSISTENT (set and algorithm of
// different sizes).
Bytes vko(GostAlg alg, const GostParamSet& ps, const Bytes& privateKey, const Bytes& peerPublic, const Bytes& ukm);

// CryptoPro KEK diversification of a 32-byte key with an 8-byte UKM.
Bytes cryptoProKekDiversify(Sbox sbox, const Bytes& kek, const Bytes& ukm);

// The key-transport KEK: vko() followed by cryptoProKekDiversify().
Bytes keyTransportKek(GostAlg alg, const GostParamSet& ps, const Bytes& privateKey, const Bytes& peerPublic,
                      const Bytes& ukm, Sbox sbox);

// CryptoPro key wrap under an already diversified KEK (keyTransportKek or
// cryptoProKekDiversify): 32 ECB-encrypted bytes || 4 MAC bytes computed with
// the UKM as IV (36 bytes). unwrap throws CKR_WRAPPED_KEY_LEN_RANGE on a wrong
// size and CKR_WRAPPED_KEY_INVALID on a MAC mismatch.
Bytes cryptoProWrap(Sbox sbox, const Bytes& kek, const Bytes& ukm, const Bytes& cek);
Bytes cryptoProUnwrap(Sbox sbox, const Bytes& kek, const Bytes& ukm, const Bytes& wrapped);

// ---------------------------------------------------------------------------
// RSA

struct RsaKeyPair {
  Bytes privateKeyDer;   // PKCS#8 PrivateKeyInfo
  Bytes modulus;         // big-endian, no leading zero
  Bytes publicExponent;  // big-endian (65537)
};

// bits in [512, 16384], else CKR_KEY_SIZE_RANGE.
RsaKeyPair rsaGenerateKeyPair(unsigned bits);

// Parts of a stored key; CKR_GENERAL_ERROR when the DER does not hold an RSA
// private key.
RsaKeyPair rsaKeyFromDer(const Bytes& privateKeyDer);
std::size_t rsaModulusSize(const Bytes& privateKeyDer);

// Type-1 padding of the bytes as given (no hashing); input longer than
// k - 11 gives CKR_DATA_LEN_RANGE. Output is exactly k bytes.
Bytes rsaSignPkcs1(const Bytes& privateKeyDer, const std::uint8_t* data, std::size_t len);

// Checks a type-1 signature over the bytes as given with a public key
// (big-endian modulus and exponent); false on any mismatch.
bool rsaVerifyPkcs1(const Bytes& modulus, const Bytes& publicExponent, const std::uint8_t* data, std::size_t len,
                    const std::uint8_t* sig, std::size_t sigLen);

// Input must be exactly k bytes (else CKR_ENCRYPTED_DATA_LEN_RANGE); a padding
// failure gives 0x80000003.
Bytes rsaDecryptPkcs1(const Bytes& privateKeyDer, const std::uint8_t* data, std::size_t len);

// ---------------------------------------------------------------------------
// Random bytes from a cryptographically secure generator.

void randomBytes(std::uint8_t* out, std::size_t len);
Bytes randomBytes(std::size_t len);

}  // namespace qxtoken::crypto

#endif  // QXTOKEN_CRYPTO_TOKEN_CRYPTO_H
