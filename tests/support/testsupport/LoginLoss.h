// Ends a token's login behind the token library's back between two of its
// calls, as another application or a token that logs out on its own does. The
// context's function list is swapped for one that counts the calls made
// through it (the engine's too: it copies the list from the slot's context)
// and ends the login just before the chosen one.
#pragma once

#include <optional>
#include <stdexcept>
#include <utility>

#include "qxtoken_fixture.h"
#include "tokenlib/tokenlib_internal.h"

namespace testsupport {

class LoginLoss {
 public:
  LoginLoss(PKCS11_CTX* ctx, qxemu::Token token) : m_ctx(ctx) {
    State& s = state();
    if (s.real != nullptr) throw std::logic_error("one login loss at a time");
    s.real = CTX_FUNCS(ctx);
    s.token.emplace(std::move(token));
    s.list = *s.real;
    hookAll(s.list);
    CTX_FUNCS(ctx) = &s.list;
  }
  ~LoginLoss() {
    State& s = state();
    CTX_FUNCS(m_ctx) = s.real;
    s = State();
  }
  LoginLoss(const LoginLoss&) = delete;
  LoginLoss& operator=(const LoginLoss&) = delete;

  // The login ends just before the n-th call from now on (n = 1: the next).
  void arm(unsigned long n) {
    state().left = n;
    state().fired = false;
  }
  void disarm() { state().left = 0; }
  // Whether the armed call was reached.
  bool fired() const { return state().fired; }

 private:
  struct State {
    CK_FUNCTION_LIST_PTR real = nullptr;
    CK_FUNCTION_LIST list{};
    std::optional<qxemu::Token> token;
    unsigned long left = 0;
    bool fired = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void count() {
    State& s = state();
    if (s.left == 0 || --s.left != 0) return;
    s.fired = true;
    s.token->logoutBehindItsBack();
  }

  template <typename Fn>
  struct Hook;
  template <typename... A>
  struct Hook<CK_RV (*)(A...)> {
    using Fn = CK_RV (*)(A...);
    template <Fn CK_FUNCTION_LIST::*Field>
    static CK_RV call(A... a) {
      count();
      return (state().real->*Field)(a...);
    }
  };

#define KESTRION_LOGIN_LOSS_HOOK(name) \
  list.name = &Hook<decltype(CK_FUNCTION_LIST::name)>::call<&CK_FUNCTION_LIST::name>
  // Every call a flow of the system makes on a session or its objects.
  static void hookAll(CK_FUNCTION_LIST& list) {
    KESTRION_LOGIN_LOSS_HOOK(C_GetTokenInfo);
    KESTRION_LOGIN_LOSS_HOOK(C_GetMechanismList);
    KESTRION_LOGIN_LOSS_HOOK(C_GetMechanismInfo);
    KESTRION_LOGIN_LOSS_HOOK(C_OpenSession);
    KESTRION_LOGIN_LOSS_HOOK(C_CloseSession);
    KESTRION_LOGIN_LOSS_HOOK(C_GetSessionInfo);
    KESTRION_LOGIN_LOSS_HOOK(C_CreateObject);
    KESTRION_LOGIN_LOSS_HOOK(C_DestroyObject);
    KESTRION_LOGIN_LOSS_HOOK(C_GetAttributeValue);
    KESTRION_LOGIN_LOSS_HOOK(C_SetAttributeValue);
    KESTRION_LOGIN_LOSS_HOOK(C_FindObjectsInit);
    KESTRION_LOGIN_LOSS_HOOK(C_FindObjects);
    KESTRION_LOGIN_LOSS_HOOK(C_FindObjectsFinal);
    KESTRION_LOGIN_LOSS_HOOK(C_EncryptInit);
    KESTRION_LOGIN_LOSS_HOOK(C_Encrypt);
    KESTRION_LOGIN_LOSS_HOOK(C_DecryptInit);
    KESTRION_LOGIN_LOSS_HOOK(C_Decrypt);
    KESTRION_LOGIN_LOSS_HOOK(C_DigestInit);
    KESTRION_LOGIN_LOSS_HOOK(C_DigestUpdate);
    KESTRION_LOGIN_LOSS_HOOK(C_DigestFinal);
    KESTRION_LOGIN_LOSS_HOOK(C_SignInit);
    KESTRION_LOGIN_LOSS_HOOK(C_Sign);
    KESTRION_LOGIN_LOSS_HOOK(C_GenerateKey);
    KESTRION_LOGIN_LOSS_HOOK(C_GenerateKeyPair);
    KESTRION_LOGIN_LOSS_HOOK(C_UnwrapKey);
    KESTRION_LOGIN_LOSS_HOOK(C_DeriveKey);
    KESTRION_LOGIN_LOSS_HOOK(C_GenerateRandom);
  }
#undef KESTRION_LOGIN_LOSS_HOOK

  PKCS11_CTX* m_ctx;
};

}  // namespace testsupport
