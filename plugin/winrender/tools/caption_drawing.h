// Draws one line of text into a coverage mask with Cairo and Pango, using
// only the given font files (a private fontconfig set: what else is
// installed on the machine changes nothing). Used at build time to make the
// notice captions, and by its tests.
//
// Thread-safe: each call has its own font map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winrender::tools {

struct DrawnCaption {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> coverage;  // width * height bytes, 0 to 255, rows top to bottom
};

// Draws `text` (UTF-8) at `pixel_size` pixels an em, grey-scale antialiased
// and unhinted, with the families `families` (a Pango family list such as
// "A, B") from `font_files`. The mask covers the line's logical box and its
// ink. Fails, leaving `*caption` untouched and a message in `*error`, when a
// font file cannot be loaded, the text is empty, or any character has no
// glyph in the given fonts (it would show as a missing-glyph box).
bool draw_caption(const std::string& text, const std::vector<std::string>& font_files,
                  const std::string& families, double pixel_size, DrawnCaption* caption,
                  std::string* error);

}  // namespace winrender::tools
