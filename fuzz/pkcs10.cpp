// A certificate request from a page: [subject, extensions, options,
// attributes, rsa] as JSON, read by the request layer and built and signed
// with a key on the emulated token (the RSA key when rsa is true). The
// attributes ({oid: [base64 DER, ...]}) have no page form yet and go to the
// facade directly. A request made holds the key as the token holds it and
// verifies with it (by the stock side), is
// signed with the hash the options name, and holds what the page gave: every
// subject entry in order, and exactly the extensions the page's texts make,
// in the builder's order (key usage, extended key usage, policies, sign tool,
// custom extensions by OID text), and the attributes. The expected values are
// read from the page's JSON itself, not from what the request layer made of
// it, and its texts are read as the builder reads them: OpenSSL's extension
// configuration syntax (a leading "critical," makes an extension critical;
// "DER:" and "ASN1:" give its value) and the system's object names. A subject
// entry whose name holds a zero byte (OpenSSL would read the name up to it)
// gets the page a refusal, as bad parameters (2); a plain request (short
// printable names of a few kinds, extensions the target could build, the
// GOST key with its hash, no attributes) is always made.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "FuzzSupport.h"
#include "StockSide.h"
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Exception.h"
#include "core/SystemObjects.h"
#include "impl/KestrionImpl.h"
#include "impl/RequestOptions.h"

namespace {

typedef std::vector<unsigned char> Bytes;
using Openssl::ExtensionPtr;

// The public half of a token key, as the token holds it.
EVP_PKEY* publicKey(bool rsa) {
  static const auto read = [](const std::string& keyId) {
    return fuzz::stock::tokenPublicKey(*fuzz::token().emulated, keyId);
  };
  static const Openssl::PkeyPtr gost = read(fuzz::token().keyId);
  static const Openssl::PkeyPtr other = read(fuzz::token().rsaKeyId);
  return (rsa ? other : gost).get();
}

std::string utf8(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  const int length = ASN1_STRING_to_UTF8(&out, value);
  if (length < 0) std::abort();
  const std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return text;
}

Bytes encoded(const X509_EXTENSION* extension) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_EXTENSION(const_cast<X509_EXTENSION*>(extension), &der);
  if (length <= 0) std::abort();
  const Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// What the page asked for, where its JSON says it plainly (texts where texts
// are read); a part stays unchecked when a value needed a conversion.
struct Expected {
  bool subjectKnown = true;
  std::vector<std::pair<std::string, std::string>> subject;
  bool extensionsKnown = true;
  std::vector<Bytes> extensions;  // each extension's DER, in the request's order
  int digest = NID_undef;         // unchecked when undefined
};

boost::optional<std::string> text(const FB::VariantMap& map, const char* name) {
  const auto found = map.find(name);
  if (found == map.end() || !found->second.is_of_type<std::string>()) return boost::none;
  return found->second.cast<std::string>();
}

// A name or dotted OID as OpenSSL reads it, else as the system names it.
Openssl::Asn1ObjectPtr objectOf(const std::string& name) {
  ERR_set_mark();
  Openssl::Asn1ObjectPtr object(OBJ_txt2obj(name.c_str(), 0));
  ERR_pop_to_mark();
  const int nid = object ? NID_undef : SystemObjects::nid(name);
  if (nid != NID_undef) object.reset(OBJ_dup(OBJ_nid2obj(nid)));
  return object;
}

int nidOf(const std::string& name) {
  const Openssl::Asn1ObjectPtr object = objectOf(name);
  return object ? OBJ_obj2nid(object.get()) : NID_undef;
}

// A system name OpenSSL does not read, written as its dotted OID.
std::string openSslText(const std::string& name) {
  ERR_set_mark();
  const bool known = Openssl::Asn1ObjectPtr(OBJ_txt2obj(name.c_str(), 0)) != nullptr;
  ERR_pop_to_mark();
  const int nid = known ? NID_undef : SystemObjects::nid(name);
  if (nid == NID_undef) return name;
  char oid[128];
  return OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(nid), 1) > 0 ? oid : name;
}

