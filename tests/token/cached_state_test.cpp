// Calls that only read the token's state run on the process's cached view
// without the directory lock; calls that write take it, and no write is lost
// when processes that sign and processes that change objects run at once.
#include "loaded_module.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

const std::vector<CK_BYTE> kParamA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
constexpr CK_ULONG kJournalRecord = 88;

// A session GOST key pair; `journal` marks the private key for the journal.
CK_OBJECT_HANDLE sessionKey(const LoadedModule& m, CK_SESSION_HANDLE h, bool journal) {
  static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_BBOOL jour = journal;
  CK_KEY_TYPE type = CKK_GOSTR3410;
  auto* params = const_cast<CK_BYTE*>(kParamA.data());
  CK_ATTRIBUTE pub[] = {{CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, 1},
                        {CKA_VERIFY, &yes, 1},
                        {CKA_GOSTR3410_PARAMS, params, kParamA.size()}};
  CK_ATTRIBUTE priv[] = {{CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &no, 1},
                         {CKA_SIGN, &yes, 1},
                         {CKA_QX_JOURNAL, &jour, 1},
                         {CKA_GOSTR3410_PARAMS, params, kParamA.size()}};
  CK_MECHANISM mech = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
  CK_RV rv = m->C_GenerateKeyPair(h, &mech, pub, 4, priv, 5, &pubKey, &privKey);
  if (rv != CKR_OK) throw std::runtime_error("C_GenerateKeyPair: " + std::to_string(rv));
  return privKey;
}

CK_RV sign(const LoadedModule& m, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
  CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
  CK_BYTE digest[32] = {1, 2, 3};
  CK_BYTE sig[64];
  CK_ULONG len = sizeof sig;
  CK_RV rv = m->C_SignInit(h, &mech, key);
  return rv == CKR_OK ? m->C_Sign(h, digest, sizeof digest, sig, &len) : rv;
}

CK_RV digest(const LoadedModule& m, CK_SESSION_HANDLE h) {
  CK_MECHANISM mech = {CKM_QX_GOSTR3411_12_256, nullptr, 0};
  CK_BYTE data[5] = {1, 2, 3, 4, 5}, out[32];
  CK_ULONG len = sizeof out;
  CK_RV rv = m->C_DigestInit(h, &mech);
  return rv == CKR_OK ? m->C_Digest(h, data, sizeof data, out, &len) : rv;
}

// The directory lock as another process holds it during a call that only
// reads: taken without announcing a change.
class HeldLock {
 public:
  explicit HeldLock(const std::string& dir) : fd_(::open((dir + "/lock").c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot take the lock");
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(TokenCachedState, ReadingCallsDoNotWaitForTheLockWritingCallsDo) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  ASSERT_EQ(m.login(h, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
  auto plain = sessionKey(m, h, false);
  auto journal = sessionKey(m, h, true);

  HeldLock lock(dir.path());
  auto readers = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      if (CK_RV rv = sign(m, h, plain); rv != CKR_OK) return rv;
      if (CK_RV rv = digest(m, h); rv != CKR_OK) return rv;
    }
    CK_SESSION_INFO si;
    return m->C_GetSessionInfo(h, &si);
  });
  bool done = readers.wait_for(20s) == std::future_status::ready;
  if (!done) lock.release();
  ASSERT_TRUE(done) << "signing, digests and session information waited for the lock";
  EXPECT_EQ(readers.get(), CKR_OK);

  auto writer = std::async(std::launch::async, [&] { return sign(m, h, journal); });
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout) << "a journal record was written without the lock";
  lock.release();
  EXPECT_EQ(writer.get(), CKR_OK);
  EXPECT_EQ(token.journal().size(), kJournalRecord);
}

// A change made elsewhere between two lock-free calls is seen by the second.
TEST(TokenCachedState, ChangesElsewhereReachTheNextCall) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  LoadedModule m;
  auto h = m.open(0);
  ASSERT_EQ(m.login(h, CKU_USER, qxemu::kFactoryUserPin), CKR_OK);
  auto key = sessionKey(m, h, false);
  ASSERT_EQ(sign(m, h, key), CKR_OK);

  token.setLabel("Renamed");
  EXPECT_EQ(trimmed(m.tokenInfo(0).label, 32), "Renamed");
  CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
  ASSERT_EQ(m->C_SignInit(h, &mech, key), CKR_OK);
  token.logoutBehindItsBack();
  CK_BYTE data[32] = {}, sig[64];
  CK_ULONG len = sizeof sig;
  EXPECT_NE(m->C_Sign(h, data, sizeof data, sig, &len), CKR_OK) << "signed after the logout";
  EXPECT_EQ(m.state(h), CKS_RW_PUBLIC_SESSION);
  dir.remove(0);
  EXPECT_EQ(digest(m, h), CKR_SESSION_HANDLE_INVALID);
}

// Signers whose journal records need the lock, mid-way through lock-free
// calls, while other processes keep changing the directory.
TEST(TokenCachedState, ConcurrentSignersAndWritersLoseNoRecord) {
  qxemu::StateDir dir;
  auto token = dir.addToken(qxemu::Profile::Sorna, 0);
  constexpr int kSigners = 3, kWriters = 2, kRounds = 20;
  auto spawn = [](auto body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int code = 99;
      try {
        LoadedModule m;
        auto h = m.open(0);
        code = m.login(h, CKU_USER, qxemu::kFactoryUserPin) == CKR_OK ? body(m, h) : 98;
      } catch (...) {
      }
      ::_exit(code);
    }
    return pid;
  };
  std::vector<pid_t> kids;
  for (int i = 0; i < kSigners; ++i)
    kids.push_back(spawn([](LoadedModule& m, CK_SESSION_HANDLE h) {
      auto plain = sessionKey(m, h, false), journal = sessionKey(m, h, true);
      for (int r = 0; r < kRounds; ++r)
        if (sign(m, h, plain) != CKR_OK || sign(m, h, journal) != CKR_OK) return 2;
      return 0;
    }));
  for (int i = 0; i < kWriters; ++i)
    kids.push_back(spawn([](LoadedModule& m, CK_SESSION_HANDLE h) {
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_BBOOL yes = CK_TRUE;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
      for (int r = 0; r < kRounds; ++r) {
        CK_OBJECT_HANDLE o;
        if (m->C_CreateObject(h, t, 2, &o) != CKR_OK) return 3;
      }
      return 0;
    }));
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(token.journal().size(), kSigners * kRounds * kJournalRecord);
  EXPECT_EQ(token.objects().size(), 1u + kWriters * kRounds);
}

}  // namespace
