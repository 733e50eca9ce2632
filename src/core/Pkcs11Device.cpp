/*
 * Builds the device object for one token slot and answers identity questions by reading the slot's
 * token record. The constructor first asks the PIN cache file for the token's entry through
 * startCached, and only when the file holds none does it take over the previous device's kept PIN
 * and mark. The destructor ends a user login unless that login belongs to the cache. The static
 * arrays fix the order in which bit sets are reported as lists.
 */
#include "core/Pkcs11Device.h"

#include <stdexcept>

#include <openssl/err.h>

#include "core/CryptoBase.h"
#include "core/TokenLibWrapper.h"

// Construction and identity. The device's other topics are in
// Pkcs11DevicePins.cpp (login, PIN and cache state), Pkcs11DeviceInfo.cpp,
// Pkcs11DeviceKeys.cpp and Pkcs11DeviceCertificates.cpp.

namespace {

// Absent strings in the library's slot and token records read as empty rather than null.
std::string text(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

// The plain RSA bit (8) is not in this array, so only the sized RSA bits appear here.
const std::vector<Pkcs11DeviceBase::PublicKeyAlgorithm> Pkcs11DeviceBase::publicKeyArray = {
    PUBLIC_KEY_ALGORITHM_GOST3410_2001,     PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
    PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, PUBLIC_KEY_ALGORITHM_RSA_512,
    PUBLIC_KEY_ALGORITHM_RSA_768,           PUBLIC_KEY_ALGORITHM_RSA_1024,
    PUBLIC_KEY_ALGORITHM_RSA_1280,          PUBLIC_KEY_ALGORITHM_RSA_1536,
    PUBLIC_KEY_ALGORITHM_RSA_1792,          PUBLIC_KEY_ALGORITHM_RSA_2048};
const std::vector<Pkcs11DeviceBase::HashAlgorithm> Pkcs11DeviceBase::hashArray = {
    HASH_TYPE_GOST3411_94, HASH_TYPE_GOST3411_12_256, HASH_TYPE_GOST3411_12_512, HASH_TYPE_MD5,
    HASH_TYPE_SHA1,        HASH_TYPE_SHA256,          HASH_TYPE_SHA512};
const std::vector<Pkcs11DeviceBase::CipherAlgorithm> Pkcs11DeviceBase::cipherArray = {
    CIPHER_ALGORITHM_DES,    CIPHER_ALGORITHM_3DES,   CIPHER_ALGORITHM_AES128,
    CIPHER_ALGORITHM_AES192, CIPHER_ALGORITHM_AES256, CIPHER_ALGORITHM_GOST28147};
const std::vector<Pkcs11DeviceBase::Interface> Pkcs11DeviceBase::interfaceArray = {
    INTERFACE_TYPE_USB, INTERFACE_TYPE_BT, INTERFACE_TYPE_UART,
    INTERFACE_TYPE_ISO, INTERFACE_TYPE_SD, INTERFACE_TYPE_NFC};

// ---- construction, identity ----------------------------------------------

Pkcs11Device::Pkcs11Device(CryptoBase* crypto, PKCS11_slot_st* slot,
                           const boost::optional<KeptPin>& kept)
    : m_crypto(crypto), m_slot(slot) {
  // serialNumber() throws for a token with no serial, so such a slot never yields a device. A
  // cache entry wins: with the file holding one, `kept` is ignored even when the cached login
  // failed.
  if (!startCached(serialNumber()) && kept) {
    m_pin = kept->pin;
    m_markSeen = kept->mark;
  }
}

Pkcs11Device::~Pkcs11Device() {
  // A cached login is the cache's and outlives this object, so only a login of our own is ended
  // here.
  if (m_loggedIn && !m_pinCached) {
    if (tokenLib()->logout(m_slot) == 0) {
      m_loggedIn = false;
    } else {
      // A failed logout is not raised from a destructor; the queue is cleared so its OpenSSL
      // errors do not surface in a later, unrelated call.
      ERR_clear_error();
    }
  }
}

const TokenLibWrapper* Pkcs11Device::tokenLib() const { return m_crypto->tokenLib(); }

std::string Pkcs11Device::model() const {
  return m_slot->token != nullptr ? text(m_slot->token->model) : "";
}
std::string Pkcs11Device::reader() const { return text(m_slot->description); }
std::string Pkcs11Device::label() const {
  return m_slot->token != nullptr ? text(m_slot->token->label) : "";
}

std::string Pkcs11Device::serialNumber() const {
  // A slot without a token gives an empty serial and so the same error as a token whose serial is
  // blank.
  const std::string serial = m_slot->token != nullptr ? text(m_slot->token->serialNumber) : "";
  if (serial.empty()) throw std::runtime_error("Wrong device serial number");
  return serial;
}

Pkcs11DeviceBase::DeviceType Pkcs11Device::type() const {
  // Exact, case-sensitive matches; any other model, including the empty one of a slot without a
  // token, is TOKEN_TYPE_UNKNOWN.
  const std::string name = model();
  if (name == "Velmora SORNA") return TOKEN_TYPE_VELMORA_SORNA;
  if (name == "Velmora SORNA SC") return TOKEN_TYPE_VELMORA_SORNA_SC;
  if (name == "Velmora Trel") return TOKEN_TYPE_VELMORA_TREL;
  if (name == "Velmora Dakel 2") return TOKEN_TYPE_VELMORA_DAKEL_2;
  return TOKEN_TYPE_UNKNOWN;
}

PKCS11_slot_st* Pkcs11Device::slot() const { return m_slot; }
