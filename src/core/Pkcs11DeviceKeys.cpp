// Key pairs on the device: lookup, generation, deletion.
#include <cstring>
#include <map>
#include <set>

#include "core/Certificate.h"
#include "core/CryptoBase.h"
#include "core/Exception.h"
#include "core/Hex.h"
#include "core/Pkcs11Device.h"
#include "core/Pkcs11DeviceInternal.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"

using namespace Pkcs11DeviceInternal;

namespace {

// generateKeyPair writes these to attrs.keyType. Both 256-bit GOST algorithms use kKeyTypeGost and
// the 512-bit one uses kKeyTypeGost512; RSA sets no key type.
constexpr unsigned long kKeyTypeGost = 0x30;
constexpr unsigned long kKeyTypeGost512 = 0xD4321003;

// generateKeyPair points attrs.hashOid at these for the two 2012 algorithms, and the 2001
// algorithm sets none. Being at namespace scope, their bytes outlive the library call.
const Bytes gost3411_2012_256_cryptopro_der_oid = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                   0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes gost3411_2012_512_cryptopro_der_oid = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                   0x07, 0x01, 0x01, 0x02, 0x03};
// Kept with the others; no device operation uses it.
[[maybe_unused]] const Bytes gost3411_94_cryptopro_der_oid = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                                              0x02, 0x02, 0x1E, 0x01};

}  // namespace

// ---- keys ------------------------------------------------------------------------

