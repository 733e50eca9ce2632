/*
 * Turns PEM or base64 text, a token record or an existing certificate into one owned OpenSSL
 * certificate, and answers questions about it. Each constructor checks the category first, then
 * takes the certificate and calls init, which caches the extension data and stores the SHA-1 hex
 * handle. The accessors read the held certificate and map object names through SystemObjects so
 * they match the system's names. text() assembles OpenSSL's printout in parts so that extensions
 * go through printExtensions, which renames objects and prints the sign-tool value by its length.
 * Error-queue marks wrap calls whose side entries are not failures, so only real failures raise
 * OpensslException.
 */
#include "core/Certificate.h"

#include <algorithm>
#include <locale>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/OpensslPtr.h"
#include "core/Asn1Time.h"
#include "core/Base64.h"
#include "core/Exception.h"
#include "core/Hex.h"
#include "core/SystemObjects.h"
#include "tokenlib/tokenlib.h"

namespace {

// The end of an armour line's "-----" + label + "-----" whose label starts at
// `from`, or npos. The label has no "--" and does not end with "-", so its
// closing dashes are the first "--" after it.
std::size_t armourEnd(const std::string& text, std::size_t from) {
  // With whitespace already removed, "-----BEGINCERTIFICATE-----MII" and from at 10 finds "--" at
  // 21, where five dashes follow, so 26 is returned: the start of the body.
  const std::size_t dashes = text.find("--", from);
  // A "--" near the end compares fewer than five characters and fails, so a cut-off line gives
  // npos.
  if (dashes == std::string::npos || text.compare(dashes, 5, "-----") != 0) {
    return std::string::npos;
  }
  return dashes + 5;
}

// Drops everything up to the end of the last well-formed BEGIN line and from
// the first well-formed END line on; plain searches, so any size of text is
// handled in linear time.
void stripArmour(std::string& text) {
  static const std::string kBegin = "-----BEGIN";
  static const std::string kEnd = "-----END";
  // Searching backward keeps the last block of several and steps past BEGIN markers whose label
  // never closes; the at == 0 test stops at-1 from wrapping around.
  for (std::size_t at = text.rfind(kBegin); at != std::string::npos;
       at = at == 0 ? std::string::npos : text.rfind(kBegin, at - 1)) {
    const std::size_t end = armourEnd(text, at + kBegin.size());
    if (end != std::string::npos) {
      // Drops the BEGIN line and everything before it, including earlier blocks.
      text.erase(0, end);
      break;
    }
  }
  // Once the prefix is gone, the first well-formed END is the one that closes the kept block; an
  // END without closing dashes is skipped by searching again from at + 1.
  for (std::size_t at = text.find(kEnd); at != std::string::npos; at = text.find(kEnd, at + 1)) {
    if (armourEnd(text, at + kEnd.size()) != std::string::npos) {
      // Bare base64 with no armour matches neither loop and passes through unchanged.
      text.erase(at);
      break;
    }
  }
}

// OpenSSL's certificate print: names as comma-separated UTF-8.
constexpr unsigned long kNameFlags =
    XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_UTF8_CONVERT;

using Openssl::BioPtr;

BioPtr newMemoryBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return bio;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

int subjectSignToolNid() { return OBJ_sn2nid("subjectSignTool"); }

// OpenSSL's print of an extended key usage or policies extension, with the
// system's names of the objects OpenSSL names differently.
std::string withSystemNames(std::string text, bool policies) {
  // Each pair maps OpenSSL's long name (first) to the system's name (second).
  const auto renamed = SystemObjects::renamedLongNames();
  if (policies) {
    // Lines "Policy: <name>"; the last one has no line end.
    for (const auto& names : renamed) {
      const std::string from = "Policy: " + names.first;
      const std::string to = "Policy: " + names.second;
      for (std::size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + 1)) {
        const std::size_t end = at + from.size();
        // Only a whole line is replaced, so "Policy: Foo" inside "Policy: FooBar" stays as it is.
        if (end == text.size() || text[end] == '\n') {
          text.replace(at, from.size(), to);
        }
      }
    }
    return text;
  }
  // One line: the usages joined by ", ".
  const std::size_t start = text.find_first_not_of(' ');
  // Empty or all-space text has no usages and comes back as it was.
  if (start == std::string::npos) {
    return text;
  }
  std::string result = text.substr(0, start);
  for (std::size_t at = start;;) {
    const std::size_t end = text.find(", ", at);
    // The last usage runs to the end of the text.
    std::string usage = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (const auto& names : renamed) {
      if (usage == names.first) {
        usage = names.second;
        break;
      }
    }
    result += usage;
    if (end == std::string::npos) {
      break;
    }
    result += ", ";
    at = end + 2;
  }
  return result;
}

