/*
 * Exercises the Certificate class on certificates made once per suite by the openssl command and
 * on ones built in process by coretest. It covers how text input is stripped of PEM armour and
 * decoded, and how the handle is formed and parsed. It also checks which error code each malformed
 * input yields, the values read from the subject, serial, key usage and extensions, and the
 * printed text. The fixture registers the system's objects before each test and removes them
 * after. It demands an empty OpenSSL error queue at the end, so tests that provoke parse errors
 * clear the queue themselves.
 */
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "CoreTestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Certificate.h"
#include "core/Exception.h"
#include "core/Hex.h"
#include "core/SystemObjects.h"
#include "testsupport/StockTool.h"
#include "tokenlib/tokenlib.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using testsupport::StockTool;
typedef std::vector<unsigned char> Bytes;

// The oid_section gives the two short names used in the subject string so that req can resolve
// them. The dn section stays empty because -subj supplies the whole name.
const char kConfig[] =
    "oid_section = new_oids\n"
    "[ new_oids ]\n"
    "kpFSS = 1.2.643.3.141.1.2\n"
    "rnsFSS = 1.2.643.3.141.1.1\n"
    "[ req ]\n"
    "distinguished_name = dn\n"
    "[ dn ]\n";

const char kRussianSubject[] =
    "/CN=Иванов Иван/O=ООО Тест/C=RU/INN=123456789012/OGRN=1234567890123/SNILS=12345678901"
    "/OGRNIP=123456789012345/kpFSS=12345/rnsFSS=1234567890";

// Certificates made once per test process by the openssl command; GOST ones
// with the stock gost engine, which is loaded only in that child process.
class CoreCertificate : public ::testing::Test {
 protected:
  // Runs once for the suite: it writes the configuration, then makes one req call per table row.
  // Each call writes <name>.pem in the tool's directory, where pem() reads it later.
  static void SetUpTestSuite() {
    s_tool = new StockTool();
    s_tool->write("req.cnf", kConfig);
    // -x509 makes each certificate self-signed, -nodes leaves the key unencrypted and -utf8 takes
    // the Cyrillic subject as UTF-8. -days 30 sets the span that the validity test checks.
    const std::string common = "-config req.cnf -x509 -utf8 -nodes -days 30 ";
    const std::string rsa = common + "-newkey rsa:2048 -keyout rsa.key ";
    const std::string gost = common + "-newkey gost2012_256 -pkeyopt paramset:A -keyout gost.key ";
    const std::string fullExtensions =
        " -addext keyUsage=digitalSignature,keyEncipherment"
        " -addext extendedKeyUsage=clientAuth,emailProtection,1.2.643.100.113.1"
        " -addext certificatePolicies=1.2.3.4.5,1.2.643.100.113.1"
        " -addext '1.2.643.100.111=ASN1:FORMAT:UTF8,UTF8String:Средство ЭП'";
    // The bad-* rows give an extension a value that does not decode as that extension, so only the
    // matching reader fails. Engine defaults to none, and only the gost row needs the engine.
    const struct {
      const char* name;
      std::string arguments;
      StockTool::Engine engine = StockTool::Engine::None;
    } certificates[] = {
        {"full", rsa + "-set_serial 0x0102AB -subj '" + kRussianSubject + "'" + fullExtensions},
        {"plain", rsa + "-set_serial 0 -subj /CN=plain"},
        {"empty-tool", rsa + "-subj /CN=tool -addext '1.2.643.100.111=ASN1:UTF8String:'"},
        // "Tool A", a zero byte, "+ hidden part".
        {"zero-tool", rsa + "-subj /CN=tool -addext "
                            "1.2.643.100.111=DER:0C:14:54:6F:6F:6C:20:41:00:2B:20:68:69:64:64:65:"
                            "6E:20:70:61:72:74"},
        {"bad-eku", rsa + "-subj /CN=eku -addext extendedKeyUsage=DER:05:00"},
        {"bad-policies", rsa + "-subj /CN=policies -addext certificatePolicies=DER:05:00"},
        {"bad-tool", rsa + "-subj /CN=tool -addext 1.2.643.100.111=DER:05:00"},
        {"gost", gost + "-set_serial 0x0102AB -subj '" + kRussianSubject + "'" + fullExtensions,
         StockTool::Engine::Gost},
    };
    // A failed run is recorded but does not stop the loop, so the other certificates are still
    // made.
    for (const auto& c : certificates) {
      EXPECT_TRUE(testsupport::succeeded(
          s_tool->run("req", c.arguments + " -out " + c.name + ".pem", c.engine)))
          << c.name;
    }
  }
  static void TearDownTestSuite() {
    delete s_tool;
    s_tool = nullptr;
  }

