#include "core/Pkcs10Request.h"

#include <algorithm>
#include <set>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/OpensslPtr.h"
#include "core/Exception.h"
#include "core/PrivateKey.h"
#include "core/SystemObjects.h"

namespace {

[[noreturn]] void throwOpenssl() { BOOST_THROW_EXCEPTION(OpensslException()); }

// OpenSSL's object for a name or dotted OID, or the system's own name of an
// object OpenSSL knows under another (KC1..KA1). Null when neither knows it;
// the failed lookups leave nothing on the error queue.
Openssl::Asn1ObjectPtr objectOf(const std::string& text) {
  ERR_set_mark();
  Openssl::Asn1ObjectPtr object(OBJ_txt2obj(text.c_str(), 0));
  ERR_pop_to_mark();
  if (!object) {
    const int nid = SystemObjects::nid(text);
    if (nid != NID_undef) {
      object.reset(OBJ_dup(OBJ_nid2obj(nid)));
    }
  }
  return object;
}

// The NID of a name or dotted OID, aliases included; NID_undef when unknown.
int nidOf(const std::string& text) {
  const Openssl::Asn1ObjectPtr object = objectOf(text);
  return object ? OBJ_obj2nid(object.get()) : NID_undef;
}

// A text OpenSSL's configuration syntax resolves to the same object: the
// system's aliases become their dotted OID.
std::string confText(const std::string& text) {
  ERR_set_mark();
  const bool known = Openssl::Asn1ObjectPtr(OBJ_txt2obj(text.c_str(), 0)) != nullptr;
  ERR_pop_to_mark();
  if (known) {
    return text;
  }
  const int nid = SystemObjects::nid(text);
  if (nid == NID_undef) {
    return text;
  }
  char oid[128];
  const int length = OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(nid), 1);
  return length > 0 && length < static_cast<int>(sizeof oid) ? std::string(oid) : text;
}

std::string joined(const std::vector<std::string>& names, bool critical) {
  std::string text = critical ? "critical," : "";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      text += ',';
    }
    text += names[i];
  }
  return text;
}

}  // namespace

const std::map<int, long> Pkcs10Request::m_specialObjectLengthsMap = {
    {NID_commonName, 255},
    {NID_organizationName, 1024},
    {NID_pkcs9_emailAddress, 255},
};

Pkcs10Request::Pkcs10Request(const CryptoBase*)
    : m_request(X509_REQ_new()), m_subject(X509_NAME_new()), m_extensions(X509_EXTENSION_free) {
  if (!m_request || !m_subject) {
    throwOpenssl();
  }
}

Pkcs10Request::~Pkcs10Request() = default;

void Pkcs10Request::addSubjectEntry(const std::string& name, const std::string& value) {
  // OpenSSL reads a name up to its first zero byte: "CN\0x" is no name.
  if (name.empty() || value.empty() || name.find('\0') != std::string::npos) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const int length = static_cast<int>(value.size());

  ERR_set_mark();
  const int nid = OBJ_txt2nid(name.c_str());
  ERR_pop_to_mark();
  const ASN1_STRING_TABLE* entry = nid != NID_undef ? ASN1_STRING_TABLE_get(nid) : nullptr;
  const auto special = m_specialObjectLengthsMap.find(nid);
  const bool numericOnly = entry != nullptr && entry->mask == B_ASN1_NUMERICSTRING;

  if (entry != nullptr && (special != m_specialObjectLengthsMap.end() || numericOnly)) {
    unsigned long mask = entry->mask;
    if (!(entry->flags & STABLE_NO_MASK)) {
      mask &= ASN1_STRING_get_default_mask();
    }
    const long maxSize =
        special != m_specialObjectLengthsMap.end() ? special->second : entry->maxsize;
    if (numericOnly &&
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      BOOST_THROW_EXCEPTION(Asn1ErrorException());
    }
    ASN1_STRING* converted = nullptr;
    const int type = ASN1_mbstring_ncopy(&converted, bytes, length, MBSTRING_UTF8, mask,
                                         entry->minsize, maxSize);
    const Openssl::Asn1StringPtr holder(converted);
    if (type < 0) {
      throwOpenssl();
    }
    if (!X509_NAME_add_entry_by_NID(m_subject.get(), nid, numericOnly ? V_ASN1_NUMERICSTRING : type,
                                    ASN1_STRING_get0_data(converted), ASN1_STRING_length(converted),
                                    -1, 0)) {
      throwOpenssl();
    }
    return;
  }
  if (!X509_NAME_add_entry_by_txt(m_subject.get(), name.c_str(), MBSTRING_UTF8, bytes, length, -1,
                                  0)) {
    throwOpenssl();
  }
}

