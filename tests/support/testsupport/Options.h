// The facade's option sets, made in one expression:
// on(&KestrionCore::SignOptions::detached, &KestrionCore::SignOptions::addSignTime).
#pragma once

#include <initializer_list>

namespace testsupport {

// The set with the given members true and the others as a new set has them.
template <typename Options, typename... More>
Options on(bool Options::*first, More... more) {
  Options options;
  for (bool Options::*member : std::initializer_list<bool Options::*>{first, more...})
    options.*member = true;
  return options;
}

}  // namespace testsupport
