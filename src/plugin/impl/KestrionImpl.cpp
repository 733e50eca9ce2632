#include "impl/KestrionImpl.h"

#include <cstdint>

#include <boost/throw_exception.hpp>

#include "FB/JSObject.h"
#include "core/Exception.h"
#include "core/Hex.h"
#include "impl/DeviceInfoValues.h"
#include "impl/RequestOptions.h"

namespace {

typedef Pkcs11DeviceBase D;

FB::variant number(std::uint64_t value) { return FB::variant(value); }

FB::VariantList numbers(const std::vector<unsigned long>& values) {
  FB::VariantList out;
  out.reserve(values.size());
  for (const unsigned long value : values) out.push_back(number(value));
  return out;
}

FB::VariantList nameList(const DnList& entries) {
  FB::VariantList out;
  for (const NameEntry& entry : entries)
    out.push_back(FB::VariantMap{{"rdn", entry.rdn}, {"value", entry.value}});
  return out;
}

void putText(FB::VariantMap& map, const char* key, const std::string& text) {
  if (!text.empty()) map[key] = text;
}

// The page's system store; no other store is offered.
const int kStoreType = 2;

}  // namespace

KestrionImpl::KestrionImpl(CryptoBase* crypto) : KestrionCore(crypto) {}

FB::variant KestrionImpl::enumerateDevices(const boost::optional<FB::variant>& options) {
  if (RequestOptions::wantsDeviceEvents(options)) {
    const auto changes = KestrionCore::updateDevices();
    FB::VariantMap events;
    for (const char* key : {"connected", "disconnected"}) {
      const auto found = changes.find(key);
      events[key] = found == changes.end() ? FB::VariantList() : numbers(found->second);
    }
    return events;
  }
  return numbers(KestrionCore::enumerateDevices());
}

std::string KestrionImpl::getDeviceLabel(unsigned long deviceId) {
  return KestrionCore::getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(deviceId);
}

std::string KestrionImpl::getDeviceModel(unsigned long deviceId) {
  return KestrionCore::getDeviceInfo<D::TOKEN_INFO_MODEL, std::string>(deviceId);
}

FB::variant KestrionImpl::getDeviceType(unsigned long deviceId) {
  return number(KestrionCore::getDeviceInfo<D::TOKEN_INFO_DEVICE_TYPE, D::DeviceType>(deviceId));
}

FB::variant KestrionImpl::getDeviceInfo(unsigned long deviceId, unsigned long option) {
  switch (option) {
    case D::TOKEN_INFO_DEVICE_TYPE: return getDeviceType(deviceId);
    case D::TOKEN_INFO_IS_LOGGED_IN:
      return KestrionCore::getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(deviceId);
    case D::TOKEN_INFO_IS_PIN_CACHED:
      return KestrionCore::getDeviceInfo<D::TOKEN_INFO_PINS_INFO, D::Pins>(deviceId).isPinCached;
    case D::TOKEN_INFO_LABEL: return getDeviceLabel(deviceId);
    case D::TOKEN_INFO_MODEL: return getDeviceModel(deviceId);
    case D::TOKEN_INFO_SERIAL:
      return KestrionCore::getDeviceInfo<D::TOKEN_INFO_SERIAL, std::string>(deviceId);
    case D::TOKEN_INFO_READER:
      return KestrionCore::getDeviceInfo<D::TOKEN_INFO_READER, std::string>(deviceId);
    case D::TOKEN_INFO_FORMATS:
      return DeviceInfoValues::formats(
          KestrionCore::getDeviceInfo<D::TOKEN_INFO_FORMATS, unsigned long>(deviceId));
    case D::TOKEN_INFO_FEATURES:
      return DeviceInfoValues::features(
          KestrionCore::getDeviceInfo<D::TOKEN_INFO_FEATURES, D::Features>(deviceId));
    case D::TOKEN_INFO_SPEED:
      return number(KestrionCore::getDeviceInfo<D::TOKEN_INFO_SPEED, unsigned long>(deviceId));
    case D::TOKEN_INFO_ALGORITHMS:
      return DeviceInfoValues::algorithms(
          KestrionCore::getDeviceInfo<D::TOKEN_INFO_SUPPORTED_MECHANISMS, D::Mechanisms>(deviceId));
    case D::TOKEN_INFO_SUPPORTED_MECHANISMS:
      return DeviceInfoValues::supportedMechanisms(
          KestrionCore::getDeviceInfo<D::TOKEN_INFO_SUPPORTED_MECHANISMS, D::Mechanisms>(deviceId));
    case D::TOKEN_INFO_PIN_RETRIES_LEFT:
      return number(
          KestrionCore::getDeviceInfo<D::TOKEN_INFO_PINS_INFO, D::Pins>(deviceId).retriesLeft);
    case D::TOKEN_INFO_PINS_INFO:
      return DeviceInfoValues::pins(
          KestrionCore::getDeviceInfo<D::TOKEN_INFO_PINS_INFO, D::Pins>(deviceId));
    case D::TOKEN_INFO_FKN_SUPPORTED:
      return KestrionCore::getDeviceInfo<D::TOKEN_INFO_FKN_SUPPORTED, bool>(deviceId);
    default: BOOST_THROW_EXCEPTION(BadParamsException());
  }
}

