#include "core/Crypto.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "core/Exception.h"
#include "core/Pkcs10Request.h"
#include "core/Pkcs11Device.h"
#include "core/SystemObjects.h"
#include "core/TokenLibWrapper.h"
#include "engine/qxgost.h"

namespace {

// Releases a fresh slot array from the changed-slot query: records not yet
// handed over are released one by one, then the array itself.
class FreshSlots {
 public:
  FreshSlots(const TokenLibWrapper* lib, PKCS11_CTX* ctx) : m_lib(lib), m_ctx(ctx) {}
  ~FreshSlots() {
    if (m_slots == nullptr) return;
    for (unsigned int i = m_done; i < m_count; ++i) m_lib->release_slot(m_ctx, &m_slots[i]);
    m_lib->release_all_slots(m_ctx, m_slots, 0);
  }
  FreshSlots(const FreshSlots&) = delete;
  FreshSlots& operator=(const FreshSlots&) = delete;

  PKCS11_SLOT** array() { return &m_slots; }
  unsigned int* count() { return &m_count; }
  PKCS11_SLOT& operator[](unsigned int i) { return m_slots[i]; }
  unsigned int size() const { return m_slots != nullptr ? m_count : 0; }
  // Record i has been released by the caller.
  void released(unsigned int i) { m_done = i + 1; }

 private:
  const TokenLibWrapper* m_lib;
  PKCS11_CTX* m_ctx;
  PKCS11_SLOT* m_slots = nullptr;
  unsigned int m_count = 0;
  unsigned int m_done = 0;
};

std::string serialOrEmpty(const Pkcs11Device& device) {
  try {
    return device.serialNumber();
  } catch (const std::runtime_error&) {
    return std::string();
  }
}

}  // namespace

Crypto::Crypto(const TokenLibWrapper* tokenLib, PinCacheBase* pinCache, const std::string& folder)
    : m_tokenLib(tokenLib), m_pinCache(pinCache) {
  const std::string modulePath = folder + "/" + QX_MODULE_FILE_NAME;

  ENGINE_load_builtin_engines();
  qx_ge_init();
  m_engine = ENGINE_by_id(QX_GE_ENGINE_ID);
  if (m_engine == nullptr) BOOST_THROW_EXCEPTION(OpensslException());

  // Each failure is described before the undo, which may touch the queue.
  ENGINE_register_complete(m_engine);
  if (!ENGINE_init(m_engine)) {
    OpensslException error;
    ENGINE_free(m_engine);
    BOOST_THROW_EXCEPTION(error);
  }
  auto dropEngine = [this] {
    ENGINE_finish(m_engine);
    ENGINE_free(m_engine);
    m_engine = nullptr;
  };
  if (!ENGINE_set_default(m_engine, ENGINE_METHOD_ALL)) {
    OpensslException error;
    dropEngine();
    BOOST_THROW_EXCEPTION(error);
  }

  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  ERR_clear_error();

  try {
    SystemObjects::registerAll(m_signToolMethod);
  } catch (...) {
    dropEngine();
    throw;
  }

  m_ctx = m_tokenLib->CTX_new();
  if (m_ctx == nullptr) {
    OpensslException error;
    SystemObjects::removeAll();
    dropEngine();
    BOOST_THROW_EXCEPTION(error);
  }
  if (m_tokenLib->CTX_load(m_ctx, modulePath.c_str()) == -1) {
    OpensslException error;
    m_tokenLib->CTX_free(m_ctx);
    m_ctx = nullptr;
    SystemObjects::removeAll();
    dropEngine();
    BOOST_THROW_EXCEPTION(error);
  }
}

Crypto::~Crypto() {
  releaseDevices();
  // The engine must not keep a session of a module that is about to go, nor
  // hash on a token nobody holds.
  ENGINE_ctrl_cmd(m_engine, QX_GE_CMD_SET_SESSION_NAME, 0, nullptr, nullptr, 0);
  ENGINE_ctrl_cmd(m_engine, QX_GE_CMD_SET_HASH_TYPE_NAME, 0, nullptr, nullptr, 0);
  m_tokenLib->CTX_unload(m_ctx);
  m_tokenLib->CTX_free(m_ctx);
  SystemObjects::removeAll();
  ENGINE_finish(m_engine);
  ENGINE_free(m_engine);
  ERR_clear_error();
}

const TokenLibWrapper* Crypto::tokenLib() const { return m_tokenLib; }

PinCacheBase* Crypto::pinCache() { return m_pinCache; }