void Pkcs10Request::addConfExtension(int nid, const std::string& text) {
  X509V3_CTX context{};
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, text.c_str());
  if (extension == nullptr) {
    throwOpenssl();
  }
  m_extensions.push(extension);
}

void Pkcs10Request::addKeyUsage(const std::vector<std::string>& names, bool critical) {
  if (names.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  addConfExtension(NID_key_usage, joined(names, critical));
}

void Pkcs10Request::addExtKeyUsage(const std::vector<std::string>& names, bool critical) {
  if (names.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  std::set<int> nids;
  std::set<std::string> kept;
  for (const std::string& entry : names) {
    // An entry is read as configuration text ("critical,clientAuth"), but the
    // syntax takes "critical" only in front, where the sort of the names would
    // not keep it: the word sets the flag wherever it stands.
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, entry, [](char c) { return c == ','; });
    for (std::string& name : pieces) {
      boost::algorithm::trim(name);
      if (name == "critical") {
        critical = true;
        continue;
      }
      const int nid = nidOf(name);
      if (nid == NID_undef || nids.insert(nid).second) {
        kept.insert(name);
      }
    }
  }
  if (kept.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  std::vector<std::string> texts;
  for (const std::string& name : kept) {
    texts.push_back(confText(name));
  }
  addConfExtension(NID_ext_key_usage, joined(texts, critical));
}

void Pkcs10Request::addCertificatePolicies(const std::vector<std::string>& policies,
                                           bool critical) {
  if (policies.empty()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  Openssl::Stack<POLICYINFO> records(POLICYINFO_free);
  for (const std::string& policy : policies) {
    Openssl::Asn1ObjectPtr object = objectOf(policy);
    if (!object) {
      ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER);
      throwOpenssl();
    }
    POLICYINFO* record = POLICYINFO_new();
    if (record == nullptr) {
      throwOpenssl();
    }
    record->policyid = object.release();
    records.push(record);
  }
  X509_EXTENSION* extension =
      X509V3_EXT_i2d(NID_certificate_policies, critical ? 1 : 0, records.get());
  if (extension == nullptr) {
    throwOpenssl();
  }
  m_extensions.push(extension);
}

void Pkcs10Request::setSubjectSignTool(const std::string& text, bool critical) {
  const int nid = OBJ_sn2nid("subjectSignTool");
  if (nid == NID_undef) {
    throwOpenssl();
  }
  addConfExtension(nid, (critical ? "critical," : "") + text);
}

void Pkcs10Request::addCustomExtension(const std::string& oid, bool critical,
                                       const std::vector<unsigned char>& der) {
  const Openssl::Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
  if (!object) {
    throwOpenssl();
  }
  const Openssl::Asn1StringPtr value(ASN1_OCTET_STRING_new());
  if (!value || !ASN1_OCTET_STRING_set(value.get(), der.data(), static_cast<int>(der.size()))) {
    throwOpenssl();
  }
  X509_EXTENSION* extension =
      X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, value.get());
  if (extension == nullptr) {
    throwOpenssl();
  }
  m_extensions.push(extension);
}

void Pkcs10Request::addCustomAttribute(const std::string& oid,
                                       const std::vector<std::vector<unsigned char>>& values) {
  // An attribute's value set has at least one member in PKCS#10.
  if (values.empty()) BOOST_THROW_EXCEPTION(BadParamsException("Custom attribute without values"));
  ERR_set_mark();
  int nid = OBJ_txt2nid(oid.c_str());
  ERR_pop_to_mark();
  if (nid == NID_undef) {
    nid = OBJ_create(oid.c_str(), oid.c_str(), oid.c_str());
    if (nid == NID_undef) {
      throwOpenssl();
    }
  }
  Openssl::AttributePtr attribute(X509_ATTRIBUTE_create_by_NID(nullptr, nid, 0, nullptr, -1));
  if (!attribute) {
    throwOpenssl();
  }
  for (const std::vector<unsigned char>& der : values) {
    const unsigned char* next = der.data();
    const Openssl::Asn1TypePtr value(d2i_ASN1_TYPE(nullptr, &next, static_cast<long>(der.size())));
    if (!value) {
      throwOpenssl();
    }
    // Bytes after the first value would be dropped without a word.
    if (next != der.data() + der.size()) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
      throwOpenssl();
    }
    // An end-of-contents marker is no value; OpenSSL would drop it unseen.
    const int type = ASN1_TYPE_get(value.get());
    if (type == V_ASN1_EOC) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_UNEXPECTED_EOC);
      throwOpenssl();
    }
    // OpenSSL copies a value by its type: a boolean goes as null (false) or
    // non-null (true), a NULL as null, everything else as its object.
    const void* data = value->value.ptr;
    if (type == V_ASN1_BOOLEAN) {
      data = value->value.boolean ? value.get() : nullptr;
    } else if (type == V_ASN1_NULL) {
      data = nullptr;
    }
    // A value of a tag OpenSSL has no type for holds its whole encoding, as a
    // SEQUENCE does, and is written out the same way; its own (negative) type
    // would be taken for a multibyte-string flag.
    const int setType = type == V_ASN1_OTHER ? V_ASN1_SEQUENCE : type;
    if (!X509_ATTRIBUTE_set1_data(attribute.get(), setType, data, -1)) {
      throwOpenssl();
    }
    // Only DER goes in as given: OpenSSL also reads some BER (a true boolean
    // other than 0xff, a string in pieces) and would write other bytes.
    const ASN1_TYPE* kept =
        X509_ATTRIBUTE_get0_type(attribute.get(), X509_ATTRIBUTE_count(attribute.get()) - 1);
    unsigned char* written = nullptr;
    const int length = i2d_ASN1_TYPE(kept, &written);
    const bool asGiven =
        length == static_cast<int>(der.size()) && std::equal(der.begin(), der.end(), written);
    OPENSSL_free(written);
    if (length <= 0) {
      throwOpenssl();
    }
    if (!asGiven) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_ILLEGAL_FORMAT);
      throwOpenssl();
    }
  }
  m_attributes.push_back(std::move(attribute));
}

