// CMS SignedData with a key on the token: new messages, co-signatures and
// signatures over a precomputed hash, and the challenge signature.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Certificate.h"
#include "core/Exception.h"
#include "core/Hex.h"
#include "core/PrivateKey.h"
#include "pki/CmsSource.h"
#include "pki/CmsText.h"
#include "pki/KestrionCore.h"
#include "pki/SystemInfo.h"

namespace {

typedef std::vector<unsigned char> Bytes;
typedef KestrionCore::ByteView ByteView;

// A string of the given type holding a copy of the bytes.
Openssl::Asn1StringPtr makeAsn1String(int type, const void* bytes, std::size_t length) {
  Openssl::Asn1StringPtr string(ASN1_STRING_type_new(type));
  if (!string) BOOST_THROW_EXCEPTION(OpensslException());
  // The length is checked against INT_MAX before it is narrowed for ASN1_STRING_set. If setting
  // fails, the string is freed by its owning pointer.
  if (length > INT_MAX || ASN1_STRING_set(string.get(), bytes, static_cast<int>(length)) != 1) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return string;
}

// Every failure throws, so callers never receive a null integer.
Openssl::IntegerPtr makeAsn1Integer(int value) {
  Openssl::IntegerPtr integer(ASN1_INTEGER_new());
  if (!integer) BOOST_THROW_EXCEPTION(OpensslException());
  if (ASN1_INTEGER_set(integer.get(), value) != 1) BOOST_THROW_EXCEPTION(OpensslException());
  return integer;
}

// SEQUENCE { INTEGER 1, UTF8String <system information> } under "systemInfo".
Openssl::AttributePtr makeSystemInfoAttr() {
  const std::string info = getSystemInfo();
  const Openssl::Asn1StringPtr text = makeAsn1String(V_ASN1_UTF8STRING, info.data(), info.size());
  const Openssl::IntegerPtr version = makeAsn1Integer(1);

  // An i2d call with a null output only measures the encoding. The sum is checked against INT_MAX
  // before the two lengths are added.
  const int versionLength = i2d_ASN1_INTEGER(version.get(), nullptr);
  const int textLength = i2d_ASN1_UTF8STRING(text.get(), nullptr);
  if (versionLength < 1 || textLength < 1 || textLength > INT_MAX - versionLength) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  const int contentLength = versionLength + textLength;
  // This is the header plus content of a constructed SEQUENCE. Example: 10 bytes of info give a
  // 12-byte UTF8String, and INTEGER 1 takes 3 bytes, so the content is 15 and the total is 17.
  const int total = ASN1_object_size(1, contentLength, V_ASN1_SEQUENCE);
  if (total < 1) BOOST_THROW_EXCEPTION(OpensslException());

  Bytes buffer(static_cast<std::size_t>(total), 0);
  unsigned char* out = buffer.data();
  // The header goes first and advances out. The two i2d calls then append behind it and fill the
  // buffer exactly.
  ASN1_put_object(&out, 1, contentLength, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  if (i2d_ASN1_INTEGER(version.get(), &out) < 1 || i2d_ASN1_UTF8STRING(text.get(), &out) < 1) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }

  // An unregistered name would give an attribute without a type.
  const int nid = OBJ_txt2nid("systemInfo");
  if (nid == NID_undef) BOOST_THROW_EXCEPTION(OpensslException());
  // The whole SEQUENCE encoding, header included, becomes the bytes of a V_ASN1_SEQUENCE value,
  // which is written out as it stands.
  Openssl::Asn1StringPtr value = makeAsn1String(V_ASN1_OCTET_STRING, buffer.data(), buffer.size());
  Openssl::AttributePtr attribute(X509_ATTRIBUTE_create(nid, V_ASN1_SEQUENCE, value.get()));
  // The attribute holds the value once made.
  if (attribute) value.release();
  // A null attribute is passed back as it is; addSignedSystemInfoAttr turns it into an exception.
  return attribute;
}

void addSignedSystemInfoAttr(CMS_SignerInfo* signer) {
  const Openssl::AttributePtr attribute = makeSystemInfoAttr();
  if (!attribute) BOOST_THROW_EXCEPTION(OpensslException());
  // add1 takes its own copy, so the local attribute is still freed when this scope ends.
  if (CMS_signed_add1_attr(signer, attribute.get()) != 1) BOOST_THROW_EXCEPTION(OpensslException());
}

// Content type and message digest, then the signature over the attributes
// (OpenSSL adds the signing time).
void signAttributes(CMS_ContentInfo* cms, CMS_SignerInfo* signer, const unsigned char* digest,
                    int digestLength) {
  // contentType is taken from the message's own eContentType. Both attributes must be added before
  // CMS_SignerInfo_sign, because the signature covers them.
  if (CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                  CMS_get0_eContentType(cms), -1) != 1 ||
      CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest,
                                  digestLength) != 1 ||
      CMS_SignerInfo_sign(signer) != 1) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
}

