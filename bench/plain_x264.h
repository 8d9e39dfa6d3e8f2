// The comparison side of the send-path benchmarks: plain libx264 set up as
// the software plug-in sets itself up (the library's defaults, the
// "veryfast"/"zerolatency" preset, then the plug-in's own settings
// function), encoding I420 pictures (picture, then its trailer) one at a
// time. The key-frame interval is the stream's: its encoder row may ask
// for an infinite GOP.
#pragma once

#include <benchmark/benchmark.h>
#include <x264.h>

#include <cstdint>
#include <vector>

#include "avcore/video/encoder_choice.h"
#include "codec/plugin/x264plug/x264_settings.h"

namespace bench {

// The key-frame interval the software plug-in uses for a stream whose
// encoder row `table` gives for its codec id and encoder type, at `fps`.
inline int StreamKeyInterval(avcore::EncoderChoice (*table)(int, int, VideoCodecParam*), int codecID,
                             int encoderType, int fps) {
  VideoCodecParam param{};
  table(codecID, encoderType, &param);
  return param.igop != 0 ? fps * 300 : fps;
}

// One plain libx264 encoder of w x h I420 pictures with the plug-in's
// settings. ok() is false when x264 refused to open.
class PlainX264Encoder {
 public:
  PlainX264Encoder(int w, int h, int fps, int bitrate, int keyint) : w_(w), h_(h) {
    x264_param_t p;
    x264_param_default(&p);
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    x264plug::apply_normal_x264_settings(p, x264plug::X264Settings{w, h, fps, bitrate, keyint});
    p.i_log_level = X264_LOG_NONE;
    encoder_ = x264_encoder_open(&p);
    x264_picture_init(&in_);
    in_.img.i_csp = X264_CSP_I420;
    in_.img.i_plane = 3;
    in_.img.i_stride[0] = w;
    in_.img.i_stride[1] = in_.img.i_stride[2] = w / 2;
  }
  ~PlainX264Encoder() {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }
  PlainX264Encoder(const PlainX264Encoder&) = delete;
  PlainX264Encoder& operator=(const PlainX264Encoder&) = delete;

  bool ok() const { return encoder_ != nullptr; }
  // Encodes one picture (planes tightly packed); the bytes it gave out.
  size_t Encode(const uint8_t* picture) {
    uint8_t* base = const_cast<uint8_t*>(picture);
    in_.img.plane[0] = base;
    in_.img.plane[1] = base + size_t(w_) * h_;
    in_.img.plane[2] = base + size_t(w_) * h_ * 5 / 4;
    in_.i_pts = pts_++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in_, &out);
    return size > 0 ? size_t(size) : 0;
  }

 private:
  int w_, h_;
  x264_t* encoder_ = nullptr;
  x264_picture_t in_;
  int64_t pts_ = 0;
};

inline void PlainX264(benchmark::State& state, int w, int h, int fps, int bitrate, int keyint,
                      const std::vector<std::vector<uint8_t>>& pictures) {
  PlainX264Encoder encoder(w, h, fps, bitrate, keyint);
  if (!encoder.ok()) {
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  size_t pushed = 0, bytes = 0;
  for (auto _ : state) bytes += encoder.Encode(pictures[pushed++ % pictures.size()].data());
  benchmark::DoNotOptimize(bytes);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}

}  // namespace bench
