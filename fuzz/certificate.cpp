// Certificate text from a page (parseCertificateFromString, importCertificate,
// recipients, CA lists). The first byte picks the form: the text as it
// stands, the rest as DER in one base64 line, or as DER in a PEM block. With
// 0x04 set a certificate that parses is also imported (category from 0x18):
// the token then lists it, and both it read back and its PEM text read back
// parse to the same fields; it is deleted again. What the token stored is
// judged apart from the plug-in's reading: one certificate object of the
// category whose value's SHA-1 is the handle, the certificate OpenSSL reads
// from the DER the page gave (the base64 and PEM forms) and from the PEM text
// read back, whose subject is the certificate's, and whose id is a key
// pair's (a user certificate) or of 20 bytes no other object has.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "FuzzSupport.h"
#include "common/OpensslPtr.h"
#include "impl/KestrionImpl.h"
#include "qxtoken_fixture.h"
#include "testsupport/HexField.h"

namespace {

typedef std::vector<unsigned char> Bytes;

std::string fingerprint(const Bytes& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1) std::abort();
  return testsupport::colonHex(digest, length);
}

// The token's one certificate object with the handle, as the token keeps it;
// aborts unless there is exactly one, of the category.
std::pair<CK_OBJECT_HANDLE, qxemu::Attrs> storedCertificate(const std::string& handle,
                                                            unsigned long category) {
  const qxemu::Token& token = *fuzz::token().emulated;
  std::vector<std::pair<CK_OBJECT_HANDLE, qxemu::Attrs>> found;
  for (CK_OBJECT_HANDLE h : token.objects()) {
    const std::optional<qxemu::Attrs> a = token.object(h);
    if (!a || a->count(CKA_CLASS) == 0 || qxemu::asUlong(a->at(CKA_CLASS)) != CKO_CERTIFICATE ||
        a->count(CKA_VALUE) == 0 || fingerprint(a->at(CKA_VALUE)) != handle)
      continue;
    if (a->count(CKA_CERTIFICATE_CATEGORY) == 0 ||
        qxemu::asUlong(a->at(CKA_CERTIFICATE_CATEGORY)) != category)
      std::abort();
    found.emplace_back(h, *a);
  }
  if (found.size() != 1) std::abort();
  return found.front();
}

// Whether the object's subject is the certificate's, and its id a key
// pair's for a user certificate, else 20 bytes no other object has.
bool subjectAndIdHold(CK_OBJECT_HANDLE object, const qxemu::Attrs& a, X509* certificate,
                      unsigned long category) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(X509_get_subject_name(certificate), &der);
  const bool subject =
      length > 0 && a.count(CKA_SUBJECT) != 0 && a.at(CKA_SUBJECT) == Bytes(der, der + length);
  OPENSSL_free(der);
  if (!subject || a.count(CKA_ID) == 0) return false;
  const qxemu::Token& token = *fuzz::token().emulated;
  bool keyPair = false;
  for (CK_OBJECT_HANDLE h : token.objects()) {
    const std::optional<qxemu::Attrs> other = token.object(h);
    if (h == object || !other || other->count(CKA_ID) == 0 || other->at(CKA_ID) != a.at(CKA_ID))
      continue;
    if (category != 1) return false;
    keyPair = keyPair || qxemu::asUlong(other->at(CKA_CLASS)) == CKO_PRIVATE_KEY;
  }
  return category == 1 ? keyPair : a.at(CKA_ID).size() == 20;
}

Openssl::X509Ptr fromDer(const Bytes& der) {
  const unsigned char* p = der.data();
  Openssl::X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return p == der.data() + der.size() ? std::move(certificate) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::token();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const std::vector<unsigned char> rest(data + 1, data + size);
  std::string text;
  switch (data[0] % 3) {
    case 0: text.assign(rest.begin(), rest.end()); break;
    case 1: text = fuzz::base64(rest); break;
    default: {
      const std::string body = fuzz::base64(rest);
      text = "-----BEGIN CERTIFICATE-----\r\n";
      for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\r\n";
      text += "-----END CERTIFICATE-----\r\n";
    }
  }
  fuzz::Token& t = fuzz::token();
  FB::VariantMap fields;
  try {
    fields = t.impl->parseCertificateFromString(text);
  } catch (const std::exception&) {
    return 0;
  }
  if (!(data[0] & 0x04)) return 0;
  const unsigned long category = 1 + (data[0] >> 3) % 3;
  std::string handle;
  try {
    handle = t.impl->importCertificate(t.device, text, category);
  } catch (const std::exception&) {
    return 0;
  }
  // The token's own certificates stay as they are.
  if (handle == t.handle || handle == t.rsaHandle) return 0;
  const std::string expected = fuzz::describe(fields);
  try {
    const std::vector<std::string> listed = t.impl->enumerateCertificates(t.device, category);
    if (std::find(listed.begin(), listed.end(), handle) == listed.end()) std::abort();
    if (fuzz::describe(t.impl->parseCertificate(t.device, handle)) != expected) std::abort();
    const std::string pem = t.impl->getCertificate(t.device, handle);
    if (fuzz::describe(t.impl->parseCertificateFromString(pem)) != expected) std::abort();
    const auto object = storedCertificate(handle, category);
    const Openssl::X509Ptr stored = fromDer(object.second.at(CKA_VALUE));
    const Openssl::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const Openssl::X509Ptr readBack(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!stored || !readBack || X509_cmp(stored.get(), readBack.get()) != 0 ||
        !subjectAndIdHold(object.first, object.second, stored.get(), category))
      std::abort();
    const Openssl::X509Ptr given = fromDer(rest);
    if (data[0] % 3 != 0 && given && X509_cmp(stored.get(), given.get()) != 0) std::abort();
  } catch (const std::exception&) {
    std::abort();
  }
  t.impl->deleteCertificate(t.device, handle);
  return 0;
}
