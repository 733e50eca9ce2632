// Checks of what the plug-in made, for tests that must not take the other
// side from it: a process of its own with stock OpenSSL and Debian's stock
// gost engine, no configuration file, so none of the plug-in's code takes
// part. It lives through many checks: one request a line on its standard
// input, one answer a line on its standard output, until the input ends.
//
// Fields are plain hex, "-" for none:
//   cms CMS CERT DATA    a CMS signature (DER) with the certificate (PEM)'s key
//                        alone, over DATA when detached:  "ok CONTENT" or "no"
//   raw CERT HASH SIG    a raw signature of HASH by the certificate's key:
//                        "ok" or "no"
//   req REQUEST CERT     a certificate request (PEM) signed by its own key,
//                        which is the certificate's: "ok" or "no"
//   dec CMS KEY CERT     a CMS envelope (DER or BER) opened with the private key
//                        (PEM) of the certificate's recipient: "ok CONTENT" or "no"
// A request it cannot read answers "error TEXT".
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "testsupport/HexField.h"

namespace {

using testsupport::bytesOfHexField;
using testsupport::hexField;

Openssl::BioPtr memory(const std::string& bytes) {
  Openssl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw std::runtime_error("no memory source");
  return bio;
}

Openssl::X509Ptr certificate(const std::string& pem) {
  const Openssl::BioPtr in = memory(pem);
  Openssl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::runtime_error("not a certificate");
  return cert;
}

std::string checkCms(const std::string& der, const std::string& certPem, const std::string& data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Openssl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) return "no";
  Openssl::X509StackPtr signers(sk_X509_new_null());
  Openssl::X509Ptr cert = certificate(certPem);
  if (!signers || sk_X509_push(signers.get(), cert.get()) == 0)
    throw std::runtime_error("no stack");
  cert.release();
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  const bool detached = content == nullptr || *content == nullptr;
  const Openssl::BioPtr in = memory(data);
  Openssl::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) throw std::runtime_error("no memory sink");
  if (CMS_verify(cms.get(), signers.get(), nullptr, detached ? in.get() : nullptr, out.get(),
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_NOINTERN | CMS_BINARY) != 1)
    return "no";
  char* bytes = nullptr;
  const long n = BIO_get_mem_data(out.get(), &bytes);
  return "ok " + hexField(std::string(bytes, static_cast<std::size_t>(n)));
}

std::string checkRaw(const std::string& certPem, const std::string& hash,
                     const std::string& signature) {
  const Openssl::X509Ptr cert = certificate(certPem);
  Openssl::PkeyContextPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr));
  const bool verified =
      ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                      signature.size(), reinterpret_cast<const unsigned char*>(hash.data()),
                      hash.size()) == 1;
  return verified ? "ok" : "no";
}

std::string checkRequest(const std::string& requestPem, const std::string& certPem) {
  const Openssl::BioPtr in = memory(requestPem);
  Openssl::RequestPtr request(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!request) return "no";
  const Openssl::X509Ptr cert = certificate(certPem);
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  const bool ok = key != nullptr && X509_REQ_verify(request.get(), key) == 1 &&
                  EVP_PKEY_eq(key, X509_get0_pubkey(cert.get())) == 1;
  return ok ? "ok" : "no";
}

std::string openEnvelope(const std::string& der, const std::string& keyPem,
                         const std::string& certPem) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Openssl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) return "no";
  const Openssl::BioPtr in = memory(keyPem);
  const Openssl::PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("not a private key");
  const Openssl::X509Ptr cert = certificate(certPem);
  Openssl::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) throw std::runtime_error("no memory sink");
  if (CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), CMS_BINARY) != 1)
    return "no";
  char* bytes = nullptr;
  const long n = BIO_get_mem_data(out.get(), &bytes);
  return "ok " + hexField(std::string(bytes, static_cast<std::size_t>(n)));
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string what, a, b, c;
  in >> what >> a >> b >> c;
  if (what == "cms") return checkCms(bytesOfHexField(a), bytesOfHexField(b), bytesOfHexField(c));
  if (what == "raw") return checkRaw(bytesOfHexField(a), bytesOfHexField(b), bytesOfHexField(c));
  if (what == "req") return checkRequest(bytesOfHexField(a), bytesOfHexField(b));
  if (what == "dec")
    return openEnvelope(bytesOfHexField(a), bytesOfHexField(b), bytesOfHexField(c));
  throw std::runtime_error("unknown request " + what);
}

}  // namespace

int main() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  ENGINE* engine = ENGINE_by_id("gost");
  if (engine == nullptr || ENGINE_init(engine) != 1 ||
      ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) {
    std::fprintf(stderr, "stock_check: no gost engine\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    std::string reply;
    try {
      reply = answer(line);
    } catch (const std::exception& e) {
      reply = std::string("error ") + e.what();
    }
    ERR_clear_error();
    std::cout << reply << '\n' << std::flush;
  }
  ENGINE_finish(engine);
  ENGINE_free(engine);
  return 0;
}
