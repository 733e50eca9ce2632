// The calling convention shared by every script method: the synchronous path on the
// main thread, the queued path on the instance's worker, and how results and failures
// reach the page.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "FB/Exceptions.h"
#include "FB/JSObject.h"
#include "FB/MethodWrapper.h"
#include "FB/variant.h"
#include "api/TaskQueue.h"
#include "core/Exception.h"

namespace KestrionFunctions {

typedef boost::optional<FB::JSObjectPtr> Callback;

// A list of texts as one script value holding a list of text values.
template <class T>
FB::variant makeFbType(const std::vector<T>& values) {
  FB::VariantList list;
  list.reserve(values.size());
  for (const auto& v : values) list.emplace_back(v);
  return FB::variant(std::move(list));
}

namespace detail {

inline FB::VariantList errorArgs(unsigned long code, const char* message) {
  return FB::variant_list_of(code, std::string(message));
}

// A failure without a code of its own: code 1 and its text, running out of memory said in
// words (std::bad_alloc's own text names a type).
inline FB::VariantList plainFailure(const std::exception& e) {
  return errorArgs(1, dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what());
}

template <class R>
FB::VariantList resultArgs(R&& r) {
  return FB::variant_list_of(FB::variant(std::forward<R>(r)));
}
inline FB::VariantList resultArgs(std::vector<std::string>&& r) {
  return FB::variant_list_of(makeFbType(r));
}

}  // namespace detail

// The worker call: runs the request and posts its result, or its failure, to the page.
template <class R, class Op>
void workerCall(const Op& op, const FB::JSObjectPtr& ok, const FB::JSObjectPtr& err) {
  FB::VariantList failure;
  try {
    if (!ok) throw FB::invalid_arguments("Invalid Arguments");
    // A result the browser has no room to hand over goes to the error callback instead.
    if constexpr (std::is_void<R>::value) {
      op();
      ok->InvokeAsyncOr("", FB::VariantList(), err);
    } else {
      ok->InvokeAsyncOr("", detail::resultArgs(op()), err);
    }
    return;
  } catch (const Exception& e) {
    failure = detail::errorArgs(e.errorCode(), e.what());
  } catch (const FB::bad_variant_cast& e) {
    failure = detail::errorArgs(2, e.what());
  } catch (const std::exception& e) {
    failure = detail::plainFailure(e);
  }
  if (err) err->InvokeAsync("", failure);
}

// Inside a catch handler of a script method: turns the failure being handled into
// what the page receives. An Exception throws its code as text; any other standard
// failure goes to a given error callback as code 1 (the method then returns the
// default value), or throws "1".
template <class R>
R scriptFailure(const Callback& err) {
  try {
    throw;
  } catch (const Exception& e) {
    throw FB::script_error(std::to_string(static_cast<unsigned long>(e.errorCode())));
  } catch (const std::exception& e) {
    if (!err) throw FB::script_error("1");
    (*err)->InvokeAsync("", detail::plainFailure(e));
    return R();
  }
}

namespace detail {

// The bytes of page data an argument holds: its texts, also inside lists and maps.
inline std::size_t dataBytes(const std::string& s) { return s.size(); }
inline std::size_t dataBytes(const FB::variant& v);
inline std::size_t dataBytes(const FB::VariantList& list) {
  std::size_t n = 0;
  for (const auto& v : list) n += dataBytes(v);
  return n;
}
inline std::size_t dataBytes(const FB::VariantMap& map) {
  std::size_t n = 0;
  for (const auto& kv : map) n += kv.first.size() + dataBytes(kv.second);
  return n;
}
inline std::size_t dataBytes(const FB::variant& v) {
  switch (v.get_type()) {
    case FB::variant::Type::String: return v.getString().size();
    case FB::variant::Type::List: return dataBytes(v.getList());
    case FB::variant::Type::Map: return dataBytes(v.getMap());
    default: return 0;
  }
}
template <class T>
std::size_t dataBytes(const boost::optional<T>& v) {
  return v ? dataBytes(*v) : 0;
}
// Numbers and page objects: nothing of note.
template <class T>
std::size_t dataBytes(const T&) {
  return 0;
}

}  // namespace detail

// A request operation with the script method's arguments, held by reference: run in
// place on the synchronous path, or detached into a task that owns them. Arguments
// passed as rvalues move into the task, so a page's data is not copied again; the
// task's copies share that one state.
template <class R, class Impl, class F, class... A>
class Request {
 public:
  Request(Impl* impl, F f, A&&... args) : m_impl(impl), m_f(f), m_args(std::forward<A>(args)...) {}

