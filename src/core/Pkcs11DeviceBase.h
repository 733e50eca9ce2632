// One token in one slot: identity, login state and PINs, information, keys,
// certificates, hashing, random bytes and the journal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

struct PKCS11_slot_st;
class CertificateBase;
class Certificate;
class PrivateKeyBase;

class Pkcs11DeviceBase : private boost::noncopyable {
 public:
  // The numbers are those of the page's constants of the same names.
  enum DeviceType : std::uint32_t {
    TOKEN_TYPE_UNKNOWN = 0,
    TOKEN_TYPE_VELMORA_SORNA = 1,
    TOKEN_TYPE_VELMORA_TREL = 2,
    TOKEN_TYPE_VELMORA_DAKEL_2 = 3,
    TOKEN_TYPE_VELMORA_SORNA_SC = 4,
  };

  enum PublicKeyAlgorithm : std::uint32_t {
    PUBLIC_KEY_ALGORITHM_GOST3410_2001 = 1,
    PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 = 2,
    PUBLIC_KEY_ALGORITHM_GOST3410_2012_512 = 4,
    PUBLIC_KEY_ALGORITHM_RSA = 8,
    PUBLIC_KEY_ALGORITHM_RSA_512 = 256,
    PUBLIC_KEY_ALGORITHM_RSA_768 = 512,
    PUBLIC_KEY_ALGORITHM_RSA_1024 = 1024,
    PUBLIC_KEY_ALGORITHM_RSA_1280 = 2048,
    PUBLIC_KEY_ALGORITHM_RSA_1536 = 4096,
    PUBLIC_KEY_ALGORITHM_RSA_1792 = 8192,
    PUBLIC_KEY_ALGORITHM_RSA_2048 = 16384,
  };

  enum HashAlgorithm : std::uint32_t {
    HASH_TYPE_GOST3411_94 = 1,
    HASH_TYPE_GOST3411_12_256 = 2,
    HASH_TYPE_GOST3411_12_512 = 4,
    HASH_TYPE_MD5 = 8,
    HASH_TYPE_SHA1 = 16,
    HASH_TYPE_SHA256 = 32,
    HASH_TYPE_SHA512 = 64,
  };

  enum CipherAlgorithm : std::uint32_t {
    CIPHER_ALGORITHM_DES = 1,
    CIPHER_ALGORITHM_3DES = 2,
    CIPHER_ALGORITHM_AES128 = 4,
    CIPHER_ALGORITHM_AES192 = 8,
    CIPHER_ALGORITHM_AES256 = 16,
    CIPHER_ALGORITHM_GOST28147 = 32,
  };

  enum Interface : std::uint32_t {
    INTERFACE_TYPE_USB = 1,
    INTERFACE_TYPE_BT = 2,
    INTERFACE_TYPE_UART = 4,
    INTERFACE_TYPE_ISO = 8,
    INTERFACE_TYPE_SD = 16,
    INTERFACE_TYPE_NFC = 32,
  };

  // The questions of the device-information request.
  enum DeviceInfo : std::uint32_t {
    TOKEN_INFO_DEVICE_TYPE = 0,
    TOKEN_INFO_IS_LOGGED_IN = 1,
    TOKEN_INFO_IS_PIN_CACHED = 2,
    TOKEN_INFO_LABEL = 3,
    TOKEN_INFO_MODEL = 4,
    TOKEN_INFO_SERIAL = 5,
    TOKEN_INFO_READER = 6,
    TOKEN_INFO_FORMATS = 7,
    TOKEN_INFO_FEATURES = 8,
    TOKEN_INFO_SPEED = 9,
    TOKEN_INFO_ALGORITHMS = 10,
    TOKEN_INFO_SUPPORTED_MECHANISMS = 11,
    TOKEN_INFO_PIN_RETRIES_LEFT = 12,
    TOKEN_INFO_PINS_INFO = 13,
    TOKEN_INFO_FKN_SUPPORTED = 14,
  };

  // Bits of formats().
  enum DeviceDataFormat : std::uint32_t {
    DEVICE_DATA_FORMAT_PLAIN = 1,
    DEVICE_DATA_FORMAT_RAW = 2,
    DEVICE_DATA_FORMAT_DAKEL2 = 4,
    DEVICE_DATA_FORMAT_XML = 8,
    DEVICE_DATA_FORMAT_SAFETOUCH = 16,
  };

  // Features::bio.
  enum BioType : std::uint32_t {
    BIO_TYPE_NOT_SUPPORTED = 0,
    BIO_TYPE_NOT_SPECIFIED = 1,
  };

