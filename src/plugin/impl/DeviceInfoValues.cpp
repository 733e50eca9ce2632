#include "impl/DeviceInfoValues.h"

#include <cstdint>
#include <vector>

namespace DeviceInfoValues {

namespace {

FB::variant number(unsigned long value) { return FB::variant(static_cast<std::uint64_t>(value)); }

template <typename T>
FB::VariantList bitsIn(unsigned long set, const std::vector<T>& order) {
  FB::VariantList out;
  for (const T value : order) {
    if (set & value) out.push_back(number(value));
  }
  return out;
}

const std::vector<unsigned long> kFormatOrder = {
    Pkcs11DeviceBase::DEVICE_DATA_FORMAT_PLAIN, Pkcs11DeviceBase::DEVICE_DATA_FORMAT_RAW,
    Pkcs11DeviceBase::DEVICE_DATA_FORMAT_DAKEL2, Pkcs11DeviceBase::DEVICE_DATA_FORMAT_XML,
    Pkcs11DeviceBase::DEVICE_DATA_FORMAT_SAFETOUCH};

// RSA is named here by its base value only, never by its size bits.
const std::vector<Pkcs11DeviceBase::PublicKeyAlgorithm> kBaseKeyAlgorithms = {
    Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001,
    Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
    Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512,
    Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA};

// Everything supported is software; the hardware list is the part of it the
// token does itself.
template <typename T>
FB::VariantMap supersetSplit(unsigned long all, unsigned long hardware,
                             const std::vector<T>& order) {
  return {{"hardware", bitsIn(all & hardware, order)}, {"software", bitsIn(all, order)}};
}

}  // namespace

FB::VariantList formats(unsigned long formatSet) { return bitsIn(formatSet, kFormatOrder); }

FB::VariantMap features(const Pkcs11DeviceBase::Features& f) {
  return {
      {"bio", number(f.bio)},
      {"confirmation", f.confirmation},
      {"customPin", f.customPin},
      {"externalAuth", f.externalAuth},
      {"flashDrive", f.flashDrive},
      {"interfaces", bitsIn(f.interfaces, Pkcs11DeviceBase::interfaceArray)},
      {"journal", f.journal},
      {"pin2", f.pin2},
      {"rtc", f.rtc},
      {"sm", f.sm},
      {"smType", number(f.smType)},
      {"visualization", f.visualization},
  };
}

FB::VariantList algorithms(const Pkcs11DeviceBase::Mechanisms& m) {
  return bitsIn(m.keyAlgorithms, kBaseKeyAlgorithms);
}

FB::VariantMap supportedMechanisms(const Pkcs11DeviceBase::Mechanisms& m) {
  // A key algorithm the token does in hardware is listed under "hardware" only.
  const FB::VariantMap sign = {
      {"hardware", bitsIn(m.keyAlgorithms & m.hwKeyAlgorithms, Pkcs11DeviceBase::publicKeyArray)},
      {"software", bitsIn(m.keyAlgorithms & ~m.hwKeyAlgorithms, Pkcs11DeviceBase::publicKeyArray)}};
  return {
      {"cipher", supersetSplit(m.ciphers, m.hwCiphers, Pkcs11DeviceBase::cipherArray)},
      {"hash", supersetSplit(m.hashes, m.hwHashes, Pkcs11DeviceBase::hashArray)},
      {"sign", sign},
  };
}

FB::VariantMap pins(const Pkcs11DeviceBase::Pins& p) {
  return {
      {"canAdminChangeUserPin", p.canAdminChangeUserPin},
      {"canUserChangeUserPin", p.canUserChangeUserPin},
      {"isAdminPinDefault", p.isAdminPinDefault},
      {"isPinCached", p.isPinCached},
      {"isPinDefault", p.isPinDefault},
      {"retriesLeft", number(p.retriesLeft)},
  };
}

}  // namespace DeviceInfoValues
