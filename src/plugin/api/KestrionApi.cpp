#include "api/KestrionApi.h"

#include <boost/make_shared.hpp>

#include "FB/MethodWrapper.h"
#include "api/Kestrion.h"
#include "api/KestrionFunctions.h"

namespace {

const char kVersion[] = "4.4.0.0";

struct Constant {
  const char* name;
  unsigned long value;
  bool isInt;
};

// Registration order is the page's documented order, not value order.
const Constant kConstants[] = {
    {"CERT_CATEGORY_UNSPEC", 0, true},
    {"CERT_CATEGORY_USER", 1, true},
    {"CERT_CATEGORY_CA", 2, true},
    {"CERT_CATEGORY_OTHER", 3, true},
    {"CERT_INFO_SERIAL_NUMBER", 0, true},
    {"CIPHER_ALGORITHM_DES", 1, false},
    {"CIPHER_ALGORITHM_3DES", 2, false},
    {"CIPHER_ALGORITHM_AES128", 4, false},
    {"CIPHER_ALGORITHM_AES192", 8, false},
    {"CIPHER_ALGORITHM_AES256", 16, false},
    {"CIPHER_ALGORITHM_GOST28147", 32, false},
    {"KEY_TYPE_COMMON", 0, false},
    {"KEY_TYPE_JOURNAL", 1, false},
    {"TOKEN_TYPE_VELMORA_SORNA", 1, false},
    {"TOKEN_TYPE_VELMORA_SORNA_SC", 4, false},
    {"TOKEN_TYPE_VELMORA_TREL", 2, false},
    {"TOKEN_TYPE_VELMORA_DAKEL_2", 3, false},
    {"TOKEN_TYPE_UNKNOWN", 0, false},
    {"INTERFACE_TYPE_USB", 1, false},
    {"INTERFACE_TYPE_BT", 2, false},
    {"INTERFACE_TYPE_UART", 4, false},
    {"INTERFACE_TYPE_ISO", 8, false},
    {"INTERFACE_TYPE_SD", 16, false},
    {"INTERFACE_TYPE_NFC", 32, false},
    {"TOKEN_INFO_MODEL", 4, false},
    {"TOKEN_INFO_READER", 6, false},
    {"TOKEN_INFO_LABEL", 3, false},
    {"TOKEN_INFO_DEVICE_TYPE", 0, false},
    {"TOKEN_INFO_SERIAL", 5, false},
    {"TOKEN_INFO_IS_PIN_CACHED", 2, false},
    {"TOKEN_INFO_IS_LOGGED_IN", 1, false},
    {"TOKEN_INFO_FORMATS", 7, false},
    {"TOKEN_INFO_ALGORITHMS", 10, false},
    {"TOKEN_INFO_SUPPORTED_MECHANISMS", 11, false},
    {"TOKEN_INFO_SPEED", 9, false},
    {"TOKEN_INFO_FEATURES", 8, false},
    {"TOKEN_INFO_PIN_RETRIES_LEFT", 12, false},
    {"TOKEN_INFO_PINS_INFO", 13, false},
    {"TOKEN_INFO_FKN_SUPPORTED", 14, false},
    {"BIO_TYPE_NOT_SUPPORTED", 0, false},
    {"BIO_TYPE_NOT_SPECIFIED", 1, false},
    {"SECURE_MESSAGING_OFF", 0, false},
    {"SECURE_MESSAGING_ON", 1, false},
    {"SECURE_MESSAGING_ENHANCED", 2, false},
    {"SECURE_MESSAGING_UNSUPPORTED", 3, false},
    {"SECURE_MESSAGING_NOT_SPECIFIED", 4, false},
    {"KEY_INFO_ALGORITHM", 1, true},
    {"DATA_FORMAT_BASE64", 1, true},
    {"DATA_FORMAT_PLAIN", 0, true},
    {"DATA_FORMAT_HASH", 2, true},
    {"HASH_TYPE_GOST3411_94", 1, false},
    {"HASH_TYPE_GOST3411_12_256", 2, false},
    {"HASH_TYPE_GOST3411_12_512", 4, false},
    {"HASH_TYPE_MD5", 8, false},
    {"HASH_TYPE_SHA1", 16, false},
    {"HASH_TYPE_SHA256", 32, false},
    {"HASH_TYPE_SHA512", 64, false},
    {"PUBLIC_KEY_ALGORITHM_GOST3410_2001", 1, false},
    {"PUBLIC_KEY_ALGORITHM_GOST3410_2012_256", 2, false},
    {"PUBLIC_KEY_ALGORITHM_GOST3410_2012_512", 4, false},
    {"PUBLIC_KEY_ALGORITHM_RSA", 8, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_512", 256, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_768", 512, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_1024", 1024, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_1280", 2048, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_1536", 4096, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_1792", 8192, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_2048", 16384, false},
    {"DEVICE_DATA_FORMAT_PLAIN", 1, false},
    {"DEVICE_DATA_FORMAT_RAW", 2, false},
    {"DEVICE_DATA_FORMAT_DAKEL2", 4, false},
    {"DEVICE_DATA_FORMAT_XML", 8, false},
    {"DEVICE_DATA_FORMAT_SAFETOUCH", 16, false},
    {"ENUMERATE_DEVICES_UNDEFINED", 0, false},
    {"ENUMERATE_DEVICES_LIST", 1, false},
    {"ENUMERATE_DEVICES_EVENTS", 2, false},
};

}  // namespace

KestrionApi::KestrionApi(const boost::shared_ptr<Kestrion>& plugin, const FB::BrowserHostPtr& host,
                         CryptoBase* crypto)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"),
      m_plugin(plugin),
      m_host(host),
      m_impl(crypto),
      m_errorCodes(boost::make_shared<ErrorCodesApi>(m_host)) {
  registerProperty("version", FB::make_property(this, &KestrionApi::version));
  registerProperty("errorCodes", FB::make_property(this, &KestrionApi::errorCodes));
  registerConstants();
  registerMethods();
}

KestrionApi::~KestrionApi() = default;

bool KestrionApi::get_valid() { return true; }

std::string KestrionApi::version() { return kVersion; }

boost::weak_ptr<ErrorCodesApi> KestrionApi::errorCodes() { return m_errorCodes; }

boost::shared_ptr<Kestrion> KestrionApi::lockPlugin() {
  boost::shared_ptr<Kestrion> plugin = m_plugin.lock();
  if (!plugin) throw FB::script_error("The plugin is invalid");
  return plugin;
}

void KestrionApi::registerConstants() {
  for (const Constant& c : kConstants) {
    if (c.isInt)
      registerAttribute(c.name, FB::variant(static_cast<int>(c.value)), true);
    else
      registerAttribute(c.name, FB::variant(c.value), true);
  }
}

void KestrionApi::registerMethods() {
  registerMethod("authenticate", FB::make_method(this, &KestrionApi::authenticate));
  registerMethod("changePin", FB::make_method(this, &KestrionApi::changePin));
  registerMethod("cmsDecrypt", FB::make_method(this, &KestrionApi::cmsDecrypt));
  registerMethod("cmsEncrypt", FB::make_method(this, &KestrionApi::cmsEncrypt));
  registerMethod("createPkcs10", FB::make_method(this, &KestrionApi::createPkcs10));
  registerMethod("deleteCertificate", FB::make_method(this, &KestrionApi::deleteCertificate));
  registerMethod("deleteKeyPair", FB::make_method(this, &KestrionApi::deleteKeyPair));
  registerMethod("derive", FB::make_method(this, &KestrionApi::derive));
  registerMethod("digest", FB::make_method(this, &KestrionApi::digest));
  registerMethod("enumerateCertificates", FB::make_method(this, &KestrionApi::enumerateCertificates));
  registerMethod("enumerateStoreCertificates", FB::make_method(this, &KestrionApi::enumerateStoreCertificates));
  registerMethod("enumerateDevices", FB::make_method(this, &KestrionApi::enumerateDevices));
  registerMethod("enumerateKeys", FB::make_method(this, &KestrionApi::enumerateKeys));
  registerMethod("formatToken", FB::make_method(this, &KestrionApi::formatToken));
  registerMethod("generateKeyPair", FB::make_method(this, &KestrionApi::generateKeyPair));
  registerMethod("getCertificate", FB::make_method(this, &KestrionApi::getCertificate));
  registerMethod("getStoreCertificate", FB::make_method(this, &KestrionApi::getStoreCertificate));
  registerMethod("getCertificateInfo", FB::make_method(this, &KestrionApi::getCertificateInfo));
  registerMethod("getDeviceInfo", FB::make_method(this, &KestrionApi::getDeviceInfo));
  registerMethod("getDeviceLabel", FB::make_method(this, &KestrionApi::getDeviceLabel));
  registerMethod("getDeviceModel", FB::make_method(this, &KestrionApi::getDeviceModel));
  registerMethod("getDeviceType", FB::make_method(this, &KestrionApi::getDeviceType));
  registerMethod("getJournal", FB::make_method(this, &KestrionApi::getJournal));
  registerMethod("getKeyByCertificate", FB::make_method(this, &KestrionApi::getKeyByCertificate));
  registerMethod("getKeyLabel", FB::make_method(this, &KestrionApi::getKeyLabel));
  registerMethod("getKeyInfo", FB::make_method(this, &KestrionApi::getKeyInfo));
  registerMethod("getPublicKeyValue", FB::make_method(this, &KestrionApi::getPublicKeyValue));
  registerMethod("importCertificate", FB::make_method(this, &KestrionApi::importCertificate));
  registerMethod("login", FB::make_method(this, &KestrionApi::login));
  registerMethod("logout", FB::make_method(this, &KestrionApi::logout));
  registerMethod("parseCertificate", FB::make_method(this, &KestrionApi::parseCertificate));
  registerMethod("parseCertificateFromString", FB::make_method(this, &KestrionApi::parseCertificateFromString));
  registerMethod("rawSign", FB::make_method(this, &KestrionApi::rawSign));
  registerMethod("removePin", FB::make_method(this, &KestrionApi::removePin));
  registerMethod("savePin", FB::make_method(this, &KestrionApi::savePin));
  registerMethod("setKeyLabel", FB::make_method(this, &KestrionApi::setKeyLabel));
  registerMethod("sign", FB::make_method(this, &KestrionApi::sign));
  registerMethod("unblockUserPin", FB::make_method(this, &KestrionApi::unblockUserPin));
  registerMethod("verify", FB::make_method(this, &KestrionApi::verify));
}

// The queued task owns the arguments and holds a plain pointer to m_impl: the plug-in
// drains its queue before this object is released.
template <class R, class F, class... A>
R KestrionApi::call(const Callback& ok, const Callback& err, F f, A&&... args) {
  return KestrionFunctions::scriptCall<R>([this] { return lockPlugin(); }, ok, err,
                                          KestrionFunctions::request<R>(&m_impl, f, std::forward<A>(args)...));
}

std::string KestrionApi::authenticate(unsigned long id, std::string handle, std::string salt,
                                      const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::authenticate, id, std::move(handle), std::move(salt));
}