  // Registration must come before any certificate is read so that the subject and extension names
  // expected below resolve. Clearing the queue means TearDown sees only errors left by this test.
  void SetUp() override {
    SystemObjects::registerAll(m_method);
    ERR_clear_error();
  }
  // Removing the objects after each test lets every test register afresh.
  void TearDown() override {
    EXPECT_EQ(ERR_peek_error(), 0ul) << "nothing stale left on the error queue";
    SystemObjects::removeAll();
  }

  static std::string pem(const std::string& name) { return s_tool->read(name + ".pem"); }

  // Bare base64 of the DER between the PEM lines, on one line.
  static std::string bareBase64(const std::string& pemText) {
    // Starts after the first newline, which skips the BEGIN line, and stops at the footer,
    // dropping every newline in between.
    std::string body;
    std::size_t start = pemText.find('\n') + 1;
    const std::size_t end = pemText.find("-----END");
    for (char c : pemText.substr(start, end - start)) {
      if (c != '\n') body += c;
    }
    return body;
  }

  // The openssl output is a label, then '=', then colon-separated upper-case hex. Keeping what
  // follows '=', dropping the newline and lower-casing gives the 59-character handle form.
  static std::string sha1Fingerprint(const std::string& name) {
    const testsupport::ToolRun run = s_tool->run(
        "x509", "-in " + name + ".pem -noout -fingerprint -sha1", StockTool::Engine::None);
    EXPECT_TRUE(testsupport::succeeded(run));
    std::string line = run.output;
    line = line.substr(line.find('=') + 1);
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return line;
  }

  static std::string base64Of(const Bytes& bytes) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, then a terminating zero.
    // For 5 bytes that is 4*((5+2)/3) = 8 characters plus a ninth slot for the zero, which the
    // resize to the returned 8 cuts off.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(&text[0]), bytes.data(), static_cast<int>(bytes.size()))));
    return text;
  }

  // Returns the errorCode of an Exception the action throws, or 0 when it throws nothing. Other
  // exception types pass through to the test.
  static unsigned codeOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const Exception& e) {
      return e.errorCode();
    }
    return 0;
  }

  static StockTool* s_tool;
  // Storage handed to SystemObjects::registerAll in SetUp; it lives as long as the fixture.
  X509V3_EXT_METHOD m_method;
};

StockTool* CoreCertificate::s_tool = nullptr;

