// The operations facade: every PKI operation a page can ask for, carried out
// under the device manager's lock with this page's own login marks.
#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/CryptoBase.h"
#include "core/Pkcs11DeviceBase.h"

class CertificateBase;
class PrivateKeyBase;

// One entry of a distinguished name, typed by the request layer from or for the page's
// {"rdn", "value"} maps: the attribute's long name (in a request, any name the builder
// accepts) and its UTF-8 value.
struct NameEntry {
  NameEntry(std::string rdn, std::string value) : rdn(std::move(rdn)), value(std::move(value)) {}
  // The page's {"rdn", ...} maps are read by the request layer; written here they would
  // brace-initialise the texts from two pointers, so they do not compile.
  NameEntry(std::initializer_list<const char*>, std::initializer_list<const char*>) = delete;
  bool operator==(const NameEntry& other) const { return rdn == other.rdn && value == other.value; }
  std::string rdn;
  std::string value;
};
// A name, its entries in order.
typedef std::vector<NameEntry> DnList;

// A certificate's extensions as the field parser read them; the page layer names them.
struct CertExtensions {
  // The key usage's named bits; none without the extension (it may name no bit).
  boost::optional<std::vector<std::string>> keyUsage;
  std::vector<std::string> extKeyUsage;          // empty without the extension
  std::vector<std::string> certificatePolicies;  // empty without the extension
  std::string subjectSignTool;                   // empty without the extension
  bool operator==(const CertExtensions& other) const {
    return keyUsage == other.keyUsage && extKeyUsage == other.extKeyUsage &&
           certificatePolicies == other.certificatePolicies &&
           subjectSignTool == other.subjectSignTool;
  }
};

// A parsed certificate as the facade hands it to the page.
struct CertFields {
  DnList issuer;
  DnList subject;
  std::string serialNumber;    // hex pairs joined by ":"
  std::string validNotBefore;  // %Y-%m-%dT%H:%M:%SZ
  std::string validNotAfter;
  CertExtensions extensions;
  std::string text;
};

// The token's journal and a signature over its digest; both empty when the
// token has no journal entries.
struct Journal {
  std::vector<unsigned char> journal;
  std::vector<unsigned char> signature;
};

// A standard extension's critical flag and texts; the request has none when they are empty.
struct ExtensionTexts {
  bool critical = false;
  std::vector<std::string> texts;
  bool operator==(const ExtensionTexts& other) const {
    return critical == other.critical && texts == other.texts;
  }
};
struct StandardExtensions {
  ExtensionTexts keyUsage;
  ExtensionTexts extKeyUsage;
  ExtensionTexts certificatePolicies;
  bool operator==(const StandardExtensions& other) const {
    return keyUsage == other.keyUsage && extKeyUsage == other.extKeyUsage &&
           certificatePolicies == other.certificatePolicies;
  }
};
typedef std::pair<bool, std::string> SubjectSignTool;
typedef std::map<std::string, std::pair<bool, std::vector<unsigned char>>> CustomExtensionsMap;
typedef std::map<std::string, std::vector<std::vector<unsigned char>>> CustomAttributesMap;

class KestrionCore {
 public:
  // How sign reads its data; the numbers are the page's DATA_FORMAT_ constants.
  enum DataFormat : std::uint32_t {
    DATA_FORMAT_PLAIN = 0,
    DATA_FORMAT_BASE64 = 1,
    DATA_FORMAT_HASH = 2,
  };

  // Key information codes (KEY_INFO_ constants).
  enum KeyInfo : unsigned long {
    KEY_INFO_ALGORITHM = 1,
  };

  // Certificate information codes (CERT_INFO_ constants).
  enum CertificateInfo : unsigned long {
    CERT_INFO_SERIAL_NUMBER = 0,
  };

  // The page's keyType option of a new key pair.
  enum KeyType : std::uint32_t {
    KEY_TYPE_COMMON = 0,
    KEY_TYPE_JOURNAL = 1,
  };

  // The page's mode option of enumerateDevices.
  enum EnumerateDevicesMode : std::uint32_t {
    ENUMERATE_DEVICES_UNDEFINED = 0,
    ENUMERATE_DEVICES_LIST = 1,
    ENUMERATE_DEVICES_EVENTS = 2,
  };

  // The options of an operation as the request layer read them from the page,
  // the page's defaults applied there; a default-made set asks for nothing.
  struct SignOptions {
    bool detached = false;
    bool omitUserCertificate = false;
    bool addSignTime = false;
    bool addSystemInfo = false;  // requires addSignTime
    bool useHardwareHash = false;
  };
  struct VerifyOptions {
    bool base64 = false;  // the data apart from the message is base64 text
    bool useHardwareHash = false;
    bool skipCertificateVerify = false;
  };
  struct EncryptOptions {
    bool base64 = false;
  };
  struct DigestOptions {
    bool base64 = false;
    bool useHardwareHash = false;
  };
  struct FormatOptions {
    std::string adminPin;
    std::string newUserPin;
    boost::optional<std::string> label;  // none: the token keeps its label
  };
  struct RawSignOptions {
    bool computeHash = false;  // the data is hashed first, else it is the hash as hex
    bool useHardwareHash = false;
  };

