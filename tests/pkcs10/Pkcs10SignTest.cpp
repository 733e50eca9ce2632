// Signed requests with software RSA and GOST keys (GOST through the system's
// engine), checked by the openssl command in a separate process.
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "Pkcs10TestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Pkcs10Request.h"

using namespace pkcs10test;

namespace {

// The armour lines include their trailing newline. sizeof also counts the terminating zero, hence
// sizeof kEnd - 1 below.
const char kBegin[] = "-----BEGIN CERTIFICATE REQUEST-----\n";
const char kEnd[] = "-----END CERTIFICATE REQUEST-----\n";

// Each case pairs a key with the digest to sign with and the signature algorithm NID that the
// parsed request must report.
struct KeyCase {
  const char* name;
  int keyNid;  // 0: RSA
  // Passed to gost-engine's "paramset" control when a GOST key is generated; null for RSA.
  const char* paramset;
  int digestNid;
  int signatureNid;
};

const KeyCase kKeys[] = {
    {"RSA/SHA-256", 0, nullptr, NID_sha256, NID_sha256WithRSAEncryption},
    {"RSA/SHA-1", 0, nullptr, NID_sha1, NID_sha1WithRSAEncryption},
    {"GOST 2001", NID_id_GostR3410_2001, "A", NID_id_GostR3411_94,
     NID_id_GostR3411_94_with_GostR3410_2001},
    {"GOST 2012-256", NID_id_GostR3410_2012_256, "A", NID_id_GostR3411_2012_256,
     NID_id_tc26_signwithdigest_gost3410_2012_256},
    {"GOST 2012-512", NID_id_GostR3410_2012_512, "A", NID_id_GostR3411_2012_512,
     NID_id_tc26_signwithdigest_gost3410_2012_512},
};

// gtest finds PrintTo by argument-dependent lookup, so a failure message shows the case name
// instead of raw bytes.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class Pkcs10Sign : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override { ERR_clear_error(); }
};

// The request is checked in two ways: in this process (armour lines, version, signature algorithm,
// public key equal to the signing key) and in a separate openssl process.
TEST_P(Pkcs10Sign, RequestVerifiesInAnotherProcess) {
  const KeyCase& c = GetParam();
  auto key = std::make_shared<SoftKey>(c.keyNid == 0 ? rsaKey() : gostKey(c.keyNid, c.paramset));
  Pkcs10Request builder(nullptr);
  builder.addSubjectEntry("CN", "Петров Пётр");
  builder.addSubjectEntry("SNILS", "12345678901");
  builder.addKeyUsage({"digitalSignature", "nonRepudiation"}, true);
  builder.addExtKeyUsage({"clientAuth", "KC1"}, false);
  builder.sign(key, c.digestNid);
  const std::string pem = builder.encode(Pkcs10RequestBase::PEM);

  ASSERT_EQ(pem.rfind(kBegin, 0), 0u) << pem;
  // Guards the substr below, which would underflow if the text were shorter than the end line.
  ASSERT_GE(pem.size(), sizeof kEnd);
  EXPECT_EQ(pem.substr(pem.size() - (sizeof kEnd - 1)), kEnd);
  const RequestPtr request = parsePem(pem);
  ASSERT_TRUE(request);
  // Version 0 is the only version defined for PKCS#10 requests (v1).
  EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), c.signatureNid);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), key->getEvpPkey()), 1);

  // gost-engine is loaded in the child process only for GOST keys.
  const testsupport::ToolRun verified = opensslVerify(pem, c.keyNid != 0);
  EXPECT_TRUE(testsupport::succeeded(verified));
  // Success is judged by "verify OK" on the error stream, not by the exit status alone.
  EXPECT_NE(verified.errors.find("verify OK"), std::string::npos) << verified.errors;
}

// gtest test names allow only letters, digits and underscores, so every other character is
// dropped, e.g. "RSA/SHA-256" becomes "RSASHA256".
INSTANTIATE_TEST_SUITE_P(Keys, Pkcs10Sign, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// Every kind of item in one request: the openssl command must accept it all,
// and a changed byte must fail its check (the check is not a formality).
TEST(Pkcs10SignAll, FullRequestVerifiesAndATamperedOneDoesNot) {
  auto key = std::make_shared<SoftKey>(gostKey(NID_id_GostR3410_2012_256, "A"));
  Pkcs10Request builder(nullptr);
  builder.addSubjectEntry("C", "RU");
  // O and CN are at the system's upper limits, 1024 and 255 characters.
  builder.addSubjectEntry("O", std::string(1024, 'o'));
  builder.addSubjectEntry("CN", std::string(255, 'c'));
  builder.addSubjectEntry("emailAddress", "user@example.org");
  builder.addSubjectEntry("INN", "007700000001");
  builder.addSubjectEntry("OGRN", "1027700000001");
  builder.addSubjectEntry("kpFSS", "12345");
  builder.addKeyUsage({"digitalSignature", "keyEncipherment"}, true);
  builder.addExtKeyUsage({"emailProtection", "clientAuth", "1.2.643.3.7.8.1"}, false);
  builder.addCertificatePolicies({"KC1", "KC2"}, false);
  builder.setSubjectSignTool("СКЗИ \"Тест\"", false);
  builder.addCustomExtension("1.2.643.100.112", false, {0x30, 0x00});
  builder.addCustomAttribute("1.2.643.2.2.9.99", {{0x0c, 0x02, 'o', 'k'}});
  builder.addCustomAttribute("1.2.840.113549.1.9.7", {{0x0c, 0x04, 'p', 'a', 's', 's'}});
  builder.sign(key, NID_id_GostR3411_2012_256);
  const std::string pem = builder.encode(Pkcs10RequestBase::PEM);

  const testsupport::ToolRun verified = opensslVerify(pem, true);
  EXPECT_TRUE(testsupport::succeeded(verified));
  EXPECT_NE(verified.errors.find("verify OK"), std::string::npos) << verified.errors;

  // Change one letter of the 255-character common name in the DER.
  const RequestPtr request = parsePem(pem);
  ASSERT_TRUE(request);
  unsigned char* der = nullptr;
  const int length = i2d_X509_REQ(request.get(), &der);
  ASSERT_GT(length, 0);
  std::string bytes(reinterpret_cast<char*>(der), length);
  OPENSSL_free(der);
  // Offset 100 lies inside the 255-character run, so the changed byte alters signed data without
  // changing the DER structure, and the request still parses.
  const size_t at = bytes.find(std::string(255, 'c'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'd';
  const unsigned char* next = reinterpret_cast<const unsigned char*>(bytes.data());
  // Parsed again so the PEM text written below carries the changed byte.
  const RequestPtr tampered(d2i_X509_REQ(nullptr, &next, static_cast<long>(bytes.size())));
  ASSERT_TRUE(tampered);
  Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_X509_REQ(bio.get(), tampered.get()), 1);
  char* data = nullptr;
  // BIO_get_mem_data gives a pointer and length into the BIO's memory, which is not
  // zero-terminated, so the string is built with the explicit length.
  const long pemLength = BIO_get_mem_data(bio.get(), &data);
  const testsupport::ToolRun refused = opensslVerify(std::string(data, pemLength), true);
  // The command's exit status does not tell a failed check.
  EXPECT_EQ(refused.errors.find("verify OK"), std::string::npos) << refused.errors;
  // The refusal is recognised by "verify failure" on the error stream.
  EXPECT_NE(refused.errors.find("verify failure"), std::string::npos) << refused.errors;
}

}  // namespace