// Signs a hash that is already computed, so no digest runs here; md only tells the key which
// algorithm produced the input. length is the buffer's room, and the returned count is the number
// of bytes written, which can be fewer.
std::size_t evpSignHashFinal(ByteView hash, EVP_PKEY* key, const EVP_MD* md,
                             unsigned char* signature, std::size_t length) {
  const Openssl::PkeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context) BOOST_THROW_EXCEPTION(OpensslException());
  std::size_t signatureLength = length;
  if (EVP_PKEY_sign_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), md) <= 0 ||
      EVP_PKEY_sign(context.get(), signature, &signatureLength, hash.data(), hash.size()) <= 0) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return signatureLength;
}

// The buffer goes to the signer info's signature (ASN1_STRING_set0) once written.
Openssl::BytesPtr allocateSignature(EVP_PKEY* key, std::size_t* length) {
  // EVP_PKEY_size is the largest signature the key can make, so the buffer fits any signature.
  const int size = EVP_PKEY_size(key);
  if (size < 1) BOOST_THROW_EXCEPTION(OpensslException());
  Openssl::BytesPtr buffer(
      static_cast<unsigned char*>(OPENSSL_malloc(static_cast<std::size_t>(size))));
  if (!buffer) BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
  *length = static_cast<std::size_t>(size);
  return buffer;
}

void cmsHashSignFinal(CMS_ContentInfo* cms, CMS_SignerInfo* signer, EVP_PKEY* key, ByteView hash,
                      const EVP_MD* md, unsigned int flags) {
  // Without attributes, the raw hash is signed directly and the buffer passes to the signer info
  // only after signing succeeds. Otherwise the hash becomes the messageDigest attribute.
  if ((flags & CMS_NOATTR) != 0) {
    std::size_t length = 0;
    Openssl::BytesPtr buffer = allocateSignature(key, &length);
    length = evpSignHashFinal(hash, key, md, buffer.get(), length);
    ASN1_STRING_set0(CMS_SignerInfo_get0_signature(signer), buffer.release(),
                     static_cast<int>(length));
    return;
  }
  signAttributes(cms, signer, hash.data(), static_cast<int>(hash.size()));
}

// Digests everything `source` gives.
bool digestSource(EVP_MD_CTX* context, BIO* source) {
  // The content is read in 64 KiB pieces.
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const int got = BIO_read(source, buffer.data(), static_cast<int>(buffer.size()));
    if (got < 0) return false;
    // A zero-byte read counts as success only at true end of input. Any other zero fails, so a
    // partial read is never signed.
    if (got == 0) return BIO_eof(source) == 1;
    if (EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got)) != 1) return false;
  }
}

