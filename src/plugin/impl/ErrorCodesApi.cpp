#include "impl/ErrorCodesApi.h"

#include "core/ErrorCodes.h"

ErrorCodesApi::ErrorCodesApi(const boost::shared_ptr<FB::BrowserHost>& /*host*/)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>") {
  // Every page-scope number under its constant's name without the QX_PC_ prefix.
#define KESTRION_ERROR_NAME_page(name) \
  registerAttribute(#name, static_cast<int>(QX_PC_##name), true);
#define KESTRION_ERROR_NAME_internal(name)
#define KESTRION_REGISTER_ERROR_NAME(name, number, scope) KESTRION_ERROR_NAME_##scope(name)
  KESTRION_ERROR_CODES(KESTRION_REGISTER_ERROR_NAME)
#undef KESTRION_REGISTER_ERROR_NAME
#undef KESTRION_ERROR_NAME_internal
#undef KESTRION_ERROR_NAME_page
}

ErrorCodesApi::~ErrorCodesApi() = default;
