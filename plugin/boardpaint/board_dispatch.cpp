// Draw elements and commands of the annotation engine on the whiteboard:
// window points are translated into board points first (a point off the
// board fails the call before anything is drawn), then the drawing engine
// paints; the queries, the board layout, the snapshot and the background
// picture are answered here.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "avcore/tracelog/trace_log.h"
#include "platform/clock.h"
#include "platform/large_pages.h"
#include "plugin/boardpaint/board_render.h"
#include "plugin/drawing/hit_test.h"
#include "plugin/winrender/picture_file.h"

namespace boardpaint {

namespace {

int64_t now_ms() { return static_cast<int64_t>(plat::monotonic_ms()); }
bool layer_ok(int layer_pos) { return layer_pos == LAYER_DOWN || layer_pos == LAYER_UP; }

}  // namespace

int ZRWhiteBoardRender::DrawElement(DrawElementParam* element) {
  if (element == nullptr) return -1;
  const plat::SignalOnExit flushed(wake_);
  DrawElementParam& e = *element;
  if (!layer_ok(e.layerPos)) {
    LogError("DrawMonitor ZRWhiteBoardRender DrawElement failed, LayerPos(%d) is Invalid. HWND(%p)",
             e.layerPos, window());
    return -1;
  }
  const int64_t start = now_ms();
  // Both corners of a box element; the four box layouts share their place.
  auto translate_box = [&](const GEO_Rect& in, GEO_Rect* out) {
    GEO_Point a{}, b{};
    if (translatePoint_Lock(e.transFlag, in.TopLeft(), &a) != 0 ||
        translatePoint_Lock(e.transFlag, in.BottomRight(), &b) != 0) {
      LogError("ZRWhiteBoardRender::DrawElement Type %d translatePoint_Lock failed.", e.elementType);
      return false;
    }
    *out = {a.x, a.y, b.x, b.y};
    return true;
  };
  int rc = -1;
  switch (e.elementType) {
    case ELEMENT_LINE:
      if (e.sourceId <= 0) {
        // A question: is the start point on the board, and which source?
        if (translatePoint_Lock(e.transFlag, e.line.startPt, &e.line.transStartPt) != 0) return -1;
        return static_cast<int16_t>(top_source_id_.load());
      }
      if (translatePoint_Lock(e.transFlag, e.line.startPt, &e.line.transStartPt) != 0 ||
          translatePoint_Lock(e.transFlag, e.line.endPt, &e.line.transEndPt) != 0) {
        LogError("ZRWhiteBoardRender::DrawElement DrawLine translatePoint_Lock failed.");
        return -1;
      }
      rc = engine_.DrawLine(e);
      break;
    case ELEMENT_CURVE_PATH:
      rc = engine_.DrawCurvaPath(e);
      break;
    case ELEMENT_RECTANGLES:
      if (!translate_box(e.rectangles.rect, &e.rectangles.transRect)) return -1;
      rc = engine_.DrawRectangles(e);
      break;
    case ELEMENT_ELLIPSE:
      if (!translate_box(e.ellipse.rect, &e.ellipse.transRect)) return -1;
      rc = engine_.DrawEllipse(e);
      break;
    case ELEMENT_PICTURE:
      if (!translate_box(e.picture.rect, &e.picture.transRect)) return -1;
      rc = e.picture.chartlet != 0 ? engine_.DrawChartlet(e) : engine_.DrawPng(e);
      e.result = static_cast<int16_t>(rc);
      break;
    case ELEMENT_TEXT:
      if (e.result == 0 && !translate_box(e.text.rect, &e.text.transRect)) return -1;
      if (e.result != 0) e.transFlag = 1;
      rc = engine_.DrawMPUText(e);
      e.result = static_cast<int16_t>(rc);
      break;
    case ELEMENT_LASER_POINT: {
      GEO_Point p{};
      if (translatePoint_Lock(e.transFlag, e.laser.centerPt, &p) != 0) {
        LogError("ZRWhiteBoardRender::DrawElement DrawLaserPt translatePoint_Lock failed.");
        return -1;
      }
      e.laser.centerPt = p;
      rc = engine_.DrawLaserPt(e);
      break;
    }
    default:
      return -1;
  }
  const int64_t used = now_ms() - start;
  if (used > 2) LogWarrning("ZRWhiteBoardRender::DrawElement Type %d UseTime %d.", e.elementType, int(used));
  return rc;
}

int ZRWhiteBoardRender::DrawCommand(DrawCommandParam* command) {
  if (command == nullptr) return -1;
  const plat::SignalOnExit flushed(wake_);
  DrawCommandParam& c = *command;
  DrawCommandHead& head = c.head;
  const int64_t start = now_ms();
  int rc = -1;
  switch (head.cmdType) {
    case CMD_CLEAR_BOARD:
      if (head.sourceId > 0) {
        rc = engine_.ClearBoard(c);
      } else {
        // Only the question whether the point lies on the board.
        GEO_Point p{};
        rc = translatePoint_Lock(c.clearBoard.transFlag, c.clearBoard.point, &p) == 0 ? 0 : -1;
      }
      break;
    case CMD_SET_CLIP_REGION:
    case CMD_KEEP_CLIP_REGION:
    case CMD_RELEASE_CLIP_REGION: {
      DrawClipRegionCmd& q = c.clipRegion;
      GEO_Point a{}, b{};
      if (translatePoint_Lock(q.transFlag, q.rectA.TopLeft(), &a) != 0 ||
          translatePoint_Lock(q.transFlag, q.rectA.BottomRight(), &b) != 0) {
        LogError("ZRWhiteBoardRender::DrawCommand SetRectanglesClipRegion translatePoint_Lock failed.");
        return -1;
      }
      q.transRect = {a.x, a.y, b.x, b.y};
      rc = engine_.SetRectanglesClipRegion(c);
      break;
    }
    case CMD_COLLISION_DETECT:
      rc = CollisionDetect(c);
      break;
    case CMD_CHECK_SELECT:
      if (translatePoint_Lock(c.checkSelect.transFlag, c.checkSelect.point, &c.checkSelect.transPoint) != 0)
        return -1;
      rc = CheckSelectObject(c);
      break;
    case CMD_BOUND_CHECK:
      rc = BoundCheck(c);
      break;
    case CMD_COORD_TRANSLATE:
      // The second render of a stream repeats the first one's answer.
      if (head.answerCount != 0) return head.answer;
      rc = CoordTranslate(c);
      ++head.answerCount;
      head.answer = static_cast<int16_t>(rc);
      break;
    case CMD_SYNC_SOURCE:
      rc = SyncSourceGeo(c);
      break;
    case CMD_BOARD_LAYOUT:
      rc = board_layout(c);
      break;
    case CMD_SAVE_SNAPSHOT:
      rc = snapshot(c);
      break;
    case CMD_REVERSE_POINT:
      rc = engine_.reverPoint(c);
      break;
    case CMD_SETBLACKGROUND:
      rc = set_background(c);
      break;
    default:
      return -1;
  }
  const int64_t used = now_ms() - start;
  if (used > 2) LogWarrning("ZRWhiteBoardRender::DrawCommand CmdType %d UseTime %d.", int(head.cmdType), int(used));
  return rc;
}

int ZRWhiteBoardRender::board_layout(const DrawCommandParam& c) {
  const DrawBoardLayoutCmd& q = c.boardLayout;
  // The layout holds at most ten sources; a count beyond what it holds
  // would read past the caller's entries.
  if (q.layoutEntries == nullptr || q.count < 1 || q.count > kMaxLayoutSources) {
    LogError("ZRWhiteBoardRender::DrawCommand board layout failed, count(%d).", q.count);
    return -1;
  }
  VirtualLayerInfo items[kMaxLayoutSources]{};
  for (int i = 0; i < q.count; ++i) {
    const BoardLayoutEntry& in = q.layoutEntries[i];
    VirtualLayerInfo& item = items[i];
    item.sourceid = static_cast<int16_t>(in.sourceId);
    item.srcW = static_cast<int16_t>(in.width);
    item.srcH = static_cast<int16_t>(in.height);
    item.fmt = 5;
    item.dstW = static_cast<int16_t>(in.width);
    item.dstH = static_cast<int16_t>(in.height);
    item.order = static_cast<int16_t>(in.order);
  }
  return SetVirtualLayerInfo(0, 0, items, q.count);
}

int ZRWhiteBoardRender::snapshot(const DrawCommandParam& c) {
  LogMessage("DrawMonitor DrawCommand SaveSnapshot Wait for unLock.");
  const size_t length = strnlen(c.path.path, kDrawCommandPathBytes);
  if (length >= kDrawCommandPathBytes) {
    LogError("ZRWhiteBoardRender DrawCommand Path(%.64s...) Too Len(%d)", c.path.path, int(length));
    return -1;
  }
  // What the snapshot needs is copied under the locks; encoding and
  // writing happen outside them, so that the drawing never waits for the
  // file.
  std::vector<uint8_t> down, up, picture;
  int w = 0, h = 0, pw = 0, ph = 0;
  SnapshotRect clip{};
  {
    std::lock_guard lock(layer_mutex_);
    if (entries_.empty()) {
      LogError("DrawMonitor DrawCommand SaveSnapshot failed, List is Empty.");
      return -1;
    }
    SourceEntry& e = *entries_.back();
    if (!e.layers[0].valid() || !e.layers[1].valid()) return -1;
    clip = SnapshotRect{e.info.clipLeft, e.info.clipTop, e.info.clipRight != 0 ? e.info.clipRight : e.info.srcW,
                        e.info.clipBottom != 0 ? e.info.clipBottom : e.info.srcH};
    // The record library takes straight alpha, and composes into what it
    // is given: a copy, so that the up layer is never baked into the board.
    w = e.layers[0].width();
    h = e.layers[0].height();
    down.resize(size_t(w) * h * 4);
    up.resize(size_t(w) * h * 4);
    e.layers[0].store_straight(down.data(), w * 4);
    e.layers[1].store_straight(up.data(), w * 4);
    if (role_ == draw::BoardRole::kProc) {
      std::lock_guard frames(snapshot_mutex_);
      if (snapshot_.empty()) {
        LogError("DrawMonitor DrawCommand  SaveSnapshot failed.");
        return -1;
      }
      picture = snapshot_;
      pw = snapshot_width_;
      ph = snapshot_height_;
    }
  }
  return SaveSnapshot(c.path.path, picture.empty() ? nullptr : picture.data(), pw, ph, down.data(), up.data(), w,
                      h, clip);
}

namespace {

// A background decoded straight into its premultiplied surface, band by
// band, so that the picture never exists twice.
struct SurfaceRows final : winrender::RowSink {
  bool start(int width, int height, std::string* error) override {
    surface = draw::ArgbSurface(width, height);
    if (!surface.valid()) {
      *error = "no memory for the picture";
      return false;
    }
    // Fresh and untouched yet: its first touch is most of a load's cost.
    plat::advise_large_pages(surface.pixels(), size_t(surface.stride()) * size_t(height));
    return true;
  }
  uint8_t* band(int y, int, size_t* stride) override {
    *stride = size_t(surface.stride());
    return surface.pixels() + *stride * size_t(y);
  }
  void written(int y, int count) override {
    for (int r = y; r < y + count; ++r) {
      auto* row = reinterpret_cast<uint32_t*>(surface.pixels() + size_t(surface.stride()) * size_t(r));
      draw::premultiply_row(row, row, size_t(surface.width()));
    }
  }
  draw::ArgbSurface surface;
};

}  // namespace

// A background is shown within the board (at most 1920 x 1080 in the
// streams): a picture of up to twice that per side is plenty for a sharp
// board and bounds its memory (64 MB) on the drawing thread.
winrender::PictureLimits ZRWhiteBoardRender::background_limits() {
  winrender::PictureLimits limits;
  limits.max_width = kMaxBackgroundSide;
  limits.max_height = kMaxBackgroundSide;
  limits.max_file_bytes = size_t{32} << 20;
  return limits;
}

int ZRWhiteBoardRender::set_background(const DrawCommandParam& c) {
  const size_t length = strnlen(c.path.path, kDrawCommandPathBytes);
  if (length >= kDrawCommandPathBytes) {
    LogError("DrawMonitor CMD_SETBLACKGROUND failed, Path Too Len(%d).", int(length));
    return -1;
  }
  LogMessage("DrawMonitor CMD_SETBLACKGROUND Entry. Path(%s).", c.path.path);
  struct stat st {};
  if (stat(c.path.path, &st) != 0 || S_ISDIR(st.st_mode)) {
    LogError("DrawMonitor CMD_SETBLACKGROUND failed, not find this File(%s).", c.path.path);
    return -1;
  }
  // The old picture stays unless the new one loads: a damaged file must not
  // leave the board without its background.
  // A picture far larger than the board is decoded at a reduced scale that
  // still covers it (the crop is taken in the picture's own pixels).
  winrender::PictureLimits limits = background_limits();
  {
    std::lock_guard lock(layer_mutex_);
    limits.target_width = board_width_;
    limits.target_height = board_height_;
  }
  SurfaceRows picture;
  std::string error;
  if (!winrender::load_picture_rows(c.path.path, &picture, &error, limits)) {
    LogError("DrawMonitor CMD_SETBLACKGROUND failed, File(%s): %s.", c.path.path, error.c_str());
    return -1;
  }
  cairo_surface_mark_dirty(picture.surface.cairo());
  {
    std::lock_guard lock(layer_mutex_);
    background_ = std::move(picture.surface);
    bg_rect_ = {0, 0, 0, 0};
  }
  LogMessage("DrawMonitor CMD_SETBLACKGROUND Success, File(%s).", c.path.path);
  return static_cast<int16_t>(top_source_id_.load());
}

// ---------------------------------------------------------------- queries

int ZRWhiteBoardRender::CollisionDetect(DrawCommandParam& c) {
  DrawCollisionCmd& q = c.collision;
  const int source = q.head.sourceId;
  if (!layer_ok(q.head.layerPos)) return -1;
  const bool overlap = draw::rects_overlap(q.rectA, q.rectB);
  std::lock_guard lock(layer_mutex_);
  SourceEntry* e = find_entry(source);
  if (e == nullptr || !e->layers[q.head.layerPos].valid()) {
    LogError("ZRWhiteBoardRender::CollisionDetect not find this SourceId. SourceID: %d. LayerPos %d", source,
             q.head.layerPos);
    return -1;
  }
  if (!overlap) {
    LogMessage("ZRWhiteBoardRender::CollisionDetect Is Empty. SourceID: %d.", source);
    return 0;
  }
  LogMessage("ZRWhiteBoardRender::CollisionDetect Is NotEmpty. SourceID: %d.", source);
  return 1;
}

int ZRWhiteBoardRender::CheckSelectObject(DrawCommandParam& c) {
  DrawCheckSelectCmd& q = c.checkSelect;
  if (q.graphType < 0 || q.graphType > 3) {
    LogWarrning("ZRWhiteBoardRender::CheckSelectObject failed, Not find this GraphType(%d) sourceid %d",
                q.graphType, q.head.sourceId);
    return 0;
  }
  if (!layer_ok(q.head.layerPos)) return -1;
  const draw::ShapeQuery shape = draw::shape_query(q);
  const draw::PixelRect hit = draw::hit_rect(q.transPoint, q.penWidth);
  {
    std::lock_guard lock(layer_mutex_);
    SourceEntry* e = find_entry(q.head.sourceId);
    if (e == nullptr || !e->layers[q.head.layerPos].valid()) return -1;
  }
  return draw::shape_hit(shape, hit);
}

int ZRWhiteBoardRender::BoundCheck(DrawCommandParam&) {
  return static_cast<int16_t>(top_source_id_.load());
}

int ZRWhiteBoardRender::CoordTranslate(DrawCommandParam& c) {
  DrawCoordTranslateCmd& q = c.coordTranslate;
  std::lock_guard lock(layer_mutex_);
  if (find_entry(q.head.sourceId) == nullptr) {
    LogError("ZRWhiteBoardRender::CoordTranslate failed, mBitmapGrap == NULL. SourceId %d", q.head.sourceId);
    return -1;
  }
  if (role_ == draw::BoardRole::kProc) {
    q.transPoint = q.point;
    LogMessage("ZRWhiteBoardRender::CoordTranslate ZR_ROLE_PROC x: %d, y: %d.", q.point.x, q.point.y);
    return 0;
  }
  if (translate_locked(0, q.point, &q.transPoint) != 0) return -1;
  LogMessage("ZRWhiteBoardRender：：CoordTranslate ZR_ROLE_BOARD AskPt(x%d y%d) TransPt(x%d y%d) "
             "RealRect(L%d T%d R%d B%d) mShowStretch(%f) ",
             q.point.x, q.point.y, q.transPoint.x, q.transPoint.y, real_rect_.left, real_rect_.top,
             real_rect_.right, real_rect_.bottom, double(show_stretch_));
  return 0;
}

int ZRWhiteBoardRender::SyncSourceGeo(DrawCommandParam& c) {
  DrawSyncSourceCmd& q = c.syncSource;
  const int layer_pos = q.head.layerPos;
  LogMessage("ZRWhiteBoardRender::SyncSourceGeo Entry. Count: %d MonitorNum(%d)", q.count, monitor_num_.load());
  std::lock_guard lock(layer_mutex_);
  if (layer_pos == 10) {
    force_repaint_ = true;
    LogMessage("DrawMonitor SyncSourceGeo Wnd Event force flush Open.");
    return 0;
  }
  if (q.sourceIds == nullptr || q.count <= 0 || layer_pos < 0 || layer_pos > 2) return -1;
  for (int i = 0; i < q.count; ++i) {
    SourceEntry* e = find_entry(q.sourceIds[i]);
    if (e == nullptr) {
      LogWarrning("ZRWhiteBoardRender failed, SourceId: %d.", q.sourceIds[i]);
      continue;
    }
    if (layer_pos == 0 || layer_pos == 2) e->flush[0] = draw::kFlushRequested;
    if (layer_pos == 1 || layer_pos == 2) e->flush[1] = draw::kFlushRequested;
    LogMessage("DrawMonitor::SyncSourceGeo Sucess. sourceId(%d) LayerPos %d. HWND(%p)", q.sourceIds[i],
               layer_pos, window());
  }
  LogMessage("ZRWhiteBoardRender::SyncSourceGeo Exit.");
  return 0;
}

}  // namespace boardpaint
