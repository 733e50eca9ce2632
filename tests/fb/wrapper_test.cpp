// The typed method wrapper's argument rules and messages, the scriptable object's tables,
// the browser host's posting and marshalling, and a plug-in module's instance refusal.
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FB/PluginModule.h"
#include "fakes.h"

namespace {

using ::testing::HasSubstr;
typedef boost::optional<FB::JSObjectPtr> Callback;

class Api : public FB::JSAPIAuto {
public:
    Api() {
        registerMethod("sign", FB::make_method(this, &Api::sign));
        registerMethod("opt", FB::make_method(this, &Api::opt));
        registerMethod("plain", FB::make_method(this, &Api::plain));
        registerMethod("list", FB::make_method(this, &Api::list));
        registerMethod("none", FB::make_method(this, &Api::none));
        registerProperty("child", FB::make_property(this, &Api::child));
    }
    // The shape of the real plug-in's sign: five values, then two callbacks.
    std::string sign(unsigned long id, const std::string& handle, const std::string& data, unsigned long format,
                     const FB::VariantMap& opts, const Callback& ok, const Callback& err) {
        return std::to_string(id) + "/" + handle + "/" + data + "/" + std::to_string(format) + "/" +
               std::to_string(opts.size()) + "/" + (ok ? "ok" : "-") + (err ? "err" : "-");
    }
    std::string opt(const boost::optional<std::string>& a, const boost::optional<FB::variant>& b) {
        return (a ? *a : "none") + "/" + (b ? b->typeName() : "none");
    }
    std::string plain(const std::string& a, const FB::variant& b) { return a + "/" + b.typeName(); }
    std::vector<std::string> list(const FB::VariantList& l) { return FB::convert_cast<std::vector<std::string>>(l); }
    void none() { ++calls; }
    boost::weak_ptr<Api> child() { return m_child; }

