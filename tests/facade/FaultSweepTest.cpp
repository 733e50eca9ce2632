// A fault at every call of each user flow, for every page method that reaches
// the token: the token answers a device error, or is pulled out as that call
// returns, at the 1st, 2nd, ... call of the flow until the flow runs past the
// fault; the same for the file calls of the real PIN cache (in a folder of
// the run's own: one failing call at a time, or a full disk). After each run,
// with the fault cleared, the token back and one updateDevices, what the page
// can see must agree with the token and the PIN cache file. Further fault
// kinds end the token's login, or take the token out and put it back at once,
// as a call returns; a second token's information cannot be read from a
// call on (the flow must complete and its token keep its login); and another
// browser process changes, saves or removes the PIN between the flow's steps
// and its call. The user's home disk (the PIN change marks' folder) may be
// full through a run, for the page and every other browser of it, the
// plug-in folder's too up to the flow's call.
// - the flow returned what the token holds, as stock OpenSSL in a process of
//   its own finds it (signatures and requests verify with the token's public
//   keys, its envelopes open with a software co-recipient's key and with the
//   token's, a derived key is the one the stock gost engine derives, a
//   digest is the stock engine's), or threw one of the system's errors under
//   a code that fits the fault;
// - every device is listed with its token's label, its logged-in mark is the
//   token's login, its cached mark is the file's entry, and a cached PIN is
//   the token's PIN;
// - a call that failed leaves the file's entry as it was, unless the token's
//   PIN changed;
// - what the page was told was made exists, what it was told was deleted is
//   gone, and a failure leaves nothing the page was not told of;
// - the page's key and certificate lists are the token's objects, each once,
//   and its keys still sign;
// - the next start (a new device manager on the same file) agrees as well;
// - with a second slot, what updateDevices reported adds up to the tokens
//   present;
// - no PIN try is spent but for a PIN the flow typed that another process
//   had changed;
// - a PIN change that no change mark of the page's folder shows (set by the
//   token's own tool, or changed through another plug-in folder) while a
//   second browser of the page's folder keeps the old PIN costs at most one
//   try in all processes, besides the wrong PINs the flow typed, counted in
//   the token's call trace at every step; none where the home disk is full
//   and the mark cannot move in place, as no refusal could be recorded;
// - on a full home disk a mark that cannot be read or made fails no PIN
//   the page types (it logs in after recovery, with the disk still full).
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <openssl/engine.h>

#include "CertFactory.h"
#include "FacadeTestSupport.h"
#include "FaultSweepFiles.h"
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Certificate.h"
#include "core/Hex.h"
#include "core/PinCacheInternal.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"
#include "qx/qxpkcs11ext.h"
#include "testsupport/EmulatedModule.h"
#include "testsupport/FullDisk.h"
#include "testsupport/GostPeer.h"
#include "testsupport/PageMethods.h"
#include "testsupport/StockTool.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;
const std::string kSoPin = qxemu::kFactorySoPin;
const std::string kNewPin = "11223344";
const std::string kOtherPin = "55667788";  // another process's change
const unsigned long kId = 0;
const CK_ULONG kMaxTries = 10;
const std::string kMarker = "sweep";

// A fault thrown by a flow's own check of what a call returned.
struct WrongResult : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void expectResult(bool ok, const std::string& what) {
  if (!ok) throw WrongResult(what);
}

// What every run starts from: an RSA and a GOST key pair with their user
// certificates, an envelope to the RSA key, and journal records.
struct Seed {
  std::vector<qxemu::Attrs> objects;  // user objects in creation order
  std::string keyId, gostKeyId;       // hex text
  qxemu::Bytes keyIdBytes;
  std::string certHandle, gostCertHandle;
  std::string certificate, gostCertificate;  // PEM
  std::string gostPublicKey;                 // hex, the token's public key value
  std::string caCertificate;                 // PEM, not on the token
  qxemu::Bytes caDer;
  std::string signedByGost;   // base64 CMS of kContent, attached, by the GOST key
  std::string alteredByGost;  // the same with its content changed
  std::string crl;            // PEM, of the CA, revoking nothing
  std::string envelope;       // base64 CMS to the RSA key
  std::string gostEnvelope;   // base64 CMS to the GOST key
  std::string peerKeyId;      // a second GOST pair
  std::string peerPublicKey;  // the other side of derive: a software key
  std::string agreed;         // derived by the stock gost engine from the GOST key's value
  // A second recipient of the envelopes the flows make: a software key the
  // stock tool opens them with.
  std::string softwareKey, softwareCertificate;  // PEM
};

const std::string kContent = "sweep content";
const std::string kUkm = "01:02:03:04:05:06:07:08";
const qxemu::Bytes kJournal = {0x4a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

qxemu::Bytes bytesOf(const qxemu::Attrs& a, CK_ATTRIBUTE_TYPE type) {
  const auto found = a.find(type);
  return found != a.end() ? found->second : qxemu::Bytes();
}
CK_ULONG ulongOf(const qxemu::Attrs& a, CK_ATTRIBUTE_TYPE type) {
  const auto found = a.find(type);
  return found != a.end() ? qxemu::asUlong(found->second) : 0;
}

std::string handleOfDer(const qxemu::Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return "<not a certificate>";
  const std::string handle = Certificate::makeHandle(*x);
  X509_free(x);
  return handle;
}

// The other side of each check of a signature or request: stock OpenSSL and
// the stock gost engine in a process of their own, never the plug-in's engine
// (nor the token under test, which may still hold a pending fault). One
// process serves the whole test.
testsupport::StockCheck& stock() {
  static testsupport::StockCheck check;
  return check;
}

// The content of a base64 CMS signature that verifies with the certificate's
// key alone (over `data` when detached); none when it does not verify.
std::optional<std::string> signedContent(const std::string& base64, const std::string& certificate,
                                         const std::string& data) {
  const std::string der = Base64::decode<std::string>(base64);
  return stock().signedContent(der, certificate, data);
}

// Whether a GOST signature of a hash verifies with the certificate's key.
bool gostSigned(const std::string& certificate, const qxemu::Bytes& hash,
                const qxemu::Bytes& signature) {
  return stock().signs(certificate, hash, signature);
}

// A GOST R 34.11-2012 hash by the stock engine, not the plug-in's.
qxemu::Bytes softwareGostHash(const qxemu::Bytes& data) {
  std::unique_ptr<ENGINE, Openssl::FreeWith<&ENGINE_free>> gost(ENGINE_by_id("gost"));
  const EVP_MD* md = gost ? ENGINE_get_digest(gost.get(), NID_id_GostR3411_2012_256) : nullptr;
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), value, &n, md, gost.get()) != 1)
    throw std::runtime_error("no software GOST hash");
  return qxemu::Bytes(value, value + n);
}

// A request signed by its own key, which is the certificate's.
bool requestOfKey(const std::string& pem, const std::string& certificate) {
  return stock().requestOfKey(pem, certificate);
}

template <typename T>
std::vector<T> sorted(std::vector<T> items) {
  std::sort(items.begin(), items.end());
  return items;
}
template <typename T>
std::vector<T> listOf(const std::set<T>& items) {
  return std::vector<T>(items.begin(), items.end());
}

class World {
 public:
  explicit World(const Seed* seed, unsigned slots = 1)
      : m_state(slots),
        m_token(m_state.addToken(qxemu::Profile::Sorna, 0u)),
        m_other(m_state.addToken(qxemu::Profile::Sorna, std::nullopt)) {
    m_token.setExtendedFlags(m_token.extendedFlags() | QX_TOKEN_FLAGS_JOURNAL);
    m_token.setJournal(kJournal);
    if (seed != nullptr)
      for (const qxemu::Attrs& object : seed->objects) m_token.addObject(object);
    testsupport::linkEmulatedModule(m_folder);
    sweepfiles::watch(m_cacheFolder.path());
    start();
  }
  ~World() {
    sweepfiles::disarm();
    m_fullDisk.reset();
    stop();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  KestrionCore& page() { return *m_page; }
  bool started() const { return m_page != nullptr; }
  Crypto& crypto() { return *m_crypto; }

  // A new device manager and page, as at the next start of the browser.
  void restart() {
    stop();
    start();
    m_savedElsewhere = false;
    m_changedElsewhere = false;
  }

  // The file's entry for the token, read with no fault armed.
  boost::optional<std::string> cachedPin() { return m_cache.load(m_token.serial()); }
  void cachePin(const std::string& pin) { m_cache.save(m_token.serial(), pin); }

  // Whether the token holds a user login for this process, asked through a
  // session of its own (the module is the one the device manager loaded).
  bool tokenLoggedIn(CK_SLOT_ID slot = kId) {
    void* module = ::dlopen(qxemu::modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) throw std::runtime_error("module not loaded");
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (getList == nullptr || getList(&f) != CKR_OK) throw std::runtime_error("no function list");
    CK_SESSION_HANDLE session = 0;
    bool loggedIn = false;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) ==
        CKR_OK) {
      CK_SESSION_INFO info;
      loggedIn =
          f->C_GetSessionInfo(session, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS;
      f->C_CloseSession(session);
    }
    ::dlclose(module);
    return loggedIn;
  }

  std::vector<qxemu::Attrs> userObjects(qxemu::Token& token) {
    std::vector<qxemu::Attrs> found;
    for (CK_OBJECT_HANDLE h : token.objects()) {
      const std::optional<qxemu::Attrs> a = token.object(h);
      if (a && ulongOf(*a, CKA_CLASS) != CKO_HW_FEATURE) found.push_back(*a);
    }
    return found;
  }
  std::vector<qxemu::Attrs> userObjects() { return userObjects(m_token); }

