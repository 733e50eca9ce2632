#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "FB/APITypes.h"
#include "FB/Exceptions.h"
#include "FB/FBExport.h"

namespace FB {

namespace detail {
// Owns a heap copy so the variant can hold its own list and map types.
template <class T>
class Box {
public:
    Box() : m_p(new T()) {}
    explicit Box(const T& v) : m_p(new T(v)) {}
    explicit Box(T&& v) : m_p(new T(std::move(v))) {}
    Box(const Box& o) : m_p(new T(*o.m_p)) {}
    Box(Box&& o) noexcept : m_p(std::move(o.m_p)) {}
    Box& operator=(const Box& o) {
        if (this != &o) m_p.reset(new T(*o.m_p));
        return *this;
    }
    Box& operator=(Box&& o) noexcept {
        m_p = std::move(o.m_p);
        return *this;
    }
    const T& get() const { return *m_p; }
    T& get() { return *m_p; }

private:
    std::unique_ptr<T> m_p;
};
} // namespace detail

// The page's dynamic value. Holds one of the kinds in Type.
class FB_EXPORT variant {
public:
    enum class Type { Empty, Null, Bool, Int, UInt, Double, String, WString, List, Map, Object, Api, WeakApi };

    variant();
    variant(const variant&);
    variant(variant&&) noexcept;
    variant& operator=(const variant&);
    variant& operator=(variant&&) noexcept;
    ~variant();

    variant(FBVoid);
    variant(FBNull);
    variant(bool b);
    template <class T, typename std::enable_if<(std::is_integral<T>::value && !std::is_same<T, bool>::value) ||
                                                   std::is_enum<T>::value,
                                               int>::type = 0>
    variant(T v) {
        typedef
            typename std::conditional<std::is_enum<T>::value, std::underlying_type<T>, std::common_type<T>>::type::type
                U;
        if (std::is_signed<U>::value)
            setInt(static_cast<std::int64_t>(v));
        else
            setUInt(static_cast<std::uint64_t>(v));
    }
    variant(float d);
    variant(double d);
    variant(const char* s);
    variant(const std::string& s);
    variant(std::string&& s);
    variant(const wchar_t* s);
    variant(const std::wstring& s);
    variant(const VariantList& l);
    variant(VariantList&& l);
    variant(const VariantMap& m);
    variant(VariantMap&& m);
    template <class T, typename std::enable_if<!std::is_same<T, variant>::value, int>::type = 0>
    variant(const std::vector<T>& v) {
        VariantList l;
        l.reserve(v.size());
        for (const auto& e : v) l.emplace_back(e);
        setList(std::move(l));
    }
    // Page objects and scriptable objects, held by reference.
    template <class T>
    variant(const boost::shared_ptr<T>& p) {
        static_assert(std::is_base_of<JSObject, T>::value || std::is_base_of<JSAPI, T>::value,
                      "only page objects and scriptable objects are held by reference");
        if constexpr (std::is_base_of<JSObject, T>::value)
            setObject(boost::shared_ptr<JSObject>(p));
        else
            setApi(boost::shared_ptr<JSAPI>(p));
    }
    // A weak scriptable reference: handing it to the page does not extend its lifetime.
    template <class T>
    variant(const boost::weak_ptr<T>& p) {
        static_assert(std::is_base_of<JSAPI, T>::value, "only scriptable objects are held weakly");
        setWeakApi(boost::weak_ptr<JSAPI>(p));
    }

    Type get_type() const;
    // Undefined: no value at all.
    bool empty() const { return get_type() == Type::Empty; }
    bool is_null() const { return get_type() == Type::Null; }
    void reset();
    // A short name of the kind held, for messages.
    std::string typeName() const;

    template <class T>
    bool is_of_type() const;
    // Exact kind only; throws bad_variant_cast otherwise.
    template <class T>
    T cast() const;
    // Converts by the framework's rules; throws bad_variant_cast when it cannot.
    template <class T>
    T convert_cast() const;

    // The conversions behind convert_cast.
    bool toBool() const;
    std::int64_t toInt64() const;
    std::uint64_t toUInt64() const;
    double toDouble() const;
    std::string toString() const;
    std::wstring toWString() const;
    VariantList toList() const;
    VariantMap toMap() const;
    JSObjectPtr toJSObject() const;
    JSAPIPtr toJSAPI() const;

    // Raw access for the exact kinds (undefined behaviour is avoided: these throw).
    bool getBool() const;
    std::int64_t getInt() const;
    std::uint64_t getUInt() const;
    double getDouble() const;
    const std::string& getString() const;
    // Moves the text out when the value holds one (leaving an empty text); false otherwise.
    bool takeString(std::string& out);
    const std::wstring& getWString() const;
    const VariantList& getList() const;
    const VariantMap& getMap() const;
    const JSObjectPtr& getObject() const;
    const JSAPIPtr& getApi() const;
    const JSAPIWeakPtr& getWeakApi() const;

private:
    void setInt(std::int64_t v);
    void setUInt(std::uint64_t v);
    void setList(VariantList&& l);
    void setObject(const JSObjectPtr& p);
    void setApi(const JSAPIPtr& p);
    void setWeakApi(const JSAPIWeakPtr& p);
    [[noreturn]] void fail(const char* to) const;