// An extension from a text in OpenSSL's configuration syntax; null when the
// text makes none.
ExtensionPtr fromText(int nid, const std::string& value) {
  X509V3_CTX context{};
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, 0);
  ERR_set_mark();
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  ERR_pop_to_mark();
  return extension;
}

std::string trimmed(const std::string& text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto begin = std::find_if_not(text.begin(), text.end(), space);
  const auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
  return begin < end ? std::string(begin, end) : std::string();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

// extKeyUsage: the comma-separated words of every text, each usage once (its
// first word), in byte order; the word "critical" anywhere goes in front.
std::string usageText(const std::vector<std::string>& names) {
  std::set<int> nids;
  std::set<std::string> kept;
  bool critical = false;
  for (const std::string& text : names) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = std::min(text.find(',', from), text.size());
      const std::string name = trimmed(text.substr(from, comma - from));
      if (name == "critical") {
        critical = true;
      } else {
        const int nid = nidOf(name);
        if (nid == NID_undef || nids.insert(nid).second) kept.insert(name);
      }
      if (comma == text.size()) break;
      from = comma + 1;
    }
  }
  if (kept.empty()) return std::string();
  std::vector<std::string> texts;
  for (const std::string& name : kept) texts.push_back(openSslText(name));
  return (critical ? "critical," : "") + joined(texts);
}

ExtensionPtr policies(const std::vector<std::string>& names) {
  const Openssl::PolicyInfoStackPtr records(sk_POLICYINFO_new_null());
  for (const std::string& name : names) {
    Openssl::Asn1ObjectPtr object = objectOf(name);
    Openssl::PolicyInfoPtr record(POLICYINFO_new());
    if (!object || !record) return nullptr;
    record->policyid = object.release();
    if (sk_POLICYINFO_push(records.get(), record.get()) <= 0) return nullptr;
    record.release();
  }
  return ExtensionPtr(X509V3_EXT_i2d(NID_certificate_policies, 0, records.get()));
}

ExtensionPtr custom(const std::string& oid, bool critical, const Bytes& value) {
  ERR_set_mark();
  const Openssl::Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
  ERR_pop_to_mark();
  const Openssl::Asn1StringPtr bytes(ASN1_OCTET_STRING_new());
  if (!object || !bytes ||
      !ASN1_OCTET_STRING_set(bytes.get(), value.data(), static_cast<int>(value.size())))
    return nullptr;
  return ExtensionPtr(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical, bytes.get()));
}

// The digest a hash option names (HASH_TYPE_*).
int digestOf(std::uint64_t hash) {
  static const std::map<std::uint64_t, int> kDigests = {{1, NID_id_GostR3411_94},
                                                        {2, NID_id_GostR3411_2012_256},
                                                        {4, NID_id_GostR3411_2012_512},
                                                        {8, NID_md5},
                                                        {16, NID_sha1},
                                                        {32, NID_sha256},
                                                        {64, NID_sha512}};
  const auto found = kDigests.find(hash);
  return found == kDigests.end() ? NID_undef : found->second;
}

void readSubject(const FB::variant& subject, Expected& want) {
  want.subjectKnown = subject.is_of_type<FB::VariantList>();
  if (!want.subjectKnown) return;
  for (const FB::variant& element : subject.cast<FB::VariantList>()) {
    want.subjectKnown = element.is_of_type<FB::VariantMap>();
    if (!want.subjectKnown) return;
    const FB::VariantMap& entry = element.cast<FB::VariantMap>();
    const auto rdn = text(entry, "rdn");
    const auto value = text(entry, "value");
    want.subjectKnown =
        (!rdn) == (entry.count("rdn") == 0) && (!value) == (entry.count("value") == 0);
    if (!want.subjectKnown) return;
    if (rdn && value) want.subject.emplace_back(*rdn, *value);
  }
}

