// Script methods called with fuzzed argument lists through the path a page's
// call takes: the scriptable object's method table, the argument conversion
// of its wrappers and the calling convention, down to the request layer and
// the emulated token. Only methods that leave the token as it is are called
// (the others are script_token's), so that each input replays the same. Whatever the arguments, a
// page sees a result or a script error, never another failure.
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>

#include <boost/make_shared.hpp>

#include "FB/Exceptions.h"
#include "FuzzSupport.h"
#include "ScriptMethods.h"
#include "api/Kestrion.h"
#include "api/KestrionApi.h"
#include "qxtoken_fixture.h"

namespace {

// The properties a page reads, besides the methods.
const char* const kProperties[] = {"version", "errorCodes"};

struct Page {
  boost::shared_ptr<Kestrion> plugin = boost::make_shared<Kestrion>();
  boost::shared_ptr<KestrionApi> api =
      boost::make_shared<KestrionApi>(plugin, FB::BrowserHostPtr(), fuzz::token().crypto);
  Page() { api->Invoke("login", FB::variant_list_of(0, qxemu::kFactoryUserPin)); }
};

Page& page() {
  static Page p;
  return p;
}

// An argument: often one that reaches past the conversion (the device, the
// token's ids, handles and certificate), otherwise any page value.
FB::variant argument(FuzzedDataProvider& in) {
  fuzz::Token& t = fuzz::token();
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return FB::variant(0);
    case 1: return FB::variant(t.keyId);
    case 2: return FB::variant(t.handle);
    case 3: return FB::variant(t.certificate);
    case 4: return FB::variant(in.ConsumeIntegralInRange<int>(0, 64));
    default: return fuzz::pageValue(in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  page();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t methods = std::size(fuzz::kReadingMethods);
  const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, methods + 1);
  const bool property = pick >= methods;
  const std::string method = property ? kProperties[pick - methods] : fuzz::kReadingMethods[pick];
  FB::VariantList arguments;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i)
    arguments.push_back(argument(in));
  try {
    if (property)
      page().api->GetProperty(method);
    else
      page().api->Invoke(method, arguments);
  } catch (const FB::script_error&) {
  }
  return 0;
}
