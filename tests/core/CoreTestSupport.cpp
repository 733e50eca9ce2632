/*
 * Builds throwaway RSA keys and self-signed certificates in process for the core tests, and
 * serialises certificates to DER. Failed OpenSSL steps in key making, time setting and signing
 * throw std::runtime_error.
 */
#include "CoreTestSupport.h"

#include <stdexcept>

#include <openssl/rsa.h>

namespace coretest {

PkeyPtr makeRsaKey() {
  // The size argument is read through a variadic list, so it must be passed as size_t.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  if (!key) {
    throw std::runtime_error("RSA key generation failed");
  }
  return key;
}

X509Ptr makeRsaCertificate(const std::string& notBefore, const std::string& notAfter) {
  PkeyPtr key = makeRsaKey();
  X509Ptr cert(X509_new());
  // Version value 2 means X.509 version 3, since the field counts from zero.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("in-process"), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed.
  X509_set_issuer_name(cert.get(), name);
  auto setTime = [](ASN1_TIME* time, const std::string& text) {
    // ASN1_TIME_set_string chooses UTCTime or GeneralizedTime from the form of the text.
    if (!ASN1_TIME_set_string(time, text.c_str())) {
      throw std::runtime_error("bad time " + text);
    }
  };
  setTime(X509_getm_notBefore(cert.get()), notBefore);
  setTime(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key.get());
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) {
    throw std::runtime_error("signing failed");
  }
  return cert;
}

std::vector<unsigned char> der(const X509* certificate) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(certificate, &out);
  // A non-positive length yields an empty vector.
  std::vector<unsigned char> bytes(out, out + (length > 0 ? length : 0));
  OPENSSL_free(out);
  return bytes;
}

}  // namespace coretest
