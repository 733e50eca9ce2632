// Cryptographic mechanisms through the module: key generation, signatures
// with the PIN-pad confirmation and the journal, digests, key agreement,
// unwrapping and encryption. Results are checked with the token's own
// arithmetic library and with OpenSSL's RSA.
#include "loaded_module.h"

#include "token_crypto.h"

#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

using namespace qxtest;
namespace cr = qxtoken::crypto;
using qxemu::Bytes;

namespace {

// Parameter-set identifiers kept as raw bytes. kParamA and kParam512A go into CKA_GOSTR3410_PARAMS
// for the 256- and 512-bit key types. The kHash values go into CKA_GOSTR3411_PARAMS or into a
// digest mechanism's parameter.
const Bytes kParamA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kParam512A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
const Bytes kHash94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes kHash12_256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kHash12_512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

struct KeyPair {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
};

// Standard two-call read: the first call, with a null buffer, gets the length, and the second
// fills a buffer of that size. Only the first call's code is reported through rv, and when that
// call fails an empty vector comes back.
Bytes readAttr(const LoadedModule& m, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t,
               CK_RV* rv = nullptr) {
  CK_ATTRIBUTE a = {t, nullptr, 0};
  CK_RV r = m->C_GetAttributeValue(h, o, &a, 1);
  if (rv) *rv = r;
  if (r != CKR_OK) return {};
  Bytes out(a.ulValueLen);
  a.pValue = out.data();
  m->C_GetAttributeValue(h, o, &a, 1);
  return out;
}

// Key-pair templates as the token library builds them.
CK_RV generateGost(const LoadedModule& m, CK_SESSION_HANDLE h, CK_KEY_TYPE type, const Bytes& params, const Bytes* hash,
                   KeyPair& out, bool needConfirm = false, bool journal = false) {
  // Static, so the addresses stored in the templates stay valid. The other pointed-to values are
  // locals that live until C_GenerateKeyPair returns.
  static CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Derivation is allowed only when neither confirmation nor the journal is asked for. For
  // example, needConfirm true gives CKA_DERIVE false, which the key-agreement test relies on.
  CK_BBOOL confirm = needConfirm, jour = journal, derive = !needConfirm && !journal;
  CK_BYTE id[] = {1, 2, 3, 4};
  std::vector<CK_ATTRIBUTE> pub = {{CKA_CLASS, &pubClass, sizeof pubClass},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_VERIFY, &yes, 1},
                                   {CKA_PRIVATE, &no, 1},
                                   {CKA_ID, id, sizeof id},
                                   {CKA_QX_JOURNAL, &jour, 1}};
  std::vector<CK_ATTRIBUTE> priv = {{CKA_CLASS, &privClass, sizeof privClass},
                                    {CKA_TOKEN, &yes, 1},
                                    {CKA_SIGN, &yes, 1},
                                    {CKA_PRIVATE, &yes, 1},
                                    {CKA_QX_NEED_PIN, &no, 1},
                                    {CKA_QX_NEED_CONFIRM, &confirm, 1},
                                    {CKA_ID, id, sizeof id},
                                    {CKA_QX_JOURNAL, &jour, 1}};
  // Both halves get the key type and the parameter set. They get hash parameters only when given,
  // since the R2001 row makes its key without them.
  for (auto* t : {&pub, &priv}) {
    t->push_back({CKA_KEY_TYPE, &type, sizeof type});
    t->push_back({CKA_GOSTR3410_PARAMS, const_cast<CK_BYTE*>(params.data()), params.size()});
    if (hash) t->push_back({CKA_GOSTR3411_PARAMS, const_cast<CK_BYTE*>(hash->data()), hash->size()});
  }
  priv.push_back({CKA_DERIVE, &derive, 1});
  // Any key type other than CKK_GOSTR3410 gets the 512-bit generator.
  CK_MECHANISM mech = {type == CKK_GOSTR3410 ? CKM_GOSTR3410_KEY_PAIR_GEN : CKM_QX_GOSTR3410_512_KEY_PAIR_GEN, nullptr,
                       0};
  return m->C_GenerateKeyPair(h, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &out.pub, &out.priv);
}

// Runs init, then a size query with a null buffer, then the real call into a buffer of the
// reported size, which is resized to the final length. invisible switches all three steps to the
// extended silent entry points. On failure an empty vector is returned and *rv holds the code of
// the step that failed.
Bytes signWith(const LoadedModule& m, CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mt, CK_OBJECT_HANDLE key,
               const Bytes& data, CK_RV* rv, bool invisible = false) {
  CK_MECHANISM mech = {mt, nullptr, 0};
  *rv = invisible ? m.x()->C_EX_SignInvisibleInit(h, &mech, key) : m->C_SignInit(h, &mech, key);
  if (*rv != CKR_OK) return {};
  CK_ULONG len = 0;
  auto* in = const_cast<CK_BYTE*>(data.data());
  *rv = invisible ? m.x()->C_EX_SignInvisible(h, in, data.size(), nullptr, &len)
                  : m->C_Sign(h, in, data.size(), nullptr, &len);
  if (*rv != CKR_OK) return {};
  Bytes sig(len);
  *rv = invisible ? m.x()->C_EX_SignInvisible(h, in, data.size(), sig.data(), &len)
                  : m->C_Sign(h, in, data.size(), sig.data(), &len);
  sig.resize(len);
  return sig;
}

