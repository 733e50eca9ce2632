// Signing page data with the token's keys in each data format (plain, hash,
// base64) and with the signing options, then checking what a signature
// promises: it verifies, and with one byte of its content or of its signature
// value changed it never verifies. The first byte picks the key, format and
// options, the next two the byte to change; the rest is the data text.
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "impl/KestrionImpl.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};

// The message with one byte of its content or of its first signature changed;
// empty when it has no such byte.
std::string tamperedMessage(const std::string& text, bool signature, std::size_t at) {
  const Bytes der = Base64::decode<Bytes>(text);
  const unsigned char* p = der.data();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) std::abort();  // the system's own output must parse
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
  Bytes value(ASN1_STRING_get0_data(bytes), ASN1_STRING_get0_data(bytes) + ASN1_STRING_length(bytes));
  value[at % value.size()] ^= 0x01;
  if (ASN1_OCTET_STRING_set(bytes, value.data(), static_cast<int>(value.size())) != 1) std::abort();
  unsigned char* out = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &out);
  if (length <= 0) std::abort();
  const std::string result = fuzz::base64(Bytes(out, out + length));
  OPENSSL_free(out);
  return result;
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
  const unsigned long format = (mode >> 1) % 3;  // plain, hash, base64
  const bool detached = mode & 0x08;
  FB::VariantMap options;
  if (detached) options["detached"] = true;
  if (mode & 0x10) options["addSignTime"] = true;
  if (mode & 0x20) options["addSystemInfo"] = true;
  if (mode & 0x40) options["addUserCertificate"] = false;
  if (rsa) options["rsaHashAlgorithm"] = (mode & 0x80) ? 32 : 64;
  std::string cms;
  try {
    cms = t.impl->sign(t.device, rsa ? t.rsaHandle : t.handle, text, format, options);
  } catch (const std::exception&) {
    return 0;
  }
  // A signature over a hash has no data to verify against; one without the
  // signer's certificate cannot be verified without it.
  if (format == 1 || (mode & 0x40)) return 0;
  const bool base64 = format == 2;
  const std::string given = detached ? text : std::string();
  if (!verifies(cms, given, base64)) std::abort();
  if (const std::string changed = tamperedMessage(cms, (mode & 0x80) || detached, at); !changed.empty()) {
    if (verifies(changed, given, base64)) std::abort();
  }
  if (detached) {
    // One byte of the data changed.
    Bytes bytes = base64 ? Base64::decode<Bytes>(text) : Bytes(text.begin(), text.end());
    if (bytes.empty()) return 0;
    bytes[at % bytes.size()] ^= 0x01;
    const std::string other = base64 ? fuzz::base64(bytes) : std::string(bytes.begin(), bytes.end());
    if (verifies(cms, other, base64)) std::abort();
  }
  return 0;
}