void KestrionApi::changePin(unsigned long id, boost::optional<std::string> firstPin,
                            boost::optional<std::string> newPin, FB::VariantMap options,
                            const Callback& ok, const Callback& err) {
  call<void>(ok, err, &KestrionImpl::changePin, id, std::move(firstPin), std::move(newPin), std::move(options));
}

std::string KestrionApi::cmsDecrypt(unsigned long id, std::string keyId, std::string cms,
                                    FB::VariantMap options, const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::cmsDecrypt,
                           id, std::move(keyId), std::move(cms), std::move(options));
}

std::string KestrionApi::cmsEncrypt(unsigned long id, std::string reserved, FB::variant recipients,
                                    std::string data, FB::VariantMap options, const Callback& ok,
                                    const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::cmsEncrypt,
                           id, std::move(reserved), std::move(recipients), std::move(data), std::move(options));
}

std::string KestrionApi::createPkcs10(unsigned long id, std::string keyId, FB::VariantList subject,
                                      FB::VariantMap extensions, FB::variant options,
                                      const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::createPkcs10,
                           id, std::move(keyId), std::move(subject), std::move(extensions), std::move(options));
}

void KestrionApi::deleteCertificate(unsigned long id, std::string handle, const Callback& ok,
                                    const Callback& err) {
  call<void>(ok, err, &KestrionImpl::deleteCertificate, id, std::move(handle));
}

