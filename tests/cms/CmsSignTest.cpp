// CMS signing through the facade: options, hash form, co-signing, framing and
// the systemInfo attribute; every message is checked by the openssl command.
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "CmsTestSupport.h"
#include "core/Certificate.h"
#include "pki/SystemInfo.h"
#include "testsupport/HexField.h"

namespace cmstest {
namespace {

// Line ends, a zero byte and a high byte must all survive byte for byte.
const char kDataBytes[] = "Data to be signed\r\n\x00\xff end";
// Taking sizeof minus one drops only the literal's terminating zero; the embedded zero byte stays,
// because the string is built from an explicit length rather than read up to the first zero.
const std::string kFullData(kDataBytes, sizeof kDataBytes - 1);

// Returns the NID of each signed attribute in the order the signer info stores it. Callers that
// compare sets sort the result first, so only membership matters to them.
std::vector<int> signedAttributeNids(CMS_SignerInfo* signer) {
  std::vector<int> nids;
  for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i) {
    nids.push_back(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(signer, i))));
  }
  return nids;
}

// The index is not range-checked here. The tests call this with 0 after asserting one signer, or
// inside a loop bounded by signerCount.
CMS_SignerInfo* signerInfo(CMS_ContentInfo* cms, int index) {
  return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), index);
}

int signerCount(CMS_ContentInfo* cms) { return sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms)); }

// CMS_get1_certs hands back a new stack holding its own references, or null when the message
// carries no certificates. Null counts as 0, and pop_free drops the references either way.
int certificateCount(CMS_ContentInfo* cms) {
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  const int count = certs == nullptr ? 0 : sk_X509_num(certs);
  sk_X509_pop_free(certs, X509_free);
  return count;
}

// A detached message has no eContent, so this returns a visible marker instead of dereferencing
// null. A failed comparison then prints something readable.
std::string embeddedContent(CMS_ContentInfo* cms) {
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content == nullptr || *content == nullptr) return "<none>";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                     static_cast<std::size_t>(ASN1_STRING_length(*content)));
}

// The DER of the attribute's single value.
Bytes attributeValue(CMS_SignerInfo* signer, int nid) {
  // A start position of -1 searches from the first attribute. A missing attribute yields empty
  // bytes, which the callers' size assertions catch.
  const int index = CMS_signed_get_attr_by_NID(signer, nid, -1);
  if (index < 0) return {};
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signer, index), 0);
  unsigned char* der = nullptr;
  // The DER includes the value's own tag and length. The hash test skips exactly those two header
  // bytes before comparing the digest.
  const int length = i2d_ASN1_TYPE(value, &der);
  // A failed encoding returns a negative length; clamping it to zero turns the failure into an
  // empty value.
  Bytes bytes(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

class CmsSign : public CmsTest {};

// Expected outcome for one option set: whether content is detached, how many certificates travel
// in the message, and which signed attributes appear.
struct OptionCase {
  const char* name;
  KestrionCore::SignOptions options;
  bool detached;
  int certificates;
  std::vector<int> attributes;  // signed attributes, in order
};

// Each option combination is signed with the same GOST key and data. The parsed message is checked
// for content type, detachment, embedded content, certificate count and attribute NIDs, then
// verified by the openssl command.
TEST_F(CmsSign, OptionMatrixShapesTheMessage) {
  // The systemInfo OID has to be registered with OpenSSL by the time the test runs; NID_undef
  // would mean its name is unknown.
  const int systemInfo = OBJ_txt2nid("systemInfo");
  ASSERT_NE(systemInfo, NID_undef);
  // Asking for a signing time brings the standard trio of content type, signing time and message
  // digest. Without it the signer info carries no signed attributes at all, as the cases with
  // empty lists show.
  const std::vector<int> timed = {NID_pkcs9_contentType, NID_pkcs9_signingTime,
                                  NID_pkcs9_messageDigest};
  const std::vector<OptionCase> cases = {
      {"defaults", {}, false, 1, {}},
      {"detached", on(&SignOptions::detached), true, 1, {}},
      {"no certificate", on(&SignOptions::omitUserCertificate), false, 0, {}},
      {"sign time", on(&SignOptions::addSignTime), false, 1, timed},
      {"system info",
       on(&SignOptions::addSignTime, &SignOptions::addSystemInfo, &SignOptions::detached),
       true,
       1,
       {NID_pkcs9_contentType, systemInfo, NID_pkcs9_signingTime, NID_pkcs9_messageDigest}},
      {"hardware hash", on(&SignOptions::useHardwareHash, &SignOptions::addSignTime), false, 1,
       timed},
  };
  const Signer& who = signer(KeyKind::Gost2012_256);
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = sign(who, kFullData, c.options);
    const CmsPtr cms = parse(text);
    ASSERT_TRUE(cms);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms.get())), NID_pkcs7_data);
    // CMS_is_detached returns 1 or 0, so the bool is mapped onto those two values before
    // comparing.
    EXPECT_EQ(CMS_is_detached(cms.get()), c.detached ? 1 : 0);
    if (!c.detached) {
      EXPECT_EQ(embeddedContent(cms.get()), kFullData);
    }
    EXPECT_EQ(certificateCount(cms.get()), c.certificates);
    ASSERT_EQ(signerCount(cms.get()), 1);
    std::vector<int> nids = signedAttributeNids(signerInfo(cms.get(), 0));
    std::vector<int> expected = c.attributes;
    // Sorting both sides makes the check ignore attribute order and compare only which attributes
    // are present.
    std::sort(nids.begin(), nids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(nids, expected);  // never S/MIME capabilities
    // A detached message can be verified only when the signed data is handed to the openssl
    // command beside it.
    const std::optional<std::string> content =
        c.detached ? std::optional<std::string>(kFullData) : std::nullopt;
    // With omitUserCertificate the message holds no certificate, so the signer's own PEM is passed
    // as an extra certificate for the chain lookup.
    EXPECT_TRUE(opensslVerifies(
        text, content, {ca().pem},
        c.certificates == 0 ? std::vector<std::string>{who.pem} : std::vector<std::string>{}));
  }
}

