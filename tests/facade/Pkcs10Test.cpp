// Certificate requests signed on the token, checked by the openssl command in
// a separate process.
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "FacadeTestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Hex.h"
#include "testsupport/StockTool.h"
#include "testsupport/TokenPublicKey.h"

namespace facadetest {
namespace {

using testsupport::StockTool;
using testsupport::succeeded;
using testsupport::ToolRun;

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;
const unsigned long kId = 0;

// Three DN entries, one in Cyrillic; the row test looks for them in the tool's UTF-8 output.
const DnList kSubject = {{"CN", "Иван Петров"}, {"O", "Test"}, {"INN", "007700000000"}};

class FacadePkcs10 : public FacadeTest {
 protected:
  // m_token is declared before m_page, so the token exists when page() makes the page, which this
  // constructor then logs in.
  FacadePkcs10() : m_page(page()) { m_page.login(kId, kPin); }

  std::string generate(D::PublicKeyAlgorithm algorithm, int size) {
    const boost::optional<std::string> paramSet = algorithm == D::PUBLIC_KEY_ALGORITHM_RSA
                                                      ? boost::none
                                                      : boost::make_optional<std::string>("A");
    return m_page.generateKeyPair(kId, paramSet, "", {}, algorithm, size, {});
  }

  // Makes a request with no sign tool, no custom extensions and no custom attributes; only the
  // subject and standard extensions vary.
  std::string request(const std::string& keyId, D::HashAlgorithm hash,
                      const DnList& subject = kSubject, const StandardExtensions& extensions = {}) {
    return m_page.createPkcs10(kId, keyId, subject, extensions, boost::none, hash, {}, {});
  }

  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
  KestrionCore& m_page;
  // Writes files and runs the openssl command in a separate process, optionally with the GOST
  // engine.
  const testsupport::StockTool m_tool;
};

TEST_F(FacadePkcs10, SignedOnTheTokenPerKeyType) {
  struct Row {
    D::PublicKeyAlgorithm algorithm;
    int size;
    D::HashAlgorithm hash;
    StockTool::Engine engine;
  };
  // Each key type is paired with the hash that matches it, and GOST keys are verified with the
  // GOST engine.
  const Row rows[] = {
      {D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, D::HASH_TYPE_GOST3411_94,
       StockTool::Engine::Gost},
      {D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, D::HASH_TYPE_GOST3411_12_256,
       StockTool::Engine::Gost},
      {D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024, D::HASH_TYPE_GOST3411_12_512,
       StockTool::Engine::Gost},
      {D::PUBLIC_KEY_ALGORITHM_RSA, 1024, D::HASH_TYPE_SHA256, StockTool::Engine::None},
  };
  StandardExtensions extensions;
  // The true flag makes Key Usage critical, which the output check for ": critical" relies on.
  extensions.keyUsage = {true, {"digitalSignature", "nonRepudiation"}};
  for (const Row& row : rows) {
    const std::string keyId = generate(row.algorithm, row.size);
    const std::string pem = request(keyId, row.hash, kSubject, extensions);
    // rfind with position 0 only matches at the start, so this checks the PEM header is a prefix.
    ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << pem;
    // The file name comes from the key id's first hex byte.
    const std::string name = keyId.substr(0, 2) + ".csr";
    m_tool.write(name, pem);
    const ToolRun verified =
        m_tool.run("req", "-verify -noout -text -nameopt utf8 -in " + name, row.engine);
    EXPECT_TRUE(succeeded(verified));
    // The tool reports "verify OK" on its error stream, not its output.
    EXPECT_NE(verified.errors.find("verify OK"), std::string::npos) << verified.errors;
    // The tool checks the signature with the request's own key: that key must
    // be the token's, as the token holds it.
    const Openssl::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const Openssl::RequestPtr parsed(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(parsed);
    // Parses the PEM again and checks that the request's public key is the token key with these id
    // bytes.
    EXPECT_TRUE(testsupport::holdsTokenKey(X509_REQ_get_X509_PUBKEY(parsed.get()), m_token,
                                           fromHex<qxemu::Bytes>(keyId)));
    EXPECT_NE(verified.output.find("Subject: CN=Иван Петров, O=Test, INN=007700000000"),
              std::string::npos)
        << verified.output;
    EXPECT_NE(verified.output.find("X509v3 Key Usage: critical"), std::string::npos)
        << verified.output;
    // An empty list adds no extension.
    EXPECT_EQ(verified.output.find("Extended Key Usage"), std::string::npos) << verified.output;
  }
}

// Checks the errors in the order createPkcs10 checks them: the login, then the key, then the
// subject, then whether the hash fits the key.
TEST_F(FacadePkcs10, FailuresInOrder) {
  const std::string gost = generate(D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512);
  const std::string rsa = generate(D::PUBLIC_KEY_ALGORITHM_RSA, 1024);

  // Login first, then the key, then the subject.
  KestrionCore& other = page();
  EXPECT_EQ(errorOf([&] {
              other.createPkcs10(kId, gost, {}, {}, boost::none, D::HASH_TYPE_GOST3411_12_256, {},
                                 {});
            }),
            QX_PC_USER_NOT_LOGGED_IN);
  // m_page keeps its mark: its next lookup logs in again.
  const unsigned unknownKey =
      errorOf([&] { request("01:02:03", D::HASH_TYPE_GOST3411_12_256, {}); });
  // Only requires an unknown key to fail with a named code other than QX_PC_BAD_PARAMS; the exact
  // code is left open.
  EXPECT_NE(unknownKey, 0u);
  EXPECT_NE(unknownKey, QX_PC_BAD_PARAMS);
  EXPECT_EQ(commentOf<BadParamsException>([&] { request(gost, D::HASH_TYPE_GOST3411_12_256, {}); }),
            "empty subject array");

  // Both a GOST 2012-256 key and an RSA key refuse the GOST 94 hash with the same comment.
  EXPECT_EQ(commentOf<BadParamsException>([&] { request(gost, D::HASH_TYPE_GOST3411_94); }),
            "Wrong hash algorithm");
  EXPECT_EQ(commentOf<BadParamsException>([&] { request(rsa, D::HASH_TYPE_GOST3411_94); }),
            "Wrong hash algorithm");
}

TEST_F(FacadePkcs10, AnAttributeOidWithAZeroByteIsRefusedNotCut) {
  const std::string keyId = generate(D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512);
  const CustomAttributesMap attributes = {{std::string("1.2.3.77\0.1", 11), {{0x05, 0x00}}}};
  EXPECT_EQ(commentOf<BadParamsException>([&] {
              m_page.createPkcs10(kId, keyId, kSubject, {}, boost::none,
                                  D::HASH_TYPE_GOST3411_12_256, {}, attributes);
            }),
            "Attribute OID holds a zero byte");
  // Cut short, the text would have named a new object.
  EXPECT_EQ(OBJ_txt2nid("1.2.3.77"), NID_undef);
}

TEST_F(FacadePkcs10, SignToolAndCustomItems) {
  const std::string keyId = generate(D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512);
  // Each custom extension is given a criticality flag and its DER value bytes.
  const CustomExtensionsMap extensions = {{"1.2.3.5", {false, {0x05, 0x00}}},
                                          {"1.2.3.40", {true, {0x02, 0x01, 0x07}}}};
  const CustomAttributesMap attributes = {{"1.2.3.9", {{0x0c, 0x02, 'h', 'i'}}}};
  const std::string pem =
      m_page.createPkcs10(kId, keyId, kSubject, {}, SubjectSignTool(false, "Tool 2.0"),
                          D::HASH_TYPE_GOST3411_12_256, extensions, attributes);
  Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Openssl::RequestPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  // Returns a new stack that this test frees, with its extensions, at the end of the loop.
  STACK_OF(X509_EXTENSION)* found = X509_REQ_get_extensions(req.get());
  std::vector<std::string> oids;
  for (int i = 0; i < sk_X509_EXTENSION_num(found); ++i) {
    char text[64];
    // A final argument of 1 gives dotted numbers instead of names; 64 bytes is enough room for
    // these OIDs.
    OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(sk_X509_EXTENSION_value(found, i)), 1);
    oids.push_back(text);
  }
  sk_X509_EXTENSION_pop_free(found, X509_EXTENSION_free);
  // The sign tool first, then the custom extensions in the order of their OID texts.
  EXPECT_EQ(oids, (std::vector<std::string>{"1.2.643.100.111", "1.2.3.40", "1.2.3.5"}));
  // The 1 accepts only the numeric form. The lookup returns an index of 0 or more when the
  // attribute is present and -1 when it is not.
  Openssl::Asn1ObjectPtr attribute(OBJ_txt2obj("1.2.3.9", 1));
  EXPECT_GE(X509_REQ_get_attr_by_OBJ(req.get(), attribute.get(), -1), 0);

  m_tool.write("c.csr", pem);
  // The tool exits with 0 whether or not the signature holds.
  const ToolRun verified = m_tool.run("req", "-verify -noout -in c.csr");
  EXPECT_TRUE(succeeded(verified));
  // Because the exit code proves nothing about the signature, the "verify OK" text carries the
  // real check.
  EXPECT_NE(verified.errors.find("verify OK"), std::string::npos) << verified.errors;
}

}  // namespace
}  // namespace facadetest
