// Cross-checks against the stock openssl command with Debian's gost engine,
// run in a separate process (the engine never enters this process).
#include "test_util.h"

#include <openssl/evp.h>

#include <vector>

#include "testsupport/StockTool.h"

using namespace qxtoken::crypto;
using namespace qxtest;

namespace {

// A peer: the openssl command with the gost engine loaded through its own
// configuration file (which sets the engine's cipher parameters), and a folder
// for its files.
class TokenCryptoPeer : public ::testing::Test {
 protected:
  void SetUp() override { setCryptParams("id-Gost28147-89-CryptoPro-A-ParamSet"); }

  void setCryptParams(const std::string& params) {
    tool_.configure(
        "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
        "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
        "default_algorithms = ALL\nCRYPT_PARAMS = " +
        params + "\n");
  }

  // Runs "openssl COMMAND ARGUMENTS"; returns its exit status, with its
  // output and errors in *out.
  int openssl(const std::string& args, std::string* out = nullptr) {
    const std::size_t space = args.find(' ');
    const testsupport::ToolRun run =
        tool_.run(args.substr(0, space), args.substr(space + 1), testsupport::StockTool::Engine::None);
    if (out != nullptr) *out = run.output + run.errors;
    return run.status;
  }

  std::string f(const std::string& name) { return tool_.file(name); }

  testsupport::StockTool tool_;
};

Bytes oid(std::initializer_list<std::uint8_t> body) { return der(0x06, Bytes(body)); }

// SubjectPublicKeyInfo of a GOST public value, as the gost engine reads it.
Bytes spki(GostAlg alg, const GostParamSet& ps, const Bytes& pub) {
  Bytes algOid, hashOid;
  switch (alg) {
    case GostAlg::R2001:
      algOid = oid({0x2A, 0x85, 0x03, 0x02, 0x02, 0x13});
      hashOid = oid({0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01});
      break;
    case GostAlg::R2012_256:
      algOid = oid({0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01});
      hashOid = oid({0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02});
      break;
    case GostAlg::R2012_512:
      algOid = oid({0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02});
      hashOid = oid({0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03});
      break;
  }
  Bytes algId = der(0x30, cat({algOid, der(0x30, cat({ps.oidDer, hashOid}))}));
  Bytes key = der(0x03, cat({Bytes{0x00}, der(0x04, pub)}));
  return der(0x30, cat({algId, key}));
}

// A certificate carrying the key. Its own signature is never checked by the
// encrypting peer, so it is a placeholder.
Bytes certificate(const Bytes& spkiDer) {
  Bytes sigAlg = der(0x30, cat({oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), Bytes{0x05, 0x00}}));
  Bytes name = der(0x30, der(0x31, der(0x30, cat({oid({0x55, 0x04, 0x03}), der(0x0C, bytesOf("token key"))}))));
  Bytes validity = der(0x30, cat({der(0x17, bytesOf("200101000000Z")), der(0x17, bytesOf("491231235959Z"))}));
  Bytes tbs = der(0x30, cat({der(0xA0, der(0x02, Bytes{0x02})), der(0x02, Bytes{0x01, 0x23}), sigAlg, name, validity,
                             name, spkiDer}));
  return der(0x30, cat({tbs, sigAlg, der(0x03, Bytes(65, 0))}));
}

