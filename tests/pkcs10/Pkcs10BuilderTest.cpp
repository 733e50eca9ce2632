// Subject entries, extensions and attributes as they come out in the signed
// request, and the builder's refusals.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "Pkcs10TestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Pkcs10Request.h"

using namespace pkcs10test;

namespace {

using Bytes = std::vector<unsigned char>;

// The expected outcomes pair the kind of exception with the code it reports, and the code is
// compared exactly. kAsn1Error and kOpensslAsn1 have the same code but differ in kind, so the
// tests also pin down which exception class the builder throws. kOk is what outcomeOf returns when
// nothing is thrown.
const Outcome kOk{Failure::None, 0};
const Outcome kBadParams{Failure::BadParams, 2};
const Outcome kAsn1Error{Failure::Asn1Error, 33};
const Outcome kOpensslAsn1{Failure::Openssl, 33};
const Outcome kOpensslUnknown{Failure::Openssl, 1};

// With a two-byte UTF-8 letter as the unit, repeat("Ж", 255) gives 510 bytes but 255 characters.
// This is how the subject cases tell a character limit from a byte limit.
std::string repeat(const std::string& unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// The final argument 1 makes OBJ_obj2txt print the numeric form even for OIDs that OpenSSL has a
// name for, so expected values can be written as dotted text.
std::string dotted(const ASN1_OBJECT* object) {
  char text[128];
  OBJ_obj2txt(text, sizeof text, object, 1);
  return text;
}

// Copies the string's raw content bytes without decoding them, so a value is compared exactly as
// stored.
Bytes bytesOf(const ASN1_STRING* value) {
  const unsigned char* data = ASN1_STRING_get0_data(value);
  return Bytes(data, data + ASN1_STRING_length(value));
}

// Function-local static: the key is generated on the first call only, and every later call returns
// the same shared object, including the calls in the refusal cases.
std::shared_ptr<PrivateKeyBase> sharedRsaKey() {
  static const std::shared_ptr<PrivateKeyBase> key = std::make_shared<SoftKey>(rsaKey());
  return key;
}

class Pkcs10Builder : public ::testing::Test {
 protected:
  // Empties this thread's OpenSSL error queue, so the ERR_peek_error checks in a test see only
  // errors left by that test's own calls.
  void SetUp() override { ERR_clear_error(); }

  // The request as OpenSSL reads back its PEM text, signed with an RSA key.
  static RequestPtr signedRequest(Pkcs10Request& builder) {
    // Signing must come before encode. The PEM text is then parsed again, so the assertions check
    // what a reader of the request sees rather than the builder's state. A parse failure throws
    // because gtest's fatal ASSERT macros cannot be used in a function that returns a value.
    builder.sign(sharedRsaKey(), NID_sha256);
    RequestPtr request = parsePem(builder.encode(Pkcs10RequestBase::PEM));
    if (!request) throw std::runtime_error("the request does not parse");
    return request;
  }

  // The request's extensions; the subject gets one entry first.
  static Openssl::ExtensionStackPtr signedExtensions(Pkcs10Request& builder) {
    // Signing with an empty subject is refused (see RefusalsAndTheirCodes), so one CN entry is
    // added before signing. The returned stack is owned by the smart pointer.
    builder.addSubjectEntry("CN", "extensions");
    const RequestPtr request = signedRequest(builder);
    return Openssl::ExtensionStackPtr(X509_REQ_get_extensions(request.get()));
  }

  // Decodes the extension through OpenSSL's registered method and lists its OIDs in stored order.
  // For certificatePolicies it lists each policy identifier; any other extension is read as an
  // extended-key-usage OID list, so the helper only fits these two kinds. The decoded structure is
  // freed before returning.
  static std::vector<std::string> oidsOf(const X509_EXTENSION* extension) {
    std::vector<std::string> oids;
    void* decoded = X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(extension));
    if (X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(extension)) ==
        OBJ_nid2obj(NID_certificate_policies)) {
      auto* policies = static_cast<CERTIFICATEPOLICIES*>(decoded);
      for (int i = 0; i < sk_POLICYINFO_num(policies); ++i)
        oids.push_back(dotted(sk_POLICYINFO_value(policies, i)->policyid));
      CERTIFICATEPOLICIES_free(policies);
    } else {
      auto* usages = static_cast<EXTENDED_KEY_USAGE*>(decoded);
      for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i)
        oids.push_back(dotted(sk_ASN1_OBJECT_value(usages, i)));
      EXTENDED_KEY_USAGE_free(usages);
    }
    return oids;
  }

  // Shared by the single-builder tests. Tests with several cases build a fresh local builder per
  // case, so entries never carry over between cases.
  Pkcs10Request m_builder{nullptr};
};

