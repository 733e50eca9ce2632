// The scriptable object a page talks to: properties, constants and methods.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "FB/BrowserHost.h"
#include "FB/JSAPIAuto.h"
#include "FB/JSObject.h"
#include "FB/variant.h"
#include "impl/ErrorCodesApi.h"
#include "impl/KestrionImpl.h"

class CryptoBase;
class Kestrion;

class KestrionApi : public FB::JSAPIAuto {
 public:
  typedef boost::optional<FB::JSObjectPtr> Callback;
  typedef std::vector<std::string> StringList;

  KestrionApi(const boost::shared_ptr<Kestrion>& plugin, const FB::BrowserHostPtr& host,
              CryptoBase* crypto);
  ~KestrionApi() override;

  bool get_valid() override;

  std::string version();
  boost::weak_ptr<ErrorCodesApi> errorCodes();

  bool RefuseTexts(const std::string& methodName, const FB::VariantList& args,
                   std::size_t textBytes, FB::variant& result) override;

  // The plug-in object, or script_error "The plugin is invalid" once it is gone.
  boost::shared_ptr<Kestrion> lockPlugin();

  // Texts, maps and values come by value: the framework moves a page's data into them
  // and a queued call moves it on into its task, so the data is not copied again.
  std::string authenticate(unsigned long id, std::string handle, std::string salt,
                           const Callback& ok, const Callback& err);
  void changePin(unsigned long id, boost::optional<std::string> firstPin,
                 boost::optional<std::string> newPin, FB::VariantMap options, const Callback& ok,
                 const Callback& err);
  std::string cmsDecrypt(unsigned long id, std::string keyId, std::string cms,
                         FB::VariantMap options, const Callback& ok, const Callback& err);
  std::string cmsEncrypt(unsigned long id, std::string reserved, FB::variant recipients,
                         std::string data, FB::VariantMap options, const Callback& ok,
                         const Callback& err);
  std::string createPkcs10(unsigned long id, std::string keyId, FB::VariantList subject,
                           FB::VariantMap extensions, FB::variant options, const Callback& ok,
                           const Callback& err);
  void deleteCertificate(unsigned long id, std::string handle, const Callback& ok,
                         const Callback& err);
  void deleteKeyPair(unsigned long id, std::string keyId, const Callback& ok, const Callback& err);
  std::string derive(unsigned long id, std::string keyId, std::string publicKey,
                     FB::VariantMap options, const Callback& ok, const Callback& err);
  std::string digest(unsigned long id, unsigned long hashType, std::string data,
                     FB::VariantMap options, const Callback& ok, const Callback& err);
  StringList enumerateCertificates(unsigned long id, unsigned long category, const Callback& ok,
                                   const Callback& err);
  StringList enumerateStoreCertificates(FB::VariantMap options, const Callback& ok,
                                        const Callback& err);
  FB::variant enumerateDevices(boost::optional<FB::variant> options, const Callback& ok,
                               const Callback& err);
  StringList enumerateKeys(unsigned long id, std::string marker, const Callback& ok,
                           const Callback& err);
  void formatToken(unsigned long id, FB::VariantMap options, const Callback& ok,
                   const Callback& err);
  std::string generateKeyPair(unsigned long id, boost::optional<std::string> paramSet,
                              std::string marker, FB::VariantMap options, const Callback& ok,
                              const Callback& err);
  std::string getCertificate(unsigned long id, std::string handle, const Callback& ok,
                             const Callback& err);
  std::string getStoreCertificate(std::string handle, FB::VariantMap options, const Callback& ok,
                                  const Callback& err);
  FB::variant getCertificateInfo(unsigned long id, std::string handle, unsigned long code,
                                 const Callback& ok, const Callback& err);
  FB::variant getDeviceInfo(unsigned long id, unsigned long code, const Callback& ok,
                            const Callback& err);
  std::string getDeviceLabel(unsigned long id, const Callback& ok, const Callback& err);
  std::string getDeviceModel(unsigned long id, const Callback& ok, const Callback& err);
  FB::variant getDeviceType(unsigned long id, const Callback& ok, const Callback& err);
  FB::variant getJournal(unsigned long id, std::string keyId, FB::VariantMap options,
                         const Callback& ok, const Callback& err);
  std::string getKeyByCertificate(unsigned long id, std::string handle, const Callback& ok,
                                  const Callback& err);
  std::string getKeyLabel(unsigned long id, std::string keyId, const Callback& ok,
                          const Callback& err);
  FB::variant getKeyInfo(unsigned long id, std::string keyId, unsigned long code,
                         const Callback& ok, const Callback& err);
  std::string getPublicKeyValue(unsigned long id, std::string keyId, FB::VariantMap options,
                                const Callback& ok, const Callback& err);
  std::string importCertificate(unsigned long id, std::string certificate, unsigned long category,
                                const Callback& ok, const Callback& err);
  void login(unsigned long id, std::string pin, const Callback& ok, const Callback& err);
  void logout(unsigned long id, const Callback& ok, const Callback& err);
  FB::VariantMap parseCertificate(unsigned long id, std::string handle, const Callback& ok,
                                  const Callback& err);
  FB::VariantMap parseCertificateFromString(std::string text, const Callback& ok,
                                            const Callback& err);
  std::string rawSign(unsigned long id, std::string keyId, std::string data, FB::VariantMap options,
                      const Callback& ok, const Callback& err);
  bool removePin(unsigned long id, const Callback& ok, const Callback& err);
  void savePin(unsigned long id, const Callback& ok, const Callback& err);
  void setKeyLabel(unsigned long id, std::string keyId, std::string label, const Callback& ok,
                   const Callback& err);
  std::string sign(unsigned long id, std::string handle, std::string data, unsigned long dataFormat,
                   FB::VariantMap options, const Callback& ok, const Callback& err);
  void unblockUserPin(unsigned long id, std::string adminPin, const Callback& ok,
                      const Callback& err);
  bool verify(unsigned long id, std::string cms, FB::VariantMap options, const Callback& ok,
              const Callback& err);

 private:
  // The script method's arguments go to the request operation f by reference, or move
  // into the queued task.
  template <class R, class F, class... A>
  R call(const Callback& ok, const Callback& err, F f, A&&... args);

  void registerConstants();
  void registerMethods();
  template <class R, class... A>
  void method(const char* name, R (KestrionApi::*f)(A...));

  // A method's argument count with both callbacks, and its result of a queued call.
  struct QueuedShape {
    std::size_t arity;
    FB::variant none;
  };
  std::map<std::string, QueuedShape> m_queuedShapes;

  boost::weak_ptr<Kestrion> m_plugin;
  FB::BrowserHostPtr m_host;
  KestrionImpl m_impl;
  boost::shared_ptr<ErrorCodesApi> m_errorCodes;
};
