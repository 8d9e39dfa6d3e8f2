// Tile decoration of the video mixer: the border drawn into the canvas, the
// name label rendered once per tile as a small I420 picture, picture files
// loaded as I420, and the two built-in pictures (the 1280 x 720 canvas
// background and the 640 x 360 placeholder of picture tiles without a file).
//
// Every I420 picture here is tightly packed (Y, then U and V of
// (width + 1) / 2 x (height + 1) / 2). Thread-safe: no shared state except
// the built-in pictures, made once and read-only afterwards.
#pragma once

#include <cstdint>

#include "plugin/winrender/i420_picture.h"

namespace frameblend {

using I420Picture = winrender::I420Picture;

struct Yuv {
  uint8_t y, u, v;
  bool operator==(const Yuv&) const = default;
};
// The border colour 0xRRGGBBAA in BT.601 studio-less form, each component
// truncated and clamped to 0..255.
Yuv BorderYuv(uint32_t rgba);

// A canvas of `width` x `height` (even) pixels, tightly packed I420.
struct CanvasView {
  uint8_t* data;
  int width;
  int height;
};

// Draws the border of the layout rectangle (x, y, w, h) with `borderWidth`
// pixels in `colour`: bars on inner edges straddle the edge, bars on the
// canvas edge lie inside it. Every bar is clipped to the canvas. 0, or -1
// (logged) for a null canvas; a border width of 0 or less draws nothing.
int MapImage(const CanvasView& canvas, int borderWidth, uint32_t colour, int w, int h, int x, int y);

// The label of a tile name (UTF-8, at most 99 bytes): the measured text on
// a half-transparent grey field, both sides even. false, `label` emptied,
// for an empty or invalid name or one that cannot be laid out.
bool RenderLabel(const char* name, I420Picture* label);

// Loads a PNG or JPEG file as I420 of the file's size rounded down to even
// numbers. false (logged, `picture` emptied) for a null path, a file that
// does not open or cannot be decoded.
bool GetPictureWH(const char* path, I420Picture* picture);

const I420Picture& BackgroundPicture();   // 1280 x 720
const I420Picture& PlaceholderPicture();  // 640 x 360

// Scales the background over the whole canvas (bilinear).
void PaintBackground(const CanvasView& canvas);

}  // namespace frameblend
