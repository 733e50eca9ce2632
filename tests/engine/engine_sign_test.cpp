// GOST R 34.10 signing and key-transport opening through the engine's key
// methods: software keys in gost-engine, token-style keys over a FakeToken.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "engine/qx_ge_gost.h"
#include "engine_test_support.h"

using namespace enginetest;

namespace {

// One key kind under test: the key NID, the paramset passed to generateKey, the signature length
// every path must produce, and the mechanism the fake token must see for a token-side signature.
struct KeyCase {
  int nid;
  const char *paramset;
  size_t signatureSize;
  CK_MECHANISM_TYPE mechanism;
};

// All three GOST R 34.10 key sizes. Only the 512-bit key gives a 128-byte signature and uses the
// 512-bit mechanism. The 2001 and 2012-256 keys both give 64 bytes under CKM_GOSTR3410.
const KeyCase kKeys[] = {
    {NID_id_GostR3410_2001, "A", 64, CKM_GOSTR3410},
    {NID_id_GostR3410_2012_256, "A", 64, CKM_GOSTR3410},
    {NID_id_GostR3410_2012_512, "A", 128, CKM_QX_GOSTR3410_512},
};

// Resolves the digest NID to an EVP_MD, so tests can name digests by NID when calling the shared
// helpers.
Bytes digestSign(EVP_PKEY *key, int mdNid, const Bytes &data) {
  return enginetest::digestSign(key, EVP_get_digestbynid(mdNid), data);
}

bool digestVerify(EVP_PKEY *key, int mdNid, const Bytes &data, const Bytes &sig) {
  return enginetest::digestVerify(key, EVP_get_digestbynid(mdNid), data, sig);
}

}  // namespace

// For each key size this signs, checks the signature length, verifies it, then makes sure a
// one-bit change breaks verification.
TEST(EngineSoftSign, SignsAndVerifiesEveryKeySize) {
  for (const KeyCase &c : kKeys) {
    PkeyPtr key = generateKey(c.nid, c.paramset);
    int md = digestNidFor(c.nid);
    Bytes data = bytes("signed in software");
    Bytes sig = digestSign(key.get(), md, data);
    ASSERT_EQ(sig.size(), c.signatureSize) << c.nid;
    EXPECT_TRUE(digestVerify(key.get(), md, data, sig)) << c.nid;
    // Flips the low bit of byte 5, which lies inside the signature for both the 64- and 128-byte
    // sizes.
    sig[5] ^= 1;
    EXPECT_FALSE(digestVerify(key.get(), md, data, sig)) << c.nid;
  }
  // The failed verification may leave entries on the error queue; clearing them keeps later
  // firstError checks from seeing them.
  ERR_clear_error();
}

TEST(EngineSoftSign, RefusesDigestsOfTheWrongLength) {
  PkeyPtr key = generateKey(NID_id_GostR3410_2012_256);
  PkeyContextPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  // The 2012-256 key signs a 32-byte digest, so a 20-byte input must be refused.
  unsigned char tbs[20] = {1}, sig[64];
  size_t len = sizeof(sig);
  EXPECT_LE(EVP_PKEY_sign(ctx.get(), sig, &len, tbs, sizeof(tbs)), 0);
  unsigned char dgst[32] = {1};
  // A digest of the right length with a 10-byte output, below the 64 bytes the signature needs,
  // must also fail.
  len = 10;  // buffer too small for the signature
  EXPECT_LE(EVP_PKEY_sign(ctx.get(), sig, &len, dgst, sizeof(dgst)), 0);
  ERR_clear_error();
}

