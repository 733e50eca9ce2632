/*
 * Implements the helpers the request-builder tests share: RSA and GOST key generation, comparing
 * and printing outcomes, reading PEM text back into a request, and running `openssl req -verify`
 * on that text in a separate process.
 */
#include "Pkcs10TestSupport.h"
#include "common/OpensslPtr.h"

#include <ostream>
#include <stdexcept>

#include <openssl/pem.h>

namespace pkcs10test {

PkeyPtr rsaKey() {
  // Generates a 1024-bit RSA key through EVP_PKEY_Q_keygen and throws if generation fails, so a
  // caller always gets a usable key.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

PkeyPtr gostKey(int nid, const char* paramset) {
  Openssl::PkeyContextPtr ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
  EVP_PKEY* key = nullptr;
  // The four steps run in order and stop at the first failure, which throws. The context is freed
  // by its owner on every path, and the key is wrapped only after a successful keygen.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0)
    throw std::runtime_error("GOST key generation failed");
  return PkeyPtr(key);
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.failure == b.failure && a.code == b.code;
}

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  // The names are indexed by the enum's value, so their order must follow Failure's declaration
  // order: None, BadParams, Asn1Error, Openssl.
  static const char* const names[] = {"none", "BadParams", "Asn1Error", "Openssl"};
  return out << names[static_cast<int>(outcome.failure)] << "(" << outcome.code << ")";
}

RequestPtr parsePem(const std::string& pem) {
  Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Returns a null pointer when the text does not parse, and the callers check for that.
  return RequestPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

testsupport::ToolRun opensslVerify(const std::string& pem, bool gost) {
  const testsupport::StockTool tool;
  tool.write("request.pem", pem);
  return tool.run(
      "req", "-verify -noout -in request.pem",
      gost ? testsupport::StockTool::Engine::Gost : testsupport::StockTool::Engine::None);
}

}  // namespace pkcs10test
