// A certificate request from a page: [subject, extensions, options,
// attributes, rsa] as JSON, read by the request layer and built and signed
// with a key on the emulated token (the RSA key when rsa is true). The
// attributes ({oid: [base64 DER, ...]}) have no page form yet and go to the
// facade directly. A request made verifies with the key's public half and
// holds the subject's entries in order.
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "impl/KestrionImpl.h"
#include "impl/RequestOptions.h"

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
typedef std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> BioPtr;
typedef std::unique_ptr<X509, Deleter<X509, X509_free>> X509Ptr;
typedef std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>> RequestPtr;
typedef std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>> ObjectPtr;

X509Ptr readCertificate(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

// The public half of a token key, from its certificate.
EVP_PKEY* publicKey(bool rsa) {
  static const X509Ptr gost = readCertificate(fuzz::token().certificate);
  static const X509Ptr other = readCertificate(fuzz::token().rsaCertificate);
  return X509_get0_pubkey((rsa ? other : gost).get());
}

std::string utf8(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  const int length = ASN1_STRING_to_UTF8(&out, value);
  if (length < 0) std::abort();
  const std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return text;
}

void checkRequest(const std::string& pem, bool rsa, const DnList& subject) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  RequestPtr request(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!request || EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), publicKey(rsa)) != 1 ||
      X509_REQ_verify(request.get(), publicKey(rsa)) != 1)
    std::abort();
  const X509_NAME* name = X509_REQ_get_subject_name(request.get());
  int index = 0;
  for (const auto& entry : subject) {
    const auto rdn = entry.find("rdn");
    const auto value = entry.find("value");
    if (rdn == entry.end() || value == entry.end()) continue;
    const X509_NAME_ENTRY* made = X509_NAME_get_entry(name, index++);
    const ObjectPtr wanted(OBJ_txt2obj(rdn->second.c_str(), 0));
    if (made == nullptr || !wanted || OBJ_cmp(X509_NAME_ENTRY_get_object(made), wanted.get()) != 0 ||
        utf8(X509_NAME_ENTRY_get_data(made)) != value->second)
      std::abort();
  }
  if (index != X509_NAME_entry_count(name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  publicKey(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FB::variant value;
  if (!fuzz::pageValueFromJson(data, size, value) || !value.is_of_type<FB::VariantList>()) return 0;
  FB::VariantList parts = value.getList();
  const bool rsa = parts.size() > 4 && parts[4].is_of_type<bool>() && parts[4].getBool();
  parts.resize(4);
  fuzz::Token& t = fuzz::token();
  std::string pem;
  DnList subject;
  try {
    const RequestOptions::Pkcs10 request =
        RequestOptions::pkcs10(parts[0].convert_cast<FB::VariantList>(),
                               parts[1].convert_cast<FB::VariantMap>(), parts[2]);
    CustomAttributesMap attributes;
    for (const auto& entry : parts[3].convert_cast<FB::VariantMap>())
      for (const std::string& der : entry.second.convert_cast<std::vector<std::string>>())
        attributes[entry.first].push_back(Base64::decode<std::vector<unsigned char>>(der));
    KestrionCore& core = *t.impl;
    subject = request.subject;
    pem = core.createPkcs10(t.device, rsa ? t.rsaKeyId : t.keyId, request.subject, request.extensions,
                            request.signTool, request.hash, request.customExtensions, attributes);
  } catch (const std::exception&) {
    return 0;
  }
  checkRequest(pem, rsa, subject);
  return 0;
}
