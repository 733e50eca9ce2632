// Requests driven with script values through the facade to the emulated token.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "FB/JSObject.h"
#include "ImplTestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Crypto.h"
#include "core/PinCache.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"
#include "impl/KestrionImpl.h"
#include "qx/qxpkcs11ext.h"
#include "qxtoken_fixture.h"
#include "testsupport/GostPeer.h"
#include "testsupport/Pem.h"
#include "testsupport/StockTool.h"

namespace {

using impltest::options;
using impltest::outcomeOf;

const std::string kPin = qxemu::kFactoryUserPin;
const std::string kAdminPin = qxemu::kFactorySoPin;

// A plug-in folder of its own holding the module under its platform name.
class PluginFolder {
 public:
  PluginFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "impl-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    std::filesystem::create_symlink(qxemu::modulePath(), m_path + "/" + QX_MODULE_FILE_NAME);
  }
  ~PluginFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest()
      : m_token(m_state.addToken(qxemu::Profile::Sorna, 0u)),
        m_crypto(TokenLibWrapper::instance(), &m_cache, m_folder.path()),
        m_impl(&m_crypto) {}
  ~EndToEndTest() override { ERR_clear_error(); }

  qxemu::StateDir m_state{2};
  qxemu::Token m_token;
  PluginFolder m_folder;
  EmptyPinCache m_cache;
  Crypto m_crypto;
  KestrionImpl m_impl;
};

TEST_F(EndToEndTest, DeviceListsAndEvents) {
  const FB::VariantList ids = m_impl.enumerateDevices(boost::none).getList();
  ASSERT_EQ(1u, ids.size());
  EXPECT_EQ(0u, ids[0].getUInt());
  EXPECT_EQ(1u, m_impl.enumerateDevices(FB::variant(FB::FBNull())).getList().size());

  m_state.addToken(qxemu::Profile::Trel, 1u);
  const FB::VariantMap events = m_impl.enumerateDevices(FB::variant(options("mode", "2"))).getMap();
  ASSERT_EQ(2u, events.size());
  const FB::VariantList connected = events.at("connected").getList();
  ASSERT_EQ(1u, connected.size());
  EXPECT_EQ(1u, connected[0].getUInt());
  EXPECT_TRUE(events.at("disconnected").getList().empty());
}

TEST_F(EndToEndTest, DeviceInformationShapes) {
  m_impl.enumerateDevices(boost::none);
  EXPECT_EQ(1u, m_impl.getDeviceType(0).getUInt());
  EXPECT_EQ("Velmora SORNA", m_impl.getDeviceModel(0));
  EXPECT_EQ(m_token.label(), m_impl.getDeviceLabel(0));

  typedef FB::variant::Type T;
  const std::vector<T> kinds = {T::UInt,   T::Bool,   T::Bool, T::String, T::String,
                                T::String, T::String, T::List, T::Map,    T::UInt,
                                T::List,   T::Map,    T::UInt, T::Map,    T::Bool};
  std::vector<FB::variant> info;
  for (unsigned long code = 0; code < kinds.size(); ++code) {
    info.push_back(m_impl.getDeviceInfo(0, code));
    EXPECT_EQ(kinds[code], info.back().get_type()) << "code " << code;
  }
  EXPECT_EQ(info[0].getUInt(), m_impl.getDeviceType(0).getUInt());
  EXPECT_EQ(info[4].getString(), m_impl.getDeviceModel(0));
  EXPECT_TRUE(std::regex_match(info[5].getString(), std::regex("[0-9]{10,}")));
  const FB::VariantMap pins = info[13].getMap();
  EXPECT_EQ(pins.at("isPinCached").getBool(), info[2].getBool());
  m_token.setUserRetries(6);
  EXPECT_EQ(6u, m_impl.getDeviceInfo(0, 12).getUInt());
  EXPECT_EQ(6u, m_impl.getDeviceInfo(0, 13).getMap().at("retriesLeft").getUInt());
  EXPECT_EQ(12u, info[8].getMap().size());
  EXPECT_EQ(3u, info[11].getMap().size());
  EXPECT_FALSE(info[10].getList().empty());

  EXPECT_EQ("2", outcomeOf([&] { m_impl.getDeviceInfo(0, 15); }));
  EXPECT_EQ("3", outcomeOf([&] { m_impl.getDeviceInfo(7, 3); }));
}

