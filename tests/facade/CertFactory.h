// Certificates made in the test process with a software RSA issuer.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/OpensslPtr.h"

namespace facadetest {

using Openssl::PkeyPtr;

PkeyPtr makeRsaKey(int bits = 1024);
// A software copy of a key's public half.
PkeyPtr publicCopy(EVP_PKEY* key);

struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "Test"}};
  std::string notBefore = "20170301120000Z";
  std::string notAfter = "20370301120000Z";
  // The two times stored as given, unchecked, as UTCTime.
  bool rawTimes = false;
  long serial = 0x0102ab;
  // (extension name, configuration text), e.g. ("keyUsage", "digitalSignature").
  std::vector<std::pair<std::string, std::string>> extensions;
};

// PEM text of a certificate for `subjectKey`, issued by `issuerKey` under the
// issuer name CN=Test CA.
std::string makeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, EVP_PKEY* issuerKey);

// PEM text of a CRL of CN=Test CA that revokes nothing, signed by `issuerKey`.
std::string makeCrl(EVP_PKEY* issuerKey);

}  // namespace facadetest
