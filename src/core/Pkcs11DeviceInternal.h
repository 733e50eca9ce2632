// Helpers shared by the Pkcs11Device*.cpp files; not for other users.
#pragma once

#include <vector>

#include <openssl/err.h>

#include "core/Exception.h"

namespace Pkcs11DeviceInternal {

typedef std::vector<unsigned char> Bytes;

[[noreturn]] inline void throwOpenssl() { BOOST_THROW_EXCEPTION(OpensslException()); }
// For a token-library call that may refuse without an entry (a token of
// another maker, a token without the maker's objects).
[[noreturn]] inline void throwOpenssl(const char* reason) {
  BOOST_THROW_EXCEPTION(OpensslException(reason));
}

// A change's result from the token library (a PIN operation, a key pair, a
// certificate): -1 refused; 1 the token took it but could not be read again,
// which the next lookup or slot update catches up on, so it still counts as
// done. The failed re-read's entry is dropped so that no later error is
// reported with it (the system keeps no log).
inline bool changeTaken(int result) {
  if (result < 0) return false;
  if (result > 0) ERR_clear_error();
  return true;
}

}  // namespace Pkcs11DeviceInternal
