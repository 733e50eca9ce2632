// What a call throws, for assertions on the system's error codes.
#pragma once

#include <string>

#include <boost/exception/get_error_info.hpp>

#include "core/Exception.h"

namespace testsupport {

// The code an Exception carries, or 0 when the call does not throw one.
template <typename F>
unsigned errorOf(F&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.errorCode();
  }
  return 0;
}

// The message an Exception carries, or "" when the call does not throw one.
template <typename F>
std::string messageOf(F&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// The comment an exception of type E carries ("" when it has none), or
// "<no exception>" when the call throws none.
template <typename E = Exception, typename F>
std::string commentOf(F&& call) {
  try {
    call();
  } catch (const E& e) {
    const std::string* comment = boost::get_error_info<tag_comment>(e);
    return comment != nullptr ? *comment : std::string();
  }
  return "<no exception>";
}

}  // namespace testsupport
