// CMS EnvelopedData: encryption to recipient certificates and opening with a
// key on the device.
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "common/BigText.h"
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Certificate.h"
#include "core/Exception.h"
#include "core/OpensslStack.h"
#include "core/PrivateKey.h"
#include "pki/CmsSource.h"
#include "pki/CmsText.h"
#include "pki/KestrionCore.h"

namespace {

// Reads the header of the next element when it has the given tag and class and
// the form they imply; only definite lengths, as re-encoded DER has.
bool header(const unsigned char** p, const unsigned char* end, int tag, int tagClass,
            long* length) {
  int foundTag = 0;
  int foundClass = 0;
  const int result = ASN1_get_object(p, length, &foundTag, &foundClass, end - *p);
  const bool constructed =
      tagClass == V_ASN1_CONTEXT_SPECIFIC || tag == V_ASN1_SEQUENCE || tag == V_ASN1_SET;
  return (result & 0x80) == 0 && (result & 0x01) == 0 && foundTag == tag &&
         foundClass == tagClass && ((result & V_ASN1_CONSTRUCTED) != 0) == constructed;
}

// Steps into the next element, or over it.
bool nextElement(const unsigned char** p, const unsigned char* end, int tag, int tagClass,
                 bool enter) {
  const unsigned char* q = *p;
  long length = 0;
  if (!header(&q, end, tag, tagClass, &length)) {
    return false;
  }
  *p = enter ? q : q + length;
  return true;
}

// gost.so uses its decoding of GOST 28147-89 content-cipher parameters without
// a null check, so parameters that are not SEQUENCE { OCTET STRING (SIZE 8),
// OBJECT IDENTIFIER } must not reach it. OpenSSL has no getter for the content
// algorithm, hence the walk over the message's DER.
bool gostContentParamsDecode(CMS_ContentInfo* message) {
  if (OBJ_obj2nid(CMS_get0_type(message)) != NID_pkcs7_enveloped) {
    return true;
  }
  unsigned char* encoded = nullptr;
  const int size = i2d_CMS_ContentInfo(message, &encoded);
  if (size <= 0) {
    return false;
  }
  const Openssl::BytesPtr owner(encoded);
  const unsigned char* p = encoded;
  const unsigned char* end = encoded + size;
  constexpr int kUniversal = V_ASN1_UNIVERSAL;
  constexpr int kContext = V_ASN1_CONTEXT_SPECIFIC;
  // ContentInfo, its type, [0] EnvelopedData, version, originatorInfo,
  // recipientInfos, EncryptedContentInfo and its type.
  if (!nextElement(&p, end, V_ASN1_SEQUENCE, kUniversal, true) ||
      !nextElement(&p, end, V_ASN1_OBJECT, kUniversal, false) ||
      !nextElement(&p, end, 0, kContext, true) ||
      !nextElement(&p, end, V_ASN1_SEQUENCE, kUniversal, true) ||
      !nextElement(&p, end, V_ASN1_INTEGER, kUniversal, false)) {
    return false;
  }
  nextElement(&p, end, 0, kContext, false);
  if (!nextElement(&p, end, V_ASN1_SET, kUniversal, false) ||
      !nextElement(&p, end, V_ASN1_SEQUENCE, kUniversal, true) ||
      !nextElement(&p, end, V_ASN1_OBJECT, kUniversal, false)) {
    return false;
  }
  const Openssl::AlgorithmPtr algorithm(d2i_X509_ALGOR(nullptr, &p, end - p));
  if (!algorithm) {
    return false;
  }
  const ASN1_OBJECT* oid = nullptr;
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, algorithm.get());
  if (OBJ_obj2nid(oid) != NID_id_Gost28147_89) {
    return true;
  }
  if (type != V_ASN1_SEQUENCE) {
    return false;
  }
  const ASN1_STRING* params = static_cast<const ASN1_STRING*>(value);
  const unsigned char* q = ASN1_STRING_get0_data(params);
  const unsigned char* paramsEnd = q + ASN1_STRING_length(params);
  long length = 0;
  if (!header(&q, paramsEnd, V_ASN1_SEQUENCE, kUniversal, &length) || q + length != paramsEnd ||
      !header(&q, paramsEnd, V_ASN1_OCTET_STRING, kUniversal, &length) || length != 8) {
    return false;
  }
  q += length;
  const unsigned char* oidStart = q;
  if (!nextElement(&q, paramsEnd, V_ASN1_OBJECT, kUniversal, false) || q != paramsEnd) {
    return false;
  }
  // The contents must decode as well.
  const Openssl::Asn1ObjectPtr paramSet(d2i_ASN1_OBJECT(nullptr, &oidStart, paramsEnd - oidStart));
  return paramSet != nullptr;
}

