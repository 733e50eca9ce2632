// A signal that interrupts the wait for the fuzz state's lock (libFuzzer's
// watchdog, installed without SA_RESTART) must not end it: the wait goes on
// until the holder lets go.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LockWait.h"
#include "testsupport/TempDir.h"

namespace {

std::atomic<int> g_signals{0};
void count(int) { ++g_signals; }

// Whether the thread is blocked in flock, as the kernel reports it.
bool inFlock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_flock;
}

TEST(FuzzStateLock, AnInterruptedWaitWaitsOn) {
  const testsupport::TempDir dir;
  // Two open descriptions of one folder: their locks exclude each other, in
  // one process as between two.
  const int holder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int waiter = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_GE(waiter, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  struct sigaction action {};
  action.sa_handler = count;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART, as libFuzzer's
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &before), 0);

  std::atomic<pid_t> tid{0};
  int result = -2;
  int error = 0;
  std::thread waiting([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    result = fuzz::lockWaitingThroughSignals(waiter);
    error = errno;
  });
  while (tid == 0 || !inFlock(tid)) std::this_thread::yield();
  ASSERT_EQ(::pthread_kill(waiting.native_handle(), SIGALRM), 0);
  // The handler ran: the flock call it interrupted has returned.
  while (g_signals == 0) std::this_thread::yield();
  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  waiting.join();
  EXPECT_EQ(result, 0) << "the wait ended with errno " << error;

  ::sigaction(SIGALRM, &before, nullptr);
  ::close(waiter);
  ::close(holder);
}

}  // namespace