// Each case breaks the earliest check it is meant to reach, which pins down the order in which
// options are refused. The GOST-with-hash case also lacks addSignTime yet gets the hash message,
// so the hash check runs before the system-info check. The unknown-certificate case proves the key
// lookup runs before either.
TEST_F(CmsSign, RefusedOptionsInTheirOrder) {
  const Signer& gost = signer(KeyKind::Gost2012_256);
  const Signer& rsa = signer(KeyKind::Rsa);
  // An engaged optional hash for the RSA-style calls. Passing it with a GOST key is itself one of
  // the refused combinations.
  const auto sha256 = boost::make_optional(Pkcs11DeviceBase::HASH_TYPE_SHA256);
  struct Case {
    const char* name;
    std::function<void()> call;
    unsigned code;
    std::string comment;
  };
  const std::vector<Case> cases = {
      {"system info without sign time", [&] { sign(gost, "x", on(&SignOptions::addSystemInfo)); },
       QX_PC_BAD_PARAMS, "addSystemInfo == true requires addSignTime == true"},
      {"GOST key with a hash",
       [&] {
         sign(gost, "x", on(&SignOptions::addSystemInfo), "", KestrionCore::DATA_FORMAT_PLAIN, {},
              sha256);
       },
       QX_PC_BAD_PARAMS, "Do not specify hash algorithm when using GOST keys"},
      {"RSA key without a hash", [&] { sign(rsa, "x", on(&SignOptions::useHardwareHash)); },
       QX_PC_BAD_PARAMS, "RSA key requires hash algorithm"},
      {"RSA key with hardware hashing",
       [&] {
         sign(rsa, "x", on(&SignOptions::useHardwareHash), "", KestrionCore::DATA_FORMAT_PLAIN, {},
              sha256);
       },
       QX_PC_BAD_PARAMS, "Hardware hash is not supported for RSA keys"},
      {"RSA key with a GOST hash",
       [&] {
         sign(rsa, "x", {}, "", KestrionCore::DATA_FORMAT_PLAIN, {},
              boost::make_optional(Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256));
       },
       QX_PC_BAD_PARAMS, "Wrong hash algorithm"},
      {"hash not detached",
       [&] { sign(gost, digestHex("x", "md_gost12_256"), {}, "", KestrionCore::DATA_FORMAT_HASH); },
       QX_PC_BAD_PARAMS, "Signature must be detached if hash is provided"},
      {"format 3 after the option checks",
       [&] { sign(gost, "x", on(&SignOptions::useHardwareHash), "", KestrionCore::DataFormat(3)); },
       QX_PC_BAD_PARAMS, ""},
      {"not base64", [&] { sign(gost, "***", {}, "", KestrionCore::DATA_FORMAT_BASE64); },
       QX_PC_BASE64_DECODE_FAILED, ""},
      {"bad hex",
       [&] { sign(gost, "0a:1", on(&SignOptions::detached), "", KestrionCore::DATA_FORMAT_HASH); },
       QX_PC_BAD_PARAMS, "Cant decode hex string"},
      {"extra certificate that is no certificate",
       [&] { sign(gost, "x", {}, "", KestrionCore::DATA_FORMAT_PLAIN, {"not a certificate"}); }, 0,
       ""},
      {"unknown certificate before the option checks",
       [&] {
         // The handle names no certificate on the device. The options would also be refused, yet
         // the lookup error comes first.
         m_core->sign(kDevice, "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33", {},
                      "x", "", boost::none, KestrionCore::DATA_FORMAT_PLAIN,
                      on(&SignOptions::addSystemInfo));
       },
       QX_PC_CERTIFICATE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned code = errorOf(c.call);
    // A code of 0 in a case means only that some error must be raised. The malformed extra
    // certificate is not tied to one code or comment.
    if (c.code != 0) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(commentOf(c.call), c.comment);
    } else {
      EXPECT_NE(code, 0u);
    }
  }
  // The hardware-hash switch is set before the format is refused, and stays.
  crypto().useHardwareHash(false);
  EXPECT_EQ(errorOf([&] {
              sign(gost, "x", on(&SignOptions::useHardwareHash), "", KestrionCore::DataFormat(3));
            }),
            QX_PC_BAD_PARAMS);
  EXPECT_TRUE(hardwareHashOn());
}

