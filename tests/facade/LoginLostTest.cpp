// The token ends the login between two calls of one page call (another
// application, a token that logs out on its own), at the 1st, 2nd, ... call of
// each flow until the flow runs past it. The flow either returns what the
// token holds or reports the login's state (19, or 9 for a lost session):
// never a short list, never "key not found" for a key the token holds, never
// an unnamed error. The page then works again.
#include <functional>
#include <set>

#include "CertFactory.h"
#include "FacadeTestSupport.h"
#include "core/Hex.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"
#include "qx/qxpkcs11ext.h"
#include "testsupport/EmulatedModule.h"
#include "testsupport/LoginLoss.h"
#include "testsupport/StockTool.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;
const unsigned long kId = 0;
const std::string kMarker = "lost";
// Set as the token's journal in every World; the "journal" flow passes only if the page returns
// exactly these eight bytes.
const qxemu::Bytes kJournal = {0x4a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

// Two GOST key pairs, one with the marker and a user certificate, and an RSA
// key pair with a user certificate and an envelope to it.
struct Seed {
  // Attributes of every token object except hardware features, so each World rebuilt from the Seed
  // starts with the same keys and certificates without generating them again.
  std::vector<qxemu::Attrs> objects;
  std::string keyId, otherKeyId, rsaKeyId;  // hex text
  std::string certHandle, certificate, rsaCertHandle;
  std::string publicKey;  // as getPublicKeyValue gives it
  // CMS envelopes of kContent made by the stock tool: one to the RSA certificate with AES-128, one
  // to the GOST certificate with GOST 28147-89.
  std::string envelope, gostEnvelope;
};
const std::string kContent = "lost content";

// Members are built in declaration order: m_state before m_token, which the initializer list takes
// from it, and m_folder and m_cache before m_crypto, which is built in the body from both.
class World {
 public:
  explicit World(const Seed* seed) : m_token(m_state.addToken(qxemu::Profile::Sorna, 0u)) {
    m_token.setExtendedFlags(m_token.extendedFlags() | QX_TOKEN_FLAGS_JOURNAL);
    m_token.setJournal(kJournal);
    // A null seed leaves the token empty; seed() relies on this for the one World that generates
    // the keys.
    if (seed != nullptr)
      for (const qxemu::Attrs& object : seed->objects) m_token.addObject(object);
    testsupport::linkEmulatedModule(m_folder);
    m_crypto = std::make_unique<Crypto>(TokenLibWrapper::instance(), &m_cache, m_folder.path());
    m_page = std::make_unique<KestrionCore>(m_crypto.get());
    // Devices are enumerated before the login, which looks up device kId.
    m_crypto->enumerateDevices();
    m_page->login(kId, kPin);
  }
  ~World() {
    // The page holds a raw pointer to the Crypto, so it goes first. Clearing the OpenSSL error
    // queue keeps errors from the failing flow out of later checks on this thread.
    m_page.reset();
    m_crypto.reset();
    ERR_clear_error();
  }

  KestrionCore& page() { return *m_page; }
  Crypto& crypto() { return *m_crypto; }
  // Reaches under the crypto lock through device kId's slot to the PKCS#11 context that LoginLoss
  // is given.
  PKCS11_CTX* context() {
    std::lock_guard<CryptoBase> held(*m_crypto);
    return PRIVSLOT(m_crypto->device(kId, true)->slot())->ctx;
  }

  // The ids of the token's private keys, as the page writes them.
  std::set<std::string> keyIds() {
    std::set<std::string> ids;
    for (CK_OBJECT_HANDLE h : m_token.objects()) {
      const std::optional<qxemu::Attrs> a = m_token.object(h);
      if (!a || a->count(CKA_CLASS) == 0 || qxemu::asUlong(a->at(CKA_CLASS)) != CKO_PRIVATE_KEY ||
          a->count(CKA_ID) == 0)
        continue;
      ids.insert(toHex(a->at(CKA_ID).begin(), a->at(CKA_ID).end()));
    }
    return ids;
  }

  qxemu::StateDir m_state;
  qxemu::Token m_token;

 private:
  TempFolder m_folder;
  MemoryPinCache m_cache;
  std::unique_ptr<Crypto> m_crypto;
  std::unique_ptr<KestrionCore> m_page;
};

// Built once per process in a function-local static, so every flow instance shares the same ids
// and envelopes. Its World starts empty, generates three keys and imports two certificates.
const Seed& seed() {
  static const Seed made = [] {
    Seed s;
    World w(nullptr);
    KestrionCore& page = w.page();
    s.keyId = page.generateKeyPair(kId, std::string("A"), kMarker, {},
                                   D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
    s.otherKeyId = page.generateKeyPair(kId, std::string("A"), "", {},
                                        D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
    s.rsaKeyId =
        page.generateKeyPair(kId, boost::none, "", {}, D::PUBLIC_KEY_ALGORITHM_RSA, 1024, {});
    // device() is called directly here, not through the page, so the public copies are taken while
    // holding the crypto lock.
    PkeyPtr publicKey, rsaPublicKey;
    {
      std::lock_guard<CryptoBase> held(w.crypto());
      Pkcs11DeviceBase* device = w.crypto().device(kId, true);
      publicKey = publicCopy(device->key(s.keyId)->getEvpPkey());
      rsaPublicKey = publicCopy(device->key(s.rsaKeyId)->getEvpPkey());
    }
    s.publicKey = page.getPublicKeyValue(kId, s.keyId);
    // A separate RSA key, never put on the token, issues both certificates.
    PkeyPtr issuer = makeRsaKey();
    CertSpec user;
    user.extensions = {{"keyUsage", "digitalSignature,keyEncipherment,keyAgreement"}};
    s.certificate = makeCertificate(user, publicKey.get(), issuer.get());
    s.certHandle = page.importCertificate(kId, s.certificate, 1);
    // The second certificate reuses the spec with its serial changed.
    user.serial = 5;
    const std::string rsaCertificate = makeCertificate(user, rsaPublicKey.get(), issuer.get());
    s.rsaCertHandle = page.importCertificate(kId, rsaCertificate, 1);
    // Envelopes the stock tool made: opening them shows the content is right.
    s.envelope = testsupport::stockEnvelope(rsaCertificate, kContent, "-aes128");
    s.gostEnvelope = testsupport::stockEnvelope(s.certificate, kContent, "-gost89");
    // Snapshot taken after all generation and imports, so the copied objects include the
    // certificates.
    for (CK_OBJECT_HANDLE h : w.m_token.objects()) {
      const std::optional<qxemu::Attrs> a = w.m_token.object(h);
      if (a && qxemu::asUlong(a->at(CKA_CLASS)) != CKO_HW_FEATURE) s.objects.push_back(*a);
    }
    return s;
  }();
  return made;
}

// A flow's call; it returns whether what the call returned is what the token holds.
struct Flow {
  const char* name;
  std::function<bool(World&)> act;
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const Flow& flow, std::ostream* out) { *out << flow.name; }

std::set<std::string> asSet(const std::vector<std::string>& list) {
  return std::set<std::string>(list.begin(), list.end());
}

// Each act returns true only if the result matches the seeded token. setKeyLabel has nothing to
// compare and returns true; deleteKeyPair changes the token, which makes the test build a new
// World for the next pass.
const std::vector<Flow>& flows() {
  static const std::vector<Flow> all = {
      {"enumerateKeys",
       [](World& w) {
         const std::vector<std::string> ids = w.page().enumerateKeys(kId, "");
         // The seed holds exactly three private keys, so any shorter list fails here even if it is
         // a subset.
         return ids.size() == 3 && asSet(ids) == w.keyIds();
       }},
      {"enumerateKeysMarker",
       [](World& w) {
         return w.page().enumerateKeys(kId, kMarker) == std::vector<std::string>{seed().keyId};
       }},
      {"getKeyLabel", [](World& w) { return w.page().getKeyLabel(kId, seed().keyId).empty(); }},
      {"setKeyLabel",
       [](World& w) {
         w.page().setKeyLabel(kId, seed().keyId, "renamed");
         return true;
       }},
      {"getKeyInfo",
       [](World& w) {
         return w.page().getKeyInfo<KestrionCore::KEY_INFO_ALGORITHM, D::PublicKeyAlgorithm>(
                    kId, seed().keyId) == D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256;
       }},
      {"getPublicKeyValue",
       [](World& w) { return w.page().getPublicKeyValue(kId, seed().keyId) == seed().publicKey; }},
      {"getKeyByCertificate",
       [](World& w) {
         return w.page().getKeyByCertificate(kId, seed().certHandle) == seed().keyId;
       }},
      {"enumerateCertificates",
       [](World& w) {
         return asSet(w.page().enumerateCertificates(kId, 1)) ==
                std::set<std::string>{seed().certHandle, seed().rsaCertHandle};
       }},
      {"sign",
       [](World& w) {
         return !w.page()
                     .sign(kId, seed().certHandle, {}, "data", "", boost::none,
                           KestrionCore::DATA_FORMAT_PLAIN, {})
                     .empty();
       }},
      {"signRsa",
       [](World& w) {
         return !w.page()
                     .sign(kId, seed().rsaCertHandle, {}, "data", "", D::HASH_TYPE_SHA256,
                           KestrionCore::DATA_FORMAT_PLAIN, {})
                     .empty();
       }},
      {"cmsDecrypt",
       [](World& w) {
         return w.page().cmsDecrypt(kId, seed().rsaKeyId, seed().envelope) == kContent;
       }},
      {"cmsDecryptGost",
       [](World& w) {
         return w.page().cmsDecrypt(kId, seed().keyId, seed().gostEnvelope) == kContent;
       }},
      {"authenticate",
       [](World& w) { return !w.page().authenticate(kId, seed().certHandle, "salt").empty(); }},
      {"rawSign",
       [](World& w) {
         // Thirty-two bytes of 0x11, the size of a 256-bit digest for the 2012-256 key, passed as
         // hex text.
         const std::vector<unsigned char> hash(32, 0x11);
         return !w.page()
                     .rawSign(kId, seed().keyId, toHex(hash.begin(), hash.end()), boost::none, {})
                     .empty();
       }},
      {"derive",
       [](World& w) {
         return !w.page()
                     .derive(kId, seed().keyId, seed().publicKey, "01:02:03:04:05:06:07:08")
                     .empty();
       }},
      {"journal", [](World& w) { return w.page().journal(kId, seed().keyId).journal == kJournal; }},
      {"createPkcs10",
       [](World& w) {
         return !w.page()
                     .createPkcs10(kId, seed().keyId, {{"commonName", "Lost"}}, {}, boost::none,
                                   D::HASH_TYPE_GOST3411_12_256, {}, {})
                     .empty();
       }},
      {"deleteKeyPair",
       [](World& w) {
         w.page().deleteKeyPair(kId, seed().otherKeyId);
         // After deleting the unmarked GOST key, only the marked key and the RSA key may remain.
         return w.keyIds() == std::set<std::string>{seed().keyId, seed().rsaKeyId};
       }},
  };
  return all;
}

class LoginLostFlow : public ::testing::TestWithParam<Flow> {};

// Call n is where the login ends. The loop runs until a pass in which LoginLoss did not fire,
// meaning the flow made fewer than n calls.
TEST_P(LoginLostFlow, IsReportedAndThePageWorksAgain) {
  const Flow& flow = GetParam();
  const std::set<std::string> seeded = {seed().keyId, seed().otherKeyId, seed().rsaKeyId};
  std::unique_ptr<World> world;
  // Starts true so the first pass runs.
  bool fired = true;
  for (unsigned long n = 1; fired; ++n) {
    SCOPED_TRACE(testing::Message() << flow.name << ", login ended before call " << n);
    // A new World is needed on the first pass and after a pass that left the token without all
    // three seeded keys.
    if (!world || world->keyIds() != seeded) {
      world.reset();
      world = std::make_unique<World>(&seed());
    }
    World& w = *world;
    // A new login: the key and certificate caches are read again.
    w.page().logout(kId);
    w.page().login(kId, kPin);
    unsigned code = 0;
    bool right = false;
    {
      // Scoped so the loss is disarmed before the follow-up listing below.
      testsupport::LoginLoss loss(w.context(), w.m_token);
      loss.arm(n);
      code = testsupport::errorOf([&] { right = flow.act(w); });
      fired = loss.fired();
    }
    // Success must return the token's data, a failure after the loss fired must name the login's
    // state, and any failure without a loss counts as an error.
    if (code == 0) {
      EXPECT_TRUE(right) << "returned what the token does not hold";
    } else if (fired) {
      EXPECT_TRUE(code == QX_PC_USER_NOT_LOGGED_IN || code == QX_PC_SESSION_INVALID) << code;
    } else {
      ADD_FAILURE() << "failed with " << code << " though the login held";
    }
    // The login's end is found at the latest by the next call; the one after
    // it logs in again with the page's PIN.
    std::vector<std::string> ids;
    // The first listing may still report the lost login; the second must succeed by logging in
    // again with the page's PIN.
    const auto list = [&] { ids = w.page().enumerateKeys(kId, ""); };
    const unsigned next = testsupport::errorOf(list);
    if (next != 0) {
      EXPECT_TRUE(next == QX_PC_USER_NOT_LOGGED_IN || next == QX_PC_SESSION_INVALID) << next;
      ASSERT_EQ(0u, testsupport::errorOf(list));
    }
    // Whatever happened above, the final list must equal the token's real private keys.
    EXPECT_EQ(w.keyIds(), asSet(ids));
  }
}

// Each instance is named after its flow, so a failure shows which flow broke.
INSTANTIATE_TEST_SUITE_P(FacadeLoginLost, LoginLostFlow, ::testing::ValuesIn(flows()),
                         [](const testing::TestParamInfo<Flow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace facadetest
