/*
 * Runs the page's scripts on one JavaScript context on the main thread and carries values between
 * the page and plug-ins. runPages starts the engine, makes the global, runs each script followed
 * by its promise jobs, then hands over to Engine::run, whose loop runs jobs, deferred releases,
 * posted tasks and due timers until quit, the deadline or idleness. Other threads reach the loop
 * only through post, releaseLater and releaseScriptableLater, which queue under m_mutex and wake
 * it. A watchdog thread ends the process when the page is not over a second past its deadline.
 * teardown must come before the context is destroyed, and releaseRemaining after it.
 */
#include "js/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

#include <js/Array.h>
#include <js/BigInt.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <jsfriendapi.h>

namespace kbrowser {
namespace js {

// Set by the constructor and cleared by the destructor, so Engine::get is only valid while an
// Engine exists.
Engine* Engine::s_engine = nullptr;

namespace {

// What a page may hand a plug-in in one list or object: far above real use (certificate
// lists of a few entries), far below what stalls the browser (a sparse array's length
// alone would make it copy 2^32-1 elements). Texts have their own bound (text.cpp).
constexpr uint32_t kMaxListLength = 1u << 20;

} // namespace

// A page object held by the plug-in side. Rooted while held; the root goes on the main thread.
class PageObjectImpl : public PageObject {
public:
    // The count keeps run() from ending while the plug-in side holds the object; the persistent
    // root keeps it alive across collections until the destructor drops both.
    PageObjectImpl(JSContext* cx, JSObject* obj) : m_obj(cx, obj) { Engine::get().objectHeld(); }

    JSObject* object() const { return m_obj; }

    // Keys go through ToString, so an index id 3 arrives as "3". The count is checked before any
    // value is read; on a later failure, entries already appended stay in out.
    bool properties(std::vector<std::pair<std::string, Value>>& out, std::string& error) override {
        JSContext* cx = Engine::get().cx();
        JS::RootedObject obj(cx, m_obj);
        JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
        if (!JS_Enumerate(cx, obj, &ids)) return fail(cx, error);
        if (ids.length() > kMaxListLength) {
            error = "an object with more than 1048576 properties cannot be passed to a plug-in";
            return false;
        }
        for (size_t i = 0; i < ids.length(); ++i) {
            JS::RootedId id(cx, ids[i]);
            JS::RootedValue key(cx), v(cx);
            if (!JS_IdToValue(cx, id, &key)) return fail(cx, error);
            JS::RootedString keyStr(cx, JS::ToString(cx, key));
            if (!keyStr || !JS_GetPropertyById(cx, obj, id, &v)) return fail(cx, error);
            Value value;
            if (!toValue(cx, v, value)) return fail(cx, error);
            out.emplace_back(toUtf8(cx, keyStr), std::move(value));
        }
        return true;
    }

    // A non-array gives false without touching error, which tells it apart from a read failure.
    // Holes read as undefined. A length of 1048577 is refused before any element is read.
    bool elements(std::vector<Value>& out, std::string& error) override {
        JSContext* cx = Engine::get().cx();
        JS::RootedObject obj(cx, m_obj);
        bool isArray = false;
        if (!JS::IsArrayObject(cx, obj, &isArray)) return fail(cx, error);
        if (!isArray) return false;
        uint32_t length = 0;
        if (!JS::GetArrayLength(cx, obj, &length)) return fail(cx, error);
        if (length > kMaxListLength) {
            error = "a list longer than 1048576 elements cannot be passed to a plug-in";
            return false;
        }
        for (uint32_t i = 0; i < length; ++i) {
            JS::RootedValue v(cx);
            if (!JS_GetElement(cx, obj, i, &v)) return fail(cx, error);
            Value value;
            if (!toValue(cx, v, value)) return fail(cx, error);
            out.push_back(std::move(value));
        }
        return true;
    }

