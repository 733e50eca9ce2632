#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CoreTestSupport.h"
#include "core/Exception.h"
#include "engine/qxgost.h"
#include "tokenlib/tokenlib.h"

namespace {

struct RaiseCase {
  const char* name;
  std::function<void()> raise;  // leaves OpenSSL errors queued
  unsigned code;
};

unsigned codeOfQueue() {
  OpensslException e;
  EXPECT_EQ(ERR_peek_error(), 0ul) << "the queue is emptied";
  return e.errorCode();
}

void readPem(const char* text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text, -1), &BIO_free);
  EXPECT_EQ(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), nullptr);
}

TEST(CoreOpensslError, OpensslLibrariesMapByLibraryAndReason) {
  const RaiseCase cases[] = {
      {"ASN.1 decoding, any reason",
       [] {
         const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};
         const unsigned char* in = junk;
         EXPECT_EQ(d2i_X509(nullptr, &in, sizeof junk), nullptr);
       },
       33},
      {"PEM without a start line", [] { readPem("hello"); }, 34},
      {"PEM with bad base64",
       [] { readPem("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"); }, 32},
      {"CMS certificate already present",
       [] {
         X509Ptr cert = coretest::makeRsaCertificate();
         std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
             CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL), &CMS_ContentInfo_free);
         ASSERT_TRUE(cms);
         ASSERT_EQ(CMS_add1_cert(cms.get(), cert.get()), 1);
         EXPECT_EQ(CMS_add1_cert(cms.get(), cert.get()), 0);
       },
       91},
      {"X.509 key values mismatch",
       [] {
         X509Ptr cert = coretest::makeRsaCertificate();
         EvpPkeyPtr other = coretest::makeRsaKey();
         EXPECT_EQ(X509_check_private_key(cert.get(), other.get()), 0);
       },
       20},
      {"EVP invalid key length",
       [] {
         std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                               &EVP_CIPHER_CTX_free);
         ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, nullptr, nullptr), 1);
         EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), 5), 0);
       },
       94},
      {"a library without rows",
       [] {
         std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
         std::unique_ptr<BIGNUM, decltype(&BN_free)> one(BN_new(), &BN_free), zero(BN_new(), &BN_free),
             result(BN_new(), &BN_free);
         BN_one(one.get());
         BN_zero(zero.get());
         EXPECT_EQ(BN_div(result.get(), nullptr, one.get(), zero.get(), ctx.get()), 0);
       },
       1},
  };
  for (const RaiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    c.raise();
    ASSERT_NE(ERR_peek_error(), 0ul);
    EXPECT_EQ(codeOfQueue(), c.code);
  }
}

TEST(CoreOpensslError, TokenLibraryAndEngineReasonsUseTheirRunTimeNumbers) {
  const RaiseCase cases[] = {
      {"module that cannot be loaded",
       [] {
         std::unique_ptr<PKCS11_CTX, decltype(&PKCS11_CTX_free)> ctx(PKCS11_CTX_new(), &PKCS11_CTX_free);
         ASSERT_TRUE(ctx);
         EXPECT_NE(PKCS11_CTX_load(ctx.get(), "/nonexistent/libqxpkcs11sorna.so"), 0);
       },
       14},
      {"token: incorrect PIN", [] { ERR_tokenlib_error(2, 160, __FILE__, __LINE__); }, 17},
      {"token: vendor decrypt failure", [] { ERR_tokenlib_error(2, 1041, __FILE__, __LINE__); }, 167},
      {"token: token not present", [] { ERR_tokenlib_error(2, 224, __FILE__, __LINE__); }, 3},
      {"token: reason without a row", [] { ERR_tokenlib_error(2, 5, __FILE__, __LINE__); }, 1},
      {"engine: incorrect PIN", [] { ERR_QXGE_error(103, 151, __FILE__, __LINE__); }, 17},
      {"engine: token not present", [] { ERR_QXGE_error(103, 172, __FILE__, __LINE__); }, 3},
      {"engine: arguments bad", [] { ERR_QXGE_error(103, 101, __FILE__, __LINE__); }, 2},
      {"engine: unknown oid", [] { ERR_QXGE_error(103, 119, __FILE__, __LINE__); }, 134},
      {"engine: key changed has no row", [] { ERR_QXGE_error(103, 128, __FILE__, __LINE__); }, 1},
      {"engine: digest reasons have no row", [] { ERR_QXGE_error(106, 192, __FILE__, __LINE__); }, 1},
      {"engine: internal error", [] { ERR_QXGE_error(103, QXGE_R_INTERNAL_ERROR, __FILE__, __LINE__); }, 1},
  };
  for (const RaiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    c.raise();
    ASSERT_NE(ERR_peek_error(), 0ul);
    EXPECT_EQ(codeOfQueue(), c.code);
  }
}

// Every row of the two run-time libraries, reason -> code, as the error numbering
// defines them (not copied from the product's table).
struct Row {
  int reason;
  unsigned code;
};

const Row kTokenLibraryRows[] = {
    {1025, 14}, {1026, 14}, {1027, 14}, {1029, 14}, {1032, 15}, {1034, 21}, {1035, 20}, {272, 94},
    {1037, 22}, {2, 15},    {49, 15},   {162, 16},  {160, 17},  {164, 18},  {257, 19},  {400, 14},
    {179, 24},  {99, 25},   {48, 26},   {32, 27},   {209, 28},  {84, 28},   {104, 29},  {512, 30},
    {6, 31},    {16, 89},   {112, 147}, {19, 98},   {224, 3},   {7, 2},     {1041, 167},
    // No row, and no reason-0 row to fall back on.
    {0, 1},     {5, 1},     {80, 1},    {1028, 1},  {1039, 1},
};

