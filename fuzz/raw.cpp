// The token's keys on page data without CMS: rawSign (hex data, hash
// options), derive (a public key as hex text, the UKM option) and
// authenticate (a salt), each with the GOST or the RSA key. For derive the
// public key is the fuzzer's text or the token's own key value with some of
// its digits changed.
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "impl/KestrionImpl.h"

namespace {

const std::string& ownPublicKey() {
  static const std::string value = [] {
    fuzz::Token& t = fuzz::token();
    return t.impl->getPublicKeyValue(t.device, t.keyId, FB::VariantMap());
  }();
  return value;
}

std::string publicKey(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return in.ConsumeRandomLengthString(300);
  std::string value = ownPublicKey();
  const std::size_t changes = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < changes && !value.empty(); ++i)
    value[in.ConsumeIntegralInRange<std::size_t>(0, value.size() - 1)] = in.ConsumeIntegral<char>();
  if (in.ConsumeBool()) value.resize(in.ConsumeIntegralInRange<std::size_t>(0, value.size()));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ownPublicKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::Token& t = fuzz::token();
  const int operation = in.ConsumeIntegralInRange<int>(0, 2);
  const bool rsa = in.ConsumeBool();
  try {
    switch (operation) {
      case 0: {
        const FB::VariantMap options = fuzz::pageMap(in);
        t.impl->rawSign(t.device, rsa ? t.rsaKeyId : t.keyId, in.ConsumeRemainingBytesAsString(), options);
        break;
      }
      case 1: {
        FB::VariantMap options;
        if (in.ConsumeBool()) options["ukm"] = in.ConsumeBool() ? "01:02:03:04:05:06:07:08" : in.ConsumeRandomLengthString(40);
        const std::string key = publicKey(in);
        t.impl->derive(t.device, rsa ? t.rsaKeyId : t.keyId, key, options);
        break;
      }
      default:
        t.impl->authenticate(t.device, rsa ? t.rsaHandle : t.handle, in.ConsumeRemainingBytesAsString());
    }
  } catch (const std::exception&) {
  }
  return 0;
}