    // With an empty name the object itself is called with an undefined this. Page exceptions are
    // reported as page errors and still give true; false means only that an argument could not be
    // made.
    bool call(const std::string& name, const std::vector<Value>& args) override {
        JSContext* cx = Engine::get().cx();
        JS::RootedObject obj(cx, m_obj);
        JS::RootedValue fn(cx, JS::ObjectValue(*obj));
        // A throwing getter is the page's own uncaught error; the call still counts as done.
        if (!name.empty() && !JS_GetProperty(cx, obj, name.c_str(), &fn)) {
            Engine::get().reportPending();
            return true;
        }
        // Not a function: the page gets nothing, as a browser drops such a call.
        if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) return true;
        JS::RootedValueVector argv(cx);
        for (const auto& a : args) {
            JS::RootedValue v(cx);
            // Making a page value fails only for lack of memory: the caller hears of it.
            if (!fromValue(cx, a, &v) || !argv.append(v)) {
                JS_ClearPendingException(cx);
                return false;
            }
        }
        // A member is called on its object, as page code would call it.
        JS::RootedValue thisv(cx, name.empty() ? JS::UndefinedValue() : JS::ObjectValue(*obj));
        JS::RootedValue rval(cx);
        // An exception from the callee is counted in exitCode, not returned to the plug-in.
        if (!JS::Call(cx, thisv, fn, JS::HandleValueArray(argv), &rval)) Engine::get().reportPending();
        return true;
    }

protected:
    // Deleting drops a persistent root, which must happen on the main thread; from another thread
    // the object waits in m_releases for drainReleases, and its held count keeps the loop waiting
    // until then.
    void destroy() override {
        Engine& e = Engine::get();
        if (e.isMainThread())
            delete this;
        else
            e.releaseLater(this);
    }

private:
    // Private: only destroy() or the engine (a friend) deletes it.
    ~PageObjectImpl() override { --Engine::get().m_heldObjects; }

    // Prefers the exception's message property, else its ToString, else the generic text when
    // nothing is pending. Always false, so callers can return its result.
    bool fail(JSContext* cx, std::string& error) {
        error = "error reading a page object";
        JS::RootedValue exc(cx);
        if (JS_GetPendingException(cx, &exc)) {
            JS_ClearPendingException(cx);
            JS::RootedValue msg(cx);
            if (exc.isObject()) {
                JS::RootedObject eo(cx, &exc.toObject());
                if (JS_GetProperty(cx, eo, "message", &msg) && msg.isString()) {
                    JS::RootedString s(cx, msg.toString());
                    error = toUtf8(cx, s);
                    return false;
                }
            }
            JS::RootedString s(cx, JS::ToString(cx, exc));
            if (s) error = toUtf8(cx, s);
            JS_ClearPendingException(cx);
        }
        return false;
    }

    JS::PersistentRootedObject m_obj;
    friend class Engine;
};

// The timeout is capped at 1e7 seconds so the conversion cannot overflow the clock's duration;
// zero or a negative timeout puts the deadline at now, so run() times out at its first check.
Engine::Engine(JSContext* cx, Plugins& plugins, double timeoutSeconds)
    : m_cx(cx),
      m_plugins(plugins),
      m_mainThread(std::this_thread::get_id()),
      m_deadline(std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(timeoutSeconds > 0 ? std::min(timeoutSeconds, 1e7) : 0))) {
    s_engine = this;
    // Started after s_engine is set; it reads m_deadline, which is fixed from here on.
    m_watchdog = std::thread([this] { watch(); });
}

// finished may already have run: the watchdog is then joined and m_proxies empty, so the second
// call does nothing more.
Engine::~Engine() {
    finished();
    s_engine = nullptr;
}

void Engine::watch() {
    // Time for the loop to notice the deadline itself and tear the page down.
    const auto grace = std::chrono::seconds(1);
    std::unique_lock<std::mutex> lock(m_watchMutex);
    // The predicate makes a finish before the deadline plus grace return at once; otherwise the
    // process ends with _Exit, skipping destructors, since the main thread may be stuck.
    if (m_watchWake.wait_until(lock, m_deadline + grace, [this] { return m_finished; })) return;
    // Flushing stdout first keeps the page's output ahead of this message.
    std::fflush(stdout);
    std::fprintf(stderr, "timed out: the page is blocked (in plug-in code or while it is torn down) and cannot end\n");
    std::fflush(stderr);
    std::_Exit(1);
}

