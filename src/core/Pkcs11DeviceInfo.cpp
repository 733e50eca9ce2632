// What the device tells about itself: formats, mechanisms, speed, features,
// PIN state; and its journal and random bytes.
#include <algorithm>
#include <cctype>
#include <climits>

#include "core/CryptoBase.h"
#include "core/Exception.h"
#include "core/Pkcs11Device.h"
#include "core/Pkcs11DeviceInternal.h"
#include "core/TokenLibWrapper.h"

using namespace Pkcs11DeviceInternal;

namespace {

// Extended token flags.
constexpr unsigned long kFlagAdminChangesUserPin = 0x1;
// Bits of extendedFlags in the token info: pins() reads the four PIN bits, with the two
// not-default bits inverted, and features(), speed() and fkn() read the rest.
constexpr unsigned long kFlagUserChangesUserPin = 0x2;
constexpr unsigned long kFlagAdminPinNotDefault = 0x4;
constexpr unsigned long kFlagUserPinNotDefault = 0x8;
constexpr unsigned long kFlagFkn = 0x10;
constexpr unsigned long kFlagFlashDrive = 0x80;
constexpr unsigned long kFlagConfirmation = 0x200;
constexpr unsigned long kFlagJournal = 0x400;

// mechanisms() ORs these into the sets the token reports, so they count as available on every
// token, while the hardware-only sets stay as the token reports them.
constexpr unsigned long kSoftwareCiphers = 0x1F;  // both DES variants, AES-128/192/256
constexpr unsigned long kSoftwareHashes = 0x78;   // MD5, SHA-1, SHA-256, SHA-512

constexpr char kTrustedDisplayReader[] = "SAFETECH SAFETOUCH";

}  // namespace

// ---- random, journal ---------------------------------------------------------

std::vector<unsigned char> Pkcs11Device::getRandom(unsigned long count) {
  // The token library takes a 32-bit length: a larger count would leave the
  // rest of the buffer as zeros that look random.
  if (count > UINT_MAX) BOOST_THROW_EXCEPTION(BadParamsException("Too many random bytes"));
  // A zero count returns an empty vector without calling the library; otherwise the library fills
  // the buffer in place, and a nonzero return throws with its queued error.
  Bytes bytes(count, 0);
  if (count > 0 &&
      tokenLib()->generate_random(m_slot, bytes.data(), static_cast<unsigned int>(count)) != 0) {
    throwOpenssl();
  }
  return bytes;
}

std::vector<unsigned char> Pkcs11Device::journal() {
  // Two calls: the first, with no buffer, only reports the length; the second fills a buffer of
  // that size, and a zero length passes no buffer again rather than the data pointer of an empty
  // vector.
  unsigned long length = 0;
  if (tokenLib()->get_journal(m_slot, nullptr, &length) != 0) throwOpenssl();
  Bytes bytes(length, 0);
  unsigned long filled = length;
  if (tokenLib()->get_journal(m_slot, length > 0 ? bytes.data() : nullptr, &filled) != 0) {
    throwOpenssl();
  }
  return bytes;
}

// ---- information ---------------------------------------------------------------

PKCS11_token_info_st Pkcs11Device::tokenInfo() const {
  PKCS11_token_info_st info = {};
  if (tokenLib()->get_token_info(m_slot, &info) != 0) throwOpenssl();
  return info;
}

unsigned long Pkcs11Device::formats() const {
  // One token type gets four formats and every other type only the plain one; the display format
  // below can be added to either.
  unsigned long result = type() == TOKEN_TYPE_VELMORA_DAKEL_2
                             ? DEVICE_DATA_FORMAT_PLAIN | DEVICE_DATA_FORMAT_RAW |
                                   DEVICE_DATA_FORMAT_DAKEL2 | DEVICE_DATA_FORMAT_XML
                             : DEVICE_DATA_FORMAT_PLAIN;
  std::string name = reader();
  // A reader name shorter than the prefix cannot match. A longer one is cut to the prefix and
  // upper-cased byte by byte, with bytes of 0x80 and above left as they are, so any casing of the
  // prefix followed by anything matches.
  const std::size_t prefix = sizeof(kTrustedDisplayReader) - 1;
  if (name.size() >= prefix) {
    name.resize(prefix);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
      return static_cast<char>(c < 0x80 ? std::toupper(c) : c);
    });
    if (name == kTrustedDisplayReader) result |= DEVICE_DATA_FORMAT_SAFETOUCH;
  }
  return result;
}