void Crypto::releaseDevices() {
  m_devices.clear();
  if (m_slots != nullptr) m_tokenLib->release_all_slots(m_ctx, m_slots, m_slotCount);
  m_slots = nullptr;
  m_slotCount = 0;
}

bool Crypto::addDevice(unsigned long id, PKCS11_slot_st* slot,
                       const boost::optional<Pkcs11Device::KeptPin>& pin) {
  try {
    m_devices[id] = std::make_unique<Pkcs11Device>(this, slot, pin);
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // One token that cannot be opened (one without a serial number) must
    // not hide the others or lose the slot events that came with it. The
    // system keeps no log: the page finds the slot not listed.
    m_devices.erase(id);
    ERR_clear_error();
    return false;
  }
}

std::vector<unsigned long> Crypto::enumerateDevices() {
  // Changes a failed enumeration left are applied by this one: a token
  // pulled and put back meanwhile keeps no PIN.
  const std::vector<unsigned long> ids = rebuild(serialsIn(m_unapplied));
  m_unapplied.clear();
  return ids;
}

std::set<std::string> Crypto::serialsIn(const std::set<unsigned long>& ids) const {
  std::set<std::string> serials;
  for (const auto& entry : m_devices) {
    if (ids.count(entry.first) != 0) serials.insert(serialOrEmpty(*entry.second));
  }
  return serials;
}

std::vector<unsigned long> Crypto::rebuild(const std::set<std::string>& serialsWithoutPin) {
  std::map<std::string, Pkcs11Device::KeptPin> pins;
  for (const auto& entry : m_devices) {
    const Pkcs11Device& device = *entry.second;
    // With the mark it was known under, so that a PIN another process has
    // changed since is not tried.
    const boost::optional<Pkcs11Device::KeptPin> pin = device.keptPin();
    if (!pin) continue;
    const std::string serial = serialOrEmpty(device);
    if (!serial.empty() && serialsWithoutPin.count(serial) == 0) pins[serial] = *pin;
  }

  // The new list first: when it cannot be had, the devices, their sessions
  // and their logins stay as they were.
  PKCS11_slot_st* slots = nullptr;
  unsigned int count = 0;
  if (m_tokenLib->enumerate_slots(m_ctx, &slots, &count) == -1)
    BOOST_THROW_EXCEPTION(OpensslException());
  releaseDevices();
  m_slots = slots;
  m_slotCount = count;

  std::vector<unsigned long> ids;
  for (unsigned int i = 0; i < m_slotCount; ++i) {
    PKCS11_slot_st* slot = &m_slots[i];
    if (slot->token == nullptr) continue;
    const unsigned long id = m_tokenLib->get_slotid_from_slot(slot);
    boost::optional<Pkcs11Device::KeptPin> pin;
    if (slot->token->serialNumber != nullptr) {
      const auto found = pins.find(slot->token->serialNumber);
      if (found != pins.end()) pin = found->second;
    }
    if (addDevice(id, slot, pin)) ids.push_back(id);
  }
  return ids;
}

std::map<std::string, std::vector<unsigned long>> Crypto::updateDevices() {
  std::map<std::string, std::vector<unsigned long>> result = {{"connected", {}},
                                                              {"disconnected", {}}};
  std::vector<unsigned long>& connected = result["connected"];
  std::vector<unsigned long>& disconnected = result["disconnected"];

  if (m_slots == nullptr) {
    connected = enumerateDevices();
    return result;
  }

  FreshSlots fresh(m_tokenLib, m_ctx);
  if (m_tokenLib->enumerate_changed_slots(m_ctx, fresh.array(), fresh.count()) == -1) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }

  // Slot ids need not be the records' positions: find each record by its id.
  std::vector<PKCS11_SLOT*> targets;
  std::set<unsigned long> changed;
  for (unsigned int i = 0; i < fresh.size(); ++i) {
    const unsigned long id = m_tokenLib->get_slotid_from_slot(&fresh[i]);
    changed.insert(id);
    PKCS11_SLOT* target = nullptr;
    for (unsigned int j = 0; j < m_slotCount && target == nullptr; ++j) {
      if (m_tokenLib->get_slotid_from_slot(&m_slots[j]) == id) target = &m_slots[j];
    }
    targets.push_back(target);
  }
  if (std::find(targets.begin(), targets.end(), nullptr) != targets.end() || !m_unapplied.empty()) {
    // A slot the last enumeration did not know, or changes a failed
    // enumeration left unapplied: enumerate afresh.
    changed.insert(m_unapplied.begin(), m_unapplied.end());
    for (unsigned int i = 0; i < fresh.size(); ++i) {
      m_tokenLib->release_slot(m_ctx, &fresh[i]);
      fresh.released(i);
    }
    return updateByEnumeration(changed);
  }

  for (unsigned int i = 0; i < fresh.size(); ++i) {
    const unsigned long id = m_tokenLib->get_slotid_from_slot(&fresh[i]);
    PKCS11_SLOT* target = targets[i];
    // A token that still cannot be read was reported when it could not be.
    const bool stillUnread = target->token == nullptr && fresh[i].token == nullptr &&
                             m_devices.count(id) == 0 && unreadable(target) &&
                             unreadable(&fresh[i]);
    m_tokenLib->swap_slots(target, &fresh[i]);
    m_tokenLib->release_slot(m_ctx, &fresh[i]);
    fresh.released(i);
    // The old device's slot already holds the new record, whose login flag
    // is clear, so deleting it does not log the new token out.
    m_devices.erase(id);
    if (target->token != nullptr && addDevice(id, target, boost::none)) {
      connected.push_back(id);
    } else if (!stillUnread) {
      disconnected.push_back(id);
    }
  }
  return result;
}