// Device 77 does not exist. Every call in the list has an empty handle, data or salt, and must
// fail with BAD_PARAMS and an empty comment before any device is looked up. The final call has
// valid arguments, so it reaches the device lookup and gets DEVICE_NOT_FOUND instead.
TEST_F(CmsSign, ChecksBeforeTheLockNeedNoDevice) {
  const unsigned long unknown = 77;
  const std::string handle = signer(KeyKind::Gost2012_256).handle;
  const std::vector<std::function<void()>> calls = {
      [&] {
        m_core->sign(unknown, "", {}, "x", "", boost::none, KestrionCore::DATA_FORMAT_PLAIN, {});
      },
      [&] {
        // An empty plain-text payload is refused by the parameter checks, with no existing message
        // given.
        m_core->sign(unknown, handle, {}, "", "", boost::none, KestrionCore::DATA_FORMAT_PLAIN, {});
      },
      [&] {
        // Empty data in hash form is refused even though a message string and the detached option
        // are supplied.
        m_core->sign(unknown, handle, {}, "", "MAo=", boost::none, KestrionCore::DATA_FORMAT_HASH,
                     on(&SignOptions::detached));
      },
      [&] { m_core->authenticate(unknown, handle, ""); },
      [&] { m_core->authenticate(unknown, "", "salt"); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errorOf(calls[i]), QX_PC_BAD_PARAMS);
    EXPECT_EQ(commentOf(calls[i]), "");
  }
  EXPECT_EQ(errorOf([&] {
              m_core->sign(unknown, handle, {}, "x", "", boost::none,
                           KestrionCore::DATA_FORMAT_PLAIN, {});
            }),
            QX_PC_DEVICE_NOT_FOUND);
}

TEST_F(CmsSign, NeedsALogin) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  // Logging out leaves the device known, so the failure can only come from the login state.
  m_core->logout(kDevice);
  EXPECT_EQ(errorOf([&] { sign(who, "x"); }), QX_PC_USER_NOT_LOGGED_IN);
}

