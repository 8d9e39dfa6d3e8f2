// Time-point reports: a stream, render or capture that reaches a stage of a
// frame's road tells the host through its TimePointCallback. Shared by AvCore
// and the render and capture plug-ins.
#pragma once

#include <cstddef>
#include <cstdint>

// One report (48 bytes). Fields not named by a stage are zero.
struct TimePointInfo {
  int32_t streamID;        // owning stream
  int64_t frameTimestamp;  // the frame's own millisecond time stamp
  int64_t perfCounterMs;   // monotonic milliseconds when the stage was reached
  int64_t localTimeMs;     // local wall-clock milliseconds
  int32_t count1;          // stage 2200: maximum buffer count, else 0
  int32_t count2;          // stage 2200: queue length, else 0
  int32_t stage;           // 2000 captured ... 2006 rendered, 2100-2106, 2200
  int32_t mark;            // send side: 1 HD, 2 SD; else 0
};

static_assert(sizeof(TimePointInfo) == 48);
static_assert(offsetof(TimePointInfo, frameTimestamp) == 8);
static_assert(offsetof(TimePointInfo, perfCounterMs) == 16);
static_assert(offsetof(TimePointInfo, localTimeMs) == 24);
static_assert(offsetof(TimePointInfo, count1) == 32);
static_assert(offsetof(TimePointInfo, count2) == 36);
static_assert(offsetof(TimePointInfo, stage) == 40);
static_assert(offsetof(TimePointInfo, mark) == 44);

// The host's function; called synchronously on the thread that reached the
// stage, with a record that lives only for the call.
using TimePointCallback = void (*)(const TimePointInfo* info);
