// The token's keys and hashes on page data without CMS: rawSign (hex data,
// hash options), derive (a public key as hex text, the UKM option),
// authenticate (a salt), digest (the hash codes and formats) and the journal
// (its bytes set on the token), each with the GOST or the RSA key; rawSign
// also with the GOST R 34.10-2001 and 2012 (512) keys. What each
// promises is checked: a raw signature, and the journal's, verifies with the
// key's public half; derive from both sides (this key with the peer key's
// public value and the peer key with this one's) agrees; a digest is the
// hash of the data as the page gave it. For derive the public key is the
// fuzzer's text or the peer key's value with some of its digits changed.
#include <algorithm>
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
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Hex.h"
#include "impl/KestrionImpl.h"
#include "impl/RequestOptions.h"
#include "qxtoken_fixture.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const char kUkm[] = "01:02:03:04:05:06:07:08";

const std::string& publicValue(bool peer) {
  static const auto read = [](const std::string& keyId) {
    fuzz::Token& t = fuzz::token();
    return t.impl->getPublicKeyValue(t.device, keyId, FB::VariantMap());
  };
  static const std::string own = read(fuzz::token().keyId);
  static const std::string other = read(fuzz::token().peerKeyId);
  return peer ? other : own;
}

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

EVP_PKEY* publicKey(Kind kind) {
  static const auto read = [](const std::string& pem) {
    const Openssl::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const Openssl::X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate) std::abort();
    return Openssl::PkeyPtr(X509_get_pubkey(certificate.get()));
  };
  static const Openssl::PkeyPtr keys[] = {
      read(fuzz::token().certificate), read(fuzz::token().rsaCertificate),
      read(fuzz::token().gost2001Certificate), read(fuzz::token().gost512Certificate)};
  return keys[kind].get();
}

Bytes hash(int nid, const Bytes& data) {
  const EVP_MD* md = EVP_get_digestbynid(nid);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1)
    std::abort();
  return Bytes(out, out + length);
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

// A raw signature (hex text) of the hash, checked with the key's public half
// from its certificate. GOST: s and r as the token writes them, over the hash
// as the token takes it.
bool signatureVerifies(Kind kind, const Bytes& digest, const std::string& signature, int md) {
  const bool rsa = kind == kRsa;
  const Bytes value = fromHex<Bytes>(signature);
  const Openssl::PkeyContextPtr context(EVP_PKEY_CTX_new(publicKey(kind), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1) std::abort();
  if (rsa && (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
              EVP_PKEY_CTX_set_signature_md(context.get(), EVP_get_digestbynid(md)) != 1))
    std::abort();
  return EVP_PKEY_verify(context.get(), value.data(), value.size(), digest.data(), digest.size()) ==
         1;
}

std::string derivePublicKey(FuzzedDataProvider& in, bool& changed) {
  changed = true;
  if (!in.ConsumeBool()) return in.ConsumeRandomLengthString(300);
  std::string value = publicValue(true);
  const std::size_t changes = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < changes && !value.empty(); ++i)
    value[in.ConsumeIntegralInRange<std::size_t>(0, value.size() - 1)] = in.ConsumeIntegral<char>();
  if (in.ConsumeBool()) value.resize(in.ConsumeIntegralInRange<std::size_t>(0, value.size()));
  changed = value != publicValue(true);
  return value;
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
    return;
  }
  const int md = kind == kRsa ? rsaDigest(*request.hash) : gostDigest(kind);
  const Bytes digest = request.options.computeHash ? hash(md, Bytes(data.begin(), data.end()))
                                                   : fromHex<Bytes>(data);
  if (!signatureVerifies(kind, digest, signature, md)) std::abort();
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
  // The peer's side: its key with this key's public value.
  std::string theirs;
  try {
    theirs = t.impl->derive(t.device, t.peerKeyId, publicValue(false), options);
  } catch (const std::exception&) {
    std::abort();
  }
  if (theirs != ours || fromHex<Bytes>(ours).size() != 32) std::abort();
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
  publicValue(false);
  publicKey(kGost);
  fuzz::Token& t = fuzz::token();
  // 0x400: the token keeps a journal.
  t.emulated->setExtendedFlags(t.emulated->extendedFlags() | 0x400);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::Token& t = fuzz::token();
  const int operation = in.ConsumeIntegralInRange<int>(0, 4);
  // rawSign takes each kind of key; the others the GOST (256) or the RSA one.
  const Kind kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, 3));
  const bool rsa = (kind & 1) != 0;
  switch (operation) {
    case 0: rawSign(in, kind); break;
    case 1: derive(in, rsa); break;
    case 2:
      try {
        t.impl->authenticate(t.device, rsa ? t.rsaHandle : t.handle,
                             in.ConsumeRemainingBytesAsString());
      } catch (const std::exception&) {
      }
      break;
    case 3: digest(in); break;
    default: journal(in, rsa);
  }
  return 0;
}