  // Token objects with the given id (of one class, if given).
  std::vector<qxemu::Attrs> objectsWithId(const qxemu::Bytes& id,
                                          CK_OBJECT_CLASS* onlyClass = nullptr) {
    std::vector<qxemu::Attrs> found;
    for (const qxemu::Attrs& a : userObjects()) {
      if (a.count(CKA_ID) == 0 || a.at(CKA_ID) != id) continue;
      if (onlyClass != nullptr && ulongOf(a, CKA_CLASS) != *onlyClass) continue;
      found.push_back(a);
    }
    return found;
  }
  bool holdsCertificate(const qxemu::Bytes& der) {
    for (const qxemu::Attrs& a : userObjects())
      if (bytesOf(a, CKA_VALUE) == der) return true;
    return false;
  }
  // The ids of the token's keys, as the page writes them.
  std::set<std::string> keyIds(const std::string& marker = "") {
    std::set<std::string> ids;
    for (const qxemu::Attrs& a : userObjects()) {
      const CK_ULONG c = ulongOf(a, CKA_CLASS);
      const qxemu::Bytes id = bytesOf(a, CKA_ID);
      if ((c != CKO_PRIVATE_KEY && c != CKO_PUBLIC_KEY) || id.empty()) continue;
      const qxemu::Bytes label = bytesOf(a, CKA_LABEL);
      if (!marker.empty() &&
          std::string(label.begin(), label.end()).compare(0, marker.size(), marker) != 0)
        continue;
      ids.insert(toHex(id.begin(), id.end()));
    }
    return ids;
  }
  // The handles of the token's certificates by category.
  std::map<CK_ULONG, std::set<std::string>> certificateHandles() {
    std::map<CK_ULONG, std::set<std::string>> handles;
    for (const qxemu::Attrs& a : userObjects())
      if (ulongOf(a, CKA_CLASS) == CKO_CERTIFICATE)
        handles[ulongOf(a, CKA_CERTIFICATE_CATEGORY)].insert(handleOfDer(bytesOf(a, CKA_VALUE)));
    return handles;
  }
  std::string keyLabel(const std::string& keyId) {
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    const std::vector<qxemu::Attrs> key = objectsWithId(fromHex<qxemu::Bytes>(keyId), &priv);
    if (key.size() != 1) return "<no single key>";
    const qxemu::Bytes label = bytesOf(key[0], CKA_LABEL);
    return std::string(label.begin(), label.end());
  }
  // The user PIN the token takes, of those the flows use.
  boost::optional<std::string> userPin() { return userPin(m_token); }
  static boost::optional<std::string> userPin(const qxemu::Token& token) {
    for (const std::string& pin : {kPin, kNewPin, kOtherPin})
      if (token.userPinIs(pin)) return pin;
    return boost::none;
  }

  qxemu::StateDir m_state;
  qxemu::Token m_token;
  qxemu::Token m_other;  // out of its slot unless a flow puts it in slot 1
  TempFolder m_folder;
  TempFolder m_cacheFolder;
  PinCache m_cache{m_cacheFolder.path()};
  // What the flow expects of the token's counters (a flow may set them up).
  CK_ULONG m_userTries = kMaxTries;
  // The token's PIN as the flow's call began.
  boost::optional<std::string> m_pinBefore;
  // Another process saved the PIN: this one's mark says only what it saved
  // or logged in with itself, until the next start.
  bool m_savedElsewhere = false;
  // Another process changed the PIN: the PIN this page's device kept is old.
  bool m_changedElsewhere = false;
  // The PIN changed where no change mark of this folder shows: the page may
  // have kept or saved the old PIN (nothing tells it otherwise), and one try
  // in all may go to learn of it. The flow's wrong PINs are counted.
  bool m_unmarkedChange = false;
  unsigned m_typedWrong = 0;
  // The tries such a change may cost: none while no refusal can be recorded.
  unsigned m_unmarkedTries = 1;
  // A disk was full in the run.
  bool m_diskFilled = false;
  // The flow made an envelope: after recovery the token's key still opens one.
  boost::optional<std::string> m_envelope;
  // The devices as the page knows them from enumerateDevices and the
  // changes updateDevices reported since, for flows that follow them.
  boost::optional<std::set<unsigned long>> m_view;

  void followDevices() {
    const std::vector<unsigned long> ids = page().enumerateDevices();
    m_view = std::set<unsigned long>(ids.begin(), ids.end());
  }
  void update() {
    const std::map<std::string, std::vector<unsigned long>> report = page().updateDevices();
    if (!m_view) return;
    // A device reported connected again was replaced in its slot.
    for (unsigned long id : report.at("disconnected")) m_view->erase(id);
    for (unsigned long id : report.at("connected")) m_view->insert(id);
  }
  // The disk of the user's marks folder full, and the plug-in folder's too,
  // in place of what was full before.
  void fillDisks(bool pluginFolderToo) {
    m_fullDisk.reset();
    std::vector<std::string> folders = {PinMarks::userFolder()};
    if (pluginFolderToo) folders.push_back(m_cacheFolder.path());
    m_fullDisk.emplace(folders);
    m_diskFilled = true;
  }
  // Whether a start may log in with the file's entry: saved under the
  // token's mark as it is, and not refused since.
  bool entryUsable(const std::string& serial) {
    std::lock_guard<PinCacheBase> hold(m_cache);
    try {
      const boost::optional<std::string> pin = m_cache.load(serial);
      return pin && m_cache.entryCurrent(serial) && !m_cache.wasPinRefused(serial, *pin);
    } catch (const Exception&) {
      return false;  // a mark that cannot be read or made
    }
  }
  // The token's files in the user's marks folder.
  std::string marksFile(const char* prefix) {
    return PinMarks::userFolder() + "/" +
           PinCacheInternal::serialFileName(prefix, m_token.serial());
  }

  // The slots that hold a token.
  std::set<unsigned long> present() {
    std::set<unsigned long> ids;
    for (unsigned slot = 0; slot < m_state.slotCount(); ++slot)
      if (m_state.tokenIn(slot)) ids.insert(slot);
    return ids;
  }

 private:
  // A start whose enumeration fails leaves the page to the next call.
  void start() {
    m_crypto = std::make_unique<Crypto>(TokenLibWrapper::instance(), &m_cache, m_folder.path());
    m_page = std::make_unique<KestrionCore>(m_crypto.get());
    m_crypto->enumerateDevices();
  }
  void stop() {
    m_page.reset();
    m_crypto.reset();
    ERR_clear_error();
  }

  std::unique_ptr<Crypto> m_crypto;
  std::unique_ptr<KestrionCore> m_page;
  std::optional<testsupport::FullDisk> m_fullDisk;
};

qxemu::Bytes derOf(const std::string& pem) {
  Certificate cert(pem, 0);
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.x509(), &out);
  qxemu::Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

