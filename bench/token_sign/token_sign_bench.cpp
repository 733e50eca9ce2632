// Prints GOST R 34.10-2012-256 signatures per second through the token's
// arithmetic, through the token module's C_Sign (when it signs) and through
// the stock gost engine's software signing, and the ratios to the engine.
//
//   bench_token_sign [seconds per run] [module path]
#include "token_crypto.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <qx/qxpkcs11ext.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tc = qxtoken::crypto;

namespace {

using Clock = std::chrono::steady_clock;
using Op = std::function<bool()>;

// One measured path: its operation and what the rounds add up to.
struct Path {
  explicit Path(const char* n) : name(n) {}
  const char* name;
  Op op;
  std::string why;  // why it is unavailable
  long count = 0;
  double seconds = 0;
  bool failed = false;
  double rate() const { return seconds > 0 ? count / seconds : 0; }
};

// Runs each path in turn for a slice of the time, round after round, so that
// a change in the machine's load touches every path alike.
void measure(std::vector<Path*>& paths, double seconds, int rounds) {
  // Up to 20 unmeasured calls per path come first, so set-up done on a path's first signatures is
  // not timed. A failure here marks the path failed before any timing.
  for (Path* p : paths)
    for (int i = 0; i < 20 && p->op && !p->failed; ++i) p->failed = !p->op();  // warm-up
  // With the default 3 s and the 10 rounds main asks for, each slice is 0.3 s, and every path
  // still gets about 3 s in total over the rounds.
  const double slice = seconds / rounds;
  for (int r = 0; r < rounds; ++r) {
    for (Path* p : paths) {
      if (!p->op || p->failed) continue;
      const auto start = Clock::now();
      // The clock is read only after each batch of 8 calls, so a slice can overrun its end by up
      // to 8 signatures.
      const auto end = start + std::chrono::duration<double>(slice);
      auto now = start;
      long n = 0;
      while (now < end && !p->failed) {
        for (int i = 0; i < 8 && !p->failed; ++i, ++n) p->failed = !p->op();
        now = Clock::now();
      }
      p->count += n;
      // The seconds added are the measured time up to the last clock reading, not the planned
      // slice, so an overrunning batch is counted in both count and seconds.
      p->seconds += std::chrono::duration<double>(now - start).count();
    }
  }
}

// One fixed 32-byte digest that every path signs, so all three do the same work.
const std::vector<unsigned char> kDigest(32, 0x5A);
// Passed both to the arithmetic's parameter-set lookup and as the module's key attributes.
const unsigned char kParamSetA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const unsigned char kHash2012_256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};

// The token's arithmetic, called directly.
class Arithmetic {
 public:
  // ps_ is declared before kp_, so it is set first; kp_'s initializer dereferences it. One key
  // pair is made here and reused for every signature.
  Arithmetic()
      : ps_(tc::findGostParamSet(kParamSetA, sizeof kParamSetA)),
        kp_(tc::gostGenerateKeyPair(tc::GostAlg::R2012_256, *ps_)) {}
  Op op() {
    return [this] {
      // Success means a 64-byte signature, the r and s pair of the 256-bit scheme.
      return tc::gostSign(*ps_, kp_.privateKey, kDigest.data(), kDigest.size()).size() == 64;
    };
  }

 private:
  const tc::GostParamSet* ps_;
  tc::GostKeyPair kp_;
};

// The stock engine, loaded explicitly in this process, signing in software.
class Engine {
 public:
  // Writes into why only on failure. Then ok_ stays false, op() returns null, and main reports the
  // path as unavailable.
  explicit Engine(std::string& why) {
    e_ = ENGINE_by_id("gost");
    // As the openssl command does with -engine; the token's arithmetic never
    // looks the defaults up, so the paths stay apart.
    if (!e_ || !ENGINE_init(e_)) {
      why = "the gost engine does not load";
      return;
    }
    // Records that ENGINE_finish is owed in the destructor, apart from the ENGINE_free that e_
    // alone calls for.
    inited_ = true;
    EVP_PKEY_CTX* gen = nullptr;
    // Each step runs only if the one before succeeded. Any failure leaves ok_ false, and gen is
    // freed below either way.
    if (ENGINE_set_default(e_, ENGINE_METHOD_ALL) == 1 &&
        (gen = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, e_)) != nullptr &&
        EVP_PKEY_keygen_init(gen) == 1 && EVP_PKEY_CTX_ctrl_str(gen, "paramset", "A") > 0 &&
        EVP_PKEY_keygen(gen, &key_) == 1) {
      // The signing context is made and initialised once. Every measured call signs through it, so
      // per-call set-up is not timed.
      ctx_ = EVP_PKEY_CTX_new(key_, e_);
      if (ctx_ && EVP_PKEY_sign_init(ctx_) == 1) ok_ = true;
    }
    EVP_PKEY_CTX_free(gen);
    if (!ok_) {
      why = "the engine cannot sign";
      // Puts OpenSSL's error queue on stderr to show which step failed.
      ERR_print_errors_fp(stderr);
    }
  }
  // The context and key are freed before the engine that implements them is finished and freed.
  ~Engine() {
    EVP_PKEY_CTX_free(ctx_);
    EVP_PKEY_free(key_);
    if (inited_) ENGINE_finish(e_);
    if (e_) ENGINE_free(e_);
    ERR_clear_error();
  }
  Op op() {
    if (!ok_) return nullptr;
    return [this] {
      unsigned char sig[64];
      size_t len = sizeof sig;
      // len goes in as the buffer size and comes back as the signature length.
      return EVP_PKEY_sign(ctx_, sig, &len, kDigest.data(), kDigest.size()) == 1 && len == 64;
    };
  }

 private:
  ENGINE* e_ = nullptr;
  bool inited_ = false;
  bool ok_ = false;
  EVP_PKEY* key_ = nullptr;
  EVP_PKEY_CTX* ctx_ = nullptr;
};

