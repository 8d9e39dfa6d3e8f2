// Text conversions. Texts are UTF-8 inside the system. The "ANSI code page"
// of the older interfaces is UTF-8 on Linux too, so the ANSI conversions are
// identities that only validate: every invalid byte sequence becomes U+FFFD,
// so their output is always well-formed UTF-8. Texts that arrive from
// recordings and peers in the local 8-bit code page are GBK and are turned
// into UTF-8 with gbkToUtf8 where they enter.
//
// All functions are thread-safe and keep no state. They never read outside
// the input they are given nor write outside the output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textconv {

// Encodes one code point as 1 to 4 UTF-8 bytes into `out` and returns the
// count; surrogates and values above U+10FFFF are encoded as U+FFFD.
std::size_t wcharToUtf8(char32_t code_point, char out[4]);

// Decodes the UTF-8 character at the start of `text`: stores its code point
// and returns the bytes it takes (1 to 4). Returns 0 for an invalid or cut
// sequence (overlong forms, surrogates, values above U+10FFFF, stray
// continuation bytes), with `code_point` left unchanged.
std::size_t utf8ToWchar(std::string_view text, char32_t& code_point);

// True when the whole text is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// ANSI (UTF-8 on Linux) to UTF-8 and back: copy `text` into `out`, putting
// U+FFFD in place of each invalid sequence. A negative length means the
// text is terminated. Return out.c_str().
const char* ansiToUtf8(std::string& out, const char* text, long length);
const char* ansiToUtf8(std::string& out, const char* text);
const char* utf8ToAnsi(std::string& out, const char* text, long length);
const char* utf8ToAnsi(std::string& out, const char* text);

// GBK to UTF-8 and back through iconv. A sequence that cannot be converted
// becomes U+FFFD (to UTF-8) or "?" (to GBK) and the conversion goes on.
// Return true when every character converted exactly; `out` holds the
// result either way.
bool gbkToUtf8(std::string_view text, std::string& out);
bool utf8ToGbk(std::string_view text, std::string& out);

}  // namespace textconv