// Each case runs on a new builder and must leave the OpenSSL error queue empty. For example, 256
// 'a' in CN fails while 255 "Ж" (510 bytes) passes, which shows the limit counts characters.
TEST_F(Pkcs10Builder, SubjectEntriesFollowTheSystemsLengthAndCharacterRules) {
  const struct {
    const char* name;
    std::string value;
    Outcome expected;
  } cases[] = {
      // The system's own limits, above OpenSSL's 64 for commonName; counted
      // in characters, not bytes.
      {"CN", std::string(255, 'a'), kOk},
      {"CN", std::string(256, 'a'), kOpensslAsn1},
      {"commonName", repeat("Ж", 255), kOk},
      {"CN", repeat("Ж", 256), kOpensslAsn1},
      {"O", std::string(1024, 'o'), kOk},
      {"O", std::string(1025, 'o'), kOpensslAsn1},
      {"emailAddress", std::string(255, 'e'), kOk},
      {"emailAddress", std::string(256, 'e'), kOpensslAsn1},
      {"emailAddress", "ж@example.org", kOpensslAsn1},
      // Digit-only attributes: a blank or hyphen is the system's own refusal.
      {"SNILS", "12345678901", kOk},
      {"SNILS", "123 456 789", kAsn1Error},
      {"SNILS", "123-456-789", kAsn1Error},
      {"SNILS", std::string(12, '1'), kOpensslAsn1},
      {"1.2.643.3.131.1.1", std::string(12, '7'), kOk},
      {"OGRNIP", std::string(16, '5'), kOpensslAsn1},
      // OpenSSL's own rules.
      {"C", "RU", kOk},
      {"C", "RUS", kOpensslAsn1},
      {"C", "Р", kOpensslAsn1},
      {"", "x", kBadParams},
      {"CN", "", kBadParams},
  };
  for (const auto& c : cases) {
    // The trace reports bytes, so the Cyrillic cases show twice their character count, e.g. "CN of
    // 512 bytes" for 256 letters.
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.value.size()) + " bytes");
    Pkcs10Request builder(nullptr);
    EXPECT_EQ(outcomeOf([&] { builder.addSubjectEntry(c.name, c.value); }), c.expected);
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
  // Two checks on a fresh builder. For the unknown attribute name only the failure kind is
  // compared, not its code. The second call passes a four-byte name with a zero byte at index 2,
  // which must be refused as bad parameters rather than read as "CN".
  Pkcs10Request builder(nullptr);
  EXPECT_EQ(outcomeOf([&] { builder.addSubjectEntry("noSuchAttribute", "x"); }).failure,
            Failure::Openssl);
  // The whole name counts, not what comes before a zero byte.
  EXPECT_EQ(outcomeOf([&] { builder.addSubjectEntry(std::string("CN\0x", 4), "x"); }), kBadParams);
}

