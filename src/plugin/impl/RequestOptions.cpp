/*
 * Turns the loose option maps and argument variants a page sends into the typed request structs
 * and facade option types that the request layer passes on. Each public function reads only the
 * names it knows and skips any other entry. When a name is absent, it falls back to a default set
 * here or in the struct. Lookups by name use find, which returns a pointer into the caller's map.
 * No function keeps state between calls.
 */
#include "impl/RequestOptions.h"

#include <cstdint>

#include <boost/throw_exception.hpp>

#include "core/Base64.h"
#include "core/Exception.h"
#include "core/Hex.h"

namespace RequestOptions {

// The sign-tool text pkcs10 records when its options argument is the boolean true; it is declared
// extern in the header so other code can refer to the same value.
const char* const kBuiltInSignTool = "СКЗИ \"ВЕЛМОРА СОРНА\"";

namespace {

// The three readers wrap convert_cast, so a value of the wrong kind throws from here rather than
// yielding a default.
bool readBool(const FB::variant& value) { return value.convert_cast<bool>(); }
std::string readText(const FB::variant& value) { return value.convert_cast<std::string>(); }
std::vector<std::string> readTexts(const FB::variant& value) {
  return value.convert_cast<std::vector<std::string>>();
}

// The boolean option under name, fallback when the page gave none.
bool flag(const FB::VariantMap& options, const char* name, bool fallback = false) {
  const FB::variant* value = find(options, name);
  return value ? readBool(*value) : fallback;
}

// Absent gives none; a present value is read as a 32-bit integer and mapped by hashTypeFromInt.
boost::optional<Pkcs11DeviceBase::HashAlgorithm> lookUpHash(const FB::VariantMap& options,
                                                            const char* name) {
  const FB::variant* value = find(options, name);
  if (!value) return boost::none;
  return hashTypeFromInt(value->convert_cast<std::int32_t>());
}

// Passes through exactly the four public-key algorithm values; any other number throws
// BadParamsException before it can become an enum value.
Pkcs11DeviceBase::PublicKeyAlgorithm keyAlgorithm(std::uint64_t value) {
  switch (value) {
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001:
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA:
      return static_cast<Pkcs11DeviceBase::PublicKeyAlgorithm>(value);
    default:
      // The RSA size values are mechanism bits, not algorithms a page may ask for.
      BOOST_THROW_EXCEPTION(BadParamsException());
  }
}

// Used only when the options give no signatureSize. RSA gets 2048, GOST3410_2012_512 gets 1024,
// and every other algorithm, including the default GOST3410_2001, gets 512.
int defaultSignatureSize(Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
  switch (algorithm) {
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA: return 2048;
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512: return 1024;
    default: return 512;
  }
}

// Each custom extension must carry this field; a missing one aborts the whole request.
const FB::variant& customExtensionField(const FB::VariantMap& extension, const char* name) {
  const FB::variant* value = find(extension, name);
  if (!value) BOOST_THROW_EXCEPTION(BadParamsException("Bad custom extension arguments"));
  return *value;
}

}  // namespace

// The pointer refers into the map passed in, so it is only good while that map lives unchanged;
// each caller here uses it within the same scope.
const FB::variant* find(const FB::VariantMap& options, const std::string& name) {
  const auto found = options.find(name);
  return found == options.end() ? nullptr : &found->second;
}

// No options or no mode means the list form. Example: mode 2 gives true, mode 0 or 1 gives false,
// and mode 5 throws BadParamsException. Options that are not a map throw from convert_cast.
bool wantsDeviceEvents(const boost::optional<FB::variant>& options) {
  if (!options) return false;
  const FB::VariantMap map = options->convert_cast<FB::VariantMap>();
  const FB::variant* mode = find(map, "mode");
  if (!mode) return false;
  switch (mode->convert_cast<std::uint64_t>()) {
    case 0:  // ENUMERATE_DEVICES_UNDEFINED
    case 1:  // ENUMERATE_DEVICES_LIST
      return false;
    case 2:  // ENUMERATE_DEVICES_EVENTS
      return true;
    default: BOOST_THROW_EXCEPTION(BadParamsException());
  }
}

// Walks every entry instead of using find; since map keys are unique, at most one entry matches,
// and absence leaves false.
bool useAdminPin(const FB::VariantMap& options) {
  bool admin = false;
  for (const auto& entry : options) {
    if (entry.first == "useAdminPin") admin = readBool(entry.second);
  }
  return admin;
}

// Each field is touched only when its name is present, so absent ones keep whatever FormatOptions
// holds by default.
KestrionCore::FormatOptions formatOptions(const FB::VariantMap& options) {
  KestrionCore::FormatOptions request;
  if (const FB::variant* value = find(options, "adminPin")) request.adminPin = readText(*value);
  if (const FB::variant* value = find(options, "newUserPin")) request.newUserPin = readText(*value);
  if (const FB::variant* value = find(options, "label")) request.label = readText(*value);
  return request;
}

// A single pass over the map in key order. Unknown names are ignored, and each known one fills its
// field, so the algorithm may be set after other entries have been read.
KeyPair keyPair(boost::optional<std::string> paramSet, const FB::VariantMap& options) {
  KeyPair request;
  boost::optional<int> signatureSize;
  for (const auto& entry : options) {
    const std::string& name = entry.first;
    const FB::variant& value = entry.second;
    if (name == "id") {
      request.keyId = fromHex<std::vector<unsigned char>>(readText(value));
    } else if (name == "publicKeyAlgorithm") {
      request.algorithm = keyAlgorithm(value.convert_cast<std::uint64_t>());
    } else if (name == "keyType") {
      const std::uint64_t keyType = value.convert_cast<std::uint64_t>();
      // Only 0 and 1 are accepted; 1 turns the journal flag on, 0 leaves it off, and anything
      // larger throws.
      if (keyType > 1) BOOST_THROW_EXCEPTION(BadParamsException());
      request.flags.journal = keyType == 1;  // KEY_TYPE_JOURNAL
    } else if (name == "signatureSize") {
      // Kept aside rather than stored, because the default depends on the algorithm, which may not
      // have been read yet at this point in the loop.
      signatureSize = value.convert_cast<std::int32_t>();
    } else if (name == "needPin") {
      request.flags.needPin = readBool(value);
    } else if (name == "needConfirm") {
      request.flags.needConfirm = readBool(value);
    }
  }
  // Example: options with publicKeyAlgorithm RSA and no signatureSize give 2048, while an explicit
  // signatureSize of 256 is used as given, whatever the algorithm.
  request.signatureSize = signatureSize ? *signatureSize : defaultSignatureSize(request.algorithm);

  // A caller-supplied paramSet wins; otherwise non-RSA keys take the "paramset" option or "A", and
  // RSA keys keep none.
  if (!paramSet && request.algorithm != Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA) {
    const FB::variant* option = find(options, "paramset");
    paramSet = option ? readText(*option) : std::string("A");
  }
  request.paramSet = std::move(paramSet);
  return request;
}

// Builds the request in three parts: the standard extensions, then the options that pick the sign
// tool, hash and custom extensions, then the subject names.
Pkcs10 pkcs10(const FB::VariantList& subject, const FB::VariantMap& extensions,
              const FB::variant& options) {
  Pkcs10 request;

  // Each is given as not critical; an empty list adds no extension.
  const std::pair<const char*, ExtensionTexts StandardExtensions::*> standard[] = {
      {"keyUsage", &StandardExtensions::keyUsage},
      {"extKeyUsage", &StandardExtensions::extKeyUsage},
      {"certificatePolicies", &StandardExtensions::certificatePolicies},
  };
  // A present entry replaces that extension's texts wholesale; a missing one leaves its list as
  // constructed.
  for (const auto& extension : standard) {
    if (const FB::variant* value = find(extensions, extension.first))
      (request.extensions.*extension.second).texts = readTexts(*value);
  }

  // The boolean form never sets a hash, so the struct's default HASH_TYPE_GOST3411_94 stays; false
  // adds nothing at all.
  if (options.is_of_type<bool>()) {
    if (options.cast<bool>()) request.signTool = SubjectSignTool(false, kBuiltInSignTool);
  } else {
    // Any non-boolean value must convert to a map. In that form hashAlgorithm is required, while
    // the sign tool and custom extensions are optional.
    const FB::VariantMap map = options.convert_cast<FB::VariantMap>();
    if (const FB::variant* tool = find(map, "subjectSignTool")) {
      request.signTool = SubjectSignTool(false, readText(*tool));
    }
    const FB::variant* hash = find(map, "hashAlgorithm");
    if (!hash) BOOST_THROW_EXCEPTION(BadParamsException("No hashAlgorithm in options"));
    request.hash = hashTypeFromInt(hash->convert_cast<std::int32_t>());
    if (const FB::variant* custom = find(map, "customExtensions")) {
      // Each element must be a map with oid, value and criticality, and value is Base64 decoded to
      // bytes here.
      for (const FB::variant& element : custom->convert_cast<FB::VariantList>()) {
        const FB::VariantMap extension = element.convert_cast<FB::VariantMap>();
        const std::string oid = readText(customExtensionField(extension, "oid"));
        const std::string value = readText(customExtensionField(extension, "value"));
        const bool critical = readBool(customExtensionField(extension, "criticality"));
        // emplace keeps the first extension given for an OID.
        request.customExtensions.emplace(
            oid, std::make_pair(critical, Base64::decode<std::vector<unsigned char>>(value)));
      }
    }
  }

  // Subject entries keep the page's order. An entry lacking rdn or value is skipped without error,
  // so an entry holding only rdn adds nothing.
  for (const FB::variant& element : subject) {
    const FB::VariantMap entry = element.convert_cast<FB::VariantMap>();
    const FB::variant* rdn = find(entry, "rdn");
    const FB::variant* value = find(entry, "value");
    if (!rdn || !value) continue;
    std::string name = readText(*rdn);
    request.subject.emplace_back(std::move(name), readText(*value));
  }
  return request;
}

// Example: an empty map yields detached, addSignTime, useHardwareHash and addSystemInfo all false.
// omitUserCertificate is also false, because addUserCertificate defaults to true.
Sign sign(const FB::VariantMap& options) {
  Sign request;
  request.options.detached = flag(options, "detached");
  request.options.omitUserCertificate = !flag(options, "addUserCertificate", true);
  request.options.addSignTime = flag(options, "addSignTime");
  request.options.useHardwareHash = flag(options, "useHardwareHash");
  request.options.addSystemInfo = flag(options, "addSystemInfo");
  // cms stays empty when CMS is absent, and the hash is read from rsaHashAlgorithm, staying none
  // when not given.
  if (const FB::variant* cms = find(options, "CMS")) request.cms = readText(*cms);
  request.hash = lookUpHash(options, "rsaHashAlgorithm");
  return request;
}

Verify verify(const FB::VariantMap& options) {
  Verify request;
  if (const FB::variant* data = find(options, "data")) request.data = readText(*data);
  request.options.base64 = flag(options, "base64");
  request.options.useHardwareHash = flag(options, "useHardwareHash");
  // skipCertificateVerify is the inverse of verifyCertificate, which defaults to true, so only an
  // explicit false skips the check.
  request.options.skipCertificateVerify = !flag(options, "verifyCertificate", true);
  // Each of the three lists stays empty when its name is absent.
  if (const FB::variant* value = find(options, "certificates"))
    request.certificates = readTexts(*value);
  if (const FB::variant* value = find(options, "CA")) request.caCertificates = readTexts(*value);
  if (const FB::variant* value = find(options, "CRL")) request.crls = readTexts(*value);
  return request;
}

Encrypt encrypt(const FB::variant& recipients, const FB::VariantMap& options) {
  Encrypt request;
  request.options.base64 = flag(options, "base64");
  // The cipher stays none when cipherAlgorithm is not given.
  if (const FB::variant* cipher = find(options, "cipherAlgorithm")) {
    request.cipher = cipherAlgFromInt(cipher->convert_cast<std::int32_t>());
  }
  // A single text, narrow or wide, becomes a one-element list; anything else must convert to a
  // list of texts or convert_cast throws.
  if (recipients.is_of_type<std::string>() || recipients.is_of_type<std::wstring>()) {
    request.recipients.push_back(readText(recipients));
  } else {
    request.recipients = readTexts(recipients);
  }
  return request;
}

KestrionCore::DigestOptions digest(const FB::VariantMap& options) {
  KestrionCore::DigestOptions request;
  request.useHardwareHash = flag(options, "useHardwareHash");
  request.base64 = flag(options, "base64");
  return request;
}

// computeHash and useHardwareHash default to false, and the hash stays none unless hashAlgorithm
// is given.
RawSign rawSign(const FB::VariantMap& options) {
  RawSign request;
  request.options.computeHash = flag(options, "computeHash");
  request.options.useHardwareHash = flag(options, "useHardwareHash");
  request.hash = lookUpHash(options, "hashAlgorithm");
  return request;
}

// The ukm text is passed on without parsing; the default is written as eight colon-separated hex
// bytes.
std::string deriveUkm(const FB::VariantMap& options) {
  const FB::variant* ukm = find(options, "ukm");
  return ukm ? readText(*ukm) : std::string("00:00:00:00:00:00:00:01");
}

}  // namespace RequestOptions
