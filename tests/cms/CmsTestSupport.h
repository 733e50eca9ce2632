// Fixture of the CMS tests: one emulated token in slot 0, the device manager
// over it, a facade logged in to it, a software CA and signer certificates
// for key pairs made on the token on demand.
#pragma once

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/OpensslPtr.h"
#include "core/Crypto.h"
#include "core/Exception.h"
#include "core/PinCache.h"
#include "core/PrivateKey.h"
#include "pki/KestrionCore.h"
#include "qxtoken_fixture.h"
#include "testsupport/Errors.h"
#include "testsupport/Options.h"
#include "testsupport/PinCaches.h"
#include "testsupport/TempDir.h"

namespace cmstest {

typedef std::vector<unsigned char> Bytes;

using Openssl::CmsPtr;
using Openssl::PkeyPtr;
using Openssl::X509Ptr;

// The facade with its internal signing step in reach.
class TestCore : public KestrionCore {
 public:
  using KestrionCore::cmsSign;
  using KestrionCore::KestrionCore;
};

using testsupport::commentOf;
using testsupport::errorOf;
using testsupport::NoPinCache;
using testsupport::on;
using TempFolder = testsupport::TempDir;

// A software certificate authority.
struct Authority {
  PkeyPtr key;
  X509Ptr cert;
  std::string pem;
};

// A key pair on the token with a certificate stored next to it.
struct Signer {
  std::string handle;
  std::string pem;
  X509Ptr cert;
};

enum class KeyKind { Gost2001, Gost2012_256, Gost2012_512, Rsa };

Bytes fromBase64Text(const std::string& text);
CmsPtr parse(const std::string& base64Text);
std::string digestHex(const std::string& data, const char* digestName);

class CmsTest : public ::testing::Test {
 protected:
  static constexpr unsigned long kDevice = 0;
  typedef KestrionCore::SignOptions SignOptions;
  typedef KestrionCore::VerifyOptions VerifyOptions;

  CmsTest();
  ~CmsTest() override;

  Crypto& crypto() { return *m_crypto; }
  // The hardware engine's hashing switch.
  bool hardwareHashOn();
  Pkcs11DeviceBase* device() { return m_crypto->device(kDevice, true); }

  // The main CA, made once per test; other() is an unrelated one.
  Authority& ca() { return m_ca; }
  // A root CA, or an intermediate one when `issuer` is given.
  Authority makeAuthority(const std::string& name, const Authority* issuer = nullptr,
                          long serial = 1);
  // A software key pair with a signer certificate by `issuer`, for messages that
  // OpenSSL alone makes.
  Authority makeSoftwareSigner(const Authority& issuer);
  // A signer on the token, made on first use (certificates by ca()).
  Signer& signer(KeyKind kind);
  // Another key pair on the token with a certificate of the given validity
  // (seconds from now) and serial, issued by `issuer`.
  Signer makeSigner(KeyKind kind, const Authority& issuer, long notBefore, long notAfter,
                    long serial);
  // A CRL of `issuer` revoking the given serials, as PEM, issued `age` seconds ago.
  std::string crl(const Authority& issuer, const std::vector<long>& revoked, long age = 600);

  std::string sign(const Signer& who, const std::string& data, const SignOptions& options = {},
                   const std::string& cms = std::string(),
                   KestrionCore::DataFormat format = KestrionCore::DATA_FORMAT_PLAIN,
                   const std::vector<std::string>& certificates = {},
                   const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hash = boost::none);
  bool verify(const std::string& cms, const std::string& data = std::string(),
              const VerifyOptions& options = {}, const std::vector<std::string>& cas = {},
              const std::vector<std::string>& certificates = {},
              const std::vector<std::string>& crls = {});

  // `openssl cms -verify` in a separate process with the stock gost engine:
  // true when it accepts the message (content, when given, as detached data).
  bool opensslVerifies(const std::string& cms, const std::optional<std::string>& content,
                       const std::vector<std::string>& trusted,
                       const std::vector<std::string>& certfile = {});

  Authority makeSoftwareKeyPair(const std::string& name, const Authority* issuer, long serial,
                                bool ca);

  qxemu::StateDir m_state;
  NoPinCache m_cache;
  TempFolder m_folder;
  std::unique_ptr<Crypto> m_crypto;
  std::unique_ptr<TestCore> m_core;
  Authority m_ca;
  std::map<KeyKind, Signer> m_signers;
  long m_nextSerial = 100;
};

}  // namespace cmstest
