// CMS input from a page against the emulated token: verify, decrypt, and a
// signature added to an existing message. The first byte picks the
// operation and its options; the rest is the message's DER, which reaches
// the system as base64 text, as a page sends it.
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
  fuzz::Token& t = fuzz::token();
  const unsigned char mode = data[0];
  const std::string cms = fuzz::base64(std::vector<unsigned char>(data + 1, data + size));
  try {
    switch (mode % 3) {
      case 0: {
        FB::VariantMap options;
        if (mode & 0x04) options["data"] = "hello";
        if (mode & 0x08) options["CA"] = FB::variant_list_of(t.certificate);
        else options["verifyCertificate"] = false;
        if (mode & 0x10) options["certificates"] = FB::variant_list_of(t.certificate);
        t.impl->verify(t.device, cms, options);
        break;
      }
      case 1:
        t.impl->cmsDecrypt(t.device, t.keyId, cms, FB::VariantMap());
        break;
      default: {
        FB::VariantMap options{{"CMS", cms}};
        if (mode & 0x04) options["detached"] = true;
        if (mode & 0x08) options["addSignTime"] = true;
        t.impl->sign(t.device, t.handle, (mode & 0x10) ? "hello" : "", 0, options);
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