// Content cipher for RSA recipients. Both DES values give triple DES: the
// page constant named for triple DES must never produce single DES.
const EVP_CIPHER* opensslCipher(Pkcs11DeviceBase::CipherAlgorithm cipher) {
  switch (cipher) {
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_DES:
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_3DES: return EVP_des_ede3_cbc();
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128: return EVP_aes_128_cbc();
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192: return EVP_aes_192_cbc();
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256: return EVP_aes_256_cbc();
    default: BOOST_THROW_EXCEPTION(BadParamsException());
  }
}

// Room for the text of an envelope around `content` bytes: the streamed encoding adds
// a few bytes per chunk and each recipient's key transport.
std::size_t envelopeTextSize(std::size_t content, std::size_t recipients) {
  const std::size_t der = content + content / 512 + 1024 + 2048 * recipients;
  return der / 48 * 65 + 66;
}

// The recipients' certificates; all hold RSA keys or all GOST keys. True for RSA.
bool readRecipients(const std::vector<std::string>& recipients,
                    Openssl::Stack<X509>* certificates) {
  bool rsa = false;
  for (const std::string& text : recipients) {
    if (text.empty()) {
      BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const auto certificate = std::make_shared<Certificate>(text, Certificate::CERT_CATEGORY_UNSPEC);
    const Openssl::PkeyPtr key(certificate->publicKey());
    const bool isRsa = EVP_PKEY_id(key.get()) == EVP_PKEY_RSA;
    if (certificates->size() == 0) {
      rsa = isRsa;
    } else if (isRsa != rsa) {
      BOOST_THROW_EXCEPTION(BadParamsException("Mix of recipients with RSA and GOST keys"));
    }
    X509* copy = certificate->x509_dup();
    if (copy == nullptr) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    certificates->push(copy);
  }
  // A message for nobody could never be opened: the content would be lost.
  if (certificates->size() == 0) {
    BOOST_THROW_EXCEPTION(BadParamsException("No recipients"));
  }
  return rsa;
}

// GOST 28147-89 for GOST recipients; the caller's choice for RSA recipients.
const EVP_CIPHER* chooseContentCipher(
    bool rsa, const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& cipher) {
  if (rsa) {
    if (!cipher) {
      BOOST_THROW_EXCEPTION(BadParamsException("Specify cipher algorithm for RSA keys"));
    }
    return opensslCipher(*cipher);
  }
  if (cipher) {
    BOOST_THROW_EXCEPTION(BadParamsException("Do not specify cipher algorithm for GOST keys"));
  }
  const EVP_CIPHER* gost = EVP_get_cipherbyname("gost89");
  if (gost == nullptr) {
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return gost;
}

// A read-only source over the content, which must outlive it.
Openssl::BioChainPtr contentSource(const std::string& content) {
  // A length beyond int would make the source stop at the first zero byte.
  if (content.size() > static_cast<std::size_t>(INT_MAX)) {
    BOOST_THROW_EXCEPTION(DataLenRangeException());
  }
  Openssl::BioChainPtr source(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!source) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return source;
}

// Recipients are added one by one with their key context kept: the GOST
// key transport needs it to build its parameters.
Openssl::CmsPtr newEnvelope(const EVP_CIPHER* cipher, const Openssl::Stack<X509>& certificates,
                            unsigned int flags) {
  Openssl::CmsPtr cms(CMS_encrypt(nullptr, nullptr, cipher, flags | CMS_PARTIAL));
  if (!cms) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  for (int i = 0; i < certificates.size(); ++i) {
    if (CMS_add1_recipient_cert(cms.get(), sk_X509_value(certificates.get(), i), CMS_KEY_PARAM) ==
        nullptr) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
  }
  return cms;
}

// The envelope's base64 text, the content enciphered as it is streamed in.
std::string writeEnvelope(CMS_ContentInfo* cms, BIO* source, unsigned int flags,
                          std::size_t contentSize, std::size_t recipients) {
  std::string text;
  BigText::reserve(text, envelopeTextSize(contentSize, recipients));
  Openssl::BioChainPtr output(BIO_new(BIO_f_base64()));
  if (!output) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  BIO_push(output.get(), CmsText::stringSink(&text));
  if (i2d_ASN1_bio_stream(output.get(), reinterpret_cast<ASN1_VALUE*>(cms), source,
                          static_cast<int>(flags), ASN1_ITEM_rptr(CMS_ContentInfo)) != 1 ||
      BIO_flush(output.get()) <= 0) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return text;
}

}  // namespace

std::string KestrionCore::cmsEncrypt(
    unsigned long deviceId, const std::string& reserved, const std::vector<std::string>& recipients,
    const std::string& data, const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& cipher,
    const EncryptOptions& options) {
  if (data.empty() || !reserved.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  if (!m_cryptoBase->useDevice(device)) {
    BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
  }
  m_cryptoBase->useHardwareHash(false);

  Openssl::Stack<X509> certificates(X509_free);
  const bool rsa = readRecipients(recipients, &certificates);
  const EVP_CIPHER* contentCipher = chooseContentCipher(rsa, cipher);

  // Plain data is read where it lies.
  std::string decoded;
  if (options.base64) decoded = Base64::decode<std::string>(data);
  const std::string& content = options.base64 ? decoded : data;
  const Openssl::BioChainPtr source = contentSource(content);

  const unsigned int flags = CMS_STREAM | CMS_BINARY;
  const Openssl::CmsPtr cms = newEnvelope(contentCipher, certificates, flags);
  return writeEnvelope(cms.get(), source.get(), flags, content.size(),
                       static_cast<std::size_t>(certificates.size()));
}

std::string KestrionCore::cmsDecrypt(unsigned long deviceId, const std::string& keyId,
                                     const std::string& cms) {
  if (cms.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  if (!m_cryptoBase->useDevice(device)) {
    BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
  }
  const std::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  EVP_PKEY* pkey = key->getEvpPkey();
  const int keyType = EVP_PKEY_id(pkey);

  // The encrypted content is read from the text while it is deciphered; an envelope
  // of another shape is decoded whole.
  CmsSource::Split split;
  Openssl::CmsPtr message(CmsSource::parseInPlace(cms, NID_pkcs7_enveloped, &split));
  Openssl::BioChainPtr encrypted;
  std::size_t room = 0;
  if (message) {
    encrypted.reset(CmsSource::contentSource(split));
    room = split.contentLength;
  } else {
    const std::vector<unsigned char> der = Base64::decode<std::vector<unsigned char>>(cms);
    const unsigned char* in = der.data();
    message.reset(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
    if (!message) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    room = der.size();
  }
  // The content is no longer than its envelope's encrypted content.
  std::string content;
  BigText::reserve(content, room);
  Openssl::BioChainPtr sink(CmsText::stringSink(&content));

  STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(message.get());
  if (infos == nullptr) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  for (int i = 0; i < sk_CMS_RecipientInfo_num(infos); ++i) {
    X509_ALGOR* algorithm = nullptr;
    if (CMS_RecipientInfo_ktri_get0_algs(sk_CMS_RecipientInfo_value(infos, i), nullptr, nullptr,
                                         &algorithm) != 1) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    if (algorithm == nullptr) {
      ERR_raise(ERR_LIB_CMS, CMS_R_UNSUPPORTED_KEY_ENCRYPTION_ALGORITHM);
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    if (OBJ_obj2nid(oid) != keyType) {
      continue;
    }
    if (!gostContentParamsDecode(message.get())) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    // Without a certificate OpenSSL tries the key on every key-transport
    // recipient; the debug flag makes a failed opening an error.
    const int result =
        CMS_decrypt(message.get(), pkey, nullptr, encrypted.get(), sink.get(), CMS_DEBUG_DECRYPT);
    if (result != 1) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    return content;
  }
  BOOST_THROW_EXCEPTION(CekNotAuthenticException("Wrong key algorithm"));
}