    int calls = 0;
    boost::shared_ptr<Api> m_child;
};

struct Case {
    const char* method;
    FB::VariantList args;
    std::string result; // or the error's message
};

TEST(MethodWrapper, ChecksAndConvertsArgumentsLeftToRight) {
    auto host = boost::make_shared<FakeHost>();
    FB::JSObjectPtr fn = boost::make_shared<FakeObject>(host, FB::VariantMap());
    FB::JSObjectPtr obj = boost::make_shared<FakeObject>(host, FB::VariantMap{{"a", 1}});
    FB::JSObjectPtr arr = boost::make_shared<FakeObject>(host, FB::VariantList{"x", 2});
    auto api = boost::make_shared<Api>();
    const FB::variant u;
    const FB::variant n = FB::FBNull();
    const std::vector<Case> cases = {
        {"sign", {1, "h", "d", 0, obj, fn, fn}, "1/h/d/0/1/okerr"},
        {"sign", {"7", 5, true, 2.9, n, n, fn}, "7/5/true/2/0/-err"},
        {"sign", {1, "h", "d", 0, u}, "1/h/d/0/0/--"},
        {"sign", {1, "h", "d"}, "Error: Argument 4 is not optional."},
        {"sign", {}, "Error: Argument 1 is not optional."},
        {"sign", {1, "h", "d", 0, obj, fn, fn, 8}, "Too many arguments, expected 7."},
        // The count is checked before any value is converted.
        {"sign", {obj, "h", "d"}, "Error: Argument 4 is not optional."},
        {"sign", {obj, "h", "d", 0, obj, fn, fn, 8}, "Too many arguments, expected 7."},
        {"opt", {"a", 1, 2}, "Too many arguments, expected 2."},
        {"sign",
         {1, "h", "d", 0, obj, 5, fn},
         "Invalid argument conversion from int64 to boost::optional<FB::JSObjectPtr> at index 6"},
        {"sign", {-1, "h", "d", 0, obj}, "Invalid argument conversion from int64 to unsigned long at index 1"},
        {"sign", {1, u, "d", 0, obj}, "Invalid argument conversion from undefined to std::string at index 2"},
        {"sign", {1, obj, "d", 0, obj}, "Invalid argument conversion from JSObject to std::string at index 2"},
        {"sign", {1, "h", "d", 0, 5}, "Invalid argument conversion from int64 to FB::VariantMap at index 5"},
        {"sign", {1, "h", "d", "x", 5}, "Invalid argument conversion from string to unsigned long at index 4"},
        {"opt", {}, "none/none"},
        {"opt", {n, u}, "none/none"},
        {"opt", {"", 0}, "/int64"},
        {"plain", {"a"}, "a/undefined"},
        {"plain", {"a", n}, "a/null"},
        {"plain", {"a", obj}, "a/JSObject"},
        {"plain", {}, "Error: Argument 1 is not optional."},
        {"list", {arr}, "x,2"},
        {"list", {n}, ""},
        {"list", {obj}, "Invalid argument conversion from JSObject to FB::VariantList at index 1"},
        {"none", {1}, "Too many arguments, expected 0."},
        {"nothing", {}, "The specified member does not exist: nothing"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            FB::variant r = api->Invoke(c.method, c.args);
            if (r.get_type() == FB::variant::Type::List) {
                for (const auto& e : r.getList()) got += (got.empty() ? "" : ",") + e.convert_cast<std::string>();
            } else {
                got = r.convert_cast<std::string>();
            }
        } catch (const FB::script_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result) << c.method << " with " << c.args.size() << " arguments";
    }
    EXPECT_TRUE(api->Invoke("none", {}).empty()) << "a method without a result gives undefined";
    EXPECT_EQ(api->calls, 1);
}

TEST(MethodWrapper, ConvertArgumentSoftTakesAnyPageObjectOrNothing) {
    auto host = boost::make_shared<FakeHost>();
    FB::JSObjectPtr fn = boost::make_shared<FakeObject>(host, FB::VariantMap());
    EXPECT_EQ(FB::convertArgumentSoft<FB::JSObjectPtr>(FB::variant_list_of(fn), 1), fn);
    EXPECT_FALSE(FB::convertArgumentSoft<FB::JSObjectPtr>(FB::variant_list_of(FB::variant()), 1));
    EXPECT_FALSE(FB::convertArgumentSoft<FB::JSObjectPtr>(FB::variant_list_of(FB::FBNull()), 1));
    for (const FB::variant& v : {FB::variant(5), FB::variant("f"), FB::variant(true)}) {
        try {
            FB::convertArgumentSoft<FB::JSObjectPtr>(FB::variant_list_of(v), 1);
            ADD_FAILURE() << v.typeName();
        } catch (const FB::invalid_arguments& e) {
            EXPECT_THAT(e.what(), HasSubstr("at index 1"));
        }
    }
}

TEST(JSAPIAuto, AttributesPropertiesAndInvalidation) {
    auto api = boost::make_shared<Api>();
    api->registerAttribute("K", 32, true);
    EXPECT_THROW(api->setAttribute("K", 1), FB::script_error);
    EXPECT_EQ(api->GetProperty("K").convert_cast<int>(), 32);
    api->SetProperty("K", 1);
    EXPECT_EQ(api->GetProperty("K").convert_cast<int>(), 1) << "a plain assignment replaces a constant";
    api->RemoveProperty("K");
    EXPECT_TRUE(api->HasProperty("K")) << "removal is off";
    try {
        api->SetProperty("sign", 1);
        ADD_FAILURE();
    } catch (const FB::script_error& e) {
        EXPECT_STREQ(e.what(), "This property cannot be changed");
    }
    api->m_child = boost::make_shared<Api>();
    EXPECT_EQ(api->GetProperty("child").get_type(), FB::variant::Type::WeakApi);
    std::vector<std::string> names;
    api->getMemberNames(names);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "K");

    api->invalidate();
    for (auto access : std::vector<std::function<void()>>{
             [&] { api->Invoke("none", {}); }, [&] { api->GetProperty("valid"); }, [&] { api->SetProperty("x", 1); }}) {
        try {
            access();
            ADD_FAILURE();
        } catch (const FB::script_error& e) {
            EXPECT_STREQ(e.what(), "This object is no longer valid");
        }
    }
}

