#include "internal.h"

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

namespace qxtoken::crypto::detail {
namespace {

struct Context {
  OSSL_LIB_CTX* ctx = nullptr;
  DigestFns fns[3];
  bool ok = false;
};

bool hasName(const char* names, const char* name) {
  std::string all(names);
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t end = all.find(':', pos);
    if (end == std::string::npos) end = all.size();
    if (all.compare(pos, end - pos, name) == 0) return true;
    pos = end + 1;
  }
  return false;
}

bool loadDigests(OSSL_PROVIDER* prov, DigestFns* out) {
  static const char* const names[3] = {"md_gost94", "md_gost12_256", "md_gost12_512"};
  int noCache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_DIGEST, &noCache);
  if (!algs) return false;
  int found = 0;
  for (const OSSL_ALGORITHM* a = algs; a->algorithm_names; ++a) {
    for (int i = 0; i < 3; ++i) {
      if (out[i].init || !hasName(a->algorithm_names, names[i])) continue;
      DigestFns f;
      f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
      for (const OSSL_DISPATCH* d = a->implementation; d->function_id; ++d) {
        switch (d->function_id) {
          case OSSL_FUNC_DIGEST_NEWCTX:
            f.newctx = OSSL_FUNC_digest_newctx(d);
            break;
          case OSSL_FUNC_DIGEST_INIT:
            f.init = OSSL_FUNC_digest_init(d);
            break;
          case OSSL_FUNC_DIGEST_UPDATE:
            f.update = OSSL_FUNC_digest_update(d);
            break;
          case OSSL_FUNC_DIGEST_FINAL:
            f.final = OSSL_FUNC_digest_final(d);
            break;
          case OSSL_FUNC_DIGEST_FREECTX:
            f.freectx = OSSL_FUNC_digest_freectx(d);
            break;
          case OSSL_FUNC_DIGEST_DUPCTX:
            f.dupctx = OSSL_FUNC_digest_dupctx(d);
            break;
          default:
            break;
        }
      }
      if (f.newctx && f.init && f.update && f.final && f.freectx && f.dupctx) {
        out[i] = f;
        ++found;
      }
    }
  }
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_DIGEST, algs);
  return found == 3;
}

// Built once and kept for the life of the process: the module is never
// unloaded, and freeing after OpenSSL's own exit clean-up would crash.
Context& context() {
  static Context* c = [] {
    ErrMark mark;
    auto* out = new Context;
    out->ctx = OSSL_LIB_CTX_new();
    if (!out->ctx) return out;
    if (!OSSL_PROVIDER_load(out->ctx, "default")) return out;
    // The provider is looked up in OpenSSL's module folder.
    OSSL_PROVIDER* gost = OSSL_PROVIDER_load(out->ctx, "gostprov");
    if (!gost) return out;
    out->ok = loadDigests(gost, out->fns);
    return out;
  }();
  return *c;
}

}  // namespace

OSSL_LIB_CTX* libctx() {
  Context& c = context();
  if (!c.ctx) fail(CKR_GENERAL_ERROR, "no OpenSSL library context");
  return c.ctx;
}

const DigestFns& digestFns(DigestAlg alg) {
  Context& c = context();
  if (!c.ok) fail(CKR_GENERAL_ERROR, "GOST digests are not available");
  return c.fns[static_cast<int>(alg)];
}

void fail(unsigned long rv, const char* what) { throw CryptoError(rv, what); }

BnPtr newBn() {
  BnPtr p(BN_new());
  if (!p) fail(CKR_HOST_MEMORY, "out of memory");
  return p;
}

BnCtxPtr newBnCtx() {
  BnCtxPtr p(BN_CTX_secure_new_ex(libctx()));
  if (!p) fail(CKR_HOST_MEMORY, "out of memory");
  return p;
}

BnPtr bnFromLe(const std::uint8_t* p, std::size_t len) {
  BnPtr bn(BN_lebin2bn(p, static_cast<int>(len), nullptr));
  if (!bn) fail(CKR_HOST_MEMORY, "out of memory");
  return bn;
}

void bnToLe(const BIGNUM* bn, std::uint8_t* out, std::size_t len) {
  check(BN_bn2lebinpad(bn, out, static_cast<int>(len)) == static_cast<int>(len), "number too long");
}

void bnToBe(const BIGNUM* bn, std::uint8_t* out, std::size_t len) {
  check(BN_bn2binpad(bn, out, static_cast<int>(len)) == static_cast<int>(len), "number too long");
}

void wipe(Bytes& b) noexcept {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace qxtoken::crypto::detail

namespace qxtoken::crypto {

void randomBytes(std::uint8_t* out, std::size_t len) {
  if (len == 0) return;
  detail::ErrMark mark;
  if (RAND_bytes_ex(detail::libctx(), out, len, 0) != 1) detail::fail(CKR_FUNCTION_FAILED, "random generator failed");
}

Bytes randomBytes(std::size_t len) {
  Bytes out(len);
  randomBytes(out.data(), out.size());
  return out;
}

// ---------------------------------------------------------------------------
// Digests

std::size_t digestSize(DigestAlg alg) noexcept { return alg == DigestAlg::Gost12_512 ? 64 : 32; }

// The provider's digest functions are called straight through its dispatch
// table. An EVP_MD_CTX would not do: even for a method fetched from the
// private context, OpenSSL 3.0 first asks for a default engine of the digest's
// NID, and in the plug-in that engine hashes on this very token.
struct Digest::Impl {
  const detail::DigestFns* fns = nullptr;
  void* ctx = nullptr;
  ~Impl() {
    if (ctx) fns->freectx(ctx);
  }
  void start() {
    if (fns->init(ctx, nullptr) != 1) detail::fail(CKR_FUNCTION_FAILED, "digest init failed");
  }
};

Digest::Digest(DigestAlg alg) : alg_(alg), impl_(new Impl) {
  detail::ErrMark mark;
  impl_->fns = &detail::digestFns(alg);
  impl_->ctx = impl_->fns->newctx(impl_->fns->provctx);
  if (!impl_->ctx) detail::fail(CKR_HOST_MEMORY, "out of memory");
  impl_->start();
}

Digest::Digest(const Digest& other) : alg_(other.alg_), impl_(new Impl) {
  detail::ErrMark mark;
  impl_->fns = other.impl_->fns;
  impl_->ctx = impl_->fns->dupctx(other.impl_->ctx);
  if (!impl_->ctx) detail::fail(CKR_HOST_MEMORY, "digest copy failed");
}

Digest& Digest::operator=(const Digest& other) {
  if (this != &other) {
    Digest copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::update(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return;
  detail::ErrMark mark;
  if (impl_->fns->update(impl_->ctx, data, len) != 1) detail::fail(CKR_FUNCTION_FAILED, "digest update failed");
}

Bytes Digest::final() {
  detail::ErrMark mark;
  Bytes out(size());
  std::size_t n = 0;
  if (impl_->fns->final(impl_->ctx, out.data(), &n, out.size()) != 1 || n != out.size())
    detail::fail(CKR_FUNCTION_FAILED, "digest final failed");
  impl_->start();
  return out;
}

void Digest::reset() {
  detail::ErrMark mark;
  impl_->start();
}

Bytes digest(DigestAlg alg, const std::uint8_t* data, std::size_t len) {
  Digest d(alg);
  d.update(data, len);
  return d.final();
}

}  // namespace qxtoken::crypto
