#include "api/Kestrion.h"

#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "api/KestrionApi.h"
#include "core/Crypto.h"
#include "core/PinCache.h"
#include "core/TokenLibWrapper.h"

// Defined in this order so that at process exit the device manager, which uses the PIN
// cache without owning it, goes first.
std::unique_ptr<PinCacheBase> gPinCache;
std::unique_ptr<CryptoBase> Kestrion::m_crypto;

Kestrion::Kestrion() = default;

Kestrion::~Kestrion() {
  releaseRootJSAPI();
  if (m_host) m_host->freeRetainedObjects();
  // m_worker drains and joins as it goes.
}

bool Kestrion::HandleEvent(FB::PluginEvent*, FB::PluginEventSource*) { return false; }

void Kestrion::shutdown() { m_worker.waitIdle(); }

bool Kestrion::isWindowless() { return true; }

FB::JSAPIPtr Kestrion::createJSAPI() {
  return boost::make_shared<KestrionApi>(boost::static_pointer_cast<Kestrion>(shared_from_this()),
                                         m_host, m_crypto.get());
}

void Kestrion::setFSPath(const std::string& path) {
  FB::PluginCore::setFSPath(path);
  if (m_crypto) return;
  const std::string folder = std::filesystem::path(path).parent_path().string();

  std::unique_ptr<PinCacheBase> cache;
  try {
    cache.reset(new PinCache(folder));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // Without its lock the cache cannot be shared safely: keep no PINs at all,
    // but still the user's marks, so that no PIN changed elsewhere is tried.
    // The page's error for a save says why.
    const std::string why = e.what();
    std::unique_ptr<PinMarks> marks;
    try {
      marks = std::make_unique<PinMarks>(PinMarks::userFolder());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // No marks either: no refusal could reach the user's other browsers,
      // so no login no page typed is made.
    }
    cache.reset(new EmptyPinCache(std::move(marks), why));
  }
  gPinCache = std::move(cache);

  m_crypto.reset(new Crypto(TokenLibWrapper::instance(), gPinCache.get(), folder));
}

void Kestrion::schedule(const boost::function<void()>& task) { m_worker.schedule(task); }

void Kestrion::schedule(boost::function<void()>&& task) { m_worker.schedule(std::move(task)); }

void Kestrion::StaticInitialize() {}

void Kestrion::StaticDeinitialize() {
  std::unique_ptr<CryptoBase> crypto(m_crypto.release());
  crypto.reset();
  TokenLibWrapper::release();
}

CryptoBase* Kestrion::crypto() { return m_crypto.get(); }

PinCacheBase* Kestrion::pinCache() { return gPinCache.get(); }