// Seven entries, added in this order, must come back as seven name entries at indices 0 to 6, each
// in its own RDN set, so none are merged, not even the two CN entries. The type column shows the
// string type chosen per attribute, e.g. UTF8String for CN even when the text is ASCII.
TEST_F(Pkcs10Builder, SubjectKeepsOrderOneEntryPerSetAndTheRightStringTypes) {
  const struct {
    const char* name;
    std::string value;
    int nid;
    int type;
  } entries[] = {
      {"CN", "Иванов", NID_commonName, V_ASN1_UTF8STRING},
      {"emailAddress", "user@example.org", NID_pkcs9_emailAddress, V_ASN1_IA5STRING},
      {"SNILS", "12345678901", OBJ_txt2nid("1.2.643.100.3"), V_ASN1_NUMERICSTRING},
      {"C", "RU", NID_countryName, V_ASN1_PRINTABLESTRING},
      {"O", "ООО Ромашка", NID_organizationName, V_ASN1_UTF8STRING},
      {"INN", "007700000001", OBJ_txt2nid("1.2.643.3.131.1.1"), V_ASN1_NUMERICSTRING},
      {"CN", "second", NID_commonName, V_ASN1_UTF8STRING},
  };
  for (const auto& e : entries) m_builder.addSubjectEntry(e.name, e.value);
  const RequestPtr request = signedRequest(m_builder);
  const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  // ASSERT rather than EXPECT, so the loop below, which indexes the table by subject position,
  // cannot read past the array.
  ASSERT_EQ(X509_NAME_entry_count(subject), static_cast<int>(std::size(entries)));
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    SCOPED_TRACE(entries[i].name);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    // X509_NAME_ENTRY_set gives the index of the RDN set an entry belongs to, so equality with i
    // means each entry opened a new set.
    EXPECT_EQ(X509_NAME_ENTRY_set(entry), i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), entries[i].nid);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(data), entries[i].type);
    // Compares raw content bytes, so UTF-8 text must be stored unchanged, without conversion to
    // another encoding.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                          ASN1_STRING_length(data)),
              entries[i].value);
  }
}

TEST_F(Pkcs10Builder, KeyUsageTakesTheNamesInOrderWithCriticality) {
  m_builder.addKeyUsage({"keyEncipherment", "digitalSignature"}, true);
  const Openssl::ExtensionStackPtr extensions = signedExtensions(m_builder);
  ASSERT_EQ(sk_X509_EXTENSION_num(extensions.get()), 1);
  X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_key_usage);
  EXPECT_TRUE(X509_EXTENSION_get_critical(extension));
  // X509V3_EXT_d2i returns a newly decoded bit string, which the test frees after the loop.
  auto* bits = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(extension));
  ASSERT_NE(bits, nullptr);
  // Bits 0 to 8 cover every KeyUsage name. Only bit 0 (digitalSignature) and bit 2
  // (keyEncipherment) may be set, whatever order the names were given in.
  for (int bit = 0; bit < 9; ++bit)
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(bits, bit), bit == 0 || bit == 2) << bit;
  ASN1_BIT_STRING_free(bits);
}

