// A fault at every call of each user flow: the token answers a device error,
// or is pulled out as that call returns, at the 1st, 2nd, ... call of the
// flow until the flow runs past the fault. After each run, with the fault
// cleared, the token back and one updateDevices, what the page can see must
// agree with the token and the PIN cache:
// - the flow returned or threw one of the system's errors;
// - the device is listed with the token's label, its logged-in mark is the
//   token's login, its cached mark is the PIN cache's entry, and a cached PIN
//   is the token's PIN;
// - what the page was told was made exists, what it was told was deleted is
//   gone, and a failure leaves nothing the page was not told of;
// - no PIN try is spent (the flows type no wrong PIN).
#include <dlfcn.h>

#include <functional>
#include <iostream>

#include "CertFactory.h"
#include "FacadeTestSupport.h"
#include "core/Certificate.h"
#include "core/Hex.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"
#include "testsupport/EmulatedModule.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;
const std::string kSoPin = qxemu::kFactorySoPin;
const std::string kNewPin = "11223344";
const unsigned long kId = 0;
const CK_ULONG kMaxTries = 10;

// What every run starts from: a token with an RSA key pair, its user
// certificate, and an envelope to it.
struct Seed {
  std::vector<qxemu::Attrs> objects;  // user objects in creation order
  std::string keyId;                  // hex text
  qxemu::Bytes keyIdBytes;
  std::string certHandle;
  std::string caCertificate;          // PEM, not on the token
  qxemu::Bytes caDer;
  std::string envelope;               // base64 CMS to the key
};

const std::string kContent = "sweep content";

