// Digests on the device, raw signatures, key agreement, public key values and
// the journal, checked against software verification and the stock tools.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "CmsEncTestSupport.h"
#include "core/Hex.h"
#include "qx/qxpkcs11ext.h"
#include "testsupport/GostPeer.h"
#include "testsupport/StockTool.h"
#include "testsupport/TokenPublicKey.h"

using namespace cmsenctest;
using testsupport::StockTool;
using testsupport::succeeded;
using testsupport::ToolRun;

namespace {

using DigestOptions = KestrionCore::DigestOptions;
using RawSignOptions = KestrionCore::RawSignOptions;
using Hash = boost::optional<Pkcs11DeviceBase::HashAlgorithm>;

// Fills `size` bytes with seed + 7·i, wrapping modulo 256, so the input is fixed from run to run.
// For example, seed 0x31 gives 0x31, 0x38, 0x3F, and so on.
Bytes pattern(std::size_t size, unsigned char seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + 7 * i);
  return bytes;
}

// Fixture whose helpers check device results against OpenSSL run in another process and against
// the values the emulated token holds. This way no result is checked only against core() itself.
class CmsEncRaw : public CmsEncTest {
 protected:
  // Verifies a raw signature with the stock gost engine in another process,
  // with a key made from the public key value (X then Y, each little-endian)
  // on the token key's curve.
  bool verifiesWithValue(const std::string& keyId, const std::string& valueHex, const Bytes& hash,
                         const Bytes& signature) {
    // The value is split into two equal halves. A 64-byte value gives X from bytes 0–31 and Y from
    // bytes 32–63, and each half is read little-endian by BN_lebin2bn.
    const Bytes value = fromHex<Bytes>(valueHex);
    const std::size_t half = value.size() / 2;
    PkeyPtr tokenPublic = publicKeyOf(keyId);
    const EC_KEY* tokenEc = static_cast<const EC_KEY*>(EVP_PKEY_get0(tokenPublic.get()));
    EC_KEY* ec = EC_KEY_new();
    // The group is taken from the token's own key, so the coordinates are placed on the same curve
    // as the key that made the signature.
    EC_KEY_set_group(ec, EC_KEY_get0_group(tokenEc));
    Openssl::BignumPtr x(BN_lebin2bn(value.data(), static_cast<int>(half), nullptr));
    Openssl::BignumPtr y(BN_lebin2bn(value.data() + half, static_cast<int>(half), nullptr));
    const int pointSet = EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get());
    PkeyPtr key(EVP_PKEY_new());
    // The EC key is assigned to `key` before the pointSet check, so `key` takes ownership of `ec`
    // and frees it even on the early return. The type id is copied from the token key so the
    // engine treats it as the same GOST kind.
    EVP_PKEY_assign(key.get(), EVP_PKEY_id(tokenPublic.get()), ec);
    // A pointSet other than 1 means the coordinates did not form a usable public point. The helper
    // then reports failure without running the tool.
    if (pointSet != 1) return false;