TEST_F(EndToEndTest, ChangePinReachesTheRightFacadeCall) {
  m_impl.enumerateDevices(boost::none);
  // Administrator form: the token must be logged out.
  m_impl.changePin(0, kAdminPin, std::string("11112222"), options("useAdminPin", "YES"));
  EXPECT_TRUE(m_token.userPinIs("11112222"));
  // User form, with "useAdminPin" false in any of its spellings.
  m_impl.changePin(0, std::string("11112222"), std::string("33334444"), options("useAdminPin", 0));
  EXPECT_TRUE(m_token.userPinIs("33334444"));
  // Neither PIN: only the PIN-pad model changes it on its own keypad.
  EXPECT_EQ("28",
            outcomeOf([&] { m_impl.changePin(0, boost::none, boost::none, FB::VariantMap()); }));
}

TEST_F(EndToEndTest, LoginKeysRequestAndCachedPin) {
  m_impl.enumerateDevices(boost::none);
  EXPECT_EQ("19", outcomeOf([&] { m_impl.enumerateKeys(0, ""); }));
  m_impl.login(0, kPin);
  EXPECT_TRUE(m_impl.getDeviceInfo(0, 1).getBool());

  const std::string id =
      m_impl.generateKeyPair(0, boost::none, "marker", options("publicKeyAlgorithm", 2));
  EXPECT_EQ(std::vector<std::string>{id}, m_impl.enumerateKeys(0, "marker"));
  EXPECT_EQ(2u, m_impl.getKeyInfo(0, id, 1).getUInt());

  const FB::VariantList subject =
      FB::variant_list_of(FB::VariantMap{{"rdn", "commonName"}, {"value", "Test"}});
  const std::string pem = m_impl.createPkcs10(
      0, id, subject, options("keyUsage", FB::variant_list_of("digitalSignature")),
      FB::VariantMap{{"hashAlgorithm", 2}, {"subjectSignTool", "tool"}});
  EXPECT_EQ(0u, pem.find("-----BEGIN CERTIFICATE REQUEST-----")) << pem;
  // Entries lacking a value are dropped; a subject left empty is refused.
  EXPECT_EQ("2: empty subject array", outcomeOf([&] {
              m_impl.createPkcs10(0, id, FB::variant_list_of(FB::VariantMap{{"rdn", "commonName"}}),
                                  FB::VariantMap(), true);
            }));

  // This page's cache refuses every PIN.
  EXPECT_EQ("90", outcomeOf([&] { m_impl.savePin(0); }));
  EXPECT_FALSE(m_impl.removePin(0));
  m_impl.logout(0);
  EXPECT_FALSE(m_impl.getDeviceInfo(0, 1).getBool());
}

// The key-usage bits (0 = digitalSignature ... 8 = decipherOnly) of a PEM request.
std::vector<int> keyUsageBits(const std::string& pem) {
  Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Openssl::RequestPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!request) return {-1};
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
  auto* usage =
      static_cast<ASN1_BIT_STRING*>(X509V3_get_d2i(extensions, NID_key_usage, nullptr, nullptr));
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (usage == nullptr) return {};
  std::vector<int> bits;
  for (int bit = 0; bit < 16; ++bit)
    if (ASN1_BIT_STRING_get_bit(usage, bit)) bits.push_back(bit);
  ASN1_BIT_STRING_free(usage);
  return bits;
}

