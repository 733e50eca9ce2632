/*
 * Keeps the module's per-process state and runs every entry point through one guarded path. proc()
 * holds a single Process with a mutex, sessions, logins, session objects and the Store. guarded()
 * takes that mutex, builds a Tx over the Store, consumes any configured fault, runs the body,
 * flushes changed JSON back to the files and appends a trace record. Store caches the config file
 * and the token files of one directory under a shared lock and a generation counter. A call that
 * read without the lock must see an unchanged generation when it finally locks to write, or it is
 * run again. The helpers below resolve slots, tokens and sessions, check PINs and append to
 * journals, all inside a Tx.
 */
#include "module.h"

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

namespace qxemu::mod {

namespace {

// A forked child must not use the parent's open lock description.
void childAfterFork() {
  // Registered only as the child handler of pthread_atfork, so it runs in the new child. A store
  // not yet made leaves nothing to reset.
  auto& p = proc();
  if (p.store) p.store->afterFork();
}

}  // namespace

// Built on the first call only: static initialisation runs the lambda once even with several
// threads, so the fork handler is registered once.
Process& proc() {
  static Process* p = [] {
    auto* made = new Process;  // never destroyed: calls may come during exit
    ::pthread_atfork(nullptr, nullptr, childAfterFork);
    return made;
  }();
  return *p;
}

// ---------------------------------------------------------------- Store

Store::Store(std::string dir) : dir_(std::move(dir)), lock_(dir_), gen_(dir_) {}

void Store::begin(bool lockFree) {
  // Fast path for read-only calls: when the cached generation still equals the one in the
  // directory, the cache is current and no file lock is taken. Example: seen_ 5 and gen_ 5 return
  // at once; gen_ 6 takes the lock and rereads.
  if (lockFree && seen_ && *seen_ == gen_.load()) return;
  try {
    lock_.lock();
  } catch (const state::StateError&) {
    // A lock that cannot be taken is reported as a device error, not as a state error.
    fail(CKR_DEVICE_ERROR);
  }
  // Set only after lock() succeeded, so end() never unlocks a lock that was not taken.
  locked_ = true;
  try {
    validate();
  } catch (...) {
    // The lock is released before the error leaves; otherwise the error path would keep it held.
    end();
    throw;
  }
}

void Store::end() {
  // Calling end() twice, or without a lock, does nothing.
  if (!locked_) return;
  locked_ = false;
  lock_.unlock();
}

void Store::unlockForWork() {
  // The lock is kept while any change is pending, because flush must write under the same lock the
  // data was read under. Once it is released, a later lockForWrite compares generations to learn
  // whether another writer came in between.
  if (!locked_ || !seen_ || configDirty_) return;
  for (auto& [_, e] : tokens_)
    if (e.dirty) return;
  end();
}

void Store::lockForWrite() {
  // Already held: the cache was validated when the lock was taken.
  if (locked_) return;
  try {
    lock_.lock();
  } catch (const state::StateError&) {
    fail(CKR_DEVICE_ERROR);
  }
  locked_ = true;
  // What the call saw so far is only good if nobody wrote since.
  if (!seen_ || *seen_ != gen_.load()) throw Retry{};
}

void Store::validate() {
  // The generation file tells whether any process wrote since this cache was filled.
  auto gen = gen_.load();
  if (seen_ && *seen_ == gen) return;
  // Someone changed the directory: the files are read again as needed.
  tokens_.clear();
  seen_.reset();
  try {
    config_ = state::readJson(state::configPath(dir_));
  } catch (const state::StateError&) {
    fail(CKR_DEVICE_ERROR);
  }
  // A config with no slots array is treated as unreadable.
  if (!config_["slots"].is_array()) fail(CKR_DEVICE_ERROR);
  configDirty_ = false;
  // seen_ is set last: a failure above leaves it empty, so the next call reads the files again.
  seen_ = gen;
}

json& Store::token(const std::string& name) {
  // The name is checked before it becomes part of a file path.
  if (!state::validTokenName(name)) fail(CKR_DEVICE_ERROR);
  // The first use of a name creates an empty, unloaded Entry.
  auto& e = tokens_[name];
  if (e.loaded) return e.data;
  // This may throw Retry when the cache became stale since an unlocked read; the whole call then
  // starts over.
  lockForWrite();  // files are read only under the lock
  try {
    e.data = state::readJson(state::tokenPath(dir_, name));
  } catch (const state::StateError&) {
    fail(CKR_DEVICE_ERROR);
  }
  // Both arrays are required; other code indexes them without checking again.
  if (!e.data["objects"].is_array() || !e.data["mechanisms"].is_array()) fail(CKR_DEVICE_ERROR);
  e.loaded = true;
  return e.data;
}

// Finds an object by handle through a lazily built handle-to-position index, checked against the
// list itself.
json* Store::tokenObject(const std::string& name, CK_OBJECT_HANDLE h) {
  json& objects = token(name)["objects"];
  Entry& e = tokens_[name];
  for (int pass = 0; pass < 2; ++pass) {
    if (!e.indexed) {
      e.index.clear();
      // On a duplicate handle, emplace keeps the first position.
      for (size_t i = 0; i < objects.size(); ++i) e.index.emplace(state::ju64(objects[i], "handle"), i);
      e.indexed = true;
    }
    auto it = e.index.find(h);
    if (it == e.index.end()) return nullptr;
    // The index can be out of date after objects were erased or reordered. The position is trusted
    // only if it still holds that handle; otherwise the index is rebuilt once. Example: handle 7
    // indexed at 3 in a list now three long is rebuilt and found at 1.
    if (it->second < objects.size() && state::ju64(objects[it->second], "handle") == h) return &objects[it->second];
    e.indexed = false;  // the list moved under the index
  }
  return nullptr;
}

void Store::flush() {
  // Nothing changed: no lock is taken and no file is written.
  bool dirty = configDirty_;
  for (auto& [_, e] : tokens_) dirty = dirty || e.dirty;
  if (!dirty) return;
  lockForWrite();  // already held: every change took it
  // Moved before and after the files, so a writer that dies half way
  // still makes the others look.
  gen_.bump();
  if (configDirty_) {
    state::writeJsonAtomic(state::configPath(dir_), config_);
    configDirty_ = false;
  }
  for (auto& [name, e] : tokens_) {
    if (!e.dirty) continue;
    state::writeJsonAtomic(state::tokenPath(dir_, name), e.data);
    e.dirty = false;
  }
  // The second bump brings the counter past the state other processes saw before the files
  // changed.
  gen_.bump();
  // Setting seen_ to the new generation spares this process from rereading its own writes on the
  // next call.
  seen_ = gen_.load();  // we hold the lock: the cache is what the files say
}

// Every unsaved change is dropped and the next call rereads the files. The lock is left as it is.
void Store::discard() {
  configDirty_ = false;
  tokens_.clear();
  seen_.reset();
}

// The child does not own the parent's lock, so the lock is forgotten rather than unlocked. The
// cache is marked unseen so the child reads the files again.
void Store::afterFork() {
  lock_.forgetAfterFork();
  locked_ = false;
  seen_.reset();
}

// ---------------------------------------------------------------- trace

namespace {

// The thread inside the module, if any. Not a thread-local: a module that is
// unloaded must leave nothing in its callers' thread storage.
std::atomic<std::thread::id> callingThread{};

// Writes one JSON line per call, only when the trace variable names a file.
void writeTrace(const CallInfo& info, CK_RV rv) {
  const char* path = std::getenv(state::kTraceEnv);
  if (!path || !*path) return;
  json j{{"pid", static_cast<long>(::getpid())}, {"fn", info.fn}, {"rv", rv}};
  if (info.slot) j["slot"] = *info.slot;
  if (info.session) j["session"] = *info.session;
  if (info.object) j["object"] = *info.object;
  if (info.mechanism) j["mech"] = *info.mechanism;
  // A zero parameter length is left out of the record.
  if (info.mechanismParameterLength) j["mechParamLen"] = info.mechanismParameterLength;
  if (!info.attributes.empty()) j["attrs"] = info.attributes;
  std::string line = j.dump() + "\n";
  // The file is opened for each record. If it cannot be opened, the record is dropped without an
  // error.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per record: O_APPEND keeps records of several processes whole.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// The name may match either the function or its alias, such as "ext:16". Slot and mechanism narrow
// the match only when the fault names them, and a call that carries neither then does not match.
bool faultMatches(const json& f, const CallInfo& info) {
  auto fn = state::jstr(f, "function");
  if (fn != info.fn && !(info.alias && fn == info.alias)) return false;
  if (f.contains("slot")) {
    if (!info.slot || *info.slot != state::ju64(f, "slot")) return false;
  }
  if (f.contains("mechanism")) {
    if (!info.mechanism || *info.mechanism != state::ju64(f, "mechanism")) return false;
  }
  return true;
}

bool isCallFault(const json& f) { return f.contains("nth") || f.contains("atCall"); }

// A fault at the N-th call, whatever the function: the first process to see
// it (or the one it names) turns N into its own call number; it fires once.
std::optional<json> takeCallFault(Tx& tx, std::uint64_t call) {
  // Faults live in the shared config, so a fault consumed here is gone for every process once
  // flushed.
  auto& faults = tx.config()["faults"];
  if (!faults.is_array()) return std::nullopt;
  std::uint64_t pid = 0;  // asked only when there is a call fault: every call comes here
  for (size_t i = 0; i < faults.size(); ++i) {
    json& f = faults[i];
    if (!isCallFault(f)) continue;
    // The getpid call is made only on the first call fault met.
    if (pid == 0) pid = static_cast<std::uint64_t>(::getpid());
    // A fault claimed by, or naming, another process is left to that one.
    if (f.contains("pid") && state::ju64(f, "pid") != pid) continue;
    if (!f.contains("atCall")) {
      tx.store().configChanged();
      // Example: on call 12 with nth 3, atCall becomes 14 and the fault fires on this process's
      // 14th call. A missing nth or an nth of 0 gives 12, which fires now.
      f["atCall"] = call + std::max<std::uint64_t>(state::ju64(f, "nth", 1), 1) - 1;
      f["pid"] = pid;
      f.erase("nth");
    }
    // The call number has not reached atCall yet.
    if (state::ju64(f, "atCall") > call) continue;
    json fired = f;
    // The copy is taken before erasing, and the change is marked so that flush saves the removal.
    faults.erase(i);
    tx.store().configChanged();
    return fired;
  }
  return std::nullopt;
}

// The token of the fault's slot (else the call's) leaves its slot, comes
// back at once, loses every login, or cannot be read from then on, as the
// call returns.
void changeTokenAfter(Tx& tx, const json& f, const CallInfo& info) {
  // A slot named by the fault wins over the call's own slot.
  std::optional<std::uint64_t> slot = info.slot;
  if (f.contains("slot")) slot = state::ju64(f, "slot");
  auto& slots = tx.config()["slots"];
  // With no slot, a slot out of range or an empty slot, the fault changes nothing.
  if (!slot || *slot >= slots.size() || !slots[*slot]["token"].is_string()) return;
  const std::string name = slots[*slot]["token"].get<std::string>();
  if (state::jbool(f, "logout")) {
    tx.store().tokenChanged(name);
    json& t = tx.store().token(name);
    // Raising logoutEpoch makes loginOf drop the login of this token in every process that reads
    // the file.
    t["logoutEpoch"] = state::ju64(t, "logoutEpoch") + 1;
  }
  if (f.contains("unreadable")) {
    // Stands from now on: only this slot's token information fails.
    tx.store().configChanged();
    // Appended as a standing, repeating fault ("once" false), so takeFault keeps returning it for
    // C_GetTokenInfo on this slot.
    tx.config()["faults"].push_back(json{{"function", "C_GetTokenInfo"},
                                         {"slot", *slot},
                                         {"rv", state::ju64(f, "unreadable")},
                                         {"once", false},
                                         {"standing", true}});
  }
  if (state::jbool(f, "remove") || state::jbool(f, "reinsert")) {
    tx.store().configChanged();
    state::removeToken(tx.config(), static_cast<unsigned>(*slot));
    if (state::jbool(f, "reinsert")) state::insertToken(tx.config(), name, static_cast<unsigned>(*slot));
  }
}

// The first matching fault (consumed when it is a one-time fault).
std::optional<json> takeFault(Tx& tx, const CallInfo& info) {
  // Call-number faults are skipped here; takeCallFault handles them.
  auto& faults = tx.config()["faults"];
  if (!faults.is_array()) return std::nullopt;
  for (size_t i = 0; i < faults.size(); ++i) {
    if (isCallFault(faults[i]) || !faultMatches(faults[i], info)) continue;
    json f = faults[i];
    // A fault without "once" is one-time by default.
    if (state::jbool(f, "once", true)) {
      faults.erase(i);
      tx.store().configChanged();
    }
    return f;
  }
  return std::nullopt;
}

// Writes a fault's hex output into the caller's buffer, truncated to outCap while the reported
// length stays the full size. Example: 20 bytes into a 16-byte buffer copies 16 and reports 20.
// outputLength, when given, then replaces the reported length.
void applyOverride(const json& f, CallInfo& info) {
  if (f.contains("output") && f["output"].is_string()) {
    Bytes b = state::fromHex(f["output"].get<std::string>());
    if (info.out) std::memcpy(info.out, b.data(), std::min<size_t>(b.size(), info.outCap));
    if (info.outLen) *info.outLen = b.size();
  }
  if (f.contains("outputLength") && info.outLen) *info.outLen = state::ju64(f, "outputLength");
}

}  // namespace

CK_RV guarded(CallInfo& info, const std::function<CK_RV(Tx&)>& body) {
  // Calls refused here or for a module that is not initialized return before any trace record is
  // written.
  if (callingThread.load() == std::this_thread::get_id()) {
    // Re-entry from a callback on the same thread would deadlock.
    std::fprintf(stderr, "qxpkcs11sorna: %s re-entered the module\n", info.fn);
    return CKR_FUNCTION_FAILED;
  }
  auto& p = proc();
  // One call at a time per process. Store and session state are used only under this mutex.
  std::lock_guard<std::mutex> g(p.mu);
  if (!p.initialized || !p.store) return CKR_CRYPTOKI_NOT_INITIALIZED;
  callingThread.store(std::this_thread::get_id());
  // Marks OpenSSL's error queue so that errors raised during the call are popped at the end and do
  // not reach the caller.
  ERR_set_mark();
  // Numbered once per call, not per retry, so call faults count calls as the caller made them.
  const std::uint64_t call = ++p.calls;
  CK_RV rv = CKR_OK;
  // Only the first attempt may run without the lock; after a Retry the loop runs again with
  // lockFree false.
  for (bool lockFree = info.lockFree;; lockFree = false) {
    try {
      Tx tx(*p.store, lockFree);
      // A call that names only a session gets that session's slot, so faults filtered by slot can
      // match it.
      if (info.session && !info.slot) {
        auto it = p.sessions.find(*info.session);
        if (it != p.sessions.end()) info.slot = it->second.slot;
      }
      auto fault = takeCallFault(tx, call);
      if (!fault) fault = takeFault(tx, info);
      // A fault with a nonzero rv replaces the body. A fault with rv 0 lets the body run and only
      // overrides output or changes the token.
      if (fault && state::ju64(*fault, "rv") != CKR_OK) {
        rv = state::ju64(*fault, "rv");
      } else {
        try {
          rv = body(tx);
        } catch (const Fail& f) {
          rv = f.rv;
        }
        // Output is overridden only when the body succeeded.
        if (fault && rv == CKR_OK) applyOverride(*fault, info);
        if (fault) changeTokenAfter(tx, *fault, info);
      }
      // Flushing also follows a failed body, so a retry counter lowered by a wrong PIN is saved.
      p.store->flush();
    } catch (const Retry&) {
      p.store->discard();
      continue;  // again, this time under the lock
    } catch (const Fail& f) {
      rv = f.rv;
      p.store->discard();
    } catch (const std::bad_alloc&) {
      rv = CKR_HOST_MEMORY;
      p.store->discard();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qxpkcs11sorna: %s: %s\n", info.fn, e.what());
      rv = CKR_GENERAL_ERROR;
      p.store->discard();
    }
    break;
  }
  ERR_pop_to_mark();
  callingThread.store(std::thread::id());
  writeTrace(info, rv);
  return rv;
}

// ---------------------------------------------------------------- helpers

json& slotRec(Tx& tx, CK_SLOT_ID slot) {
  // Slot ids are positions in the config's slots array.
  auto& slots = tx.config()["slots"];
  if (slot >= slots.size()) fail(CKR_SLOT_ID_INVALID);
  return slots[slot];
}

std::string tokenIn(Tx& tx, CK_SLOT_ID slot) {
  auto& s = slotRec(tx, slot);
  // A slot whose token entry is not a string holds no token.
  if (!s["token"].is_string()) fail(CKR_TOKEN_NOT_PRESENT);
  return s["token"].get<std::string>();
}

json& tokenAt(Tx& tx, CK_SLOT_ID slot, std::string* name) {
  auto n = tokenIn(tx, slot);
  json& t = tx.store().token(n);
  // This check comes after the token file was read; an unreadable file fails earlier with a device
  // error.
  if (state::jbool(t, "unrecognized")) fail(CKR_TOKEN_NOT_RECOGNIZED);
  if (name) *name = n;
  return t;
}

namespace {

// Removes every session object owned by the handle, in this process only.
void dropSessionObjects(CK_SESSION_HANDLE h) {
  auto& objs = proc().sessionObjects;
  for (auto it = objs.begin(); it != objs.end();) {
    if (it->second.owner == h)
      it = objs.erase(it);
    else
      ++it;
  }
}

}  // namespace

void closeSession(CK_SESSION_HANDLE h) {
  auto& p = proc();
  auto it = p.sessions.find(h);
  // An unknown handle is ignored.
  if (it == p.sessions.end()) return;
  std::string token = it->second.token;
  dropSessionObjects(h);
  p.sessions.erase(it);
  for (auto& [_, s] : p.sessions)
    if (s.token == token) return;
  // Login state belongs to the token and is shared by its sessions, so it ends only when none of
  // them remains.
  p.logins.erase(token);  // the last session of the token: logged out
}

// A session stays valid only while its slot still holds the same token name with the same
// insertion count and the token keeps the same formatEpoch. Any change closes it here and reports
// an invalid handle.
Session& session(Tx& tx, CK_SESSION_HANDLE h) {
  auto& p = proc();
  auto it = p.sessions.find(h);
  if (it == p.sessions.end()) fail(CKR_SESSION_HANDLE_INVALID);
  Session& s = it->second;
  auto& slots = tx.config()["slots"];
  bool live = s.slot < slots.size() && slots[s.slot]["token"].is_string() &&
              slots[s.slot]["token"].get<std::string>() == s.token &&
              state::ju64(slots[s.slot], "insertion") == s.insertion;
  if (live) {
    json& t = tx.store().token(s.token);
    live = state::ju64(t, "formatEpoch") == s.formatEpoch;
  }
  if (!live) {
    closeSession(h);
    fail(CKR_SESSION_HANDLE_INVALID);
  }
  return s;
}

// Stale logins are dropped lazily here, when the insertion, formatEpoch or logoutEpoch no longer
// match.
std::optional<CK_USER_TYPE> loginOf(Tx& tx, const Session& s) {
  auto& p = proc();
  auto it = p.logins.find(s.token);
  if (it == p.logins.end()) return std::nullopt;
  json& t = tx.store().token(s.token);
  const LoginState& l = it->second;
  if (l.insertion != s.insertion || l.formatEpoch != state::ju64(t, "formatEpoch") ||
      l.logoutEpoch != state::ju64(t, "logoutEpoch")) {
    p.logins.erase(it);
    return std::nullopt;
  }
  return l.type;
}

CK_STATE sessionState(Tx& tx, const Session& s) {
  bool rw = s.flags & CKF_RW_SESSION;
  auto who = loginOf(tx, s);
  if (!who) return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  // An SO login gives the read-write SO state whatever the session flags say.
  if (*who == CKU_SO) return CKS_RW_SO_FUNCTIONS;
  return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
}

// Blank-pads and truncates to a fixed width with no NUL. Example: "abc" at width 32 gives abc and
// 29 spaces.
void padCopy(CK_UTF8CHAR* dst, size_t width, const std::string& src) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, src.data(), std::min(width, src.size()));
}

