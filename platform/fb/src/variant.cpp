#include "FB/variant.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "FB/JSAPI.h"
#include "FB/JSObject.h"

namespace FB {

namespace {

const char* const kTypeNames[] = {"undefined", "null",        "bool",       "int64",    "uint64", "double",   "string",
                                  "wstring",   "VariantList", "VariantMap", "JSObject", "JSAPI",  "JSAPIWeak"};

bool onlyBlanksFrom(const std::string& s, std::size_t i) {
    for (; i < s.size(); ++i) {
        if (!std::isspace(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Reads text that holds an optionally signed decimal number, blanks around it allowed; a
// fraction is cut toward zero, as for a number. Text that holds more is no number.
bool parseInteger(const std::string& s, bool& negative, std::uint64_t& magnitude) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    magnitude = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        unsigned d = static_cast<unsigned>(s[i] - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        magnitude = magnitude * 10 + d;
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        }
    }
    return onlyBlanksFrom(s, i);
}

bool parseDouble(const std::string& s, double& out) {
    std::istringstream in(s);
    in.imbue(std::locale::classic());
    in >> out;
    if (in.fail()) return false;
    const std::streamoff read =
        in.eof() ? static_cast<std::streamoff>(s.size()) : static_cast<std::streamoff>(in.tellg());
    return onlyBlanksFrom(s, static_cast<std::size_t>(read));
}

std::string doubleText(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

} // namespace

std::string detail::integerTypeName(bool isSigned, std::size_t size) {
    return std::string(isSigned ? "int" : "uint") + std::to_string(size * 8);
}

variant::variant() = default;
variant::variant(const variant&) = default;
variant::variant(variant&&) noexcept = default;
variant& variant::operator=(const variant&) = default;
variant& variant::operator=(variant&&) noexcept = default;
variant::~variant() = default;

variant::variant(FBVoid) {}
variant::variant(FBNull) : m_v(FBNull()) {}
variant::variant(bool b) : m_v(b) {}
variant::variant(float d) : m_v(static_cast<double>(d)) {}
variant::variant(double d) : m_v(d) {}
variant::variant(const char* s) : m_v(std::string(s ? s : "")) {}
variant::variant(const std::string& s) : m_v(s) {}
variant::variant(std::string&& s) : m_v(std::move(s)) {}
variant::variant(const wchar_t* s) : m_v(std::wstring(s ? s : L"")) {}
variant::variant(const std::wstring& s) : m_v(s) {}
variant::variant(const VariantList& l) : m_v(detail::Box<VariantList>(l)) {}
variant::variant(VariantList&& l) : m_v(detail::Box<VariantList>(std::move(l))) {}
variant::variant(const VariantMap& m) : m_v(detail::Box<VariantMap>(m)) {}
variant::variant(VariantMap&& m) : m_v(detail::Box<VariantMap>(std::move(m))) {}

void variant::setInt(std::int64_t v) { m_v = v; }
void variant::setUInt(std::uint64_t v) { m_v = v; }
void variant::setList(VariantList&& l) { m_v = detail::Box<VariantList>(std::move(l)); }
void variant::setObject(const JSObjectPtr& p) { m_v = p; }
void variant::setApi(const JSAPIPtr& p) { m_v = p; }
void variant::setWeakApi(const JSAPIWeakPtr& p) { m_v = p; }
void variant::reset() { m_v = std::monostate(); }

variant::Type variant::get_type() const { return static_cast<Type>(m_v.index()); }

std::string variant::typeName() const { return kTypeNames[m_v.index()]; }

void variant::fail(const char* to) const { throw bad_variant_cast(typeName(), to); }

bool variant::getBool() const {
    if (auto p = std::get_if<bool>(&m_v)) return *p;
    fail("bool");
}
std::int64_t variant::getInt() const {
    if (auto p = std::get_if<std::int64_t>(&m_v)) return *p;
    fail("int64");
}
std::uint64_t variant::getUInt() const {
    if (auto p = std::get_if<std::uint64_t>(&m_v)) return *p;
    fail("uint64");
}
double variant::getDouble() const {
    if (auto p = std::get_if<double>(&m_v)) return *p;
    fail("double");
}
const std::string& variant::getString() const {
    if (auto p = std::get_if<std::string>(&m_v)) return *p;
    fail("string");
}
bool variant::takeString(std::string& out) {
    auto p = std::get_if<std::string>(&m_v);
    if (!p) return false;
    out = std::move(*p);
    p->clear();
    return true;
}
const std::wstring& variant::getWString() const {
    if (auto p = std::get_if<std::wstring>(&m_v)) return *p;
    fail("wstring");
}
const VariantList& variant::getList() const {
    if (auto p = std::get_if<detail::Box<VariantList>>(&m_v)) return p->get();
    fail("VariantList");
}
const VariantMap& variant::getMap() const {
    if (auto p = std::get_if<detail::Box<VariantMap>>(&m_v)) return p->get();
    fail("VariantMap");
}
const JSObjectPtr& variant::getObject() const {
    if (auto p = std::get_if<JSObjectPtr>(&m_v)) return *p;
    fail("JSObject");
}
const JSAPIPtr& variant::getApi() const {
    if (auto p = std::get_if<JSAPIPtr>(&m_v)) return *p;
    fail("JSAPI");
}
const JSAPIWeakPtr& variant::getWeakApi() const {
    if (auto p = std::get_if<JSAPIWeakPtr>(&m_v)) return *p;
    fail("JSAPIWeak");
}

bool variant::toBool() const {
    switch (get_type()) {
    case Type::Bool: return getBool();
    case Type::String:
    case Type::WString: {
        std::string s = toString();
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s == "y" || s == "1" || s == "yes" || s == "true" || s == "t";
    }
    default: try { return toInt64() != 0;
        } catch (const bad_variant_cast&) {
            fail("bool");
        }
    }
}

std::int64_t variant::toInt64() const {
    switch (get_type()) {
    case Type::Bool: return getBool() ? 1 : 0;
    case Type::Int: return getInt();
    case Type::UInt:
        if (getUInt() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
        return static_cast<std::int64_t>(getUInt());
    case Type::Double: {
        double t = std::trunc(getDouble());
        // [-2^63, 2^63): every double in it converts exactly.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) break;
        return static_cast<std::int64_t>(t);
    }
    case Type::String:
    case Type::WString: {
        bool neg;
        std::uint64_t mag;
        if (!parseInteger(toString(), neg, mag)) break;
        if (neg) {
            if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) break;
            return mag == 0 ? 0 : static_cast<std::int64_t>(0 - mag);
        }
        if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
        return static_cast<std::int64_t>(mag);
    }
    default: break;
    }
    fail("int64");
}

std::uint64_t variant::toUInt64() const {
    switch (get_type()) {
    case Type::Bool: return getBool() ? 1 : 0;
    case Type::Int:
        if (getInt() < 0) break;
        return static_cast<std::uint64_t>(getInt());
    case Type::UInt: return getUInt();
    case Type::Double: {
        // A fraction is cut toward zero, so -0.5 gives 0 and -1 is refused.
        double t = std::trunc(getDouble());
        if (!(t > -1.0 && t < 18446744073709551616.0)) break;
        return static_cast<std::uint64_t>(t);
    }
    case Type::String:
    case Type::WString: {
        bool neg;
        std::uint64_t mag;
        if (!parseInteger(toString(), neg, mag)) break;
        if (neg && mag != 0) break;
        return mag;
    }
    default: break;
    }
    fail("uint64");
}

double variant::toDouble() const {
    switch (get_type()) {
    case Type::Bool: return getBool() ? 1.0 : 0.0;
    case Type::Int: return static_cast<double>(getInt());
    case Type::UInt: return static_cast<double>(getUInt());
    case Type::Double: return getDouble();
    case Type::String:
    case Type::WString: {
        double d;
        if (!parseDouble(toString(), d)) break;
        return d;
    }
    default: break;
    }
    fail("double");
}

std::string variant::toString() const {
    switch (get_type()) {
    case Type::String: return getString();
    case Type::WString: return wstring_to_utf8(getWString());
    case Type::Bool: return getBool() ? "true" : "false";
    case Type::Int: return std::to_string(getInt());
    case Type::UInt: return std::to_string(getUInt());
    case Type::Double: return doubleText(getDouble());
    default: break;
    }
    fail("string");
}

std::wstring variant::toWString() const {
    if (get_type() == Type::WString) return getWString();
    try {
        return utf8_to_wstring(toString());
    } catch (const bad_variant_cast&) {
        fail("wstring");
    }
}

VariantList variant::toList() const {
    switch (get_type()) {
    case Type::Empty:
    case Type::Null: return VariantList();
    case Type::List: return getList();
    case Type::Object: {
        const JSObjectPtr& o = getObject();
        if (!o) return VariantList();
        VariantList out;
        if (o->getArrayValues(out)) return out;
        break;
    }
    default: break;
    }
    fail("VariantList");
}

VariantMap variant::toMap() const {
    switch (get_type()) {
    case Type::Empty:
    case Type::Null: return VariantMap();
    case Type::Map: return getMap();
    case Type::Object: {
        const JSObjectPtr& o = getObject();
        VariantMap out;
        if (o) o->getObjectValues(out);
        return out;
    }
    default: break;
    }
    fail("VariantMap");
}

JSObjectPtr variant::toJSObject() const {
    switch (get_type()) {
    case Type::Empty:
    case Type::Null: return JSObjectPtr();
    case Type::Object: return getObject();
    default: break;
    }
    fail("JSObject");
}

JSAPIPtr variant::toJSAPI() const {
    switch (get_type()) {
    case Type::Empty:
    case Type::Null: return JSAPIPtr();
    case Type::Api: return getApi();
    case Type::WeakApi: return getWeakApi().lock();
    default: break;
    }
    fail("JSAPI");
}

std::string wstring_to_utf8(const std::wstring& s) {
    std::string out;
    out.reserve(s.size());
    for (wchar_t wc : s) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring utf8_to_wstring(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t c;
        std::size_t n;
        if (b < 0x80) {
            c = b;
            n = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            n = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            n = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            n = 3;
        } else {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        if (!ok) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += n + 1;
    }
    return out;
}

} // namespace FB
