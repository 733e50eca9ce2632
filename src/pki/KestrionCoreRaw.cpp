// Operations on keys and hashes without CMS: digests on the device, raw
// signatures, VKO key agreement, public key values and the journal.
#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "core/Base64.h"
#include "core/Exception.h"
#include "core/Hex.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"
#include "pki/KestrionCore.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool isGost(int keyType) {
  return keyType == NID_id_GostR3410_2001 || keyType == NID_id_GostR3410_2012_256 ||
         keyType == NID_id_GostR3410_2012_512;
}

// The hash that goes with a GOST key; other keys are not permitted.
Pkcs11DeviceBase::HashAlgorithm gostHash(int keyType) {
  switch (keyType) {
    case NID_id_GostR3410_2001: return Pkcs11DeviceBase::HASH_TYPE_GOST3411_94;
    case NID_id_GostR3410_2012_256: return Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256;
    case NID_id_GostR3410_2012_512: return Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512;
    default: BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  }
}

// Signature and public key value length of a GOST key.
std::size_t gostValueSize(int keyType) { return keyType == NID_id_GostR3410_2012_512 ? 128 : 64; }

}  // namespace

std::string KestrionCore::digest(unsigned long deviceId, unsigned long hashAlgorithm,
                                 const std::string& data, const DigestOptions& options) {
  // A code beyond int must not wrap around onto a valid one.
  if (hashAlgorithm > static_cast<unsigned long>(INT_MAX)) {
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
  }
  const Pkcs11DeviceBase::HashAlgorithm hash = hashTypeFromInt(static_cast<int>(hashAlgorithm));
  if (data.empty() || (hash != Pkcs11DeviceBase::HASH_TYPE_GOST3411_94 &&
                       hash != Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256 &&
                       hash != Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512)) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  auto guard = lock();
  Pkcs11DeviceBase* device = deviceById(deviceId);
  // Plain data is hashed where it lies.
  const bool base64 = options.base64;
  const Bytes decoded = base64 ? Base64::decode<Bytes>(data) : Bytes();
  const unsigned char* bytes =
      base64 ? decoded.data() : reinterpret_cast<const unsigned char*>(data.data());
  const Bytes value =
      device->digest(bytes, base64 ? decoded.size() : data.size(), hash, options.useHardwareHash);
  return toHex(value.begin(), value.end());
}

std::string KestrionCore::rawSign(
    unsigned long deviceId, const std::string& keyId, const std::string& data,
    const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm,
    const RawSignOptions& options) {
  if (keyId.empty() || data.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  const std::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  const int keyType = EVP_PKEY_id(key->getEvpPkey());

  Pkcs11DeviceBase::HashAlgorithm hash;
  if (keyType == EVP_PKEY_RSA) {
    if (options.computeHash) {
      BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    }
    if (!hashAlgorithm) {
      BOOST_THROW_EXCEPTION(BadParamsException("Hash type must be specified"));
    }
    hash = *hashAlgorithm;
  } else if (isGost(keyType)) {
    hash = gostHash(keyType);
    if (hashAlgorithm && *hashAlgorithm != hash) {
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash type"));
    }
  } else {
    BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  }

  const Bytes value = options.computeHash
                          ? device->digest(reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), hash, options.useHardwareHash)
                          : fromHex<Bytes>(data);
  const Bytes signature = signHash(*key, value, hash);
  return toHex(signature.begin(), signature.end());
}

