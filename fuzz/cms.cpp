// CMS input from a page against the emulated token: verify, decrypt, and a
// signature added to an existing message. The first byte picks the
// operation and its options; the rest is the message's DER, which reaches
// the system as base64 text, as a page sends it. With 0x20 set the rest
// instead alters a message over "hello", so the token's key gets to open and
// the engine to parse what the fuzzer changed: two bytes of offset, then
// bytes XORed in from there. The message is a signature (a detached one with
// 0x04 set: verify then gives the data, and a co-signature is detached) or an
// envelope to the token's certificate (its RSA one with 0x40 set, opened with
// the token's RSA key, the token library's RSA method), made by the token
// through the plug-in or, with 0x80 set, by the stock side (stock OpenSSL and
// the stock gost engine, with the token's key and certificate as the token
// holds them). With 0x40 set verify hashes on the token, which fails its
// C_DigestFinal with a device error: when the token got that far, the page
// must get the device's error (26, or 9 when the session is lost with it),
// not a verdict.
// A message left as it was made must verify, open to "hello" or take a
// co-signature of its form, and the other side judges it too: the plug-in's
// (made anew for each such input, so that its making now is judged) is
// verified and opened by the stock side, every signer the token's
// certificate, and a co-signature added to either verifies there with both
// signers. A co-signature whose form (0x04 detached, 0x10 the data given)
// does not match the message's is refused as bad parameters (2).
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "FuzzSupport.h"
#include "StockSide.h"
#include "common/OpensslPtr.h"
#include "core/Exception.h"
#include "impl/KestrionImpl.h"
#include "qxtoken_fixture.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const std::string kContent = "hello";

// A message over kContent.
struct Kind {
  bool stock;     // made by the stock side, not the plug-in
  bool envelope;  // not a signature
  bool other;     // a detached signature; an envelope to the RSA certificate
};

// A key pair of the token and its certificate, as the token holds them.
struct Holder {
  Openssl::PkeyPtr key;
  Openssl::X509Ptr certificate;
};

const Holder& holder(bool rsa) {
  static const auto read = [](const std::string& keyId) {
    const qxemu::Token& token = *fuzz::token().emulated;
    Holder made{fuzz::stock::tokenPrivateKey(token, keyId),
                fuzz::stock::tokenCertificate(token, keyId)};
    // The certificate holds the public half as the token holds it.
    if (!fuzz::stock::holds(X509_get_X509_PUBKEY(made.certificate.get()),
                            fuzz::stock::tokenPublicKey(token, keyId).get()))
      std::abort();
    return made;
  };
  static const Holder gost = read(fuzz::token().keyId);
  static const Holder other = read(fuzz::token().rsaKeyId);
  return rsa ? other : gost;
}

// The message's DER in base64 lines, as stock OpenSSL writes them.
std::string stockText(CMS_ContentInfo* cms) {
  BIO* memory = BIO_new(BIO_s_mem());
  const Openssl::BioChainPtr out(BIO_push(BIO_new(BIO_f_base64()), memory));
  if (!out || i2d_CMS_bio(out.get(), cms) != 1 || BIO_flush(out.get()) != 1) std::abort();
  char* text = nullptr;
  const long length = BIO_get_mem_data(memory, &text);
  return std::string(text, static_cast<std::size_t>(length));
}

std::string stockMessage(const Kind& kind) {
  return fuzz::stock::asDefault(
      [&kind] {
        const Holder& h = holder(kind.envelope && kind.other);
        const Openssl::BioPtr in(
            BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())));
        Openssl::CmsPtr cms;
        if (!kind.envelope) {
          cms.reset(CMS_sign(h.certificate.get(), h.key.get(), nullptr, in.get(),
                             CMS_BINARY | (kind.other ? CMS_DETACHED : 0)));
        } else {
          const EVP_CIPHER* cipher =
              kind.other ? EVP_aes_128_cbc()
                         : ENGINE_get_cipher(fuzz::stock::gost(), NID_id_Gost28147_89);
          cms.reset(CMS_encrypt(nullptr, nullptr, cipher, CMS_BINARY | CMS_PARTIAL));
          // The stock engine makes a GOST key transport only with the recipient's key context.
          if (cms &&
              (CMS_add1_recipient_cert(cms.get(), h.certificate.get(), CMS_KEY_PARAM) == nullptr ||
               CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1))
            cms.reset();
        }
        if (!cms) std::abort();
        return stockText(cms.get());
      },
      ENGINE_METHOD_ALL);
}

std::string pluginMessage(const Kind& kind) {
  fuzz::Token& t = fuzz::token();
  if (!kind.envelope)
    return t.impl->sign(t.device, t.handle, kContent, 0,
                        kind.other ? FB::VariantMap{{"detached", true}} : FB::VariantMap());
  return kind.other ? t.impl->cmsEncrypt(t.device, "", t.rsaCertificate, kContent,
                                         FB::VariantMap{{"cipherAlgorithm", 16}})
                    : t.impl->cmsEncrypt(t.device, "", t.certificate, kContent, FB::VariantMap());
}