// The extensions as OpenSSL prints them, except that the sign-tool extension
// is shown under the system's name and through the system's own method.
bool printExtensions(BIO* bio, const X509* certificate) {
  const STACK_OF(X509_EXTENSION)* extensions = X509_get0_extensions(certificate);
  // The count is -1 for a null stack, so a certificate with no extensions prints nothing and
  // succeeds.
  if (sk_X509_EXTENSION_num(extensions) <= 0) {
    return true;
  }
  // Extension names go at column 12 and values at 16, under the header printed at column 8.
  const int indent = 12;
  if (BIO_printf(bio, "%8s%s:\n", "", "X509v3 extensions") <= 0) {
    return false;
  }
  const int signToolNid = subjectSignToolNid();
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
    ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
    // When the sign-tool object is not registered, the NID is NID_undef and no extension is
    // treated as the sign-tool one.
    const bool signTool = signToolNid != NID_undef && OBJ_obj2nid(object) == signToolNid;
    if (BIO_printf(bio, "%*s", indent, "") <= 0) {
      return false;
    }
    if (signTool) {
      BIO_puts(bio, SystemObjects::longName(signToolNid).c_str());
    } else {
      i2a_ASN1_OBJECT(bio, object);
    }
    if (BIO_printf(bio, ": %s\n", X509_EXTENSION_get_critical(extension) ? "critical" : "") <= 0) {
      return false;
    }
    bool printed = false;
    if (signTool) {
      // The decoded value is freed at the end of each loop pass.
      const Openssl::Utf8StringPtr owned(static_cast<ASN1_UTF8STRING*>(X509V3_EXT_d2i(extension)));
      ASN1_UTF8STRING* value = owned.get();
      if (value != nullptr) {
        // By its length: a zero byte is part of the value, as subjectSignTool() reads it.
        const int length = ASN1_STRING_length(value);
        // An empty value prints nothing but still counts as printed, so it is not dumped raw.
        if (length > 0) {
          BIO_printf(bio, "%*s", indent + 4, "");
          BIO_write(bio, ASN1_STRING_get0_data(value), length);
        }
        printed = true;
      }
    } else if (OBJ_obj2nid(object) == NID_ext_key_usage ||
               OBJ_obj2nid(object) == NID_certificate_policies) {
      // These two are printed into their own buffer so withSystemNames can rewrite the names
      // before they are copied to the output.
      BioPtr part = newMemoryBio();
      printed = X509V3_EXT_print(part.get(), extension, 0, indent + 4) > 0;
      if (printed) {
        const std::string text =
            withSystemNames(bioText(part.get()), OBJ_obj2nid(object) == NID_certificate_policies);
        BIO_write(bio, text.data(), static_cast<int>(text.size()));
      }
    } else {
      printed = X509V3_EXT_print(bio, extension, 0, indent + 4) > 0;
    }
    // An extension OpenSSL cannot decode or print is shown as its raw octets at the value indent.
    if (!printed) {
      BIO_printf(bio, "%*s", indent + 4, "");
      ASN1_STRING_print(bio, X509_EXTENSION_get_data(extension));
    }
    if (BIO_write(bio, "\n", 1) <= 0) {
      return false;
    }
  }
  return true;
}

// Element names of a decoded object list: the system's short name of a known
// object, else the dotted form.
std::string objectName(const ASN1_OBJECT* object) {
  const int nid = OBJ_obj2nid(object);
  if (nid != NID_undef) {
    // A known object gets the system's short name; an unknown one gets the numeric dotted form,
    // because no_name is 1.
    return SystemObjects::shortName(nid);
  }
  char buffer[256];
  OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  return buffer;
}

// The certificate's extension decoded, or null when it has none (or more than
// one); one it cannot decode is an error with the comment given.
template <typename Owner>
Owner decodedExtension(const X509* certificate, int nid, const char* comment) {
  int found = 0;
  Owner decoded(
      static_cast<typename Owner::pointer>(X509_get_ext_d2i(certificate, nid, &found, nullptr)));
  // X509_get_ext_d2i sets found to -1 when the extension is absent and -2 when it repeats, and to
  // its criticality otherwise. So a null result with found 0 or 1 means one extension that would
  // not decode.
  if (!decoded && found >= 0) {
    BOOST_THROW_EXCEPTION(OpensslException() << tag_comment(comment));
  }
  return decoded;
}

}  // namespace

