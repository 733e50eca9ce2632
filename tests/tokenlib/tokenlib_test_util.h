// Shared set-up for the token library's tests: a private emulator state, a
// loaded context, the slots, and readers of OpenSSL's error queue.
#ifndef KESTRION_TESTS_TOKENLIB_TEST_UTIL_H
#define KESTRION_TESTS_TOKENLIB_TEST_UTIL_H

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/OpensslPtr.h"
#include "qxtoken_fixture.h"
#include "tokenlib/tokenlib_internal.h"

namespace tokenlib_test {

struct ErrEntry {
  int lib = 0;
  int reason = 0;
  std::string function;
};

// Takes every entry off the queue, earliest first.
inline std::vector<ErrEntry> drainErrors() {
  std::vector<ErrEntry> out;
  const char *func = nullptr;
  unsigned long e;
  while ((e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0)
    out.push_back({ERR_GET_LIB(e), ERR_GET_REASON(e), func != nullptr ? func : ""});
  return out;
}

// Checks that the queue holds exactly one entry of the token library with the
// given reason (and function text when given).
inline ::testing::AssertionResult onlyError(int reason, const char *function = nullptr) {
  const std::vector<ErrEntry> all = drainErrors();
  if (all.size() != 1)
    return ::testing::AssertionFailure()
           << all.size() << " entries on the queue" << (all.empty() ? "" : ", first reason ")
           << (all.empty() ? 0 : all[0].reason);
  if (all[0].lib != get_tokenlib_error_code())
    return ::testing::AssertionFailure() << "library " << all[0].lib;
  if (all[0].reason != reason)
    return ::testing::AssertionFailure() << "reason " << all[0].reason << ", expected " << reason;
  if (function != nullptr && all[0].function != function)
    return ::testing::AssertionFailure() << "function " << all[0].function;
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult noErrors() {
  const std::vector<ErrEntry> all = drainErrors();
  if (all.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << all.size() << " entries, first reason " << all[0].reason;
}

struct CtxDeleter {
  void operator()(PKCS11_CTX *ctx) const {
    if (ctx->privateData->moduleHandle != nullptr) PKCS11_CTX_unload(ctx);
    PKCS11_CTX_free(ctx);
  }
};
using CtxPtr = std::unique_ptr<PKCS11_CTX, CtxDeleter>;

// A state directory with tokens, and a context over the emulated module that
// is loaded on first use (after the test has set the state up).
class TokenLibTest : public ::testing::Test {
 protected:
  explicit TokenLibTest(unsigned slotCount = 4) : state_(slotCount) {}

  ~TokenLibTest() override {
    if (slots_ != nullptr) PKCS11_release_all_slots(ctx_.get(), slots_, slotCount_);
  }

  PKCS11_CTX *ctx() {
    if (!ctx_) {
      ctx_.reset(PKCS11_CTX_new());
      EXPECT_EQ(0, PKCS11_CTX_load(ctx_.get(), qxemu::modulePath().c_str()));
    }
    return ctx_.get();
  }

  // The slots as enumerated on first use.
  PKCS11_SLOT *slot(unsigned index) {
    if (slots_ == nullptr) {
      EXPECT_EQ(0, PKCS11_enumerate_slots(ctx(), &slots_, &slotCount_));
    }
    EXPECT_LT(index, slotCount_);
    return &slots_[index];
  }
  PKCS11_TOKEN *token(unsigned index) {
    PKCS11_TOKEN *t = slot(index)->token;
    EXPECT_NE(nullptr, t);
    return t;
  }

  // Drops the enumeration so the next slot() lists the slots again.
  void reenumerate() {
    if (slots_ != nullptr) PKCS11_release_all_slots(ctx_.get(), slots_, slotCount_);
    slots_ = nullptr;
    slotCount_ = 0;
  }

  qxemu::StateDir state_;
  CtxPtr ctx_;
  PKCS11_SLOT *slots_ = nullptr;
  unsigned slotCount_ = 0;
};

// A failure of one call of the named module function.
inline qxemu::Fault fault(const std::string &function, CK_RV rv) {
  qxemu::Fault f;
  f.function = function;
  f.rv = rv;
  return f;
}

// The token's object handles in creation order, read from its state dump.
inline std::vector<CK_OBJECT_HANDLE> handles(const qxemu::Token &token) {
  std::vector<CK_OBJECT_HANDLE> out;
  const nlohmann::json state = nlohmann::json::parse(token.dump());
  for (const nlohmann::json &o : state.at("objects"))
    out.push_back(o.at("handle").get<CK_OBJECT_HANDLE>());
  return out;
}

// One attribute read of a run: its call number counted from the run's first
// call (as Fault::atCallNumber counts) and the attribute's type.
struct AttributeRead {
  unsigned long call = 0;
  CK_ATTRIBUTE_TYPE type = 0;
};

// The attribute reads that `run` makes, from the module's call trace.
template <typename Run>
std::vector<AttributeRead> attributeReads(qxemu::StateDir &state, Run run) {
  state.enableTrace();
  state.clearTrace();
  run();
  const std::vector<qxemu::TraceRecord> calls = state.trace();
  state.disableTrace();
  std::vector<AttributeRead> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].function == "C_GetAttributeValue" && calls[i].attributes.size() == 1)
      out.push_back({static_cast<unsigned long>(i + 1), calls[i].attributes[0]});
  }
  return out;
}

using Openssl::X509Ptr;

// A small self-signed certificate with the given common name.
inline X509Ptr makeCert(const std::string &cn) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(cn.size()) + 1000);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

inline qxemu::Bytes der(X509 *cert) {
  unsigned char *out = nullptr;
  const int n = i2d_X509(cert, &out);
  qxemu::Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

inline std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

// A key object on the token: private ones are private; an empty id gives none.
inline qxemu::Attrs keyObject(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, const qxemu::Bytes &id) {
  qxemu::Attrs a = {{CKA_CLASS, qxemu::ulongValue(cls)},
                    {CKA_KEY_TYPE, qxemu::ulongValue(type)},
                    {CKA_TOKEN, qxemu::boolValue(true)},
                    {CKA_PRIVATE, qxemu::boolValue(cls == CKO_PRIVATE_KEY)}};
  if (!id.empty()) a[CKA_ID] = id;
  return a;
}

}  // namespace tokenlib_test

#endif  // KESTRION_TESTS_TOKENLIB_TEST_UTIL_H