// Every key kind signs with its own digest: GOST keys take the digest that belongs to them, and
// RSA keys take the hash they are given. Each is tried with and without a signing time, and
// checked both by the openssl command and by the facade's own verify.
TEST_F(CmsSign, EveryKeyKindSignsVerifiably) {
  const struct {
    KeyKind kind;
    boost::optional<Pkcs11DeviceBase::HashAlgorithm> hash;
    int digest;
  } cases[] = {
      {KeyKind::Gost2001, boost::none, NID_id_GostR3411_94},
      {KeyKind::Gost2012_256, boost::none, NID_id_GostR3411_2012_256},
      {KeyKind::Gost2012_512, boost::none, NID_id_GostR3411_2012_512},
      {KeyKind::Rsa, Pkcs11DeviceBase::HASH_TYPE_SHA256, NID_sha256},
      {KeyKind::Rsa, Pkcs11DeviceBase::HASH_TYPE_SHA1, NID_sha1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SCOPED_TRACE(c.digest);
    const Signer& who = signer(c.kind);
    for (bool signTime : {false, true}) {
      SignOptions options;
      options.addSignTime = signTime;
      const std::string text =
          sign(who, kFullData, options, "", KestrionCore::DATA_FORMAT_PLAIN, {}, c.hash);
      const CmsPtr cms = parse(text);
      X509_ALGOR* digest = nullptr;
      // Only the digest algorithm is wanted, so the other out-parameters are passed as null.
      CMS_SignerInfo_get0_algs(signerInfo(cms.get(), 0), nullptr, nullptr, &digest, nullptr);
      const ASN1_OBJECT* oid = nullptr;
      X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
      EXPECT_EQ(OBJ_obj2nid(oid), c.digest);
      EXPECT_TRUE(opensslVerifies(text, std::nullopt, {ca().pem}));
      EXPECT_TRUE(verify(text, "", {}, {ca().pem}));
    }
  }
}

// Base64 input is decoded before signing. A line break inside the text, in LF or CRLF form, does
// not change the decoded content.
TEST_F(CmsSign, Base64DataIsDecodedBeforeSigning) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string text =
      sign(who, "SGVsbG8s\nIHdvcmxk", {}, "", KestrionCore::DATA_FORMAT_BASE64);
  EXPECT_EQ(embeddedContent(parse(text).get()), "Hello, world");
  EXPECT_TRUE(opensslVerifies(text, std::nullopt, {ca().pem}));
  EXPECT_EQ(embeddedContent(parse(sign(who, "SGVsbG8s\r\nIHdvcmxkIQ==\r\n", {}, "",
                                       KestrionCore::DATA_FORMAT_BASE64))
                                .get()),
            "Hello, world!");

  // Signed whole or not at all: a cut tail or text after the padding is no
  // base64, and data that decodes to nothing is no data, also in a
  // co-signature of an attached message.
  const std::string attached = sign(who, "x");
  // A missing final quantum and data after the padding are base64 errors. Input made only of line
  // ends decodes to zero bytes and is refused as bad parameters, also when co-signing an attached
  // message.
  const struct {
    const char* data;
    std::string cms;
    unsigned code;
  } refused[] = {
      {"aGVsbG8gd29ybGQ", "", QX_PC_BASE64_DECODE_FAILED},
      {"aGVsbG8=d29ybGQ=", "", QX_PC_BASE64_DECODE_FAILED},
      {"\n", "", QX_PC_BAD_PARAMS},
      {"\r\n", "", QX_PC_BAD_PARAMS},
      {"\n", attached, QX_PC_BAD_PARAMS},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.data);
    auto call = [&] { sign(who, c.data, {}, c.cms, KestrionCore::DATA_FORMAT_BASE64); };
    EXPECT_EQ(errorOf(call), c.code);
    // Both refusal codes come without an explanatory comment.
    EXPECT_EQ(commentOf(call), "");
  }
}

// The signer's certificate comes first, then the extra certificates in the order they were passed:
// 1 signer plus 2 extras gives 3.
TEST_F(CmsSign, ExtraCertificatesFollowTheSigner) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const Authority other = makeAuthority("Other CA");
  const std::string text =
      sign(who, "x", {}, "", KestrionCore::DATA_FORMAT_PLAIN, {ca().pem, other.pem});
  const CmsPtr cms = parse(text);
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  ASSERT_EQ(sk_X509_num(certs), 3);
  EXPECT_EQ(X509_cmp(sk_X509_value(certs, 0), who.cert.get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(certs, 1), ca().cert.get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(certs, 2), other.cert.get()), 0);
  sk_X509_pop_free(certs, X509_free);
  // The signer's own certificate once more is refused by OpenSSL.
  EXPECT_EQ(errorOf([&] { sign(who, "x", {}, "", KestrionCore::DATA_FORMAT_PLAIN, {who.pem}); }),
            QX_PC_CMS_CERTIFICATE_ALREADY_PRESENT);
}

