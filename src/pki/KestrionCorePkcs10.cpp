#include "core/Exception.h"
#include "core/Pkcs10Request.h"
#include "core/PrivateKey.h"
#include "pki/KestrionCore.h"

std::string KestrionCore::createPkcs10(unsigned long deviceId, const std::string& keyId,
                                       const DnList& subject, const StandardExtensions& extensions,
                                       const boost::optional<SubjectSignTool>& subjectSignTool,
                                       Pkcs11DeviceBase::HashAlgorithm hashAlgorithm,
                                       const CustomExtensionsMap& customExtensions,
                                       const CustomAttributesMap& customAttributes) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  if (!m_cryptoBase->useDevice(device)) BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
  m_cryptoBase->useHardwareHash(true);
  const std::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  if (subject.empty()) BOOST_THROW_EXCEPTION(BadParamsException("empty subject array"));
  // Names, object identifiers and extension texts go to OpenSSL as C strings;
  // values go with their lengths.
  for (const NameEntry& entry : subject) checkWholeText(entry.rdn, "Name attribute");
  typedef void (Pkcs10RequestBase::*AddExtension)(const std::vector<std::string>&, bool);
  const std::pair<const ExtensionTexts*, AddExtension> standard[] = {
      {&extensions.keyUsage, &Pkcs10RequestBase::addKeyUsage},
      {&extensions.extKeyUsage, &Pkcs10RequestBase::addExtKeyUsage},
      {&extensions.certificatePolicies, &Pkcs10RequestBase::addCertificatePolicies},
  };
  for (const auto& extension : standard)
    for (const std::string& text : extension.first->texts) checkWholeText(text, "Extension value");
  if (subjectSignTool) checkWholeText(subjectSignTool->second, "Sign tool");
  for (const auto& extension : customExtensions) checkWholeText(extension.first, "Extension OID");
  for (const auto& attribute : customAttributes) checkWholeText(attribute.first, "Attribute OID");

  const std::shared_ptr<Pkcs10RequestBase> request(m_cryptoBase->pkcs10());
  for (const NameEntry& entry : subject) request->addSubjectEntry(entry.rdn, entry.value);
  for (const auto& extension : standard) {
    if (!extension.first->texts.empty())
      ((*request).*extension.second)(extension.first->texts, extension.first->critical);
  }
  if (subjectSignTool) request->setSubjectSignTool(subjectSignTool->second, subjectSignTool->first);
  for (const auto& extension : customExtensions)
    request->addCustomExtension(extension.first, extension.second.first, extension.second.second);
  for (const auto& attribute : customAttributes)
    request->addCustomAttribute(attribute.first, attribute.second);

  const int digest = opensslHashAlgorithm(EVP_PKEY_id(key->getEvpPkey()), hashAlgorithm);
  request->sign(key, digest);
  return request->encode(Pkcs10RequestBase::PEM);
}
