// Cryptographic mechanisms: key generation, signatures (with the PIN-pad
// confirmation and the journal), digests, key agreement, unwrapping and
// GOST 28147-89 / RSA encryption. The arithmetic is the token crypto
// library's; this file is the PKCS#11 side of it.
#include "functions.h"

#include <openssl/evp.h>

#include <cstring>
#include <ctime>

#include "token_crypto.h"

namespace qxemu::mod {

namespace {

using Attr = CK_ATTRIBUTE_TYPE;

// Fixed encoded parameter values kept as raw bytes. Every use compares them byte for byte with an
// attribute or a mechanism parameter, so an equivalent value that is encoded differently does not
// match. kSboxA is the CKA_GOST28147_PARAMS default that GenerateKey writes.
const Bytes kOid94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes kOid12_256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kOid12_512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
const Bytes kSboxA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};

// True only for a normal-user login. A security-officer login and no login both give false,
// because the optional result is compared with one holding CKU_USER.
bool isUserSession(Tx& tx, const Session& s) { return loginOf(tx, s) == std::optional<CK_USER_TYPE>(CKU_USER); }

void requireUser(Tx& tx, const Session& s) {
  if (!isUserSession(tx, s)) fail(CKR_USER_NOT_LOGGED_IN);
}

// The checks run in a fixed order: a mechanism pointer must be given, the token must list the
// mechanism with every flag in need, and a nonzero parameter length must come with a pointer. Each
// check throws through fail, so the first failure decides the return code.
void requireMechanism(Tx& tx, const Session& s, CK_MECHANISM_PTR m, CK_FLAGS need) {
  if (!m) fail(CKR_ARGUMENTS_BAD);
  CK_RV rv = mechanismAllowed(tx.store().token(s.token), m->mechanism, need);
  if (rv != CKR_OK) fail(rv);
  if (!m->pParameter && m->ulParameterLen) fail(CKR_MECHANISM_PARAM_INVALID);
}

// For mechanisms that take no parameter: a pointer or a length alone is enough to fail with
// CKR_MECHANISM_PARAM_INVALID.
void noParameter(CK_MECHANISM_PTR m) {
  if (m->pParameter || m->ulParameterLen) fail(CKR_MECHANISM_PARAM_INVALID);
}

// A null pointer gives an empty vector whatever the length. Callers then reject it through their
// size checks, such as the 8-byte IV or UKM.
Bytes paramBytes(CK_MECHANISM_PTR m) {
  auto* p = static_cast<const std::uint8_t*>(m->pParameter);
  return p ? Bytes(p, p + m->ulParameterLen) : Bytes();
}

// A missing CKA_CLASS or CKA_KEY_TYPE becomes CK_UNAVAILABLE_INFORMATION. That value matches none
// of the classes or key types tested below, so such an object fails every type check.
CK_ULONG classOf(const json& o) { return state::objUlong(o, CKA_CLASS).value_or(CK_UNAVAILABLE_INFORMATION); }
CK_ULONG keyTypeOf(const json& o) { return state::objUlong(o, CKA_KEY_TYPE).value_or(CK_UNAVAILABLE_INFORMATION); }

// Usage flags: what the object says; seeded objects without one may be used.
bool allows(const json& o, Attr usage) { return state::objBool(o, usage, true); }

// Resolves a handle among the session's objects, and the caller picks the error code for a missing
// object: UnwrapKey passes CKR_UNWRAPPING_KEY_HANDLE_INVALID. The result is a reference into the
// store. DeriveKey and UnwrapKey copy the object before storing a new one.
json& keyObject(Tx& tx, Session& s, CK_OBJECT_HANDLE h, CK_RV invalid = CKR_KEY_HANDLE_INVALID) {
  json* o = findObject(tx, s, h);
  if (!o) fail(invalid);
  return *o;
}

// Fills only an attribute the template left out, so a value the caller gave always wins over these
// defaults.
void setDefault(json& o, Attr t, const Bytes& v) {
  if (!state::objAttr(o, t)) state::setObjAttr(o, t, v);
}

// The template's value for an attribute must match a fixed one when given.
void requireValue(const json& o, Attr t, const Bytes& v) {
  auto got = state::objAttr(o, t);
  // An absent attribute passes this check. Callers then write the fixed value themselves with
  // setObjAttr.
  if (got && *got != v) fail(CKR_TEMPLATE_INCONSISTENT);
}

// Reads four bytes as a little-endian 32-bit value whatever the host byte order. For example,
// bytes 01 02 00 00 give 0x0201, which is 513.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Writes a result with the standard length query and short-buffer answers.
// Returns false when the caller only learnt the length (the operation goes on).
bool deliver(const Bytes& out, CK_BYTE_PTR buf, CK_ULONG_PTR len) {
  if (!buf) {
    *len = out.size();
    return false;
  }
  // For a short buffer, *len is set to the needed size before Fail is thrown. The caller therefore
  // learns the size even though the call fails.
  if (*len < out.size()) {
    *len = out.size();
    throw Fail{CKR_BUFFER_TOO_SMALL};
  }
  // memcpy is skipped for an empty result, so the data pointer of an empty vector is never passed
  // on.
  if (!out.empty()) std::memcpy(buf, out.data(), out.size());
  *len = out.size();
  return true;
}

// Non-GOST digests of the default provider (fetched explicitly, so no
// engine set as a default elsewhere in the process takes them over).
struct EvpDigest {
  EVP_MD_CTX* ctx = nullptr;
  size_t size = 0;
  explicit EvpDigest(const char* name) {
    // The digest is fetched by name with the "provider=default" property. A name the provider does
    // not know gives a null md, which is handled just below.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, "provider=default");
    ctx = EVP_MD_CTX_new();
    // A throw from a constructor runs no destructor, so both the method and the context are freed
    // here before fail is called.
    if (!md || !ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
      EVP_MD_free(md);
      EVP_MD_CTX_free(ctx);
      ctx = nullptr;
      fail(CKR_MECHANISM_INVALID);
    }
    // The size is read while md is still held, then md is released; only ctx is kept for update
    // and final.
    size = static_cast<size_t>(EVP_MD_get_size(md));
    EVP_MD_free(md);
  }
  ~EvpDigest() { EVP_MD_CTX_free(ctx); }
  // Copying is deleted because two copies would free the same context twice in their destructors.
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;
  void update(const std::uint8_t* p, size_t n) {
    if (EVP_DigestUpdate(ctx, p, n) != 1) fail(CKR_FUNCTION_FAILED);
  }
  Bytes final() {
    // Final writes into a buffer of the maximum size and then shrinks it to the count OpenSSL
    // reports. For example, SHA2-256 leaves 32 bytes.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1) fail(CKR_FUNCTION_FAILED);
    out.resize(n);
    return out;
  }
};

// Gives the OpenSSL names of the non-GOST digest mechanisms. Any other mechanism gives nullptr,
// which DigestInit turns into CKR_MECHANISM_INVALID.
const char* evpName(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_MD5:
      return "MD5";
    case CKM_SHA_1:
      return "SHA1";
    case CKM_SHA256:
      return "SHA2-256";
    case CKM_SHA512:
      return "SHA2-512";
    default:
      return nullptr;
  }
}

}  // namespace

