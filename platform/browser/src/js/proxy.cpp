// The page's view of a scriptable object: a proxy whose members are resolved by name
// on each access, so attributes added or replaced later show at once.
#include <js/CallAndConstruct.h>
#include <js/MapAndSet.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/Proxy.h>
#include <js/String.h>
#include <jsfriendapi.h>

#include "js/engine.h"

namespace {
// Outside our namespace: the macro names SpiderMonkey's js:: unqualified.
const JSClass kScriptableClass = PROXY_CLASS_DEF("Object", JSCLASS_HAS_RESERVED_SLOTS(1));
} // namespace

namespace kbrowser {
namespace js {

namespace {

// Its address is the family tag given to BaseProxyHandler; the address matters, not the value.
const char kFamily = 0;

// The reserved slots of each method function: the proxy the method was read from, and the member
// name as a page string.
enum { kMethodTarget = 0, kMethodName = 1 };

// The proxy's slot: a Map of the method functions made so far, by member name.
enum { kMethodsSlot = 0 };

// The private value is the Scriptable that newScriptableProxy stored after adding a reference to
// it.
Scriptable* target(JSObject* proxy) { return static_cast<Scriptable*>(::js::GetProxyPrivate(proxy).toPrivate()); }

// A member name; symbols have none.
bool memberName(JSContext* cx, JS::HandleId id, std::string& name) {
    // Integer ids, as in s[0], are named by their decimal text, so s[0] and s['0'] reach the same
    // member.
    if (id.isString()) {
        JS::RootedString s(cx, id.toString());
        name = toUtf8(cx, s);
        return true;
    }
    if (id.isInt()) {
        name = std::to_string(id.toInt());
        return true;
    }
    return false;
}

// Whether the plug-in refuses a call for the size of its texts alone (a queued call past
// its bound), asked before they are copied: their length is known from the strings. Calls
// with less text than a piece of the copy are not worth the question.
bool refusesTexts(JSContext* cx, const JS::CallArgs& args, Scriptable* s, const std::string& name, bool& refused,
                  Value& result) {
    // 64 KiB of characters in all the string arguments. Below it, the call goes straight to full
    // conversion. Two strings of 40 000 characters (80 000 ≥ 65 536) are asked about first.
    constexpr size_t kAskFrom = size_t(64) << 10;
    size_t chars = 0;
    for (unsigned i = 0; i < args.length(); ++i)
        if (args[i].isString()) chars += JS::GetStringLength(args[i].toString());
    if (chars < kAskFrom) return true;
    std::vector<Value> shallow(args.length());
    // Strings are marked by kind alone and their characters are not copied; every other argument
    // is converted in full.
    for (unsigned i = 0; i < args.length(); ++i) {
        if (args[i].isString())
            shallow[i].kind = Value::String; // no character takes less than a byte of UTF-8
        else if (!toValue(cx, args[i], shallow[i]))
            return false;
    }
    std::string error;
    // chars is a lower bound on the texts' UTF-8 size. An error from the question itself is thrown
    // to the page, and otherwise refused tells callMethod what to do.
    if (!s->refusesTexts(name, std::move(shallow), chars, refused, result, error)) return throwError(cx, error);
    return true;
}

// Calls the member named in the function's reserved slot on its scriptable object.
bool callMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JSObject* callee = &args.callee();
    // The proxy and the name come from the slots set by newMethod; args.thisv() is never read, so
    // a method called with another this still calls the object it was read from.
    JS::RootedObject proxy(cx, &::js::GetFunctionNativeReserved(callee, kMethodTarget).toObject());
    JS::RootedString nameStr(cx, ::js::GetFunctionNativeReserved(callee, kMethodName).toString());
    std::string name = toUtf8(cx, nameStr);
    Ref<Scriptable> s(target(proxy));
    Value result;
    std::string error;
    bool refused = false;
    // Asked before any argument is converted, so a refused call never copies its texts and returns
    // the plug-in's result as the call's value.
    if (!refusesTexts(cx, args, s.get(), name, refused, result)) return false;
    if (refused) return fromValue(cx, result, args.rval());
    std::vector<Value> in;
    in.reserve(args.length());
    for (unsigned i = 0; i < args.length(); ++i) {
        Value v;
        if (!toValue(cx, args[i], v)) return false;
        in.push_back(std::move(v));
    }
    // The converted arguments are moved into invoke, and an error from the plug-in becomes a page
    // exception.
    if (!s->invoke(name, std::move(in), result, error)) return throwError(cx, error);
    return fromValue(cx, result, args.rval());
}

// Makes a native function named after the member that runs callMethod, with the proxy and the name
// stored in its reserved slots; returns null if the function or the name string cannot be made.
JSObject* newMethod(JSContext* cx, JS::HandleObject proxy, const std::string& name) {
    JSFunction* fun = ::js::NewFunctionWithReserved(cx, guardedNative<callMethod>, 0, 0, name.c_str());
    if (!fun) return nullptr;
    JS::RootedObject obj(cx, JS_GetFunctionObject(fun));
    JS::UTF8Chars chars(name.data(), name.size());
    JSString* str = JS_NewStringCopyUTF8N(cx, chars);
    if (!str) return nullptr;
    ::js::SetFunctionNativeReserved(obj, kMethodTarget, JS::ObjectValue(*proxy));
    ::js::SetFunctionNativeReserved(obj, kMethodName, JS::StringValue(str));
    return obj;
}

// One function per method of the object: reading a method twice gives the same function.
bool methodFor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, const std::string& name,
               JS::MutableHandleValue vp) {
    JS::RootedObject methods(cx);
    // The Map is made on the first method read and kept in the proxy's slot, keyed by the id as a
    // value. Reading s.go twice returns the cached function, so s.go === s.go.
    const JS::Value& slot = ::js::GetProxyReservedSlot(proxy, kMethodsSlot);
    if (slot.isObject()) {
        methods = &slot.toObject();
    } else {
        methods = JS::NewMapObject(cx);
        if (!methods) return false;
        ::js::SetProxyReservedSlot(proxy, kMethodsSlot, JS::ObjectValue(*methods));
    }
    JS::RootedValue key(cx);
    if (!JS_IdToValue(cx, id, &key) || !JS::MapGet(cx, methods, key, vp)) return false;
    // A cached function is returned without asking the object again, and the name it calls by
    // stays the same.
    if (vp.isObject()) return true;
    JSObject* fn = newMethod(cx, proxy, name);
    if (!fn) return false;
    vp.setObject(*fn);
    return JS::MapSet(cx, methods, key, vp);
}

// Reads one member: a method as a callable, else a property or attribute.
bool readMember(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, const std::string& name, bool& found,
                JS::MutableHandleValue vp) {
    // Methods are asked about first, so a name that is both a method and a property reads as the
    // method. found tells the caller whether the member exists at all, since a property can hold
    // undefined.
    Scriptable* s = target(proxy);
    std::string error;
    bool has = false;
    if (!s->hasMethod(name, has, error)) return throwError(cx, error);
    if (has) {
        found = true;
        return methodFor(cx, proxy, id, name, vp);
    }
    if (!s->hasProperty(name, has, error)) return throwError(cx, error);
    if (!has) {
        found = false;
        vp.setUndefined();
        return true;
    }
    Value v;
    if (!s->getProperty(name, v, error)) return throwError(cx, error);
    found = true;
    return fromValue(cx, v, vp);
}

// Proxy traps that forward each property operation by name to the Scriptable, asking on every
// access. Every member is reported configurable and the proxy stays extensible, so the engine's
// proxy invariants never tie one answer to an earlier one.
class ScriptableHandler : public ::js::BaseProxyHandler {
public:
    constexpr ScriptableHandler() : BaseProxyHandler(&kFamily) {}

    bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                  JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
        return guarded(cx, [&] {
            std::string name;
            // Set to Nothing first, so a symbol or a missing member reads as absent.
            desc.set(mozilla::Nothing());
            if (!memberName(cx, id, name)) return true;
            bool found = false;
            JS::RootedValue v(cx);
            if (!readMember(cx, proxy, id, name, found, &v)) return false;
            // A found member is a data property holding its current value, so
            // Object.getOwnPropertyDescriptor(s, 'go').value is the method function.
            if (found)
                desc.set(mozilla::Some(JS::PropertyDescriptor::Data(
                    v, {JS::PropertyAttribute::Configurable, JS::PropertyAttribute::Enumerable,
                        JS::PropertyAttribute::Writable})));
            return true;
        });
    }

    bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::Handle<JS::PropertyDescriptor> desc,
                        JS::ObjectOpResult& result) const override {
        return guarded(cx, [&] {
            // Object.defineProperty with a getter or setter throws. A value is written through
            // set, and the descriptor's attributes are dropped.
            if (!desc.hasValue()) return throwError(cx, "only values can be set on a plug-in object");
            JS::RootedValue v(cx, desc.value());
            return set(cx, proxy, id, v, JS::UndefinedHandleValue, result);
        });
    }

    bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override {
        return guarded(cx, [&] {
            std::vector<std::string> names;
            std::string error;
            // Names come from memberNames on each call, so Object.keys and for-in see members
            // added since the last call.
            if (!target(proxy)->memberNames(names, error)) return throwError(cx, error);
            for (const auto& n : names) {
                JS::UTF8Chars chars(n.data(), n.size());
                JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, chars));
                JS::RootedId id(cx);
                if (!s || !JS_StringToId(cx, s, &id) || !props.append(id)) return false;
            }
            return true;
        });
    }

    bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override {
        return guarded(cx, [&] {
            std::string name, error;
            // A symbol deletes nothing and still succeeds; a string or integer name is removed
            // through the Scriptable, and its error is thrown.
            if (memberName(cx, id, name) && !target(proxy)->removeProperty(name, error)) return throwError(cx, error);
            return result.succeed();
        });
    }

    bool getPrototypeIfOrdinary(JSContext*, JS::HandleObject, bool* isOrdinary,
                                JS::MutableHandleObject protop) const override {
        *isOrdinary = true;
        // A null prototype with ordinary lookup means no Object.prototype members such as toString
        // show through.
        protop.set(nullptr);
        return true;
    }

    bool preventExtensions(JSContext*, JS::HandleObject, JS::ObjectOpResult& result) const override {
        // Object.preventExtensions, freeze and seal fail, which keeps the answer isExtensible
        // gives true.
        return result.failCantPreventExtensions();
    }

    bool isExtensible(JSContext*, JS::HandleObject, bool* extensible) const override {
        *extensible = true;
        return true;
    }

    bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
        return guarded(cx, [&] {
            std::string name, error;
            *bp = false;
            if (!memberName(cx, id, name)) return true;
            Scriptable* s = target(proxy);
            bool m = false, p = false;
            // Methods and properties both count, so 'go' in s is true for either kind, and a
            // failure from either question throws.
            if (!s->hasMethod(name, m, error) || !s->hasProperty(name, p, error)) return throwError(cx, error);
            *bp = m || p;
            return true;
        });
    }

    bool hasOwn(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
        // There is no prototype chain, so having a member and having it as own are the same
        // question.
        return has(cx, proxy, id, bp);
    }

    bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue, JS::HandleId id,
             JS::MutableHandleValue vp) const override {
        return guarded(cx, [&] {
            std::string name;
            vp.setUndefined();
            // The receiver is ignored. A symbol, or a name the object lacks, reads undefined.
            if (!memberName(cx, id, name)) return true;
            bool found = false;
            return readMember(cx, proxy, id, name, found, vp);
        });
    }

    bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v, JS::HandleValue,
             JS::ObjectOpResult& result) const override {
        return guarded(cx, [&] {
            std::string name, error;
            // Every write goes to setProperty, even for a name that is a method; symbols throw
            // because members are named by text.
            if (!memberName(cx, id, name)) return throwError(cx, "symbols cannot name plug-in members");
            Value value;
            if (!toValue(cx, v, value)) return false;
            if (!target(proxy)->setProperty(name, value, error)) return throwError(cx, error);
            return result.succeed();
        });
    }

    bool getOwnEnumerablePropertyKeys(JSContext* cx, JS::HandleObject proxy,
                                      JS::MutableHandleIdVector props) const override {
        // Every member is reported enumerable, so the full key list is also the enumerable one.
        return ownPropertyKeys(cx, proxy, props);
    }

    const char* className(JSContext*, JS::HandleObject) const override { return "Object"; }

    // Returning false keeps finalize on the collector's main thread instead of a background
    // thread.
    bool finalizeInBackground(const JS::Value&) const override { return false; }

    void finalize(JS::GCContext*, JSObject* proxy) const override {
        // Never run plug-in code inside the collector: the loop lets go of it later. With no
        // memory to note it, the object is kept rather than the browser ended.
        try {
            Engine::get().releaseScriptableLater(target(proxy));
        } catch (const std::bad_alloc&) {
        }
    }

    // One handler serves every proxy, and scriptableOf recognizes them by comparing against its
    // address.
    static const ScriptableHandler singleton;
};

const ScriptableHandler ScriptableHandler::singleton;

} // namespace

JSObject* newScriptableProxy(JSContext* cx, Scriptable* s) {
    // The proxy owns the reference added here: it is released at once if the proxy cannot be made,
    // and otherwise handed to the engine in finalize. The caller keeps its own reference.
    s->addRef();
    JS::RootedValue priv(cx, JS::PrivateValue(s));
    JSObject* proxy = ::js::NewProxyObject(cx, &ScriptableHandler::singleton, priv, nullptr,
                                           ::js::ProxyOptions().setClass(&kScriptableClass));
    if (!proxy) s->release();
    return proxy;
}

Scriptable* scriptableOf(JSObject* obj) {
    // Any other object gives null, proxies with other handlers included. A match gives the
    // Scriptable without adding a reference.
    if (!::js::IsProxy(obj) || ::js::GetProxyHandler(obj) != &ScriptableHandler::singleton) return nullptr;
    return target(obj);
}

} // namespace js
} // namespace kbrowser
