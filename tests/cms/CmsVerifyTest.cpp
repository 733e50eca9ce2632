// CMS verification through the facade: results, data placement, CA sources,
// signer lookup and the chain errors, CRLs included.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ui.h>

#include <algorithm>
#include <functional>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "CmsTestSupport.h"
#include "common/OpensslPtr.h"
#include "core/Certificate.h"
#include "testsupport/StockTool.h"

namespace cmstest {
namespace {

const std::string kData = "signed content";

std::string base64Text(const unsigned char* der, int length) {
  Openssl::BioChainPtr chain(BIO_new(BIO_f_base64()));
  BIO* sink = BIO_new(BIO_s_mem());
  BIO_push(chain.get(), sink);
  BIO_write(chain.get(), der, length);
  (void)BIO_flush(chain.get());
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(sink, &memory);
  return std::string(memory->data, memory->length);
}

// The message with its embedded content replaced.
std::string withContent(const std::string& text, const std::string& content) {
  const CmsPtr cms = parse(text);
  ASN1_OCTET_STRING** embedded = CMS_get0_content(cms.get());
  ASN1_OCTET_STRING_set(*embedded, reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<int>(content.size()));
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  const std::string result = base64Text(der, length);
  OPENSSL_free(der);
  return result;
}

// Heap bytes in use, as the allocator of this build counts them.
std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The CRL text with its PEM header saying the block is encrypted.
std::string encryptedCrl(const std::string& crl) {
  const std::string begin = "-----BEGIN X509 CRL-----\n";
  return begin +
         "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
         crl.substr(begin.size());
}

// Stands in for the terminal while it lives: a pass phrase asked of it is
// counted and refused, so nothing waits.
class PassphrasePrompts {
 public:
  PassphrasePrompts() : m_method(UI_create_method("counts prompts"), &UI_destroy_method) {
    UI_method_set_reader(m_method.get(), [](UI*, UI_STRING*) {
      ++s_count;
      return -1;
    });
    s_count = 0;
    UI_set_default_method(m_method.get());
  }
  ~PassphrasePrompts() { UI_set_default_method(UI_OpenSSL()); }
  int count() const { return s_count; }

 private:
  static inline int s_count = 0;
  std::unique_ptr<UI_METHOD, decltype(&UI_destroy_method)> m_method;
};

}  // namespace

class CmsVerify : public CmsTest {};

TEST_F(CmsVerify, ValidIsTrueAndTamperedIsFalse) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  for (bool signTime : {false, true}) {
    SCOPED_TRACE(signTime);
    SignOptions options;
    options.addSignTime = signTime;
    const std::string attached = sign(who, kData, options);
    EXPECT_TRUE(verify(attached, "", {}, {ca().pem}));
    EXPECT_TRUE(verify(withContent(attached, kData), "", {}, {ca().pem}));
    EXPECT_FALSE(verify(withContent(attached, "signed Content"), "", {}, {ca().pem}));

    options.detached = true;
    const std::string detached = sign(who, kData, options);
    EXPECT_TRUE(verify(detached, kData, {}, {ca().pem}));
    EXPECT_FALSE(verify(detached, kData + " ", {}, {ca().pem}));
    // Verification failures leave no entries behind.
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
}

// Messages the stock tool signed in another process, with a software key
// certified by the CA: a "true" must not rest on the plug-in's own signing.
TEST_F(CmsVerify, MessagesTheStockToolSignedVerify) {
  const Authority soft = makeSoftwareSigner(ca());
  const testsupport::StockTool tool;
  Openssl::BioPtr keyFile(BIO_new_file(tool.file("soft.key").c_str(), "w"));
  ASSERT_TRUE(keyFile);
  ASSERT_EQ(PEM_write_bio_PrivateKey(keyFile.get(), soft.key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr),
            1);
  keyFile.reset();
  tool.write("soft.pem", soft.pem);
  tool.write("data", kData);
  auto stockSigned = [&](const std::string& detach) {
    EXPECT_TRUE(testsupport::succeeded(
        tool.run("cms", "-sign -binary " + detach +
                            " -md md_gost12_256 -signer soft.pem -inkey soft.key -in data "
                            "-outform DER -out message.der")));
    const std::string der = tool.read("message.der");
    return base64Text(reinterpret_cast<const unsigned char*>(der.data()),
                      static_cast<int>(der.size()));
  };
  const std::string attached = stockSigned("-nodetach");
  const std::string detached = stockSigned("");
  for (bool hardware : {false, true}) {
    SCOPED_TRACE(hardware);
    VerifyOptions options;
    options.useHardwareHash = hardware;
    EXPECT_TRUE(verify(attached, "", options, {ca().pem}));
    EXPECT_FALSE(verify(withContent(attached, "signed Content"), "", options, {ca().pem}));
    EXPECT_TRUE(verify(detached, kData, options, {ca().pem}));
    EXPECT_FALSE(verify(detached, kData + " ", options, {ca().pem}));
  }
}

TEST_F(CmsVerify, CaCertificatesFromArgumentsAndDevice) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string text = sign(who, kData);
  auto noCa = [&] { verify(text); };
  EXPECT_EQ(errorOf(noCa), QX_PC_CA_CERTIFICATES_NOT_FOUND);
  EXPECT_EQ(commentOf(noCa), "CA certificates not found, but verifyCertificate option is true");
  EXPECT_TRUE(verify(text, "", on(&VerifyOptions::skipCertificateVerify)));
  EXPECT_TRUE(verify(text, "", {}, {ca().pem, ca().pem}));