// Only the first listed entry of type m is checked, and every bit of need must be set in its
// flags. For example, need CKF_SIGN passes with flags CKF_SIGN|CKF_VERIFY but fails with
// CKF_VERIFY alone. An unlisted mechanism also gives CKR_MECHANISM_INVALID.
CK_RV mechanismAllowed(const json& tok, CK_MECHANISM_TYPE m, CK_FLAGS need) {
  for (auto& x : tok["mechanisms"]) {
    if (state::ju64(x, "type") != m) continue;
    return (state::ju64(x, "flags") & need) == need ? CKR_OK : CKR_MECHANISM_INVALID;
  }
  return CKR_MECHANISM_INVALID;
}

// Ends all five operation slots of a session at once: digest, sign, verify, encrypt and decrypt.
void dropOperations(Session& s) {
  s.digest.reset();
  s.sign.reset();
  s.verify.reset();
  s.encrypt.reset();
  s.decrypt.reset();
}

namespace cr = qxtoken::crypto;

namespace {

// Runs crypto-library code, turning its failures into return values.
template <typename F>
auto crypto(F&& f) -> decltype(f()) {
  // Only CryptoError is turned into a Fail that carries its return value; any other exception
  // passes through unchanged. The return type follows f, so lambdas that return void work as well.
  try {
    return f();
  } catch (const cr::CryptoError& e) {
    throw Fail{e.rv()};
  }
}

struct GostKey {
  // The algorithm, plus a pointer into the crypto library's parameter sets. gostKeyOf never
  // returns with ps null.
  cr::GostAlg alg;
  const cr::GostParamSet* ps;
};

// Algorithm and curve of a GOST key object.
GostKey gostKeyOf(const json& o) {
  GostKey k{cr::GostAlg::R2001, nullptr};
  CK_ULONG type = keyTypeOf(o);
  // CKK_QX_GOSTR3410_512 always means R2012_512. A CKK_GOSTR3410 key is R2012_256 only when its
  // CKA_GOSTR3411_PARAMS equals kOid12_256 exactly. A missing hash value, or any other one, means
  // R2001.
  if (type == CKK_QX_GOSTR3410_512) {
    k.alg = cr::GostAlg::R2012_512;
  } else if (type == CKK_GOSTR3410) {
    auto hash = state::objAttr(o, CKA_GOSTR3411_PARAMS);
    k.alg = hash && *hash == kOid12_256 ? cr::GostAlg::R2012_256 : cr::GostAlg::R2001;
  } else {
    fail(CKR_KEY_TYPE_INCONSISTENT);
  }
  auto der = state::objAttr(o, CKA_GOSTR3410_PARAMS);
  if (!der) fail(CKR_KEY_TYPE_INCONSISTENT);
  k.ps = cr::findGostParamSet(*der);
  // The curve parameters must be present, must name a known set, and that set must accept the
  // algorithm chosen above. Any failure here reports CKR_KEY_TYPE_INCONSISTENT.
  if (!k.ps || !k.ps->accepts(k.alg)) fail(CKR_KEY_TYPE_INCONSISTENT);
  return k;
}

Bytes keyValue(const json& o) {
  auto v = state::objAttr(o, CKA_VALUE);
  // A key without CKA_VALUE is reported as a wrong key type, not as a missing attribute.
  if (!v) fail(CKR_KEY_TYPE_INCONSISTENT);
  return *v;
}

cr::Sbox sboxOf(const json& o) {
  auto der = state::objAttr(o, CKA_GOST28147_PARAMS);
  cr::Sbox sbox = cr::Sbox::CryptoProA;
  // A missing CKA_GOST28147_PARAMS falls back to CryptoProA. A value that is present but unknown
  // fails instead of falling back.
  if (der && !cr::findSbox(*der, sbox)) fail(CKR_KEY_TYPE_INCONSISTENT);
  return sbox;
}

// ---------------------------------------------------------------- signatures

struct SignOp : Operation {
  CK_MECHANISM_TYPE mech = 0;
  // Only the handle is kept. sign looks the object up again and ends the operation with
  // CKR_KEY_HANDLE_INVALID if the object has gone.
  CK_OBJECT_HANDLE key = 0;
  bool invisible = false;  // the maker's call without on-screen confirmation
};

// Whether a key (either half) fits a signature mechanism; a GOST key must
// name a usable curve.
CK_RV fitsSignature(const json& key, CK_MECHANISM_TYPE mech) {
  const CK_ULONG type = keyTypeOf(key);
  switch (mech) {
    case CKM_GOSTR3410:
      if (type != CKK_GOSTR3410) return CKR_KEY_TYPE_INCONSISTENT;
      // gostKeyOf is called only for its checks: it throws unless the key names a known curve that
      // accepts the key's algorithm.
      gostKeyOf(key);
      return CKR_OK;
    case CKM_QX_GOSTR3410_WITH_GOSTR3411_12_256:
      // This mechanism also needs the R2012_256 algorithm, which a CKK_GOSTR3410 key has only with
      // kOid12_256 as its hash parameters.
      if (type != CKK_GOSTR3410 || gostKeyOf(key).alg != cr::GostAlg::R2012_256) return CKR_KEY_TYPE_INCONSISTENT;
      return CKR_OK;
    case CKM_QX_GOSTR3410_512:
      if (type != CKK_QX_GOSTR3410_512) return CKR_KEY_TYPE_INCONSISTENT;
      gostKeyOf(key);
      return CKR_OK;
    case CKM_RSA_PKCS:
      return type == CKK_RSA ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
    default:
      return CKR_MECHANISM_INVALID;
  }
}

CK_RV signInit(Tx& tx, Session& s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey, bool invisible) {
  if (!m) return CKR_ARGUMENTS_BAD;
  s.sign.reset();  // a new start replaces an unfinished one
  // The slot was already cleared above. A check that fails from here on therefore leaves the
  // session with no signing operation at all.
  requireUser(tx, s);
  requireMechanism(tx, s, m, CKF_SIGN);
  noParameter(m);
  json& key = keyObject(tx, s, hKey);
  if (classOf(key) != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  // A key with no CKA_SIGN attribute counts as allowed, through allows.
  if (!allows(key, CKA_SIGN)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (CK_RV rv = fitsSignature(key, m->mechanism); rv != CKR_OK) return rv;
  // Signing without confirmation is refused for keys that demand it.
  if (invisible && state::objBool(key, CKA_QX_NEED_CONFIRM, false)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  auto op = std::make_unique<SignOp>();
  op->mech = m->mechanism;
  op->key = hKey;
  // The invisible flag is kept so that ExSignInvisible can refuse an operation that was started by
  // plain SignInit.
  op->invisible = invisible;
  s.sign = std::move(op);
  return CKR_OK;
}

// The PIN-pad token asks its user: a PIN for keys that need one, then the
// confirmation of the signature (unless the maker's silent call is used).
void padPrompts(Tx& tx, Session& s, const json& key, bool invisible) {
  json& t = tx.store().token(s.token);
  // Only tokens with "protectedPath" set go through prompts. On other tokens neither the PIN nor
  // the confirmation is asked for.
  if (!state::jbool(t, "protectedPath")) return;
  if (state::objBool(key, CKA_QX_NEED_PIN, false)) {
    // popPad takes the next queued pad answer. For a key that needs a PIN, a missing answer counts
    // as a cancel, and the PIN in the answer is passed to verifyPin.
    auto a = popPad(tx, s.token);
    if (!a || state::jstr(*a, "kind") == "cancel") fail(CKR_FUNCTION_CANCELED);
    if (state::jstr(*a, "kind") == "reject") fail(CKR_FUNCTION_REJECTED);
    auto pin = state::jstr(*a, "pin");
    verifyPin(tx, s.token, false, reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
  }
  // A confirmation is asked for only when the token has QX_TOKEN_FLAGS_CONFIRMATION and the call
  // is not the invisible one.
  if (invisible || !(state::ju64(t, "extFlags") & QX_TOKEN_FLAGS_CONFIRMATION)) return;
  auto a = popPad(tx, s.token);  // nobody there: the button press is taken as given
  if (!a) return;
  auto kind = state::jstr(*a, "kind");
  // Any other kind of answer lets the signing go on.
  if (kind == "reject") fail(CKR_FUNCTION_REJECTED);
  if (kind == "cancel") fail(CKR_FUNCTION_CANCELED);
}

Bytes journalRecord(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const CK_BYTE* data, CK_ULONG len) {
  // Fixed-size record: time, mechanism, key, first 64 bytes of the input.
  Bytes r(8 * 3 + 64, 0);
  std::uint64_t words[3] = {static_cast<std::uint64_t>(std::time(nullptr)), mech, key};
  // The words are copied in host byte order.
  std::memcpy(r.data(), words, sizeof words);
  std::memcpy(r.data() + 24, data, std::min<CK_ULONG>(len, 64));
  return r;
}

CK_RV sign(Tx& tx, Session& s, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen) {
  if (!s.sign) return CKR_OPERATION_NOT_INITIALIZED;
  if (!pulSigLen || (!pData && ulDataLen)) return CKR_ARGUMENTS_BAD;
  auto* op = static_cast<SignOp*>(s.sign.get());
  json* found = findObject(tx, s, op->key);
  if (!found) {
    s.sign.reset();
    return CKR_KEY_HANDLE_INVALID;
  }
  // The size is worked out from the key before any prompt. For RSA it is the modulus size; for
  // GOST it is twice gostKeySize, so a key size of 32 gives 64 bytes.
  size_t size;
  if (op->mech == CKM_RSA_PKCS)
    size = crypto([&] { return cr::rsaModulusSize(keyValue(*found)); });
  else
    size = cr::gostKeySize(gostKeyOf(*found).alg) * 2;
  // A length query and a buffer that is too small both leave the operation standing, so the caller
  // can simply call again with a buffer.
  if (!pSig) {
    *pulSigLen = size;
    return CKR_OK;
  }
  if (*pulSigLen < size) {
    *pulSigLen = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Prompts and journal records change the token's state: take the lock
  // while the operation still stands, so a retry under the lock finds it.
  json& t = tx.store().token(s.token);
  // A journal record needs both the key's CKA_QX_JOURNAL attribute and the token's
  // QX_TOKEN_FLAGS_JOURNAL flag.
  bool journal = state::objBool(*found, CKA_QX_JOURNAL, false) && (state::ju64(t, "extFlags") & QX_TOKEN_FLAGS_JOURNAL);
  // The key is copied only where prompts or the journal change the token.
  std::optional<json> copy;
  if (journal || state::jbool(t, "protectedPath")) {
    tx.store().lockForWrite();
    copy = *found;
  }
  const json& key = copy ? *copy : *found;
  // From here on the operation ends, whatever the outcome.
  CK_MECHANISM_TYPE mech = op->mech;
  CK_OBJECT_HANDLE hKey = op->key;
  bool invisible = op->invisible;
  s.sign.reset();
  // A rejection or a cancel throws here after the operation is gone, so the caller must start
  // again with SignInit.
  padPrompts(tx, s, key, invisible);
  // CKM_RSA_PKCS signs the data as given. The _WITH_GOSTR3411_12_256 mechanism hashes the data
  // first. The other GOST mechanisms sign the input itself as the digest.
  Bytes sig = crypto([&] {
    if (mech == CKM_RSA_PKCS) return cr::rsaSignPkcs1(keyValue(key), pData, ulDataLen);
    auto k = gostKeyOf(key);
    if (mech == CKM_QX_GOSTR3410_WITH_GOSTR3411_12_256) {
      Bytes h = cr::digest(cr::DigestAlg::Gost12_256, pData, ulDataLen);
      return cr::gostSign(*k.ps, keyValue(key), h.data(), h.size());
    }
    return cr::gostSign(*k.ps, keyValue(key), pData, ulDataLen);
  });
  // The journal record is appended only after the signature has been made, so a failed signing
  // leaves no record.
  if (journal) appendJournal(tx, s.token, journalRecord(mech, hKey, pData, ulDataLen));
  std::memcpy(pSig, sig.data(), sig.size());
  *pulSigLen = sig.size();
  return CKR_OK;
}

// A signature check with a public key: the same mechanisms and input as
// signing, no login needed.
struct VerifyOp : Operation {
  CK_MECHANISM_TYPE mech = 0;
  // A copy of the public key object, so that verify reads no store state and needs no Tx.
  json key;
};

CK_RV verifyInit(Tx& tx, Session& s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey) {
  if (!m) return CKR_ARGUMENTS_BAD;
  s.verify.reset();
  requireMechanism(tx, s, m, CKF_VERIFY);
  noParameter(m);
  const json& key = keyObject(tx, s, hKey);
  if (classOf(key) != CKO_PUBLIC_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  if (!allows(key, CKA_VERIFY)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (CK_RV rv = fitsSignature(key, m->mechanism); rv != CKR_OK) return rv;
  // verify dereferences CKA_MODULUS and CKA_PUBLIC_EXPONENT without a check, so their presence is
  // required here.
  if (m->mechanism == CKM_RSA_PKCS && (!state::objAttr(key, CKA_MODULUS) || !state::objAttr(key, CKA_PUBLIC_EXPONENT)))
    return CKR_KEY_TYPE_INCONSISTENT;
  auto op = std::make_unique<VerifyOp>();
  op->mech = m->mechanism;
  op->key = key;
  s.verify = std::move(op);
  return CKR_OK;
}

CK_RV verify(Session& s, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG ulSigLen) {
  if (!s.verify) return CKR_OPERATION_NOT_INITIALIZED;
  std::unique_ptr<Operation> done = std::move(s.verify);  // ends here, whatever the outcome
  if ((!pData && ulDataLen) || (!pSig && ulSigLen)) return CKR_ARGUMENTS_BAD;
  const auto& op = static_cast<const VerifyOp&>(*done);
  const json& key = op.key;
  bool good;
  if (op.mech == CKM_RSA_PKCS) {
    const Bytes modulus = *state::objAttr(key, CKA_MODULUS);
    // An RSA signature must be exactly as long as the modulus in bytes.
    if (ulSigLen != modulus.size()) return CKR_SIGNATURE_LEN_RANGE;
    good = crypto([&] {
      return cr::rsaVerifyPkcs1(modulus, *state::objAttr(key, CKA_PUBLIC_EXPONENT), pData, ulDataLen, pSig, ulSigLen);
    });
  } else {
    const GostKey k = gostKeyOf(key);
    // A GOST signature must be twice the key size. Without the hashing mechanism, the input is
    // taken as the digest and must be exactly one key size long; for example, a key size of 32
    // needs a 32-byte input.
    if (ulSigLen != cr::gostKeySize(k.alg) * 2) return CKR_SIGNATURE_LEN_RANGE;
    Bytes digest(pData, pData + ulDataLen);
    if (op.mech == CKM_QX_GOSTR3410_WITH_GOSTR3411_12_256)
      digest = crypto([&] { return cr::digest(cr::DigestAlg::Gost12_256, pData, ulDataLen); });
    else if (digest.size() != cr::gostKeySize(k.alg))
      return CKR_DATA_LEN_RANGE;
    good = crypto([&] { return cr::gostVerify(*k.ps, keyValue(key), digest.data(), digest.size(), pSig, ulSigLen); });
  }
  // A signature that does not match returns CKR_SIGNATURE_INVALID; it is not thrown as a failure.
  return good ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// ---------------------------------------------------------------- digests

struct DigestOp : Operation {
  // DigestInit sets exactly one of gost and evp. size, update and final use gost when it is
  // present and evp otherwise.
  std::optional<cr::Digest> gost;
  std::unique_ptr<EvpDigest> evp;
  size_t size() const { return gost ? gost->size() : evp->size; }
  void update(const std::uint8_t* p, size_t n) {
    if (gost)
      crypto([&] { gost->update(p, n); });
    else
      evp->update(p, n);
  }
  Bytes final() {
    return gost ? crypto([&] { return gost->final(); }) : evp->final();
  }
};

DigestOp& digestOp(Session& s) {
  // The static cast relies on s.digest holding only DigestOp objects, which is all that DigestInit
  // stores there.
  if (!s.digest) fail(CKR_OPERATION_NOT_INITIALIZED);
  return static_cast<DigestOp&>(*s.digest);
}

// ---------------------------------------------------------------- new keys

// A secret key made by derivation or unwrapping from the caller's template.
CK_OBJECT_HANDLE storeSecretKey(Tx& tx, Session& s, CK_ATTRIBUTE_PTR t, CK_ULONG n, const Bytes& value) {
  json o = objectFromTemplate(t, n);
  // The class and key type are fixed to a GOST 28147 secret key. A template may repeat them but
  // not give other values, and it may not carry a CKA_VALUE.
  requireValue(o, CKA_CLASS, state::ulongBytes(CKO_SECRET_KEY));
  requireValue(o, CKA_KEY_TYPE, state::ulongBytes(CKK_GOST28147));
  if (state::objAttr(o, CKA_VALUE)) fail(CKR_TEMPLATE_INCONSISTENT);
  state::setObjAttr(o, CKA_CLASS, state::ulongBytes(CKO_SECRET_KEY));
  state::setObjAttr(o, CKA_KEY_TYPE, state::ulongBytes(CKK_GOST28147));
  state::setObjAttr(o, CKA_VALUE, value);
  // The defaults are a session object that is private, not sensitive, extractable and usable for
  // all four uses. CKA_LOCAL is forced to false whatever the template says.
  setDefault(o, CKA_TOKEN, state::boolBytes(false));
  setDefault(o, CKA_PRIVATE, state::boolBytes(true));
  setDefault(o, CKA_SENSITIVE, state::boolBytes(false));
  setDefault(o, CKA_EXTRACTABLE, state::boolBytes(true));
  for (Attr u : {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP}) setDefault(o, u, state::boolBytes(true));
  state::setObjAttr(o, CKA_LOCAL, state::boolBytes(false));
  requireWritable(tx, s, o);
  return storeObject(tx, s, std::move(o));
}

void commonKeyDefaults(json& o, CK_MECHANISM_TYPE mech) {
  setDefault(o, CKA_TOKEN, state::boolBytes(false));
  // CKA_LOCAL and CKA_KEY_GEN_MECHANISM overwrite any template values; only CKA_TOKEN is left to
  // the template.
  state::setObjAttr(o, CKA_LOCAL, state::boolBytes(true));
  state::setObjAttr(o, CKA_KEY_GEN_MECHANISM, state::ulongBytes(mech));
}

// A token that makes keys extractable by default ("extractableByDefault", as
// some other makers' tokens) keeps a key on it only when the template asks.
void privateKeyDefaults(const json& token, json& o) {
  const bool extractable = state::jbool(token, "extractableByDefault");
  setDefault(o, CKA_PRIVATE, state::boolBytes(true));
  setDefault(o, CKA_SENSITIVE, state::boolBytes(!extractable));
  setDefault(o, CKA_EXTRACTABLE, state::boolBytes(extractable));
  // These two attributes are computed from the final values after the defaults and overwrite the
  // template. For example, with extractableByDefault false and an empty template the result is
  // SENSITIVE true, EXTRACTABLE false, ALWAYS_SENSITIVE true and NEVER_EXTRACTABLE true. If the
  // template sets EXTRACTABLE true, NEVER_EXTRACTABLE becomes false.
  state::setObjAttr(o, CKA_ALWAYS_SENSITIVE, state::boolBytes(state::objBool(o, CKA_SENSITIVE, true)));
  state::setObjAttr(o, CKA_NEVER_EXTRACTABLE, state::boolBytes(!state::objBool(o, CKA_EXTRACTABLE, false)));
  for (Attr a : {CKA_QX_NEED_PIN, CKA_QX_NEED_CONFIRM, CKA_QX_JOURNAL}) setDefault(o, a, state::boolBytes(false));
}

// The record of a call that starts an operation with a key; it reads state
// only.
CallInfo keyInitCall(const char* fn, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CallInfo info;
  info.fn = fn;
  info.lockFree = true;
  info.session = hSession;
  info.object = hKey;
  info.withMechanism(pMechanism);
  return info;
}

// The record of a call that hands out what a started operation makes; it
// reads state only.
CallInfo outputCall(const char* fn, CK_SESSION_HANDLE hSession, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CallInfo info;
  info.fn = fn;
  info.lockFree = true;
  info.session = hSession;
  info.withOutput(out, outLen);
  return info;
}

// The caller's templates of a key pair, each of its class and without a value.
void keyPairTemplates(CK_ATTRIBUTE_PTR pPublicTemplate, CK_ULONG ulPublicCount, CK_ATTRIBUTE_PTR pPrivateTemplate,
                      CK_ULONG ulPrivateCount, json& pub, json& priv) {
  pub = objectFromTemplate(pPublicTemplate, ulPublicCount);
  priv = objectFromTemplate(pPrivateTemplate, ulPrivateCount);
  requireValue(pub, CKA_CLASS, state::ulongBytes(CKO_PUBLIC_KEY));
  requireValue(priv, CKA_CLASS, state::ulongBytes(CKO_PRIVATE_KEY));
  state::setObjAttr(pub, CKA_CLASS, state::ulongBytes(CKO_PUBLIC_KEY));
  state::setObjAttr(priv, CKA_CLASS, state::ulongBytes(CKO_PRIVATE_KEY));
  // The values come only from generation, so a template that supplies one for either half is
  // refused.
  if (state::objAttr(pub, CKA_VALUE) || state::objAttr(priv, CKA_VALUE)) fail(CKR_TEMPLATE_INCONSISTENT);
}

// What a GOST key pair's templates ask for: either template may give the
// parameters, and both must agree.
struct GostPairParams {
  CK_ULONG type;
  Bytes params;
  std::optional<Bytes> hash;
  cr::GostAlg alg;
  const cr::GostParamSet* ps;
};

GostPairParams gostPairParams(CK_MECHANISM_TYPE mech, json& pub, json& priv) {
  GostPairParams p{};
  // The mechanism alone chooses the key type. The algorithm starts as R2012_512, and only a
  // CKK_GOSTR3410 pair changes it.
  p.type = mech == CKM_GOSTR3410_KEY_PAIR_GEN ? CKK_GOSTR3410 : CKK_QX_GOSTR3410_512;
  p.alg = cr::GostAlg::R2012_512;
  requireValue(pub, CKA_KEY_TYPE, state::ulongBytes(p.type));
  requireValue(priv, CKA_KEY_TYPE, state::ulongBytes(p.type));
  // The public template is read first for the parameters. If only one template gives them, both
  // keys receive them. If both give different values, the checks below fail with
  // CKR_TEMPLATE_INCONSISTENT.
  auto params = state::objAttr(pub, CKA_GOSTR3410_PARAMS);
  if (!params) params = state::objAttr(priv, CKA_GOSTR3410_PARAMS);
  if (!params) fail(CKR_TEMPLATE_INCOMPLETE);
  p.params = std::move(*params);
  requireValue(pub, CKA_GOSTR3410_PARAMS, p.params);
  requireValue(priv, CKA_GOSTR3410_PARAMS, p.params);
  // The public template's hash parameters are used when present, otherwise the private template's.
  p.hash = state::objAttr(pub, CKA_GOSTR3411_PARAMS);
  if (!p.hash) p.hash = state::objAttr(priv, CKA_GOSTR3411_PARAMS);
  if (p.type == CKK_GOSTR3410) {
    // A 2001 key's hash parameters are implied when none are given.
    if (!p.hash) p.hash = kOid94;
    if (*p.hash == kOid94)
      p.alg = cr::GostAlg::R2001;
    else if (*p.hash == kOid12_256)
      p.alg = cr::GostAlg::R2012_256;
    else
      fail(CKR_ATTRIBUTE_VALUE_INVALID);
  }
  // An unknown parameter set gives CKR_ATTRIBUTE_VALUE_INVALID. A known set that does not accept
  // the algorithm gives CKR_TEMPLATE_INCONSISTENT.
  p.ps = cr::findGostParamSet(p.params);
  if (!p.ps) fail(CKR_ATTRIBUTE_VALUE_INVALID);
  if (!p.ps->accepts(p.alg)) fail(CKR_TEMPLATE_INCONSISTENT);
  return p;
}

// A GOST key pair to the templates; `made` is made once, without the directory
// lock, and kept for a run again under it.
void makeGostKeyPair(Tx& tx, CK_MECHANISM_TYPE mech, json& pub, json& priv, std::optional<cr::GostKeyPair>& made) {
  // The templates are checked again on every run. Only the key generation itself is skipped when
  // made is already filled.
  const GostPairParams p = gostPairParams(mech, pub, priv);
  if (!made) {
    tx.store().unlockForWork();
    made = crypto([&] { return cr::gostGenerateKeyPair(p.alg, *p.ps); });
  }
  for (json* o : {&pub, &priv}) {
    state::setObjAttr(*o, CKA_KEY_TYPE, state::ulongBytes(p.type));
    state::setObjAttr(*o, CKA_GOSTR3410_PARAMS, p.params);
    if (p.hash) state::setObjAttr(*o, CKA_GOSTR3411_PARAMS, *p.hash);
    commonKeyDefaults(*o, mech);
  }
  state::setObjAttr(pub, CKA_VALUE, made->publicKey);
  state::setObjAttr(priv, CKA_VALUE, made->privateKey);
  // The private key cannot derive unless the template allows it.
  setDefault(priv, CKA_DERIVE, state::boolBytes(false));
}

// The modulus size the public template asks for, within the token's range, with
// the one public exponent the token makes.
CK_ULONG rsaModulusBits(Tx& tx, const Session& s, CK_MECHANISM_TYPE mech, const json& pub, const json& priv) {
  requireValue(pub, CKA_KEY_TYPE, state::ulongBytes(CKK_RSA));
  requireValue(priv, CKA_KEY_TYPE, state::ulongBytes(CKK_RSA));
  auto bits = state::objUlong(pub, CKA_MODULUS_BITS);
  if (!bits) fail(CKR_TEMPLATE_INCOMPLETE);
  CK_ULONG mn = 0, mx = 0;
  // min and max come from the last entry of this type in the token's mechanism list. For example,
  // with min 1024 and max 4096, 2048 passes and 512 fails with CKR_KEY_SIZE_RANGE.
  for (auto& x : tx.store().token(s.token)["mechanisms"])
    if (state::ju64(x, "type") == mech) {
      mn = state::ju64(x, "min");
      mx = state::ju64(x, "max");
    }
  if (*bits < mn || *bits > mx) fail(CKR_KEY_SIZE_RANGE);
  auto exp = state::objAttr(pub, CKA_PUBLIC_EXPONENT);
  // Any public exponent in the template other than the one fixed value is refused. Leaving it out
  // is accepted.
  if (exp && *exp != Bytes{0x01, 0x00, 0x01}) fail(CKR_TEMPLATE_INCONSISTENT);
  return *bits;
}

// As makeGostKeyPair, for RSA.
void makeRsaKeyPair(Tx& tx, const Session& s, CK_MECHANISM_TYPE mech, json& pub, json& priv,
                    std::optional<cr::RsaKeyPair>& made) {
  const CK_ULONG bits = rsaModulusBits(tx, s, mech, pub, priv);
  if (!made) {
    tx.store().unlockForWork();
    made = crypto([&] { return cr::rsaGenerateKeyPair(static_cast<unsigned>(bits)); });
  }
  for (json* o : {&pub, &priv}) {
    state::setObjAttr(*o, CKA_KEY_TYPE, state::ulongBytes(CKK_RSA));
    state::setObjAttr(*o, CKA_MODULUS, made->modulus);
    state::setObjAttr(*o, CKA_PUBLIC_EXPONENT, made->publicExponent);
    commonKeyDefaults(*o, mech);
  }
  // Only the public half gets CKA_MODULUS_BITS; only the private half gets the DER private key as
  // its CKA_VALUE.
  state::setObjAttr(pub, CKA_MODULUS_BITS, state::ulongBytes(bits));
  state::setObjAttr(priv, CKA_VALUE, made->privateKeyDer);
  setDefault(pub, CKA_ENCRYPT, state::boolBytes(true));
  setDefault(priv, CKA_DECRYPT, state::boolBytes(true));
  setDefault(priv, CKA_DERIVE, state::boolBytes(false));
}

// The defaults of every key pair, then both keys stored.
void storeKeyPair(Tx& tx, Session& s, json& pub, json& priv, CK_OBJECT_HANDLE_PTR phPublicKey,
                  CK_OBJECT_HANDLE_PTR phPrivateKey) {
  setDefault(pub, CKA_PRIVATE, state::boolBytes(false));
  setDefault(pub, CKA_VERIFY, state::boolBytes(true));
  setDefault(priv, CKA_SIGN, state::boolBytes(true));
  privateKeyDefaults(tx.store().token(s.token), priv);
  // Both halves are checked as writable before either is stored, so a refusal stores neither key.
  requireWritable(tx, s, pub);
  requireWritable(tx, s, priv);
  *phPublicKey = storeObject(tx, s, std::move(pub));
  *phPrivateKey = storeObject(tx, s, std::move(priv));
}

}  // namespace

CK_RV GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicTemplate,
                      CK_ULONG ulPublicCount, CK_ATTRIBUTE_PTR pPrivateTemplate, CK_ULONG ulPrivateCount,
                      CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  CallInfo info;
  info.fn = "C_GenerateKeyPair";
  info.session = hSession;
  info.withMechanism(pMechanism)
      .withTemplate(pPublicTemplate, ulPublicCount)
      .withTemplate(pPrivateTemplate, ulPrivateCount);
  // Made without the directory lock, so that other processes (a token being
  // inserted, say) do not wait for it; kept for the run under the lock that
  // follows when the directory changed meanwhile.
  std::optional<cr::GostKeyPair> gostMade;
  std::optional<cr::RsaKeyPair> rsaMade;
  // The templates are rebuilt from the caller's arrays on each run of the lambda, so a second run
  // starts from the caller's own values, not the ones edited by the first.
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    // The session is looked up before the arguments are checked, so an invalid session handle
    // takes precedence over bad pointers.
    if (!pMechanism || !phPublicKey || !phPrivateKey) return CKR_ARGUMENTS_BAD;
    requireUser(tx, s);
    requireMechanism(tx, s, pMechanism, CKF_GENERATE_KEY_PAIR);
    noParameter(pMechanism);
    json pub, priv;
    keyPairTemplates(pPublicTemplate, ulPublicCount, pPrivateTemplate, ulPrivateCount, pub, priv);
    CK_MECHANISM_TYPE mech = pMechanism->mechanism;
    if (mech == CKM_GOSTR3410_KEY_PAIR_GEN || mech == CKM_QX_GOSTR3410_512_KEY_PAIR_GEN)
      makeGostKeyPair(tx, mech, pub, priv, gostMade);
    else if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN)
      makeRsaKeyPair(tx, s, mech, pub, priv, rsaMade);
    else
      return CKR_MECHANISM_INVALID;
    storeKeyPair(tx, s, pub, priv, phPublicKey, phPrivateKey);
    return CKR_OK;
  });
}

CK_RV GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
  CallInfo info;
  info.fn = "C_GenerateKey";
  info.session = hSession;
  info.withMechanism(pMechanism).withTemplate(pTemplate, ulCount);
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    if (!pMechanism || !phKey) return CKR_ARGUMENTS_BAD;
    requireUser(tx, s);
    requireMechanism(tx, s, pMechanism, CKF_GENERATE);
    if (pMechanism->mechanism != CKM_GOST28147_KEY_GEN) return CKR_MECHANISM_INVALID;
    noParameter(pMechanism);
    json o = objectFromTemplate(pTemplate, ulCount);
    requireValue(o, CKA_CLASS, state::ulongBytes(CKO_SECRET_KEY));
    requireValue(o, CKA_KEY_TYPE, state::ulongBytes(CKK_GOST28147));
    if (state::objAttr(o, CKA_VALUE)) return CKR_TEMPLATE_INCONSISTENT;
    // An unknown CKA_GOST28147_PARAMS value fails with CKR_ATTRIBUTE_VALUE_INVALID. The S-box that
    // is found is used only for this check.
    setDefault(o, CKA_GOST28147_PARAMS, kSboxA);
    cr::Sbox sbox;
    if (!cr::findSbox(*state::objAttr(o, CKA_GOST28147_PARAMS), sbox)) return CKR_ATTRIBUTE_VALUE_INVALID;
    state::setObjAttr(o, CKA_CLASS, state::ulongBytes(CKO_SECRET_KEY));
    state::setObjAttr(o, CKA_KEY_TYPE, state::ulongBytes(CKK_GOST28147));
    state::setObjAttr(o, CKA_VALUE, crypto([] { return cr::gost89GenerateKey(); }));
    commonKeyDefaults(o, CKM_GOST28147_KEY_GEN);
    setDefault(o, CKA_PRIVATE, state::boolBytes(true));
    // Unlike the keys made by storeSecretKey, a generated key defaults to sensitive and not
    // extractable, and it is marked CKA_LOCAL by commonKeyDefaults.
    setDefault(o, CKA_SENSITIVE, state::boolBytes(true));
    setDefault(o, CKA_EXTRACTABLE, state::boolBytes(false));
    for (Attr u : {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP}) setDefault(o, u, state::boolBytes(true));
    requireWritable(tx, s, o);
    *phKey = storeObject(tx, s, std::move(o));
    return CKR_OK;
  });
}

CK_RV SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CallInfo info = keyInitCall("C_SignInit", hSession, pMechanism, hKey);
  // false selects the visible signing, so the PIN-pad confirmation applies when the token asks for
  // it.
  return guarded(info, [&](Tx& tx) { return signInit(tx, session(tx, hSession), pMechanism, hKey, false); });
}