TEST_F(Pkcs10Builder, ExtendedKeyUsageKeepsEachUsageOnceSortedByText) {
  const struct {
    std::vector<std::string> names;
    bool critical;
    std::vector<std::string> oids;
    // Expected true when the argument is true, or when "critical" appears as its own item or at
    // either end of a comma-separated entry. A comma entry without the flag is only split into
    // separate usages.
    bool madeCritical;
  } cases[] = {
      {{"emailProtection", "clientAuth", "clientAuth"},
       false,
       {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"},
       false},
      // A dotted OID counts as its name, the system's names included; an OID
      // OpenSSL has no name for is kept once per text.
      {{"clientAuth", "1.3.6.1.5.5.7.3.2", "KC1", "1.2.643.100.113.1", "1.2.3.4", "1.2.3.4", "KA1"},
       true,
       {"1.2.3.4", "1.2.643.100.113.6", "1.2.643.100.113.1", "1.3.6.1.5.5.7.3.2"},
       true},
      // "critical" in the list makes the extension critical wherever the
      // sort would put it among the names.
      {{"critical", "serverAuth"}, false, {"1.3.6.1.5.5.7.3.1"}, true},
      {{"critical", "clientAuth"}, false, {"1.3.6.1.5.5.7.3.2"}, true},
      {{"emailProtection", "critical", "clientAuth"},
       false,
       {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"},
       true},
      {{"critical", "clientAuth"}, true, {"1.3.6.1.5.5.7.3.2"}, true},
      // "critical," inside an entry counts the same wherever the entry sorts.
      {{"codeSigning", "critical,emailProtection"},
       false,
       {"1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.4"},
       true},
      {{"critical,emailProtection", "codeSigning"},
       false,
       {"1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.4"},
       true},
      {{"critical,clientAuth", "emailProtection"},
       false,
       {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"},
       true},
      {{"emailProtection", "critical,clientAuth"},
       false,
       {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"},
       true},
      {{"timeStamping", "clientAuth, critical"},
       false,
       {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.8"},
       true},
      {{"clientAuth,emailProtection"}, false, {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}, false},
  };
  for (const auto& c : cases) {
    // The first and last names are enough to tell the cases apart in a failure message.
    SCOPED_TRACE(c.names.front() + "," + c.names.back());
    Pkcs10Request builder(nullptr);
    builder.addExtKeyUsage(c.names, c.critical);
    const Openssl::ExtensionStackPtr extensions = signedExtensions(builder);
    ASSERT_EQ(sk_X509_EXTENSION_num(extensions.get()), 1);
    const X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(extension))),
              NID_ext_key_usage);
    // Compares against 1, the value X509_EXTENSION_get_critical returns for a critical extension,
    // so a flag found in the list must override a false argument.
    EXPECT_EQ(X509_EXTENSION_get_critical(extension) == 1, c.madeCritical);
    EXPECT_EQ(oidsOf(extension), c.oids);
  }
}

// Unlike extended key usage, policies are neither sorted nor deduplicated. Names map to their OIDs
// (KC1 to …113.1, anyPolicy to 2.5.29.32.0, KB1 to …113.4) and a dotted OID stays in its place.
TEST_F(Pkcs10Builder, CertificatePoliciesTakeNamesAndOidsInOrder) {
  m_builder.addCertificatePolicies({"KC1", "1.2.643.100.113.2", "anyPolicy", "KB1"}, true);
  const Openssl::ExtensionStackPtr extensions = signedExtensions(m_builder);
  ASSERT_EQ(sk_X509_EXTENSION_num(extensions.get()), 1);
  const X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), 0);
  EXPECT_TRUE(X509_EXTENSION_get_critical(extension));
  EXPECT_EQ(oidsOf(extension), (std::vector<std::string>{"1.2.643.100.113.1", "1.2.643.100.113.2",
                                                         "2.5.29.32.0", "1.2.643.100.113.4"}));
}

// The text is read the way OpenSSL reads configuration values: a leading "critical," sets the flag
// and is stripped from the value, while quotes and non-ASCII letters pass through into a DER
// UTF8String.
TEST_F(Pkcs10Builder, SubjectSignToolIsAUtf8StringReadAsConfigurationText) {
  const struct {
    std::string text;
    bool critical;
    bool expectedCritical;
    std::string expectedValue;
  } cases[] = {
      {"СКЗИ \"Тест\" 2.0", false, false, "СКЗИ \"Тест\" 2.0"},
      {"Tool", true, true, "Tool"},
      {"critical,Tool", false, true, "Tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Pkcs10Request builder(nullptr);
    builder.setSubjectSignTool(c.text, c.critical);
    const Openssl::ExtensionStackPtr extensions = signedExtensions(builder);
    ASSERT_EQ(sk_X509_EXTENSION_num(extensions.get()), 1);
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), 0);
    EXPECT_EQ(dotted(X509_EXTENSION_get_object(extension)), "1.2.643.100.111");
    EXPECT_EQ(X509_EXTENSION_get_critical(extension) == 1, c.expectedCritical);
    // The extension's OCTET STRING content must itself decode as a UTF8String; d2i moves next past
    // the bytes it consumed.
    const Bytes der = bytesOf(X509_EXTENSION_get_data(extension));
    const unsigned char* next = der.data();
    ASN1_UTF8STRING* value = d2i_ASN1_UTF8STRING(nullptr, &next, static_cast<long>(der.size()));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          ASN1_STRING_length(value)),
              c.expectedValue);
    ASN1_UTF8STRING_free(value);
  }
}