void Engine::finished() {
    // The weak cache is registered with the runtime and must go before the context does.
    m_proxies.reset();
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        // Set under the lock so the watchdog cannot check the predicate and then sleep past this
        // wakeup.
        m_finished = true;
    }
    m_watchWake.notify_all();
    if (m_watchdog.joinable()) m_watchdog.join();
}

// Takes ownership of task either way: once teardown has closed the queue, the task is deleted
// without running.
void Engine::post(Task* task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_closed) {
            m_tasks.push_back(task);
            m_wake.notify_all();
            return;
        }
    }
    delete task;
}

void Engine::releaseLater(PageObjectImpl* obj) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_releases.push_back(obj);
    m_wake.notify_all();
}

void Engine::releaseScriptableLater(Scriptable* s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scriptableReleases.push_back(s);
    m_wake.notify_all();
}

// Only the scriptable queue: called after JS_DestroyContext, when the context's last finalizers
// have handed scriptables back.
void Engine::releaseRemaining() {
    std::vector<Scriptable*> scriptables;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        scriptables.swap(m_scriptableReleases);
    }
    for (auto* s : scriptables) s->release();
}

// The queues are swapped out under the lock and worked on outside it, so a delete or release that
// queues again does not block on m_mutex.
void Engine::drainReleases() {
    std::vector<PageObjectImpl*> objects;
    std::vector<Scriptable*> scriptables;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        objects.swap(m_releases);
        scriptables.swap(m_scriptableReleases);
    }
    for (auto* o : objects) delete o;
    for (auto* s : scriptables) s->release();
}

// One task per call, so run() gets to run jobs and releases between tasks; the task runs outside
// the lock and may post more.
bool Engine::runOneTask() {
    Task* task = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tasks.empty()) return false;
        task = m_tasks.front();
        m_tasks.pop_front();
    }
    task->run();
    delete task;
    return true;
}

// NaN also fails the test and becomes 0; -5 becomes 0 and 3e9 becomes 2147483647. Ids start at 1
// and only grow, so a cleared id is never reused.
int Engine::addTimer(JS::HandleObject fn, double delayMs, JS::HandleObject argsArray) {
    // As browsers do: no negative delays, and none beyond 2^31-1 ms.
    if (!(delayMs > 0)) delayMs = 0;
    if (delayMs > 2147483647.0) delayMs = 2147483647.0;
    Timer t;
    TimePoint when = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double, std::milli>(delayMs));
    t.fn.reset(new JS::PersistentRootedObject(m_cx, fn));
    t.args.reset(new JS::PersistentRootedObject(m_cx, argsArray));
    int id = m_nextTimer++;
    // m_timerDue maps id to due time so clearTimer can rebuild the map key; an unknown or already
    // fired id is ignored.
    m_timers.emplace(std::make_pair(when, id), std::move(t));
    m_timerDue.emplace(id, when);
    return id;
}

void Engine::clearTimer(int id) {
    auto it = m_timerDue.find(id);
    if (it == m_timerDue.end()) return;
    m_timers.erase(std::make_pair(it->second, id));
    m_timerDue.erase(it);
}

// Fires at most one timer. Its entry is removed before the call, so the callback clearing its own
// id does nothing and a timer it sets is kept. True whenever a timer was due, even when its call
// failed.
bool Engine::fireDueTimer() {
    if (m_timers.empty() || m_timers.begin()->first.first > std::chrono::steady_clock::now()) return false;
    Timer t = std::move(m_timers.begin()->second);
    m_timerDue.erase(m_timers.begin()->first.second);
    m_timers.erase(m_timers.begin());
    JS::RootedObject args(m_cx, *t.args);
    JS::RootedValue fn(m_cx, JS::ObjectValue(**t.fn));
    uint32_t n = 0;
    JS::RootedValueVector argv(m_cx);
    if (!JS::GetArrayLength(m_cx, args, &n)) {
        reportPending();
        return true;
    }
    for (uint32_t i = 0; i < n; ++i) {
        JS::RootedValue v(m_cx);
        if (!JS_GetElement(m_cx, args, i, &v) || !argv.append(v)) {
            reportPending();
            return true;
        }
    }
    JS::RootedValue rval(m_cx);
    // Called with an undefined this, with the arguments read from the saved array at firing time.
    if (!JS::Call(m_cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(argv), &rval)) reportPending();
    return true;
}