// The extensions in the builder's order; false when one is not plain.
bool readExtensions(const FB::variant& standard, const FB::variant& options, Expected& want) {
  if (!standard.is_of_type<FB::VariantMap>()) return false;
  const FB::VariantMap& extensions = standard.cast<FB::VariantMap>();
  for (const char* name : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
    const auto found = extensions.find(name);
    if (found == extensions.end()) continue;
    if (!found->second.is_of_type<FB::VariantList>()) return false;
    std::vector<std::string> names;
    for (const FB::variant& item : found->second.cast<FB::VariantList>()) {
      if (!item.is_of_type<std::string>()) return false;
      names.push_back(item.cast<std::string>());
    }
    if (names.empty()) continue;
    const std::string kind = name;
    const ExtensionPtr made = kind == "keyUsage" ? fromText(NID_key_usage, joined(names))
                              : kind == "extKeyUsage"
                                  ? fromText(NID_ext_key_usage, usageText(names))
                                  : policies(names);
    if (!made) return false;
    want.extensions.push_back(encoded(made.get()));
  }
  boost::optional<std::string> signTool;
  std::map<std::string, std::pair<bool, Bytes>> customs;  // by OID text, the first given
  if (options.is_of_type<bool>()) {
    if (options.cast<bool>()) signTool = std::string(RequestOptions::kBuiltInSignTool);
  } else if (options.is_of_type<FB::VariantMap>()) {
    const FB::VariantMap& map = options.cast<FB::VariantMap>();
    if (map.count("subjectSignTool") != 0) {
      signTool = text(map, "subjectSignTool");
      if (!signTool) return false;
    }
    const auto found = map.find("customExtensions");
    if (found != map.end()) {
      if (!found->second.is_of_type<FB::VariantList>()) return false;
      for (const FB::variant& element : found->second.cast<FB::VariantList>()) {
        if (!element.is_of_type<FB::VariantMap>()) return false;
        const FB::VariantMap& extension = element.cast<FB::VariantMap>();
        const auto oid = text(extension, "oid");
        const auto value = text(extension, "value");
        const auto critical = extension.find("criticality");
        if (!oid || !value || critical == extension.end() || !critical->second.is_of_type<bool>())
          return false;
        customs.emplace(
            *oid, std::make_pair(critical->second.cast<bool>(), Base64::decode<Bytes>(*value)));
      }
    }
  } else {
    return false;
  }
  if (signTool) {
    const ExtensionPtr made = fromText(OBJ_sn2nid("subjectSignTool"), *signTool);
    if (!made) return false;
    want.extensions.push_back(encoded(made.get()));
  }
  for (const auto& extension : customs) {
    const ExtensionPtr made =
        custom(extension.first, extension.second.first, extension.second.second);
    if (!made) return false;
    want.extensions.push_back(encoded(made.get()));
  }
  return true;
}

Expected expected(const FB::VariantList& parts) {
  Expected want;
  readSubject(parts[0], want);
  want.extensionsKnown = readExtensions(parts[1], parts[2], want);
  if (parts[2].is_of_type<bool>()) {
    want.digest = digestOf(1);  // the request layer's default
  } else if (parts[2].is_of_type<FB::VariantMap>()) {
    const FB::VariantMap options = parts[2].cast<FB::VariantMap>();
    const auto hash = options.find("hashAlgorithm");
    if (hash != options.end() &&
        (hash->second.is_of_type<std::int64_t>() || hash->second.is_of_type<std::uint64_t>()))
      want.digest = digestOf(hash->second.convert_cast<std::uint64_t>());
  }
  return want;
}

// The whole name: one with a zero byte inside names nothing.
bool same(const ASN1_OBJECT* object, const std::string& name) {
  if (name.find('\0') != std::string::npos) return false;
  const Openssl::Asn1ObjectPtr wanted(OBJ_txt2obj(name.c_str(), 0));
  return wanted && OBJ_cmp(object, wanted.get()) == 0;
}