// In hash form the caller passes a colon-hex digest instead of data, so the message must be
// detached. With a signing time, the messageDigest attribute must hold exactly that digest, and
// the message must verify against the original data.
TEST_F(CmsSign, HashFormSignsTheGivenDigest) {
  const struct {
    KeyKind kind;
    const char* digest;
    boost::optional<Pkcs11DeviceBase::HashAlgorithm> hashAlgorithm;
  } cases[] = {{KeyKind::Gost2001, "md_gost94", boost::none},
               {KeyKind::Gost2012_256, "md_gost12_256", boost::none},
               {KeyKind::Gost2012_512, "md_gost12_512", boost::none},
               // The key context must be told the digest, or the RSA
               // signature lacks its DigestInfo.
               {KeyKind::Rsa, "SHA256", Pkcs11DeviceBase::HASH_TYPE_SHA256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    const Signer& who = signer(c.kind);
    const std::string hash = digestHex(kFullData, c.digest);
    for (bool signTime : {false, true}) {
      SignOptions options = on(&SignOptions::detached);
      options.addSignTime = signTime;
      const std::string text =
          sign(who, hash, options, "", KestrionCore::DATA_FORMAT_HASH, {}, c.hashAlgorithm);
      const CmsPtr cms = parse(text);
      EXPECT_EQ(CMS_is_detached(cms.get()), 1);
      if (signTime) {
        // OCTET STRING header, then the hash bytes themselves.
        const Bytes value = attributeValue(signerInfo(cms.get(), 0), NID_pkcs9_messageDigest);
        ASSERT_GT(value.size(), 2u);
        // A digest of at most 64 bytes has a short-form length, so the OCTET STRING header is
        // exactly two bytes.
        EXPECT_EQ(testsupport::colonHex(value.data() + 2, value.size() - 2), hash);
      }
      EXPECT_TRUE(opensslVerifies(text, kFullData, {ca().pem}));
      EXPECT_TRUE(verify(text, kFullData, {}, {ca().pem}));
    }
  }
  const Signer& who = signer(KeyKind::Gost2001);
  const std::string hash = digestHex(kFullData, "md_gost94");
  EXPECT_EQ(errorOf([&] {
              // Dropping the first three characters removes one byte and its colon, leaving one
              // byte too few. Appending ":00" below adds one byte too many. Both are refused as a
              // length error.
              sign(who, hash.substr(3), on(&SignOptions::detached), "",
                   KestrionCore::DATA_FORMAT_HASH);
            }),
            QX_PC_DATA_LEN_RANGE);
  EXPECT_EQ(errorOf([&] {
              sign(who, hash + ":00", on(&SignOptions::detached), "",
                   KestrionCore::DATA_FORMAT_HASH);
            }),
            QX_PC_DATA_LEN_RANGE);
}

// Co-signing passes empty data plus the existing message text; the content is taken from the
// message. Only the second signature adds a signing time, so the three signer infos carry 0, 0 and
// 3 signed attributes. Two of them share a certificate, which is stored once, giving 2.
TEST_F(CmsSign, CoSigningAnAttachedMessage) {
  const Signer& first = signer(KeyKind::Gost2012_256);
  const Signer& second = signer(KeyKind::Gost2001);
  const std::string once = sign(first, kFullData);
  // The text with its line feeds is taken as it was returned.
  const std::string twice = sign(first, "", on(&SignOptions::addSignTime), once);
  const std::string thrice = sign(second, "", {}, twice);
  const CmsPtr cms = parse(thrice);
  EXPECT_EQ(signerCount(cms.get()), 3);
  EXPECT_EQ(certificateCount(cms.get()), 2);  // the common certificate once
  EXPECT_EQ(embeddedContent(cms.get()), kFullData);
  // The encoding sorts the signer infos: count them by their attributes.
  std::multiset<std::size_t> attributeCounts;
  for (int i = 0; i < signerCount(cms.get()); ++i) {
    attributeCounts.insert(signedAttributeNids(signerInfo(cms.get(), i)).size());
  }
  EXPECT_EQ(attributeCounts, (std::multiset<std::size_t>{0, 0, 3}));
  EXPECT_TRUE(opensslVerifies(thrice, std::nullopt, {ca().pem}));
  EXPECT_TRUE(verify(thrice, "", {}, {ca().pem}));
}

// A detached message needs the data again for every co-signature. The third one is made from the
// digest alone in hash form, and all three must verify against the original data.
TEST_F(CmsSign, CoSigningADetachedMessage) {
  const Signer& first = signer(KeyKind::Gost2012_256);
  const Signer& second = signer(KeyKind::Gost2012_512);
  const std::string once = sign(first, kFullData, on(&SignOptions::detached));
  const std::string twice =
      sign(second, kFullData, on(&SignOptions::detached, &SignOptions::addSignTime), once);
  const std::string hashed =
      sign(first, digestHex(kFullData, "md_gost12_256"), on(&SignOptions::detached), twice,
           KestrionCore::DATA_FORMAT_HASH);
  const CmsPtr cms = parse(hashed);
  EXPECT_EQ(signerCount(cms.get()), 3);
  EXPECT_EQ(certificateCount(cms.get()), 2);
  EXPECT_EQ(CMS_is_detached(cms.get()), 1);
  EXPECT_TRUE(opensslVerifies(hashed, kFullData, {ca().pem}));
  EXPECT_TRUE(verify(hashed, kFullData, {}, {ca().pem}));
}

// Each case pairs a message with data, a detached flag or a format that contradicts it. All six
// must give the same code and comment.
TEST_F(CmsSign, CoSigningMismatchesAreRefused) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string attached = sign(who, kFullData);
  const std::string detached = sign(who, kFullData, on(&SignOptions::detached));
  const std::string hash = digestHex(kFullData, "md_gost12_256");
  const struct {
    const char* name;
    std::string data;
    std::string cms;
    bool detached;
    KestrionCore::DataFormat format;
  } cases[] = {
      {"detached message, attached signature", kFullData, detached, false,
       KestrionCore::DATA_FORMAT_PLAIN},
      {"attached message with data", kFullData, attached, true, KestrionCore::DATA_FORMAT_PLAIN},
      {"attached message with data, attached signature", kFullData, attached, false,
       KestrionCore::DATA_FORMAT_PLAIN},
      {"detached message without data", "", detached, true, KestrionCore::DATA_FORMAT_PLAIN},
      {"attached message, detached signature without data", "", attached, true,
       KestrionCore::DATA_FORMAT_PLAIN},
      {"attached message with a hash", hash, attached, true, KestrionCore::DATA_FORMAT_HASH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignOptions options;
    options.detached = c.detached;
    auto call = [&] { sign(who, c.data, options, c.cms, c.format); };
    EXPECT_EQ(errorOf(call), QX_PC_BAD_PARAMS);
    EXPECT_EQ(commentOf(call), "Can't add attached signature to detached or vice a versa");
  }
  // This text decodes as base64 but is no CMS message, so the call fails with some non-zero code.
  EXPECT_NE(errorOf([&] { sign(who, "", {}, "bm90IGEgbWVzc2FnZQ=="); }), 0u);
}

// Each round grows the data by however much the DER fell short of 1000 bytes. The loop stops once
// the size lands exactly; the assertion below fails if five rounds never get there.
TEST_F(CmsSign, TextIsBase64InLinesOf64) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  // Grow the content until the DER is exactly 1000 bytes.
  std::string data(600, 'a');
  std::string text;
  for (int round = 0; round < 5; ++round) {
    text = sign(who, data, on(&SignOptions::omitUserCertificate));
    const long size = static_cast<long>(fromBase64Text(text).size());
    if (size == 1000) break;
    data.resize(static_cast<std::size_t>(static_cast<long>(data.size()) + 1000 - size), 'a');
  }
  ASSERT_EQ(fromBase64Text(text).size(), 1000u);
  // 1000 bytes give 4 × 334 = 1336 base64 characters. That is 20 lines of 64 plus one of 56, and
  // 21 line feeds bring the total to 1357.
  EXPECT_EQ(text.size(), 1357u);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size(); ++lines) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last line ends with a line feed";
    // Every line but the last is a full 64 characters; the last holds the remaining 1336 − 1280 =
    // 56.
    EXPECT_EQ(end - start, lines < 20 ? 64u : 56u);
    start = end + 1;
  }
  EXPECT_EQ(lines, 21u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// An attached message's text is written around the caller's content: it must be the
// DER OpenSSL itself encodes, whatever form the lengths take.
TEST_F(CmsSign, AttachedTextIsTheMessagesOwnDer) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  // The sizes sit on both sides of the points where a DER length grows from one to two, three and
  // four octets.
  for (std::size_t size : {1, 127, 128, 255, 256, 65535, 65536, 70000}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // Cycling through 251 values mixes zero and high bytes into the content.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
    const std::string text =
        sign(who, data, size % 2 ? on(&SignOptions::addSignTime) : SignOptions());
    const Bytes der = fromBase64Text(text);
    const CmsPtr cms = parse(text);
    ASSERT_TRUE(cms);
    unsigned char* out = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &out);
    ASSERT_GT(length, 0);
    EXPECT_TRUE(Bytes(out, out + length) == der);
    OPENSSL_free(out);
    EXPECT_EQ(embeddedContent(cms.get()), data);
    EXPECT_TRUE(verify(text, "", {}, {ca().pem}));
  }
}