std::string pem(const Bytes& derBytes, const char* label) {
  std::string b64(4 * ((derBytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), derBytes.data(), static_cast<int>(derBytes.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// A minimal DER reader for taking the peer's envelope apart.
struct Tlv {
  std::uint8_t tag = 0;
  Bytes value;
};

std::vector<Tlv> children(const Bytes& content) {
  std::vector<Tlv> out;
  std::size_t i = 0;
  while (i < content.size()) {
    Tlv t;
    t.tag = content.at(i++);
    std::size_t len = content.at(i++);
    if (len & 0x80) {
      std::size_t n = len & 0x7F;
      len = 0;
      while (n--) len = len << 8 | content.at(i++);
    }
    if (i + len > content.size()) throw std::runtime_error("truncated DER");
    t.value.assign(content.begin() + static_cast<long>(i), content.begin() + static_cast<long>(i + len));
    i += len;
    out.push_back(std::move(t));
  }
  return out;
}

const Tlv& firstWithTag(const std::vector<Tlv>& v, std::uint8_t tag) {
  for (const Tlv& t : v)
    if (t.tag == tag) return t;
  throw std::runtime_error("missing DER element");
}

struct KeySet {
  GostAlg alg;
  const char* set;
};

const KeySet kKeySets[] = {
    {GostAlg::R2001, "A"},      {GostAlg::R2001, "B"},         {GostAlg::R2001, "C"},
    {GostAlg::R2001, "XA"},     {GostAlg::R2001, "XB"},        {GostAlg::R2012_256, "A"},
    {GostAlg::R2012_256, "B"},  {GostAlg::R2012_256, "C"},     {GostAlg::R2012_256, "XA"},
    {GostAlg::R2012_256, "XB"}, {GostAlg::R2012_512, "512-A"}, {GostAlg::R2012_512, "512-B"},
};

// Every accepted parameter set, each key size: the peer verifies the token's
// signature over a digest, and rejects it once a byte is changed.
TEST_F(TokenCryptoPeer, VerifiesSignaturesOverADigest) {
  for (const KeySet& k : kKeySets) {
    SCOPED_TRACE(k.set);
    const GostParamSet& ps = setNamed(k.set);
    GostKeyPair kp = gostGenerateKeyPair(k.alg, ps);
    // A zero digest takes the e = 1 rule; the peer must agree.
    Bytes dgst = &k == &kKeySets[0] ? Bytes(32, 0) : randomBytes(gostKeySize(k.alg));
    Bytes sig = gostSign(ps, kp.privateKey, dgst.data(), dgst.size());
    ASSERT_EQ(sig.size(), 2 * gostKeySize(k.alg));
    writeFile(f("pub.der"), spki(k.alg, ps, kp.publicKey));
    writeFile(f("dgst.bin"), dgst);
    writeFile(f("sig.bin"), sig);
    const std::string verify = "pkeyutl -verify -pubin -keyform DER -inkey " + f("pub.der") + " -in " + f("dgst.bin") +
                               " -sigfile " + f("sig.bin");
    std::string out;
    EXPECT_EQ(openssl(verify, &out), 0) << out;
    sig[3] ^= 1;
    writeFile(f("sig.bin"), sig);
    EXPECT_NE(openssl(verify, &out), 0) << out;
  }
}

TEST_F(TokenCryptoPeer, DigestsAreByteIdentical) {
  const struct {
    DigestAlg alg;
    const char* name;
  } algs[] = {{DigestAlg::Gost94, "md_gost94"},
              {DigestAlg::Gost12_256, "md_gost12_256"},
              {DigestAlg::Gost12_512, "md_gost12_512"}};
  const Bytes inputs[] = {Bytes{}, bytesOf("abc"), randomBytes(31), randomBytes(4099)};
  for (const auto& a : algs) {
    for (const Bytes& in : inputs) {
      SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(in.size()) + " bytes");
      writeFile(f("in.bin"), in);
      ASSERT_EQ(openssl(std::string("dgst -") + a.name + " -binary -out " + f("out.bin") + " " + f("in.bin")), 0);
      EXPECT_EQ(toHex(digest(a.alg, in)), toHex(readFile(f("out.bin"))));
    }
  }
}

// The peer's "gost89" cipher: CFB with key meshing every 1 KiB; both S-boxes,
// lengths that cross the meshing points and end in a partial block.
TEST_F(TokenCryptoPeer, Gost89CfbMatchesThePeerCipher) {
  const struct {
    Sbox sbox;
    const char* params;
  } sboxes[] = {{Sbox::CryptoProA, "id-Gost28147-89-CryptoPro-A-ParamSet"},
                {Sbox::TC26Z, "id-tc26-gost-28147-param-Z"}};
  for (const auto& s : sboxes) {
    setCryptParams(s.params);
    for (std::size_t len : {std::size_t{5}, std::size_t{1024}, std::size_t{2500}}) {
      SCOPED_TRACE(std::string(s.params) + " " + std::to_string(len));
      Bytes key = gost89GenerateKey(), iv = randomBytes(8), plain = randomBytes(len);
      writeFile(f("plain.bin"), plain);
      ASSERT_EQ(openssl("enc -gost89 -K " + toHex(key) + " -iv " + toHex(iv) + " -in " + f("plain.bin") + " -out " +
                        f("enc.bin")),
                0);
      Bytes peer = readFile(f("enc.bin"));
      EXPECT_TRUE(gost89EncryptCfb(s.sbox, key, iv, plain) == peer);
      EXPECT_TRUE(gost89DecryptCfb(s.sbox, key, iv, peer) == plain);
    }
  }
}

// The MAC as the peer's "gost-mac" computes it (CryptoPro-A, zero IV),
// short messages included.
TEST_F(TokenCryptoPeer, MacMatchesThePeerMac) {
  for (std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{32}, std::size_t{100}}) {
    SCOPED_TRACE(len);
    Bytes key = gost89GenerateKey(), msg = randomBytes(len);
    writeFile(f("msg.bin"), msg);
    std::string out;
    ASSERT_EQ(openssl("dgst -mac gost-mac -macopt hexkey:" + toHex(key) + " " + f("msg.bin"), &out), 0) << out;
    EXPECT_NE(out.find("= " + toHex(gost89Mac(Sbox::CryptoProA, key, Bytes(8, 0), msg))), std::string::npos) << out;
  }
}

// The peer encrypts a CMS envelope for a certificate of the token's key; the
// token's operations open it: key-transport KEK (VKO and diversification),
// unwrap with MAC check, then the content with the unwrapped key.
TEST_F(TokenCryptoPeer, EnvelopesOpenWithTheTokenOperations) {
  const KeySet keys[] = {{GostAlg::R2001, "A"}, {GostAlg::R2012_256, "XB"}, {GostAlg::R2012_512, "512-B"}};
  for (const KeySet& k : keys) {
    SCOPED_TRACE(k.set);
    const GostParamSet& ps = setNamed(k.set);
    GostKeyPair kp = gostGenerateKeyPair(k.alg, ps);
    std::string certPem = pem(certificate(spki(k.alg, ps, kp.publicKey)), "CERTIFICATE");
    writeFile(f("cert.pem"), bytesOf(certPem));
    Bytes message = randomBytes(3000);
    writeFile(f("msg.bin"), message);
    std::string out;
    ASSERT_EQ(openssl("cms -encrypt -binary -gost89 -in " + f("msg.bin") + " -outform DER -out " + f("env.der") + " " +
                          f("cert.pem"),
                      &out),
              0)
        << out;

    // ContentInfo -> EnvelopedData -> recipient -> GOST key transport.
    auto ci = children(children(readFile(f("env.der"))).at(0).value);
    auto env = children(children(firstWithTag(ci, 0xA0).value).at(0).value);
    auto ktri = children(children(firstWithTag(env, 0x31).value).at(0).value);
    auto transport = children(children(firstWithTag(ktri, 0x04).value).at(0).value);
    auto keyInfo = children(transport.at(0).value);
    auto agreement = children(firstWithTag(transport, 0xA0).value);
    Bytes wrapped = cat({keyInfo.at(0).value, keyInfo.at(1).value});
    Bytes cipherOid = der(0x06, agreement.at(0).value);
    auto ephSpki = children(firstWithTag(agreement, 0xA0).value);
    Bytes ephBits = firstWithTag(ephSpki, 0x03).value;
    Bytes ephPub = children(Bytes(ephBits.begin() + 1, ephBits.end())).at(0).value;
    Bytes ukm = firstWithTag(agreement, 0x04).value;
    ASSERT_EQ(wrapped.size(), 36u);
    ASSERT_EQ(ukm.size(), 8u);

    Sbox sbox;
    ASSERT_TRUE(findSbox(cipherOid, sbox));
    Bytes kek = keyTransportKek(k.alg, ps, kp.privateKey, ephPub, ukm, sbox);
    Bytes cek = cryptoProUnwrap(sbox, kek, ukm, wrapped);

    // EncryptedContentInfo: content type, algorithm {gost89, {iv, parameter set}}, [0] content.
    auto eci = children(firstWithTag(env, 0x30).value);
    auto algParams = children(children(eci.at(1).value).at(1).value);
    Bytes iv = algParams.at(0).value;
    Sbox contentSbox;
    ASSERT_TRUE(findSbox(der(0x06, algParams.at(1).value), contentSbox));
    Bytes encrypted = eci.at(2).value;
    EXPECT_TRUE(gost89DecryptCfb(contentSbox, cek, iv, encrypted) == message);

    // A transport altered in its MAC or for another key is refused.
    Bytes badMac = wrapped;
    badMac[35] ^= 0x01;
    try {
      cryptoProUnwrap(sbox, kek, ukm, badMac);
      ADD_FAILURE() << "altered MAC accepted";
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.rv(), 0x110u);
    }
    GostKeyPair other = gostGenerateKeyPair(k.alg, ps);
    Bytes otherKek = keyTransportKek(k.alg, ps, other.privateKey, ephPub, ukm, sbox);
    EXPECT_THROW(cryptoProUnwrap(sbox, otherKek, ukm, wrapped), CryptoError);
  }
}

}  // namespace