class World {
 public:
  explicit World(const Seed* seed) : m_token(m_state.addToken(qxemu::Profile::Sorna, 0u)) {
    if (seed != nullptr)
      for (const qxemu::Attrs& object : seed->objects) m_token.addObject(object);
    testsupport::linkEmulatedModule(m_folder);
    m_crypto = std::make_unique<Crypto>(TokenLibWrapper::instance(), &m_cache, m_folder.path());
    m_crypto->enumerateDevices();
    m_page = std::make_unique<KestrionCore>(m_crypto.get());
  }
  ~World() {
    m_page.reset();
    m_crypto.reset();
    ERR_clear_error();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  KestrionCore& page() { return *m_page; }
  Crypto& crypto() { return *m_crypto; }

  // Whether the token holds a user login for this process, asked through a
  // session of its own (the module is the one the device manager loaded).
  bool tokenLoggedIn() {
    void* module = ::dlopen(qxemu::modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) throw std::runtime_error("module not loaded");
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (getList == nullptr || getList(&f) != CKR_OK) throw std::runtime_error("no function list");
    CK_SESSION_HANDLE session = 0;
    bool loggedIn = false;
    if (f->C_OpenSession(kId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK) {
      CK_SESSION_INFO info;
      loggedIn = f->C_GetSessionInfo(session, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS;
      f->C_CloseSession(session);
    }
    ::dlclose(module);
    return loggedIn;
  }

  // Token objects with the given id; the private keys among them.
  std::vector<qxemu::Attrs> objectsWithId(const qxemu::Bytes& id, CK_OBJECT_CLASS* onlyClass = nullptr) {
    std::vector<qxemu::Attrs> found;
    for (CK_OBJECT_HANDLE h : m_token.objects()) {
      const std::optional<qxemu::Attrs> a = m_token.object(h);
      if (!a || a->count(CKA_ID) == 0 || a->at(CKA_ID) != id) continue;
      if (onlyClass != nullptr && qxemu::asUlong(a->at(CKA_CLASS)) != *onlyClass) continue;
      found.push_back(*a);
    }
    return found;
  }
  std::size_t userObjects() {
    std::size_t n = 0;
    for (CK_OBJECT_HANDLE h : m_token.objects()) {
      const std::optional<qxemu::Attrs> a = m_token.object(h);
      if (a && a->count(CKA_CLASS) != 0 && qxemu::asUlong(a->at(CKA_CLASS)) != CKO_HW_FEATURE) ++n;
    }
    return n;
  }
  bool holdsCertificate(const qxemu::Bytes& der) {
    for (CK_OBJECT_HANDLE h : m_token.objects()) {
      const std::optional<qxemu::Attrs> a = m_token.object(h);
      if (a && a->count(CKA_VALUE) != 0 && a->at(CKA_VALUE) == der) return true;
    }
    return false;
  }

  qxemu::StateDir m_state{1};
  qxemu::Token m_token;
  MemoryPinCache m_cache;
  TempFolder m_folder;
  // What the flow expects of the token's counters (a flow may set them up).
  CK_ULONG m_userTries = kMaxTries;

 private:
  std::unique_ptr<Crypto> m_crypto;
  std::unique_ptr<KestrionCore> m_page;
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
    PkeyPtr publicKey;
    {
      std::lock_guard<CryptoBase> held(w.crypto());
      Pkcs11DeviceBase* device = w.crypto().device(kId, true);
      publicKey = publicCopy(device->key(s.keyId)->getEvpPkey());
    }
    s.keyIdBytes = fromHex<qxemu::Bytes>(s.keyId);
    PkeyPtr issuer = makeRsaKey();
    CertSpec user;
    user.extensions = {{"keyUsage", "digitalSignature,keyEncipherment"}};
    const std::string userPem = makeCertificate(user, publicKey.get(), issuer.get());
    s.certHandle = page.importCertificate(kId, userPem, 1);
    CertSpec ca;
    ca.subject = {{"CN", "Test CA"}};
    ca.serial = 7;
    ca.extensions = {{"basicConstraints", "critical,CA:TRUE"}};
    s.caCertificate = makeCertificate(ca, issuer.get(), issuer.get());
    s.caDer = derOf(s.caCertificate);
    s.envelope = page.cmsEncrypt(kId, "", {userPem}, kContent, D::CIPHER_ALGORITHM_AES128, {});
    for (CK_OBJECT_HANDLE h : w.m_token.objects()) {
      const qxemu::Attrs a = *w.m_token.object(h);
      if (qxemu::asUlong(a.at(CKA_CLASS)) != CKO_HW_FEATURE) s.objects.push_back(a);
    }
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

#define SWEEP_EXPECT(cond, text) \
  do {                           \
    if (!(cond)) faults.push_back(text); \
  } while (0)

void pinIs(World& w, bool returned, std::vector<std::string>& faults) {
  // A call that returned changed the PIN; one that threw left it.
  SWEEP_EXPECT(w.m_token.userPinIs(returned ? kNewPin : kPin), returned ? "told changed, PIN is the old one" : "told failed, PIN changed");
}

const std::vector<Flow>& flows() {
  static const std::vector<Flow> all = {
      {"enumerateDevices", nullptr, [](World& w) { w.page().enumerateDevices(); }, nullptr},
      {"updateDevices",
       [](World& w) {
         w.m_state.remove(0);
         w.m_state.insert(w.m_token.name(), 0);
       },
       [](World& w) { w.page().updateDevices(); }, nullptr},
      {"login", nullptr, [](World& w) { w.page().login(kId, kPin); }, nullptr},
      {"logout", loginFirst, [](World& w) { w.page().logout(kId); }, nullptr},
      {"changePin", loginFirst, [](World& w) { w.page().changePin(kId, kPin, kNewPin); }, pinIs},
      {"changePinCached", loginAndCache, [](World& w) { w.page().changePin(kId, kPin, kNewPin); }, pinIs},
      {"initPin", nullptr, [](World& w) { w.page().initPin(kId, kSoPin, kNewPin); }, pinIs},
      {"unblockUserPin",
       [](World& w) {
         w.m_token.setUserRetries(0);
         w.m_userTries = 0;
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
         w.page().formatToken(kId, {{"adminPin", kSoPin}, {"newUserPin", kNewPin}, {"label", "Formatted"}});
       },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         const bool formatted = w.m_token.label() == "Formatted";
         SWEEP_EXPECT(!returned || formatted, "told formatted, token is not");
         SWEEP_EXPECT(formatted == w.m_token.userPinIs(kNewPin), "format half done");
         SWEEP_EXPECT(formatted == (w.userObjects() == 0), "format half done (objects)");
       }},
      {"savePin", loginFirst, [](World& w) { w.page().savePin(kId); }, nullptr},
      {"removePin", loginAndCache, [](World& w) { w.page().removePin(kId); }, nullptr},
      {"generateKeyPair", loginFirst,
       [](World& w) {
         const std::string id = w.page().generateKeyPair(kId, std::string("A"), "", {0x5e, 0x5e},
                                                         D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
         if (id != "5e:5e") throw std::runtime_error("generated under another id: " + id);
       },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         const std::size_t made = w.objectsWithId({0x5e, 0x5e}).size();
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
      {"deleteCertificate", loginFirst, [](World& w) { w.page().deleteCertificate(kId, seed().certHandle); },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
         const std::size_t left = w.objectsWithId(seed().keyIdBytes, &cert).size();
         SWEEP_EXPECT(!returned || left == 0, "told deleted, certificate left");
         SWEEP_EXPECT(returned || left == 1, "told failed, certificate gone");
       }},
      {"setKeyLabel", loginFirst, [](World& w) { w.page().setKeyLabel(kId, seed().keyId, "Renamed"); },
       [](World& w, bool returned, std::vector<std::string>& faults) {
         CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
         const std::vector<qxemu::Attrs> key = w.objectsWithId(seed().keyIdBytes, &priv);
         const bool renamed = key.size() == 1 && key[0].count(CKA_LABEL) != 0 &&
                              std::string(key[0].at(CKA_LABEL).begin(), key[0].at(CKA_LABEL).end())
                                      .compare(0, 7, "Renamed") == 0;
         SWEEP_EXPECT(!returned || renamed, "told renamed, label old");
         SWEEP_EXPECT(returned || !renamed, "told failed, label changed");
       }},
      {"sign", loginFirst,
       [](World& w) {
         w.page().sign(kId, seed().certHandle, {}, "data", "", boost::none, KestrionCore::DATA_FORMAT_PLAIN, {});
       },
       nullptr},
      {"cmsDecrypt", loginFirst,
       [](World& w) {
         if (w.page().cmsDecrypt(kId, seed().keyId, seed().envelope) != kContent)
           throw std::runtime_error("decrypted to something else");
       },
       nullptr},
      {"createPkcs10", loginFirst,
       [](World& w) {
         w.page().createPkcs10(kId, seed().keyId, {{{"rdn", "commonName"}, {"value", "Sweep"}}}, {}, boost::none,
                               D::HASH_TYPE_SHA256, {}, {});
       },
       nullptr},
  };
  return all;
}

enum class Kind { DeviceError, Pulled };

// Runs one flow with the fault at call n; false when the flow ran past it.
bool runOnce(const Flow& flow, Kind kind, unsigned long n, std::vector<std::string>& faults) {
  World w(&seed());
  if (flow.before) flow.before(w);
  w.m_state.injectFault(kind == Kind::DeviceError ? qxemu::Fault::atCallNumber(n, CKR_DEVICE_ERROR)
                                                  : qxemu::Fault::removalAtCall(n, kId));
  bool returned = false;
  try {
    flow.act(w);
    returned = true;
  } catch (const Exception&) {
  } catch (const std::exception& e) {
    faults.push_back(std::string("unclear error: ") + e.what());
  }
  const bool met = w.m_state.pendingFaults() == 0;
  w.m_state.clearFaults();
  if (!w.m_state.tokenIn(0)) w.m_state.insert(w.m_token.name(), 0);

  if (flow.check) flow.check(w, returned, faults);
  KestrionCore& page = w.page();
  try {
    page.updateDevices();
    SWEEP_EXPECT((page.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(kId)) == w.m_token.label(),
                 "device label differs from the token's");
    bool loggedIn = false;
    try {
      loggedIn = page.getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(kId);
    } catch (const InvalidSessionException&) {
      loggedIn = page.getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(kId);
    }
    SWEEP_EXPECT(loggedIn == w.tokenLoggedIn(), "logged-in mark differs from the token's login");
    const D::Pins pins = page.getDeviceInfo<D::TOKEN_INFO_PINS_INFO, D::Pins>(kId);
    const auto entry = w.m_cache.pins.find(w.m_token.serial());
    SWEEP_EXPECT(pins.isPinCached == (entry != w.m_cache.pins.end()), "cached mark differs from the PIN cache");
    SWEEP_EXPECT(entry == w.m_cache.pins.end() || w.m_token.userPinIs(entry->second),
                 "the PIN cache holds a PIN the token refuses");
  } catch (const std::exception& e) {
    faults.push_back(std::string("after recovery: ") + e.what());
  }
  SWEEP_EXPECT(w.m_token.userRetries() == w.m_userTries, "a user PIN try was spent");
  SWEEP_EXPECT(w.m_token.soRetries() == kMaxTries, "an administrator PIN try was spent");
  return met;
}

class FaultSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultSweep, EveryCallOfTheFlow) {
  const Flow& flow = flows()[GetParam()];
  seed();
  unsigned long points = 0;
  std::size_t failed = 0;
  for (Kind kind : {Kind::DeviceError, Kind::Pulled}) {
    const char* kindName = kind == Kind::DeviceError ? "device error" : "token pulled";
    for (unsigned long n = 1;; ++n) {
      ASSERT_LT(n, 400u) << "the flow never ran past the fault";
      std::vector<std::string> faults;
      const bool met = runOnce(flow, kind, n, faults);
      for (const std::string& f : faults) ADD_FAILURE() << flow.name << ", " << kindName << " at call " << n << ": " << f;
      failed += faults.empty() ? 0 : 1;
      if (!met) break;
      ++points;
    }
  }
  std::cout << "[sweep] " << flow.name << ": " << points << " call points, " << failed << " with faults\n";
}

INSTANTIATE_TEST_SUITE_P(, FaultSweep, ::testing::Range<std::size_t>(0, flows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(flows()[info.param].name);
                         });

}  // namespace
}  // namespace facadetest
