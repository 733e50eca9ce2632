// Signing page data with the token's keys in each data format (plain 0,
// base64 1, hash 2, as the facade numbers them) and with the signing options,
// then checking what a signature promises: it is made with the hash asked for
// (RSA) or the key's own (GOST), it verifies (by the plug-in, and by the stock
// side with the key as the token holds it), an attached one holds
// the page's data, and with one byte of its content, of its signature value or
// of the data changed it never verifies. A signature over a hash (hex text of
// one) has no content: it is checked here against the hash itself. The first
// byte picks the key, format and options, the next two the byte to change;
// the rest is the data text.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "FuzzSupport.h"
#include "StockSide.h"
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Hex.h"
#include "impl/KestrionImpl.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The message with one byte of its content or of its first signature changed;
// empty when it has no such byte.
Openssl::CmsPtr parsed(const std::string& text);

std::string tamperedMessage(const std::string& text, bool signature, std::size_t at) {
  const auto cms = parsed(text);
  ASN1_OCTET_STRING* bytes = nullptr;
  if (signature) {
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (sk_CMS_SignerInfo_num(signers) < 1) std::abort();
    bytes = CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(signers, 0));
  } else {
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    bytes = content != nullptr ? *content : nullptr;
  }
  if (bytes == nullptr || ASN1_STRING_length(bytes) == 0) return std::string();
  Bytes value(ASN1_STRING_get0_data(bytes),
              ASN1_STRING_get0_data(bytes) + ASN1_STRING_length(bytes));
  value[at % value.size()] ^= 0x01;
  if (ASN1_OCTET_STRING_set(bytes, value.data(), static_cast<int>(value.size())) != 1) std::abort();
  unsigned char* out = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &out);
  if (length <= 0) std::abort();
  const std::string result = fuzz::base64(Bytes(out, out + length));
  OPENSSL_free(out);
  return result;
}

Openssl::CmsPtr parsed(const std::string& text) {
  const Bytes der = Base64::decode<Bytes>(text);
  const unsigned char* p = der.data();
  Openssl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) std::abort();  // the system's own output must parse
  return cms;
}

// The signing key's public half, as the token holds it.
EVP_PKEY* signerKey(bool rsa) {
  static const auto read = [](const std::string& keyId) {
    return fuzz::stock::tokenPublicKey(*fuzz::token().emulated, keyId);
  };
  static const Openssl::PkeyPtr gost = read(fuzz::token().keyId);
  static const Openssl::PkeyPtr other = read(fuzz::token().rsaKeyId);
  return (rsa ? other : gost).get();
}

Bytes bytesOf(const ASN1_STRING* value) {
  return Bytes(ASN1_STRING_get0_data(value),
               ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
}

// The signed attributes as they are signed: a SET OF in DER order.
Bytes signedAttributes(CMS_SignerInfo* info) {
  std::vector<Bytes> each;
  std::size_t total = 0;
  for (int i = 0; i < CMS_signed_get_attr_count(info); ++i) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(info, i), &der);
    if (length <= 0) std::abort();
    each.emplace_back(der, der + length);
    total += each.back().size();
    OPENSSL_free(der);
  }
  std::sort(each.begin(), each.end());
  Bytes set = {0x31};
  if (total < 0x80) {
    set.push_back(static_cast<unsigned char>(total));
  } else {
    Bytes length;
    for (std::size_t n = total; n > 0; n >>= 8) length.insert(length.begin(), n & 0xff);
    set.push_back(static_cast<unsigned char>(0x80 | length.size()));
    set.insert(set.end(), length.begin(), length.end());
  }
  for (const Bytes& attribute : each) set.insert(set.end(), attribute.begin(), attribute.end());
  return set;
}

// Whether the message's one signer signed the hash of its content, checked by
// the stock side: with signed attributes their message digest is the hash and
// they verify; without, the signature value is over the hash itself.
bool signsHash(const std::string& text, const Bytes& hash, bool rsa) {
  const auto cms = parsed(text);
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(signers) != 1) return false;
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(signers, 0);
  X509_ALGOR* digestAlgorithm = nullptr;
  CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digestAlgorithm, nullptr);
  const int md = digestAlgorithm != nullptr ? OBJ_obj2nid(digestAlgorithm->algorithm) : NID_undef;
  if (md == NID_undef) return false;
  const Bytes signature = bytesOf(CMS_SignerInfo_get0_signature(info));
  if (CMS_signed_get_attr_count(info) <= 0)
    return fuzz::stock::verifies(signerKey(rsa), md, hash, signature);
  const ASN1_OCTET_STRING* digest =
      static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
          info, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
  return digest != nullptr && bytesOf(digest) == hash &&
         fuzz::stock::signs(signerKey(rsa), md, signedAttributes(info), signature);
}

