// One CMS job through the facade against the emulated token, for run_cms.py: it
// prints the seconds the facade call took (its process's peak memory is read
// from outside).
//
//   bench_cms setup DIR               token keys (GOST 2012-256 and -512), a CA
//                                     and their certificates in DIR
//   bench_cms JOB DIR IN OUT [DATA]   one job over the file IN, result to OUT
//
// JOB: sign, sign-detached, cosign (IN: an attached message; the co-signer uses
// another digest), verify (IN: an attached message), verify-detached (IN: a
// detached message, DATA: its content), encrypt, decrypt.
//
// The call is `runJob` alone, so that a profiler can count it apart
// (`valgrind --tool=callgrind --toggle-collect='*runJob*'`); its minor page faults
// are printed before the seconds.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/Crypto.h"
#include "core/PinCache.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"
#include "pki/KestrionCore.h"
#include "qx/qxpkcs11ext.h"
#include "qxtoken_fixture.h"

namespace {

// Slot index used by every device call, so the handles and ids that setup writes for this device
// are found again by the jobs.
const unsigned long kDevice = 0;

// Finds the size by seeking to the end, sizes the string to it, then reads from the start in one
// call; binary mode keeps DER and PEM bytes unchanged.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  in.seekg(0, std::ios::end);
  text.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  return text;
}

// Replaces any earlier file; the stream is a temporary, so it is flushed and closed before the
// function returns.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The facade over the token state in DIR/state, logged in.
struct Session {
  // The steps run in order: the state variable and directories are set up, Crypto is built over
  // the plugin folder, devices are enumerated, and only then is the facade built over Crypto and
  // logged in with the factory user PIN.
  explicit Session(const std::string& dir) {
    ::setenv("QXEMU_STATE_DIR", (dir + "/state").c_str(), 1);
    const std::string folder = dir + "/plugin";
    std::filesystem::create_directories(dir + "/state");
    // create_directories returns true only when it made the folder, so the module link is made on
    // the first run in DIR and later runs reuse it instead of failing on an existing link.
    if (std::filesystem::create_directories(folder))
      std::filesystem::create_symlink(qxemu::modulePath(), folder + "/" + QX_MODULE_FILE_NAME);
    crypto = std::make_unique<Crypto>(TokenLibWrapper::instance(), &cache, folder);
    crypto->enumerateDevices();
    core = std::make_unique<KestrionCore>(crypto.get());
    core->login(kDevice, qxemu::kFactoryUserPin);
  }
  // Members are destroyed in reverse order (core, crypto, cache), so the facade goes before the
  // Crypto it was given a raw pointer to, and Crypto before the cache it was given.
  EmptyPinCache cache;
  std::unique_ptr<Crypto> crypto;
  std::unique_ptr<KestrionCore> core;
};

// Writes the certificate into a memory BIO and copies the buffer out; the copy is made before the
// unique_ptr frees the BIO on return.
std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free_all)> out(BIO_new(BIO_s_mem()), &BIO_free_all);
  PEM_write_bio_X509(out.get(), cert);
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(out.get(), &memory);
  return std::string(memory->data, memory->length);
}

// Builds one extension from a config string such as "critical,CA:TRUE", with issuer and subject
// set in the context, appends it last (-1) and frees the local one, as X509_add_ext stores its own
// copy.
void extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a v3 certificate (version value 2) with a CN; a null issuer makes it self-signed, naming
// itself as issuer. The caller owns the result and must free it.
X509* issue(EVP_PKEY* subjectKey, const char* name, X509* issuer, EVP_PKEY* issuerKey,
            long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  // Valid from an hour before now for 365 days.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, subjectKey);
  // Only the self-signed certificate is marked as a CA that signs certificates; issued ones get
  // end-entity key usages.
  if (issuer == nullptr) {
    extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extension(cert, issuer, NID_key_usage,
              "critical,digitalSignature,keyEncipherment,keyAgreement");
  }
  // The digest is whatever the issuer key's type names as its default, so the GOST CA key picks
  // its matching hash without naming it here.
  int digest = NID_undef;
  EVP_PKEY_get_default_digest_nid(issuerKey, &digest);
  if (X509_sign(cert, issuerKey, EVP_get_digestbynid(digest)) <= 0)
    throw std::runtime_error("cannot issue");
  return cert;
}

