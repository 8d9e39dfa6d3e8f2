// What the fake whiteboard render plug-in (fake_board_paint.cpp) records of
// each call: the element as handed over with up to kMaxPoints path points,
// or the head of a command. Read with the plug-in's export
//   int FakeBoardRecords(FakeBoardRecord* out, int max)
// which copies at most `max` records and returns how many there are.
#pragma once

#include <cstdint>

#include "avcore/include/draw_records.h"

struct FakeBoardRecord {
  static constexpr int kMaxPoints = 256;
  int32_t render;    // which render of the stream (0, 1)
  int32_t isElement; // 1 element, 0 command
  DrawElementParam element;
  DrawCommandHead command;
  int32_t pointCount;
  GEO_Point points[kMaxPoints];
};

using FakeBoardRecordsFn = int (*)(FakeBoardRecord* out, int max);
