// GOST R 34.11 digests of the engine: software steps against gost-engine's
// own output, and the token path (shared contexts, errors) over a FakeToken.
#include <cstdint>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "engine_test_support.h"
#include "testsupport/StockTool.h"

using namespace enginetest;

namespace {

// One row per GOST hash: its NID, the name the stock dgst tool takes as an option, and its output
// size in bytes.
struct DigestCase {
  int nid;
  const char *opensslName;
  size_t size;
};

const DigestCase kDigests[] = {
    {NID_id_GostR3411_94, "md_gost94", 32},
    {NID_id_GostR3411_2012_256, "md_gost12_256", 32},
    {NID_id_GostR3411_2012_512, "md_gost12_512", 64},
};

// Finishes into a buffer of EVP_MAX_MD_SIZE and trims it to the reported length. A failed final
// returns an empty Bytes, which the token tests take as the sign of failure.
Bytes finish(EVP_MD_CTX *ctx) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(ctx, out.data(), &len)) return {};
  out.resize(len);
  return out;
}

}  // namespace

TEST(EngineSoftDigest, KnownVectors) {
  struct Vector {
    int nid;
    const char *input;
    const char *expected;
  } vectors[] = {
      {NID_id_GostR3411_94, "", "3f25bc1fbbce27ca10fb1958f319473ae7e17482c3b53ecf47a7e2de8aabe4c8"},
      {NID_id_GostR3411_94, "abc",
       "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {NID_id_GostR3411_2012_256, "",
       "3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb"},
      {NID_id_GostR3411_2012_256, "abc",
       "4e2919cf137ed41ec4fb6270c61826cc4fffb660341e0af3688cd0626d23b481"},
      {NID_id_GostR3411_2012_512, "abc",
       "28156e28317da7c98f4fe2bed6b542d0dab85bb224445fcedaf75d46e26d7eb8d5997f3e0915dd6b7f0aab08d9"
       "c8beb0d8c64bae2ab8b3c8c6bc53b3bf0db728"},
  };
  // The NID and the input are streamed with each check, so a mismatch names its row.
  for (const Vector &v : vectors)
    EXPECT_EQ(hex(digest(v.nid, bytes(v.input))), v.expected) << v.nid << " '" << v.input << "'";
}

// The stock gost engine in a separate process computes the reference over
// random data fed in uneven pieces; a copy taken midway finishes alike.
TEST(EngineSoftDigest, MatchesStockGostEngineAndCopies) {
  // Calling engine() first makes the in-process digests come from this engine. The fixed seed 1234
  // gives the same 100003 bytes on every run.
  engine();
  const testsupport::StockTool tool;
  std::mt19937 rng(1234);
  Bytes data(100003);
  for (auto &b : data) b = static_cast<unsigned char>(rng());
  tool.write("data", std::string(data.begin(), data.end()));

  for (const DigestCase &c : kDigests) {
    const testsupport::ToolRun run =
        tool.run("dgst", "-" + std::string(c.opensslName) + " -r data");
    ASSERT_TRUE(testsupport::succeeded(run)) << c.opensslName;
    std::string reference = run.output.substr(0, run.output.find(' '));

    DigestContextPtr ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(c.nid), nullptr), 1);
    ASSERT_EQ(EVP_MD_CTX_size(ctx.get()), static_cast<int>(c.size));
    // Piece sizes grow as 1, 4, 13, 40, 121 and so on (times 3 plus 1), so the updates cross block
    // boundaries at many offsets. The last piece is clipped to what is left.
    size_t at = 0, piece = 1, copiedAt = 0;
    DigestContextPtr copy(EVP_MD_CTX_new());
    while (at < data.size()) {
      size_t n = std::min(piece, data.size() - at);
      ASSERT_EQ(EVP_DigestUpdate(ctx.get(), data.data() + at, n), 1);
      at += n;
      piece = piece * 3 + 1;
      // The copy is taken once, at the first update that passes the half mark. `copiedAt` records
      // how far it had read, so the copy is later fed only the bytes after that offset.
      if (copiedAt == 0 && at > data.size() / 2) {
        ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
        copiedAt = at;
      }
    }
    EXPECT_EQ(hex(finish(ctx.get())), reference) << c.opensslName;
    // The copy gets the remaining bytes only after the source has finished, so the source's final
    // must not have disturbed the copy.
    ASSERT_EQ(EVP_DigestUpdate(copy.get(), data.data() + copiedAt, data.size() - copiedAt), 1);
    EXPECT_EQ(hex(finish(copy.get())), reference) << c.opensslName;
  }
}

