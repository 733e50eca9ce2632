// The module as a peer sees it: pkcs11-tool makes a GOST R 34.10-2012-256
// key pair on the emulated token and signs a digest with it; the stock
// openssl command with the gost engine verifies the signature.
#include "../test_util.h"

#include <regex>

#include "testsupport/StockTool.h"

using namespace qxtoken::crypto;
using namespace qxtest;

namespace {

class TokenCryptoModule : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.file("state");
    ASSERT_EQ(run(env() + QXTEST_QXTOKEN " init 2"), 0);
    ASSERT_EQ(run(env() + QXTEST_QXTOKEN " add sorna 0 main"), 0);
  }

  std::string env() const { return "QXEMU_STATE_DIR='" + state_ + "' "; }

  int tool(const std::string& args, std::string* out = nullptr) {
    // A sanitized module needs its runtimes preloaded into the tool.
    std::string pre;
#ifdef QXTEST_TOOL_PRELOAD
    pre = "LD_PRELOAD='" QXTEST_TOOL_PRELOAD "' ASAN_OPTIONS=detect_leaks=0 ";
#endif
    return run(env() + pre + "pkcs11-tool --module " QXTEST_MODULE " --slot 0 " + args, out);
  }

  TempDir dir_;
  std::string state_;
};

TEST_F(TokenCryptoModule, PkcsToolKeyPairSignsAndThePeerVerifies) {
  std::string out;
  // pkcs11-tool's 2012-256 set "B" is the CryptoPro A curve.
  ASSERT_EQ(tool("--login --pin 50836294 --keypairgen --key-type GOSTR3410-2012-256:B --id 51 --label tk", &out), 0)
      << out;
  const Bytes dgst = randomBytes(32);
  writeFile(dir_.file("dgst.bin"), dgst);
  ASSERT_EQ(tool("--login --pin 50836294 --sign --mechanism GOSTR3410 --id 51 -i " + dir_.file("dgst.bin") + " -o " +
                     dir_.file("sig.bin"),
                 &out),
            0)
      << out;
  const Bytes sig = readFile(dir_.file("sig.bin"));
  ASSERT_EQ(sig.size(), 64u);

  // The public value as the tool lists it.
  ASSERT_EQ(tool("-O --type pubkey", &out), 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("PARAMS OID: *([0-9a-f]+)\\s+VALUE: *([0-9a-f]+)\\s+([0-9a-f]+)")))
      << out;
  const GostParamSet* ps = findGostParamSet(fromHex(m[1]));
  ASSERT_NE(ps, nullptr);
  EXPECT_STREQ(ps->name, "A");
  const Bytes pub = fromHex(std::string(m[2]) + std::string(m[3]));
  ASSERT_EQ(pub.size(), 64u);
  EXPECT_TRUE(gostVerify(*ps, pub, dgst.data(), dgst.size(), sig.data(), sig.size()));

  // SubjectPublicKeyInfo for GOST R 34.10-2012-256 with its parameters.
  Bytes params = der(0x30, cat({ps->oidDer, fromHex("06082A85030701010202")}));
  Bytes algId = der(0x30, cat({fromHex("06082A85030701010101"), params}));
  writeFile(dir_.file("pub.der"), der(0x30, cat({algId, der(0x03, cat({Bytes{0}, der(0x04, pub)}))})));
  const testsupport::StockTool peer;
  const testsupport::ToolRun verified =
      peer.run("pkeyutl", "-verify -pubin -keyform DER -inkey " + dir_.file("pub.der") + " -in " +
                              dir_.file("dgst.bin") + " -sigfile " + dir_.file("sig.bin"));
  EXPECT_TRUE(testsupport::succeeded(verified));
}

}  // namespace
