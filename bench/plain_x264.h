// The comparison side of the send-path benchmarks: plain libx264 with the
// software plug-in's preset, tune, threading, rate control and GOP, encoding
// I420 pictures (picture, then its trailer) one at a time.
#pragma once

#include <benchmark/benchmark.h>
#include <x264.h>

#include <cstdint>
#include <vector>

namespace bench {

inline void PlainX264(benchmark::State& state, int w, int h, int fps, int bitrate,
                      const std::vector<std::vector<uint8_t>>& pictures) {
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
  x264_t* encoder = x264_encoder_open(&p);
  if (encoder == nullptr) {
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.i_stride[0] = w;
  in.img.i_stride[1] = in.img.i_stride[2] = w / 2;
  int64_t pts = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    uint8_t* base = const_cast<uint8_t*>(pictures[size_t(pts) % pictures.size()].data());
    in.img.plane[0] = base;
    in.img.plane[1] = base + size_t(w) * h;
    in.img.plane[2] = base + size_t(w) * h * 5 / 4;
    in.i_pts = pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    if (size > 0) bytes += size_t(size);
  }
  x264_encoder_close(encoder);
  benchmark::DoNotOptimize(bytes);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pts), benchmark::Counter::kIsRate);
}

}  // namespace bench
