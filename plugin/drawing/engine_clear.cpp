// Clearing a whole layer (with the whiteboard's background picture) and
// erasing a rectangle of a layer.
#include <algorithm>

#include "avcore/tracelog/trace_log.h"
#include "plugin/drawing/background_crop.h"
#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/layer_call.h"

namespace draw {

namespace {

constexpr uint32_t kTransparentBlack = 0x00000000;
// Used for the whiteboard's upper layer in the kBoard role, by a whole clear and by an erase
// alike.
constexpr uint32_t kTransparentWhite = 0x00FFFFFF;

}  // namespace

// Returns the id of the cleared source, -1 when no layer is found, or the drawing status when the
// clear or the background picture fails. The virtual layer clears the source asked for; the
// whiteboard also repaints its background picture when the layer is the lower one.
int DrawEngine::ClearBoard(DrawCommandParam& c) {
  DrawClearBoardCmd& cmd = c.clearBoard;
  const int layer_pos = cmd.head.layerPos;
  if (virtual_layer()) {
    int target = cmd.head.sourceId;
    if (cmd.transFlag == 0) {
      // A transFlag of 0 means the source is the one under the window point. calc_source_id takes
      // the drawing mutex, which is not recursive, so it has to run before the LayerCall is made.
      target = host_.calc_source_id(cmd.point);
      if (target < 0) {
        LogError("ZRVirtualLayerRender::ClearBoard CalcuSourceID failed.");
        return -1;
      }
    }
    LayerCall call(host_, target, layer_pos, LayerCall::Lookup::kById, LayerCall::Target::kLayer);
    if (!call.found()) {
      LogWarrning("[ZRVirtualLayerRender]: ClearBoard not find match sourceid: %d", cmd.head.sourceId);
      return -1;
    }
    // Dropped, not released: a clip left in place would later copy its old pixels over the cleared
    // layer.
    call.drop_kept_clip();
    const Status status = call.canvas().clear(kTransparentBlack);
    if (status != kOk) {
      LogError("[ZRVirtualLayerRender]: ClearBoard ClearBoard failed. ErrCode: %d.", status);
      return status;
    }
    call.flush(kFlushNone);
    call.release();
    LogWarrning("DrawMonitor::ClearBoard Success. SourceId %d LayerPos %d", target, layer_pos);
    return target;
  }

  // The whiteboard clears its first source, whatever the command names.
  LayerCall call(host_, cmd.head.sourceId, layer_pos, LayerCall::Lookup::kFirstEntry, LayerCall::Target::kLayer);
  if (!call.found()) {
    LogError("[ZRWhiteBoardRender]: ClearBoard ClearBoard failed. mBitmapGrap == NULL SourceId %d LayerPos %d",
             cmd.head.sourceId, layer_pos);
    return -1;
  }
  call.drop_kept_clip();
  // Copied now because the layer's record is valid only while the mutex is held, and the id is
  // returned after release().
  const int id = call.layer().source_id;
  const bool board = host_.role() == BoardRole::kBoard;
  Status status = kOk;
  cairo_surface_t* background = nullptr;
  GEO_Rect* crop = host_.background_crop();
  if (layer_pos == LAYER_UP) {
    status = call.canvas().clear(board ? kTransparentWhite : host_.clear_color());
  } else {
    status = call.canvas().clear(host_.clear_color());
    background = host_.background();
    if (status == kOk && background && crop) {
      const int w = host_.board_width(), h = host_.board_height();
      // The crop is the host's own rectangle, kept between clears. It is read below whatever this
      // call answers; the result only decides whether the line is logged.
      if (fit_background_crop(w, h, cairo_image_surface_get_width(background),
                              cairo_image_surface_get_height(background), crop)) {
        LogWarrning("[ZRWhiteBoardRender]: ClearBoard 计算背景图片需要加载的尺寸， 画布尺寸(W%d H%d) "
                    "图片加载区域(L%d T%d W%d H%d).",
                    w, h, crop->left, crop->top, crop->right - crop->left, crop->bottom - crop->top);
      }
      const PixelRect from{crop->left, crop->top, crop->right - crop->left, crop->bottom - crop->top};
      // The cropped part is stretched over the whole board: a crop of L10 T20 R110 B70 is a 100 by
      // 50 piece at (10, 20), which a 1000 by 500 board shows ten times larger.
      const Status drawn = call.canvas().draw_image(
          background, from, {0, 0, static_cast<double>(w), static_cast<double>(h)});
      if (drawn != kOk) {
        LogError("[ZRWhiteBoardRender]: ClearBoard failed, DrawBlackground Picture failed, ErrorCode: %d.", drawn);
        return drawn;
      }
    }
  }
  if (status != kOk) {
    LogError("[ZRWhiteBoardRender]: ClearBoard ClearBoard failed. ErrCode: %d.", status);
    return status;
  }
  call.flush(kFlushNone);
  call.release();
  GEO_Rect shown = crop ? *crop : GEO_Rect{0, 0, 0, 0};
  LogWarrning("DrawMonitor::ClearBoard Success. 是否有背景图[%p, BGRect(L%d T%d R%d B%d)] LayerPos %d.",
              static_cast<void*>(background), shown.left, shown.top, shown.right, shown.bottom, layer_pos);
  return id;
}

// Erases a rectangle of a layer and, in keep mode, holds the following drawings to it; in release
// mode nothing is erased and the kept clip is copied back. A repaint is thus a keep, the drawings,
// then a release on the same source and layer.
int DrawEngine::SetRectanglesClipRegion(DrawCommandParam& c) {
  DrawClipRegionCmd& cmd = c.clipRegion;
  const int layer_pos = cmd.head.layerPos;
  const bool vl = virtual_layer();
  int target = cmd.head.sourceId;
  if (vl) {
    if (resolve_box(cmd.transFlag, cmd.rectA, &cmd.transRect, &target,
                    "ZRVirtualLayerRender::SetRectanglesClipRegion position is Out Source (%d) Rect.") != 0) {
      return -1;
    }
  } else {
    // The whiteboard works from transRect, so rectA is overwritten to agree with it; the virtual
    // layer goes the other way and derives transRect from rectA.
    cmd.rectA = cmd.transRect;
  }

  LayerCall call(host_, target, layer_pos, LayerCall::Lookup::kById, LayerCall::Target::kLayer);
  if (!call.found()) {
    if (vl) {
      LogWarrning("[ZRVirtualLayerRender]: SetRectanglesClipRegion not find match sourceid: %d",
                  cmd.head.sourceId);
    } else {
      LogError("ZRWhiteBoardRender::SetRectanglesClipRegion Clear failed, mBitmapGrap == NULL. SourceId %d",
               cmd.head.sourceId);
    }
    return -1;
  }
  const int id = call.layer().source_id;
  // The mode travels in the reserved field. It is looked at after the box has been resolved, so on
  // the virtual layer a release needs a box that resolves too: in window mode the box is what
  // picks the source.
  const int32_t mode = cmd.head.reserved;
  if (mode == kClipRelease) {
    call.release_kept_clip();
    call.release();
    return id;
  }
  if (mode == kClipKeep && !call.layer().kept_clip) {
    LogWarrning("%s::SetRectanglesClipRegion keeps no clip on SourceID %d, LayerPos %d.", tag(), id, layer_pos);
    return -1;
  }
  // A clip still kept is released before this erase, so that copying it
  // back cannot cover what is erased now.
  if (mode == kClipKeep) call.release_kept_clip();
  const GEO_Rect& t = cmd.transRect;
  int x, y, w, h;
  if (vl) {
    // Both edges included; only what lies on the layer is erased.
    x = std::max(t.left, 0);
    y = std::max(t.top, 0);
    // With a layer 80 wide, left -5 and right 99 give x 0 and w 80; left 10 and right 19 give w
    // 10. A box starting at 90 would come out negative and is held to 0.
    w = std::max(0, std::min(t.right + 1, call.layer().width) - x);
    h = std::max(0, std::min(t.bottom + 1, call.layer().height) - y);
  } else {
    x = std::max(t.left, 0);
    y = std::max(t.top, 0);
    // Here right and bottom lie outside the box: left 10 and right 19 give w 9. The limit is the
    // board's size, not the layer's.
    w = std::max(0, std::min(t.right, host_.board_width()) - x);
    h = std::max(0, std::min(t.bottom, host_.board_height()) - y);
    LogMessage("ZRWhiteBoardRender::SetRectanglesClipRegion Clip SourceId(%d) L(%d) T(%d) R(%d) B(%d)",
               cmd.head.sourceId, x, y, x + w, y + h);
  }
  Canvas& canvas = call.canvas();
  // The clip confines the clear below to the rectangle; without it the whole layer would be wiped.
  Status status = canvas.set_clip({static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                                   static_cast<double>(h)});
  if (status != kOk) {
    LogError("%s::SetRectanglesClipRegion SetRectanglesClipRegion failed. ErrCode: %d.", tag(), status);
    return status;
  }
  // The upper layer lies over the board: erased, it lets the board show
  // through, as a whole clear of it does.
  const bool board_up = !vl && layer_pos == LAYER_UP && host_.role() == BoardRole::kBoard;
  status = canvas.clear(vl ? kTransparentBlack : board_up ? kTransparentWhite : host_.clear_color());
  if (status != kOk) {
    LogError("%s::SetRectanglesClipRegion SetRectanglesClipRegion Clear failed. ErrCode: %d.", tag(), status);
    return status;
  }
  status = canvas.reset_clip();
  // Kept after the erase, so the scratch surface starts from the erased pixels; kept earlier, the
  // release would bring the old ones back.
  if (status == kOk && mode == kClipKeep && !call.keep_clip({x, y, w, h})) {
    LogError("%s::SetRectanglesClipRegion keeping the clip failed, SourceID %d.", tag(), id);
    call.drop_kept_clip();
    return -1;
  }
  if (status != kOk) {
    LogError("%s::SetRectanglesClipRegion SetRectanglesClipRegion ResetClip failed. ErrCode: %d.", tag(), status);
    return status;
  }
  // The caller gets back the clamped rectangle, with right and bottom exclusive on both renders:
  // an inclusive 10 to 19 on the virtual layer returns as 10 to 20.
  cmd.transRect = {x, y, x + w, y + h};
  if (vl || layer_pos == LAYER_DOWN) {
    call.flush_if(cmd.drawFlag, kFlushNone);
  } else {
    call.flush(kFlushNone);
  }
  call.release();
  if (vl) {
    LogWarrning("DrawMonitor::SetRectanglesClipRegion Success, SourceID: %d. Rect(X%d Y%d W%d H%d) LayerPos %d",
                id, x, y, w, h, layer_pos);
  } else {
    LogWarrning("DrawMonitor SetRectanglesClipRegion Success, SourceID: %d. LayerPos %d", id, layer_pos);
  }
  return id;
}

}  // namespace draw
