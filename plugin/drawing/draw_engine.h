// The drawing engine of an annotation render: paints the annotation
// engine's draw elements and commands into the two layers of the render's
// sources, turned around each element's centre, and writes its answers back
// into the record (translated geometry, rewritten font sizes, rectangles).
//
// One engine serves one render (the virtual-layer render or the whiteboard
// render; the host says which, and the operations differ where the renders
// differ). Callers: the render's dispatch on the annotation engine's
// drawing thread, one call at a time, holding none of the render's mutexes.
// Window points are resolved before the drawing mutex is taken; lookup,
// drawing and the layer's flush flag happen under it; every exit releases
// it and leaves the layer without a transform.
//
// Results: the id of the source drawn on; -1 when the source cannot be
// resolved or found, a point cannot be translated or a parameter is
// refused; a positive drawing status (draw::Status) when drawing itself
// failed, where the operation reports one.
#pragma once

#include <string>

#include "avcore/include/draw_records.h"
#include "plugin/drawing/builtin_pictures.h"
#include "plugin/drawing/draw_host.h"

namespace draw {

// Texts longer than this (bytes before the NUL) are refused.
constexpr int kMaxTextBytes = 127;
// Font sizes (pixels of the layer) a text is drawn at: a recorded size is
// checked against these before Pango lays out glyphs of that size.
constexpr int kMinFontSize = 1;
constexpr int kMaxFontSize = 1024;

class DrawEngine {
 public:
  // `host` and `pictures` must outlive the engine.
  DrawEngine(DrawHost& host, const PictureTable& pictures);

  int DrawLine(DrawElementParam& e);         // element type 0
  int DrawCurvaPath(DrawElementParam& e);    // 1
  int DrawRectangles(DrawElementParam& e);   // 2
  int DrawEllipse(DrawElementParam& e);      // 3
  int DrawPng(DrawElementParam& e);          // 4 without pixels
  int DrawChartlet(DrawElementParam& e);     // 4 with pixels
  int DrawMPUText(DrawElementParam& e);      // 5
  int DrawLaserPt(DrawElementParam& e);      // 6
  int ClearBoard(DrawCommandParam& c);                // command 0
  int SetRectanglesClipRegion(DrawCommandParam& c);   // command 1
  int reverPoint(DrawCommandParam& c);                // command 9

 private:
  bool virtual_layer() const { return host_.kind() == RenderKind::kVirtualLayer; }
  const char* tag() const;
  // Virtual-layer render: the box's corners in the pixels of the source
  // under them (window mode, `trans_flag` 0; both corners must lie on one
  // source, which becomes `*target`), or the box as it is (source mode).
  // 0, or -1 when the corners cannot be resolved (logged as `calc_failure`
  // when given) or a corner lies outside the source (logged with
  // `out_of_source`, a format taking the source id).
  int resolve_box(int trans_flag, const GEO_Rect& box, GEO_Rect* trans, int* target,
                  const char* out_of_source, const char* calc_failure = nullptr);
  // Whiteboard, window mode: the first source's id, or -1 for an empty
  // list (then the lookup goes on and fails).
  int source_query();
  int draw_selection_frame(DrawElementParam& e, Canvas& canvas, const LayerTarget& layer);

  DrawHost& host_;
  const PictureTable& pictures_;
};

// The text of an annotation as UTF-8. Annotation texts are in the system's
// 8-bit code page (GBK), whether recorded or typed here.
std::string annotation_text_utf8(const char* text, size_t length);

}  // namespace draw
