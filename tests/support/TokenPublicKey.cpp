#include "testsupport/TokenPublicKey.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "common/OpensslPtr.h"

namespace testsupport {

std::optional<qxemu::Attrs> tokenPublicKey(const qxemu::Token& token, const qxemu::Bytes& id) {
  std::optional<qxemu::Attrs> found;
  for (CK_OBJECT_HANDLE h : token.objects()) {
    const std::optional<qxemu::Attrs> a = token.object(h);
    if (!a || a->count(CKA_CLASS) == 0 || a->count(CKA_ID) == 0 ||
        qxemu::asUlong(a->at(CKA_CLASS)) != CKO_PUBLIC_KEY || a->at(CKA_ID) != id)
      continue;
    if (found) return std::nullopt;
    found = a;
  }
  return found;
}

::testing::AssertionResult holdsTokenKey(X509_PUBKEY* info, const qxemu::Token& token,
                                         const qxemu::Bytes& id) {
  const std::optional<qxemu::Attrs> key = tokenPublicKey(token, id);
  if (!key) return ::testing::AssertionFailure() << "no single public key with that id";
  const unsigned char* bits = nullptr;
  int length = 0;
  if (info == nullptr || X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, info) != 1)
    return ::testing::AssertionFailure() << "no public key info";
  if (key->count(CKA_MODULUS) != 0) {
    const unsigned char* p = bits;
    const std::unique_ptr<RSA, Openssl::FreeWith<&RSA_free>> rsa(
        d2i_RSAPublicKey(nullptr, &p, length));
    if (!rsa) return ::testing::AssertionFailure() << "not an RSA public key";
    const BIGNUM *n = nullptr, *e = nullptr;
    RSA_get0_key(rsa.get(), &n, &e, nullptr);
    const qxemu::Bytes& modulus = key->at(CKA_MODULUS);
    const qxemu::Bytes& exponent = key->at(CKA_PUBLIC_EXPONENT);
    const Openssl::BignumPtr tokenN(
        BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    const Openssl::BignumPtr tokenE(
        BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    if (BN_cmp(n, tokenN.get()) != 0 || BN_cmp(e, tokenE.get()) != 0)
      return ::testing::AssertionFailure() << "another RSA key than the token's";
    return ::testing::AssertionSuccess();
  }
  // A GOST key's bits are an OCTET STRING of the value, as PKCS#11 keeps it.
  const unsigned char* p = bits;
  const Openssl::Asn1StringPtr value(d2i_ASN1_OCTET_STRING(nullptr, &p, length));
  if (!value || key->count(CKA_VALUE) == 0)
    return ::testing::AssertionFailure() << "not a GOST public key";
  const unsigned char* data = ASN1_STRING_get0_data(value.get());
  if (qxemu::Bytes(data, data + ASN1_STRING_length(value.get())) != key->at(CKA_VALUE))
    return ::testing::AssertionFailure() << "another GOST key than the token's";
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
