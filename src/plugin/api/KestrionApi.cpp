#include "api/KestrionApi.h"

#include <type_traits>

#include <boost/make_shared.hpp>

#include "FB/MethodWrapper.h"
#include "api/Kestrion.h"
#include "api/KestrionFunctions.h"
#include "core/Certificate.h"
#include "core/Pkcs11DeviceBase.h"
#include "pki/KestrionCore.h"

namespace {

const char kVersion[] = "4.4.0.0";

struct Constant {
  const char* name;
  unsigned long value;
  bool isInt;
};

using Device = Pkcs11DeviceBase;
using Core = KestrionCore;
using Cert = CertificateBase;

// A constant is its enumerator's name and value, so neither can be copied wrong.
#define CONSTANT(scope, enumerator) \
  { #enumerator, scope::enumerator, false }
#define INT_CONSTANT(scope, enumerator) \
  { #enumerator, scope::enumerator, true }

// Registration order is the page's documented order, not value order.
const Constant kConstants[] = {
    INT_CONSTANT(Cert, CERT_CATEGORY_UNSPEC),
    INT_CONSTANT(Cert, CERT_CATEGORY_USER),
    INT_CONSTANT(Cert, CERT_CATEGORY_CA),
    INT_CONSTANT(Cert, CERT_CATEGORY_OTHER),
    INT_CONSTANT(Core, CERT_INFO_SERIAL_NUMBER),
    CONSTANT(Device, CIPHER_ALGORITHM_DES),
    CONSTANT(Device, CIPHER_ALGORITHM_3DES),
    CONSTANT(Device, CIPHER_ALGORITHM_AES128),
    CONSTANT(Device, CIPHER_ALGORITHM_AES192),
    CONSTANT(Device, CIPHER_ALGORITHM_AES256),
    CONSTANT(Device, CIPHER_ALGORITHM_GOST28147),
    CONSTANT(Core, KEY_TYPE_COMMON),
    CONSTANT(Core, KEY_TYPE_JOURNAL),
    CONSTANT(Device, TOKEN_TYPE_VELMORA_SORNA),
    CONSTANT(Device, TOKEN_TYPE_VELMORA_SORNA_SC),
    CONSTANT(Device, TOKEN_TYPE_VELMORA_TREL),
    CONSTANT(Device, TOKEN_TYPE_VELMORA_DAKEL_2),
    CONSTANT(Device, TOKEN_TYPE_UNKNOWN),
    CONSTANT(Device, INTERFACE_TYPE_USB),
    CONSTANT(Device, INTERFACE_TYPE_BT),
    CONSTANT(Device, INTERFACE_TYPE_UART),
    CONSTANT(Device, INTERFACE_TYPE_ISO),
    CONSTANT(Device, INTERFACE_TYPE_SD),
    CONSTANT(Device, INTERFACE_TYPE_NFC),
    CONSTANT(Device, TOKEN_INFO_MODEL),
    CONSTANT(Device, TOKEN_INFO_READER),
    CONSTANT(Device, TOKEN_INFO_LABEL),
    CONSTANT(Device, TOKEN_INFO_DEVICE_TYPE),
    CONSTANT(Device, TOKEN_INFO_SERIAL),
    CONSTANT(Device, TOKEN_INFO_IS_PIN_CACHED),
    CONSTANT(Device, TOKEN_INFO_IS_LOGGED_IN),
    CONSTANT(Device, TOKEN_INFO_FORMATS),
    CONSTANT(Device, TOKEN_INFO_ALGORITHMS),
    CONSTANT(Device, TOKEN_INFO_SUPPORTED_MECHANISMS),
    CONSTANT(Device, TOKEN_INFO_SPEED),
    CONSTANT(Device, TOKEN_INFO_FEATURES),
    CONSTANT(Device, TOKEN_INFO_PIN_RETRIES_LEFT),
    CONSTANT(Device, TOKEN_INFO_PINS_INFO),
    CONSTANT(Device, TOKEN_INFO_FKN_SUPPORTED),
    CONSTANT(Device, BIO_TYPE_NOT_SUPPORTED),
    CONSTANT(Device, BIO_TYPE_NOT_SPECIFIED),
    CONSTANT(Device, SECURE_MESSAGING_OFF),
    CONSTANT(Device, SECURE_MESSAGING_ON),
    CONSTANT(Device, SECURE_MESSAGING_ENHANCED),
    CONSTANT(Device, SECURE_MESSAGING_UNSUPPORTED),
    CONSTANT(Device, SECURE_MESSAGING_NOT_SPECIFIED),
    INT_CONSTANT(Core, KEY_INFO_ALGORITHM),
    INT_CONSTANT(Core, DATA_FORMAT_BASE64),
    INT_CONSTANT(Core, DATA_FORMAT_PLAIN),
    INT_CONSTANT(Core, DATA_FORMAT_HASH),
    CONSTANT(Device, HASH_TYPE_GOST3411_94),
    CONSTANT(Device, HASH_TYPE_GOST3411_12_256),
    CONSTANT(Device, HASH_TYPE_GOST3411_12_512),
    CONSTANT(Device, HASH_TYPE_MD5),
    CONSTANT(Device, HASH_TYPE_SHA1),
    CONSTANT(Device, HASH_TYPE_SHA256),
    CONSTANT(Device, HASH_TYPE_SHA512),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_GOST3410_2001),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_GOST3410_2012_256),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_GOST3410_2012_512),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_RSA),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_RSA_512),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_RSA_768),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_RSA_1024),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_RSA_1280),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_RSA_1536),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_RSA_1792),
    CONSTANT(Device, PUBLIC_KEY_ALGORITHM_RSA_2048),
    CONSTANT(Device, DEVICE_DATA_FORMAT_PLAIN),
    CONSTANT(Device, DEVICE_DATA_FORMAT_RAW),
    CONSTANT(Device, DEVICE_DATA_FORMAT_DAKEL2),
    CONSTANT(Device, DEVICE_DATA_FORMAT_XML),
    CONSTANT(Device, DEVICE_DATA_FORMAT_SAFETOUCH),
    CONSTANT(Core, ENUMERATE_DEVICES_UNDEFINED),
    CONSTANT(Core, ENUMERATE_DEVICES_LIST),
    CONSTANT(Core, ENUMERATE_DEVICES_EVENTS),
};