CK_RV Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
           CK_ULONG_PTR pulSignatureLen) {
  CallInfo info = outputCall("C_Sign", hSession, pSignature, pulSignatureLen);
  return guarded(
      info, [&](Tx& tx) { return sign(tx, session(tx, hSession), pData, ulDataLen, pSignature, pulSignatureLen); });
}

CK_RV VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CallInfo info = keyInitCall("C_VerifyInit", hSession, pMechanism, hKey);
  return guarded(info, [&](Tx& tx) { return verifyInit(tx, session(tx, hSession), pMechanism, hKey); });
}

CK_RV Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG ulSignatureLen) {
  CallInfo info;
  info.fn = "C_Verify";
  info.lockFree = true;
  info.session = hSession;
  // Verify takes no output buffer, so it builds its record by hand instead of with outputCall.
  return guarded(info,
                 [&](Tx& tx) { return verify(session(tx, hSession), pData, ulDataLen, pSignature, ulSignatureLen); });
}

CK_RV ExSignInvisibleInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CallInfo info = keyInitCall("C_EX_SignInvisibleInit", hSession, pMechanism, hKey);
  info.alias = "ext:184";
  // true marks the operation as invisible. signInit then refuses keys with CKA_QX_NEED_CONFIRM.
  return guarded(info, [&](Tx& tx) { return signInit(tx, session(tx, hSession), pMechanism, hKey, true); });
}

