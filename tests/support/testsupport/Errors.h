// What a call throws, for assertions on the system's error codes.
#pragma once

#include <string>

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

}  // namespace testsupport
