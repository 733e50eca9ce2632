// Certificates on the device, and the token's hashing.
#include <climits>
#include <set>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "core/Certificate.h"
#include "core/CryptoBase.h"
#include "core/Exception.h"
#include "core/Pkcs11Device.h"
#include "core/Pkcs11DeviceInternal.h"
#include "core/TokenLibWrapper.h"

using namespace Pkcs11DeviceInternal;

namespace {

// The label written with every certificate this file imports.
const char kCertificateLabel[] = "Velmora Plugin";

// A certificate without a category (one a token that knows none holds, or
// another program wrote) is unspecified, the default a token that knows it
// gives; otherwise (long) widens the 16-bit category with its sign.
unsigned long categoryOf(const PKCS11_CERT& record) {
  if (record.category == -1) return Certificate::CERT_CATEGORY_UNSPEC;
  // For example, a stored 3 stays 3, while a negative value other than -1 widens to a huge
  // unsigned number that shown() then rejects.
  return static_cast<unsigned long>(static_cast<long>(record.category));
}

bool shown(const PKCS11_CERT& record) {
  // Only categories up to CERT_CATEGORY_OTHER are listed; anything above stays on the token but
  // hidden.
  return categoryOf(record) <= Certificate::CERT_CATEGORY_OTHER;
}

}  // namespace

// ---- certificates, hashing --------------------------------------------------------

std::string Pkcs11Device::importCertificate(Certificate& certificate) {
  PKCS11_CERT* certs = nullptr;
  unsigned int count = 0;
  // The token's certificates are read first so that an identical one, compared by X509_cmp, stops
  // the import before anything is written.
  if (tokenLib()->enumerate_certs(m_slot->token, &certs, &count) != 0) throwOpenssl();
  for (unsigned int i = 0; i < count; ++i) {
    if (certs[i].x509 != nullptr && X509_cmp(certs[i].x509, certificate.x509()) == 0) {
      // One that no list shows says why it is in the way.
      if (!shown(certs[i])) BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
      BOOST_THROW_EXCEPTION(CertificateExistsException());
    }
  }

  // Unspecified and user certificates are matched against the token's keys: a match makes the
  // certificate a user one with that key's id; a user certificate without a match fails; an
  // unspecified one without a match becomes CERT_CATEGORY_OTHER.
  unsigned long category = certificate.category();
  Bytes id;
  if (category == Certificate::CERT_CATEGORY_UNSPEC ||
      category == Certificate::CERT_CATEGORY_USER) {
    PKCS11_KEY* keys = nullptr;
    unsigned int keyCount = 0;
    if (tokenLib()->enumerate_keys(m_slot->token, &keys, &keyCount) != 0) throwOpenssl();
    // With no public key taken from the certificate, no key can match, so an unspecified
    // certificate ends as other.
    const Openssl::PkeyPtr certKey(certificate.publicKey());
    bool found = false;
    for (unsigned int i = 0; i < keyCount && !found; ++i) {
      EVP_PKEY* keyPublic = tokenLib()->get_public_key(&keys[i]);
      // A key whose public half cannot be read aborts the whole import.
      if (keyPublic == nullptr) throwOpenssl();
      if (certKey && EVP_PKEY_eq(keyPublic, certKey.get()) == 1) {
        found = true;
        // A matching key with no id leaves `id` empty, so a fresh one is generated below.
        if (keys[i].id != nullptr) id.assign(keys[i].id, keys[i].id + keys[i].idLength);
      }
    }
    // The comparison may leave entries for keys of other types.
    ERR_clear_error();
    if (found) {
      category = Certificate::CERT_CATEGORY_USER;
    } else if (category == Certificate::CERT_CATEGORY_USER) {
      BOOST_THROW_EXCEPTION(KeyNotFoundException());
    } else {
      category = Certificate::CERT_CATEGORY_OTHER;
    }
  }
  // Every other category always gets a new 20-byte id that no private key on the token uses.
  if (id.empty()) id = generateUniqueKeyId(20);
  certificate.setId(id);

  PKCS11_CERT* stored = nullptr;
  if (!changeTaken(tokenLib()->store_certificate(m_slot->token, certificate.x509(),
                                                 kCertificateLabel, id.data(), id.size(), category,
                                                 &stored))) {
    throwOpenssl();
  }
  return certificate.handle();
}