  // Features::smType.
  enum SecureMessaging : std::uint32_t {
    SECURE_MESSAGING_OFF = 0,
    SECURE_MESSAGING_ON = 1,
    SECURE_MESSAGING_ENHANCED = 2,
    SECURE_MESSAGING_UNSUPPORTED = 3,
    SECURE_MESSAGING_NOT_SPECIFIED = 4,
  };

  // Each hardware set holds what the token does in hardware; the set before
  // it everything the token lists, plus the software ciphers and hashes.
  struct Mechanisms {
    unsigned long ciphers = 0;
    unsigned long hwCiphers = 0;
    unsigned long hashes = 0;
    unsigned long hwHashes = 0;
    unsigned long keyAlgorithms = 0;
    unsigned long hwKeyAlgorithms = 0;
  };

  struct Features {
    bool journal = false;
    bool pin2 = false;
    bool visualization = false;
    bool sm = false;
    bool flashDrive = false;
    bool rtc = false;
    bool confirmation = false;
    bool externalAuth = false;
    bool customPin = false;
    unsigned long interfaces = 0;
    unsigned long bio = 0;
    unsigned long smType = 0;
  };

  struct Pins {
    bool isPinCached = false;
    bool isPinDefault = false;
    bool isAdminPinDefault = false;
    bool canUserChangeUserPin = false;
    bool canAdminChangeUserPin = false;
    unsigned long retriesLeft = 0;
  };

  // A new key pair's flags; the journal flag goes with neither of the others.
  struct KeyPairFlags {
    bool journal = false;
    bool needPin = false;
    bool needConfirm = false;
  };

  // The order in which a bit set is reported as a list.
  static const std::vector<PublicKeyAlgorithm> publicKeyArray;
  static const std::vector<HashAlgorithm> hashArray;
  static const std::vector<CipherAlgorithm> cipherArray;
  static const std::vector<Interface> interfaceArray;

  virtual ~Pkcs11DeviceBase() = default;

  virtual std::shared_ptr<CertificateBase> certificate(const std::string& handle) = 0;
  // Logs in with the old PIN and sets the new one.
  virtual void changePin(const std::string& oldPin, const std::string& newPin) = 0;
  // PIN change on the PIN-pad token itself.
  virtual void changePin() = 0;
  virtual void deleteCertificate(const std::string& handle) = 0;
  virtual void deleteKeyPair(const std::string& keyId) = 0;
  virtual std::vector<unsigned char> digest(const unsigned char* data, std::size_t length,
                                            HashAlgorithm algorithm, bool hardware) = 0;
  virtual std::vector<std::string> enumerateCertificates(unsigned long category) = 0;
  virtual std::vector<std::string> enumerateKeys(const std::string& marker) = 0;
  virtual std::string generateKeyPair(const boost::optional<std::string>& paramSet,
                                      const std::string& marker,
                                      const std::vector<unsigned char>& id,
                                      PublicKeyAlgorithm algorithm, int signatureSize,
                                      const KeyPairFlags& flags) = 0;
  virtual std::string getPin() const = 0;
  virtual std::vector<unsigned char> getRandom(unsigned long count) = 0;
  virtual std::string importCertificate(Certificate& certificate) = 0;
  virtual void initPin(const std::string& adminPin, const std::string& newUserPin) = 0;
  // Probes the session while a login is believed to be in force; a lost one
  // gives InvalidSessionException.
  virtual bool isLoggedIn() const = 0;
  virtual std::shared_ptr<PrivateKeyBase> key(const std::string& keyId) = 0;
  virtual std::shared_ptr<PrivateKeyBase> key(const std::shared_ptr<CertificateBase>& cert) = 0;
  virtual std::string label() const = 0;
  virtual void login(const std::string& pin) = 0;
  virtual void logout() = 0;
  virtual std::string model() const = 0;
  virtual std::string reader() const = 0;
  virtual void savePin() = 0;
  virtual std::string serialNumber() const = 0;
  virtual void setPin(const std::string& pin) = 0;
  virtual PKCS11_slot_st* slot() const = 0;
  virtual bool removePin() = 0;
  virtual DeviceType type() const = 0;
  virtual void unblockUserPin(const std::string& adminPin) = 0;
  // Brings the token's login in line with a caller's mark.
  virtual void updateState(bool loggedIn) = 0;
  virtual void format(std::string adminPin, std::string userPin, const std::string& label) = 0;
  virtual std::vector<unsigned char> journal() = 0;
  virtual unsigned long formats() const = 0;
  virtual Mechanisms mechanisms() const = 0;
  virtual unsigned long speed() const = 0;
  virtual Features features() const = 0;
  virtual Pins pins() const = 0;
  virtual bool fkn() const = 0;
};
