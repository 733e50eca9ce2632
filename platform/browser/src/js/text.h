#pragma once

// A page's text as UTF-8 bytes for a plug-in (text.cpp).

#include <cstddef>
#include <string>

#include <jsapi.h>

namespace kbrowser {
namespace js {

// A text a page passes to a plug-in, up to 1 GiB of UTF-8. False with a pending error the
// page can catch when it is longer, or when the browser has no room for its copy.
bool encodeUtf8(JSContext* cx, JS::HandleString s, std::string& out);
// A page string of a plug-in's text, read as UTF-8; null with the engine's error pending
// when it cannot be made (bytes that are not UTF-8 among them).
JSString* newStringOfUtf8(JSContext* cx, const std::string& bytes);
// Member names, messages: any length; throws std::bad_alloc when there is no room.
std::string toUtf8(JSContext* cx, JS::HandleString s);
// Test hook: every text of more bytes than this finds no room (0: none).
void failTextsAbove(size_t bytes);

} // namespace js
} // namespace kbrowser
