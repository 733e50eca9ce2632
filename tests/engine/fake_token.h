// A scripted in-process stand-in for the module's function lists, for the
// engine's own paths (holder, digests, signing, key-transport opening): it
// records each call, signs with software keys it holds and fails on request.
#ifndef KESTRION_TESTS_ENGINE_FAKE_TOKEN_H
#define KESTRION_TESTS_ENGINE_FAKE_TOKEN_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include <openssl/ec.h>

#include "engine/qx_ge_session.h"

namespace enginetest {

class FakeToken {
 public:
  FakeToken();
  ~FakeToken();
  FakeToken(const FakeToken &) = delete;
  FakeToken &operator=(const FakeToken &) = delete;

  CK_FUNCTION_LIST_PTR functions() { return &list_; }
  QX_FUNCTION_LIST_EXTENDED_PTR extFunctions() { return &ext_; }

  // Signs for `handle` with the private part of `key` (not owned).
  void addSigningKey(CK_OBJECT_HANDLE handle, EC_KEY *key, bool needConfirm);

  int count(const std::string &call) const;
  bool called(const std::string &call) const { return count(call) > 0; }

  std::vector<std::string> calls;
  std::map<std::string, CK_RV> failures;  // call name -> result
  CK_ULONG tokenType = 1;
  CK_SLOT_ID slot = 3;
  long digestLengthOverride = -1;
  std::vector<CK_MECHANISM_TYPE> mechanisms;  // of every *Init and derive call
  std::vector<unsigned char> lastDeriveParameter;
  std::vector<unsigned char> lastWrapped;
  std::vector<unsigned char> unwrappedValue;  // CKA_VALUE of unwrapped keys
  std::set<CK_OBJECT_HANDLE> liveObjects;
  std::vector<CK_SESSION_HANDLE> closedSessions;
  std::string digested;
  std::vector<CK_SESSION_HANDLE> digestSessions;  // of every digest call

  static FakeToken *current;

  struct KeyEntry {
    EC_KEY *key;
    bool needConfirm;
  };
  std::map<CK_OBJECT_HANDLE, KeyEntry> keys;
  CK_OBJECT_HANDLE signKey = 0;
  CK_MECHANISM_TYPE digestMechanism = 0;
  CK_OBJECT_HANDLE nextObject = 1000;

 private:
  CK_FUNCTION_LIST list_;
  QX_FUNCTION_LIST_EXTENDED ext_;
};

}  // namespace enginetest

#endif
