/*
 * Checks how the RequestOptions functions turn page-supplied variants and option maps into typed
 * requests: boolean forms, device-listing mode, token formatting, key pairs, PKCS#10 requests,
 * sign, verify, encrypt, digest, raw sign and UKM derivation. Each test either reads a parser's
 * result fields directly or runs the call through outcomeOf, whose text ("ok" on success,
 * otherwise "bad cast" or a code with an optional message) the tables compare. Several rows fix
 * the order in which a parser reads its inputs, because that order decides which error surfaces
 * when more than one input is bad. The last test scans the parser's source for option-name
 * literals and checks them against the fuzz targets' name list.
 */
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImplTestSupport.h"
#include "PageNames.h"
#include "impl/RequestOptions.h"

namespace {

using impltest::options;
using impltest::outcomeOf;
namespace R = RequestOptions;
// Short name for the class whose algorithm, hash and cipher constants and KeyPairFlags type the
// expected values are written in.
typedef Pkcs11DeviceBase D;

// The zero-argument overload gives an empty list without calling variant_list_of, so list() works
// in any table row.
FB::VariantList list() { return FB::VariantList(); }
template <typename... A>
FB::VariantList list(A&&... a) {
  // Forwards every argument, so text, numbers, maps and nested lists can be mixed in one list.
  return FB::variant_list_of(std::forward<A>(a)...);
}

// Reads one boolean option the way every request does.
bool boolOption(const FB::variant& value) { return R::digest(options("base64", value)).base64; }

// Each row pairs a value with how a boolean option reads it. Strings are true only for the listed
// spellings, in any letter case and for wide strings too, with no trimming: " yes" is false. "2",
// "no" and "on" are false. Numbers are true when nonzero, but 0.5 reads false while 2.5 and -1
// read true.
TEST(RequestOptionsTest, BooleanForms) {
  struct Row {
    FB::variant value;
    bool expected;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {true, true}, {false, false},
      {"y", true}, {"1", true}, {"yes", true}, {"true", true}, {"t", true},
      {"YES", true}, {"True", true}, {"T", true}, {std::wstring(L"Yes"), true},
      {"2", false}, {"no", false}, {"on", false}, {"", false}, {" yes", false},
      {1, true}, {2, true}, {-1, true}, {0, false}, {0.5, false}, {2.5, true},
  };
  // clang-format on
  for (const Row& row : rows) {
    // Several rows share a type, so the trace adds a narrow string's text to tell failing rows
    // apart.
    SCOPED_TRACE(row.value.typeName() + " " +
                 (row.value.is_of_type<std::string>() ? row.value.getString() : ""));
    EXPECT_EQ(row.expected, boolOption(row.value));
  }
  // Lists, maps, null and the empty variant are not accepted as booleans at all: the read throws,
  // and outcomeOf reports it as "bad cast" rather than false.
  for (const FB::variant& refused : {FB::variant(list()), FB::variant(FB::VariantMap()),
                                     FB::variant(FB::FBNull()), FB::variant()}) {
    EXPECT_EQ("bad cast", outcomeOf([&] { boolOption(refused); })) << refused.typeName();
  }
}

// The key must match case exactly, so "useadminpin" is ignored and the result stays false. A value
// that is not boolean-like throws instead of counting as false.
TEST(RequestOptionsTest, UseAdminPin) {
  EXPECT_FALSE(R::useAdminPin(FB::VariantMap()));
  EXPECT_FALSE(R::useAdminPin(options("useadminpin", true)));
  EXPECT_TRUE(R::useAdminPin(options("useAdminPin", "YES")));
  EXPECT_FALSE(R::useAdminPin(options("useAdminPin", "no")));
  EXPECT_EQ("bad cast",
            outcomeOf([] { R::useAdminPin(options("useAdminPin", FB::VariantMap())); }));
}

// The argument may be absent, null, an empty map or a map with "mode". Mode 2, "2" and 2.9 ask for
// device events; 0, 1, true and "1" give the list; other numbers are refused with code 2;
// negative, non-numeric and null modes throw bad cast, and so does an argument that is not a map.
TEST(RequestOptionsTest, EnumerateDevicesMode) {
  struct Row {
    boost::optional<FB::variant> options;
    std::string expected;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {boost::none, "list"},
      {FB::variant(FB::FBNull()), "list"},
      {FB::variant(FB::VariantMap()), "list"},
      {FB::variant(options("other", 7)), "list"},
      {FB::variant(options("mode", 0)), "list"},
      {FB::variant(options("mode", 1)), "list"},
      {FB::variant(options("mode", true)), "list"},
      {FB::variant(options("mode", "1")), "list"},
      {FB::variant(options("mode", 2)), "events"},
      {FB::variant(options("mode", "2")), "events"},
      {FB::variant(options("mode", 2.9)), "events"},
      {FB::variant(options("mode", 3)), "2"},
      // The full value counts, not its low 32 bits.
      {FB::variant(options("mode", std::uint64_t(0x100000002))), "2"},
      {FB::variant(options("mode", -1)), "bad cast"},
      {FB::variant(options("mode", "x")), "bad cast"},
      {FB::variant(options("mode", FB::FBNull())), "bad cast"},
      // Not a map, although no mode would be read from it.
      {FB::variant(2), "bad cast"},
      {FB::variant("mode"), "bad cast"},
  };
  // clang-format on
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows are traced by index because optional variants have no short printable form.
    SCOPED_TRACE(i);
    std::string got;
    // got is set only when the call returns, so it is read only when outcome is "ok".
    const std::string outcome =
        outcomeOf([&] { got = R::wantsDeviceEvents(rows[i].options) ? "events" : "list"; });
    // One expected string covers both cases: the chosen mode on success, or the refusal text when
    // the call threw.
    EXPECT_EQ(rows[i].expected, outcome == "ok" ? got : outcome);
  }
}