// Rejections are reported after the jobs run, so a handler attached within those jobs removes its
// promise from m_rejections first.
void Engine::runJobs() {
    ::js::RunJobs(m_cx);
    if (JS_IsExceptionPending(m_cx)) reportPending();
    reportRejections();
}

// A Handled notice after an Unhandled one removes the earlier entry, matched by object identity.
void Engine::trackRejection(JS::HandleObject promise, bool handled) {
    if (handled) {
        m_rejections.remove_if([&](const std::unique_ptr<JS::PersistentRootedObject>& p) { return *p == promise; });
        return;
    }
    m_rejections.emplace_back(new JS::PersistentRootedObject(m_cx, promise));
}

// Object reasons print their ToString plus a stack property on a new line; the pending exception
// is cleared afterwards so a throwing getter or toString does not carry into the next report.
void Engine::reportRejections() {
    while (!m_rejections.empty()) {
        JS::RootedObject promise(m_cx, *m_rejections.front());
        m_rejections.pop_front();
        JS::RootedValue reason(m_cx, JS::GetPromiseResult(promise));
        std::string text = "(unknown)";
        if (reason.isObject()) {
            JS::RootedObject ro(m_cx, &reason.toObject());
            JS::RootedValue stack(m_cx);
            JS_GetProperty(m_cx, ro, "stack", &stack);
            JS::RootedString s(m_cx, JS::ToString(m_cx, reason));
            if (s) text = toUtf8(m_cx, s);
            if (stack.isString()) {
                JS::RootedString st(m_cx, stack.toString());
                text += "\n" + toUtf8(m_cx, st);
            }
        } else {
            JS::RootedString s(m_cx, JS::ToString(m_cx, reason));
            if (s) text = toUtf8(m_cx, s);
        }
        JS_ClearPendingException(m_cx);
        reportError("unhandled promise rejection: " + text);
    }
}

// stdout is flushed first so page output printed before the error appears before it.
void Engine::reportError(const std::string& text) {
    ++m_errors;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void Engine::reportPending() {
    // A failure without an exception (an uncatchable stop) leaves nothing to report.
    if (!JS_IsExceptionPending(m_cx)) return;
    ++m_errors;
    std::fflush(stdout);
    // The pending exception is taken from the context together with its stack, which the report
    // builder formats.
    JS::ExceptionStack stack(m_cx);
    if (!JS::StealPendingExceptionStack(m_cx, &stack)) {
        std::fprintf(stderr, "uncaught exception\n");
        return;
    }
    JS::ErrorReportBuilder report(m_cx);
    if (report.init(m_cx, stack, JS::ErrorReportBuilder::WithSideEffects))
        JS::PrintError(stderr, report, false);
    else
        std::fprintf(stderr, "uncaught exception\n");
    JS_ClearPendingException(m_cx);
    std::fflush(stderr);
}

void Engine::requestQuit(int code) {
    m_quit = true;
    m_quitCode = code;
}

// quit(3) gives 3; quit(0) after two errors gives 1; no quit and no errors gives 0.
int Engine::exitCode() const {
    if (m_quitCode != 0) return m_quitCode;
    return m_errors ? 1 : 0;
}

// Jobs and releases run before the quit and deadline checks, and after each single task or timer
// the loop starts over, so promise jobs run between them.
void Engine::run() {
    const auto deadline = m_deadline;
    for (;;) {
        runJobs();
        drainReleases();
        if (m_quit) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            reportError("timed out: the page still runs or waits for timers or plug-in callbacks");
            break;
        }
        if (runOneTask() || fireDueTimer()) continue;
        std::unique_lock<std::mutex> lock(m_mutex);
        // Checked again under the lock: a post between runOneTask and here would otherwise be
        // missed by the wait below.
        if (!m_tasks.empty() || !m_releases.empty() || !m_scriptableReleases.empty()) continue;
        // With no timers and no held page objects, nothing of the page's own can wake the loop, so
        // it ends.
        if (m_timers.empty() && m_heldObjects == 0) {
            // A promise nobody will settle, or a job that died, ends the page early.
            if (m_quitExpected) reportError("the page ended without quit(): nothing it waits for can still happen");
            break;
        }
        auto until = deadline;
        // Sleeps until the earliest timer or the deadline; post and the release calls cut the wait
        // short through m_wake.
        if (!m_timers.empty() && m_timers.begin()->first.first < until) until = m_timers.begin()->first.first;
        m_wake.wait_until(lock, until);
    }
}

