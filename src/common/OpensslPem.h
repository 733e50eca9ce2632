// Reading PEM text that a page or a file gave.
#pragma once

namespace Openssl {

// Pass-phrase callback for every PEM read: nothing is ever asked. OpenSSL's
// default would prompt on the terminal and wait, under whatever lock the
// reader holds; refused, an encrypted block fails as unreadable PEM.
inline int refusePassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*data*/) {
  return -1;
}

}  // namespace Openssl