// Only the exact keys adminPin, newUserPin and label are read; "Label" and "pin" are ignored. A
// number is taken as its text (12345678 becomes "12345678"), and label is optional, so an empty
// given label stays distinct from no label.
TEST(RequestOptionsTest, FormatTokenTakesOnlyItsThreeNamesAsText) {
  const KestrionCore::FormatOptions none = R::formatOptions(FB::VariantMap());
  // Concatenating both PINs checks in one step that neither was set.
  EXPECT_EQ("", none.adminPin + none.newUserPin);
  EXPECT_FALSE(none.label) << "without a label the token keeps its own";
  const FB::VariantMap given = {
      {"adminPin", 12345678}, {"label", ""}, {"Label", "x"}, {"pin", "1"}, {"newUserPin", "u"}};
  const KestrionCore::FormatOptions read = R::formatOptions(given);
  EXPECT_EQ("12345678", read.adminPin);
  EXPECT_EQ("u", read.newUserPin);
  EXPECT_EQ(boost::optional<std::string>(""), read.label);
  // A list is not text, so the label read throws.
  EXPECT_EQ("bad cast", outcomeOf([] { R::formatOptions(options("label", list("a"))); }));
}

// A key pair's flags as {journal, needPin, needConfirm}.
std::vector<bool> flagsOf(const D::KeyPairFlags& flags) {
  // Fixes the order the expected vectors below use.
  return {flags.journal, flags.needPin, flags.needConfirm};
}

// With no options the pair is GOST R 34.10-2001 with size 512 and parameter set "A"; code 8
// selects RSA with size 2048 and no parameter set; code "4", given as text, gives size 1024 and
// still set "A".
TEST(RequestOptionsTest, KeyPairDefaultsFollowTheAlgorithm) {
  const R::KeyPair gost = R::keyPair(boost::none, FB::VariantMap());
  EXPECT_EQ(D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, gost.algorithm);
  EXPECT_EQ(512, gost.signatureSize);
  EXPECT_EQ(boost::optional<std::string>("A"), gost.paramSet);
  EXPECT_EQ((std::vector<bool>{false, false, false}), flagsOf(gost.flags));
  EXPECT_TRUE(gost.keyId.empty());

  // The algorithm arrives as a number, and the RSA default size follows from it.
  const R::KeyPair rsa = R::keyPair(boost::none, options("publicKeyAlgorithm", 8));
  EXPECT_EQ(D::PUBLIC_KEY_ALGORITHM_RSA, rsa.algorithm);
  EXPECT_EQ(2048, rsa.signatureSize);
  EXPECT_FALSE(rsa.paramSet);

  const R::KeyPair big = R::keyPair(boost::none, options("publicKeyAlgorithm", "4"));
  EXPECT_EQ(1024, big.signatureSize);
  EXPECT_EQ(boost::optional<std::string>("A"), big.paramSet);

  // An explicit size is passed unchecked; the default comes from the final algorithm.
  EXPECT_EQ(
      -5, R::keyPair(boost::none, FB::VariantMap{{"signatureSize", -5}, {"publicKeyAlgorithm", 8}})
              .signatureSize);
}

