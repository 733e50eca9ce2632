// The other side of a key agreement with a token's GOST key, computed by the
// stock gost engine in another process (gost_peer), never by the plug-in.
#pragma once

#include <string>
#include <vector>

#include <openssl/evp.h>

namespace testsupport {

struct GostPeer {
  std::string publicValue;          // colon hex, as getPublicKeyValue gives a value
  std::vector<std::string> agreed;  // colon hex, the 32-byte key for each UKM
};

// A fresh software key on publicKey's curve, and the keys it agrees with
// publicKey under each UKM (colon hex). Throws when the tool fails.
GostPeer gostPeer(EVP_PKEY* publicKey, const std::vector<std::string>& ukms);

}  // namespace testsupport