// A new message is the one OpenSSL's own CMS_final makes over the same content, byte for
// byte: RSA signatures are deterministic, and the signing time is taken from ours.
TEST_F(CmsSign, NewMessagesAreTheOnesCmsFinalMakes) {
  const Signer& who = signer(KeyKind::Rsa);
  const std::shared_ptr<CertificateBase> certificate = device()->certificate(who.handle);
  // The same device key is given to OpenSSL directly, so both paths sign with one key.
  EVP_PKEY* key = device()->key(certificate)->getEvpPkey();
  const std::string data = kFullData + std::string(70000, 'x');
  for (bool detached : {true, false}) {
    for (bool signTime : {false, true}) {
      SCOPED_TRACE(std::string(detached ? "detached" : "attached") + (signTime ? ", time" : ""));
      SignOptions options;
      options.detached = detached;
      options.addSignTime = signTime;
      const std::string text = sign(who, data, options, "", KestrionCore::DATA_FORMAT_PLAIN, {},
                                    Pkcs11DeviceBase::HASH_TYPE_SHA256);
      const CmsPtr ours = parse(text);
      ASSERT_TRUE(ours);

      // CMS_PARTIAL leaves the message open for CMS_add1_signer. NOATTR suppresses all signed
      // attributes when there is no time. NOSMIMECAP keeps the default attributes but drops S/MIME
      // capabilities, matching what the facade writes.
      const unsigned int flags = CMS_BINARY | CMS_PARTIAL | (detached ? CMS_DETACHED : 0) |
                                 (signTime ? CMS_NOSMIMECAP : CMS_NOATTR);
      const CmsPtr theirs(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
      ASSERT_TRUE(theirs);
      CMS_SignerInfo* added =
          CMS_add1_signer(theirs.get(), certificate->x509(), key, EVP_sha256(), flags);
      ASSERT_NE(added, nullptr);
      // The signing-time attribute is copied from our message, so both encodings carry the same
      // time and can match byte for byte.
      if (signTime) {
        CMS_SignerInfo* mine = signerInfo(ours.get(), 0);
        const int at = CMS_signed_get_attr_by_NID(mine, NID_pkcs9_signingTime, -1);
        ASSERT_GE(at, 0);
        ASSERT_EQ(CMS_signed_add1_attr(added, CMS_signed_get_attr(mine, at)), 1);
      }
      const Openssl::BioChainPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
      // CMS_final reads the data through the BIO, computes the digest and signs, completing the
      // partial message.
      ASSERT_EQ(CMS_final(theirs.get(), in.get(), nullptr, flags), 1);
      unsigned char* der = nullptr;
      const int length = i2d_CMS_ContentInfo(theirs.get(), &der);
      ASSERT_GT(length, 0);
      EXPECT_TRUE(Bytes(der, der + length) == fromBase64Text(text));
      OPENSSL_free(der);
    }
  }
}

// The value is parsed by hand to check the DER layout: a SEQUENCE holding INTEGER 1 and then a
// UTF8String of system details.
TEST_F(CmsSign, SystemInfoAttributeIsASequenceOfOneAndTheText) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string text =
      sign(who, "x", on(&SignOptions::addSignTime, &SignOptions::addSystemInfo));
  const Bytes value = attributeValue(signerInfo(parse(text).get(), 0), OBJ_txt2nid("systemInfo"));
  ASSERT_GT(value.size(), 8u);
  // SEQUENCE, definite length, INTEGER 1, UTF8String.
  ASSERT_EQ(value[0], 0x30);
  std::size_t at = 1;
  // The SEQUENCE length may be long form: a first octet with bit 0x80 set gives the count of
  // length octets that follow.
  std::size_t length = value[at++];
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | value[at++];
  }
  EXPECT_EQ(at + length, value.size());
  // 02 01 01 encodes INTEGER 1, and 0c is the UTF8String tag that starts the text.
  ASSERT_EQ(Bytes(value.begin() + at, value.begin() + at + 4), (Bytes{0x02, 0x01, 0x01, 0x0c}));
  at += 4;
  std::size_t textLength = value[at++];
  if (textLength & 0x80) {
    const std::size_t octets = textLength & 0x7f;
    textLength = 0;
    for (std::size_t i = 0; i < octets; ++i) textLength = (textLength << 8) | value[at++];
  }
  ASSERT_EQ(at + textLength, value.size());
  const std::string info(value.begin() + at, value.end());
  EXPECT_EQ(info.rfind("DateTime:", 0), 0u) << info;
  for (const char* label : {";MachineId:", ";OS:", ";Username:", ";IP-MAC:"}) {
    EXPECT_NE(info.find(label), std::string::npos) << label;
  }
  // Same shape as the text the system describes itself with now.
  const std::string now = getSystemInfo();
  // DateTime differs between the two calls, so the texts are compared from the machine identifier
  // onward.
  EXPECT_EQ(info.substr(info.find(";MachineId:")), now.substr(now.find(";MachineId:")));
  EXPECT_TRUE(opensslVerifies(text, std::nullopt, {ca().pem}));
}

