#include "pki/ScopeGuard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct Boom : std::runtime_error {
  Boom() : std::runtime_error("scope body failed") {}
};

TEST(SysInfoScopeGuard, ExitRunsOnEveryExit) {
  int runs = 0;
  {
    auto guard = makeScopeExit([&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    auto guard = makeScopeExit([&runs] { ++runs; });
    throw Boom();
  } catch (const Boom&) {
  }
  EXPECT_EQ(runs, 2);
}

TEST(SysInfoScopeGuard, FailRunsOnlyWhenAnExceptionLeavesTheScope) {
  int runs = 0;
  {
    auto guard = makeScopeFail([&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 0);

  try {
    auto guard = makeScopeFail([&runs] { ++runs; });
    throw Boom();
  } catch (const Boom& e) {
    EXPECT_STREQ(e.what(), "scope body failed");  // the same exception, unchanged
  }
  EXPECT_EQ(runs, 1);
}

// A guard made while another exception is already unwinding (inside a
// destructor) must count only exceptions raised after it was made.
TEST(SysInfoScopeGuard, FailInsideUnwindingCountsOnlyNewExceptions) {
  int runs = 0;
  struct CleansUpInDestructor {
    int& runs;
    ~CleansUpInDestructor() {
      auto guard = makeScopeFail([this] { ++runs; });
    }
  };
  try {
    CleansUpInDestructor cleaner{runs};
    throw Boom();
  } catch (const Boom&) {
  }
  EXPECT_EQ(runs, 0);
}

TEST(SysInfoScopeGuard, ThrowingCleanupIsReportedAndNotRethrown) {
  struct Case {
    const char* name;
    void (*cleanup)();
    bool scopeThrows;
    const char* stderrText;
  };
  const Case cases[] = {
      {"std exception, normal exit", [] { throw std::runtime_error("boom"); }, false, "boom\n"},
      {"int, normal exit", [] { throw 42; }, false, "An error occured in scope guard\n"},
      {"std exception while unwinding", [] { throw std::runtime_error("boom"); }, true, "boom\n"},
      {"int while unwinding", [] { throw 42; }, true, "An error occured in scope guard\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    bool originalCaught = false;
    try {
      auto exitGuard = makeScopeExit(c.cleanup);
      if (c.scopeThrows) {
        auto failGuard = makeScopeFail(c.cleanup);
        throw Boom();
      }
    } catch (const Boom&) {
      originalCaught = true;
    } catch (...) {
      ADD_FAILURE() << "a clean-up failure escaped the guard";
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(originalCaught, c.scopeThrows);
    // ScopeExit reports once; a ScopeFail that ran reports once more.
    EXPECT_EQ(err,
              c.scopeThrows ? std::string(c.stderrText) + c.stderrText : std::string(c.stderrText));
  }
}

}  // namespace