void checkExtensions(X509_REQ* request, const Expected& want) {
  const Openssl::ExtensionStackPtr made(X509_REQ_get_extensions(request));
  std::vector<Bytes> extensions;
  for (int i = 0; i < sk_X509_EXTENSION_num(made.get()); ++i)
    extensions.push_back(encoded(sk_X509_EXTENSION_value(made.get(), i)));
  if (extensions != want.extensions) std::abort();
}

void checkAttributes(X509_REQ* request, const CustomAttributesMap& attributes) {
  for (const auto& attribute : attributes) {
    const Openssl::Asn1ObjectPtr object(OBJ_txt2obj(attribute.first.c_str(), 1));
    const int at = object ? X509_REQ_get_attr_by_OBJ(request, object.get(), -1) : -1;
    X509_ATTRIBUTE* made = at >= 0 ? X509_REQ_get_attr(request, at) : nullptr;
    if (made == nullptr || X509_ATTRIBUTE_count(made) != static_cast<int>(attribute.second.size()))
      std::abort();
    // A SET OF: DER orders the values by their encoding.
    std::vector<Bytes> values;
    for (int i = 0; i < X509_ATTRIBUTE_count(made); ++i) {
      unsigned char* der = nullptr;
      const int length = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(made, i), &der);
      if (length <= 0) std::abort();
      values.emplace_back(der, der + length);
      OPENSSL_free(der);
    }
    std::vector<Bytes> given = attribute.second;
    std::sort(values.begin(), values.end());
    std::sort(given.begin(), given.end());
    if (values != given) std::abort();
  }
}

void checkRequest(const std::string& pem, bool rsa, const Expected& want,
                  const CustomAttributesMap& attributes) {
  Openssl::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Openssl::RequestPtr request(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!request || !fuzz::stock::holds(X509_REQ_get_X509_PUBKEY(request.get()), publicKey(rsa)))
    std::abort();
  int digest = NID_undef;
  if (!OBJ_find_sigid_algs(X509_REQ_get_signature_nid(request.get()), &digest, nullptr) ||
      (want.digest != NID_undef && digest != want.digest))
    std::abort();
  unsigned char* der = nullptr;
  const int length = i2d_re_X509_REQ_tbs(request.get(), &der);
  const Bytes signedPart(der, der + std::max(length, 0));
  OPENSSL_free(der);
  const ASN1_BIT_STRING* signature = nullptr;
  X509_REQ_get0_signature(request.get(), &signature, nullptr);
  if (length <= 0 || signature == nullptr ||
      !fuzz::stock::signs(publicKey(rsa), digest, signedPart,
                          Bytes(ASN1_STRING_get0_data(signature),
                                ASN1_STRING_get0_data(signature) + ASN1_STRING_length(signature))))
    std::abort();
  checkAttributes(request.get(), attributes);
  if (want.extensionsKnown) checkExtensions(request.get(), want);
  if (!want.subjectKnown) return;
  const X509_NAME* name = X509_REQ_get_subject_name(request.get());
  if (static_cast<int>(want.subject.size()) != X509_NAME_entry_count(name)) std::abort();
  int index = 0;
  for (const auto& entry : want.subject) {
    const X509_NAME_ENTRY* made = X509_NAME_get_entry(name, index++);
    if (made == nullptr || !same(X509_NAME_ENTRY_get_object(made), entry.first) ||
        utf8(X509_NAME_ENTRY_get_data(made)) != entry.second)
      std::abort();
  }
}

