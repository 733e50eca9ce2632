// Inner workings of the emulated token module: the per-process view of the
// shared state directory, sessions, logins and the guarded call wrapper.
#ifndef QXTOKEN_MODULE_MODULE_H
#define QXTOKEN_MODULE_MODULE_H

#include <qx/qxpkcs11ext.h>

#include "qxstate.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qxemu::mod {

using state::Bytes;
using state::json;

// Thrown inside a call body to end it with a return value.
struct Fail {
  CK_RV rv;
};
[[noreturn]] inline void fail(CK_RV rv) { throw Fail{rv}; }

// Arguments of one call, for fault matching and the trace.
struct CallInfo {
  const char* fn = "";
  const char* alias = nullptr;  // "ext:<offset>" for extended entries
  std::optional<CK_SLOT_ID> slot;
  std::optional<CK_SESSION_HANDLE> session;
  std::optional<CK_OBJECT_HANDLE> object;
  std::optional<CK_MECHANISM_TYPE> mechanism;
  CK_ULONG mechanismParameterLength = 0;
  std::vector<CK_ATTRIBUTE_TYPE> attributes;
  // Reads state only (a write takes the lock on the way, see Store): runs
  // without the directory lock while no process changed the directory.
  bool lockFree = false;
  // Output a fault may override.
  CK_BYTE_PTR out = nullptr;
  CK_ULONG outCap = 0;
  CK_ULONG_PTR outLen = nullptr;

  CallInfo& withTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    if (t)
      for (CK_ULONG i = 0; i < n; ++i) attributes.push_back(t[i].type);
    return *this;
  }
  CallInfo& withMechanism(CK_MECHANISM_PTR m) {
    if (m) {
      mechanism = m->mechanism;
      mechanismParameterLength = m->pParameter ? m->ulParameterLen : 0;
    }
    return *this;
  }
  CallInfo& withOutput(CK_BYTE_PTR buf, CK_ULONG_PTR len) {
    out = buf;
    outLen = len;
    outCap = len ? *len : 0;
    return *this;
  }
};

// The state directory as seen by this process. The cache stays valid while
// the directory's generation does not move, so a call that only reads needs
// neither the lock nor a look at the files; anything that writes holds the
// lock. Used inside a Tx.
class Store {
 public:
  explicit Store(std::string dir);  // throws state::StateError
  const std::string& dir() const { return dir_; }

  // Starts a call: a lock-free call keeps to the cache when nothing changed
  // since it was checked, any other takes the lock and re-checks the files.
  void begin(bool lockFree);
  void end();  // drops the lock if the call took it
  // Lets go of the lock for long work (making a key) while the call has
  // changed nothing yet; its first write takes the lock again and starts the
  // call over when the directory changed meanwhile (see lockForWrite).
  void unlockForWork();
  // Takes the lock in the middle of a lock-free call, before its first
  // write or file read; throws Retry when the directory changed meanwhile.
  void lockForWrite();

  json& config() { return config_; }
  void configChanged() {
    lockForWrite();
    configDirty_ = true;
  }

  // A token's state; Fail{CKR_DEVICE_ERROR} when its file is missing or corrupt.
  json& token(const std::string& name);
  void tokenChanged(const std::string& name) {
    lockForWrite();
    tokens_[name].dirty = true;
  }
  // A token object by handle (null when there is none), found through an
  // index so that attribute calls do not walk the whole object list.
  json* tokenObject(const std::string& name, CK_OBJECT_HANDLE h);
  // After objects were added to or taken from a token's list.
  void objectsChanged(const std::string& name) {
    tokenChanged(name);
    tokens_[name].indexed = false;
  }

  void flush();    // writes what changed
  void discard();  // forgets unsaved changes and the cache
  void afterFork();

 private:
  void validate();  // under the lock: drops the cache if the generation moved

  struct Entry {
    json data;
    bool loaded = false;
    bool dirty = false;
    bool indexed = false;
    std::unordered_map<CK_OBJECT_HANDLE, size_t> index;  // handle -> position in "objects"
  };
  std::string dir_;
  state::LockFile lock_;
  state::Generation gen_;
  std::optional<std::uint64_t> seen_;  // the generation the cache was checked at
  bool locked_ = false;
  json config_;
  bool configDirty_ = false;
  std::map<std::string, Entry> tokens_;
};

// Thrown when a lock-free call finds, on taking the lock, that another
// process changed the directory: the call starts again under the lock.
struct Retry {};

struct FindOp {
  std::vector<CK_OBJECT_HANDLE> found;
  size_t pos = 0;
};

// State of a started cryptographic operation (filled by the mechanism code).
struct Operation {
  virtual ~Operation() = default;
};