// Takes the oldest queued keypad action from the token. Taking it changes the token, so it counts
// as a change to be saved.
std::optional<json> popPad(Tx& tx, const std::string& name) {
  json& t = tx.store().token(name);
  auto& pad = t["pad"];
  if (!pad.is_array() || pad.empty()) return std::nullopt;
  json a = pad[0];
  pad.erase(0);
  tx.store().tokenChanged(name);
  return a;
}

void verifyPin(Tx& tx, const std::string& name, bool so, const std::uint8_t* pin, CK_ULONG len) {
  json& t = tx.store().token(name);
  const char* left = so ? "soLeft" : "userLeft";
  const char* max = so ? "soMax" : "userMax";
  // Retry counters default to 10 when the token does not set them. At 0 the PIN is refused before
  // any comparison.
  if (state::ju64(t, left, 10) == 0) fail(CKR_PIN_LOCKED);
  if (!state::pinMatches(state::jstr(t, so ? "soPin" : "userPin"), pin, len)) {
    // The lowered counter is marked changed before the failure, and guarded still flushes it.
    t[left] = state::ju64(t, left, 10) - 1;
    tx.store().tokenChanged(name);
    fail(CKR_PIN_INCORRECT);
  }
  // A correct PIN restores the counter to its maximum; nothing is written when it is already
  // there.
  if (state::ju64(t, left, 10) != state::ju64(t, max, 10)) {
    t[left] = state::ju64(t, max, 10);
    tx.store().tokenChanged(name);
  }
}

void checkPinLength(const json& tok, bool so, CK_ULONG len) {
  // Defaults are a minimum of 6 and a maximum of 32. Example: a 5-byte user PIN is out of range.
  auto mn = state::ju64(tok, so ? "minSoPin" : "minUserPin", 6);
  auto mx = state::ju64(tok, "maxPin", 32);
  if (len < mn || len > mx) fail(CKR_PIN_LEN_RANGE);
}

void appendJournal(Tx& tx, const std::string& name, const Bytes& record) {
  json& t = tx.store().token(name);
  // The journal is stored as hex; new bytes are appended to the end.
  Bytes j = state::fromHex(state::jstr(t, "journal"));
  j.insert(j.end(), record.begin(), record.end());
  t["journal"] = state::toHex(j);
  tx.store().tokenChanged(name);
}

}  // namespace qxemu::mod