CK_RV ExSignInvisible(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen) {
  CallInfo info = outputCall("C_EX_SignInvisible", hSession, pSignature, pulSignatureLen);
  info.alias = "ext:192";
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    // An operation started by plain SignInit is refused here. With no operation at all, sign
    // answers CKR_OPERATION_NOT_INITIALIZED. Plain Sign does not check the flag, so it finishes
    // either kind.
    if (s.sign && !static_cast<SignOp&>(*s.sign).invisible) return CKR_OPERATION_NOT_INITIALIZED;
    return sign(tx, s, pData, ulDataLen, pSignature, pulSignatureLen);
  });
}

CK_RV DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  CallInfo info;
  info.fn = "C_DigestInit";
  info.lockFree = true;
  info.session = hSession;
  info.withMechanism(pMechanism);
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    if (!pMechanism) return CKR_ARGUMENTS_BAD;
    s.digest.reset();  // an unfinished digest is dropped by a new start
    requireMechanism(tx, s, pMechanism, CKF_DIGEST);
    auto op = std::make_unique<DigestOp>();
    const Bytes* oid = nullptr;
    // Each GOST digest may take its matching hash OID as its parameter, or no parameter at all.
    // The OpenSSL digests must have no parameter.
    switch (pMechanism->mechanism) {
      case CKM_GOSTR3411:
        op->gost.emplace(cr::DigestAlg::Gost94);
        oid = &kOid94;
        break;
      case CKM_QX_GOSTR3411_12_256:
        op->gost.emplace(cr::DigestAlg::Gost12_256);
        oid = &kOid12_256;
        break;
      case CKM_QX_GOSTR3411_12_512:
        op->gost.emplace(cr::DigestAlg::Gost12_512);
        oid = &kOid12_512;
        break;
      default: {
        const char* name = evpName(pMechanism->mechanism);
        if (!name) return CKR_MECHANISM_INVALID;
        noParameter(pMechanism);
        // EvpDigest throws CKR_MECHANISM_INVALID when the default provider cannot supply the
        // digest.
        op->evp = std::make_unique<EvpDigest>(name);
      }
    }
    // With the hash OID as parameter the module hashes in software, without
    // it in the token; the result is the same.
    if (oid && pMechanism->pParameter && paramBytes(pMechanism) != *oid) return CKR_MECHANISM_PARAM_INVALID;
    s.digest = std::move(op);
    return CKR_OK;
  });
}

