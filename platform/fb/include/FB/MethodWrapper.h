#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/core/demangle.hpp>
#include <boost/optional.hpp>

#include "FB/APITypes.h"
#include "FB/Exceptions.h"
#include "FB/variant.h"

namespace FB {

// Readable names of parameter types for the conversion message.
template <class T>
struct type_name {
    static std::string get() { return boost::core::demangle(typeid(T).name()); }
};
#define FB_TYPE_NAME(T, text)                     \
    template <>                                   \
    struct type_name<T> {                         \
        static std::string get() { return text; } \
    };
FB_TYPE_NAME(bool, "bool")
FB_TYPE_NAME(int, "int")
FB_TYPE_NAME(unsigned int, "unsigned int")
FB_TYPE_NAME(long, "long")
FB_TYPE_NAME(unsigned long, "unsigned long")
FB_TYPE_NAME(long long, "long long")
FB_TYPE_NAME(unsigned long long, "unsigned long long")
FB_TYPE_NAME(double, "double")
FB_TYPE_NAME(float, "float")
FB_TYPE_NAME(std::string, "std::string")
FB_TYPE_NAME(std::wstring, "std::wstring")
FB_TYPE_NAME(variant, "FB::variant")
FB_TYPE_NAME(VariantList, "FB::VariantList")
FB_TYPE_NAME(VariantMap, "FB::VariantMap")
FB_TYPE_NAME(JSObjectPtr, "FB::JSObjectPtr")
FB_TYPE_NAME(JSAPIPtr, "FB::JSAPIPtr")
#undef FB_TYPE_NAME
template <class T>
struct type_name<boost::optional<T>> {
    static std::string get() { return "boost::optional<" + type_name<T>::get() + ">"; }
};
template <class T>
struct type_name<std::vector<T>> {
    static std::string get() { return "std::vector<" + type_name<T>::get() + ">"; }
};

namespace detail {
namespace methods {

[[noreturn]] FB_EXPORT void throwNotOptional(std::size_t index);
[[noreturn]] FB_EXPORT void throwTooMany(std::size_t expected);
[[noreturn]] FB_EXPORT void throwConversion(const variant& value, const std::string& to, std::size_t index);

// How one parameter type takes a page argument. index counts from 1.
template <class T>
struct arg_traits {
    static constexpr bool optional = false;
    static T missing(std::size_t index) { throwNotOptional(index); }
    // target: the declared type's name, when T is wrapped in it.
    static T convert(const variant& v, std::size_t index, const std::string* target = nullptr) {
        try {
            return v.convert_cast<T>();
        } catch (const bad_variant_cast&) {
            throwConversion(v, target ? *target : type_name<T>::get(), index);
        }
    }
    // As convert, from a value the method owns: a text moves out instead of being copied.
    static T take(variant& v, std::size_t index, const std::string* target = nullptr) {
        if constexpr (std::is_same<T, std::string>::value) {
            std::string text;
            if (v.takeString(text)) return text;
        }
        return convert(v, index, target);
    }
};

// A plain value parameter takes whatever is there; a missing one is undefined.
template <>
struct arg_traits<variant> {
    static constexpr bool optional = true;
    static variant missing(std::size_t) { return variant(); }
    static variant convert(const variant& v, std::size_t, const std::string* = nullptr) { return v; }
    static variant take(variant& v, std::size_t, const std::string* = nullptr) { return std::move(v); }
};

// Absent, null and undefined all mean "not given".
template <class T>
struct arg_traits<boost::optional<T>> {
    static constexpr bool optional = true;
    static boost::optional<T> missing(std::size_t) { return boost::none; }
    static boost::optional<T> convert(const variant& v, std::size_t index, const std::string* = nullptr) {
        if (v.empty() || v.is_null()) return boost::none;
        const std::string target = type_name<boost::optional<T>>::get();
        return arg_traits<T>::convert(v, index, &target);
    }
    static boost::optional<T> take(variant& v, std::size_t index, const std::string* = nullptr) {
        if (v.empty() || v.is_null()) return boost::none;
        const std::string target = type_name<boost::optional<T>>::get();
        return arg_traits<T>::take(v, index, &target);
    }
};

template <class T>
T convertArgument(VariantList& in, std::size_t index) {
    if (index > in.size()) return arg_traits<T>::missing(index);
    return arg_traits<T>::take(in[index - 1], index);
}

// The argument count is checked before any value is converted: the first non-optional
// position without an argument, or too many arguments.
template <class... T>
void checkArgumentCount(std::size_t given) {
    constexpr bool optional[] = {arg_traits<T>::optional..., true};
    if (given > sizeof...(T)) throwTooMany(sizeof...(T));
    for (std::size_t k = given; k < sizeof...(T); ++k)
        if (!optional[k]) throwNotOptional(k + 1);
}

template <class C, class F, class R, class... A, std::size_t... I>
variant call(C* obj, F f, VariantList& in, std::index_sequence<I...>) {
    checkArgumentCount<typename std::decay<A>::type...>(in.size());
    // Braced initialisation converts left to right: the first failing position is reported.
    std::tuple<typename std::decay<A>::type...> args{convertArgument<typename std::decay<A>::type>(in, I + 1)...};
    if constexpr (std::is_void<R>::value) {
        (obj->*f)(std::move(std::get<I>(args))...);
        return variant();
    } else {
        return variant((obj->*f)(std::move(std::get<I>(args))...));
    }
}

} // namespace methods

namespace properties {
// A setter that accepts every write and ignores it.
FB_EXPORT void dummySetter(const variant&);
} // namespace properties
} // namespace detail

// Binds a member function as a scriptable method: arguments are checked and converted to
// its parameter types, the result converted back (void gives undefined).
template <class C, class R, class... A>
CallMethodFunctor make_method(C* instance, R (C::*f)(A...)) {
    return [instance, f](VariantList& in) {
        return detail::methods::call<C, R (C::*)(A...), R, A...>(instance, f, in, std::index_sequence_for<A...>());
    };
}
template <class C, class R, class... A>
CallMethodFunctor make_method(C* instance, R (C::*f)(A...) const) {
    return [instance, f](VariantList& in) {
        return detail::methods::call<C, R (C::*)(A...) const, R, A...>(instance, f, in,
                                                                       std::index_sequence_for<A...>());
    };
}

template <class C, class R>
PropertyFunctors make_property(C* instance, R (C::*getter)()) {
    return PropertyFunctors([instance, getter]() { return variant((instance->*getter)()); },
                            &detail::properties::dummySetter);
}
template <class C, class R>
PropertyFunctors make_property(C* instance, R (C::*getter)() const) {
    return PropertyFunctors([instance, getter]() { return variant((instance->*getter)()); },
                            &detail::properties::dummySetter);
}
template <class C, class R, class S>
PropertyFunctors make_property(C* instance, R (C::*getter)(), void (C::*setter)(S)) {
    return PropertyFunctors(
        [instance, getter]() { return variant((instance->*getter)()); },
        [instance, setter](const variant& v) { (instance->*setter)(v.convert_cast<typename std::decay<S>::type>()); });
}
template <class C, class R, class S>
PropertyFunctors make_property(C* instance, R (C::*getter)() const, void (C::*setter)(S)) {
    return PropertyFunctors(
        [instance, getter]() { return variant((instance->*getter)()); },
        [instance, setter](const variant& v) { (instance->*setter)(v.convert_cast<typename std::decay<S>::type>()); });
}

// The method wrapper's conversion of the argument at position index (from 1), by itself.
// A missing argument is taken as undefined. Raises invalid_arguments when it cannot convert.
template <class T>
T convertArgumentSoft(const VariantList& in, std::size_t index) {
    if (index == 0 || index > in.size()) return detail::methods::arg_traits<T>::convert(variant(), index);
    return detail::methods::arg_traits<T>::convert(in[index - 1], index);
}

} // namespace FB