#undef CONSTANT
#undef INT_CONSTANT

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

// A method as the framework calls it, and what a queued call of it returns at once.
template <class R, class... A>
void KestrionApi::method(const char* name, R (KestrionApi::*f)(A...)) {
  registerMethod(name, FB::make_method(this, f));
  FB::variant none;
  if constexpr (!std::is_void<R>::value) none = FB::variant(R());
  m_queuedShapes[name] = QueuedShape{sizeof...(A), std::move(none)};
}

// A queued call past the bound on queued data is refused here, before the browser copies
// its texts: the script method would refuse it the same way once they were copied.
bool KestrionApi::RefuseTexts(const std::string& methodName, const FB::VariantList& args,
                              std::size_t textBytes, FB::variant& result) {
  const auto shape = m_queuedShapes.find(methodName);
  if (shape == m_queuedShapes.end() || args.size() != shape->second.arity) return false;
  const auto pageObject = [](const FB::variant& v) {
    return v.get_type() == FB::variant::Type::Object ? v.getObject() : FB::JSObjectPtr();
  };
  const FB::JSObjectPtr ok = pageObject(args[args.size() - 2]), err = pageObject(args.back());
  if (!ok || !err) return false;
  const std::string why = QueuedData::refusal(textBytes);
  if (why.empty()) return false;
  try {
    lockPlugin();
  } catch (const std::exception&) {
    return false;  // the call itself tells the page
  }
  err->InvokeAsync("", KestrionFunctions::detail::errorArgs(1, why.c_str()));
  result = shape->second.none;
  return true;
}

