// The browser's plug-in side: loaded plug-in libraries, their instances with a browser host
// each, and the framework objects behind the page's values.
#include "host/plugins.h"

#include <cmath>
#include <iostream>
#include <mutex>
#include <new>
#include <set>

#include <boost/make_shared.hpp>

#include "FB/BrowserHost.h"
#include "FB/JSAPI.h"
#include "FB/JSObject.h"
#include "FB/PluginCore.h"

namespace kbrowser {

namespace {
PluginsImpl* g_plugins = nullptr;
FB::variant toVariant(const Value& v, const boost::shared_ptr<HostImpl>& host);
FB::variant toVariant(Value&& v, const boost::shared_ptr<HostImpl>& host);
Value fromVariant(const FB::variant& v, int instance, const boost::shared_ptr<HostImpl>& host);
Value fromVariant(FB::variant&& v, int instance, const boost::shared_ptr<HostImpl>& host);

class FunctionTask : public Task {
public:
    explicit FunctionTask(const boost::function<void()>& f) : m_f(f) {}
    void run() override {
        guardedCall(
            [this] {
                m_f();
                return true;
            },
            [](const char* text) { std::cerr << "uncaught exception on the main thread: " << text << std::endl; });
    }

private:
    boost::function<void()> m_f;
};

} // namespace

// One instance's browser host.
class HostImpl : public FB::BrowserHost {
public:
    HostImpl(MainLoop* loop, int instance) : m_loop(loop), m_instance(instance) {}
    int instance() const { return m_instance; }

protected:
    void postToMainThread(const boost::function<void()>& task) override { m_loop->post(new FunctionTask(task)); }

private:
    MainLoop* m_loop;
    int m_instance;
};

namespace {

// A page object held by the plug-in.
class HostJSObject : public FB::JSObject {
public:
    HostJSObject(const Ref<PageObject>& page, const boost::shared_ptr<HostImpl>& host)
        : FB::JSObject(host), m_page(page), m_host(host) {}
    const Ref<PageObject>& page() const { return m_page; }

protected:
    void readObjectValues(FB::VariantMap& out) override {
        PluginsImpl::ReadingPage reading(g_plugins);
        std::vector<std::pair<std::string, Value>> props;
        std::string error;
        if (!m_page->properties(props, error)) throw FB::script_error(error);
        // The texts read move on, as a call's own arguments do: a page's large option
        // (the signed data of a verify) is not copied again.
        for (auto& p : props) out[p.first] = toVariant(std::move(p.second), m_host.lock());
    }
    bool readArrayValues(FB::VariantList& out) override {
        PluginsImpl::ReadingPage reading(g_plugins);
        std::vector<Value> elements;
        std::string error;
        if (!m_page->elements(elements, error)) {
            if (!error.empty()) throw FB::script_error(error);
            return false;
        }
        for (auto& e : elements) out.push_back(toVariant(std::move(e), m_host.lock()));
        return true;
    }
    // The arguments' texts move on to the page rather than being copied.
    void invokeNow(const std::string& name, FB::VariantList args) override {
        auto host = m_host.lock();
        std::vector<Value> values;
        values.reserve(args.size());
        for (auto& a : args) values.push_back(fromVariant(std::move(a), host ? host->instance() : 0, host));
        if (!m_page->call(name, values)) throw std::bad_alloc();
    }

private:
    Ref<PageObject> m_page;
    boost::weak_ptr<HostImpl> m_host;
};

} // namespace

// A scriptable object handed to the page. It holds the object weakly; a strong one
// handed out is kept by the host until the page lets it go or the instance ends.
class ScriptableImpl : public Scriptable {
public:
    ScriptableImpl(PluginsImpl* owner, const FB::JSAPIPtr& api, bool retain, int instance,
                   const boost::shared_ptr<HostImpl>& host)
        : m_owner(owner), m_api(api), m_id(api.get()), m_instance(instance), m_host(host), m_retained(retain) {
        if (retain && host) host->retainJSAPIPtr(api);
        m_owner->track(this);
    }

    const void* identity() const override { return m_id; }
    int instance() const override { return m_instance; }
    bool expired() const override { return m_api.expired(); }
    FB::JSAPIPtr api() const { return m_api.lock(); }

