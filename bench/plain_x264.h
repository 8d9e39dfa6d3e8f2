// The comparison side of the send-path benchmarks: plain libx264 with the
// software plug-in's preset, tune, threading, rate control and GOP, encoding
// I420 pictures (picture, then its trailer) one at a time.
#pragma once

#include <benchmark/benchmark.h>
#include <x264.h>

#include <cstdint>
#include <vector>

namespace bench {

// One plain libx264 encoder of w x h I420 pictures with the plug-in's
// settings. ok() is false when x264 refused to open.
class PlainX264Encoder {
 public:
  PlainX264Encoder(int w, int h, int fps, int bitrate) : w_(w), h_(h) {
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    p.i_threads = 1;
    p.b_sliced_threads = 1;
    p.i_sync_lookahead = 0;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.i_keyint_max = fps;
    p.i_keyint_min = 1;
    p.i_bframe = 0;
    p.i_frame_reference = 1;
    p.analyse.i_me_method = X264_ME_HEX;
    p.analyse.i_subpel_refine = 3;
    p.analyse.b_transform_8x8 = 0;
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = 23.0f;
    p.rc.i_vbv_max_bitrate = bitrate / 1000;
    p.rc.i_vbv_buffer_size = bitrate / 1000;
    p.rc.b_mb_tree = 0;
    p.rc.i_lookahead = 0;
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

inline void PlainX264(benchmark::State& state, int w, int h, int fps, int bitrate,
                      const std::vector<std::vector<uint8_t>>& pictures) {
  PlainX264Encoder encoder(w, h, fps, bitrate);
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
