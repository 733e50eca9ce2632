// Interface of the process-wide device manager. The manager is itself the
// mutex that serialises all token access: callers hold it around every
// operation but tokenLib and pinCache; it never locks itself.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

class TokenLibWrapper;
class PinCacheBase;
class Pkcs11DeviceBase;
class Pkcs10RequestBase;

class CryptoBase : private boost::noncopyable, public std::mutex {
 public:
  virtual ~CryptoBase() = default;

  virtual const TokenLibWrapper* tokenLib() const = 0;
  virtual PinCacheBase* pinCache() = 0;
  // Full re-enumeration: the ids of the slots that hold a token.
  virtual std::vector<unsigned long> enumerateDevices() = 0;
  // Changes since the last enumeration, under "connected" and "disconnected".
  virtual std::map<std::string, std::vector<unsigned long>> updateDevices() = 0;
  // The device of a slot, its login brought in line with the caller's mark;
  // owned by the manager. Unknown id: DeviceNotFoundException.
  virtual Pkcs11DeviceBase* device(unsigned long id, bool loggedIn) = 0;
  // A fresh certificate-request builder, owned by the caller.
  virtual Pkcs10RequestBase* pkcs10() const = 0;
  virtual void useHardwareHash(bool hardware) = 0;
  // Points the hardware engine at the device's session, opened first when it has
  // none: false without memory; a session the token would not open throws its error.
  virtual bool useDevice(Pkcs11DeviceBase* device) = 0;
};