class TokenMechanisms : public ::testing::Test {
 protected:
  // Each test gets one Sorna token in slot 0, a module loaded once that token exists, and a
  // read/write session logged in as user.
  void SetUp() override {
    token_ = dir_.addToken(qxemu::Profile::Sorna, 0);
    m_ = std::make_unique<LoadedModule>();
    h_ = m_->open(0);
    ASSERT_EQ(m_->login(h_, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
  }
  const LoadedModule& m() { return *m_; }
  // Members are destroyed in reverse order, so the module is finalised and unloaded before the
  // state directory goes away.
  qxemu::StateDir dir_;
  std::optional<qxemu::Token> token_;
  std::unique_ptr<LoadedModule> m_;
  CK_SESSION_HANDLE h_ = 0;
};

struct GostCase {
  const char* name;
  CK_KEY_TYPE type;
  const Bytes* params;
  const Bytes* hash;
  CK_MECHANISM_TYPE signMech;
  cr::GostAlg alg;
  size_t size;  // digest and coordinate size
};
std::ostream& operator<<(std::ostream& os, const GostCase& c) { return os << c.name; }

// Runs each of its tests once per GostCase row.
class TokenGostKeys : public TokenMechanisms, public ::testing::WithParamInterface<GostCase> {};

TEST_P(TokenGostKeys, GenerateSignAndVerify) {
  const auto& c = GetParam();
  KeyPair kp;
  ASSERT_EQ(generateGost(m(), h_, c.type, *c.params, c.hash, kp), CKR_OK);
  Bytes pub = readAttr(m(), h_, kp.pub, CKA_VALUE);
  // A public value holds both curve coordinates, so it is twice the coordinate size: 64 bytes for
  // 256-bit keys and 128 for 512-bit keys.
  ASSERT_EQ(pub.size(), 2 * c.size);
  CK_RV rv;
  readAttr(m(), h_, kp.priv, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
  // The R2001 row passes no hash and reads back kHash94. The other rows read back the hash they
  // were made with.
  EXPECT_EQ(readAttr(m(), h_, kp.priv, CKA_GOSTR3411_PARAMS), c.hash ? *c.hash : kHash94)
      << "a 2001 key's hash parameters are implied";
  EXPECT_EQ(readAttr(m(), h_, kp.priv, CKA_DERIVE), Bytes{CK_TRUE});
  EXPECT_EQ(readAttr(m(), h_, kp.priv, CKA_QX_NEED_CONFIRM), Bytes{CK_FALSE});

  // These mechanisms sign a ready digest, so its length must equal the case size. One byte less is
  // refused with CKR_DATA_LEN_RANGE.
  Bytes digest(c.size, 0x5A);
  Bytes sig = signWith(m(), h_, c.signMech, kp.priv, digest, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(sig.size(), 2 * c.size);
  EXPECT_TRUE(
      cr::gostVerify(*cr::findGostParamSet(*c.params), pub, digest.data(), digest.size(), sig.data(), sig.size()));

  Bytes shortDigest(c.size - 1, 1);
  signWith(m(), h_, c.signMech, kp.priv, shortDigest, &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(m()->C_SignInit(h_, &rsa, kp.priv), CKR_KEY_TYPE_INCONSISTENT);
  CK_ULONG len = 0;
  // Neither the refused short digest nor the refused RSA init leaves a signing operation open.
  EXPECT_EQ(m()->C_Sign(h_, digest.data(), digest.size(), nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
}

// Two rows share the 256-bit key type and differ only in their hash parameters. The third row uses
// the 512-bit key type and mechanism and a 64-byte size. The name generator makes test names such
// as GenerateSignAndVerify/R2001.
INSTANTIATE_TEST_SUITE_P(Table, TokenGostKeys,
                         ::testing::Values(GostCase{"R2001", CKK_GOSTR3410, &kParamA, nullptr, CKM_GOSTR3410,
                                                    cr::GostAlg::R2001, 32},
                                           GostCase{"R2012_256", CKK_GOSTR3410, &kParamA, &kHash12_256, CKM_GOSTR3410,
                                                    cr::GostAlg::R2012_256, 32},
                                           GostCase{"R2012_512", CKK_QX_GOSTR3410_512, &kParam512A, &kHash12_512,
                                                    CKM_QX_GOSTR3410_512, cr::GostAlg::R2012_512, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// A token that makes keys extractable by default hands out the key material
// of a key whose template did not say otherwise, until it is made sensitive.
TEST_F(TokenMechanisms, ExtractableByDefaultKeepsOnlyWhatTheTemplateAsks) {
  // generateGost sets neither CKA_SENSITIVE nor CKA_EXTRACTABLE, so the token's default decides
  // them and the flags derived from them.
  token_->setExtractableByDefault(true);
  KeyPair kp;
  ASSERT_EQ(generateGost(m(), h_, CKK_GOSTR3410, kParamA, nullptr, kp), CKR_OK);
  for (CK_ATTRIBUTE_TYPE t : {CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
    EXPECT_EQ(readAttr(m(), h_, kp.priv, t), Bytes{CK_FALSE}) << std::hex << t;
  EXPECT_EQ(readAttr(m(), h_, kp.priv, CKA_EXTRACTABLE), Bytes{CK_TRUE});
  EXPECT_EQ(readAttr(m(), h_, kp.priv, CKA_VALUE).size(), 32u) << "the private value leaves the token";

  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE sensitive = {CKA_SENSITIVE, &yes, 1};
  // Once the key is made sensitive, reading its private value is refused, as it is for keys made
  // on a token with the normal default.
  ASSERT_EQ(m()->C_SetAttributeValue(h_, kp.priv, &sensitive, 1), CKR_OK);
  CK_RV rv = CKR_OK;
  readAttr(m(), h_, kp.priv, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
}

TEST_F(TokenMechanisms, GenerationRefusals) {
  KeyPair kp;
  // Each refusal tests one rule: a 512-bit parameter set under the 256-bit key type, an unknown
  // identifier, a 256-bit parameter set with the 512-bit hash, and generation without a login.
  EXPECT_EQ(generateGost(m(), h_, CKK_GOSTR3410, kParam512A, nullptr, kp), CKR_TEMPLATE_INCONSISTENT);
  const Bytes unknown = {0x06, 0x03, 0x2A, 0x03, 0x04};
  EXPECT_EQ(generateGost(m(), h_, CKK_GOSTR3410, unknown, nullptr, kp), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(generateGost(m(), h_, CKK_GOSTR3410, kParamA, &kHash12_512, kp), CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(m()->C_Logout(h_), CKR_OK);
  EXPECT_EQ(generateGost(m(), h_, CKK_GOSTR3410, kParamA, nullptr, kp), CKR_USER_NOT_LOGGED_IN);
  // Counting one object in all shows that none of the four refused generations stored a key.
  EXPECT_EQ(token_->objects().size(), 1u) << "nothing half-made";
}

TEST_F(TokenMechanisms, RsaSignAndDecrypt) {
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE pub[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_KEY_TYPE, &rsa, sizeof rsa},
                        {CKA_ENCRYPT, &yes, 1},
                        {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE priv[] = {{CKA_CLASS, &privClass, sizeof privClass},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_KEY_TYPE, &rsa, sizeof rsa},
                         {CKA_DECRYPT, &yes, 1}};
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  KeyPair kp;
  // Points the modulus size at 4096, which is refused with CKR_KEY_SIZE_RANGE, then back at 1024
  // for the real pair.
  CK_ULONG tooBig = 4096;
  pub[4].pValue = &tooBig;
  EXPECT_EQ(m()->C_GenerateKeyPair(h_, &gen, pub, 5, priv, 4, &kp.pub, &kp.priv), CKR_KEY_SIZE_RANGE);
  pub[4].pValue = &bits;
  ASSERT_EQ(m()->C_GenerateKeyPair(h_, &gen, pub, 5, priv, 4, &kp.pub, &kp.priv), CKR_OK);
  Bytes n = readAttr(m(), h_, kp.priv, CKA_MODULUS), e = readAttr(m(), h_, kp.priv, CKA_PUBLIC_EXPONENT);
  // 1024 bits give a 128-byte modulus. The exponent reads as 65537, the bytes 01 00 01.
  ASSERT_EQ(n.size(), 128u);
  EXPECT_EQ(e, (Bytes{1, 0, 1}));
  EXPECT_EQ(readAttr(m(), h_, kp.priv, CKA_SENSITIVE), Bytes{CK_TRUE});

  // The public half as OpenSSL sees it.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The modulus and the exponent become an OpenSSL public key through the parameter builder, so
  // the signature and the ciphertext are checked outside the token.
  BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, "n", bn_n);
  OSSL_PARAM_BLD_push_BN(bld, "e", bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", "provider=default");
  EVP_PKEY* pkey = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(fctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);

  Bytes digestInfo(35, 0x11);
  CK_RV rv;
  // CKM_RSA_PKCS pads and signs the 35 bytes as given. Recovering with PKCS#1 padding under the
  // public key must therefore yield the same 35 bytes.
  Bytes sig = signWith(m(), h_, CKM_RSA_PKCS, kp.priv, digestInfo, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(sig.size(), 128u);
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, "provider=default");
  Bytes recovered(128);
  size_t rlen = recovered.size();
  ASSERT_EQ(EVP_PKEY_verify_recover_init(vctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_verify_recover(vctx, recovered.data(), &rlen, sig.data(), sig.size()), 1);
  recovered.resize(rlen);
  EXPECT_EQ(recovered, digestInfo);

  Bytes secret = {'k', 'e', 'y'};
  EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, "provider=default");
  Bytes ct(128);
  size_t ctlen = ct.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(ectx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_PADDING);
  // OpenSSL encrypts with PKCS#1 v1.5 padding under the public half, and the token's private key
  // decrypts.
  ASSERT_EQ(EVP_PKEY_encrypt(ectx, ct.data(), &ctlen, secret.data(), secret.size()), 1);
  CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(m()->C_DecryptInit(h_, &mech, kp.priv), CKR_OK);
  Bytes pt(ct.size());
  CK_ULONG ptlen = pt.size();
  ASSERT_EQ(m()->C_Decrypt(h_, ct.data(), ct.size(), pt.data(), &ptlen), CKR_OK);
  pt.resize(ptlen);
  EXPECT_EQ(pt, secret);
  ct[5] ^= 0x40;  // a damaged ciphertext fails its padding
  // A finished single-part decryption ends the operation, so it must be started again before the
  // damaged ciphertext is tried.
  ASSERT_EQ(m()->C_DecryptInit(h_, &mech, kp.priv), CKR_OK);
  ptlen = 128;
  EXPECT_EQ(m()->C_Decrypt(h_, ct.data(), ct.size(), pt.data(), &ptlen), CKR_QX_DECRYPT_UNSUCCESSFUL);

  EVP_PKEY_CTX_free(ectx);
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
}

struct DigestCase {
  const char* name;
  CK_MECHANISM_TYPE mech;
  const Bytes* oid;
  cr::DigestAlg alg;
};
std::ostream& operator<<(std::ostream& os, const DigestCase& c) { return os << c.name; }

class TokenDigests : public TokenMechanisms, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(TokenDigests, HardwareAndSoftwareAgree) {
  const auto& c = GetParam();
  // Digesting needs no login, so the session is logged out first.
  ASSERT_EQ(m()->C_Logout(h_), CKR_OK) << "no login needed";
  const std::string text = "The quick brown fox jumps over the lazy dog";
  Bytes want = cr::digest(c.alg, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Without a mechanism parameter the digest is labelled hardware, and with the hash identifier as
  // parameter it is labelled software. Both must match the library's digest of the same text.
  for (bool withOid : {false, true}) {
    CK_MECHANISM mech = {c.mech, withOid ? const_cast<CK_BYTE*>(c.oid->data()) : nullptr, withOid ? c.oid->size() : 0};
    ASSERT_EQ(m()->C_DigestInit(h_, &mech), CKR_OK);
    // A second init while a digest is open replaces it instead of failing.
    ASSERT_EQ(m()->C_DigestInit(h_, &mech), CKR_OK) << "a new start replaces an unfinished digest";
    auto* p = reinterpret_cast<CK_BYTE*>(const_cast<char*>(text.data()));
    // The text is split into two updates, so the multi-part path must join the first 10 bytes and
    // the rest.
    ASSERT_EQ(m()->C_DigestUpdate(h_, p, 10), CKR_OK);
    ASSERT_EQ(m()->C_DigestUpdate(h_, p + 10, text.size() - 10), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(m()->C_DigestFinal(h_, nullptr, &len), CKR_OK);
    ASSERT_EQ(len, want.size());
    Bytes got(len);
    // A one-byte buffer is refused and the needed length is written back. The operation stays
    // open, so the next call with the corrected length succeeds.
    len = 1;
    EXPECT_EQ(m()->C_DigestFinal(h_, got.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, want.size());
    ASSERT_EQ(m()->C_DigestFinal(h_, got.data(), &len), CKR_OK);
    EXPECT_EQ(got, want) << (withOid ? "software" : "hardware");
    // A successful final ends the operation.
    EXPECT_EQ(m()->C_DigestFinal(h_, got.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  }
  Bytes other = {0x06, 0x01, 0x00};
  CK_MECHANISM bad = {c.mech, other.data(), other.size()};
  // An identifier that the module does not know as a hash parameter is refused.
  EXPECT_EQ(m()->C_DigestInit(h_, &bad), CKR_MECHANISM_PARAM_INVALID);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenDigests,
    ::testing::Values(DigestCase{"Gost94", CKM_GOSTR3411, &kHash94, cr::DigestAlg::Gost94},
                      DigestCase{"Gost12_256", CKM_QX_GOSTR3411_12_256, &kHash12_256, cr::DigestAlg::Gost12_256},
                      DigestCase{"Gost12_512", CKM_QX_GOSTR3411_12_512, &kHash12_512, cr::DigestAlg::Gost12_512}),
    [](const auto& info) { return std::string(info.param.name); });

// The byte record of the 2012 key agreement: little-endian words around the
// public value and the UKM.
Bytes agreementRecord(CK_ULONG kdf, const Bytes& pub, const Bytes& ukm) {
  Bytes r;
  // Writes v as four bytes, least significant first, so 1 gives 01 00 00 00. With a 64-byte public
  // value and an 8-byte UKM the record is 4 + 4 + 64 + 4 + 8 = 84 bytes.
  auto word = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<CK_BYTE>(v >> (8 * i)));
  };
  word(static_cast<std::uint32_t>(kdf));
  word(static_cast<std::uint32_t>(pub.size()));
  r.insert(r.end(), pub.begin(), pub.end());
  word(static_cast<std::uint32_t>(ukm.size()));
  r.insert(r.end(), ukm.begin(), ukm.end());
  return r;
}

// pub and ukm are taken by value, so the buffers that p and record point into live until
// C_DeriveKey returns.
CK_RV derive(const LoadedModule& m, CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mt, CK_OBJECT_HANDLE key, CK_ULONG kdf,
             Bytes pub, Bytes ukm, CK_OBJECT_HANDLE* out) {
  static CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  static CK_KEY_TYPE type = CKK_GOST28147;
  static CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  // The derived key is a session object and is extractable, so its value can be read and compared.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, 1},
                      {CKA_EXTRACTABLE, &yes, 1}};
  QX_GOSTR3410_DERIVE_PARAMS p = {kdf, pub.data(), pub.size(), ukm.data(), ukm.size()};
  Bytes record = agreementRecord(kdf, pub, ukm);
  CK_MECHANISM mech = {mt, &p, sizeof p};
  // CKM_QX_GOSTR3410_12_DERIVE takes the byte record as its parameter, and the other mechanism
  // takes the structure.
  if (mt == CKM_QX_GOSTR3410_12_DERIVE) mech = {mt, record.data(), record.size()};
  return m->C_DeriveKey(h, &mech, key, t, 4, out);
}

TEST_F(TokenMechanisms, KeyAgreementIsSymmetricAndKeyTransportUnwraps) {
  KeyPair a, b;
  ASSERT_EQ(generateGost(m(), h_, CKK_GOSTR3410, kParamA, &kHash12_256, a), CKR_OK);
  ASSERT_EQ(generateGost(m(), h_, CKK_GOSTR3410, kParamA, &kHash12_256, b), CKR_OK);
  Bytes pubA = readAttr(m(), h_, a.pub, CKA_VALUE), pubB = readAttr(m(), h_, b.pub, CKA_VALUE);
  Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
  for (CK_MECHANISM_TYPE mt :
       {CK_MECHANISM_TYPE(CKM_GOSTR3410_DERIVE), CK_MECHANISM_TYPE(CKM_QX_GOSTR3410_12_DERIVE)}) {
    CK_OBJECT_HANDLE ab = 0, ba = 0;
    // Each side derives from its own private key and the other side's public value with the same
    // UKM. Both must reach the same 32-byte key.
    ASSERT_EQ(derive(m(), h_, mt, a.priv, CKD_NULL, pubB, ukm, &ab), CKR_OK);
    ASSERT_EQ(derive(m(), h_, mt, b.priv, CKD_NULL, pubA, ukm, &ba), CKR_OK);
    Bytes v = readAttr(m(), h_, ab, CKA_VALUE);
    EXPECT_EQ(v.size(), 32u);
    EXPECT_EQ(v, readAttr(m(), h_, ba, CKA_VALUE));
    EXPECT_EQ(m()->C_DestroyObject(h_, ab), CKR_OK);
  }
  CK_OBJECT_HANDLE none;
  // Three refused parameter sets: a UKM one byte short of eight, a made-up 64-byte public value,
  // and the unknown KDF code 7.
  EXPECT_EQ(derive(m(), h_, CKM_GOSTR3410_DERIVE, a.priv, CKD_NULL, pubB, Bytes(7, 1), &none),
            CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(derive(m(), h_, CKM_GOSTR3410_DERIVE, a.priv, CKD_NULL, Bytes(64, 0), ukm, &none),
            CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(derive(m(), h_, CKM_GOSTR3410_DERIVE, a.priv, 7, pubB, ukm, &none), CKR_MECHANISM_PARAM_INVALID);

  // Key transport: the module's KEK unwraps what the sender wrapped.
  CK_OBJECT_HANDLE kek = 0;
  // b derives the KEK with the KDF from a's public value. The sender's side is played by
  // cryptoProWrap, which wraps the content key in software under the same KEK value and UKM.
  ASSERT_EQ(derive(m(), h_, CKM_QX_GOSTR3410_12_DERIVE, b.priv, CKD_QX_KDF_4357, pubA, ukm, &kek), CKR_OK);
  Bytes cek(32, 0xC3);
  Bytes wrapped = cr::cryptoProWrap(cr::Sbox::CryptoProA, readAttr(m(), h_, kek, CKA_VALUE), ukm, cek);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GOST28147;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_TOKEN, &no, 1}};
  CK_MECHANISM wrap = {CKM_GOST28147_KEY_WRAP, ukm.data(), ukm.size()};
  CK_OBJECT_HANDLE got = 0;
  // The UKM is the unwrap mechanism's parameter, matching what the wrap used.
  ASSERT_EQ(m()->C_UnwrapKey(h_, &wrap, kek, wrapped.data(), wrapped.size(), t, 3, &got), CKR_OK);
  EXPECT_EQ(readAttr(m(), h_, got, CKA_VALUE), cek);
  // Changing one byte of the wrapped blob makes the module refuse it with CKR_WRAPPED_KEY_INVALID.
  wrapped.back() ^= 1;
  EXPECT_EQ(m()->C_UnwrapKey(h_, &wrap, kek, wrapped.data(), wrapped.size(), t, 3, &got), CKR_WRAPPED_KEY_INVALID);

  // A key that may not derive does not.
  KeyPair c;
  // needConfirm true makes generateGost set CKA_DERIVE false on the private key.
  ASSERT_EQ(generateGost(m(), h_, CKK_GOSTR3410, kParamA, nullptr, c, true), CKR_OK);
  EXPECT_EQ(derive(m(), h_, CKM_GOSTR3410_DERIVE, c.priv, CKD_NULL, pubB, ukm, &none), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(TokenMechanisms, Gost28147RoundTrip) {
  CK_MECHANISM gen = {CKM_GOST28147_KEY_GEN, nullptr, 0};
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_ENCRYPT, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
  CK_OBJECT_HANDLE key = 0;
  // The template names no key type, yet generation succeeds, and the key's value then reads as
  // sensitive.
  ASSERT_EQ(m()->C_GenerateKey(h_, &gen, t, 4, &key), CKR_OK);
  CK_RV rv;
  readAttr(m(), h_, key, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
  Bytes iv = {9, 8, 7, 6, 5, 4, 3, 2}, plain(1500, 0x42);
  // The 8-byte IV is the mechanism parameter for both directions. Encryption without an IV is
  // refused at the end of the test.
  CK_MECHANISM mech = {CKM_GOST28147, iv.data(), iv.size()};
  ASSERT_EQ(m()->C_EncryptInit(h_, &mech, key), CKR_OK);
  CK_ULONG len = 0;
  // A size query with a null buffer comes first, then encryption into a buffer of the reported
  // length.
  ASSERT_EQ(m()->C_Encrypt(h_, plain.data(), plain.size(), nullptr, &len), CKR_OK);
  Bytes ct(len);
  ASSERT_EQ(m()->C_Encrypt(h_, plain.data(), plain.size(), ct.data(), &len), CKR_OK);
  EXPECT_NE(ct, plain);
  ASSERT_EQ(m()->C_DecryptInit(h_, &mech, key), CKR_OK);
  Bytes back(ct.size());
  len = back.size();
  ASSERT_EQ(m()->C_Decrypt(h_, ct.data(), ct.size(), back.data(), &len), CKR_OK);
  EXPECT_EQ(back, plain);
  CK_MECHANISM noIv = {CKM_GOST28147, nullptr, 0};
  EXPECT_EQ(m()->C_EncryptInit(h_, &noIv, key), CKR_MECHANISM_PARAM_INVALID);
}

// Signatures on the PIN-pad token: the confirmation button, the maker's
// silent call, and the journal.
struct PadSignCase {
  const char* name;
  bool invisible;
  bool needConfirm;
  std::vector<qxemu::PadAction> script;
  CK_RV initRv;
  CK_RV signRv;
  // Defaults to false, so most rows leave it out.
  bool needPin = false;
};
std::ostream& operator<<(std::ostream& os, const PadSignCase& c) { return os << c.name; }

class TokenPadSigning : public ::testing::TestWithParam<PadSignCase> {};

TEST_P(TokenPadSigning, FollowsTheButtonAndKeepsTheJournal) {
  const auto& c = GetParam();
  qxemu::StateDir dir;
  // A Dakel2 token is made for each case, since each row runs its own pad script.
  auto token = dir.addToken(qxemu::Profile::Dakel2, 0);
  LoadedModule m;
  auto h = m.open(0);
  ASSERT_EQ(m.login(h, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
  KeyPair kp;
  // Every key here carries the journal flag, and needConfirm follows the row.
  ASSERT_EQ(generateGost(m, h, CKK_GOSTR3410, kParamA, nullptr, kp, c.needConfirm, true), CKR_OK);
  // generateGost always asks for no PIN, so the PIN requirement is set afterwards directly in the
  // token's state.
  if (c.needPin) token.setObjectAttribute(kp.priv, CKA_QX_NEED_PIN, qxemu::boolValue(true));
  // The pad actions are used in order as the module asks for them.
  token.setPadScript(c.script);
  Bytes digest(32, 7);
  CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
  CK_RV rv = c.invisible ? m.x()->C_EX_SignInvisibleInit(h, &mech, kp.priv) : m->C_SignInit(h, &mech, kp.priv);
  ASSERT_EQ(rv, c.initRv);
  // A refused init ends the case, so the signRv of such a row is never checked.
  if (rv != CKR_OK) return;
  Bytes sig(64);
  CK_ULONG len = sig.size();
  rv = c.invisible ? m.x()->C_EX_SignInvisible(h, digest.data(), digest.size(), sig.data(), &len)
                   : m->C_Sign(h, digest.data(), digest.size(), sig.data(), &len);
  EXPECT_EQ(rv, c.signRv);
  // A journal key adds a record exactly when a signature succeeds, so the journal is empty after
  // any failure.
  EXPECT_EQ(token.journal().empty(), rv != CKR_OK) << "a record for each signature of a journal key";
  // Every scripted action must have been used, and the silent rows script none.
  EXPECT_TRUE(token.padScript().empty()) << "the silent call asks nothing";
}

using qxemu::PadAction;
// The rows cover confirm, reject and cancel on the button, silent signing with and without the
// confirm flag, and a typed PIN that is right or wrong. The wrong-PIN row scripts no confirmation,
// because the script must be empty at the end.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenPadSigning,
    ::testing::Values(
        PadSignCase{"Confirmed", false, true, {PadAction::confirm()}, CKR_OK, CKR_OK},
        PadSignCase{"Rejected", false, true, {PadAction::reject()}, CKR_OK, CKR_FUNCTION_REJECTED},
        PadSignCase{"Cancelled", false, false, {PadAction::cancel()}, CKR_OK, CKR_FUNCTION_CANCELED},
        PadSignCase{"Silent", true, false, {}, CKR_OK, CKR_OK},
        PadSignCase{"SilentRefusedForConfirmKey", true, true, {}, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_OK},
        PadSignCase{"PinTypedForKey",
                    false,
                    true,
                    {PadAction::enter(qxemu::kFactoryUserPin), PadAction::confirm()},
                    CKR_OK,
                    CKR_OK,
                    true},
        PadSignCase{
            "WrongPinTypedForKey", false, true, {PadAction::enter("13579135")}, CKR_OK, CKR_PIN_INCORRECT, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenMechanisms, JournalGrowsBetweenItsTwoReads) {
  KeyPair kp;
  // A journal key without confirmation, so signing needs no pad script.
  ASSERT_EQ(generateGost(m(), h_, CKK_GOSTR3410, kParamA, nullptr, kp, false, true), CKR_OK);
  CK_RV rv;
  signWith(m(), h_, CKM_GOSTR3410, kp.priv, Bytes(32, 1), &rv);
  ASSERT_EQ(rv, CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(m().x()->C_EX_GetJournal(0, nullptr, &len), CKR_OK);
  ASSERT_GT(len, 0u);
  // The buffer is sized for the journal as it stood after one signature, before the second one.
  Bytes buf(len);
  signWith(m(), h_, CKM_GOSTR3410, kp.priv, Bytes(32, 2), &rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(m().x()->C_EX_GetJournal(0, buf.data(), &len), CKR_BUFFER_TOO_SMALL);
  // Each signature adds a record of the same size, so after the second signature the needed length
  // is twice the old one: if the first read gave 40, the refused read reports 80.
  EXPECT_EQ(len, 2 * buf.size());
}

}  // namespace

namespace {

// A refused init is returned unchanged, so callers see C_VerifyInit refusals and C_Verify answers
// through the same code.
CK_RV verifyWith(const LoadedModule& m, CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mt, CK_OBJECT_HANDLE key,
                 const Bytes& data, const Bytes& sig) {
  CK_MECHANISM mech = {mt, nullptr, 0};
  CK_RV rv = m->C_VerifyInit(h, &mech, key);
  if (rv != CKR_OK) return rv;
  return m->C_Verify(h, const_cast<CK_BYTE*>(data.data()), data.size(), const_cast<CK_BYTE*>(sig.data()), sig.size());
}

// Each case: a signature the token made, then what the check must answer.
void checkVerification(const LoadedModule& m, CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mt, const KeyPair& kp,
                       const Bytes& data) {
  CK_RV rv;
  // Each check below changes one thing: a signature byte, a data byte, the signature length, or
  // the key, which becomes the private half.
  Bytes sig = signWith(m, h, mt, kp.priv, data, &rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(verifyWith(m, h, mt, kp.pub, data, sig), CKR_OK);
  Bytes changed = sig;
  changed[3] ^= 1;
  EXPECT_EQ(verifyWith(m, h, mt, kp.pub, data, changed), CKR_SIGNATURE_INVALID);
  Bytes otherData = data;
  otherData[0] ^= 1;
  EXPECT_EQ(verifyWith(m, h, mt, kp.pub, otherData, sig), CKR_SIGNATURE_INVALID);
  // Dropping the last byte is reported as a length error rather than as an invalid signature.
  EXPECT_EQ(verifyWith(m, h, mt, kp.pub, data, Bytes(sig.begin(), sig.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
  EXPECT_EQ(verifyWith(m, h, mt, kp.priv, data, sig), CKR_KEY_TYPE_INCONSISTENT);
  // Each check ends its operation.
  EXPECT_EQ(m->C_Verify(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), sig.size()),
            CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace

TEST_P(TokenGostKeys, VerifiesWithThePublicKey) {
  const auto& c = GetParam();
  KeyPair kp;
  ASSERT_EQ(generateGost(m(), h_, c.type, *c.params, c.hash, kp), CKR_OK);
  // The data has the case size, as when signing a digest.
  checkVerification(m(), h_, c.signMech, kp, Bytes(c.size, 0x33));
  // The R2012_256 row also checks the hash-and-sign mechanism, which takes the 5-byte message
  // itself rather than a digest.
  if (c.alg == cr::GostAlg::R2012_256)
    checkVerification(m(), h_, CKM_QX_GOSTR3410_WITH_GOSTR3411_12_256, kp, Bytes{'h', 'e', 'l', 'l', 'o'});
  // Checking needs no login.
  ASSERT_EQ(m()->C_Logout(h_), CKR_OK);
  CK_MECHANISM mech = {c.signMech, nullptr, 0};
  // Verification init still works after logout.
  EXPECT_EQ(m()->C_VerifyInit(h_, &mech, kp.pub), CKR_OK);

  // Standard key attributes the keys were made without read as the token treats them.
  struct Attr {
    CK_OBJECT_HANDLE key;
    CK_ATTRIBUTE_TYPE type;
    CK_BBOOL value;
  };
  // Attributes that the templates left out read back false on the public key.
  for (const Attr& a : {Attr{kp.pub, CKA_ENCRYPT, CK_FALSE}, Attr{kp.pub, CKA_WRAP, CK_FALSE},
                        Attr{kp.pub, CKA_DERIVE, CK_FALSE}, Attr{kp.pub, CKA_VERIFY_RECOVER, CK_FALSE}}) {
    EXPECT_EQ(readAttr(m(), h_, a.key, a.type), Bytes{a.value}) << std::hex << a.type;
  }
  // The private key is a private object, so reading its attributes needs the login again.
  ASSERT_EQ(m_->login(h_, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
  for (const Attr& a : {Attr{kp.priv, CKA_ALWAYS_AUTHENTICATE, CK_FALSE}, Attr{kp.priv, CKA_UNWRAP, CK_FALSE},
                        Attr{kp.priv, CKA_DECRYPT, CK_FALSE}, Attr{kp.priv, CKA_SIGN_RECOVER, CK_FALSE}}) {
    EXPECT_EQ(readAttr(m(), h_, a.key, a.type), Bytes{a.value}) << std::hex << a.type;
  }
}

TEST_F(TokenMechanisms, RsaVerifiesWithThePublicKey) {
  KeyPair kp;
  ASSERT_EQ(generateRsa(m(), h_, 1024, &kp.pub, &kp.priv), CKR_OK);
  checkVerification(m(), h_, CKM_RSA_PKCS, kp, Bytes(35, 0x11));
  // The GOST public keys read CKA_ENCRYPT as false, but the RSA public key from generateRsa reads
  // it as true even though its template does not set it.
  EXPECT_EQ(readAttr(m(), h_, kp.pub, CKA_ENCRYPT), Bytes{CK_TRUE});
  EXPECT_EQ(readAttr(m(), h_, kp.priv, CKA_ALWAYS_AUTHENTICATE), Bytes{CK_FALSE});
}