    StockTool tool;
    {
      // The BIO lives in its own block so the PEM file is flushed and closed before pkeyutl reads
      // it.
      Openssl::BioPtr file(BIO_new_file(tool.file("public.pem").c_str(), "w"));
      if (!file || PEM_write_bio_PUBKEY(file.get(), key.get()) != 1) return false;
    }
    tool.write("hash", std::string(hash.begin(), hash.end()));
    tool.write("signature", std::string(signature.begin(), signature.end()));
    // The answer is the tool's exit status. Status 0 means pkeyutl accepted the signature over the
    // raw hash bytes with the rebuilt key.
    const ToolRun run =
        tool.run("pkeyutl", "-verify -pubin -inkey public.pem -in hash -sigfile signature");
    EXPECT_TRUE(succeeded(run));
    return run.status == 0;
  }

  // The key's public value (hex) as the token itself holds it.
  std::string tokenValue(const std::string& keyId) {
    // Reads the attributes directly from the emulated token rather than through core(). This makes
    // comparisons against getPublicKeyValue an independent check.
    const std::optional<qxemu::Attrs> key =
        testsupport::tokenPublicKey(m_token, fromHex<Bytes>(keyId));
    // A missing key or missing CKA_VALUE gives a readable placeholder instead of throwing. A
    // comparison against a real hex value then fails with a clear message.
    if (!key || key->count(CKA_VALUE) == 0) return "<no public value on the token>";
    return hexOf(key->at(CKA_VALUE));
  }

  // The digest by the stock gost engine in another process.
  Bytes stockDigest(Pkcs11DeviceBase::HashAlgorithm hash, const Bytes& data) {
    // Maps the hash enum to the engine's digest name. Any value other than GOST 94 or 2012-256
    // falls through to the 512-bit digest.
    const char* md = hash == Pkcs11DeviceBase::HASH_TYPE_GOST3411_94       ? "md_gost94"
                     : hash == Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256 ? "md_gost12_256"
                                                                           : "md_gost12_512";
    StockTool tool;
    tool.write("data", std::string(data.begin(), data.end()));
    // `-binary` writes the raw digest bytes to the file "digest", so the file content is returned
    // as bytes with no hex step.
    EXPECT_TRUE(succeeded(tool.run("dgst", "-" + std::string(md) + " -binary -out digest data")));
    const std::string digest = tool.read("digest");
    return Bytes(digest.begin(), digest.end());
  }
};

// One GOST key kind with the sizes in bytes that its hash and its signature must have.
// signatureSize is also checked as the length of the public key value.
struct GostKind {
  int nid;
  Pkcs11DeviceBase::HashAlgorithm hash;
  std::size_t hashSize;
  std::size_t signatureSize;
};
// The 2001 and 2012-256 kinds take 32-byte hashes and give 64-byte signatures. The 2012-512 kind
// doubles both.
const GostKind kGostKinds[] = {
    {NID_id_GostR3410_2001, Pkcs11DeviceBase::HASH_TYPE_GOST3411_94, 32, 64},
    {NID_id_GostR3410_2012_256, Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, 32, 64},
    {NID_id_GostR3410_2012_512, Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512, 64, 128},
};

}  // namespace

TEST_F(CmsEncRaw, DigestIsTheSameInHardwareSoftwareAndTheStockTool) {
  StockTool tool;
  // The explicit length of 27 keeps the embedded zero byte and the text after it. Without it,
  // construction from the literal would stop at the zero.
  const std::string data("digest me\0 with a zero byte", 27);
  tool.write("data", data);
  // Each row pairs a hash code passed to core().digest with the stock tool's name for the same
  // digest.
  struct Row {
    unsigned long hash;
    const char* toolDigest;
  } rows[] = {{1, "md_gost94"}, {2, "md_gost12_256"}, {4, "md_gost12_512"}};
  // Digests need no login.
  core().logout(kDevice);
  // Where the token hashed: its hardware mechanism takes no parameter, the
  // module's software one carries the hash's OID.
  m_state.enableTrace();
  // Each call clears the trace and expects exactly one C_DigestInit. A zero-length mechanism
  // parameter must coincide with useHardwareHash being set. The `starts.empty() ||` guard only
  // protects the index; the size check above it already reports an empty trace.
  auto hashedInHardware = [&](const DigestOptions& options, unsigned long hash) {
    m_state.clearTrace();
    const std::string value = core().digest(kDevice, hash, data, options);
    const std::vector<qxemu::TraceRecord> starts = m_state.trace("C_DigestInit");
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts.empty() || starts[0].mechanismParameterLength == 0, options.useHardwareHash)
        << hash;
    return value;
  };
  for (const Row& row : rows) {
    const std::string hardware = hashedInHardware(on(&DigestOptions::useHardwareHash), row.hash);
    const std::string software = hashedInHardware(DigestOptions(), row.hash);
    // Hardware and software digests must agree for every row.
    EXPECT_EQ(hardware, software) << row.hash;
    // With the base64 option the input is decoded before hashing. The encoded text must therefore
    // give the same digest as the 10 raw bytes on the right, trailing zero included.
    EXPECT_EQ(core().digest(kDevice, row.hash, "ZGlnZXN0IG1lAA==", on(&DigestOptions::base64)),
              core().digest(kDevice, row.hash, std::string("digest me\0", 10), DigestOptions()));

    // `-r` prints the hex digest, a space, then the file name. Only the text before the first
    // space is compared with the plain-hex form of the software digest.
    const ToolRun run = tool.run("dgst", "-" + std::string(row.toolDigest) + " -r data");
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(plainHex(software), run.output.substr(0, run.output.find(' '))) << row.hash;
  }
}

