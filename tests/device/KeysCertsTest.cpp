// Keys and certificates on a device, and hashing on the token.
#include <functional>

#include <boost/exception/get_error_info.hpp>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "DeviceTestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Certificate.h"
#include "core/Hex.h"
#include "core/PrivateKey.h"
#include "core/TokenLibWrapper.h"

namespace devicetest {
namespace {

typedef Pkcs11DeviceBase Base;
typedef std::vector<unsigned char> Bytes;
typedef Base::KeyPairFlags Flags;

qxemu::Bytes der(const char* oid) {
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  unsigned char* out = nullptr;
  const int length = i2d_ASN1_OBJECT(object, &out);
  qxemu::Bytes bytes(out, out + length);
  OPENSSL_free(out);
  ASN1_OBJECT_free(object);
  return bytes;
}

class DeviceKeys : public DeviceTest {
 protected:
  DeviceKeys() {
    crypto().enumerateDevices();
    m_device = device(0);
    m_device->login(qxemu::kFactoryUserPin);
  }
  // The token's private-key object with the id, if any.
  std::optional<qxemu::Attrs> privateKey(const Bytes& id) const {
    for (CK_OBJECT_HANDLE h : m_token.objects()) {
      std::optional<qxemu::Attrs> attrs = m_token.object(h);
      if (attrs && attrs->count(CKA_CLASS) &&
          qxemu::asUlong(attrs->at(CKA_CLASS)) == CKO_PRIVATE_KEY && attrs->count(CKA_ID) &&
          attrs->at(CKA_ID) == qxemu::Bytes(id.begin(), id.end())) {
        return attrs;
      }
    }
    return std::nullopt;
  }
  static qxemu::Bytes attr(const qxemu::Attrs& attrs, CK_ATTRIBUTE_TYPE type) {
    const auto found = attrs.find(type);
    return found != attrs.end() ? found->second : qxemu::Bytes();
  }

  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
  Pkcs11Device* m_device = nullptr;
};

TEST_F(DeviceKeys, GenerationTable) {
  struct Case {
    Base::PublicKeyAlgorithm algorithm;
    boost::optional<std::string> paramSet;
    int size;
    Flags flags;  // journal, needPin, needConfirm
    unsigned error;
    CK_ULONG keyType = 0;
    const char* paramOid = nullptr;  // null: not checked
    const char* hashOid = nullptr;   // null: none
    int bits = 0;                    // need-PIN 1, need-confirmation 2, journal 4
  };
  const Case cases[] = {
      {Base::PUBLIC_KEY_ALGORITHM_GOST3410_2001,
       std::string("A"),
       512,
       {},
       0,
       0x30,
       "1.2.643.2.2.35.1",
       nullptr,
       0},
      {Base::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
       std::string("XB"),
       512,
       {false, true, true},
       0,
       0x30,
       "1.2.643.2.2.36.1",
       "1.2.643.7.1.1.2.2",
       3},
      {Base::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512,
       std::string("B"),
       1024,
       {true, false, false},
       0,
       0xD4321003,
       "1.2.643.7.1.2.1.2.2",
       "1.2.643.7.1.1.2.3",
       4},
      {Base::PUBLIC_KEY_ALGORITHM_RSA, boost::none, 1024, {}, 0, CKK_RSA, nullptr, nullptr, 0},
      {Base::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, std::string("C"), 1024, {}, QX_PC_BAD_PARAMS},
      {Base::PUBLIC_KEY_ALGORITHM_RSA, std::string("A"), 1024, {}, QX_PC_BAD_PARAMS},
      {Base::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, std::string("A"), 1024, {}, QX_PC_BAD_PARAMS},
      {Base::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, std::string("A"), 512, {}, QX_PC_BAD_PARAMS},
      {Base::PUBLIC_KEY_ALGORITHM_GOST3410_2001, std::string("a"), 512, {}, QX_PC_BAD_PARAMS},
      {Base::PUBLIC_KEY_ALGORITHM_GOST3410_2001,
       std::string("A"),
       512,
       {true, false, true},
       QX_PC_BAD_PARAMS},
      {Base::PUBLIC_KEY_ALGORITHM_RSA_1024, boost::none, 1024, {}, QX_PC_BAD_PARAMS},
  };
  m_state.enableTrace();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.algorithm << " " << c.paramSet.value_or("-") << " " << c.size);
    const std::size_t objects = m_token.objects().size();
    m_state.clearTrace();
    std::string id;
    EXPECT_EQ(errorOf([&] {
                id =
                    m_device->generateKeyPair(c.paramSet, "mark", {}, c.algorithm, c.size, c.flags);
              }),
              c.error);
    if (c.error != 0) {
      EXPECT_EQ(m_token.objects().size(), objects) << "nothing generated";
      continue;
    }
    EXPECT_EQ(id.size(), 59u);
    const std::optional<qxemu::Attrs> key = privateKey(fromHex<Bytes>(id));
    ASSERT_TRUE(key);
    EXPECT_EQ(qxemu::asUlong(attr(*key, CKA_KEY_TYPE)), c.keyType);
    if (c.paramOid) {
      EXPECT_EQ(attr(*key, CKA_GOSTR3410_PARAMS), der(c.paramOid));
    }
    if (c.hashOid) {
      EXPECT_EQ(attr(*key, CKA_GOSTR3411_PARAMS), der(c.hashOid));
    } else {
      for (const qxemu::TraceRecord& call : m_state.trace("C_GenerateKeyPair")) {
        EXPECT_EQ(std::count(call.attributes.begin(), call.attributes.end(), CKA_GOSTR3411_PARAMS),
                  0);
      }
    }
    EXPECT_EQ(attr(*key, CKA_QX_NEED_PIN), qxemu::boolValue(c.bits & 1));
    EXPECT_EQ(attr(*key, CKA_QX_NEED_CONFIRM), qxemu::boolValue(c.bits & 2));
    EXPECT_EQ(attr(*key, CKA_QX_JOURNAL), qxemu::boolValue(c.bits & 4));
    EXPECT_EQ(m_device->key(id)->needVisualization(), (c.bits & 2) != 0);
    EXPECT_EQ(attr(*key, CKA_SUBJECT), qxemu::textValue("mark"));
  }
}