  // Bytes read in place (the caller's), not copied.
  class ByteView {
   public:
    ByteView() : m_data(nullptr), m_size(0) {}
    ByteView(const std::vector<unsigned char>& bytes)
        : m_data(bytes.data()), m_size(bytes.size()) {}
    ByteView(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}
    const unsigned char* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

   private:
    const unsigned char* m_data;
    std::size_t m_size;
  };

  explicit KestrionCore(CryptoBase* cryptoBase);

  // Devices and PINs.
  std::vector<unsigned long> enumerateDevices();
  std::map<std::string, std::vector<unsigned long>> updateDevices();
  // Instances: DEVICE_TYPE (DeviceType), IS_LOGGED_IN (bool), LABEL, MODEL,
  // SERIAL, READER (std::string), FORMATS, SPEED (unsigned long), FEATURES
  // (Features), SUPPORTED_MECHANISMS (Mechanisms), PINS_INFO (Pins),
  // FKN_SUPPORTED (bool).
  template <Pkcs11DeviceBase::DeviceInfo Info, typename Result>
  Result getDeviceInfo(unsigned long deviceId);
  void changePin(unsigned long deviceId, const std::string& oldPin, const std::string& newPin);
  void changePin(unsigned long deviceId);
  void initPin(unsigned long deviceId, const std::string& adminPin, const std::string& newUserPin);
  void unblockUserPin(unsigned long deviceId, const std::string& adminPin);
  void login(unsigned long deviceId, const std::string& pin);
  void logout(unsigned long deviceId);
  void savePin(unsigned long deviceId);
  bool removePin(unsigned long deviceId);
  void formatToken(unsigned long deviceId, const FormatOptions& options);

  // Keys.
  std::vector<std::string> enumerateKeys(unsigned long deviceId, const std::string& marker);
  std::string generateKeyPair(unsigned long deviceId, const boost::optional<std::string>& paramSet,
                              const std::string& marker, const std::vector<unsigned char>& keyId,
                              Pkcs11DeviceBase::PublicKeyAlgorithm algorithm, int signatureSize,
                              const Pkcs11DeviceBase::KeyPairFlags& flags);
  std::string getKeyLabel(unsigned long deviceId, const std::string& keyId);
  void setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label);
  // Instance: KEY_INFO_ALGORITHM (Pkcs11DeviceBase::PublicKeyAlgorithm).
  template <KeyInfo Info, typename Result>
  Result getKeyInfo(unsigned long deviceId, const std::string& keyId);
  void deleteKeyPair(unsigned long deviceId, const std::string& keyId);
  std::string getKeyByCertificate(unsigned long deviceId, const std::string& certId);

  // Certificates on a device and in the system store.
  std::string importCertificate(unsigned long deviceId, const std::string& certificate,
                                unsigned long category);
  std::vector<std::string> enumerateCertificates(unsigned long deviceId, unsigned long category);
  void deleteCertificate(unsigned long deviceId, const std::string& certId);
  std::string getCertificate(unsigned long deviceId, const std::string& certId);
  // Instance: CERT_INFO_SERIAL_NUMBER (std::string).
  template <CertificateInfo Info, typename Result>
  Result getCertificateInfo(unsigned long deviceId, const std::string& certId);
  CertFields parseCertificate(unsigned long deviceId, const std::string& certId);
  CertFields parseCertificateFromString(const std::string& certificate);
  // storeType: 0, 1 or 2.
  std::vector<std::string> enumerateStoreCertificates(int storeType);
  std::string getStoreCertificate(const std::string& certId, int storeType);

  // Certificate request, as PEM text.
  std::string createPkcs10(unsigned long deviceId, const std::string& keyId, const DnList& subject,
                           const StandardExtensions& extensions,
                           const boost::optional<SubjectSignTool>& subjectSignTool,
                           Pkcs11DeviceBase::HashAlgorithm hashAlgorithm,
                           const CustomExtensionsMap& customExtensions,
                           const CustomAttributesMap& customAttributes);

  // CMS signing: base64 text.
  std::string sign(unsigned long deviceId, const std::string& certId,
                   const std::vector<std::string>& certificates, const std::string& data,
                   const std::string& cms,
                   const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm,
                   DataFormat format, const SignOptions& options);
  std::string authenticate(unsigned long deviceId, const std::string& certId,
                           const std::string& salt);

  // CMS verification.
  bool verify(unsigned long deviceId, const std::string& cms, const std::string& data,
              const std::vector<std::string>& certificates,
              const std::vector<std::string>& caCertificates, const std::vector<std::string>& crls,
              const VerifyOptions& options);

  // CMS encryption and decryption.
  std::string cmsEncrypt(unsigned long deviceId, const std::string& reserved,
                         const std::vector<std::string>& recipients, const std::string& data,
                         const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& cipher,
                         const EncryptOptions& options);
  std::string cmsDecrypt(unsigned long deviceId, const std::string& keyId, const std::string& cms);

  // Raw operations: results as hex text.
  std::string digest(unsigned long deviceId, unsigned long hashAlgorithm, const std::string& data,
                     const DigestOptions& options);
  std::string rawSign(unsigned long deviceId, const std::string& keyId, const std::string& data,
                      const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm,
                      const RawSignOptions& options);
  std::string derive(unsigned long deviceId, const std::string& keyId, const std::string& publicKey,
                     const std::string& ukm);
  std::string getPublicKeyValue(unsigned long deviceId, const std::string& keyId);
  Journal journal(unsigned long deviceId, const std::string& keyId);

 protected:
  // Takes the device manager's lock and empties this thread's OpenSSL error
  // queue, so that a failure reports its own error.
  std::unique_lock<CryptoBase> lock();
  // The device, its login brought in line with this facade's mark; call with
  // the lock held. A lost session or a changed PIN drops the mark.
  Pkcs11DeviceBase* deviceById(unsigned long deviceId);
  // NotLoggedInException unless the device is logged in.
  void checkLoggedState(Pkcs11DeviceBase* device) const;
  // deviceById followed by checkLoggedState: the device of an operation that
  // needs a login.
  Pkcs11DeviceBase* loggedInDevice(unsigned long deviceId);
  // AlreadyLoggedInException when the device is logged in.
  void checkLoggedOut(Pkcs11DeviceBase* device) const;
  // BadParamsException when `text`, which goes on as a C string, holds a zero
  // byte: everything after it would be dropped without a word.
  static void checkWholeText(const std::string& text, const char* name);

  // The certificate-field parser; takes no lock.
  CertFields parseCertificate(const std::shared_ptr<CertificateBase>& certificate) const;

  // Builds or extends a SignedData; the caller owns the result; takes no lock.
  // `content`: the content of an attached `cms` read apart (its DER then lacks it).
  CMS_ContentInfo* cmsSign(X509* cert, EVP_PKEY* key, STACK_OF(X509) * certificates, ByteView data,
                           const std::vector<unsigned char>& cms, unsigned int flags,
                           const EVP_MD* md, DataFormat format, bool addSystemInfo,
                           BIO* content = nullptr);

  // Key-level steps of the raw operations; they run under the caller's lock.
  std::vector<unsigned char> signHash(
      PrivateKeyBase& key, const std::vector<unsigned char>& hash,
      const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm);
  std::vector<unsigned char> derive(PrivateKeyBase& key,
                                    const std::vector<unsigned char>& publicKey,
                                    const std::vector<unsigned char>& ukm);

  CryptoBase* m_cryptoBase;
  // Devices this facade's page logged in to; every entry holds true.
  std::map<unsigned long, bool> m_loggedIn;
};

