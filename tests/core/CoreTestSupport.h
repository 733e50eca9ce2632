// Helpers shared by the core tests: OpenSSL objects and certificates made in
// process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"

using Openssl::PkeyPtr;
using Openssl::X509Ptr;

namespace coretest {

PkeyPtr makeRsaKey();

// A self-signed RSA certificate made in process; the times are ASN.1 time
// texts ("YYMMDDHHMMSSZ" as UTCTime, 15 characters as GeneralizedTime).
X509Ptr makeRsaCertificate(const std::string& notBefore = "20200101000000Z",
                           const std::string& notAfter = "20300101000000Z");

std::vector<unsigned char> der(const X509* certificate);

}  // namespace coretest