const Seed& seed() {
  static const Seed made = [] {
    Seed s;
    World w(nullptr);
    KestrionCore& page = w.page();
    page.login(kId, kPin);
    s.keyId = page.generateKeyPair(kId, boost::none, "", {}, D::PUBLIC_KEY_ALGORITHM_RSA, 1024, {});
    s.gostKeyId = page.generateKeyPair(kId, std::string("A"), kMarker, {},
                                       D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
    s.peerKeyId = page.generateKeyPair(kId, std::string("A"), "", {0x70, 0x65},
                                       D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
    PkeyPtr publicKey, gostPublicKey;
    {
      std::lock_guard<CryptoBase> held(w.crypto());
      Pkcs11DeviceBase* device = w.crypto().device(kId, true);
      publicKey = publicCopy(device->key(s.keyId)->getEvpPkey());
      gostPublicKey = publicCopy(device->key(s.gostKeyId)->getEvpPkey());
    }
    s.keyIdBytes = fromHex<qxemu::Bytes>(s.keyId);
    // The token's own record of the value, not the plug-in's reading of it.
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const std::vector<qxemu::Attrs> gostPublic =
        w.objectsWithId(fromHex<qxemu::Bytes>(s.gostKeyId), &publicClass);
    if (gostPublic.size() != 1) throw std::runtime_error("no single GOST public key");
    const qxemu::Bytes gostValue = bytesOf(gostPublic[0], CKA_VALUE);
    s.gostPublicKey = toHex(gostValue.begin(), gostValue.end());
    const testsupport::GostPeer peer = testsupport::gostPeer(gostPublicKey.get(), {kUkm});
    s.peerPublicKey = peer.publicValue;
    s.agreed = peer.agreed.at(0);
    PkeyPtr issuer = makeRsaKey();
    CertSpec user;
    user.extensions = {{"keyUsage", "digitalSignature,keyEncipherment"}};
    s.certificate = makeCertificate(user, publicKey.get(), issuer.get());
    s.certHandle = page.importCertificate(kId, s.certificate, 1);
    CertSpec gostUser;
    gostUser.serial = 5;
    gostUser.extensions = {{"keyUsage", "digitalSignature,keyEncipherment,keyAgreement"}};
    s.gostCertificate = makeCertificate(gostUser, gostPublicKey.get(), issuer.get());
    s.gostCertHandle = page.importCertificate(kId, s.gostCertificate, 1);
    CertSpec ca;
    ca.subject = {{"CN", "Test CA"}};
    ca.serial = 7;
    ca.extensions = {{"basicConstraints", "critical,CA:TRUE"}};
    s.caCertificate = makeCertificate(ca, issuer.get(), issuer.get());
    s.caDer = derOf(s.caCertificate);
    s.crl = makeCrl(issuer.get());
    s.signedByGost = page.sign(kId, s.gostCertHandle, {}, kContent, "", boost::none,
                               KestrionCore::DATA_FORMAT_PLAIN, {});
    if (signedContent(s.signedByGost, s.gostCertificate, "") != kContent)
      throw std::runtime_error("the seed's signature does not verify with the stock tool");
    std::string altered = Base64::decode<std::string>(s.signedByGost);
    const std::size_t at = altered.find(kContent);
    if (at == std::string::npos) throw std::runtime_error("the seed's signature holds no content");
    altered[at] ^= 0x20;
    s.alteredByGost = testsupport::base64Of(altered);
    s.envelope = testsupport::stockEnvelope(s.certificate, kContent, "-aes128");
    s.gostEnvelope = testsupport::stockEnvelope(s.gostCertificate, kContent, "-gost89");
    const testsupport::TempDir dir;
    s.softwareCertificate = testsupport::softwareRecipient(
        dir, "software", "-algorithm gost2012_256 -pkeyopt paramset:A");
    s.softwareKey = dir.read("software.key");
    s.objects = w.userObjects();
    return s;
  }();
  return made;
}

// One user flow: steps before the fault is set, the call under the fault,
// and what must hold of the token after it, given whether the call returned.
struct Flow {
  const char* name;
  std::function<void(World&)> before;
  std::function<void(World&)> act;
  std::function<void(World&, bool returned, std::vector<std::string>& faults)> check;
};

void loginFirst(World& w) { w.page().login(kId, kPin); }
void loginAndCache(World& w) {
  w.page().login(kId, kPin);
  w.page().savePin(kId);
}
void savedElsewhere(World& w) {
  w.cachePin(kPin);
  w.m_savedElsewhere = true;
}

#define SWEEP_EXPECT(cond, text)         \
  do {                                   \
    if (!(cond)) faults.push_back(text); \
  } while (0)

void pinIs(World& w, bool returned, std::vector<std::string>& faults) {
  // A call that returned changed the PIN; one that threw left it.
  SWEEP_EXPECT(w.m_token.userPinIs(returned ? kNewPin : w.m_pinBefore.value_or(kPin)),
               returned ? "told changed, PIN is the old one" : "told failed, PIN changed");
}

const std::string kSigned = "data";

std::string sign(World& w, const std::string& certHandle,
                 const boost::optional<D::HashAlgorithm>& hash,
                 const KestrionCore::SignOptions& options) {
  return w.page().sign(kId, certHandle, {}, kSigned, "", hash, KestrionCore::DATA_FORMAT_PLAIN,
                       options);
}
// Signs, and checks the signature with the certificate's key.
void signChecked(World& w, const std::string& certHandle, const std::string& certificate,
                 const boost::optional<D::HashAlgorithm>& hash,
                 const KestrionCore::SignOptions& options = {}) {
  expectResult(signedContent(sign(w, certHandle, hash, options), certificate, kSigned) == kSigned,
               "the signature does not verify with the token's key");
}

// ---- verify flows: helper ----
// A valid signature (the stock tool's judgement, in the seed), checked with the
// CA certificates given (or the token's) and the CRLs, its digests made on the
// token: true, and the same with its content changed: false; or a failure of
// the token.
void verifyChecked(World& w, const std::vector<std::string>& caCertificates,
                   const std::vector<std::string>& crls) {
  KestrionCore::VerifyOptions options;
  options.useHardwareHash = true;
  expectResult(w.page().verify(kId, seed().signedByGost, "", {}, caCertificates, crls, options),
               "a valid signature called invalid");
  expectResult(!w.page().verify(kId, seed().alteredByGost, "", {}, caCertificates, crls, options),
               "a signature over changed content called valid");
}
// ---- end of verify flows: helper ----

const std::vector<Flow>& flows() {
  static const std::vector<Flow> all = {
      {"enumerateDevices", nullptr, [](World& w) { w.page().enumerateDevices(); }, nullptr},
      {"updateDevices",
       [](World& w) {
         w.followDevices();
         w.m_state.remove(0);
         w.m_state.insert(w.m_token.name(), 0);
       },
       [](World& w) { w.update(); }, nullptr},
      {"login", nullptr, [](World& w) { w.page().login(kId, kPin); }, nullptr},
      {"logout", loginFirst, [](World& w) { w.page().logout(kId); }, nullptr},
      {"changePin", loginFirst, [](World& w) { w.page().changePin(kId, kPin, kNewPin); }, pinIs},
      {"changePinCached", loginAndCache, [](World& w) { w.page().changePin(kId, kPin, kNewPin); },
       pinIs},
      // With a PIN another process saved, which a refused call keeps.
      {"initPin", savedElsewhere, [](World& w) { w.page().initPin(kId, kSoPin, kNewPin); }, pinIs},
      {"unblockUserPin",
       [](World& w) {
         w.m_token.setUserRetries(0);
         w.m_userTries = 0;
         savedElsewhere(w);
       },
       [](World& w) { w.page().unblockUserPin(kId, kSoPin); },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         if (returned) w.m_userTries = kMaxTries;
         SWEEP_EXPECT(w.m_token.userRetries() == w.m_userTries,
                      returned ? "told unblocked, PIN still locked" : "told failed, PIN unblocked");
         w.m_userTries = w.m_token.userRetries();
       }},
      {"formatToken", loginAndCache,
       [](World& w) {
         w.page().formatToken(kId, {kSoPin, kNewPin, std::string("Formatted")});
       },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         const bool formatted = w.m_token.label() == "Formatted";
         SWEEP_EXPECT(!returned || formatted, "told formatted, token is not");
         SWEEP_EXPECT(formatted == w.m_token.userPinIs(kNewPin), "format half done");
         SWEEP_EXPECT(formatted == w.userObjects().empty(), "format half done (objects)");
       }},
      {"savePin", loginFirst, [](World& w) { w.page().savePin(kId); },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         // Nothing tells a page that the PIN changed where no mark shows.
         SWEEP_EXPECT(
             !returned || (w.cachedPin() && (w.cachedPin() == w.userPin() || w.m_unmarkedChange)),
             "told saved, the file lacks the token's PIN");
       }},
      {"removePin", loginAndCache, [](World& w) { w.page().removePin(kId); },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         SWEEP_EXPECT(!returned || !w.cachedPin(), "told removed, the file holds the PIN");
       }},
      // A start, and a token put back, that log in with the cached PIN.
      {"startCached", [](World& w) { w.cachePin(kPin); }, [](World& w) { w.restart(); }, nullptr},
      {"reinsertCached",
       [](World& w) {
         loginAndCache(w);
         w.m_state.remove(0);
         w.page().updateDevices();
       },
       [](World& w) {
         w.m_state.insert(w.m_token.name(), 0);
         w.page().updateDevices();
       },
       nullptr},
      // Another process changed the PIN and the cache and took this one's login.
      {"pinChangedElsewhere",
       [](World& w) {
         loginAndCache(w);
         w.m_token.setUserPin(kNewPin);
         w.cachePin(kNewPin);
         w.m_token.logoutBehindItsBack();
       },
       [](World& w) {
         // The page may be told its login went; its user then types the new PIN.
         try {
           signChecked(w, seed().certHandle, seed().certificate, D::HASH_TYPE_SHA256);
           return;
         } catch (const InvalidSessionException&) {
         } catch (const NotLoggedInException&) {
         }
         try {
           w.page().login(kId, kNewPin);
         } catch (const AlreadyLoggedInException&) {
         }
         signChecked(w, seed().certHandle, seed().certificate, D::HASH_TYPE_SHA256);
       },
       nullptr},
      {"generateKeyPair", loginFirst,
       [](World& w) {
         const std::string id =
             w.page().generateKeyPair(kId, std::string("A"), "", {0x5e, 0x5e},
                                      D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
         expectResult(id == "5e:5e", "generated under another id: " + id);
       },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         const std::size_t made = w.objectsWithId({0x5e, 0x5e}).size();
         SWEEP_EXPECT(!returned || made == 2, "told made, pair missing");
         SWEEP_EXPECT(returned || made == 0, "told failed, pair made");
       }},
      {"generateKeyPairRsa", loginFirst,
       [](World& w) {
         const std::string id = w.page().generateKeyPair(kId, boost::none, "", {0x5f, 0x5f},
                                                         D::PUBLIC_KEY_ALGORITHM_RSA, 1024, {});
         expectResult(id == "5f:5f", "generated under another id: " + id);
       },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         const std::size_t made = w.objectsWithId({0x5f, 0x5f}).size();
         SWEEP_EXPECT(!returned || made == 2, "told made, pair missing");
         SWEEP_EXPECT(returned || made == 0, "told failed, pair made");
       }},
      {"deleteKeyPair", loginFirst, [](World& w) { w.page().deleteKeyPair(kId, seed().keyId); },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
         const std::size_t privLeft = w.objectsWithId(seed().keyIdBytes, &priv).size();
         const std::size_t pubLeft = w.objectsWithId(seed().keyIdBytes, &pub).size();
         SWEEP_EXPECT(!returned || privLeft + pubLeft == 0, "told deleted, key left");
         SWEEP_EXPECT(returned || privLeft == 1, "told failed, private key gone");
       }},
      {"importCertificate", loginFirst,
       [](World& w) { w.page().importCertificate(kId, seed().caCertificate, 2); },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         const bool stored = w.holdsCertificate(seed().caDer);
         SWEEP_EXPECT(!returned || stored, "told stored, certificate missing");
         SWEEP_EXPECT(returned || !stored, "told failed, certificate stored");
       }},
      // A certificate the token holds is refused, never stored twice.
      {"reimportCertificate", loginFirst,
       [](World& w) {
         try {
           w.page().importCertificate(kId, seed().certificate, 1);
         } catch (const CertificateExistsException&) {
           return;
         }
         throw WrongResult("a certificate on the token imported again");
       },
       nullptr},
      {"deleteCertificate", loginFirst,
       [](World& w) { w.page().deleteCertificate(kId, seed().certHandle); },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
         const std::size_t left = w.objectsWithId(seed().keyIdBytes, &cert).size();
         SWEEP_EXPECT(!returned || left == 0, "told deleted, certificate left");
         SWEEP_EXPECT(returned || left == 1, "told failed, certificate gone");
       }},
      {"setKeyLabel", loginFirst,
       [](World& w) { w.page().setKeyLabel(kId, seed().keyId, "Renamed"); },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         const bool renamed = w.keyLabel(seed().keyId).compare(0, 7, "Renamed") == 0;
         SWEEP_EXPECT(!returned || renamed, "told renamed, label old");
         SWEEP_EXPECT(returned || !renamed, "told failed, label changed");
       }},
      // Reading: what a call returns is what the token holds.
      {"enumerateKeys", loginFirst,
       [](World& w) {
         expectResult(sorted(w.page().enumerateKeys(kId, "")) == listOf(w.keyIds()),
                      "key list differs from the token's");
       },
       nullptr},
      {"enumerateKeysMarker", loginFirst,
       [](World& w) {
         const std::vector<std::string> ids = w.page().enumerateKeys(kId, kMarker);
         expectResult(ids == std::vector<std::string>{seed().gostKeyId},
                      "marked key list differs from the token's");
       },
       nullptr},
      {"enumerateCertificates", loginFirst,
       [](World& w) {
         expectResult(
             sorted(w.page().enumerateCertificates(kId, 1)) == listOf(w.certificateHandles()[1]),
             "certificate list differs from the token's");
       },
       nullptr},
      {"getCertificate", loginFirst,
       [](World& w) {
         expectResult(
             Certificate(w.page().getCertificate(kId, seed().gostCertHandle), 0).handle() ==
                 seed().gostCertHandle,
             "another certificate read");
       },
       nullptr},
      {"parseCertificate", loginFirst,
       [](World& w) {
         expectResult(w.page().parseCertificate(kId, seed().certHandle).serialNumber == "01:02:AB",
                      "another certificate parsed");
         expectResult(
             (w.page().getCertificateInfo<KestrionCore::CERT_INFO_SERIAL_NUMBER, std::string>(
                 kId, seed().gostCertHandle)) == "05",
             "another serial number");
       },
       nullptr},
      {"getKeyLabel", loginFirst,
       [](World& w) {
         expectResult(w.page().getKeyLabel(kId, seed().gostKeyId) == w.keyLabel(seed().gostKeyId),
                      "key label differs from the token's");
       },
       nullptr},
      {"getKeyInfo", loginFirst,
       [](World& w) {
         expectResult((w.page().getKeyInfo<KestrionCore::KEY_INFO_ALGORITHM, D::PublicKeyAlgorithm>(
                          kId, seed().gostKeyId)) == D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
                      "another key algorithm");
         expectResult(w.page().getPublicKeyValue(kId, seed().gostKeyId) == seed().gostPublicKey,
                      "another public key");
       },
       nullptr},
      {"getKeyByCertificate", loginFirst,
       [](World& w) {
         expectResult(w.page().getKeyByCertificate(kId, seed().gostCertHandle) == seed().gostKeyId,
                      "another key for the certificate");
       },
       nullptr},
      {"getDeviceInfo", nullptr,
       [](World& w) {
         KestrionCore& page = w.page();
         expectResult(
             (page.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(kId)) == w.m_token.label(),
             "label differs from the token's");
         page.getDeviceInfo<D::TOKEN_INFO_DEVICE_TYPE, D::DeviceType>(kId);
         page.getDeviceInfo<D::TOKEN_INFO_MODEL, std::string>(kId);
         page.getDeviceInfo<D::TOKEN_INFO_SERIAL, std::string>(kId);
         page.getDeviceInfo<D::TOKEN_INFO_READER, std::string>(kId);
         page.getDeviceInfo<D::TOKEN_INFO_FORMATS, unsigned long>(kId);
         page.getDeviceInfo<D::TOKEN_INFO_FEATURES, D::Features>(kId);
         page.getDeviceInfo<D::TOKEN_INFO_SPEED, unsigned long>(kId);
         page.getDeviceInfo<D::TOKEN_INFO_SUPPORTED_MECHANISMS, D::Mechanisms>(kId);
         expectResult((page.getDeviceInfo<D::TOKEN_INFO_PINS_INFO, D::Pins>(kId)).retriesLeft ==
                          w.m_token.userRetries(),
                      "PIN tries differ from the token's");
         page.getDeviceInfo<D::TOKEN_INFO_FKN_SUPPORTED, bool>(kId);
       },
       nullptr},
      // Using the keys.
      {"signRsa", loginFirst,
       [](World& w) { signChecked(w, seed().certHandle, seed().certificate, D::HASH_TYPE_SHA256); },
       nullptr},
      {"signGost", loginFirst,
       [](World& w) { signChecked(w, seed().gostCertHandle, seed().gostCertificate, boost::none); },
       nullptr},
      {"signGostHashedOnToken", loginFirst,
       [](World& w) {
         KestrionCore::SignOptions options;
         options.useHardwareHash = true;
         signChecked(w, seed().gostCertHandle, seed().gostCertificate, boost::none, options);
       },
       nullptr},
      {"authenticate", loginFirst,
       [](World& w) {
         const std::string cms = w.page().authenticate(kId, seed().gostCertHandle, "salt");
         const std::optional<std::string> content = signedContent(cms, seed().gostCertificate, "");
         expectResult(content && content->compare(0, 4, "salt") == 0,
                      "the answer does not verify with the token's key");
       },
       nullptr},
      {"rawSign", loginFirst,
       [](World& w) {
         const qxemu::Bytes hash(32, 0x11);
         const std::string signature = w.page().rawSign(
             kId, seed().gostKeyId, toHex(hash.begin(), hash.end()), boost::none, {});
         expectResult(gostSigned(seed().gostCertificate, hash, fromHex<qxemu::Bytes>(signature)),
                      "the signature does not verify with the token's key");
       },
       nullptr},
      {"derive", loginFirst,
       [](World& w) {
         expectResult(
             w.page().derive(kId, seed().gostKeyId, seed().peerPublicKey, kUkm) == seed().agreed,
             "the other side derives another key");
       },
       nullptr},
      {"digestOnToken", loginFirst,
       [](World& w) {
         const qxemu::Bytes hash = softwareGostHash({'d', 'a', 't', 'a'});
         KestrionCore::DigestOptions options;
         options.useHardwareHash = true;
         expectResult(w.page().digest(kId, D::HASH_TYPE_GOST3411_12_256, "data", options) ==
                          toHex(hash.begin(), hash.end()),
                      "the token's digest differs from the software one");
       },
       nullptr},
      {"journal", loginFirst,
       [](World& w) {
         const Journal journal = w.page().journal(kId, seed().gostKeyId);
         expectResult(journal.journal == kJournal, "journal differs from the token's");
         expectResult(
             gostSigned(seed().gostCertificate, softwareGostHash(kJournal), journal.signature),
             "the journal's signature does not verify with the token's key");
       },
       nullptr},
      {"cmsEncryptToToken", loginFirst,
       [](World& w) {
         w.m_envelope =
             w.page().cmsEncrypt(kId, "", {seed().gostCertificate, seed().softwareCertificate},
                                 kContent, boost::none, {});
         expectResult(stock().opened(Base64::decode<std::string>(*w.m_envelope), seed().softwareKey,
                                     seed().softwareCertificate) == kContent,
                      "the stock tool does not open the envelope to the content");
       },
       nullptr},
      {"cmsDecrypt", loginFirst,
       [](World& w) {
         expectResult(w.page().cmsDecrypt(kId, seed().keyId, seed().envelope) == kContent,
                      "decrypted to something else");
       },
       nullptr},
      {"createPkcs10", loginFirst,
       [](World& w) {
         const std::string request =
             w.page().createPkcs10(kId, seed().keyId, {{"commonName", "Sweep"}}, {}, boost::none,
                                   D::HASH_TYPE_SHA256, {}, {});
         expectResult(requestOfKey(request, seed().certificate),
                      "the request is not signed by the token's key");
       },
       nullptr},
      // ---- verify flows ----
      {"verifyHashedOnToken", nullptr,
       [](World& w) { verifyChecked(w, {seed().caCertificate}, {}); }, nullptr},
      {"verifyWithDeviceCa",
       [](World& w) {
         loginFirst(w);
         w.page().importCertificate(kId, seed().caCertificate, 2);
       },
       [](World& w) { verifyChecked(w, {}, {}); }, nullptr},
      {"verifyWithCrl", nullptr,
       [](World& w) { verifyChecked(w, {seed().caCertificate}, {seed().crl}); }, nullptr},
      // ---- end of verify flows ----
  };
  return all;
}