// Most rows use device 99 so that each argument error is seen before the device lookup. Only the
// well-formed row reaches QX_PC_DEVICE_NOT_FOUND. The "beyond int" code (2^32 + 2) would become
// the valid code 2 if cut to 32 bits, so that row shows the full value is checked.
TEST_F(CmsEncRaw, DigestRefusals) {
  struct Row {
    const char* name;
    unsigned long device;
    unsigned long hash;
    std::string data;
    unsigned code;
    std::string comment;
  } rows[] = {
      // Argument checks come before the device is looked up (99 is unknown).
      {"MD5", 99, 8, "abc", QX_PC_BAD_PARAMS, ""},
      {"SHA-256", 99, 32, "abc", QX_PC_BAD_PARAMS, ""},
      {"not a hash code", 99, 3, "abc", QX_PC_BAD_PARAMS, "Wrong hash algorithm"},
      {"zero", 99, 0, "", QX_PC_BAD_PARAMS, "Wrong hash algorithm"},
      {"beyond int", 99, (1ul << 32) + 2, "abc", QX_PC_BAD_PARAMS, "Wrong hash algorithm"},
      {"empty data", 99, 2, "", QX_PC_BAD_PARAMS, ""},
      {"unknown device", 99, 2, "abc", QX_PC_DEVICE_NOT_FOUND, ""},
      {"bad base64", kDevice, 2, "@@@", QX_PC_BASE64_DECODE_FAILED, ""},
  };
  for (const Row& row : rows) {
    DigestOptions options;
    // Only the row expecting a base64 failure turns the option on. Every other row passes its data
    // as raw bytes.
    options.base64 = row.code == QX_PC_BASE64_DECODE_FAILED;
    const Failure failure =
        failureOf([&] { core().digest(row.device, row.hash, row.data, options); });
    EXPECT_EQ(failure.code, row.code) << row.name;
    EXPECT_EQ(failure.comment, row.comment) << row.name;
  }
}

TEST_F(CmsEncRaw, GostRawSignatureVerifiesAgainstThePublicKeyValue) {
  for (const GostKind& kind : kGostKinds) {
    const std::string keyId = generateGost(kind.nid, "sign-" + std::to_string(kind.nid));
    const std::string value = tokenValue(keyId);
    // The facade's public value must equal the CKA_VALUE read straight from the token.
    EXPECT_EQ(core().getPublicKeyValue(kDevice, keyId), value) << kind.nid;
    // The public value is as long as a signature: 64 bytes for the 256-bit kinds and 128 for the
    // 512-bit kind.
    EXPECT_EQ(fromHex<Bytes>(value).size(), kind.signatureSize) << kind.nid;

    const Bytes hash = pattern(kind.hashSize, 0x31);
    const std::string signature =
        core().rawSign(kDevice, keyId, hexOf(hash), boost::none, RawSignOptions());
    // The signature comes back as text with two hex digits per byte and one separator between
    // bytes. A 64-byte signature therefore gives 3·64 − 1 = 191 characters.
    EXPECT_EQ(signature.size(), 3 * kind.signatureSize - 1) << kind.nid;
    EXPECT_TRUE(verifiesWithValue(keyId, value, hash, fromHex<Bytes>(signature))) << kind.nid;

    // The key's own hash may be named; the hash may also be made on the device.
    const std::string data = "sign this text";
    // Here the data is plain text hashed with the key's own algorithm on the device. The signature
    // is checked against the stock tool's digest of the same text.
    const std::string computed =
        core().rawSign(kDevice, keyId, data, Hash(kind.hash),
                       on(&RawSignOptions::computeHash, &RawSignOptions::useHardwareHash));
    EXPECT_TRUE(verifiesWithValue(keyId, value,
                                  stockDigest(kind.hash, Bytes(data.begin(), data.end())),
                                  fromHex<Bytes>(computed)))
        << kind.nid;
  }
}

