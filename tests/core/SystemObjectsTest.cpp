#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "core/Exception.h"
#include "core/SystemObjects.h"

namespace {

// Registration as the device manager holds it: the method record outlives it.
class CoreSystemObjects : public ::testing::Test {
 protected:
  void SetUp() override { SystemObjects::registerAll(m_method); }
  void TearDown() override { SystemObjects::removeAll(); }

  // Whether OpenSSL accepts the value for the attribute when building a name.
  static bool nameAccepts(const char* attribute, const std::string& value) {
    X509_NAME* name = X509_NAME_new();
    const int ok = X509_NAME_add_entry_by_txt(name, attribute, MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char*>(value.c_str()),
                                              -1, -1, 0);
    X509_NAME_free(name);
    ERR_clear_error();
    return ok == 1;
  }

  X509V3_EXT_METHOD m_method;
  X509V3_EXT_METHOD m_second;
};

TEST_F(CoreSystemObjects, RegisteringAgainAfterRemovalSucceeds) {
  SystemObjects::removeAll();
  EXPECT_NO_THROW(SystemObjects::registerAll(m_second));
  EXPECT_NO_THROW(SystemObjects::registerAll(m_method));  // and while still registered
  EXPECT_EQ(ERR_peek_error(), 0ul);
  EXPECT_EQ(m_second.ext_nid, OBJ_txt2nid("1.2.643.100.111"));
}

TEST_F(CoreSystemObjects, NameAttributesKeepTheirLengthAndTypeRules) {
  const struct {
    const char* attribute;
    std::string value;
    bool accepted;
  } cases[] = {
      {"INN", std::string(12, '1'), true},
      {"INN", std::string(13, '1'), false},
      {"OGRN", std::string(13, '1'), true},
      {"OGRN", std::string(14, '1'), false},
      {"OGRNIP", std::string(15, '1'), true},
      {"OGRNIP", std::string(16, '1'), false},
      {"SNILS", std::string(11, '1'), true},
      {"SNILS", std::string(12, '1'), false},
      {"kpFSS", "abcde", true},
      {"kpFSS", "abcdef", false},
      {"rnsFSS", std::string(10, 'x'), true},
      {"rnsFSS", std::string(11, 'x'), false},
      {"INN", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + "=" + c.value);
    EXPECT_EQ(nameAccepts(c.attribute, c.value), c.accepted);
  }
}

TEST_F(CoreSystemObjects, SystemNamesResolveBothWays) {
  const struct {
    const char* oid;
    const char* shortName;
    const char* longName;
  } cases[] = {
      {"1.2.643.100.113.1", "KC1", "KC1"},
      {"1.2.643.100.113.2", "KC2", "KC2"},
      {"1.2.643.100.113.3", "KC3", "KC3"},
      {"1.2.643.100.113.4", "KB1", "KB1"},
      {"1.2.643.100.113.5", "KB2", "KB2"},
      {"1.2.643.100.113.6", "KA1", "KA1"},
      {"1.2.643.100.111", "subjectSignTool", "Subject Sign Tool"},
      {"1.2.643.2.74.2.1.1.1", "systemInfo", "Velmora Plugin Sign Function System Information"},
      {"1.2.643.3.131.1.1", "INN", "INN"},
      {"1.2.643.100.5", "OGRNIP", "OGRNIP"},
      {"1.2.643.3.141.1.2", "kpFSS", "KP FSS"},
      {"1.2.643.3.141.1.1", "rnsFSS", "RNS FSS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortName);
    const int nid = OBJ_txt2nid(c.oid);
    ASSERT_NE(nid, NID_undef);
    EXPECT_EQ(SystemObjects::nid(c.shortName), nid);
    EXPECT_EQ(SystemObjects::nid(c.longName), nid);
    EXPECT_EQ(SystemObjects::shortName(nid), c.shortName);
    EXPECT_EQ(SystemObjects::longName(nid), c.longName);
  }
  EXPECT_EQ(SystemObjects::nid("noSuchObject"), NID_undef);
  EXPECT_EQ(SystemObjects::shortName(NID_commonName), "CN");
  EXPECT_EQ(SystemObjects::longName(NID_commonName), "commonName");
}

TEST_F(CoreSystemObjects, SignToolValueConvertsToAndFromText) {
  ASN1_UTF8STRING* value = SystemObjects::s2i_ASN1_UTF8STRING(&m_method, nullptr, "Средство ЭП");
  ASSERT_NE(value, nullptr);
  char* text = SystemObjects::i2s_ASN1_UTF8STRING(&m_method, value);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Средство ЭП");
  OPENSSL_free(text);
  ASN1_UTF8STRING_free(value);

  ERR_clear_error();
  ASN1_UTF8STRING* empty = ASN1_UTF8STRING_new();
  EXPECT_EQ(SystemObjects::i2s_ASN1_UTF8STRING(&m_method, empty), nullptr);
  EXPECT_EQ(SystemObjects::i2s_ASN1_UTF8STRING(&m_method, nullptr), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0ul) << "an absent value is no error";
  ASN1_UTF8STRING_free(empty);

  EXPECT_EQ(SystemObjects::s2i_ASN1_UTF8STRING(&m_method, nullptr, nullptr), nullptr);
  const unsigned long error = ERR_get_error();
  EXPECT_EQ(ERR_GET_LIB(error), ERR_LIB_X509V3);
  EXPECT_EQ(ERR_GET_REASON(error), X509V3_R_INVALID_NULL_ARGUMENT);
}

}  // namespace
