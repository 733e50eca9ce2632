// The token's keys and hashes on page data without CMS: rawSign (hex data,
// hash options), derive (a public key as hex text, the UKM option),
// authenticate (a salt), digest (the hash codes and formats) and the journal
// (its bytes set on the token), each with the GOST or the RSA key; rawSign
// also with the GOST R 34.10-2001 and 2012 (512) keys. What each
// promises is checked, the other side by the stock engine on the key as the
// token holds it: a raw signature, and the journal's, verifies with the key's
// public half; with no options (RSA: only the hash type) and a hash of its
// length rawSign succeeds; derive agrees with a software key's side; with the
// GOST key authenticate answers a salt with a message the stock side verifies
// over the salt and the token's 32 bytes as colon hex; a digest is the hash of
// the data as the page gave it. For derive the public key is
// the fuzzer's text or the software key's value with some of its digits
// changed.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "FuzzSupport.h"
#include "StockSide.h"
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Hex.h"
#include "impl/KestrionImpl.h"
#include "impl/RequestOptions.h"
#include "qxtoken_fixture.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const char kUkm[] = "01:02:03:04:05:06:07:08";

// The keys that sign: the GOST R 34.10-2012 (256) one, the RSA one, the
// 2001 one and the 2012 (512) one.
enum Kind { kGost, kRsa, kGost2001, kGost512 };

const std::string& keyOf(Kind kind) {
  const fuzz::Token& t = fuzz::token();
  switch (kind) {
    case kRsa: return t.rsaKeyId;
    case kGost2001: return t.gost2001KeyId;
    case kGost512: return t.gost512KeyId;
    default: return t.keyId;
  }
}

// A GOST key's own hash.
int gostDigest(Kind kind) {
  return kind == kGost2001  ? NID_id_GostR3411_94
         : kind == kGost512 ? NID_id_GostR3411_2012_512
                            : NID_id_GostR3411_2012_256;
}

// The key's public half as the token holds it.
EVP_PKEY* publicKey(Kind kind) {
  static const auto read = [](Kind k) {
    return fuzz::stock::tokenPublicKey(*fuzz::token().emulated, keyOf(k));
  };
  static const Openssl::PkeyPtr keys[] = {read(kGost), read(kRsa), read(kGost2001), read(kGost512)};
  return keys[kind].get();
}

Bytes hash(int nid, const Bytes& data) { return fuzz::stock::digest(nid, data); }

// The other side of derive: a software key of the stock engine on the GOST
// key's curve, its public value as a page gives one, and the keys it agrees
// with the token's under the default UKM and kUkm.
struct SoftwarePeer {
  Openssl::PkeyPtr key;
  std::string publicValue;
  std::string agreed[2];
};

const char kDefaultUkm[] = "00:00:00:00:00:00:00:01";

const SoftwarePeer& softwarePeer() {
  static const SoftwarePeer peer = [] {
    SoftwarePeer made;
    publicKey(kGost);
    made.key = fuzz::stock::asDefault([] {
      const Openssl::PkeyContextPtr generate(
          EVP_PKEY_CTX_new(publicKey(kGost), fuzz::stock::gost()));
      EVP_PKEY* key = nullptr;
      if (!generate || EVP_PKEY_keygen_init(generate.get()) != 1 ||
          EVP_PKEY_keygen(generate.get(), &key) != 1)
        std::abort();
      return Openssl::PkeyPtr(key);
    });
    // The value is the key's bit string, an OCTET STRING as a token keeps it.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(made.key.get(), &der);
    const unsigned char* p = der;
    X509_PUBKEY* info = length > 0 ? d2i_X509_PUBKEY(nullptr, &p, length) : nullptr;
    OPENSSL_free(der);
    const unsigned char* bits = nullptr;
    int size = 0;
    if (info == nullptr || X509_PUBKEY_get0_param(nullptr, &bits, &size, nullptr, info) != 1)
      std::abort();
    const Openssl::Asn1StringPtr value(d2i_ASN1_OCTET_STRING(nullptr, &bits, size));
    X509_PUBKEY_free(info);
    if (!value) std::abort();
    const unsigned char* data = ASN1_STRING_get0_data(value.get());
    made.publicValue = toHex(data, data + ASN1_STRING_length(value.get()));
    const char* ukms[] = {kDefaultUkm, kUkm};
    for (int i = 0; i < 2; ++i) {
      const Bytes ukm = fuzz::stock::bytesOfHex(ukms[i]);
      const Openssl::PkeyContextPtr derive(EVP_PKEY_CTX_new(made.key.get(), fuzz::stock::gost()));
      Bytes agreed(32);
      std::size_t agreedLength = agreed.size();
      if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
          EVP_PKEY_derive_set_peer(derive.get(), publicKey(kGost)) != 1 ||
          EVP_PKEY_CTX_ctrl(derive.get(), -1, -1, EVP_PKEY_CTRL_SET_IV,
                            static_cast<int>(ukm.size()),
                            const_cast<unsigned char*>(ukm.data())) <= 0 ||
          EVP_PKEY_derive(derive.get(), agreed.data(), &agreedLength) != 1 ||
          agreedLength != agreed.size())
        std::abort();
      made.agreed[i] = toHex(agreed.begin(), agreed.end());
    }
    return made;
  }();
  return peer;
}

