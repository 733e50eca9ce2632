#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FB/BrowserHost.h"
#include "FB/Exceptions.h"
#include "FB/FactoryBase.h"
#include "FB/JSObject.h"
#include "api/KestrionFunctions.h"
#include "api/TaskQueue.h"
#include "core/Exception.h"

namespace {

using namespace std::chrono_literals;

// ---- worker queue

TEST(TaskQueue, RunsTasksInOrderOnOneOtherThreadAndDrainsOnDestruction) {
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::mutex m;
  {
    TaskQueue queue;
    for (int i = 0; i < 50; ++i)
      queue.schedule([&, i] {
        if (i == 0) std::this_thread::sleep_for(20ms);  // later tasks pile up behind it
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(TaskQueue, WaitIdleWaitsForTheRunningTaskAndAFailingTaskDoesNotStopTheWorker) {
  TaskQueue queue;
  std::atomic<bool> done{false};
  queue.schedule([] { throw std::runtime_error("lost"); });
  queue.schedule([] { throw 42; });
  queue.schedule([&] {
    std::this_thread::sleep_for(30ms);
    done = true;
  });
  queue.waitIdle();
  EXPECT_TRUE(done);
}

TEST(TaskQueue, ScheduleNeverRunsTheTaskInline) {
  TaskQueue queue;
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<bool> ran{false};
  queue.schedule([&] {
    std::lock_guard<std::mutex> lock(gate);
    ran = true;
  });
  EXPECT_FALSE(ran);
  hold.unlock();
  queue.waitIdle();
  EXPECT_TRUE(ran);
}

// ---- identity

TEST(PluginIdentity, NameDescriptionAndGui) {
  EXPECT_EQ(FB::getPluginName(""), "Kestrion");
  EXPECT_EQ(FB::getPluginName("text/plain"), "Kestrion");
  const std::pair<const char*, const char*> cases[] = {
      {"application/x-velmora-pki", "Kestrion"}, {"", ""},
      {"application/x-velmora-pki2", ""},        {"Kestrion", ""},
      {"application/x-velmora-pki", "Kestrion"},  // unknown types added on the way change nothing
  };
  for (const auto& c : cases) EXPECT_EQ(FB::getPluginDescription(c.first), c.second) << c.first;
  EXPECT_FALSE(FB::pluginGuiEnabled());
}

// ---- calling convention

class NullHost : public FB::BrowserHost {
 protected:
  void postToMainThread(const boost::function<void()>&) override {}
};

// A page function that records what is posted to it.
class Recorder : public FB::JSObject {
 public:
  explicit Recorder(const FB::BrowserHostPtr& host) : FB::JSObject(host) {}
  void InvokeAsync(const std::string& name, FB::VariantList args) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_EQ(name, "");
    calls.push_back(std::move(args));
  }
  void InvokeAsyncOr(const std::string& name, FB::VariantList args,
                     const FB::JSObjectPtr& fallback) override {
    EXPECT_TRUE(fallback) << "a result always names the error callback to call instead";
    InvokeAsync(name, std::move(args));
  }
  std::vector<FB::VariantList> calls;

 protected:
  void readObjectValues(FB::VariantMap&) override {}
  bool readArrayValues(FB::VariantList&) override { return false; }
  void invokeNow(const std::string&, FB::VariantList) override {}

 private:
  std::mutex m_mutex;
};

// Stands in for the plug-in object: keeps the tasks to run them when the test says.
struct FakePlugin {
  std::vector<boost::function<void()>> tasks;
  bool queueFull = false;
  void schedule(const boost::function<void()>& task) {
    if (queueFull) throw std::bad_alloc();
    tasks.push_back(task);
  }
  void runAll() {
    for (auto& t : tasks) t();
    tasks.clear();
  }
};

class CallingConvention : public ::testing::Test {
 protected:
  FB::BrowserHostPtr host = boost::make_shared<NullHost>();
  boost::shared_ptr<Recorder> ok = boost::make_shared<Recorder>(host);
  boost::shared_ptr<Recorder> err = boost::make_shared<Recorder>(host);
  boost::shared_ptr<FakePlugin> plugin = boost::make_shared<FakePlugin>();
  bool pluginGone = false;

  boost::shared_ptr<FakePlugin> lock() const {
    if (pluginGone) throw FB::script_error("The plugin is invalid");
    return plugin;
  }
  template <class R, class Op>
  R call(const KestrionFunctions::Callback& okCb, const KestrionFunctions::Callback& errCb,
         const Op& op) {
    return KestrionFunctions::scriptCall<R>([this] { return lock(); }, okCb, errCb, op);
  }
  KestrionFunctions::Callback okCb() const { return FB::JSObjectPtr(ok); }
  KestrionFunctions::Callback errCb() const { return FB::JSObjectPtr(err); }
};

// (code, message) of a posted error, or the one text of a posted result.
std::pair<unsigned long, std::string> errorOf(const FB::VariantList& args) {
  EXPECT_EQ(args.size(), 2u);
  if (args.size() != 2) return {0, ""};
  return {args[0].convert_cast<unsigned long>(), args[1].convert_cast<std::string>()};
}
typedef std::pair<unsigned long, std::string> Error;

std::string scriptErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const FB::script_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(CallingConvention, QueuedCallsReturnTheDefaultAndDeliverOneResultArgument) {
  EXPECT_EQ(call<std::string>(okCb(), errCb(), [] { return std::string("cms"); }), "");
  EXPECT_TRUE(call<FB::variant>(okCb(), errCb(), [] { return FB::variant(5); }).empty());
  EXPECT_TRUE(call<std::vector<std::string>>(okCb(), errCb(), [] {
                return std::vector<std::string>{"a", "b"};
              }).empty());
  EXPECT_FALSE(call<bool>(okCb(), errCb(), [] { return true; }));
  call<void>(okCb(), errCb(), [] {});
  // Nothing runs inside the script method.
  EXPECT_TRUE(ok->calls.empty());
  ASSERT_EQ(plugin->tasks.size(), 5u);
  plugin->runAll();

  ASSERT_EQ(ok->calls.size(), 5u);
  ASSERT_EQ(ok->calls[0].size(), 1u);
  EXPECT_EQ(ok->calls[0][0].cast<std::string>(), "cms");
  EXPECT_EQ(ok->calls[1].size(), 1u);
  EXPECT_EQ(ok->calls[1][0].convert_cast<int>(), 5);
  // A list of texts is one array argument, not one argument per text.
  ASSERT_EQ(ok->calls[2].size(), 1u);
  EXPECT_EQ(ok->calls[2][0].convert_cast<std::vector<std::string>>(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok->calls[3].size(), 1u);
  EXPECT_TRUE(ok->calls[3][0].convert_cast<bool>());
  EXPECT_TRUE(ok->calls[4].empty());  // no result: called without arguments
  EXPECT_TRUE(err->calls.empty());
}

TEST_F(CallingConvention, QueuedFailuresReachTheErrorCallbackWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<std::string()> op;
    unsigned long code;
    std::string message;
  };
  const Case cases[] = {
      {"system error", []() -> std::string { throw NotLoggedInException(); }, 19,
       "User login required to perform an operation"},
      {"option conversion", []() -> std::string { throw FB::bad_variant_cast("object", "bool"); },
       2, "bad cast"},
      {"other failure",
       []() -> std::string { throw std::runtime_error("Wrong device serial number"); }, 1,
       "Wrong device serial number"},
      {"out of memory in the worker", []() -> std::string { throw std::bad_alloc(); }, 1,
       "out of memory"},
  };
  for (const auto& c : cases) {
    err->calls.clear();
    EXPECT_EQ(call<std::string>(okCb(), errCb(), c.op), "") << c.name;
    plugin->runAll();
    ASSERT_EQ(err->calls.size(), 1u) << c.name;
    EXPECT_EQ(errorOf(err->calls[0]), Error(c.code, c.message)) << c.name;
  }
  EXPECT_TRUE(ok->calls.empty());
}

TEST_F(CallingConvention, WorkerCallWithoutResultCallbackReportsInvalidArguments) {
  bool ran = false;
  KestrionFunctions::workerCall<void>([&] { ran = true; }, FB::JSObjectPtr(), err);
  EXPECT_FALSE(ran);
  ASSERT_EQ(err->calls.size(), 1u);
  EXPECT_EQ(errorOf(err->calls[0]), Error(1, "Invalid Arguments"));
  // Without either callback nothing is posted and nothing escapes.
  KestrionFunctions::workerCall<void>([] { throw std::runtime_error("x"); }, FB::JSObjectPtr(),
                                      FB::JSObjectPtr());
}

TEST_F(CallingConvention, SynchronousPath) {
  // A lone result callback is never called.
  EXPECT_EQ(call<std::string>(okCb(), boost::none, [] { return std::string("r"); }), "r");
  EXPECT_TRUE(plugin->tasks.empty());

  // A system error becomes its code as text, even with a lone error callback.
  EXPECT_EQ(scriptErrorOf([&] {
              call<std::string>(boost::none, errCb(),
                                []() -> std::string { throw BadParamsException(); });
            }),
            "2");
  EXPECT_TRUE(err->calls.empty());

  // Any other failure: to a lone error callback as code 1 with the default returned ...
  EXPECT_EQ(
      call<std::string>(boost::none, errCb(),
                        []() -> std::string { throw FB::bad_variant_cast("object", "bool"); }),
      "");
  ASSERT_EQ(err->calls.size(), 1u);
  EXPECT_EQ(errorOf(err->calls[0]), Error(1, "bad cast"));
  // ... or the script error "1" without one.
  EXPECT_EQ(scriptErrorOf(
                [&] { call<void>(okCb(), boost::none, [] { throw std::runtime_error("x"); }); }),
            "1");
  EXPECT_TRUE(ok->calls.empty());
}

TEST_F(CallingConvention, GonePluginReachesAnyErrorCallbackAndQueuesNothing) {
  pluginGone = true;
  bool ran = false;
  auto op = [&] {
    ran = true;
    return true;
  };
  EXPECT_FALSE(call<bool>(okCb(), errCb(), op));
  ASSERT_EQ(err->calls.size(), 1u);
  EXPECT_EQ(errorOf(err->calls[0]), Error(1, "The plugin is invalid"));
  EXPECT_EQ(scriptErrorOf([&] { call<bool>(okCb(), boost::none, op); }), "1");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(plugin->tasks.empty());
}

TEST_F(CallingConvention, AFailureToQueueReachesTheErrorCallback) {
  plugin->queueFull = true;
  EXPECT_EQ(call<std::string>(okCb(), errCb(), [] { return std::string("r"); }), "");
  ASSERT_EQ(err->calls.size(), 1u);
  EXPECT_EQ(errorOf(err->calls[0]), Error(1, "out of memory"));
  EXPECT_TRUE(ok->calls.empty());
}

// Stands in for the request implementation: its texts are what a queued call holds.
struct TextRequests {
  std::string join(const std::string& text, unsigned long n, const FB::VariantMap& options) {
    return text + std::to_string(n) + options.at("k").cast<std::string>();
  }
};

TEST_F(CallingConvention, QueuedTextsCountAgainstTheBoundUntilTheirTaskIsGone) {
  TextRequests impl;
  auto queue = [&](std::size_t bytes) {
    FB::VariantMap options{{"k", FB::variant(std::string(7, 'o'))}};
    return KestrionFunctions::scriptCall<std::string>(
        [this] { return lock(); }, okCb(), errCb(),
        KestrionFunctions::request<std::string>(&impl, &TextRequests::join, std::string(bytes, 't'),
                                                3ul, std::move(options)));
  };
  ASSERT_EQ(QueuedData::held(), 0u);
  queue(100);
  EXPECT_EQ(QueuedData::held(), 108u) << "the text, the option's name and its text";
  plugin->runAll();
  EXPECT_EQ(QueuedData::held(), 0u) << "given back once the task is gone";
  ASSERT_EQ(ok->calls.size(), 1u);
  EXPECT_EQ(ok->calls[0][0].cast<std::string>(), std::string(100, 't') + "3ooooooo");

  {
    // Other calls hold all but 200 bytes: calls of 92 and 108 bytes fill the bound to the
    // byte and are taken; the next (8 bytes) is refused at once and its error callback says
    // why; the calls taken still run.
    const QueuedData others(QueuedData::kBound - 200);
    queue(84);
    queue(100);
    EXPECT_EQ(QueuedData::held(), QueuedData::kBound);
    EXPECT_TRUE(err->calls.empty()) << "a call that reaches the bound exactly is taken";
    queue(0);
    ASSERT_EQ(err->calls.size(), 1u);
    const Error refused = errorOf(err->calls[0]);
    EXPECT_EQ(refused.first, 1u);
    EXPECT_NE(refused.second.find("they may hold at once"), std::string::npos) << refused.second;
    ASSERT_EQ(plugin->tasks.size(), 2u);
    plugin->runAll();
    EXPECT_EQ(ok->calls.size(), 3u);
    EXPECT_EQ(QueuedData::held(), QueuedData::kBound - 200);
  }
  // With nothing queued, a call of any size is taken: the bound never refuses it alone.
  const QueuedData alone(QueuedData::kBound * 2);
  EXPECT_THROW(QueuedData(1), std::runtime_error);
}

// Texts a queued call keeps inside a list (a request's subject entries, an envelope's
// recipients given as one value) and an optional text (verify's signed data) count too.
struct ListRequests {
  std::string join(const FB::VariantList& texts, const boost::optional<std::string>& extra,
                   const FB::variant& more) {
    return std::to_string(texts.size()) + extra.value_or("-") +
           std::to_string(more.getList().size());
  }
};

TEST_F(CallingConvention, QueuedTextsInListsAndOptionalTextsCount) {
  ListRequests impl;
  auto queue = [&](boost::optional<std::string> extra) {
    FB::VariantList texts{FB::variant(std::string(30, 'l')), FB::variant(7),
                          FB::variant(FB::VariantList{FB::variant(std::string(5, 'n'))})};
    return KestrionFunctions::scriptCall<std::string>(
        [this] { return lock(); }, okCb(), errCb(),
        KestrionFunctions::request<std::string>(
            &impl, &ListRequests::join, std::move(texts), std::move(extra),
            FB::variant(FB::VariantList{FB::variant(std::string(11, 'v'))})));
  };
  queue(std::string(100, 'o'));
  EXPECT_EQ(QueuedData::held(), 146u)
      << "30 and 5 in the list, 100 optional, 11 in the value's list";
  queue(boost::none);
  EXPECT_EQ(QueuedData::held(), 192u);
  plugin->runAll();
  EXPECT_EQ(QueuedData::held(), 0u);
  ASSERT_EQ(ok->calls.size(), 2u);
  EXPECT_TRUE(err->calls.empty());
}

// enumerateDevices(first, given): the first argument becomes the result callback, the given
// one the error callback.
class ShiftedForm : public CallingConvention {
 protected:
  FB::variant shifted(const boost::optional<FB::variant>& first) {
    return KestrionFunctions::shiftedCall<FB::variant>(
        [this] { return lock(); }, first, errCb(), boost::none,
        [] { return FB::variant(std::string("devices")); });
  }
};

TEST_F(ShiftedForm, FirstArgumentTakesTheResultAndTheGivenCallbackTheErrors) {
  EXPECT_TRUE(shifted(FB::variant(FB::JSObjectPtr(ok))).empty());
  ASSERT_EQ(plugin->tasks.size(), 1u);
  EXPECT_TRUE(ok->calls.empty());
  plugin->runAll();
  ASSERT_EQ(ok->calls.size(), 1u);
  EXPECT_EQ(ok->calls[0][0].cast<std::string>(), "devices");
  EXPECT_TRUE(err->calls.empty());

  // No first argument: queued all the same, and the missing result callback is the error.
  EXPECT_TRUE(shifted(boost::none).empty());
  plugin->runAll();
  ASSERT_EQ(err->calls.size(), 1u);
  EXPECT_EQ(errorOf(err->calls[0]), Error(1, "Invalid Arguments"));
}

TEST_F(ShiftedForm, FailuresBeforeTheSwapThrowAndAFailureToQueueGoesToTheGivenCallback) {
  EXPECT_EQ(scriptErrorOf([&] { shifted(FB::variant(5)); }), "1");
  pluginGone = true;
  EXPECT_EQ(scriptErrorOf([&] { shifted(FB::variant(FB::JSObjectPtr(ok))); }), "1");
  EXPECT_TRUE(err->calls.empty());
  EXPECT_TRUE(plugin->tasks.empty());

  pluginGone = false;
  plugin->queueFull = true;
  EXPECT_TRUE(shifted(FB::variant(FB::JSObjectPtr(ok))).empty());
  ASSERT_EQ(err->calls.size(), 1u);
  EXPECT_EQ(errorOf(err->calls[0]), Error(1, "out of memory"));
  EXPECT_TRUE(ok->calls.empty());
}

}  // namespace