TEST_F(DeviceKeys, IdsMarkersAndLookup) {
  const Bytes given = {1, 2, 3};
  const std::string a = m_device->generateKeyPair(
      std::string("A"), "one", given, Base::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {});
  EXPECT_EQ(a, "01:02:03");
  const std::string b = m_device->generateKeyPair(
      std::string("A"), "two", {}, Base::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
  const std::size_t objects = m_token.objects().size();
  EXPECT_EQ(errorOf([&] {
              m_device->generateKeyPair(std::string("A"), "", given,
                                        Base::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {});
            }),
            QX_PC_KEY_ID_NOT_UNIQUE);
  EXPECT_EQ(m_token.objects().size(), objects);
  // A key without an id is never listed.
  const std::string c = m_device->generateKeyPair(
      std::string("A"), "two", {}, Base::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {});
  ASSERT_EQ(crypto().tokenLib()->set_key_attr_value(m_device->key(c)->pkcs11Key(), CKA_ID, "", 0),
            0);
  m_device->login(qxemu::kFactoryUserPin);  // drops the key cache

  std::vector<std::string> all = {a, b};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(m_device->enumerateKeys(""), all);
  EXPECT_EQ(m_device->enumerateKeys("two"), std::vector<std::string>{b});
  EXPECT_TRUE(m_device->enumerateKeys("three").empty());

  const std::shared_ptr<PrivateKeyBase> key = m_device->key(b);
  EXPECT_EQ(key->getId(), b);
  ASSERT_NE(key->getEvpPkey(), nullptr);
  key->setLabel("abc");
  EXPECT_EQ(key->getLabel(), "abc");
  EXPECT_EQ(attr(*privateKey(fromHex<Bytes>(b)), CKA_LABEL), qxemu::Bytes({'a', 'b', 'c', 0}));
  EXPECT_FALSE(key->needVisualization());

  EXPECT_EQ(errorOf([&] { m_device->key(""); }), QX_PC_BAD_PARAMS);
  EXPECT_EQ(errorOf([&] { m_device->key("0g"); }), QX_PC_BAD_PARAMS);
  EXPECT_EQ(errorOf([&] { m_device->key("09:09"); }), QX_PC_KEY_NOT_FOUND);

  m_device->deleteKeyPair(a);
  EXPECT_EQ(m_device->enumerateKeys(""), std::vector<std::string>{b});
  EXPECT_EQ(m_token.objects().size(), objects);  // one pair gone, the other added
}

std::string hexOf(const Bytes& bytes) { return toHex(bytes.begin(), bytes.end()); }

using Openssl::PkeyPtr;
using Openssl::X509Ptr;

PkeyPtr softwareRsa() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return PkeyPtr(key);
}