// Keeps one proxy per identity, creating the weak cache on first use.
JSObject* Engine::proxyFor(const Ref<Scriptable>& s) {
    if (!m_proxies) {
        m_proxies.reset(new JS::WeakCache<ProxyMap>(JS_GetRuntime(m_cx)));
    }
    const void* id = s->identity();
    if (auto found = m_proxies->lookup(id)) {
        JSObject* proxy = found->value().proxy;
        // The same address may come back for a new object once the old one is gone.
        Scriptable* held = scriptableOf(proxy);
        // An entry is reused when it wraps this very Scriptable or one that has not expired; only
        // an expired one at the same identity is replaced.
        if (held == s.get() || !held->expired()) return proxy;
        m_proxies->remove(found);
    }
    JS::RootedObject proxy(m_cx, newScriptableProxy(m_cx, s.get()));
    if (!proxy) return nullptr;
    // The entry records the instance so forgetInstance can drop it; if the put fails, an
    // out-of-memory error is raised and no proxy is returned.
    if (!m_proxies->put(id, Proxy{s->instance(), JS::Heap<JSObject*>(proxy)})) {
        JS_ReportOutOfMemory(m_cx);
        return nullptr;
    }
    return proxy;
}

// A negative instance drops every entry. Keys are gathered first and removed after, so the range
// is not changed while it is walked.
void Engine::forgetInstance(int instance) {
    if (!m_proxies) return;
    std::vector<const void*> gone;
    for (auto r = m_proxies->all(); !r.empty(); r.popFront())
        if (instance < 0 || r.front().value().instance == instance) gone.push_back(r.front().key());
    for (const void* id : gone) m_proxies->remove(id);
}

// Plug-ins shut down first, then the queue closes so later posts are deleted; the timers, proxies
// and rejections let go of their roots, and a collection finalizes unreferenced objects before the
// last drain.
void Engine::teardown() {
    m_plugins.shutdownAll();
    std::deque<Task*> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        tasks.swap(m_tasks);
    }
    for (auto* t : tasks) delete t;
    m_timers.clear();
    m_timerDue.clear();
    m_proxies.reset();
    m_rejections.clear();
    JS_GC(m_cx);
    drainReleases();
}

// Returns false so a native can return its result directly.
bool throwError(JSContext* cx, const std::string& message) {
    JS_ReportErrorUTF8(cx, "%s", message.c_str());
    return false;
}

namespace {
// Zero turns the test hook off; runPages sets it from failTextsAbove.
size_t g_noRoomAbove = 0;

// The test hook's room for a page string: its characters take a byte each, or two when
// UTF-8 holds one outside ASCII (a bound: each takes at least a byte of the UTF-8).
size_t roomFor(const std::string& bytes, bool utf8) {
    if (utf8)
        for (unsigned char c : bytes)
            if (c & 0x80) return 2 * bytes.size();
    return bytes.size();
}

// A page string of the bytes, read as UTF-8 or one character per byte; null with the
// engine's error pending when it cannot be made.
JSString* newPageString(JSContext* cx, const std::string& bytes, bool utf8) {
    // Reported as out of memory, so fromValue does not retry the bytes as single characters.
    if (g_noRoomAbove && roomFor(bytes, utf8) > g_noRoomAbove) {
        JS_ReportOutOfMemory(cx);
        return nullptr;
    }
    if (!utf8) return JS_NewStringCopyN(cx, bytes.data(), bytes.size());
    return newStringOfUtf8(cx, bytes);
}
} // namespace

