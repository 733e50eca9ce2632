// What the page's global object offers: console output, timers, loading further scripts,
// quitting, and embedding plug-in objects by MIME type.
#include <chrono>
#include <cstdio>
#include <string>

#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>
#include <jsfriendapi.h>

#include "js/engine.h"

namespace kbrowser {
namespace js {

namespace {

// Directory that load() puts before relative paths. It is set by setScriptDir, and when it is
// empty, paths reach runScript unchanged.
std::string g_scriptDir;
// performance.now() counts from here, as a page's clock counts from its start.
const auto g_timeOrigin = std::chrono::steady_clock::now();

// Converts each argument with JS::ToString, the conversion String(x) does, and appends them to out
// joined by single spaces; print(1, 'a', true) gives "1 a true". Returns false at the first
// conversion that fails, such as a toString that throws, leaving out with the pieces joined so
// far.
bool joinArgs(JSContext* cx, const JS::CallArgs& args, std::string& out) {
    for (unsigned i = 0; i < args.length(); ++i) {
        JS::RootedString s(cx, JS::ToString(cx, args[i]));
        if (!s) return false;
        // The separator goes before every argument but the first, so no space is left at either
        // end.
        if (i) out += ' ';
        out += toUtf8(cx, s);
    }
    return true;
}

// Writes the joined arguments as one line on standard output, and an empty line when there are
// none. The same function serves console.log and console.info.
bool print(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string line;
    if (!joinArgs(cx, args, line)) return false;
    std::fprintf(stdout, "%s\n", line.c_str());
    // Flushed at once so each line is out before anything printError writes to stderr next.
    std::fflush(stdout);
    args.rval().setUndefined();
    return true;
}

bool printError(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string line;
    if (!joinArgs(cx, args, line)) return false;
    // Pending stdout goes out first so that, when both streams reach one place, earlier print
    // lines come before this one.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    args.rval().setUndefined();
    return true;
}

// The first argument must be callable. A missing delay is 0, and the call returns the id from
// addTimer, which clearTimeout takes.
bool setTimeoutFn(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() < 1 || !args[0].isObject() || !JS::IsCallable(&args[0].toObject()))
        return throwError(cx, "setTimeout needs a function");
    double delay = 0;
    if (args.length() > 1 && !JS::ToNumber(cx, args[1], &delay)) return false;
    // Arguments past the delay are packed into an array now: setTimeout(f, 10, 'a', 2) hands
    // addTimer f, 10 and ['a', 2].
    JS::RootedValueVector rest(cx);
    for (unsigned i = 2; i < args.length(); ++i)
        if (!rest.append(args[i])) return false;
    JS::RootedObject argsArray(cx, JS::NewArrayObject(cx, JS::HandleValueArray(rest)));
    if (!argsArray) return false;
    JS::RootedObject fn(cx, &args[0].toObject());
    args.rval().setInt32(Engine::get().addTimer(fn, delay, argsArray));
    return true;
}

bool clearTimeoutFn(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t id = 0;
    // With no argument the id stays 0, and ToInt32 also maps undefined or 'x' to 0, so those clear
    // timer 0.
    if (args.length() > 0 && !JS::ToInt32(cx, args[0], &id)) return false;
    Engine::get().clearTimer(id);
    args.rval().setUndefined();
    return true;
}

// Runs each argument as a script file, in order, and stops at the first that fails: load('a.js',
// 'b.js') runs a.js and then b.js. A relative path is taken from g_scriptDir, so with dir /t,
// 'lib/x.js' becomes /t/lib/x.js; an absolute path or an unset dir is left as it is.
bool loadFn(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    for (unsigned i = 0; i < args.length(); ++i) {
        JS::RootedString s(cx, JS::ToString(cx, args[i]));
        if (!s) return false;
        std::string path = toUtf8(cx, s);
        if (!path.empty() && path[0] != '/' && !g_scriptDir.empty()) path = g_scriptDir + "/" + path;
        if (!runScript(cx, path)) return false;
    }
    args.rval().setUndefined();
    return true;
}

bool quitFn(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t code = 0;
    // The code defaults to 0, and ToInt32 truncates, so quit(2.9) asks for exit code 2; the call
    // itself returns undefined to the page.
    if (args.length() > 0 && !JS::ToInt32(cx, args[0], &code)) return false;
    Engine::get().requestQuit(code);
    args.rval().setUndefined();
    return true;
}

bool expectQuitFn(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Engine::get().expectQuit();
    args.rval().setUndefined();
    return true;
}

// Runs a full garbage collection on demand, so script can have unreachable objects, scriptable
// proxies among them, collected at a point it chooses.
bool gcFn(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS_GC(cx);
    args.rval().setUndefined();
    return true;
}

// An embedded plug-in object, as the page's <object> element would be.
enum { kElementInstance = 0, kElementError = 1, kElementSlots = 2 };
// Reserved slot kElementInstance holds the plug-in instance number, which is 0 when embed was
// refused or after remove(). Slot kElementError holds the error code embed got. The class has no
// hooks, so nothing runs when an element is collected.
const JSClass kElementClass = {"PluginElement", JSCLASS_HAS_RESERVED_SLOTS(kElementSlots), nullptr, nullptr, nullptr,
                               nullptr};

// Checks this by its class, so reading the slots as Int32 always finds what embed stored;
// el.remove.call({}) throws instead of reading another object's slots.
bool elementThis(JSContext* cx, const JS::CallArgs& args, JS::MutableHandleObject out) {
    if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kElementClass)
        return throwError(cx, "not a plug-in element");
    out.set(&args.thisv().toObject());
    return true;
}

bool elementObject(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject el(cx);
    if (!elementThis(cx, args, &el)) return false;
    int instance = JS::GetReservedSlot(el, kElementInstance).toInt32();
    // Instance 0 means refused or removed, and object then reads null.
    if (!instance) {
        args.rval().setNull();
        return true;
    }
    std::string error;
    Ref<Scriptable> root = Engine::get().plugins().rootObject(instance, error);
    // No root and an empty error means the plug-in has no scriptable object, which reads as null;
    // a non-empty error is thrown to the page.
    if (!root) {
        if (!error.empty()) return throwError(cx, error);
        args.rval().setNull();
        return true;
    }
    // Wrapped as an Api value and turned into a page value by fromValue, the same conversion
    // callMethod uses for plug-in results.
    Value v;
    v.kind = Value::Api;
    v.api = root;
    return fromValue(cx, v, args.rval());
}

bool elementError(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject el(cx);
    if (!elementThis(cx, args, &el)) return false;
    args.rval().set(JS::GetReservedSlot(el, kElementError));
    return true;
}

bool elementRemove(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject el(cx);
    if (!elementThis(cx, args, &el)) return false;
    int instance = JS::GetReservedSlot(el, kElementInstance).toInt32();
    if (instance) {
        // The slot is zeroed before the plug-in list is told, so a second remove() finds 0 and
        // does nothing, and el.object reads null afterwards.
        JS::SetReservedSlot(el, kElementInstance, JS::Int32Value(0));
        Engine::get().plugins().remove(instance);
        Engine::get().forgetInstance(instance);
    }
    args.rval().setUndefined();
    return true;
}

// Test hook: the plug-in object goes while the page keeps its scriptable object.
bool elementReleasePlugin(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject el(cx);
    if (!elementThis(cx, args, &el)) return false;
    int instance = JS::GetReservedSlot(el, kElementInstance).toInt32();
    // An element that was refused or already removed has 0 here, and nothing is released.
    if (instance) Engine::get().plugins().releasePlugin(instance);
    args.rval().setUndefined();
    return true;
}

// embed(mimeType, params): the page embeds an object of that type. A refused instance
// gives an element whose object is null and whose error is the plug-in's error code.
bool embedFn(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Only the MIME type is required.
    if (args.length() < 1) return throwError(cx, "embed needs a MIME type");
    JS::RootedString mimeStr(cx, JS::ToString(cx, args[0]));
    if (!mimeStr) return false;
    std::vector<std::pair<std::string, Value>> params;
    // Params are read only from an object; any other second argument, such as a string, is ignored
    // and no params are sent.
    if (args.length() > 1 && args[1].isObject()) {
        Value p;
        if (!toValue(cx, args[1], p)) return false;
        std::string error;
        // The converted object's properties become name-value pairs; a failure to list them throws
        // the plug-in's error.
        if (p.object && !p.object->properties(params, error)) return throwError(cx, error);
    }
    int npError = 0;
    std::string error;
    int instance = Engine::get().plugins().embed(toUtf8(cx, mimeStr), params, npError, error);
    // Instance 0 with an error message throws. Instance 0 without one still yields an element,
    // whose object is null and whose error is npError.
    if (!instance && !error.empty()) return throwError(cx, error);
    JS::RootedObject el(cx, JS_NewObject(cx, &kElementClass));
    if (!el) return false;
    JS::SetReservedSlot(el, kElementInstance, JS::Int32Value(instance));
    JS::SetReservedSlot(el, kElementError, JS::Int32Value(npError));
    // object and error are accessors with no setter, read from the slots on each access; remove
    // and releasePluginKeepObject are plain methods that take no arguments.
    if (!JS_DefineProperty(cx, el, "object", guardedNative<elementObject>, nullptr, JSPROP_ENUMERATE) ||
        !JS_DefineProperty(cx, el, "error", guardedNative<elementError>, nullptr, JSPROP_ENUMERATE) ||
        !JS_DefineFunction(cx, el, "remove", guardedNative<elementRemove>, 0, 0) ||
        !JS_DefineFunction(cx, el, "releasePluginKeepObject", guardedNative<elementReleasePlugin>, 0, 0))
        return false;
    args.rval().setObject(*el);
    return true;
}

bool shutdownPluginsFn(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // The plug-in list shuts its modules down first, and only then does forgetInstance get -1
    // instead of a single instance number.
    Engine::get().plugins().shutdownModules();
    Engine::get().forgetInstance(-1);
    args.rval().setUndefined();
    return true;
}

// Milliseconds since the start, with the fraction: Date.now() has whole
// milliseconds only, too coarse to time short calls.
bool performanceNow(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // steady_clock never goes back when the system time is changed. A call 1.5 ms after
    // g_timeOrigin reads 1.5.
    args.rval().setDouble(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_timeOrigin).count());
    return true;
}

