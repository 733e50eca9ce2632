// Every CMS message answers alike whether it is read in place from its text or
// decoded whole: verify, decrypt and a co-signature are each run both ways and
// their results, error codes and outputs compared. The first byte picks the
// message and the operation; the rest is the message's DER, or changes to a
// message the token made: two bytes of offset, then bytes XORed in from there
// or inserted there (an element after the content is a shape the in-place
// reader must not take).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "core/Exception.h"
#include "impl/KestrionImpl.h"
#include "pki/CmsSource.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes decoded(const std::string& text) { return Base64::decode<Bytes>(text); }

// The token's own messages: envelopes to each of its certificates (in the
// streamed form the facade writes) and an attached signature.
struct Messages {
  Bytes gostEnvelope;
  Bytes rsaEnvelope;
  Bytes signature;
};

const Messages& messages() {
  static const Messages m = [] {
    fuzz::Token& t = fuzz::token();
    Messages out;
    const std::string content(300, 'c');
    // Kept beside the token's state, so a changed message replays the same.
    out.gostEnvelope = decoded(fuzz::kept("differential-envelope", [&] {
      return t.impl->cmsEncrypt(t.device, "", t.certificate, content, FB::VariantMap());
    }));
    out.rsaEnvelope = decoded(fuzz::kept("differential-rsa-envelope", [&] {
      return t.impl->cmsEncrypt(t.device, "", t.rsaCertificate, content,
                                FB::VariantMap{{"cipherAlgorithm", 16}});
    }));
    out.signature = decoded(fuzz::kept("differential-signature", [&] {
      return t.impl->sign(t.device, t.handle, content, 0, FB::VariantMap());
    }));
    return out;
  }();
  return m;
}

Bytes changed(Bytes der, bool insert, const unsigned char* data, std::size_t size) {
  if (size < 2 || der.empty()) return der;
  const std::size_t offset = static_cast<std::size_t>(data[0] << 8 | data[1]) % der.size();
  if (insert) {
    der.insert(der.begin() + static_cast<long>(offset), data + 2, data + size);
  } else {
    for (std::size_t i = 2; i < size; ++i) der[(offset + i - 2) % der.size()] ^= data[i];
  }
  return der;
}

struct Outcome {
  bool threw = false;
  long code = 0;  // -1: an exception without an error code
  std::string output;
};

template <typename Call>
Outcome outcomeOf(Call&& call) {
  Outcome o;
  try {
    o.output = call();
  } catch (const Exception& e) {
    o.threw = true;
    o.code = static_cast<long>(e.errorCode());
  } catch (const std::exception& e) {
    o.threw = true;
    o.code = -1;
    o.output = e.what();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  messages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::Token& t = fuzz::token();
  const Messages& m = messages();
  const unsigned char mode = data[0];
  Bytes der;
  switch (mode & 0x07) {
    case 1: der = changed(m.gostEnvelope, false, data + 1, size - 1); break;
    case 2: der = changed(m.rsaEnvelope, false, data + 1, size - 1); break;
    case 3: der = changed(m.signature, false, data + 1, size - 1); break;
    case 4: der = changed(m.gostEnvelope, true, data + 1, size - 1); break;
    case 5: der = changed(m.rsaEnvelope, true, data + 1, size - 1); break;
    case 6: der = changed(m.signature, true, data + 1, size - 1); break;
    default: der.assign(data + 1, data + size);
  }
  const std::string cms = fuzz::base64(der);
  const bool option = (mode & 0x40) != 0;
  std::function<std::string()> call;
  switch ((mode >> 3) % 3) {
    case 0:
      call = [&] {
        FB::VariantMap options;
        if (option)
          options["CA"] = FB::variant_list_of(t.certificate);
        else
          options["verifyCertificate"] = false;
        return std::string(t.impl->verify(t.device, cms, options) ? "true" : "false");
      };
      break;
    case 1:
      call = [&] {
        return t.impl->cmsDecrypt(t.device, option ? t.rsaKeyId : t.keyId, cms, FB::VariantMap());
      };
      break;
    default:
      // RSA without signed attributes signs alike each time: the outputs compare.
      call = [&] {
        return t.impl->sign(t.device, t.rsaHandle, "", 0,
                            FB::VariantMap{{"CMS", cms}, {"rsaHashAlgorithm", option ? 32 : 16}});
      };
  }
  CmsSource::setInPlaceReading(true);
  const Outcome inPlace = outcomeOf(call);
  CmsSource::setInPlaceReading(false);
  const Outcome whole = outcomeOf(call);
  CmsSource::setInPlaceReading(true);
  if (inPlace.threw != whole.threw || inPlace.code != whole.code ||
      inPlace.output != whole.output) {
    std::fprintf(stderr, "in place: %s %ld [%s]\nwhole:    %s %ld [%s]\n",
                 inPlace.threw ? "threw" : "gave", inPlace.code,
                 inPlace.output.substr(0, 200).c_str(), whole.threw ? "threw" : "gave", whole.code,
                 whole.output.substr(0, 200).c_str());
    std::abort();
  }
  return 0;
}
