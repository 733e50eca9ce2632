// Hashes 64 MiB with GOST R 34.11-2012-256 through the engine's software path,
// through gost-engine's own engine and, when a token module is given, through
// the engine's token path on the emulated token, alternating round by round.
// Prints each round's throughput ratio to gost-engine as min / median / max
// (the software path must stay within 5%).
//
// Usage: bench_engine_hash [token-module-path]
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "../common/Ratios.h"
#include "engine/qxgost.h"

namespace {

// Each round hashes 64 MiB in 64 KiB updates.
constexpr size_t kTotal = 64u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr int kRounds = 7;

struct MdCtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Seconds for one 64 MiB digest, or a negative value on failure.
double hashOnce(ENGINE *e, const EVP_MD *md, const std::vector<unsigned char> &data,
                unsigned char *out) {
  // The clock starts before init, so context setup and final are timed too; min clips the last
  // chunk, so any size works. e picks which engine serves md; any EVP failure gives -1.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  auto start = std::chrono::steady_clock::now();
  if (!EVP_DigestInit_ex(ctx.get(), md, e)) return -1;
  for (size_t at = 0; at < data.size(); at += kChunk)
    if (!EVP_DigestUpdate(ctx.get(), data.data() + at, std::min(kChunk, data.size() - at)))
      return -1;
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), out, &len)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 64 MiB over the seconds: 0.5 s gives 128 MiB/s.
double mibPerSecond(double seconds) { return (kTotal / double(1u << 20)) / seconds; }

// A session on the emulated token in slot 0, pointed at by the engine.
class TokenPath {
 public:
  // Takes the first of up to 16 slots with a token present and opens a read-write session there;
  // any failure leaves m_p11 null, so ok() is false and the destructor does nothing.
  TokenPath(const char *modulePath, ENGINE *qx) : m_qx(qx) {
    void *module = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    auto getList =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(module, "C_GetFunctionList"));
    CK_SLOT_ID slots[16];
    CK_ULONG slotCount = 16;
    if (getList == nullptr || getList(&m_p11) != CKR_OK || m_p11->C_Initialize(nullptr) != CKR_OK ||
        m_p11->C_GetSlotList(CK_TRUE, slots, &slotCount) != CKR_OK || slotCount == 0 ||
        m_p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &m_session) != CKR_OK) {
      m_p11 = nullptr;
      return;
    }
    auto *record = static_cast<QX_GE_SESSION_DATA *>(OPENSSL_malloc(sizeof(QX_GE_SESSION_DATA)));
    record->functions = m_p11;
    record->session = m_session;
    // Hands the function list and session to the engine through its set-session control.
    ENGINE_ctrl_cmd(qx, QX_GE_CMD_SET_SESSION_NAME, 0, record, nullptr, 0);
  }
  ~TokenPath() {
    if (m_p11 == nullptr) return;
    // The engine's hash type and session are cleared before the session is closed and the library
    // finalized, the reverse of the constructor.
    ENGINE_ctrl_cmd(m_qx, QX_GE_CMD_SET_HASH_TYPE_NAME, 0, nullptr, nullptr, 0);
    ENGINE_ctrl_cmd(m_qx, QX_GE_CMD_SET_SESSION_NAME, 0, nullptr, nullptr, 0);
    m_p11->C_CloseSession(m_session);
    m_p11->C_Finalize(nullptr);
  }
  bool ok() const { return m_p11 != nullptr; }
  double hash(const std::vector<unsigned char> &data, unsigned char *out) {
    // Hash type 1 is set only around this digest and put back to 0, so the software rounds through
    // the same engine run with type 0.
    ENGINE_ctrl_cmd(m_qx, QX_GE_CMD_SET_HASH_TYPE_NAME, 1, nullptr, nullptr, 0);
    const double t = hashOnce(m_qx, EVP_get_digestbynid(NID_id_GostR3411_2012_256), data, out);
    ENGINE_ctrl_cmd(m_qx, QX_GE_CMD_SET_HASH_TYPE_NAME, 0, nullptr, nullptr, 0);
    return t;
  }

 private:
  ENGINE *m_qx;
  CK_FUNCTION_LIST_PTR m_p11 = nullptr;
  CK_SESSION_HANDLE m_session = 0;
};

}  // namespace