// Where a fault kind acts, and the test that sweeps it.
enum class Group {
  // At a call of the token (FaultSweepToken.EveryCallOfTheFlow, FaultSweepSlots).
  TokenCall,
  // A second token, in slot 1, cannot be read from the call on.
  OtherToken,
  // At a call of the PIN cache file.
  FileCall,
  // Another browser process of the page's folder, between the flow's steps.
  OtherProcess,
  // A PIN change no change mark of the page's folder shows, between the steps
  // (on a full home disk: FaultSweepFullHome).
  Unmarked
};
bool byOtherProcess(Group group) {
  return group == Group::OtherProcess || group == Group::Unmarked;
}

// The disks a kind runs on: with room, or the user's home disk (the marks
// folder) full from after the flow's first steps to the run's end, for the
// page and every browser started after it; with the plug-in folder's full
// too up to the flow's call. The token's mark and record as the disk fills:
// in form (made anew before the flow's steps), gone (deleted after them), or
// an earlier version's mark (of another length) and no record, so that no
// refusal can be recorded.
enum class Disk { Room, FullHome, FullHomeAndFolder, FullHomeNoMark, FullHomeEarlierMark };

// The call points a kind is swept at: each one, every kStride-th (twice as
// sparse under the sanitizers), or only the first (the fault does not depend
// on the call).
enum class Points { EachCall, Stride, DoubleStride, Once };

