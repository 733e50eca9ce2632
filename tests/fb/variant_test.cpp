// The variant's conversions: one table, value kind by target type.
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes.h"

namespace {

std::string show(bool b) { return b ? "true" : "false"; }
std::string show(const std::string& s) { return s; }
std::string show(const FB::VariantList& l) { return "list:" + std::to_string(l.size()); }
std::string show(const FB::VariantMap& m) { return "map:" + std::to_string(m.size()); }
std::string show(const FB::JSObjectPtr& o) { return o ? "object" : "null"; }
std::string show(double d) {
    std::ostringstream out;
    out << d;
    return out.str();
}
template <class T>
typename std::enable_if<std::is_integral<T>::value, std::string>::type show(T n) {
    return std::to_string(n);
}

template <class T>
std::string attempt(const FB::variant& v) {
    try {
        return show(v.convert_cast<T>());
    } catch (const FB::bad_variant_cast& e) {
        EXPECT_STREQ(e.what(), "bad cast");
        return "!";
    }
}

struct Row {
    const char* label;
    FB::variant value;
    // bool, int64, uint64, int32, double, string, list, map, page object; "!" is a failure
    std::vector<std::string> expected;
};

class Dummy : public FB::JSAPIAuto {};

TEST(Variant, ConvertsEachKindToEachTargetType) {
    auto host = boost::make_shared<FakeHost>();
    FB::JSObjectPtr object = boost::make_shared<FakeObject>(host, FB::VariantMap{{"a", 1}, {"b", "x"}});
    FB::JSObjectPtr array = boost::make_shared<FakeObject>(host, FB::VariantList{"x"});
    auto api = boost::make_shared<Dummy>();
    const std::string none = "!";
    const std::vector<Row> rows = {
        {"undefined", FB::variant(), {none, none, none, none, none, none, "list:0", "map:0", "null"}},
        {"null", FB::FBNull(), {none, none, none, none, none, none, "list:0", "map:0", "null"}},
        {"true", true, {"true", "1", "1", "1", "1", "true", none, none, none}},
        {"false", false, {"false", "0", "0", "0", "0", "false", none, none, none}},
        {"5", 5, {"true", "5", "5", "5", "5", "5", none, none, none}},
        {"-1", -1, {"true", "-1", none, "-1", "-1", "-1", none, none, none}},
        {"2^40",
         std::int64_t(1) << 40,
         {"true", "1099511627776", "1099511627776", none, "1.09951e+12", "1099511627776", none, none, none}},
        {"2^64-1",
         std::numeric_limits<std::uint64_t>::max(),
         {none, none, "18446744073709551615", none, "1.84467e+19", "18446744073709551615", none, none, none}},
        {"0.5", 0.5, {"false", "0", "0", "0", "0.5", "0.5", none, none, none}},
        {"-0.5", -0.5, {"false", "0", "0", "0", "-0.5", "-0.5", none, none, none}},
        {"-1.5", -1.5, {"true", "-1", none, "-1", "-1.5", "-1.5", none, none, none}},
        {"1e300", 1e300, {none, none, none, none, "1e+300", "1e+300", none, none, none}},
        {"NaN", std::nan(""), {none, none, none, none, "nan", "nan", none, none, none}},
        {"\"yes\"", "yes", {"true", none, none, none, none, "yes", none, none, none}},
        {"\"T\"", "T", {"true", none, none, none, none, "T", none, none, none}},
        {"\"2\"", "2", {"false", "2", "2", "2", "2", "2", none, none, none}},
        // Text that holds more than a number is none, whatever follows it.
        {"\"12abc\"", "12abc", {"false", none, none, none, none, "12abc", none, none, none}},
        {"\"2 and more\"", "2 and more", {"false", none, none, none, none, "2 and more", none, none, none}},
        {"\"2\\0junk\"",
         std::string("2\0junk", 6),
         {"false", none, none, none, none, std::string("2\0junk", 6), none, none, none}},
        {"\"12\\0 34\"",
         std::string("12\0 34", 6),
         {"false", none, none, none, none, std::string("12\0 34", 6), none, none, none}},
        {"\"2\\0\"", std::string("2\0", 2), {"false", none, none, none, none, std::string("2\0", 2), none, none, none}},
        {"\"\\0 2\"",
         std::string("\0 2", 3),
         {"false", none, none, none, none, std::string("\0 2", 3), none, none, none}},
        {"\"1e3\"", "1e3", {"false", none, none, none, "1000", "1e3", none, none, none}},
        {"\" 7 \\n\"", " 7 \n", {"false", "7", "7", "7", "7", " 7 \n", none, none, none}},
        // A fraction is cut toward zero, as for a number.
        {"\"2.5\"", "2.5", {"false", "2", "2", "2", "2.5", "2.5", none, none, none}},
        {"\"-1.5\"", "-1.5", {"false", "-1", none, "-1", "-1.5", "-1.5", none, none, none}},
        {"\"2.5x\"", "2.5x", {"false", none, none, none, none, "2.5x", none, none, none}},
        {"\" -3\"", " -3", {"false", "-3", none, "-3", "-3", " -3", none, none, none}},
        {"\"-0\"", "-0", {"false", "0", "0", "0", "-0", "-0", none, none, none}},
        {"\"\"", "", {"false", none, none, none, none, "", none, none, none}},
        {"\"2^67\"",
         "147573952589676412928",
         {"false", none, none, none, "1.47574e+20", "147573952589676412928", none, none, none}},
        {"wide", std::wstring(L"\x414\x430"), {"false", none, none, none, none, "\xD0\x94\xD0\xB0", none, none, none}},
        {"list", FB::VariantList{1, "a"}, {none, none, none, none, none, none, "list:2", none, none}},
        {"map", FB::VariantMap{{"a", 1}}, {none, none, none, none, none, none, none, "map:1", none}},
        {"object", object, {none, none, none, none, none, none, none, "map:2", "object"}},
        {"array", array, {none, none, none, none, none, none, "list:1", "map:1", "object"}},
        {"JSAPI", FB::JSAPIPtr(api), {none, none, none, none, none, none, none, none, none}},
    };
    for (const auto& row : rows) {
        const FB::variant& v = row.value;
        std::vector<std::string> got = {attempt<bool>(v),
                                        attempt<std::int64_t>(v),
                                        attempt<std::uint64_t>(v),
                                        attempt<std::int32_t>(v),
                                        attempt<double>(v),
                                        attempt<std::string>(v),
                                        attempt<FB::VariantList>(v),
                                        attempt<FB::VariantMap>(v),
                                        attempt<FB::JSObjectPtr>(v)};
        EXPECT_EQ(got, row.expected) << row.label;
    }
}

TEST(Variant, ListOfTextsConvertsElementByElement) {
    FB::variant list = FB::VariantList{"a", 2, true};
    EXPECT_EQ(list.convert_cast<std::vector<std::string>>(), (std::vector<std::string>{"a", "2", "true"}));
    FB::variant bad = FB::VariantList{"a", FB::VariantMap()};
    EXPECT_THROW(bad.convert_cast<std::vector<std::string>>(), FB::bad_variant_cast);
}

TEST(Variant, HoldsWhatItWasGiven) {
    EXPECT_EQ(FB::variant("text").get_type(), FB::variant::Type::String) << "a C string is text, never a boolean";
    EXPECT_EQ(FB::variant(std::vector<std::string>{"a"}).get_type(), FB::variant::Type::List);
    enum Code : unsigned { kCode = 19 };
    EXPECT_EQ(FB::variant(kCode).get_type(), FB::variant::Type::UInt);
    EXPECT_EQ(FB::variant(7UL).cast<std::uint64_t>(), 7u);
    auto api = boost::make_shared<Dummy>();
    FB::variant weak = boost::weak_ptr<Dummy>(api);
    EXPECT_EQ(weak.get_type(), FB::variant::Type::WeakApi);
    EXPECT_EQ(api.use_count(), 1) << "a weak reference does not keep the object";
    EXPECT_THROW(FB::variant(1).cast<std::string>(), FB::bad_variant_cast);
    FB::VariantMap m{{"b", 1}, {"a", 2}, {"B", 3}};
    FB::variant copy = m;
    m.clear();
    EXPECT_EQ(copy.getMap().begin()->first, "B") << "keys in byte order, held by value";
}

TEST(Variant, Utf8AndWideTextRoundTrip) {
    const std::wstring wide = L"A\x44F\x20AC\x1F600";
    EXPECT_EQ(FB::utf8_to_wstring(FB::wstring_to_utf8(wide)), wide);
    EXPECT_EQ(FB::utf8_to_wstring("\xFF"), std::wstring(L"\xFFFD")) << "malformed input is replaced";
    EXPECT_EQ(FB::utf8_to_wstring("\xD0"), std::wstring(L"\xFFFD")) << "a cut sequence is replaced";
}

} // namespace