// An explicit parameter-set argument is used over the "paramset" option ("B" beats "C"); without
// the argument the option is used.
TEST(RequestOptionsTest, KeyPairParameterSetArgumentWinsOverOption) {
  EXPECT_EQ(boost::optional<std::string>("B"),
            R::keyPair(std::string("B"), options("paramset", "C")).paramSet);
  EXPECT_EQ(boost::optional<std::string>("C"),
            R::keyPair(boost::none, options("paramset", "C")).paramSet);
  // Given for RSA, the argument is still passed on.
  EXPECT_EQ(boost::optional<std::string>("B"),
            R::keyPair(std::string("B"), options("publicKeyAlgorithm", 8)).paramSet);
  // The option alone is dropped when the algorithm is RSA, unlike the argument above.
  EXPECT_FALSE(R::keyPair(boost::none, FB::VariantMap{{"publicKeyAlgorithm", 8}, {"paramset", "C"}})
                   .paramSet);
}

// keyType 1 sets the journal flag, "yes" sets needPin and 0 clears needConfirm. The id is hex with
// colon separators in either letter case, so "0A:1b" gives the bytes 0x0a, 0x1b.
TEST(RequestOptionsTest, KeyPairFlagsAndId) {
  const R::KeyPair request = R::keyPair(
      boost::none,
      FB::VariantMap{{"keyType", 1}, {"needPin", "yes"}, {"needConfirm", 0}, {"id", "0A:1b"}});
  EXPECT_EQ((std::vector<bool>{true, true, false}), flagsOf(request.flags));
  EXPECT_EQ((std::vector<unsigned char>{0x0a, 0x1b}), request.keyId);
  // keyType 0 leaves every flag clear.
  EXPECT_EQ((std::vector<bool>{false, false, false}),
            flagsOf(R::keyPair(boost::none, options("keyType", 0)).flags));
  EXPECT_EQ((std::vector<bool>{false, false, true}),
            flagsOf(R::keyPair(boost::none, options("needConfirm", true)).flags));
}

// Algorithm codes outside the accepted set (256, 3, 0) and keyType 2 are refused with code 2.
// Values that cannot be converted at all throw bad cast: -1 as an algorithm, 4294967296 as a size,
// a list as an id, and null for needPin. An id that is not hex gives code 2 with the decoder's
// message.
TEST(RequestOptionsTest, KeyPairRefusals) {
  struct Row {
    FB::VariantMap options;
    std::string expected;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {options("publicKeyAlgorithm", 256), "2"},
      {options("publicKeyAlgorithm", 3), "2"},
      {options("publicKeyAlgorithm", 0), "2"},
      {options("publicKeyAlgorithm", -1), "bad cast"},
      {options("keyType", 2), "2"},
      {options("keyType", "x"), "bad cast"},
      {options("signatureSize", 4294967296.0), "bad cast"},
      {options("id", "a:b"), "2: Cant decode hex string"},
      {options("id", list()), "bad cast"},
      {options("needPin", FB::FBNull()), "bad cast"},
      // Entries are visited in key order: "keyType" before "publicKeyAlgorithm".
      {FB::VariantMap{{"publicKeyAlgorithm", "x"}, {"keyType", 5}}, "2"},
      {FB::VariantMap{{"publicKeyAlgorithm", 9}, {"keyType", "x"}}, "bad cast"},
  };
  // clang-format on
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows hold maps, which print poorly, so a failure names the row index instead.
    EXPECT_EQ(rows[i].expected, outcomeOf([&] { R::keyPair(boost::none, rows[i].options); }))
        << "row " << i;
  }
}

// A subject that the request builder accepts.
FB::VariantList goodSubject() {
  // A single entry that has both an rdn and a value, so it passes the subject filter tested below.
  return list(FB::VariantMap{{"rdn", "commonName"}, {"value", "Ivan"}});
}

