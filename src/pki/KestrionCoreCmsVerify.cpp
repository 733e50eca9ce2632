// CMS SignedData verification against the caller's and the device's CA
// certificates and the caller's CRLs.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "common/OpensslPem.h"
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Certificate.h"
#include "core/Exception.h"
#include "pki/CmsSource.h"
#include "pki/KestrionCore.h"

namespace {

typedef std::vector<unsigned char> Bytes;

BIO* memorySource(const void* bytes, std::size_t length) {
  if (length > INT_MAX) BOOST_THROW_EXCEPTION(DataLenRangeException());
  BIO* source = BIO_new_mem_buf(bytes, static_cast<int>(length));
  if (source == nullptr) BOOST_THROW_EXCEPTION(OpensslException());
  return source;
}

// The detached content behind a pass-through filter: CMS_verify copies a bare
// memory source into one of its own and loses that copy when it cannot set
// up the message's digests; a source of another type it reads as it is.
BIO* contentSource(const void* bytes, std::size_t length) {
  Openssl::BioChainPtr source(memorySource(bytes, length));
  BIO* filter = BIO_new(BIO_f_null());
  if (filter == nullptr) BOOST_THROW_EXCEPTION(OpensslException());
  return BIO_push(filter, source.release());
}

// Adds a copy of the certificate; one the store already holds is no error.
void addCaCertificate(X509_STORE* store, X509* certificate) {
  ERR_set_mark();
  if (X509_STORE_add_cert(store, certificate) == 1) {
    ERR_pop_to_mark();
    return;
  }
  const unsigned long error = ERR_peek_last_error();
  if (ERR_GET_LIB(error) == ERR_LIB_X509 &&
      ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
    ERR_pop_to_mark();
    return;
  }
  ERR_clear_last_mark();
  BOOST_THROW_EXCEPTION(OpensslException());
}

// With CRLs given, the signer needs its issuer's CRL; a CA certificate above
// it is checked only where its issuer's CRL is among them.
int skipCaWithoutCrl(int ok, X509_STORE_CTX* context) {
  if (ok == 0 && X509_STORE_CTX_get_error(context) == X509_V_ERR_UNABLE_TO_GET_CRL &&
      X509_STORE_CTX_get_error_depth(context) > 0) {
    X509_STORE_CTX_set_error(context, X509_V_OK);
    return 1;
  }
  return ok;
}

// The queue's entries, the earliest first, taken off it.
std::vector<unsigned long> takeErrors() {
  std::vector<unsigned long> entries;
  for (unsigned long entry = ERR_get_error(); entry != 0; entry = ERR_get_error())
    entries.push_back(entry);
  return entries;
}

// A token that failed to hash, beneath OpenSSL's verdict, has judged neither
// the signature nor the chain: its failure is the answer.
void throwTokenFailure(const std::vector<unsigned long>& entries) {
  const auto token = std::find_if(entries.begin(), entries.end(), &OpensslErrorHandler::fromToken);
  if (token != entries.end()) BOOST_THROW_EXCEPTION(OpensslException(*token));
}

// Names the chain error of the first signer whose certificate does not verify.
[[noreturn]] void throwChainError(CMS_ContentInfo* cms, STACK_OF(X509) * certificates,
                                  X509_STORE* store, unsigned int flags) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  bool allSet = true;
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, &signer, nullptr,
                             nullptr);
    if (signer == nullptr) allSet = false;
  }
  if (!allSet) CMS_set1_signers_certs(cms, certificates, flags);

  const Openssl::X509StackPtr untrusted(CMS_get1_certs(cms));
  const Openssl::CrlStackPtr crls(CMS_get1_crls(cms));
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, &signer, nullptr,
                             nullptr);
    const Openssl::StoreContextPtr context(X509_STORE_CTX_new());
    if (!context || signer == nullptr ||
        X509_STORE_CTX_init(context.get(), store, signer, untrusted.get()) != 1) {
      BOOST_THROW_EXCEPTION(InternalErrorException());
    }
    X509_STORE_CTX_set_default(context.get(), "smime_sign");
    if (crls) X509_STORE_CTX_set0_crls(context.get(), crls.get());
    if (X509_verify_cert(context.get()) <= 0) {
      const int result = X509_STORE_CTX_get_error(context.get());
      // The token hashes the chain's signatures here too; its failure is no chain error.
      throwTokenFailure(takeErrors());
      processX509Error(result);
    }
  }
  ERR_clear_error();
  BOOST_THROW_EXCEPTION(CertificateVerificationException());
}

