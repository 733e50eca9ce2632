// Reading the page's option maps and argument values into the facade's typed
// inputs. A value that cannot be converted raises FB::bad_variant_cast; a
// value this layer refuses raises BadParamsException.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "FB/variant.h"
#include "core/Pkcs11DeviceBase.h"
#include "pki/KestrionCore.h"

namespace RequestOptions {

// The value under name, or null when the map has none.
const FB::variant* find(const FB::VariantMap& options, const std::string& name);

// enumerateDevices: false for the list form, true for the events form.
bool wantsDeviceEvents(const boost::optional<FB::variant>& options);

// changePin: "useAdminPin".
bool useAdminPin(const FB::VariantMap& options);

// formatToken: "adminPin" and "newUserPin", empty when not given, and "label".
KestrionCore::FormatOptions formatOptions(const FB::VariantMap& options);

struct KeyPair {
  boost::optional<std::string> paramSet;
  std::vector<unsigned char> keyId;
  Pkcs11DeviceBase::PublicKeyAlgorithm algorithm =
      Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001;
  int signatureSize = 0;
  Pkcs11DeviceBase::KeyPairFlags flags;  // "keyType" 1 (journal), "needPin", "needConfirm"
};
KeyPair keyPair(boost::optional<std::string> paramSet, const FB::VariantMap& options);

struct Pkcs10 {
  DnList subject;
  StandardExtensions extensions;
  boost::optional<SubjectSignTool> signTool;
  Pkcs11DeviceBase::HashAlgorithm hash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_94;
  CustomExtensionsMap customExtensions;
};
// The sign-tool text used when the options are the boolean true.
extern const char* const kBuiltInSignTool;
Pkcs10 pkcs10(const FB::VariantList& subject, const FB::VariantMap& extensions,
              const FB::variant& options);

// Each option of the operations below is read here, the page's default
// applied when it is absent.
struct Sign {
  KestrionCore::SignOptions options;  // addUserCertificate: true, the others false
  std::string cms;
  boost::optional<Pkcs11DeviceBase::HashAlgorithm> hash;
};
Sign sign(const FB::VariantMap& options);

struct Verify {
  std::string data;
  KestrionCore::VerifyOptions options;  // verifyCertificate: true, the others false
  std::vector<std::string> certificates;
  std::vector<std::string> caCertificates;
  std::vector<std::string> crls;
};
Verify verify(const FB::VariantMap& options);

struct Encrypt {
  KestrionCore::EncryptOptions options;
  boost::optional<Pkcs11DeviceBase::CipherAlgorithm> cipher;
  std::vector<std::string> recipients;
};
Encrypt encrypt(const FB::variant& recipients, const FB::VariantMap& options);

// digest: "useHardwareHash" and "base64".
KestrionCore::DigestOptions digest(const FB::VariantMap& options);

struct RawSign {
  KestrionCore::RawSignOptions options;
  boost::optional<Pkcs11DeviceBase::HashAlgorithm> hash;
};
RawSign rawSign(const FB::VariantMap& options);

// derive: "ukm", by default the eight-byte value 1.
std::string deriveUkm(const FB::VariantMap& options);

}  // namespace RequestOptions