// `source`, when given, holds the content of the message, which lacks it.
void addSigner(CMS_ContentInfo* cms, CMS_SignerInfo* signer, ByteView data, EVP_PKEY* key,
               const EVP_MD* md, unsigned int flags, BIO* source) {
  const unsigned char* content = data.data();
  std::size_t contentLength = data.size();
  // With no data and no source, this is a co-signature of an attached message, so the content
  // embedded in the message is digested.
  if (data.empty() && source == nullptr) {
    ASN1_OCTET_STRING** embedded = CMS_get0_content(cms);
    if (embedded == nullptr || *embedded == nullptr) BOOST_THROW_EXCEPTION(OpensslException());
    content = ASN1_STRING_get0_data(*embedded);
    contentLength = static_cast<std::size_t>(ASN1_STRING_length(*embedded));
  }

  const Openssl::DigestContextPtr context(EVP_MD_CTX_new());
  if (!context) BOOST_THROW_EXCEPTION(OpensslException());
  // A source is streamed through digestSource; contiguous bytes take a single update.
  if (EVP_DigestInit_ex(context.get(), md, nullptr) != 1 ||
      !(source != nullptr ? digestSource(context.get(), source)
                          : EVP_DigestUpdate(context.get(), content, contentLength) == 1)) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }

  if ((flags & CMS_NOATTR) != 0) {
    std::size_t length = 0;
    Openssl::BytesPtr buffer = allocateSignature(key, &length);
    unsigned int signatureLength = 0;
    // EVP_SignFinal finishes the digest held in the context and signs it, so no separate
    // DigestFinal is needed.
    if (EVP_SignFinal(context.get(), buffer.get(), &signatureLength, key) != 1) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    ASN1_STRING_set0(CMS_SignerInfo_get0_signature(signer), buffer.release(),
                     static_cast<int>(signatureLength));
    return;
  }
  // With attributes, the finished digest goes into the messageDigest attribute instead.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  signAttributes(cms, signer, digest, static_cast<int>(digestLength));
}

// Whether the message already holds this certificate.
bool holdsCertificate(CMS_ContentInfo* cms, X509* cert) {
  // The certificate list is a copy freed on return. The loop stops at the first X509_cmp match.
  const Openssl::X509StackPtr certs(CMS_get1_certs(cms));
  bool found = false;
  for (int i = 0; i < sk_X509_num(certs.get()) && !found; ++i) {
    found = X509_cmp(sk_X509_value(certs.get(), i), cert) == 0;
  }
  return found;
}

// The DER of an ANY element that holds a whole encoding (SET, SEQUENCE or a
// context-specific tag).
Bytes elementDer(const ASN1_TYPE* element) {
  // The bytes are copied so the result outlives the parsed list it came from.
  const ASN1_STRING* string = element->value.asn1_string;
  const unsigned char* bytes = ASN1_STRING_get0_data(string);
  return Bytes(bytes, bytes + ASN1_STRING_length(string));
}

typedef Openssl::AnySequencePtr AnyList;

// set selects SET OF ANY parsing; otherwise SEQUENCE OF ANY is parsed.
AnyList parseAnyList(const Bytes& der, bool set) {
  const unsigned char* in = der.data();
  const long length = static_cast<long>(der.size());
  AnyList items(set ? d2i_ASN1_SET_ANY(nullptr, &in, length)
                    : d2i_ASN1_SEQUENCE_ANY(nullptr, &in, length));
  if (!items) BOOST_THROW_EXCEPTION(OpensslException());
  return items;
}

// The DER an i2d call writes; `encode` makes the call with the output given.
template <typename Encode>
Bytes encodedBy(Encode encode) {
  // out starts null so that the i2d call allocates. owned frees that buffer even when the length
  // check throws.
  unsigned char* out = nullptr;
  const int length = encode(&out);
  const Openssl::BytesPtr owned(out);
  if (length < 1) BOOST_THROW_EXCEPTION(OpensslException());
  return Bytes(out, out + length);
}

Bytes encodeAnyList(const ASN1_SEQUENCE_ANY* items, bool set) {
  return encodedBy([items, set](unsigned char** out) {
    return set ? i2d_ASN1_SET_ANY(items, out) : i2d_ASN1_SEQUENCE_ANY(items, out);
  });
}

