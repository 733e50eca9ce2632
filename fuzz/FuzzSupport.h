// Shared pieces of the fuzz targets: page values made from the fuzzer's bytes,
// and one emulated token per process with a logged-in GOST key and its
// certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FB/variant.h"

class CryptoBase;
class KestrionImpl;

namespace qxemu {
class StateDir;
class Token;
}  // namespace qxemu

namespace fuzz {

// A page value: scalars, texts, lists and maps a few levels deep. Map keys are
// mostly the option names the request layer reads, so maps reach its code.
FB::variant pageValue(FuzzedDataProvider& in, int depth = 0);
FB::VariantList pageList(FuzzedDataProvider& in, int depth = 0);
FB::VariantMap pageMap(FuzzedDataProvider& in, int depth = 0);

// A page value written as JSON (objects are maps, arrays lists); false for
// text that is not JSON. Seeds in this form stay readable.
bool pageValueFromJson(const unsigned char* data, std::size_t size, FB::variant& value);

// The base64 text of the bytes, in one line.
std::string base64(const std::vector<unsigned char>& bytes);

// A page value written out whole (kinds, texts, lists and maps), to compare two.
std::string describe(const FB::variant& value);

// The device manager over an emulated token in slot 0, logged in, holding a
// GOST R 34.10-2012 (256) key pair and an RSA (1024) key pair, each with a
// self-signed certificate (category user), and a second GOST key pair without
// one, and a GOST R 34.10-2001 and 2012 (512) pair. Built on first use; lives until the process
// ends. The token's state (key material included) and these fields are kept in fuzz/state (or
// KESTRION_FUZZ_STATE), made there once when missing (processes started
// together wait for the first), so that every process has the same keys,
// certificates and CRL.
struct Token {
  CryptoBase* crypto = nullptr;  // the device manager
  KestrionImpl* impl = nullptr;
  unsigned long device = 0;
  std::string keyId;
  std::string certificate;  // PEM
  std::string handle;
  std::string rsaKeyId;
  std::string rsaCertificate;  // PEM
  std::string rsaHandle;
  std::string crl;          // PEM, issued with the GOST key; revokes serial 8 only
  std::string revokingCrl;  // a later one revoking serial 7: both certificates
  std::string peerKeyId;
  // A GOST R 34.10-2001 and a GOST R 34.10-2012 (512) key pair, each with a
  // self-signed certificate that is not on the token.
  std::string gost2001KeyId;
  std::string gost2001Certificate;  // PEM
  std::string gost512KeyId;
  std::string gost512Certificate;  // PEM
  std::string label;               // the token's label, which differs from its model
  std::string model;
  qxemu::Token* emulated = nullptr;  // the token's state, for what only the device sets
  qxemu::StateDir* slots = nullptr;  // its slots, for the faults a target injects
  // With a PIN cache file (OwnToken's choice): the plug-in's folder that holds
  // it and the PIN change marks' folder; empty for a cache in memory.
  std::string cacheFolder;
  std::string marksFolder;
  std::string pluginFolder;  // the module's folder, for another device manager of the token
};
Token& token();

struct Environment;

// A token of the caller's own, made as token()'s is from the kept state: for a
// target whose inputs change the token, one for each input, so that every
// input starts from the same state. Not for a process that uses token().
class OwnToken {
 public:
  // With pinCache, the device manager keeps its PINs in a cache file, with
  // change marks, in folders of this token's own.
  explicit OwnToken(bool pinCache = false);
  ~OwnToken();
  OwnToken(const OwnToken&) = delete;
  OwnToken& operator=(const OwnToken&) = delete;
  Token& token();

 private:
  std::unique_ptr<Environment> m_environment;
};

// A message the target makes from the token at start-up, kept by name beside
// the token's state: made there once, then read back in every process.
std::string kept(const std::string& name, const std::function<std::string()>& make);

}  // namespace fuzz
