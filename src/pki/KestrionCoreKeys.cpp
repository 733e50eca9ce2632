#include <openssl/obj_mac.h>

#include <set>

#include "core/Certificate.h"
#include "core/Exception.h"
#include "core/PrivateKey.h"
#include "pki/KestrionCore.h"

namespace {

typedef Pkcs11DeviceBase D;

D::PublicKeyAlgorithm getPublicKeyAlgorithmFromKey(const std::shared_ptr<PrivateKeyBase>& key) {
  if (!key) BOOST_THROW_EXCEPTION(BadParamsException());
  EVP_PKEY* pkey = key->getEvpPkey();
  switch (pkey != nullptr ? EVP_PKEY_id(pkey) : NID_undef) {
    case NID_rsaEncryption: return D::PUBLIC_KEY_ALGORITHM_RSA;
    case NID_id_GostR3410_2001: return D::PUBLIC_KEY_ALGORITHM_GOST3410_2001;
    case NID_id_GostR3410_2012_256: return D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256;
    case NID_id_GostR3410_2012_512: return D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512;
    default: BOOST_THROW_EXCEPTION(BadParamsException());
  }
}

}  // namespace

int opensslHashAlgorithm(int keyType, D::HashAlgorithm hash) {
  static const std::map<int, std::set<D::HashAlgorithm>> keyHashMap = {
      {NID_id_GostR3410_2001, {D::HASH_TYPE_GOST3411_94}},
      {NID_id_GostR3410_2012_256, {D::HASH_TYPE_GOST3411_12_256}},
      {NID_id_GostR3410_2012_512, {D::HASH_TYPE_GOST3411_12_512}},
      {NID_rsaEncryption,
       {D::HASH_TYPE_MD5, D::HASH_TYPE_SHA1, D::HASH_TYPE_SHA256, D::HASH_TYPE_SHA512}},
  };
  static const std::map<D::HashAlgorithm, int> digests = {
      {D::HASH_TYPE_GOST3411_94, NID_id_GostR3411_94},
      {D::HASH_TYPE_GOST3411_12_256, NID_id_GostR3411_2012_256},
      {D::HASH_TYPE_GOST3411_12_512, NID_id_GostR3411_2012_512},
      {D::HASH_TYPE_MD5, NID_md5},
      {D::HASH_TYPE_SHA1, NID_sha1},
      {D::HASH_TYPE_SHA256, NID_sha256},
      {D::HASH_TYPE_SHA512, NID_sha512},
  };
  const auto allowed = keyHashMap.find(keyType);
  if (allowed == keyHashMap.end()) BOOST_THROW_EXCEPTION(BadParamsException("Wrong key type"));
  if (allowed->second.count(hash) == 0)
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
  return digests.at(hash);
}

D::HashAlgorithm hashTypeFromInt(int value) {
  switch (value) {
    case D::HASH_TYPE_GOST3411_94:
    case D::HASH_TYPE_GOST3411_12_256:
    case D::HASH_TYPE_GOST3411_12_512:
    case D::HASH_TYPE_MD5:
    case D::HASH_TYPE_SHA1:
    case D::HASH_TYPE_SHA256:
    case D::HASH_TYPE_SHA512: return static_cast<D::HashAlgorithm>(value);
    default: BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
  }
}

D::CipherAlgorithm cipherAlgFromInt(int value) {
  switch (value) {
    case D::CIPHER_ALGORITHM_DES:
    case D::CIPHER_ALGORITHM_3DES:
    case D::CIPHER_ALGORITHM_AES128:
    case D::CIPHER_ALGORITHM_AES192:
    case D::CIPHER_ALGORITHM_AES256:
    case D::CIPHER_ALGORITHM_GOST28147: return static_cast<D::CipherAlgorithm>(value);
    default: BOOST_THROW_EXCEPTION(BadParamsException("Wrong cipher algorithm"));
  }
}

std::vector<std::string> KestrionCore::enumerateKeys(unsigned long deviceId,
                                                     const std::string& marker) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  // No stored marker holds a zero byte: it could match none.
  checkWholeText(marker, "Marker");
  return device->enumerateKeys(marker);
}

std::string KestrionCore::generateKeyPair(unsigned long deviceId,
                                          const boost::optional<std::string>& paramSet,
                                          const std::string& marker,
                                          const std::vector<unsigned char>& keyId,
                                          D::PublicKeyAlgorithm algorithm, int signatureSize,
                                          const D::KeyPairFlags& flags) {
  // Two stretches: another operation may run between them.
  const D::Mechanisms mechanisms =
      getDeviceInfo<D::TOKEN_INFO_SUPPORTED_MECHANISMS, D::Mechanisms>(deviceId);
  if ((algorithm & mechanisms.keyAlgorithms) == 0)
    BOOST_THROW_EXCEPTION(UnsupportedByTokenException());

  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  checkWholeText(marker, "Marker");
  return device->generateKeyPair(paramSet, marker, keyId, algorithm, signatureSize, flags);
}

std::string KestrionCore::getKeyLabel(unsigned long deviceId, const std::string& keyId) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  return device->key(keyId)->getLabel();
}

void KestrionCore::setKeyLabel(unsigned long deviceId, const std::string& keyId,
                               const std::string& label) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  checkWholeText(label, "Label");
  device->key(keyId)->setLabel(label);
}

template <>
D::PublicKeyAlgorithm KestrionCore::getKeyInfo<KestrionCore::KEY_INFO_ALGORITHM,
                                               D::PublicKeyAlgorithm>(unsigned long deviceId,
                                                                      const std::string& keyId) {
  if (keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  return getPublicKeyAlgorithmFromKey(device->key(keyId));
}

void KestrionCore::deleteKeyPair(unsigned long deviceId, const std::string& keyId) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  device->deleteKeyPair(keyId);
}

std::string KestrionCore::getKeyByCertificate(unsigned long deviceId, const std::string& certId) {
  if (certId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  return device->key(device->certificate(certId))->getId();
}