// When the third argument is a boolean, the hash is always GOST R 34.11-94. true adds the built-in
// sign tool and false adds none.
TEST(RequestOptionsTest, Pkcs10BooleanOptions) {
  const R::Pkcs10 withTool = R::pkcs10(goodSubject(), FB::VariantMap(), true);
  EXPECT_EQ(D::HASH_TYPE_GOST3411_94, withTool.hash);
  ASSERT_TRUE(withTool.signTool);
  EXPECT_EQ(SubjectSignTool(false, "СКЗИ \"ВЕЛМОРА СОРНА\""), *withTool.signTool);

  const R::Pkcs10 without = R::pkcs10(goodSubject(), FB::VariantMap(), false);
  EXPECT_EQ(D::HASH_TYPE_GOST3411_94, without.hash);
  EXPECT_FALSE(without.signTool);
  // The boolean form reads nothing else, whatever the map would hold.
  EXPECT_TRUE(without.customExtensions.empty());
}

// hashAlgorithm "2" selects GOST R 34.11-2012 with 256 bits. Each custom extension's value is
// base64-decoded, and its criticality is read as a boolean ("t" is true, 0 is false). A repeated
// OID does not replace the entry already stored.
TEST(RequestOptionsTest, Pkcs10OptionMap) {
  const FB::VariantMap opts = {
      {"hashAlgorithm", "2"},
      {"subjectSignTool", "tool"},
      {"customExtensions",
       list(FB::VariantMap{{"oid", "1.2.3"}, {"value", "BAUBAgMEBQ=="}, {"criticality", "t"}},
            FB::VariantMap{{"oid", "1.2.3"}, {"value", "AAA="}, {"criticality", false}},
            FB::VariantMap{{"oid", "1.2.4"}, {"value", "AAA="}, {"criticality", 0}})}};
  const R::Pkcs10 request = R::pkcs10(goodSubject(), FB::VariantMap(), opts);
  EXPECT_EQ(D::HASH_TYPE_GOST3411_12_256, request.hash);
  EXPECT_EQ(SubjectSignTool(false, "tool"), *request.signTool);
  // Two entries, not three, because the second "1.2.3" was discarded.
  ASSERT_EQ(2u, request.customExtensions.size());
  // The first extension given for an OID stays.
  EXPECT_EQ(std::make_pair(true, std::vector<unsigned char>{4, 5, 1, 2, 3, 4, 5}),
            request.customExtensions.at("1.2.3"));
  EXPECT_EQ(std::make_pair(false, std::vector<unsigned char>{0, 0}),
            request.customExtensions.at("1.2.4"));
  // A map without "subjectSignTool" has none, not the built-in one.
  EXPECT_FALSE(R::pkcs10(goodSubject(), FB::VariantMap(), options("hashAlgorithm", 1)).signTool);
}

// An empty keyUsage list and a null certificatePolicies add nothing. extKeyUsage items are taken
// as text, so 5 becomes "5", and the entry is not critical. Subject entries missing rdn or value
// are dropped, and unknown keys such as "x" are ignored.
TEST(RequestOptionsTest, Pkcs10ExtensionsAndSubject) {
  const FB::VariantMap extensions = {{"keyUsage", list()},
                                     {"extKeyUsage", list("1.3.6.1.5.5.7.3.2", 5)},
                                     {"certificatePolicies", FB::FBNull()},
                                     {"basicConstraints", list("CA:TRUE")}};
  const FB::VariantList subject =
      list(FB::VariantMap{{"rdn", "commonName"}, {"value", "A"}},
           FB::VariantMap{{"rdn", "surname"}}, FB::VariantMap{{"value", "lost"}},
           FB::VariantMap{{"rdn", "countryName"}, {"value", "RU"}, {"x", 1}});
  const R::Pkcs10 request = R::pkcs10(subject, extensions, true);
  StandardExtensions expectedExtensions;
  expectedExtensions.extKeyUsage = {false, {"1.3.6.1.5.5.7.3.2", "5"}};
  EXPECT_EQ(expectedExtensions, request.extensions);
  // The kept entries stay in their given order.
  const DnList expectedSubject = {{"commonName", "A"}, {"countryName", "RU"}};
  EXPECT_EQ(expectedSubject, request.subject);
  // Every entry dropped: the facade refuses the empty subject.
  EXPECT_TRUE(R::pkcs10(list(FB::VariantMap{{"rdn", "commonName"}}), FB::VariantMap(), true)
                  .subject.empty());
}

