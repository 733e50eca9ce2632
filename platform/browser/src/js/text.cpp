// A page's text on its way to a plug-in: UTF-8 bytes (zero characters included) in a
// std::string the plug-in takes over, so a queued call keeps it without another copy.
// Most texts are Latin-1 and ASCII (base64, hex, CMS in PEM), which are their own UTF-8:
// those are checked and copied in one pass. Memory running out is the page's error to catch.
#include "js/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include <encoding_rs_mem.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <js/CharacterEncoding.h>
#include <js/MemoryFunctions.h>
#include <js/String.h>
#include <js/Utility.h>
#include <mozilla/Span.h>

#include "common/BigText.h"
#include "js/engine.h"

namespace kbrowser {
namespace js {

namespace {

// Far above real use (CMS texts of some hundred MiB), far below what exhausts the browser.
// The plug-in's bound on what its queued calls hold at once is as large (QueuedData::kBound,
// src/plugin/api/TaskQueue.h), so a call queued alone with the longest text is taken.
constexpr size_t kMaxTextBytes = size_t(1) << 30;
size_t g_failTextsAbove = 0;

// Room for n bytes. A big text lands in memory the process has not touched (a 64 MiB
// block is mapped anew for each call; a queued call keeps its copy until a worker is
// done with it), and a first touch of a fresh 4 KiB page can cost more than copying it
// (about 20 to 50 us under some hypervisors: a plain 64 MiB copy then takes 16 384
// faults and 0.3 to 0.8 s). So from 2 MiB on the block is whole huge pages made present
// in one call, in this thread, before the copy (BigText.h): some 35 faults a 64 MiB text.
// Where free memory is fragmented the kernel compacts it to make huge pages (defrag
// "madvise"), which measured faster than the 4 KiB faults it saves
// (platform/browser/README.md).
void reserveText(std::string& out, size_t n) {
    if (g_failTextsAbove && n > g_failTextsAbove) throw std::bad_alloc();
    BigText::reserve(out, n);
}

// Whether these Latin-1 characters are all ASCII, 64 at a time.
bool allAscii(const unsigned char* chars, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 64 <= n; i += 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(chars + i);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                         _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        if (_mm_movemask_epi8(any) != 0) return false;
    }
#endif
    uint64_t seen = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, chars + i, 8);
        seen |= word;
    }
    for (; i < n; ++i) seen |= chars[i];
    return (seen & 0x8080808080808080u) == 0;
}

// An ASCII text is its own UTF-8: copied piece by piece, each piece checked just before
// its copy reads it again from cache, instead of a pass to measure the UTF-8 and another
// to copy. False (out unspecified) when a character is not ASCII.
bool copyAscii(JSLinearString* linear, size_t length, std::string& out) {
    constexpr size_t kPiece = size_t(64) << 10;
    JS::AutoCheckCannotGC nogc;
    const unsigned char* chars = JS::GetLatin1LinearStringChars(nogc, linear);
    const size_t first = std::min(length, kPiece);
    if (!allAscii(chars, first)) return false; // before making room
    reserveText(out, length);
    out.append(reinterpret_cast<const char*>(chars), first);
    for (size_t done = first; done < length;) {
        const size_t n = std::min(kPiece, length - done);
        if (!allAscii(chars + done, n)) return false;
        out.append(reinterpret_cast<const char*>(chars) + done, n);
        done += n;
    }
    return true;
}

// UTF-8 of the whole string, zero characters included; false when it is longer than
// maxBytes. Throws std::bad_alloc when there is no room for it.
bool copyUtf8(JSLinearString* linear, std::string& out, size_t maxBytes) {
    // No character takes less than one byte of UTF-8.
    const size_t length = JS::GetLinearStringLength(linear);
    if (length > maxBytes) return false;
    if (JS::LinearStringHasLatin1Chars(linear) && copyAscii(linear, length, out)) return true;
    size_t n = JS::GetDeflatedUTF8StringLength(linear);
    if (n > maxBytes) return false;
    reserveText(out, n);
    out.resize(n);
    JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(&out[0], n));
    return true;
}