// Puts a whole encoding in place of an ANY element.
void replaceElement(ASN1_SEQUENCE_ANY* items, int index, const Bytes& der) {
  // The element keeps its type. ASN1_TYPE_set frees the old value and takes ownership of the new
  // string.
  ASN1_TYPE* element = sk_ASN1_TYPE_value(items, index);
  Openssl::Asn1StringPtr string = makeAsn1String(element->type, der.data(), der.size());
  ASN1_TYPE_set(element, element->type, string.release());
}

// OpenSSL 3 matches engine digests by names it does not know, so adding a
// signer with a digest the message lacks can leave the digest out of the
// SignedData's digestAlgorithms and make the message unverifiable. Returns
// the message with the signer's digest listed, or null when it already is.
Openssl::CmsPtr withSignerDigest(CMS_ContentInfo* cms, CMS_SignerInfo* signer) {
  X509_ALGOR* digest = nullptr;
  // The signer's digest is compared by OID alone; parameters are ignored.
  CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
  const ASN1_OBJECT* digestOid = nullptr;
  X509_ALGOR_get0(&digestOid, nullptr, nullptr, digest);

  // The message is encoded and taken apart as untyped lists so that the digestAlgorithms set can
  // be edited directly.
  const Bytes der = encodedBy([cms](unsigned char** out) { return i2d_CMS_ContentInfo(cms, out); });

  // ContentInfo: contentType, [0] SignedData; SignedData: version,
  // digestAlgorithms, ...
  const AnyList contentInfo = parseAnyList(der, false);
  // ContentInfo must have exactly two items: the OID, and [0] held as V_ASN1_OTHER.
  if (sk_ASN1_TYPE_num(contentInfo.get()) != 2 ||
      sk_ASN1_TYPE_value(contentInfo.get(), 1)->type != V_ASN1_OTHER) {
    BOOST_THROW_EXCEPTION(InternalErrorException());
  }
  const Bytes wrapped = elementDer(sk_ASN1_TYPE_value(contentInfo.get(), 1));
  const unsigned char* inner = wrapped.data();
  long innerLength = 0;
  int tag = 0;
  int tagClass = 0;
  // Strips the [0] header and tests the error bit 0x80. inner then points at the SignedData
  // SEQUENCE, and innerLength is that SEQUENCE's whole encoded length.
  if (ASN1_get_object(&inner, &innerLength, &tag, &tagClass, static_cast<long>(wrapped.size())) &
      0x80) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  const AnyList signedData = parseAnyList(Bytes(inner, inner + innerLength), false);
  // Item 1 of SignedData is the digestAlgorithms SET.
  if (sk_ASN1_TYPE_num(signedData.get()) < 2 ||
      sk_ASN1_TYPE_value(signedData.get(), 1)->type != V_ASN1_SET) {
    BOOST_THROW_EXCEPTION(InternalErrorException());
  }
  const AnyList algorithms =
      parseAnyList(elementDer(sk_ASN1_TYPE_value(signedData.get(), 1)), true);
  for (int i = 0; i < sk_ASN1_TYPE_num(algorithms.get()); ++i) {
    const Bytes algorithmDer = elementDer(sk_ASN1_TYPE_value(algorithms.get(), i));
    const unsigned char* in = algorithmDer.data();
    const Openssl::AlgorithmPtr listed(
        d2i_X509_ALGOR(nullptr, &in, static_cast<long>(algorithmDer.size())));
    if (!listed) BOOST_THROW_EXCEPTION(OpensslException());
    const ASN1_OBJECT* listedOid = nullptr;
    X509_ALGOR_get0(&listedOid, nullptr, nullptr, listed.get());
    // The digest is already listed, so null is returned and the caller keeps its original message.
    if (OBJ_cmp(listedOid, digestOid) == 0) return nullptr;
  }

  // Appends the signer's own algorithm encoding as a SEQUENCE element.
  const Bytes algorithmDer =
      encodedBy([digest](unsigned char** out) { return i2d_X509_ALGOR(digest, out); });
  Openssl::Asn1StringPtr algorithm =
      makeAsn1String(V_ASN1_SEQUENCE, algorithmDer.data(), algorithmDer.size());
  Openssl::Asn1TypePtr element(ASN1_TYPE_new());
  if (!element) BOOST_THROW_EXCEPTION(OpensslException());
  ASN1_TYPE_set(element.get(), V_ASN1_SEQUENCE, algorithm.release());
  if (sk_ASN1_TYPE_push(algorithms.get(), element.get()) < 1) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  // The list holds the element once pushed.
  element.release();

  // The message is rebuilt from the inside out: set into SignedData, SignedData into the [0]
  // wrapper, and the wrapper into ContentInfo. Each step changes lengths, so each outer level is
  // encoded after the level inside it.
  replaceElement(signedData.get(), 1, encodeAnyList(algorithms.get(), true));
  const Bytes signedDer = encodeAnyList(signedData.get(), false);
  Bytes explicitDer(
      static_cast<std::size_t>(ASN1_object_size(1, static_cast<int>(signedDer.size()), 0)));
  unsigned char* header = explicitDer.data();
  ASN1_put_object(&header, 1, static_cast<int>(signedDer.size()), 0, V_ASN1_CONTEXT_SPECIFIC);
  std::copy(signedDer.begin(), signedDer.end(), header);
  replaceElement(contentInfo.get(), 1, explicitDer);

  const Bytes result = encodeAnyList(contentInfo.get(), false);
  const unsigned char* in = result.data();
  // The edited encoding is parsed into a new object, and the original is left unchanged.
  Openssl::CmsPtr patched(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(result.size())));
  if (!patched) BOOST_THROW_EXCEPTION(OpensslException());
  return patched;
}

