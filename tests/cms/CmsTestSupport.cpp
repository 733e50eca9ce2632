/*
 * Builds the fixture the CMS tests share and the helpers they call. The constructor adds a token
 * to the emulated state and links the emulated module into a temporary folder. It then creates the
 * device manager over that folder and a facade logged in to device kDevice, and makes a software
 * root CA. Signers on the token are made lazily by signer() and kept per key kind; makeSigner
 * issues each one's certificate with a software authority through makeCertificate and stores it on
 * the token. sign and verify forward to the facade, while opensslVerifies runs the stock openssl
 * tool in its own process as an independent check.
 */
#include "CmsTestSupport.h"

#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <iostream>

#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Certificate.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"
#include "engine/qxgost.h"
#include "testsupport/EmulatedModule.h"
#include "testsupport/HexField.h"
#include "testsupport/Pem.h"
#include "testsupport/StockTool.h"

namespace cmstest {

Bytes fromBase64Text(const std::string& text) { return Base64::decode<Bytes>(text); }

// Yields a null CmsPtr when the decoded bytes are not a DER ContentInfo, since d2i_CMS_ContentInfo
// returns null on failure.
CmsPtr parse(const std::string& base64Text) {
  const Bytes der = fromBase64Text(base64Text);
  const unsigned char* in = der.data();
  return CmsPtr(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
}

// Returns an empty string when OpenSSL knows no digest by that name.
std::string digestHex(const std::string& data, const char* digestName) {
  const EVP_MD* md = EVP_get_digestbyname(digestName);
  if (md == nullptr) return std::string();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
  return testsupport::colonHex(out, length);
}

namespace {

// The context gets both issuer and subject so that extension values referring to either can be
// resolved. ASSERT_NE in a void function fails the test and returns early. X509_add_ext adds a
// copy, which is why the local extension is freed.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// With a null issuer the certificate is self-signed: the issuer name is the subject name, and
// extensions use the certificate itself as issuer. notBefore and notAfter are offsets in seconds
// from now. Returns null when signing fails.
X509Ptr makeCertificate(EVP_PKEY* subjectKey, const std::string& name, const Authority* issuer,
                        EVP_PKEY* signingKey, long notBefore, long notAfter, long serial, bool ca) {
  X509Ptr cert(X509_new());
  // Version values are zero-based, so 2 makes an X.509 v3 certificate, which the extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(),
                       issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : subject);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), subjectKey);
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert.get();
  if (ca) {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
  }
  // The digest follows the signing key's default, so a GOST issuer key signs with its matching
  // GOST hash.
  int digest = NID_undef;
  EVP_PKEY_get_default_digest_nid(signingKey, &digest);
  if (X509_sign(cert.get(), signingKey, EVP_get_digestbynid(digest)) <= 0) return nullptr;
  return cert;
}

}  // namespace

// Order matters here. The token must exist before the module is linked and devices are enumerated,
// and login needs the facade built over the enumerated manager. m_crypto keeps a pointer to
// m_cache, which the header declares earlier so it outlives m_crypto.
CmsTest::CmsTest() : m_state(2) {
  m_state.addToken(qxemu::Profile::Sorna, 0u);
  testsupport::linkEmulatedModule(m_folder);
  m_crypto = std::make_unique<Crypto>(TokenLibWrapper::instance(), &m_cache, m_folder.path());
  m_crypto->enumerateDevices();
  m_core = std::make_unique<TestCore>(m_crypto.get());
  m_core->login(kDevice, qxemu::kFactoryUserPin);
  m_ca = makeAuthority("Test CA");
}

// Releases signers and the CA first, then the facade before the manager it points into. Clearing
// the error queue keeps leftover entries from reaching the next test's ERR_peek_error checks.
CmsTest::~CmsTest() {
  m_signers.clear();
  m_ca = Authority();
  m_core.reset();
  m_crypto.reset();
  ERR_clear_error();
}

// value stays -1 if the engine did not answer the control command, which the expectation flags;
// any nonzero answer counts as on.
bool CmsTest::hardwareHashOn() {
  ENGINE* engine = ENGINE_by_id(QX_GE_ENGINE_ID);
  intptr_t value = -1;
  ENGINE_ctrl_cmd(engine, QX_GE_CMD_GET_HASH_TYPE_NAME, 0, &value, nullptr, 0);
  ENGINE_free(engine);
  EXPECT_NE(value, -1);
  return value != 0;
}

Authority CmsTest::makeAuthority(const std::string& name, const Authority* issuer, long serial) {
  return makeSoftwareKeyPair(name, issuer, serial, true);
}

Authority CmsTest::makeSoftwareSigner(const Authority& issuer) {
  return makeSoftwareKeyPair("Software signer", &issuer, m_nextSerial++, false);
}

// Generates a software GOST R 34.10-2012 256-bit key with paramset "A". On failure the test is
// marked failed but the call goes on, returning an Authority with null key and certificate. A root
// signs its own certificate. Validity runs from an hour ago to 86400 * 30 = 2,592,000 seconds
// ahead.
Authority CmsTest::makeSoftwareKeyPair(const std::string& name, const Authority* issuer,
                                       long serial, bool ca) {
  Authority authority;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr);
  EVP_PKEY* key = nullptr;
  if (context == nullptr || EVP_PKEY_keygen_init(context) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(context, "paramset", "A") <= 0 || EVP_PKEY_keygen(context, &key) <= 0) {
    ADD_FAILURE() << "no software GOST key: " << ERR_error_string(ERR_get_error(), nullptr);
  }
  EVP_PKEY_CTX_free(context);
  authority.key.reset(key);
  if (key == nullptr) return authority;
  authority.cert = makeCertificate(key, name, issuer, issuer != nullptr ? issuer->key.get() : key,
                                   -3600, 86400 * 30, serial, ca);
  if (authority.cert) authority.pem = testsupport::certificatePem(authority.cert.get());
  return authority;
}

