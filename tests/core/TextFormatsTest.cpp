#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "CoreTestSupport.h"
#include "core/Base64.h"
#include "core/Hex.h"
#include "core/OpensslStack.h"

namespace {

typedef std::vector<unsigned char> Bytes;

TEST(CoreHex, ReadsPairsInEitherCase) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"", {}},
      {"0a", {0x0a}},
      {"0A:1b:FF", {0x0a, 0x1b, 0xff}},
      {"00:00", {0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fromHex<Bytes>(c.text), c.bytes);
  }
}

TEST(CoreHex, RefusesEveryOtherForm) {
  const char* refused[] = {
      "a",        // length
      "0a1b",     // length
      "0a:1",     // length
      "0a-1b",    // separator
      "0a:1b:",   // trailing separator makes the length wrong
      "zz",       // not hex
      "0a:zz",    // not hex in a later group
      "-1",       // a sign is no digit
      " a",       // nor is a blank
      "a :bc",    // one-digit group
      "0x:00",    // prefix
      "0a:1b\n",  // trailing line feed
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    try {
      fromHex<Bytes>(text);
      ADD_FAILURE() << "accepted";
    } catch (const BadParamsException& e) {
      EXPECT_EQ(e.errorCode(), 2u);
      ASSERT_NE(boost::get_error_info<tag_comment>(e), nullptr);
      EXPECT_EQ(*boost::get_error_info<tag_comment>(e), "Cant decode hex string");
    }
  }
}

TEST(CoreHex, WritesLowerCasePairsAndRoundTrips) {
  const Bytes none;
  EXPECT_EQ(toHex(none.begin(), none.end()), "");
  const unsigned char raw[] = {0x00, 0xff};
  EXPECT_EQ(toHex(raw, raw + 2), "00:ff");
  const Bytes twenty(20, 0xAB);
  EXPECT_EQ(toHex(twenty.cbegin(), twenty.cend()).size(), 59u);

  for (std::size_t size : {1u, 2u, 20u, 257u}) {
    Bytes bytes(size);
    ASSERT_EQ(RAND_bytes(bytes.data(), static_cast<int>(size)), 1);
    const std::string text = toHex(bytes.begin(), bytes.end());
    EXPECT_EQ(text.size(), 3 * size - 1);
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(fromHex<Bytes>(text), bytes);
  }
}

TEST(CoreBase64, DecodesAfterDroppingLineFeeds) {
  const std::string oneLine = "SGVsbG8sIHdvcmxkIQ==";  // "Hello, world!"
  const std::string plain = "Hello, world!";
  const Bytes hello(plain.begin(), plain.end());
  EXPECT_EQ(Base64::decode<Bytes>(oneLine), hello);
  EXPECT_EQ(Base64::decode<Bytes>("SGVsbG8s\nIHdv\ncmxkIQ==\n"), hello);
  EXPECT_EQ(Base64::decode<Bytes>("SGVsbG8s\r\nIHdv\r\ncmxkIQ==\r\n"), hello);
  EXPECT_EQ(Base64::decode<std::string>("SGVsbG8sIHdvcmxkIQ==\n\n"), plain);
  EXPECT_TRUE(Base64::decode<Bytes>("").empty());
  EXPECT_TRUE(Base64::decode<Bytes>("\n\n\n").empty());
  EXPECT_TRUE(Base64::decode<Bytes>("\r\n").empty());
  // Every length of the last group, and every alphabet character.
  EXPECT_EQ(Base64::decode<std::string>("QUJD"), "ABC");
  EXPECT_EQ(Base64::decode<std::string>("QUI="), "AB");
  EXPECT_EQ(Base64::decode<std::string>("QQ=="), "A");
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes sextets;
  for (unsigned i = 0; i < 64; i += 4) {
    sextets.push_back(static_cast<unsigned char>(i << 2 | (i + 1) >> 4));
    sextets.push_back(static_cast<unsigned char>((i + 1) << 4 | (i + 2) >> 2));
    sextets.push_back(static_cast<unsigned char>((i + 2) << 6 | (i + 3)));
  }
  EXPECT_EQ(Base64::decode<Bytes>(alphabet), sextets);

  // More than one read step of 512 bytes, in 64-character lines.
  Bytes big(5000);
  ASSERT_EQ(RAND_bytes(big.data(), static_cast<int>(big.size())), 1);
  std::string encoded(4 * ((big.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(&encoded[0]), big.data(), static_cast<int>(big.size()))));
  std::string lines;
  for (std::size_t i = 0; i < encoded.size(); i += 64) {
    lines += encoded.substr(i, 64) + "\n";
  }
  EXPECT_EQ(Base64::decode<Bytes>(lines), big);
}