// A signature over a precomputed hash: one without content.
bool verifiesHash(const std::string& text, const Bytes& hash, bool rsa) {
  const auto cms = parsed(text);
  return CMS_get0_content(cms.get()) != nullptr && *CMS_get0_content(cms.get()) == nullptr &&
         signsHash(text, hash, rsa);
}

// The digest the message's one signer names.
int digestOf(const std::string& text) {
  const auto cms = parsed(text);
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(signers) != 1) std::abort();
  X509_ALGOR* digestAlgorithm = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digestAlgorithm,
                           nullptr);
  return digestAlgorithm != nullptr ? OBJ_obj2nid(digestAlgorithm->algorithm) : NID_undef;
}

bool verifies(const std::string& cms, const std::string& data, bool base64) {
  FB::VariantMap options{{"verifyCertificate", false}};
  if (!data.empty()) options["data"] = data;
  if (base64) options["base64"] = true;
  try {
    return fuzz::token().impl->verify(fuzz::token().device, cms, options);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::token();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 3) return 0;
  fuzz::Token& t = fuzz::token();
  const unsigned char mode = data[0];
  const std::size_t at = static_cast<std::size_t>(data[1] << 8 | data[2]);
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  const bool rsa = mode & 0x01;
  const unsigned long format = (mode >> 1) % 3;
  const bool base64 = format == 1;
  const bool hash = format == 2;
  const bool detached = mode & 0x08;
  const bool withoutCertificate = mode & 0x40;
  FB::VariantMap options;
  if (detached) options["detached"] = true;
  if (mode & 0x10) options["addSignTime"] = true;
  if (mode & 0x20) options["addSystemInfo"] = true;
  if (withoutCertificate) options["addUserCertificate"] = false;
  if (rsa) options["rsaHashAlgorithm"] = (mode & 0x80) ? 32 : 64;
  std::string cms;
  try {
    cms = t.impl->sign(t.device, rsa ? t.rsaHandle : t.handle, text, format, options);
  } catch (const std::exception&) {
    return 0;
  }
  // A GOST key signs with the hash of its size; an RSA key with the one asked for.
  const int digest = !rsa ? NID_id_GostR3411_2012_256 : (mode & 0x80) ? NID_sha256 : NID_sha512;
  if (digestOf(cms) != digest) std::abort();
  if (hash) {
    Bytes digest = fromHex<Bytes>(text);
    if (!verifiesHash(cms, digest, rsa)) std::abort();
    if (verifiesHash(tamperedMessage(cms, true, at), digest, rsa)) std::abort();
    digest[at % digest.size()] ^= 0x01;
    if (verifiesHash(cms, digest, rsa)) std::abort();
    return 0;
  }
  const Bytes bytes = base64 ? Base64::decode<Bytes>(text) : Bytes(text.begin(), text.end());
  if (!detached) {
    // An attached message holds the data as the page meant it.
    const auto message = parsed(cms);
    ASN1_OCTET_STRING** content = CMS_get0_content(message.get());
    const Bytes held = content != nullptr && *content != nullptr
                           ? Bytes(ASN1_STRING_get0_data(*content),
                                   ASN1_STRING_get0_data(*content) + ASN1_STRING_length(*content))
                           : Bytes();
    if (held != bytes) std::abort();
  }
  if (!signsHash(cms, fuzz::stock::digest(digest, bytes), rsa)) std::abort();
  // The plug-in verifies one without the signer's certificate only given it.
  if (withoutCertificate) return 0;
  const std::string given = detached ? text : std::string();
  if (!verifies(cms, given, base64)) std::abort();
  if (const std::string changed = tamperedMessage(cms, (mode & 0x80) || detached, at);
      !changed.empty()) {
    if (verifies(changed, given, base64)) std::abort();
  }
  if (detached && !bytes.empty()) {
    // One byte of the data changed.
    Bytes other = bytes;
    other[at % other.size()] ^= 0x01;
    const std::string otherText =
        base64 ? fuzz::base64(other) : std::string(other.begin(), other.end());
    if (verifies(cms, otherText, base64)) std::abort();
  }
  return 0;
}
