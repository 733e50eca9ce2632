// Owning pointers for OpenSSL objects: one type per object type, each freeing
// with that type's own free function.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Openssl {

// Calls Free on the held pointer; OpenSSL's free functions accept null.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

// Stacks free their elements too; OpenSSL's stack functions are macros.
inline void freeCertificates(STACK_OF(X509) * certificates) {
  sk_X509_pop_free(certificates, X509_free);
}
inline void freeCrls(STACK_OF(X509_CRL) * crls) { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
inline void freeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
inline void freePolicies(STACK_OF(POLICYINFO) * policies) {
  sk_POLICYINFO_pop_free(policies, POLICYINFO_free);
}
inline void freeAnySequence(ASN1_SEQUENCE_ANY* items) {
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
}
// Memory OpenSSL handed out (an encoding, a text).
inline void freeBytes(unsigned char* bytes) { OPENSSL_free(bytes); }
inline void freeText(char* text) { OPENSSL_free(text); }

// A single BIO. A chain of BIOs is freed as a whole by BioChainPtr: the owner
// of a filter on top of a source must free both.
using BioPtr = std::unique_ptr<BIO, FreeWith<&BIO_free>>;
using BioChainPtr = std::unique_ptr<BIO, FreeWith<&BIO_free_all>>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, FreeWith<&BIO_meth_free>>;

using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, FreeWith<&ASN1_OBJECT_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, FreeWith<&ASN1_STRING_free>>;
using Asn1TypePtr = std::unique_ptr<ASN1_TYPE, FreeWith<&ASN1_TYPE_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, FreeWith<&ASN1_TIME_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, FreeWith<&ASN1_INTEGER_free>>;
using Utf8StringPtr = std::unique_ptr<ASN1_UTF8STRING, FreeWith<&ASN1_UTF8STRING_free>>;
using AnySequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, FreeWith<&freeAnySequence>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<&BN_free>>;
using BignumContextPtr = std::unique_ptr<BN_CTX, FreeWith<&BN_CTX_free>>;
using BytesPtr = std::unique_ptr<unsigned char, FreeWith<&freeBytes>>;
using TextPtr = std::unique_ptr<char, FreeWith<&freeText>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, FreeWith<&CMS_ContentInfo_free>>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<&EVP_CIPHER_CTX_free>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<&EVP_MD_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<&EVP_PKEY_free>>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<&EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<&X509_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), FreeWith<&freeCertificates>>;
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), FreeWith<&freeCrls>>;
using CrlPtr = std::unique_ptr<X509_CRL, FreeWith<&X509_CRL_free>>;
using RevokedPtr = std::unique_ptr<X509_REVOKED, FreeWith<&X509_REVOKED_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, FreeWith<&X509_EXTENSION_free>>;
using ExtensionStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), FreeWith<&freeExtensions>>;
using AlgorithmPtr = std::unique_ptr<X509_ALGOR, FreeWith<&X509_ALGOR_free>>;
using AttributePtr = std::unique_ptr<X509_ATTRIBUTE, FreeWith<&X509_ATTRIBUTE_free>>;
using ExtendedKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, FreeWith<&EXTENDED_KEY_USAGE_free>>;
using PolicyInfoPtr = std::unique_ptr<POLICYINFO, FreeWith<&POLICYINFO_free>>;
using PolicyInfoStackPtr = std::unique_ptr<STACK_OF(POLICYINFO), FreeWith<&freePolicies>>;
using PoliciesPtr = std::unique_ptr<CERTIFICATEPOLICIES, FreeWith<&CERTIFICATEPOLICIES_free>>;
using NamePtr = std::unique_ptr<X509_NAME, FreeWith<&X509_NAME_free>>;
using RequestPtr = std::unique_ptr<X509_REQ, FreeWith<&X509_REQ_free>>;
using SigPtr = std::unique_ptr<X509_SIG, FreeWith<&X509_SIG_free>>;
using StorePtr = std::unique_ptr<X509_STORE, FreeWith<&X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, FreeWith<&X509_STORE_CTX_free>>;

}  // namespace Openssl
