#include "testsupport/PinCaches.h"

#include "core/Exception.h"

namespace testsupport {

void MemoryPinCache::save(const std::string& serial, const std::string& pin) {
  if (failLoad) BOOST_THROW_EXCEPTION(InternalErrorException());
  if (failSave || failWrite) BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
  pins[serial] = pin;
}

boost::optional<std::string> MemoryPinCache::load(const std::string& serial) {
  if (failLoad) BOOST_THROW_EXCEPTION(InternalErrorException());
  const auto found = pins.find(serial);
  if (found == pins.end()) return boost::none;
  return found->second;
}

bool MemoryPinCache::remove(const std::string& serial) {
  if (failLoad) BOOST_THROW_EXCEPTION(InternalErrorException());
  if (pins.count(serial) == 0) return false;
  if (failWrite) BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
  return pins.erase(serial) != 0;
}

}  // namespace testsupport
