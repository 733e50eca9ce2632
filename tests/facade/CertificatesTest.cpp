// Certificate operations on a token, the field parser and the system store.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <stdexcept>

#include "CertFactory.h"
#include "FacadeTestSupport.h"
#include "core/Certificate.h"
#include "core/PrivateKey.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;
const unsigned long kId = 0;

void expectSameFields(const CertFields& a, const CertFields& b) {
  EXPECT_EQ(a.issuer, b.issuer);
  EXPECT_EQ(a.subject, b.subject);
  EXPECT_EQ(a.serialNumber, b.serialNumber);
  EXPECT_EQ(a.validNotBefore, b.validNotBefore);
  EXPECT_EQ(a.validNotAfter, b.validNotAfter);
  EXPECT_EQ(a.extensions, b.extensions);
  EXPECT_EQ(a.text, b.text);
}

// The extensions the parser found, by the names the page reads them under.
std::vector<std::string> present(const CertExtensions& extensions) {
  std::vector<std::string> result;
  if (!extensions.certificatePolicies.empty()) result.push_back("certificatePolicies");
  if (!extensions.extKeyUsage.empty()) result.push_back("extKeyUsage");
  if (extensions.keyUsage) result.push_back("keyUsage");
  if (!extensions.subjectSignTool.empty()) result.push_back("subjectSignTool");
  return result;
}

class FacadeCertificates : public FacadeTest {
 protected:
  // A user certificate for a new RSA key pair on the token; a logged-in page.
  std::string userCertificate(KestrionCore& page, std::string* keyId) {
    *keyId = page.generateKeyPair(kId, boost::none, "", {}, D::PUBLIC_KEY_ALGORITHM_RSA, 1024, {});
    PkeyPtr publicKey;
    {
      std::lock_guard<CryptoBase> held(crypto());
      publicKey = publicCopy(crypto().device(kId, true)->key(*keyId)->getEvpPkey());
    }
    CertSpec spec;
    spec.extensions = {{"keyUsage", "digitalSignature,nonRepudiation"}};
    return makeCertificate(spec, publicKey.get(), m_issuer.get());
  }

  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
  PkeyPtr m_issuer = makeRsaKey();
};

TEST_F(FacadeCertificates, TokenCertificateLifecycle) {
  KestrionCore& a = page();
  KestrionCore& b = page();
  a.login(kId, kPin);
  std::string keyId;
  const std::string user = userCertificate(a, &keyId);
  CertSpec caSpec;
  caSpec.subject = {{"CN", "Test CA"}};
  caSpec.serial = 7;
  caSpec.extensions = {{"basicConstraints", "critical,CA:TRUE"},
                       {"keyUsage", "keyCertSign,cRLSign"}};
  const std::string ca = makeCertificate(caSpec, m_issuer.get(), m_issuer.get());

  const std::string userHandle = a.importCertificate(kId, user, 1);
  const std::string caHandle = a.importCertificate(kId, ca, 2);
  EXPECT_EQ(userHandle, Certificate(user, 0).handle());
  EXPECT_EQ(a.enumerateCertificates(kId, 1), std::vector<std::string>{userHandle});
  EXPECT_EQ(a.enumerateCertificates(kId, 2), std::vector<std::string>{caHandle});
  EXPECT_EQ(a.getKeyByCertificate(kId, userHandle), keyId);
  EXPECT_NE(errorOf([&] { a.getKeyByCertificate(kId, caHandle); }), 0u);

  EXPECT_EQ(errorOf([&] { a.importCertificate(kId, user, 1); }), QX_PC_CERTIFICATE_EXISTS);
  const std::string stranger = makeCertificate(CertSpec(), makeRsaKey().get(), m_issuer.get());
  EXPECT_EQ(errorOf([&] { a.importCertificate(kId, stranger, 1); }), QX_PC_KEY_NOT_FOUND);
  EXPECT_NE(errorOf([&] { a.importCertificate(kId, stranger, 4); }), 0u);

  // Reading needs no login (B has no mark, and its lookups log the token out).
  const std::string pem = b.getCertificate(kId, userHandle);
  EXPECT_EQ(Certificate(pem, 0).handle(), userHandle);
  EXPECT_EQ(
      (b.getCertificateInfo<KestrionCore::CERT_INFO_SERIAL_NUMBER, std::string>(kId, userHandle)),
      "01:02:AB");
  expectSameFields(b.parseCertificate(kId, userHandle), b.parseCertificateFromString(user));
  EXPECT_TRUE(b.enumerateCertificates(kId, 3).empty());
  // Changing them does.
  EXPECT_EQ(errorOf([&] { b.importCertificate(kId, stranger, 3); }), QX_PC_USER_NOT_LOGGED_IN);
  EXPECT_EQ(errorOf([&] { b.deleteCertificate(kId, caHandle); }), QX_PC_USER_NOT_LOGGED_IN);

  a.deleteCertificate(kId, caHandle);
  EXPECT_TRUE(a.enumerateCertificates(kId, 2).empty());
  EXPECT_EQ(errorOf([&] { a.deleteCertificate(kId, caHandle); }), QX_PC_CERTIFICATE_NOT_FOUND);
  EXPECT_EQ(errorOf([&] { a.getCertificate(kId, caHandle); }), QX_PC_CERTIFICATE_NOT_FOUND);
  EXPECT_EQ(errorOf([&] { a.getCertificate(kId, "not a handle"); }), QX_PC_BAD_PARAMS);
}