TEST(EngineTokenSign, SignsOnTheTokenAndVerifiesInSoftware) {
  for (const KeyCase &c : kKeys) {
    FakeToken token;
    PkeyPtr soft = generateKey(c.nid, c.paramset);
    PkeyPtr key = tokenStyleKey(token, soft.get(), 9);
    int md = digestNidFor(c.nid);

    PkeyContextPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, nullptr, 0), 1);
    EXPECT_EQ(len, c.signatureSize);
    EXPECT_TRUE(token.calls.empty());

    Bytes data = bytes("signed on the token");
    Bytes sig = digestSign(key.get(), md, data);
    ASSERT_EQ(sig.size(), c.signatureSize) << c.nid;
    EXPECT_TRUE(digestVerify(soft.get(), md, data, sig)) << c.nid;
    // The first signature on a session reads the session, then the token's extended info (its
    // type), and only then signs.
    EXPECT_EQ(token.calls,
              (std::vector<std::string>{"C_GetSessionInfo", "C_EX_GetTokenInfoExtended",
                                        "C_SignInit", "C_Sign"}));
    EXPECT_EQ(token.mechanisms, std::vector<CK_MECHANISM_TYPE>{c.mechanism});
    // The token must sign with the object handle 9 that tokenStyleKey linked the key to.
    EXPECT_EQ(token.signKey, 9u);

    // The token type is the session's for good: later signatures go straight to the token.
    token.calls.clear();
    EXPECT_EQ(digestSign(key.get(), md, data).size(), c.signatureSize);
    EXPECT_EQ(token.calls, (std::vector<std::string>{"C_SignInit", "C_Sign"}));
  }
}

// A token type that could not be read is asked for again at the next signature.
TEST(EngineTokenSign, UnreadTokenTypeIsAskedForAgain) {
  FakeToken token;
  PkeyPtr soft = generateKey(NID_id_GostR3410_2012_256);
  PkeyPtr key = tokenStyleKey(token, soft.get(), 4);
  // Makes the token-type read fail, so the engine has no type to decide the signing path.
  token.failures["C_EX_GetTokenInfoExtended"] = CKR_DEVICE_ERROR;
  // With no token type the signature is refused before C_Sign is reached.
  EXPECT_TRUE(digestSign(key.get(), NID_id_GostR3411_2012_256, bytes("x")).empty());
  EXPECT_FALSE(token.called("C_Sign"));
  ERR_clear_error();

  token.failures.clear();
  token.calls.clear();
  // Once the failure is cleared, the full four-call sequence runs again, so a failed type read is
  // not remembered as a type.
  EXPECT_EQ(digestSign(key.get(), NID_id_GostR3411_2012_256, bytes("x")).size(), 64u);
  EXPECT_EQ(token.calls, (std::vector<std::string>{"C_GetSessionInfo", "C_EX_GetTokenInfoExtended",
                                                   "C_SignInit", "C_Sign"}));
}

// A PIN-pad token (type 4) signs a key without confirmation through the
// maker's pair; the attribute is read on that token type only.
TEST(EngineTokenSign, PinPadRule) {
  // Each row is a token type, the key's confirmation flag, whether the key attribute must be read,
  // and the init/sign pair the token must see once each.
  struct Case {
    CK_ULONG tokenType;
    bool needConfirm;
    bool readsAttribute;
    const char *init;
    const char *sign;
  } cases[] = {
      {QX_TOKEN_TYPE_PINPAD, false, true, "C_EX_SignInvisibleInit", "C_EX_SignInvisible"},
      {QX_TOKEN_TYPE_PINPAD, true, true, "C_SignInit", "C_Sign"},
      {1, false, false, "C_SignInit", "C_Sign"},
  };
  for (const Case &c : cases) {
    FakeToken token;
    token.tokenType = c.tokenType;
    PkeyPtr soft = generateKey(NID_id_GostR3410_2012_256);
    // needConfirm reaches the fake token's key, which decides what the attribute read returns.
    PkeyPtr key = tokenStyleKey(token, soft.get(), 4, c.needConfirm);
    Bytes data = bytes("pin pad");
    Bytes sig = digestSign(key.get(), NID_id_GostR3411_2012_256, data);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(digestVerify(soft.get(), NID_id_GostR3411_2012_256, data, sig));
    // Only the PIN-pad token type leads to C_GetAttributeValue. Type 1 goes straight to the
    // standard pair.
    EXPECT_EQ(token.called("C_GetAttributeValue"), c.readsAttribute) << c.tokenType;
    EXPECT_EQ(token.count(c.init), 1) << c.init;
    EXPECT_EQ(token.count(c.sign), 1) << c.sign;
  }
}

