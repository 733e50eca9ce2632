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

std::string MemoryPinCache::changeMark(const std::string& serial) {
  if (failLoad) BOOST_THROW_EXCEPTION(InternalErrorException());
  const auto found = marks.find(serial);
  return found == marks.end() ? std::string() : found->second;
}

std::string MemoryPinCache::newChangeMark(const std::string& serial) {
  const std::string mark = "mark" + std::to_string(++m_marksMade);
  restoreChangeMark(serial, mark);
  return mark;
}

void MemoryPinCache::restoreChangeMark(const std::string& serial, const std::string& mark) {
  if (failLoad) BOOST_THROW_EXCEPTION(InternalErrorException());
  if (failWrite) BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
  marks[serial] = mark;
}

}  // namespace testsupport