// A big ASCII text from a plug-in as a Latin-1 page string whose characters are copied
// once, checked piece by piece, into a block made present before the copy (as a text on
// its way to a plug-in is). False, with nothing made, when a character is not ASCII.
bool newAsciiString(JSContext* cx, const std::string& bytes, JSString*& out) {
    constexpr size_t kPiece = size_t(64) << 10;
    const size_t n = bytes.size();
    const unsigned char* from = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!allAscii(from, std::min(n, kPiece))) return false; // before making room
    const size_t room = BigText::room(n);
    JS::UniqueLatin1Chars chars(static_cast<JS::Latin1Char*>(JS_string_malloc(cx, room)));
    if (!chars) {
        JS_ReportOutOfMemory(cx);
        out = nullptr;
        return true;
    }
    BigText::advise(chars.get(), room, n);
    for (size_t done = 0; done < n; done += kPiece) {
        const size_t piece = std::min(kPiece, n - done);
        if (done && !allAscii(from + done, piece)) return false;
        std::memcpy(chars.get() + done, from + done, piece);
    }
    out = JS_NewLatin1String(cx, std::move(chars), n);
    return true;
}

// Any other big text from a plug-in, decoded by the engine's own converters into a block
// made as above, which the page string takes over: Latin-1 when every character fits,
// else UTF-16. The converters want a character of room for each byte; the part surely
// written (a Latin-1 character for every 2 bytes at least, a UTF-16 unit for every 3) is
// made present first, the rest of the block faults in a huge page at a time as it is
// written, and what is left over goes back. False, with nothing made, when the bytes are
// not UTF-8: the engine's own decoder then says so, as it always did.
bool newWideString(JSContext* cx, const std::string& bytes, JSString*& out) {
    const size_t n = bytes.size();
    const bool latin1 = JS::FindSmallestEncoding(JS::UTF8Chars(bytes.data(), n)) != JS::SmallestEncoding::UTF16;
    const size_t unit = latin1 ? 1 : 2;
    const size_t room = BigText::room(n * unit);
    void* block = JS_string_malloc(cx, room);
    if (!block) {
        JS_ReportOutOfMemory(cx);
        out = nullptr;
        return true;
    }
    BigText::advise(block, room, latin1 ? n / 2 : n / 3 * 2);
    size_t length;
    if (latin1) {
        // Valid UTF-8 of Latin-1 characters only: FindSmallestEncoding read it all.
        length = encoding_mem_convert_utf8_to_latin1_lossy(bytes.data(), n, static_cast<char*>(block), n);
    } else {
        length =
            encoding_mem_convert_utf8_to_utf16_without_replacement(bytes.data(), n, static_cast<char16_t*>(block), n);
        if (length == SIZE_MAX) {
            JS_string_free(cx, block);
            return false;
        }
    }
    if (void* fitted = JS_string_realloc(cx, block, room, length * unit)) block = fitted;
    if (latin1)
        out = JS_NewLatin1String(cx, JS::UniqueLatin1Chars(static_cast<JS::Latin1Char*>(block)), length);
    else
        out = JS_NewUCStringDontDeflate(cx, JS::UniqueTwoByteChars(static_cast<char16_t*>(block)), length);
    return true;
}

} // namespace

JSString* newStringOfUtf8(JSContext* cx, const std::string& bytes) {
    JSString* s = nullptr;
    if (bytes.size() >= BigText::kHuge && (newAsciiString(cx, bytes, s) || newWideString(cx, bytes, s))) return s;
    return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(bytes.data(), bytes.size()));
}

// A page's text on its way to a plug-in: one the browser cannot make room for is an
// error the page can catch, as one too long is.
bool encodeUtf8(JSContext* cx, JS::HandleString s, std::string& out) {
    JSLinearString* linear = JS_EnsureLinearString(cx, s);
    if (!linear) return false;
    try {
        if (copyUtf8(linear, out, kMaxTextBytes)) return true;
        return throwError(cx, "a text longer than 1 GiB cannot be passed to a plug-in");
    } catch (const std::bad_alloc&) {
        std::string().swap(out);
        JS_ReportErrorUTF8(cx, "out of memory: no room for a text of %zu characters on its way to a plug-in",
                           JS::GetLinearStringLength(linear));
        return false;
    }
}

void failTextsAbove(size_t bytes) { g_failTextsAbove = bytes; }

std::string toUtf8(JSContext* cx, JS::HandleString s) {
    std::string out;
    JSLinearString* linear = JS_EnsureLinearString(cx, s);
    if (!linear) throw std::bad_alloc();
    copyUtf8(linear, out, out.max_size());
    return out;
}

} // namespace js
} // namespace kbrowser
