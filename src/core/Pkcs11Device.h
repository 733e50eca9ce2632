// The device object over the token library.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Pkcs11DeviceBase.h"
#include "tokenlib/tokenlib.h"

class CryptoBase;
class TokenLibWrapper;

class Pkcs11Device : public Pkcs11DeviceBase {
 public:
  // Logs in with the PIN cached for the token, if any, unless the token
  // reports a wrong try since its last good login; the device is marked
  // cached while the file holds a PIN for the token, logged in or not (a
  // wrong PIN drops the entry if it can). Otherwise `pin` (the previous
  // device's PIN for the same token) is remembered for a later re-login.
  Pkcs11Device(CryptoBase* crypto, PKCS11_slot_st* slot,
               const boost::optional<std::string>& pin = boost::none);
  ~Pkcs11Device() override;

  std::shared_ptr<CertificateBase> certificate(const std::string& handle) override;
  void changePin(const std::string& oldPin, const std::string& newPin) override;
  void changePin() override;
  void deleteCertificate(const std::string& handle) override;
  void deleteKeyPair(const std::string& keyId) override;
  std::vector<unsigned char> digest(const unsigned char* data, std::size_t length,
                                    HashAlgorithm algorithm, bool hardware) override;
  std::vector<std::string> enumerateCertificates(unsigned long category) override;
  std::vector<std::string> enumerateKeys(const std::string& marker) override;
  std::string generateKeyPair(const boost::optional<std::string>& paramSet,
                              const std::string& marker, const std::vector<unsigned char>& id,
                              PublicKeyAlgorithm algorithm, int signatureSize,
                              const std::map<std::string, bool>& flags) override;
  std::string getPin() const override;
  std::vector<unsigned char> getRandom(unsigned long count) override;
  std::string importCertificate(Certificate& certificate) override;
  void initPin(const std::string& adminPin, const std::string& newUserPin) override;
  bool isLoggedIn() const override;
  std::shared_ptr<PrivateKeyBase> key(const std::string& keyId) override;
  std::shared_ptr<PrivateKeyBase> key(const std::shared_ptr<CertificateBase>& cert) override;
  std::string label() const override;
  void login(const std::string& pin) override;
  void logout() override;
  std::string model() const override;
  std::string reader() const override;
  void savePin() override;
  std::string serialNumber() const override;
  void setPin(const std::string& pin) override;
  PKCS11_slot_st* slot() const override;
  bool removePin() override;
  DeviceType type() const override;
  void unblockUserPin(const std::string& adminPin) override;
  void updateState(bool loggedIn) override;
  void format(std::string adminPin, std::string userPin, const std::string& label) override;
  std::vector<unsigned char> journal() override;
  unsigned long formats() const override;
  Mechanisms mechanisms() const override;
  unsigned long speed() const override;
  Features features() const override;
  Pins pins() const override;
  bool fkn() const override;

  // The token refused the remembered PIN on a re-login; it is not tried
  // again (each try would use up one of the token's PIN retries).
  bool pinRefused() const { return m_pinRefused; }

  // `size` random bytes from the token that no private key uses as its id.
  std::vector<unsigned char> generateUniqueKeyId(std::size_t size);
  bool isIdUnique(const std::vector<unsigned char>& id);

  // The PINs that format() uses for an empty administrator or user PIN.
  // They start as the tokens' factory PINs; the embedding program may set
  // others at start-up.
  static void setFormatDefaults(const std::string& adminPin, const std::string& userPin);
  static std::string defaultAdminPin();
  static std::string defaultUserPin();

 private:
  const TokenLibWrapper* tokenLib() const;
  // The user login itself; the remembered PIN becomes pin.
  void tokenLogin(const std::string& pin);
  // The token reports a wrong PIN entered since its last good login (or a
  // locked PIN), as read with the slot's token record.
  bool wrongTrySinceLogin() const;
  // Reads the token's cache entry and, on a device not logged in, logs in
  // with it (see the constructor); true when the file holds an entry.
  bool startCached(const std::string& serial);
  // Before a change that ends every PIN but `kept` (none: every PIN), drops
  // the token's cache entry unless it holds `kept`, under the cache's hold.
  // Throws the cache's error when the entry cannot be dropped or the file
  // cannot be read (a later start might read it). The PIN dropped, if any.
  boost::optional<std::string> dropEntryUnlessHolds(const std::string& serial,
                                                    const boost::optional<std::string>& kept);
  // The same inside an administrator's login, which ends when it throws.
  void dropEntryOrLogOut(const std::string& serial, const boost::optional<std::string>& kept);
  // After a change the token refused, puts a dropped entry back unless
  // another process wrote one meanwhile.
  void putBack(const std::string& serial, const boost::optional<std::string>& dropped,
               bool wasCached);
  // Saves the remembered PIN; the device counts as cached only once it is saved.
  void recachePin();
  // The maker's extended information; OpensslException on failure.
  PKCS11_token_info_st tokenInfo() const;
  // The administrator's logout after a PIN operation; its failure is raised
  // unless the operation was done.
  void adminLogout(bool pinOperationDone);

  // Certificate objects by handle, each for the token library's record it was made
  // from: a record the library has dropped (with its caches) gets a new object.
  struct CertificateEntry {
    const PKCS11_cert_st* record;
    std::shared_ptr<CertificateBase> object;
  };

  CryptoBase* const m_crypto;
  PKCS11_slot_st* const m_slot;
  std::map<std::string, CertificateEntry> m_certificates;
  std::string m_pin;
  mutable bool m_loggedIn = false;
  bool m_pinCached = false;
  bool m_pinRefused = false;
  // The token's cache entry as this device last knew it (at its start, its
  // last login or save): an entry found other than this and the remembered
  // PIN was written since, by another process.
  boost::optional<std::string> m_entrySeen;
  // The cache file could not be read at the start: the next lookup reads it
  // once more.
  bool m_cacheUnread = false;
};

// The DER OBJECT IDENTIFIER of a named GOST parameter set for a key
// algorithm (1, 2 or 4); BadParamsException for any other algorithm or name.
std::vector<unsigned char> getOidByParams(const std::string& name,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm);
