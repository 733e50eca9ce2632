// What a page reads of the token's keys, certificates and device, by the
// handles, key ids and option codes it gives: getKeyByCertificate,
// getCertificateInfo, key labels (set, then read back), getKeyInfo and
// getDeviceInfo with the label, model and type reads. The id or handle is the
// token's own or the fuzzer's text. What is read must agree with the token: a
// certificate's key is its pair's, its serial number the one of the
// certificate the token holds (read by the stock side), a label set reads
// back as set, a key's algorithm is its kind, and the device information
// gives the type of the token's model and repeats the device's own reads,
// which give the token's label and model. With the token's own ids and handles and the codes the
// target checks, every read succeeds.
#include <cctype>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "FuzzSupport.h"
#include "StockSide.h"
#include "common/OpensslPtr.h"
#include "impl/KestrionImpl.h"
#include "testsupport/HexField.h"

namespace {

struct Pick {
  std::string id;
  // 0: GOST, 1: RSA, 2: the peer key, 3: GOST 2001, 4: GOST 2012 (512) (the
  // last three without a certificate on the token), -1: the fuzzer's
  int which;
};

Pick keyId(FuzzedDataProvider& in) {
  fuzz::Token& t = fuzz::token();
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return {t.keyId, 0};
    case 1: return {t.rsaKeyId, 1};
    case 2: return {t.peerKeyId, 2};
    case 3: return {t.gost2001KeyId, 3};
    case 4: return {t.gost512KeyId, 4};
    default: return {in.ConsumeRandomLengthString(80), -1};
  }
}

Pick handle(FuzzedDataProvider& in) {
  fuzz::Token& t = fuzz::token();
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: return {t.handle, 0};
    case 1: return {t.rsaHandle, 1};
    default: return {in.ConsumeRandomLengthString(80), -1};
  }
}

unsigned long code(FuzzedDataProvider& in, unsigned long below) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned long>(0, below)
                          : in.ConsumeIntegral<unsigned long>();
}

// The serial number of the token's GOST or RSA certificate as the token holds
// it, read by the stock side: upper-case hex byte pairs joined by ":".
std::string serialNumber(bool rsa) {
  static const auto read = [](const std::string& keyId) {
    const Openssl::X509Ptr certificate =
        fuzz::stock::tokenCertificate(*fuzz::token().emulated, keyId);
    const Openssl::BignumPtr number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr));
    std::vector<unsigned char> bytes(number ? BN_num_bytes(number.get()) : 0);
    if (!number || bytes.empty() || BN_bn2bin(number.get(), bytes.data()) <= 0) std::abort();
    std::string text = testsupport::colonHex(bytes.data(), bytes.size());
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  static const std::string gost = read(fuzz::token().keyId);
  static const std::string other = read(fuzz::token().rsaKeyId);
  return rsa ? other : gost;
}

// `must`: the reads asked for must succeed.
void run(FuzzedDataProvider& in, bool& must) {
  fuzz::Token& t = fuzz::token();
  KestrionImpl& impl = *t.impl;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: {
      const Pick certificate = handle(in);
      must = certificate.which != -1;
      const std::string key = impl.getKeyByCertificate(t.device, certificate.id);
      const std::string wanted = certificate.which == 0   ? t.keyId
                                 : certificate.which == 1 ? t.rsaKeyId
                                                          : key;
      if (key != wanted || (key != t.keyId && key != t.rsaKeyId)) std::abort();
      break;
    }
    case 1: {
      const Pick certificate = handle(in);
      const unsigned long option = code(in, 2);
      must = certificate.which != -1 && option == 0;
      const std::string serial =
          impl.getCertificateInfo(t.device, certificate.id, option).convert_cast<std::string>();
      const bool held = (certificate.which != 1 && serial == serialNumber(false)) ||
                        (certificate.which != 0 && serial == serialNumber(true));
      if (option != 0 || !held) std::abort();
      break;
    }
    case 2: {
      const Pick key = keyId(in);
      const std::string label = in.ConsumeRandomLengthString(80);
      if (!in.ConsumeBool()) {
        must = key.which != -1;
        impl.getKeyLabel(t.device, key.id);
        break;
      }
      impl.setKeyLabel(t.device, key.id, label);
      if (impl.getKeyLabel(t.device, key.id) != label) std::abort();
      break;
    }
    case 3: {
      const Pick key = keyId(in);
      const unsigned long option = code(in, 2);
      must = key.which != -1 && option == 1;
      const FB::variant algorithm = impl.getKeyInfo(t.device, key.id, option);
      // KEY_INFO_ALGORITHM; GOST R 34.10-2001 is 1, 2012 (256) 2, 2012 (512) 4, RSA 8.
      const unsigned long wanted = key.which == 1 ? 8 : key.which == 3 ? 1 : key.which == 4 ? 4 : 2;
      if (option != 1 || (key.which != -1 && algorithm.convert_cast<unsigned long>() != wanted))
        std::abort();
      break;
    }
    default: {
      const unsigned long device =
          in.ConsumeBool() ? t.device : in.ConsumeIntegral<unsigned long>();
      const unsigned long option = code(in, 15);
      must = device == t.device && (option <= 1 || option == 3 || option == 4);
      const FB::variant value = impl.getDeviceInfo(device, option);
      const std::string shown = fuzz::describe(value);
      // TOKEN_INFO_DEVICE_TYPE, _IS_LOGGED_IN, _LABEL, _MODEL.
      // TOKEN_TYPE_VELMORA_SORNA: the model the token's profile gives.
      if ((option == 0 && device == t.device && value.convert_cast<unsigned long>() != 1) ||
          (option == 1 && device == t.device && !value.convert_cast<bool>()) ||
          (option == 3 && value.convert_cast<std::string>() != impl.getDeviceLabel(device)) ||
          (option == 4 && value.convert_cast<std::string>() != impl.getDeviceModel(device)))
        std::abort();
      // The token's label and model differ: neither may be answered for the other.
      if (device == t.device &&
          (impl.getDeviceLabel(device) != t.label || impl.getDeviceModel(device) != t.model))
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::token();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  bool must = false;
  try {
    run(in, must);
  } catch (const std::exception&) {
    if (must) std::abort();
  }
  return 0;
}