TEST(BrowserHost, PostsInOrderAndDropsEverythingAfterShutdown) {
    auto host = boost::make_shared<FakeHost>();
    auto fn = boost::make_shared<FakeObject>(host, FB::VariantMap());
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) fn->InvokeAsync("", FB::variant_list_of(i));
    });
    worker.join();
    fn->InvokeAsync("", FB::variant_list_of(3));
    EXPECT_TRUE(fn->calls.empty()) << "never inside the caller";
    host->runPosted();
    ASSERT_EQ(fn->calls.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fn->calls[i][0].convert_cast<int>(), i);

    fn->InvokeAsync("", FB::variant_list_of(9));
    host->shutdown();
    fn->InvokeAsync("", FB::variant_list_of(10));
    host->runPosted();
    EXPECT_EQ(fn->calls.size(), 4u) << "queued and later posts are dropped";

    FB::VariantMap out;
    std::thread late([&] { EXPECT_THROW(fn->getObjectValues(out), FB::script_error); });
    late.join();

    host.reset();
    try {
        fn->InvokeAsync("", {});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot invoke asynchronously");
    }
}

TEST(BrowserHost, PostedTextsReachThePageFunctionWithoutACopy) {
    // A queued result of many MiB: every copy on its way would cost a fresh block.
    auto host = boost::make_shared<FakeHost>();
    auto fn = boost::make_shared<FakeObject>(host, FB::VariantMap());
    auto fallback = boost::make_shared<FakeObject>(host, FB::VariantMap());
    std::string plain(1 << 16, 'a'), guarded(1 << 16, 'b');
    const char* bytes[] = {plain.data(), guarded.data()};
    std::thread worker([&] {
        fn->InvokeAsync("", FB::variant_list_of(std::move(plain)));
        fn->InvokeAsyncOr("", FB::variant_list_of(std::move(guarded)), fallback);
    });
    worker.join();
    host->runPosted();
    ASSERT_EQ(fn->calls.size(), 2u);
    EXPECT_TRUE(fallback->calls.empty());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(fn->calls[i][0].getString().size(), size_t(1) << 16);
        EXPECT_EQ(fn->calls[i][0].getString().data(), bytes[i]) << "call " << i;
    }
}

TEST(BrowserHost, WorkerReadsRunOnTheMainThreadAndShutdownWakesWaiters) {
    auto host = boost::make_shared<FakeHost>();
    auto obj = boost::make_shared<FakeObject>(host, FB::VariantMap{{"a", 1}});
    std::atomic<bool> read{false};
    std::thread worker([&] {
        FB::VariantMap m = FB::variant(FB::JSObjectPtr(obj)).convert_cast<FB::VariantMap>();
        EXPECT_EQ(m.size(), 1u);
        read = true;
    });
    while (!read) {
        host->runPosted();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();

    std::atomic<bool> failed{false};
    std::thread waiter([&] {
        try {
            host->CallOnMainThread([] { return 1; });
        } catch (const FB::script_error& e) {
            EXPECT_STREQ(e.what(), "Could not marshal to main thread");
            failed = true;
        }
    });
    while (host->pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host->shutdown(); // the main thread never runs the call: the waiter must not hang
    waiter.join();
    EXPECT_TRUE(failed);
}

TEST(PluginModule, RefusedInstanceWritesItsReasonAndGivesTheErrorCode) {
    auto module = FB::PluginModule::load(FB_TEST_PLUGIN);
    EXPECT_EQ(module->imagePath(), FB_TEST_PLUGIN);
    EXPECT_EQ(module->mimeTypes().size(), 3u);
    EXPECT_EQ(module->pluginDescription(), "") << "the module-level query asks with an empty type";
    int npError = -1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(
        module->createInstance("application/x-kestrion-test-refused", boost::make_shared<FakeHost>(), {}, npError));
    EXPECT_EQ(npError, 1);
    EXPECT_FALSE(
        module->createInstance("application/x-kestrion-test-nomem", boost::make_shared<FakeHost>(), {}, npError));
    EXPECT_EQ(npError, 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Test plug-in refused the instance\nstd::bad_alloc\n");
    auto host = boost::make_shared<FakeHost>();
    FB::PluginCorePtr plugin = module->createInstance("application/x-kestrion-test", host, {}, npError);
    ASSERT_TRUE(plugin);
    EXPECT_EQ(npError, 0);
    EXPECT_EQ(plugin->getRootJSAPI(), plugin->getRootJSAPI()) << "made once";
    FB::PluginModule::destroyInstance(plugin, host, boost::function<void()>());
    EXPECT_FALSE(plugin);
    EXPECT_TRUE(host->isShutDown());
    module->shutdown();
}

} // namespace
