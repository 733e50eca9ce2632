#pragma once

// The JavaScript engine side of the browser: one context on the main thread, its event
// loop, and the conversions between page values and the bridge's neutral values.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <js/GCHashTable.h>
#include <js/SweepingAPI.h>
#include <jsapi.h>

#include "bridge.h"
#include "js/text.h"

namespace kbrowser {
namespace js {

class PageObjectImpl;

class Engine : public MainLoop {
public:
    Engine(JSContext* cx, Plugins& plugins, double timeoutSeconds);
    ~Engine() override;

    static Engine& get() { return *s_engine; }

    JSContext* cx() const { return m_cx; }
    Plugins& plugins() { return m_plugins; }
    bool isMainThread() const { return std::this_thread::get_id() == m_mainThread; }

    // MainLoop
    void post(Task* task) override;

    // Page objects held by the plug-in side keep the loop alive.
    void objectHeld() { ++m_heldObjects; }
    void releaseLater(PageObjectImpl* obj);
    void releaseScriptableLater(Scriptable* s);

    // Runs the loop until the page quits, nothing is left to do, or the time is up.
    void run();
    void requestQuit(int code);
    // The page promises to call quit(): running out of things to wait for first is a failure.
    void expectQuit() { m_quitExpected = true; }
    // An uncaught error of the page (a script, a callback, a timer, a rejected promise).
    void reportPending();
    void reportError(const std::string& text);
    int exitCode() const;

    // Timers.
    int addTimer(JS::HandleObject fn, double delayMs, JS::HandleObject argsArray);
    void clearTimer(int id);

    // The page's proxy for a scriptable object, one per object.
    JSObject* proxyFor(const Ref<Scriptable>& s);
    void forgetInstance(int instance);

    void trackRejection(JS::HandleObject promise, bool handled);
    void runJobs();
    // Ends everything that still holds engine objects, before the context goes.
    void teardown();
    // After the context is gone: lets go of what its last finalizers handed back.
    void releaseRemaining();
    // The page is over (torn down): the watchdog stands down.
    void finished();

private:
    typedef std::chrono::steady_clock::time_point TimePoint;
    struct Timer {
        std::unique_ptr<JS::PersistentRootedObject> fn;
        std::unique_ptr<JS::PersistentRootedObject> args;
    };
    // The page's proxy of each plug-in object, held weakly: a proxy the page dropped is
    // collected (and its entry swept), which lets go of the plug-in object.
    struct Proxy {
        int instance;
        JS::Heap<JSObject*> proxy;
    };
    struct ProxyPolicy {
        static bool traceWeak(JSTracer* trc, const void**, Proxy* p) {
            return JS::GCPolicy<JS::Heap<JSObject*>>::traceWeak(trc, &p->proxy);
        }
    };
    typedef JS::GCHashMap<const void*, Proxy, ::js::DefaultHasher<const void*>, ::js::SystemAllocPolicy, ProxyPolicy>
        ProxyMap;

    void drainReleases();
    bool runOneTask();
    bool fireDueTimer();
    void reportRejections();

    static Engine* s_engine;
    JSContext* m_cx;
    Plugins& m_plugins;
    std::thread::id m_mainThread;
    TimePoint m_deadline;

    // Ends the process when the page is still not over shortly after its deadline: the
    // main thread may be blocked in plug-in code, where the loop's own check cannot run.
    void watch();
    std::thread m_watchdog;
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_finished = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task*> m_tasks;
    std::vector<PageObjectImpl*> m_releases;
    std::vector<Scriptable*> m_scriptableReleases;
    bool m_closed = false;
    std::atomic<long> m_heldObjects{0};

    // Due time, then id: equal times fire in the order they were set.
    std::map<std::pair<TimePoint, int>, Timer> m_timers;
    std::unordered_map<int, TimePoint> m_timerDue;
    int m_nextTimer = 1;
    // Registered with the runtime: goes before the context does.
    std::unique_ptr<JS::WeakCache<ProxyMap>> m_proxies;
    std::list<std::unique_ptr<JS::PersistentRootedObject>> m_rejections;

    bool m_quit = false;
    bool m_quitExpected = false;
    int m_quitCode = 0;
    int m_errors = 0;

    friend class PageObjectImpl;
};

// Page value to neutral value, shallow: objects stay references. False with a pending
// exception when the value cannot go to a plug-in.
bool toValue(JSContext* cx, JS::HandleValue v, Value& out);
// Neutral value to page value, deep.
bool fromValue(JSContext* cx, const Value& v, JS::MutableHandleValue out);
bool throwError(JSContext* cx, const std::string& message);

// Runs the body of a callback the engine calls (a native function, a proxy's hook): no
// C++ exception may cross the engine's frames. Lack of memory is the engine's own "out of
// memory", as the page's own allocations report it; the page can catch either.
template <class F>
bool guarded(JSContext* cx, F&& body) noexcept {
    return guardedCall(std::forward<F>(body), [cx](const char* text) {
        if (text == kOutOfMemory)
            JS_ReportOutOfMemory(cx);
        else
            JS_ReportErrorUTF8(cx, "%s", text);
    });
}

template <JSNative F>
bool guardedNative(JSContext* cx, unsigned argc, JS::Value* vp) {
    return guarded(cx, [&] { return F(cx, argc, vp); });
}

// The proxy that shows a scriptable object to the page.
JSObject* newScriptableProxy(JSContext* cx, Scriptable* s);
Scriptable* scriptableOf(JSObject* obj);

bool defineGlobals(JSContext* cx, JS::HandleObject global);
// Relative paths given to load() start here.
void setScriptDir(const std::string& dir);
bool runScript(JSContext* cx, const std::string& path);

} // namespace js
} // namespace kbrowser