// A missing, null or empty options argument, or a map without hashAlgorithm, gives the same code 2
// message. Hash code 3 is refused, "sha1" throws bad cast, and options that are neither a map nor
// a boolean throw. An extension without criticality gives the argument error, and bad base64 gives
// code 32.
TEST(RequestOptionsTest, Pkcs10Refusals) {
  const FB::VariantMap noCriticality = {
      {"hashAlgorithm", 1},
      {"customExtensions", list(FB::VariantMap{{"oid", "1.2.3"}, {"value", "AAA="}})}};
  const FB::VariantMap notBase64 = {
      {"hashAlgorithm", 1},
      {"customExtensions",
       list(FB::VariantMap{{"oid", "1.2.3"}, {"value", "!!!!"}, {"criticality", true}})}};
  struct Row {
    FB::VariantList subject;
    FB::VariantMap extensions;
    FB::variant options;
    std::string expected;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {goodSubject(), {}, FB::VariantMap(), "2: No hashAlgorithm in options"},
      {goodSubject(), {}, FB::FBNull(), "2: No hashAlgorithm in options"},
      {goodSubject(), {}, FB::variant(), "2: No hashAlgorithm in options"},
      {goodSubject(), {}, options("subjectSignTool", "x"), "2: No hashAlgorithm in options"},
      {goodSubject(), {}, options("hashAlgorithm", 3), "2: Wrong hash algorithm"},
      {goodSubject(), {}, options("hashAlgorithm", "sha1"), "bad cast"},
      {goodSubject(), {}, "text", "bad cast"},
      {goodSubject(), {}, 1, "bad cast"},
      {goodSubject(), {}, noCriticality, "2: Bad custom extension arguments"},
      {goodSubject(), {}, notBase64, "32"},
      {goodSubject(), options("keyUsage", "digitalSignature"), true, "bad cast"},
      {list("subject"), {}, true, "bad cast"},
      // Extensions are read before the options, the options before the subject.
      {list("subject"), options("keyUsage", 1), FB::VariantMap(), "bad cast"},
      {list("subject"), options("keyUsage", list()), FB::VariantMap(), "2: No hashAlgorithm in options"},
  };
  // clang-format on
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The same call shape serves every row, so only the table decides which input is bad.
    EXPECT_EQ(rows[i].expected,
              outcomeOf([&] { R::pkcs10(rows[i].subject, rows[i].extensions, rows[i].options); }))
        << "row " << i;
  }
}

// The flags of a sign request as {detached, addUserCertificate, addSignTime,
// useHardwareHash, addSystemInfo}, in the page's terms.
std::vector<bool> pageFlags(const KestrionCore::SignOptions& o) {
  // omitUserCertificate is negated so the vector uses the page's positive name,
  // addUserCertificate.
  return {o.detached, !o.omitUserCertificate, o.addSignTime, o.useHardwareHash, o.addSystemInfo};
}

// Without options a signature adds the user certificate and nothing else, with no CMS text and no
// hash override. In the given map "yes" and 1 read true, 0 and "no" read false, rsaHashAlgorithm
// 32 selects SHA-256, and the unknown key is ignored.
TEST(RequestOptionsTest, SignFlagsAndDefaults) {
  const R::Sign empty = R::sign(FB::VariantMap());
  EXPECT_EQ((std::vector<bool>{false, true, false, false, false}), pageFlags(empty.options))
      << "a signature carries the signer's certificate unless the page says otherwise";
  EXPECT_TRUE(empty.cms.empty());
  EXPECT_FALSE(empty.hash);

  const R::Sign given = R::sign(FB::VariantMap{{"detached", "yes"},
                                               {"addUserCertificate", 0},
                                               {"addSignTime", true},
                                               {"useHardwareHash", "no"},
                                               {"addSystemInfo", 1},
                                               {"CMS", "MIIB"},
                                               {"rsaHashAlgorithm", 32},
                                               {"unknown", list()}});
  EXPECT_EQ((std::vector<bool>{true, false, true, false, true}), pageFlags(given.options));
  EXPECT_EQ("MIIB", given.cms);
  EXPECT_EQ(boost::optional<D::HashAlgorithm>(D::HASH_TYPE_SHA256), given.hash);

  // A hash code that is not accepted is refused with code 2, not ignored.
  EXPECT_EQ("2: Wrong hash algorithm", outcomeOf([] { R::sign(options("rsaHashAlgorithm", 3)); }));
  EXPECT_EQ("bad cast", outcomeOf([] { R::sign(options("CMS", list())); }));
}

