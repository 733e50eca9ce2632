// A certificate request from a page: [subject, extensions, options,
// attributes, rsa] as JSON, read by the request layer and built and signed
// with a key on the emulated token (the RSA key when rsa is true). The
// attributes ({oid: [base64 DER, ...]}) have no page form yet and go to the
// facade directly. A request made verifies with the key's public half and
// holds what the page gave: every subject entry in order, each standard
// extension with its values, the sign tool, the custom extensions and the
// attributes, and no other extension. The expected values are read from the
// page's JSON itself, not from what the request layer made of it.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "impl/KestrionImpl.h"
#include "impl/RequestOptions.h"

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
typedef std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> BioPtr;
typedef std::unique_ptr<X509, Deleter<X509, X509_free>> X509Ptr;
typedef std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>> RequestPtr;
typedef std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>> ObjectPtr;

X509Ptr readCertificate(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

// The public half of a token key, from its certificate.
EVP_PKEY* publicKey(bool rsa) {
  static const X509Ptr gost = readCertificate(fuzz::token().certificate);
  static const X509Ptr other = readCertificate(fuzz::token().rsaCertificate);
  return X509_get0_pubkey((rsa ? other : gost).get());
}

std::string utf8(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  const int length = ASN1_STRING_to_UTF8(&out, value);
  if (length < 0) std::abort();
  const std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return text;
}

typedef std::vector<unsigned char> Bytes;

// What the page asked for, where its JSON says it plainly (texts where texts
// are read); unknown stays false when a value needed a conversion.
struct Expected {
  bool known = true;
  std::vector<std::pair<std::string, std::string>> subject;
  std::map<int, std::vector<std::string>> standard;  // by NID
  bool signTool = false;
  std::string signToolText;
  std::map<std::string, std::pair<bool, Bytes>> custom;  // by OID text
};

Expected unknown() {
  Expected want;
  want.known = false;
  return want;
}

boost::optional<std::string> text(const FB::VariantMap& map, const char* name) {
  const auto found = map.find(name);
  if (found == map.end() || !found->second.is_of_type<std::string>()) return boost::none;
  return found->second.cast<std::string>();
}

std::string canonical(const std::string& oid) {
  const ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
  char text[128];
  if (!object || OBJ_obj2txt(text, sizeof text, object.get(), 1) <= 0) return oid;
  return text;
}

Expected expected(const FB::VariantList& parts) {
  Expected want;
  if (!parts[0].is_of_type<FB::VariantList>() || !parts[1].is_of_type<FB::VariantMap>() ||
      !(parts[2].is_of_type<bool>() || parts[2].is_of_type<FB::VariantMap>()))
    return unknown();
  for (const FB::variant& element : parts[0].cast<FB::VariantList>()) {
    if (!element.is_of_type<FB::VariantMap>()) return unknown();
    const FB::VariantMap& entry = element.cast<FB::VariantMap>();
    const auto rdn = text(entry, "rdn");
    const auto value = text(entry, "value");
    if ((!rdn) != (entry.count("rdn") == 0) || (!value) != (entry.count("value") == 0))
      return unknown();
    if (rdn && value) want.subject.emplace_back(*rdn, *value);
  }
  const FB::VariantMap& extensions = parts[1].cast<FB::VariantMap>();
  for (const auto& standard :
       {std::make_pair("keyUsage", NID_key_usage), std::make_pair("extKeyUsage", NID_ext_key_usage),
        std::make_pair("certificatePolicies", NID_certificate_policies)}) {
    const auto found = extensions.find(standard.first);
    if (found == extensions.end()) continue;
    if (!found->second.is_of_type<FB::VariantList>()) return unknown();
    std::vector<std::string> names;
    for (const FB::variant& name : found->second.cast<FB::VariantList>()) {
      if (!name.is_of_type<std::string>()) return unknown();
      names.push_back(name.cast<std::string>());
    }
    if (!names.empty()) want.standard[standard.second] = names;
  }
  if (parts[2].is_of_type<bool>()) {
    want.signTool = parts[2].cast<bool>();
    want.signToolText = RequestOptions::kBuiltInSignTool;
    return want;
  }
  const FB::VariantMap& options = parts[2].cast<FB::VariantMap>();
  if (options.count("subjectSignTool") != 0) {
    const auto tool = text(options, "subjectSignTool");
    if (!tool) return unknown();
    want.signTool = true;
    want.signToolText = *tool;
  }
  const auto custom = options.find("customExtensions");
  if (custom == options.end()) return want;
  if (!custom->second.is_of_type<FB::VariantList>()) return unknown();
  std::map<std::string, std::string> spellings;
  for (const FB::variant& element : custom->second.cast<FB::VariantList>()) {
    if (!element.is_of_type<FB::VariantMap>()) return unknown();
    const FB::VariantMap& extension = element.cast<FB::VariantMap>();
    const auto oid = text(extension, "oid");
    const auto value = text(extension, "value");
    const auto critical = extension.find("criticality");
    if (!oid || !value || critical == extension.end() || !critical->second.is_of_type<bool>())
      return unknown();
    // Keyed as the request writes the OID: the page's text may spell it
    // otherwise (leading zeros); two spellings of one OID make two extensions.
    const std::string key = canonical(*oid);
    if (!spellings.emplace(*oid, key).second) continue;
    if (!want.custom
             .emplace(key,
                      std::make_pair(critical->second.cast<bool>(), Base64::decode<Bytes>(*value)))
             .second)
      return unknown();
  }
  return want;
}

Bytes bytesOf(const ASN1_STRING* value) {
  return Bytes(ASN1_STRING_get0_data(value),
               ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
}

bool same(const ASN1_OBJECT* object, const std::string& name) {
  const ObjectPtr wanted(OBJ_txt2obj(name.c_str(), 0));
  return wanted && OBJ_cmp(object, wanted.get()) == 0;
}

// Each name the page gave is among what the extension holds.
void checkStandard(int nid, X509_EXTENSION* extension, const std::vector<std::string>& names) {
  static const std::map<std::string, int> kKeyUsageBits = {
      {"digitalSignature", 0}, {"nonRepudiation", 1}, {"keyEncipherment", 2},
      {"dataEncipherment", 3}, {"keyAgreement", 4},   {"keyCertSign", 5},
      {"cRLSign", 6},          {"encipherOnly", 7},   {"decipherOnly", 8}};
  void* decoded = X509V3_EXT_d2i(extension);
  if (decoded == nullptr) std::abort();
  for (const std::string& name : names) {
    bool found = false;
    if (nid == NID_key_usage) {
      const auto bit = kKeyUsageBits.find(name);
      found = bit == kKeyUsageBits.end() ||
              ASN1_BIT_STRING_get_bit(static_cast<ASN1_BIT_STRING*>(decoded), bit->second);
    } else if (nid == NID_ext_key_usage) {
      const auto* usages = static_cast<EXTENDED_KEY_USAGE*>(decoded);
      // The builder writes the names into a configuration text, which reads
      // more than object names (a comma separates values): only a name that is
      // one object is checked.
      const ObjectPtr object(OBJ_txt2obj(name.c_str(), 0));
      found = !object || name.find_first_of(",:") != std::string::npos;
      for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i)
        found = same(sk_ASN1_OBJECT_value(usages, i), name);
    } else {
      const auto* policies = static_cast<CERTIFICATEPOLICIES*>(decoded);
      for (int i = 0; i < sk_POLICYINFO_num(policies) && !found; ++i)
        found = same(sk_POLICYINFO_value(policies, i)->policyid, name);
    }
    if (!found) std::abort();
  }
  if (nid == NID_key_usage)
    ASN1_BIT_STRING_free(static_cast<ASN1_BIT_STRING*>(decoded));
  else if (nid == NID_ext_key_usage)
    EXTENDED_KEY_USAGE_free(static_cast<EXTENDED_KEY_USAGE*>(decoded));
  else
    CERTIFICATEPOLICIES_free(static_cast<CERTIFICATEPOLICIES*>(decoded));
}

void checkExtensions(X509_REQ* request, const Expected& want) {
  STACK_OF(X509_EXTENSION)* made = X509_REQ_get_extensions(request);
  const int signToolNid = OBJ_sn2nid("subjectSignTool");
  std::set<int> standardSeen;
  std::set<std::string> customSeen;
  bool signToolSeen = false;
  for (int i = 0; i < sk_X509_EXTENSION_num(made); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(made, i);
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
    const int nid = OBJ_obj2nid(object);
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, object, 1);
    const auto custom = want.custom.find(oid);
    if (custom != want.custom.end() && customSeen.insert(oid).second) {
      // A custom extension is taken as given, whatever its OID.
      if ((X509_EXTENSION_get_critical(extension) != 0) != custom->second.first ||
          bytesOf(X509_EXTENSION_get_data(extension)) != custom->second.second)
        std::abort();
    } else if (want.standard.count(nid) != 0 && standardSeen.insert(nid).second) {
      if (X509_EXTENSION_get_critical(extension) != 0) std::abort();
      checkStandard(nid, extension, want.standard.at(nid));
    } else if (nid == signToolNid && want.signTool && !signToolSeen) {
      signToolSeen = true;
      const unsigned char* p = ASN1_STRING_get0_data(X509_EXTENSION_get_data(extension));
      ASN1_UTF8STRING* value =
          d2i_ASN1_UTF8STRING(nullptr, &p, ASN1_STRING_length(X509_EXTENSION_get_data(extension)));
      const bool matches = value != nullptr && bytesOf(value) == Bytes(want.signToolText.begin(),
                                                                       want.signToolText.end());
      ASN1_UTF8STRING_free(value);
      if (!matches || X509_EXTENSION_get_critical(extension) != 0) std::abort();
    } else {
      std::abort();  // an extension the page did not ask for
    }
  }
  if (standardSeen.size() != want.standard.size() || customSeen.size() != want.custom.size() ||
      signToolSeen != want.signTool)
    std::abort();
  sk_X509_EXTENSION_pop_free(made, X509_EXTENSION_free);
}

void checkAttributes(X509_REQ* request, const CustomAttributesMap& attributes) {
  for (const auto& attribute : attributes) {
    const ObjectPtr object(OBJ_txt2obj(attribute.first.c_str(), 1));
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
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  RequestPtr request(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!request || EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), publicKey(rsa)) != 1 ||
      X509_REQ_verify(request.get(), publicKey(rsa)) != 1)
    std::abort();
  checkAttributes(request.get(), attributes);
  if (!want.known) return;
  const X509_NAME* name = X509_REQ_get_subject_name(request.get());
  if (static_cast<int>(want.subject.size()) != X509_NAME_entry_count(name)) std::abort();
  int index = 0;
  for (const auto& entry : want.subject) {
    const X509_NAME_ENTRY* made = X509_NAME_get_entry(name, index++);
    if (made == nullptr || !same(X509_NAME_ENTRY_get_object(made), entry.first) ||
        utf8(X509_NAME_ENTRY_get_data(made)) != entry.second)
      std::abort();
  }
  checkExtensions(request.get(), want);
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
  } catch (const std::exception&) {
    return 0;
  }
  const Expected want = expected(parts);
  checkRequest(pem, rsa, want, attributes);
  return 0;
}