CK_RV Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
             CK_ULONG_PTR pulDigestLen) {
  CallInfo info = outputCall("C_Digest", hSession, pDigest, pulDigestLen);
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    DigestOp& op = digestOp(s);
    if (!pulDigestLen || (!pData && ulDataLen)) return CKR_ARGUMENTS_BAD;
    // A length query or a buffer that is too small leaves the digest unchanged and still active.
    if (!pDigest) {
      *pulDigestLen = op.size();
      return CKR_OK;
    }
    if (*pulDigestLen < op.size()) {
      *pulDigestLen = op.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    // Single-part hashing ends the operation once the result is computed. deliver cannot fail here
    // because the buffer was checked against op.size() above.
    op.update(pData, ulDataLen);
    Bytes out = op.final();
    s.digest.reset();
    deliver(out, pDigest, pulDigestLen);
    return CKR_OK;
  });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  CallInfo info;
  info.fn = "C_DigestUpdate";
  info.lockFree = true;
  info.session = hSession;
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    DigestOp& op = digestOp(s);
    // A bad part pointer ends the digest, while Digest keeps it after the same argument error.
    if (!pPart && ulPartLen) {
      s.digest.reset();
      return CKR_ARGUMENTS_BAD;
    }
    op.update(pPart, ulPartLen);
    return CKR_OK;
  });
}