// verifyCertificate false turns into skipCertificateVerify true. A null CA gives no CA
// certificates, and the certificates and CRL lists are taken item by item as text.
TEST(RequestOptionsTest, VerifyOptions) {
  const R::Verify none = R::verify(FB::VariantMap());
  EXPECT_FALSE(none.options.skipCertificateVerify) << "the signer's chain is checked by default";
  EXPECT_FALSE(none.options.base64 || none.options.useHardwareHash);
  EXPECT_TRUE(none.data.empty());

  const R::Verify given = R::verify(FB::VariantMap{{"verifyCertificate", false},
                                                   {"data", "abc"},
                                                   {"CA", FB::FBNull()},
                                                   {"certificates", list("c1", "c2")},
                                                   {"CRL", list("r1")}});
  EXPECT_TRUE(given.options.skipCertificateVerify);
  EXPECT_FALSE(given.options.base64 || given.options.useHardwareHash);
  // Both flags are read from their own keys, with the same boolean forms as everywhere else (1 and
  // "true").
  const R::Verify both = R::verify(FB::VariantMap{{"base64", 1}, {"useHardwareHash", "true"}});
  EXPECT_TRUE(both.options.base64 && both.options.useHardwareHash);
  EXPECT_EQ("abc", given.data);
  EXPECT_TRUE(given.caCertificates.empty());
  EXPECT_EQ((std::vector<std::string>{"c1", "c2"}), given.certificates);
  EXPECT_EQ((std::vector<std::string>{"r1"}), given.crls);

  // CA must be a list; a single PEM string throws rather than being wrapped, and a nested list
  // inside CRL throws too.
  EXPECT_EQ("bad cast", outcomeOf([] { R::verify(options("CA", "-----BEGIN CERTIFICATE-----")); }));
  EXPECT_EQ("bad cast", outcomeOf([] { R::verify(options("CRL", list(list()))); }));
}

// A single recipient string, narrow or wide, is read as a one-item list and a null reads as no
// recipients. cipherAlgorithm 16 selects AES-256, and code 64 is refused with code 2.
TEST(RequestOptionsTest, EncryptRecipientsAndCipher) {
  EXPECT_EQ(R::encrypt("PEM", FB::VariantMap()).recipients,
            R::encrypt(list("PEM"), FB::VariantMap()).recipients);
  EXPECT_EQ((std::vector<std::string>{"PEM"}),
            R::encrypt(std::wstring(L"PEM"), FB::VariantMap()).recipients);
  EXPECT_TRUE(R::encrypt(FB::FBNull(), FB::VariantMap()).recipients.empty());

  const R::Encrypt given =
      R::encrypt(list("a"), FB::VariantMap{{"base64", "t"}, {"cipherAlgorithm", 16}});
  EXPECT_TRUE(given.options.base64);
  EXPECT_EQ(boost::optional<D::CipherAlgorithm>(D::CIPHER_ALGORITHM_AES256), given.cipher);
  EXPECT_FALSE(R::encrypt(list("a"), FB::VariantMap()).options.base64);
  EXPECT_FALSE(R::encrypt(list("a"), FB::VariantMap()).cipher);

  EXPECT_EQ("2: Wrong cipher algorithm",
            outcomeOf([] { R::encrypt(list("a"), options("cipherAlgorithm", 64)); }));
  // A number is neither a string nor a list, so reading the recipients throws.
  EXPECT_EQ("bad cast", outcomeOf([] { R::encrypt(5, FB::VariantMap()); }));
  // Options are read before the recipients.
  EXPECT_EQ("2: Wrong cipher algorithm",
            outcomeOf([] { R::encrypt(5, options("cipherAlgorithm", 64)); }));
}

