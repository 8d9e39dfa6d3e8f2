// The quality report of the two-encoder send streams, in two steps: the
// stream's figures (rates recomputed once a second) and, for an encoder
// that runs, that encoder's. Called on a control thread; the record's own
// mutex guards its figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "avcore/core/qos_data.h"
#include "avcore/core/stream.h"
#include "avcore/video/encoder_choice.h"

namespace avcore {

struct EncoderFigures {
  int encodeFps = 0;
  int bitrate = 0;
};

// Recomputes the rates when more than 999 ms passed since *lastMs (then
// stamped `now`; the difference is taken as 32-bit signed), writes the
// stream identifier and capture rate, and gives encoder `index`'s (0 HD,
// 1 SD; another gives zeros) encode rate and bit rate.
inline EncoderFigures TakeSendQos(ZRRozidovQosData& calc, QosData* qos, int64_t now, int64_t* lastMs, int streamID,
                                  int index, StreamQosInfo* info) {
  if (static_cast<int32_t>(now - *lastMs) > 999) {
    *lastMs = now;
    calc.ComputeFps(qos);
  }
  EncoderFigures figures;
  std::lock_guard<std::mutex> lock(qos->mutex);
  info->streamID = streamID;
  info->captureFps = qos->capFps;
  if (index == 0) figures = {qos->hdEncFps, qos->hdBitrate};
  if (index == 1) figures = {qos->sdEncFps, qos->sdBitrate};
  return figures;
}

// A running encoder's part: its figures, its size and name as the hub
// reported them (a code without a name leaves the caller's text).
inline void WriteEncoderQos(const VideoCodecParam& codec, const EncoderFigures& figures, StreamQosInfo* info) {
  info->encodeFps = figures.encodeFps;
  info->width = codec.width;
  info->height = codec.height;
  info->bitrate = figures.bitrate;
  if (const char* name = EncoderReportName(codec.type, codec.rateControl))
    std::snprintf(info->codec, sizeof(info->codec), "%s", name);
}

}  // namespace avcore
