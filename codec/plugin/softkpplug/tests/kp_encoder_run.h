// Test support: test pictures through a SoftKPEncode over the real
// BaseEncPlug, one at a time (each finished by the worker before the next
// goes in, the gate's clock stepped by hand), and the units that left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec_types.h"
#include "picture_sink.h"
#include "soft_kp_encode.h"
#include "standin_stream.h"

namespace kp_test {

inline VideoCodecParam encoder_param(uint32_t format, uint8_t desktop, int width, int height) {
  VideoCodecParam param{};
  param.type = codec::kType264KpSoft;
  param.rateControl = codec::kRateCrf;
  param.width = width;
  param.height = height;
  param.fps = 25;
  param.bitrate = 2000000;
  param.pix_fmt = format;
  param.desktop = desktop;
  return param;
}

// Pictures 0..count-1 of make_picture; picture n carries value n and
// timestamp 5000 + 40 n.
inline std::vector<codec_test::Output> encode_pictures(const codec::CodecLogger& log,
                                                       const VideoCodecParam& param, int count) {
  codec_test::PictureSink sink;
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  uint64_t clock = 100000;
  softkpplug::SoftKPEncode::Timing timing{[&] {
                                            std::lock_guard lock(mutex);
                                            return clock;
                                          },
                                          false, nullptr, [&] {
                                            std::lock_guard lock(mutex);
                                            ++done;
                                            changed.notify_all();
                                          }};
  softkpplug::SoftKPEncode encoder(&sink, log, timing,
                                   softkpplug::KpEncodeEngine::Options{BASE_ENC_PLUG_PATH, nullptr});
  encoder.SetCodecParam(&param);
  encoder.SetMediaCallback(codec_test::PictureSink::on_frame, nullptr);
  EXPECT_EQ(encoder.Init(&param), 0);
  for (int i = -1; i < count; ++i) {  // the first push opens the gate and is refused
    if (i >= 0) {
      std::lock_guard lock(mutex);
      clock += 1000 / param.fps;
    }
    std::vector<uint8_t> picture = make_picture(param.pix_fmt, param.width, param.height, i);
    VCodecBuffer frame{picture.data(), static_cast<int32_t>(picture.size()), i,
                       static_cast<uint64_t>(5000 + 40 * i), 0};
    encoder.PushVideoFrame(&frame);
    if (i < 0) continue;
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return done > i; }));
  }
  EXPECT_EQ(encoder.Release(), 0);
  return sink.outputs();
}

}  // namespace kp_test