// The signer's digest listed on an encoding without the content, which then goes back
// in place: a co-signature never encodes or parses the content again.
Openssl::CmsPtr withSignerDigestKeepingContent(CMS_ContentInfo* cms, CMS_SignerInfo* signer) {
  // Clearing the content slot makes withSignerDigest encode the message without eContent, so the
  // content is never copied through encoding and parsing.
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content == nullptr) BOOST_THROW_EXCEPTION(OpensslException());
  ASN1_OCTET_STRING* held = *content;
  *content = nullptr;
  Openssl::CmsPtr patched;
  // Every failure path puts the content back into cms before leaving.
  try {
    patched = withSignerDigest(cms, signer);
  } catch (...) {
    *content = held;
    throw;
  }
  if (!patched) {
    *content = held;
    return nullptr;
  }
  ASN1_OCTET_STRING** target = CMS_get0_content(patched.get());
  if (target == nullptr) {
    *content = held;
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  // The patched slot is freed and the held content is moved into it. cms keeps a null slot, so
  // freeing cms later does not free that content a second time.
  ASN1_OCTET_STRING_free(*target);
  *target = held;
  return patched;
}

// The hash algorithm is the caller's for an RSA key and the key's own for GOST.
void requireHashChoice(bool rsa, const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hash) {
  // RSA keys need the caller's hash, and any other key type must not be given one.
  if (rsa && !hash) {
    BOOST_THROW_EXCEPTION(BadParamsException("RSA key requires hash algorithm"));
  }
  if (!rsa && hash) {
    BOOST_THROW_EXCEPTION(BadParamsException("Do not specify hash algorithm when using GOST keys"));
  }
}