Certificate::Certificate(std::string text, unsigned long category) : m_category(category) {
  // The category is checked before any parsing, so a bad category fails without doing that work.
  checkCategory(category);
  const std::locale& classic = std::locale::classic();
  // The classic locale's whitespace is removed, including PEM line breaks, before the armour is
  // stripped.
  text.erase(
      std::remove_if(text.begin(), text.end(), [&](char c) { return std::isspace(c, classic); }),
      text.end());
  stripArmour(text);
  const std::vector<unsigned char> der = Base64::decode<std::vector<unsigned char>>(text);

  // Clearing the queue here means a failure below leaves only this decode's entries in it.
  ERR_clear_error();
  const unsigned char* in = der.data();
  // d2i_X509 moves in past the bytes it consumed; the check below compares that point with the end
  // of the buffer.
  X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  if (certificate == nullptr) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  // The certificate is owned before the trailing-bytes check, so it is freed if that check throws.
  m_certificate.reset(certificate);
  // Bytes after the certificate would go unchecked and unsigned.
  if (in != der.data() + der.size()) {
    // Puts an ASN.1 "too long" entry on the queue for the exception to report.
    ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  init();
}

Certificate::Certificate(const PKCS11_cert_st& record, unsigned long category)
    : m_category(category) {
  checkCategory(category);
  // A record with no certificate fails in the same way as a failed copy.
  X509* copy = record.x509 ? X509_dup(record.x509) : nullptr;
  if (copy == nullptr) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  m_certificate.reset(copy);
  if (record.id != nullptr) {
    // idLength bytes are copied; a null id leaves the id empty.
    m_id.assign(record.id, record.id + record.idLength);
  }
  init();
}

Certificate::Certificate(const X509& certificate, unsigned long category) : m_category(category) {
  checkCategory(category);
  // The caller keeps its own certificate; this object owns a duplicate.
  X509* copy = X509_dup(&certificate);
  if (copy == nullptr) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  m_certificate.reset(copy);
  init();
}

Certificate::~Certificate() = default;

void Certificate::init() {
  // Makes OpenSSL decode and cache the extension information; the answer
  // itself is not needed, nor what a malformed extension leaves queued.
  ERR_set_mark();
  // Called for its side effect of caching the extension flags; the mark drops any entries a
  // malformed extension leaves behind.
  X509_check_ca(m_certificate.get());
  ERR_pop_to_mark();
  // The handle is computed once here; handle() returns this stored copy.
  m_handle = makeHandle(*m_certificate);
}

void Certificate::checkCategory(unsigned long category) {
  // Categories 0 to 3 pass; 4 or more throws.
  if (category > CERT_CATEGORY_OTHER) {
    BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
  }
}

std::string Certificate::makeHandle(const X509& certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The SHA-1 of the DER is 20 bytes, so toHex gives the text that parseHandle turns back into
  // HandleType.
  if (!X509_digest(&certificate, EVP_sha1(), digest, &length)) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return toHex(digest, digest + length);
}

Certificate::HandleType Certificate::parseHandle(const std::string& handle) {
  const std::vector<unsigned char> bytes = fromHex<std::vector<unsigned char>>(handle);
  HandleType result;
  // Only exactly 20 decoded bytes, for example 40 hex digits, make a handle; any other length
  // throws BadParamsException.
  if (bytes.size() != result.size()) {
    BOOST_THROW_EXCEPTION(BadParamsException());
  }
  std::copy(bytes.begin(), bytes.end(), result.begin());
  return result;
}

DistinguishedName Certificate::parseDn(const X509_NAME* name) const {
  DistinguishedName result;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (entry == nullptr) {
      continue;
    }
    const std::string attribute =
        SystemObjects::longName(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    // An attribute the system has no long name for is an error, not an entry with a blank name.
    if (attribute.empty()) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    BioPtr bio = newMemoryBio();
    // Values are converted to UTF-8 text; print_ex returns a negative number on failure.
    if (ASN1_STRING_print_ex(bio.get(), X509_NAME_ENTRY_get_data(entry),
                             ASN1_STRFLGS_UTF8_CONVERT) < 0) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    // The entries keep the name's order, and a repeated attribute such as two OUs stays as two
    // pairs.
    result.emplace_back(attribute, bioText(bio.get()));
  }
  return result;
}

X509* Certificate::x509() const { return m_certificate.get(); }

X509* Certificate::x509_dup() { return X509_dup(m_certificate.get()); }

EVP_PKEY* Certificate::publicKey() const {
  // X509_get_pubkey returns a new reference that the caller must free.
  EVP_PKEY* key = X509_get_pubkey(m_certificate.get());
  if (key == nullptr) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return key;
}

unsigned long Certificate::category() const { return m_category; }

std::string Certificate::handle() const { return m_handle; }

void Certificate::setId(const std::vector<unsigned char>& id) { m_id = id; }

std::vector<unsigned char> Certificate::getId() const { return m_id; }

std::string Certificate::text() const {
  BioPtr bio = newMemoryBio();
  X509* certificate = m_certificate.get();
  // A key or extension OpenSSL cannot show is printed in raw form and leaves
  // entries behind; only a failed print counts.
  ERR_set_mark();
  // The order is the header fields without extensions, then the extensions from printExtensions,
  // then the signature algorithm and value, then the auxiliary data.
  const unsigned long parts = X509_FLAG_NO_EXTENSIONS | X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_AUX;
  bool ok = X509_print_ex(bio.get(), certificate, kNameFlags, parts) > 0 &&
            printExtensions(bio.get(), certificate);
  if (ok) {
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, certificate);
    ok = X509_signature_print(bio.get(), algorithm, signature) > 0 &&
         X509_aux_print(bio.get(), certificate, 0) > 0;
  }
  if (!ok) {
    // On failure the mark is removed but the entries stay for the exception; on success, popping
    // to the mark discards the side entries.
    ERR_clear_last_mark();
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  ERR_pop_to_mark();
  return bioText(bio.get());
}

std::string Certificate::toPem() const {
  BioPtr bio = newMemoryBio();
  if (!PEM_write_bio_X509(bio.get(), m_certificate.get())) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  return bioText(bio.get());
}

DistinguishedName Certificate::subject() const {
  return parseDn(X509_get_subject_name(m_certificate.get()));
}

DistinguishedName Certificate::issuer() const {
  return parseDn(X509_get_issuer_name(m_certificate.get()));
}

std::string Certificate::serialNumber(bool hex, const std::string& separator) const {
  // Converting to a BIGNUM handles serial numbers of any length.
  Openssl::BignumPtr number(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_certificate.get()), nullptr));
  if (!number) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  // Hex digits are used only when a separator is given; with no separator the decimal form is
  // returned.
  const bool grouped = hex && !separator.empty();
  const Openssl::TextPtr raw(grouped ? BN_bn2hex(number.get()) : BN_bn2dec(number.get()));
  if (!raw) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  const std::string digits(raw.get());
  if (!grouped) {
    return digits;
  }
  std::string result;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    result += digits[i];
    // A separator goes after every second digit except at the end: "1A2B3C" with ":" gives
    // "1A:2B:3C", and "ABC" gives "AB:C".
    if (i % 2 == 1 && i + 1 < digits.size()) {
      result += separator;
    }
  }
  return result;
}

