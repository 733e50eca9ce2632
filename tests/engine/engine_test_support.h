// Shared helpers of the engine's tests: the engine started once per process,
// owning OpenSSL pointers, hex text, software GOST keys, token-style keys
// over a FakeToken, child processes and temporary folders.
#ifndef KESTRION_TESTS_ENGINE_ENGINE_TEST_SUPPORT_H
#define KESTRION_TESTS_ENGINE_ENGINE_TEST_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/OpensslPtr.h"
#include "engine/qxgost.h"
#include "fake_token.h"

namespace enginetest {

using Bytes = std::vector<unsigned char>;

using Openssl::DigestContextPtr;
using Openssl::PkeyContextPtr;
using Openssl::PkeyPtr;

// The bound "qxgost" engine (structural reference kept for the process).
ENGINE *engine();
// Engine settings: hash type and session data record (null clears it).
void setHashType(long type);
void setSession(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session);

std::string hex(const unsigned char *data, size_t length);
inline std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }
Bytes bytes(const std::string &text);

// Digest of `data` through OpenSSL with the method registered for `nid`.
Bytes digest(int nid, const Bytes &data);

// A signature over `data` with `md` through OpenSSL; empty when signing fails.
Bytes digestSign(EVP_PKEY *key, const EVP_MD *md, const Bytes &data);
bool digestVerify(EVP_PKEY *key, const EVP_MD *md, const Bytes &data, const Bytes &sig);

// Earliest error entry as (library, reason); (0, 0) when the queue is empty.
std::pair<int, int> firstError();

// A software GOST R 34.10 key made by the engine; paramset "A" by default.
PkeyPtr generateKey(int nid, const char *paramset = "A");
// A key object like the token library's: the public point of `soft` and a key
// link to `handle` in `token`'s session 77; `token` signs with `soft`.
PkeyPtr tokenStyleKey(FakeToken &token, EVP_PKEY *soft, CK_OBJECT_HANDLE handle,
                      bool needConfirm = true);

// Digest NID that goes with a GOST R 34.10 key NID.
int digestNidFor(int keyNid);

}  // namespace enginetest

#endif