const Row kEngineRows[] = {
    {101, 2},   {102, 89},  {103, 96},  {104, 97},  {105, 98},  {106, 99},  {107, 100}, {108, 101},
    {109, 102}, {110, 14},  {111, 27},  {112, 103}, {113, 26},  {114, 15},  {115, 107}, {116, 108},
    {117, 109}, {118, 110}, {120, 111}, {121, 31},  {122, 104}, {123, 28},  {124, 30},  {125, 105},
    {126, 15},  {127, 106}, {129, 29},  {130, 112}, {131, 113}, {132, 114}, {133, 115}, {134, 116},
    {135, 117}, {136, 25},  {137, 118}, {138, 147}, {139, 148}, {140, 141}, {141, 142}, {142, 162},
    {143, 163}, {144, 164}, {145, 165}, {146, 143}, {147, 144}, {148, 145}, {149, 146}, {150, 122},
    {151, 17},  {152, 123}, {153, 16},  {154, 18},  {155, 124}, {156, 125}, {157, 126}, {158, 119},
    {159, 120}, {160, 121}, {161, 24},  {162, 137}, {163, 138}, {164, 139}, {165, 140}, {166, 149},
    {167, 150}, {168, 151}, {169, 152}, {170, 153}, {171, 28},  {172, 3},   {173, 131}, {174, 132},
    {175, 155}, {176, 156}, {177, 157}, {178, 93},  {179, 154}, {180, 19},  {181, 127}, {182, 128},
    {183, 129}, {184, 94},  {185, 158}, {186, 159}, {187, 160}, {188, 161}, {190, 133}, {119, 134},
    {189, 135}, {191, 136},
    // No row: "pkcs11 key changed", the digest reasons, and reason 0.
    {128, 1},   {192, 1},   {193, 1},   {194, 1},   {195, 1},   {196, 1},   {0, 1},
};

TEST(CoreOpensslError, EveryRowOfTheTokenLibraryAndTheEngine) {
  for (const Row& row : kTokenLibraryRows) {
    ERR_clear_error();
    ERR_tokenlib_error(2, row.reason, __FILE__, __LINE__);
    EXPECT_EQ(codeOfQueue(), row.code) << "token library reason " << row.reason;
  }
  for (const Row& row : kEngineRows) {
    ERR_clear_error();
    ERR_QXGE_error(103, row.reason, __FILE__, __LINE__);
    EXPECT_EQ(codeOfQueue(), row.code) << "engine reason " << row.reason;
  }
}

TEST(CoreOpensslError, EarliestEntryIsDescribedAndQueueEmptied) {
  ERR_clear_error();
  ERR_tokenlib_error(2, 160, __FILE__, __LINE__);
  readPem("hello");
  const unsigned long earliest = ERR_peek_error();
  OpensslException e;
  EXPECT_EQ(e.errorCode(), 17u);
  char expected[256];
  ERR_error_string_n(earliest, expected, sizeof expected);
  EXPECT_STREQ(e.what(), expected);
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(CoreOpensslError, EmptyQueueAndGivenValues) {
  // Without an entry: number 1, and the throw site's reason where OpenSSL
  // would name no library and no reason.
  ERR_clear_error();
  OpensslException empty;
  EXPECT_EQ(empty.errorCode(), 1u);
  EXPECT_STREQ(empty.what(), "Unknown error");
  EXPECT_STREQ(OpensslException(0ul).what(), "Unknown error");
  OpensslException reasoned("The token has no feature information");
  EXPECT_EQ(reasoned.errorCode(), 1u);
  EXPECT_STREQ(reasoned.what(), "The token has no feature information");
  EXPECT_STREQ(OpensslException(std::string(300, 'x').c_str()).what(), std::string(255, 'x').c_str());
  // An entry, when there is one, is described instead of the reason.
  ERR_tokenlib_error(2, 160, __FILE__, __LINE__);
  const unsigned long queued = ERR_peek_error();
  OpensslException withEntry("not shown");
  EXPECT_EQ(withEntry.errorCode(), 17u);
  char expected[256];
  ERR_error_string_n(queued, expected, sizeof expected);
  EXPECT_STREQ(withEntry.what(), expected);

  // A given value is described; whatever is queued is discarded.
  readPem("hello");
  OpensslException given(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_BAD_BASE64_DECODE));
  EXPECT_EQ(given.errorCode(), 32u);
  EXPECT_EQ(ERR_peek_error(), 0ul);
  EXPECT_LE(std::strlen(given.what()), 255u);
}

// The table may be built before either library has taken its number, and by
// two threads at once; both libraries' later entries still map.
void firstUseFromTwoThreads() {
  unsigned codes[2] = {0, 0};
  std::thread first([&] {
    ERR_clear_error();
    codes[0] = OpensslException().errorCode();
  });
  std::thread second([&] {
    ERR_clear_error();
    codes[1] = OpensslException().errorCode();
  });
  first.join();
  second.join();
  ERR_tokenlib_error(2, 164, __FILE__, __LINE__);
  const unsigned token = OpensslException().errorCode();
  ERR_QXGE_error(103, 154, __FILE__, __LINE__);
  const unsigned engine = OpensslException().errorCode();
  std::exit(codes[0] == 1 && codes[1] == 1 && token == 18 && engine == 18 ? 0 : 1);
}

// Runs in a fresh process, so that this really is the first use.
TEST(CoreOpensslErrorDeathTest, FirstUseFromTwoThreadsBeforeLibrariesNumbered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(firstUseFromTwoThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