// The CMS flags the options ask for.
unsigned int signFlags(const KestrionCore::SignOptions& options, KestrionCore::DataFormat format) {
  // A precomputed hash only makes sense when the signature is detached.
  if (!options.detached && format == KestrionCore::DATA_FORMAT_HASH) {
    BOOST_THROW_EXCEPTION(BadParamsException("Signature must be detached if hash is provided"));
  }
  unsigned int flags = CMS_BINARY;
  if (options.detached) flags |= CMS_DETACHED;
  if (options.omitUserCertificate) flags |= CMS_NOCERTS;

  // System info is a signed attribute, so it cannot be used when attributes are left out.
  if (options.addSystemInfo && !options.addSignTime) {
    BOOST_THROW_EXCEPTION(BadParamsException("addSystemInfo == true requires addSignTime == true"));
  }
  // With a sign time, signed attributes are kept and only S/MIME capabilities are dropped; without
  // one, CMS_NOATTR drops them all. Example: detached with sign time gives
  // CMS_BINARY|CMS_DETACHED|CMS_NOSMIMECAP.
  flags |= options.addSignTime ? CMS_NOSMIMECAP : CMS_NOATTR;
  return flags;
}

// The data to sign: plain data where it lies, the other formats decoded into
// `bytes`.
ByteView readSignInput(const std::string& data, KestrionCore::DataFormat format, Bytes* bytes) {
  // Plain data is viewed in place, not copied. The view points into data or into bytes, so both
  // must outlive the returned value.
  switch (format) {
    case KestrionCore::DATA_FORMAT_PLAIN: break;
    case KestrionCore::DATA_FORMAT_BASE64: *bytes = Base64::decode<Bytes>(data); break;
    case KestrionCore::DATA_FORMAT_HASH: *bytes = fromHex<Bytes>(data); break;
    default: BOOST_THROW_EXCEPTION(BadParamsException());
  }
  const ByteView input =
      format == KestrionCore::DATA_FORMAT_PLAIN
          ? ByteView(reinterpret_cast<const unsigned char*>(data.data()), data.size())
          : ByteView(*bytes);
  // Data given as text but decoding to nothing is no data to sign; taken as
  // absent it would turn a co-signature into the attached kind.
  if (!data.empty() && input.size() == 0) BOOST_THROW_EXCEPTION(BadParamsException());
  // The returned view is non-empty whenever data was non-empty.
  return input;
}

// An attached message to co-sign is read where it lies: the message without its
// content is parsed, the content digested and written out from the text. False
// when the message is to be decoded whole.
bool readCoSignedInPlace(const std::string& cms, const std::string& data, bool detached,
                         CmsSource::Split* split) {
  // In-place reading applies only to co-signing an attached message that comes with no new data.
  if (cms.empty() || !data.empty() || detached) return false;
  const Openssl::CmsPtr parsed(CmsSource::parseInPlace(cms, NID_pkcs7_signed, split));
  // Only split is kept: the parsed message is freed here, and the caller signs split.detached
  // instead.
  return parsed != nullptr;
}

const EVP_MD* signDigest(EVP_PKEY* key, bool rsa,
                         const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hash) {
  int digestNid = NID_undef;
  if (rsa) {
    // *hash is valid here because requireHashChoice already ensured RSA keys have a hash.
    digestNid = opensslHashAlgorithm(EVP_PKEY_RSA, *hash);
  } else if (EVP_PKEY_get_default_digest_nid(key, &digestNid) < 1) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  // The digest is resolved by short name. An unknown name throws instead of signing with no
  // digest.
  const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(digestNid));
  if (md == nullptr) BOOST_THROW_EXCEPTION(OpensslException());
  return md;
}

}  // namespace

