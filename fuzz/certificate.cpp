// Certificate text from a page (parseCertificateFromString, importCertificate,
// recipients, CA lists). The first byte picks the form: the text as it
// stands, the rest as DER in one base64 line, or as DER in a PEM block.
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
  try {
    fuzz::token().impl->parseCertificateFromString(text);
  } catch (const std::exception&) {
  }
  return 0;
}
