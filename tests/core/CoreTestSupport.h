// Helpers shared by the core tests: OpenSSL objects, temporary folders and
// certificates made by the openssl command in a separate process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "testsupport/TempDir.h"

using Openssl::PkeyPtr;
using Openssl::X509Ptr;

namespace coretest {

PkeyPtr makeRsaKey();

// A self-signed RSA certificate made in process; the times are ASN.1 time
// texts ("YYMMDDHHMMSSZ" as UTCTime, 15 characters as GeneralizedTime).
X509Ptr makeRsaCertificate(const std::string& notBefore = "20200101000000Z",
                           const std::string& notAfter = "20300101000000Z");

std::vector<unsigned char> der(const X509* certificate);

using testsupport::TempDir;

// Runs a shell command; its output goes to the log only. Exit status.
int run(const std::string& command);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

}  // namespace coretest
