/*
 * Supplies what the fuzz targets share: page values built from fuzzer bytes or JSON, a text form
 * to compare them, and an emulated token with keys, certificates and CRLs signed on it. The
 * token's state lives in a kept folder. The first process to find it incomplete takes a directory
 * lock, makes the keys, certificates and CRLs, and writes three files by rename. Other processes
 * copy those files into their own emulated state and read the fields back, so every process has
 * the same objects. token() keeps one Environment for the process, OwnToken builds a fresh one per
 * owner, and kept() applies the same lock, recheck and make steps to named messages.
 */
#include "FuzzSupport.h"
#include "LockWait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "PageNames.h"
#include "common/OpensslPtr.h"
#include "core/Crypto.h"
#include "core/PinCache.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"
#include "impl/KestrionImpl.h"
#include "qxtoken_fixture.h"
#include "testsupport/EmulatedModule.h"
#include "testsupport/PinCaches.h"
#include "testsupport/TempDir.h"

namespace fuzz {
namespace {

// Below kMaxDepth, pageValue may nest a list or map; at it, only scalar kinds are picked, which
// ends the recursion. kMaxItems caps each list and map.
const int kMaxDepth = 3;
const std::size_t kMaxItems = 8;

// Half the time the text is random, up to 64 characters. Otherwise one index spans both tables:
// with 10 option names and 5 value texts, pick 12 gives kValueTexts[2].
std::string text(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return in.ConsumeRandomLengthString(64);
  const std::size_t names = std::size(kOptionNames);
  const std::size_t pick =
      in.ConsumeIntegralInRange<std::size_t>(0, names + std::size(kValueTexts) - 1);
  return pick < names ? kOptionNames[pick] : kValueTexts[pick - names];
}

}  // namespace

FB::variant pageValue(FuzzedDataProvider& in, int depth) {
  // The range 0–9 allows nesting; at the depth limit, 0–7 leaves out 8 (list) and 9 (map).
  switch (in.ConsumeIntegralInRange<int>(0, depth < kMaxDepth ? 9 : 7)) {
    case 0: return FB::variant();
    case 1: return FB::variant(FB::FBNull());
    case 2: return FB::variant(in.ConsumeBool());
    case 3: return FB::variant(in.ConsumeIntegral<std::int64_t>());
    case 4: return FB::variant(in.ConsumeIntegral<std::uint64_t>());
    case 5: return FB::variant(in.ConsumeFloatingPoint<double>());
    case 6: return FB::variant(text(in));
    case 7: return FB::variant(FB::utf8_to_wstring(text(in)));
    case 8: return FB::variant(pageList(in, depth + 1));
    default: return FB::variant(pageMap(in, depth + 1));
  }
}

FB::VariantList pageList(FuzzedDataProvider& in, int depth) {
  FB::VariantList list;
  // The loop also stops when the input runs out, so an exhausted input gives a shorter list
  // instead of a run of empty values.
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxItems);
  for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i)
    list.push_back(pageValue(in, depth));
  return list;
}

FB::VariantMap pageMap(FuzzedDataProvider& in, int depth) {
  FB::VariantMap map;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxItems);
  for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    // A repeated key replaces the earlier entry, so the map can hold fewer than n entries.
    std::string key = text(in);
    map[key] = pageValue(in, depth);
  }
  return map;
}