std::vector<unsigned char> KestrionCore::signHash(
    PrivateKeyBase& key, const std::vector<unsigned char>& hash,
    const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm) {
  const TokenLibWrapper* tokenLib = m_cryptoBase->tokenLib();
  const int keyType = EVP_PKEY_id(key.getEvpPkey());

  if (keyType == EVP_PKEY_RSA) {
    if (!hashAlgorithm) {
      BOOST_THROW_EXCEPTION(BadParamsException("Hash type must be specified"));
    }
    const int nid = opensslHashAlgorithm(keyType, *hashAlgorithm);
    // A hash of another length would give a signature no verifier accepts.
    const EVP_MD* md = EVP_get_digestbynid(nid);
    if (md == nullptr || hash.size() != static_cast<std::size_t>(EVP_MD_size(md))) {
      BOOST_THROW_EXCEPTION(DataLenRangeException());
    }
    const int size = tokenLib->get_key_size(key.pkcs11Key());
    if (size <= 0) {
      BOOST_THROW_EXCEPTION(OpensslException("The key's size cannot be read"));
    }
    Bytes signature(static_cast<std::size_t>(size));
    unsigned int length = static_cast<unsigned int>(size);
    if (PKCS11_sign(nid, hash.data(), static_cast<unsigned int>(hash.size()), signature.data(),
                    &length, key.pkcs11Key()) != 1) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    return signature;
  }

  const Pkcs11DeviceBase::HashAlgorithm keyHash = gostHash(keyType);
  Bytes signature(gostValueSize(keyType));
  if (signature.size() != 2 * hash.size()) {
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong data size"));
  }
  unsigned long length = signature.size();
  if (tokenLib->sign_GOST3410(hash.data(), hash.size(), signature.data(), &length, key.pkcs11Key(),
                              hashAlgorithm ? *hashAlgorithm : keyHash) != 0) {
    BOOST_THROW_EXCEPTION(OpensslException("The token cannot sign with this key"));
  }
  return signature;
}

std::string KestrionCore::derive(unsigned long deviceId, const std::string& keyId,
                                 const std::string& publicKey, const std::string& ukm) {
  if (keyId.empty() || publicKey.empty() || ukm.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  const std::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  if (!isGost(EVP_PKEY_id(key->getEvpPkey()))) {
    BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  }
  const Bytes value = derive(*key, fromHex<Bytes>(publicKey), fromHex<Bytes>(ukm));
  return toHex(value.begin(), value.end());
}

std::vector<unsigned char> KestrionCore::derive(PrivateKeyBase& key,
                                                const std::vector<unsigned char>& publicKey,
                                                const std::vector<unsigned char>& ukm) {
  if (ukm.size() != 8) {
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong ukm size"));
  }
  if (std::all_of(ukm.begin(), ukm.end(), [](unsigned char b) { return b == 0; })) {
    BOOST_THROW_EXCEPTION(BadParamsException("Bad ukm"));
  }
  const int keyType = EVP_PKEY_id(key.getEvpPkey());
  const Pkcs11DeviceBase::HashAlgorithm hash = gostHash(keyType);
  if (publicKey.size() != gostValueSize(keyType)) {
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong key size"));
  }
  Bytes value(32, 0);
  unsigned long length = value.size();
  if (m_cryptoBase->tokenLib()->VKO_GOST3410(publicKey.data(), publicKey.size(), ukm.data(),
                                             ukm.size(), value.data(), &length, key.pkcs11Key(),
                                             hash) != 0) {
    BOOST_THROW_EXCEPTION(OpensslException("The token cannot derive with this key"));
  }
  return value;
}

std::string KestrionCore::getPublicKeyValue(unsigned long deviceId, const std::string& keyId) {
  if (keyId.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  const std::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  const int keyType = EVP_PKEY_id(key->getEvpPkey());
  if (!isGost(keyType)) {
    BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  }
  Bytes value(gostValueSize(keyType));
  if (m_cryptoBase->tokenLib()->get_GOST_public_key_value(key->pkcs11Key(), value.data(),
                                                          value.size()) != 1) {
    BOOST_THROW_EXCEPTION(OpensslException("The key's public value cannot be read"));
  }
  return toHex(value.begin(), value.end());
}

Journal KestrionCore::journal(unsigned long deviceId, const std::string& keyId) {
  if (keyId.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  const std::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  const int keyType = EVP_PKEY_id(key->getEvpPkey());
  if (keyType == EVP_PKEY_RSA) {
    BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  }
  Journal result;
  result.journal = device->journal();
  if (result.journal.empty()) {
    return result;
  }
  const Pkcs11DeviceBase::HashAlgorithm hash = gostHash(keyType);
  const Bytes value = device->digest(result.journal.data(), result.journal.size(), hash, false);
  result.signature = signHash(*key, value, hash);
  return result;
}