// Source and copy share "ab", then diverge with "X" and "c". Each must equal the one-shot digest
// of its own whole text, so the copy shares no state with its source.
TEST(EngineSoftDigest, CopyIsIndependentOfItsSource) {
  for (const DigestCase &c : kDigests) {
    DigestContextPtr ctx(EVP_MD_CTX_new()), copy(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(c.nid), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "ab", 2), 1);
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "X", 1), 1);
    ASSERT_EQ(EVP_DigestUpdate(copy.get(), "c", 1), 1);
    EXPECT_EQ(finish(copy.get()), digest(c.nid, bytes("abc"))) << c.nid;
    EXPECT_EQ(finish(ctx.get()), digest(c.nid, bytes("abX"))) << c.nid;
    // Re-initialising a used context starts afresh.
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(c.nid), nullptr), 1);
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(c.nid), nullptr), 1);
    EXPECT_EQ(finish(ctx.get()), digest(c.nid, {})) << c.nid;
  }
}

// MICALG yields an allocated name for the 2012 hashes. For the 94 hash the call returns 0 or less
// and leaves `text` null, which OPENSSL_free accepts.
TEST(EngineSoftDigest, Micalg) {
  struct Case {
    int nid;
    const char *micalg;
  } cases[] = {
      {NID_id_GostR3411_2012_256, "gostr3411-2012-256"},
      {NID_id_GostR3411_2012_512, "gostr3411-2012-512"},
      {NID_id_GostR3411_94, nullptr},
  };
  for (const Case &c : cases) {
    DigestContextPtr ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(c.nid), nullptr), 1);
    char *text = nullptr;
    int ok = EVP_MD_CTX_ctrl(ctx.get(), EVP_MD_CTRL_MICALG, 0, &text);
    if (c.micalg == nullptr) {
      EXPECT_LE(ok, 0);
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_EQ(ok, 1);
      EXPECT_STREQ(text, c.micalg);
    }
    OPENSSL_free(text);
  }
  // Drops the error the refused 94 request may leave behind.
  ERR_clear_error();
}

// With token session 55 and hash type 1, the digests in these tests go to the FakeToken, as its
// recorded calls show; TearDown returns both slots to their defaults.
class EngineTokenDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine();
    ERR_clear_error();
    setSession(token.functions(), 55);
    setHashType(1);
  }
  void TearDown() override {
    setHashType(0);
    setSession(nullptr, 0);
    ERR_clear_error();
  }
  FakeToken token;
};

TEST_F(EngineTokenDigest, RunsOnTheTokenWithTheRightMechanism) {
  struct Case {
    int nid;
    CK_MECHANISM_TYPE mechanism;
    size_t size;
  } cases[] = {
      {NID_id_GostR3411_94, CKM_GOSTR3411, 32},
      {NID_id_GostR3411_2012_256, CKM_QX_GOSTR3411_12_256, 32},
      {NID_id_GostR3411_2012_512, CKM_QX_GOSTR3411_12_512, 64},
  };
  // Each hash must pick its own mechanism. The two updates reach the token as two C_DigestUpdate
  // calls, in order, with no buffering, and the token sees the joined "hello token".
  for (const Case &c : cases) {
    token.calls.clear();
    DigestContextPtr ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(c.nid), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "hello ", 6), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "token", 5), 1);
    EXPECT_EQ(finish(ctx.get()).size(), c.size);
    EXPECT_EQ(token.digestMechanism, c.mechanism);
    EXPECT_EQ(token.digested, "hello token");
    EXPECT_EQ(token.calls, (std::vector<std::string>{"C_DigestInit", "C_DigestUpdate",
                                                     "C_DigestUpdate", "C_DigestFinal"}));
  }
}

