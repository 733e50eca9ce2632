/*
 * Serves certificate handles and their PEM text from the operating system's certificate store,
 * whose platform part here always yields nothing. SystemStoreType checks the store number.
 * CertificateSystemStore forwards every call to its platform part, kept behind a unique_ptr.
 * CertificateHashStore turns each stored certificate into a handle and looks a handle up by its
 * SHA-1 fingerprint. With an empty platform part, enumeration gives an empty list and each
 * well-formed handle ends in CertificateNotFoundException.
 */
#include "pki/CertificateStore.h"

#include "core/Certificate.h"
#include "core/Exception.h"

namespace CertificateStore {

// The returned pointer owns the certificate and frees it.
X509UniquePtr makeX509UniquePtr(X509* certificate) { return X509UniquePtr(certificate); }

SystemStoreType SystemStoreType::fromInt(int value) {
  // The cast turns a negative value into a huge one, so one comparison refuses it too; for
  // example, -1 becomes 4294967295, which is above 2.
  if (static_cast<unsigned>(value) > 2u)
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong system store type"));
  return SystemStoreType(value);
}

// The store type is not kept.
CertificateSystemStoreImpl::CertificateSystemStoreImpl(SystemStoreType) {}

std::vector<X509UniquePtr> CertificateSystemStoreImpl::enumerateCertificates() const { return {}; }

X509UniquePtr CertificateSystemStoreImpl::getCertificate(const std::vector<unsigned char>&) const {
  return nullptr;
}

CertificateSystemStore::CertificateSystemStore(SystemStoreType type)
    : m_impl(std::make_unique<CertificateSystemStoreImpl>(type)) {}
// Defaulted here, where CertificateSystemStoreImpl is complete, as unique_ptr's deleter requires.
CertificateSystemStore::~CertificateSystemStore() = default;
CertificateSystemStore::CertificateSystemStore(CertificateSystemStore&&) noexcept = default;
CertificateSystemStore& CertificateSystemStore::operator=(CertificateSystemStore&&) noexcept =
    default;

std::vector<X509UniquePtr> CertificateSystemStore::enumerateCertificates() const {
  return m_impl->enumerateCertificates();
}

X509UniquePtr CertificateSystemStore::getCertificate(const std::vector<unsigned char>& sha1) const {
  return m_impl->getCertificate(sha1);
}

CertificateHashStore::CertificateHashStore(SystemStoreType type) : m_store(type) {}

std::vector<CertHash> CertificateHashStore::enumerateCertificates() const {
  std::vector<CertHash> handles;
  // Each handle is derived from its certificate's content.
  for (const X509UniquePtr& certificate : m_store.enumerateCertificates())
    handles.push_back(Certificate::makeHandle(*certificate));
  return handles;
}

std::string CertificateHashStore::getCertificate(const CertHash& handle) const {
  const Certificate::HandleType sha1 = Certificate::parseHandle(handle);
  // The parsed fingerprint bytes are passed as a byte vector.
  const X509UniquePtr found = m_store.getCertificate({sha1.begin(), sha1.end()});
  // The exception carries the handle that was asked for.
  if (!found) BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle(handle));
  return Certificate(*found, Certificate::CERT_CATEGORY_UNSPEC).toPem();
}

}  // namespace CertificateStore