TEST(EngineTokenSign, TokenRefusalPushesEngineErrorAndReleasesTheLock) {
  FakeToken token;
  PkeyPtr soft = generateKey(NID_id_GostR3410_2012_256);
  PkeyPtr key = tokenStyleKey(token, soft.get(), 4);
  ERR_clear_error();
  // Makes only C_Sign fail, after the type read and C_SignInit have succeeded.
  token.failures["C_Sign"] = CKR_USER_NOT_LOGGED_IN;
  EXPECT_TRUE(digestSign(key.get(), NID_id_GostR3411_2012_256, bytes("x")).empty());
  // The earliest queued error must come from the engine's library with reason 180, not from
  // OpenSSL.
  EXPECT_EQ(firstError(), std::make_pair(get_QXGE_lib_error_code(), 180));
  ERR_clear_error();

  token.failures.clear();
  // A second signature on the same key must go through once the failure is removed, which it could
  // not do if the failed call had left the session held.
  EXPECT_EQ(digestSign(key.get(), NID_id_GostR3411_2012_256, bytes("x")).size(), 64u);
}

TEST(EngineTokenKey, FreeingTheKeyClosesTheLinkSession) {
  FakeToken token;
  PkeyPtr soft = generateKey(NID_id_GostR3410_2001);
  PkeyPtr key = tokenStyleKey(token, soft.get(), 4);
  // Freeing the key must close session 77, the session tokenStyleKey wrapped for the link, and no
  // other.
  key.reset();
  EXPECT_EQ(token.closedSessions, std::vector<CK_SESSION_HANDLE>{77});
}

namespace {

using I2dTransport = int (*)(QX_GOST_KEY_TRANSPORT *, unsigned char **);

// Looks up gost.so in OpenSSL's engines directory. RTLD_NOLOAD only returns a handle if the
// library is already loaded, so this never loads it. Without it the result is null.
I2dTransport i2dTransport() {
  const char *dir = OPENSSL_info(OPENSSL_INFO_ENGINES_DIR);
  void *h = dlopen((std::string(dir) + "/gost.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  return h != nullptr ? reinterpret_cast<I2dTransport>(dlsym(h, "i2d_GOST_KEY_TRANSPORT"))
                      : nullptr;
}

// Uses the usual two calls: first a size query with a null buffer, then the real encryption. Any
// failure gives an empty result.
Bytes encryptTo(EVP_PKEY *recipient, const Bytes &cek) {
  PkeyContextPtr ctx(EVP_PKEY_CTX_new(recipient, nullptr));
  size_t len = 0;
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, cek.data(), cek.size()) != 1)
    return {};
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, cek.data(), cek.size()) != 1) return {};
  out.resize(len);
  return out;
}

// Returns -2 if init fails, otherwise the result of the first EVP_PKEY_decrypt call that does not
// return 1. That lets tests tell 0 from -1.
int decrypt(EVP_PKEY *key, const Bytes &transport, Bytes &out) {
  PkeyContextPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1) return -2;
  size_t len = 0;
  int rc = EVP_PKEY_decrypt(ctx.get(), nullptr, &len, transport.data(), transport.size());
  if (rc != 1) return rc;
  out.assign(len, 0);
  rc = EVP_PKEY_decrypt(ctx.get(), out.data(), &len, transport.data(), transport.size());
  // On a failed second call, out is emptied. On a failed size query, out is left as it was.
  out.resize(rc == 1 ? len : 0);
  return rc;
}