Pkcs11DeviceBase::Mechanisms Pkcs11Device::mechanisms() const {
  PKCS11_token_supported_mechanisms_st reported = {};
  if (tokenLib()->get_token_supported_mechanisms(m_slot, &reported) != 0) throwOpenssl();
  Mechanisms result;
  result.ciphers = reported.ciphers | kSoftwareCiphers;
  result.hwCiphers = reported.hwCiphers;
  result.hashes = reported.hashes | kSoftwareHashes;
  result.hwHashes = reported.hwHashes;
  result.keyAlgorithms = reported.keyAlgorithms;
  result.hwKeyAlgorithms = reported.hwKeyAlgorithms;
  return result;
}

// Rules are tried in order, the first match wins, and the result is 0 to 5. The mask clears bits
// 0x08, 0x20, 0x40 and 0x80, so a tokenType of 0x25 becomes 5 and yields 1. A flash drive yields 5
// when versionWord is 24 or more, else 4, and a token matching no rule gives 0.
unsigned long Pkcs11Device::speed() const {
  const PKCS11_token_info_st info = tokenInfo();
  if (info.hardwareMajor == 54) return 1;
  if ((info.tokenType & ~0xE8UL) == 5) return 1;
  if (info.tokenType == 4) return 2;
  if (info.extendedFlags & kFlagFlashDrive) return info.versionWord > 23 ? 5 : 4;
  if (info.tokenType == 1 || info.tokenType == 9 || info.tokenType == 105) return 3;
  return 0;
}

Pkcs11DeviceBase::Features Pkcs11Device::features() const {
  const PKCS11_token_info_st info = tokenInfo();
  // Token info is read first, and its failure throws without a reason; only a failure here adds
  // one.
  PKCS11_hw_attributes_st hw = {};
  if (tokenLib()->get_hw_attrs(m_slot, &hw) != 0)
    throwOpenssl("The token has no feature information");
  const bool pinPad = type() == TOKEN_TYPE_VELMORA_DAKEL_2;

  Features result;
  result.journal = (info.extendedFlags & kFlagJournal) != 0;
  result.pin2 = pinPad;
  result.visualization = pinPad;
  result.confirmation = pinPad || (info.extendedFlags & kFlagConfirmation) != 0;
  result.flashDrive = (info.extendedFlags & kFlagFlashDrive) != 0;
  result.rtc = false;
  result.sm = hw.sm != 0;
  result.externalAuth = hw.externalAuth != 0;
  result.customPin = hw.customPin != 0;
  // Only the low six interface bits are kept, so for example 0x7F comes out as 0x3F.
  result.interfaces = hw.interfaces & 0x3F;
  result.bio = hw.bio != 0 ? 1 : 0;
  // Library codes 1, 2, 3 and 255 become 0 to 3; every other code, zero included, becomes 4.
  switch (hw.smType) {
    case 1: result.smType = 0; break;
    case 2: result.smType = 1; break;
    case 3: result.smType = 2; break;
    case 255: result.smType = 3; break;
    default: result.smType = 4; break;
  }
  return result;
}

Pkcs11DeviceBase::Pins Pkcs11Device::pins() const {
  const PKCS11_token_info_st info = tokenInfo();
  Pins result;
  result.isPinCached = m_pinCached;
  // The not-default bits are inverted: a clear bit reads as a PIN still at its default.
  // isPinCached comes from this object's cache state, not from the token.
  result.isPinDefault = (info.extendedFlags & kFlagUserPinNotDefault) == 0;
  result.isAdminPinDefault = (info.extendedFlags & kFlagAdminPinNotDefault) == 0;
  result.canUserChangeUserPin = (info.extendedFlags & kFlagUserChangesUserPin) != 0;
  result.canAdminChangeUserPin = (info.extendedFlags & kFlagAdminChangesUserPin) != 0;
  result.retriesLeft = info.userPinRetriesLeft;
  return result;
}

bool Pkcs11Device::fkn() const {
  const PKCS11_token_info_st info = tokenInfo();
  if (info.extendedFlags & kFlagFkn) return true;
  return info.hardwareMajor == 20 && info.versionWord == 26;
}