TEST_F(EndToEndTest, EveryKeyUsageNameReachesTheRequestAsItsBit) {
  const struct {
    const char* name;
    int bit;
  } rows[] = {
      {"digitalSignature", 0}, {"nonRepudiation", 1}, {"keyEncipherment", 2},
      {"dataEncipherment", 3}, {"keyAgreement", 4},   {"keyCertSign", 5},
      {"cRLSign", 6},          {"encipherOnly", 7},   {"decipherOnly", 8},
  };
  m_impl.enumerateDevices(boost::none);
  m_impl.login(0, kPin);
  const std::string id =
      m_impl.generateKeyPair(0, boost::none, "usage", options("publicKeyAlgorithm", 2));
  const FB::VariantList subject =
      FB::variant_list_of(FB::VariantMap{{"rdn", "commonName"}, {"value", "Usage"}});
  const FB::VariantMap hash{{"hashAlgorithm", 2}};
  FB::VariantList all;
  std::vector<int> allBits;
  for (const auto& row : rows) {
    const FB::VariantList names = FB::variant_list_of(std::string(row.name));
    EXPECT_EQ(std::vector<int>{row.bit},
              keyUsageBits(m_impl.createPkcs10(0, id, subject, options("keyUsage", names), hash)))
        << row.name;
    all.push_back(std::string(row.name));
    allBits.push_back(row.bit);
  }
  EXPECT_EQ(allBits,
            keyUsageBits(m_impl.createPkcs10(0, id, subject, options("keyUsage", all), hash)));
}

TEST_F(EndToEndTest, JournalIsNullWhenEmptyElseHex) {
  m_impl.enumerateDevices(boost::none);
  m_impl.login(0, kPin);
  const std::string id = m_impl.generateKeyPair(0, boost::none, "", FB::VariantMap());

  const FB::variant empty = m_impl.getJournal(0, id, FB::VariantMap());
  ASSERT_EQ(FB::variant::Type::Object, empty.get_type());
  EXPECT_FALSE(empty.getObject());

  m_token.setJournal({0x0a, 0xbc, 0xff});
  const FB::VariantMap journal = m_impl.getJournal(0, id, FB::VariantMap()).getMap();
  ASSERT_EQ(2u, journal.size());
  EXPECT_EQ("0a:bc:ff", journal.at("journal").getString());
  // A GOST R 34.10-2001 signature: 64 bytes.
  EXPECT_TRUE(std::regex_match(journal.at("signature").getString(),
                               std::regex("([0-9a-f]{2}:){63}[0-9a-f]{2}")));
}

TEST_F(EndToEndTest, FormatTokenOptions) {
  m_impl.enumerateDevices(boost::none);
  const std::string label = m_token.label();
  // Only "label" names the label: the current one is kept.
  m_impl.formatToken(0, options("Label", "ignored"));
  EXPECT_EQ(label, m_token.label());
  m_impl.formatToken(0, FB::VariantMap{{"label", 42}, {"newUserPin", "55556666"}});
  EXPECT_EQ("42", m_token.label());
  m_impl.enumerateDevices(boost::none);
  EXPECT_EQ("42", m_impl.getDeviceLabel(0));
  EXPECT_TRUE(m_token.userPinIs("55556666"));
}