// The key pair is generated on the token for the requested kind; RSA gets no paramset. The
// certificate over the token's public key is signed by the issuer's software key. The returned
// handle from importing that certificate is what sign() passes to the facade. The final
// ERR_clear_error drops entries these steps leave queued.
Signer CmsTest::makeSigner(KeyKind kind, const Authority& issuer, long notBefore, long notAfter,
                           long serial) {
  Signer result;
  Pkcs11DeviceBase* token = device();
  std::string id;
  switch (kind) {
    case KeyKind::Gost2001:
      id = token->generateKeyPair(std::string("A"), "", {},
                                  Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {});
      break;
    case KeyKind::Gost2012_256:
      id =
          token->generateKeyPair(std::string("A"), "", {},
                                 Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
      break;
    case KeyKind::Gost2012_512:
      id = token->generateKeyPair(std::string("A"), "", {},
                                  Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024,
                                  {});
      break;
    case KeyKind::Rsa:
      id = token->generateKeyPair(boost::none, "", {}, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA,
                                  1024, {});
      break;
  }
  EVP_PKEY* publicKey = token->key(id)->getEvpPkey();
  result.cert = makeCertificate(publicKey, "Signer " + std::to_string(serial), &issuer,
                                issuer.key.get(), notBefore, notAfter, serial, false);
  if (!result.cert) {
    ADD_FAILURE() << "cannot issue the signer's certificate";
    return result;
  }
  result.pem = testsupport::certificatePem(result.cert.get());
  Certificate stored(*result.cert, 1);
  result.handle = token->importCertificate(stored);
  ERR_clear_error();
  return result;
}

// Each kind is made once per test, issued by m_ca, valid from an hour ago to a day ahead, with
// serials counting up from 100. The returned reference stays valid because std::map nodes do not
// move on later inserts.
Signer& CmsTest::signer(KeyKind kind) {
  auto found = m_signers.find(kind);
  if (found == m_signers.end()) {
    found = m_signers.emplace(kind, makeSigner(kind, m_ca, -3600, 86400, m_nextSerial++)).first;
  }
  return found->second;
}

// lastUpdate is age seconds ago (600 by default) and nextUpdate a day ahead; each revoked serial
// uses lastUpdate as its revocation date. The serial is set by copy, so the local integer is
// freed, while add0 hands the entry to the list. Entries are sorted before signing, and a failed
// signature is reported through EXPECT_GT.
std::string CmsTest::crl(const Authority& issuer, const std::vector<long>& revoked, long age) {
  Openssl::CrlPtr list(X509_CRL_new());
  X509_CRL_set_version(list.get(), 1);
  X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(issuer.cert.get()));
  ASN1_TIME* last = X509_gmtime_adj(nullptr, -age);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(list.get(), last);
  X509_CRL_set1_nextUpdate(list.get(), next);
  for (long serial : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, serial);
    X509_REVOKED_set_serialNumber(entry, number);
    X509_REVOKED_set_revocationDate(entry, last);
    ASN1_INTEGER_free(number);
    X509_CRL_add0_revoked(list.get(), entry);
  }
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_sort(list.get());
  int digest = NID_undef;
  EVP_PKEY_get_default_digest_nid(issuer.key.get(), &digest);
  EXPECT_GT(X509_CRL_sign(list.get(), issuer.key.get(), EVP_get_digestbynid(digest)), 0);
  Openssl::BioChainPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_CRL(out.get(), list.get());
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(out.get(), &memory);
  return std::string(memory->data, memory->length);
}

std::string CmsTest::sign(const Signer& who, const std::string& data, const SignOptions& options,
                          const std::string& cms, KestrionCore::DataFormat format,
                          const std::vector<std::string>& certificates,
                          const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hash) {
  // The facade takes the certificates before the data and the hash before the format, unlike this
  // helper's order.
  return m_core->sign(kDevice, who.handle, certificates, data, cms, hash, format, options);
}

bool CmsTest::verify(const std::string& cms, const std::string& data, const VerifyOptions& options,
                     const std::vector<std::string>& cas,
                     const std::vector<std::string>& certificates,
                     const std::vector<std::string>& crls) {
  // The facade takes the extra certificates before the CAs, the reverse of this helper's order.
  return m_core->verify(kDevice, cms, data, certificates, cas, crls, options);
}

// Writes the message as DER, the trusted PEMs concatenated into one CA file, and optionally extra
// certificates and detached content. It then runs openssl cms -verify -binary with its output
// discarded. Returns true only on exit status 0, printing the tool's stderr otherwise.
bool CmsTest::opensslVerifies(const std::string& cms, const std::optional<std::string>& content,
                              const std::vector<std::string>& trusted,
                              const std::vector<std::string>& certfile) {
  const testsupport::StockTool tool;
  const Bytes der = fromBase64Text(cms);
  tool.write("message.der", std::string(der.begin(), der.end()));
  std::string cas;
  for (const std::string& pem : trusted) cas += pem;
  tool.write("ca.pem", cas);
  std::string arguments = "-verify -binary -inform DER -in message.der -CAfile ca.pem";
  if (!certfile.empty()) {
    std::string pems;
    for (const std::string& pem : certfile) pems += pem;
    tool.write("certs.pem", pems);
    arguments += " -certfile certs.pem";
  }
  if (content) {
    tool.write("content.bin", *content);
    arguments += " -content content.bin";
  }
  const testsupport::ToolRun run = tool.run("cms", arguments + " -out /dev/null");
  if (run.status != 0) std::cerr << "openssl cms -verify refused the message:\n" << run.errors;
  return run.status == 0;
}

}  // namespace cmstest
