// On-disk state of the emulated token, shared by the module, the test
// fixture and the command-line tool.
//
// Layout of a state directory:
//   lock                 flock()ed around every read-modify-write
//   generation           change counter, memory-mapped by every process
//   config.json          slots, library texts, counters, faults, fake events
//   tokens/<name>.json   one token: identity, PINs (hashed), counters,
//                        mechanisms, objects, journal, epochs, keypad script
// Files are replaced atomically (temporary file and rename).
#ifndef QXTOKEN_STATE_QXSTATE_H
#define QXTOKEN_STATE_QXSTATE_H

#include <p11-kit/pkcs11.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxemu::state {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kStateDirEnv = "QXEMU_STATE_DIR";
inline constexpr const char* kTraceEnv = "QXEMU_TRACE";
inline constexpr const char* kFactorySoPin = "20491736";
inline constexpr const char* kFactoryUserPin = "50836294";
inline constexpr const char* kMaker = "Olvik Co.";

// A state file that cannot be read or parsed.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string toHex(const Bytes& b);
Bytes fromHex(const std::string& s);  // throws StateError on bad text
Bytes ulongBytes(CK_ULONG v);
Bytes boolBytes(bool v);
std::optional<CK_ULONG> bytesUlong(const Bytes& b);

// Salted hash of a PIN as stored ("salt-hex:hash-hex").
std::string hashPin(const std::string& pin);
bool pinMatches(const std::string& stored, const std::uint8_t* pin, std::size_t len);
inline bool pinMatches(const std::string& stored, const std::string& pin) {
  return pinMatches(stored, reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
}

// <dir>/lock, kept open; lock() waits for the exclusive flock.
class LockFile {
 public:
  explicit LockFile(std::string dir);  // throws StateError
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  void lock();  // throws StateError
  void unlock();
  // In a forked child: the inherited descriptor shares the parent's lock, so
  // the child opens its own at the next lock().
  void forgetAfterFork();

 private:
  std::string path_;
  int fd_ = -1;
};

// <dir>/generation: a counter in shared memory that every holder of the lock
// bumps when it may have changed a file, so that a process can tell with one
// atomic read that its cached view of the directory is still current.
class Generation {
 public:
  explicit Generation(const std::string& dir);  // throws StateError
  ~Generation();
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;
  std::uint64_t load() const { return __atomic_load_n(word_, __ATOMIC_ACQUIRE); }
  void bump() { __atomic_add_fetch(word_, 1, __ATOMIC_ACQ_REL); }  // only under the lock

 private:
  std::uint64_t* word_ = nullptr;
};

// Exclusive lock on <dir>/lock for the life of the object. Whoever holds it
// may change files, so the generation moves when it is taken and released.
class DirLock {
 public:
  explicit DirLock(const std::string& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  LockFile file_;
  std::optional<Generation> gen_;
};

// Identity of a file's current version, to re-read only what changed.
struct FileStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtimeNs = 0;
  bool exists = false;
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};
FileStamp stampOf(const std::string& path);

std::string configPath(const std::string& dir);
std::string tokenPath(const std::string& dir, const std::string& name);
bool validTokenName(const std::string& name);

json readJson(const std::string& path);                        // throws StateError
void writeJsonAtomic(const std::string& path, const json& j);  // throws StateError

// Creates the directory layout with `slots` empty slots (no-op if present).
void initDir(const std::string& dir, unsigned slots);
json newConfig(unsigned slots);
json newSlot(unsigned index);

// The known token models: "sorna", "sorna-sc", "trel", "dakel2", "foreign".
bool knownProfile(const std::string& profile);
// A factory-fresh token of a model, with the given serial number text.
json newToken(const std::string& profile, const std::string& serial);
// The maker's hardware-feature object attributes of a model.
json defaultHwFeature();

// Object helpers (objects are {"handle": n, "attrs": {"<type>": "<hex>"}}).
std::optional<Bytes> objAttr(const json& obj, CK_ATTRIBUTE_TYPE type);
void setObjAttr(json& obj, CK_ATTRIBUTE_TYPE type, const Bytes& value);
std::optional<CK_ULONG> objUlong(const json& obj, CK_ATTRIBUTE_TYPE type);
bool objBool(const json& obj, CK_ATTRIBUTE_TYPE type, bool dflt);

// Adds a state-dir-wide unique token-object handle (config "nextHandle").
CK_OBJECT_HANDLE allocHandle(json& config);

// Token state helpers (token JSON).
std::uint64_t ju64(const json& j, const char* key, std::uint64_t dflt = 0);
std::string jstr(const json& j, const char* key, const std::string& dflt = {});
bool jbool(const json& j, const char* key, bool dflt = false);

// Standard token flags of a token's state (counters included).
CK_FLAGS tokenFlags(const json& token);
// Extended flags word, with the "PIN not default" bits from the PINs.
CK_ULONG extendedFlags(const json& token);

// Directory edits, made while holding the DirLock; the caller writes the
// config afterwards. addToken writes the token file and returns its name
// (made up when empty); insertToken needs an empty slot and bumps the
// slot's insertion counter; removeToken empties a slot.
std::string addToken(const std::string& dir, json& config, const std::string& profile, std::optional<unsigned> slot,
                     std::string name);
void insertToken(json& config, const std::string& name, unsigned slot);
std::optional<std::string> removeToken(json& config, unsigned slot);
void resizeSlots(json& config, unsigned count);

// Erases objects (keys, certificates, data) but keeps hardware features.
void eraseUserObjects(json& token);

}  // namespace qxemu::state

#endif  // QXTOKEN_STATE_QXSTATE_H
