/*
 * Converts text between code points, UTF-8 and GBK. The ANSI functions and the validity check walk
 * their input with the single-character decoder, whose zero return marks a bad byte; the ANSI
 * functions replace that byte and go on, while the check stops. The GBK functions share one iconv
 * loop and differ only in direction and in the mark they put in for bad input.
 */
#include "base/textconv/text_conv.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace textconv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_code_point(std::string& out, char32_t code_point) {
  char bytes[4];
  out.append(bytes, wcharToUtf8(code_point, bytes));
}

// The output is cleared before the input is read, so the text must not point into it.
void sanitize_into(std::string& out, std::string_view text) {
  out.clear();
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    std::size_t used = utf8ToWchar(text, code_point);
    if (used == 0) {
      append_code_point(out, kReplacement);
      // Moving on by a single byte lets a valid character right after a bad lead byte survive: C3
      // 41 becomes U+FFFD followed by A.
      used = 1;
    } else {
      out.append(text.data(), used);
    }
    text.remove_prefix(used);
  }
}

// A negative length relies on a terminating zero; null gives an empty view whatever the length.
std::string_view view_of(const char* text, long length) {
  if (text == nullptr || length == 0) return {};
  if (length < 0) return std::string_view(text);
  return std::string_view(text, static_cast<std::size_t>(length));
}

// Converts with iconv from `from` to `to`; each input byte that does not
// convert is skipped and `bad` appended in its place.
bool convert(std::string_view text, std::string& out, const char* from, const char* to,
             std::string_view bad) {
  out.clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // With no converter available the whole text is reduced to a single mark.
    out.assign(bad);
    return false;
  }
  bool exact = true;
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char buffer[1024];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t result = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (result != static_cast<std::size_t>(-1)) continue;
    // A full buffer is no error: its content is already appended and iconv has moved the input on,
    // so the next round continues from there.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut at the end): replace one byte.
    exact = false;
    out.append(bad);
    // iconv leaves the input at the start of the sequence it refused. Skipping one byte guarantees
    // progress, but a long character may leave several marks.
    ++in;
    --in_left;
    // Puts the converter back in its initial state, so the refused sequence does not affect what
    // follows.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return exact;
}

}  // namespace

std::size_t wcharToUtf8(char32_t code_point, char out[4]) {
  // Replaced before the length is chosen, so a bad value takes the three-byte branch.
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = kReplacement;
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    // U+4E2D splits into 4, 0x38 and 0x2D, giving E4 B8 AD.
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

std::size_t utf8ToWchar(std::string_view text, char32_t& code_point) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  // The smallest value that needs this length; anything lower is an overlong form.
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, which keeps the loop inside the text.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, and is refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    char32_t code_point;
    std::size_t used = utf8ToWchar(text, code_point);
    if (used == 0) return false;
    text.remove_prefix(used);
  }
  return true;
}

// The returned pointer belongs to the output string and holds only until that string is changed or
// destroyed.
const char* ansiToUtf8(std::string& out, const char* text, long length) {
  sanitize_into(out, view_of(text, length));
  return out.c_str();
}

const char* ansiToUtf8(std::string& out, const char* text) { return ansiToUtf8(out, text, -1); }

const char* utf8ToAnsi(std::string& out, const char* text, long length) {
  sanitize_into(out, view_of(text, length));
  return out.c_str();
}

const char* utf8ToAnsi(std::string& out, const char* text) { return utf8ToAnsi(out, text, -1); }

bool gbkToUtf8(std::string_view text, std::string& out) {
  return convert(text, out, "GBK", "UTF-8", "\xEF\xBF\xBD");
}

bool utf8ToGbk(std::string_view text, std::string& out) {
  return convert(text, out, "UTF-8", "GBK", "?");
}

}  // namespace textconv
