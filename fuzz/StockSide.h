// The other side of the targets' checks: stock OpenSSL and Debian's stock gost
// engine, called by name (the plug-in's engine is the process's default), on
// keys read from the emulated token's own objects, never from the plug-in's
// reading of the token or a certificate it made.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/OpensslPtr.h"
#include "qxtoken_fixture.h"

namespace fuzz {
namespace stock {

typedef std::vector<unsigned char> Bytes;

// The stock gost engine, loaded once; a target cannot run without it.
inline ENGINE* gost() {
  static ENGINE* const engine = [] {
    ENGINE* e = ENGINE_by_id("gost");
    if (e == nullptr || ENGINE_init(e) != 1) std::abort();
    return e;
  }();
  return engine;
}

// Runs make with the stock engine as the default for the kinds of method
// (by default the key methods, as OpenSSL looks one up when it decodes or
// makes a key), then gives the plug-in's engine its place back: the keys
// made there are the stock engine's.
template <typename Make>
auto asDefault(const Make& make,
               unsigned kinds = ENGINE_METHOD_PKEY_METHS | ENGINE_METHOD_PKEY_ASN1_METHS) {
  ENGINE* plugin = ENGINE_get_pkey_asn1_meth_engine(NID_id_GostR3410_2012_256);
  if (ENGINE_set_default(gost(), kinds) != 1) std::abort();
  auto made = make();
  if (kinds & ENGINE_METHOD_PKEY_METHS) ENGINE_unregister_pkey_meths(gost());
  if (kinds & ENGINE_METHOD_PKEY_ASN1_METHS) ENGINE_unregister_pkey_asn1_meths(gost());
  if (kinds & ENGINE_METHOD_CIPHERS) ENGINE_unregister_ciphers(gost());
  if (kinds & ENGINE_METHOD_DIGESTS) ENGINE_unregister_digests(gost());
  if (plugin != nullptr) {
    if (ENGINE_set_default(plugin, kinds) != 1) std::abort();
    ENGINE_finish(plugin);
  }
  return made;
}

inline Bytes bytesOfHex(const std::string& colonHex) {
  long length = 0;
  const Openssl::BytesPtr bytes(OPENSSL_hexstr2buf(colonHex.c_str(), &length));
  if (!bytes) std::abort();
  return Bytes(bytes.get(), bytes.get() + length);
}

// The token's object of the class with the id (colon hex), as it holds it.
inline qxemu::Attrs tokenObject(const qxemu::Token& token, CK_ULONG objectClass,
                                const std::string& keyId) {
  const Bytes id = bytesOfHex(keyId);
  for (CK_OBJECT_HANDLE handle : token.objects()) {
    const std::optional<qxemu::Attrs> object = token.object(handle);
    if (object && object->count(CKA_CLASS) != 0 && object->count(CKA_ID) != 0 &&
        qxemu::asUlong(object->at(CKA_CLASS)) == objectClass && object->at(CKA_ID) == id)
      return *object;
  }
  std::abort();  // the token holds the object the target asked for
}

// A GOST key object's algorithm: the key's parameter set (and, for a 2001
// key, its hash) as the algorithm's parameters.
struct GostAlgorithm {
  int nid;
  Bytes parameters;  // a SEQUENCE
};

inline GostAlgorithm gostAlgorithm(const qxemu::Attrs& a) {
  const qxemu::Bytes& paramset = a.at(CKA_GOSTR3410_PARAMS);
  const qxemu::Bytes& hash = a.at(CKA_GOSTR3411_PARAMS);
  const qxemu::Bytes k94 = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
  GostAlgorithm algorithm;
  algorithm.nid = qxemu::asUlong(a.at(CKA_KEY_TYPE)) != CKK_GOSTR3410 ? NID_id_GostR3410_2012_512
                  : hash == k94                                       ? NID_id_GostR3410_2001
                                                                      : NID_id_GostR3410_2012_256;
  Bytes& sequence = algorithm.parameters;
  sequence = {0x30, 0};
  sequence.insert(sequence.end(), paramset.begin(), paramset.end());
  if (algorithm.nid == NID_id_GostR3410_2001)
    sequence.insert(sequence.end(), hash.begin(), hash.end());
  sequence[1] = static_cast<unsigned char>(sequence.size() - 2);
  return algorithm;
}

// The DER of the value as an OCTET STRING; freed by the caller.
inline int octetString(const qxemu::Bytes& value, unsigned char** der) {
  const Openssl::Asn1StringPtr octets(ASN1_OCTET_STRING_new());
  if (!octets ||
      ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) != 1)
    std::abort();
  const int length = i2d_ASN1_OCTET_STRING(octets.get(), der);
  if (length <= 0) std::abort();
  return length;
}

// The public key object with the id (colon hex) as the token holds it, read
// by stock OpenSSL with the stock engine's key methods.
inline Openssl::PkeyPtr tokenPublicKey(const qxemu::Token& token, const std::string& keyId) {
  const qxemu::Attrs a = tokenObject(token, CKO_PUBLIC_KEY, keyId);
  if (a.count(CKA_MODULUS) != 0) {
    const qxemu::Bytes& n = a.at(CKA_MODULUS);
    const qxemu::Bytes& e = a.at(CKA_PUBLIC_EXPONENT);
    RSA* rsa = RSA_new();
    Openssl::PkeyPtr key(EVP_PKEY_new());
    if (rsa == nullptr || !key ||
        RSA_set0_key(rsa, BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
                     BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr), nullptr) != 1 ||
        EVP_PKEY_assign_RSA(key.get(), rsa) != 1)
      std::abort();
    return key;
  }
  // GOST: the value as an OCTET STRING.
  const GostAlgorithm algorithm = gostAlgorithm(a);
  ASN1_STRING* parameters = ASN1_STRING_new();
  if (parameters == nullptr || ASN1_STRING_set(parameters, algorithm.parameters.data(),
                                               static_cast<int>(algorithm.parameters.size())) != 1)
    std::abort();
  unsigned char* bits = nullptr;
  const int length = octetString(a.at(CKA_VALUE), &bits);
  X509_PUBKEY* info = X509_PUBKEY_new();
  if (info == nullptr || X509_PUBKEY_set0_param(info, OBJ_nid2obj(algorithm.nid), V_ASN1_SEQUENCE,
                                                parameters, bits, length) != 1)
    std::abort();
  unsigned char* der = nullptr;
  const int derLength = i2d_X509_PUBKEY(info, &der);
  X509_PUBKEY_free(info);
  const unsigned char* p = der;
  Openssl::PkeyPtr key(asDefault([&] { return d2i_PUBKEY(nullptr, &p, derLength); }));
  OPENSSL_free(der);
  if (!key) std::abort();
  return key;
}