const JSFunctionSpec kPerformanceFunctions[] = {JS_FN("now", guardedNative<performanceNow>, 0, 0), JS_FS_END};

// The third field is the length the page sees, so setTimeout.length is 2 and print.length is 0.
const JSFunctionSpec kGlobalFunctions[] = {JS_FN("print", guardedNative<print>, 0, 0),
                                           JS_FN("setTimeout", guardedNative<setTimeoutFn>, 2, 0),
                                           JS_FN("clearTimeout", guardedNative<clearTimeoutFn>, 1, 0),
                                           JS_FN("load", guardedNative<loadFn>, 1, 0),
                                           JS_FN("quit", guardedNative<quitFn>, 1, 0),
                                           JS_FN("expectQuit", guardedNative<expectQuitFn>, 0, 0),
                                           JS_FN("gc", guardedNative<gcFn>, 0, 0),
                                           JS_FN("embed", guardedNative<embedFn>, 2, 0),
                                           JS_FN("shutdownPlugins", guardedNative<shutdownPluginsFn>, 0, 0),
                                           JS_FS_END};

// log and info share print, while warn and error share printError and so go to stderr.
const JSFunctionSpec kConsoleFunctions[] = {
    JS_FN("log", guardedNative<print>, 0, 0), JS_FN("info", guardedNative<print>, 0, 0),
    JS_FN("warn", guardedNative<printError>, 0, 0), JS_FN("error", guardedNative<printError>, 0, 0), JS_FS_END};

} // namespace

// load reads the directory on each call, so a change applies to later loads.
void setScriptDir(const std::string& dir) { g_scriptDir = dir; }

// Installs the global functions, then a performance object with now(), then a console object with
// log, info, warn and error. Returns false at the first failed definition, and whatever was
// defined before it stays.
bool defineGlobals(JSContext* cx, JS::HandleObject global) {
    if (!JS_DefineFunctions(cx, global, kGlobalFunctions)) return false;
    JS::RootedObject performance(cx, JS_DefineObject(cx, global, "performance", nullptr));
    if (!performance || !JS_DefineFunctions(cx, performance, kPerformanceFunctions)) return false;
    JS::RootedObject console(cx, JS_DefineObject(cx, global, "console", nullptr));
    return console && JS_DefineFunctions(cx, console, kConsoleFunctions);
}

} // namespace js
} // namespace kbrowser
