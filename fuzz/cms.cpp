// CMS input from a page against the emulated token: verify, decrypt, and a
// signature added to an existing message. The first byte picks the
// operation and its options; the rest is the message's DER, which reaches
// the system as base64 text, as a page sends it. With 0x20 set the rest
// instead alters a message the token itself made (an envelope to its own
// certificate, or its signature), so the token's key gets to open and the
// engine to parse what the fuzzer changed: two bytes of offset, then bytes
// XORed in from there. With 0x40 set an envelope is opened with the token's
// RSA key (the token library's RSA method) and the altered one is made for it;
// with 0x40 set verify hashes on the token, which fails its C_DigestFinal with
// a device error: when the token got that far, the page must get the device's
// error (26, or 9 when the session is lost with it), not a verdict.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "core/Exception.h"
#include "impl/KestrionImpl.h"
#include "qxtoken_fixture.h"

namespace {

// Kept beside the token's state, so an altered message replays the same.
std::vector<unsigned char> tokenMessage(bool envelope, bool rsa = false) {
  fuzz::Token& t = fuzz::token();
  const std::string text = fuzz::kept(
      !envelope ? "cms-signature"
      : rsa     ? "cms-rsa-envelope"
                : "cms-envelope",
      [&] {
        return !envelope ? t.impl->sign(t.device, t.handle, "hello", 0, FB::VariantMap())
               : rsa     ? t.impl->cmsEncrypt(t.device, "", t.rsaCertificate, "hello",
                                              FB::VariantMap{{"cipherAlgorithm", 16}})
                     : t.impl->cmsEncrypt(t.device, "", t.certificate, "hello", FB::VariantMap());
      });
  return Base64::decode<std::vector<unsigned char>>(text);
}

std::vector<unsigned char> altered(std::vector<unsigned char> der, const unsigned char* data,
                                   std::size_t size) {
  if (size < 2 || der.empty()) return der;
  const std::size_t offset = static_cast<std::size_t>(data[0] << 8 | data[1]);
  for (std::size_t i = 2; i < size; ++i) der[(offset + i - 2) % der.size()] ^= data[i];
  return der;
}

const std::vector<unsigned char>& envelope() {
  static const std::vector<unsigned char> der = tokenMessage(true);
  return der;
}

const std::vector<unsigned char>& rsaEnvelope() {
  static const std::vector<unsigned char> der = tokenMessage(true, true);
  return der;
}

const std::vector<unsigned char>& signature() {
  static const std::vector<unsigned char> der = tokenMessage(false);
  return der;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  envelope();
  rsaEnvelope();
  signature();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::Token& t = fuzz::token();
  const unsigned char mode = data[0];
  const std::string cms = fuzz::base64(
      (mode & 0x20)
          ? altered((mode % 3 == 1) ? ((mode & 0x40) ? rsaEnvelope() : envelope()) : signature(),
                    data + 1, size - 1)
          : std::vector<unsigned char>(data + 1, data + size));
  // The token's own message, unaltered, must open, verify without other data
  // and take another signature in the same form.
  const bool tokenFails = mode % 3 == 0 && (mode & 0x40);
  const bool untouched = (mode & 0x20) && size < 3 && !(mode % 3 == 0 && (mode & 0x04)) &&
                         !(mode % 3 == 2 && (mode & 0x14)) && !tokenFails;
  try {
    switch (mode % 3) {
      case 0: {
        FB::VariantMap options;
        if (mode & 0x04) options["data"] = "hello";
        if (mode & 0x08)
          options["CA"] = FB::variant_list_of(t.certificate);
        else
          options["verifyCertificate"] = false;
        if (mode & 0x10) options["certificates"] = FB::variant_list_of(t.certificate);
        if (!tokenFails) {
          if (!t.impl->verify(t.device, cms, options) && untouched) std::abort();
          break;
        }
        options["useHardwareHash"] = true;
        t.slots->injectFault(qxemu::Fault("C_DigestFinal", CKR_DEVICE_ERROR));
        unsigned code = 0;
        try {
          t.impl->verify(t.device, cms, options);
        } catch (const Exception& e) {
          code = e.errorCode();
        } catch (const std::exception&) {
          code = 1;
        }
        const bool failed = t.slots->pendingFaults() == 0;
        t.slots->clearFaults();
        if (failed && code != 26 && code != 9) std::abort();
        break;
      }
      case 1:
        if (t.impl->cmsDecrypt(t.device, (mode & 0x40) ? t.rsaKeyId : t.keyId, cms,
                               FB::VariantMap()) != "hello" &&
            untouched)
          std::abort();
        break;
      default: {
        FB::VariantMap options{{"CMS", cms}};
        if (mode & 0x04) options["detached"] = true;
        if (mode & 0x08) options["addSignTime"] = true;
        t.impl->sign(t.device, t.handle, (mode & 0x10) ? "hello" : "", 0, options);
      }
    }
  } catch (const std::exception&) {
    if (untouched) std::abort();
  }
  return 0;
}
