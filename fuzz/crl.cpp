// CRL text from a page in verify: the token's signature checked against its
// own certificate as CA with the CRL given. The first byte picks the form: the
// text as it stands, the rest as DER in a PEM block, or changes to a CRL that
// the token's key issued (two bytes of offset, then bytes XORed in); with 0x80
// set a second CRL, the token's own, comes first. That CRL revokes another
// serial, so the signature still verifies with it alone.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "impl/KestrionImpl.h"

namespace {

typedef std::vector<unsigned char> Bytes;

std::string pem(const Bytes& der) {
  const std::string body = fuzz::base64(der);
  std::string text = "-----BEGIN X509 CRL-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
  return text + "-----END X509 CRL-----\n";
}

const Bytes& tokenCrlDer() {
  static const Bytes der = [] {
    const std::string& crl = fuzz::token().crl;
    const std::size_t from = crl.find('\n') + 1;
    return Base64::decode<Bytes>(crl.substr(from, crl.find("-----END") - from));
  }();
  return der;
}

const std::string& signature() {
  static const std::string text = [] {
    fuzz::Token& t = fuzz::token();
    return t.impl->sign(t.device, t.handle, "hello", 0, FB::VariantMap());
  }();
  return text;
}

bool verify(const FB::VariantList& crls) {
  fuzz::Token& t = fuzz::token();
  return t.impl->verify(t.device, signature(), FB::VariantMap{{"CA", FB::variant_list_of(t.certificate)}, {"CRL", crls}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tokenCrlDer();
  // The token's own CRL does not revoke the signer.
  if (!verify(FB::variant_list_of(fuzz::token().crl))) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned char mode = data[0];
  std::string text;
  switch (mode % 3) {
    case 0: text.assign(reinterpret_cast<const char*>(data + 1), size - 1); break;
    case 1: text = pem(Bytes(data + 1, data + size)); break;
    default: {
      Bytes der = tokenCrlDer();
      if (size >= 3) {
        const std::size_t offset = static_cast<std::size_t>(data[1] << 8 | data[2]);
        for (std::size_t i = 3; i < size; ++i) der[(offset + i - 3) % der.size()] ^= data[i];
      }
      text = pem(der);
    }
  }
  FB::VariantList crls;
  if (mode & 0x80) crls.push_back(fuzz::token().crl);
  crls.push_back(text);
  try {
    verify(crls);
  } catch (const std::exception&) {
  }
  return 0;
}
