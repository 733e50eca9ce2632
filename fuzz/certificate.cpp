// Certificate text from a page (parseCertificateFromString, importCertificate,
// recipients, CA lists). The first byte picks the form: the text as it
// stands, the rest as DER in one base64 line, or as DER in a PEM block. With
// 0x04 set a certificate that parses is also imported (category from 0x18):
// the token then lists it, and both it read back and its PEM text read back
// parse to the same fields; it is deleted again.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "impl/KestrionImpl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::token();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const std::vector<unsigned char> rest(data + 1, data + size);
  std::string text;
  switch (data[0] % 3) {
    case 0: text.assign(rest.begin(), rest.end()); break;
    case 1: text = fuzz::base64(rest); break;
    default: {
      const std::string body = fuzz::base64(rest);
      text = "-----BEGIN CERTIFICATE-----\r\n";
      for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\r\n";
      text += "-----END CERTIFICATE-----\r\n";
    }
  }
  fuzz::Token& t = fuzz::token();
  FB::VariantMap fields;
  try {
    fields = t.impl->parseCertificateFromString(text);
  } catch (const std::exception&) {
    return 0;
  }
  if (!(data[0] & 0x04)) return 0;
  const unsigned long category = 1 + (data[0] >> 3) % 3;
  std::string handle;
  try {
    handle = t.impl->importCertificate(t.device, text, category);
  } catch (const std::exception&) {
    return 0;
  }
  // The token's own certificates stay as they are.
  if (handle == t.handle || handle == t.rsaHandle) return 0;
  const std::string expected = fuzz::describe(fields);
  try {
    const std::vector<std::string> listed = t.impl->enumerateCertificates(t.device, category);
    if (std::find(listed.begin(), listed.end(), handle) == listed.end()) std::abort();
    if (fuzz::describe(t.impl->parseCertificate(t.device, handle)) != expected) std::abort();
    const std::string pem = t.impl->getCertificate(t.device, handle);
    if (fuzz::describe(t.impl->parseCertificateFromString(pem)) != expected) std::abort();
  } catch (const std::exception&) {
    std::abort();
  }
  t.impl->deleteCertificate(t.device, handle);
  return 0;
}
