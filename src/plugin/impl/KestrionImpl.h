// The request layer: one operation per script method. Each reads its option
// map, makes one facade call and turns the answer into a script value. It
// keeps no state of its own and lets every exception pass.
#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "FB/variant.h"
#include "pki/KestrionCore.h"

// Adds the script-facing operations on top of KestrionCore. Each method takes the page's arguments
// as device numbers, texts, option maps or raw script variants. It hands back either a plain C++
// value or an FB::variant built for the script side.
class KestrionImpl : public KestrionCore {
 public:
  // Explicit, so a bare CryptoBase pointer never turns into a KestrionImpl on its own.
  explicit KestrionImpl(CryptoBase* crypto);

  // Devices, PINs and tokens.
  FB::variant enumerateDevices(const boost::optional<FB::variant>& options);
  std::string getDeviceLabel(unsigned long deviceId);
  std::string getDeviceModel(unsigned long deviceId);
  FB::variant getDeviceType(unsigned long deviceId);
  // The numeric option picks which piece of information is asked for, so the answer comes back as
  // a variant rather than a fixed type; getKeyInfo and getCertificateInfo follow the same pattern.
  FB::variant getDeviceInfo(unsigned long deviceId, unsigned long option);
  // Both PINs are optional texts, so a call may leave either out; the options map rides alongside,
  // in the form RequestOptions::useAdminPin reads.
  void changePin(unsigned long deviceId, const boost::optional<std::string>& pin,
                 const boost::optional<std::string>& newPin, const FB::VariantMap& options);
  void unblockUserPin(unsigned long deviceId, const std::string& adminPin);
  void login(unsigned long deviceId, const std::string& pin);
  void logout(unsigned long deviceId);
  void savePin(unsigned long deviceId);
  // Unlike savePin, it reports its outcome as a boolean.
  bool removePin(unsigned long deviceId);
  // Its settings arrive only through the options map, in the form RequestOptions::formatOptions
  // turns into a KestrionCore::FormatOptions.
  void formatToken(unsigned long deviceId, const FB::VariantMap& options);
  FB::variant getJournal(unsigned long deviceId, const std::string& keyId,
                         const FB::VariantMap& options);

  // Keys, certificates and certificate requests.
  std::vector<std::string> enumerateKeys(unsigned long deviceId, const std::string& marker);
  // paramSet is optional and taken by value, the same shape RequestOptions::keyPair accepts and
  // fills in when the options leave it out.
  std::string generateKeyPair(unsigned long deviceId, boost::optional<std::string> paramSet,
                              const std::string& marker, const FB::VariantMap& options);
  std::string getKeyLabel(unsigned long deviceId, const std::string& keyId);
  void setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label);
  FB::variant getKeyInfo(unsigned long deviceId, const std::string& keyId, unsigned long option);
  void deleteKeyPair(unsigned long deviceId, const std::string& keyId);
  // options is a plain variant rather than a map because it may be either a boolean or a map, the
  // two forms RequestOptions::pkcs10 reads.
  std::string createPkcs10(unsigned long deviceId, const std::string& keyId,
                           const FB::VariantList& subject, const FB::VariantMap& extensions,
                           const FB::variant& options);
  std::string importCertificate(unsigned long deviceId, const std::string& certificate,
                                unsigned long category);
  std::vector<std::string> enumerateCertificates(unsigned long deviceId, unsigned long category);
  // Store certificates are addressed without a device number, so the options map is the only
  // input; getStoreCertificate takes the same map next to the certificate id.
  std::vector<std::string> enumerateStoreCertificates(const FB::VariantMap& options);
  void deleteCertificate(unsigned long deviceId, const std::string& certId);
  FB::VariantMap parseCertificate(unsigned long deviceId, const std::string& certId);
  FB::VariantMap parseCertificateFromString(const std::string& certificate);
  std::string getKeyByCertificate(unsigned long deviceId, const std::string& certId);
  std::string getCertificate(unsigned long deviceId, const std::string& certId);
  std::string getStoreCertificate(const std::string& certId, const FB::VariantMap& options);
  FB::variant getCertificateInfo(unsigned long deviceId, const std::string& certId,
                                 unsigned long option);

  // Signing, verification, encryption, hashing and derivation.
  std::string sign(unsigned long deviceId, const std::string& certId, const std::string& data,
                   unsigned long dataFormat, const FB::VariantMap& options);
  bool verify(unsigned long deviceId, const std::string& cms, const FB::VariantMap& options);
  // verify with the option "data" already taken out of `options` (as a text) when given.
  bool verifyTaken(unsigned long deviceId, const std::string& cms,
                   const boost::optional<std::string>& data, const FB::VariantMap& options);
  std::string authenticate(unsigned long deviceId, const std::string& certId,
                           const std::string& salt);
  std::string cmsDecrypt(unsigned long deviceId, const std::string& keyId, const std::string& cms,
                         const FB::VariantMap& options);
  // recipients is a raw variant so a page may pass either one certificate text or a list of them,
  // the two shapes RequestOptions::encrypt accepts.
  std::string cmsEncrypt(unsigned long deviceId, const std::string& reserved,
                         const FB::variant& recipients, const std::string& data,
                         const FB::VariantMap& options);
  // hashType is numeric, and the options map carries the flags RequestOptions::digest reads.
  std::string digest(unsigned long deviceId, unsigned long hashType, const std::string& data,
                     const FB::VariantMap& options);
  std::string rawSign(unsigned long deviceId, const std::string& keyId, const std::string& data,
                      const FB::VariantMap& options);
  // publicKey is the peer's public value as text; the options map is where
  // RequestOptions::deriveUkm looks for the ukm.
  std::string derive(unsigned long deviceId, const std::string& keyId, const std::string& publicKey,
                     const FB::VariantMap& options);
  std::string getPublicKeyValue(unsigned long deviceId, const std::string& keyId,
                                const FB::VariantMap& options);

  // The certificate-field map: only the entries whose source is not empty.
  static FB::VariantMap fillCertFields(const CertFields& fields);
};
