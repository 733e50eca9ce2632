// The framework's value conversions: every conversion a method's argument or
// an option value may go through.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "FuzzSupport.h"

namespace {

template <typename T>
bool convert(const FB::variant& v, T& out) {
  try {
    out = v.convert_cast<T>();
    return true;
  } catch (const FB::bad_variant_cast&) {
    return false;
  }
}

// A narrow integer converts exactly when the 64-bit one does and is in its
// range, to the same number.
template <typename T>
void checkInteger(const FB::variant& v) {
  typedef
      typename std::conditional<std::is_signed<T>::value, std::int64_t, std::uint64_t>::type Wide;
  T narrow;
  Wide wide;
  const bool narrowOk = convert(v, narrow);
  const bool wideOk = convert(v, wide);
  const bool inRange = wideOk && wide >= static_cast<Wide>(std::numeric_limits<T>::min()) &&
                       wide <= static_cast<Wide>(std::numeric_limits<T>::max());
  if (narrowOk != inRange || (narrowOk && static_cast<Wide>(narrow) != wide)) std::abort();
}

void exercise(const FB::variant& v, int depth = 0) {
  FB::variant copy = v;
  if (copy.get_type() != v.get_type() || copy.typeName() != v.typeName()) std::abort();
  bool b;
  double d;
  float f;
  std::string s;
  std::wstring w;
  FB::VariantList list;
  FB::VariantMap map;
  std::vector<std::string> strings;
  std::vector<unsigned long> numbers;
  convert(v, b);
  convert(v, d);
  convert(v, f);
  checkInteger<std::int8_t>(v);
  checkInteger<std::int32_t>(v);
  checkInteger<std::uint8_t>(v);
  checkInteger<std::uint16_t>(v);
  checkInteger<std::uint32_t>(v);
  checkInteger<std::int64_t>(v);
  checkInteger<std::uint64_t>(v);
  if (convert(v, s)) FB::utf8_to_wstring(s);
  if (convert(v, w)) FB::wstring_to_utf8(w);
  convert(v, strings);
  convert(v, numbers);
  // A few elements two levels down are enough: every failed conversion
  // throws, and whole trees would only slow the runs down.
  if (depth >= 2) return;
  if (convert(v, list))
    for (std::size_t i = 0; i < list.size() && i < 3; ++i) exercise(list[i], depth + 1);
  if (convert(v, map)) {
    std::size_t i = 0;
    for (auto e = map.begin(); e != map.end() && i < 3; ++e, ++i) exercise(e->second, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  exercise(fuzz::pageValue(in));
  return 0;
}