CK_RV DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  CallInfo info = outputCall("C_DigestFinal", hSession, pDigest, pulDigestLen);
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    DigestOp& op = digestOp(s);
    if (!pulDigestLen) return CKR_ARGUMENTS_BAD;
    if (!pDigest) {
      *pulDigestLen = op.size();
      return CKR_OK;
    }
    if (*pulDigestLen < op.size()) {
      *pulDigestLen = op.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    // final is called only after the buffer checks, so a failed length call does not use up the
    // accumulated state.
    Bytes out = op.final();
    s.digest.reset();
    deliver(out, pDigest, pulDigestLen);
    return CKR_OK;
  });
}

CK_RV DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  CallInfo info;
  info.fn = "C_DeriveKey";
  info.session = hSession;
  info.object = hBaseKey;
  info.withMechanism(pMechanism).withTemplate(pTemplate, ulAttributeCount);
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    if (!pMechanism || !phKey) return CKR_ARGUMENTS_BAD;
    requireUser(tx, s);
    requireMechanism(tx, s, pMechanism, CKF_DERIVE);
    // A copy, because storeSecretKey changes the store before the key's value is last read.
    json key = keyObject(tx, s, hBaseKey);
    if (classOf(key) != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
    // A key with no CKA_DERIVE counts as allowed. The base key must also be a GOST key with a
    // usable curve, or gostKeyOf throws.
    if (!state::objBool(key, CKA_DERIVE, true)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    GostKey k = gostKeyOf(key);

    CK_ULONG kdf = 0;
    Bytes pub, ukm;
    if (pMechanism->mechanism == CKM_GOSTR3410_DERIVE) {
      if (pMechanism->ulParameterLen != sizeof(QX_GOSTR3410_DERIVE_PARAMS) || !pMechanism->pParameter)
        return CKR_MECHANISM_PARAM_INVALID;
      // The structure's pointer and length pairs are checked the same way as the mechanism's own:
      // a nonzero length needs a pointer.
      auto* p = static_cast<const QX_GOSTR3410_DERIVE_PARAMS*>(pMechanism->pParameter);
      if ((!p->pPublicData && p->ulPublicDataLen) || (!p->pUKM && p->ulUKMLen)) return CKR_MECHANISM_PARAM_INVALID;
      kdf = p->kdf;
      if (p->pPublicData) pub.assign(p->pPublicData, p->pPublicData + p->ulPublicDataLen);
      if (p->pUKM) ukm.assign(p->pUKM, p->pUKM + p->ulUKMLen);
    } else if (pMechanism->mechanism == CKM_QX_GOSTR3410_12_DERIVE) {
      // Little-endian words: kdf, public length, public value, UKM length, UKM.
      Bytes b = paramBytes(pMechanism);
      // The parameter needs at least 12 bytes for its three length words. For example, with publen
      // 64 and an 8-byte UKM, the size must be 12 + 64 + 8 = 84. The public value then starts at
      // byte 8, the UKM length word at 72, and the UKM at 76.
      if (b.size() < 12) return CKR_MECHANISM_PARAM_INVALID;
      kdf = le32(b.data());
      size_t publen = le32(b.data() + 4);
      // Keeps room for the UKM length word after the public value, before that word is read at 8 +
      // publen.
      if (publen > b.size() - 12) return CKR_MECHANISM_PARAM_INVALID;
      pub.assign(b.begin() + 8, b.begin() + 8 + static_cast<long>(publen));
      size_t ukmlen = le32(b.data() + 8 + publen);
      if (ukmlen != b.size() - 12 - publen) return CKR_MECHANISM_PARAM_INVALID;
      ukm.assign(b.begin() + 12 + static_cast<long>(publen), b.end());
    } else {
      return CKR_MECHANISM_INVALID;
    }
    // The peer's public value must be twice the key size, and the UKM must be exactly 8 bytes,
    // whichever mechanism gave them.
    if (pub.size() != cr::gostKeySize(k.alg) * 2 || ukm.size() != 8) return CKR_MECHANISM_PARAM_INVALID;
    Bytes value;
    if (kdf == CKD_NULL) {
      value = crypto([&] { return cr::vko(k.alg, *k.ps, keyValue(key), pub, ukm); });
    } else if (kdf == CKD_QX_KDF_4357) {
      json tmpl = objectFromTemplate(pTemplate, ulAttributeCount);
      cr::Sbox sbox = sboxOf(tmpl);
      value = crypto([&] { return cr::keyTransportKek(k.alg, *k.ps, keyValue(key), pub, ukm, sbox); });
    } else {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    *phKey = storeSecretKey(tx, s, pTemplate, ulAttributeCount, value);
    return CKR_OK;
  });
}