// The private key object with the id as the token holds it (an RSA key's
// value is its PKCS #8 form, a GOST key's its secret, little-endian), read by
// stock OpenSSL with the stock engine's key methods.
inline Openssl::PkeyPtr tokenPrivateKey(const qxemu::Token& token, const std::string& keyId) {
  const qxemu::Attrs a = tokenObject(token, CKO_PRIVATE_KEY, keyId);
  const qxemu::Bytes& value = a.at(CKA_VALUE);
  PKCS8_PRIV_KEY_INFO* info = nullptr;
  if (qxemu::asUlong(a.at(CKA_KEY_TYPE)) == CKK_RSA) {
    const unsigned char* p = value.data();
    info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(value.size()));
  } else {
    const GostAlgorithm algorithm = gostAlgorithm(a);
    ASN1_STRING* parameters = ASN1_STRING_new();
    unsigned char* secret = nullptr;
    const int length = octetString(value, &secret);
    info = PKCS8_PRIV_KEY_INFO_new();
    if (info == nullptr || parameters == nullptr ||
        ASN1_STRING_set(parameters, algorithm.parameters.data(),
                        static_cast<int>(algorithm.parameters.size())) != 1 ||
        PKCS8_pkey_set0(info, OBJ_nid2obj(algorithm.nid), 0, V_ASN1_SEQUENCE, parameters, secret,
                        length) != 1)
      std::abort();
  }
  if (info == nullptr) std::abort();
  Openssl::PkeyPtr key(asDefault([&] { return EVP_PKCS82PKEY(info); }));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) std::abort();
  return key;
}

// The certificate object with the id as the token holds it, read by stock
// OpenSSL with the stock engine's key methods.
inline Openssl::X509Ptr tokenCertificate(const qxemu::Token& token, const std::string& keyId) {
  const qxemu::Bytes value = tokenObject(token, CKO_CERTIFICATE, keyId).at(CKA_VALUE);
  const unsigned char* p = value.data();
  Openssl::X509Ptr certificate(
      asDefault([&] { return d2i_X509(nullptr, &p, static_cast<long>(value.size())); }));
  if (!certificate) std::abort();
  return certificate;
}

// The bytes of base64 text (in lines or one), read by stock OpenSSL; empty
// when it reads none.
inline Bytes fromBase64(const std::string& text) {
  const Openssl::BioChainPtr in(BIO_push(
      BIO_new(BIO_f_base64()), BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))));
  if (!in) std::abort();
  if (text.find('\n') == std::string::npos) BIO_set_flags(in.get(), BIO_FLAGS_BASE64_NO_NL);
  Bytes bytes;
  unsigned char buffer[4096];
  for (int n; (n = BIO_read(in.get(), buffer, sizeof buffer)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  return bytes;
}

// The CMS message of the DER, read by stock OpenSSL with the stock engine's
// methods (those of the keys of the certificates it holds); null when it does
// not parse.
inline Openssl::CmsPtr message(const Bytes& der) {
  const unsigned char* p = der.data();
  return Openssl::CmsPtr(
      asDefault([&] { return d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())); },
                ENGINE_METHOD_ALL));
}