// ---- a PIN change no change mark of the page's folder shows ----------------

// Every PIN the token refused since the change, in any process (its call
// trace holds them all, whatever a good login gave back since), is one the
// flow typed or the one try in all that learns of the change (none where no
// refusal could be recorded).
void checkUnmarkedTries(World& w, std::vector<std::string>& faults, const std::string& prefix) {
  std::size_t spent = 0;
  for (const qxemu::TraceRecord& call : w.m_state.trace())
    if (call.rv == CKR_PIN_INCORRECT) ++spent;
  SWEEP_EXPECT(spent <= w.m_typedWrong + w.m_unmarkedTries,
               prefix + "a change no mark shows cost more than " +
                   std::to_string(w.m_unmarkedTries) + " PIN tries (" + std::to_string(spent) +
                   " spent, " + std::to_string(w.m_typedWrong) + " typed wrong)");
}

// ----------------------------------------------------------------------------

// A token's serial number as the page writes it: in decimal, ten digits at least.
std::string decimal(const std::string& hexSerial) {
  std::ostringstream out;
  out << std::setw(10) << std::setfill('0') << std::stoull(hexSerial, nullptr, 16);
  return out.str();
}

// One device's marks against its token and the PIN cache file; false when
// the device is not logged in.
bool checkDevice(World& w, unsigned long id, const qxemu::Token& token, CK_ULONG tries,
                 std::vector<std::string>& faults, const std::string& prefix) {
  KestrionCore& page = w.page();
  SWEEP_EXPECT((page.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(id)) == token.label(),
               prefix + "device label differs from the token's");
  SWEEP_EXPECT(
      (page.getDeviceInfo<D::TOKEN_INFO_SERIAL, std::string>(id)) == decimal(token.serial()),
      prefix + "device serial differs from the token's");
  bool loggedIn = false;
  try {
    loggedIn = page.getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(id);
  } catch (const InvalidSessionException&) {
    loggedIn = page.getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(id);
  }
  const bool tokenLoggedIn = w.tokenLoggedIn(id);
  SWEEP_EXPECT(loggedIn == tokenLoggedIn,
               prefix + "logged-in mark differs from the token's login (the page's mark " +
                   std::to_string(loggedIn) + ", the token's login " +
                   std::to_string(tokenLoggedIn) + ")");
  const D::Pins pins = page.getDeviceInfo<D::TOKEN_INFO_PINS_INFO, D::Pins>(id);
  const boost::optional<std::string> cached = w.m_cache.load(token.serial());
  // On a full disk a start may fail to drop an entry it must not try (one
  // refused, or saved under a mark that cannot be read): not cached.
  const bool undroppable = w.m_diskFilled && cached && !w.entryUsable(token.serial());
  SWEEP_EXPECT(pins.isPinCached == bool(cached) || (w.m_savedElsewhere && cached) ||
                   (undroppable && !pins.isPinCached),
               prefix + "cached mark differs from the PIN cache file");
  SWEEP_EXPECT(!cached || token.userPinIs(*cached) || w.m_unmarkedChange,
               prefix + "the PIN cache file holds a PIN the token refuses");
  SWEEP_EXPECT(pins.retriesLeft == token.userRetries(),
               prefix + "PIN tries differ from the token's");
  if (w.m_unmarkedChange)
    checkUnmarkedTries(w, faults, prefix);
  else
    SWEEP_EXPECT(token.userRetries() == tries, prefix + "a user PIN try was spent");
  return loggedIn;
}

// The page's view after recovery, against the tokens and the file.
void checkRecovered(World& w, std::vector<std::string>& faults, const char* when) {
  const std::string prefix = std::string(when) + ": ";
  KestrionCore& page = w.page();
  try {
    // A page that held a login its device lost is told once that another
    // process changed the PIN (its kept PIN is not tried), and is logged out.
    if (w.m_changedElsewhere) {
      try {
        page.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(kId);
      } catch (const PinChangedException&) {
      }
      w.m_changedElsewhere = false;
    }
    for (unsigned long id : w.present())
      if (id != kId)
        checkDevice(w, id, *w.m_state.tokenAt(static_cast<unsigned>(id)), kMaxTries, faults,
                    prefix + "the device in slot " + std::to_string(id) + ": ");
    // Checked before the login below, which gives the tries back.
    const bool loggedIn = checkDevice(w, kId, w.m_token, w.m_userTries, faults, prefix);

    // With the token's PIN, the page's lists are the token's objects, each
    // once, and its keys still work.
    const boost::optional<std::string> pin = w.userPin();
    if (w.m_token.userRetries() == 0 || !pin) return;
    if (!loggedIn) {
      page.login(kId, *pin);
      // A good login gives the token back the tries a wrong PIN took.
      w.m_userTries = kMaxTries;
    }
    const std::set<std::string> keys = w.keyIds();
    SWEEP_EXPECT(sorted(page.enumerateKeys(kId, "")) == listOf(keys),
                 prefix + "the page's key list differs from the token's keys");
    std::map<CK_ULONG, std::set<std::string>> onToken = w.certificateHandles();
    for (unsigned long category = 0; category <= 3; ++category)
      SWEEP_EXPECT(sorted(page.enumerateCertificates(kId, category)) == listOf(onToken[category]),
                   prefix + "the page's certificate list differs from the token's certificates");
    // Through the key's own link to the token, which holds a session.
    if (keys.count(seed().keyId) != 0)
      SWEEP_EXPECT(page.cmsDecrypt(kId, seed().keyId, seed().envelope) == kContent,
                   prefix + "the token's key no longer opens its envelope");
    if (w.m_envelope && keys.count(seed().gostKeyId) != 0)
      SWEEP_EXPECT(page.cmsDecrypt(kId, seed().gostKeyId, seed().gostEnvelope) == kContent,
                   prefix + "the stock tool's envelope does not open with the token's key");
  } catch (const std::exception& e) {
    faults.push_back(prefix + e.what());
    if (w.m_unmarkedChange)
      checkUnmarkedTries(w, faults, prefix);
    else
      SWEEP_EXPECT(w.m_token.userRetries() == w.m_userTries, prefix + "a user PIN try was spent");
  }
}

// What another browser process does.
enum class Elsewhere { ChangesPin, SavesPin, RemovesPin, LogsIn };

// Another browser process on the same token and PIN cache file (or that of
// another plug-in folder) changes, saves or removes the PIN, and ends.
void otherProcess(World& w, Elsewhere does, const std::string& cacheFolder) {
  const boost::optional<std::string> pin = w.userPin();
  const pid_t pid = testsupport::spawn([&] {
    PinCache cache(cacheFolder);
    Crypto crypto(TokenLibWrapper::instance(), &cache, w.m_folder.path());
    KestrionCore page(&crypto);
    crypto.enumerateDevices();
    if (does == Elsewhere::RemovesPin) {
      page.removePin(kId);
      return 0;
    }
    try {
      page.login(kId, pin.value_or(kPin));
    } catch (const AlreadyLoggedInException&) {
    }
    if (does == Elsewhere::LogsIn) return 0;
    if (does == Elsewhere::SavesPin)
      page.savePin(kId);
    else
      page.changePin(kId, pin.value_or(kPin), kOtherPin);
    return 0;
  });
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
    throw std::runtime_error("the other process did not run");
}

// ---- a PIN change no change mark of the page's folder shows ----------------

// Another browser process of the page's plug-in folder, alive through the
// run and driven one step at a time: it logs in before the change, lists
// the devices after it (its device keeps the old PIN, and the token's record
// from before any refusal), and later looks its device up with its login
// mark, which logs in again with the kept PIN unless the token shows by then
// that a try went wrong.
class PeerBrowser {
 public:
  explicit PeerBrowser(World& w) {
    // A write to a browser that ended must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int down[2], up[2];
    if (::pipe(down) != 0) throw std::runtime_error("no pipe");
    if (::pipe(up) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      throw std::runtime_error("no pipe");
    }
    const std::string pin = w.userPin().value_or(kPin);
    m_pid = testsupport::spawn([&] {
      ::close(down[1]);
      ::close(up[0]);
      PinCache cache(w.m_cacheFolder.path());
      Crypto crypto(TokenLibWrapper::instance(), &cache, w.m_folder.path());
      KestrionCore page(&crypto);
      const std::function<void()> steps[] = {
          [&] {
            crypto.enumerateDevices();
            page.login(kId, pin);
          },
          [&] { page.enumerateDevices(); },
          [&] { page.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(kId); }};
      for (const std::function<void()>& step : steps) {
        char go = 0;
        if (::read(down[0], &go, 1) != 1) return 1;
        try {
          step();
        } catch (const std::exception&) {
          // What the token refused is for the trace to count.
        }
        if (::write(up[1], &go, 1) != 1) return 1;
      }
      return 0;
    });
    ::close(down[0]);
    ::close(up[1]);
    m_to = down[1];
    m_from = up[0];
  }
  ~PeerBrowser() {
    ::close(m_to);
    ::close(m_from);
    int status = 0;
    if (m_pid > 0) ::waitpid(m_pid, &status, 0);
  }
  PeerBrowser(const PeerBrowser&) = delete;
  PeerBrowser& operator=(const PeerBrowser&) = delete;

