// Build step: draws the captions of the two bandwidth notices and writes
// them as a C++ source of coverage masks (see caption_mask.h).
//   draw_captions OUTPUT.cpp FONT_FILE...
// Fails (exit 1, nothing written) when a caption cannot be drawn in full
// with the given fonts, so that a build never ships missing-glyph boxes.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/winrender/tools/caption_drawing.h"

namespace {

// The notices' captions, by stop reason.
const char* const kCaptions[] = {
    "您的宽带不足, 已关闭视频",  // the local side's bandwidth is too low
    "对方宽带不足, 已关闭视频",  // the remote side's bandwidth is too low
};
// The CJK font first; the Latin one holds the comma the CJK font lacks.
const char kFamilies[] = "Droid Sans Fallback, DejaVu Sans";
constexpr double kPixelSize = 44;

void write_mask(std::ofstream& out, int index, const winrender::tools::DrawnCaption& caption) {
  out << "// " << kCaptions[index] << "\n";
  out << "const uint8_t kCaption" << index << "[] = {";
  for (size_t i = 0; i < caption.coverage.size(); ++i) {
    out << (i % 32 == 0 ? "\n   " : "") << ' ' << int(caption.coverage[i]) << ',';
  }
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: draw_captions OUTPUT.cpp FONT_FILE...\n");
    return 2;
  }
  std::string output = argv[1];
  std::vector<std::string> fonts(argv + 2, argv + argc);

  std::vector<winrender::tools::DrawnCaption> captions;
  for (const char* text : kCaptions) {
    winrender::tools::DrawnCaption caption;
    std::string error;
    if (!winrender::tools::draw_caption(text, fonts, kFamilies, kPixelSize, &caption, &error)) {
      std::fprintf(stderr, "draw_captions: %s\n", error.c_str());
      return 1;
    }
    captions.push_back(std::move(caption));
  }

  std::string temporary = output + ".part";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "// Made by draw_captions when the plug-in is built; do not edit.\n"
           "#include \"plugin/winrender/caption_mask.h\"\n\n"
           "namespace winrender {\n\nnamespace {\n\n";
    for (size_t i = 0; i < captions.size(); ++i) write_mask(out, int(i), captions[i]);
    out << "\n}  // namespace\n\n"
           "CaptionMask notice_caption_mask(int reason) {\n"
           "  switch (reason) {\n";
    for (size_t i = 0; i < captions.size(); ++i) {
      out << "    case " << i << ": return {" << captions[i].width << ", " << captions[i].height
          << ", kCaption" << i << "};\n";
    }
    out << "    default: return {};\n"
           "  }\n"
           "}\n\n"
           "}  // namespace winrender\n";
    if (!out.flush()) {
      std::fprintf(stderr, "draw_captions: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::perror("draw_captions: rename");
    return 1;
  }
  return 0;
}
