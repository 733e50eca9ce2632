// The checker the fault sweep judges the plug-in with says "no" to a wrong one
// of each kind it is asked about; a checker that said "ok" to everything
// would pass every flow. What it is given here the stock tool made with
// software keys, so nothing of the plug-in takes part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/Command.h"
#include "testsupport/StockTool.h"
#include "testsupport/TempDir.h"

namespace {

using testsupport::runCommand;
using testsupport::TempDir;

const std::string kData = "checked data";

std::string flippedLast(std::string bytes) {
  bytes.back() ^= 0x01;
  return bytes;
}

class FacadeStockCheck : public ::testing::Test {
 protected:
  FacadeStockCheck()
      : m_signer(testsupport::softwareRecipient(m_dir, "signer", kGost)),
        m_other(testsupport::softwareRecipient(m_dir, "other", kGost)) {
    m_dir.write("data", kData);
  }

  // Runs an openssl line in the folder; the bytes of the file it wrote.
  std::string made(const std::string& line, const std::string& output) {
    const testsupport::CommandResult result =
        runCommand("cd '" + m_dir.path() + "' && openssl " + line + " 2>&1");
    if (result.status != 0) ADD_FAILURE() << line << ": " << result.output;
    return m_dir.read(output);
  }

  static constexpr const char* kGost = "-algorithm gost2012_256 -pkeyopt paramset:A";
  TempDir m_dir;
  std::string m_signer, m_other;  // certificates (PEM); keys in <name>.key
  testsupport::StockCheck m_check;
};

TEST_F(FacadeStockCheck, SaysNoToAWrongSignatureOfEachKind) {
  const std::string attached = made(
      "cms -sign -engine gost -binary -nodetach -in data -signer signer.pem -inkey signer.key "
      "-outform DER -out attached.der",
      "attached.der");
  const std::string detached = made(
      "cms -sign -engine gost -binary -in data -signer signer.pem -inkey signer.key "
      "-outform DER -out detached.der",
      "detached.der");
  EXPECT_EQ(m_check.signedContent(attached, m_signer, ""), kData);
  EXPECT_EQ(m_check.signedContent(detached, m_signer, kData), kData);
  // The signature value is the message's last field.
  EXPECT_EQ(m_check.signedContent(flippedLast(attached), m_signer, ""), std::nullopt);
  EXPECT_EQ(m_check.signedContent(attached, m_other, ""), std::nullopt);
  EXPECT_EQ(m_check.signedContent(flippedLast(detached), m_signer, kData), std::nullopt);
  EXPECT_EQ(m_check.signedContent(detached, m_signer, "other data"), std::nullopt);
  EXPECT_EQ(m_check.signedContent(detached, m_signer, ""), std::nullopt);

  const std::vector<unsigned char> hash(32, 0x5a);
  m_dir.write("hash", std::string(hash.begin(), hash.end()));
  const std::string raw =
      made("pkeyutl -engine gost -sign -inkey signer.key -in hash -out raw", "raw");
  const std::vector<unsigned char> signature(raw.begin(), raw.end());
  const std::string flipped = flippedLast(raw);
  std::vector<unsigned char> otherHash = hash;
  otherHash[0] ^= 0x01;
  EXPECT_TRUE(m_check.signs(m_signer, hash, signature));
  EXPECT_FALSE(m_check.signs(m_signer, hash, {flipped.begin(), flipped.end()}));
  EXPECT_FALSE(m_check.signs(m_signer, otherHash, signature));
  EXPECT_FALSE(m_check.signs(m_other, hash, signature));
}

TEST_F(FacadeStockCheck, SaysNoToAWrongRequestAndEnvelope) {
  const std::string request = made(
      "req -engine gost -new -key signer.key -subj /CN=checked -out request.pem", "request.pem");
  made("req -engine gost -in request.pem -outform DER -out request.der", "request.der");
  m_dir.write("tampered.der", flippedLast(m_dir.read("request.der")));
  const std::string tampered =
      made("req -engine gost -inform DER -in tampered.der -out tampered.pem", "tampered.pem");
  EXPECT_TRUE(m_check.requestOfKey(request, m_signer));
  EXPECT_FALSE(m_check.requestOfKey(request, m_other));
  EXPECT_FALSE(m_check.requestOfKey(tampered, m_signer));

  const std::string envelope = made(
      "cms -encrypt -engine gost -binary -gost89 -in data -outform DER -out envelope.der "
      "signer.pem",
      "envelope.der");
  const std::string key = m_dir.read("signer.key");
  EXPECT_EQ(m_check.opened(envelope, key, m_signer), kData);
  EXPECT_EQ(m_check.opened(envelope, m_dir.read("other.key"), m_other), std::nullopt);
  EXPECT_NE(m_check.opened(flippedLast(envelope), key, m_signer), kData);
}

}  // namespace