// A BigInt becomes a Number and may round, as 2^53+1 does to 2^53. A proxy of a plug-in object
// goes back as its own Scriptable; any other object is wrapped as a held page object.
bool toValue(JSContext* cx, JS::HandleValue v, Value& out) {
    if (v.isUndefined()) {
        out.kind = Value::Undefined;
    } else if (v.isNull()) {
        out.kind = Value::Null;
    } else if (v.isBoolean()) {
        out.kind = Value::Bool;
        out.b = v.toBoolean();
    } else if (v.isNumber()) {
        out.kind = Value::Number;
        out.number = v.toNumber();
    } else if (v.isString()) {
        out.kind = Value::String;
        JS::RootedString s(cx, v.toString());
        if (!encodeUtf8(cx, s, out.str)) return false;
    } else if (v.isBigInt()) {
        out.kind = Value::Number;
        out.number = JS::BigIntToNumber(v.toBigInt());
    } else if (v.isObject()) {
        JSObject* obj = &v.toObject();
        if (Scriptable* s = scriptableOf(obj)) {
            out.kind = Value::Api;
            out.api = Ref<Scriptable>(s);
        } else {
            out.kind = Value::Object;
            out.object = Ref<PageObject>(new PageObjectImpl(cx, obj));
        }
    } else {
        return throwError(cx, "this value cannot be passed to a plug-in");
    }
    return true;
}

bool fromValue(JSContext* cx, const Value& v, JS::MutableHandleValue out) {
    switch (v.kind) {
    case Value::Undefined: out.setUndefined(); return true;
    case Value::Null: out.setNull(); return true;
    case Value::Bool: out.setBoolean(v.b); return true;
    case Value::Number: out.setNumber(v.number); return true;
    case Value::String: {
        JSString* s = newPageString(cx, v.str, true);
        // Bytes that are not UTF-8 reach the page one character per byte; bytes that are
        // but found no room never do, or a character outside Latin-1 would reach it garbled.
        if (!s && !JS_IsThrowingOutOfMemory(cx)) {
            JS_ClearPendingException(cx);
            s = newPageString(cx, v.str, false);
        }
        if (!s) return false;
        out.setString(s);
        return true;
    }
    case Value::Object: {
        // The cast relies on every page object in a Value being made by toValue as a
        // PageObjectImpl.
        auto* p = static_cast<PageObjectImpl*>(v.object.get());
        if (!p) {
            out.setNull();
            return true;
        }
        out.setObject(*p->object());
        return true;
    }
    case Value::Api: {
        if (!v.api) {
            out.setNull();
            return true;
        }
        JSObject* proxy = Engine::get().proxyFor(v.api);
        if (!proxy) return false;
        out.setObject(*proxy);
        return true;
    }
    case Value::List: {
        // Lists and maps are converted recursively, so nested values come out as fresh page arrays
        // and objects.
        JS::RootedObject arr(cx, JS::NewArrayObject(cx, v.list.size()));
        if (!arr) return false;
        for (size_t i = 0; i < v.list.size(); ++i) {
            JS::RootedValue e(cx);
            if (!fromValue(cx, v.list[i], &e) || !JS_SetElement(cx, arr, static_cast<uint32_t>(i), e)) return false;
        }
        out.setObject(*arr);
        return true;
    }
    case Value::Map: {
        JS::RootedObject obj(cx, JS_NewPlainObject(cx));
        if (!obj) return false;
        for (const auto& kv : v.map) {
            JS::RootedValue e(cx);
            JS::UTF8Chars key(kv.first.data(), kv.first.size());
            JS::RootedString ks(cx, JS_NewStringCopyUTF8N(cx, key));
            JS::RootedId id(cx);
            if (!ks || !JS_StringToId(cx, ks, &id) || !fromValue(cx, kv.second, &e) ||
                !JS_DefinePropertyById(cx, obj, id, e, JSPROP_ENUMERATE))
                return false;
        }
        out.setObject(*obj);
        return true;
    }
    }
    // Reached only for a kind the switch does not list: the page gets undefined.
    out.setUndefined();
    return true;
}