// A certificate for `subject`'s public key, signed in software.
X509Ptr certificateFor(EVP_PKEY* subject, EVP_PKEY* signer, long serial) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("device test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), subject);
  X509_sign(cert.get(), signer, EVP_sha256());
  return cert;
}

TEST_F(DeviceKeys, CertificatesFindTheirKeys) {
  const std::string keyId =
      m_device->generateKeyPair(boost::none, "", {}, Base::PUBLIC_KEY_ALGORITHM_RSA, 1024, {});
  EVP_PKEY* tokenKey = m_device->key(keyId)->getEvpPkey();
  const PkeyPtr other = softwareRsa();

  // Category 0 with the key on the token: a user certificate with the key's id.
  const X509Ptr user = certificateFor(tokenKey, other.get(), 1);
  Certificate userCert(*user, 0);
  const std::string handle = m_device->importCertificate(userCert);
  EXPECT_EQ(hexOf(userCert.getId()), keyId);
  EXPECT_EQ(m_device->enumerateCertificates(1), std::vector<std::string>{handle});
  const std::shared_ptr<CertificateBase> stored = m_device->certificate(handle);
  EXPECT_EQ(stored->category(), 1u);
  EXPECT_EQ(m_device->key(stored)->getId(), keyId);
  EXPECT_EQ(errorOf([&] { m_device->importCertificate(userCert); }), QX_PC_CERTIFICATE_EXISTS);

  // A CA certificate never takes the key's id.
  const X509Ptr ca = certificateFor(tokenKey, other.get(), 2);
  Certificate caCert(*ca, 2);
  const std::string caHandle = m_device->importCertificate(caCert);
  EXPECT_EQ(caCert.getId().size(), 20u);
  EXPECT_NE(hexOf(caCert.getId()), keyId);
  EXPECT_EQ(m_device->enumerateCertificates(2), std::vector<std::string>{caHandle});

  // Without a key: category 1 is refused, category 0 becomes "other".
  const X509Ptr foreign = certificateFor(other.get(), other.get(), 3);
  Certificate asUser(*foreign, 1);
  EXPECT_EQ(errorOf([&] { m_device->importCertificate(asUser); }), QX_PC_KEY_NOT_FOUND);
  Certificate unspecified(*foreign, 0);
  const std::string otherHandle = m_device->importCertificate(unspecified);
  EXPECT_EQ(m_device->enumerateCertificates(3), std::vector<std::string>{otherHandle});
  EXPECT_EQ(errorOf([&] { m_device->key(std::make_shared<Certificate>(*foreign, 3)); }),
            QX_PC_KEY_NOT_FOUND);

  m_device->deleteCertificate(otherHandle);
  EXPECT_TRUE(m_device->enumerateCertificates(3).empty());
  try {
    m_device->deleteCertificate(otherHandle);
    ADD_FAILURE() << "deleted twice";
  } catch (const CertificateNotFoundException& e) {
    const std::string* attached = boost::get_error_info<tag_cert_handle>(e);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(*attached, otherHandle);
  }
}

// A signature needs the certificate object again and again: the same one comes back
// while the token library keeps its record, and a new one once its caches are dropped.
TEST_F(DeviceKeys, CertificateObjectsLastWithTheLibrarysRecords) {
  const std::string keyId =
      m_device->generateKeyPair(boost::none, "", {}, Base::PUBLIC_KEY_ALGORITHM_RSA, 1024, {});
  const PkeyPtr other = softwareRsa();
  const X509Ptr user = certificateFor(m_device->key(keyId)->getEvpPkey(), other.get(), 1);
  Certificate userCert(*user, 0);
  const std::string handle = m_device->importCertificate(userCert);

  const std::shared_ptr<CertificateBase> first = m_device->certificate(handle);
  EXPECT_EQ(m_device->certificate(handle), first);

  m_device->logout();
  m_device->login(qxemu::kFactoryUserPin);
  const std::shared_ptr<CertificateBase> again = m_device->certificate(handle);
  EXPECT_NE(again, first);
  EXPECT_EQ(again->handle(), handle);
  EXPECT_EQ(again->getId(), first->getId());
  EXPECT_EQ(again->category(), 1u);

  m_device->deleteCertificate(handle);
  EXPECT_EQ(errorOf([&] { m_device->certificate(handle); }), QX_PC_CERTIFICATE_NOT_FOUND);
}

