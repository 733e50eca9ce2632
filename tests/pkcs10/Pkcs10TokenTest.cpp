// Requests signed by keys on the emulated token, through the device manager,
// the private-key object and the system's engine.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "Pkcs10TestSupport.h"
#include "core/Crypto.h"
#include "core/Hex.h"
#include "core/PinCache.h"
#include "core/Pkcs10Request.h"
#include "core/Pkcs11Device.h"
#include "core/TokenLibWrapper.h"
#include "qxtoken_fixture.h"
#include "testsupport/TokenPublicKey.h"

using namespace pkcs10test;

namespace {

typedef Pkcs11DeviceBase Base;

// Each case supplies the algorithm, parameter set and size for generateKeyPair, the digest to sign
// with, and whether verification needs gost-engine.
struct TokenKeyCase {
  const char* name;
  Base::PublicKeyAlgorithm algorithm;
  const char* paramSet;  // null: none
  int size;
  int digestNid;
  bool gost;
};

const TokenKeyCase kTokenKeys[] = {
    {"GOST2001", Base::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "A", 512, NID_id_GostR3411_94, true},
    {"GOST2012256", Base::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512,
     NID_id_GostR3411_2012_256, true},
    {"GOST2012512", Base::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "A", 1024,
     NID_id_GostR3411_2012_512, true},
    {"RSA", Base::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 1024, NID_sha256, false},
};

void PrintTo(const TokenKeyCase& c, std::ostream* out) { *out << c.name; }

class Pkcs10Token : public ::testing::TestWithParam<TokenKeyCase> {
 protected:
  // Members are initialised in declaration order, so the emulated token in m_state exists before
  // m_crypto enumerates devices. The test then logs in to device 0 with the factory user PIN.
  Pkcs10Token() {
    m_crypto.enumerateDevices();
    m_device = m_crypto.device(0, false);
    m_device->login(qxemu::kFactoryUserPin);
  }
  // Clears the OpenSSL error queue in the destructor, so errors from one parameter's run do not
  // reach the next.
  ~Pkcs10Token() override { ERR_clear_error(); }

  qxemu::StateDir m_state{1};
  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
  EmptyPinCache m_cache;
  Crypto m_crypto{TokenLibWrapper::instance(), &m_cache, qxemu::moduleFolder()};
  Pkcs11DeviceBase* m_device = nullptr;
};

TEST_P(Pkcs10Token, TokenKeySignsAVerifiableRequest) {
  const TokenKeyCase& c = GetParam();
  // A null table entry, as in the RSA case, becomes boost::none.
  const boost::optional<std::string> paramSet =
      c.paramSet ? boost::optional<std::string>(c.paramSet) : boost::none;
  const std::string keyId = m_device->generateKeyPair(paramSet, "", {}, c.algorithm, c.size, {});
  ASSERT_TRUE(m_crypto.useDevice(m_device));
  m_crypto.useHardwareHash(true);
  const std::shared_ptr<PrivateKeyBase> key = m_device->key(keyId);

  const std::unique_ptr<Pkcs10RequestBase> builder(m_crypto.pkcs10());
  builder->addSubjectEntry("CN", "Token Key");
  builder->addSubjectEntry("OGRNIP", "304500116000157");
  builder->addCertificatePolicies({"KC1"}, false);
  builder->setSubjectSignTool("Tool", false);
  // Tracing is switched on just before sign, so exactly one C_Sign in the trace shows that the
  // token made the signature.
  m_state.enableTrace();
  builder->sign(key, c.digestNid);
  EXPECT_EQ(m_state.trace("C_Sign").size(), 1u) << "signed on the token";
  const std::string pem = builder->encode(Pkcs10RequestBase::PEM);

  const RequestPtr request = parsePem(pem);
  ASSERT_TRUE(request);
  // The key ID is hex text; it is decoded to bytes to match the request's public key against the
  // key stored on the token.
  EXPECT_TRUE(testsupport::holdsTokenKey(X509_REQ_get_X509_PUBKEY(request.get()), m_token,
                                         fromHex<qxemu::Bytes>(keyId)));
  const testsupport::ToolRun verified = opensslVerify(pem, c.gost);
  EXPECT_NE(verified.errors.find("verify OK"), std::string::npos) << verified.errors;
}

// The case names are already valid gtest identifiers, so they are used unchanged.
INSTANTIATE_TEST_SUITE_P(Keys, Pkcs10Token, ::testing::ValuesIn(kTokenKeys),
                         [](const ::testing::TestParamInfo<TokenKeyCase>& info) {
                           return info.param.name;
                         });

}  // namespace