TEST_F(CmsSign, CmsSignRefusesBadInputCleanly) {
  // Under the sanitizers these show that a refused input leaks nothing.
  const Signer& who = signer(KeyKind::Gost2012_256);
  EVP_PKEY* key = device()->key(device()->certificate(who.handle))->getEvpPkey();
  const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
  EXPECT_EQ(errorOf([&] {
              // 31 bytes are one short of the 32-byte GOST R 34.11-2012 256-bit digest, so
              // hash-form signing refuses the length. The same call with 32 bytes below succeeds.
              m_core->cmsSign(who.cert.get(), key, nullptr, Bytes(31, 1), {},
                              CMS_BINARY | CMS_DETACHED | CMS_NOATTR, md,
                              KestrionCore::DATA_FORMAT_HASH, false);
            }),
            QX_PC_DATA_LEN_RANGE);
  // A message that is no CMS: OpenSSL's parse error, nothing leaks.
  EXPECT_NE(errorOf([&] {
              m_core->cmsSign(who.cert.get(), key, nullptr, {}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01},
                              CMS_BINARY | CMS_NOATTR, md, KestrionCore::DATA_FORMAT_PLAIN, false);
            }),
            0u);
  CmsPtr made(m_core->cmsSign(who.cert.get(), key, nullptr, Bytes(32, 7), {},
                              CMS_BINARY | CMS_DETACHED | CMS_NOATTR, md,
                              KestrionCore::DATA_FORMAT_HASH, false));
  EXPECT_TRUE(made);
}