void KestrionApi::deleteKeyPair(unsigned long id, std::string keyId, const Callback& ok,
                                const Callback& err) {
  call<void>(ok, err, &KestrionImpl::deleteKeyPair, id, std::move(keyId));
}

std::string KestrionApi::derive(unsigned long id, std::string keyId, std::string publicKey,
                                FB::VariantMap options, const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::derive,
                           id, std::move(keyId), std::move(publicKey), std::move(options));
}

std::string KestrionApi::digest(unsigned long id, unsigned long hashType, std::string data,
                                FB::VariantMap options, const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::digest, id, hashType, std::move(data), std::move(options));
}

KestrionApi::StringList KestrionApi::enumerateCertificates(unsigned long id, unsigned long category,
                                                           const Callback& ok, const Callback& err) {
  return call<StringList>(ok, err, &KestrionImpl::enumerateCertificates, id, category);
}

KestrionApi::StringList KestrionApi::enumerateStoreCertificates(FB::VariantMap options, const Callback& ok,
                                                                const Callback& err) {
  return call<StringList>(ok, err, &KestrionImpl::enumerateStoreCertificates, std::move(options));
}

FB::variant KestrionApi::enumerateDevices(boost::optional<FB::variant> options, const Callback& ok,
                                          const Callback& err) {
  return KestrionFunctions::shiftedCall<FB::variant>(
      [this] { return lockPlugin(); }, options, ok, err,
      KestrionFunctions::request<FB::variant>(&m_impl, &KestrionImpl::enumerateDevices, std::move(options)));
}