int rsaDigest(Pkcs11DeviceBase::HashAlgorithm algorithm) {
  switch (algorithm) {
    case Pkcs11DeviceBase::HASH_TYPE_MD5: return NID_md5;
    case Pkcs11DeviceBase::HASH_TYPE_SHA1: return NID_sha1;
    case Pkcs11DeviceBase::HASH_TYPE_SHA256: return NID_sha256;
    case Pkcs11DeviceBase::HASH_TYPE_SHA512: return NID_sha512;
    default: std::abort();
  }
}

// A raw signature (hex text) of the hash, checked with the key's public half.
bool signatureVerifies(Kind kind, const Bytes& digest, const std::string& signature, int md) {
  return fuzz::stock::verifies(publicKey(kind), md, digest, fuzz::stock::bytesOfHex(signature));
}

std::string derivePublicKey(FuzzedDataProvider& in, bool& changed) {
  changed = true;
  if (!in.ConsumeBool()) return in.ConsumeRandomLengthString(300);
  std::string value = softwarePeer().publicValue;
  const std::size_t changes = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < changes && !value.empty(); ++i)
    value[in.ConsumeIntegralInRange<std::size_t>(0, value.size() - 1)] = in.ConsumeIntegral<char>();
  if (in.ConsumeBool()) value.resize(in.ConsumeIntegralInRange<std::size_t>(0, value.size()));
  changed = value != softwarePeer().publicValue;
  return value;
}

// Whether the text is colon hex of `length` bytes.
bool colonHexOf(const std::string& text, std::size_t length) {
  if (length == 0 || text.size() != 3 * length - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i % 3 == 2 ? text[i] != ':' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0)
      return false;
  return true;
}

// Whether rawSign must succeed: no options but, for the RSA key, a hash type
// it signs with given as a number, and the data a hash of that type's length.
bool mustSign(Kind kind, const FB::VariantMap& options, const std::string& data) {
  std::size_t length = kind == kGost512 ? 64 : 32;
  if (kind == kRsa) {
    if (options.size() != 1 || options.begin()->first != "hashAlgorithm") return false;
    const FB::variant& type = options.begin()->second;
    const std::uint64_t number = type.is_of_type<std::uint64_t>()  ? type.cast<std::uint64_t>()
                                 : type.is_of_type<std::int64_t>() ? type.cast<std::int64_t>()
                                                                   : 0;
    switch (number) {
      case Pkcs11DeviceBase::HASH_TYPE_MD5: length = 16; break;
      case Pkcs11DeviceBase::HASH_TYPE_SHA1: length = 20; break;
      case Pkcs11DeviceBase::HASH_TYPE_SHA256: length = 32; break;
      case Pkcs11DeviceBase::HASH_TYPE_SHA512: length = 64; break;
      default: return false;
    }
  } else if (!options.empty()) {
    return false;
  }
  return colonHexOf(data, length);
}

void rawSign(FuzzedDataProvider& in, Kind kind) {
  fuzz::Token& t = fuzz::token();
  const FB::VariantMap options = fuzz::pageMap(in);
  const std::string data = in.ConsumeRemainingBytesAsString();
  std::string signature;
  RequestOptions::RawSign request;
  try {
    signature = t.impl->rawSign(t.device, keyOf(kind), data, options);
    request = RequestOptions::rawSign(options);
  } catch (const std::exception&) {
    if (mustSign(kind, options, data)) std::abort();
    return;
  }
  const int md = kind == kRsa ? rsaDigest(*request.hash) : gostDigest(kind);
  const Bytes digest = request.options.computeHash ? hash(md, Bytes(data.begin(), data.end()))
                                                   : fromHex<Bytes>(data);
  // Only a hash of the digest's length is signed.
  if (digest.size() != hash(md, Bytes()).size() || !signatureVerifies(kind, digest, signature, md))
    std::abort();
}