// C_SignInit + C_Sign of the token module, on a session key pair made for
// the run with the factory user PIN (or QXBENCH_USER_PIN).
class Module {
 public:
  // why_ binds to the caller's string, so step() and the signing lambda report straight into it.
  // In main, the Path that owns it is declared before the Module and so outlives it.
  Module(const std::string& path, std::string& why) : why_(why) {
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) {
      why = "cannot load " + path;
      return;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
    // f_ is cleared, so the destructor makes no call into the module.
    if (!getList || getList(&f_) != CKR_OK) {
      why = "no function list";
      f_ = nullptr;
      return;
    }
    // Accepts an already-initialised library, so a module initialised earlier in this process
    // still gives a session.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = f_->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      step("C_Initialize", rv);
      f_ = nullptr;
      return;
    }
    if (!step("C_OpenSession",
              f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_)))
      return;
    // Set only once a session exists, so the destructor closes only an opened session.
    open_ = true;
    const char* pin = std::getenv("QXBENCH_USER_PIN");
    // QXBENCH_USER_PIN overrides the factory user PIN; an already logged-in user counts as
    // success.
    std::string userPin = pin ? pin : "50836294";
    rv = f_->C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(userPin.data()),
                     userPin.size());
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    if (!step("C_Login", rv)) return;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_KEY_TYPE kt = CKK_GOSTR3410;
    // CKA_TOKEN false makes both keys session objects. The counts 5 and 6 given to
    // C_GenerateKeyPair must match these two arrays.
    CK_ATTRIBUTE pubT[] = {
        {CKA_KEY_TYPE, &kt, sizeof kt},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(kParamSetA), sizeof kParamSetA},
        {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(kHash2012_256), sizeof kHash2012_256}};
    CK_ATTRIBUTE privT[] = {
        {CKA_KEY_TYPE, &kt, sizeof kt},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(kParamSetA), sizeof kParamSetA},
        {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(kHash2012_256), sizeof kHash2012_256}};
    CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    // True only when generation succeeded; it gates op() and the destruction of both keys.
    keys_ = step("C_GenerateKeyPair",
                 f_->C_GenerateKeyPair(s_, &gen, pubT, 5, privT, 6, &pub_, &priv_));
  }
  ~Module() {
    if (keys_) {
      f_->C_DestroyObject(s_, priv_);
      f_->C_DestroyObject(s_, pub_);
    }
    if (open_) f_->C_CloseSession(s_);
    if (f_) f_->C_Finalize(nullptr);
  }
  Op op() {
    if (!keys_) return nullptr;
    return [this] {
      // C_Sign ends the signing operation, so every call starts with C_SignInit, and the measured
      // rate includes both calls.
      CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
      unsigned char sig[64];
      CK_ULONG len = sizeof sig;
      CK_RV r = f_->C_SignInit(s_, &mech, priv_);
      if (r == CKR_OK)
        r = f_->C_Sign(s_, const_cast<unsigned char*>(kDigest.data()), kDigest.size(), sig, &len);
      if (r == CKR_OK && len == 64) return true;
      // The failing code goes into why, and measure stops the path for the rest of the run.
      step("C_SignInit/C_Sign", r);
      return false;
    };
  }

 private:
  // Turns a failure into text such as "C_Login returned 0xA0" for the report line; CKR_OK passes
  // through as true.
  bool step(const char* name, CK_RV rv) {
    if (rv == CKR_OK) return true;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s returned 0x%lX", name, static_cast<unsigned long>(rv));
    why_ = buf;
    return false;
  }

  std::string& why_;
  void* lib_ = nullptr;  // never closed: the module stays mapped
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_SESSION_HANDLE s_ = 0;
  CK_OBJECT_HANDLE pub_ = 0, priv_ = 0;
  bool open_ = false, keys_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 3 seconds per path; the second argument, or else the QXBENCH_MODULE build setting,
  // names the module.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::string modulePath = argc > 2 ? argv[2] : "";
#ifdef QXBENCH_MODULE
  if (modulePath.empty()) modulePath = QXBENCH_MODULE;
#endif

  // The Paths are declared before the objects whose operations capture this, so those objects are
  // destroyed first and the Paths outlive them.
  Path engine("gost engine, software"), arith("token arithmetic"), module("token module C_Sign");
  Engine e(engine.why);
  engine.op = e.op();
  Arithmetic a;
  arith.op = a.op();
  std::unique_ptr<Module> m;
  // With no module path, the module path is reported as unavailable with "not built".
  if (modulePath.empty()) {
    module.why = "not built";
  } else {
    m = std::make_unique<Module>(modulePath, module.why);
    module.op = m->op();
  }

  std::vector<Path*> paths{&engine, &arith, &module};
  measure(paths, seconds, 10);

  std::printf("GOST R 34.10-2012-256 signatures per second (parameter set A, %.1f s per path)\n",
              seconds);
  for (Path* p : paths) {
    if (!p->op || p->failed) {
      std::printf("  %-24s: unavailable (%s)\n", p->name, p->why.c_str());
      continue;
    }
    std::printf("  %-24s: %10.1f /s", p->name, p->rate());
    // Only the non-engine paths get a ratio, and only when the engine itself was measured.
    if (p != &engine && engine.op && !engine.failed)
      std::printf("   ratio to engine %.2f", p->rate() / engine.rate());
    std::printf("\n");
  }
  return 0;
}