  // Runs the browser's next step; false when it is gone.
  bool step() {
    char go = 1;
    return m_pid > 0 && ::write(m_to, &go, 1) == 1 && ::read(m_from, &go, 1) == 1;
  }

 private:
  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
};

// With two more browsers of the page's folder logged in, the PIN changes
// where no change mark of the folder shows; both browsers list the devices,
// and the first looks its device up, which may cost the one try, and the
// kind's step after that lookup runs. The second's lookup, after the page's
// call, must not try again.
std::unique_ptr<PeerBrowser> changeUnmarked(World& w, const std::function<void(World&)>& change,
                                            const std::function<void(World&)>& afterLookup,
                                            std::vector<std::string>& faults) {
  w.m_state.enableTrace();
  PeerBrowser first(w);
  auto second = std::make_unique<PeerBrowser>(w);
  SWEEP_EXPECT(first.step() && second->step(), "a browser did not log in");
  change(w);
  w.m_unmarkedChange = true;
  w.m_changedElsewhere = true;
  SWEEP_EXPECT(first.step() && second->step(), "a browser did not list the devices");
  SWEEP_EXPECT(first.step(), "a browser did not look its device up");
  if (afterLookup) afterLookup(w);
  checkUnmarkedTries(w, faults, "after the change: ");
  return second;
}

// ----------------------------------------------------------------------------

// No object is on the token twice: one certificate per value, one key of a
// class per id.
void checkNoTwins(World& w, std::vector<std::string>& faults) {
  std::set<std::pair<CK_ULONG, qxemu::Bytes>> seen;
  for (const qxemu::Attrs& a : w.userObjects()) {
    const CK_ULONG c = ulongOf(a, CKA_CLASS);
    const qxemu::Bytes key = c == CKO_CERTIFICATE ? bytesOf(a, CKA_VALUE) : bytesOf(a, CKA_ID);
    if (c != CKO_CERTIFICATE && c != CKO_PRIVATE_KEY && c != CKO_PUBLIC_KEY) continue;
    SWEEP_EXPECT(seen.insert({c, key}).second, "an object is on the token twice");
  }
}

// ---- a second token that cannot be read ----
const unsigned long kOtherId = 1;
// What modules answer for a token they cannot read, and the code each reaches the page as.
const std::pair<CK_RV, unsigned> kUnreadable[] = {{CKR_DEVICE_ERROR, QX_PC_DEVICE_ERROR},
                                                  {CKR_GENERAL_ERROR, QX_PC_UNKNOWN_ERROR},
                                                  {CKR_FUNCTION_FAILED, QX_PC_FUNCTION_FAILED},
                                                  {CKR_DEVICE_REMOVED, QX_PC_UNKNOWN_ERROR}};

void otherTokenIn(World& w) {
  w.m_state.insert(w.m_other.name(), kOtherId);
  w.page().enumerateDevices();
}

// Whether the flow's token is logged in for the page after the flow, run
// with both tokens readable.
bool loggedInWithoutFault(const Flow& flow) {
  static std::map<std::string, bool> known;
  const auto found = known.find(flow.name);
  if (found != known.end()) return found->second;
  World w(&seed(), 2);
  otherTokenIn(w);
  if (flow.before) flow.before(w);
  flow.act(w);
  return known[flow.name] = w.page().getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(kId);
}

// While the other token still cannot be read: the flow's token keeps the
// login the flow leaves it with, and a page that names the other token is
// told that token's failure (or finds the device it had, not yet read again).
void checkBesideUnreadable(World& w, bool loggedInAfter, unsigned code,
                           std::vector<std::string>& faults) {
  try {
    const bool loggedIn = w.page().getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(kId);
    SWEEP_EXPECT(loggedIn == loggedInAfter, "the flow's token lost or gained a login");
  } catch (const std::exception& e) {
    faults.push_back(std::string("the flow's token fails beside the unreadable one: ") + e.what());
  }
  try {
    w.page().getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(kOtherId);
  } catch (const Exception& e) {
    SWEEP_EXPECT(e.errorCode() == code, "the unreadable token told as code " +
                                            std::to_string(e.errorCode()) +
                                            ", not its own failure");
  }
}
// ---- end of a second token that cannot be read ----

// ---- the fault kinds ----
// A fault kind of the sweep: a new kind is one row of kinds().
struct FaultKind {
  // As a failure names it.
  const char* name;
  Group group;
  Points points;
  // The codes a failure under the fault may carry (none: nothing of the
  // flow's token may fail).
  std::set<unsigned> fits;
  // The fault: armed at call n of the flow (TokenCall, OtherToken, FileCall),
  // or done between the flow's steps before its call.
  std::function<void(World&, unsigned long n)> fault;
  // Unmarked kinds: a step after the first browser's lookup.
  std::function<void(World&)> afterLookup;
  Disk disk = Disk::Room;
};

// The PIN the flow types, or the one it kept, is no longer the token's.
const std::set<unsigned> kPinNoLongerFits = {QX_PC_PIN_INCORRECT, QX_PC_PIN_CHANGED};
// The token's own tool sets the PIN.
void toolSetsPin(World& w) { w.m_token.setUserPin(kOtherPin); }
// A browser of another plug-in folder (so another PIN cache) does it.
void fromOtherFolder(World& w, Elsewhere does) {
  const TempFolder otherFolder;
  otherProcess(w, does, otherFolder.path());
}
void goodLoginElsewhere(World& w) { fromOtherFolder(w, Elsewhere::LogsIn); }
const std::set<unsigned> kPinNoLongerFitsOrNoRoom = {QX_PC_PIN_INCORRECT, QX_PC_PIN_CHANGED,
                                                     QX_PC_CANNOT_SAVE_PIN_IN_CACHE};

const std::vector<FaultKind>& kinds() {
  static const std::vector<FaultKind> all = {
      // A session check the token cannot answer ends the login.
      {"device error",
       Group::TokenCall,
       Points::Stride,
       {QX_PC_DEVICE_ERROR, QX_PC_SESSION_INVALID},
       [](World& w, unsigned long n) {
         w.m_state.injectFault(qxemu::Fault::atCallNumber(n, CKR_DEVICE_ERROR));
       },
       nullptr},
      {"token pulled",
       Group::TokenCall,
       Points::Stride,
       {QX_PC_DEVICE_NOT_FOUND, QX_PC_SESSION_INVALID, QX_PC_TOKEN_INVALID, QX_PC_DEVICE_ERROR},
       [](World& w, unsigned long n) {
         w.m_state.injectFault(qxemu::Fault::removalAtCall(n, kId));
       },
       nullptr},
      // The page is told its login or session went. This kind and the next
      // reach the calls the device error and the pull reach.
      {"login ended behind its back",
       Group::TokenCall,
       Points::DoubleStride,
       {QX_PC_USER_NOT_LOGGED_IN, QX_PC_SESSION_INVALID},
       [](World& w, unsigned long n) { w.m_state.injectFault(qxemu::Fault::logoutAtCall(n, kId)); },
       nullptr},
      {"token out and in again",
       Group::TokenCall,
       Points::DoubleStride,
       {QX_PC_USER_NOT_LOGGED_IN, QX_PC_SESSION_INVALID, QX_PC_TOKEN_INVALID,
        QX_PC_DEVICE_NOT_FOUND},
       [](World& w, unsigned long n) {
         w.m_state.injectFault(qxemu::Fault::reinsertionAtCall(n, kId));
       },
       nullptr},
      // Nothing of the flow's token may fail.
      {"the other token cannot be read",
       Group::OtherToken,
       Points::Stride,
       {},
       [](World& w, unsigned long n) {
         w.m_state.injectFault(
             qxemu::Fault::unreadableAtCall(n, kOtherId, kUnreadable[n % 4].first));
       },
       nullptr},
      {"PIN cache file call fails",
       Group::FileCall,
       Points::EachCall,
       {QX_PC_CANNOT_SAVE_PIN_IN_CACHE},
       [](World&, unsigned long n) { sweepfiles::arm(sweepfiles::Mode::FailAt, n); },
       nullptr},
      {"disk full",
       Group::FileCall,
       Points::Once,
       {QX_PC_CANNOT_SAVE_PIN_IN_CACHE},
       [](World&, unsigned long) { sweepfiles::arm(sweepfiles::Mode::DiskFull); },
       nullptr},
      {"another process changes the PIN", Group::OtherProcess, Points::Once, kPinNoLongerFits,
       [](World& w, unsigned long) {
         otherProcess(w, Elsewhere::ChangesPin, w.m_cacheFolder.path());
         w.m_changedElsewhere = true;
       },
       nullptr},
      {"another process saves the PIN", Group::OtherProcess, Points::Once, kPinNoLongerFits,
       [](World& w, unsigned long) {
         otherProcess(w, Elsewhere::SavesPin, w.m_cacheFolder.path());
         w.m_savedElsewhere = true;
       },
       nullptr},
      {"another process removes the PIN", Group::OtherProcess, Points::Once, kPinNoLongerFits,
       [](World& w, unsigned long) {
         otherProcess(w, Elsewhere::RemovesPin, w.m_cacheFolder.path());
       },
       nullptr},
      {"the token's tool sets the PIN", Group::Unmarked, Points::Once, kPinNoLongerFits,
       [](World& w, unsigned long) { toolSetsPin(w); }, nullptr},
      {"a browser of another plug-in folder changes the PIN", Group::Unmarked, Points::Once,
       kPinNoLongerFits, [](World& w, unsigned long) { fromOtherFolder(w, Elsewhere::ChangesPin); },
       nullptr},
      // A good login elsewhere clears the token's count of wrong tries
      // between two browsers' lookups.
      {"a good login elsewhere between two steps", Group::Unmarked, Points::Once, kPinNoLongerFits,
       [](World& w, unsigned long) { toolSetsPin(w); }, goodLoginElsewhere},
      // The home disk full: a refusal still reaches every browser, or none
      // is tried. A saved PIN the page cannot drop is kept from a second try
      // by that record alone.
      {"a good login elsewhere between two steps, home disk full", Group::Unmarked, Points::Once,
       kPinNoLongerFits, [](World& w, unsigned long) { toolSetsPin(w); }, goodLoginElsewhere,
       Disk::FullHome},
      {"a good login elsewhere between two steps, home disk and plug-in folder full",
       Group::Unmarked, Points::Once, kPinNoLongerFitsOrNoRoom,
       [](World& w, unsigned long) { toolSetsPin(w); }, goodLoginElsewhere,
       Disk::FullHomeAndFolder},
      {"a good login elsewhere between two steps, home disk full, an earlier version's mark",
       Group::Unmarked, Points::Once, kPinNoLongerFits,
       [](World& w, unsigned long) { toolSetsPin(w); }, goodLoginElsewhere,
       Disk::FullHomeEarlierMark},
      // The page's kept PIN answers "PIN changed" where the mark cannot be
      // read; saving a PIN needs one (a change drops the saved PIN instead).
      {"home disk full, the token's mark gone",
       Group::FileCall,
       Points::Once,
       {QX_PC_PIN_CHANGED, QX_PC_CANNOT_SAVE_PIN_IN_CACHE},
       [](World&, unsigned long) {},
       nullptr,
       Disk::FullHomeNoMark},
  };
  return all;
}