TEST(CoreBase64, RefusesTextThatDoesNotDecode) {
  // The bytes of the whole text or an error, never a part.
  const char* refused[] = {
      "!!!!",       // no base64 character at all
      " ",          // only line breaks are dropped
      "SGVs bG8=",  // nor blanks inside
      "SGVs\tbG8=",
      "SGVs\rbG8=",       // a carriage return alone is no line break
      "aGVsbG8gd29ybGQ",  // unpadded: the tail would be cut
      "QQ",
      "QUI",
      "Q",
      "QQ==QQ==",  // text after the padding
      "QQ==\nQUJD",
      "QQ==x",
      "QQ=A",  // padding inside a group
      "Q===",
      "====",
      "=",
      "QUJD=",
      "QUJD====",
      "-QUJD",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    try {
      Base64::decode<Bytes>(text);
      ADD_FAILURE() << "accepted";
    } catch (const Base64DecodeException& e) {
      EXPECT_EQ(e.errorCode(), 32u);
    }
    EXPECT_THROW(Base64::decodedSize(text), Base64DecodeException);
  }
}

// The cursor reads any stretch of what decode gives, wherever the line breaks fall.
TEST(CoreBase64, CursorReadsStretchesOfTheDecodedBytes) {
  Bytes bytes(200);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  for (std::size_t length : {200, 199, 198}) {
    encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(&encoded[0]), bytes.data(), static_cast<int>(length))));
    for (const std::size_t line : {std::size_t(64), std::size_t(7), std::size_t(1)}) {
      for (const std::string breakText : {"\n", "\r\n"}) {
        std::string text;
        for (std::size_t i = 0; i < encoded.size(); i += line)
          text += encoded.substr(i, line) + breakText;
        SCOPED_TRACE(std::to_string(length) + " bytes, lines of " + std::to_string(line));
        const Bytes whole = Base64::decode<Bytes>(text);
        ASSERT_EQ(Base64::decodedSize(text), whole.size());
        for (std::size_t from : {0, 1, 2, 3, 4, 47, 48, 100, 190}) {
          for (std::size_t count : {0, 1, 2, 3, 5, 64}) {
            if (from + count > whole.size()) continue;
            Base64Cursor cursor(text);
            cursor.read(nullptr, 0);
            cursor.skip(from);
            Bytes part(count + 1);
            // Two reads, the first ending inside a group.
            cursor.read(part.data(), count / 2);
            cursor.read(part.data() + count / 2, count - count / 2);
            part.pop_back();
            EXPECT_EQ(part, Bytes(whole.begin() + from, whole.begin() + from + count))
                << from << "+" << count;
          }
        }
        unsigned char beyond = 0;
        for (std::size_t past : {0, 1}) {
          Base64Cursor cursor(text);
          cursor.skip(whole.size() + past);
          EXPECT_THROW(cursor.read(&beyond, 1), Base64DecodeException);
        }
      }
    }
  }
}

TEST(CoreOpensslStack, OwnsAndFreesItsElements) {
  X509Ptr first = coretest::makeRsaCertificate();
  X509Ptr second = coretest::makeRsaCertificate();
  {
    Openssl::Stack<x509_st> stack(&X509_free);
    EXPECT_EQ(stack.push(first.release()), 1);
    EXPECT_EQ(stack.push(X509_dup(second.get())), 2);
    // Readable as the typed stack OpenSSL's functions take.
    ASSERT_EQ(sk_X509_num(stack.get()), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(stack.get(), 1), second.get()), 0);
  }  // the leak checker sees both elements freed here
  Openssl::Stack<X509_extension_st> empty(&X509_EXTENSION_free);
  EXPECT_EQ(sk_X509_EXTENSION_num(empty.get()), 0);
}

}  // namespace
