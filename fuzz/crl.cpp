// CRL text from a page in verify: the token's signature checked against its
// own certificate as CA with the CRLs given. The first byte picks the form:
// the text as it stands, the rest as DER in a PEM block, or changes to a CRL
// that the token's key issued (two bytes of offset, then bytes XORed in); with
// 0x80 set a second CRL, the token's own, comes first. That CRL revokes another
// serial, so the signature still verifies with it alone; changed anywhere in
// its signed part and given alone it must never let the signature verify. With 0x40 set the
// rest arranges texts instead: each byte ends a text, adds the token's CRL or
// the one revoking the signer (as PEM), or adds bytes of junk; a signer that
// any of them revokes never verifies. A text verify cannot read (no CRL block
// before its first zero byte, or an encrypted one first) gets the page a
// reading error (32, 33 or 34), and the PEM one, 34, when no text has a
// block or the first block is empty. The stock side confirms what these rest
// on: the signature verifies, and only the CRL said to revoke the signer does.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "FuzzSupport.h"
#include "StockSide.h"
#include "common/OpensslPtr.h"
#include "core/Base64.h"
#include "core/Exception.h"
#include "impl/KestrionImpl.h"

namespace {

typedef std::vector<unsigned char> Bytes;

std::string pem(const Bytes& der) {
  const std::string body = fuzz::base64(der);
  std::string text = "-----BEGIN X509 CRL-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
  return text + "-----END X509 CRL-----\n";
}

const Bytes& tokenCrlDer() {
  static const Bytes der = [] {
    const std::string& crl = fuzz::token().crl;
    const std::size_t from = crl.find('\n') + 1;
    return Base64::decode<Bytes>(crl.substr(from, crl.find("-----END") - from));
  }();
  return der;
}

// The length of the DER element at `at` with its header, or 0.
std::size_t elementLength(const Bytes& der, std::size_t at, std::size_t* header) {
  if (at + 2 > der.size()) return 0;
  std::size_t length = der[at + 1];
  *header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || at + 2 + count > der.size()) return 0;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | der[at + 2 + i];
    *header += count;
  }
  return *header + length;
}

// Where the token CRL's signed part (tbsCertList) lies.
std::pair<std::size_t, std::size_t> signedPart() {
  const Bytes& der = tokenCrlDer();
  std::size_t outer = 0, inner = 0;
  if (elementLength(der, 0, &outer) != der.size()) std::abort();
  const std::size_t length = elementLength(der, outer, &inner);
  if (length == 0) std::abort();
  return {outer, outer + length};
}

const std::string& signature() {
  static const std::string text = fuzz::kept("crl-signature", [] {
    fuzz::Token& t = fuzz::token();
    return t.impl->sign(t.device, t.handle, "hello", 0, FB::VariantMap());
  });
  return text;
}

bool verify(const FB::VariantList& crls) {
  fuzz::Token& t = fuzz::token();
  return t.impl->verify(t.device, signature(),
                        FB::VariantMap{{"CA", FB::variant_list_of(t.certificate)}, {"CRL", crls}});
}

bool verifiesAtAll(const FB::VariantList& crls) {
  try {
    return verify(crls);
  } catch (const std::exception&) {
    return false;
  }
}

// Why no CRL can be read from a text: it holds no block before its first
// zero byte, its first block is empty, or it is encrypted (the plug-in gives
// no passphrase).
enum class Unreadable { No, NoBlock, Empty, Encrypted };

Unreadable unreadable(const std::string& text) {
  static const std::string kBegin = "-----BEGIN X509 CRL-----";
  const std::string read = text.substr(0, text.find('\0'));
  const std::size_t begin = read.find(kBegin);
  if (begin == std::string::npos) return Unreadable::NoBlock;
  const std::string encrypted = kBegin + "\nProc-Type: 4,ENCRYPTED\n";
  const std::string empty = kBegin + "\n-----END X509 CRL-----";
  if (begin != 0 && read[begin - 1] != '\n') return Unreadable::No;
  if (read.compare(begin, empty.size(), empty) == 0) return Unreadable::Empty;
  return read.compare(begin, encrypted.size(), encrypted) == 0 ? Unreadable::Encrypted
                                                               : Unreadable::No;
}

