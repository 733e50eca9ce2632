#include "qxstate.h"

#include <qx/qxpkcs11ext.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qxemu::state {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string toHex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Bytes fromHex(const std::string& s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2) throw StateError("odd hex length");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) throw StateError("bad hex digit");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Bytes ulongBytes(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

Bytes boolBytes(bool v) { return Bytes{static_cast<std::uint8_t>(v ? CK_TRUE : CK_FALSE)}; }

std::optional<CK_ULONG> bytesUlong(const Bytes& b) {
  if (b.size() != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

namespace {

Bytes sha256(const Bytes& salt, const std::uint8_t* pin, size_t len) {
  // Plain SHA-256 from the default provider: not a GOST algorithm, so no
  // engine made default elsewhere in the process can take it over.
  ERR_set_mark();
  Bytes out(32);
  unsigned outLen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", "provider=default");
  bool ok = ctx && md && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 && EVP_DigestUpdate(ctx, pin, len) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &outLen) == 1;
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
  ERR_pop_to_mark();
  if (!ok) throw StateError("cannot hash a PIN");
  return out;
}

}  // namespace

std::string hashPin(const std::string& pin) {
  Bytes salt(16);
  if (::getrandom(salt.data(), salt.size(), 0) != static_cast<ssize_t>(salt.size()))
    throw StateError("no random bytes for a PIN salt");
  auto h = sha256(salt, reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
  return toHex(salt) + ":" + toHex(h);
}

bool pinMatches(const std::string& stored, const std::uint8_t* pin, std::size_t len) {
  auto colon = stored.find(':');
  if (colon == std::string::npos) return false;
  try {
    Bytes salt = fromHex(stored.substr(0, colon));
    Bytes want = fromHex(stored.substr(colon + 1));
    Bytes got = sha256(salt, pin, len);
    return want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), got.size()) == 0;
  } catch (const StateError&) {
    return false;
  }
}

LockFile::LockFile(std::string dir) : path_(std::move(dir) + "/lock") {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw StateError(errnoText("cannot open " + path_));
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LockFile::lock() {
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw StateError(errnoText("cannot open " + path_));
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw StateError(errnoText("cannot lock " + path_));
  }
}

void LockFile::unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

void LockFile::forgetAfterFork() {
  // Closing our copy leaves the parent's lock alone; unlocking would not.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Generation::Generation(const std::string& dir) {
  std::string path = dir + "/generation";
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) throw StateError(errnoText("cannot open " + path));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw StateError(errnoText("cannot stat " + path));
  // Growing to the same size twice is harmless; the counter starts at zero.
  if (st.st_size < static_cast<off_t>(sizeof *word_) && ::ftruncate(f.fd, sizeof *word_) != 0)
    throw StateError(errnoText("cannot size " + path));
  void* m = ::mmap(nullptr, sizeof *word_, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (m == MAP_FAILED) throw StateError(errnoText("cannot map " + path));
  word_ = static_cast<std::uint64_t*>(m);
}

Generation::~Generation() {
  if (word_) ::munmap(word_, sizeof *word_);
}

DirLock::DirLock(const std::string& dir) : file_(dir) {
  file_.lock();
  try {
    gen_.emplace(dir);
    gen_->bump();
  } catch (...) {
    file_.unlock();
    throw;
  }
}

DirLock::~DirLock() {
  gen_->bump();
  file_.unlock();
}

