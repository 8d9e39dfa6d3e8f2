#include "plugin/winrender/tools/caption_drawing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace winrender::tools {
namespace {

const std::vector<std::string> kFonts = {CJK_FONT, LATIN_FONT};
const char kFamilies[] = "Droid Sans Fallback, DejaVu Sans";

int inked(const DrawnCaption& c) {
  return int(
      std::count_if(c.coverage.begin(), c.coverage.end(), [](uint8_t a) { return a > 128; }));
}

TEST(CaptionDrawing, DrawsTheNoticeCaptionsInFull) {
  DrawnCaption local, remote;
  std::string error;
  ASSERT_TRUE(draw_caption("您的宽带不足, 已关闭视频", kFonts, kFamilies, 44, &local, &error))
      << error;
  ASSERT_TRUE(draw_caption("对方宽带不足, 已关闭视频", kFonts, kFamilies, 44, &remote, &error))
      << error;
  // Eleven CJK glyphs of an em each, a comma and a space.
  EXPECT_GT(local.width, 11 * 44);
  EXPECT_LT(local.width, 13 * 44);
  EXPECT_GE(local.height, 44);
  EXPECT_EQ(local.coverage.size(), size_t(local.width) * local.height);
  EXPECT_GT(inked(local), 1000);
  EXPECT_NE(local.coverage, remote.coverage);
}

// Only the given font files count: text that they cannot show is refused
// rather than drawn as missing-glyph boxes, whatever else the machine has.
TEST(CaptionDrawing, RefusesWhatTheFontsCannotShow) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> fonts;
  } cases[] = {
      {"private use code point", "宽带\U0010FFFD不足", kFonts},
      {"Tamil letter", "\u0B85", kFonts},
      {"comma without the Latin font", "不足, 已关闭", {CJK_FONT}},
      {"CJK without the CJK font", "宽带", {LATIN_FONT}},
      {"no text", "", kFonts},
      {"missing font file", "宽带", {"/no/such/font.ttf"}},
      {"no fonts", "宽带", {}},
  };
  for (const Case& c : cases) {
    DrawnCaption caption;
    caption.width = 7;
    std::string error;
    EXPECT_FALSE(draw_caption(c.text, c.fonts, kFamilies, 44, &caption, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(caption.width, 7) << c.name;
  }
}

}  // namespace
}  // namespace winrender::tools
