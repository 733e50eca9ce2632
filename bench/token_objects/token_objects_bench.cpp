// Prints the time per object of listing a token's keys and certificates
// through the token library (a fresh cache each time, as after a login), at
// 100 and at 1000 objects, and the ratio of the two; linear listing keeps it
// near 1.
//
//   bench_token_objects [rounds]
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qxstate.h"
#include "qxtoken_fixture.h"
#include "tokenlib/tokenlib.h"

namespace st = qxemu::state;
using st::json;

namespace {

// Passed as the generated key's paramset OID.
const unsigned char kParamsetCryptoProA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};

// Carries the name of the failed step; main prints it followed by "failed".
struct Fail {
  std::string why;
};

void check(bool ok, const char* why) {
  if (!ok) throw Fail{why};
}

// A small self-signed certificate, different for each serial.
st::Bytes certificate(EVP_PKEY* key, long serial) {
  // Self-signed with the EC key and SHA-256; the first i2d_X509 call only measures, the second
  // writes through p, which advances while der keeps its start.
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign");
  const int length = i2d_X509(cert.get(), nullptr);
  st::Bytes der(static_cast<size_t>(length));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

// A token in slot 0 with `objects` objects: a quarter key pairs (copies of
// one generated pair under new ids), the other half certificates.
void seed(qxemu::StateDir& state, unsigned objects) {
  // The token library generates one real GOST pair (after a login), then the emulator's JSON is
  // edited directly: every object is replaced by objects/4 copies of the pair and objects/2
  // certificates. 100 gives 25 pairs (50 key objects) plus 50 certificates, 100 objects in all.
  qxemu::Token token = state.addToken(qxemu::Profile::Sorna, 0u);
  PKCS11_CTX* ctx = PKCS11_CTX_new();
  check(PKCS11_CTX_load(ctx, qxemu::modulePath().c_str()) == 0, "load");
  PKCS11_SLOT* slots = nullptr;
  unsigned count = 0;
  check(PKCS11_enumerate_slots(ctx, &slots, &count) == 0 && count > 0, "slots");
  check(PKCS11_login(&slots[0], 0, qxemu::kFactoryUserPin) == 0, "login");
  PKCS11_KEYGEN_ATTR attrs = {};
  attrs.keyType = CKK_GOSTR3410;
  attrs.paramsetOid = kParamsetCryptoProA;
  attrs.paramsetOidLength = sizeof(kParamsetCryptoProA);
  attrs.id = reinterpret_cast<const unsigned char*>("seed");
  attrs.idLength = 4;
  attrs.label = "seed";
  check(PKCS11_generate_GOST_key(slots[0].token, &attrs) == 0, "key generation");
  PKCS11_release_all_slots(ctx, slots, count);
  PKCS11_CTX_unload(ctx);
  PKCS11_CTX_free(ctx);

  // A software key that only signs the certificates' contents.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "EC key");

  // The lock covers the whole read-modify-write; config is written back too, since allocHandle
  // takes each new handle from it.
  st::DirLock lock(state.path());
  json config = st::readJson(st::configPath(state.path()));
  json t = st::readJson(st::tokenPath(state.path(), token.name()));
  json pair;
  for (const json& o : t["objects"])
    if (st::objAttr(o, CKA_ID) == st::Bytes{'s', 'e', 'e', 'd'}) pair.push_back(o);
  // Exactly the two objects with id "seed" are expected.
  check(pair.size() == 2, "generated pair");
  // The original objects are dropped along with the rest; only copies remain.
  t["objects"] = json::array();
  for (unsigned i = 0; i < objects / 4; ++i) {
    const std::string id = "key" + std::to_string(i);
    for (json o : pair) {
      o["handle"] = st::allocHandle(config);
      st::setObjAttr(o, CKA_ID, st::Bytes(id.begin(), id.end()));
      t["objects"].push_back(o);
    }
  }
  for (unsigned i = 0; i < objects / 2; ++i) {
    const std::string id = "cert" + std::to_string(i);
    json o{{"handle", st::allocHandle(config)}, {"attrs", json::object()}};
    st::setObjAttr(o, CKA_CLASS, st::ulongBytes(CKO_CERTIFICATE));
    st::setObjAttr(o, CKA_CERTIFICATE_TYPE, st::ulongBytes(CKC_X_509));
    st::setObjAttr(o, CKA_TOKEN, st::boolBytes(true));
    st::setObjAttr(o, CKA_PRIVATE, st::boolBytes(false));
    st::setObjAttr(o, CKA_ID, st::Bytes(id.begin(), id.end()));
    st::setObjAttr(o, CKA_LABEL, st::Bytes(id.begin(), id.end()));
    st::setObjAttr(o, CKA_VALUE, certificate(key.get(), i + 1));
    t["objects"].push_back(o);
  }
  st::writeJsonAtomic(st::tokenPath(state.path(), token.name()), t);
  st::writeJsonAtomic(st::configPath(state.path()), config);
}

// Seconds per object of one listing (the best of `rounds`).
double perObject(unsigned objects, int rounds) {
  // Fresh state per call, so the 100 and 1000 runs share nothing.
  qxemu::StateDir state(1);
  seed(state, objects);
  PKCS11_CTX* ctx = PKCS11_CTX_new();
  check(PKCS11_CTX_load(ctx, qxemu::modulePath().c_str()) == 0, "load");
  PKCS11_SLOT* slots = nullptr;
  unsigned count = 0;
  check(PKCS11_enumerate_slots(ctx, &slots, &count) == 0 && count > 0, "slots");
  PKCS11_SLOT* slot = &slots[0];
  double best = 1e9;
  // The login is inside the timing: each round pays for reading the token again.
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    // A login drops the caches: the listing reads the token again.
    check(PKCS11_login(slot, 0, qxemu::kFactoryUserPin) == 0, "login");
    PKCS11_KEY* keys = nullptr;
    unsigned keyCount = 0;
    check(PKCS11_enumerate_keys(slot->token, &keys, &keyCount) == 0, "keys");
    PKCS11_CERT* certs = nullptr;
    unsigned certCount = 0;
    check(PKCS11_enumerate_certs(slot->token, &certs, &certCount) == 0, "certificates");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counts are checked after timing; 100 objects must give 25 keys and 50 certificates.
    check(keyCount == objects / 4 && certCount == objects / 2, "object count");
    best = std::min(best, seconds);
  }
  PKCS11_release_all_slots(ctx, slots, count);
  PKCS11_CTX_unload(ctx);
  PKCS11_CTX_free(ctx);
  // 2 ms for 100 objects gives 20 µs per object.
  return best / objects;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round; a non-numeric argument gives atoi's 0, so 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  try {
    const double small = perObject(100, rounds);
    const double large = perObject(1000, rounds);
    std::printf("objects  us/object (keys and certificates listed, best of %d)\n", rounds);
    std::printf("%7u  %9.2f\n", 100u, small * 1e6);
    std::printf("%7u  %9.2f\n", 1000u, large * 1e6);
    // Near 1 when listing cost grows in step with the object count.
    std::printf("ratio 1000/100: %.2f (goal: at most 1.5)\n", large / small);
  } catch (const Fail& f) {
    std::fprintf(stderr, "bench_token_objects: %s failed\n", f.why.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_token_objects: %s\n", e.what());
    return 1;
  }
  return 0;
}
