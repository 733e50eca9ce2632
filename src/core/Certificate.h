// The certificate object: one X.509 certificate with its category, token
// object id and handle (the SHA-1 fingerprint of its DER as hex text).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/noncopyable.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"

struct PKCS11_cert_st;

// (attribute long name, UTF-8 value) in the order of the name's entries.
typedef std::vector<std::pair<std::string, std::string>> DistinguishedName;

class CertificateBase : private boost::noncopyable {
 public:
  // Certificate categories as the token stores them; the numbers are those of
  // the page's constants of the same names. Categories travel as unsigned long,
  // so a number above CERT_CATEGORY_OTHER can reach the checks.
  enum Category : unsigned long {
    CERT_CATEGORY_UNSPEC = 0,
    CERT_CATEGORY_USER = 1,
    CERT_CATEGORY_CA = 2,
    CERT_CATEGORY_OTHER = 3,
  };

  virtual ~CertificateBase() = default;

  // The object's certificate, borrowed.
  virtual X509* x509() const = 0;
  // A new copy the caller frees; null when copying fails.
  virtual X509* x509_dup() = 0;
  // A new reference the caller frees.
  virtual EVP_PKEY* publicKey() const = 0;
  virtual unsigned long category() const = 0;
  virtual std::string handle() const = 0;
  virtual void setId(const std::vector<unsigned char>& id) = 0;
  virtual std::vector<unsigned char> getId() const = 0;
  virtual std::string text() const = 0;
  virtual std::string toPem() const = 0;
  virtual DistinguishedName subject() const = 0;
  virtual DistinguishedName issuer() const = 0;
  virtual std::string serialNumber(bool hex, const std::string& separator) const = 0;
  virtual boost::posix_time::ptime validNotBefore() const = 0;
  virtual boost::posix_time::ptime validNotAfter() const = 0;
  virtual std::uint32_t keyUsage() const = 0;
  virtual std::vector<std::string> extKeyUsage() const = 0;
  virtual std::vector<std::string> policies() const = 0;
  virtual std::string subjectSignTool() const = 0;
};

class Certificate : public CertificateBase {
 public:
  typedef std::array<unsigned char, 20> HandleType;

  // From PEM or bare base64 DER text (the last PEM block of several).
  Certificate(std::string text, unsigned long category);
  // From a token certificate record: its certificate and id.
  Certificate(const PKCS11_cert_st& record, unsigned long category);
  Certificate(const X509& certificate, unsigned long category);
  ~Certificate() override;

  static std::string makeHandle(const X509& certificate);
  static HandleType parseHandle(const std::string& handle);
  DistinguishedName parseDn(const X509_NAME* name) const;
  static void checkCategory(unsigned long category);

  X509* x509() const override;
  X509* x509_dup() override;
  EVP_PKEY* publicKey() const override;
  unsigned long category() const override;
  std::string handle() const override;
  void setId(const std::vector<unsigned char>& id) override;
  std::vector<unsigned char> getId() const override;
  std::string text() const override;
  std::string toPem() const override;
  DistinguishedName subject() const override;
  DistinguishedName issuer() const override;
  std::string serialNumber(bool hex, const std::string& separator) const override;
  boost::posix_time::ptime validNotBefore() const override;
  boost::posix_time::ptime validNotAfter() const override;
  std::uint32_t keyUsage() const override;
  std::vector<std::string> extKeyUsage() const override;
  std::vector<std::string> policies() const override;
  std::string subjectSignTool() const override;

 private:
  void init();

  Openssl::X509Ptr m_certificate;
  unsigned long m_category;
  std::vector<unsigned char> m_id;
  std::string m_handle;
};

// The certificates of the texts (as the text constructor reads them), in their
// order, as copies the stack owns.
Openssl::X509StackPtr certificateCopies(const std::vector<std::string>& texts);
