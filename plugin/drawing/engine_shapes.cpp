// The common rules of the engine and its stroke operations: line, ellipse,
// free-hand curve, and the reverse rotation of a point.
#include <cmath>
#include <vector>

#include "avcore/tracelog/trace_log.h"
#include "base/textconv/text_conv.h"
#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/layer_call.h"

namespace draw {

namespace {

// Gives p's offset from centre, the form in which the draw calls want coordinates when the same
// centre is passed to call.transform(). With centre (100, 50), the point (110, 70) becomes (10,
// 20).
PointF minus(GEO_Point p, GEO_Point centre) {
  return {static_cast<double>(p.x - centre.x), static_cast<double>(p.y - centre.y)};
}

// Joins and caps stay at the Pen defaults here. The ellipse uses the pen as it is, while the line
// and the curve set round joins and their own caps on the returned copy.
Pen outline_pen(const DrawElementParam& e) {
  Pen pen;
  pen.color = e.color;
  pen.width = e.penWidth;
  pen.alignment = PenAlignment::kInset;
  return pen;
}

}  // namespace

std::string annotation_text_utf8(const char* text, size_t length) {
  // Never guessed from the bytes: 930 GB2312 characters are also valid
  // UTF-8, and would be drawn as Latin, Greek or Arabic symbols.
  std::string utf8;
  // Exactly length bytes are read, so the caller must have bounded the text first; DrawMPUText
  // does that with strnlen.
  textconv::gbkToUtf8(std::string_view(text, length), utf8);
  return utf8;
}

DrawEngine::DrawEngine(DrawHost& host, const PictureTable& pictures)
    : host_(host), pictures_(pictures) {}

// Log prefix for messages shared by both render modes.
const char* DrawEngine::tag() const {
  return virtual_layer() ? "ZRVirtualLayerRender" : "ZRWhiteBoardRender";
}

// Turns a box into the coordinates of one source. Returns 0 with *trans filled, or -1 with *trans
// untouched. A non-zero trans_flag means the box is translated already: it is copied and *target
// keeps the caller's value. Otherwise both corners must lie in the same source, which becomes
// *target. *target may already be changed when the translation then fails, so callers must stop on
// -1.
int DrawEngine::resolve_box(int trans_flag, const GEO_Rect& box, GEO_Rect* trans, int* target,
                            const char* out_of_source, const char* calc_failure) {
  if (trans_flag != 0) {
    *trans = box;
    return 0;
  }
  const GEO_Point a{box.left, box.top};
  const GEO_Point b{box.right, box.bottom};
  const int sa = host_.calc_source_id(a);
  // When the first corner has no source the second lookup is skipped and sb takes the same
  // negative value, so the test below catches both cases.
  const int sb = sa < 0 ? sa : host_.calc_source_id(b);
  if (sa < 0 || sb < 0) {
    // A null calc_failure makes a failed lookup silent; DrawMPUText passes no message for it.
    if (calc_failure) LogError("%s", calc_failure);
    return -1;
  }
  // A box spanning two sources, say corners in 1 and 2, is refused without a log line, since it
  // has no single layer to be drawn on.
  if (sa != sb) return -1;
  *target = sa;
  GEO_Point ta, tb;
  if (!host_.trans_coord(sa, a, &ta) || !host_.trans_coord(sa, b, &tb)) {
    // out_of_source is used as the format string, so it must hold exactly one integer conversion,
    // filled with the source id.
    LogError(out_of_source, sa);
    return -1;
  }
  *trans = {ta.x, ta.y, tb.x, tb.y};
  return 0;
}

// Answers board calls that ask for a source id instead of drawing; DrawLine, DrawEllipse and
// DrawCurvaPath each decide on their own condition when to use it.
int DrawEngine::source_query() { return host_.first_source_id(); }

// Returns the source id of the layer drawn on, -1 when a lookup, translation or transform step
// fails, or the canvas status when the stroke itself fails. On the board, a record with transFlag
// 0 can return a source id without drawing.
int DrawEngine::DrawLine(DrawElementParam& e) {
  DrawLineData& d = e.line;
  int target = e.sourceId;
  if (virtual_layer()) {
    if (e.transFlag == 0) {
      const int sa = host_.calc_source_id(d.startPt);
      if (sa < 0) {
        LogError("ZRVirtualLayerRender::DrawLine CalcuSourceID failed. StartPoint(X%d Y%d)",
                 d.startPt.x, d.startPt.y);
        return -1;
      }
      const int sb = host_.calc_source_id(d.endPt);
      if (sb < 0) {
        LogError("ZRVirtualLayerRender::DrawLine CalcuSourceID failed. EndPoint(X%d Y%d)",
                 d.endPt.x, d.endPt.y);
        return -1;
      }
      // Both ends must be in one source, because the line is drawn on a single layer.
      if (sa != sb) return -1;
      target = sa;
      // The translated ends are written into the record, and everything below, including the log
      // lines, reads them from there. If the end point fails, the start point may already have
      // been overwritten.
      if (!host_.trans_coord(target, d.startPt, &d.transStartPt) ||
          !host_.trans_coord(target, d.endPt, &d.transEndPt)) {
        LogError("ZRVirtualLayerRender::DrawLine Position is out Rect in Source : %d", target);
        return -1;
      }
    } else {
      // The points are already in source coordinates; copying them lets the shared code below read
      // only the trans fields.
      d.transStartPt = d.startPt;
      d.transEndPt = d.endPt;
    }
  } else if (e.transFlag == 0) {
    // On the board transFlag 0 acts as a query: a first source id of 0 or more is returned at
    // once. A negative one falls through to drawing. The board branch never fills transStartPt and
    // transEndPt, so it draws with the values the record arrived with.
    const int first = source_query();
    if (first >= 0) {
      LogWarrning("ZRWhiteBoardRender::DrawLine Return SourceId %d.", first);
      return first;
    }
  }
  const PointF from = minus(d.transStartPt, e.centralPt);
  const PointF to = minus(d.transEndPt, e.centralPt);

  LayerCall call(host_, target, e.layerPos);
  if (!call.found()) {
    if (virtual_layer()) {
      LogWarrning("[ZRVirtualLayerRender]: DrawLine not find match sourceid: %d", e.sourceId);
    } else {
      LogError("ZRWhiteBoardRender DrawLine DrawLine failed. mBitmapGrap == NULL.");
    }
    return -1;
  }
  // Copied now because the id is still needed for the log and the return value after
  // call.release().
  const int id = call.layer().source_id;
  if (virtual_layer()) {
    LogMessage("DrawLine: TransStartX:%d, TransStartY:%d, TransEndX:%d, TransEndY:%d.",
               d.transStartPt.x, d.transStartPt.y, d.transEndPt.x, d.transEndPt.y);
  }
  call.smoothing(Smoothing::kAntiAlias);
  Pen pen = outline_pen(e);
  // Only the end cap depends on d.arrow; the start stays round, so an arrow points from startPt to
  // endPt.
  pen.join = LineJoin::kRound;
  pen.start_cap = LineCap::kRound;
  pen.end_cap = d.arrow ? LineCap::kArrow : LineCap::kRound;
  pen.arrow = {3, 3};
  if (call.transform(e.centralPt, e.angle) != 0) {
    LogError(virtual_layer() ? "ZRVirtualLayerRender DrawLine failed, operateTransform_unlock failed."
                             : "ZRWhiteBoardRender DrawLine failed，operateTransform_unlock failed.");
    return -1;
  }
  // The status is kept and examined only after reset_transform(), so a failed stroke does not
  // leave its rotation on the canvas for the next drawing. If both fail, the reset failure is the
  // one reported, as -1.
  const Status status = call.canvas().draw_line(pen, from, to);
  if (call.reset_transform() != 0) {
    LogError(virtual_layer() ? "ZRVirtualLayerRender DrawLine failed, resetTransform_unlock failed."
                             : "ZRWhiteBoardRender DrawLine failed，resetTransform_unlock failed.");
    return -1;
  }
  if (status != kOk) {
    if (virtual_layer()) {
      LogError("ZRVirtualLayerRender DrawLine DrawLine failed. ErrCode: %d.StartPt(%d %d) EndPt(%d %d)",
               status, d.transStartPt.x, d.transStartPt.y, d.transEndPt.x, d.transEndPt.y);
    } else {
      LogError("ZRWhiteBoardRender DrawLine DrawLine failed. StartPt(%d %d) EndPt(%d %d) ErrCode: %d.",
               d.transStartPt.x, d.transStartPt.y, d.transEndPt.x, d.transEndPt.y, status);
    }
    return status;
  }
  // The virtual-layer render leaves a pending flush in place.
  if (virtual_layer()) {
    // Without drawFlag the virtual layer makes no flush call at all, whereas the board passes the
    // flag on to flush_if() in both cases.
    if (e.drawFlag) call.flush(kFlushRequested);
  } else {
    call.flush_if(e.drawFlag, kFlushNone);
  }
  call.release();
  // A virtual-layer request without a positive sourceId learns the id from the return value, so
  // that case logs the id instead of the drawing details.
  if (virtual_layer() && e.sourceId <= 0) {
    LogWarrning("这个是为了来获取SourceId的，我返回出去的Id是： %d.", id);
  } else if (virtual_layer()) {
    LogMessage("DrawMonitor DrawLine Success HWND(%p) Color(%x) PenWidth(%d) StartPt(%d %d) "
               "EndPt(%d %d) CentralPt(X%d Y%d) Angle(%f) LayerPos %d",
               host_.window(), e.color, e.penWidth, d.transStartPt.x, d.transStartPt.y,
               d.transEndPt.x, d.transEndPt.y, e.centralPt.x, e.centralPt.y,
               static_cast<double>(e.angle), e.layerPos);
  } else {
    LogWarrning("DrawMonitor DrawLine Success HWND(%p) Color(%x) PenWidth(%d) StartPt(%d %d) "
                "EndPt(%d %d) CentralPt(X%d Y%d) Angle(%f) LayerPos %d",
                host_.window(), e.color, e.penWidth, d.transStartPt.x, d.transStartPt.y,
                d.transEndPt.x, d.transEndPt.y, e.centralPt.x, e.centralPt.y,
                static_cast<double>(e.angle), e.layerPos);
  }
  return id;
}

// Same sequence as DrawLine: resolve the source, find the layer, transform, draw, reset, flush,
// release. The board's query test differs: here a sourceId of 0 or less, not transFlag, returns
// the first source id, whatever its sign, and nothing is drawn.
int DrawEngine::DrawEllipse(DrawElementParam& e) {
  DrawEllipseData& d = e.ellipse;
  int target = e.sourceId;
  if (virtual_layer()) {
    LogWarrning("DrawEllipse transFlag(%d) rect.l(%d) rect.r(%d) rect.t(%d) rect.b(%d)trans.l(%d) "
                "trans.r(%d) trans.t(%d) trans.b(%d)",
                e.transFlag, d.rect.left, d.rect.right, d.rect.top, d.rect.bottom,
                d.transRect.left, d.transRect.right, d.transRect.top, d.transRect.bottom);
    // On success this fills d.transRect, which is the only box read from here on; the board uses
    // the transRect that came in the record.
    if (resolve_box(e.transFlag, d.rect, &d.transRect, &target,
                    "ZRVirtualLayerRender::DrawEllipse position is Out Source (%d) Rect.",
                    "ZRVirtualLayerRender::DrawEllipse CalcuSourceID failed.") != 0) {
      return -1;
    }
  } else if (e.sourceId <= 0) {
    return source_query();
  }
  const int cx = e.centralPt.x, cy = e.centralPt.y;
  // Position relative to the centre, then width and height. A transRect of (100, 50, 180, 110)
  // with centre (140, 80) gives x -40, y -30, width 80, height 60, so the ellipse turns around its
  // own middle.
  const RectF rect{static_cast<double>(d.transRect.left - cx), static_cast<double>(d.transRect.top - cy),
                   static_cast<double>(d.transRect.right - d.transRect.left),
                   static_cast<double>(d.transRect.bottom - d.transRect.top)};

  LayerCall call(host_, target, e.layerPos);
  if (!call.found()) {
    if (virtual_layer()) {
      LogWarrning("[ZRVirtualLayerRender]: DrawEllipse not find match sourceid: %d", e.sourceId);
    } else {
      LogError("ZRWhiteBoardRender::DrawEllipse DrawEllipse failed. SourceId %d mBitmapGrap == NULL.",
               e.sourceId);
    }
    return -1;
  }
  const int id = call.layer().source_id;
  call.smoothing(Smoothing::kAntiAlias);
  if (call.transform(e.centralPt, e.angle) != 0) {
    LogError(virtual_layer() ? "ZRVirtualLayerRender DrawEllipse failed, operateTransform_unlock failed."
                             : "ZRWhiteBoardRender DrawEllipse failed，operateTransform_unlock failed.");
    return -1;
  }
  const Status status = call.canvas().draw_ellipse(outline_pen(e), rect);
  // Runs before the draw status is checked, so the transform is undone after a failed draw too.
  if (call.reset_transform() != 0) {
    LogError(virtual_layer() ? "ZRVirtualLayerRender DrawEllipse failed, resetTransform_unlock failed."
                             : "ZRWhiteBoardRender DrawEllipse failed，resetTransform_unlock failed.");
    return -1;
  }
  if (status != kOk) {
    if (virtual_layer()) {
      LogError("ZRVirtualLayerRender::DrawEllipse DrawEllipse failed. ErrCode: %d. DrawRect(X%d Y%d W%d H%d)",
               status, static_cast<int>(rect.x), static_cast<int>(rect.y),
               static_cast<int>(rect.width), static_cast<int>(rect.height));
    } else {
      LogError("ZRWhiteBoardRender::DrawEllipse DrawEllipse failed. DrawRect(X%d Y%d W%d H%d) ErrCode: %d.",
               static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
               static_cast<int>(rect.height), status);
    }
    return status;
  }
  call.flush_if(e.drawFlag, kFlushNone);
  call.release();
  LogWarrning(virtual_layer()
                  ? "DrawMonitor DrawEllipse Success HWND(%p) Color(%x) PenWidth(%d) Rect(X%d Y%d W%d H%d) "
                    "CentralPt(X%d Y%d) Angle(%f) LyaerPos %d"
                  : "DrawMonitor::DrawEllipse Success HWND(%p) Color(%x) PenWidth(%d)  Rect(X%d Y%d W%d H%d) "
                    "CentralPt(X%d Y%d) Angle(%f) LayerPos %d",
              host_.window(), e.color, e.penWidth, static_cast<int>(rect.x), static_cast<int>(rect.y),
              static_cast<int>(rect.width), static_cast<int>(rect.height), cx, cy,
              static_cast<double>(e.angle), e.layerPos);
  return id;
}

// Draws the points as one polyline and returns a source id, or -1 on failure. Only the virtual
// layer with transFlag 0 translates the points; otherwise d.points is used directly and
// transPoints is not read.
int DrawEngine::DrawCurvaPath(DrawElementParam& e) {
  DrawCurveData& d = e.curve;
  if (d.pointCount < 1 || !d.points) return -1;
  int target = e.sourceId;
  std::vector<PointF> points;
  points.reserve(static_cast<size_t>(d.pointCount));
  if (virtual_layer() && e.transFlag == 0) {
    // transPoints is written by index in the loop, so the caller must supply room for pointCount
    // entries.
    if (!d.transPoints) return -1;
    for (int i = 0; i < d.pointCount; ++i) {
      const int s = host_.calc_source_id(d.points[i]);
      // A point with no positive source id keeps the source found so far, starting from the
      // record's sourceId. Lookups of 2, -1, 2 translate all three points against source 2.
      if (s > 0) target = s;
      // Once target is 0 or more it cannot turn negative again, so this can only stop at the first
      // point. The list is then empty and the check after the branches returns -1.
      if (target < 0) break;
      if (!host_.trans_coord(target, d.points[i], &d.transPoints[i])) {
        LogError("ZRVirtualLayerRender::DrawCurvaPath Position is out Rect in Source : %d", target);
        return -1;
      }
      points.push_back(minus(d.transPoints[i], e.centralPt));
    }
  } else {
    if (!virtual_layer() && e.transFlag == 0) {
      // As in DrawLine, transFlag 0 on the board is a query, and only a negative first id goes on
      // to draw.
      const int first = source_query();
      if (first >= 0) return first;
    }
    for (int i = 0; i < d.pointCount; ++i) points.push_back(minus(d.points[i], e.centralPt));
  }
  if (points.empty()) return -1;

  LayerCall call(host_, target, e.layerPos);
  if (!call.found()) {
    if (virtual_layer()) {
      LogWarrning("[ZRVirtualLayerRender]: DrawCurvaPath not find match sourceid: %d", e.sourceId);
    } else {
      LogError("ZRWhiteBoardRender::DrawCurvaPath failed. mBitmapGrap == NULL. SourceId %d", e.sourceId);
    }
    return -1;
  }
  // The virtual layer reports the source its points resolved to, the board the id of the layer
  // that was found.
  const int id = virtual_layer() ? target : call.layer().source_id;
  call.smoothing(Smoothing::kAntiAlias);
  Pen pen = outline_pen(e);
  pen.join = LineJoin::kRound;
  pen.start_cap = pen.end_cap = LineCap::kRound;
  if (call.transform(e.centralPt, e.angle) != 0) {
    LogError(virtual_layer() ? "ZRVirtualLayerRender DrawPath failed, operateTransform_unlock failed."
                             : "ZRWhiteBoardRender DrawPath failed，operateTransform_unlock failed.");
    return -1;
  }
  const Status status = call.canvas().draw_polyline(pen, points);
  if (call.reset_transform() != 0) {
    LogError(virtual_layer() ? "ZRVirtualLayerRender DrawPath failed, resetTransform_unlock failed."
                             : "ZRWhiteBoardRender DrawPath failed，resetTransform_unlock failed.");
    return -1;
  }
  // Unlike the line and the ellipse, a failed curve returns -1 and the canvas status appears only
  // in the log.
  if (status != kOk) {
    if (virtual_layer()) {
      LogError("ZRVirtualLayerRender::DrawCurvaPath failed. ErrCode: %d.", status);
    } else {
      LogError("ZRWhiteBoardRender::DrawCurvaPath failed. ErrCode: %d.", status);
    }
    return -1;
  }
  call.flush_if(e.drawFlag, kFlushNone);
  call.release();
  LogWarrning("DrawMonitor DrawCurvaPath Success HWND(%p) Color(%x) PenWidth(%d) PointCount(%d) "
              "CentralPt(X%d Y%d) Angle(%f) LayerPos %d",
              host_.window(), e.color, e.penWidth, d.pointCount, e.centralPt.x, e.centralPt.y,
              static_cast<double>(e.angle), e.layerPos);
  return id;
}

// Rotates a point by the negative angle around centralPt and stores the result in r.transPoint.
// The return value is only 0 or -1. The layer is borrowed for its canvas transform: nothing is
// drawn and no flush is asked for.
int DrawEngine::reverPoint(DrawCommandParam& c) {
  DrawReversePointCmd& r = c.reversePoint;
  if (r.head.sourceId < 1) {
    LogError("%s reverPoint failed. sourceid(%d).", tag(), r.head.sourceId);
    return -1;
  }
  LayerCall call(host_, r.head.sourceId, LAYER_UP);
  if (!call.found()) {
    LogError("%s reverPoint failed. sourceid(%d).", tag(), r.head.sourceId);
    return -1;
  }
  Canvas& canvas = call.canvas();
  if (canvas.translate(r.centralPt.x, r.centralPt.y) != kOk) {
    LogError("%s reverPoint failed TranslateTransform failed, Sts(%d).", tag(), kGenericError);
    return -1;
  }
  // The translate must come first so that the rotation turns around centralPt. By now it has
  // changed the canvas, which is why this failure path resets the transform before leaving.
  if (canvas.rotate(-r.angle) != kOk) {
    LogError("%s reverPoint failed RotateTransform failed, Sts(%d).", tag(), kInvalidParameter);
    call.reset_transform();
    return -1;
  }
  // The point goes in as an offset from the centre and comes back with the centre added. A half
  // turn around (100, 100) takes (110, 100) from offset (10, 0) to (-10, 0), giving (90, 100).
  const PointF mapped = canvas.to_surface(
      {static_cast<double>(r.point.x - r.centralPt.x), static_cast<double>(r.point.y - r.centralPt.y)});
  // Adding 0.5 before the truncating cast rounds non-negative coordinates to the nearest pixel:
  // 89.6 becomes 90.1 and then 90.
  r.transPoint = {static_cast<int32_t>(mapped.x + 0.5), static_cast<int32_t>(mapped.y + 0.5)};
  call.reset_transform();
  call.release();
  LogWarrning("ZRDrawMonitor reverPoint Point(%d %d) CentralPt(%d %d) Angle(%f) TransPt(%d %d)",
              r.point.x, r.point.y, r.centralPt.x, r.centralPt.y, static_cast<double>(r.angle),
              r.transPoint.x, r.transPoint.y);
  return 0;
}

}  // namespace draw
