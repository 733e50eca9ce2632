// Fixture of the envelope and raw-operation tests: one emulated token in
// slot 0, the device manager over it, a facade logged in to it, and helpers
// that make keys on the token and certificates for them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "core/Crypto.h"
#include "core/Exception.h"
#include "core/PinCache.h"
#include "core/PrivateKey.h"
#include "pki/KestrionCore.h"
#include "qxtoken_fixture.h"
#include "testsupport/Command.h"
#include "testsupport/Options.h"
#include "testsupport/PinCaches.h"
#include "testsupport/StockTool.h"
#include "testsupport/TempDir.h"

namespace cmsenctest {

using Bytes = std::vector<unsigned char>;

using Openssl::PkeyPtr;
using Openssl::X509Ptr;

// The facade with its key-level steps opened up.
class Core : public KestrionCore {
 public:
  using KestrionCore::derive;
  using KestrionCore::KestrionCore;
  using KestrionCore::signHash;
};

using testsupport::NoPinCache;
using testsupport::on;
using testsupport::softwareRecipient;
using testsupport::TempDir;

// What a call threw: the error code (0: nothing thrown) and the comment.
struct Failure {
  unsigned code = 0;
  std::string comment;
};
template <typename F>
Failure failureOf(F&& call) {
  Failure failure;
  try {
    call();
  } catch (const Exception& e) {
    failure.code = e.errorCode();
    if (const std::string* comment = boost::get_error_info<tag_comment>(e)) {
      failure.comment = *comment;
    }
  }
  return failure;
}

void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);
std::string hexOf(const Bytes& bytes);
// Hex text without the colons, as the openssl tool prints it.
std::string plainHex(std::string hex);
// The DER of an object identifier, to look for in an encoding.
Bytes oidDer(int nid);
bool contains(const Bytes& haystack, const Bytes& needle);

// What `openssl cms -decrypt` with the stock gost engine, in another process,
// opens the envelope (DER or BER) to with the software key `keyFile`; none
// when it refuses it.
boost::optional<std::string> stockOpened(const Bytes& envelope, const std::string& keyFile);

class CmsEncTest : public ::testing::Test {
 protected:
  static constexpr unsigned long kDevice = 0;

  CmsEncTest();
  ~CmsEncTest() override;

  Crypto& crypto() { return *m_crypto; }
  Core& core() { return *m_core; }
  // A key pair generated on the token; returns the key id as hex text.
  std::string generateGost(int keyNid, const std::string& id);
  std::string generateRsa(unsigned bits, const std::string& id);
  // The device's key object (valid until the next change of the token's keys).
  std::shared_ptr<PrivateKeyBase> key(const std::string& hexId);
  // A certificate for the public key, issued by a software CA, as PEM text.
  std::string certificateFor(EVP_PKEY* publicKey, const std::string& commonName);
  // The public half of a token key as a software key.
  PkeyPtr publicKeyOf(const std::string& hexId);

  qxemu::StateDir m_state;
  qxemu::Token m_token;

 private:
  NoPinCache m_cache;
  TempDir m_folder;
  std::unique_ptr<Crypto> m_crypto;
  std::unique_ptr<Core> m_core;
  PkeyPtr m_ca;
};

}  // namespace cmsenctest