// The message to verify and, for an attached message read in place, its content.
struct SignedMessage {
  Openssl::CmsPtr cms;
  Openssl::BioChainPtr embedded;
};

// An attached message's content is read from the text while it is digested;
// any other message is decoded whole.
SignedMessage readSignedMessage(const std::string& text) {
  if (text.empty()) BOOST_THROW_EXCEPTION(BadParamsException("CMS is empty"));
  SignedMessage message;
  CmsSource::Split split;
  message.cms.reset(CmsSource::parseInPlace(text, NID_pkcs7_signed, &split));
  if (message.cms) {
    message.embedded.reset(CmsSource::contentSource(split));
    return message;
  }
  const Bytes der = Base64::decode<Bytes>(text);
  if (der.size() > LONG_MAX) BOOST_THROW_EXCEPTION(DataLenRangeException());
  const unsigned char* in = der.data();
  message.cms.reset(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
  if (!message.cms) BOOST_THROW_EXCEPTION(OpensslException());
  return message;
}

// The signed content comes with the message or from the caller, never both.
void requireOneContent(const SignedMessage& message, const std::string& data) {
  const int detached = message.embedded ? 0 : CMS_is_detached(message.cms.get());
  if (detached < 0) BOOST_THROW_EXCEPTION(OpensslException());
  if (detached == 1 && data.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException("No signed was passed data in CMS or options"));
  }
  if (detached == 0 && !data.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException("Signed data is passed in both CMS and options"));
  }
}

// The caller's content, if any: plain data is read where it lies, base64 data
// from its decoding in `decoded`, which must outlive the source.
Openssl::BioChainPtr externalContent(const std::string& data, bool base64, Bytes* decoded) {
  Openssl::BioChainPtr source;
  if (data.empty()) return source;
  if (base64) {
    *decoded = Base64::decode<Bytes>(data);
    // Text that decodes to nothing is no signed data, as when none is given.
    if (decoded->empty()) {
      BOOST_THROW_EXCEPTION(BadParamsException("No signed was passed data in CMS or options"));
    }
    source.reset(contentSource(decoded->data(), decoded->size()));
  } else {
    source.reset(contentSource(data.data(), data.size()));
  }
  return source;
}

