// The operating system's certificate store, addressed by certificate handles.
// This platform has none: the store is always empty.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "common/OpensslPtr.h"

typedef std::string CertHash;

namespace CertificateStore {

typedef Openssl::X509Ptr X509UniquePtr;

X509UniquePtr makeX509UniquePtr(X509* certificate);

class SystemStoreType {
 public:
  // 0, 1 or 2; anything else: BadParamsException "Wrong system store type".
  static SystemStoreType fromInt(int value);
  int value() const { return m_value; }

 private:
  explicit SystemStoreType(int value) : m_value(value) {}
  int m_value;
};

// The platform part.
class CertificateSystemStoreImpl {
 public:
  explicit CertificateSystemStoreImpl(SystemStoreType type);
  std::vector<X509UniquePtr> enumerateCertificates() const;
  // Null when the store holds no certificate with this SHA-1 fingerprint.
  X509UniquePtr getCertificate(const std::vector<unsigned char>& sha1) const;
};

class CertificateSystemStore {
 public:
  explicit CertificateSystemStore(SystemStoreType type);
  ~CertificateSystemStore();
  CertificateSystemStore(CertificateSystemStore&&) noexcept;
  CertificateSystemStore& operator=(CertificateSystemStore&&) noexcept;

  std::vector<X509UniquePtr> enumerateCertificates() const;
  X509UniquePtr getCertificate(const std::vector<unsigned char>& sha1) const;

 private:
  std::unique_ptr<CertificateSystemStoreImpl> m_impl;
};

class CertificateHashStore {
 public:
  explicit CertificateHashStore(SystemStoreType type);
  // The handles of the store's certificates, in the store's order.
  std::vector<CertHash> enumerateCertificates() const;
  // PEM text; a malformed handle: BadParamsException; none such:
  // CertificateNotFoundException.
  std::string getCertificate(const CertHash& handle) const;

 private:
  CertificateSystemStore m_store;
};

}  // namespace CertificateStore