// A custom extension's value bytes are stored as given, even when they are not DER. A custom
// attribute under an OID unknown to OpenSSL registers that OID, with the dotted text as both its
// short and long name.
TEST_F(Pkcs10Builder, CustomItemsKeepTheirBytesAndUnknownAttributeOidsGetRegistered) {
  const Bytes notDer = {0xff, 0x00, 0x13};
  m_builder.addCustomExtension("1.2.3.4.5", true, notDer);
  const std::vector<Bytes> values = {
      {0x0c, 0x03, 'a', 'b', 'c'},     // UTF8String
      {0x02, 0x01, 0x05},              // INTEGER
      {0x05, 0x00},                    // NULL
      {0x01, 0x01, 0xff},              // BOOLEAN true
      {0x01, 0x01, 0x00},              // BOOLEAN false
      {0x06, 0x03, 0x2a, 0x03, 0x04},  // OBJECT IDENTIFIER
      {0x30, 0x03, 0x02, 0x01, 0x01},  // SEQUENCE
      {0xa0, 0x03, 0x02, 0x01, 0x01},  // context-specific [0]
  };
  const std::string unknown = "1.2.3.99.7";
  // Precondition: the OID must be unknown before the call, or the registration checks below would
  // prove nothing.
  ASSERT_EQ(OBJ_txt2nid(unknown.c_str()), NID_undef);
  m_builder.addCustomAttribute(unknown, values);
  // After addCustomAttribute, OBJ_txt2nid resolves the text to a NID whose names are the dotted
  // text itself.
  EXPECT_EQ(OBJ_nid2sn(OBJ_txt2nid(unknown.c_str())), unknown);
  EXPECT_EQ(OBJ_nid2ln(OBJ_txt2nid(unknown.c_str())), unknown);

  m_builder.addSubjectEntry("CN", "custom");
  const RequestPtr request = signedRequest(m_builder);

  const Openssl::ExtensionStackPtr extensions(X509_REQ_get_extensions(request.get()));
  ASSERT_EQ(sk_X509_EXTENSION_num(extensions.get()), 1);
  X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), 0);
  EXPECT_EQ(dotted(X509_EXTENSION_get_object(extension)), "1.2.3.4.5");
  EXPECT_TRUE(X509_EXTENSION_get_critical(extension));
  EXPECT_EQ(bytesOf(X509_EXTENSION_get_data(extension)), notDer);

  // DER sorts the attributes and the values of each, so look them up.
  ASSERT_EQ(X509_REQ_get_attr_count(request.get()), 2);
  // One of the two attributes is this custom one; the other is the extension request checked at
  // the end.
  const int customAt = X509_REQ_get_attr_by_NID(request.get(), OBJ_txt2nid(unknown.c_str()), -1);
  ASSERT_GE(customAt, 0);
  X509_ATTRIBUTE* custom = X509_REQ_get_attr(request.get(), customAt);
  std::vector<Bytes> found;
  // Each value is encoded to DER again. A failed encoding (length ≤ 0) adds an empty entry, which
  // then fails the comparison.
  for (int i = 0; i < X509_ATTRIBUTE_count(custom); ++i) {
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(custom, i), &der);
    found.emplace_back(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
  }
  std::vector<Bytes> expected = values;
  // Both sides are sorted, so the check is for the same set of encodings whatever order DER's SET
  // OF gave them.
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
  // The extensions travel in the extension-request attribute, the second of the two counted above.
  EXPECT_GE(X509_REQ_get_attr_by_NID(request.get(), NID_ext_req, -1), 0);
}