int main(int argc, char **argv) {
  // Fills the buffer with xorshift32 output from a fixed seed, so every path hashes the same bytes
  // on every run.
  std::vector<unsigned char> data(kTotal);
  uint32_t x = 2463534242u;
  for (auto &b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }

  qx_ge_init();
  ENGINE *qx = ENGINE_by_id(QX_GE_ENGINE_ID);
  ENGINE *gost = ENGINE_by_id("gost");
  if (qx == nullptr || gost == nullptr || !ENGINE_init(gost)) {
    std::printf("cannot start the engines\n");
    return 1;
  }
  const EVP_MD *ours = ENGINE_get_digest(qx, NID_id_GostR3411_2012_256);
  const EVP_MD *theirs = ENGINE_get_digest(gost, NID_id_GostR3411_2012_256);

  // The command-line module wins, then the build-time one; with neither there is no token path.
  const char *module = argc > 1 ? argv[1] : nullptr;
#ifdef KESTRION_TOKEN_MODULE
  if (module == nullptr) module = KESTRION_TOKEN_MODULE;
#endif
  std::unique_ptr<TokenPath> token;
  if (module != nullptr) {
    token.reset(new TokenPath(module, qx));
    if (!token->ok()) {
      std::printf("token path: no token session over %s\n", module);
      token.reset();
    }
  } else {
    std::printf("token path: no token module given\n");
  }

  bench::Ratios software, tokenRatios;
  // Best seconds per path; 1e9 lets the first round replace it.
  double best[3] = {1e9, 1e9, 1e9};
  unsigned char d1[EVP_MAX_MD_SIZE], d2[EVP_MAX_MD_SIZE], d3[EVP_MAX_MD_SIZE];
  for (int round = 0; round < kRounds; ++round) {
    // Rotate the order so no side profits from a warm cache.
    double t[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      // Round 0 runs ours, gost-engine, token; round 1 gost-engine, token, ours; round 2 token,
      // ours, gost-engine.
      switch ((round + k) % 3) {
        case 0: t[0] = hashOnce(qx, ours, data, d1); break;
        case 1: t[1] = hashOnce(gost, theirs, data, d2); break;
        case 2:
          if (token) t[2] = token->hash(data, d3);
          break;
      }
    }
    // Without a token t[2] stays 0 and passes this check.
    if (t[0] < 0 || t[1] < 0 || t[2] < 0) {
      std::printf("hashing failed\n");
      return 1;
    }
    for (int k = 0; k < 3; ++k) best[k] = std::min(best[k], t[k]);
    // gost-engine time over ours equals our throughput over theirs: 1.00 s against 1.04 s gives
    // 0.96.
    software.add(t[1] / t[0]);
    if (token) tokenRatios.add(t[1] / t[2]);
  }
  // Only the last round's digests are compared, over the 32 bytes of a 256-bit digest.
  if (!std::equal(d1, d1 + 32, d2) || (token && !std::equal(d1, d1 + 32, d3))) {
    std::printf("digests differ\n");
    return 1;
  }
  std::printf("GOST R 34.11-2012-256 over 64 MiB, %d alternating rounds\n", kRounds);
  std::printf("best: qxgost software %.1f MiB/s, gost-engine %.1f MiB/s", mibPerSecond(best[0]),
              mibPerSecond(best[1]));
  if (token) std::printf(", token path %.1f MiB/s", mibPerSecond(best[2]));
  std::printf("\nthroughput ratio to gost-engine (min / median / max):\n");
  software.print("qxgost software path / gost-engine");
  tokenRatios.print("token path (emulated) / gost-engine");
  const double ratio = software.median();
  // The budget is a median of at least 1/1.05, about 0.952: 0.96 is within it.
  std::printf("software path %s the 5%% budget\n", ratio >= 1 / 1.05 ? "within" : "OVER");
  int rc = ratio >= 1 / 1.05 ? 0 : 2;
  // The token path is dropped first, so its destructor's engine controls run while the engine
  // still exists.
  token.reset();
  ENGINE_finish(gost);
  ENGINE_free(gost);
  ENGINE_free(qx);
  return rc;
}