FileStamp stampOf(const std::string& path) {
  FileStamp s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

std::string configPath(const std::string& dir) { return dir + "/config.json"; }

std::string tokenPath(const std::string& dir, const std::string& name) { return dir + "/tokens/" + name + ".json"; }

bool validTokenName(const std::string& name) {
  // Names become file names: no separators, no dot files.
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

json readJson(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StateError("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw StateError("corrupt state file " + path);
  return j;
}

void writeJsonAtomic(const std::string& path, const json& j) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::string text = j.dump(1);
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0) throw StateError(errnoText("cannot write " + tmp));
    const char* p = text.data();
    size_t left = text.size();
    while (left) {
      ssize_t n = ::write(f.fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::unlink(tmp.c_str());
        throw StateError(errnoText("cannot write " + tmp));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (::fsync(f.fd) != 0) {
      ::unlink(tmp.c_str());
      throw StateError(errnoText("cannot sync " + tmp));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw StateError(errnoText("cannot replace " + path));
  }
}

json newSlot(unsigned index) {
  return json{{"description", "Velmora Virtual Reader " + std::to_string(index)},
              {"manufacturer", kMaker},
              {"token", nullptr},
              {"insertion", 0}};
}

json newConfig(unsigned slots) {
  json c{{"version", 1},
         {"library", {{"manufacturer", kMaker}, {"description", "Velmora PKCS#11 Library"}}},
         {"slots", json::array()},
         {"insertionCounter", 0},
         {"serialCounter", 0x1E},
         {"nextHandle", 0x1001},
         {"faults", json::array()},
         {"events", json::array()}};
  for (unsigned i = 0; i < slots; ++i) c["slots"].push_back(newSlot(i));
  return c;
}

void initDir(const std::string& dir, unsigned slots) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw StateError(errnoText("cannot create " + dir));
  std::string tokens = dir + "/tokens";
  if (::mkdir(tokens.c_str(), 0700) != 0 && errno != EEXIST) throw StateError(errnoText("cannot create " + tokens));
  DirLock lock(dir);
  if (!stampOf(configPath(dir)).exists) writeJsonAtomic(configPath(dir), newConfig(slots));
}

namespace {

json mech(CK_MECHANISM_TYPE t, CK_ULONG mn, CK_ULONG mx, CK_FLAGS f) {
  return json{{"type", t}, {"min", mn}, {"max", mx}, {"flags", f}};
}

json gostMechanisms(bool rsa) {
  json m = json::array();
  if (rsa) {
    m.push_back(mech(CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR));
    m.push_back(mech(CKM_RSA_PKCS, 512, 2048, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY));
  }
  m.push_back(mech(CKM_MD5, 0, 0, CKF_DIGEST));
  m.push_back(mech(CKM_SHA_1, 0, 0, CKF_DIGEST));
  m.push_back(mech(CKM_SHA256, 0, 0, CKF_DIGEST));
  m.push_back(mech(CKM_SHA512, 0, 0, CKF_DIGEST));
  m.push_back(mech(CKM_GOSTR3410_KEY_PAIR_GEN, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR));
  m.push_back(mech(CKM_QX_GOSTR3410_512_KEY_PAIR_GEN, 512, 512, CKF_HW | CKF_GENERATE_KEY_PAIR));
  m.push_back(mech(CKM_GOSTR3410, 256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY));
  m.push_back(mech(CKM_QX_GOSTR3410_512, 512, 512, CKF_HW | CKF_SIGN | CKF_VERIFY));
  m.push_back(mech(CKM_QX_GOSTR3410_WITH_GOSTR3411_12_256, 256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY));
  m.push_back(mech(CKM_GOSTR3410_DERIVE, 256, 256, CKF_HW | CKF_DERIVE));
  m.push_back(mech(CKM_QX_GOSTR3410_12_DERIVE, 256, 512, CKF_HW | CKF_DERIVE));
  m.push_back(mech(CKM_GOSTR3411, 0, 0, CKF_HW | CKF_DIGEST));
  m.push_back(mech(CKM_QX_GOSTR3411_12_256, 0, 0, CKF_HW | CKF_DIGEST));
  m.push_back(mech(CKM_QX_GOSTR3411_12_512, 0, 0, CKF_HW | CKF_DIGEST));
  m.push_back(mech(CKM_GOST28147_KEY_GEN, 256, 256, CKF_HW | CKF_GENERATE));
  m.push_back(mech(CKM_GOST28147, 256, 256, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT));
  m.push_back(mech(CKM_GOST28147_KEY_WRAP, 256, 256, CKF_HW | CKF_WRAP | CKF_UNWRAP));
  return m;
}

}  // namespace

bool knownProfile(const std::string& p) {
  return p == "sorna" || p == "sorna-sc" || p == "trel" || p == "dakel2" || p == "foreign";
}

json defaultHwFeature() {
  json a = json::object();
  auto put = [&](CK_ATTRIBUTE_TYPE t, const Bytes& v) { a[std::to_string(t)] = toHex(v); };
  put(CKA_CLASS, ulongBytes(CKO_HW_FEATURE));
  put(CKA_HW_FEATURE_TYPE, ulongBytes(CKH_QX_TOKEN_FEATURES));
  put(CKA_TOKEN, boolBytes(true));
  put(CKA_PRIVATE, boolBytes(false));
  put(CKA_QX_SM, Bytes{1});
  put(CKA_QX_SM_TYPE, ulongBytes(1));
  put(CKA_QX_FEATURE_2, Bytes{0});
  put(CKA_QX_FEATURE_3, ulongBytes(0));
  put(CKA_QX_INTERFACES, ulongBytes(1));
  put(CKA_QX_EXTERNAL_AUTH, Bytes{0});
  put(CKA_QX_BIO, ulongBytes(0));
  put(CKA_QX_CUSTOM_PIN, Bytes{0});
  put(CKA_QX_FEATURE_8, Bytes{0});
  put(CKA_QX_FEATURE_9, Bytes{0});
  return a;
}

json newToken(const std::string& profile, const std::string& serial) {
  if (!knownProfile(profile)) throw StateError("unknown token profile " + profile);
  std::string model = "Velmora SORNA";
  std::string maker = kMaker;
  CK_ULONG type = 1;
  CK_ULONG ext = QX_TOKEN_FLAGS_ADMIN_CHANGE_USER_PIN | QX_TOKEN_FLAGS_USER_CHANGE_USER_PIN | QX_TOKEN_FLAGS_JOURNAL;
  int hwMajor = 3;
  bool pinpad = false, rsa = true, hwFeature = true;
  if (profile == "sorna-sc") {
    model = "Velmora SORNA SC";
    hwMajor = 4;
  } else if (profile == "trel") {
    model = "Velmora Trel";
    type = 9;
    hwMajor = 2;
    rsa = false;
  } else if (profile == "dakel2") {
    model = "Velmora Dakel 2";
    type = QX_TOKEN_TYPE_PINPAD;
    hwMajor = 5;
    pinpad = true;
    ext |= QX_TOKEN_FLAGS_CONFIRMATION;
  } else if (profile == "foreign") {
    model = "Generic Card";
    maker = "Brannock Systems";
    type = 0;
    ext = 0;
    hwMajor = 1;
    hwFeature = false;
  }
  json mechs;
  if (profile == "foreign") {
    mechs = json::array({mech(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR),
                         mech(CKM_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_DECRYPT),
                         mech(CKM_SHA_1, 0, 0, CKF_DIGEST), mech(CKM_SHA256, 0, 0, CKF_DIGEST)});
  } else {
    mechs = gostMechanisms(rsa);
  }
  json t{{"profile", profile},
         {"label", model},
         {"manufacturer", maker},
         {"model", model},
         {"serial", serial},
         {"hw", {hwMajor, 0}},
         {"fw", {1, 0}},
         {"tokenInitialized", true},
         {"userPinInitialized", true},
         {"writeProtected", false},
         {"protectedPath", pinpad},
         {"rng", true},
         {"loginRequired", true},
         {"userPinToBeChanged", false},
         {"soPinToBeChanged", false},
         {"unrecognized", false},
         {"tokenType", type},
         {"protocol", 0},
         {"versionWord", 0},
         {"order", 0},
         {"extFlags", ext},
         {"userPin", hashPin(kFactoryUserPin)},
         {"soPin", hashPin(kFactorySoPin)},
         {"userMax", 10},
         {"soMax", 10},
         {"userLeft", 10},
         {"soLeft", 10},
         {"minUserPin", 6},
         {"minSoPin", 6},
         {"maxPin", 32},
         {"changePolicy", 2},
         {"mechanisms", mechs},
         {"objects", json::array()},
         {"journal", ""},
         {"logoutEpoch", 0},
         {"formatEpoch", 0},
         {"pad", json::array()}};
  if (hwFeature) t["objects"].push_back(json{{"handle", 0x1000}, {"attrs", defaultHwFeature()}});
  return t;
}

std::optional<Bytes> objAttr(const json& obj, CK_ATTRIBUTE_TYPE type) {
  auto a = obj.find("attrs");
  if (a == obj.end() || !a->is_object()) return std::nullopt;
  auto it = a->find(std::to_string(type));
  if (it == a->end() || !it->is_string()) return std::nullopt;
  return fromHex(it->get<std::string>());
}

void setObjAttr(json& obj, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  obj["attrs"][std::to_string(type)] = toHex(value);
}

std::optional<CK_ULONG> objUlong(const json& obj, CK_ATTRIBUTE_TYPE type) {
  auto v = objAttr(obj, type);
  if (!v) return std::nullopt;
  return bytesUlong(*v);
}

bool objBool(const json& obj, CK_ATTRIBUTE_TYPE type, bool dflt) {
  auto v = objAttr(obj, type);
  if (!v || v->size() != 1) return dflt;
  return (*v)[0] != 0;
}

CK_OBJECT_HANDLE allocHandle(json& config) {
  CK_OBJECT_HANDLE h = ju64(config, "nextHandle", 0x1001);
  if (h < 0x1001) h = 0x1001;
  config["nextHandle"] = h + 1;
  return h;
}

std::uint64_t ju64(const json& j, const char* key, std::uint64_t dflt) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) {
    if (it != j.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return dflt;
  }
  return it->get<std::uint64_t>();
}

std::string jstr(const json& j, const char* key, const std::string& dflt) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return dflt;
  return it->get<std::string>();
}