    typedef std::variant<std::monostate, FBNull, bool, std::int64_t, std::uint64_t, double, std::string, std::wstring,
                         detail::Box<VariantList>, detail::Box<VariantMap>, JSObjectPtr, JSAPIPtr, JSAPIWeakPtr>
        Storage;
    Storage m_v;
};

namespace detail {

template <class T, class Enable = void>
struct converter;

template <>
struct converter<variant> {
    static variant convert(const variant& v) { return v; }
};
template <>
struct converter<bool> {
    static bool convert(const variant& v) { return v.toBool(); }
};
FB_EXPORT std::string integerTypeName(bool isSigned, std::size_t size);
template <class T>
struct converter<T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value>::type> {
    static T convert(const variant& v) {
        if constexpr (std::is_signed<T>::value) {
            std::int64_t n = v.toInt64();
            if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                throw bad_variant_cast(v.typeName(), integerTypeName(true, sizeof(T)));
            return static_cast<T>(n);
        } else {
            std::uint64_t n = v.toUInt64();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw bad_variant_cast(v.typeName(), integerTypeName(false, sizeof(T)));
            return static_cast<T>(n);
        }
    }
};
template <class T>
struct converter<T, typename std::enable_if<std::is_floating_point<T>::value>::type> {
    static T convert(const variant& v) { return static_cast<T>(v.toDouble()); }
};
template <>
struct converter<std::string> {
    static std::string convert(const variant& v) { return v.toString(); }
};
template <>
struct converter<std::wstring> {
    static std::wstring convert(const variant& v) { return v.toWString(); }
};
template <>
struct converter<VariantList> {
    static VariantList convert(const variant& v) { return v.toList(); }
};
template <>
struct converter<VariantMap> {
    static VariantMap convert(const variant& v) { return v.toMap(); }
};
template <>
struct converter<JSObjectPtr> {
    static JSObjectPtr convert(const variant& v) { return v.toJSObject(); }
};
template <>
struct converter<JSAPIPtr> {
    static JSAPIPtr convert(const variant& v) { return v.toJSAPI(); }
};
template <class T>
struct converter<std::vector<T>, typename std::enable_if<!std::is_same<T, variant>::value>::type> {
    static std::vector<T> convert(const variant& v) {
        VariantList l = v.toList();
        std::vector<T> out;
        out.reserve(l.size());
        for (const auto& e : l) out.push_back(converter<T>::convert(e));
        return out;
    }
};

template <class T>
struct exact;
#define FB_VARIANT_EXACT(T, K, GET)                                                   \
    template <>                                                                       \
    struct exact<T> {                                                                 \
        static bool is(const variant& v) { return v.get_type() == variant::Type::K; } \
        static T get(const variant& v) { return v.GET(); }                            \
    };
FB_VARIANT_EXACT(bool, Bool, getBool)
FB_VARIANT_EXACT(std::int64_t, Int, getInt)
FB_VARIANT_EXACT(std::uint64_t, UInt, getUInt)
FB_VARIANT_EXACT(double, Double, getDouble)
FB_VARIANT_EXACT(std::string, String, getString)
FB_VARIANT_EXACT(std::wstring, WString, getWString)
FB_VARIANT_EXACT(VariantList, List, getList)
FB_VARIANT_EXACT(VariantMap, Map, getMap)
FB_VARIANT_EXACT(JSObjectPtr, Object, getObject)
FB_VARIANT_EXACT(JSAPIPtr, Api, getApi)
FB_VARIANT_EXACT(JSAPIWeakPtr, WeakApi, getWeakApi)
#undef FB_VARIANT_EXACT
template <>
struct exact<FBNull> {
    static bool is(const variant& v) { return v.is_null(); }
    static FBNull get(const variant&) { return FBNull(); }
};
template <>
struct exact<FBVoid> {
    static bool is(const variant& v) { return v.empty(); }
    static FBVoid get(const variant&) { return FBVoid(); }
};

} // namespace detail

template <class T>
bool variant::is_of_type() const {
    return detail::exact<T>::is(*this);
}
template <class T>
T variant::cast() const {
    return detail::exact<T>::get(*this);
}
template <class T>
T variant::convert_cast() const {
    return detail::converter<T>::convert(*this);
}

template <class T>
T convert_cast(const variant& v) {
    return v.convert_cast<T>();
}

// A list being built: variant_list_of(a, b) or variant_list_of(a)(b).
class variant_list_builder : public VariantList {
public:
    variant_list_builder& operator()(const variant& v) {
        push_back(v);
        return *this;
    }
};

template <class... A>
variant_list_builder variant_list_of(A&&... a) {
    variant_list_builder l;
    l.reserve(sizeof...(A));
    (l.emplace_back(std::forward<A>(a)), ...);
    return l;
}

// UTF-8 and wide text.
FB_EXPORT std::string wstring_to_utf8(const std::wstring& s);
FB_EXPORT std::wstring utf8_to_wstring(const std::string& s);

} // namespace FB