// True when nothing but blank space is left to read in a memory source.
bool onlyBlanksLeft(BIO* source) {
  char* rest = nullptr;
  const long length = BIO_get_mem_data(source, &rest);
  return std::all_of(rest, rest + length,
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Every CRL of a text, as a CRL file holds an issuer's lists one after another;
// a text with anything but blank space after its last CRL is unreadable, so
// no list is dropped unseen. A zero byte ends what the reader gets: a text
// holding one never reads to its end and fails as an unreadable CRL, and so
// does an encrypted one.
void addCrls(X509_STORE* store, const std::string& text) {
  const std::size_t whole = std::min(text.find('\0'), text.size());
  const Openssl::BioChainPtr source(memorySource(text.data(), whole));
  do {
    ERR_clear_error();
    const Openssl::CrlPtr crl(
        PEM_read_bio_X509_CRL(source.get(), nullptr, Openssl::refusePassphrase, nullptr));
    // Some malformed headers and an empty block fail without an entry.
    if (!crl && ERR_peek_error() == 0) ERR_raise(ERR_LIB_PEM, PEM_R_INCONSISTENT_HEADER);
    if (!crl) BOOST_THROW_EXCEPTION(OpensslException());
    if (X509_STORE_add_crl(store, crl.get()) != 1) BOOST_THROW_EXCEPTION(OpensslException());
  } while (whole < text.size() || !onlyBlanksLeft(source.get()));
}

// The trust store of the caller's CA certificates and CRLs.
Openssl::StorePtr buildStore(const std::vector<std::string>& caCertificates,
                             const std::vector<std::string>& crls) {
  Openssl::StorePtr store(X509_STORE_new());
  if (!store) BOOST_THROW_EXCEPTION(OpensslException());
  for (const std::string& text : caCertificates) {
    Certificate ca(text, Certificate::CERT_CATEGORY_CA);
    addCaCertificate(store.get(), ca.x509());
  }
  for (const std::string& text : crls) addCrls(store.get(), text);
  // The caller's CRLs are meant to be checked, along the whole chain: without
  // the flags a revoked signer or intermediate CA would still verify.
  if (!crls.empty()) {
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_set_verify_cb(store.get(), skipCaWithoutCrl);
  }
  return store;
}

// Adds the device's CA certificates to the store; false when it has none.
bool addDeviceCaCertificates(X509_STORE* store, Pkcs11DeviceBase* device) {
  const std::vector<std::string> deviceCas =
      device->enumerateCertificates(Certificate::CERT_CATEGORY_CA);
  for (const std::string& handle : deviceCas) {
    addCaCertificate(store, device->certificate(handle)->x509());
  }
  return !deviceCas.empty();
}

// CMS_verify, its failure mapped: a signature that does not match is false, a
// chain that does not verify or a signer not found is an error of its own.
bool verifyAndMapReason(CMS_ContentInfo* message, STACK_OF(X509) * others, X509_STORE* store,
                        BIO* content, unsigned int flags, bool hardwareHash) {
  // Entries left by the successful steps before are no part of the verdict.
  ERR_clear_error();
  ERR_set_mark();
  if (hardwareHash && sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(message)) > 1) {
    ERR_clear_last_mark();
    BOOST_THROW_EXCEPTION(CantHardwareVerifyCMSException(
        "Hardware CMS verification with multiple signers is not supported"));
  }
  if (CMS_verify(message, others, store, content, nullptr, flags) == 1) {
    ERR_pop_to_mark();
    return true;
  }

  // Every entry is this verification's: the queue was cleared before it.
  const std::vector<unsigned long> entries = takeErrors();
  ERR_pop_to_mark();
  throwTokenFailure(entries);
  const int reason = entries.empty() ? 0 : ERR_GET_REASON(entries.back());
  const unsigned long earliest = entries.empty() ? 0 : entries.front();
  switch (reason) {
    case CMS_R_CERTIFICATE_VERIFY_ERROR: throwChainError(message, others, store, flags);
    case CMS_R_CONTENT_VERIFY_ERROR:
    case CMS_R_VERIFICATION_FAILURE: return false;
    case CMS_R_SIGNER_CERTIFICATE_NOT_FOUND:
      BOOST_THROW_EXCEPTION(BadParamsException("Signer's certificate not found"));
    default: BOOST_THROW_EXCEPTION(OpensslException(earliest));
  }
}

}  // namespace

bool KestrionCore::verify(unsigned long deviceId, const std::string& cms, const std::string& data,
                          const std::vector<std::string>& certificates,
                          const std::vector<std::string>& caCertificates,
                          const std::vector<std::string>& crls, const VerifyOptions& options) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = deviceById(deviceId);
  if (!m_cryptoBase->useDevice(device)) BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
  m_cryptoBase->useHardwareHash(options.useHardwareHash);

  const SignedMessage message = readSignedMessage(cms);
  requireOneContent(message, data);
  Bytes decoded;
  const Openssl::BioChainPtr external = externalContent(data, options.base64, &decoded);

  const Openssl::X509StackPtr others = certificateCopies(certificates);
  const Openssl::StorePtr store = buildStore(caCertificates, crls);
  const bool deviceHasCas = addDeviceCaCertificates(store.get(), device);
  if (!options.skipCertificateVerify && caCertificates.empty() && !deviceHasCas) {
    BOOST_THROW_EXCEPTION(NoCaCertificatesFoundException(
        "CA certificates not found, but verifyCertificate option is true"));
  }

  unsigned int flags = CMS_BINARY;
  if (!certificates.empty()) flags |= CMS_NOINTERN;
  if (options.skipCertificateVerify) flags |= CMS_NO_SIGNER_CERT_VERIFY;
  BIO* signedContent = message.embedded ? message.embedded.get() : external.get();
  return verifyAndMapReason(message.cms.get(), others.get(), store.get(), signedContent, flags,
                            options.useHardwareHash);
}
