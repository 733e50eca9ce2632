// PIN caches for a device manager under test.
#pragma once

#include <map>
#include <string>

#include "core/PinCache.h"

namespace testsupport {

// PINs by serial number in memory; can be told to fail.
class MemoryPinCache : public PinCacheBase {
 public:
  void save(const std::string& serial, const std::string& pin) override;
  boost::optional<std::string> load(const std::string& serial) override;
  bool remove(const std::string& serial) override;
  std::string changeMark(const std::string& serial) override;
  std::string newChangeMark(const std::string& serial) override;
  void restoreChangeMark(const std::string& serial, const std::string& mark) override;
  // Counts its holds, so that a step the device must take inside one fails
  // outside (one thread at a time uses it).
  void lock() override { ++m_holds; }
  void unlock() noexcept override { --m_holds; }
  bool heldByThisThread() const override { return m_holds > 0; }

  std::map<std::string, std::string> pins;
  // The tokens' change marks, as the processes sharing the cache see them.
  std::map<std::string, std::string> marks;
  bool failLoad = false;   // a file that cannot be read: every call reads it first
  bool failSave = false;   // saves fail; a smaller file may still be written
  bool failWrite = false;  // nothing can be written (a full disk, a read-only folder)

 private:
  unsigned m_marksMade = 0;
  unsigned m_holds = 0;
};

// Keeps nothing.
class NoPinCache : public PinCacheBase {
 public:
  void save(const std::string&, const std::string&) override {}
  boost::optional<std::string> load(const std::string&) override { return boost::none; }
  bool remove(const std::string&) override { return false; }
};

}  // namespace testsupport