  Certificate stored(*ca().cert, 2);
  device()->importCertificate(stored);
  EXPECT_TRUE(verify(text));
  EXPECT_TRUE(verify(text, "", {}, {ca().pem}));
  // The device's CA does not vouch for a signer of another authority.
  const Authority other = makeAuthority("Other CA");
  const Signer stranger = makeSigner(KeyKind::Gost2012_256, other, -60, 3600, 7);
  EXPECT_EQ(errorOf([&] { verify(sign(stranger, kData)); }),
            QX_PC_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(CmsVerify, DataPlacementAndEncoding) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string attached = sign(who, kData);
  const std::string detached = sign(who, kData, on(&SignOptions::detached));
  struct Case {
    const char* name;
    std::function<void()> call;
    unsigned code;
    std::string comment;
  };
  const std::vector<Case> cases = {
      {"empty CMS", [&] { verify("", kData, {}, {ca().pem}); }, QX_PC_BAD_PARAMS, "CMS is empty"},
      {"CMS not base64", [&] { verify("%%%", "", {}, {ca().pem}); }, QX_PC_BASE64_DECODE_FAILED,
       ""},
      {"detached without data", [&] { verify(detached, "", {}, {ca().pem}); }, QX_PC_BAD_PARAMS,
       "No signed was passed data in CMS or options"},
      {"attached with data", [&] { verify(attached, kData, {}, {ca().pem}); }, QX_PC_BAD_PARAMS,
       "Signed data is passed in both CMS and options"},
      {"data not base64", [&] { verify(detached, "%%%", on(&VerifyOptions::base64), {ca().pem}); },
       QX_PC_BASE64_DECODE_FAILED, ""},
      {"data decoding to nothing",
       [&] { verify(detached, "\r\n", on(&VerifyOptions::base64), {ca().pem}); }, QX_PC_BAD_PARAMS,
       "No signed was passed data in CMS or options"},
      {"unknown device", [&] { m_core->verify(42, attached, "", {}, {ca().pem}, {}, {}); },
       QX_PC_DEVICE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.call), c.code);
    EXPECT_EQ(commentOf(c.call), c.comment);
  }
  // Bytes that are no CMS: OpenSSL's own error.
  const unsigned code = errorOf([&] { verify("MAMCAQE=", "", {}, {ca().pem}); });
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, QX_PC_BAD_PARAMS);

  EXPECT_TRUE(verify(detached, "c2lnbmVk\nIGNvbnRlbnQ=", on(&VerifyOptions::base64), {ca().pem}));
  EXPECT_FALSE(verify(detached, "c2lnbmVk", on(&VerifyOptions::base64), {ca().pem}));
}

TEST_F(CmsVerify, HardwareHashing) {
  const Signer& first = signer(KeyKind::Gost2012_256);
  const Signer& second = signer(KeyKind::Gost2001);
  const std::string one = sign(first, kData);
  const std::string two = sign(second, "", {}, one);

  m_state.enableTrace();
  m_state.clearTrace();
  EXPECT_TRUE(verify(one, "", {}, {ca().pem}));
  EXPECT_EQ(m_state.trace("C_DigestInit").size(), 0u);
  // Content digest and the signer certificate's signature digest, on the token.
  EXPECT_TRUE(verify(one, "", on(&VerifyOptions::useHardwareHash), {ca().pem}));
  EXPECT_GE(m_state.trace("C_DigestInit").size(), 2u);

  EXPECT_TRUE(verify(two, "", {}, {ca().pem}));
  m_state.clearTrace();
  auto multi = [&] { verify(two, "", on(&VerifyOptions::useHardwareHash), {ca().pem}); };
  EXPECT_EQ(errorOf(multi), QX_PC_CANT_HARDWARE_VERIFY_CMS);
  EXPECT_EQ(commentOf(multi), "Hardware CMS verification with multiple signers is not supported");
  EXPECT_EQ(m_state.trace("C_DigestInit").size(), 0u) << "refused before verifying";
}