// The DER of each kind's message, made once and kept beside the token's state,
// so an altered message replays the same.
const Bytes& kept(const Kind& kind) {
  static const std::vector<Bytes> messages = [] {
    static const char* const kNames[] = {"cms-signature",       "cms-detached-signature",
                                         "cms-envelope",        "cms-rsa-envelope",
                                         "cms-stock-signature", "cms-stock-detached-signature",
                                         "cms-stock-envelope",  "cms-stock-rsa-envelope"};
    std::vector<Bytes> made;
    for (int i = 0; i < 8; ++i) {
      const Kind k{(i & 4) != 0, (i & 2) != 0, (i & 1) != 0};
      made.push_back(fuzz::stock::fromBase64(
          fuzz::kept(kNames[i], [&k] { return k.stock ? stockMessage(k) : pluginMessage(k); })));
    }
    return made;
  }();
  return messages[(kind.stock ? 4 : 0) + (kind.envelope ? 2 : 0) + (kind.other ? 1 : 0)];
}

Bytes altered(Bytes der, const unsigned char* data, std::size_t size) {
  if (size < 2 || der.empty()) return der;
  const std::size_t offset = static_cast<std::size_t>(data[0] << 8 | data[1]);
  for (std::size_t i = 2; i < size; ++i) der[(offset + i - 2) % der.size()] ^= data[i];
  return der;
}

// Whether the stock side verifies the signed message over kContent (given
// apart when detached), with `signers` signers, each the token's certificate.
bool stockVerifies(const Bytes& der, bool detached, int signers) {
  std::string content;
  return fuzz::stock::verifiesMessage(der, detached ? &kContent : nullptr,
                                      holder(false).certificate.get(), signers, content) &&
         content == kContent;
}

bool stockOpens(const std::string& envelope, bool rsa) {
  std::string content;
  return fuzz::stock::opens(envelope, holder(rsa).key.get(), holder(rsa).certificate.get(),
                            content) &&
         content == kContent;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int i = 0; i < 8; ++i) kept(Kind{(i & 4) != 0, (i & 2) != 0, (i & 1) != 0});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::Token& t = fuzz::token();
  const unsigned char mode = data[0];
  const int operation = mode % 3;
  const bool altering = mode & 0x20;
  const Kind kind{(mode & 0x80) != 0, operation == 1, (mode & (operation == 1 ? 0x40 : 0x04)) != 0};
  const bool tokenFails = operation == 0 && (mode & 0x40);
  const bool untouched = altering && size < 3 && !tokenFails;
  // A co-signature is detached with 0x04 and given the data with 0x10.
  const bool formMatches = operation != 2 || !(mode & 0x04) == !(mode & 0x10);
  const bool mustWork = untouched && formMatches;
  bool threw = false;
  unsigned code = 0;
  try {
    const Bytes der = !altering                  ? Bytes(data + 1, data + size)
                      : untouched && !kind.stock ? fuzz::stock::fromBase64(pluginMessage(kind))
                                                 : altered(kept(kind), data + 1, size - 1);
    const std::string cms = fuzz::base64(der);
    switch (operation) {
      case 0: {
        FB::VariantMap options;
        if (mode & 0x04) options["data"] = kContent;
        if (mode & 0x08)
          options["CA"] = FB::variant_list_of(t.certificate);
        else
          options["verifyCertificate"] = false;
        if (mode & 0x10) options["certificates"] = FB::variant_list_of(t.certificate);
        if (!tokenFails) {
          if (!t.impl->verify(t.device, cms, options) && mustWork) std::abort();
          if (mustWork && !kind.stock && !stockVerifies(der, kind.other, 1)) std::abort();
          break;
        }
        options["useHardwareHash"] = true;
        t.slots->injectFault(qxemu::Fault("C_DigestFinal", CKR_DEVICE_ERROR));
        unsigned failure = 0;
        try {
          t.impl->verify(t.device, cms, options);
        } catch (const Exception& e) {
          failure = e.errorCode();
        } catch (const std::exception&) {
          failure = 1;
        }
        const bool failed = t.slots->pendingFaults() == 0;
        t.slots->clearFaults();
        if (failed && failure != 26 && failure != 9) std::abort();
        break;
      }
      case 1:
        if (t.impl->cmsDecrypt(t.device, kind.other ? t.rsaKeyId : t.keyId, cms,
                               FB::VariantMap()) != kContent &&
            mustWork)
          std::abort();
        if (mustWork && !kind.stock && !stockOpens(cms, kind.other)) std::abort();
        break;
      default: {
        FB::VariantMap options{{"CMS", cms}};
        if (mode & 0x04) options["detached"] = true;
        if (mode & 0x08) options["addSignTime"] = true;
        const std::string cosigned =
            t.impl->sign(t.device, t.handle, (mode & 0x10) ? kContent : "", 0, options);
        if (mustWork && !stockVerifies(fuzz::stock::fromBase64(cosigned), kind.other, 2))
          std::abort();
      }
    }
  } catch (const Exception& e) {
    threw = true;
    code = e.errorCode();
  } catch (const std::exception&) {
    threw = true;
  }
  if ((mustWork && threw) || (untouched && !formMatches && code != 2)) std::abort();
  return 0;
}
