// Fixture of the request-builder tests: the system's objects and engine as
// the device manager sets them up, software keys behind the private-key
// interface, and the openssl command in a separate process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "core/Exception.h"
#include "core/PrivateKey.h"
#include "testsupport/StockTool.h"

namespace pkcs10test {

using Openssl::PkeyPtr;
using Openssl::RequestPtr;

PkeyPtr rsaKey();
// A GOST key of gost-engine's algorithm NID and parameter set, made through
// the system's engine.
PkeyPtr gostKey(int nid, const char* paramset);

// A software key where the system has a token key.
class SoftKey : public PrivateKeyBase {
 public:
  explicit SoftKey(PkeyPtr key) : m_key(std::move(key)) {}
  std::string getLabel() override { return "soft"; }
  std::string getId() const override { return "01"; }
  void setLabel(const std::string&) override {}
  EVP_PKEY* getEvpPkey() override { return m_key.get(); }
  PKCS11_KEY* pkcs11Key() const override { return nullptr; }
  bool needVisualization() const override { return false; }

 private:
  PkeyPtr m_key;
};

// The kind of failure a call ends in.
enum class Failure { None, BadParams, Asn1Error, Openssl };
struct Outcome {
  Failure failure;
  unsigned code;  // the error code; 0 when nothing is thrown
};
bool operator==(const Outcome& a, const Outcome& b);
std::ostream& operator<<(std::ostream& out, const Outcome& outcome);

template <typename F>
Outcome outcomeOf(F&& call) {
  try {
    call();
  } catch (const BadParamsException& e) {
    return {Failure::BadParams, e.errorCode()};
  } catch (const Asn1ErrorException& e) {
    return {Failure::Asn1Error, e.errorCode()};
  } catch (const OpensslException& e) {
    return {Failure::Openssl, e.errorCode()};
  }
  return {Failure::None, 0};
}

RequestPtr parsePem(const std::string& pem);

// `openssl req -verify` on the PEM text, with gost-engine when asked; it
// tells the outcome on its error stream.
testsupport::ToolRun opensslVerify(const std::string& pem, bool gost);

}  // namespace pkcs10test