TEST_F(FacadeCertificates, FieldParser) {
  KestrionCore& a = page();
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extensions;
    std::vector<std::string> keyUsage;  // the names, when there is a "keyUsage" entry
    std::vector<std::string> entries;   // the keys of `extensions`, in order
  };
  const std::vector<Row> rows = {
      {"none", {}, {}, {}},
      {"signing",
       {{"keyUsage", "digitalSignature,nonRepudiation"}},
       {"digitalSignature", "nonRepudiation"},
       {"keyUsage"}},
      {"agreement",
       {{"keyUsage", "keyAgreement,decipherOnly"}},
       {"keyAgreement", "decipherOnly"},
       {"keyUsage"}},
      // Only a bit with no name (bit 9): still an entry, with no names.
      {"unnamed bit", {{"keyUsage", "DER:03:03:06:00:40"}}, {}, {"keyUsage"}},
      {"all four",
       {{"subjectSignTool", "Tool 2.0"},
        {"keyUsage", "keyEncipherment"},
        {"extendedKeyUsage", "clientAuth"},
        {"certificatePolicies", "1.2.643.100.113.1"}},
       {"keyEncipherment"},
       {"certificatePolicies", "extKeyUsage", "keyUsage", "subjectSignTool"}},
  };
  for (const Row& row : rows) {
    CertSpec spec;
    spec.extensions = row.extensions;
    const CertFields fields =
        a.parseCertificateFromString(makeCertificate(spec, m_issuer.get(), m_issuer.get()));
    EXPECT_EQ(present(fields.extensions), row.entries) << row.name;
    if (fields.extensions.keyUsage) {
      EXPECT_EQ(*fields.extensions.keyUsage, row.keyUsage) << row.name;
    }
  }

  CertSpec spec;
  spec.subject = {{"C", "RU"}, {"OU", "Первый"}, {"OU", "Second"}, {"CN", "Test"}};
  spec.extensions = {{"subjectSignTool", "Tool 2.0"}};
  const CertFields fields =
      a.parseCertificateFromString(makeCertificate(spec, m_issuer.get(), m_issuer.get()));
  const DnList subject = {
      {"countryName", "RU"},
      {"organizationalUnitName", "Первый"},
      {"organizationalUnitName", "Second"},
      {"commonName", "Test"},
  };
  EXPECT_EQ(fields.subject, subject);
  EXPECT_EQ(fields.issuer, (DnList{{"commonName", "Test CA"}}));
  EXPECT_EQ(fields.serialNumber, "01:02:AB");
  EXPECT_EQ(fields.validNotBefore, "2017-03-01T12:00:00Z");
  EXPECT_EQ(fields.validNotAfter, "2037-03-01T12:00:00Z");
  EXPECT_EQ(fields.extensions.subjectSignTool, "Tool 2.0");
  EXPECT_NE(fields.text.find("Test CA"), std::string::npos);

  EXPECT_NE(errorOf([&] { a.parseCertificateFromString("-----BEGIN CERTIFICATE-----\nAAAA\n"); }),
            0u);
}

TEST_F(FacadeCertificates, ImportRefusesWhatTheFieldParserRefuses) {
  KestrionCore& a = page();
  a.login(kId, kPin);
  std::string keyId;
  userCertificate(a, &keyId);
  PkeyPtr publicKey;
  {
    std::lock_guard<CryptoBase> held(crypto());
    publicKey = publicCopy(crypto().device(kId, true)->key(keyId)->getEvpPkey());
  }
  CertSpec spec;
  spec.rawTimes = true;
  spec.notBefore = "170301120000Z";
  spec.notAfter = "2612update05Z";
  const std::string user = makeCertificate(spec, publicKey.get(), m_issuer.get());
  const std::string parsed = messageOf([&] { a.parseCertificateFromString(user); });
  EXPECT_EQ(parsed, "Time in a form that cannot be read");
  for (unsigned long category : {0ul, 1ul, 2ul, 3ul}) {
    EXPECT_EQ(errorOf([&] { a.importCertificate(kId, user, category); }), 1u) << category;
    EXPECT_EQ(messageOf([&] { a.importCertificate(kId, user, category); }), parsed) << category;
    EXPECT_TRUE(a.enumerateCertificates(kId, category).empty()) << category;
  }
}

TEST(FacadeTimeText, UtcFormat) {
  using boost::posix_time::ptime;
  using boost::posix_time::time_from_string;
  const std::pair<const char*, const char*> rows[] = {
      {"2017-03-01 12:00:00", "2017-03-01T12:00:00Z"},
      {"1999-12-31 23:59:59.75", "1999-12-31T23:59:59Z"},
      {"2050-01-02 03:04:05", "2050-01-02T03:04:05Z"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(PosixTimeToUTCString(time_from_string(row.first)), row.second);
}

TEST_F(FacadeCertificates, SystemStoreIsEmpty) {
  KestrionCore& a = page();
  for (int type : {0, 1, 2}) EXPECT_TRUE(a.enumerateStoreCertificates(type).empty()) << type;
  for (int type : {3, -1})
    EXPECT_EQ(commentOf<BadParamsException>([&] { a.enumerateStoreCertificates(type); }),
              "Wrong system store type")
        << type;

  std::string handle;
  for (int i = 0; i < 20; ++i) handle += i == 0 ? "0f" : ":0f";
  EXPECT_EQ(errorOf([&] { a.getStoreCertificate(handle, 2); }), QX_PC_CERTIFICATE_NOT_FOUND);
  EXPECT_EQ(errorOf([&] { a.getStoreCertificate("0f:0f", 2); }), QX_PC_BAD_PARAMS);
  EXPECT_EQ(commentOf<BadParamsException>([&] { a.getStoreCertificate(handle, 3); }),
            "Wrong system store type");
}

}  // namespace
}  // namespace facadetest