TEST_F(CmsVerify, SignerCertificateLookup) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string bare = sign(who, kData, on(&SignOptions::omitUserCertificate));
  auto missing = [&] { verify(bare, "", {}, {ca().pem}); };
  EXPECT_EQ(errorOf(missing), QX_PC_BAD_PARAMS);
  EXPECT_EQ(commentOf(missing), "Signer's certificate not found");
  EXPECT_TRUE(verify(bare, "", {}, {ca().pem}, {who.pem}));

  // With certificates given, those inside the message are not searched.
  const Signer& other = signer(KeyKind::Gost2001);
  const std::string full = sign(who, kData);
  EXPECT_EQ(errorOf([&] { verify(full, "", {}, {ca().pem}, {other.pem}); }), QX_PC_BAD_PARAMS);
  EXPECT_NE(errorOf([&] { verify(full, "", {}, {ca().pem}, {"not a certificate"}); }), 0u);
}

TEST_F(CmsVerify, ChainErrorsAreNamed) {
  const Signer expired = makeSigner(KeyKind::Gost2012_256, ca(), -7200, -60, 11);
  const std::string old = sign(expired, kData);
  EXPECT_EQ(errorOf([&] { verify(old, "", {}, {ca().pem}); }), QX_PC_X509_CERT_HAS_EXPIRED);
  EXPECT_TRUE(verify(old, "", on(&VerifyOptions::skipCertificateVerify), {ca().pem}));

  const Signer early = makeSigner(KeyKind::Gost2012_256, ca(), 3600, 7200, 12);
  EXPECT_EQ(errorOf([&] { verify(sign(early, kData), "", {}, {ca().pem}); }),
            QX_PC_X509_CERT_NOT_YET_VALID);

  const Authority other = makeAuthority("Other CA");
  const std::string text = sign(signer(KeyKind::Gost2012_256), kData);
  EXPECT_EQ(errorOf([&] { verify(text, "", {}, {other.pem}); }),
            QX_PC_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // A failing chain check leaves no entries behind either.
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(CmsVerify, CallerCrlsAreChecked) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string text = sign(who, kData);
  const long serial = ASN1_INTEGER_get(X509_get_serialNumber(who.cert.get()));
  const Authority other = makeAuthority("Other CA");

  EXPECT_TRUE(verify(text, "", {}, {ca().pem}, {}, {crl(ca(), {serial + 1})}));
  EXPECT_EQ(errorOf([&] { verify(text, "", {}, {ca().pem}, {}, {crl(ca(), {serial})}); }),
            QX_PC_X509_CERT_REVOKED);
  // A CRL that does not cover the signer's issuer.
  EXPECT_EQ(errorOf([&] {
              verify(text, "", {}, {ca().pem, other.pem}, {}, {crl(other, {})});
            }),
            QX_PC_X509_UNABLE_TO_GET_CRL);
  // Without a CRL there is no revocation check.
  EXPECT_TRUE(verify(text, "", {}, {ca().pem}));
  // Without chain verification the CRL does not matter.
  EXPECT_TRUE(verify(text, "", on(&VerifyOptions::skipCertificateVerify), {ca().pem}, {},
                     {crl(ca(), {serial})}));

  const unsigned unreadable =
      errorOf([&] { verify(text, "", {}, {ca().pem}, {}, {"-----BEGIN X509 CRL-----\n"}); });
  EXPECT_NE(unreadable, 0u);
  EXPECT_NE(unreadable, QX_PC_BAD_PARAMS);
}

// A token that fails while the chain's error is named, after a genuine chain
// error, has judged nothing: its failure is the answer, at every call.
TEST_F(CmsVerify, TokenFailureWhileNamingTheChainErrorIsTheTokens) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string text = sign(who, kData);
  const long serial = ASN1_INTEGER_get(X509_get_serialNumber(who.cert.get()));
  const std::string revoking = crl(ca(), {serial});
  auto call = [&] {
    verify(text, "", on(&VerifyOptions::useHardwareHash), {ca().pem}, {}, {revoking});
  };
  ASSERT_EQ(errorOf(call), QX_PC_X509_CERT_REVOKED);
  for (unsigned long n = 1;; ++n) {
    ASSERT_LT(n, 200u) << "the call never ran past the fault";
    m_state.injectFault(qxemu::Fault::atCallNumber(n, CKR_DEVICE_ERROR));
    const unsigned code = errorOf(call);
    const bool met = m_state.pendingFaults() == 0;
    m_state.clearFaults();
    if (!met) {
      EXPECT_EQ(code, QX_PC_X509_CERT_REVOKED);
      break;
    }
    EXPECT_TRUE(code == QX_PC_DEVICE_ERROR || code == QX_PC_SESSION_INVALID)
        << "a device error at call " << n << " answered " << code;
  }
}

