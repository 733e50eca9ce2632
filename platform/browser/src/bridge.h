#pragma once

// The plain interface between the JavaScript engine side of the browser (built without
// RTTI, as the engine is) and its plug-in side (built on the framework layer). Only
// standard types cross it; reference-counted objects are released with release().

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kbrowser {

// What the browser says of memory running out in its own code, on either side.
inline constexpr char kOutOfMemory[] = "out of memory";

namespace detail {
// Inside a handler, while the failure (and its text) still exists.
template <class Fail>
void reportFailure(Fail& fail, const char* text) noexcept {
    try {
        fail(text);
    } catch (...) {
        fail(kOutOfMemory); // no room for the text itself: words that need none
    }
}
} // namespace detail

// The one guard around the browser's own code that a page or a plug-in runs: no C++
// exception leaves it. A failure becomes fail(text), memory running out kOutOfMemory.
template <class Body, class Fail>
bool guardedCall(Body&& body, Fail&& fail) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        detail::reportFailure(fail, kOutOfMemory);
    } catch (const std::exception& e) {
        detail::reportFailure(fail, e.what());
    } catch (...) {
        detail::reportFailure(fail, "unknown exception");
    }
    return false;
}

class RefCounted {
public:
    virtual ~RefCounted();
    void addRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }

protected:
    // Called once the last reference is gone (on any thread).
    virtual void destroy() { delete this; }

private:
    std::atomic<int> m_refs{0};
};

template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T* p) : m_p(p) {
        if (m_p) m_p->addRef();
    }
    Ref(const Ref& o) : Ref(o.m_p) {}
    Ref(Ref&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~Ref() {
        if (m_p) m_p->release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

class PageObject;
class Scriptable;

// A page value in neutral form.
struct Value {
    enum Kind { Undefined, Null, Bool, Number, String, Object, Api, List, Map };
    Kind kind = Undefined;
    bool b = false;
    double number = 0;
    std::string str;
    Ref<PageObject> object;
    Ref<Scriptable> api;
    std::vector<Value> list;
    std::vector<std::pair<std::string, Value>> map;

    static Value undefined() { return Value(); }
    static Value null() {
        Value v;
        v.kind = Null;
        return v;
    }
};

// A page object held for the plug-in side. Implemented by the engine side; reading and
// calling happen on the main thread only, release() on any thread.
class PageObject : public RefCounted {
public:
    ~PageObject() override;
    // Own enumerable properties, shallow. False and a message when a getter throws.
    virtual bool properties(std::vector<std::pair<std::string, Value>>& out, std::string& error) = 0;
    // False with an empty message when the object is not an array.
    virtual bool elements(std::vector<Value>& out, std::string& error) = 0;
    // Calls the function itself (empty name, undefined as this) or its member (the object
    // as this). Errors the page function throws are reported by the engine side as
    // uncaught. False, without calling it, when there is no room to make its arguments.
    virtual bool call(const std::string& name, const std::vector<Value>& args) = 0;
};

// A scriptable object of a plug-in instance, for the engine side's proxy. Implemented by
// the plug-in side. Every operation returns false with the error's text when it fails.
class Scriptable : public RefCounted {
public:
    ~Scriptable() override;
    // The same object gives the same identity, for the page's object identity.
    virtual const void* identity() const = 0;
    virtual int instance() const = 0;
    // The object is gone (only a weak reference was handed out).
    virtual bool expired() const = 0;
    virtual bool hasMethod(const std::string& name, bool& out, std::string& error) = 0;
    virtual bool hasProperty(const std::string& name, bool& out, std::string& error) = 0;
    virtual bool getProperty(const std::string& name, Value& out, std::string& error) = 0;
    virtual bool setProperty(const std::string& name, const Value& value, std::string& error) = 0;
    virtual bool removeProperty(const std::string& name, std::string& error) = 0;
    // Takes the arguments over: their texts may move into the method.
    virtual bool invoke(const std::string& name, std::vector<Value>&& args, Value& out, std::string& error) = 0;
    virtual bool memberNames(std::vector<std::string>& out, std::string& error) = 0;
    // Before a call's texts are copied: args with every text left empty, textBytes at least
    // what the texts take. refused, with the call's result, when the plug-in refuses the
    // call for their size alone.
    virtual bool refusesTexts(const std::string& name, std::vector<Value>&& args, std::size_t textBytes, bool& refused,
                              Value& out, std::string& error) = 0;
};

// A unit of work for the main thread.
class Task {
public:
    virtual ~Task();
    virtual void run() = 0;
};

// The engine side's event loop, as the plug-in side sees it.
class MainLoop {
public:
    virtual ~MainLoop();
    // Thread-safe; tasks run on the main thread in posting order. Takes ownership.
    virtual void post(Task* task) = 0;
};

// The plug-in side, as the page sees it through the engine side. Main thread only.
class Plugins {
public:
    virtual ~Plugins();
    // The engine side's loop, given before any page script runs.
    virtual void attach(MainLoop* loop) = 0;
    // Makes an instance for the MIME type; 0 and npError (or a message) when refused.
    virtual int embed(const std::string& mimetype, const std::vector<std::pair<std::string, Value>>& params,
                      int& npError, std::string& error) = 0;
    // The instance's scriptable object, made on first request; none (and no error) once
    // the instance is gone.
    virtual Ref<Scriptable> rootObject(int instance, std::string& error) = 0;
    // Tears the instance down in the framework's order.
    virtual void remove(int instance) = 0;
    // Test hook: the plug-in object goes (after its queue drained) while its scriptable
    // object stays valid and the host keeps running, until remove().
    virtual void releasePlugin(int instance) = 0;
    // The browser shuts the plug-in modules down (instances go first); embedding again starts them.
    virtual void shutdownModules() = 0;
    // Tears down everything still alive; called before the engine goes.
    virtual void shutdownAll() = 0;
};

// The engine side's entry: runs the page scripts; returns the process's exit status.
struct Options {
    std::vector<std::string> scripts;
    double timeoutSeconds = 120;
    // Test hook: a text of more bytes than this finds no room on its way to a plug-in, and
    // a page string that takes more on its way to the page, as when memory runs out (0: no
    // such limit).
    size_t failTextsAbove = 0;
};
int runPages(const Options& options, Plugins& plugins);

} // namespace kbrowser
