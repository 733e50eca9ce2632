#include "core/PrivateKey.h"

#include "core/CryptoBase.h"
#include "core/Exception.h"
#include "core/Hex.h"
#include "core/TokenLibWrapper.h"

namespace {
constexpr unsigned long kCkaLabel = 3;
constexpr unsigned long kCkaNeedConfirm = 0x80002001;
}  // namespace

PrivateKey::PrivateKey(const CryptoBase* crypto, PKCS11_KEY* key) : m_crypto(crypto), m_key(key) {
  if (m_key == nullptr) BOOST_THROW_EXCEPTION(BadParamsException());
  if (m_key->id != nullptr) m_id.assign(m_key->id, m_key->id + m_key->idLength);
}

std::string PrivateKey::getLabel() { return m_key->label != nullptr ? m_key->label : ""; }

std::string PrivateKey::getId() const { return toHex(m_id.begin(), m_id.end()); }

void PrivateKey::setLabel(const std::string& label) {
  // The token keeps the terminating zero as part of the label.
  if (m_crypto->tokenLib()->set_key_attr_value(m_key, kCkaLabel, label.c_str(), label.size() + 1) !=
      0) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
}

EVP_PKEY* PrivateKey::getEvpPkey() {
  EVP_PKEY* key = m_crypto->tokenLib()->get_private_key(m_key);
  if (key == nullptr)
    BOOST_THROW_EXCEPTION(OpensslException("The key cannot be used on this token"));
  return key;
}

PKCS11_KEY* PrivateKey::pkcs11Key() const { return m_key; }

bool PrivateKey::needVisualization() const {
  unsigned char value = 0;
  unsigned long length = 1;
  if (m_crypto->tokenLib()->get_key_attr_value(m_key, kCkaNeedConfirm, &value, &length) != 0) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return value != 0;
}