std::map<std::string, std::vector<unsigned long>> Crypto::updateByEnumeration(
    const std::set<unsigned long>& changed) {
  std::map<unsigned long, std::string> before;
  for (const auto& entry : m_devices) before[entry.first] = serialOrEmpty(*entry.second);
  // The module reports each change once: kept until an enumeration applies it.
  m_unapplied = changed;
  const std::vector<unsigned long> ids = enumerateDevices();
  std::set<unsigned long> now(ids.begin(), ids.end());

  std::map<std::string, std::vector<unsigned long>> result = {{"connected", {}},
                                                              {"disconnected", {}}};
  for (unsigned long id : now) {
    const auto old = before.find(id);
    if (changed.count(id) != 0 || old == before.end() ||
        old->second != serialOrEmpty(*m_devices.at(id))) {
      result["connected"].push_back(id);
    }
  }
  std::set<unsigned long> gone(changed);
  for (const auto& entry : before) gone.insert(entry.first);
  for (unsigned long id : gone) {
    if (now.count(id) == 0) result["disconnected"].push_back(id);
  }
  return result;
}

Pkcs11DeviceBase* Crypto::device(unsigned long id, bool loggedIn) {
  const auto found = m_devices.find(id);
  if (found == m_devices.end()) {
    // A token the slot holds but that could not be read: its own failure.
    ERR_clear_error();
    for (unsigned int i = 0; i < m_slotCount; ++i) {
      if (m_tokenLib->get_slotid_from_slot(&m_slots[i]) == id &&
          m_tokenLib->check_token_read(&m_slots[i]) != 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    BOOST_THROW_EXCEPTION(DeviceNotFoundException());
  }
  found->second->updateState(loggedIn);
  return found->second.get();
}

bool Crypto::unreadable(PKCS11_slot_st* slot) const {
  ERR_set_mark();
  const bool failed = m_tokenLib->check_token_read(slot) != 0;
  ERR_pop_to_mark();
  return failed;
}

Pkcs10RequestBase* Crypto::pkcs10() const { return new Pkcs10Request(this); }

void Crypto::useHardwareHash(bool hardware) {
  ENGINE_ctrl_cmd(m_engine, QX_GE_CMD_SET_HASH_TYPE_NAME, hardware ? 1 : 0, nullptr, nullptr, 0);
}

bool Crypto::useDevice(Pkcs11DeviceBase* device) {
  ERR_clear_error();
  QX_GE_SESSION_DATA* data = m_tokenLib->get_qx_ge_session_data(device->slot());
  if (data == nullptr) {
    // A session the token would not open is its failure, not a lack of memory.
    if (OpensslErrorHandler::fromToken(ERR_peek_last_error()))
      BOOST_THROW_EXCEPTION(OpensslException());
    return false;
  }
  ENGINE_ctrl_cmd(m_engine, QX_GE_CMD_SET_SESSION_NAME, 0, data, nullptr, 0);
  return true;
}

char* Crypto::i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, ASN1_UTF8STRING* value) {
  return SystemObjects::i2s_ASN1_UTF8STRING(method, value);
}

ASN1_UTF8STRING* Crypto::s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* context,
                                             const char* text) {
  return SystemObjects::s2i_ASN1_UTF8STRING(method, context, text);
}
