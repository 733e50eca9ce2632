// The library must never reach a GOST algorithm through OpenSSL's default
// lookups (in the plug-in those lead back into the token) and must leave
// OpenSSL's error queue as it found it.
#include "test_util.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <atomic>

using namespace qxtoken::crypto;
using namespace qxtest;

namespace {

std::atomic<int> g_engineCalls{0};

int trapInit(EVP_MD_CTX*) {
  ++g_engineCalls;
  return 0;
}
int trapUpdate(EVP_MD_CTX*, const void*, size_t) {
  ++g_engineCalls;
  return 0;
}
int trapFinal(EVP_MD_CTX*, unsigned char*) {
  ++g_engineCalls;
  return 0;
}

const int kNids[] = {NID_id_GostR3411_94, NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512};
EVP_MD* g_mds[3];

int trapDigests(ENGINE*, const EVP_MD** md, const int** nids, int nid) {
  if (!md) {
    *nids = kNids;
    return 3;
  }
  for (int i = 0; i < 3; ++i)
    if (kNids[i] == nid) {
      *md = g_mds[i];
      return 1;
    }
  *md = nullptr;
  return 0;
}

// An engine that stands where the plug-in's engine stands: the default for
// every GOST digest, failing and counting each use.
class TokenCryptoIsolation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 0; i < 3; ++i) {
      g_mds[i] = EVP_MD_meth_new(kNids[i], NID_undef);
      EVP_MD_meth_set_result_size(g_mds[i], i == 2 ? 64 : 32);
      EVP_MD_meth_set_input_blocksize(g_mds[i], 32);
      EVP_MD_meth_set_init(g_mds[i], trapInit);
      EVP_MD_meth_set_update(g_mds[i], trapUpdate);
      EVP_MD_meth_set_final(g_mds[i], trapFinal);
    }
    engine_ = ENGINE_new();
    ASSERT_TRUE(engine_);
    ENGINE_set_id(engine_, "qxtrap");
    ENGINE_set_name(engine_, "trap");
    ENGINE_set_digests(engine_, trapDigests);
    ASSERT_EQ(ENGINE_add(engine_), 1);
    ASSERT_EQ(ENGINE_set_default(engine_, ENGINE_METHOD_ALL), 1);
    for (EVP_MD* md : g_mds) EVP_add_digest(md);
    // The trap works: the default lookup reaches it.
    for (int nid : kNids) {
      ENGINE* e = ENGINE_get_digest_engine(nid);
      EXPECT_EQ(e, engine_);
      if (e) ENGINE_finish(e);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_NE(EVP_DigestInit_ex(ctx, EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr), 1);
    EVP_MD_CTX_free(ctx);
    EXPECT_GT(g_engineCalls.load(), 0);
    ERR_clear_error();
  }
  static void TearDownTestSuite() {
    ENGINE_remove(engine_);
    ENGINE_free(engine_);
    for (EVP_MD* md : g_mds) EVP_MD_meth_free(md);
  }
  void SetUp() override { g_engineCalls = 0; }
  static ENGINE* engine_;
};
ENGINE* TokenCryptoIsolation::engine_ = nullptr;

TEST_F(TokenCryptoIsolation, GostOperationsNeverUseTheDefaultEngine) {
  EXPECT_EQ(
      toHex(digest(DigestAlg::Gost12_256, bytesOf("012345678901234567890123456789012345678901234567890123456789012"))),
      "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
  digest(DigestAlg::Gost94, bytesOf("abc"));
  digest(DigestAlg::Gost12_512, bytesOf("abc"));
  const Bytes ukm = fromHex("0102030405060708");
  for (GostAlg alg : {GostAlg::R2001, GostAlg::R2012_256, GostAlg::R2012_512}) {
    const GostParamSet& ps = setNamed(alg == GostAlg::R2012_512 ? "512-A" : "A");
    GostKeyPair a = gostGenerateKeyPair(alg, ps), b = gostGenerateKeyPair(alg, ps);
    Bytes kek = keyTransportKek(alg, ps, a.privateKey, b.publicKey, ukm, Sbox::TC26Z);
    Bytes h(gostKeySize(alg), 7);
    Bytes sig = gostSign(ps, a.privateKey, h.data(), h.size());
    EXPECT_TRUE(gostVerify(ps, a.publicKey, h.data(), h.size(), sig.data(), sig.size()));
    EXPECT_EQ(kek.size(), 32u);
  }
  EXPECT_EQ(g_engineCalls.load(), 0);
}

TEST_F(TokenCryptoIsolation, ErrorQueueIsLeftAsFound) {
  // One entry of the caller's own must survive, and nothing may be added,
  // by successful calls and by failures inside OpenSSL alike.
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 42);
  RsaKeyPair rsa = rsaGenerateKeyPair(512);
  Bytes junk(64, 0x5A);
  EXPECT_THROW(rsaDecryptPkcs1(rsa.privateKeyDer, junk.data(), junk.size()), CryptoError);
  EXPECT_THROW(rsaKeyFromDer(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}), CryptoError);
  const GostParamSet& ps = setNamed("A");
  EXPECT_THROW(vko(GostAlg::R2001, ps, gostGenerateKeyPair(GostAlg::R2001, ps).privateKey, Bytes(64, 1),
                   fromHex("0102030405060708")),
               CryptoError);
  randomBytes(16);
  unsigned long e = ERR_get_error();
  EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_USER);
  EXPECT_EQ(ERR_GET_REASON(e), 42);
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
