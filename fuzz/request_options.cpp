// Option maps and arguments of every request, as JSON: each reader of the
// request layer gets the same map. Where the JSON gives an option plainly (a
// boolean for a flag, a text, a list of texts) what a reader made of it must
// say the same, and an option not given must read as its default.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "impl/RequestOptions.h"

namespace {

typedef RequestOptions::Flags Flags;

template <typename F>
bool attempt(F&& read) {
  try {
    read();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A flag read only when given (always: false when not given).
void checkFlag(const FB::VariantMap& options, const Flags& flags, const std::string& name,
               bool always) {
  const auto given = options.find(name);
  const auto read = flags.find(name);
  if (given == options.end()) {
    if (always ? read == flags.end() || read->second : read != flags.end()) std::abort();
  } else if (given->second.is_of_type<bool>()) {
    if (read == flags.end() || read->second != given->second.cast<bool>()) std::abort();
  }
}

void checkFlags(const FB::VariantMap& options, const Flags& flags, std::vector<std::string> names,
                bool always) {
  for (const std::string& name : names) checkFlag(options, flags, name, always);
  for (const auto& flag : flags)
    if (std::find(names.begin(), names.end(), flag.first) == names.end()) std::abort();
}

// A text option: the text given, or `otherwise` when not given.
void checkText(const FB::VariantMap& options, const std::string& name, const std::string& read,
               const std::string& otherwise) {
  const auto given = options.find(name);
  if (given == options.end()
          ? read != otherwise
          : given->second.is_of_type<std::string>() && read != given->second.cast<std::string>())
    std::abort();
}

void checkTexts(const FB::VariantMap& options, const std::string& name,
                const std::vector<std::string>& read) {
  const auto given = options.find(name);
  if (given == options.end()) {
    if (!read.empty()) std::abort();
    return;
  }
  if (!given->second.is_of_type<FB::VariantList>()) return;
  std::vector<std::string> texts;
  for (const FB::variant& text : given->second.cast<FB::VariantList>()) {
    if (!text.is_of_type<std::string>()) return;
    texts.push_back(text.cast<std::string>());
  }
  if (read != texts) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FB::variant value;
  if (!fuzz::pageValueFromJson(data, size, value)) return 0;
  FB::VariantMap options;
  attempt([&] { options = value.convert_cast<FB::VariantMap>(); });
  const FB::variant* recipients = RequestOptions::find(options, "recipients");

  attempt([&] { RequestOptions::wantsDeviceEvents(value); });
  bool admin = false;
  if (attempt([&] { admin = RequestOptions::useAdminPin(options); }))
    checkFlags(options, Flags{{"useAdminPin", admin}}, {"useAdminPin"}, true);
  std::map<std::string, std::string> texts;
  if (attempt([&] { texts = RequestOptions::formatOptions(options); })) {
    for (const char* name : {"adminPin", "newUserPin", "label"}) {
      if (options.count(name) != texts.count(name)) std::abort();
      if (texts.count(name) != 0) checkText(options, name, texts[name], "");
    }
  }
  attempt([&] { RequestOptions::keyPair(boost::none, options); });
  attempt([&] { RequestOptions::keyPair(std::string("A"), options); });
  RequestOptions::Sign sign;
  if (attempt([&] { sign = RequestOptions::sign(options); })) {
    checkFlags(
        options, sign.flags,
        {"detached", "addUserCertificate", "addSignTime", "useHardwareHash", "addSystemInfo"},
        false);
    checkText(options, "CMS", sign.cms, "");
  }
  RequestOptions::Verify verify;
  if (attempt([&] { verify = RequestOptions::verify(options); })) {
    checkFlags(options, verify.flags, {"base64", "useHardwareHash", "verifyCertificate"}, false);
    checkText(options, "data", verify.data, "");
    checkTexts(options, "certificates", verify.certificates);
    checkTexts(options, "CA", verify.caCertificates);
    checkTexts(options, "CRL", verify.crls);
  }
  attempt([&] { RequestOptions::encrypt(recipients ? *recipients : value, options); });
  Flags flags;
  if (attempt([&] { flags = RequestOptions::digestFlags(options); }))
    checkFlags(options, flags, {"useHardwareHash", "base64"}, true);
  RequestOptions::RawSign raw;
  if (attempt([&] { raw = RequestOptions::rawSign(options); }))
    checkFlags(options, raw.flags, {"computeHash", "useHardwareHash"}, true);
  std::string ukm;
  if (attempt([&] { ukm = RequestOptions::deriveUkm(options); }))
    checkText(options, "ukm", ukm, "00:00:00:00:00:00:00:01");
  return 0;
}