std::vector<unsigned char> getOidByParams(const std::string& name,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
  // Looks up a paramset name in the given algorithm's table by exact, case-sensitive match and
  // returns a copy of its bytes. An algorithm without a table, RSA among them, throws
  // BadParamsException, as does a name missing from the table.
  typedef std::map<std::string, Bytes> OidMap;
  static const OidMap gost3410_2001_oids = {
      {"A", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
      {"B", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
      {"C", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
      {"XA", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}},
      {"XB", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}},
  };
  // The 2012 256-bit table is a copy of the 2001 one and takes the same five names.
  static const OidMap gost3410_2012_256_oids = gost3410_2001_oids;
  // Only A and B are here, so for example C with this algorithm throws.
  static const OidMap gost3410_2012_512_oids = {
      {"A", {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}},
      {"B", {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}},
  };
  const OidMap* map = nullptr;
  switch (algorithm) {
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001: map = &gost3410_2001_oids; break;
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
      map = &gost3410_2012_256_oids;
      break;
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
      map = &gost3410_2012_512_oids;
      break;
    default: BOOST_THROW_EXCEPTION(BadParamsException());
  }
  const auto found = map->find(name);
  if (found == map->end()) BOOST_THROW_EXCEPTION(BadParamsException());
  return found->second;
}

// Keys without an id are skipped. An empty marker matches every key; any other marker must equal
// the key's marker exactly. The set drops duplicate ids and sorts the hex strings, so keys that
// share one id give a single entry.
std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string& marker) {
  PKCS11_KEY* keys = nullptr;
  unsigned int count = 0;
  if (tokenLib()->enumerate_keys(m_slot->token, &keys, &count) != 0) throwOpenssl();
  std::set<std::string> ids;
  for (unsigned int i = 0; i < count; ++i) {
    const PKCS11_KEY& key = keys[i];
    if (key.id == nullptr || key.idLength == 0) continue;
    if (!marker.empty() && (key.marker == nullptr || marker != key.marker)) continue;
    ids.insert(toHex(key.id, key.id + key.idLength));
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

bool Pkcs11Device::isIdUnique(const std::vector<unsigned char>& id) {
  PKCS11_KEY* keys = nullptr;
  unsigned int count = 0;
  if (tokenLib()->enumerate_keys(m_slot->token, &keys, &count) != 0) throwOpenssl();
  // A key matches only with the same length and bytes. An empty id therefore matches any key with
  // a non-null, zero-length id, and with no keys every id is unique.
  for (unsigned int i = 0; i < count; ++i) {
    const PKCS11_KEY& key = keys[i];
    if (key.id != nullptr && key.idLength == id.size() &&
        (id.empty() || std::memcmp(key.id, id.data(), id.size()) == 0)) {
      return false;
    }
  }
  return true;
}

std::vector<unsigned char> Pkcs11Device::generateUniqueKeyId(std::size_t size) {
  // One random draw with no retry: a clash with an existing key throws rather than drawing again.
  Bytes id = getRandom(size);
  if (!isIdUnique(id)) {
    BOOST_THROW_EXCEPTION(InternalErrorException()
                          << tag_comment("Failed to generate random key ID"));
  }
  return id;
}

std::string Pkcs11Device::generateKeyPair(const boost::optional<std::string>& paramSet,
                                          const std::string& marker,
                                          const std::vector<unsigned char>& givenId,
                                          PublicKeyAlgorithm algorithm, int signatureSize,
                                          const KeyPairFlags& flags) {
  Bytes id = givenId;
  // An empty id gets 20 fresh random bytes; a given one must not be in use by any key yet.
  if (id.empty()) {
    id = generateUniqueKeyId(20);
  } else if (!isIdUnique(id)) {
    BOOST_THROW_EXCEPTION(KeyIdNotUniqueException());
  }

  int bits = 0;
  if (flags.needPin) bits |= PKCS11_KEYGEN_NEED_PIN;
  if (flags.needConfirm) bits |= PKCS11_KEYGEN_NEED_CONFIRM;
  // Journal may not be combined with either other flag: needPin with journal leaves bits nonzero
  // at this point, so the call throws.
  if (flags.journal) {
    if (bits != 0) BOOST_THROW_EXCEPTION(BadParamsException());
    bits |= PKCS11_KEYGEN_JOURNAL;
  }

  // Zeroed so the hash and paramset OID fields stay null unless they are set below.
  PKCS11_KEYGEN_ATTR attrs = {};
  attrs.id = id.data();
  attrs.idLength = id.size();
  attrs.label = nullptr;
  attrs.marker = marker.c_str();
  attrs.flags = bits;

  // Declared outside the if so that the bytes attrs.paramsetOid points at live until the library
  // call. A paramset given with RSA makes getOidByParams throw before any key is made.
  Bytes paramsetOid;
  if (paramSet) {
    paramsetOid = getOidByParams(*paramSet, algorithm);
    attrs.paramsetOid = paramsetOid.data();
    attrs.paramsetOidLength = paramsetOid.size();
  }

  // GOST sizes are fixed: 512 for the 2001 and 2012 256-bit algorithms and 1024 for the 512-bit
  // one. RSA passes signatureSize to the library as given.
  auto checkSize = [signatureSize](int wanted) {
    if (signatureSize != wanted) {
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong signature size"));
    }
  };
  int result = 0;
  switch (algorithm) {
    case PUBLIC_KEY_ALGORITHM_GOST3410_2001:
      checkSize(512);
      attrs.keyType = kKeyTypeGost;
      result = tokenLib()->generate_GOST_key(m_slot->token, &attrs);
      break;
    case PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
      checkSize(512);
      attrs.keyType = kKeyTypeGost;
      attrs.hashOid = gost3411_2012_256_cryptopro_der_oid.data();
      attrs.hashOidLength = gost3411_2012_256_cryptopro_der_oid.size();
      result = tokenLib()->generate_GOST_key(m_slot->token, &attrs);
      break;
    case PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
      checkSize(1024);
      attrs.keyType = kKeyTypeGost512;
      attrs.hashOid = gost3411_2012_512_cryptopro_der_oid.data();
      attrs.hashOidLength = gost3411_2012_512_cryptopro_der_oid.size();
      result = tokenLib()->generate_GOST_key(m_slot->token, &attrs);
      break;
    case PUBLIC_KEY_ALGORITHM_RSA:
      result = tokenLib()->generate_RSA_key(m_slot->token, static_cast<unsigned int>(signatureSize),
                                            &attrs);
      break;
    default: BOOST_THROW_EXCEPTION(BadParamsException());
  }
  // changeTaken counts a result of 1 as done, so the id is returned even when the token could not
  // be read again; a negative result throws with this reason.
  if (!changeTaken(result)) throwOpenssl("The token cannot generate this key pair");
  return toHex(id.begin(), id.end());
}

std::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string& keyId) {
  // The hex id is parsed to bytes and an empty result is rejected; a key the library cannot find
  // throws with its queued error.
  const Bytes id = fromHex<Bytes>(keyId);
  if (id.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  PKCS11_KEY* record =
      tokenLib()->find_key_by_id(m_slot->token, id.data(), static_cast<int>(id.size()));
  if (record == nullptr) throwOpenssl();
  return std::make_shared<PrivateKey>(m_crypto, record);
}

std::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::shared_ptr<CertificateBase>& cert) {
  const Bytes id = cert->getId();
  // A certificate without an id throws KeyNotFoundException instead; otherwise its id goes through
  // hex to the string overload.
  if (id.empty()) BOOST_THROW_EXCEPTION(KeyNotFoundException());
  return key(toHex(id.begin(), id.end()));
}

void Pkcs11Device::deleteKeyPair(const std::string& keyId) {
  // The key is looked up first, so an unknown id throws from key() before any deletion is tried.
  const std::shared_ptr<PrivateKeyBase> found = key(keyId);
  if (tokenLib()->delete_key(found->pkcs11Key()) != 0) throwOpenssl();
}
