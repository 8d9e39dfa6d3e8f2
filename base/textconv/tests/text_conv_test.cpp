/*
 * Checks the UTF-8 encoder and decoder against each other, then the validating ANSI copies, then
 * the GBK conversions. Expected texts are spelled as bytes, so the results do not depend on the
 * encoding of the source. Bad input is tested for what is left in the output as well as for the
 * return value.
 */
#include "base/textconv/text_conv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace textconv;

TEST(TextConv, EncodesAndDecodesEveryLength) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  } cases[] = {
      {U'A', "A"},
      {0xE9, "\xC3\xA9"},
      {0x4E2D, "\xE4\xB8\xAD"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    char out[4];
    std::size_t n = wcharToUtf8(c.code_point, out);
    EXPECT_EQ(std::string(out, n), c.bytes);
    char32_t decoded = 0;
    EXPECT_EQ(utf8ToWchar(c.bytes, decoded), c.bytes.size());
    EXPECT_EQ(decoded, c.code_point);
  }
  // A surrogate and a value just past U+10FFFF both come out as the three bytes of U+FFFD.
  char out[4];
  EXPECT_EQ(std::string(out, wcharToUtf8(0xD800, out)), "\xEF\xBF\xBD");
  EXPECT_EQ(std::string(out, wcharToUtf8(0x110000, out)), "\xEF\xBF\xBD");
}

TEST(TextConv, RefusesMalformedSequences) {
  const char* bad[] = {
      "\x80",              // stray continuation
      "\xC3",              // cut at the end
      "\xC0\xAF",          // overlong "/"
      "\xE0\x83\xA9",      // overlong U+00E9 (three bytes for a two-byte character)
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE4\xB8",          // cut
      "\xFF",
  };
  for (const char* text : bad) {
    // The 7 is a marker: a refused sequence must leave it untouched.
    char32_t code_point = 7;
    EXPECT_EQ(utf8ToWchar(text, code_point), 0u) << testing::PrintToString(text);
    EXPECT_EQ(code_point, 7u);
    EXPECT_FALSE(isValidUtf8(text));
  }
}

TEST(TextConv, AnsiIsUtf8AndIsValidated) {
  std::string out;
  EXPECT_STREQ(ansiToUtf8(out, "plain ascii"), "plain ascii");
  EXPECT_STREQ(utf8ToAnsi(out, "\xE4\xB8\xAD\xE6\x96\x87"), "\xE4\xB8\xAD\xE6\x96\x87");
  // One mark stands for each refused byte, so the cut pair E4 B8 gives two. The literal is split
  // after FF because b would otherwise be read as another hex digit.
  EXPECT_STREQ(utf8ToAnsi(out, "a\xFF" "b\xE4\xB8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(isValidUtf8(out));
  EXPECT_STREQ(ansiToUtf8(out, "abcdef", 3), "abc");
  EXPECT_STREQ(ansiToUtf8(out, nullptr), "");
  // A length cuts a character: the cut part is replaced, nothing read beyond.
  EXPECT_STREQ(ansiToUtf8(out, "\xE4\xB8\xAD", 2), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextConv, GbkRoundTrip) {
  std::string utf8;
  EXPECT_TRUE(gbkToUtf8("\xD6\xD0\xCE\xC4 ok", utf8));  // "中文 ok"
  EXPECT_EQ(utf8, "\xE4\xB8\xAD\xE6\x96\x87 ok");
  std::string gbk;
  EXPECT_TRUE(utf8ToGbk(utf8, gbk));
  EXPECT_EQ(gbk, "\xD6\xD0\xCE\xC4 ok");
}

TEST(TextConv, GbkBadInputIsReplacedNotLost) {
  std::string out;
  EXPECT_FALSE(gbkToUtf8("a\xD6", out));  // lead byte cut at the end
  EXPECT_EQ(out, "a\xEF\xBF\xBD");
  // Only the neighbours and the presence of a mark are checked, not how many marks the four bytes
  // leave.
  EXPECT_FALSE(utf8ToGbk("x\xF0\x9F\x98\x80y", out));  // not in GBK
  EXPECT_EQ(out.front(), 'x');
  EXPECT_EQ(out.back(), 'y');
  EXPECT_NE(out.find('?'), std::string::npos);
  // Empty input counts as exact and clears what the previous call left in the output.
  EXPECT_TRUE(gbkToUtf8("", out));
  EXPECT_EQ(out, "");
}

}  // namespace
