#include "internal.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <qx/qxpkcs11ext.h>

namespace qxtoken::crypto {
namespace {

using namespace detail;

PkeyPtr loadKey(const Bytes& der) {
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(der.size()), libctx(), nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) fail(CKR_GENERAL_ERROR, "stored RSA key is unreadable");
  return key;
}

Bytes bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, "RSA parameter");
  BnPtr owned(bn);
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  return out;
}

RsaKeyPair describe(const EVP_PKEY* key, Bytes der) {
  RsaKeyPair kp;
  kp.privateKeyDer = std::move(der);
  kp.modulus = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
  kp.publicExponent = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
  return kp;
}

Bytes toPkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  check(p8 != nullptr, "PKCS#8 encoding");
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  PKCS8_PRIV_KEY_INFO_free(p8);
  check(n > 0, "PKCS#8 encoding");
  Bytes out(buf, buf + n);
  OPENSSL_clear_free(buf, static_cast<std::size_t>(n));
  return out;
}

PkeyCtxPtr keyCtx(EVP_PKEY* key) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx(), key, nullptr));
  if (!ctx) fail(CKR_HOST_MEMORY, "out of memory");
  return ctx;
}

}  // namespace

RsaKeyPair rsaGenerateKeyPair(unsigned bits) {
  if (bits < 512 || bits > 16384) fail(CKR_KEY_SIZE_RANGE, "RSA modulus size out of range");
  ErrMark mark;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), "RSA", nullptr));
  if (!ctx) fail(CKR_HOST_MEMORY, "out of memory");
  BnPtr e = newBn();
  check(BN_set_word(e.get(), RSA_F4) == 1, "exponent");
  check(EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) == 1,
        "RSA key generation set-up");
  EVP_PKEY* raw = nullptr;
  check(EVP_PKEY_generate(ctx.get(), &raw) == 1, "RSA key generation");
  PkeyPtr key(raw);
  return describe(key.get(), toPkcs8(key.get()));
}

RsaKeyPair rsaKeyFromDer(const Bytes& privateKeyDer) {
  ErrMark mark;
  PkeyPtr key = loadKey(privateKeyDer);
  return describe(key.get(), privateKeyDer);
}

std::size_t rsaModulusSize(const Bytes& privateKeyDer) {
  ErrMark mark;
  PkeyPtr key = loadKey(privateKeyDer);
  return static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
}

Bytes rsaSignPkcs1(const Bytes& privateKeyDer, const std::uint8_t* data, std::size_t len) {
  ErrMark mark;
  PkeyPtr key = loadKey(privateKeyDer);
  const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  if (len > k - 11) fail(CKR_DATA_LEN_RANGE, "data too long for the modulus");
  PkeyCtxPtr ctx = keyCtx(key.get());
  // No digest set: the bytes are padded as given (type 1) and exponentiated.
  check(EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
        "RSA sign set-up");
  Bytes sig(k);
  std::size_t n = sig.size();
  static const std::uint8_t empty = 0;
  check(EVP_PKEY_sign(ctx.get(), sig.data(), &n, len ? data : &empty, len) == 1, "RSA sign");
  // Always the full modulus length, leading zeros kept.
  if (n < k) {
    sig.resize(n);
    sig.insert(sig.begin(), k - n, 0);
  }
  return sig;
}

bool rsaVerifyPkcs1(const Bytes& modulus, const Bytes& publicExponent, const std::uint8_t* data, std::size_t len,
                    const std::uint8_t* sig, std::size_t sigLen) {
  ErrMark mark;
  BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_bin2bn(publicExponent.data(), static_cast<int>(publicExponent.size()), nullptr));
  check(n && e, "RSA public key");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  check(bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1,
        "RSA public key");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  PkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(libctx(), "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  check(params && fromData && EVP_PKEY_fromdata_init(fromData.get()) == 1 &&
            EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
        "RSA public key");
  PkeyPtr key(raw);
  if (!sig || sigLen != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) return false;
  PkeyCtxPtr ctx = keyCtx(key.get());
  // As in signing, no digest: the recovered bytes must equal the data.
  check(EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
        "RSA verify set-up");
  static const std::uint8_t empty = 0;
  return EVP_PKEY_verify(ctx.get(), sig, sigLen, len ? data : &empty, len) == 1;
}

Bytes rsaDecryptPkcs1(const Bytes& privateKeyDer, const std::uint8_t* data, std::size_t len) {
  ErrMark mark;
  PkeyPtr key = loadKey(privateKeyDer);
  const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  if (!data || len != k) fail(CKR_ENCRYPTED_DATA_LEN_RANGE, "ciphertext must be as long as the modulus");
  PkeyCtxPtr ctx = keyCtx(key.get());
  check(EVP_PKEY_decrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
        "RSA decrypt set-up");
  Bytes out(k);
  std::size_t n = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, data, len) != 1) {
    wipe(out);
    fail(CKR_QX_DECRYPT_UNSUCCESSFUL, "RSA decryption failed");
  }
  out.resize(n);
  return out;
}

}  // namespace qxtoken::crypto
