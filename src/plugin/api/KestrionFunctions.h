// The calling convention shared by every script method: the synchronous path on the
// main thread, the queued path on the instance's worker, and how results and failures
// reach the page.
#pragma once

#include <memory>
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
    if constexpr (std::is_void<R>::value) {
      op();
      ok->InvokeAsync("", FB::VariantList());
    } else {
      ok->InvokeAsync("", detail::resultArgs(op()));
    }
    return;
  } catch (const Exception& e) {
    failure = detail::errorArgs(e.errorCode(), e.what());
  } catch (const FB::bad_variant_cast& e) {
    failure = detail::errorArgs(2, e.what());
  } catch (const std::exception& e) {
    failure = detail::errorArgs(1, e.what());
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
    (*err)->InvokeAsync("", detail::errorArgs(1, e.what()));
    return R();
  }
}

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

}  // namespace detail

// The script method's choice of path, once the plug-in object is known: without both
// callbacks the request runs here; with both it is queued with what the request needs
// and the default value is returned.
template <class R, class Plugin, class Op>
R runOrQueue(Plugin& plugin, const Callback& ok, const Callback& err, Op& op) {
  if (!ok || !err) return op();
  const FB::JSObjectPtr okFn = *ok, errFn = *err;
  auto task = detail::owned(op, 0);
  plugin.schedule(
      boost::function<void()>([task, okFn, errFn] { workerCall<R>(task, okFn, errFn); }));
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
