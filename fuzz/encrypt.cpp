// Envelopes made for a page: cmsEncrypt with recipients (the token's GOST and
// RSA certificates, or certificate text from the fuzzer), a cipher and the
// base64 flag, over the data. An envelope made for a token certificate opens
// with that certificate's key to the data; one made for a recipient whose key
// the stock side holds (a GOST R 34.10-2012 (256) or an RSA key) opens there,
// by stock OpenSSL and the stock gost engine, to the data. The first byte
// picks recipients and options; the data comes last.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "FuzzSupport.h"
#include "StockSide.h"
#include "core/Base64.h"
#include "impl/KestrionImpl.h"

namespace {

// A key pair the stock side made and holds, in a certificate the RSA one
// issued (so that no hash of the plug-in's signs it).
struct Recipient {
  Openssl::PkeyPtr key;
  Openssl::X509Ptr certificate;
  std::string pem;
};

Openssl::PkeyPtr stockKey(bool rsa) {
  return fuzz::stock::asDefault([rsa] {
    const Openssl::PkeyContextPtr generate(
        rsa ? EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr)
            : EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, fuzz::stock::gost()));
    EVP_PKEY* key = nullptr;
    if (!generate || EVP_PKEY_keygen_init(generate.get()) != 1 ||
        (rsa ? EVP_PKEY_CTX_set_rsa_keygen_bits(generate.get(), 1024)
             : EVP_PKEY_CTX_ctrl_str(generate.get(), "paramset", "A")) <= 0 ||
        EVP_PKEY_keygen(generate.get(), &key) != 1)
      std::abort();
    return Openssl::PkeyPtr(key);
  });
}

const Recipient& stockRecipient(bool rsa) {
  static const auto make = [](Openssl::PkeyPtr key, EVP_PKEY* issuer) {
    Recipient made;
    made.certificate.reset(X509_new());
    X509* c = made.certificate.get();
    X509_NAME* name = X509_get_subject_name(c);
    if (X509_set_version(c, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(c), 9) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Stock recipient"), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(c, name) != 1 || !X509_gmtime_adj(X509_getm_notBefore(c), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 3650) ||
        X509_set_pubkey(c, key.get()) != 1 || X509_sign(c, issuer, EVP_sha256()) <= 0)
      std::abort();
    made.key = std::move(key);
    const Openssl::BioPtr out(BIO_new(BIO_s_mem()));
    char* text = nullptr;
    if (!out || PEM_write_bio_X509(out.get(), c) != 1) std::abort();
    const long length = BIO_get_mem_data(out.get(), &text);
    made.pem.assign(text, static_cast<std::size_t>(length));
    return made;
  };
  static Openssl::PkeyPtr rsaKey = stockKey(true);
  static EVP_PKEY* const issuer = rsaKey.get();
  static const Recipient other = make(std::move(rsaKey), issuer);
  static const Recipient gost = make(stockKey(false), other.key.get());
  return rsa ? other : gost;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::token();
  stockRecipient(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned char who = data[0];
  FuzzedDataProvider in(data + 1, size - 1);
  fuzz::Token& t = fuzz::token();
  FB::VariantList recipients;
  if (who & 0x01) recipients.push_back(t.certificate);
  if (who & 0x02) recipients.push_back(t.rsaCertificate);
  if (who & 0x04) recipients.push_back(in.ConsumeRandomLengthString(2048));
  if (who & 0x40) recipients.push_back(stockRecipient(false).pem);
  if (who & 0x80) recipients.push_back(stockRecipient(true).pem);
  FB::VariantMap options;
  static const int kCiphers[] = {1, 2, 4, 8, 16, 32, 0, 3, -1};
  int cipher = 0;
  if (who & 0x08) {
    cipher = kCiphers[in.ConsumeIntegralInRange<std::size_t>(0, 8)];
    options["cipherAlgorithm"] = cipher;
  }
  const bool base64 = who & 0x10;
  if (base64) options["base64"] = true;
  const FB::variant recipientValue =
      (who & 0x20) && recipients.size() == 1 ? recipients.front() : FB::variant(recipients);
  const std::string text = in.ConsumeRemainingBytesAsString();
  std::string envelope;
  try {
    envelope = t.impl->cmsEncrypt(t.device, "", recipientValue, text, options);
  } catch (const std::exception&) {
    return 0;
  }
  std::string expected = text;
  if (base64) {
    const std::vector<unsigned char> bytes = Base64::decode<std::vector<unsigned char>>(text);
    expected.assign(bytes.begin(), bytes.end());
  }
  for (const auto& key : {std::make_pair(0x01, &t.keyId), std::make_pair(0x02, &t.rsaKeyId)}) {
    if (!(who & key.first)) continue;
    std::string opened;
    try {
      opened = t.impl->cmsDecrypt(t.device, *key.second, envelope, FB::VariantMap());
    } catch (const std::exception&) {
      std::abort();
    }
    if (opened != expected) std::abort();
  }
  // Single DES is not in stock OpenSSL's default set.
  if (cipher == 1) return 0;
  for (const auto& stock : {std::make_pair(0x40, false), std::make_pair(0x80, true)}) {
    if (!(who & stock.first)) continue;
    std::string opened;
    const Recipient& recipient = stockRecipient(stock.second);
    if (!fuzz::stock::opens(envelope, recipient.key.get(), recipient.certificate.get(), opened) ||
        opened != expected)
      std::abort();
  }
  return 0;
}
