// Fixture of the tests that run against the emulated token: a private state
// with one token, the token library loaded over it, the user logged in, the
// engine started, and helpers that make token keys and certificates.
#ifndef KESTRION_TESTS_ENGINE_TOKEN_TEST_SUPPORT_H
#define KESTRION_TESTS_ENGINE_TOKEN_TEST_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "engine_test_support.h"
#include "qxtoken_fixture.h"
#include "testsupport/TokenKeys.h"
#include "tokenlib/tokenlib.h"
#include "tokenlib/tokenlib_crypto.h"

namespace enginetest {

using Openssl::X509Ptr;

// DER of the parameter sets and hash OIDs used for generated keys.
using testsupport::kHashOid2012_256;
using testsupport::kHashOid2012_512;
using testsupport::kParamsetCryptoProA;
using testsupport::kParamsetTc26_512A;

class TokenTest : public ::testing::Test {
 protected:
  explicit TokenTest(qxemu::Profile profile = qxemu::Profile::Sorna);
  ~TokenTest() override;

  PKCS11_SLOT *slot() { return slot_; }
  PKCS11_TOKEN *token() { return slot_->token; }
  // Points the engine at the slot's session (SET_SESSION) with a hash type.
  void useSlot(long hashType);

  // A new key pair on the token; returns its private key record.
  PKCS11_KEY *generateGost(int keyNid, const std::string &id, int flags = 0);
  PKCS11_KEY *generateRsa(unsigned bits, const std::string &id);
  // A certificate for the key's object, signed with itself (through the token).
  X509Ptr selfSigned(EVP_PKEY *key, int mdNid, const std::string &commonName);

  std::vector<qxemu::TraceRecord> trace(const std::string &function) const {
    return state_.trace(function);
  }

  qxemu::StateDir state_;
  qxemu::Token tokenState_;
  PKCS11_CTX *ctx_ = nullptr;
  PKCS11_SLOT *slots_ = nullptr;
  unsigned slotCount_ = 0;
  PKCS11_SLOT *slot_ = nullptr;
};

}  // namespace enginetest

#endif
