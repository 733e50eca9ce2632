// A token pulled out as it made a key pair or stored a certificate: the page
// is told what was made, and once the token is back the object is listed.
#include "CertFactory.h"
#include "FacadeTestSupport.h"

namespace facadetest {
namespace {

typedef Pkcs11DeviceBase D;
const std::string kPin = qxemu::kFactoryUserPin;
const unsigned long kId = 0;

class FacadeTokenPulled : public FacadeTest {
 protected:
  void pullAsItReturns(const char* function) {
    qxemu::Fault pulled(function, CKR_OK);
    pulled.removeToken = true;
    m_state.injectFault(pulled);
  }
  // The token back in its slot, seen by the page, logged in again.
  void putBack(KestrionCore& page) {
    ASSERT_EQ(m_state.pendingFaults(), 0u);
    m_state.insert(m_token.name(), 0);
    EXPECT_EQ(page.updateDevices()["connected"], std::vector<unsigned long>{kId});
    page.login(kId, kPin);
  }

  qxemu::Token m_token = m_state.addToken(qxemu::Profile::Sorna, 0u);
};

TEST_F(FacadeTokenPulled, KeyPairAndCertificateMadeAreReported) {
  KestrionCore& a = page();
  a.login(kId, kPin);
  pullAsItReturns("C_GenerateKeyPair");
  std::string keyId;
  ASSERT_NO_THROW(keyId = a.generateKeyPair(kId, std::string("A"), "", {},
                                            D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {}));
  putBack(a);
  EXPECT_EQ(a.enumerateKeys(kId, ""), std::vector<std::string>{keyId});

  PkeyPtr issuer = makeRsaKey();
  CertSpec ca;
  ca.extensions = {{"basicConstraints", "critical,CA:TRUE"}};
  pullAsItReturns("C_CreateObject");
  std::string handle;
  ASSERT_NO_THROW(handle =
                      a.importCertificate(kId, makeCertificate(ca, issuer.get(), issuer.get()), 2));
  putBack(a);
  EXPECT_EQ(a.enumerateCertificates(kId, 2), std::vector<std::string>{handle});
}

}  // namespace
}  // namespace facadetest