// Whether a thrown code fits the fault the run injected.
std::string misfit(const FaultKind& kind, unsigned code) {
  if (code == QX_PC_UNKNOWN_ERROR) return "an unnamed error (code 1)";
  if (code == QX_PC_KEY_NOT_FOUND || code == QX_PC_CERTIFICATE_NOT_FOUND)
    return "a token failure reported as not found";
  return kind.fits.count(code) != 0 ? "" : std::string("a code that does not fit the fault");
}

// The token's mark and record as the kind's disk has them, made before the
// flow's steps, with room.
void prepareMarks(World& w, Disk disk) {
  if (disk == Disk::FullHome || disk == Disk::FullHomeAndFolder) {
    w.m_cache.newChangeMark(w.m_token.serial());
  } else if (disk == Disk::FullHomeEarlierMark) {
    w.m_cache.restoreChangeMark(w.m_token.serial(), "an earlier mark");
    ::unlink(w.marksFile(PinCacheInternal::kRefusalPrefix).c_str());
    w.m_unmarkedTries = 0;
  }
}

// The kind's disks fill up, after the flow's steps.
void fillDisks(World& w, Disk disk) {
  if (disk == Disk::Room) return;
  if (disk == Disk::FullHomeNoMark) ::unlink(w.marksFile(PinCacheInternal::kMarkPrefix).c_str());
  w.fillDisks(disk == Disk::FullHomeAndFolder);
}
// ---- end of the fault kinds ----

// Runs one flow with the fault at call n; false when the flow ran past it.
bool runOnce(const Flow& flow, unsigned slots, const FaultKind& kind, unsigned long n,
             std::vector<std::string>& faults, std::string& failedCall) {
  const bool otherToken = kind.group == Group::OtherToken;
  const bool elsewhere = byOtherProcess(kind.group);
  // Made first: one world at a time holds the module.
  const bool loggedInAfter = otherToken && loggedInWithoutFault(flow);
  World w(&seed(), otherToken ? 2 : slots);
  if (otherToken) otherTokenIn(w);
  prepareMarks(w, kind.disk);
  if (flow.before) flow.before(w);
  fillDisks(w, kind.disk);
  std::unique_ptr<PeerBrowser> peer;
  if (kind.group == Group::Unmarked)
    peer = changeUnmarked(
        w, [&](World& world) { kind.fault(world, n); }, kind.afterLookup, faults);
  else if (elsewhere)
    kind.fault(w, n);
  w.m_pinBefore = w.userPin();
  const boost::optional<std::string> savedBefore = w.cachedPin();
  if (!elsewhere) kind.fault(w, n);
  bool returned = false;
  std::string thrown;
  unsigned code = 0;
  try {
    flow.act(w);
    returned = true;
  } catch (const Exception& e) {
    code = e.errorCode();
    thrown = std::to_string(code) + " " + e.what();
    if (const std::string* comment = boost::get_error_info<tag_comment>(e))
      thrown += " (" + *comment + ")";
  } catch (const WrongResult& e) {
    faults.push_back(std::string("returned a wrong result: ") + e.what());
  } catch (const std::exception& e) {
    faults.push_back(std::string("unclear error: ") + e.what());
  }
  // The plug-in folder has room again; the home disk stays full.
  if (kind.disk == Disk::FullHomeAndFolder) w.fillDisks(false);
  bool met = true;
  if (kind.group == Group::FileCall) {
    // Every run meets a full disk of the kind's own.
    met = sweepfiles::fired() || kind.disk != Disk::Room;
    if (sweepfiles::fired()) failedCall = " (a failed " + sweepfiles::failedCall() + ")";
    sweepfiles::disarm();
  } else if (!elsewhere) {
    met = w.m_state.pendingFaults() == 0;
    if (otherToken && returned && met)
      checkBesideUnreadable(w, loggedInAfter, kUnreadable[n % 4].second, faults);
    w.m_state.clearFaults();
  }
  // The PIN the flow typed may be the one another process changed.
  if (elsewhere && code == QX_PC_PIN_INCORRECT) {
    if (w.m_userTries > 0) --w.m_userTries;
    ++w.m_typedWrong;
  }
  if (peer) {
    SWEEP_EXPECT(peer->step(), "a browser did not look its device up");
    checkUnmarkedTries(w, faults, "after another browser's lookup: ");
    peer.reset();
  }
  // Only a change the token made replaces the saved PIN.
  if (!returned && w.userPin() == w.m_pinBefore && w.cachedPin() != savedBefore)
    faults.push_back("a failed call changed the saved PIN: " + thrown);
  // Without a fault met every flow succeeds.
  if (!met && !returned) faults.push_back("the flow failed with no fault met: " + thrown);
  const std::string wrong = met && code != 0 ? misfit(kind, code) : "";
  if (!wrong.empty()) faults.push_back(wrong + ": " + thrown);
  if (!w.m_state.tokenIn(0)) w.m_state.insert(w.m_token.name(), 0);
  // A device manager that could not be built is built at the next start.
  if (!w.started()) {
    try {
      w.restart();
    } catch (const std::exception& e) {
      faults.push_back(std::string("no device manager at the next start: ") + e.what());
      return met;
    }
  }

  if (flow.check) flow.check(w, returned, faults);
  try {
    w.update();
    if (w.m_view) {
      SWEEP_EXPECT(*w.m_view == w.present(),
                   "the devices updateDevices reported differ from the tokens present");
      for (unsigned long id : w.present())
        SWEEP_EXPECT((w.page().getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(id)) ==
                         w.m_state.tokenAt(id)->label(),
                     "a device's label differs from its token's");
    }
  } catch (const std::exception& e) {
    faults.push_back(std::string("updateDevices after recovery: ") + e.what());
  }
  checkRecovered(w, faults, "after recovery");
  checkNoTwins(w, faults);
  // The next start logs in with what the file holds; without an entry it
  // tries nothing, and is not run.
  if (w.cachedPin()) {
    try {
      w.restart();
      checkRecovered(w, faults, "at the next start");
    } catch (const std::exception& e) {
      faults.push_back(std::string("at the next start: ") + e.what());
    }
  }
  SWEEP_EXPECT(w.m_token.soRetries() == kMaxTries, "an administrator PIN try was spent");
  return met;
}

// Another token comes and goes in a second slot.
void secondIn(World& w) {
  w.m_state.insert(w.m_other.name(), 1);
  w.page().updateDevices();
  w.followDevices();
}

const std::vector<Flow>& slotFlows() {
  static const std::vector<Flow> all = {
      {"insertSecond", [](World& w) { w.followDevices(); },
       [](World& w) {
         w.m_state.insert(w.m_other.name(), 1);
         w.update();
       },
       nullptr},
      {"removeSecond", secondIn,
       [](World& w) {
         w.m_state.remove(1);
         w.update();
       },
       nullptr},
      {"swapSecond", secondIn,
       [](World& w) {
         w.m_state.remove(1);
         w.m_state.insert(w.m_other.name(), 1);
         w.m_state.remove(0);
         w.update();
         w.m_state.insert(w.m_token.name(), 0);
         w.update();
       },
       nullptr},
  };
  return all;
}

// The token writes and syncs its state file at every change: on a disk that
// is most of a run, so the sweep's folders go to a memory file system where
// there is one.
void preferMemoryFolders() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
}

// Under the sanitizers a run costs over ten times as much: there the token
// faults go at every eighth call point (the 1st, the 9th, ...), the file
// faults still at each; the normal build takes every point.
#if defined(__SANITIZE_ADDRESS__)
const unsigned long kStride = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const unsigned long kStride = 8;
#else
const unsigned long kStride = 1;
#endif
#else
const unsigned long kStride = 1;
#endif

