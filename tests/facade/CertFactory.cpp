#include "CertFactory.h"
#include "common/OpensslPtr.h"
#include "testsupport/Pem.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace facadetest {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The extension's value is a UTF8String, built here without its method.
X509_EXTENSION* signToolExtension(const std::string& text) {
  ASN1_UTF8STRING* value = ASN1_UTF8STRING_new();
  check(value != nullptr && ASN1_STRING_set(value, text.data(), static_cast<int>(text.size())) == 1,
        "sign tool text");
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_UTF8STRING(value, &der);
  ASN1_UTF8STRING_free(value);
  check(length > 0, "sign tool DER");
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  const bool set = octets != nullptr && ASN1_OCTET_STRING_set(octets, der, length) == 1;
  OPENSSL_free(der);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.2.643.100.111", 1);
  X509_EXTENSION* extension =
      set && oid != nullptr ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, octets) : nullptr;
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(octets);
  return extension;
}

// One policy OID, encoded directly.
void addPolicy(X509* cert, const std::string& oid) {
  CERTIFICATEPOLICIES* policies = CERTIFICATEPOLICIES_new();
  POLICYINFO* info = POLICYINFO_new();
  check(policies != nullptr && info != nullptr, "policies");
  ASN1_OBJECT_free(info->policyid);
  info->policyid = OBJ_txt2obj(oid.c_str(), 1);
  const bool pushed = info->policyid != nullptr && sk_POLICYINFO_push(policies, info) > 0;
  if (!pushed) POLICYINFO_free(info);
  const bool added = pushed && X509_add1_ext_i2d(cert, NID_certificate_policies, policies, 0,
                                                 X509V3_ADD_DEFAULT) == 1;
  CERTIFICATEPOLICIES_free(policies);
  check(added, "policy");
}

// What a memory sink holds.
std::string textOf(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  return std::string(mem->data, mem->length);
}

}  // namespace

PkeyPtr makeRsaKey(int bits) {
  Openssl::PkeyContextPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* key = nullptr;
  check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
            EVP_PKEY_keygen(ctx.get(), &key) == 1,
        "RSA key");
  return PkeyPtr(key);
}

PkeyPtr publicCopy(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  check(length > 0, "public key");
  const unsigned char* p = der;
  PkeyPtr copy(d2i_PUBKEY(nullptr, &p, length));
  OPENSSL_free(der);
  check(copy != nullptr, "public key copy");
  return copy;
}

std::string makeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, EVP_PKEY* issuerKey) {
  Openssl::X509Ptr cert(X509_new());
  check(cert && X509_set_version(cert.get(), 2) == 1, "new");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial) == 1, "serial");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const auto& entry : spec.subject)
    check(X509_NAME_add_entry_by_txt(subject, entry.first.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(entry.second.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  check(
      X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0) == 1,
      "issuer");
  if (spec.rawTimes) {
    const auto rawTime = [](const std::string& text) {
      Openssl::TimePtr time(ASN1_STRING_type_new(V_ASN1_UTCTIME));
      check(time && ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size())) == 1,
            "raw time");
      return time;
    };
    check(X509_set1_notBefore(cert.get(), rawTime(spec.notBefore).get()) == 1 &&
              X509_set1_notAfter(cert.get(), rawTime(spec.notAfter).get()) == 1,
          "raw validity");
  } else {
    check(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), spec.notBefore.c_str()) == 1 &&
              ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), spec.notAfter.c_str()) == 1,
          "validity");
  }
  check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& ext : spec.extensions) {
    if (ext.first == "certificatePolicies") {
      addPolicy(cert.get(), ext.second);
      continue;
    }
    X509_EXTENSION* extension =
        ext.first == "subjectSignTool"
            ? signToolExtension(ext.second)
            : X509V3_EXT_conf(nullptr, &ctx, ext.first.c_str(), ext.second.c_str());
    check(extension != nullptr, ("extension " + ext.first).c_str());
    const int added = X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "add extension");
  }
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
  return testsupport::certificatePem(cert.get());
}

std::string makeCrl(EVP_PKEY* issuerKey) {
  Openssl::CrlPtr crl(X509_CRL_new());
  check(crl && X509_CRL_set_version(crl.get(), 1) == 1, "new CRL");
  Openssl::NamePtr issuer(X509_NAME_new());
  check(issuer &&
            X509_NAME_add_entry_by_txt(issuer.get(), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Test CA"), -1, -1,
                                       0) == 1 &&
            X509_CRL_set_issuer_name(crl.get(), issuer.get()) == 1,
        "CRL issuer");
  Openssl::TimePtr last(X509_gmtime_adj(nullptr, -3600));
  Openssl::TimePtr next(X509_gmtime_adj(nullptr, 30L * 86400));
  check(last && next && X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 &&
            X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1,
        "CRL times");
  check(X509_CRL_sign(crl.get(), issuerKey, EVP_sha256()) > 0, "CRL signature");
  Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509_CRL(bio.get(), crl.get()) == 1, "CRL PEM");
  return textOf(bio.get());
}

}  // namespace facadetest
