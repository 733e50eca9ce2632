// Shared plumbing of the token's crypto library (not part of its API).
#ifndef QXTOKEN_CRYPTO_INTERNAL_H
#define QXTOKEN_CRYPTO_INTERNAL_H

#include "token_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <memory>

namespace qxtoken::crypto::detail {

// OpenSSL calls made by one API call leave nothing on the thread's error
// queue: the caller (the module, then the token library) reads the queue.
class ErrMark {
 public:
  ErrMark() { ERR_set_mark(); }
  ~ErrMark() { ERR_pop_to_mark(); }
  ErrMark(const ErrMark&) = delete;
  ErrMark& operator=(const ErrMark&) = delete;
};

// Private library context: the gost provider for digests, the default one for
// RSA and random. Never the process-wide tables, where a GOST engine may sit.
OSSL_LIB_CTX* libctx();

// A digest of the gost provider, reached through its dispatch table.
struct DigestFns {
  void* provctx = nullptr;
  OSSL_FUNC_digest_newctx_fn* newctx = nullptr;
  OSSL_FUNC_digest_init_fn* init = nullptr;
  OSSL_FUNC_digest_update_fn* update = nullptr;
  OSSL_FUNC_digest_final_fn* final = nullptr;
  OSSL_FUNC_digest_freectx_fn* freectx = nullptr;
  OSSL_FUNC_digest_dupctx_fn* dupctx = nullptr;
};
const DigestFns& digestFns(DigestAlg alg);

[[noreturn]] void fail(unsigned long rv, const char* what);
inline void check(bool ok, const char* what) {
  if (!ok) fail(CKR_FUNCTION_FAILED, what);
}

struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

BnPtr newBn();
BnCtxPtr newBnCtx();
// Little-endian bytes <-> number.
BnPtr bnFromLe(const std::uint8_t* p, std::size_t len);
// Writes a number little-endian / big-endian into exactly len bytes.
void bnToLe(const BIGNUM* bn, std::uint8_t* out, std::size_t len);
void bnToBe(const BIGNUM* bn, std::uint8_t* out, std::size_t len);

// k*G (k little-endian, 1 <= k < q) through the fast tables, or through
// libcrypto's generic multiplication for comparison.
Bytes gostBaseMul(const GostParamSet& ps, const Bytes& kLe, bool reference);

// Signature with a given nonce (big-endian), for known-answer tests only.
Bytes gostSignWithNonce(const GostParamSet& ps, const Bytes& privateKey, const std::uint8_t* digest,
                        std::size_t digestLen, const Bytes& nonceBe);

// Wipes secret material when it goes out of scope.
void wipe(Bytes& b) noexcept;

}  // namespace qxtoken::crypto::detail

#endif  // QXTOKEN_CRYPTO_INTERNAL_H