TEST_F(CmsSign, AuthenticateSignsSaltAndChallenge) {
  const Signer& gost = signer(KeyKind::Gost2012_256);
  // Authentication signs the salt followed by a challenge the core generates.
  const std::string text = m_core->authenticate(kDevice, gost.handle, "salt-");
  const CmsPtr cms = parse(text);
  const std::string content = embeddedContent(cms.get());
  // The 95 characters are 32 bytes in colon hex: 32 pairs plus 31 colons. The loop checks a colon
  // at every third position and lowercase hex digits elsewhere.
  ASSERT_EQ(content.size(), 5u + 95u);
  EXPECT_EQ(content.substr(0, 5), "salt-");
  for (std::size_t i = 5; i < content.size(); ++i) {
    const char c = content[i];
    if ((i - 5) % 3 == 2) {
      EXPECT_EQ(c, ':');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << content;
    }
  }
  EXPECT_EQ(certificateCount(cms.get()), 1);
  EXPECT_TRUE(signedAttributeNids(signerInfo(cms.get(), 0)).empty());
  // Authentication leaves the hardware-hash switch on.
  EXPECT_TRUE(hardwareHashOn());
  // The same salt signed twice gives different texts, so the challenge changes between calls.
  EXPECT_NE(m_core->authenticate(kDevice, gost.handle, "salt-"), text);
  EXPECT_TRUE(opensslVerifies(text, std::nullopt, {ca().pem}));

  const Signer& rsa = signer(KeyKind::Rsa);
  // Authentication passes no hash algorithm, so an RSA key hits the same refusal as an RSA sign
  // call without a hash.
  auto call = [&] { m_core->authenticate(kDevice, rsa.handle, "salt"); };
  EXPECT_EQ(errorOf(call), QX_PC_BAD_PARAMS);
  EXPECT_EQ(commentOf(call), "RSA key requires hash algorithm");
}

}  // namespace cmstest
