// Envelopes made for a page: cmsEncrypt with recipients (the token's GOST and
// RSA certificates, or certificate text from the fuzzer), a cipher and the
// base64 flag, over the data. An envelope made for a token certificate opens
// with that certificate's key to the data. The first byte picks recipients
// and options; the data comes last.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "impl/KestrionImpl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::token();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned char who = data[0];
  FuzzedDataProvider in(data + 1, size - 1);
  fuzz::Token& t = fuzz::token();
  FB::VariantList recipients;
  if (who & 0x01) recipients.push_back(t.certificate);
  if (who & 0x02) recipients.push_back(t.rsaCertificate);
  if (who & 0x04) recipients.push_back(in.ConsumeRandomLengthString(2048));
  FB::VariantMap options;
  static const int kCiphers[] = {1, 2, 4, 8, 16, 32, 0, 3, -1};
  if (who & 0x08)
    options["cipherAlgorithm"] = kCiphers[in.ConsumeIntegralInRange<std::size_t>(0, 8)];
  const bool base64 = who & 0x10;
  if (base64) options["base64"] = true;
  const FB::variant recipientValue =
      (who & 0x20) && recipients.size() == 1 ? recipients.front() : FB::variant(recipients);
  const std::string text = in.ConsumeRemainingBytesAsString();
  std::string envelope;
  try {
    envelope = t.impl->cmsEncrypt(t.device, "", recipientValue, text, options);
  } catch (const std::exception&) {
    return 0;
  }
  std::string expected = text;
  if (base64) {
    const std::vector<unsigned char> bytes = Base64::decode<std::vector<unsigned char>>(text);
    expected.assign(bytes.begin(), bytes.end());
  }
  for (const auto& key : {std::make_pair(0x01, &t.keyId), std::make_pair(0x02, &t.rsaKeyId)}) {
    if (!(who & key.first)) continue;
    std::string opened;
    try {
      opened = t.impl->cmsDecrypt(t.device, *key.second, envelope, FB::VariantMap());
    } catch (const std::exception&) {
      std::abort();
    }
    if (opened != expected) std::abort();
  }
  return 0;
}
