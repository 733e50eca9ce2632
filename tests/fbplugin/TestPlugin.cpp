// A plug-in for testing the framework and the browser: methods of every argument and
// result kind under the calling convention of the real plug-in (synchronous, or queued on
// the instance's worker when both callbacks are given), properties, constants and child
// scriptable objects.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <boost/make_shared.hpp>

#include "FB/FB.h"

namespace {

// An instance of this type stores its path and then throws from setFSPath, so the browser sees an
// instance that refuses to start after construction.
const char kRefusedType[] = "application/x-kestrion-test-refused";
// The constructor throws std::bad_alloc for this type, so plug-in creation fails as if out of
// memory.
const char kNoMemoryType[] = "application/x-kestrion-test-nomem";

// A "Vm...:" figure of the process's status, in KiB.
long statusKiB(const std::string& field) {
    // Scans the status lines for one starting with the field; stol skips the spaces after it and
    // stops at " kB", so "VmRSS:   1234 kB" gives 1234. It returns 0 when no line matches or the
    // file cannot be opened.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size(), field) == 0) return std::stol(line.substr(field.size()));
    return 0;
}

// One worker, first in first out; waits for the idle state and joins on destruction.
class WorkQueue {
public:
    // The thread starts in the initializer list, and m_thread is declared last, so the mutex,
    // condition, deque and flags already exist when loop() first runs.
    WorkQueue() : m_thread([this] { loop(); }) {}
    ~WorkQueue() {
        // Waiting for idle before setting m_stop lets every task queued so far run to the end
        // before the thread is joined.
        waitIdle();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }
    void schedule(const boost::function<void()>& task) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(task);
        m_cond.notify_all();
    }
    void waitIdle() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // m_running covers the time between pop and the task's end; without it, waitIdle could
        // return while the last task still runs on an empty queue.
        m_cond.wait(lock, [this] { return m_tasks.empty() && !m_running; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cond.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            // The loop returns only when the queue is empty, so a stop request with work pending
            // keeps draining the queue.
            if (m_tasks.empty()) return;
            boost::function<void()> task = m_tasks.front();
            m_tasks.pop_front();
            m_running = true;
            // The lock is released while the task runs, so schedule and waitIdle are not blocked,
            // and a task may queue more work without deadlocking.
            lock.unlock();
            task();
            // Destroying the task's captured values here, before m_running goes false, means a
            // waiter sees idle only after they are released on the worker.
            task.clear();
            lock.lock();
            m_running = false;
            // This wakes waitIdle callers as well as the loop itself.
            m_cond.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<boost::function<void()>> m_tasks;
    bool m_running = false;
    bool m_stop = false;
    std::thread m_thread;
};

// An error with a code of its own, as the system's own errors carry.
class CodedError : public std::runtime_error {
public:
    // dispatch passes the code to the page: as the script_error text when the call is synchronous,
    // or as the error callback's first argument when it is queued.
    CodedError(int code, const std::string& message) : std::runtime_error(message), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

// dispatch queues the work only when both the success and the error callback are present;
// otherwise it runs the work at once.
typedef boost::optional<FB::JSObjectPtr> Callback;

// How often the browser started and stopped the module.
int g_moduleStarts = 0;
int g_moduleStops = 0;
// Child objects not yet destroyed, so a page can see the browser let go of them.
std::atomic<long> g_liveChildren{0};

class TestPlugin;

class ChildApi : public FB::JSAPIAuto {
public:
    explicit ChildApi(const std::string& name) {
        ++g_liveChildren;
        registerMethod("ping", FB::make_method(this, &ChildApi::ping));
        registerAttribute("name", name, true);
    }
    ~ChildApi() override { --g_liveChildren; }
    std::string ping() { return "pong"; }
};

class TestApi : public FB::JSAPIAuto {
public:
    TestApi(const boost::shared_ptr<TestPlugin>& plugin, const FB::BrowserHostPtr& host, const std::string& path);

    std::string version() { return "1.0"; }
    std::string fsPath() { return m_path; }
    // m_child keeps the child alive for this object's lifetime; the property is given only a weak
    // pointer to it.
    boost::weak_ptr<ChildApi> child() { return m_child; }
    FB::VariantList moduleEvents() { return FB::variant_list_of(g_moduleStarts, g_moduleStops); }
    long liveChildren() { return g_liveChildren; }

    FB::variant echo(const FB::variant& v, const Callback& ok, const Callback& err) {
        return dispatch<FB::variant>(ok, err, [v] { return v; });
    }
    unsigned long add(unsigned long a, unsigned long b, const Callback& ok, const Callback& err) {
        // unsigned long arithmetic wraps on overflow.
        return dispatch<unsigned long>(ok, err, [a, b] { return a + b; });
    }
    std::string concat(const std::string& a, const boost::optional<std::string>& b, const Callback& ok,
                       const Callback& err) {
        // A missing second argument gives "x|(none)" for concat("x"); concat("x", "y") gives
        // "x|y".
        return dispatch<std::string>(ok, err, [a, b] { return b ? a + "|" + *b : a + "|(none)"; });
    }
    // A big result from a small call: the text times times.
    std::string repeat(const std::string& text, unsigned long times, const Callback& ok, const Callback& err) {
        return dispatch<std::string>(ok, err, [text, times] {
            std::string out;
            // When the size cannot be reserved, reserve throws a std::exception, which dispatch
            // reports with code 1.
            out.reserve(text.size() * times);
            for (unsigned long i = 0; i < times; ++i) out += text;
            return out;
        });
    }
    // Each character of a Latin-1 text as the byte of its value: a result of any bytes,
    // UTF-8 or not.
    std::string bytes(const std::string& text, const Callback& ok, const Callback& err) {
        return dispatch<std::string>(ok, err, [text] {
            std::string out;
            out.reserve(text.size());
            for (size_t i = 0; i < text.size(); ++i) {
                const unsigned char c = text[i];
                if (c > 0xC3) throw std::runtime_error("a character beyond Latin-1");
                // A two-byte UTF-8 sequence with lead 0xC2 or 0xC3 becomes one byte: the lead's
                // low two bits are the top bits and the next byte's low six bits are the rest. For
                // example, "é" arrives as C3 A9, and (0x03 << 6) | 0x29 gives 0xE9.
                out += c < 0x80 ? char(c) : char((c & 0x03) << 6 | (text[++i] & 0x3F));
            }
            return out;
        });
    }
    std::vector<std::string> keys(const FB::VariantMap& m, const Callback& ok, const Callback& err) {
        return dispatch<std::vector<std::string>>(ok, err, [m] {
            std::vector<std::string> out;
            // Keys come out in the map's own iteration order.
            for (const auto& kv : m) out.push_back(kv.first);
            return out;
        });
    }
    unsigned long count(const FB::VariantList& l, const Callback& ok, const Callback& err) {
        return dispatch<unsigned long>(ok, err, [l] { return static_cast<unsigned long>(l.size()); });
    }
    // Reads nested page objects of the options wherever it runs (on the worker when queued).
    FB::VariantMap describe(const FB::VariantMap& opts, const Callback& ok, const Callback& err) {
        return dispatch<FB::VariantMap>(ok, err, [opts] {
            FB::VariantMap out;
            for (const auto& kv : opts) {
                // Only these four keys are copied; all other keys are dropped. When queued, a
                // failed conversion reaches the error callback with code 2.
                if (kv.first == "flag") out["flag"] = kv.second.convert_cast<bool>();
                if (kv.first == "items") out["items"] = kv.second.convert_cast<std::vector<std::string>>();
                if (kv.first == "nested") out["nested"] = kv.second.convert_cast<FB::VariantMap>();
                if (kv.first == "mode") out["mode"] = kv.second.convert_cast<unsigned long>();
            }
            return out;
        });
    }
    bool truth(const FB::variant& v, const Callback& ok, const Callback& err) {
        return dispatch<bool>(ok, err, [v] { return v.convert_cast<bool>(); });
    }
    // code 0: a standard exception; otherwise an error with that code.
    std::string fail(unsigned long code, const std::string& message, const Callback& ok, const Callback& err) {
        return dispatch<std::string>(ok, err, [code, message]() -> std::string {
            // fail(0, "x") reaches a queued caller as (1, "x"). fail(5, "x") gives (5, "x") when
            // queued, or script_error "5" when synchronous.
            if (code == 0) throw std::runtime_error(message);
            throw CodedError(static_cast<int>(code), message);
        });
    }
    void nothing(const Callback& ok, const Callback& err) {
        // The void form of deliver calls the success callback with no arguments.
        dispatch<void>(ok, err, [] {});
    }
    FB::variant nullResult(const Callback& ok, const Callback& err) {
        return dispatch<FB::variant>(ok, err, [] { return FB::variant(FB::FBNull()); });
    }
    unsigned long sleepFor(unsigned long ms, const Callback& ok, const Callback& err) {
        return dispatch<unsigned long>(ok, err, [ms] {
            // This blocks the page's thread when synchronous, or the worker when queued, which
            // delays every queued task behind it in FIFO order.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return ms;
        });
    }
    // Each call makes a new child, which g_liveChildren counts until its last owner releases it.
    boost::shared_ptr<ChildApi> makeChild(const std::string& name) { return boost::make_shared<ChildApi>(name); }
    // Calls the function (or the object's member) from the worker, without waiting (a plain
    // asynchronous post).
    void callFromWorker(const FB::JSObjectPtr& fn, const FB::variant& value,
                        const boost::optional<std::string>& member);
    // The process's peak resident memory starts again from what it holds now.
    void markPeak() {
        // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current resident
        // size. The current size then becomes the mark.
        std::ofstream("/proc/self/clear_refs") << "5";
        m_markKiB = statusKiB("VmRSS:");
    }
    // KiB the peak rose above the mark while the argument (a page object read into a map)
    // reached the method.
    double peakGrowth(const FB::variant& v) {
        // The conversion forces the page object to be read in; its result is discarded. With a
        // mark of 100000 and a VmHWM of 103000, the method returns 3000.
        if (v.get_type() == FB::variant::Type::Object) v.convert_cast<FB::VariantMap>();
        return static_cast<double>(statusKiB("VmHWM:") - m_markKiB);
    }
    // The page object given back unchanged.
    FB::JSObjectPtr same(const FB::JSObjectPtr& o) { return o; }
    // Every queued call has run on the worker: their results wait in the main thread's loop.
    void waitIdle();
    // A real data limit (RLIMIT_DATA): the process may take roomMiB more than it holds now,
    // whatever the machine; 0 gives it back the limit it started with.
    void limitData(unsigned long roomMiB);
    FB::variant soft(const FB::variant& v) {
        // When the value does not convert, the pointer is empty and null is returned.
        FB::JSObjectPtr o = FB::convertArgumentSoft<FB::JSObjectPtr>(FB::variant_list_of(v), 1);
        return o ? FB::variant(o) : FB::variant(FB::FBNull());
    }

private:
    // Throws script_error once the plug-in is gone, so calls on an orphaned API fail instead of
    // touching a dead instance.
    boost::shared_ptr<TestPlugin> lockPlugin();

    template <class R, class F>
    R dispatch(const Callback& ok, const Callback& err, F work);

    // A weak pointer, so the API does not keep the plug-in alive; every use goes through
    // lockPlugin.
    boost::weak_ptr<TestPlugin> m_plugin;
    FB::BrowserHostPtr m_host;
    std::string m_path;
    boost::shared_ptr<ChildApi> m_child;
    // This is set by markPeak and stays 0 until markPeak is first called.
    long m_markKiB = 0;
};

class TestPlugin : public FB::PluginCore {
public:
    explicit TestPlugin(const std::string& mimetype) : m_mimetype(mimetype) {
        // For kNoMemoryType, the throw leaves TestFactory::createPlugin to the caller.
        if (mimetype == kNoMemoryType) throw std::bad_alloc();
    }
    ~TestPlugin() override {
        // The root API is released first, then the host's retained objects. m_queue is destroyed
        // after this body, so queued tasks still run to completion.
        releaseRootJSAPI();
        if (m_host) m_host->freeRetainedObjects();
    }

    void setFSPath(const std::string& path) override {
        // The base stores the path before the refusal, so m_filesystempath is set even for a
        // refused instance.
        FB::PluginCore::setFSPath(path);
        if (m_mimetype == kRefusedType) throw std::runtime_error("Test plug-in refused the instance");
    }
    bool HandleEvent(FB::PluginEvent*, FB::PluginEventSource*) override { return false; }
    bool isWindowless() override { return true; }
    // Shutdown blocks until every queued call has finished on the worker.
    void shutdown() override { m_queue.waitIdle(); }
    FB::JSAPIPtr createJSAPI() override {
        // m_filesystempath is the path setFSPath stored, so the API's fsPath property reports it.
        return boost::make_shared<TestApi>(boost::static_pointer_cast<TestPlugin>(shared_from_this()), m_host,
                                           m_filesystempath);
    }
    void schedule(const boost::function<void()>& task) { m_queue.schedule(task); }
    void waitIdle() { m_queue.waitIdle(); }

private:
    std::string m_mimetype;
    WorkQueue m_queue;
};

TestApi::TestApi(const boost::shared_ptr<TestPlugin>& plugin, const FB::BrowserHostPtr& host, const std::string& path)
    : m_plugin(plugin), m_host(host), m_path(path), m_child(boost::make_shared<ChildApi>("child")) {
    registerProperty("version", FB::make_property(this, &TestApi::version));
    registerProperty("fsPath", FB::make_property(this, &TestApi::fsPath));
    registerProperty("child", FB::make_property(this, &TestApi::child));
    registerProperty("moduleEvents", FB::make_property(this, &TestApi::moduleEvents));
    registerProperty("liveChildren", FB::make_property(this, &TestApi::liveChildren));
    // Constants read by the page: CONST_INT is 7 and CONST_UL is 16384.
    registerAttribute("CONST_INT", 7, true);
    registerAttribute("CONST_UL", static_cast<unsigned long>(16384), true);
    registerMethod("echo", FB::make_method(this, &TestApi::echo));
    registerMethod("add", FB::make_method(this, &TestApi::add));
    registerMethod("concat", FB::make_method(this, &TestApi::concat));
    registerMethod("repeat", FB::make_method(this, &TestApi::repeat));
    registerMethod("bytes", FB::make_method(this, &TestApi::bytes));
    registerMethod("keys", FB::make_method(this, &TestApi::keys));
    registerMethod("count", FB::make_method(this, &TestApi::count));
    registerMethod("describe", FB::make_method(this, &TestApi::describe));
    registerMethod("truth", FB::make_method(this, &TestApi::truth));
    registerMethod("fail", FB::make_method(this, &TestApi::fail));
    registerMethod("nothing", FB::make_method(this, &TestApi::nothing));
    registerMethod("nullResult", FB::make_method(this, &TestApi::nullResult));
    registerMethod("sleepFor", FB::make_method(this, &TestApi::sleepFor));
    registerMethod("makeChild", FB::make_method(this, &TestApi::makeChild));
    registerMethod("callFromWorker", FB::make_method(this, &TestApi::callFromWorker));
    registerMethod("same", FB::make_method(this, &TestApi::same));
    registerMethod("markPeak", FB::make_method(this, &TestApi::markPeak));
    registerMethod("peakGrowth", FB::make_method(this, &TestApi::peakGrowth));
    registerMethod("soft", FB::make_method(this, &TestApi::soft));
    registerMethod("waitIdle", FB::make_method(this, &TestApi::waitIdle));
    registerMethod("limitData", FB::make_method(this, &TestApi::limitData));
}

boost::shared_ptr<TestPlugin> TestApi::lockPlugin() {
    boost::shared_ptr<TestPlugin> plugin = m_plugin.lock();
    if (!plugin) throw FB::script_error("The plugin is invalid");
    return plugin;
}

// A result the browser has no room for goes to the error callback instead.
template <class R>
void deliver(const FB::JSObjectPtr& ok, const FB::JSObjectPtr& err, const boost::function<R()>& work) {
    // work() runs while the argument list is built; if it throws, ok is never invoked and the
    // caller's catch sends the error instead.
    ok->InvokeAsyncOr("", FB::variant_list_of(work()), err);
}
template <>
void deliver<void>(const FB::JSObjectPtr& ok, const FB::JSObjectPtr& err, const boost::function<void()>& work) {
    // The work runs first, so a throw skips the success callback.
    work();
    ok->InvokeAsyncOr("", FB::VariantList(), err);
}

template <class R, class F>
R TestApi::dispatch(const Callback& ok, const Callback& err, F work) {
    try {
        boost::shared_ptr<TestPlugin> plugin = lockPlugin();
        // Both callbacks are needed to queue the call; with either missing, the work runs here and
        // any exception goes to the outer handlers.
        if (!ok || !err) return work();
        FB::JSObjectPtr okFn = *ok, errFn = *err;
        // The work is copied into the queued lambda by value, so it can outlive this call and its
        // arguments.
        boost::function<R()> task = work;
        plugin->schedule([task, okFn, errFn] {
            try {
                deliver<R>(okFn, errFn, task);
            } catch (const CodedError& e) {
                // The error callback's arguments keep the same shape everywhere: the code first,
                // then the message.
                errFn->InvokeAsync("", FB::variant_list_of(e.code())(e.what()));
            } catch (const FB::bad_variant_cast& e) {
                // Conversion failures get code 2; every other exception reaching the last handler
                // gets code 1.
                errFn->InvokeAsync("", FB::variant_list_of(2, e.what()));
            } catch (const std::exception& e) {
                errFn->InvokeAsync("", FB::variant_list_of(1, e.what()));
            }
        });
        // A queued call returns a default value at once; the real result arrives later through the
        // success callback.
        return R();
    } catch (const CodedError& e) {
        // This handler must come before the std::exception handler, because CodedError derives
        // from runtime_error.
        throw FB::script_error(std::to_string(e.code()));
    } catch (const std::exception& e) {
        // Here only err can be present, since ok missing took the synchronous path: it receives
        // (1, message). With no err, the page gets script_error "1".
        if (err) {
            (*err)->InvokeAsync("", FB::variant_list_of(1, e.what()));
            return R();
        }
        throw FB::script_error("1");
    }
}

void TestApi::waitIdle() { lockPlugin()->waitIdle(); }

void TestApi::limitData(unsigned long roomMiB) {
    // Captured once, on the first call, so every later call can restore the starting limit.
    static const rlimit original = [] {
        rlimit r{};
        getrlimit(RLIMIT_DATA, &r);
        return r;
    }();
    rlimit limit = original;
    // The kernel counts the process's writable private memory as data (VmData), however
    // little of it is touched.
    if (roomMiB)
        limit.rlim_cur = (static_cast<rlim_t>(statusKiB("VmData:")) << 10) + (static_cast<rlim_t>(roomMiB) << 20);
    // This fails, for example, when the soft limit would exceed the hard limit.
    if (setrlimit(RLIMIT_DATA, &limit) != 0) throw std::runtime_error("cannot set the data limit");
}

void TestApi::callFromWorker(const FB::JSObjectPtr& fn, const FB::variant& value,
                             const boost::optional<std::string>& member) {
    // A null function is rejected before anything is queued.
    if (!fn) throw FB::invalid_arguments();
    // With no member, the name is empty and the function itself is invoked.
    const std::string name = member ? *member : std::string();
    // The post is queued behind any pending work and is not awaited.
    lockPlugin()->schedule([fn, value, name] { fn->InvokeAsync(name, FB::variant_list_of(value)); });
}

class TestFactory : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string& mimetype) override {
        return boost::make_shared<TestPlugin>(mimetype);
    }
    void globalPluginInitialize() override { ++g_moduleStarts; }
    void globalPluginDeinitialize() override { ++g_moduleStops; }
};

} // namespace

FB::FactoryBasePtr getFactoryInstance() {
    // Created once, on first use, and shared by every later caller.
    static FB::FactoryBasePtr factory = boost::make_shared<TestFactory>();
    return factory;
}

std::string FB::getPluginName(const std::string&) { return "Kestrion test plug-in"; }
std::string FB::getPluginDescription(const std::string& mimetype) {
    // An empty MIME type gets an empty description.
    return mimetype.empty() ? std::string() : "Test objects";
}
bool FB::pluginGuiEnabled() { return false; }
