// Pictures on a layer: built-in icons and stamps, pasted pictures, and the
// laser pointer's glowing dot.
#include "avcore/tracelog/trace_log.h"
#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/layer_call.h"

namespace draw {

namespace {

// Pasted pictures larger than a source are refused.
constexpr int kMaxPictureWidth = 6400;
constexpr int kMaxPictureHeight = 4800;

// Where a built-in picture goes around its anchor; false for a key with no
// placement (the box is then left as it is).
bool place_picture(int flag_type, GEO_Point a, GEO_Rect* box) {
  // The keys fall into four placements: 30 by 30 centred on the anchor, 30 by 30 standing on it,
  // 29 by 30 standing on it with the anchor 7 pixels from the left, and 166 by 166 centred. Key 1
  // at (100, 100), for example, gives L85 T70 R115 B100.
  switch (flag_type) {
    case 0: case 2: case 3: case 5:
      *box = {a.x - 15, a.y - 15, a.x + 15, a.y + 15};
      return true;
    case 1: case 6:
      *box = {a.x - 15, a.y - 30, a.x + 15, a.y};
      return true;
    case 4:
      *box = {a.x - 7, a.y - 30, a.x + 22, a.y};
      return true;
    case 7: case 8: case 9:
      *box = {a.x - 83, a.y - 83, a.x + 83, a.y + 83};
      return true;
    default:
      return false;
  }
}

// Right and bottom are taken as exclusive, so L85 R115 is 30 wide.
RectF rect_of(const GEO_Rect& r) {
  return {static_cast<double>(r.left), static_cast<double>(r.top),
          static_cast<double>(r.right - r.left), static_cast<double>(r.bottom - r.top)};
}

}  // namespace

// Draws a picture from the built-in table, chosen by flagType. With transFlag 0 only a point is
// given and the picture's key sets the size of the box; otherwise the caller's box is used and the
// picture is stretched to it. Either way transRect ends up holding the box, in the layer's pixels.
int DrawEngine::DrawPng(DrawElementParam& e) {
  DrawPictureData& d = e.picture;
  const bool vl = virtual_layer();
  int target = e.sourceId;
  if (e.transFlag == 0) {
    GEO_Point anchor{d.transRect.left, d.transRect.top};  // the whiteboard's dispatch translated it
    if (vl) {
      target = host_.calc_source_id({d.rect.left, d.rect.top});
      if (target < 0) return -1;
      // Both lookups take the drawing mutex themselves, so they must come before the LayerCall.
      // Only the left top corner of the rectangle is read in this mode.
      if (!host_.trans_coord(target, {d.rect.left, d.rect.top}, &anchor)) {
        LogError("ZRVirtualLayerRender::DrawPng position is Out Source (%d) Rect.", target);
        return -1;
      }
    }
    // The answer is not needed: a key without a placement leaves the box alone, and whether the
    // key has a picture at all is decided by the table lookup below.
    place_picture(d.flagType, anchor, &d.transRect);
  } else if (vl) {
    d.transRect = d.rect;
  } else {
    d.rect = d.transRect;
  }
  if (vl) LogMessage("ZRVirtualLayerRender::DrawPng SourceID: %d.", target);

  LayerCall call(host_, target, e.layerPos);
  if (!call.found()) {
    if (!vl) LogError("[ZRWhiteBoardRender]: DrawPng failed, mBitmapGrap == NULL. SourceId %d", e.sourceId);
    return -1;
  }
  const int id = call.layer().source_id;
  cairo_surface_t* picture = nullptr;
  // Two failures are told apart: a key the table does not have, and a key it has without an image.
  if (!pictures_.find(d.flagType, &picture)) {
    LogError("[%s]: DrawPng failed, not find this FlagType: %d.", tag(), d.flagType);
    return -1;
  }
  if (!picture) {
    LogError("[%s]: DrawPng failed, find this FlagType, But Image == NULL.", tag());
    return -1;
  }
  const int cx = e.centralPt.x, cy = e.centralPt.y;
  const GEO_Rect& t = d.transRect;
  // The box is given relative to the element's centre, because the transform below moves the
  // origin there before turning. With the centre at (100, 100), a box of L85 T70 R115 B100 becomes
  // (-15, -30) with size 30 by 30.
  const RectF into{static_cast<double>(t.left - cx), static_cast<double>(t.top - cy),
                   static_cast<double>(t.right - t.left), static_cast<double>(t.bottom - t.top)};
  call.keep_smoothing();
  if (call.transform(e.centralPt, e.angle) != 0) {
    LogError(vl ? "ZRVirtualLayerRender DrawPng failed, operateTransform_unlock failed."
                : "ZRWhiteBoardRender DrawPng failed，operateTransform_unlock failed.");
    return -1;
  }
  const PixelRect whole{0, 0, cairo_image_surface_get_width(picture),
                        cairo_image_surface_get_height(picture)};
  // The status is held back until the transform has been reset, so that a failed drawing does not
  // leave the layer turned for the next one.
  const Status status = call.canvas().draw_image(picture, whole, into);
  if (call.reset_transform() != 0) {
    LogError(vl ? "ZRVirtualLayerRender DrawPng failed, resetTransform_unlock failed."
                : "ZRWhiteBoardRender DrawPng failed，resetTransform_unlock failed.");
    return -1;
  }
  if (status != kOk) {
    LogError(vl ? "ZRVirtualLayerRender DrawPng DrawImage failed. ErrCode: %d."
                : "[ZRWhiteBoardRender]: DrawPng DrawImage failed. ErrCode: %d.",
             status);
    return status;
  }
  call.flush_if(e.drawFlag, kFlushNone);
  call.release();
  if (vl) {
    LogWarrning("DrawMonitor DrawPng Success Hwnd(%p) SourceID(%d) transflag(%d) DrawFlag(%d) flagType(%d) "
                "DrawRect(X%d Y%d W%d H%d) CentralPt(X%d Y%d) Angle(%f) LayerPos %d",
                host_.window(), id, e.transFlag, e.drawFlag, d.flagType, static_cast<int>(into.x),
                static_cast<int>(into.y), static_cast<int>(into.width), static_cast<int>(into.height),
                cx, cy, static_cast<double>(e.angle), e.layerPos);
  } else {
    LogWarrning("DrawMonitor DrawPng Success HWND(%p) Rect(x%d y%d w%d h%d) CentralPt(X%d Y%d) Angle(%f) "
                "LayerPos %d",
                host_.window(), static_cast<int>(into.x), static_cast<int>(into.y),
                static_cast<int>(into.width), static_cast<int>(into.height), cx, cy,
                static_cast<double>(e.angle), e.layerPos);
  }
  return id;
}

// Draws the caller's own pixels, pasted as a picture. It needs a positive sourceId even in window
// mode, where the box then picks the source, and it checks the picture's size before any memory is
// taken for it.
int DrawEngine::DrawChartlet(DrawElementParam& e) {
  DrawPictureData& d = e.picture;
  const bool vl = virtual_layer();
  if (e.sourceId <= 0 || !d.imageData || d.rect.right - d.rect.left <= 0 || d.imageWidth <= 0 ||
      d.imageHeight <= 0 || d.imageWidth > kMaxPictureWidth || d.imageHeight > kMaxPictureHeight) {
    LogError("%s::DrawChartlet failed, Invalied Param.", tag());
    return -1;
  }
  int target = e.sourceId;
  if (vl) {
    if (resolve_box(e.transFlag, d.rect, &d.transRect, &target,
                    "ZRVirtualLayerRender::DrawChartlet position is Out Source (%d) Rect.") != 0) {
      return -1;
    }
  } else {
    d.rect = d.transRect;
  }
  // The caller's straight pixels, premultiplied for drawing (read during
  // this call only).
  ArgbSurface picture(d.imageWidth, d.imageHeight);
  // The surface is made and filled before the LayerCall, so converting a large picture does not
  // hold up others waiting for the drawing mutex.
  if (!picture.valid()) {
    LogError("%s::DrawChartlet failed, Invalied Param.", tag());
    return -1;
  }
  // Rows are read as tightly packed with four bytes a pixel, so imageData must hold imageWidth * 4
  // * imageHeight bytes. At the widest picture accepted a row is 6400 * 4 = 25600 bytes.
  picture.load_straight(reinterpret_cast<const uint8_t*>(d.imageData), d.imageWidth * 4);

  LayerCall call(host_, target, e.layerPos);
  if (!call.found()) {
    if (vl) {
      LogWarrning("[ZRVirtualLayerRender]: DrawChartlet not find match sourceid: %d", e.sourceId);
    } else {
      LogError("ZRWhiteBoardRender::DrawChartlet failed. not find this source(%d)", e.sourceId);
    }
    return -1;
  }
  call.keep_smoothing();
  const PixelRect whole{0, 0, d.imageWidth, d.imageHeight};
  // A pasted picture is neither turned nor moved by the centre; the
  // whiteboard draws it at its own size.
  const RectF into = vl ? rect_of(d.transRect)
                        : RectF{static_cast<double>(d.transRect.left), static_cast<double>(d.transRect.top),
                                static_cast<double>(d.imageWidth), static_cast<double>(d.imageHeight)};
  // A 200 by 100 picture with a 100 by 50 box is halved on the virtual layer and drawn at 200 by
  // 100 from the box's left top corner on the whiteboard. No transform is set, so none has to be
  // reset.
  const Status status = call.canvas().draw_image(picture.cairo(), whole, into);
  if (status != kOk) {
    LogError("%s::DrawChartlet failed. DrawImage failed, Status == %d.", tag(), status);
    return vl ? -1 : status;
  }
  // An upload is requested whatever drawFlag says.
  call.flush(kFlushRequested);
  call.release();
  // On success the whiteboard answers 0 here, not the source id that the other picture operations
  // return.
  return vl ? target : 0;
}

// The centre is taken as a point of the layer and sourceId as it stands: there is no window mode
// and no turning. penWidth sets the size of the dot.
int DrawEngine::DrawLaserPt(DrawElementParam& e) {
  DrawLaserData& d = e.laser;
  const bool vl = virtual_layer();
  LayerCall call(host_, e.sourceId, e.layerPos);
  if (!call.found()) {
    if (!vl) LogError("ZRWhiteBoardRender::DrawLaserPt failed, SourceId(%d) not found.", e.sourceId);
    return -1;
  }
  const int id = call.layer().source_id;
  const int cx = d.centerPt.x, cy = d.centerPt.y, r = e.penWidth;
  // With penWidth 10 at (100, 100) the glow covers 80 to 120, the white core 95 to 105, and the
  // laserRect handed back is 90 to 110, on both axes.
  const RectF outer{static_cast<double>(cx - 2 * r), static_cast<double>(cy - 2 * r),
                    static_cast<double>(4 * r), static_cast<double>(4 * r)};
  const RectF inner{static_cast<double>(cx - r / 2), static_cast<double>(cy - r / 2),
                    static_cast<double>(r), static_cast<double>(r)};
  d.laserRect = {cx - r, cy - r, cx + r, cy + r};
  uint32_t rim = 0x50FF0000;
  // The top byte is the alpha at the glow's edge: 0x50 is 80 of 255 on the virtual layer, 0x78 is
  // 120 for the kProc role, and 0 fades out completely for the kBoard role.
  if (!vl) rim = host_.role() == BoardRole::kProc ? 0x78FF0000 : 0x00FF0000;
  // The dot is always smoothed, whatever the layer drew before it: a
  // repaint of a small area draws other shapes before it than a repaint of
  // the whole layer does. The layer's own mode is left as it was.
  call.canvas().set_smoothing(Smoothing::kAntiAlias);
  Status status = call.canvas().fill_ellipse(Brush::ellipse_gradient(outer, 0xFFFF0000, rim), outer);
  // The core goes on second because it lies over the red; it is skipped if the glow failed.
  if (status == kOk) status = call.canvas().fill_ellipse(Brush::solid(0xFFFFFFFF), inner);
  if (status != kOk) {
    if (vl) {
      LogError("ZRVirtualLayerRender::DrawLaserPt failed, SourceId(%d) ErrorCode(%d). _laserRect(X%d Y%d W%d H%d) "
               "CentrlPt(X%d Y%d) PenWidth(%d).",
               id, status, cx - r, cy - r, 2 * r, 2 * r, cx, cy, r);
    } else {
      LogError("ZRWhiteBoardRender::DrawLaserPt failed, HWND(%p) SourceId(%d) ErrorCode(%d). _laserRect(X%d Y%d "
               "W%d H%d) CentrlPt(X%d Y%d) PenWidth(%d).",
               host_.window(), id, status, cx - r, cy - r, 2 * r, 2 * r, cx, cy, r);
    }
    return status;
  }
  if (vl) {
    // Without drawFlag the virtual layer leaves the flag untouched, so an upload already requested
    // by an earlier drawing still stands.
    if (e.drawFlag) call.flush(kFlushRequested);
  } else {
    call.flush_if(e.drawFlag, kFlushNone);
  }
  call.release();
  if (vl) {
    LogWarrning("DrawMonitor DrawLaserPt Success CenterPt(X:%d, Y:%d), PenWidth %d. LayerPos %d", cx, cy, r,
                e.layerPos);
  } else {
    LogWarrning("DrawMonitor DrawLaserPt Success Hwnd(%p), PenWidth(%d). LyaerPos %d", host_.window(), r,
                e.layerPos);
  }
  return id;
}

}  // namespace draw