// A key that cannot be read during the key search fails the import with the
// read's own error, after comparing with a key of another type, and stores
// nothing.
TEST_F(DeviceKeys, KeySearchReportsItsOwnFailure) {
  const std::string gostId = m_device->generateKeyPair(
      std::string("A"), "", {}, Base::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
  m_device->generateKeyPair(boost::none, "", {}, Base::PUBLIC_KEY_ALGORITHM_RSA, 1024, {});
  ASSERT_NE(m_device->key(gostId)->getEvpPkey(), nullptr);  // the first key's object is ready

  const PkeyPtr foreign = softwareRsa();
  const X509Ptr cert = certificateFor(foreign.get(), foreign.get(), 5);
  Certificate unspecified(*cert, 0);
  m_state.injectFault(qxemu::Fault("C_GetAttributeValue", CKR_DEVICE_ERROR));
  EXPECT_EQ(errorOf([&] { m_device->importCertificate(unspecified); }), QX_PC_DEVICE_ERROR);
  EXPECT_TRUE(m_device->enumerateCertificates(3).empty());
}

// The call numbers (from the run's first call on) of the attribute reads a run makes.
template <typename Run>
std::vector<unsigned long> attributeReads(qxemu::StateDir& state, Run run) {
  state.enableTrace();
  state.clearTrace();
  run();
  const std::vector<qxemu::TraceRecord> calls = state.trace();
  state.disableTrace();
  std::vector<unsigned long> out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].function == "C_GetAttributeValue") out.push_back(i + 1);
  }
  return out;
}

// A device error at any attribute read of a certificate lookup is reported as
// that error, never as a short list or a missing certificate; nothing is
// stored again, and the next lookup finds everything.
TEST_F(DeviceKeys, ACertificateReadFailureIsTheDevicesError) {
  const PkeyPtr key = softwareRsa();
  const X509Ptr first = certificateFor(key.get(), key.get(), 10);
  const X509Ptr second = certificateFor(key.get(), key.get(), 11);
  Certificate firstCa(*first, 2), secondCa(*second, 2);
  std::vector<std::string> both = {m_device->importCertificate(firstCa),
                                   m_device->importCertificate(secondCa)};
  std::sort(both.begin(), both.end());
  const std::size_t objects = m_token.objects().size();

  // Each starts with a login, which drops the library's records.
  const struct {
    const char* name;
    std::function<void()> run;
    unsigned clean;  // what the run gives without a fault
  } lookups[] = {
      {"list",
       [&] {
         m_device->login(qxemu::kFactoryUserPin);
         if (m_device->enumerateCertificates(2) != both) ADD_FAILURE() << "short list";
       },
       0},
      {"by handle",
       [&] {
         m_device->login(qxemu::kFactoryUserPin);
         m_device->certificate(both[1]);
       },
       0},
      {"import again",
       [&] {
         m_device->login(qxemu::kFactoryUserPin);
         Certificate again(*second, 2);
         m_device->importCertificate(again);
       },
       QX_PC_CERTIFICATE_EXISTS},
  };
  for (const auto& lookup : lookups) {
    const std::vector<unsigned long> reads = attributeReads(
        m_state, [&] { EXPECT_EQ(errorOf(lookup.run), lookup.clean) << lookup.name; });
    ASSERT_FALSE(reads.empty()) << lookup.name;
    for (unsigned long call : reads) {
      SCOPED_TRACE(testing::Message() << lookup.name << ", call " << call);
      m_state.injectFault(qxemu::Fault::atCallNumber(call, CKR_DEVICE_ERROR));
      EXPECT_EQ(errorOf(lookup.run), QX_PC_DEVICE_ERROR);
      EXPECT_EQ(m_state.pendingFaults(), 0u);
      EXPECT_EQ(errorOf(lookup.run), lookup.clean);
      EXPECT_EQ(m_token.objects().size(), objects);
    }
  }
}