KestrionApi::StringList KestrionApi::enumerateKeys(unsigned long id, std::string marker,
                                                   const Callback& ok, const Callback& err) {
  return call<StringList>(ok, err, &KestrionImpl::enumerateKeys, id, std::move(marker));
}

void KestrionApi::formatToken(unsigned long id, FB::VariantMap options, const Callback& ok,
                              const Callback& err) {
  call<void>(ok, err, &KestrionImpl::formatToken, id, std::move(options));
}

std::string KestrionApi::generateKeyPair(unsigned long id, boost::optional<std::string> paramSet,
                                         std::string marker, FB::VariantMap options,
                                         const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::generateKeyPair,
                           id, std::move(paramSet), std::move(marker), std::move(options));
}

std::string KestrionApi::getCertificate(unsigned long id, std::string handle, const Callback& ok,
                                        const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::getCertificate, id, std::move(handle));
}

std::string KestrionApi::getStoreCertificate(std::string handle, FB::VariantMap options,
                                             const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::getStoreCertificate, std::move(handle), std::move(options));
}

FB::variant KestrionApi::getCertificateInfo(unsigned long id, std::string handle, unsigned long code,
                                            const Callback& ok, const Callback& err) {
  return call<FB::variant>(ok, err, &KestrionImpl::getCertificateInfo, id, std::move(handle), code);
}

FB::variant KestrionApi::getDeviceInfo(unsigned long id, unsigned long code, const Callback& ok,
                                       const Callback& err) {
  return call<FB::variant>(ok, err, &KestrionImpl::getDeviceInfo, id, code);
}

std::string KestrionApi::getDeviceLabel(unsigned long id, const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::getDeviceLabel, id);
}

