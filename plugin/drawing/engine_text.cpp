// Text annotations: the font tables, the font size rule and the two layouts.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "avcore/tracelog/trace_log.h"
#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/layer_call.h"
#include "plugin/drawing/text.h"
#include "plugin/drawing/text_layout.h"

namespace draw {

namespace {

// Indexed by the record's fontFamily, with kStyles indexed by fontStyle. Both tables must keep
// four entries to match the 0 to 3 checks in DrawMPUText. Families 0 and 3 select the same font.
const char* const kFamilies[] = {"宋体", "微软雅黑", "黑体", "宋体"};
const FontStyle kStyles[] = {FontStyle::kRegular, FontStyle::kBold, FontStyle::kItalic,
                             FontStyle::kUnderline};

}  // namespace

// Returns the source id of the layer drawn on, or -1 on any failure. The order matters: the font
// size is scaled before it is range-checked, and the checked size feeds both the measuring and the
// layout. The record is changed on the way, in fontSize and transRect.
int DrawEngine::DrawMPUText(DrawElementParam& e) {
  DrawTextData& d = e.text;
  const bool vl = virtual_layer();
  // A null text is handled as an empty string, so the logging and strnlen below always have a
  // valid pointer.
  const char* text = d.text ? d.text : "";
  int target = e.sourceId;
  if (vl) {
    LogMessage("ZRVirtualLayerRender::DrawMPUText Input Param: %s.", text);
    if (resolve_box(e.transFlag, d.rect, &d.transRect, &target,
                    "ZRVirtualLayerRender::DrawText failed, position is out of source %d.") != 0) {
      return -1;
    }
  }

  LayerCall call(host_, target, e.layerPos);
  if (!call.found()) {
    if (vl) {
      LogWarrning("[ZRVirtualLayerRender]: DrawText not find match sourceid: %d", e.sourceId);
    } else {
      LogError("ZRWhiteBoardRender::DrawText failed, mBitmapGrap == NULL. SourceId %d", e.sourceId);
    }
    return -1;
  }
  // The id and the surface width are read while the layer is held; the id is used again after
  // call.release().
  const int id = call.layer().source_id;
  const int source_width = cairo_image_surface_get_width(call.layer().surface);
  // Window pixels become source (or board) pixels, written back so that a
  // second render of the stream reads the size in the new unit.
  if (e.transFlag == 0 && (vl || host_.role() == BoardRole::kBoard)) {
    // The width is the divisor in the board's scaling, so zero must be refused first. On the
    // board, size 20 with a surface 1920 wide and a window 960 wide becomes 20 * 1920 / 960 = 40.
    // The virtual layer multiplies by i420_stretch() instead.
    const int window_width = host_.window_width();
    if (window_width == 0) {
      LogWarrning("%s::DrawText failed, Now RenderWndSize(L%d, T%d, R%d, B%d)", tag(), 0, 0, 0, 0);
      return -1;
    }
    // In 64 bits and bounded: a recorded size times a width must not overflow.
    const int64_t scaled = vl ? static_cast<int64_t>(static_cast<double>(d.fontSize) * host_.i420_stretch())
                              : int64_t{d.fontSize} * source_width / window_width;
    d.fontSize = static_cast<int>(std::clamp<int64_t>(scaled, INT32_MIN, INT32_MAX));
  }
  // Tests the size after scaling, so the limits apply to source or board pixels and not to the
  // window size the record arrived with.
  if (d.fontSize < kMinFontSize || d.fontSize > kMaxFontSize) {
    LogError("DrawMonitor DrawText failed, FontSize %d out of range (%d to %d).", d.fontSize, kMinFontSize,
             kMaxFontSize);
    return -1;
  }
  // Looks at no more than one byte past the limit, enough to tell a text of exactly kMaxTextBytes,
  // which is accepted, from a longer one. The limit counts bytes before the conversion to UTF-8.
  const size_t length = strnlen(text, kMaxTextBytes + 1);
  if (length > static_cast<size_t>(kMaxTextBytes)) {
    LogError(vl ? "DrawMonitor DrawMPUText FontLen > 128. not support."
                : "ZRWhiteBoardRender DrawMPUText FontLen > 128. not support.");
    return -1;
  }
  // This check and the next one keep the two table lookups within their four entries.
  if (d.fontFamily < 0 || d.fontFamily > 3) {
    LogError("DrawMonitor DrawText failed, Not find this family: %d.", d.fontFamily);
    return -1;
  }
  if (d.fontStyle < 0 || d.fontStyle > 3) {
    LogError("DrawMonitor DrawText failed, Not find this Style %d.", d.fontStyle);
    return -1;
  }
  const Font font{kFamilies[d.fontFamily], kStyles[d.fontStyle], static_cast<double>(d.fontSize)};
  const std::string utf8 = annotation_text_utf8(text, length);

  // The fixed layout needs source pixels (mode 1), where the translated box
  // is the box itself; the measured one starts from the translated box.
  TextLayoutInput in;
  in.box = d.transRect;
  in.centre = e.centralPt;
  in.angle = e.angle;
  in.trans_flag = e.transFlag;
  in.font_size = d.fontSize;
  in.area_width = vl ? source_width : host_.board_width();
  in.whiteboard = !vl;
  double bw = 0, bh = 0;
  // Only the measured layout needs the text's extent. For the fixed one bw and bh stay 0 and are
  // passed on like that. Measuring happens before the rotation is applied to the canvas.
  if (!uses_fixed_layout(in) && !measure_text(call.canvas(), font, utf8, &bw, &bh)) {
    LogError("%s::DrawText MeasureString failed.", tag());
    return -1;
  }
  const TextLayout layout = lay_out_text(in, bw, bh);
  call.smoothing(Smoothing::kAntiAlias);
  if (call.transform(e.centralPt, e.angle) != 0) {
    LogError("%s DrawText failed, operateTransform_unlock failed.", tag());
    return -1;
  }
  const Status status = draw_text(call.canvas(), font, utf8, e.color, layout.rect);
  // The transform is undone before the draw status is looked at, so a failed draw does not leave
  // the canvas rotated.
  if (call.reset_transform() != 0) {
    LogError("%s DrawText failed, resetTransform_unlock failed.", tag());
    return -1;
  }
  if (status != kOk) {
    LogError("%s::DrawText DrawString failed. DrawRect(X%d Y%d W%d H%d) Sts(%d).", tag(),
             static_cast<int>(layout.rect.x), static_cast<int>(layout.rect.y),
             static_cast<int>(layout.rect.width), static_cast<int>(layout.rect.height), status);
    return -1;
  }
  // The box computed from the measured text replaces the one in the record, and only once the text
  // was drawn. The fixed layout leaves transRect alone. The log line below prints whichever
  // applies.
  if (!layout.fixed) d.transRect = layout.box;
  call.flush_if(e.drawFlag, kFlushNone);
  call.release();
  LogWarrning("DrawMonitor DrawText-%d HWND(%p) SourceId(%d) Color(%x) FontStr(%s) FontSize(%d) "
              "TransRect(L%d R%d T%d B%d) CentralPt(X%d Y%d) Angle(%f) LayerPos %d",
              layout.fixed ? 1 : 2, host_.window(), id, e.color, utf8.c_str(), d.fontSize,
              d.transRect.left, d.transRect.right, d.transRect.top, d.transRect.bottom,
              e.centralPt.x, e.centralPt.y, static_cast<double>(e.angle), e.layerPos);
  return id;
}

}  // namespace draw