CK_RV UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  CallInfo info;
  info.fn = "C_UnwrapKey";
  info.session = hSession;
  info.object = hUnwrappingKey;
  info.withMechanism(pMechanism).withTemplate(pTemplate, ulAttributeCount);
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    if (!pMechanism || !phKey || (!pWrappedKey && ulWrappedKeyLen)) return CKR_ARGUMENTS_BAD;
    requireUser(tx, s);
    requireMechanism(tx, s, pMechanism, CKF_UNWRAP);
    if (pMechanism->mechanism != CKM_GOST28147_KEY_WRAP) return CKR_MECHANISM_INVALID;
    // The mechanism parameter is the 8-byte UKM. Anything else, including no parameter, gives
    // CKR_MECHANISM_PARAM_INVALID.
    Bytes ukm = paramBytes(pMechanism);
    if (ukm.size() != 8) return CKR_MECHANISM_PARAM_INVALID;
    // The key-encryption key is copied and must be a GOST 28147 secret key that allows unwrapping.
    // Its S-box comes from its own CKA_GOST28147_PARAMS.
    json kek = keyObject(tx, s, hUnwrappingKey, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
    if (classOf(kek) != CKO_SECRET_KEY || keyTypeOf(kek) != CKK_GOST28147) return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    if (!allows(kek, CKA_UNWRAP)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    Bytes wrapped(pWrappedKey, pWrappedKey + ulWrappedKeyLen);
    Bytes cek = crypto([&] { return cr::cryptoProUnwrap(sboxOf(kek), keyValue(kek), ukm, wrapped); });
    *phKey = storeSecretKey(tx, s, pTemplate, ulAttributeCount, cek);
    return CKR_OK;
  });
}