// Each case runs on a fresh builder. Every refusal must throw the expected kind of exception and
// leave the OpenSSL error queue empty.
TEST_F(Pkcs10Builder, RefusalsAndTheirCodes) {
  const struct {
    const char* what;
    std::function<void(Pkcs10Request&)> call;
    Outcome expected;
  } cases[] = {
      {"empty key usage", [](Pkcs10Request& b) { b.addKeyUsage({}, false); }, kBadParams},
      {"unknown key usage",
       [](Pkcs10Request& b) {
         // One unknown name among valid ones refuses the whole call.
         b.addKeyUsage({"digitalSignature", "noSuchUsage"}, false);
       },
       {Failure::Openssl, 0}},
      {"empty extended key usage", [](Pkcs10Request& b) { b.addExtKeyUsage({}, true); },
       kBadParams},
      // Only the flag is as empty as no usage at all.
      {"extended key usage only critical",
       [](Pkcs10Request& b) { b.addExtKeyUsage({"critical"}, false); }, kBadParams},
      {"extended key usage only critical, twice",
       [](Pkcs10Request& b) {
         // Both items are the flag, one with a leading blank, so no usage is left.
         b.addExtKeyUsage({"critical", " critical"}, true);
       },
       kBadParams},
      {"unknown extended key usage",
       [](Pkcs10Request& b) { b.addExtKeyUsage({"noSuchUsage"}, false); },
       {Failure::Openssl, 0}},
      {"empty policies", [](Pkcs10Request& b) { b.addCertificatePolicies({}, false); }, kBadParams},
      {"unknown policy",
       [](Pkcs10Request& b) {
         // Unlike the other name refusals, an unknown policy must report one fixed code.
         b.addCertificatePolicies({"KC1", "noSuchPolicy"}, false);
       },
       kOpensslUnknown},
      {"extension named, not dotted",
       [](Pkcs10Request& b) {
         // A custom extension needs a dotted OID; a name in its place is refused.
         b.addCustomExtension("subjectSignTool", false, {0x0c, 0x00});
       },
       {Failure::Openssl, 0}},
      {"extension OID malformed",
       [](Pkcs10Request& b) {
         b.addCustomExtension("1.2.x", false, {0x05, 0x00});
       },
       {Failure::Openssl, 0}},
      {"attribute OID malformed",
       [](Pkcs10Request& b) {
         b.addCustomAttribute("notAnOid", {{0x05, 0x00}});
       },
       {Failure::Openssl, 0}},
      {"attribute value truncated",
       [](Pkcs10Request& b) {
         b.addCustomAttribute("1.2.3.4", {{0x30, 0x05, 0x02}});
       },
       kOpensslAsn1},
      // Its SET of values may not be empty.
      {"attribute without values",
       [](Pkcs10Request& b) { b.addCustomAttribute("1.2.840.113549.1.9.7", {}); }, kBadParams},
      {"attribute value empty",
       [](Pkcs10Request& b) { b.addCustomAttribute("1.2.3.4", {Bytes()}); }, kOpensslAsn1},
      {"attribute value an end-of-contents marker",
       [](Pkcs10Request& b) {
         // A valid first value does not save the call: one bad value refuses the whole attribute.
         b.addCustomAttribute("1.2.3.4", {{0x02, 0x01, 0x01}, {0x00, 0x00}});
       },
       kOpensslAsn1},
      {"attribute value a true boolean not in DER",
       [](Pkcs10Request& b) {
         // A NULL value that is valid DER comes first, so the refusal comes from the boolean
         // alone.
         b.addCustomAttribute("1.2.3.4", {{0x05, 0x00}, {0x01, 0x01, 0x45}});
       },
       kOpensslAsn1},
      {"attribute value a string in pieces",
       [](Pkcs10Request& b) {
         b.addCustomAttribute("1.2.3.4", {{0x24, 0x06, 0x04, 0x01, 'a', 0x04, 0x01, 'b'}});
       },
       kOpensslAsn1},
      {"attribute value of two values",
       [](Pkcs10Request& b) {
         b.addCustomAttribute("1.2.3.4", {{0x05, 0x00, 0x05, 0x00}});
       },
       kOpensslAsn1},
      {"sign with an empty subject", [](Pkcs10Request& b) { b.sign(sharedRsaKey(), NID_sha256); },
       kBadParams},
      {"sign with an unknown digest",
       [](Pkcs10Request& b) {
         b.addSubjectEntry("CN", "x");
         b.sign(sharedRsaKey(), 99999);
       },
       kOpensslUnknown},
      {"sign with a digest that is no digest",
       [](Pkcs10Request& b) {
         b.addSubjectEntry("CN", "x");
         // A NID that names a subject attribute rather than a digest is refused with the same code
         // as an unknown NID.
         b.sign(sharedRsaKey(), NID_commonName);
       },
       kOpensslUnknown},
      {"encoding other than PEM",
       [](Pkcs10Request& b) { b.encode(static_cast<Pkcs10RequestBase::Encoding>(1)); }, kBadParams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pkcs10Request builder(nullptr);
    Outcome outcome = outcomeOf([&] { c.call(builder); });
    // Code 0 in an Openssl expectation is a wildcard: the actual code is overwritten so that only
    // the kind is compared.
    if (c.expected.failure == Failure::Openssl && c.expected.code == 0)
      outcome.code = 0;  // any code
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
}

}  // namespace
