// Annotation exports: the annotation engine hands draw elements and draw
// commands (draw_records.h) to the renders of a stream, and learns through
// two callbacks when a render becomes ready and when a screen style
// changes. The records are passed on unread; the renders write their
// answers into them. Thread-safe: the stream is held through the registry
// for each call, so a draw never reaches a stream being deleted.
#pragma once

#include <cstdint>

#include "avcore/include/avcore_export.h"
#include "avcore/include/draw_records.h"

// One layout notice item; {0, 0} tells that a render is ready.
struct LayoutState {
  int32_t value;
  int32_t state;  // 0: the render is ready
};
static_assert(sizeof(LayoutState) == 8);

// Called on the stream's render threads: the render index (slot + 1) and
// `count` items, which live only for the call.
using LayoutCallback = int32_t (*)(int32_t renderIndex, const LayoutState* items, int32_t count);
// (source id, style), called on the stream's threads.
using ScreenStyleCallback = void (*)(int32_t sourceId, int32_t style);

extern "C" {

// Video send (1-100), virtual-layer send (1201-1300) and receive
// (1301-1400), whiteboard (1401-1500): the stream's result (the renders'
// answer). -9991 when the stream is missing or the framework is not
// initialised; -1 for any other identifier (DrawElement logs it,
// DrawCommand does not).
AVCORE_API int DrawElement(int streamID, DrawElementParam* param);
AVCORE_API int DrawCommand(int streamID, DrawCommandParam* param);

// The same four blocks: stores the callback with the stream, replacing an
// earlier one. 0 or the stream's code; -9991 missing stream or no
// framework; -1 (logged) for another identifier.
AVCORE_API int RegisterLayoutCallBack(int streamID, LayoutCallback cb);

// Virtual-layer streams (1201-1400) only: 0 whenever the stream exists;
// -9991 missing stream or no framework; -1 for another identifier.
AVCORE_API int RegisterScreenStyleCallBack(int streamID, ScreenStyleCallback cb);

}  // extern "C"
