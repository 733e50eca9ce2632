// The plug-in's method table, as a page sees it. For test binaries that link
// the plug-in object (kestrion_plugin_core).
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "api/Kestrion.h"
#include "api/KestrionApi.h"

namespace testsupport {

// The methods the plug-in's object has of its own, beside those every
// scriptable object has.
inline std::set<std::string> pageMethods() {
  const auto plugin = boost::make_shared<Kestrion>();
  const auto api = boost::make_shared<KestrionApi>(plugin, FB::BrowserHostPtr(), nullptr);
  const auto bare = boost::make_shared<FB::JSAPIAuto>("bare");
  std::vector<std::string> members;
  api->getMemberNames(members);
  std::set<std::string> methods;
  for (const std::string& name : members)
    if (api->HasMethod(name) && !bare->HasMethod(name)) methods.insert(name);
  return methods;
}

}  // namespace testsupport