bool runScript(JSContext* cx, const std::string& path) {
    JS::CompileOptions opts(cx);
    opts.setFileAndLine(path.c_str(), 1);
    JS::RootedValue rval(cx);
    // A compile or run error stays pending for the caller's reportPending; a failure with nothing
    // pending gets its own message here.
    if (!JS::EvaluateUtf8Path(cx, opts, path.c_str(), &rval)) {
        if (!JS_IsExceptionPending(cx)) Engine::get().reportError("cannot run " + path);
        return false;
    }
    return true;
}

namespace {

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Runs inside the engine and must not throw into it: a failed allocation is printed, and that
// rejection is never reported.
void onRejection(JSContext* cx, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state, void*) {
    try {
        Engine::get().trackRejection(promise, state == JS::PromiseRejectionHandlingState::Handled);
    } catch (const std::bad_alloc&) {
        std::fputs("out of memory: a rejected promise cannot be tracked\n", stderr);
    }
}

} // namespace

// Returns 2 when the engine cannot start or the global cannot be made.
int runPages(const Options& options, Plugins& plugins) {
    failTextsAbove(options.failTextsAbove);
    g_noRoomAbove = options.failTextsAbove;
    if (!JS_Init()) {
        std::fprintf(stderr, "cannot start the JavaScript engine\n");
        return 2;
    }
    // No cap on the script heap but the machine's memory, as desktop browsers set it (the
    // engine's default of 32 MiB would fail pages a browser runs).
    JSContext* cx = JS_NewContext(std::numeric_limits<uint32_t>::max());
    if (!cx || !::js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) {
        std::fprintf(stderr, "cannot start the JavaScript engine\n");
        return 2;
    }
    int code = 2;
    {
        // Outlives the context: proxies finalized with it hand their objects back here.
        Engine engine(cx, plugins, options.timeoutSeconds);
        JS::SetPromiseRejectionTrackerCallback(cx, onRejection);
        {
            JS::RealmOptions realmOptions;
            JS::RootedObject global(
                cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, realmOptions));
            if (global) {
                JSAutoRealm realm(cx, global);
                plugins.attach(&engine);
                if (!JS::InitRealmStandardClasses(cx) || !defineGlobals(cx, global)) {
                    engine.reportPending();
                } else {
                    bool ok = true;
                    // Each script's directory is set before it runs, so "pages/a.js" makes load()
                    // resolve against "pages" and a bare name against ".". The first failing
                    // script stops the rest and the loop.
                    for (const auto& script : options.scripts) {
                        auto slash = script.rfind('/');
                        setScriptDir(slash == std::string::npos ? "." : script.substr(0, slash));
                        if (!runScript(cx, script)) {
                            engine.reportPending();
                            ok = false;
                            break;
                        }
                        engine.runJobs();
                    }
                    if (ok) engine.run();
                    code = engine.exitCode();
                    // A failing script exits with 1 even when no error was counted.
                    if (!ok && code == 0) code = 1;
                }
                engine.teardown();
            }
            // Runs before JS_DestroyContext: the weak cache goes first and the watchdog stands
            // down.
            engine.finished();
        }
        JS_DestroyContext(cx);
        engine.releaseRemaining();
    }
    JS_ShutDown();
    return code;
}

} // namespace js

// Forwards to the engine's own runPages.
int runPages(const Options& options, Plugins& plugins) { return js::runPages(options, plugins); }

} // namespace kbrowser
