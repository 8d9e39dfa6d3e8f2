/*
 * Saves one still image to a file, built from two straight-alpha ARGB layers and an optional I420
 * picture. SaveSnapshot checks the arguments and takes one of two routes: without a picture the up
 * layer is drawn into the caller's down layer, with one both layers are drawn over a private copy
 * of the picture. Either route converts the result back to straight alpha and ends in write_file,
 * where the file name settles the format. Callers see only 0 or -1; the cause of a failure goes to
 * the log.
 */
#include "plugin/snapwriter/snapshot.h"

#include <cstring>
#include <string>
#include <vector>

#include "avcore/tracelog/trace_log.h"
#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/image_file.h"
#include "plugin/drawing/picture_compose.h"
#include "plugin/snapwriter/snap_writer.h"
#include "plugin/snapwriter/win_soft_record.h"

namespace snapwriter {

namespace {

// The limit includes the terminating zero: 1023 bytes of text pass, 1024 are refused.
constexpr size_t kMaxPathBytes = 1024;

bool write_file(const char* path, const uint8_t* argb, int width, int height, int stride) {
  const draw::ImageFormat format = wants_png(path) ? draw::ImageFormat::kPng : draw::ImageFormat::kJpeg;
  std::string error;
  if (draw::save_argb_image(path, format, argb, width, height, stride, &error)) return true;
  LogError("SnapWriter::SaveSnapshot failed, cannot write %s: %s", path, error.c_str());
  return false;
}

bool layer_size_ok(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxRecordWidth && height <= kMaxRecordHeight;
}

// The whiteboard: the up layer drawn scaled into `rect` of the down layer,
// which keeps the result and is written.
int board_snapshot(const char* path, uint8_t* down, const uint8_t* up, int lw, int lh,
                   SnapshotRect rect) {
  draw::ArgbSurface down_surface(lw, lh);
  draw::ArgbSurface up_surface(lw, lh);
  if (!down_surface.valid() || !up_surface.valid()) {
    LogError("SnapWriter::SaveSnapshot failed. DrawImage failed. Ret %d", -1);
    return -1;
  }
  // The caller's rows are packed, four bytes a pixel with no padding, so the stride is lw * 4.
  down_surface.load_straight(down, lw * 4);
  up_surface.load_straight(up, lw * 4);
  // Right and bottom are exclusive edges: left 0 and right 4 give a width of 4, so a whole
  // 8-pixel-wide up layer is squeezed into half its width.
  const draw::PixelRect to{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
  if (!draw::draw_scaled(down_surface.cairo(), up_surface.cairo(), {0, 0, lw, lh}, to)) {
    LogError("SnapWriter::SaveSnapshot failed. DrawImage failed. Ret %d",
             static_cast<int>(cairo_surface_status(down_surface.cairo())));
    return -1;
  }
  // The composed board goes back to the caller before the file is written, so `down` has changed
  // even when the write then fails and -1 is returned.
  down_surface.store_straight(down, lw * 4);
  const bool written = write_file(path, down, lw, lh, lw * 4);
  LogWarrning("SnapWriter::SaveSnapshot 这个是白板的快照。 Ret %d", written ? 1 : 0);
  return written ? 0 : -1;
}

// A captured picture with both layers laid over it at the layer size.
int picture_snapshot(const char* path, const uint8_t* picture, int w, int h, const uint8_t* down,
                     const uint8_t* up, int lw, int lh) {
  draw::ArgbSurface image(w, h);
  draw::ArgbSurface layer(lw, lh);
  if (!image.valid() || !layer.valid()) {
    LogError("SnapWriter::SaveSnapshot failed, DrawImage failed. RetErrCode %d.", -1);
    return -1;
  }
  draw::i420_to_argb(picture, w, h, image.pixels(), image.stride());
  // The pixels were written directly, not through cairo, which must be told before it draws on the
  // surface again.
  cairo_surface_mark_dirty(image.cairo());
  // The order matters: down is drawn first so that up ends on top. One surface serves both, each
  // load replacing the pixels of the one before.
  for (const uint8_t* pixels : {down, up}) {
    layer.load_straight(pixels, lw * 4);
    // Equal source and target rectangles mean no scaling: the layers lie at the top left, and a
    // larger picture stays uncovered beyond lw x lh.
    if (!draw::draw_scaled(image.cairo(), layer.cairo(), {0, 0, lw, lh}, {0, 0, lw, lh})) {
      const int status = static_cast<int>(cairo_surface_status(image.cairo()));
      LogError("SnapWriter::SaveSnapshot failed, DrawImage failed. RetErrCode %d.", status);
      return -1;
    }
  }
  // The cast comes first so that the whole product is computed as size_t rather than int.
  std::vector<uint8_t> straight(static_cast<size_t>(w) * h * 4);
  image.store_straight(straight.data(), w * 4);
  const bool written = write_file(path, straight.data(), w, h, w * 4);
  LogWarrning("SnapWriter::SaveSnapshot 这个是进程采集的快照。 Ret %d", written ? 1 : 0);
  return written ? 0 : -1;
}

}  // namespace

bool wants_png(const std::string& path) {
  // Only the text after the last slash or backslash is searched, so "dir.png/a" has no extension
  // and becomes a JPEG.
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".png") == 0;
}

}  // namespace snapwriter

extern "C" SNAPWRITER_API int SaveSnapshot(const char* path, const uint8_t* picture,
                                           int pictureWidth, int pictureHeight, uint8_t* down,
                                           const uint8_t* up, int layerWidth, int layerHeight,
                                           SnapshotRect rect) {
  using namespace snapwriter;
  // strnlen stops at the limit, so a path without a terminator is not read past kMaxPathBytes.
  if (!path || path[0] == '\0' || strnlen(path, kMaxPathBytes) >= kMaxPathBytes) {
    LogError("SnapWriter::SaveSnapshot Invalied Path.");
    return -1;
  }
  const bool rect_ok = rect.right > rect.left && rect.bottom > rect.top;
  const bool layers_ok = down && up && layer_size_ok(layerWidth, layerHeight) && rect_ok;
  // A board needs the picture pointer and both its sizes to be unset. A null picture with a size,
  // or a picture without one, fits neither route and falls through to the error.
  if (!picture && pictureWidth == 0 && pictureHeight == 0 && layers_ok) {
    return board_snapshot(path, down, up, layerWidth, layerHeight, rect);
  }
  if (picture && pictureWidth > 0 && pictureHeight > 0 && pictureWidth <= kMaxRecordWidth &&
      pictureHeight <= kMaxRecordHeight && layers_ok) {
    return picture_snapshot(path, picture, pictureWidth, pictureHeight, down, up, layerWidth,
                            layerHeight);
  }
  LogError("SnapWriter::SaveSnapshot Invalied param: SavePath(%s) _yuv(%p) YuvWidth(%d) "
           "YuvHeight(%d)_dwnrgb(%p) _uprgb(%p) RgbWidth(%d) RgbHeight(%d)rect.L(%d) rect.R(%d) "
           "rect.T(%d) rect.B(%d)",
           path, static_cast<const void*>(picture), pictureWidth, pictureHeight,
           static_cast<void*>(down), static_cast<const void*>(up), layerWidth, layerHeight,
           rect.left, rect.right, rect.top, rect.bottom);
  return -1;
}