void Pkcs10Request::sign(std::shared_ptr<PrivateKeyBase> key, int digestNid) {
  if (!X509_REQ_set_version(m_request.get(), 0)) {
    throwOpenssl();
  }
  if (X509_NAME_entry_count(m_subject.get()) == 0) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  if (!X509_REQ_set_subject_name(m_request.get(), m_subject.get())) {
    throwOpenssl();
  }
  if (!key) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  EVP_PKEY* pkey = key->getEvpPkey();
  if (pkey == nullptr || !X509_REQ_set_pubkey(m_request.get(), pkey)) {
    throwOpenssl();
  }
  if (m_extensions.size() > 0 && !X509_REQ_add_extensions(m_request.get(), m_extensions.get())) {
    throwOpenssl();
  }
  for (const auto& attribute : m_attributes) {
    if (!X509_REQ_add1_attr(m_request.get(), attribute.get())) {
      throwOpenssl();
    }
  }
  // An unknown digest is reported without an entry of its own.
  ERR_set_mark();
  const char* name = OBJ_nid2sn(digestNid);
  const EVP_MD* digest = name != nullptr ? EVP_get_digestbyname(name) : nullptr;
  ERR_pop_to_mark();
  if (digest == nullptr) {
    BOOST_THROW_EXCEPTION(OpensslException("Unknown digest"));
  }
  if (X509_REQ_sign(m_request.get(), pkey, digest) <= 0) {
    throwOpenssl();
  }
}

std::string Pkcs10Request::encode(Encoding encoding) {
  if (encoding != PEM) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  const Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509_REQ(bio.get(), m_request.get())) {
    throwOpenssl();
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, data != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
}