    void invalidate() {
        m_invalidated = true;
        if (auto api = m_api.lock()) api->invalidate();
    }

    bool hasMethod(const std::string& name, bool& out, std::string& error) override {
        FB::JSAPIPtr api;
        if (!access(api, error)) return false;
        out = api->HasMethod(name);
        return true;
    }
    bool hasProperty(const std::string& name, bool& out, std::string& error) override {
        FB::JSAPIPtr api;
        if (!access(api, error)) return false;
        out = api->HasProperty(name);
        return true;
    }
    bool getProperty(const std::string& name, Value& out, std::string& error) override {
        return guarded(error, [&](const FB::JSAPIPtr& api) {
            out = fromVariant(api->GetProperty(name), m_instance, m_host.lock());
        });
    }
    bool setProperty(const std::string& name, const Value& value, std::string& error) override {
        return guarded(error,
                       [&](const FB::JSAPIPtr& api) { api->SetProperty(name, toVariant(value, m_host.lock())); });
    }
    bool removeProperty(const std::string& name, std::string& error) override {
        return guarded(error, [&](const FB::JSAPIPtr& api) { api->RemoveProperty(name); });
    }
    bool invoke(const std::string& name, std::vector<Value>&& args, Value& out, std::string& error) override {
        return guarded(error, [&](const FB::JSAPIPtr& api) {
            auto host = m_host.lock();
            FB::VariantList in;
            in.reserve(args.size());
            for (auto& a : args) in.push_back(toVariant(std::move(a), host));
            FB::variant result = api->Invoke(name, std::move(in));
            in.clear();
            out = fromVariant(std::move(result), m_instance, host);
        });
    }
    bool refusesTexts(const std::string& name, std::vector<Value>&& args, std::size_t textBytes, bool& refused,
                      Value& out, std::string& error) override {
        return guarded(error, [&](const FB::JSAPIPtr& api) {
            auto host = m_host.lock();
            FB::VariantList in;
            in.reserve(args.size());
            for (auto& a : args) in.push_back(toVariant(std::move(a), host));
            FB::variant result;
            refused = api->RefuseTexts(name, in, textBytes, result);
            if (refused) out = fromVariant(std::move(result), m_instance, host);
        });
    }
    bool memberNames(std::vector<std::string>& out, std::string& error) override {
        return guarded(error, [&](const FB::JSAPIPtr& api) { api->getMemberNames(out); });
    }

protected:
    void destroy() override {
        m_owner->untrack(this);
        if (m_retained)
            if (auto host = m_host.lock())
                if (auto api = m_api.lock()) host->releaseJSAPIPtr(api);
        delete this;
    }

private:
    bool access(FB::JSAPIPtr& api, std::string& error) {
        if (m_invalidated) {
            error = "This object is no longer valid";
            return false;
        }
        api = m_api.lock();
        if (!api) {
            error = "The plug-in object no longer exists";
            return false;
        }
        if (!api->isValid()) {
            error = "This object is no longer valid";
            return false;
        }
        return true;
    }

    template <class F>
    bool guarded(std::string& error, F f) {
        PluginsImpl::InPluginCode inPlugin(m_owner); // outlives api: the object goes first
        FB::JSAPIPtr api;
        if (!access(api, error)) return false;
        return guardedCall(
            [&] {
                f(api);
                return true;
            },
            [&](const char* text) { error = text; });
    }