// Copies share the token's one running digest: one C_DigestFinal serves all.
TEST_F(EngineTokenDigest, CopiesShareOneTokenFinal) {
  // Two copies are taken after one update. All three finals return the same 32 bytes, while the
  // token sees one C_DigestInit and one C_DigestFinal, so the copies ride on the source's running
  // token digest.
  DigestContextPtr ctx(EVP_MD_CTX_new()), copy1(EVP_MD_CTX_new()), copy2(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr),
            1);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "content", 7), 1);
  ASSERT_EQ(EVP_MD_CTX_copy_ex(copy1.get(), ctx.get()), 1);
  ASSERT_EQ(EVP_MD_CTX_copy_ex(copy2.get(), ctx.get()), 1);
  Bytes first = finish(copy1.get());
  Bytes second = finish(copy2.get());
  Bytes third = finish(ctx.get());
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
  EXPECT_EQ(token.count("C_DigestInit"), 1);
  EXPECT_EQ(token.count("C_DigestFinal"), 1);
}

TEST_F(EngineTokenDigest, FailuresCarryEngineReasons) {
  // Every case must fail, and the first queued error must be the engine library with the case's
  // reason. Token refusals go through the same CK_RV table as qx_ge_convert_p11_err, so for
  // example CKR_PIN_INCORRECT gives 151. For the 64-byte 2012-512 hash, any other reported length
  // (65, 63, 16 or 0) gives QXGE_R_DIGEST_TOO_LONG.
  const int lib = get_QXGE_lib_error_code();
  const EVP_MD *md = EVP_get_digestbynid(NID_id_GostR3411_2012_512);
  struct Case {
    const char *name;
    const char *failCall;
    CK_RV rv;
    long lengthOverride;
    bool noSession;
    int reason;
  } cases[] = {
      {"no session", nullptr, 0, -1, true, QXGE_R_NO_SESSION},
      {"init refused", "C_DigestInit", CKR_DEVICE_REMOVED, -1, false, 115},
      {"update refused", "C_DigestUpdate", CKR_OPERATION_NOT_INITIALIZED, -1, false, 149},
      {"final refused", "C_DigestFinal", CKR_PIN_INCORRECT, -1, false, 151},
      {"value over 64 bytes", nullptr, 0, 65, false, QXGE_R_DIGEST_TOO_LONG},
      {"value of 16 bytes", nullptr, 0, 16, false, QXGE_R_DIGEST_TOO_LONG},
      {"value one byte short", nullptr, 0, 63, false, QXGE_R_DIGEST_TOO_LONG},
      {"empty value", nullptr, 0, 0, false, QXGE_R_DIGEST_TOO_LONG},
  };
  for (const Case &c : cases) {
    // Each case resets the injected failures and the length override; the refusal rows use -1 for
    // the override. A null function table empties the session slot for the no-session row.
    token.failures.clear();
    if (c.failCall != nullptr) token.failures[c.failCall] = c.rv;
    token.digestLengthOverride = c.lengthOverride;
    setSession(c.noSession ? nullptr : token.functions(), 56);
    ERR_clear_error();
    DigestContextPtr ctx(EVP_MD_CTX_new());
    // The && chain stops at the first step that fails, so `ok` is false whichever step was
    // refused.
    bool ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), "x", 1) == 1 && !finish(ctx.get()).empty();
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(firstError(), std::make_pair(lib, c.reason)) << c.name;
  }
}

// A running token digest keeps the session it started in: the engine's record
// may be replaced or dropped (SET_SESSION frees it) before the digest ends.
TEST_F(EngineTokenDigest, RunningDigestOwnsItsSession) {
  // The digest starts on session 55. The slot is then moved to 99 and, in the second pass, emptied
  // before the digest goes on. All four token calls (init, two updates, and the one final that the
  // copy shares) must still use 55, so the running digest keeps its own session.
  for (bool dropped : {false, true}) {
    setSession(token.functions(), 55);
    token.digestSessions.clear();
    DigestContextPtr ctx(EVP_MD_CTX_new()), copy(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr),
              1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "ab", 2), 1);
    setSession(token.functions(), 99);
    if (dropped) setSession(nullptr, 0);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "c", 1), 1) << dropped;
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
    EXPECT_EQ(finish(copy.get()).size(), 32u) << dropped;
    EXPECT_EQ(finish(ctx.get()).size(), 32u) << dropped;
    EXPECT_EQ(token.digested, "abc");
    EXPECT_EQ(token.digestSessions, (std::vector<CK_SESSION_HANDLE>{55, 55, 55, 55})) << dropped;
  }
}
