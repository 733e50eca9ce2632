/*
 * Starts the engine once per process and wraps the EVP calls the engine tests repeat: digesting,
 * signing, verifying, key generation and error peeking. engine() holds the engine in a
 * function-local static, and a global gtest environment calls it before any test runs.
 * tokenStyleKey builds a public-only EC key whose ex_data link points into the FakeToken session,
 * binds it to the engine, and registers the software key with the token. Token-side signatures
 * then verify against that software key.
 */
#include "engine_test_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

namespace enginetest {

namespace {

// Every test of these binaries runs with the engine started, as the system
// starts it before any GOST work.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { engine(); }
};
// Registered during static initialisation; gtest takes ownership of the environment object.
const ::testing::Environment *const kEngineEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

ENGINE *engine() {
  // The lambda runs once. If it throws, a later call runs it again, because a static whose
  // initialiser throws stays uninitialised.
  static ENGINE *e = [] {
    qx_ge_init();
    ENGINE *found = ENGINE_by_id(QX_GE_ENGINE_ID);
    if (found == nullptr) throw std::runtime_error("qxgost engine not available");
    return found;
  }();
  return e;
}

void setHashType(long type) {
  if (!ENGINE_ctrl_cmd(engine(), QX_GE_CMD_SET_HASH_TYPE_NAME, type, nullptr, nullptr, 0))
    throw std::runtime_error("SET_HASH_TYPE failed");
}

void setSession(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session) {
  QX_GE_SESSION_DATA *record = nullptr;
  // A null function list sends a null record, which clears the session data.
  if (functions != nullptr) {
    record = static_cast<QX_GE_SESSION_DATA *>(OPENSSL_malloc(sizeof(*record)));
    record->functions = functions;
    record->session = session;
  }
  if (!ENGINE_ctrl_cmd(engine(), QX_GE_CMD_SET_SESSION_NAME, 0, record, nullptr, 0))
    throw std::runtime_error("SET_SESSION failed");
}

std::string hex(const unsigned char *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // Writes the high nibble then the low one, so 0xA5 becomes "a5".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes digest(int nid, const Bytes &data) {
  engine();
  const EVP_MD *md = EVP_get_digestbynid(nid);
  if (md == nullptr) throw std::runtime_error("no digest");
  // Sized for the largest digest, then trimmed to the length EVP_Digest reports, for example 32
  // for GOST R 34.11-2012-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr))
    throw std::runtime_error("digest failed");
  out.resize(len);
  return out;
}

Bytes digestSign(EVP_PKEY *key, const EVP_MD *md, const Bytes &data) {
  DigestContextPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
    return {};
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) return {};
  sig.resize(len);
  return sig;
}

bool digestVerify(EVP_PKEY *key, const EVP_MD *md, const Bytes &data, const Bytes &sig) {
  DigestContextPtr ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

std::pair<int, int> firstError() {
  // ERR_peek_error reads the oldest entry without removing it.
  unsigned long e = ERR_peek_error();
  return {ERR_GET_LIB(e), ERR_GET_REASON(e)};
}

PkeyPtr generateKey(int nid, const char *paramset) {
  // Starts the engine first so the GOST key methods and the "paramset" control exist.
  engine();
  PkeyContextPtr ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0)
    throw std::runtime_error("GOST key generation failed");
  return PkeyPtr(key);
}

PkeyPtr tokenStyleKey(FakeToken &token, EVP_PKEY *soft, CK_OBJECT_HANDLE handle, bool needConfirm) {
  auto *softEc = static_cast<EC_KEY *>(EVP_PKEY_get0(soft));
  EC_KEY *ec = EC_KEY_new();
  EC_KEY_set_group(ec, EC_KEY_get0_group(softEc));
  EC_KEY_set_public_key(ec, EC_KEY_get0_public_key(softEc));
  // Zero-filled so every link field other than holder and key starts as zero.
  auto *link = static_cast<QX_GE_KEY_DATA *>(OPENSSL_zalloc(sizeof(QX_GE_KEY_DATA)));
  link->holder = qx_ge_p11_session_wrap(token.functions(), token.extFunctions(), 77);
  link->key = handle;
  EC_KEY_set_ex_data(ec, 0, link);
  PkeyPtr key(EVP_PKEY_new());
  // EVP_PKEY_assign takes ownership of ec on success.
  if (!EVP_PKEY_assign(key.get(), EVP_PKEY_base_id(soft), ec) || !qx_ge_bind_key(key.get()))
    throw std::runtime_error("assign failed");
  token.addSigningKey(handle, softEc, needConfirm);
  return key;
}

int digestNidFor(int keyNid) {
  switch (keyNid) {
    case NID_id_GostR3410_2001: return NID_id_GostR3411_94;
    case NID_id_GostR3410_2012_256: return NID_id_GostR3411_2012_256;
    // Every NID other than the two above maps to the 512-bit digest.
    default: return NID_id_GostR3411_2012_512;
  }
}

}  // namespace enginetest
