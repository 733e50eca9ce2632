#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "core/ErrorCodes.h"
#include "impl/ErrorCodesApi.h"

namespace {

class ErrorCodesApiTest : public ::testing::Test {
 protected:
  ErrorCodesApiTest()
      : m_api(boost::make_shared<ErrorCodesApi>(boost::shared_ptr<FB::BrowserHost>())) {}

  // The registered error names: every member but the framework's standard ones.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    m_api->getMemberNames(all);
    static const std::set<std::string> standard = {"toString", "getAttribute", "setAttribute",
                                                   "value", "valid"};
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::string& n) { return standard.count(n) != 0; }),
              all.end());
    return all;
  }

  boost::shared_ptr<ErrorCodesApi> m_api;
};

TEST_F(ErrorCodesApiTest, NamesReadTheirNumbers) {
  // Every name with its number.
  // clang-format off
  const std::vector<std::pair<std::string, int>> table = {
      {"BAD_PARAMS", 2}, {"NOT_ENOUGH_MEMORY", 15}, {"FUNCTION_REJECTED", 30}, {"FUNCTION_FAILED", 31},
      {"DEVICE_NOT_FOUND", 3}, {"TOKEN_INVALID", 24}, {"DEVICE_ERROR", 26}, {"CERTIFICATE_CATEGORY_BAD", 5},
      {"CERTIFICATE_EXISTS", 6}, {"CERTIFICATE_NOT_FOUND", 22}, {"CERTIFICATE_HASH_NOT_UNIQUE", 23},
      {"CA_CERTIFICATES_NOT_FOUND", 12}, {"CERTIFICATE_VERIFICATION_ERROR", 13}, {"PKCS11_LOAD_FAILED", 14},
      {"CANNOT_SAVE_PIN_IN_CACHE", 90}, {"PIN_LENGTH_INVALID", 16}, {"PIN_INCORRECT", 17}, {"PIN_LOCKED", 18},
      {"USER_NOT_LOGGED_IN", 19}, {"ALREADY_LOGGED_IN", 93}, {"PIN_CHANGED", 8}, {"SESSION_INVALID", 9},
      {"ATTRIBUTE_READ_ONLY", 89}, {"KEY_NOT_FOUND", 20}, {"CEK_NOT_AUTHENTIC", 94},
      {"KEY_ID_NOT_UNIQUE", 21}, {"KEY_LABEL_NOT_UNIQUE", 10}, {"WRONG_KEY_TYPE", 25}, {"DATA_INVALID", 27},
      {"UNSUPPORTED_BY_TOKEN", 28}, {"KEY_FUNCTION_NOT_PERMITTED", 29}, {"MECHANISM_INVALID", 147},
      {"ATTRIBUTE_VALUE_INVALID", 98}, {"BASE64_DECODE_FAILED", 32}, {"ASN1_ERROR", 33}, {"PEM_ERROR", 34},
      {"X509_UNABLE_TO_GET_ISSUER_CERT", 36}, {"X509_UNABLE_TO_GET_CRL", 37},
      {"X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE", 38}, {"X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE", 39},
      {"X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY", 40}, {"X509_CERT_SIGNATURE_FAILURE", 41},
      {"X509_CRL_SIGNATURE_FAILURE", 42}, {"X509_CERT_NOT_YET_VALID", 43}, {"X509_CRL_NOT_YET_VALID", 44},
      {"X509_CERT_HAS_EXPIRED", 45}, {"X509_CRL_HAS_EXPIRED", 46},
      {"X509_ERROR_IN_CERT_NOT_BEFORE_FIELD", 47}, {"X509_ERROR_IN_CERT_NOT_AFTER_FIELD", 48},
      {"X509_ERROR_IN_CRL_LAST_UPDATE_FIELD", 49}, {"X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD", 50},
      {"X509_OUT_OF_MEM", 51}, {"X509_DEPTH_ZERO_SELF_SIGNED_CERT", 52},
      {"X509_SELF_SIGNED_CERT_IN_CHAIN", 53}, {"X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY", 54},
      {"X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE", 55}, {"X509_CERT_CHAIN_TOO_LONG", 56},
      {"X509_CERT_REVOKED", 57}, {"X509_INVALID_CA", 58}, {"X509_INVALID_NON_CA", 59},
      {"X509_PATH_LENGTH_EXCEEDED", 60}, {"X509_PROXY_PATH_LENGTH_EXCEEDED", 61},
      {"X509_PROXY_CERTIFICATES_NOT_ALLOWED", 62}, {"X509_INVALID_PURPOSE", 63}, {"X509_CERT_UNTRUSTED", 64},
      {"X509_CERT_REJECTED", 65}, {"X509_APPLICATION_VERIFICATION", 66}, {"X509_SUBJECT_ISSUER_MISMATCH", 67},
      {"X509_AKID_SKID_MISMATCH", 68}, {"X509_AKID_ISSUER_SERIAL_MISMATCH", 69},
      {"X509_KEYUSAGE_NO_CERTSIGN", 70}, {"X509_UNABLE_TO_GET_CRL_ISSUER", 71},
      {"X509_UNHANDLED_CRITICAL_EXTENSION", 72}, {"X509_KEYUSAGE_NO_CRL_SIGN", 73},
      {"X509_KEYUSAGE_NO_DIGITAL_SIGNATURE", 74}, {"X509_UNHANDLED_CRITICAL_CRL_EXTENSION", 75},
      {"X509_INVALID_EXTENSION", 76}, {"X509_INVALID_POLICY_EXTENSION", 77}, {"X509_NO_EXPLICIT_POLICY", 78},
      {"X509_DIFFERENT_CRL_SCOPE", 79}, {"X509_UNSUPPORTED_EXTENSION_FEATURE", 80},
      {"X509_UNNESTED_RESOURCE", 81}, {"X509_PERMITTED_VIOLATION", 82}, {"X509_EXCLUDED_VIOLATION", 83},
      {"X509_SUBTREE_MINMAX", 84}, {"X509_UNSUPPORTED_CONSTRAINT_TYPE", 85},
      {"X509_UNSUPPORTED_CONSTRAINT_SYNTAX", 86}, {"X509_UNSUPPORTED_NAME_SYNTAX", 87},
      {"X509_CRL_PATH_VALIDATION_ERROR", 88}, {"CMS_CERTIFICATE_ALREADY_PRESENT", 91},
      {"CANT_HARDWARE_VERIFY_CMS", 166}, {"ATTRIBUTE_SENSITIVE", 96}, {"ATTRIBUTE_TYPE_INVALID", 97},
      {"BUFFER_TOO_SMALL", 99}, {"PKCS11_OK", 144}, {"PKCS11_CANCEL", 100}, {"CANT_LOCK", 101},
      {"CRYPTOKI_ALREADY_INITIALIZED", 102}, {"DATA_LEN_RANGE", 103}, {"INFORMATION_SENSITIVE", 106},
      {"KEY_HANDLE_INVALID", 112}, {"KEY_INDIGESTIBLE", 113}, {"KEY_NEEDED", 114}, {"KEY_NOT_NEEDED", 115},
      {"KEY_NOT_WRAPPABLE", 116}, {"KEY_SIZE_RANGE", 117}, {"KEY_UNEXTRACTABLE", 118}, {"PIN_INVALID", 123},
      {"MECHANISM_PARAM_INVALID", 148}, {"MUTEX_BAD", 141}, {"MUTEX_NOT_LOCKED", 142},
      {"NEED_TO_CREATE_THREADS", 162}, {"NEW_PIN_MODE", 163}, {"NEXT_OTP", 164}, {"NO_EVENT", 165},
      {"OBJECT_HANDLE_INVALID", 143}, {"OPERATION_ACTIVE", 145}, {"OPERATION_NOT_INITIALIZED", 146},
      {"PIN_EXPIRED", 122}, {"RANDOM_NO_RNG", 124}, {"RANDOM_SEED_NOT_SUPPORTED", 125},
      {"SAVED_STATE_INVALID", 126}, {"SESSION_CLOSED", 119}, {"SESSION_COUNT", 120}, {"SESSION_EXISTS", 121},
      {"SESSION_PARALLEL_NOT_SUPPORTED", 137}, {"SESSION_READ_ONLY", 138}, {"SESSION_READ_ONLY_EXISTS", 139},
      {"SESSION_READ_WRITE_SO_EXISTS", 140}, {"SIGNATURE_INVALID", 149}, {"SIGNATURE_LEN_RANGE", 150},
      {"SLOT_ID_INVALID", 151}, {"STATE_UNSAVEBLE", 152}, {"TEMPLATE_INCOMPLETE", 153},
      {"USER_ANOTHER_ALREADY_LOGGED_IN", 154}, {"TOKEN_NOT_PRESENT", 130}, {"TOKEN_NOT_RECOGNIZED", 131},
      {"TOKEN_WRITE_PROTECTED", 132}, {"UNWRAPPING_KEY_HANDLE_INVALID", 155},
      {"UNWRAPPING_KEY_SIZE_RANGE", 156}, {"UNWRAPPING_KEY_TYPE_INCONSISTENT", 157},
      {"USER_PIN_NOT_INITIALIZED", 127}, {"USER_TOO_MANY_TYPES", 128}, {"USER_TYPE_INVALID", 129},
      {"WRAPPED_KEY_LEN_RANGE", 158}, {"WRAPPING_KEY_HANDLE_INVALID", 159}, {"WRAPPING_KEY_SIZE_RANGE", 160},
      {"WRAPPING_KEY_TYPE_INCONSISTENT", 161}, {"UNKNOWN_KEY_TYPE", 133}, {"UNKNOWN_OID", 134},
      {"WRONG_BIG_NUMBER", 135}, {"DIDNOT_FIND_SESSION", 136}, {"DECRYPT_UNSUCCESSFUL", 167},
  };
  // clang-format on
  for (const auto& row : table) {
    SCOPED_TRACE(row.first);
    const FB::variant value = m_api->GetProperty(row.first);
    EXPECT_EQ(row.second, value.convert_cast<int>());
  }
}