bool jbool(const json& j, const char* key, bool dflt) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return dflt;
  return it->get<bool>();
}

CK_FLAGS tokenFlags(const json& t) {
  CK_FLAGS f = 0;
  if (jbool(t, "rng", true)) f |= CKF_RNG;
  if (jbool(t, "writeProtected")) f |= CKF_WRITE_PROTECTED;
  if (jbool(t, "loginRequired", true)) f |= CKF_LOGIN_REQUIRED;
  if (jbool(t, "userPinInitialized", true)) f |= CKF_USER_PIN_INITIALIZED;
  if (jbool(t, "tokenInitialized", true)) f |= CKF_TOKEN_INITIALIZED;
  if (jbool(t, "protectedPath")) f |= CKF_PROTECTED_AUTHENTICATION_PATH;
  auto counters = [&](const char* left, const char* max, CK_FLAGS low, CK_FLAGS final, CK_FLAGS locked) {
    auto l = ju64(t, left, 10), m = ju64(t, max, 10);
    if (l == 0) {
      f |= locked;
    } else {
      if (l < m) f |= low;
      if (l == 1) f |= final;
    }
  };
  counters("userLeft", "userMax", CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
  counters("soLeft", "soMax", CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
  if (jbool(t, "userPinToBeChanged")) f |= CKF_USER_PIN_TO_BE_CHANGED;
  if (jbool(t, "soPinToBeChanged")) f |= CKF_SO_PIN_TO_BE_CHANGED;
  return f;
}

CK_ULONG extendedFlags(const json& t) {
  CK_ULONG f = ju64(t, "extFlags") & ~(QX_TOKEN_FLAGS_ADMIN_PIN_NOT_DEFAULT | QX_TOKEN_FLAGS_USER_PIN_NOT_DEFAULT);
  if (!pinMatches(jstr(t, "soPin"), kFactorySoPin)) f |= QX_TOKEN_FLAGS_ADMIN_PIN_NOT_DEFAULT;
  if (!pinMatches(jstr(t, "userPin"), kFactoryUserPin)) f |= QX_TOKEN_FLAGS_USER_PIN_NOT_DEFAULT;
  return f;
}

std::string addToken(const std::string& dir, json& config, const std::string& profile, std::optional<unsigned> slot,
                     std::string name) {
  auto serialNo = ju64(config, "serialCounter", 0x1E) + 1;
  config["serialCounter"] = serialNo;
  char serial[17];
  std::snprintf(serial, sizeof serial, "%08llX", static_cast<unsigned long long>(serialNo));
  if (name.empty()) name = profile + "-" + serial;
  if (!validTokenName(name)) throw StateError("bad token name " + name);
  if (stampOf(tokenPath(dir, name)).exists) throw StateError("token " + name + " exists");
  if (slot) {
    auto& slots = config["slots"];
    if (*slot >= slots.size()) throw StateError("no slot " + std::to_string(*slot));
    if (slots[*slot]["token"].is_string()) throw StateError("slot " + std::to_string(*slot) + " is not empty");
  }
  json t = newToken(profile, serial);
  // Handles of token objects are unique within the directory.
  for (auto& o : t["objects"]) o["handle"] = allocHandle(config);
  writeJsonAtomic(tokenPath(dir, name), t);
  if (slot) insertToken(config, name, *slot);
  return name;
}

void insertToken(json& config, const std::string& name, unsigned slot) {
  auto& slots = config["slots"];
  if (slot >= slots.size()) throw StateError("no slot " + std::to_string(slot));
  if (slots[slot]["token"].is_string()) throw StateError("slot " + std::to_string(slot) + " is not empty");
  for (auto& s : slots)
    if (s["token"].is_string() && s["token"].get<std::string>() == name)
      throw StateError("token " + name + " is already inserted");
  auto n = ju64(config, "insertionCounter") + 1;
  config["insertionCounter"] = n;
  slots[slot]["token"] = name;
  slots[slot]["insertion"] = n;
}

std::optional<std::string> removeToken(json& config, unsigned slot) {
  auto& slots = config["slots"];
  if (slot >= slots.size()) throw StateError("no slot " + std::to_string(slot));
  if (!slots[slot]["token"].is_string()) return std::nullopt;
  std::string name = slots[slot]["token"].get<std::string>();
  slots[slot]["token"] = nullptr;
  return name;
}

void resizeSlots(json& config, unsigned count) {
  auto& slots = config["slots"];
  while (slots.size() > count) slots.erase(slots.size() - 1);
  while (slots.size() < count) slots.push_back(newSlot(static_cast<unsigned>(slots.size())));
}

void eraseUserObjects(json& t) {
  json kept = json::array();
  for (auto& o : t["objects"]) {
    if (objUlong(o, CKA_CLASS) == std::optional<CK_ULONG>(CKO_HW_FEATURE)) kept.push_back(o);
  }
  t["objects"] = kept;
}

}  // namespace qxemu::state