// With computeHash the token hashes in hardware only when useHardwareHash says so;
// otherwise the module hashes in software (its digest mechanism then carries the
// hash's OID as parameter).
TEST_F(CmsEncRaw, ComputedHashFollowsTheHardwareHashOption) {
  const std::string keyId = generateGost(NID_id_GostR3410_2012_256, "hash-path");
  m_state.enableTrace();
  const struct {
    RawSignOptions options;
    bool hardware;
  } rows[] = {
      {on(&RawSignOptions::computeHash, &RawSignOptions::useHardwareHash), true},
      {on(&RawSignOptions::computeHash), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hardware ? "hardware" : "software");
    // The trace is cleared for each row, so exactly one C_DigestInit belongs to each signing call.
    m_state.clearTrace();
    EXPECT_EQ(core().rawSign(kDevice, keyId, "sign this text", boost::none, row.options).size(),
              191u);
    const std::vector<qxemu::TraceRecord> starts = m_state.trace("C_DigestInit");
    ASSERT_EQ(starts.size(), 1u);
    // Both paths use the same digest mechanism. Only the parameter length tells them apart.
    EXPECT_EQ(starts[0].mechanism, CK_MECHANISM_TYPE{CKM_QX_GOSTR3411_12_256});
    EXPECT_EQ(starts[0].mechanismParameterLength == 0, row.hardware);
    EXPECT_EQ(m_state.trace("C_DigestFinal").size(), 1u);
  }
}

// The hash length must match the key: 32 bytes for 256-bit keys, 64 for 512-bit keys. Only the
// key's own hash type is accepted.
TEST_F(CmsEncRaw, GostRawSignRefusals) {
  const std::string key256 = generateGost(NID_id_GostR3410_2012_256, "k256");
  const std::string key512 = generateGost(NID_id_GostR3410_2012_512, "k512");
  const std::string hash32 = hexOf(pattern(32, 1));
  const std::string hash64 = hexOf(pattern(64, 1));
  struct Row {
    const char* name;
    std::string keyId;
    std::string data;
    Hash hash;
    unsigned code;
    std::string comment;
  } rows[] = {
      {"512 key, 32-byte hash", key512, hash32, boost::none, QX_PC_BAD_PARAMS, "Wrong data size"},
      {"256 key, 64-byte hash", key256, hash64, boost::none, QX_PC_BAD_PARAMS, "Wrong data size"},
      {"256 key, GOST 94", key256, hash32, Hash(Pkcs11DeviceBase::HASH_TYPE_GOST3411_94),
       QX_PC_BAD_PARAMS, "Wrong hash type"},
      {"256 key, SHA-256", key256, hash32, Hash(Pkcs11DeviceBase::HASH_TYPE_SHA256),
       QX_PC_BAD_PARAMS, "Wrong hash type"},
      {"bad hex", key256, "0g", boost::none, QX_PC_BAD_PARAMS, "Cant decode hex string"},
      {"unknown key", "00:01", hash32, boost::none, QX_PC_KEY_NOT_FOUND, ""},
      {"empty key id", "", hash32, boost::none, QX_PC_BAD_PARAMS, ""},
      {"empty data", key256, "", boost::none, QX_PC_BAD_PARAMS, ""},
  };
  for (const Row& row : rows) {
    const Failure failure = failureOf(
        [&] { core().rawSign(kDevice, row.keyId, row.data, row.hash, RawSignOptions()); });
    EXPECT_EQ(failure.code, row.code) << row.name;
    EXPECT_EQ(failure.comment, row.comment) << row.name;
  }
  // Logging out comes last so that every row above runs with the session the fixture set up.
  core().logout(kDevice);
  EXPECT_EQ(failureOf([&] {
              core().rawSign(kDevice, key256, hash32, boost::none, RawSignOptions());
            }).code,
            QX_PC_USER_NOT_LOGGED_IN);
}