namespace {

// Arrays and objects at depth 8 come out empty: the top value is depth 0, so a ninth nested array
// is empty.
FB::variant fromJson(const nlohmann::json& j, int depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return FB::variant(FB::FBNull());
    case nlohmann::json::value_t::boolean: return FB::variant(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return FB::variant(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return FB::variant(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return FB::variant(j.get<double>());
    case nlohmann::json::value_t::string: return FB::variant(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      FB::VariantList list;
      if (depth < 8)
        for (const auto& e : j) list.push_back(fromJson(e, depth + 1));
      return FB::variant(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      FB::VariantMap map;
      if (depth < 8)
        for (const auto& e : j.items()) map[e.key()] = fromJson(e.value(), depth + 1);
      return FB::variant(std::move(map));
    }
    // JSON kinds not listed above, such as binary, become an empty variant.
    default: return FB::variant();
  }
}

}  // namespace

bool pageValueFromJson(const unsigned char* data, std::size_t size, FB::variant& value) {
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return false;
  value = fromJson(j, 0);
  return true;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // Four characters per started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. For example, 5 bytes give 9; the resize to the returned 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Lists print as [a,b,] and maps as {k:v,}, with a comma after every item. Scalars print as their
// type name, a colon and their text. A value whose toString throws keeps only its type name, so it
// still compares by kind.
std::string describe(const FB::variant& value) {
  std::string out;
  if (value.is_of_type<FB::VariantList>()) {
    out = "[";
    for (const FB::variant& item : value.getList()) out += describe(item) + ",";
    return out + "]";
  }
  if (value.is_of_type<FB::VariantMap>()) {
    out = "{";
    for (const auto& entry : value.getMap())
      out += entry.first + ":" + describe(entry.second) + ",";
    return out + "}";
  }
  out = value.typeName() + ":";
  try {
    out += value.toString();
  } catch (const std::exception&) {
  }
  return out;
}

namespace {

// A write callback over void* lets one helper print both certificates and CRLs. Captureless
// lambdas convert to this function pointer. The memory BIO's data has no terminating NUL, so its
// length is used.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  const Openssl::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || write(out.get(), object) != 1) throw std::runtime_error("fuzz: cannot write PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Fixed, so that what the token makes at start-up is the same in every run.
const char kNotBefore[] = "20250101000000Z";
const char kNotAfter[] = "20491231235959Z";

// A CRL from the token's GOST certificate, signed on the token.
std::string tokenCrl(Crypto& crypto, unsigned long device, const std::string& keyId,
                     const std::string& certificate, long revokedSerial, const char* thisUpdate) {
  // Holds the device manager's lock while the token's key signs, and selects the device before the
  // key is looked up.
  std::lock_guard<CryptoBase> lock(crypto);
  Pkcs11DeviceBase* d = crypto.device(device, true);
  if (!crypto.useDevice(d)) throw std::runtime_error("fuzz: cannot use the token");
  const std::shared_ptr<PrivateKeyBase> key = d->key(keyId);
  const Openssl::BioPtr in(
      BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())));
  const Openssl::X509Ptr issuer(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  const Openssl::CrlPtr crl(X509_CRL_new());
  const Openssl::TimePtr now(ASN1_TIME_new());
  const Openssl::TimePtr next(ASN1_TIME_new());
  // thisUpdate serves as both the revocation date and the CRL's last update; the next update is
  // always kNotAfter.
  if (now) ASN1_TIME_set_string(now.get(), thisUpdate);
  if (next) ASN1_TIME_set_string(next.get(), kNotAfter);
  Openssl::RevokedPtr revoked(X509_REVOKED_new());
  const Openssl::IntegerPtr serial(ASN1_INTEGER_new());
  if (!issuer || !crl || !now || !next || !revoked || !serial ||
      !ASN1_INTEGER_set(serial.get(), revokedSerial) ||
      !X509_REVOKED_set_serialNumber(revoked.get(), serial.get()) ||
      !X509_REVOKED_set_revocationDate(revoked.get(), now.get()) ||
      !X509_CRL_add0_revoked(crl.get(), revoked.get()))
    throw std::runtime_error("fuzz: cannot make a CRL");
  // On success X509_CRL_add0_revoked has taken the entry, so releasing it here leaves the CRL as
  // its only owner.
  revoked.release();  // the CRL's now
  // The value is the version minus one, so 1 makes a v2 CRL.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.get()));
  X509_CRL_set1_lastUpdate(crl.get(), now.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  // Sorted before signing, because the signature covers the entries in their encoded order.
  X509_CRL_sort(crl.get());
  // Always the GOST 2012-256 digest, matching the GOST key that the callers pass.
  if (!X509_CRL_sign(crl.get(), key->getEvpPkey(), EVP_get_digestbynid(NID_id_GostR3411_2012_256)))
    throw std::runtime_error("fuzz: cannot sign the CRL");
  return pemOf(
      [](BIO* out, void* object) {
        return PEM_write_bio_X509_CRL(out, static_cast<X509_CRL*>(object));
      },
      crl.get());
}

// A self-signed certificate for the key pair on the token, signed there.
std::string tokenCertificate(Crypto& crypto, unsigned long device, const std::string& keyId) {
  std::lock_guard<CryptoBase> lock(crypto);
  Pkcs11DeviceBase* d = crypto.device(device, true);
  if (!crypto.useDevice(d)) throw std::runtime_error("fuzz: cannot use the token");
  const std::shared_ptr<PrivateKeyBase> key = d->key(keyId);
  EVP_PKEY* pkey = key->getEvpPkey();
  const Openssl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  // Every certificate made here has serial 7, so revokingCrl (serial 7) revokes all of them and
  // crl (serial 8) revokes none.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), kNotBefore);
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), kNotAfter);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Fuzz signer"), -1, -1, 0);
  // The issuer is the subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), pkey);
  const int type = EVP_PKEY_base_id(pkey);
  // The digest follows the key type: RSA gets SHA-256, GOST 2001 gets GOST 94, GOST 2012-512 gets
  // its 512-bit hash, and any other type gets the 2012-256 hash.
  const int digest = type == EVP_PKEY_RSA                ? NID_sha256
                     : type == NID_id_GostR3410_2001     ? NID_id_GostR3411_94
                     : type == NID_id_GostR3410_2012_512 ? NID_id_GostR3411_2012_512
                                                         : NID_id_GostR3411_2012_256;
  if (!X509_sign(cert.get(), pkey, EVP_get_digestbynid(digest)))
    throw std::runtime_error("fuzz: cannot sign the token's certificate");
  return pemOf(
      [](BIO* out, void* object) { return PEM_write_bio_X509(out, static_cast<X509*>(object)); },
      cert.get());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written beside the final name and renamed to it (under the state's lock), so
// that a reader finds the whole file or none, and a state left half made by a
// stopped process is replaced whole.
void writeKept(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The process id in the temporary name keeps processes writing the same file at once from
  // sharing a temporary.
  const std::string temporary = path.string() + "." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush is checked and the stream closed by the end of the block, before the rename makes
    // the file visible.
    if (!out.flush()) throw std::runtime_error("fuzz: cannot write " + temporary);
  }
  // The temporary sits in the same folder, so the rename replaces the final name in one step.
  std::filesystem::rename(temporary, path);
}

std::filesystem::path stateFolder() {
  const char* folder = std::getenv("KESTRION_FUZZ_STATE");
  // KESTRION_FUZZ_STATE in the environment wins over the build's default folder.
  return folder != nullptr ? folder : KESTRION_FUZZ_STATE;
}

// Held while a kept state found missing is looked for again and made:
// processes started together on a new folder make it once, and the others
// wait and read it. Nested holds in one process (a message made from the
// token) lock once.
class StateLock {
 public:
  StateLock() {
    // held_ and fd_ are static, shared by every StateLock in the process; only the outermost one
    // takes the lock.
    if (held_++ > 0) return;
    const std::filesystem::path folder = stateFolder();
    std::filesystem::create_directories(folder);
    // The lock is a flock on the folder itself. O_CLOEXEC keeps the descriptor, and so the lock,
    // out of programs this process starts.
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int locked = fd_ >= 0 ? lockWaitingThroughSignals(fd_) : -1;
    // The count is undone, so a later StateLock tries to lock again instead of assuming the lock
    // is held.
    if (locked != 0) {
      if (fd_ >= 0) ::close(fd_);
      --held_;
      throw std::runtime_error("fuzz: cannot lock " + folder.string());
    }
  }
  ~StateLock() {
    // Closing the descriptor when the last hold ends releases the flock.
    if (--held_ == 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  static inline int held_ = 0;
  static inline int fd_ = -1;
};

const char kTokenName[] = "fuzz";
// Not the model's text, so that one answered for the other shows.
const char kTokenLabel[] = "Fuzz token";
const char kTokenModel[] = "Velmora SORNA";  // the profile's

}  // namespace

// Members in the order they must be built; torn down in reverse at exit.
struct Environment {
  // state comes first because emulated is made from it in the initializer list; the members' order
  // is the order they are built.
  qxemu::StateDir state{1};
  qxemu::Token emulated;
  testsupport::TempDir folder;
  testsupport::MemoryPinCache cache;
  testsupport::TempDir cacheFolder;
  testsupport::TempDir marksFolder;
  std::unique_ptr<PinCache> fileCache;
  std::unique_ptr<Crypto> crypto;
  std::unique_ptr<KestrionImpl> impl;
  Token token;

  explicit Environment(bool pinCache = false)
      : emulated(state.addToken(qxemu::Profile::Sorna, 0u, kTokenName)) {
    // The token's keys and certificates come from the kept state when there
    // is one: an input that alters what the token made then means the same
    // in every process.
    const std::filesystem::path kept = stateFolder();
    // Complete only when all three files exist. Each is written whole by rename, so a reader never
    // takes a half-written state.
    const auto complete = [&kept] {
      return std::filesystem::exists(kept / "token.json") &&
             std::filesystem::exists(kept / "config.json") &&
             std::filesystem::exists(kept / "objects.json");
    };
    // A state found whole is never written again: it is read without the
    // lock, so that no input waits for another process's making.
    bool made = complete();
    // The lock is taken only for an incomplete state and held until the constructor ends, which
    // covers making and writing. The recheck under it lets a process that waited read what the
    // holder made.
    std::optional<StateLock> lock;
    if (!made) {
      lock.emplace();
      made = complete();
    }
    if (made) {
      // The slots' file holds the next object handle: without it new objects
      // would take handles the kept ones have.
      std::filesystem::copy_file(kept / "token.json", tokenFile(),
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(kept / "config.json", state.path() + "/config.json",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    emulated.setLabel(kTokenLabel);
    token.label = kTokenLabel;
    token.model = kTokenModel;
    testsupport::linkEmulatedModule(folder);
    token.pluginFolder = folder.path();
    if (pinCache) {
      fileCache = std::make_unique<PinCache>(cacheFolder.path(), marksFolder.path());
      token.cacheFolder = cacheFolder.path();
      token.marksFolder = marksFolder.path();
    }
    // With pinCache the device manager uses the cache file; otherwise it uses the in-memory cache.
    crypto = std::make_unique<Crypto>(
        TokenLibWrapper::instance(),
        fileCache ? static_cast<PinCacheBase*>(fileCache.get()) : &cache, folder.path());
    impl = std::make_unique<KestrionImpl>(crypto.get());
    impl->enumerateDevices(boost::none);
    // Slot 0 is logged in with the factory user PIN before any key is made or looked up.
    impl->login(0, qxemu::kFactoryUserPin);
    token.crypto = crypto.get();
    token.impl = impl.get();
    token.emulated = &emulated;
    token.slots = &state;
    if (made) {
      const nlohmann::json objects = nlohmann::json::parse(readFile(kept / "objects.json"));
      // Every name in fields() must be in objects.json; at() throws for a missing one.
      for (const auto& field : fields()) *field.second = objects.at(field.first).get<std::string>();
      return;
    }
    token.keyId =
        impl->generateKeyPair(0, boost::none, "fuzz", FB::VariantMap{{"publicKeyAlgorithm", 2}});
    token.certificate = tokenCertificate(*crypto, 0, token.keyId);
    token.handle = impl->importCertificate(0, token.certificate, 1);
    token.rsaKeyId =
        impl->generateKeyPair(0, boost::none, "fuzz-rsa",
                              FB::VariantMap{{"publicKeyAlgorithm", 8}, {"signatureSize", 1024}});
    token.rsaCertificate = tokenCertificate(*crypto, 0, token.rsaKeyId);
    token.rsaHandle = impl->importCertificate(0, token.rsaCertificate, 1);
    // The first CRL revokes serial 8 as of kNotBefore, so the token's certificates stay unrevoked
    // on it.
    token.crl = tokenCrl(*crypto, 0, token.keyId, token.certificate, 8, kNotBefore);
    // Later than the other: a revocation stays on every later list, and the
    // newest list of an issuer is the one that counts.
    token.revokingCrl = tokenCrl(*crypto, 0, token.keyId, token.certificate, 7, "20250601000000Z");
    token.peerKeyId = impl->generateKeyPair(0, boost::none, "fuzz-peer",
                                            FB::VariantMap{{"publicKeyAlgorithm", 2}});
    token.gost2001KeyId = impl->generateKeyPair(0, boost::none, "fuzz-2001",
                                                FB::VariantMap{{"publicKeyAlgorithm", 1}});
    token.gost2001Certificate = tokenCertificate(*crypto, 0, token.gost2001KeyId);
    token.gost512KeyId = impl->generateKeyPair(0, boost::none, "fuzz-512",
                                               FB::VariantMap{{"publicKeyAlgorithm", 4}});
    token.gost512Certificate = tokenCertificate(*crypto, 0, token.gost512KeyId);
    nlohmann::json objects;
    for (const auto& field : fields()) objects[field.first] = *field.second;
    // Read after all objects are made, so the kept slots' file has every object and the next free
    // handle.
    writeKept(kept / "token.json", readFile(tokenFile()));
    writeKept(kept / "config.json", readFile(state.path() + "/config.json"));
    writeKept(kept / "objects.json", objects.dump(1) + "\n");
  }

  // Where the emulated token keeps its state (objects, key material, PINs).
  std::string tokenFile() const { return state.path() + "/tokens/" + kTokenName + ".json"; }

  // One list that both the save and the load walk, so a field added here is kept and restored
  // alike; the first of each pair is its key in objects.json.
  std::vector<std::pair<const char*, std::string*>> fields() {
    return {{"keyId", &token.keyId},
            {"certificate", &token.certificate},
            {"handle", &token.handle},
            {"rsaKeyId", &token.rsaKeyId},
            {"rsaCertificate", &token.rsaCertificate},
            {"rsaHandle", &token.rsaHandle},
            {"crl", &token.crl},
            {"revokingCrl", &token.revokingCrl},
            {"peerKeyId", &token.peerKeyId},
            {"gost2001KeyId", &token.gost2001KeyId},
            {"gost2001Certificate", &token.gost2001Certificate},
            {"gost512KeyId", &token.gost512KeyId},
            {"gost512Certificate", &token.gost512Certificate}};
  }
};

Token& token() {
  // A function-local static is built once, on the first call, and destroyed at exit, with members
  // torn down in reverse order.
  static Environment environment;
  return environment.token;
}

// Builds a full Environment of its own from the same kept folder, so it copies the same state as
// token().
OwnToken::OwnToken(bool pinCache) : m_environment(std::make_unique<Environment>(pinCache)) {}

OwnToken::~OwnToken() = default;

Token& OwnToken::token() { return m_environment->token; }

// The unlocked check serves the common case. Under the lock the check is repeated, so only one
// process calls make, and make runs while the lock is held. The file is read back even by the
// process that wrote it, so every process returns the same bytes.
std::string kept(const std::string& name, const std::function<std::string()>& make) {
  const std::filesystem::path path = stateFolder() / name;
  if (std::filesystem::exists(path)) return readFile(path);
  const StateLock lock;
  if (!std::filesystem::exists(path)) writeKept(path, make());
  return readFile(path);
}

}  // namespace fuzz