template <>
Pkcs11DeviceBase::DeviceType
KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_DEVICE_TYPE, Pkcs11DeviceBase::DeviceType>(
    unsigned long);
template <>
bool KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_IS_LOGGED_IN, bool>(unsigned long);
template <>
std::string KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(
    unsigned long);
template <>
std::string KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_MODEL, std::string>(
    unsigned long);
template <>
std::string KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SERIAL, std::string>(
    unsigned long);
template <>
std::string KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_READER, std::string>(
    unsigned long);
template <>
unsigned long KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_FORMATS, unsigned long>(
    unsigned long);
template <>
Pkcs11DeviceBase::Features KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_FEATURES,
                                                       Pkcs11DeviceBase::Features>(unsigned long);
template <>
unsigned long KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SPEED, unsigned long>(
    unsigned long);
template <>
Pkcs11DeviceBase::Mechanisms KestrionCore::getDeviceInfo<
    Pkcs11DeviceBase::TOKEN_INFO_SUPPORTED_MECHANISMS, Pkcs11DeviceBase::Mechanisms>(unsigned long);
template <>
Pkcs11DeviceBase::Pins KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_PINS_INFO,
                                                   Pkcs11DeviceBase::Pins>(unsigned long);
template <>
bool KestrionCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_FKN_SUPPORTED, bool>(unsigned long);

template <>
Pkcs11DeviceBase::PublicKeyAlgorithm
KestrionCore::getKeyInfo<KestrionCore::KEY_INFO_ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
    unsigned long, const std::string&);

template <>
std::string KestrionCore::getCertificateInfo<KestrionCore::CERT_INFO_SERIAL_NUMBER, std::string>(
    unsigned long, const std::string&);

// The digest NID for signing with a key of OpenSSL type keyType; a key type
// or hash that do not go together: BadParamsException.
int opensslHashAlgorithm(int keyType, Pkcs11DeviceBase::HashAlgorithm hash);
// Script numbers to algorithms; anything else: BadParamsException.
Pkcs11DeviceBase::HashAlgorithm hashTypeFromInt(int value);
Pkcs11DeviceBase::CipherAlgorithm cipherAlgFromInt(int value);
// A certificate time as 2017-03-01T12:00:00Z.
std::string PosixTimeToUTCString(const boost::posix_time::ptime& time);