// The same for the key lookups: a label or marker that could not be read is no
// empty label and no key without the marker.
TEST_F(DeviceKeys, AKeyReadFailureIsTheDevicesError) {
  const std::string id = m_device->generateKeyPair(
      std::string("A"), "marked", {}, Base::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {});
  m_device->key(id)->setLabel("signing");
  const struct {
    const char* name;
    std::function<void()> run;
  } lookups[] = {
      {"by marker",
       [&] {
         m_device->login(qxemu::kFactoryUserPin);
         if (m_device->enumerateKeys("marked") != std::vector<std::string>{id})
           ADD_FAILURE() << "key missing";
       }},
      {"label",
       [&] {
         m_device->login(qxemu::kFactoryUserPin);
         if (m_device->key(id)->getLabel() != "signing") ADD_FAILURE() << "label lost";
       }},
  };
  for (const auto& lookup : lookups) {
    const std::vector<unsigned long> reads =
        attributeReads(m_state, [&] { EXPECT_EQ(errorOf(lookup.run), 0u) << lookup.name; });
    ASSERT_FALSE(reads.empty()) << lookup.name;
    for (unsigned long call : reads) {
      SCOPED_TRACE(testing::Message() << lookup.name << ", call " << call);
      m_state.injectFault(qxemu::Fault::atCallNumber(call, CKR_DEVICE_ERROR));
      EXPECT_EQ(errorOf(lookup.run), QX_PC_DEVICE_ERROR);
      EXPECT_EQ(errorOf(lookup.run), 0u);
    }
  }
}

// A device error at the end of a search fails that lookup with the error; the
// device's next lookups work, once the fault is gone, with the login kept.
TEST_F(DeviceKeys, AFailedEndOfASearchLeavesTheDeviceUsable) {
  const std::string id = m_device->generateKeyPair(
      std::string("A"), "", {}, Base::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {});
  for (bool lasting : {false, true}) {
    SCOPED_TRACE(lasting ? "lasting" : "once");
    m_device->login(qxemu::kFactoryUserPin);
    m_state.injectFault(qxemu::Fault("C_FindObjectsFinal", CKR_DEVICE_ERROR, !lasting));
    EXPECT_EQ(errorOf([&] { m_device->enumerateCertificates(2); }), QX_PC_DEVICE_ERROR);
    m_state.clearFaults();
    EXPECT_TRUE(m_device->isLoggedIn());
    EXPECT_EQ(m_device->enumerateKeys(""), std::vector<std::string>{id});
    EXPECT_TRUE(m_device->enumerateCertificates(2).empty());
  }
}

// Certificates another program wrote: one without a category is unspecified
// (the default of a token that knows categories); one in a category no list
// shows is never listed, and says so when an import meets it.
TEST_F(DeviceKeys, CertificatesWithoutOrOutsideTheCategories) {
  const PkeyPtr key = softwareRsa();
  auto addCertificate = [&](int serial, std::optional<CK_ULONG> category) {
    const X509Ptr cert = certificateFor(key.get(), key.get(), serial);
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert.get(), &out);
    qxemu::Attrs attrs = {{CKA_CLASS, qxemu::ulongValue(CKO_CERTIFICATE)},
                          {CKA_CERTIFICATE_TYPE, qxemu::ulongValue(CKC_X_509)},
                          {CKA_TOKEN, qxemu::boolValue(true)},
                          {CKA_ID, qxemu::Bytes{0xC0, static_cast<std::uint8_t>(serial)}},
                          {CKA_VALUE, qxemu::Bytes(out, out + length)}};
    if (category) attrs[CKA_CERTIFICATE_CATEGORY] = qxemu::ulongValue(*category);
    OPENSSL_free(out);
    m_token.addObject(attrs);
    return std::make_pair(X509Ptr(X509_dup(cert.get())), Certificate::makeHandle(*cert));
  };
  const auto none = addCertificate(4, std::nullopt);
  const auto seven = addCertificate(5, 7);
  const std::string noneHandle = none.second, sevenHandle = seven.second;
  m_device->logout();
  m_device->login(qxemu::kFactoryUserPin);

  EXPECT_EQ(m_device->enumerateCertificates(0), std::vector<std::string>{noneHandle});
  for (unsigned long category : {1ul, 2ul, 3ul}) {
    EXPECT_TRUE(m_device->enumerateCertificates(category).empty()) << category;
  }
  const std::shared_ptr<CertificateBase> read = m_device->certificate(noneHandle);
  EXPECT_EQ(read->category(), 0u);
  EXPECT_EQ(read->getId(), (Bytes{0xC0, 4}));
  EXPECT_EQ(errorOf([&] { m_device->certificate(sevenHandle); }), QX_PC_CERTIFICATE_CATEGORY_BAD);

  Certificate noneAgain(*none.first, 0);
  EXPECT_EQ(errorOf([&] { m_device->importCertificate(noneAgain); }), QX_PC_CERTIFICATE_EXISTS);
  Certificate sevenAgain(*seven.first, 0);
  EXPECT_EQ(errorOf([&] { m_device->importCertificate(sevenAgain); }),
            QX_PC_CERTIFICATE_CATEGORY_BAD);
}