// Whether stock OpenSSL and the stock engine verify the signed message (its
// content, or `detached` given apart) with `signers` signers, each `signer`
// (self-signed: there is no chain to check); `content` gets what they signed.
inline bool verifiesMessage(const Bytes& der, const std::string* detached, X509* signer,
                            int signers, std::string& content) {
  const Openssl::CmsPtr cms = message(der);
  const Openssl::BioPtr data(
      detached != nullptr ? BIO_new_mem_buf(detached->data(), static_cast<int>(detached->size()))
                          : nullptr);
  const Openssl::BioPtr out(BIO_new(BIO_s_mem()));
  if ((detached != nullptr && !data) || !out) std::abort();
  if (!cms || !asDefault(
                  [&] {
                    return CMS_verify(cms.get(), nullptr, nullptr, data.get(), out.get(),
                                      CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
                  },
                  ENGINE_METHOD_ALL))
    return false;
  STACK_OF(X509)* certificates = CMS_get0_signers(cms.get());
  bool theSigner = sk_X509_num(certificates) == signers;
  for (int i = 0; theSigner && i < signers; ++i)
    theSigner = X509_cmp(sk_X509_value(certificates, i), signer) == 0;
  sk_X509_free(certificates);
  char* held = nullptr;
  const long length = BIO_get_mem_data(out.get(), &held);
  content.assign(held, static_cast<std::size_t>(length));
  return theSigner;
}

// The envelope (base64 text of its DER) opened by stock OpenSSL and the stock
// engine with the recipient's key and certificate; false when it does not
// open.
inline bool opens(const std::string& envelope, EVP_PKEY* key, X509* certificate,
                  std::string& content) {
  const Openssl::CmsPtr cms = message(fromBase64(envelope));
  const Openssl::BioPtr out(BIO_new(BIO_s_mem()));
  if (!cms || !out) std::abort();  // the system's own output must parse
  const bool opened = asDefault(
      [&] { return CMS_decrypt(cms.get(), key, certificate, nullptr, out.get(), CMS_BINARY) == 1; },
      ENGINE_METHOD_ALL);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  content.assign(data, static_cast<std::size_t>(length));
  return opened;
}

// The hash by stock OpenSSL, or the stock engine for a GOST R 34.11 one.
inline Bytes digest(int nid, const Bytes& data) {
  const bool gostHash = nid == NID_id_GostR3411_94 || nid == NID_id_GostR3411_2012_256 ||
                        nid == NID_id_GostR3411_2012_512;
  ENGINE* engine = gostHash ? gost() : nullptr;
  const EVP_MD* md = gostHash ? ENGINE_get_digest(engine, nid) : EVP_get_digestbynid(nid);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &length, md, engine) != 1)
    std::abort();
  return Bytes(out, out + length);
}

// Whether the signature of the hash verifies with the key: GOST s and r as a
// token writes them, over the hash as the token takes it; RSA PKCS #1 with
// the digest's identifier.
inline bool verifies(EVP_PKEY* key, int digestNid, const Bytes& hash, const Bytes& signature) {
  const bool rsa = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  const Openssl::PkeyContextPtr context(EVP_PKEY_CTX_new(key, rsa ? nullptr : gost()));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1) std::abort();
  if (rsa && (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
              EVP_PKEY_CTX_set_signature_md(context.get(), EVP_get_digestbynid(digestNid)) != 1))
    std::abort();
  return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash.data(),
                         hash.size()) == 1;
}

// Whether the signature over the bytes verifies with the key, the bytes hashed
// by the stock side.
inline bool signs(EVP_PKEY* key, int digestNid, const Bytes& signedBytes, const Bytes& signature) {
  return verifies(key, digestNid, digest(digestNid, signedBytes), signature);
}

// Whether the public key info holds the key: the same algorithm and key bits.
inline bool holds(X509_PUBKEY* info, EVP_PKEY* key) {
  X509_PUBKEY* own = nullptr;
  if (X509_PUBKEY_set(&own, key) != 1) std::abort();
  ASN1_OBJECT* algorithms[2] = {nullptr, nullptr};
  const unsigned char* bits[2] = {nullptr, nullptr};
  int lengths[2] = {0, 0};
  const bool read =
      info != nullptr &&
      X509_PUBKEY_get0_param(&algorithms[0], &bits[0], &lengths[0], nullptr, info) == 1 &&
      X509_PUBKEY_get0_param(&algorithms[1], &bits[1], &lengths[1], nullptr, own) == 1;
  const bool same = read && OBJ_cmp(algorithms[0], algorithms[1]) == 0 &&
                    Bytes(bits[0], bits[0] + lengths[0]) == Bytes(bits[1], bits[1] + lengths[1]);
  X509_PUBKEY_free(own);
  return same;
}

}  // namespace stock
}  // namespace fuzz