// The distance between two call points swept.
unsigned long stepOf(Points points) {
  if (points == Points::EachCall || points == Points::Once) return 1;
  // Under the sanitizers the sparser kinds take half as many points again.
  return points == Points::DoubleStride && kStride > 1 ? 2 * kStride : kStride;
}

// The kinds of a group, in the order of kinds(); if asked, only those on a
// full disk, or on disks with room.
std::vector<const FaultKind*> kindsOf(Group group, std::optional<bool> fullDisk = std::nullopt) {
  std::vector<const FaultKind*> found;
  for (const FaultKind& kind : kinds())
    if (kind.group == group && (!fullDisk || (kind.disk != Disk::Room) == *fullDisk))
      found.push_back(&kind);
  return found;
}

// Every call point of a flow under each of the fault kinds.
void sweep(const Flow& flow, const std::vector<const FaultKind*>& sweptKinds, unsigned slots = 1) {
  preferMemoryFolders();
  seed();
  unsigned long points = 0;
  std::size_t failed = 0;
  for (const FaultKind* kindRow : sweptKinds) {
    const FaultKind& kind = *kindRow;
    const unsigned long step = stepOf(kind.points);
    for (unsigned long n = 1;; n += step) {
      ASSERT_LT(n, 400u) << "the flow never ran past the fault";
      std::vector<std::string> faults;
      std::string failedCall;
      const bool met = runOnce(flow, slots, kind, n, faults, failedCall);
      std::sort(faults.begin(), faults.end());
      faults.erase(std::unique(faults.begin(), faults.end()), faults.end());
      for (const std::string& f : faults)
        ADD_FAILURE() << flow.name << ", " << kind.name << " at call " << n << failedCall << ": "
                      << f;
      failed += faults.empty() ? 0 : 1;
      if (!met || kind.points == Points::Once) break;
      ++points;
    }
  }
  std::cout << "[sweep] " << flow.name << ": " << points << " call points, " << failed
            << " with faults\n";
}

std::string flowName(const ::testing::TestParamInfo<std::size_t>& info) {
  return flows()[info.param].name;
}

class FaultSweepToken : public ::testing::TestWithParam<std::size_t> {};
class FaultSweepPinFile : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultSweepToken, EveryCallOfTheFlow) {
  sweep(flows()[GetParam()], kindsOf(Group::TokenCall));
}
TEST_P(FaultSweepToken, OtherTokenUnreadable) {
  sweep(flows()[GetParam()], kindsOf(Group::OtherToken));
}
TEST_P(FaultSweepPinFile, EveryFileCallOfTheFlow) {
  sweep(flows()[GetParam()], kindsOf(Group::FileCall));
}
TEST_P(FaultSweepPinFile, OtherProcessBetweenSteps) {
  sweep(flows()[GetParam()], kindsOf(Group::OtherProcess));
}
// Each run takes three processes more: under the sanitizers the flows take
// the kinds in turn.
TEST_P(FaultSweepPinFile, UnmarkedChangeBetweenSteps) {
  const std::vector<const FaultKind*> unmarked = kindsOf(Group::Unmarked, false);
  if (kStride > 1)
    sweep(flows()[GetParam()], {unmarked[GetParam() % unmarked.size()]});
  else
    sweep(flows()[GetParam()], unmarked);
}

// The flows of the page methods that type, keep, save or change a PIN, or
// list the devices (which logs in with a kept or saved one), in the order
// of flows().
std::vector<std::size_t> pinFlows();

// The home disk full and a change no mark shows: the flows of PINs, each
// with the kinds in turn under the sanitizers.
class FaultSweepFullHome : public ::testing::TestWithParam<std::size_t> {};
TEST_P(FaultSweepFullHome, UnmarkedChangeBetweenSteps) {
  const std::vector<const FaultKind*> unmarked = kindsOf(Group::Unmarked, true);
  const std::vector<std::size_t> pins = pinFlows();
  const std::size_t place = std::find(pins.begin(), pins.end(), GetParam()) - pins.begin();
  if (kStride > 1)
    sweep(flows()[GetParam()], {unmarked[place % unmarked.size()]});
  else
    sweep(flows()[GetParam()], unmarked);
}
INSTANTIATE_TEST_SUITE_P(, FaultSweepFullHome, ::testing::ValuesIn(pinFlows()), flowName);

INSTANTIATE_TEST_SUITE_P(, FaultSweepToken, ::testing::Range<std::size_t>(0, flows().size()),
                         flowName);
class FaultSweepSlots : public ::testing::TestWithParam<std::size_t> {};
TEST_P(FaultSweepSlots, EveryCallOfTheFlow) {
  sweep(slotFlows()[GetParam()], kindsOf(Group::TokenCall), 2);
}
INSTANTIATE_TEST_SUITE_P(, FaultSweepSlots, ::testing::Range<std::size_t>(0, slotFlows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(slotFlows()[info.param].name);
                         });
INSTANTIATE_TEST_SUITE_P(, FaultSweepPinFile, ::testing::Range<std::size_t>(0, flows().size()),
                         flowName);

// ---- page methods and their flows ----
// The flows that reach the token through each page method.
const std::map<std::string, std::vector<std::string>> kPageMethodFlows = {
    {"authenticate", {"authenticate"}},
    {"changePin", {"changePin", "changePinCached", "initPin"}},
    {"cmsDecrypt", {"cmsDecrypt"}},
    {"cmsEncrypt", {"cmsEncryptToToken"}},
    {"createPkcs10", {"createPkcs10"}},
    {"deleteCertificate", {"deleteCertificate"}},
    {"deleteKeyPair", {"deleteKeyPair"}},
    {"derive", {"derive"}},
    {"digest", {"digestOnToken"}},
    {"enumerateCertificates", {"enumerateCertificates"}},
    {"enumerateDevices",
     {"enumerateDevices", "updateDevices", "insertSecond", "removeSecond", "swapSecond"}},
    {"enumerateKeys", {"enumerateKeys", "enumerateKeysMarker"}},
    {"formatToken", {"formatToken"}},
    {"generateKeyPair", {"generateKeyPair", "generateKeyPairRsa"}},
    {"getCertificate", {"getCertificate"}},
    {"getCertificateInfo", {"parseCertificate"}},
    {"getDeviceInfo", {"getDeviceInfo"}},
    {"getDeviceLabel", {"getDeviceInfo"}},
    {"getDeviceModel", {"getDeviceInfo"}},
    {"getDeviceType", {"getDeviceInfo"}},
    {"getJournal", {"journal"}},
    {"getKeyByCertificate", {"getKeyByCertificate"}},
    {"getKeyInfo", {"getKeyInfo"}},
    {"getKeyLabel", {"getKeyLabel"}},
    {"getPublicKeyValue", {"getKeyInfo"}},
    {"importCertificate", {"importCertificate", "reimportCertificate"}},
    {"login", {"login", "startCached", "reinsertCached", "pinChangedElsewhere"}},
    {"logout", {"logout"}},
    {"parseCertificate", {"parseCertificate"}},
    {"rawSign", {"rawSign"}},
    {"removePin", {"removePin"}},
    {"savePin", {"savePin"}},
    {"setKeyLabel", {"setKeyLabel"}},
    {"sign", {"signRsa", "signGost", "signGostHashedOnToken"}},
    {"unblockUserPin", {"unblockUserPin"}},
    {"verify", {"verifyHashedOnToken", "verifyWithDeviceCa", "verifyWithCrl"}},
};
// Page methods that never reach the token, and why.
const std::map<std::string, std::string> kOffToken = {
    {"parseCertificateFromString", "reads the page's text alone"},
    {"enumerateStoreCertificates", "reads the system's certificate store"},
    {"getStoreCertificate", "reads the system's certificate store"},
};

const char* const kPinMethods[] = {"enumerateDevices", "login",      "logout",
                                   "changePin",        "savePin",    "removePin",
                                   "unblockUserPin",   "formatToken"};

std::vector<std::size_t> pinFlows() {
  std::set<std::string> named;
  for (const char* method : kPinMethods) {
    const std::vector<std::string>& ofMethod = kPageMethodFlows.at(method);
    named.insert(ofMethod.begin(), ofMethod.end());
  }
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < flows().size(); ++i)
    if (named.count(flows()[i].name) != 0) found.push_back(i);
  return found;
}

// The header's claim keeps itself: a new page method needs a flow, or a
// reason why it cannot reach the token.
TEST(FaultSweep, EveryPageMethodReachingTheTokenHasAFlow) {
  std::set<std::string> swept;
  for (const std::vector<Flow>* table : {&flows(), &slotFlows()})
    for (const Flow& flow : *table) swept.insert(flow.name);
  const std::set<std::string> methods = testsupport::pageMethods();
  ASSERT_FALSE(methods.empty());
  for (const std::string& method : methods) {
    if (kOffToken.count(method) != 0) continue;
    const auto found = kPageMethodFlows.find(method);
    EXPECT_TRUE(found != kPageMethodFlows.end()) << method << " reaches the token in no flow";
  }
  for (const auto& entry : kPageMethodFlows) {
    EXPECT_EQ(methods.count(entry.first), 1u) << entry.first << " is no page method";
    EXPECT_EQ(kOffToken.count(entry.first), 0u) << entry.first << " is listed twice";
    for (const std::string& flow : entry.second)
      EXPECT_EQ(swept.count(flow), 1u) << entry.first << ": no flow " << flow;
  }
  for (const auto& entry : kOffToken)
    EXPECT_EQ(methods.count(entry.first), 1u) << entry.first << " is no page method";
}
// ---- end of page methods and their flows ----

}  // namespace
}  // namespace facadetest