struct Session {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  std::string token;
  std::uint64_t insertion = 0;
  std::uint64_t formatEpoch = 0;
  CK_FLAGS flags = 0;
  std::optional<FindOp> find;
  std::unique_ptr<Operation> digest, sign, verify, encrypt, decrypt;
};

struct LoginState {
  CK_USER_TYPE type = CKU_USER;
  std::uint64_t insertion = 0;
  std::uint64_t formatEpoch = 0;
  std::uint64_t logoutEpoch = 0;
};

struct SessionObject {
  std::string token;
  std::uint64_t insertion = 0;
  CK_SESSION_HANDLE owner = 0;
  json obj;
};

struct SlotSnap {
  std::string token;  // empty: no token
  std::uint64_t insertion = 0;
};

// Everything a process keeps between calls.
struct Process {
  std::mutex mu;
  bool initialized = false;
  std::uint64_t generation = 0;  // bumped by C_Finalize
  std::unique_ptr<Store> store;
  std::string tempDir;  // the private directory used without QXEMU_STATE_DIR
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::map<std::string, LoginState> logins;
  std::map<CK_OBJECT_HANDLE, SessionObject> sessionObjects;
  std::vector<SlotSnap> snapshot;
  // Counters survive C_Finalize so that old handles never come back.
  CK_SESSION_HANDLE nextSession = 1;
  CK_OBJECT_HANDLE nextSessionObject = 0x40000000;
  // Calls made by this process, for faults set at the N-th call.
  std::uint64_t calls = 0;
};
Process& proc();

// One call's view of the state directory (see Store::begin).
class Tx {
 public:
  Tx(Store& s, bool lockFree) : store_(s) { store_.begin(lockFree); }
  ~Tx() { store_.end(); }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Store& store() { return store_; }
  json& config() { return store_.config(); }

 private:
  Store& store_;
};

// Runs a call body under the process mutex and a Tx, with fault injection,
// OpenSSL error-queue hygiene and the call trace.
CK_RV guarded(CallInfo& info, const std::function<CK_RV(Tx&)>& body);

// --- helpers used across the module (all need a Tx) ---

// The slot record; Fail{CKR_SLOT_ID_INVALID} for an unknown id.
json& slotRec(Tx& tx, CK_SLOT_ID slot);
// The name of the token in a slot; Fail{CKR_TOKEN_NOT_PRESENT} when empty.
std::string tokenIn(Tx& tx, CK_SLOT_ID slot);
// The token of a slot, present and recognised.
json& tokenAt(Tx& tx, CK_SLOT_ID slot, std::string* name = nullptr);

// A live session; drops it and fails with CKR_SESSION_HANDLE_INVALID when its
// token was removed, replaced or formatted.
Session& session(Tx& tx, CK_SESSION_HANDLE h);
void closeSession(CK_SESSION_HANDLE h);
// Who is logged in to a token in this process (after checking epochs).
std::optional<CK_USER_TYPE> loginOf(Tx& tx, const Session& s);
CK_STATE sessionState(Tx& tx, const Session& s);

// Text fields: copies blank-padded.
void padCopy(CK_UTF8CHAR* dst, size_t width, const std::string& src);

// Keypad script: pops the next action of the token (nullopt when empty).
std::optional<json> popPad(Tx& tx, const std::string& name);

// Checks a PIN against a stored hash, keeping the counter; fails with
// CKR_PIN_LOCKED or CKR_PIN_INCORRECT.
void verifyPin(Tx& tx, const std::string& name, bool so, const std::uint8_t* pin, CK_ULONG len);
// Fails with CKR_PIN_LEN_RANGE when a new PIN's length is out of range.
void checkPinLength(const json& tok, bool so, CK_ULONG len);

// Objects.
bool objIsPrivate(const json& obj);
// A visible object of the session's token (token or session object).
json* findObject(Tx& tx, Session& s, CK_OBJECT_HANDLE h);
bool isTokenObject(CK_OBJECT_HANDLE h);
// Creates an object from a template (no checks beyond the standard ones).
CK_OBJECT_HANDLE storeObject(Tx& tx, Session& s, json obj);
void destroyObject(Tx& tx, Session& s, CK_OBJECT_HANDLE h);
// Builds object JSON from a template; Fail on a malformed template.
json objectFromTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n);
void requireWritable(Tx& tx, Session& s, const json& obj);

// Journal of a token.
void appendJournal(Tx& tx, const std::string& name, const Bytes& record);

// Mechanism calls (mechanisms.cpp).
CK_RV mechanismAllowed(const json& tok, CK_MECHANISM_TYPE m, CK_FLAGS need);
void dropOperations(Session& s);

// Random bytes for the token.
void randomFill(std::uint8_t* out, size_t len);

}  // namespace qxemu::mod

#endif  // QXTOKEN_MODULE_MODULE_H
