// A certificate request from a page: [subject, extensions, options,
// attributes] as JSON, read by the request layer and built and signed with
// the key on the emulated token. The attributes ({oid: [base64 DER, ...]})
// have no page form yet and go to the facade directly.
#include <exception>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "impl/KestrionImpl.h"
#include "impl/RequestOptions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::token();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FB::variant value;
  if (!fuzz::pageValueFromJson(data, size, value) || !value.is_of_type<FB::VariantList>()) return 0;
  FB::VariantList parts = value.getList();
  parts.resize(4);
  fuzz::Token& t = fuzz::token();
  try {
    const RequestOptions::Pkcs10 request =
        RequestOptions::pkcs10(parts[0].convert_cast<FB::VariantList>(),
                               parts[1].convert_cast<FB::VariantMap>(), parts[2]);
    CustomAttributesMap attributes;
    for (const auto& entry : parts[3].convert_cast<FB::VariantMap>())
      for (const std::string& der : entry.second.convert_cast<std::vector<std::string>>())
        attributes[entry.first].push_back(Base64::decode<std::vector<unsigned char>>(der));
    KestrionCore& core = *t.impl;
    core.createPkcs10(t.device, t.keyId, request.subject, request.extensions, request.signTool,
                      request.hash, request.customExtensions, attributes);
  } catch (const std::exception&) {
  }
  return 0;
}
