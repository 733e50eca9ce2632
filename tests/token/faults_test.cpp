// Injected failures, the call trace, build variants, life cycle and damaged
// state files.
#include "loaded_module.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qxtest;

namespace {

// Arms three faults before the module loads: a one-time C_Login answer, a repeating C_GetTokenInfo
// answer limited to slot 1, and a repeating fault under the key "ext:176" that the test expects to
// hit C_EX_GetJournal. The journal fault has no slot set and still fires for slot 0.
TEST(TokenFaults, OnceAlwaysBySlotAndByOffset) {
  qxemu::StateDir dir;
  dir.addToken(qxemu::Profile::Sorna, 0);
  dir.addToken(qxemu::Profile::Trel, 1);
  dir.injectFault({"C_Login", CKR_USER_ALREADY_LOGGED_IN});
  qxemu::Fault unrecognised{"C_GetTokenInfo", CKR_TOKEN_NOT_RECOGNIZED};
  unrecognised.once = false;
  unrecognised.slot = 1;
  dir.injectFault(unrecognised);
  qxemu::Fault journal{"ext:176", CKR_DEVICE_ERROR};
  journal.once = false;
  dir.injectFault(journal);
  LoadedModule m;
  auto h = m.open(0);

  // The injected code is returned in place of the real login, so the session stays public. The
  // second attempt reaches the real PIN check, where "anything" is not the PIN.
  EXPECT_EQ(m.login(h, CKU_USER, "anything"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(m.state(h), CKS_RW_PUBLIC_SESSION) << "an injected answer does nothing";
  EXPECT_EQ(m.login(h, CKU_USER, "anything"), CKR_PIN_INCORRECT) << "a one-time fault is gone";

  CK_TOKEN_INFO ti;
  // Two rounds show that the repeating fault is still armed on its second call, and that its slot
  // limit leaves slot 0 answering normally.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(m->C_GetTokenInfo(0, &ti), CKR_OK);
  }
  CK_ULONG len;
  EXPECT_EQ(m.x()->C_EX_GetJournal(0, nullptr, &len), CKR_DEVICE_ERROR);
  // Three faults were armed and only the one-time login fault has been used up, which leaves the
  // slot fault and the journal fault.
  EXPECT_EQ(dir.pendingFaults(), 2u);
  // Clearing disarms the repeating faults, so both calls they blocked now succeed.
  dir.clearFaults();
  EXPECT_EQ(m.x()->C_EX_GetJournal(0, nullptr, &len), CKR_OK);
  EXPECT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
}

TEST(TokenFaults, OutputOverrides) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  token.setJournal(qxemu::hexValue("0102"));
  // An answer of CKR_OK with output bytes lets a fault replace what a call returns instead of
  // failing it.
  qxemu::Fault random{"C_GenerateRandom", CKR_OK};
  random.output = qxemu::hexValue("cafe");
  dir.injectFault(random);
  qxemu::Fault length{"C_EX_GetJournal", CKR_OK};
  // outputLength overrides only the reported length. The journal really holds two bytes, yet the
  // size query returns 65.
  length.outputLength = 65;
  dir.injectFault(length);
  LoadedModule m;
  auto h = m.open(0);
  CK_BYTE buf[4] = {0};
  // One byte is asked for, so only the first of the two override bytes is written. buf was zeroed,
  // so buf[1] still reading zero shows that nothing went past the requested length.
  ASSERT_EQ(m->C_GenerateRandom(h, buf, 1), CKR_OK);
  EXPECT_EQ(buf[0], 0xca);
  EXPECT_EQ(buf[1], 0) << "never past the caller's buffer";
  CK_ULONG len = 0;
  ASSERT_EQ(m.x()->C_EX_GetJournal(0, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 65u);
}

// Every function counts towards the call number; the fault fires once.
TEST(TokenFaults, AtTheNthCallOfTheProcess) {
  qxemu::StateDir dir;
  dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  // As the expectations show, calls made before the fault is armed are not counted. C_GetTokenInfo
  // is the first counted call, C_GetSessionInfo the second and the login the third.
  dir.injectFault(qxemu::Fault::atCallNumber(3, CKR_DEVICE_ERROR));
  CK_TOKEN_INFO ti;
  CK_SESSION_INFO si;
  EXPECT_EQ(m->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(m->C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(dir.pendingFaults(), 1u);
  EXPECT_EQ(m.login(h, CKU_USER, qxemu::kFactoryUserPin), CKR_DEVICE_ERROR);
  // The device error replaced the login entirely, so the session is still public and the next
  // login with the same PIN succeeds.
  EXPECT_EQ(m.state(h), CKS_RW_PUBLIC_SESSION) << "the refused call did nothing";
  EXPECT_EQ(dir.pendingFaults(), 0u);
  EXPECT_EQ(m.login(h, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
}

// The call does its work and returns; then the token is out of its slot.
TEST(TokenFaults, TokenRemovedAsTheNthCallReturns) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  ASSERT_EQ(m.login(h, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
  // Armed after the login, so the removal lands on the next call, C_CreateObject, once that call
  // has finished its work.
  dir.injectFault(qxemu::Fault::removalAtCall(1, 0));
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
  CK_OBJECT_HANDLE made = 0;
  EXPECT_EQ(m->C_CreateObject(h, t, 2, &made), CKR_OK);
  EXPECT_TRUE(token.object(made).has_value()) << "the object was made before the removal";
  EXPECT_EQ(dir.tokenIn(0), std::nullopt);
  CK_SESSION_INFO si;
  // Removing the token ends its sessions, so the handle opened before the removal is no longer
  // valid.
  EXPECT_EQ(m->C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID);
  // Preset to 99, so reading 0 afterwards proves that the module wrote slot 0 as the slot with a
  // pending event.
  CK_SLOT_ID event = 99;
  EXPECT_EQ(m->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  EXPECT_EQ(event, 0u);
}

// Another process neither counts towards the fault nor fires it.
TEST(TokenFaults, CallNumberBelongsToTheProcessThatSetIt) {
  qxemu::StateDir dir;
  dir.addToken(qxemu::Profile::Sorna, 0);
  // Armed before the fork, so the parent and the child see the same fault in the shared state
  // directory.
  dir.injectFault(qxemu::Fault::atCallNumber(1, CKR_DEVICE_ERROR));
  const pid_t child = ::fork();
  // The inner block ends the child's LoadedModule, finalising and unloading it, before _exit.
  // _exit runs no destructors and no atexit handlers inherited from the test runner.
  if (child == 0) {
    int code = 0;
    {
      LoadedModule other;
      CK_TOKEN_INFO ti;
      code = other->C_GetTokenInfo(0, &ti) == CKR_OK ? 0 : 1;
    }
    ::_exit(code);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's calls neither used up the fault nor advanced its count.
  EXPECT_EQ(dir.pendingFaults(), 1u);
  // Loaded without initialising, so C_Initialize is the parent's first counted call and takes the
  // fault.
  LoadedModule m(qxemu::modulePath(), false);
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_DEVICE_ERROR);
}

TEST(TokenFaults, InitializeAnswers) {
  qxemu::StateDir dir;
  dir.addToken(qxemu::Profile::Sorna, 0);
  // A fault armed without changing its once flag fires a single time, so the retry at the end of
  // the test gets the real answer.
  dir.injectFault({"C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED});
  {
    LoadedModule m(qxemu::modulePath(), false);
    EXPECT_EQ(m->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_INFO info;
    // The module treats an injected "already initialised" answer as initialised, so C_GetInfo
    // works afterwards.
    EXPECT_EQ(m->C_GetInfo(&info), CKR_OK) << "already initialised means usable";
  }
  // The first module went out of scope above and was finalised, so the second load starts from
  // scratch.
  dir.injectFault({"C_Initialize", CKR_DEVICE_ERROR});
  LoadedModule m(qxemu::modulePath(), false);
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  CK_INFO info;
  // A failed initialise leaves the module uninitialised. The fault is now spent, so the next
  // C_Initialize succeeds.
  EXPECT_EQ(m->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_OK);
}

TEST(TokenTrace, OneRecordPerCall) {
  qxemu::StateDir dir;
  dir.addToken(qxemu::Profile::Sorna, 0);
  // Tracing is on before the module loads, so the first record in the trace is its C_Initialize.
  dir.enableTrace();
  LoadedModule m;
  auto h = m.open(0);
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_ULONG type = CKH_QX_TOKEN_FEATURES;
  auto found = m.find(h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &type, sizeof type}});
  ASSERT_EQ(found.size(), 1u);
  CK_ULONG word;
  CK_ATTRIBUTE a = {CKA_QX_INTERFACES, &word, sizeof word};
  EXPECT_EQ(m->C_GetAttributeValue(h, found[0], &a, 1), CKR_OK);
  // An all-ones handle matches no object, which gives a traced call with a failing return value.
  m->C_DestroyObject(h, ~CK_OBJECT_HANDLE(0));

  auto init = dir.trace("C_FindObjectsInit");
  ASSERT_EQ(init.size(), 1u);
  // The trace keeps the template's attribute types in the order they were passed.
  EXPECT_EQ(init[0].attributes, (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_HW_FEATURE_TYPE}));
  EXPECT_EQ(init[0].session, h);
  EXPECT_EQ(init[0].slot, CK_SLOT_ID(0));
  EXPECT_EQ(init[0].pid, static_cast<long>(::getpid()));
  auto get = dir.trace("C_GetAttributeValue");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].object, found[0]);
  auto destroy = dir.trace("C_DestroyObject");
  ASSERT_EQ(destroy.size(), 1u);
  EXPECT_EQ(destroy[0].rv, CKR_OBJECT_HANDLE_INVALID);
  // find() stops only at a call that returns no handle, so one match means two C_FindObjects
  // calls.
  EXPECT_EQ(dir.trace("C_FindObjects").size(), 2u);
  EXPECT_EQ(dir.trace().front().function, "C_Initialize");
}

// Neither variant build can pass LoadedModule's constructor, which throws unless both entry points
// resolve and return CKR_OK. Both builds are therefore opened with dlopen directly.
TEST(TokenVariants, MissingExtendedListAndFailingList) {
  void* noext = ::dlopen(qxemu::moduleWithoutExtPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(noext, nullptr);
  EXPECT_NE(::dlsym(noext, "C_GetFunctionList"), nullptr);
  EXPECT_EQ(::dlsym(noext, "C_EX_GetFunctionListExtended"), nullptr);
  ::dlclose(noext);

  void* bad = ::dlopen(qxemu::moduleFailingListPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(bad, nullptr);
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(bad, "C_GetFunctionList"));
  ASSERT_NE(get, nullptr);
  CK_FUNCTION_LIST* list = nullptr;
  EXPECT_NE(get(&list), CKR_OK);
  ::dlclose(bad);
  // The build without the extended list lives in its own folder, under the same library file name.
  EXPECT_EQ(qxemu::moduleWithoutExtFolder() + "/libqxpkcs11sorna.so", qxemu::moduleWithoutExtPath());
}

TEST(TokenLifeCycle, ReinitialisedInOneProcess) {
  qxemu::StateDir dir;
  dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  // The LoadedModule constructor already initialised the module.
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // A non-null reserved argument is refused and leaves the module initialised, so the next
  // finalise succeeds.
  EXPECT_EQ(m->C_Finalize(&h), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
  CK_SLOT_ID id;
  CK_ULONG n;
  EXPECT_EQ(m->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(m->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // A second finalise is refused once the module is down.
  EXPECT_EQ(m->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_INFO si;
  // Sessions do not survive a finalise followed by a new initialise. A fresh session and login
  // work.
  EXPECT_EQ(m->C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(m.login(m.open(0), CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
}

TEST(TokenLifeCycle, WithoutStateDirectoryOneDefaultToken) {
  qxemu::StateDir dir;
  ::unsetenv(qxemu::kStateDirEnv);
  // The StateDir made above is left in place, but the variable named by kStateDirEnv has been
  // removed. The module therefore loads with no state directory and falls back to one default
  // token that takes the factory user PIN.
  LoadedModule m;
  CK_ULONG n = 0;
  ASSERT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  auto ti = m.tokenInfo(0);
  EXPECT_EQ(trimmed(ti.manufacturerID, sizeof ti.manufacturerID), "Olvik Co.");
  EXPECT_EQ(m.login(m.open(0), CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
}

TEST(TokenDamage, CorruptStateFileFailsOnlyItsToken) {
  qxemu::StateDir dir;
  auto broken = dir.addToken(qxemu::Profile::Sorna, 0);
  dir.addToken(qxemu::Profile::Sorna, 1);
  LoadedModule m;
  auto h = m.open(0);
  // The token is damaged after a session is open, so both the token query and the existing session
  // on slot 0 report a device error.
  dir.corruptToken(broken.name());
  CK_TOKEN_INFO ti;
  EXPECT_EQ(m->C_GetTokenInfo(0, &ti), CKR_DEVICE_ERROR);
  CK_SESSION_INFO si;
  EXPECT_EQ(m->C_GetSessionInfo(h, &si), CKR_DEVICE_ERROR);
  EXPECT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
  CK_SLOT_INFO slot;
  // Slot-level information is still served for the damaged slot. Slot 1 keeps working, including a
  // new session and a login.
  EXPECT_EQ(m->C_GetSlotInfo(0, &slot), CKR_OK);
  EXPECT_EQ(m.login(m.open(1), CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
}

}  // namespace