// Makes a software GOST 2012-256 CA key with paramset "A" and a self-signed CA, then two token key
// pairs each with a CA-issued certificate. For each token key it writes NAME.pem, the handle from
// importCertificate (.handle) and the key id (.id), which the jobs read back.
int setup(const std::string& dir) {
  Session s(dir);
  Pkcs11DeviceBase* device = s.crypto->device(kDevice, true);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr);
  EVP_PKEY* caKey = nullptr;
  if (context == nullptr || EVP_PKEY_keygen_init(context) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(context, "paramset", "A") <= 0 || EVP_PKEY_keygen(context, &caKey) <= 0)
    throw std::runtime_error("no software CA key");
  EVP_PKEY_CTX_free(context);
  X509* ca = issue(caKey, "Bench CA", nullptr, caKey, 1);
  writeFile(dir + "/ca.pem", pemOf(ca));
  // The sizes are passed to generateKeyPair as they stand.
  const struct {
    const char* name;
    Pkcs11DeviceBase::PublicKeyAlgorithm algorithm;
    int size;
  } keys[] = {{"token256", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512},
              {"token512", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024}};
  // Token certificates take serials 10 and 11, apart from the CA's 1.
  long serial = 10;
  for (const auto& k : keys) {
    const std::string id =
        device->generateKeyPair(std::string("A"), "", {}, k.algorithm, k.size, {});
    X509* cert = issue(device->key(id)->getEvpPkey(), k.name, ca, caKey, serial++);
    const std::string pem = pemOf(cert);
    X509_free(cert);
    writeFile(dir + "/" + k.name + ".pem", pem);
    // This handle is what the sign jobs pass to pick the signer.
    writeFile(dir + "/" + k.name + ".handle", s.core->importCertificate(kDevice, pem, 1));
    writeFile(dir + "/" + k.name + ".id", id);
  }
  X509_free(ca);
  EVP_PKEY_free(caKey);
  return 0;
}

// Faults of the whole process so far; job takes the difference across the call alone.
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// What a job reads from DIR and its files before the call.
struct Inputs {
  // Every file is read here, before the clock starts; an empty DATA path gives empty data, as for
  // every job but verify-detached.
  Inputs(const std::string& dir, const std::string& inPath, const std::string& dataPath)
      : dir(dir),
        handle256(readFile(dir + "/token256.handle")),
        handle512(readFile(dir + "/token512.handle")),
        ca(readFile(dir + "/ca.pem")),
        input(readFile(inPath)),
        data(dataPath.empty() ? std::string() : readFile(dataPath)) {}
  std::string dir, handle256, handle512, ca, input, data;
};

// One facade call; an unknown job gives "" and sets `known` false.
__attribute__((noinline)) std::string runJob(KestrionCore& core, const std::string& name,
                                             const Inputs& in, bool* known) {
  // Each branch is one facade call; verify and verify-detached share the call and differ only in
  // whether DATA was given.
  const std::string& dir = in.dir;
  const std::string& handle256 = in.handle256;
  const std::string& handle512 = in.handle512;
  const std::string& input = in.input;
  std::string out;
  *known = true;
  if (name == "sign") {
    out = core.sign(kDevice, handle256, {}, input, "", boost::none, KestrionCore::DATA_FORMAT_PLAIN,
                    {});
  } else if (name == "sign-detached") {
    KestrionCore::SignOptions detached;
    detached.detached = true;
    out = core.sign(kDevice, handle256, {}, input, "", boost::none, KestrionCore::DATA_FORMAT_PLAIN,
                    detached);
  } else if (name == "cosign") {
    // Cosign passes the empty string where sign passes the content and the attached message in the
    // next position, and signs with the 512 key.
    out = core.sign(kDevice, handle512, {}, "", input, boost::none, KestrionCore::DATA_FORMAT_PLAIN,
                    {});
  } else if (name == "verify" || name == "verify-detached") {
    // The result goes to OUT as the text "true" or "false"; the only certificate passed is the CA
    // that Inputs read.
    out = core.verify(kDevice, input, in.data, {}, {in.ca}, {}, {}) ? "true" : "false";
  } else if (name == "encrypt") {
    // The recipient certificate is read here, inside the timed call, unlike the files Inputs
    // reads.
    out = core.cmsEncrypt(kDevice, "", {readFile(dir + "/token256.pem")}, input, boost::none, {});
  } else if (name == "decrypt") {
    // The key id file is likewise read inside the timed call.
    out = core.cmsDecrypt(kDevice, readFile(dir + "/token256.id"), input);
  } else {
    *known = false;
  }
  return out;
}

int job(const std::string& name, const std::string& dir, const std::string& inPath,
        const std::string& outPath, const std::string& dataPath) {
  // Login and input reading happen before the fault count and clock start, so only runJob is
  // measured.
  Session s(dir);
  const Inputs in(dir, inPath, dataPath);
  bool known = false;
  const long faults = minorFaults();
  const auto start = std::chrono::steady_clock::now();
  const std::string out = runJob(*s.core, name, in, &known);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long callFaults = minorFaults() - faults;
  // An unknown job writes no OUT and exits 2, the same code as a usage error.
  if (!known) {
    std::fprintf(stderr, "unknown job %s\n", name.c_str());
    return 2;
  }
  writeFile(outPath, out);
  // Faults come first, then seconds, one per line on standard output.
  std::printf("faults %ld\nseconds %.6f\n", callFaults, seconds);
  return 0;
}

}  // namespace

// Exit codes: 0 on success, 1 on any exception, 2 on bad arguments or an unknown job; "setup" with
// five or six arguments is taken as an unknown job.
int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "setup") return setup(argv[2]);
    if (argc == 5 || argc == 6)
      return job(argv[1], argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
    std::fprintf(stderr, "usage: bench_cms setup DIR | bench_cms JOB DIR IN OUT [DATA]\n");
    return 2;
  } catch (const std::exception& e) {
    // ERR_peek_error gives the earliest queued OpenSSL error without removing it.
    std::fprintf(stderr, "failed: %s (%s)\n", e.what(),
                 ERR_error_string(ERR_peek_error(), nullptr));
    return 1;
  }
}