namespace {
PKCS11_CERT* findByHandle(const TokenLibWrapper* lib, PKCS11_TOKEN* token,
                          const std::string& handle) {
  // The handle is parsed before the token is touched, so a malformed handle fails without any
  // token call.
  const Certificate::HandleType digest = Certificate::parseHandle(handle);
  // A list that cannot be read is the token's error, not a missing certificate.
  PKCS11_CERT* certs = nullptr;
  unsigned int count = 0;
  if (lib->enumerate_certs(token, &certs, &count) != 0) throwOpenssl();
  PKCS11_CERT* record =
      lib->find_cert_by_digest(token, digest.data(), static_cast<int>(digest.size()));
  if (record == nullptr) {
    // The lookup's OpenSSL errors are dropped so the caller sees only the not-found error, which
    // carries the handle.
    ERR_clear_error();
    BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle(handle));
  }
  return record;
}
}  // namespace

void Pkcs11Device::deleteCertificate(const std::string& handle) {
  PKCS11_CERT* record = findByHandle(tokenLib(), m_slot->token, handle);
  if (tokenLib()->delete_cert(record) != 0) throwOpenssl();
}

std::shared_ptr<CertificateBase> Pkcs11Device::certificate(const std::string& handle) {
  PKCS11_CERT* record = findByHandle(tokenLib(), m_slot->token, handle);
  // The handle is the certificate's digest: while the library keeps the same record
  // (same bytes, id and category) the object made from it is the same.
  const unsigned long category = categoryOf(*record);
  const Bytes id =
      record->id != nullptr ? Bytes(record->id, record->id + record->idLength) : Bytes();
  const auto found = m_certificates.find(handle);
  // A cached object is reused only when the record pointer, category and id all still match; for
  // example, a category changed on the token gives a new object that replaces the entry.
  if (found != m_certificates.end() && found->second.record == record &&
      found->second.object->category() == category && found->second.object->getId() == id) {
    return found->second.object;
  }
  std::shared_ptr<CertificateBase> object = std::make_shared<Certificate>(*record, category);
  m_certificates[handle] = CertificateEntry{record, object};
  return object;
}

std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long category) {
  PKCS11_CERT* certs = nullptr;
  unsigned int count = 0;
  if (tokenLib()->enumerate_certs(m_slot->token, &certs, &count) != 0) throwOpenssl();
  // The set sorts the handles and merges duplicates: two records holding the same certificate
  // bytes give one handle.
  std::set<std::string> handles;
  for (unsigned int i = 0; i < count; ++i) {
    if (categoryOf(certs[i]) == category) handles.insert(Certificate(certs[i], category).handle());
  }
  return std::vector<std::string>(handles.begin(), handles.end());
}

std::vector<unsigned char> Pkcs11Device::digest(const unsigned char* data, std::size_t length,
                                                HashAlgorithm algorithm, bool hardware) {
  // digest_update takes an unsigned int length, so larger inputs are refused rather than
  // truncated.
  if (length > UINT_MAX) BOOST_THROW_EXCEPTION(DataLenRangeException());
  // The third argument is 0 when hardware hashing is asked for and 1 otherwise.
  if (tokenLib()->digest_init(m_slot->token, algorithm, hardware ? 0 : 1) != 0) {
    throwOpenssl("The token cannot compute this digest");
  }
  if (tokenLib()->digest_update(m_slot->token, data, static_cast<unsigned int>(length)) != 0) {
    throwOpenssl();
  }
  // The output buffer is 64 bytes for the 512-bit GOST hash and 32 for every other algorithm;
  // outLength passes that capacity to digest_final.
  Bytes out(algorithm == HASH_TYPE_GOST3411_12_512 ? 64 : 32, 0);
  unsigned long outLength = out.size();
  if (tokenLib()->digest_final(m_slot->token, out.data(), &outLength) != 0) throwOpenssl();
  return out;
}