// Rewrites a transport through gost-engine's own ASN.1 type.
template <typename Edit>
Bytes editTransport(const Bytes &der, Edit edit) {
  // Decodes with gost-engine's d2i and re-encodes with the i2d taken from gost.so. An edit
  // therefore round-trips through the same ASN.1 type the engine parses.
  const QX_GOST_API *api = qx_ge_gost_api();
  const unsigned char *p = der.data();
  QX_GOST_KEY_TRANSPORT *gkt = api->d2i_GOST_KEY_TRANSPORT(nullptr, &p, (long)der.size());
  edit(gkt);
  unsigned char *out = nullptr;
  int len = i2dTransport()(gkt, &out);
  // i2d with a null *out allocates the buffer, so it is copied into Bytes and freed with
  // OPENSSL_free.
  Bytes result(out, out + len);
  OPENSSL_free(out);
  api->GOST_KEY_TRANSPORT_free(gkt);
  return result;
}

// X then Y of the transport's ephemeral key, each little-endian.
Bytes ephemeralPublicData(const Bytes &der, size_t length) {
  Bytes data;
  // Only reads the decoded structure. The re-encoded transport that editTransport returns is
  // discarded.
  editTransport(der, [&](QX_GOST_KEY_TRANSPORT *gkt) {
    EVP_PKEY *eph = X509_PUBKEY_get0(gkt->key_agreement_info->ephem_key);
    auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(eph));
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                    nullptr);
    data.assign(length, 0);
    // Each coordinate fills half of length, padded little-endian. With length 64, X takes bytes
    // 0–31 and Y takes bytes 32–63.
    BN_bn2lebinpad(x, data.data(), (int)length / 2);
    BN_bn2lebinpad(y, data.data() + length / 2, (int)length / 2);
    BN_free(x);
    BN_free(y);
  });
  return data;
}

// Keeps the low 32 bits, least significant byte first. For example, 0x12345678 becomes 78 56 34
// 12.
Bytes le32(CK_ULONG v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

}  // namespace

TEST(EngineSoftVko, SoftwareKeysOpenTheirTransports) {
  Bytes cek(32);
  // The values run 0, 7, 14 … 217 for i up to 31, all within a byte and all distinct, so a wrong
  // byte order shows up.
  for (size_t i = 0; i < cek.size(); ++i) cek[i] = static_cast<unsigned char>(i * 7);
  for (const KeyCase &c : kKeys) {
    PkeyPtr key = generateKey(c.nid, c.paramset);
    Bytes transport = encryptTo(key.get(), cek);
    ASSERT_FALSE(transport.empty()) << c.nid;
    Bytes out;
    EXPECT_EQ(decrypt(key.get(), transport, out), 1) << c.nid;
    EXPECT_EQ(out, cek) << c.nid;
  }
}

