// Which source of an annotation stream lies under a window point: the
// question the engine asks the renders before a local drawing step.
#pragma once

#include <cstdint>

#include "avcore/include/draw_records.h"

// Points beyond this on either axis are not asked about.
constexpr int32_t kSourceQueryLimit = 5000;

// The id of the source under `windowPoint` and, in `sourcePoint`, the point
// in that source's coordinates; -1 (without asking) for a point beyond
// 5000 on either axis, else what the renders answer (-1 or a stream error
// when no source is there). Synchronous, on the caller's thread.
int32_t QuerySourceUnderPoint(int32_t streamId, GEO_Point windowPoint, GEO_Point* sourcePoint);