namespace {

struct CipherOp : Operation {
  CK_MECHANISM_TYPE mech = 0;
  CK_OBJECT_HANDLE key = 0;
  // The IV is filled only for CKM_GOST28147. Starting the operation reads it from the mechanism
  // parameter.
  Bytes iv;
};

CK_RV cipherInit(Tx& tx, Session& s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey, bool encrypt) {
  // One routine serves both directions: the flag picks the session slot, the required token flag
  // and the key usage attribute.
  auto& slot = encrypt ? s.encrypt : s.decrypt;
  if (!m) return CKR_ARGUMENTS_BAD;
  slot.reset();
  requireUser(tx, s);
  requireMechanism(tx, s, m, encrypt ? CKF_ENCRYPT : CKF_DECRYPT);
  json& key = keyObject(tx, s, hKey);
  auto op = std::make_unique<CipherOp>();
  op->mech = m->mechanism;
  op->key = hKey;
  // GOST 28147 works in both directions with an 8-byte IV. RSA is accepted only for decryption
  // with an RSA private key; every other case gives CKR_MECHANISM_INVALID.
  if (m->mechanism == CKM_GOST28147) {
    op->iv = paramBytes(m);
    if (op->iv.size() != 8) return CKR_MECHANISM_PARAM_INVALID;
    if (classOf(key) != CKO_SECRET_KEY || keyTypeOf(key) != CKK_GOST28147) return CKR_KEY_TYPE_INCONSISTENT;
  } else if (m->mechanism == CKM_RSA_PKCS && !encrypt) {
    noParameter(m);
    if (classOf(key) != CKO_PRIVATE_KEY || keyTypeOf(key) != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
  } else {
    return CKR_MECHANISM_INVALID;
  }
  if (!allows(key, encrypt ? CKA_ENCRYPT : CKA_DECRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  slot = std::move(op);
  return CKR_OK;
}

CK_RV cipher(Tx& tx, Session& s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen, bool encrypt) {
  auto& slot = encrypt ? s.encrypt : s.decrypt;
  if (!slot) return CKR_OPERATION_NOT_INITIALIZED;
  if (!outLen || (!in && inLen)) return CKR_ARGUMENTS_BAD;
  auto& op = static_cast<CipherOp&>(*slot);
  json* found = findObject(tx, s, op.key);
  if (!found) {
    slot.reset();
    return CKR_KEY_HANDLE_INVALID;
  }
  // The key is copied before the crypto call and used from that copy.
  json key = *found;
  Bytes data(in, in + inLen);
  if (op.mech == CKM_GOST28147) {
    // CFB keeps the length: the answer to a length query needs no key work.
    if (!out) {
      *outLen = inLen;
      return CKR_OK;
    }
    if (*outLen < inLen) {
      *outLen = inLen;
      return CKR_BUFFER_TOO_SMALL;
    }
    Bytes iv = op.iv;
    // From here on the GOST operation ends whatever the outcome, including a crypto failure.
    slot.reset();
    Bytes result = crypto([&] {
      return encrypt ? cr::gost89EncryptCfb(sboxOf(key), keyValue(key), iv, data)
                     : cr::gost89DecryptCfb(sboxOf(key), keyValue(key), iv, data);
    });
    deliver(result, out, outLen);
    return CKR_OK;
  }
  Bytes result;
  try {
    // RSA decryption runs on every call, length queries included, because the plaintext length is
    // known only afterwards. A crypto failure ends the operation before it is rethrown.
    result = crypto([&] { return cr::rsaDecryptPkcs1(keyValue(key), in, inLen); });
  } catch (const Fail&) {
    slot.reset();
    throw;
  }
  // A length query keeps the operation. A buffer that is too small throws from deliver and keeps
  // it as well. Only a delivered result ends it.
  if (!deliver(result, out, outLen)) return CKR_OK;
  slot.reset();
  return CKR_OK;
}

}  // namespace

CK_RV EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CallInfo info = keyInitCall("C_EncryptInit", hSession, pMechanism, hKey);
  return guarded(info, [&](Tx& tx) { return cipherInit(tx, session(tx, hSession), pMechanism, hKey, true); });
}

CK_RV Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
              CK_ULONG_PTR pulEncryptedDataLen) {
  CallInfo info = outputCall("C_Encrypt", hSession, pEncryptedData, pulEncryptedDataLen);
  return guarded(info, [&](Tx& tx) {
    return cipher(tx, session(tx, hSession), pData, ulDataLen, pEncryptedData, pulEncryptedDataLen, true);
  });
}

CK_RV DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CallInfo info = keyInitCall("C_DecryptInit", hSession, pMechanism, hKey);
  return guarded(info, [&](Tx& tx) { return cipherInit(tx, session(tx, hSession), pMechanism, hKey, false); });
}

CK_RV Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
              CK_ULONG_PTR pulDataLen) {
  CallInfo info = outputCall("C_Decrypt", hSession, pData, pulDataLen);
  return guarded(info, [&](Tx& tx) {
    return cipher(tx, session(tx, hSession), pEncryptedData, ulEncryptedDataLen, pData, pulDataLen, false);
  });
}

void randomFill(std::uint8_t* out, size_t len) {
  // Failures of the random generator become Fail with the crypto library's return value, as with
  // every other call that goes through crypto.
  crypto([&] { cr::randomBytes(out, len); });
}

}  // namespace qxemu::mod