    PluginsImpl* m_owner;
    FB::JSAPIWeakPtr m_api;
    const void* m_id;
    int m_instance;
    boost::weak_ptr<HostImpl> m_host;
    bool m_retained;
    bool m_invalidated = false;
};

namespace {

FB::variant toVariant(const Value& v, const boost::shared_ptr<HostImpl>& host) {
    switch (v.kind) {
    case Value::Undefined: return FB::variant();
    case Value::Null: return FB::variant(FB::FBNull());
    case Value::Bool: return FB::variant(v.b);
    case Value::Number: {
        double d = v.number;
        // Whole numbers that a double holds exactly arrive as integers.
        if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) return FB::variant(static_cast<std::int64_t>(d));
        return FB::variant(d);
    }
    case Value::String: return FB::variant(v.str);
    case Value::Object: return FB::variant(FB::JSObjectPtr(boost::make_shared<HostJSObject>(v.object, host)));
    case Value::Api: {
        auto* s = static_cast<ScriptableImpl*>(v.api.get());
        return FB::variant(s ? s->api() : FB::JSAPIPtr());
    }
    case Value::List: {
        FB::VariantList l;
        for (const auto& e : v.list) l.push_back(toVariant(e, host));
        return FB::variant(std::move(l));
    }
    case Value::Map: {
        FB::VariantMap m;
        for (const auto& e : v.map) m[e.first] = toVariant(e.second, host);
        return FB::variant(std::move(m));
    }
    }
    return FB::variant();
}

// A page's text moves on rather than being copied.
FB::variant toVariant(Value&& v, const boost::shared_ptr<HostImpl>& host) {
    if (v.kind == Value::String) return FB::variant(std::move(v.str));
    return toVariant(static_cast<const Value&>(v), host);
}

Value fromVariant(const FB::variant& v, int instance, const boost::shared_ptr<HostImpl>& host);

Value scriptableValue(const FB::JSAPIPtr& api, bool retain, int instance, const boost::shared_ptr<HostImpl>& host) {
    if (!api) return Value::null();
    Value out;
    out.kind = Value::Api;
    out.api = Ref<Scriptable>(new ScriptableImpl(g_plugins, api, retain, instance, host));
    return out;
}

// A method's text result moves on to the page rather than being copied.
Value fromVariant(FB::variant&& v, int instance, const boost::shared_ptr<HostImpl>& host) {
    if (v.get_type() != FB::variant::Type::String)
        return fromVariant(static_cast<const FB::variant&>(v), instance, host);
    Value out;
    out.kind = Value::String;
    v.takeString(out.str);
    return out;
}

Value fromVariant(const FB::variant& v, int instance, const boost::shared_ptr<HostImpl>& host) {
    Value out;
    switch (v.get_type()) {
    case FB::variant::Type::Empty: return out;
    case FB::variant::Type::Null: return Value::null();
    case FB::variant::Type::Bool:
        out.kind = Value::Bool;
        out.b = v.getBool();
        return out;
    case FB::variant::Type::Int:
    case FB::variant::Type::UInt:
    case FB::variant::Type::Double:
        out.kind = Value::Number;
        out.number = v.toDouble();
        return out;
    case FB::variant::Type::String:
    case FB::variant::Type::WString:
        out.kind = Value::String;
        out.str = v.toString();
        return out;
    case FB::variant::Type::List:
        out.kind = Value::List;
        for (const auto& e : v.getList()) out.list.push_back(fromVariant(e, instance, host));
        return out;
    case FB::variant::Type::Map:
        out.kind = Value::Map;
        for (const auto& e : v.getMap()) out.map.emplace_back(e.first, fromVariant(e.second, instance, host));
        return out;
    case FB::variant::Type::Object: {
        const FB::JSObjectPtr& o = v.getObject();
        if (!o) return Value::null();
        auto* h = dynamic_cast<HostJSObject*>(o.get());
        if (!h) return out;
        out.kind = Value::Object;
        out.object = h->page();
        return out;
    }
    case FB::variant::Type::Api: return scriptableValue(v.getApi(), true, instance, host);
    case FB::variant::Type::WeakApi: return scriptableValue(v.getWeakApi().lock(), false, instance, host);
    }
    return out;
}

} // namespace

PluginsImpl::PluginsImpl() { g_plugins = this; }
PluginsImpl::~PluginsImpl() { g_plugins = nullptr; }

void PluginsImpl::load(const std::string& path) {
    auto module = FB::PluginModule::load(path);
    // As a browser reads a plug-in's name when it registers it; this starts the module.
    module->pluginName();
    m_modules.push_back(module);
}

void PluginsImpl::track(ScriptableImpl* s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scriptables.insert(s);
}

void PluginsImpl::untrack(ScriptableImpl* s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scriptables.erase(s);
}