// Verify with texts one of which cannot be read: the page gets a reading
// error, the PEM one (34) when each text holds no block or an empty one; an
// encrypted block, or a text before it, may also fail as base64 (32) or
// ASN.1 (33).
void checkUnreadable(const FB::VariantList& crls) {
  bool any = false, onlyPem = true;
  for (const FB::variant& text : crls) {
    const Unreadable why = unreadable(text.cast<std::string>());
    any = any || why != Unreadable::No;
    onlyPem = onlyPem && (why == Unreadable::NoBlock || why == Unreadable::Empty);
  }
  if (!any) return;
  try {
    verify(crls);
  } catch (const Exception& e) {
    const unsigned code = e.errorCode();
    if (code != 34 && (onlyPem || (code != 32 && code != 33))) std::abort();
    return;
  } catch (const std::exception&) {
  }
  std::abort();
}

std::string startLine(const std::string& text) {
  return text.empty() || text.back() == '\n' ? "" : "\n";
}

// Texts arranged from the bytes; true when one of them holds the CRL that
// revokes the signer.
bool arranged(const unsigned char* data, std::size_t size, FB::VariantList& crls) {
  bool revoked = false;
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    switch (data[i] % 4) {
      case 0:
        crls.push_back(text);
        text.clear();
        break;
      // A CRL starts on a line of its own, or it is not one.
      case 1: text += startLine(text) + fuzz::token().crl; break;
      case 2:
        text += startLine(text) + fuzz::token().revokingCrl;
        revoked = true;
        break;
      default: {
        const std::size_t length = std::min<std::size_t>(data[i] >> 2, size - i - 1);
        text.append(reinterpret_cast<const char*>(data + i + 1), length);
        i += length;
      }
    }
  }
  if (!text.empty() || crls.empty()) crls.push_back(text);
  return revoked;
}

// What the properties rest on, by the stock side: the signature verifies,
// both CRLs verify with the token's key as the token holds it, and only the
// later one revokes the signer's certificate.
void checkedByStock() {
  fuzz::Token& t = fuzz::token();
  const Openssl::X509Ptr certificate = fuzz::stock::tokenCertificate(*t.emulated, t.keyId);
  const Openssl::PkeyPtr key = fuzz::stock::tokenPublicKey(*t.emulated, t.keyId);
  std::string content;
  if (!fuzz::stock::verifiesMessage(fuzz::stock::fromBase64(signature()), nullptr,
                                    certificate.get(), 1, content) ||
      content != "hello")
    std::abort();
  for (const auto& crlText :
       {std::make_pair(&t.crl, false), std::make_pair(&t.revokingCrl, true)}) {
    const std::string& text = *crlText.first;
    const Openssl::BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    const Openssl::CrlPtr crl(in ? PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
    X509_REVOKED* entry = nullptr;
    if (!crl ||
        fuzz::stock::asDefault([&] { return X509_CRL_verify(crl.get(), key.get()); },
                               ENGINE_METHOD_ALL) != 1 ||
        (X509_CRL_get0_by_serial(crl.get(), &entry, X509_get0_serialNumber(certificate.get())) ==
         1) != crlText.second)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signedPart();
  checkedByStock();
  // The token's own CRL does not revoke the signer; the other one does.
  if (!verify(FB::variant_list_of(fuzz::token().crl))) std::abort();
  if (verifiesAtAll(FB::variant_list_of(fuzz::token().revokingCrl))) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned char mode = data[0];
  FB::VariantList crls;
  if (mode & 0x40) {
    const bool revoked = arranged(data + 1, size - 1, crls);
    if (verifiesAtAll(crls) && revoked) std::abort();
    checkUnreadable(crls);
    return 0;
  }
  std::string text;
  bool changedSigned = false;
  switch (mode % 3) {
    case 0: text.assign(reinterpret_cast<const char*>(data + 1), size - 1); break;
    case 1: text = pem(Bytes(data + 1, data + size)); break;
    default: {
      Bytes der = tokenCrlDer();
      if (size >= 3) {
        const std::size_t offset = static_cast<std::size_t>(data[1] << 8 | data[2]);
        const auto part = signedPart();
        bool inside = true;
        for (std::size_t i = 3; i < size; ++i) {
          const std::size_t at = (offset + i - 3) % der.size();
          der[at] ^= data[i];
          inside = inside && (data[i] == 0 || (at >= part.first && at < part.second));
        }
        changedSigned = inside && der != tokenCrlDer();
      }
      text = pem(der);
    }
  }
  if (mode & 0x80) crls.push_back(fuzz::token().crl);
  crls.push_back(text);
  // Alone, the changed CRL is the one verify must use.
  if (changedSigned && !(mode & 0x80) && verifiesAtAll(crls)) std::abort();
  checkUnreadable(crls);
  return 0;
}