TEST_F(CoreCertificate, HandleIsTheSha1FingerprintWhateverTheTextForm) {
  const std::string text = pem("full");
  Certificate fromPem(text, 1);
  EXPECT_EQ(fromPem.handle(), sha1Fingerprint("full"));
  // Twenty bytes as two hex digits each, joined by 19 colons: 40 + 19 = 59 characters, all lower
  // case.
  EXPECT_EQ(fromPem.handle().size(), 59u);
  EXPECT_EQ(fromPem.handle().find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(fromPem.category(), 1u);
  EXPECT_TRUE(fromPem.getId().empty());

  // CR LF line ends and indentation.
  std::string indented;
  // Every newline becomes CR LF followed by four spaces, so the decoder must ignore both.
  for (char c : text) {
    indented += c == '\n' ? std::string("\r\n    ") : std::string(1, c);
  }
  EXPECT_EQ(Certificate(indented, 0).handle(), fromPem.handle());
  // Bare base64 on one line.
  EXPECT_EQ(Certificate(bareBase64(text), 0).handle(), fromPem.handle());
  // Of two PEM blocks, the second counts.
  EXPECT_EQ(Certificate(pem("plain") + pem("full"), 0).handle(), fromPem.handle());
  // Swapping the order yields the plain certificate, so position, not content, decides which block
  // is read.
  EXPECT_EQ(Certificate(pem("full") + pem("plain"), 0).handle(), sha1Fingerprint("plain"));
  // The PEM writer round-trips.
  EXPECT_EQ(Certificate(fromPem.toPem(), 0).handle(), fromPem.handle());
}

TEST_F(CoreCertificate, ArmourOfAnyFormAndSizeIsStrippedOrRefused) {
  const std::string body = bareBase64(pem("full"));
  const std::string handle = Certificate(body, 0).handle();
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "\n-----END CERTIFICATE-----\n";
  // 1 << 20 is 1048576 characters. manyGroups repeats the two-character "-a" 524288 times to reach
  // that size, and manyBegins grows past it in ten-character steps.
  const std::size_t big = 1 << 20;
  std::string manyGroups;
  for (std::size_t i = 0; i < big / 2; ++i) manyGroups += "-a";
  std::string manyBegins;
  while (manyBegins.size() < big) manyBegins += "-----BEGIN";
  // Code 32 is the base64 decoding error. The expected codes show that a label with a double dash,
  // or a header with a sixth closing dash, is not taken as armour. A megabyte of dashes before a
  // header, or of single-dash groups inside a label, is still stripped.
  const struct {
    const char* name;
    std::string text;
    unsigned code;  // 0: read as the certificate
  } cases[] = {
      {"labels with single dashes",
       "-----BEGIN X-509 CERT-----" + body + "-----END X-509 CERT-----", 0},
      {"text around the armour", "before:" + begin + body + end + "after", 0},
      {"header only", begin + body, 0},
      {"footer only", body + end, 0},
      {"label with a double dash", "-----BEGIN CERT--X-----" + body + end, 32},
      {"six closing dashes", "-----BEGIN CERTIFICATE------" + body + end, 32},
      {"a megabyte before the header", std::string(big, '-') + begin + body + end, 0},
      {"a megabyte of label", "-----BEGIN " + manyGroups + "-----" + body + end, 0},
      {"a megabyte of footer label", begin + body + "-----END " + manyGroups + "-----", 0},
      {"a megabyte of headers", manyBegins + body, 32},
      {"a megabyte of dashes and letters", manyGroups + body, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned code = 0;
    std::string read;
    // An exception that is not an Exception leaves code at 0 and read empty, so the row fails
    // either way.
    try {
      read = Certificate(c.text, 0).handle();
    } catch (const Exception& e) {
      code = e.errorCode();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(read, handle);
    }
  }
}

TEST_F(CoreCertificate, ParsesHandlesInEitherCaseAndOfTwentyBytesOnly) {
  const std::string handle = Certificate(pem("full"), 0).handle();
  // parseHandle turns the colon-separated text back into the 20 raw bytes, and toHex of those
  // bytes must give the same text.
  const Certificate::HandleType bytes = Certificate::parseHandle(handle);
  EXPECT_EQ(toHex(bytes.begin(), bytes.end()), handle);
  std::string upper = handle;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(Certificate::parseHandle(upper), bytes);

  // hexComment says whether the BadParamsException must carry a tag_comment. It must for text that
  // is not well-formed hex, including the 58-character handle missing its last digit. It must not
  // for whole bytes of the wrong count; 56 characters is 19 bytes, 18 "xx:" groups plus a final
  // pair.
  const struct {
    std::string text;
    bool hexComment;
  } refused[] = {
      {handle.substr(0, 56), false},  // 19 bytes
      {handle + ":00", false},        // 21 bytes
      {"", false},                    // no bytes
      {handle.substr(0, 58) + "g", true},
      {handle.substr(0, 58), true},  // length rule
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    try {
      Certificate::parseHandle(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const BadParamsException& e) {
      EXPECT_EQ(boost::get_error_info<tag_comment>(e) != nullptr, c.hexComment);
    }
  }
}

TEST_F(CoreCertificate, RefusesBadCategoriesAndMalformedCertificates) {
  const std::string good = pem("full");
  const std::string base64 = bareBase64(good);
  // The exact DER of the good certificate with two bytes appended, for the trailing-bytes row.
  Bytes der = coretest::der(Certificate(good, 0).x509());
  der.push_back(0x00);
  der.push_back(0x42);
  // Code 5 is the wrong-category error, 32 is base64 decoding and 33 is ASN.1. "truncated" keeps a
  // multiple of four characters, so it decodes but holds only about half the DER. Dropping one
  // character leaves an invalid base64 length.
  const struct {
    const char* name;
    std::string text;
    unsigned long category;
    unsigned code;
  } cases[] = {
      // The category is checked before the text is looked at.
      {"category 4", "garbage!", 4, 5},
      {"category 4 of a good certificate", good, 4, 5},
      {"not base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", 0, 32},
      {"base64 of something else", "SGVsbG8sIHdvcmxkIQ==", 0, 33},
      {"empty", "", 0, 33},
      {"truncated", base64.substr(0, base64.size() / 8 * 4), 0, 33},
      {"base64 cut short", base64.substr(0, base64.size() - 1), 0, 32},
      {"DER followed by other bytes", base64Of(der), 0, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf([&] { Certificate(c.text, c.category); }), c.code);
  }
  for (unsigned long category = 0; category <= 3; ++category) {
    EXPECT_EQ(Certificate(good, category).category(), category);
  }

  // Every truncation of the DER is refused cleanly (the sanitizers watch).
  der.resize(der.size() - 2);
  // Tries lengths 0, 13, 26 and so on below the full size. Each prefix must fail in OpenSSL's own
  // d2i_X509 and in Certificate; length 0 gives the empty text of the "empty" row.
  for (std::size_t length = 0; length < der.size(); length += 13) {
    const unsigned char* in = der.data();
    X509* partial = d2i_X509(nullptr, &in, static_cast<long>(length));
    EXPECT_EQ(partial, nullptr) << length;
    X509_free(partial);
    const std::string text = base64Of(Bytes(der.begin(), der.begin() + static_cast<long>(length)));
    const unsigned code = codeOf([&] { Certificate(text, 0); });
    EXPECT_TRUE(code == 33 || code == 32) << length << " gave " << code;
  }
  // The failed parses leave entries on the error queue, which TearDown would report.
  ERR_clear_error();
}

struct CertificateFields {
  DistinguishedName subject;
  std::string serialHex;
  std::string serialDecimal;
  std::uint32_t keyUsage;
  std::vector<std::string> extKeyUsage;
  std::vector<std::string> policies;
  std::string signTool;
};

// Subject entries as read back through the system's registered names, so kpFSS and rnsFSS from the
// configuration appear as KP FSS and RNS FSS.
const DistinguishedName kRussianName = {
    {"commonName", "Иванов Иван"}, {"organizationName", "ООО Тест"},
    {"countryName", "RU"},         {"INN", "123456789012"},
    {"OGRN", "1234567890123"},     {"SNILS", "12345678901"},
    {"OGRNIP", "123456789012345"}, {"KP FSS", "12345"},
    {"RNS FSS", "1234567890"},
};

TEST_F(CoreCertificate, ReadsEveryFieldOfRsaAndGostCertificates) {
  // Serial 0x0102AB is 1*65536 + 2*256 + 171 = 66219. Key usage 0x80 | 0x20 are OpenSSL's bits for
  // digitalSignature and keyEncipherment. 0xFFFFFFFF is OpenSSL's value when the extension is
  // absent, as for plain.
  const struct {
    const char* name;
    CertificateFields expected;
  } cases[] = {
      {"full",
       {kRussianName,
        "01:02:AB",
        "66219",
        0x80 | 0x20,
        {"clientAuth", "emailProtection", "KC1"},
        {"1.2.3.4.5", "KC1"},
        "Средство ЭП"}},
      {"gost",
       {kRussianName,
        "01:02:AB",
        "66219",
        0x80 | 0x20,
        {"clientAuth", "emailProtection", "KC1"},
        {"1.2.3.4.5", "KC1"},
        "Средство ЭП"}},
      {"plain", {{{"commonName", "plain"}}, "0", "0", 0xFFFFFFFFu, {}, {}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate certificate(pem(c.name), 0);
    EXPECT_EQ(certificate.subject(), c.expected.subject);
    EXPECT_EQ(certificate.issuer(), c.expected.subject);  // self-signed
    EXPECT_EQ(certificate.serialNumber(true, ":"), c.expected.serialHex);
    EXPECT_EQ(certificate.serialNumber(false, ":"), c.expected.serialDecimal);
    // Asking for hex with an empty separator still yields the decimal form.
    EXPECT_EQ(certificate.serialNumber(true, ""), c.expected.serialDecimal);
    EXPECT_EQ(certificate.keyUsage(), c.expected.keyUsage);
    EXPECT_EQ(certificate.extKeyUsage(), c.expected.extKeyUsage);
    EXPECT_EQ(certificate.policies(), c.expected.policies);
    EXPECT_EQ(certificate.subjectSignTool(), c.expected.signTool);

    // Validity as OpenSSL's own parser reads it: 30 days from issue. The tool reads
    // the clock once for each end, so a second may tick between the two.
    const auto asParsed = [](const ASN1_TIME* t) {
      // tm counts years from 1900 and months from 0, so both are shifted back for the gregorian
      // date.
      std::tm tm{};
      EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
      return ptime(boost::gregorian::date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                   boost::posix_time::time_duration(tm.tm_hour, tm.tm_min, tm.tm_sec));
    };
    const ptime notBefore = certificate.validNotBefore();
    EXPECT_EQ(notBefore, asParsed(X509_get0_notBefore(certificate.x509())));
    EXPECT_EQ(certificate.validNotAfter(), asParsed(X509_get0_notAfter(certificate.x509())));
    const auto validity = certificate.validNotAfter() - notBefore;
    EXPECT_GE(validity, boost::posix_time::hours(24 * 30));
    EXPECT_LE(validity, boost::posix_time::hours(24 * 30) + boost::posix_time::seconds(1));

    EXPECT_NO_THROW(certificate.text());
  }
}

TEST_F(CoreCertificate, ValidityTimesAtTheEdgesOfBothTimeTypes) {
  // These are UTCTime's latest instant and GeneralizedTime's latest, then UTCTime's earliest year,
  // 1950. 2050 must be written as GeneralizedTime.
  X509Ptr made = coretest::makeRsaCertificate("491231235959Z", "99991231235959Z");
  Certificate certificate(*made, 0);
  EXPECT_EQ(certificate.validNotBefore(), time_from_string("2049-12-31 23:59:59"));
  EXPECT_EQ(certificate.validNotAfter(), time_from_string("9999-12-31 23:59:59"));
  X509Ptr old = coretest::makeRsaCertificate("500101000000Z", "20500101000000Z");
  EXPECT_EQ(Certificate(*old, 0).validNotBefore(), time_from_string("1950-01-01 00:00:00"));
}

TEST_F(CoreCertificate, UndecodableExtensionsAreReportedWithTheirComment) {
  // Each row's reader is the only one that the broken extension of that certificate should affect,
  // and the expected comment tells which reader failed.
  const struct {
    const char* name;
    std::function<void(const Certificate&)> read;
    const char* comment;
  } cases[] = {
      {"bad-eku", [](const Certificate& c) { c.extKeyUsage(); }, "can't parse extension"},
      {"bad-policies", [](const Certificate& c) { c.policies(); }, "can't parse extension"},
      {"bad-tool", [](const Certificate& c) { c.subjectSignTool(); },
       "can't parse extension subjectSignTool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate certificate(pem(c.name), 0);
    try {
      c.read(certificate);
      ADD_FAILURE() << "accepted";
    } catch (const OpensslException& e) {
      // The ASSERT ends the test if the comment is missing, before it would be dereferenced.
      ASSERT_NE(boost::get_error_info<tag_comment>(e), nullptr);
      EXPECT_EQ(*boost::get_error_info<tag_comment>(e), c.comment);
    }
    // The other readers are unaffected.
    EXPECT_NO_THROW(certificate.subject());
    EXPECT_NO_THROW(certificate.text());
  }
}

std::string opensslPrint(X509* certificate) {
  Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  X509_print_ex(bio.get(), certificate,
                XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_UTF8_CONVERT,
                0);
  char* data = nullptr;
  // The memory BIO's data is not zero-terminated, so its length is passed to the string.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

TEST_F(CoreCertificate, TextIsOpensslsPrintWithTheSystemsSignTool) {
  Certificate plain(pem("plain"), 0);
  // The plain certificate has none of the system's extensions, so its text must match OpenSSL's
  // print exactly.
  EXPECT_EQ(plain.text(), opensslPrint(plain.x509()));

  const std::string full = Certificate(pem("full"), 0).text();
  EXPECT_NE(full.find("            Subject Sign Tool: \n                Средство ЭП\n"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("Subject: CN=Иванов Иван,O=ООО Тест,C=RU,INN=123456789012"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("Signature Value:"), std::string::npos);
  // Objects OpenSSL names otherwise keep the system's names.
  EXPECT_NE(full.find("TLS Web Client Authentication, E-mail Protection, KC1\n"), std::string::npos)
      << full;
  EXPECT_NE(full.find("                Policy: 1.2.3.4.5\n                Policy: KC1\n"),
            std::string::npos)
      << full;
  // The sign tool appears only under the system's heading.
  EXPECT_EQ(full.find("Signing Tool"), std::string::npos) << full;

  // An empty sign tool shows no text under its heading.
  const std::string empty = Certificate(pem("empty-tool"), 0).text();
  EXPECT_NE(empty.find("            Subject Sign Tool: \n\n"), std::string::npos) << empty;
  EXPECT_EQ(Certificate(pem("empty-tool"), 0).subjectSignTool(), "");

  // A zero byte inside the value is printed with the rest, as the field keeps it.
  const std::string tool("Tool A\0+ hidden part", 20);
  const Certificate zero(pem("zero-tool"), 0);
  EXPECT_EQ(zero.subjectSignTool(), tool);
  EXPECT_NE(zero.text().find("            Subject Sign Tool: \n                " + tool + "\n"),
            std::string::npos)
      << zero.text();
  // Clears any entries the readings above left on the queue, since TearDown checks that it is
  // empty.
  ERR_clear_error();
}

TEST_F(CoreCertificate, BuiltFromX509AndFromATokenRecord) {
  X509Ptr made = coretest::makeRsaCertificate();
  Certificate fromX509(*made, 2);
  EXPECT_EQ(fromX509.handle(), Certificate::makeHandle(*made));
  EXPECT_TRUE(fromX509.getId().empty());
  // Certificate works on its own X509 object, so made can be freed independently.
  EXPECT_NE(fromX509.x509(), made.get()) << "the object keeps its own copy";

  unsigned char id[] = {0x01, 0x02, 0x03};
  PKCS11_cert_st record{};
  record.x509 = made.get();
  record.id = id;
  record.idLength = sizeof id;
  record.category = 1;
  Certificate fromRecord(record, 1);
  EXPECT_EQ(fromRecord.getId(), Bytes(id, id + 3));
  EXPECT_EQ(fromRecord.handle(), fromX509.handle());
  fromRecord.setId({0x09});
  EXPECT_EQ(fromRecord.getId(), Bytes{0x09});

  record.id = nullptr;
  record.idLength = 0;
  EXPECT_TRUE(Certificate(record, 0).getId().empty());
  // The record constructor also checks the category, giving code 5.
  EXPECT_EQ(codeOf([&] { Certificate(record, 5); }), 5u);

  // x509_dup and publicKey hand back objects the caller must free, as the X509_free and
  // EVP_PKEY_free calls show.
  X509* copy = fromX509.x509_dup();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(X509_cmp(copy, made.get()), 0);
  X509_free(copy);
  EVP_PKEY* key = fromX509.publicKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_id(key), EVP_PKEY_RSA);
  EVP_PKEY_free(key);
}

}  // namespace