TEST(EngineTokenVko, DerivesAndUnwrapsOnTheTokenWithTheRightParameters) {
  for (const KeyCase &c : kKeys) {
    FakeToken token;
    PkeyPtr soft = generateKey(c.nid, c.paramset);
    PkeyPtr key = tokenStyleKey(token, soft.get(), 6);
    Bytes transport = encryptTo(soft.get(), Bytes(32, 1));
    ASSERT_FALSE(transport.empty());
    Bytes ukm, wrapped;
    // Pulls the 8-byte UKM and the 32-byte encrypted key plus 4-byte MAC, 36 bytes in all. The
    // token must receive these as the wrapped value.
    editTransport(transport, [&](QX_GOST_KEY_TRANSPORT *gkt) {
      ukm.assign(gkt->key_agreement_info->eph_iv->data, gkt->key_agreement_info->eph_iv->data + 8);
      wrapped.assign(gkt->key_info->encrypted_key->data, gkt->key_info->encrypted_key->data + 32);
      wrapped.insert(wrapped.end(), gkt->key_info->imit->data, gkt->key_info->imit->data + 4);
    });

    Bytes out;
    ASSERT_EQ(decrypt(key.get(), transport, out), 1) << c.nid;
    EXPECT_EQ(out, token.unwrappedValue);

    size_t publen = c.nid == NID_id_GostR3410_2012_512 ? 128 : 64;
    Bytes pub = ephemeralPublicData(transport, publen);
    Bytes expected;
    CK_MECHANISM_TYPE derive;
    // 2001 keys derive with the point followed by the UKM, 64 + 8 = 72 bytes.
    if (c.nid == NID_id_GostR3410_2001) {
      derive = CKM_GOSTR3410_DERIVE;
      expected = pub;
      expected.insert(expected.end(), ukm.begin(), ukm.end());
    } else {
      // 2012 keys use length-prefixed fields: KDF, point length, point, UKM length 8, UKM. That
      // gives 4+4+64+4+8 = 84 bytes for 256-bit keys and 148 for 512-bit keys.
      derive = CKM_QX_GOSTR3410_12_DERIVE;
      expected = le32(CKD_QX_KDF_4357);
      for (const Bytes &part : {le32(publen), pub, le32(8), ukm})
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(token.mechanisms, (std::vector<CK_MECHANISM_TYPE>{derive, CKM_GOST28147_KEY_WRAP}));
    // Comparing hex strings makes a mismatch readable in the failure output.
    EXPECT_EQ(hex(token.lastDeriveParameter), hex(expected)) << c.nid;
    EXPECT_EQ(token.lastWrapped, wrapped);
    EXPECT_TRUE(token.liveObjects.empty()) << "temporary keys left on the token";
    EXPECT_EQ(token.count("C_DestroyObject"), 2);
  }
}

TEST(EngineTokenVko, RefusesBadTransports) {
  // Pushes a throwaway gost-engine error only to learn that library's error code, then clears the
  // queue.
  const int gostLib = [] {
    ERR_clear_error();
    qx_ge_gost_api()->ERR_GOST_error(0, 1, (char *)"x", 1);
    int lib = ERR_GET_LIB(ERR_peek_error());
    ERR_clear_error();
    return lib;
  }();
  FakeToken token;
  PkeyPtr soft = generateKey(NID_id_GostR3410_2012_256);
  PkeyPtr key = tokenStyleKey(token, soft.get(), 6);
  Bytes transport = encryptTo(soft.get(), Bytes(32, 1));

  // The cases probe each transport field just below and above its only accepted length: 8-byte
  // UKM, 32-byte key and 4-byte MAC. They also cover two cipher parameter sets and input that is
  // not a transport.
  struct Case {
    const char *name;
    Bytes input;
    int result;
    std::pair<int, int> error;  // library and reason of the last entry
  } cases[] = {
      {"cryptopro B parameter set",
       editTransport(transport,
                     [](QX_GOST_KEY_TRANSPORT *g) {
                       // A known but refused parameter set is rejected by the engine itself:
                       // decrypt returns 0 with QXGE_R_UNKNOWN_OID. Every other case returns -1
                       // with a gost-engine reason.
                       ASN1_OBJECT_free(g->key_agreement_info->cipher);
                       g->key_agreement_info->cipher =
                           OBJ_nid2obj(NID_id_Gost28147_89_CryptoPro_B_ParamSet);
                     }),
       0,
       {get_QXGE_lib_error_code(), QXGE_R_UNKNOWN_OID}},
      {"unknown parameter set",
       editTransport(transport,
                     [](QX_GOST_KEY_TRANSPORT *g) {
                       ASN1_OBJECT_free(g->key_agreement_info->cipher);
                       g->key_agreement_info->cipher = OBJ_txt2obj("1.2.643.99.1", 1);
                     }),
       -1,
       {gostLib, QX_GOST_R_INVALID_CIPHER_PARAM_OID}},
      {"7-byte UKM",
       editTransport(transport,
                     [](QX_GOST_KEY_TRANSPORT *g) {
                       ASN1_OCTET_STRING_set(g->key_agreement_info->eph_iv,
                                             (const unsigned char *)"1234567", 7);
                     }),
       -1,
       {gostLib, QX_GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO}},
      {"31-byte encrypted key",
       editTransport(transport,
                     [](QX_GOST_KEY_TRANSPORT *g) {
                       ASN1_OCTET_STRING_set(g->key_info->encrypted_key, Bytes(31, 3).data(), 31);
                     }),
       -1,
       {gostLib, QX_GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO}},
      {"9-byte UKM",
       editTransport(transport,
                     [](QX_GOST_KEY_TRANSPORT *g) {
                       ASN1_OCTET_STRING_set(g->key_agreement_info->eph_iv,
                                             (const unsigned char *)"123456789", 9);
                     }),
       -1,
       {gostLib, QX_GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO}},
      {"33-byte encrypted key",
       editTransport(transport,
                     [](QX_GOST_KEY_TRANSPORT *g) {
                       ASN1_OCTET_STRING_set(g->key_info->encrypted_key, Bytes(33, 3).data(), 33);
                     }),
       -1,
       {gostLib, QX_GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO}},
      {"3-byte MAC",
       editTransport(transport,
                     [](QX_GOST_KEY_TRANSPORT *g) {
                       ASN1_OCTET_STRING_set(g->key_info->imit, Bytes(3, 4).data(), 3);
                     }),
       -1,
       {gostLib, QX_GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO}},
      {"5-byte MAC",
       editTransport(transport,
                     [](QX_GOST_KEY_TRANSPORT *g) {
                       ASN1_OCTET_STRING_set(g->key_info->imit, Bytes(5, 4).data(), 5);
                     }),
       -1,
       {gostLib, QX_GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO}},
      {"not a transport",
       bytes("garbage"),
       -1,
       {gostLib, QX_GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO}},
  };
  for (const Case &c : cases) {
    ERR_clear_error();
    token.calls.clear();
    Bytes out;
    EXPECT_EQ(decrypt(key.get(), c.input, out), c.result) << c.name;
    // No bad transport may reach the token; all checks run before any PKCS#11 call.
    EXPECT_TRUE(token.calls.empty()) << c.name;
    // After the ASN.1 decoder's own entries, if any.
    EXPECT_EQ(
        std::make_pair(ERR_GET_LIB(ERR_peek_last_error()), ERR_GET_REASON(ERR_peek_last_error())),
        c.error)
        << c.name;
  }
  ERR_clear_error();
}

TEST(EngineTokenVko, TokenRefusalsLeaveNoObjects) {
  struct Case {
    const char *call;
    CK_RV rv;
    int reason;
  } cases[] = {
      {"C_DeriveKey", CKR_KEY_FUNCTION_NOT_PERMITTED, 129},
      {"C_UnwrapKey", CKR_WRAPPED_KEY_INVALID, 184},
      {"C_GetAttributeValue", CKR_ATTRIBUTE_SENSITIVE, 103},
  };
  for (const Case &c : cases) {
    FakeToken token;
    // Uses the 512-bit key for every refusal.
    PkeyPtr soft = generateKey(NID_id_GostR3410_2012_512);
    PkeyPtr key = tokenStyleKey(token, soft.get(), 6);
    Bytes transport = encryptTo(soft.get(), Bytes(32, 1));
    // Makes exactly one step of the opening fail: derive, unwrap or attribute read.
    token.failures[c.call] = c.rv;
    ERR_clear_error();
    Bytes out;
    EXPECT_EQ(decrypt(key.get(), transport, out), 0) << c.call;
    EXPECT_EQ(firstError(), std::make_pair(get_QXGE_lib_error_code(), c.reason)) << c.call;
    EXPECT_TRUE(token.liveObjects.empty()) << c.call;
  }
  ERR_clear_error();
}