  R operator()() const {
    return std::apply([this](auto&... a) -> R { return (m_impl->*m_f)(a...); }, m_args);
  }

  std::size_t dataBytes() const {
    return std::apply(
        [](const auto&... a) { return (std::size_t(0) + ... + detail::dataBytes(a)); }, m_args);
  }

  // Once only: rvalue arguments are moved from.
  auto detach() {
    auto state = std::apply(
        [](auto&&... a) {
          return std::make_shared<std::tuple<typename std::decay<A>::type...>>(
              std::forward<decltype(a)>(a)...);
        },
        std::move(m_args));
    Impl* impl = m_impl;
    F f = m_f;
    return [impl, f, state]() -> R {
      return std::apply([impl, f](auto&... a) -> R { return (impl->*f)(a...); }, *state);
    };
  }

 private:
  Impl* m_impl;
  F m_f;
  std::tuple<A&&...> m_args;
};

template <class R, class Impl, class F, class... A>
Request<R, Impl, F, A...> request(Impl* impl, F f, A&&... args) {
  return Request<R, Impl, F, A...>(impl, f, std::forward<A>(args)...);
}

namespace detail {

// What the task keeps of an operation: a Request detaches its arguments; any other
// callable is kept as it is.
template <class Op>
auto owned(Op& op, int) -> decltype(op.detach()) {
  return op.detach();
}
template <class Op>
Op owned(Op& op, long) {
  return op;
}
template <class Op>
auto dataBytesOf(const Op& op, int) -> decltype(op.dataBytes()) {
  return op.dataBytes();
}
template <class Op>
std::size_t dataBytesOf(const Op&, long) {
  return 0;
}

}  // namespace detail

// The script method's choice of path, once the plug-in object is known: without both
// callbacks the request runs here; with both it is queued with what the request needs
// and the default value is returned. The queued data counts against the process's
// bound until the task is gone.
template <class R, class Plugin, class Op>
R runOrQueue(Plugin& plugin, const Callback& ok, const Callback& err, Op& op) {
  if (!ok || !err) return op();
  const FB::JSObjectPtr okFn = *ok, errFn = *err;
  const auto held = std::make_shared<const QueuedData>(detail::dataBytesOf(op, 0));
  auto task = detail::owned(op, 0);
  plugin.schedule(
      boost::function<void()>([task, okFn, errFn, held] { workerCall<R>(task, okFn, errFn); }));
  return R();
}

// A whole script method: lockPlugin() gives a reference to the plug-in object (or throws
// "The plugin is invalid"); op runs the request operation with the method's arguments.
template <class R, class LockPlugin, class Op>
R scriptCall(const LockPlugin& lockPlugin, const Callback& ok, const Callback& err, Op&& op) {
  try {
    auto plugin = lockPlugin();
    return runOrQueue<R>(*plugin, ok, err, op);
  } catch (...) {
    return scriptFailure<R>(err);
  }
}

// enumerateDevices alone: given a result callback and no error callback, it takes its
// first argument (which stays its options too) as the result callback and hands the errors
// to the given callback, which also takes a failure to queue the call.
template <class R, class LockPlugin, class Op>
R shiftedCall(const LockPlugin& lockPlugin, const boost::optional<FB::variant>& first,
              const Callback& ok, const Callback& err, Op&& op) {
  Callback errCb = err;
  try {
    auto plugin = lockPlugin();
    if (!ok || err) return runOrQueue<R>(*plugin, ok, err, op);
    const FB::JSObjectPtr resultFn = FB::convertArgumentSoft<FB::JSObjectPtr>(
        FB::variant_list_of(first ? *first : FB::variant()), 1);
    errCb = ok;
    return runOrQueue<R>(*plugin, Callback(resultFn), errCb, op);
  } catch (...) {
    return scriptFailure<R>(errCb);
  }
}

}  // namespace KestrionFunctions
