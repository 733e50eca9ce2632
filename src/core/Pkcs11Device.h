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

// Login states, as built (the device tests' A/B/C/D): A logged out, B logged
// in, C cached and logged in, D cached (the file holds the token's entry)
// but logged out.
//
//   event                      A            B            C          D
//   construction, entry        C; A when not tried or refused, D when the
//                              token shows a wrong try since its last login
//   login(pin)                 B            B            C (none)   C: logs in
//   login, PIN refused         A            A: logs out  -          D, entry kept
//   logout()                   A            A            C          D
//   updateState(true), kept    B; A and 8 when the PIN is stale (mark moved,
//                              refused at a login no page typed, a wrong try)
//   updateState(false)         A            A            C          D
//   changePin(old, new)        B            B            C          C
//   changePin, old refused     A            A            D          D
//   savePin()                  D (kept PIN) C            C          -
//   removePin(), removed       A            B            B          A
//   initPin(so, pin)           A            -            -          A
//   format(...)                A            A            A          A
//
// Where this departs from the first design: login in D logs in (a cached
// device that lost its login is not stuck); the start does not try an entry
// that is not current or that a process of the user saw refused, nor one
// while the token shows a wrong try; a kept PIN is re-tried only under the
// mark it was known under; initPin ends the kept and the cached PIN unless
// it sets the one the device knows; format starts the device over; unblock
// keeps the state it finds. "-": the facade makes no such call there.
class Pkcs11Device : public Pkcs11DeviceBase {
 public:
  // A remembered PIN with the token's change mark it was last known under.
  struct KeptPin {
    std::string pin;
    boost::optional<std::string> mark;  // none: not known, so never tried
  };

  // Logs in with the PIN cached for the token, if any, unless the token
  // reports a wrong try since its last good login; the device is marked
  // cached while the file holds a PIN for the token, logged in or not (a
  // wrong PIN drops the entry if it can). Otherwise `kept` (the previous
  // device's PIN for the same token) is remembered for a later re-login.
  Pkcs11Device(CryptoBase* crypto, PKCS11_slot_st* slot,
               const boost::optional<KeptPin>& kept = boost::none);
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
                              const KeyPairFlags& flags) override;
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

  // The remembered PIN is not tried again (each try would use up one of the
  // token's PIN retries): the token refused it on a re-login, or another
  // process changed the PIN since it was known.
  bool pinRefused() const { return m_pinRefused; }
  // The remembered PIN for the token's next device, if any.
  boost::optional<KeptPin> keptPin() const;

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
  // Before every login no page typed: the token reports a wrong PIN entered
  // since its last good login (or a locked PIN), read from the token now, not
  // from the record of the last listing; also true when it cannot be asked.
  // A PIN changed where no mark shows (a tool outside the plug-in, another
  // user) so costs one try in all processes, not one each.
  bool wrongTryOnToken();
  // Reads the token's cache entry and, on a device not logged in, logs in
  // with it (see the constructor); true when the file holds an entry.
  bool startCached(const std::string& serial);
  // What a PIN change undoes when the token refuses it.
  struct PendingChange {
    boost::optional<std::string> dropped;  // the entry dropped, if any
    bool wasCached = false;
    std::string previousMark;
    std::string mark;  // the token's mark from the change on
  };
  // Before a change that ends every PIN but `kept` (none: every PIN), under
  // the cache's hold: drops the token's cache entry unless it holds `kept`
  // and gives the token's change mark a new value. Throws the cache's error,
  // with nothing changed, when the entry cannot be dropped or the file cannot
  // be read (a later start might read it); a mark that cannot be written is
  // left as it is (the change's mark is then empty). Outside the hold:
  // std::logic_error.
  PendingChange beginChange(const std::string& serial, const boost::optional<std::string>& kept);
  // The same inside an administrator's login, which ends when it throws.
  PendingChange beginChangeOrLogOut(const std::string& serial,
                                    const boost::optional<std::string>& kept);
  // After a change the token refused: puts the dropped entry and the mark
  // back, so the saved PIN and the PINs other processes keep stay good.
  void undoChange(const std::string& serial, const PendingChange& change);
  // The mark a change leaves this device knowing: its new one, or when that
  // could not be written, the one in place.
  boost::optional<std::string> markAfter(const std::string& serial, const PendingChange& change);
  // The token's change mark, or none when it cannot be read.
  boost::optional<std::string> markOrNone(const std::string& serial);
  // Whether the remembered PIN was known under the token's current mark;
  // inside the cache's hold (std::logic_error outside). Throws the cache's
  // error.
  bool pinCurrent(const std::string& serial);
  // Saves the remembered PIN, inside the cache's hold (std::logic_error
  // outside); the device counts as cached only once it is saved.
  void recachePin();
  // The maker's extended information; OpensslException on failure.
  PKCS11_token_info_st tokenInfo() const;
  // The administrator's logout after a PIN operation; its failure is raised
  // unless the operation was done.
  void adminLogout(bool pinOperationDone);
  // The end of an administrator's PIN operation: the logout, and a refused
  // operation's error, after which the change is undone.
  void endAdminChange(const std::string& serial, const PendingChange& change, bool done);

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
  // The user login as this device last knew it; mutable because the const
  // isLoggedIn() drops it when the token's session check fails.
  mutable bool m_loggedIn = false;
  // m_pin is saved in the PIN cache file (the page's cached mark): the login
  // is the cache's then, so neither logout() nor the device's end ends it.
  bool m_pinCached = false;
  // The token refused m_pin at a login no page typed, or another process
  // changed the PIN: it is not tried again until a page gives a PIN.
  bool m_pinRefused = false;
  // The token's cache entry as this device last knew it (at its start, its
  // last login or save): an entry found other than this and the remembered
  // PIN was written since, by another process.
  boost::optional<std::string> m_entrySeen;
  // The token's change mark when the remembered PIN was last known to be the
  // token's; none when it could not be read.
  boost::optional<std::string> m_markSeen;
  // The cache file could not be read at the start: the next lookup reads it
  // once more.
  bool m_cacheUnread = false;
};

// The DER OBJECT IDENTIFIER of a named GOST parameter set for a key
// algorithm (1, 2 or 4); BadParamsException for any other algorithm or name.
std::vector<unsigned char> getOidByParams(const std::string& name,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm);