// A self-signed RSA certificate with a subject of two entries and two of the
// extensions the page sees.
std::string selfSignedPem() {
  Openssl::PkeyContextPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
    return "";
  Openssl::PkeyPtr key(raw);
  Openssl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Иван"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RU"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  for (const auto& ext :
       {std::make_pair(NID_key_usage, "critical,digitalSignature,keyEncipherment"),
        std::make_pair(NID_ext_key_usage, "clientAuth")}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, ext.first, ext.second);
    X509_add_ext(cert.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return "";
  return testsupport::certificatePem(cert.get());
}

TEST_F(EndToEndTest, ParsedCertificateFields) {
  const std::string pem = selfSignedPem();
  ASSERT_FALSE(pem.empty());
  const FB::VariantMap fields = m_impl.parseCertificateFromString(pem);
  std::vector<std::string> keys;
  for (const auto& entry : fields) keys.push_back(entry.first);
  EXPECT_EQ((std::vector<std::string>{"extensions", "issuer", "serialNumber", "subject", "text",
                                      "validNotAfter", "validNotBefore"}),
            keys);
  const FB::VariantList subject = fields.at("subject").getList();
  ASSERT_EQ(2u, subject.size());
  EXPECT_EQ("commonName", subject[0].getMap().at("rdn").getString());
  EXPECT_EQ("Иван", subject[0].getMap().at("value").getString());
  EXPECT_EQ("countryName", subject[1].getMap().at("rdn").getString());
  EXPECT_EQ("12:34", fields.at("serialNumber").getString());
  EXPECT_TRUE(
      std::regex_match(fields.at("validNotAfter").getString(),
                       std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  const FB::VariantMap extensions = fields.at("extensions").getMap();
  EXPECT_EQ((std::vector<std::string>{"digitalSignature", "keyEncipherment"}),
            extensions.at("keyUsage").convert_cast<std::vector<std::string>>());
  EXPECT_EQ((std::vector<std::string>{"clientAuth"}),
            extensions.at("extKeyUsage").convert_cast<std::vector<std::string>>());
  EXPECT_EQ(2u, extensions.size());

  EXPECT_TRUE(m_impl.enumerateStoreCertificates(FB::VariantMap()).empty());
  EXPECT_EQ("22", outcomeOf([&] {
              m_impl.getStoreCertificate(
                  "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13", FB::VariantMap());
            }));
}

// A self-signed certificate for a key pair on the token, signed on the token.
std::string tokenCertificatePem(Crypto& crypto, const std::string& keyId) {
  std::lock_guard<CryptoBase> lock(crypto);
  Pkcs11DeviceBase* device = crypto.device(0, true);
  if (!crypto.useDevice(device)) return "";
  const std::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  EVP_PKEY* pkey = key->getEvpPkey();
  Openssl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Signer"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), pkey);
  if (!X509_sign(cert.get(), pkey, EVP_get_digestbynid(NID_id_GostR3411_2012_256))) return "";
  return testsupport::certificatePem(cert.get());
}

using testsupport::StockTool;
using testsupport::succeeded;

// A base64 CMS message (as the plug-in writes it) in a PEM file of the tool's folder.
void writeCms(const StockTool& tool, const std::string& name, const std::string& base64) {
  tool.write(name, "-----BEGIN CMS-----\n" + base64 + "-----END CMS-----\n");
}

// The bytes of colon hex text.
std::string bytesOfHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// GOST R 34.11-2012 256 of "abc", by the stock gost engine.
const std::string kAbcDigest =
    "4e:29:19:cf:13:7e:d4:1e:c4:fb:62:70:c6:18:26:cc:4f:ff:b6:60:34:1e:0a:f3:68:8c:d0:62:6d:23:b4:"
    "81";

TEST_F(EndToEndTest, SignAndVerifyWithOptions) {
  m_impl.enumerateDevices(boost::none);
  m_impl.login(0, kPin);
  const std::string id =
      m_impl.generateKeyPair(0, boost::none, "", options("publicKeyAlgorithm", 2));
  const std::string pem = tokenCertificatePem(m_crypto, id);
  ASSERT_FALSE(pem.empty());
  const std::string handle = m_impl.importCertificate(0, pem, 1);
  EXPECT_EQ(id, m_impl.getKeyByCertificate(0, handle));
  EXPECT_EQ("07", m_impl.getCertificateInfo(0, handle, 0).getString());

  const std::string detached =
      m_impl.sign(0, handle, "hello", 0, FB::VariantMap{{"detached", "yes"}, {"addSignTime", 1}});
  const FB::VariantList ca = FB::variant_list_of(pem);
  EXPECT_TRUE(m_impl.verify(0, detached, FB::VariantMap{{"data", "hello"}, {"CA", ca}}));
  EXPECT_FALSE(m_impl.verify(0, detached,
                             FB::VariantMap{{"data", "hellx"}, {"verifyCertificate", "false"}}));
  // Without CA certificates the chain cannot be checked unless the page says so.
  EXPECT_EQ("12: CA certificates not found, but verifyCertificate option is true",
            outcomeOf([&] { m_impl.verify(0, detached, options("data", "hello")); }));

  // Base64 data, attached.
  const std::string attached = m_impl.sign(0, handle, "aGVsbG8=", 1, FB::VariantMap());
  EXPECT_TRUE(m_impl.verify(0, attached, options("verifyCertificate", 0)));

  // The stock tool verifies both, and the plug-in verifies what the tool signed.
  StockTool tool;
  tool.write("hello", "hello");
  writeCms(tool, "detached.pem", detached);
  writeCms(tool, "attached.pem", attached);
  EXPECT_TRUE(succeeded(
      tool.run("cms", "-verify -binary -noverify -inform PEM -in detached.pem -content hello")));
  EXPECT_TRUE(succeeded(
      tool.run("cms", "-verify -binary -noverify -inform PEM -in attached.pem -out content")));
  EXPECT_EQ(tool.read("content"), "hello");
  ASSERT_TRUE(
      succeeded(tool.run("genpkey", "-algorithm gost2012_256 -pkeyopt paramset:A -out soft.key")));
  ASSERT_TRUE(succeeded(
      tool.run("req", "-new -x509 -days 1 -subj /CN=Software -key soft.key -out soft.pem")));
  ASSERT_TRUE(succeeded(tool.run("cms",
                                 "-sign -binary -nodetach -md md_gost12_256 -signer soft.pem "
                                 "-inkey soft.key -in hello -outform DER -out soft.der")));
  EXPECT_TRUE(m_impl.verify(0, testsupport::base64Of(tool.read("soft.der")),
                            options("verifyCertificate", 0)));
  // A GOST key takes no RSA hash.
  EXPECT_EQ("2: Do not specify hash algorithm when using GOST keys", outcomeOf([&] {
              m_impl.sign(0, handle, "hello", 0, options("rsaHashAlgorithm", 32));
            }));
}

TEST_F(EndToEndTest, EncryptionHashingAndDerivation) {
  m_impl.enumerateDevices(boost::none);
  m_impl.login(0, kPin);
  const std::string id =
      m_impl.generateKeyPair(0, boost::none, "", options("publicKeyAlgorithm", 2));
  const std::string pem = tokenCertificatePem(m_crypto, id);
  ASSERT_FALSE(pem.empty());

  // One recipient text or a list of it; base64 data is decoded first.
  const std::string one = m_impl.cmsEncrypt(0, "", pem, "secret", FB::VariantMap());
  const std::string listed =
      m_impl.cmsEncrypt(0, "", FB::variant_list_of(pem), "c2VjcmV0", options("base64", "yes"));
  EXPECT_EQ("secret", m_impl.cmsDecrypt(0, id, one, FB::VariantMap()));
  EXPECT_EQ("secret", m_impl.cmsDecrypt(0, id, listed, FB::VariantMap()));
  // An envelope the stock tool made opens too.
  EXPECT_EQ("secret", m_impl.cmsDecrypt(0, id, testsupport::stockEnvelope(pem, "secret", "-gost89"),
                                        FB::VariantMap()));

  const std::string plain = m_impl.digest(0, 2, "abc", FB::VariantMap());
  EXPECT_EQ(kAbcDigest, plain);
  EXPECT_EQ(plain,
            m_impl.digest(0, 2, "YWJj", FB::VariantMap{{"base64", "t"}, {"useHardwareHash", 1}}));

  const std::string signature = m_impl.rawSign(0, id, "abc", options("computeHash", true));
  EXPECT_EQ(191u, signature.size());  // 64 bytes
  StockTool tool;
  tool.write("token.pem", pem);
  tool.write("abc.hash", bytesOfHex(kAbcDigest));
  tool.write("abc.sig", bytesOfHex(signature));
  EXPECT_TRUE(succeeded(
      tool.run("pkeyutl", "-verify -certin -inkey token.pem -in abc.hash -sigfile abc.sig")));
  EXPECT_EQ("2: Cant decode hex string",
            outcomeOf([&] { m_impl.rawSign(0, id, "abc", FB::VariantMap()); }))
      << "without computeHash the data must be a hash in hex";

  // Agreement with a software key of the stock engine; the UKM is 1 unless given.
  Openssl::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Openssl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert);
  const testsupport::GostPeer peer = testsupport::gostPeer(
      X509_get0_pubkey(cert.get()), {"00:00:00:00:00:00:00:01", "00:00:00:00:00:00:00:02"});
  EXPECT_EQ(peer.agreed[0], m_impl.derive(0, id, peer.publicValue, FB::VariantMap()));
  EXPECT_EQ(peer.agreed[1],
            m_impl.derive(0, id, peer.publicValue, options("ukm", "00:00:00:00:00:00:00:02")));
}

}  // namespace
