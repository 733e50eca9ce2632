// Helpers shared by the token crypto tests.
#ifndef QXTEST_TOKEN_CRYPTO_UTIL_H
#define QXTEST_TOKEN_CRYPTO_UTIL_H

#include "token_crypto.h"

#include <qx/qxpkcs11ext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace qxtest {

using qxtoken::crypto::Bytes;

// Characters that are not hex digits, such as spaces, are dropped before pairing, so "300302 0100"
// gives five bytes. A lone final digit is ignored because the loop needs i + 1 < size.
inline Bytes fromHex(const std::string& s) {
  Bytes out;
  std::string h;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) h += c;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Lowercase, two digits per byte, high nibble first: {0x01, 0xAB} gives "01ab". An empty input
// gives an empty string.
inline std::string toHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Takes its argument by value, so the caller's bytes stay in their order.
inline Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A private temporary folder, removed with the object.
class TempDir {
 public:
  // mkdtemp fills in the six X's inside tmpl's own buffer and creates the folder. A failure
  // throws, so no object is ever left holding an empty path.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxtc-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp");
    path_ = p;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A missing or unreadable file yields empty Bytes rather than an error.
inline Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Runs a shell command; returns its exit status and leaves its output in *out.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  // stderr is merged into the pipe, so *out holds both streams, which the assertions print on
  // failure.
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  // Gives -1 when popen fails or the command did not exit normally, and the exit code otherwise.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// DER building blocks, for the public keys handed to the peers.
inline Bytes der(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  std::size_t n = content.size();
  // Short form: a 64-byte public key gets the header 0x04 0x40.
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Bytes len;
    // Long form: the length in minimal big-endian bytes. For n = 300, len is {0x01, 0x2C} and the
    // prefix byte is 0x82.
    for (std::size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A GOST R 34.10 parameter set by its name ("A", "512-B", ...).
inline const qxtoken::crypto::GostParamSet& setNamed(const std::string& name) {
  // Linear search. An unknown name throws with that name as the message.
  for (const qxtoken::crypto::GostParamSet& ps : qxtoken::crypto::gostParamSets())
    if (name == ps.name) return ps;
  throw std::runtime_error(name);
}

// The PKCS#11 result a call fails with, CKR_OK when it does not.
template <typename F>
unsigned long rvOf(F&& f) {
  // Only CryptoError is turned into a result. Any other exception escapes to the test.
  try {
    f();
  } catch (const qxtoken::crypto::CryptoError& e) {
    return e.rv();
  }
  return CKR_OK;
}

}  // namespace qxtest

#endif
