// Option maps and arguments of every request, as JSON: each reader of the
// request layer gets the same map.
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "impl/RequestOptions.h"

namespace {

template <typename F>
void attempt(F&& read) {
  try {
    read();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FB::variant value;
  if (!fuzz::pageValueFromJson(data, size, value)) return 0;
  FB::VariantMap options;
  attempt([&] { options = value.convert_cast<FB::VariantMap>(); });
  const FB::variant* recipients = RequestOptions::find(options, "recipients");

  attempt([&] { RequestOptions::wantsDeviceEvents(value); });
  attempt([&] { RequestOptions::useAdminPin(options); });
  attempt([&] { RequestOptions::formatOptions(options); });
  attempt([&] { RequestOptions::keyPair(boost::none, options); });
  attempt([&] { RequestOptions::keyPair(std::string("A"), options); });
  attempt([&] { RequestOptions::sign(options); });
  attempt([&] { RequestOptions::verify(options); });
  attempt([&] { RequestOptions::encrypt(recipients ? *recipients : value, options); });
  attempt([&] { RequestOptions::digestFlags(options); });
  attempt([&] { RequestOptions::rawSign(options); });
  attempt([&] { RequestOptions::deriveUkm(options); });
  return 0;
}
