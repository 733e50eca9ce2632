// The other side of a GOST R 34.10 key agreement, for tests that must not take
// it from the plug-in: a process of its own with Debian's stock gost engine and
// no configuration file, so none of the plug-in's code takes part.
//
//   gost_peer PEM UKM...
//
// PEM names a file holding a public key, a certificate request or a
// certificate. The tool makes a software key on that key's curve and prints,
// one per line in colon hex: the software key's public value (X then Y, each
// little-endian, the form getPublicKeyValue gives), then for each UKM (colon
// hex, 8 bytes) the key the software key agrees with the given one.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "testsupport/HexField.h"

namespace {

using Pkey = Openssl::PkeyPtr;
using PkeyCtx = Openssl::PkeyContextPtr;
using Bio = Openssl::BioPtr;
using Bn = Openssl::BignumPtr;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "gost_peer: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

std::string colonHex(const std::vector<unsigned char>& bytes) {
  return testsupport::colonHex(bytes.data(), bytes.size());
}

std::vector<unsigned char> fromColonHex(const std::string& text) {
  long length = 0;
  Openssl::BytesPtr bytes(OPENSSL_hexstr2buf(text.c_str(), &length));
  if (!bytes) fail("bad hex");
  return std::vector<unsigned char>(bytes.get(), bytes.get() + length);
}

Pkey readPublicKey(const char* path) {
  Bio file(BIO_new_file(path, "r"));
  if (!file) fail("cannot open the PEM file");
  Pkey key(PEM_read_bio_PUBKEY(file.get(), nullptr, nullptr, nullptr));
  if (key) return key;
  BIO_reset(file.get());
  Openssl::RequestPtr request(PEM_read_bio_X509_REQ(file.get(), nullptr, nullptr, nullptr));
  if (request) return Pkey(X509_REQ_get_pubkey(request.get()));
  BIO_reset(file.get());
  Openssl::X509Ptr cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  if (cert) key.reset(X509_get_pubkey(cert.get()));
  return key;
}

std::vector<unsigned char> publicValue(EVP_PKEY* key) {
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
  if (ec == nullptr) fail("not a GOST key");
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  const int half = EVP_PKEY_base_id(key) == NID_id_GostR3410_2012_512 ? 64 : 32;
  Bn x(BN_new()), y(BN_new());
  std::vector<unsigned char> value(2 * half);
  if (!x || !y ||
      EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(ec), x.get(), y.get(),
                                      nullptr) != 1 ||
      BN_bn2lebinpad(x.get(), value.data(), half) != half ||
      BN_bn2lebinpad(y.get(), value.data() + half, half) != half)
    fail("cannot read the public point");
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: gost_peer PEM UKM...");
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  ENGINE* engine = ENGINE_by_id("gost");
  if (engine == nullptr || ENGINE_init(engine) != 1) fail("no gost engine");
  if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) fail("cannot make the engine default");

  Pkey theirs = readPublicKey(argv[1]);
  if (!theirs) fail("no public key in the PEM file");
  // A context made from the key takes the key's parameter set.
  PkeyCtx generate(EVP_PKEY_CTX_new(theirs.get(), engine));
  EVP_PKEY* made = nullptr;
  if (!generate || EVP_PKEY_keygen_init(generate.get()) != 1 ||
      EVP_PKEY_keygen(generate.get(), &made) != 1)
    fail("cannot make a software key");
  Pkey mine(made);
  std::printf("%s\n", colonHex(publicValue(mine.get())).c_str());

  for (int i = 2; i < argc; ++i) {
    std::vector<unsigned char> ukm = fromColonHex(argv[i]);
    PkeyCtx derive(EVP_PKEY_CTX_new(mine.get(), engine));
    std::vector<unsigned char> agreed(32);
    std::size_t length = agreed.size();
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derive.get(), theirs.get()) != 1 ||
        EVP_PKEY_CTX_ctrl(derive.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                          ukm.data()) <= 0 ||
        EVP_PKEY_derive(derive.get(), agreed.data(), &length) != 1 || length != agreed.size())
      fail("cannot agree a key");
    std::printf("%s\n", colonHex(agreed).c_str());
  }
  mine.reset();
  theirs.reset();
  ENGINE_finish(engine);
  ENGINE_free(engine);
  return 0;
}