void KestrionApi::registerMethods() {
  method("authenticate", &KestrionApi::authenticate);
  method("changePin", &KestrionApi::changePin);
  method("cmsDecrypt", &KestrionApi::cmsDecrypt);
  method("cmsEncrypt", &KestrionApi::cmsEncrypt);
  method("createPkcs10", &KestrionApi::createPkcs10);
  method("deleteCertificate", &KestrionApi::deleteCertificate);
  method("deleteKeyPair", &KestrionApi::deleteKeyPair);
  method("derive", &KestrionApi::derive);
  method("digest", &KestrionApi::digest);
  method("enumerateCertificates", &KestrionApi::enumerateCertificates);
  method("enumerateStoreCertificates", &KestrionApi::enumerateStoreCertificates);
  method("enumerateDevices", &KestrionApi::enumerateDevices);
  method("enumerateKeys", &KestrionApi::enumerateKeys);
  method("formatToken", &KestrionApi::formatToken);
  method("generateKeyPair", &KestrionApi::generateKeyPair);
  method("getCertificate", &KestrionApi::getCertificate);
  method("getStoreCertificate", &KestrionApi::getStoreCertificate);
  method("getCertificateInfo", &KestrionApi::getCertificateInfo);
  method("getDeviceInfo", &KestrionApi::getDeviceInfo);
  method("getDeviceLabel", &KestrionApi::getDeviceLabel);
  method("getDeviceModel", &KestrionApi::getDeviceModel);
  method("getDeviceType", &KestrionApi::getDeviceType);
  method("getJournal", &KestrionApi::getJournal);
  method("getKeyByCertificate", &KestrionApi::getKeyByCertificate);
  method("getKeyLabel", &KestrionApi::getKeyLabel);
  method("getKeyInfo", &KestrionApi::getKeyInfo);
  method("getPublicKeyValue", &KestrionApi::getPublicKeyValue);
  method("importCertificate", &KestrionApi::importCertificate);
  method("login", &KestrionApi::login);
  method("logout", &KestrionApi::logout);
  method("parseCertificate", &KestrionApi::parseCertificate);
  method("parseCertificateFromString", &KestrionApi::parseCertificateFromString);
  method("rawSign", &KestrionApi::rawSign);
  method("removePin", &KestrionApi::removePin);
  method("savePin", &KestrionApi::savePin);
  method("setKeyLabel", &KestrionApi::setKeyLabel);
  method("sign", &KestrionApi::sign);
  method("unblockUserPin", &KestrionApi::unblockUserPin);
  method("verify", &KestrionApi::verify);
}

// The queued task owns the arguments and holds a plain pointer to m_impl: the plug-in
// drains its queue before this object is released.
template <class R, class F, class... A>
R KestrionApi::call(const Callback& ok, const Callback& err, F f, A&&... args) {
  return KestrionFunctions::scriptCall<R>(
      [this] { return lockPlugin(); }, ok, err,
      KestrionFunctions::request<R>(&m_impl, f, std::forward<A>(args)...));
}

std::string KestrionApi::authenticate(unsigned long id, std::string handle, std::string salt,
                                      const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::authenticate, id, std::move(handle),
                           std::move(salt));
}

void KestrionApi::changePin(unsigned long id, boost::optional<std::string> firstPin,
                            boost::optional<std::string> newPin, FB::VariantMap options,
                            const Callback& ok, const Callback& err) {
  call<void>(ok, err, &KestrionImpl::changePin, id, std::move(firstPin), std::move(newPin),
             std::move(options));
}

std::string KestrionApi::cmsDecrypt(unsigned long id, std::string keyId, std::string cms,
                                    FB::VariantMap options, const Callback& ok,
                                    const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::cmsDecrypt, id, std::move(keyId), std::move(cms),
                           std::move(options));
}

std::string KestrionApi::cmsEncrypt(unsigned long id, std::string reserved, FB::variant recipients,
                                    std::string data, FB::VariantMap options, const Callback& ok,
                                    const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::cmsEncrypt, id, std::move(reserved),
                           std::move(recipients), std::move(data), std::move(options));
}

std::string KestrionApi::createPkcs10(unsigned long id, std::string keyId, FB::VariantList subject,
                                      FB::VariantMap extensions, FB::variant options,
                                      const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::createPkcs10, id, std::move(keyId),
                           std::move(subject), std::move(extensions), std::move(options));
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
  return call<std::string>(ok, err, &KestrionImpl::derive, id, std::move(keyId),
                           std::move(publicKey), std::move(options));
}

std::string KestrionApi::digest(unsigned long id, unsigned long hashType, std::string data,
                                FB::VariantMap options, const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::digest, id, hashType, std::move(data),
                           std::move(options));
}