void derive(FuzzedDataProvider& in, bool rsa) {
  fuzz::Token& t = fuzz::token();
  FB::VariantMap options;
  bool wellFormed = true;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: break;  // the default UKM
    case 1: options["ukm"] = kUkm; break;
    default: options["ukm"] = in.ConsumeRandomLengthString(40); wellFormed = false;
  }
  bool changed = true;
  const std::string key = derivePublicKey(in, changed);
  std::string ours;
  try {
    ours = t.impl->derive(t.device, rsa ? t.rsaKeyId : t.keyId, key, options);
  } catch (const std::exception&) {
    if (!rsa && !changed && wellFormed) std::abort();
    return;
  }
  if (rsa || changed) return;
  // The software key's side, agreed with the token's public value.
  if (ours != softwarePeer().agreed[options.count("ukm")]) std::abort();
}

// With the GOST key and a salt, authenticate must answer, and the stock side
// verify its answer: an attached message over the salt and 32 bytes of the
// token as colon hex, signed by the key's certificate as the token holds it.
void authenticate(const std::string& salt, bool rsa) {
  fuzz::Token& t = fuzz::token();
  std::string message;
  try {
    message = t.impl->authenticate(t.device, rsa ? t.rsaHandle : t.handle, salt);
  } catch (const std::exception&) {
    if (!rsa && !salt.empty()) std::abort();
    return;
  }
  if (rsa) return;
  static const Openssl::X509Ptr certificate = fuzz::stock::tokenCertificate(*t.emulated, t.keyId);
  std::string content;
  if (!fuzz::stock::verifiesMessage(fuzz::stock::fromBase64(message), nullptr, certificate.get(), 1,
                                    content) ||
      content.compare(0, salt.size(), salt) != 0 ||
      !colonHexOf(content.substr(std::min(salt.size(), content.size())), 32))
    std::abort();
}

void digest(FuzzedDataProvider& in) {
  fuzz::Token& t = fuzz::token();
  static const unsigned long kCodes[] = {1, 2, 4, 8, 16, 32, 64, 0, 3};
  const unsigned long code =
      in.ConsumeBool() ? in.PickValueInArray(kCodes) : in.ConsumeIntegral<unsigned long>();
  const FB::VariantMap options = fuzz::pageMap(in);
  const std::string data = in.ConsumeRemainingBytesAsString();
  std::string result;
  KestrionCore::DigestOptions read;
  try {
    result = t.impl->digest(t.device, code, data, options);
    read = RequestOptions::digest(options);
  } catch (const std::exception&) {
    return;
  }
  const Bytes bytes = read.base64 ? Base64::decode<Bytes>(data) : Bytes(data.begin(), data.end());
  const int nid = code == 1   ? NID_id_GostR3411_94
                  : code == 2 ? NID_id_GostR3411_2012_256
                              : NID_id_GostR3411_2012_512;
  if (code != 1 && code != 2 && code != 4) std::abort();
  if (fromHex<Bytes>(result) != hash(nid, bytes)) std::abort();
}

void journal(FuzzedDataProvider& in, bool rsa) {
  fuzz::Token& t = fuzz::token();
  const Bytes bytes =
      in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 512));
  t.emulated->setJournal(bytes);
  const std::string keyId = in.ConsumeBool() ? in.ConsumeRandomLengthString(40)
                            : rsa            ? t.rsaKeyId
                                             : t.keyId;
  FB::variant result;
  try {
    result = t.impl->getJournal(t.device, keyId, fuzz::pageMap(in));
  } catch (const std::exception&) {
    return;
  }
  if (bytes.empty() != !result.is_of_type<FB::VariantMap>()) std::abort();
  if (bytes.empty()) return;
  const FB::VariantMap& map = result.cast<FB::VariantMap>();
  if (fromHex<Bytes>(map.at("journal").cast<std::string>()) != bytes ||
      !signatureVerifies(kGost, hash(NID_id_GostR3411_2012_256, bytes),
                         map.at("signature").cast<std::string>(), 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  softwarePeer();
  fuzz::Token& t = fuzz::token();
  // 0x400: the token keeps a journal.
  t.emulated->setExtendedFlags(t.emulated->extendedFlags() | 0x400);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int operation = in.ConsumeIntegralInRange<int>(0, 4);
  // rawSign takes each kind of key; the others the GOST (256) or the RSA one.
  const Kind kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, 3));
  const bool rsa = (kind & 1) != 0;
  switch (operation) {
    case 0: rawSign(in, kind); break;
    case 1: derive(in, rsa); break;
    case 2: authenticate(in.ConsumeRemainingBytesAsString(), rsa); break;
    case 3: digest(in); break;
    default: journal(in, rsa);
  }
  return 0;
}