TEST_F(CmsEncRaw, RsaKeys) {
  const std::string keyId = generateRsa(1024, "rsa-raw");
  const Bytes hash = pattern(32, 9);
  const std::string signature = core().rawSign(
      kDevice, keyId, hexOf(hash), Hash(Pkcs11DeviceBase::HASH_TYPE_SHA256), RawSignOptions());
  const Bytes bytes = fromHex<Bytes>(signature);
  // A 1024-bit RSA key gives a 128-byte signature.
  ASSERT_EQ(bytes.size(), 128u);

  PkeyPtr publicKey = publicKeyOf(keyId);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(publicKey.get(), nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
  // PKCS#1 padding with SHA-256 as the signature digest means the raw 32-byte hash must have been
  // signed as a standard PKCS#1 v1.5 SHA-256 signature.
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx, bytes.data(), bytes.size(), hash.data(), hash.size()), 1);
  EVP_PKEY_CTX_free(ctx);

  struct Row {
    const char* name;
    std::string data;
    Hash hash;
    RawSignOptions options;
    unsigned code;
    std::string comment;
  } rows[] = {
      {"no hash type", hexOf(hash), boost::none, RawSignOptions(), QX_PC_BAD_PARAMS,
       "Hash type must be specified"},
      {"hash computed", "text", Hash(Pkcs11DeviceBase::HASH_TYPE_SHA256),
       on(&RawSignOptions::computeHash), QX_PC_KEY_FUNCTION_NOT_PERMITTED, ""},
      {"GOST hash", hexOf(hash), Hash(Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256),
       RawSignOptions(), QX_PC_BAD_PARAMS, "Wrong hash algorithm"},
      // The hash must have the digest's length.
      {"31 bytes for SHA-256", hexOf(pattern(31, 9)), Hash(Pkcs11DeviceBase::HASH_TYPE_SHA256),
       RawSignOptions(), QX_PC_DATA_LEN_RANGE, ""},
      {"32 bytes for SHA-1", hexOf(hash), Hash(Pkcs11DeviceBase::HASH_TYPE_SHA1), RawSignOptions(),
       QX_PC_DATA_LEN_RANGE, ""},
  };
  for (const Row& row : rows) {
    const Failure failure =
        failureOf([&] { core().rawSign(kDevice, keyId, row.data, row.hash, row.options); });
    EXPECT_EQ(failure.code, row.code) << row.name;
    EXPECT_EQ(failure.comment, row.comment) << row.name;
  }
  // GOST-only operations.
  EXPECT_EQ(failureOf([&] { core().getPublicKeyValue(kDevice, keyId); }).code,
            QX_PC_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(failureOf([&] {
              core().derive(kDevice, keyId, hexOf(pattern(64, 1)), "01:02:03:04:05:06:07:08");
            }).code,
            QX_PC_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(failureOf([&] { core().journal(kDevice, keyId); }).code,
            QX_PC_KEY_FUNCTION_NOT_PERMITTED);
}

// The other side is a software key of the stock gost engine in another process.
TEST_F(CmsEncRaw, DeriveAgreesWithTheStockEngine) {
  // Two different 8-byte UKMs, so that each kind must give a distinct agreed value for each.
  const std::vector<std::string> ukms = {"01:02:03:04:05:06:07:08", "08:07:06:05:04:03:02:01"};
  for (const GostKind& kind : kGostKinds) {
    const std::string keyId = generateGost(kind.nid, "vko-" + std::to_string(kind.nid));
    // The peer is built for the token key's public key. It supplies its own public value and one
    // agreed value per UKM, in the order of `ukms`.
    const testsupport::GostPeer peer = testsupport::gostPeer(publicKeyOf(keyId).get(), ukms);
    for (std::size_t i = 0; i < ukms.size(); ++i) {
      EXPECT_EQ(core().derive(kDevice, keyId, peer.publicValue, ukms[i]), peer.agreed[i])
          << kind.nid << " " << ukms[i];
    }
  }
}

// Every row fails with QX_PC_BAD_PARAMS and is told apart only by its comment. The UKM must be 8
// bytes and not all zero. The peer value must be 64 bytes for a 2001 key and 128 for a 512-bit
// key.
TEST_F(CmsEncRaw, DeriveRefusals) {
  const std::string key2001 = generateGost(NID_id_GostR3410_2001, "vko-2001");
  const std::string key512 = generateGost(NID_id_GostR3410_2012_512, "vko-512");
  const std::string ukm = "01:02:03:04:05:06:07:08";
  const std::string public64 = hexOf(pattern(64, 3));
  const std::string public128 = hexOf(pattern(128, 3));
  struct Row {
    const char* name;
    unsigned long device;
    std::string keyId;
    std::string publicKey;
    std::string ukm;
    std::string comment;
  } rows[] = {
      {"zero UKM", kDevice, key2001, public64, "00:00:00:00:00:00:00:00", "Bad ukm"},
      {"7-byte UKM", kDevice, key2001, public64, "01:02:03:04:05:06:07", "Wrong ukm size"},
      {"9-byte UKM", kDevice, key2001, public64, ukm + ":09", "Wrong ukm size"},
      {"2001 key, 128-byte peer", kDevice, key2001, public128, ukm, "Wrong key size"},
      {"512 key, 64-byte peer", kDevice, key512, public64, ukm, "Wrong key size"},
      {"bad hex", kDevice, key2001, "zz", ukm, "Cant decode hex string"},
      // Empty arguments are refused before the device is looked up.
      {"empty key id", 99, "", public64, ukm, ""},
      {"empty peer", 99, key2001, "", ukm, ""},
      {"empty UKM", 99, key2001, public64, "", ""},
  };
  for (const Row& row : rows) {
    const Failure failure =
        failureOf([&] { core().derive(row.device, row.keyId, row.publicKey, row.ukm); });
    EXPECT_EQ(failure.code, QX_PC_BAD_PARAMS) << row.name;
    EXPECT_EQ(failure.comment, row.comment) << row.name;
  }
  // The UKM is checked before the key's kind.
  const std::string rsa = generateRsa(1024, "vko-rsa");
  // This overload takes the key object and raw bytes. With an RSA key and a 7-byte UKM, the UKM
  // refusal is the one reported.
  EXPECT_EQ(
      failureOf([&] { core().derive(*key(rsa), fromHex<Bytes>(public64), Bytes(7, 1)); }).comment,
      "Wrong ukm size");
  // A point that is not on the curve is the token's refusal.
  EXPECT_THROW(core().derive(kDevice, key2001, public64, ukm), OpensslException);
}

TEST_F(CmsEncRaw, JournalIsSignedUnlessEmpty) {
  // The journal flag is turned on in the token's extended flags before the key is made and the
  // journal is asked for.
  m_token.setExtendedFlags(m_token.extendedFlags() | QX_TOKEN_FLAGS_JOURNAL);
  const std::string keyId = generateGost(NID_id_GostR3410_2012_256, "journal");
  m_state.enableTrace();

  // With no records, both parts of the result are empty and no C_Sign call reaches the token.
  Journal empty = core().journal(kDevice, keyId);
  EXPECT_TRUE(empty.journal.empty());
  EXPECT_TRUE(empty.signature.empty());
  EXPECT_TRUE(m_state.trace("C_Sign").empty());

  // 176 bytes of records are placed on the token. They must come back unchanged, with a 64-byte
  // signature.
  const Bytes records = pattern(176, 0x40);
  m_token.setJournal(records);
  const Journal journal = core().journal(kDevice, keyId);
  EXPECT_EQ(journal.journal, records);
  ASSERT_EQ(journal.signature.size(), 64u);
  // The signature must verify, with the token's public value, over the GOST 2012-256 digest of
  // exactly the returned records.
  EXPECT_TRUE(verifiesWithValue(keyId, tokenValue(keyId),
                                stockDigest(Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, records),
                                journal.signature));

  // An empty key id is refused before logout. A logged-out call is then refused even with a valid
  // key.
  EXPECT_EQ(failureOf([&] { core().journal(kDevice, ""); }).code, QX_PC_BAD_PARAMS);
  core().logout(kDevice);
  EXPECT_EQ(failureOf([&] { core().journal(kDevice, keyId); }).code, QX_PC_USER_NOT_LOGGED_IN);
}