// A token that fails while it hashes the content leaves several entries queued
// (the token library's, the engine's, the digest's and CMS's own): the token's
// is the answer, never OpenSSL's verdict on a signature it could not judge.
TEST_F(CmsVerify, TokenFailureWhileHashingIsTheTokensAmongTheQueuedErrors) {
  const std::string text = sign(signer(KeyKind::Gost2012_256), kData);
  auto call = [&] { return verify(text, "", on(&VerifyOptions::useHardwareHash), {ca().pem}); };
  ASSERT_TRUE(call());
  for (const char* function : {"C_DigestInit", "C_DigestUpdate", "C_DigestFinal"}) {
    SCOPED_TRACE(function);
    qxemu::Fault fault(function, CKR_DEVICE_ERROR);
    m_state.injectFault(fault);
    EXPECT_EQ(errorOf(call), QX_PC_DEVICE_ERROR);
    EXPECT_EQ(m_state.pendingFaults(), 0u) << "the content was not hashed on the token";
    m_state.clearFaults();
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
  EXPECT_TRUE(call());
}

TEST_F(CmsVerify, EveryCrlOfATextIsRead) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string text = sign(who, kData);
  const long serial = ASN1_INTEGER_get(X509_get_serialNumber(who.cert.get()));
  // The newer list revokes the signer; the older one, first in a bundle, does not.
  const std::string older = crl(ca(), {}, 7200);
  const std::string newer = crl(ca(), {serial});
  const std::string zero(1, '\0');
  const unsigned unreadable = errorOf([&] { verify(text, "", {}, {ca().pem}, {}, {"not a CRL"}); });
  ASSERT_NE(unreadable, 0u);
  const struct {
    const char* name;
    std::string crl;
    unsigned code;  // 0: verifies
  } cases[] = {
      {"older, then newer", older + newer, QX_PC_X509_CERT_REVOKED},
      {"newer, then older", newer + older, QX_PC_X509_CERT_REVOKED},
      {"blank lines between and after", older + "\r\n\n" + newer + " \t\r\n\n",
       QX_PC_X509_CERT_REVOKED},
      {"older alone, blank space after", older + "\n \r\n", 0},
      {"text after the last CRL", older + "trailing text\n", unreadable},
      {"text after a bundle", older + newer + "-----END X509 CRL-----\n", unreadable},
      {"a zero byte between", older + zero + newer, unreadable},
      {"a zero byte on a line between", older + zero + "\n" + newer, unreadable},
      {"a zero byte after", older + zero, unreadable},
      {"a zero byte first", zero + older, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&] { EXPECT_TRUE(verify(text, "", {}, {ca().pem}, {}, {c.crl})); };
    EXPECT_EQ(errorOf(call), c.code);
  }
  // An encrypted CRL is unreadable at once: no pass phrase is asked, which
  // would wait on the terminal, or fail otherwise than as PEM without one.
  {
    const PassphrasePrompts prompts;
    for (const std::string& crl : {encryptedCrl(newer), older + encryptedCrl(newer)}) {
      EXPECT_EQ(errorOf([&] { verify(text, "", {}, {ca().pem}, {}, {crl}); }),
                static_cast<unsigned>(QX_PC_PEM_ERROR));
    }
    EXPECT_EQ(prompts.count(), 0);
  }
  // A newer CRL in a text of its own is read as before.
  EXPECT_EQ(errorOf([&] {
              verify(text, "", {}, {ca().pem}, {}, {older, newer});
            }),
            QX_PC_X509_CERT_REVOKED);
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

// OpenSSL refuses these PEM texts without putting an error on its queue: each
// is still an unreadable CRL, never an unnamed error.
TEST_F(CmsVerify, CrlTextsRefusedWithoutAReasonAreUnreadable) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const std::string text = sign(who, kData);
  const std::string begin = "-----BEGIN X509 CRL-----\n";
  const std::string body = crl(ca(), {}).substr(begin.size());
  const struct {
    const char* name;
    std::string crl;
  } cases[] = {
      {"an unknown Proc-Type", begin + "Proc-Type: 3,ENCRYPTED\n\n" + body},
      {"an empty Proc-Type", begin + "Proc-Type:\n\n" + body},
      {"Proc-Type with no blank line after it", begin + "Proc-Type: 4,ENCRYPTED\n" + body},
      {"a header with no blank line after it", begin + "Comment: a list\n" + body},
      {"an empty block", begin + "-----END X509 CRL-----\n"},
      {"an empty block after a CRL", crl(ca(), {}) + begin + "-----END X509 CRL-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { verify(text, "", {}, {ca().pem}, {}, {c.crl}); }),
              static_cast<unsigned>(QX_PC_PEM_ERROR));
  }
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(CmsVerify, RevocationIsCheckedAlongTheChain) {
  const Authority intermediate = makeAuthority("Intermediate CA", &ca(), 2);
  const Signer leaf = makeSigner(KeyKind::Gost2012_256, intermediate, -3600, 86400, 200);
  const std::string text =
      sign(leaf, kData, {}, "", KestrionCore::DATA_FORMAT_PLAIN, {intermediate.pem});
  const struct {
    const char* name;
    std::vector<std::string> crls;
    unsigned code;  // 0: verifies
  } cases[] = {
      {"no CRLs", {}, 0},
      {"both CRLs, nothing revoked", {crl(ca(), {}), crl(intermediate, {})}, 0},
      {"intermediate revoked by the root",
       {crl(ca(), {2}), crl(intermediate, {})},
       QX_PC_X509_CERT_REVOKED},
      {"signer revoked", {crl(intermediate, {200})}, QX_PC_X509_CERT_REVOKED},
      // A CA certificate is checked where its issuer's CRL is given...
      {"only the signer's issuer's CRL", {crl(intermediate, {})}, 0},
      // ...the signer always.
      {"only the root's CRL", {crl(ca(), {2})}, QX_PC_X509_UNABLE_TO_GET_CRL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&] { EXPECT_TRUE(verify(text, "", {}, {ca().pem}, {}, c.crls)); };
    EXPECT_EQ(errorOf(call), c.code);
  }
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(CmsVerify, UnknownDigestOfDetachedContentCostsNothingPerCall) {
  const Signer& who = signer(KeyKind::Gost2012_256);
  const CmsPtr signedMessage =
      parse(sign(who, kData, on(&SignOptions::detached, &SignOptions::omitUserCertificate)));
  unsigned char* raw = nullptr;
  const int length = i2d_CMS_ContentInfo(signedMessage.get(), &raw);
  ASSERT_GT(length, 0);
  Bytes der(raw, raw + length);
  OPENSSL_free(raw);
  // GOST R 34.11-2012 256 becomes an arc no digest has, wherever it occurs.
  const Bytes oid = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  int replaced = 0;
  for (auto at = std::search(der.begin(), der.end(), oid.begin(), oid.end()); at != der.end();
       at = std::search(at, der.end(), oid.begin(), oid.end())) {
    at += static_cast<long>(oid.size());
    at[-1] = 0x09;
    ++replaced;
  }
  ASSERT_EQ(replaced, 2);  // the digest set and the signer's digest
  const std::string text = base64Text(der.data(), static_cast<int>(der.size()));

  auto call = [&] {
    verify(text, kData, on(&VerifyOptions::skipCertificateVerify), {}, {who.pem});
  };
  const unsigned code = errorOf(call);
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, QX_PC_BAD_PARAMS);
  // The first calls fill the allocator's per-thread caches, which count as
  // allocated: what the calls after them keep is the cost per call.
  for (int i = 0; i < 20; ++i) errorOf(call);
  const std::size_t before = allocatedBytes();
  const int calls = 200;
  for (int i = 0; i < calls; ++i) errorOf(call);
  const std::size_t after = allocatedBytes();
  EXPECT_LT(after, before + calls * 32u) << "grew by " << after - before;
}

}  // namespace cmstest
