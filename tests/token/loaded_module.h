// The emulated module loaded the way the token library loads it.
#pragma once

#include <qx/qxpkcs11ext.h>

#include "qxtoken_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxtest {

// Opens the module with dlopen, takes the standard and the extended function lists, and by default
// calls C_Initialize with CKF_OS_LOCKING_OK. The destructor finalises and unloads. Copying is
// deleted so that each handle is finalised and closed by one object only.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path = qxemu::modulePath(), bool initialize = true) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(::dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
    auto getExt = reinterpret_cast<QX_C_EX_GetFunctionListExtended>(::dlsym(handle_, "C_EX_GetFunctionListExtended"));
    // Construction needs both entry points to resolve and return CKR_OK, and any failure throws.
    // Builds without the extended list therefore cannot be loaded through this class.
    if (!getList || !getExt || getList(&f_) != CKR_OK || getExt(&x_) != CKR_OK)
      throw std::runtime_error("module lacks its entry points");
    if (initialize) {
      CK_C_INITIALIZE_ARGS args{};
      args.flags = CKF_OS_LOCKING_OK;
      CK_RV rv = f_->C_Initialize(&args);
      if (rv != CKR_OK) throw std::runtime_error("C_Initialize: " + std::to_string(rv));
    }
  }
  ~LoadedModule() {
    // The C_Finalize result is ignored, so a test that already finalised, or never initialised,
    // still reaches dlclose.
    if (f_) f_->C_Finalize(nullptr);
    if (handle_) ::dlclose(handle_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // Lets tests write m->C_Sign(...) against the standard list.
  CK_FUNCTION_LIST* operator->() const { return f_; }
  CK_FUNCTION_LIST* f() const { return f_; }
  QX_FUNCTION_LIST_EXTENDED* x() const { return x_; }

  // Defaults to a serial read/write session and throws on failure. login, by contrast, returns the
  // code so that tests can check refusals.
  CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) const {
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = f_->C_OpenSession(slot, flags, nullptr, nullptr, &h);
    if (rv != CKR_OK) throw std::runtime_error("C_OpenSession: " + std::to_string(rv));
    return h;
  }
  CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE who, const std::string& pin) const {
    // The PIN is passed without a terminator, with its length taken from the string.
    return f_->C_Login(h, who, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
  }
  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const {
    CK_TOKEN_INFO ti{};
    CK_RV rv = f_->C_GetTokenInfo(slot, &ti);
    if (rv != CKR_OK) throw std::runtime_error("C_GetTokenInfo: " + std::to_string(rv));
    return ti;
  }
  CK_STATE state(CK_SESSION_HANDLE h) const {
    CK_SESSION_INFO si{};
    CK_RV rv = f_->C_GetSessionInfo(h, &si);
    if (rv != CKR_OK) throw std::runtime_error("C_GetSessionInfo: " + std::to_string(rv));
    return si.state;
  }
  QX_TOKEN_INFO_EXTENDED extInfo(CK_SLOT_ID slot) const {
    QX_TOKEN_INFO_EXTENDED e{};
    // The size field is set before the call, so the module is told how large the caller's
    // structure is.
    e.ulSizeofThisStructure = QX_TOKEN_INFO_EXTENDED_SIZE;
    CK_RV rv = x_->C_EX_GetTokenInfoExtended(slot, &e);
    if (rv != CKR_OK) throw std::runtime_error("extended info: " + std::to_string(rv));
    return e;
  }
  // Fetches one handle per C_FindObjects call and stops at the first error or empty answer, then
  // ends the search whether or not the loop met an error. An error part way through yields the
  // handles found so far.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> tmpl) const {
    std::vector<CK_OBJECT_HANDLE> out;
    if (f_->C_FindObjectsInit(h, tmpl.data(), tmpl.size()) != CKR_OK) throw std::runtime_error("find");
    CK_OBJECT_HANDLE o;
    CK_ULONG n = 0;
    while (f_->C_FindObjects(h, &o, 1, &n) == CKR_OK && n == 1) out.push_back(o);
    f_->C_FindObjectsFinal(h);
    return out;
  }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  QX_FUNCTION_LIST_EXTENDED* x_ = nullptr;
};

// PKCS#11 text fields are fixed-width, blank-padded and have no terminator. Only trailing spaces
// are stripped, so "AB  " gives "AB".
inline std::string trimmed(const CK_UTF8CHAR* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// An RSA key pair of the given size made on the token, as token objects.
inline CK_RV generateRsa(const LoadedModule& m, CK_SESSION_HANDLE h, CK_ULONG bits, CK_OBJECT_HANDLE* pub,
                         CK_OBJECT_HANDLE* priv) {
  // The public template holds four entries and the private template three. The counts passed to
  // C_GenerateKeyPair must match these arrays.
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pubTemplate[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE privTemplate[] = {
      {CKA_CLASS, &privClass, sizeof privClass}, {CKA_TOKEN, &yes, 1}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  return m->C_GenerateKeyPair(h, &gen, pubTemplate, 4, privTemplate, 3, pub, priv);
}

// Casts away const for PKCS#11 parameters that are typed as non-const. The callee must not write
// through the result.
inline CK_UTF8CHAR_PTR u8(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

}  // namespace qxtest