std::string KestrionCore::sign(
    unsigned long deviceId, const std::string& certId, const std::vector<std::string>& certificates,
    const std::string& data, const std::string& cms,
    const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm, DataFormat format,
    const SignOptions& options) {
  // A call needs a certificate id, either data or a message to co-sign, and data whenever the
  // format is a hash.
  if (certId.empty() || (data.empty() && cms.empty()) ||
      (format == DATA_FORMAT_HASH && data.empty())) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }

  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  // A failure to select the device is reported as NotEnoughMemoryException.
  if (!m_cryptoBase->useDevice(device)) BOOST_THROW_EXCEPTION(NotEnoughMemoryException());

  const std::shared_ptr<CertificateBase> certificate = device->certificate(certId);
  const std::shared_ptr<PrivateKeyBase> privateKey = device->key(certificate);
  EVP_PKEY* key = privateKey->getEvpPkey();
  if (key == nullptr) BOOST_THROW_EXCEPTION(OpensslException());
  const bool rsa = EVP_PKEY_id(key) == EVP_PKEY_RSA;
  // This check must run before signDigest, which dereferences the hash for RSA keys.
  requireHashChoice(rsa, hashAlgorithm);

  const unsigned int flags = signFlags(options, format);
  // signFlags runs first, so option errors are reported before the hardware-hash check.
  if (rsa && options.useHardwareHash) {
    BOOST_THROW_EXCEPTION(BadParamsException("Hardware hash is not supported for RSA keys"));
  }
  m_cryptoBase->useHardwareHash(options.useHardwareHash);

  const Openssl::X509StackPtr extra = certificateCopies(certificates);

  Bytes bytes;
  const ByteView input = readSignInput(data, format, &bytes);
  CmsSource::Split split;
  // An attached co-signature is read in place. Every other message is decoded whole.
  const bool inPlace = readCoSignedInPlace(cms, data, options.detached, &split);
  Bytes message = inPlace ? Bytes() : Base64::decode<Bytes>(cms);
  const EVP_MD* md = signDigest(key, rsa, hashAlgorithm);

  // A new attached message is signed as a detached one and its text written with the
  // content embedded: the same message without a copy of the content inside it.
  const bool embedLater =
      message.empty() && !inPlace && !options.detached && format != DATA_FORMAT_HASH;
  // This source is used up by digesting. Embedding therefore opens a fresh source over the same
  // split.
  const Openssl::BioChainPtr digested(inPlace ? CmsSource::contentSource(split) : nullptr);
  // For in-place reading, the message passed is the one from the text without its content, and the
  // source stands in for that content.
  const Openssl::CmsPtr result(cmsSign(
      certificate->x509(), key, extra.get(), input, inPlace ? split.detached : message,
      flags | (embedLater ? CMS_DETACHED : 0), md, format, options.addSystemInfo, digested.get()));
  if (!result) BOOST_THROW_EXCEPTION(OpensslException());
  if (embedLater) return CmsText::encodeEmbedding(result.get(), input.data(), input.size());
  if (inPlace) {
    const Openssl::BioChainPtr embedded(CmsSource::contentSource(split));
    return CmsText::encodeEmbedding(result.get(), embedded.get(), split.contentLength);
  }
  // The decoded inputs are done with before the output takes its room.
  Bytes().swap(bytes);
  Bytes().swap(message);
  return CmsText::encode(result.get());
}

