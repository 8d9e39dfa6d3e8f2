// One reading of the record clock as the player takes it: what is heard
// and shown now, in play time (ms from the recording's start).
#pragma once

#include <cstdint>

struct RecordClockReading {
  bool running = false;  // something anchored it (GetRecordClockTime's 0)
  int64_t play_ms = 0;   // valid when placed
  bool master = false;   // a sound stream masters it
  uint32_t anchorings = 0;
  bool placed = false;   // the recording's start on the clock is known
};