// A token that does not know the category takes the certificate without it;
// it then lists, reads and finds its key as unspecified. One that knows it
// keeps the category the import chose.
TEST_F(DeviceKeys, ImportOnATokenWithAndWithoutCategories) {
  for (bool knowsCategories : {true, false}) {
    SCOPED_TRACE(knowsCategories ? "knows categories" : "knows none");
    m_token.setRefusesCategory(!knowsCategories);
    const std::string keyId =
        m_device->generateKeyPair(boost::none, "", {}, Base::PUBLIC_KEY_ALGORITHM_RSA, 1024, {});
    const PkeyPtr other = softwareRsa();
    const X509Ptr user =
        certificateFor(m_device->key(keyId)->getEvpPkey(), other.get(), knowsCategories ? 6 : 7);
    Certificate userCert(*user, 0);
    const std::string handle = m_device->importCertificate(userCert);

    const unsigned long listed = knowsCategories ? 1 : 0;
    for (unsigned long category : {0ul, 1ul}) {
      EXPECT_EQ(m_device->enumerateCertificates(category).size(), category == listed ? 1u : 0u)
          << category;
    }
    m_device->logout();  // read again from the token
    m_device->login(qxemu::kFactoryUserPin);
    const std::shared_ptr<CertificateBase> stored = m_device->certificate(handle);
    EXPECT_EQ(stored->category(), listed);
    EXPECT_EQ(m_device->key(stored)->getId(), keyId);
    EXPECT_EQ(errorOf([&] { m_device->importCertificate(userCert); }), QX_PC_CERTIFICATE_EXISTS);

    m_device->deleteCertificate(handle);
    EXPECT_TRUE(m_device->enumerateCertificates(listed).empty());
    m_device->deleteKeyPair(keyId);
  }
}

TEST_F(DeviceKeys, DigestOnTheToken) {
  struct Case {
    Base::HashAlgorithm algorithm;
    const char* software;
  };
  const std::string data = "The quick brown fox";
  for (const Case& c : {Case{Base::HASH_TYPE_GOST3411_94, "md_gost94"},
                        Case{Base::HASH_TYPE_GOST3411_12_256, "md_gost12_256"},
                        Case{Base::HASH_TYPE_GOST3411_12_512, "md_gost12_512"}}) {
    SCOPED_TRACE(c.software);
    for (const std::string& input : {data, std::string()}) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      ASSERT_EQ(EVP_Digest(input.data(), input.size(), md, &length,
                           EVP_get_digestbyname(c.software), nullptr),
                1);
      for (bool hardware : {true, false}) {
        EXPECT_EQ(m_device->digest(reinterpret_cast<const unsigned char*>(input.data()),
                                   input.size(), c.algorithm, hardware),
                  Bytes(md, md + length));
      }
    }
  }
  EXPECT_EQ(errorOf([&] {
              m_device->digest(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               Base::HASH_TYPE_MD5, true);
            }),
            QX_PC_UNKNOWN_ERROR);
}

}  // namespace
}  // namespace devicetest
