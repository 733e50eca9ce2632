// Token state shared by processes: counters, objects written concurrently,
// mechanism lists and the hardware-feature object as the fixture sets them.
#include "loaded_module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qxtest;

namespace {

// Runs `body` in a child process with a module of its own; returns its exit code.
template <typename F>
pid_t spawn(F body) {
  pid_t pid = ::fork();
  // In the child: build a module of its own, run body, and exit with its result, or 99 if it
  // threw. _exit skips atexit handlers and stdio flushing, so the child does not run the parent's
  // test teardown.
  if (pid == 0) {
    int code = 1;
    try {
      LoadedModule m;
      code = body(m);
    } catch (...) {
      code = 99;
    }
    ::_exit(code);
  }
  // In the parent, this returns the child's pid; exitCode waits for it.
  return pid;
}

int exitCode(pid_t pid) {
  int status = 0;
  // Gives -1 if the wait fails or the child did not exit normally, for example when it was killed
  // by a signal.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(TokenSharedState, CountersAreTheTokensNotTheProcesss) {
  qxemu::StateDir dir;
  dir.addToken(qxemu::Profile::Sorna, 0);
  // The child makes two wrong user logins and exits with 0 only if both are refused as incorrect.
  pid_t child = spawn([](LoadedModule& m) {
    auto h = m.open(0);
    for (int i = 0; i < 2; ++i)
      if (m.login(h, CKU_USER, "00000000") != CKR_PIN_INCORRECT) return 2;
    return 0;
  });
  ASSERT_EQ(exitCode(child), 0);
  // A module loaded after the child is gone sees 10 - 2 = 8 retries left.
  LoadedModule m;
  EXPECT_EQ(m.extInfo(0).ulUserRetryCountLeft, 8u);
  EXPECT_TRUE(m.tokenInfo(0).flags & CKF_USER_PIN_COUNT_LOW);
}

TEST(TokenSharedState, ConcurrentWritersLoseNothing) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  // Four processes create 15 token objects each, all at the same time.
  constexpr int kProcesses = 4, kObjects = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcesses; ++p) {
    kids.push_back(spawn([](LoadedModule& m) {
      auto h = m.open(0);
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_BBOOL yes = CK_TRUE;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
      for (int i = 0; i < kObjects; ++i) {
        CK_OBJECT_HANDLE o;
        if (m->C_CreateObject(h, t, 2, &o) != CKR_OK) return 2;
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(exitCode(k), 0);
  auto handles = token.objects();
  // The expected 61 is 4 × 15 new objects plus the one the token starts with.
  EXPECT_EQ(handles.size(), 1u + kProcesses * kObjects);
  // After sorting, any duplicate handle would sit next to its twin.
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end()) << "handles are unique";
}

TEST(TokenSharedState, MechanismsAsConfigured) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Foreign, 0);
  // Two entries: RSA with sizes and flags, and a GOST entry with all zeros.
  token.setMechanisms({{CKM_RSA_PKCS, 1024, 1024, CKF_HW | CKF_SIGN}, {CKM_QX_GOSTR3410_512, 0, 0, 0}});
  LoadedModule m;
  auto ti = m.tokenInfo(0);
  // The foreign profile reports a manufacturer ID other than the one compared here.
  EXPECT_NE(trimmed(ti.manufacturerID, sizeof ti.manufacturerID), "Olvik Co.");
  CK_ULONG n = 0;
  // A null list asks only for the count.
  ASSERT_EQ(m->C_GetMechanismList(0, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  std::vector<CK_MECHANISM_TYPE> list(1);
  n = 1;
  // A buffer of 1 is too small, and n is set to the needed 2 for the retry.
  EXPECT_EQ(m->C_GetMechanismList(0, list.data(), &n), CKR_BUFFER_TOO_SMALL);
  list.resize(n);
  ASSERT_EQ(m->C_GetMechanismList(0, list.data(), &n), CKR_OK);
  EXPECT_EQ(list, (std::vector<CK_MECHANISM_TYPE>{CKM_RSA_PKCS, CKM_QX_GOSTR3410_512}));
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(m->C_GetMechanismInfo(0, CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  EXPECT_EQ(info.flags, CKF_HW | CKF_SIGN);
  // A mechanism that is not configured is invalid, and slot 1 has no token.
  EXPECT_EQ(m->C_GetMechanismInfo(0, CKM_GOSTR3411, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(m->C_GetMechanismInfo(1, CKM_RSA_PKCS, &info), CKR_TOKEN_NOT_PRESENT);
}

TEST(TokenSharedState, HardwareFeatureObjectWholePartialOrAbsent) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_ULONG type = CKH_QX_TOKEN_FEATURES;
  std::vector<CK_ATTRIBUTE> query = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &type, sizeof type}};
  auto found = m.find(h, query);
  ASSERT_EQ(found.size(), 1u) << "found without a login";
  CK_ULONG smType = 0, interfaces = 0;
  // customPin starts at 7, so the test can tell whether the call wrote it.
  CK_BYTE sm = 0, customPin = 7;
  CK_ATTRIBUTE read[] = {{CKA_QX_SM_TYPE, &smType, sizeof smType},
                         {CKA_QX_INTERFACES, &interfaces, sizeof interfaces},
                         {CKA_QX_SM, &sm, 1},
                         {CKA_QX_CUSTOM_PIN, &customPin, 1}};
  ASSERT_EQ(m->C_GetAttributeValue(h, found[0], read, 4), CKR_OK);
  EXPECT_EQ(interfaces, 1u);
  EXPECT_EQ(customPin, 0);

  // A partial feature object holds only the SM type and the interfaces. Reading the custom PIN
  // then comes back unavailable, and the call returns type invalid.
  token.setHwFeature({{CKA_QX_SM_TYPE, qxemu::ulongValue(255)}, {CKA_QX_INTERFACES, qxemu::ulongValue(0x21)}});
  found = m.find(h, query);
  ASSERT_EQ(found.size(), 1u);
  customPin = 7;
  EXPECT_EQ(m->C_GetAttributeValue(h, found[0], read, 4), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(smType, 255u);
  EXPECT_EQ(interfaces, 0x21u);
  EXPECT_EQ(read[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // The hardware feature object cannot be destroyed through the module.
  EXPECT_EQ(m->C_DestroyObject(h, found[0]), CKR_ACTION_PROHIBITED);

  token.removeHwFeature();
  EXPECT_TRUE(m.find(h, query).empty());
}

}  // namespace

namespace {

// Makes RSA key pairs of the given size; CKR_OK or the first failure.
CK_RV makeRsaKeys(const LoadedModule& m, CK_SESSION_HANDLE h, CK_ULONG bits, int count) {
  for (int i = 0; i < count; ++i) {
    CK_OBJECT_HANDLE a = 0, b = 0;
    // generateRsa returns the pair's two handles through a and b.
    CK_RV rv = generateRsa(m, h, bits, &a, &b);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

}  // namespace

// Another process (a token being inserted, say) must not wait for a key
// being made: the directory lock is free while the arithmetic runs, and a
// change made meanwhile is taken into account.
TEST(TokenSharedState, KeyGenerationLeavesTheDirectoryLockFree) {
  qxemu::StateDir dir(2);
  qxemu::Token token = dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  ASSERT_EQ(m.login(h, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
  // A separate open of the directory's lock file. flock locks belong to the open file description,
  // so this descriptor competes with the module's own locks even in the same process.
  const int fd = ::open((dir.path() + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  std::atomic<bool> done{false};
  CK_RV made = CKR_GENERAL_ERROR;
  // Makes two 2048-bit pairs on another thread while this one probes the lock.
  std::thread maker([&] {
    made = makeRsaKeys(m, h, 2048, 2);
    done = true;
  });
  long free = 0, taken = 0;
  bool changed = false;
  // Every 200 µs, tries a non-blocking exclusive lock and releases it at once. On the tenth free
  // poll it changes slot 1's description, once.
  while (!done) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ++free;
      ::flock(fd, LOCK_UN);
      if (!changed && free == 10) {
        dir.setSlotDescription(1, "changed while a key was made");
        changed = true;
      }
    } else {
      ++taken;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  maker.join();
  ::close(fd);
  EXPECT_EQ(made, CKR_OK);
  // Most polls must find the lock free, so it was not held for the whole generation.
  EXPECT_GT(free, taken) << free << " polls found the lock free, " << taken << " taken";
  // Five objects: the hardware feature object and two pairs of two.
  EXPECT_EQ(token.objects().size(), 5u);  // the hardware feature and two pairs
}