KestrionApi::StringList KestrionApi::enumerateCertificates(unsigned long id, unsigned long category,
                                                           const Callback& ok,
                                                           const Callback& err) {
  return call<StringList>(ok, err, &KestrionImpl::enumerateCertificates, id, category);
}

KestrionApi::StringList KestrionApi::enumerateStoreCertificates(FB::VariantMap options,
                                                                const Callback& ok,
                                                                const Callback& err) {
  return call<StringList>(ok, err, &KestrionImpl::enumerateStoreCertificates, std::move(options));
}

FB::variant KestrionApi::enumerateDevices(boost::optional<FB::variant> options, const Callback& ok,
                                          const Callback& err) {
  return KestrionFunctions::shiftedCall<FB::variant>(
      [this] { return lockPlugin(); }, options, ok, err,
      KestrionFunctions::request<FB::variant>(&m_impl, &KestrionImpl::enumerateDevices,
                                              std::move(options)));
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
  return call<std::string>(ok, err, &KestrionImpl::generateKeyPair, id, std::move(paramSet),
                           std::move(marker), std::move(options));
}

std::string KestrionApi::getCertificate(unsigned long id, std::string handle, const Callback& ok,
                                        const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::getCertificate, id, std::move(handle));
}

std::string KestrionApi::getStoreCertificate(std::string handle, FB::VariantMap options,
                                             const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::getStoreCertificate, std::move(handle),
                           std::move(options));
}

FB::variant KestrionApi::getCertificateInfo(unsigned long id, std::string handle,
                                            unsigned long code, const Callback& ok,
                                            const Callback& err) {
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
  return call<FB::variant>(ok, err, &KestrionImpl::getJournal, id, std::move(keyId),
                           std::move(options));
}

std::string KestrionApi::getKeyByCertificate(unsigned long id, std::string handle,
                                             const Callback& ok, const Callback& err) {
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
  return call<std::string>(ok, err, &KestrionImpl::getPublicKeyValue, id, std::move(keyId),
                           std::move(options));
}

std::string KestrionApi::importCertificate(unsigned long id, std::string certificate,
                                           unsigned long category, const Callback& ok,
                                           const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::importCertificate, id, std::move(certificate),
                           category);
}

void KestrionApi::login(unsigned long id, std::string pin, const Callback& ok,
                        const Callback& err) {
  call<void>(ok, err, &KestrionImpl::login, id, std::move(pin));
}

void KestrionApi::logout(unsigned long id, const Callback& ok, const Callback& err) {
  call<void>(ok, err, &KestrionImpl::logout, id);
}

FB::VariantMap KestrionApi::parseCertificate(unsigned long id, std::string handle,
                                             const Callback& ok, const Callback& err) {
  return call<FB::VariantMap>(ok, err, &KestrionImpl::parseCertificate, id, std::move(handle));
}

FB::VariantMap KestrionApi::parseCertificateFromString(std::string text, const Callback& ok,
                                                       const Callback& err) {
  return call<FB::VariantMap>(ok, err, &KestrionImpl::parseCertificateFromString, std::move(text));
}

std::string KestrionApi::rawSign(unsigned long id, std::string keyId, std::string data,
                                 FB::VariantMap options, const Callback& ok, const Callback& err) {
  return call<std::string>(ok, err, &KestrionImpl::rawSign, id, std::move(keyId), std::move(data),
                           std::move(options));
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
  return call<std::string>(ok, err, &KestrionImpl::sign, id, std::move(handle), std::move(data),
                           dataFormat, std::move(options));
}

void KestrionApi::unblockUserPin(unsigned long id, std::string adminPin, const Callback& ok,
                                 const Callback& err) {
  call<void>(ok, err, &KestrionImpl::unblockUserPin, id, std::move(adminPin));
}

bool KestrionApi::verify(unsigned long id, std::string cms, FB::VariantMap options,
                         const Callback& ok, const Callback& err) {
  // The signed data (as large as the page's text) moves on rather than being copied out
  // of the options; any other kind of value stays for the options' own reading.
  boost::optional<std::string> data;
  const auto found = options.find("data");
  std::string text;
  if (found != options.end() && found->second.takeString(text)) {
    data = std::move(text);
    options.erase(found);
  }
  return call<bool>(ok, err, &KestrionImpl::verifyTaken, id, std::move(cms), std::move(data),
                    std::move(options));
}
