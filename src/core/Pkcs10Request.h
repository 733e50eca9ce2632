// Certificate-request builder: subject entries, extensions and attributes
// accumulate here until sign() moves them into the request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "core/OpensslStack.h"

class CryptoBase;
class PrivateKeyBase;

class Pkcs10RequestBase : private boost::noncopyable {
 public:
  // A fixed type, as the other codes have: any number of it is a value encode() can refuse.
  enum Encoding : std::uint32_t { PEM = 0 };

  virtual ~Pkcs10RequestBase() = default;

  // One entry in a relative distinguished name of its own, in call order.
  virtual void addSubjectEntry(const std::string& name, const std::string& value) = 0;
  virtual void addKeyUsage(const std::vector<std::string>& names, bool critical) = 0;
  // Names or dotted OIDs; one usage is kept once, the texts sorted.
  virtual void addExtKeyUsage(const std::vector<std::string>& names, bool critical) = 0;
  // Policy OIDs or names.
  virtual void addCertificatePolicies(const std::vector<std::string>& policies, bool critical) = 0;
  // The text is read in OpenSSL's extension configuration syntax.
  virtual void setSubjectSignTool(const std::string& text, bool critical) = 0;
  // Dotted OID only; the bytes are the extension value as they stand.
  virtual void addCustomExtension(const std::string& oid, bool critical,
                                  const std::vector<unsigned char>& der) = 0;
  // Each value is one DER-encoded ASN.1 value; an unknown OID is registered.
  virtual void addCustomAttribute(const std::string& oid,
                                  const std::vector<std::vector<unsigned char>>& values) = 0;
  // Call once per builder.
  virtual void sign(std::shared_ptr<PrivateKeyBase> key, int digestNid) = 0;
  virtual std::string encode(Encoding encoding) = 0;
};

class Pkcs10Request : public Pkcs10RequestBase {
 public:
  // The manager is not used: the builder keeps nothing of it.
  explicit Pkcs10Request(const CryptoBase* crypto);
  ~Pkcs10Request() override;

  void addSubjectEntry(const std::string& name, const std::string& value) override;
  void addKeyUsage(const std::vector<std::string>& names, bool critical) override;
  void addExtKeyUsage(const std::vector<std::string>& names, bool critical) override;
  void addCertificatePolicies(const std::vector<std::string>& policies, bool critical) override;
  void setSubjectSignTool(const std::string& text, bool critical) override;
  void addCustomExtension(const std::string& oid, bool critical,
                          const std::vector<unsigned char>& der) override;
  void addCustomAttribute(const std::string& oid,
                          const std::vector<std::vector<unsigned char>>& values) override;
  void sign(std::shared_ptr<PrivateKeyBase> key, int digestNid) override;
  std::string encode(Encoding encoding) override;

 private:
  // Subject attributes whose maximum length (in characters) the system sets
  // itself, in place of OpenSSL's.
  static const std::map<int, long> m_specialObjectLengthsMap;

  // Builds an extension from configuration text and appends it.
  void addConfExtension(int nid, const std::string& text);

  Openssl::RequestPtr m_request;
  Openssl::NamePtr m_subject;
  Openssl::Stack<X509_EXTENSION> m_extensions;
  std::vector<Openssl::AttributePtr> m_attributes;
};