CMS_ContentInfo* KestrionCore::cmsSign(X509* cert, EVP_PKEY* key, STACK_OF(X509) * certificates,
                                       ByteView data, const std::vector<unsigned char>& cms,
                                       unsigned int flags, const EVP_MD* md, DataFormat format,
                                       bool addSystemInfo, BIO* content) {
  // A hash input must match the digest length exactly. Example: SHA-256 needs 32 bytes, which is
  // 64 hex characters.
  if (format == DATA_FORMAT_HASH && static_cast<std::size_t>(EVP_MD_size(md)) != data.size()) {
    BOOST_THROW_EXCEPTION(DataLenRangeException());
  }

  Openssl::CmsPtr owned;
  // An empty message means a new SignedData; otherwise the given DER is decoded, with its length
  // checked against LONG_MAX first.
  if (cms.empty()) {
    owned.reset(CMS_ContentInfo_new());
    if (!owned) BOOST_THROW_EXCEPTION(OpensslException());
  } else {
    if (cms.size() > LONG_MAX) BOOST_THROW_EXCEPTION(DataLenRangeException());
    const unsigned char* in = cms.data();
    owned.reset(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(cms.size())));
    if (!owned) BOOST_THROW_EXCEPTION(OpensslException());
  }
  CMS_ContentInfo* message = owned.get();

  if (cms.empty()) {
    if (CMS_SignedData_init(message) != 1) BOOST_THROW_EXCEPTION(OpensslException());
    if ((flags & CMS_DETACHED) == 0 && CMS_set_detached(message, 0) != 1) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
  } else {
    // A content source means the text did carry content even though the parsed message lacks it,
    // so the message counts as attached.
    const int lacksContent = content != nullptr ? 0 : CMS_is_detached(message);
    if (lacksContent < 0) BOOST_THROW_EXCEPTION(OpensslException());
    const bool detached = (flags & CMS_DETACHED) != 0;
    // No new data requires an attached message signed attached. New data requires a detached
    // message signed detached.
    const bool matches =
        data.empty() ? (lacksContent == 0 && !detached) : (lacksContent == 1 && detached);
    if (!matches) {
      BOOST_THROW_EXCEPTION(
          BadParamsException("Can't add attached signature to detached or vice a versa"));
    }
    // The signer's certificate is not added again when the message already holds it.
    if ((flags & CMS_NOCERTS) == 0 && holdsCertificate(message, cert)) flags |= CMS_NOCERTS;
  }

  // The signer is added before extra certificates and attributes, since both attach to it.
  CMS_SignerInfo* signer = CMS_add1_signer(message, cert, key, md, flags);
  if (signer == nullptr) BOOST_THROW_EXCEPTION(OpensslException());

  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    if (CMS_add1_cert(message, sk_X509_value(certificates, i)) != 1) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
  }

  // System info is added before signing, because the signature covers the signed attributes.
  if (addSystemInfo) addSignedSystemInfoAttr(signer);

  // A hash input is signed as given. New content is digested in one pass or through CMS_final. An
  // existing message is digested from the source, the data or its embedded content.
  if (format == DATA_FORMAT_HASH) {
    cmsHashSignFinal(message, signer, key, data, md, flags);
  } else if (cms.empty() && data.size() > INT_MAX) {
    BOOST_THROW_EXCEPTION(DataLenRangeException());
  } else if (cms.empty() && (flags & CMS_DETACHED) != 0 && !data.empty()) {
    // The content is digested where it lies, in one pass: CMS_final would copy it
    // through a chain of filters in small pieces and look the digest up by name
    // again. The signer info comes out the same.
    addSigner(message, signer, data, key, md, flags, nullptr);
  } else if (cms.empty()) {
    // data.size() fits in an int, because the branch above rejects anything larger.
    const Openssl::BioChainPtr input(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!input) BOOST_THROW_EXCEPTION(OpensslException());
    if (CMS_final(message, input.get(), nullptr, flags) != 1) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
  } else {
    // An existing message is signed through addSigner, from the content source, the data or the
    // embedded content.
    addSigner(message, signer, data, key, md, flags, content);
  }
  // Only an existing message can lack the new signer's digest. A null result means the digest was
  // already listed.
  if (!cms.empty()) {
    Openssl::CmsPtr patched = withSignerDigestKeepingContent(message, signer);
    // The patched message replaces the original, which owned still frees and which no longer holds
    // the content.
    if (patched) return patched.release();
  }
  return owned.release();
}

std::string KestrionCore::authenticate(unsigned long deviceId, const std::string& certId,
                                       const std::string& salt) {
  // Both salt and certificate id must be present.
  if (salt.empty() || certId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());

  std::string text;
  {
    // The lock is released at the closing brace, before sign is called and takes it again.
    const auto guard = lock();
    Pkcs11DeviceBase* device = deviceById(deviceId);
    const Bytes challenge = device->getRandom(32);
    // 32 random bytes become 64 hex characters appended to the salt.
    text = salt + toHex(challenge.begin(), challenge.end());
  }
  SignOptions options;
  options.useHardwareHash = true;
  // No hash is passed, so an RSA key makes requireHashChoice throw. Only keys of other types can
  // answer the challenge.
  return sign(deviceId, certId, {}, text, std::string(), boost::none, DATA_FORMAT_PLAIN, options);
}
