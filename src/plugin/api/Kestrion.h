// The plug-in object: one per embedded object of a page. Owns the instance's worker
// queue and builds the process-wide PIN cache and device manager from its folder.
#pragma once

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "FB/PluginCore.h"
#include "api/TaskQueue.h"

class CryptoBase;
class PinCacheBase;

class Kestrion : public FB::PluginCore {
 public:
  Kestrion();
  ~Kestrion() override;

  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
  // Blocks until every queued request has run.
  void shutdown() override;
  FB::JSAPIPtr createJSAPI() override;
  bool isWindowless() override;
  // path: the full path of the plug-in library; its folder holds the token module and
  // the PIN cache.
  void setFSPath(const std::string& path) override;

  // Appends a request to this instance's worker queue.
  void schedule(const boost::function<void()>& task);
  void schedule(boost::function<void()>&& task);

  static void StaticInitialize();
  // Deletes the device manager, then the token-library wrapper it still uses.
  static void StaticDeinitialize();

  // The process-wide objects (empty before the first successful start-up).
  static CryptoBase* crypto();
  static PinCacheBase* pinCache();

 private:
  TaskQueue m_worker;
  // Shared by every instance of the process.
  static std::unique_ptr<CryptoBase> m_crypto;
};
