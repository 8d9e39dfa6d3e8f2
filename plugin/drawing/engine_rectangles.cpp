// The rectangle family: outline, fill, mosaic, triangle and the selection
// frame with its handles and rotation handle.
#include "avcore/tracelog/trace_log.h"
#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/layer_call.h"

namespace draw {

namespace {

enum PolygonType { kQuadrangle = 0, kTriangle = 1 };
// The order matters: DrawRectangles accepts a fill type by testing that it lies between kOutline
// and kSelectionFrame, so a new type must go between them or the test must change.
enum FillType { kOutline = 0, kFill = 1, kMosaic = 2, kSelectionFrame = 3 };

RectF rect_of(int l, int t, int r, int b) {
  return {static_cast<double>(l), static_cast<double>(t), static_cast<double>(r - l),
          static_cast<double>(b - t)};
}

}  // namespace

// Draws the dash-dotted frame, the handles chosen by selectType and, if asked, the rotation
// handle. The caller must hold the layer through a LayerCall with no transform set: this sets its
// own on the canvas and resets it before returning. It answers 0 or -1, and a part that fails to
// draw is logged without stopping the rest.
int DrawEngine::draw_selection_frame(DrawElementParam& e, Canvas& canvas, const LayerTarget&) {
  const DrawRectanglesData& d = e.rectangles;
  const bool vl = virtual_layer();
  const int cx = e.centralPt.x, cy = e.centralPt.y;
  const int pw = e.penWidth;
  // selectType is a bit mask with one bit per handle. An empty mask is refused here, before the
  // transform is set, so there is nothing to undo.
  if (e.selectType == 0) {
    LogError("DrawMonitor DrawDashRectangle failed _SelectType %d.", e.selectType);
    return -1;
  }
  // The handle rectangle (the whiteboard's lies inside by a pen width, so
  // the frame runs through its handles).
  const int inset = vl ? 0 : pw;
  // Coordinates are relative to the centre. With left 100, right 300, centre x 200 and a pen of 2,
  // the frame runs from -100 to 100 on the virtual layer and from -98 to 98 on the whiteboard.
  const int hl = d.transRect.left - cx + inset, ht = d.transRect.top - cy + inset;
  const int hr = d.transRect.right - cx - inset, hb = d.transRect.bottom - cy - inset;
  // The handles go clockwise from the left top corner: 0, 2, 4 and 6 are corners, 1, 3, 5 and 7
  // the middles of the sides. Both arrays must keep this order, since the index is also the bit in
  // selectType. Values are narrowed to 16 bits, so they must lie between -32768 and 32767.
  const int16_t hx[8] = {static_cast<int16_t>(hl), static_cast<int16_t>((hl + hr) / 2),
                         static_cast<int16_t>(hr), static_cast<int16_t>(hr),
                         static_cast<int16_t>(hr), static_cast<int16_t>((hl + hr) / 2),
                         static_cast<int16_t>(hl), static_cast<int16_t>(hl)};
  const int16_t hy[8] = {static_cast<int16_t>(ht), static_cast<int16_t>(ht),
                         static_cast<int16_t>(ht), static_cast<int16_t>((ht + hb) / 2),
                         static_cast<int16_t>(hb), static_cast<int16_t>(hb),
                         static_cast<int16_t>(hb), static_cast<int16_t>((ht + hb) / 2)};
  Pen pen;
  pen.color = e.color;
  pen.width = pw;
  pen.dash = DashStyle::kDashDot;
  // Moving the origin to the centre first makes the turn go around the centre; in the other order
  // the centre itself would be swung around the layer's corner.
  if (canvas.translate(static_cast<int16_t>(cx), static_cast<int16_t>(cy)) != kOk ||
      canvas.rotate(e.angle) != kOk) {
    LogError(vl ? "ZRVirtualLayerRender DrawDashRectangle failed, operateTransform_unlock failed."
                : "ZRWhiteBoardRender DrawDashRectangle failed，operateTransform_unlock failed.");
    // The move may already be in effect when the turn fails, so it is undone here too.
    canvas.reset_transform();
    return -1;
  }
  const RectF frame = rect_of(hl, ht, hr, hb);
  const Status framed = canvas.draw_rectangle(pen, frame);
  if (framed != kOk) {
    if (vl) {
      LogError("ZRVirtualLayerRender::DrawDashRectangle failed. ErrCode: %d. DrawRect(X%d Y%d W%d H%d)",
               framed, hl, ht, hr - hl, hb - ht);
    } else {
      LogError("ZRWhiteBoardRender::DrawDashRectangle failed. DrawRect(X%d Y%d W%d H%d) ErrCode: %d.",
               hl, ht, hr - hl, hb - ht, framed);
    }
  }
  const Brush brush = Brush::solid(e.color);
  for (int i = 0; i < 8; ++i) {
    // A selectType of 0x11 has bits 0 and 4 set and draws the left top and right bottom corners.
    if (!(e.selectType & (1 << i))) continue;
    // Each handle is six pen widths across, centred on its point: with a pen of 2, a handle at
    // (-98, -48) fills 12 by 12 from (-104, -54).
    const RectF square{static_cast<double>(hx[i] - 3 * pw), static_cast<double>(hy[i] - 3 * pw),
                       static_cast<double>(6 * pw), static_cast<double>(6 * pw)};
    // Even indexes are corners and get round handles; odd ones are side middles and get square
    // handles.
    const Status s = i % 2 == 0 ? canvas.fill_ellipse(brush, square) : canvas.fill_rectangle(brush, square);
    if (s != kOk) {
      if (vl) {
        LogError("ZRVirtualLayerRender::DrawRectangles 选中的点 FillRectangle failed. ErrCode: %d.  "
                 "DrawRect(X%d Y%d W%d H%d)",
                 s, static_cast<int>(square.x), static_cast<int>(square.y), 6 * pw, 6 * pw);
      } else {
        LogError("ZRWhiteBoardRender::DrawRectangles FillRectangle failed. ErrCode: %d.", s);
      }
    }
  }
  if (d.rotateHandle) {
    // The rotation handle starts from the middle of the box's own top edge, without the inset, and
    // rises 20 pen widths: 40 pixels for a pen of 2.
    const int mx = (d.transRect.left + d.transRect.right) / 2 - cx;
    const PointF start{static_cast<double>(mx), static_cast<double>(d.transRect.top - cy)};
    const PointF end{static_cast<double>(mx), static_cast<double>(d.transRect.top - 20 * pw - cy)};
    const Status s = canvas.draw_line(pen, start, end);
    if (s != kOk) LogError("%s DrawRectangles DrawLine failed. ErrCode: %d.", tag(), s);
    Pen arrow = pen;
    arrow.start_cap = LineCap::kRound;
    arrow.end_cap = LineCap::kArrow;
    arrow.arrow = {6, 6};
    // The arc's box is 12 pen widths square and stands on the upper end of the line, so the loop
    // touches the line at its lowest point.
    canvas.draw_arc(arrow, {end.x - 6 * pw, end.y - 12 * pw, 12.0 * pw, 12.0 * pw}, 90, 340);
  }
  if (canvas.reset_transform() != kOk) {
    LogError(vl ? "ZRVirtualLayerRender DrawDashRectangle failed, resetTransform_unlock failed."
                : "ZRWhiteBoardRender DrawDashRectangle failed，resetTransform_unlock failed.");
    return -1;
  }
  return 0;
}

// Picks the shape by polygonType, then for a quadrangle by fillType. Returns the source id, -1 for
// a refused parameter, a failed lookup or a failed transform, or the drawing status; the selection
// frame reports its own failures as -1.
int DrawEngine::DrawRectangles(DrawElementParam& e) {
  DrawRectanglesData& d = e.rectangles;
  const bool vl = virtual_layer();
  int target = e.sourceId;
  if (vl) {
    if (resolve_box(e.transFlag, d.rect, &d.transRect, &target,
                    "ZRVirtualLayerRender::DrawRectangles position is Out Source (%d) Rect.") != 0) {
      return -1;
    }
  } else if (e.transFlag == 0) {
    // In the whiteboard's window mode the call only answers which source comes first and draws
    // nothing. source_query takes the drawing mutex, so it must stay ahead of the LayerCall.
    const int first = source_query();
    if (first >= 0) return first;
  }
  const int cx = e.centralPt.x, cy = e.centralPt.y;
  // Taken relative to the centre, as the transform moves the origin there. The selection frame
  // works out its own coordinates from transRect and does not use this one.
  const RectF rect = rect_of(d.transRect.left - cx, d.transRect.top - cy, d.transRect.right - cx,
                             d.transRect.bottom - cy);

  LayerCall call(host_, target, e.layerPos);
  if (!call.found()) {
    if (vl) {
      LogWarrning("[ZRVirtualLayerRender]: DrawRectangle not find match sourceid: %d", e.sourceId);
    } else {
      LogError("ZRWhiteBoardRender::DrawRectangles failed, mBitmapGrap == NULL. SourceId %d", e.sourceId);
    }
    return -1;
  }
  const int id = call.layer().source_id;
  Canvas& canvas = call.canvas();
  Status status = kOk;
  if (d.polygonType == kTriangle) {
    call.smoothing(Smoothing::kAntiAlias);
    if (call.transform(e.centralPt, e.angle) != 0) {
      LogError(vl ? "ZRVirtualLayerRender DrawPolygon TRIANGLE_TYPE failed, operateTransform_unlock failed."
                  : "ZRWhiteBoardRender DrawRectangles DrawPolygon failed，operateTransform_unlock failed.");
      return -1;
    }
    Pen pen;
    pen.color = e.color;
    pen.width = e.penWidth;
    pen.alignment = PenAlignment::kInset;
    // The rectangle was built from whole numbers, so these casts lose nothing. For (-50, -30) with
    // size 100 by 60 the corners are (0, -30), (-50, 30) and (50, 30). fillType plays no part: a
    // triangle is drawn as an outline.
    const int x = static_cast<int>(rect.x), y = static_cast<int>(rect.y);
    const int w = static_cast<int>(rect.width), h = static_cast<int>(rect.height);
    status = canvas.draw_polygon(pen, {{static_cast<double>(x + w / 2), static_cast<double>(y)},
                                       {static_cast<double>(x), static_cast<double>(y + h)},
                                       {static_cast<double>(x + w), static_cast<double>(y + h)}});
    if (call.reset_transform() != 0) {
      LogError(vl ? "ZRVirtualLayerRender DrawPolygon TRIANGLE_TYPE failed, resetTransform_unlock failed."
                  : "ZRWhiteBoardRender DrawRectangles DrawPolygon failed，resetTransform_unlock failed.");
      return -1;
    }
    if (status != kOk) {
      LogError("%s::DrawRectangles DrawPolygon failed. ErrCode: %d.", tag(), status);
      return status;
    }
  } else if (d.polygonType == kQuadrangle) {
    // Checked before smoothing or transform are touched. It also lets the last branch of the fill
    // below stand for kMosaic alone.
    if (d.fillType < kOutline || d.fillType > kSelectionFrame) {
      LogError("%s::DrawRectangles QUADRANGLE_TYPE not surport this Fill Type", tag());
      return -1;
    }
    if (d.fillType == kSelectionFrame) {
      call.keep_smoothing();
      // The frame sets its own transform, so this branch must not go through call.transform as the
      // others do.
      if (draw_selection_frame(e, canvas, call.layer()) != 0) return -1;
    } else {
      if (d.fillType == kOutline) {
        // Outlines are drawn without smoothing, while the fills below keep the mode the layer's
        // last drawing left.
        call.smoothing(Smoothing::kNone);
      } else {
        call.keep_smoothing();
      }
      if (call.transform(e.centralPt, e.angle) != 0) {
        LogError("%s DrawRectangles failed, operateTransform_unlock failed.", tag());
        return -1;
      }
      if (d.fillType == kOutline) {
        Pen pen;
        pen.color = e.color;
        pen.width = e.penWidth;
        pen.alignment = PenAlignment::kInset;
        status = canvas.draw_rectangle(pen, rect);
      } else if (d.fillType == kFill) {
        status = canvas.fill_rectangle(Brush::solid(e.color), rect);
      } else {
        // The mosaic is a fixed pattern of opaque white and black; the element's colour is not
        // used.
        status = canvas.fill_rectangle(Brush::checkerboard(0xFFFFFFFF, 0xFF000000), rect);
      }
      // Reset before the drawing status is looked at, so a failed drawing still leaves the layer
      // without a transform. If both fail, the reset is what gets reported.
      if (call.reset_transform() != 0) {
        LogError("%s DrawRectangles failed, resetTransform_unlock failed.", tag());
        return -1;
      }
      if (status != kOk) {
        LogError("%s::DrawRectangles %s failed. ErrCode: %d. DrawRect(X%d Y%d W%d H%d)", tag(),
                 d.fillType == kOutline ? "DrawRectangle" : "FillRectangle", status,
                 static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
                 static_cast<int>(rect.height));
        return status;
      }
    }
  } else {
    if (vl) {
      LogError("ZRVirtualLayerRender::DrawRectangles not Surport this PolygonType(%d)", d.polygonType);
    } else {
      LogError("ZRWhiteBoardRender::DrawRectangles not Surport this PolygonType.");
    }
    return -1;
  }
  // Shapes that were drawn meet here. The refusals and failures above return earlier and leave the
  // flush flag as it was.
  call.flush_if(e.drawFlag, kFlushNone);
  call.release();
  LogWarrning("DrawMonitor DrawRectangles Success HWND(%p) Color(%x) PenWidth(%d) Rect(X%d Y%d W%d H%d) "
              "PolygonType(%d) FillType(%d) CentralPt(X%d Y%d) Angle(%f) LayerPos %d",
              host_.window(), e.color, e.penWidth, static_cast<int>(rect.x), static_cast<int>(rect.y),
              static_cast<int>(rect.width), static_cast<int>(rect.height), d.polygonType, d.fillType,
              cx, cy, static_cast<double>(e.angle), e.layerPos);
  return id;
}

}  // namespace draw