// The rows of the code list of one scope, name to number.
std::map<std::string, int> rowsOf(const std::string& scope) {
  std::map<std::string, int> rows;
#define KESTRION_ERROR_ROW(name, number, rowScope) \
  if (scope == #rowScope) rows.emplace(#name, number);
  KESTRION_ERROR_CODES(KESTRION_ERROR_ROW)
#undef KESTRION_ERROR_ROW
  return rows;
}

// The names of `names` that `others` lacks, as text.
std::string namesIn(const std::map<std::string, int>& names, const std::set<std::string>& others) {
  std::string text;
  for (const auto& row : names) {
    if (others.count(row.first) == 0) text += (text.empty() ? "" : " ") + row.first;
  }
  return text;
}

// Every page row of the code list under its name, and only those (a number
// listed twice fails the build: Exception.cpp's static_assert).
TEST_F(ErrorCodesApiTest, EveryNamedNumberOnceAndOnlyThose) {
  const std::map<std::string, int> page = rowsOf("page");
  ASSERT_FALSE(page.empty());
  const std::vector<std::string> names = this->names();
  const std::set<std::string> registered(names.begin(), names.end());
  // The differences in full: a printed set stops after 32 entries.
  EXPECT_EQ(namesIn(page, registered), "") << "page rows without a name";
  for (const std::string& name : registered) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return std::isupper(static_cast<unsigned char>(c)) ||
             std::isdigit(static_cast<unsigned char>(c)) || c == '_';
    }));
    const auto row = page.find(name);
    ASSERT_TRUE(row != page.end()) << "a name of no page row";
    EXPECT_EQ(row->second, m_api->GetProperty(name).convert_cast<int>());
  }
}

TEST_F(ErrorCodesApiTest, FrameworkMembersAndReadOnlyAttributes) {
  EXPECT_EQ("<JSAPI-Auto Javascript Object>",
            m_api->Invoke("toString", {}).convert_cast<std::string>());

  try {
    m_api->Invoke("setAttribute", FB::variant_list_of("PIN_LOCKED", 1));
    FAIL() << "a read-only name was changed";
  } catch (const FB::script_error& e) {
    EXPECT_STREQ("Cannot set read-only property PIN_LOCKED", e.what());
  }
  EXPECT_EQ(18, m_api->GetProperty("PIN_LOCKED").convert_cast<int>());

  // Dynamic attributes stay allowed: a plain assignment replaces the value on
  // this object only.
  m_api->SetProperty("PIN_LOCKED", 5);
  EXPECT_EQ(5, m_api->GetProperty("PIN_LOCKED").convert_cast<int>());
  ErrorCodesApi other{boost::shared_ptr<FB::BrowserHost>()};
  EXPECT_EQ(18, other.GetProperty("PIN_LOCKED").convert_cast<int>());
}

}  // namespace
