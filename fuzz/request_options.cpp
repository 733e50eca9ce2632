// Option maps and arguments of every request, as JSON: each reader of the
// request layer gets the same map. Where the JSON gives an option plainly (a
// boolean for a flag, a text, a list of texts) what a reader made of it must
// say the same, and an option not given must read as its default.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "impl/RequestOptions.h"

namespace {

// Runs one reader and reports whether it returned (true) or threw a std::exception (false); any
// other exception still escapes. Each reader's result is checked only when this returns true.
template <typename F>
bool attempt(F&& read) {
  try {
    read();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A flag: the boolean given, or `otherwise` when not given.
void checkFlag(const FB::VariantMap& options, const std::string& name, bool read,
               bool otherwise = false) {
  const auto given = options.find(name);
  // An option given with a value that is not a boolean is not checked, whatever the reader made of
  // it.
  if (given == options.end()
          ? read != otherwise
          : given->second.is_of_type<bool>() && read != given->second.cast<bool>())
    std::abort();
}

// A text option: the text given, or `otherwise` when not given.
void checkText(const FB::VariantMap& options, const std::string& name, const std::string& read,
               const std::string& otherwise) {
  const auto given = options.find(name);
  // As with flags, a value that is not a text is not checked.
  if (given == options.end()
          ? read != otherwise
          : given->second.is_of_type<std::string>() && read != given->second.cast<std::string>())
    std::abort();
}

// A list option: when absent, the reader must give an empty list. When it is not a list, or any
// element is not a text, nothing is checked. Otherwise the reader's texts must match the list
// exactly and in the same order.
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
  // Input the page layer does not accept as JSON is skipped.
  if (!fuzz::pageValueFromJson(data, size, value)) return 0;
  FB::VariantMap options;
  // If the value is not a map, options stays empty, so every reader below still runs and must give
  // its defaults.
  attempt([&] { options = value.convert_cast<FB::VariantMap>(); });
  // When the map holds "recipients", encrypt gets that value as its first argument; otherwise it
  // gets the whole JSON value.
  const FB::variant* recipients = RequestOptions::find(options, "recipients");

  // Only throwing a std::exception or returning is allowed here; the result is not checked.
  attempt([&] { RequestOptions::wantsDeviceEvents(value); });
  bool admin = false;
  if (attempt([&] { admin = RequestOptions::useAdminPin(options); }))
    checkFlag(options, "useAdminPin", admin);
  KestrionCore::FormatOptions format;
  if (attempt([&] { format = RequestOptions::formatOptions(options); })) {
    checkText(options, "adminPin", format.adminPin, "");
    checkText(options, "newUserPin", format.newUserPin, "");
    // The label is present in the result exactly when the map has the key, so an empty label still
    // counts as given.
    if (options.count("label") != (format.label ? 1u : 0u)) std::abort();
    if (format.label) checkText(options, "label", *format.label, "");
  }
  // keyPair is only run, without and with a key id, and its result is not checked.
  attempt([&] { RequestOptions::keyPair(boost::none, options); });
  attempt([&] { RequestOptions::keyPair(std::string("A"), options); });
  RequestOptions::Sign sign;
  if (attempt([&] { sign = RequestOptions::sign(options); })) {
    checkFlag(options, "detached", sign.options.detached);
    // The result holds the opposite flag, so the page option's default is true.
    checkFlag(options, "addUserCertificate", !sign.options.omitUserCertificate, true);
    checkFlag(options, "addSignTime", sign.options.addSignTime);
    checkFlag(options, "useHardwareHash", sign.options.useHardwareHash);
    checkFlag(options, "addSystemInfo", sign.options.addSystemInfo);
    checkText(options, "CMS", sign.cms, "");
  }
  RequestOptions::Verify verify;
  if (attempt([&] { verify = RequestOptions::verify(options); })) {
    checkFlag(options, "base64", verify.options.base64);
    checkFlag(options, "useHardwareHash", verify.options.useHardwareHash);
    // Same inversion: the certificate is verified unless the page says false.
    checkFlag(options, "verifyCertificate", !verify.options.skipCertificateVerify, true);
    checkText(options, "data", verify.data, "");
    checkTexts(options, "certificates", verify.certificates);
    checkTexts(options, "CA", verify.caCertificates);
    checkTexts(options, "CRL", verify.crls);
  }
  RequestOptions::Encrypt encrypt;
  if (attempt(
          [&] { encrypt = RequestOptions::encrypt(recipients ? *recipients : value, options); }))
    checkFlag(options, "base64", encrypt.options.base64);
  KestrionCore::DigestOptions digest;
  if (attempt([&] { digest = RequestOptions::digest(options); })) {
    checkFlag(options, "useHardwareHash", digest.useHardwareHash);
    checkFlag(options, "base64", digest.base64);
  }
  RequestOptions::RawSign raw;
  if (attempt([&] { raw = RequestOptions::rawSign(options); })) {
    checkFlag(options, "computeHash", raw.options.computeHash);
    checkFlag(options, "useHardwareHash", raw.options.useHardwareHash);
  }
  std::string ukm;
  // The default here matches kDefaultUkm in the raw-operations fuzzer.
  if (attempt([&] { ukm = RequestOptions::deriveUkm(options); }))
    checkText(options, "ukm", ukm, "00:00:00:00:00:00:00:01");
  return 0;
}