// Whether a subject entry of the page's names a text with a zero byte.
bool zeroByteName(const FB::variant& subject) {
  if (!subject.is_of_type<FB::VariantList>()) return false;
  for (const FB::variant& element : subject.cast<FB::VariantList>()) {
    if (!element.is_of_type<FB::VariantMap>()) continue;
    const auto rdn = text(element.cast<FB::VariantMap>(), "rdn");
    if (rdn && rdn->find('\0') != std::string::npos) return true;
  }
  return false;
}

bool printable(const std::string& text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Whether the request is plain enough that it must be made.
bool plain(const FB::VariantList& parts, const Expected& want, bool rsa) {
  if (rsa || !want.subjectKnown || !want.extensionsKnown || want.subject.empty() ||
      want.subject.size() != parts[0].cast<FB::VariantList>().size())
    return false;
  static const std::set<std::string> kNames = {"CN", "O", "OU", "L"};
  for (const auto& entry : want.subject)
    if (kNames.count(entry.first) == 0 || !printable(entry.second)) return false;
  static const std::set<std::string> kExtensions = {"keyUsage", "extKeyUsage",
                                                    "certificatePolicies"};
  for (const auto& extension : parts[1].cast<FB::VariantMap>()) {
    if (kExtensions.count(extension.first) == 0) return false;
    // Every name of the lists is a text (readExtensions saw to that) of
    // names none of which is empty.
    for (const FB::variant& item : extension.second.cast<FB::VariantList>()) {
      const std::string names = "," + item.cast<std::string>() + ",";
      for (std::size_t at = 0; at + 1 < names.size(); at = names.find(',', at + 1))
        if (names.find_first_not_of(" \t", at + 1) >= names.find(',', at + 1)) return false;
    }
  }
  // The options name the GOST hash, which an options map must.
  if (!parts[2].is_of_type<FB::VariantMap>() || parts[2].cast<FB::VariantMap>().size() != 1)
    return false;
  for (const auto& option : parts[2].cast<FB::VariantMap>())
    if (option.first != "hashAlgorithm" ||
        (!option.second.is_of_type<std::int64_t>() && !option.second.is_of_type<std::uint64_t>()) ||
        option.second.convert_cast<std::uint64_t>() != 2)
      return false;
  return parts[3].empty() ||
         (parts[3].is_of_type<FB::VariantMap>() && parts[3].cast<FB::VariantMap>().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  publicKey(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FB::variant value;
  if (!fuzz::pageValueFromJson(data, size, value) || !value.is_of_type<FB::VariantList>()) return 0;
  FB::VariantList parts = value.getList();
  const bool rsa = parts.size() > 4 && parts[4].is_of_type<bool>() && parts[4].getBool();
  parts.resize(4);
  fuzz::Token& t = fuzz::token();
  bool mustBeMade = false;
  try {
    mustBeMade = plain(parts, expected(parts), rsa);
  } catch (const std::exception&) {
  }
  std::string pem;
  CustomAttributesMap attributes;
  try {
    const RequestOptions::Pkcs10 request =
        RequestOptions::pkcs10(parts[0].convert_cast<FB::VariantList>(),
                               parts[1].convert_cast<FB::VariantMap>(), parts[2]);
    for (const auto& entry : parts[3].convert_cast<FB::VariantMap>())
      for (const std::string& der : entry.second.convert_cast<std::vector<std::string>>())
        attributes[entry.first].push_back(Base64::decode<std::vector<unsigned char>>(der));
    KestrionCore& core = *t.impl;
    pem =
        core.createPkcs10(t.device, rsa ? t.rsaKeyId : t.keyId, request.subject, request.extensions,
                          request.signTool, request.hash, request.customExtensions, attributes);
  } catch (const Exception& e) {
    if ((zeroByteName(parts[0]) && e.errorCode() != 2) || mustBeMade) std::abort();
    return 0;
  } catch (const std::exception&) {
    if (mustBeMade) std::abort();
    return 0;
  }
  if (zeroByteName(parts[0])) std::abort();
  const Expected want = expected(parts);
  checkRequest(pem, rsa, want, attributes);
  return 0;
}