int PluginsImpl::embed(const std::string& mimetype, const std::vector<std::pair<std::string, Value>>& params,
                       int& npError, std::string& error) {
    npError = 0;
    // Embedding again keeps a module whose shutdown still waits for a running call.
    m_shutdownPending = false;
    for (const auto& module : m_modules) {
        if (!module->handles(mimetype)) continue;
        int id = m_nextInstance++;
        auto host = boost::make_shared<HostImpl>(m_loop, id);
        FB::VariantMap paramMap;
        for (const auto& p : params) paramMap[p.first] = toVariant(p.second, host);
        FB::PluginCorePtr plugin = module->createInstance(mimetype, host, paramMap, npError);
        if (!plugin) return 0;
        m_instances[id] = Instance{plugin, host, FB::JSAPIPtr(), false};
        return id;
    }
    error = "no plug-in handles " + mimetype;
    return 0;
}

Ref<Scriptable> PluginsImpl::rootObject(int instance, std::string& error) {
    auto it = m_instances.find(instance);
    // An instance already torn down has no object: not an error.
    if (it == m_instances.end()) return Ref<Scriptable>();
    try {
        FB::JSAPIPtr root = it->second.plugin ? it->second.plugin->getRootJSAPI() : it->second.keptRoot;
        if (!root) {
            error = "the plug-in has no scriptable object";
            return Ref<Scriptable>();
        }
        // The plug-in keeps its root object: the page holds it weakly.
        return Ref<Scriptable>(new ScriptableImpl(this, root, false, instance, it->second.host));
    } catch (const std::exception& e) {
        error = e.what();
    }
    return Ref<Scriptable>();
}

void PluginsImpl::remove(int instance) {
    auto it = m_instances.find(instance);
    if (it == m_instances.end()) return;
    Instance inst = it->second;
    m_instances.erase(it);
    FB::PluginModule::destroyInstance(inst.plugin, inst.host, [this, instance] {
        std::vector<ScriptableImpl*> mine;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto* s : m_scriptables)
                if (s->instance() == instance) mine.push_back(s);
        }
        for (auto* s : mine) s->invalidate();
    });
    inst.host->freeRetainedObjects();
    inst.keptRoot.reset();
}

void PluginsImpl::releasePlugin(int instance) {
    auto it = m_instances.find(instance);
    if (it == m_instances.end() || !it->second.plugin || it->second.releasing) return;
    // Under a plug-in call or a read a worker waits for, the plug-in's queue cannot drain
    // before this returns: the release waits until the call is over.
    if (m_pluginDepth > 0 || m_pageReads > 0) {
        m_loop->post(new FunctionTask([this, instance] { releasePlugin(instance); }));
        return;
    }
    it->second.releasing = true;
    FB::PluginCorePtr plugin = it->second.plugin;
    boost::shared_ptr<HostImpl> host = it->second.host;
    FB::JSAPIPtr root;
    try {
        root = plugin->getRootJSAPI();
    } catch (const std::exception&) {
    }
    // The plug-in waits for its queue; a queued call may still need the main thread.
    host->runServingCalls([plugin] { plugin->shutdown(); });
    // A page getter run meanwhile may have removed the instance.
    it = m_instances.find(instance);
    if (it == m_instances.end()) return;
    it->second.keptRoot = root;
    it->second.plugin.reset();
}

void PluginsImpl::shutdownModules() {
    while (!m_instances.empty()) remove(m_instances.begin()->first);
    // Not under a plug-in call that is still running (a page getter inside it shut the
    // plug-ins down): that call still uses what the module holds. It goes once the call is over.
    if (m_pluginDepth > 0) {
        m_shutdownPending = true;
        return;
    }
    for (const auto& module : m_modules) module->shutdown();
}

PluginsImpl::InPluginCode::InPluginCode(PluginsImpl* owner) : m_owner(owner) { ++m_owner->m_pluginDepth; }

PluginsImpl::InPluginCode::~InPluginCode() {
    if (--m_owner->m_pluginDepth > 0 || !m_owner->m_shutdownPending) return;
    m_owner->m_shutdownPending = false;
    m_owner->shutdownModules();
}

PluginsImpl::ReadingPage::ReadingPage(PluginsImpl* owner) : m_owner(owner) {
    if (m_owner) ++m_owner->m_pageReads;
}

PluginsImpl::ReadingPage::~ReadingPage() {
    if (m_owner) --m_owner->m_pageReads;
}

void PluginsImpl::shutdownAll() { shutdownModules(); }

} // namespace kbrowser
