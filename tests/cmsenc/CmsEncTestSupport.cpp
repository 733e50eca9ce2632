#include "CmsEncTestSupport.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/Hex.h"
#include "core/TokenLibWrapper.h"
#include "testsupport/EmulatedModule.h"
#include "testsupport/Pem.h"
#include "testsupport/StockTool.h"
#include "testsupport/TokenKeys.h"

namespace cmsenctest {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string hexOf(const Bytes& bytes) { return toHex(bytes.begin(), bytes.end()); }

std::string plainHex(std::string hex) {
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  return hex;
}

Bytes oidDer(int nid) {
  const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
  const int length = i2d_ASN1_OBJECT(oid, nullptr);
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  i2d_ASN1_OBJECT(oid, &p);
  return der;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

boost::optional<std::string> stockOpened(const Bytes& envelope, const std::string& keyFile) {
  const testsupport::StockTool tool;
  tool.write("envelope.der", std::string(envelope.begin(), envelope.end()));
  const testsupport::ToolRun run = tool.run(
      "cms", "-decrypt -binary -inform DER -in envelope.der -inkey '" + keyFile + "' -out plain");
  if (run.status != 0) return boost::none;
  return tool.read("plain");
}

CmsEncTest::CmsEncTest() : m_state(1), m_token(m_state.addToken(qxemu::Profile::Sorna, 0u)) {
  testsupport::linkEmulatedModule(m_folder);
  m_crypto = std::make_unique<Crypto>(TokenLibWrapper::instance(), &m_cache, m_folder.path());
  m_core = std::make_unique<Core>(m_crypto.get());
  m_core->enumerateDevices();
  m_core->login(kDevice, qxemu::kFactoryUserPin);
  m_ca.reset(EVP_EC_gen("P-256"));
}

CmsEncTest::~CmsEncTest() {
  m_core.reset();
  m_crypto.reset();
  ERR_clear_error();
}

std::string CmsEncTest::generateGost(int keyNid, const std::string& id) {
  const PKCS11_KEYGEN_ATTR attrs = testsupport::gostKeygenAttrs(keyNid, id, "cmsenc test");
  std::lock_guard<CryptoBase> guard(crypto());
  if (PKCS11_generate_GOST_key(crypto().device(kDevice, true)->slot()->token, &attrs) != 0) {
    throw std::runtime_error("GOST key generation failed");
  }
  return hexOf(Bytes(id.begin(), id.end()));
}

std::string CmsEncTest::generateRsa(unsigned bits, const std::string& id) {
  PKCS11_KEYGEN_ATTR attrs = {};
  attrs.id = reinterpret_cast<const unsigned char*>(id.data());
  attrs.idLength = id.size();
  attrs.label = "cmsenc test rsa";
  std::lock_guard<CryptoBase> guard(crypto());
  if (PKCS11_generate_RSA_key(crypto().device(kDevice, true)->slot()->token, bits, &attrs) != 0) {
    throw std::runtime_error("RSA key generation failed");
  }
  return hexOf(Bytes(id.begin(), id.end()));
}

std::shared_ptr<PrivateKeyBase> CmsEncTest::key(const std::string& hexId) {
  return crypto().device(kDevice, true)->key(hexId);
}

std::string CmsEncTest::certificateFor(EVP_PKEY* publicKey, const std::string& commonName) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  if (X509_set_pubkey(cert.get(), publicKey) != 1 ||
      X509_sign(cert.get(), m_ca.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("certificate not made");
  }
  return testsupport::certificatePem(cert.get());
}

PkeyPtr CmsEncTest::publicKeyOf(const std::string& hexId) {
  EVP_PKEY* tokenKey = key(hexId)->getEvpPkey();
  if (EVP_PKEY_id(tokenKey) == EVP_PKEY_RSA) {
    const RSA* rsa = static_cast<const RSA*>(EVP_PKEY_get0(tokenKey));
    const BIGNUM *n = nullptr, *e = nullptr;
    RSA_get0_key(rsa, &n, &e, nullptr);
    RSA* copy = RSA_new();
    RSA_set0_key(copy, BN_dup(n), BN_dup(e), nullptr);
    PkeyPtr result(EVP_PKEY_new());
    EVP_PKEY_assign_RSA(result.get(), copy);
    return result;
  }
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(tokenKey));
  EC_KEY* copy = EC_KEY_new();
  EC_KEY_set_group(copy, EC_KEY_get0_group(ec));
  EC_KEY_set_public_key(copy, EC_KEY_get0_public_key(ec));
  PkeyPtr result(EVP_PKEY_new());
  EVP_PKEY_assign(result.get(), EVP_PKEY_id(tokenKey), copy);
  return result;
}

}  // namespace cmsenctest