// Digest and raw sign default every flag to false. hashAlgorithm 4 selects GOST R 34.11-2012 with
// 512 bits and 128 is refused.
TEST(RequestOptionsTest, DigestRawSignAndDerive) {
  const KestrionCore::DigestOptions digest = R::digest(FB::VariantMap());
  EXPECT_FALSE(digest.base64 || digest.useHardwareHash);
  EXPECT_TRUE(R::digest(options("useHardwareHash", 1)).useHardwareHash);
  const R::RawSign none = R::rawSign(FB::VariantMap());
  EXPECT_FALSE(none.options.computeHash || none.options.useHardwareHash);

  const R::RawSign raw = R::rawSign(FB::VariantMap{{"computeHash", "TRUE"}, {"hashAlgorithm", 4}});
  EXPECT_TRUE(raw.options.computeHash);
  EXPECT_FALSE(raw.options.useHardwareHash);
  EXPECT_TRUE(R::rawSign(options("useHardwareHash", true)).options.useHardwareHash);
  EXPECT_EQ(boost::optional<D::HashAlgorithm>(D::HASH_TYPE_GOST3411_12_512), raw.hash);
  EXPECT_EQ("2: Wrong hash algorithm",
            outcomeOf([] { R::rawSign(options("hashAlgorithm", 128)); }));

  // Without "ukm" the fixed eight-byte default is returned. A given value comes back unchanged, so
  // "zz" is not checked as hex here.
  EXPECT_EQ("00:00:00:00:00:00:00:01", R::deriveUkm(FB::VariantMap()));
  EXPECT_EQ("zz", R::deriveUkm(options("ukm", "zz")));
}

// The texts of the source's string literals that are names (a letter, then
// letters or digits), leaving out #include lines and comments.
std::set<std::string> namesIn(const std::string& path) {
  // The whole file is read into memory. A path that cannot be opened gives empty text and an empty
  // set, which the size check at the call site catches.
  std::ifstream in(path);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string source = read.str();
  std::set<std::string> names;
  for (std::size_t at = 0; at < source.size(); ++at) {
    // A line comment or #include runs to the end of its line; every literal on it, including an
    // included header's name, is skipped.
    if (source.compare(at, 2, "//") == 0 || source.compare(at, 8, "#include") == 0) {
      // The loop's increment then steps past the newline. A last line with no newline ends the
      // scan.
      at = source.find('\n', at);
      if (at == std::string::npos) break;
      continue;
    }
    // Only a double quote starts a literal; character literals are not collected.
    if (source[at] != '"') continue;
    std::string literal;
    // Collects up to the closing quote. After a backslash the next character is taken as it is, so
    // an escaped quote does not end the literal.
    for (++at; at < source.size() && source[at] != '"'; ++at) {
      if (source[at] == '\\') ++at;
      if (at < source.size()) literal += source[at];
    }
    // At least two characters, starting with a letter, all letters or digits. So "paramset"
    // counts, while one-letter literals like "A" and texts like "1.2.3" or "Wrong hash algorithm"
    // do not.
    bool name = literal.size() > 1 && std::isalpha(static_cast<unsigned char>(literal[0]));
    for (const char c : literal) name = name && std::isalnum(static_cast<unsigned char>(c));
    if (name) names.insert(literal);
  }
  return names;
}

// The fuzz targets draw page maps' keys from their own list of option names:
// a name the request layer reads and the list lacks is never fuzzed, and one
// it lists that nothing reads is wasted.
TEST(RequestOptionsTest, FuzzTargetsListEveryOptionNameItReads) {
  // The build supplies the source path as a macro. More than 20 names guards against a wrong path,
  // since an empty set would let both loops below pass with nothing checked.
  const std::set<std::string> read = namesIn(KESTRION_REQUEST_OPTIONS_SOURCE);
  ASSERT_GT(read.size(), 20u) << KESTRION_REQUEST_OPTIONS_SOURCE;
  // A set drops duplicates, so a size smaller than the array means some name is listed twice.
  const std::set<std::string> listed(std::begin(fuzz::kOptionNames), std::end(fuzz::kOptionNames));
  EXPECT_EQ(listed.size(), std::size(fuzz::kOptionNames)) << "a name listed twice";
  // Each name the source uses must be listed, and each listed name must appear in the source, so
  // both directions of drift fail.
  for (const std::string& name : read) EXPECT_EQ(listed.count(name), 1u) << name << ": not listed";
  for (const std::string& name : listed) EXPECT_EQ(read.count(name), 1u) << name << ": never read";
}

}  // namespace