std::string KestrionApi::getDeviceModel(unsigned long id, const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::getDeviceModel, id);
}

FB::variant KestrionApi::getDeviceType(unsigned long id, const Callback& ok, const Callback& err) {
  return call<FB::variant>(ok, err, &KestrionImpl::getDeviceType, id);
}

FB::variant KestrionApi::getJournal(unsigned long id, std::string keyId, FB::VariantMap options,
                                    const Callback& ok, const Callback& err) {
  return call<FB::variant>(ok, err, &KestrionImpl::getJournal, id, std::move(keyId), std::move(options));
}

std::string KestrionApi::getKeyByCertificate(unsigned long id, std::string handle, const Callback& ok,
                                             const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::getKeyByCertificate, id, std::move(handle));
}

std::string KestrionApi::getKeyLabel(unsigned long id, std::string keyId, const Callback& ok,
                                     const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::getKeyLabel, id, std::move(keyId));
}

FB::variant KestrionApi::getKeyInfo(unsigned long id, std::string keyId, unsigned long code,
                                    const Callback& ok, const Callback& err) {
  return call<FB::variant>(ok, err, &KestrionImpl::getKeyInfo, id, std::move(keyId), code);
}

std::string KestrionApi::getPublicKeyValue(unsigned long id, std::string keyId,
                                           FB::VariantMap options, const Callback& ok,
                                           const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::getPublicKeyValue, id, std::move(keyId), std::move(options));
}

std::string KestrionApi::importCertificate(unsigned long id, std::string certificate,
                                           unsigned long category, const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::importCertificate, id, std::move(certificate), category);
}

void KestrionApi::login(unsigned long id, std::string pin, const Callback& ok, const Callback& err) {
  call<void>(ok, err, &KestrionImpl::login, id, std::move(pin));
}

void KestrionApi::logout(unsigned long id, const Callback& ok, const Callback& err) {
  call<void>(ok, err, &KestrionImpl::logout, id);
}

FB::VariantMap KestrionApi::parseCertificate(unsigned long id, std::string handle, const Callback& ok,
                                             const Callback& err) {
  return call<FB::VariantMap>(ok, err, &KestrionImpl::parseCertificate, id, std::move(handle));
}

FB::VariantMap KestrionApi::parseCertificateFromString(std::string text, const Callback& ok,
                                                       const Callback& err) {
  return call<FB::VariantMap>(ok, err, &KestrionImpl::parseCertificateFromString, std::move(text));
}

std::string KestrionApi::rawSign(unsigned long id, std::string keyId, std::string data,
                                 FB::VariantMap options, const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::rawSign,
                           id, std::move(keyId), std::move(data), std::move(options));
}

bool KestrionApi::removePin(unsigned long id, const Callback& ok, const Callback& err) {
  return call<bool>(ok, err, &KestrionImpl::removePin, id);
}

void KestrionApi::savePin(unsigned long id, const Callback& ok, const Callback& err) {
  call<void>(ok, err, &KestrionImpl::savePin, id);
}

void KestrionApi::setKeyLabel(unsigned long id, std::string keyId, std::string label,
                              const Callback& ok, const Callback& err) {
  call<void>(ok, err, &KestrionImpl::setKeyLabel, id, std::move(keyId), std::move(label));
}

std::string KestrionApi::sign(unsigned long id, std::string handle, std::string data,
                              unsigned long dataFormat, FB::VariantMap options, const Callback& ok,
                              const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::sign,
                           id, std::move(handle), std::move(data), dataFormat, std::move(options));
}

void KestrionApi::unblockUserPin(unsigned long id, std::string adminPin, const Callback& ok,
                                 const Callback& err) {
  call<void>(ok, err, &KestrionImpl::unblockUserPin, id, std::move(adminPin));
}

bool KestrionApi::verify(unsigned long id, std::string cms, FB::VariantMap options,
                         const Callback& ok, const Callback& err) {
  return call<bool>(ok, err, &KestrionImpl::verify, id, std::move(cms), std::move(options));
}
