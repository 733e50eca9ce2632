// The process-wide device manager: prepares OpenSSL (hardware GOST engine,
// the system's objects), loads the token maker's module from the plug-in's
// folder and keeps one device per slot that holds a token.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <openssl/engine.h>
#include <openssl/x509v3.h>

#include "core/CryptoBase.h"
#include "core/Pkcs11Device.h"
#include "tokenlib/tokenlib.h"

class Crypto : public CryptoBase {
 public:
  // folder: the plug-in's folder, without a trailing separator. Both
  // pointers must outlive the manager. Throws OpensslException when start-up
  // fails, after undoing what was done.
  Crypto(const TokenLibWrapper* tokenLib, PinCacheBase* pinCache, const std::string& folder);
  ~Crypto() override;

  const TokenLibWrapper* tokenLib() const override;
  PinCacheBase* pinCache() override;
  std::vector<unsigned long> enumerateDevices() override;
  std::map<std::string, std::vector<unsigned long>> updateDevices() override;
  Pkcs11DeviceBase* device(unsigned long id, bool loggedIn) override;
  Pkcs10RequestBase* pkcs10() const override;
  void useHardwareHash(bool hardware) override;
  bool useDevice(Pkcs11DeviceBase* device) override;

  // Deletes every device and releases the slot array.
  void releaseDevices();

  // Callbacks of the subjectSignTool extension method.
  static char* i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, ASN1_UTF8STRING* value);
  static ASN1_UTF8STRING* s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* context,
                                              const char* text);

 private:
  // Full enumeration; devices of tokens whose serial number is in
  // `serialsWithoutPin` start without their predecessor's PIN.
  std::vector<unsigned long> rebuild(const std::set<std::string>& serialsWithoutPin);
  // A device for the slot record, or none when it cannot be built (the
  // reason goes to the standard error stream).
  bool addDevice(unsigned long id, PKCS11_slot_st* slot,
                 const boost::optional<Pkcs11Device::KeptPin>& pin);
  // The serial numbers of the devices of these slots.
  std::set<std::string> serialsIn(const std::set<unsigned long>& ids) const;
  std::map<std::string, std::vector<unsigned long>> updateByEnumeration(
      const std::set<unsigned long>& changed);
  // Whether the slot holds a token that could not be read (the queue is left as it was).
  bool unreadable(PKCS11_slot_st* slot) const;

  ENGINE* m_engine = nullptr;
  X509V3_EXT_METHOD m_signToolMethod{};
  const TokenLibWrapper* const m_tokenLib;
  PKCS11_ctx_st* m_ctx = nullptr;
  PKCS11_slot_st* m_slots = nullptr;
  unsigned int m_slotCount = 0;
  std::map<unsigned long, std::unique_ptr<Pkcs11Device>> m_devices;
  PinCacheBase* const m_pinCache;
  // Slots whose changes the module reported to an enumeration that then
  // failed: the next update applies them.
  std::set<unsigned long> m_unapplied;
};