boost::posix_time::ptime Certificate::validNotBefore() const {
  return asn1TimeToPtime(X509_get0_notBefore(m_certificate.get()));
}

boost::posix_time::ptime Certificate::validNotAfter() const {
  return asn1TimeToPtime(X509_get0_notAfter(m_certificate.get()));
}

std::uint32_t Certificate::keyUsage() const {
  // X509_get_key_usage may cache the extensions and queue errors on the way; the mark discards
  // them. It returns UINT32_MAX when the extension is absent.
  ERR_set_mark();
  const std::uint32_t usage = X509_get_key_usage(m_certificate.get());
  ERR_pop_to_mark();
  return usage;
}

std::vector<std::string> Certificate::extKeyUsage() const {
  const auto usages = decodedExtension<Openssl::ExtendedKeyUsagePtr>(
      m_certificate.get(), NID_ext_key_usage, "can't parse extension");
  std::vector<std::string> result;
  // With no extension the pointer is null, the count is -1 and the result is empty.
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
    result.push_back(objectName(sk_ASN1_OBJECT_value(usages.get(), i)));
  }
  return result;
}

std::vector<std::string> Certificate::policies() const {
  const auto policies = decodedExtension<Openssl::PoliciesPtr>(
      m_certificate.get(), NID_certificate_policies, "can't parse extension");
  std::vector<std::string> result;
  for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i) {
    // Only each policy's identifier is returned; its qualifiers are not used.
    result.push_back(objectName(sk_POLICYINFO_value(policies.get(), i)->policyid));
  }
  return result;
}

std::string Certificate::subjectSignTool() const {
  const auto value = decodedExtension<Openssl::Utf8StringPtr>(
      m_certificate.get(), subjectSignToolNid(), "can't parse extension subjectSignTool");
  // A certificate without the extension and one with an empty value both give an empty string.
  if (!value) {
    return std::string();
  }
  // The value is read by its length, so embedded zero bytes are kept.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value.get())),
                     static_cast<std::size_t>(ASN1_STRING_length(value.get())));
}

Openssl::X509StackPtr certificateCopies(const std::vector<std::string>& texts) {
  Openssl::X509StackPtr copies(sk_X509_new_null());
  if (!copies) {
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  for (const std::string& text : texts) {
    // Each text is parsed as the text constructor reads it. The first bad text throws, and the
    // copies already pushed are freed with the stack.
    Certificate certificate(text, Certificate::CERT_CATEGORY_OTHER);
    Openssl::X509Ptr copy(certificate.x509_dup());
    if (!copy || sk_X509_push(copies.get(), copy.get()) <= 0) {
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    // The stack holds the copy once pushed.
    copy.release();
  }
  return copies;
}