void KestrionImpl::changePin(unsigned long deviceId, const boost::optional<std::string>& pin,
                             const boost::optional<std::string>& newPin,
                             const FB::VariantMap& options) {
  const bool useAdminPin = RequestOptions::useAdminPin(options);
  if (pin && newPin) {
    if (useAdminPin) {
      KestrionCore::initPin(deviceId, *pin, *newPin);
    } else {
      KestrionCore::changePin(deviceId, *pin, *newPin);
    }
  } else if (!pin && !newPin && !useAdminPin) {
    // The PIN-pad token takes both PINs on its own keypad.
    KestrionCore::changePin(deviceId);
  } else {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
}

void KestrionImpl::unblockUserPin(unsigned long deviceId, const std::string& adminPin) {
  KestrionCore::unblockUserPin(deviceId, adminPin);
}

void KestrionImpl::login(unsigned long deviceId, const std::string& pin) {
  KestrionCore::login(deviceId, pin);
}

void KestrionImpl::logout(unsigned long deviceId) { KestrionCore::logout(deviceId); }

void KestrionImpl::savePin(unsigned long deviceId) { KestrionCore::savePin(deviceId); }

bool KestrionImpl::removePin(unsigned long deviceId) { return KestrionCore::removePin(deviceId); }

void KestrionImpl::formatToken(unsigned long deviceId, const FB::VariantMap& options) {
  KestrionCore::formatToken(deviceId, RequestOptions::formatOptions(options));
}

FB::variant KestrionImpl::getJournal(unsigned long deviceId, const std::string& keyId,
                                     const FB::VariantMap& /*options*/) {
  const Journal result = KestrionCore::journal(deviceId, keyId);
  if (result.journal.empty()) return FB::JSObjectPtr();  // the page's null
  return FB::VariantMap{
      {"journal", toHex(result.journal.begin(), result.journal.end())},
      {"signature", toHex(result.signature.begin(), result.signature.end())},
  };
}

std::vector<std::string> KestrionImpl::enumerateKeys(unsigned long deviceId,
                                                     const std::string& marker) {
  return KestrionCore::enumerateKeys(deviceId, marker);
}

std::string KestrionImpl::generateKeyPair(unsigned long deviceId,
                                          boost::optional<std::string> paramSet,
                                          const std::string& marker,
                                          const FB::VariantMap& options) {
  const RequestOptions::KeyPair request = RequestOptions::keyPair(std::move(paramSet), options);
  return KestrionCore::generateKeyPair(deviceId, request.paramSet, marker, request.keyId,
                                       request.algorithm, request.signatureSize, request.flags);
}

std::string KestrionImpl::getKeyLabel(unsigned long deviceId, const std::string& keyId) {
  return KestrionCore::getKeyLabel(deviceId, keyId);
}

void KestrionImpl::setKeyLabel(unsigned long deviceId, const std::string& keyId,
                               const std::string& label) {
  KestrionCore::setKeyLabel(deviceId, keyId, label);
}

FB::variant KestrionImpl::getKeyInfo(unsigned long deviceId, const std::string& keyId,
                                     unsigned long option) {
  if (option != KEY_INFO_ALGORITHM) BOOST_THROW_EXCEPTION(BadParamsException());
  return number(
      KestrionCore::getKeyInfo<KEY_INFO_ALGORITHM, D::PublicKeyAlgorithm>(deviceId, keyId));
}

void KestrionImpl::deleteKeyPair(unsigned long deviceId, const std::string& keyId) {
  KestrionCore::deleteKeyPair(deviceId, keyId);
}

std::string KestrionImpl::createPkcs10(unsigned long deviceId, const std::string& keyId,
                                       const FB::VariantList& subject,
                                       const FB::VariantMap& extensions,
                                       const FB::variant& options) {
  const RequestOptions::Pkcs10 request = RequestOptions::pkcs10(subject, extensions, options);
  return KestrionCore::createPkcs10(deviceId, keyId, request.subject, request.extensions,
                                    request.signTool, request.hash, request.customExtensions,
                                    CustomAttributesMap());
}

std::string KestrionImpl::importCertificate(unsigned long deviceId, const std::string& certificate,
                                            unsigned long category) {
  return KestrionCore::importCertificate(deviceId, certificate, category);
}

std::vector<std::string> KestrionImpl::enumerateCertificates(unsigned long deviceId,
                                                             unsigned long category) {
  return KestrionCore::enumerateCertificates(deviceId, category);
}

std::vector<std::string> KestrionImpl::enumerateStoreCertificates(
    const FB::VariantMap& /*options*/) {
  return KestrionCore::enumerateStoreCertificates(kStoreType);
}

void KestrionImpl::deleteCertificate(unsigned long deviceId, const std::string& certId) {
  KestrionCore::deleteCertificate(deviceId, certId);
}

FB::VariantMap KestrionImpl::parseCertificate(unsigned long deviceId, const std::string& certId) {
  return fillCertFields(KestrionCore::parseCertificate(deviceId, certId));
}

FB::VariantMap KestrionImpl::parseCertificateFromString(const std::string& certificate) {
  return fillCertFields(KestrionCore::parseCertificateFromString(certificate));
}

std::string KestrionImpl::getKeyByCertificate(unsigned long deviceId, const std::string& certId) {
  return KestrionCore::getKeyByCertificate(deviceId, certId);
}

std::string KestrionImpl::getCertificate(unsigned long deviceId, const std::string& certId) {
  return KestrionCore::getCertificate(deviceId, certId);
}

std::string KestrionImpl::getStoreCertificate(const std::string& certId,
                                              const FB::VariantMap& /*options*/) {
  return KestrionCore::getStoreCertificate(certId, kStoreType);
}

FB::variant KestrionImpl::getCertificateInfo(unsigned long deviceId, const std::string& certId,
                                             unsigned long option) {
  if (option != CERT_INFO_SERIAL_NUMBER) BOOST_THROW_EXCEPTION(BadParamsException());
  return KestrionCore::getCertificateInfo<CERT_INFO_SERIAL_NUMBER, std::string>(deviceId, certId);
}

FB::VariantMap KestrionImpl::fillCertFields(const CertFields& fields) {
  FB::VariantMap map;
  FB::VariantMap extensions;
  const CertExtensions& found = fields.extensions;
  if (!found.certificatePolicies.empty())
    extensions["certificatePolicies"] = found.certificatePolicies;
  if (!found.extKeyUsage.empty()) extensions["extKeyUsage"] = found.extKeyUsage;
  if (found.keyUsage) extensions["keyUsage"] = *found.keyUsage;
  if (!found.subjectSignTool.empty()) extensions["subjectSignTool"] = found.subjectSignTool;
  if (!extensions.empty()) map["extensions"] = extensions;
  if (!fields.issuer.empty()) map["issuer"] = nameList(fields.issuer);
  putText(map, "serialNumber", fields.serialNumber);
  if (!fields.subject.empty()) map["subject"] = nameList(fields.subject);
  putText(map, "text", fields.text);
  putText(map, "validNotAfter", fields.validNotAfter);
  putText(map, "validNotBefore", fields.validNotBefore);
  return map;
}

std::string KestrionImpl::sign(unsigned long deviceId, const std::string& certId,
                               const std::string& data, unsigned long dataFormat,
                               const FB::VariantMap& options) {
  if (dataFormat > DATA_FORMAT_HASH) BOOST_THROW_EXCEPTION(BadParamsException());
  const RequestOptions::Sign request = RequestOptions::sign(options);
  // The page has no way to pass further certificates.
  return KestrionCore::sign(deviceId, certId, std::vector<std::string>(), data, request.cms,
                            request.hash, static_cast<DataFormat>(dataFormat), request.options);
}

bool KestrionImpl::verify(unsigned long deviceId, const std::string& cms,
                          const FB::VariantMap& options) {
  return verifyTaken(deviceId, cms, boost::none, options);
}

bool KestrionImpl::verifyTaken(unsigned long deviceId, const std::string& cms,
                               const boost::optional<std::string>& data,
                               const FB::VariantMap& options) {
  const RequestOptions::Verify request = RequestOptions::verify(options);
  return KestrionCore::verify(deviceId, cms, data ? *data : request.data, request.certificates,
                              request.caCertificates, request.crls, request.options);
}

std::string KestrionImpl::authenticate(unsigned long deviceId, const std::string& certId,
                                       const std::string& salt) {
  return KestrionCore::authenticate(deviceId, certId, salt);
}

std::string KestrionImpl::cmsDecrypt(unsigned long deviceId, const std::string& keyId,
                                     const std::string& cms, const FB::VariantMap& /*options*/) {
  return KestrionCore::cmsDecrypt(deviceId, keyId, cms);
}

std::string KestrionImpl::cmsEncrypt(unsigned long deviceId, const std::string& reserved,
                                     const FB::variant& recipients, const std::string& data,
                                     const FB::VariantMap& options) {
  const RequestOptions::Encrypt request = RequestOptions::encrypt(recipients, options);
  return KestrionCore::cmsEncrypt(deviceId, reserved, request.recipients, data, request.cipher,
                                  request.options);
}

std::string KestrionImpl::digest(unsigned long deviceId, unsigned long hashType,
                                 const std::string& data, const FB::VariantMap& options) {
  return KestrionCore::digest(deviceId, hashType, data, RequestOptions::digest(options));
}

std::string KestrionImpl::rawSign(unsigned long deviceId, const std::string& keyId,
                                  const std::string& data, const FB::VariantMap& options) {
  const RequestOptions::RawSign request = RequestOptions::rawSign(options);
  return KestrionCore::rawSign(deviceId, keyId, data, request.hash, request.options);
}

std::string KestrionImpl::derive(unsigned long deviceId, const std::string& keyId,
                                 const std::string& publicKey, const FB::VariantMap& options) {
  return KestrionCore::derive(deviceId, keyId, publicKey, RequestOptions::deriveUkm(options));
}

std::string KestrionImpl::getPublicKeyValue(unsigned long deviceId, const std::string& keyId,
                                            const FB::VariantMap& /*options*/) {
  return KestrionCore::getPublicKeyValue(deviceId, keyId);
}
