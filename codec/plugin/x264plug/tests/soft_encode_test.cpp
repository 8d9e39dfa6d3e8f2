#include "soft_encode.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "nal_units.h"
#include "picture_sink.h"
#include "soft_decode.h"

using codec_test::PictureSink;
using codec_test::TestLog;
using x264plug::NalSyntax;
using x264plug::SoftEncode;

namespace {

// A moving gradient in the requested layout. The chroma planes run across
// each other (U left to right around 80, V top to bottom around 170), so a
// swapped or misplaced plane is far from its source.
std::vector<uint8_t> make_picture(uint32_t format, int w, int h, int index) {
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bytes[static_cast<size_t>(y) * w + x] = uint8_t(x + y + 4 * index);
  uint8_t* chroma = bytes.data() + static_cast<size_t>(w) * h;
  const size_t quarter = static_cast<size_t>(w) * h / 4;
  const size_t cw = static_cast<size_t>(w) / 2, ch = static_cast<size_t>(h) / 2;
  for (size_t i = 0; i < quarter; ++i) {
    const size_t cx = i % cw, cy = i / cw;
    uint8_t u = uint8_t(40 + 80 * cx / cw + index % 8), v = uint8_t(140 + 60 * cy / ch - index % 8);
    if (format == codec::kPixNv12 || format == codec::kPixNv21) {
      chroma[2 * i] = format == codec::kPixNv12 ? u : v;
      chroma[2 * i + 1] = format == codec::kPixNv12 ? v : u;
    } else {
      chroma[i] = u;
      chroma[quarter + i] = v;
    }
  }
  return bytes;
}

// The three planes (Y, U, V) of a picture in `format`, each packed.
std::array<std::vector<uint8_t>, 3> planes_of(uint32_t format, const uint8_t* bytes, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * h, quarter = luma / 4;
  std::array<std::vector<uint8_t>, 3> planes;
  planes[0].assign(bytes, bytes + luma);
  const uint8_t* chroma = bytes + luma;
  if (format == codec::kPixNv12 || format == codec::kPixNv21) {
    const size_t u = format == codec::kPixNv12 ? 0 : 1;
    for (size_t i = 0; i < quarter; ++i) {
      planes[1].push_back(chroma[2 * i + u]);
      planes[2].push_back(chroma[2 * i + 1 - u]);
    }
  } else {
    const uint8_t* first = chroma;
    const uint8_t* second = chroma + quarter;
    if (format == codec::kPixYv12) std::swap(first, second);  // V before U
    planes[1].assign(first, first + quarter);
    planes[2].assign(second, second + quarter);
  }
  return planes;
}

// Peak signal-to-noise ratio of `b` against `a` in dB (99 when equal).
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

class SoftEncodeTest : public testing::Test {
 protected:
  void SetUp() override { reset(); }

  // A fresh sink, log and count for the next case.
  void reset() {
    TestLog::instance().clear();
    sink_ = std::make_unique<PictureSink>();
    {
      std::lock_guard lock(mutex_);
      taken_ = 0;
    }
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
  }

  std::unique_ptr<SoftEncode> make(uint32_t type, uint32_t format, int fps, int igop = 0,
                                   uint8_t desktop = 0, int32_t expected_init = 0) {
    SoftEncode::Timing timing{[this] { return clock_ms_.load(); }, false, [this] {
                                std::lock_guard lock(mutex_);
                                ++taken_;
                                taken_changed_.notify_all();
                              }, nullptr};
    auto encoder = std::make_unique<SoftEncode>(sink_.get(), log_, timing);
    param_ = VideoCodecParam{};
    param_.type = type;
    param_.rateControl = codec::kRateCrf;
    param_.width = 320;
    param_.height = 240;
    param_.fps = fps;
    param_.bitrate = 500000;
    param_.pix_fmt = format;
    param_.desktop = desktop;
    param_.igop = igop;
    encoder->SetCodecParam(&param_);
    encoder->SetMediaCallback(PictureSink::on_frame, nullptr);
    EXPECT_EQ(encoder->Init(&param_), expected_init);
    return encoder;
  }

  void push(SoftEncode& encoder, int index) {
    auto bytes = make_picture(param_.pix_fmt, param_.width, param_.height, index);
    VCodecBuffer frame{bytes.data(), static_cast<int32_t>(bytes.size()), index,
                       static_cast<uint64_t>(7000 + index), 0};
    encoder.PushVideoFrame(&frame);
  }

  // Opens the gate (its first push is always refused), then pushes
  // `count` pictures one by one, each taken by the worker before the next.
  void push_taken(SoftEncode& encoder, int count) {
    push(encoder, -1);
    for (int i = 0; i < count; ++i) {
      clock_ms_ += 1000 / param_.fps;
      push(encoder, i);
      std::unique_lock lock(mutex_);
      ASSERT_TRUE(taken_changed_.wait_for(lock, std::chrono::seconds(60),
                                          [&] { return taken_ >= i + 1; }));
    }
  }

  // Values of the pictures that came out, in order, and those of key ones.
  static void pictures_of(const std::vector<codec_test::Output>& outputs, std::vector<int>& values,
                          std::set<int>& keys) {
    for (const auto& output : outputs) {
      if (values.empty() || values.back() != output.value) values.push_back(output.value);
      if (output.key) keys.insert(output.value);
    }
  }

  // Waits until `count` distinct pictures came out (their units arrive in
  // picture order).
  void wait_pictures(size_t count) {
    for (;;) {
      const int seen = TestLog::instance().count(PictureSink::kDelivered);
      std::vector<int> values;
      std::set<int> keys;
      pictures_of(sink_->outputs(), values, keys);
      if (values.size() >= count) return;
      ASSERT_TRUE(TestLog::instance().wait_for(PictureSink::kDelivered, seen + 1));
    }
  }

  codec::CodecLogger log_;
  std::unique_ptr<PictureSink> sink_;
  VideoCodecParam param_{};
  std::atomic<uint64_t> clock_ms_{100000};
  std::mutex mutex_;
  std::condition_variable taken_changed_;
  int taken_ = 0;  // guarded by mutex_
};

// Each layout with each encoder: the pictures decode back at the configured
// size and close to their source plane by plane, so a lost or swapped
// chroma plane shows.
TEST_F(SoftEncodeTest, OutputDecodesBackToItsSourcePlaneByPlane) {
  struct Case {
    uint32_t type, format;
  } cases[] = {
      {codec::kType264Soft, codec::kPixI420},  {codec::kType264Soft, codec::kPixYv12},
      {codec::kType264Soft, codec::kPixNv12},  {codec::kType264Soft, codec::kPixNv21},
      {codec::kTypeHevcSoft, codec::kPixI420}, {codec::kTypeHevcSoft, codec::kPixYv12},
      {codec::kTypeHevcSoft, codec::kPixNv12}, {codec::kTypeHevcSoft, codec::kPixNv21},
  };
  // Far above what a swapped chroma plane gives (the planes' means lie
  // about 90 apart: below 10 dB), well below what the encoders reach
  // (above 43 dB on these pictures).
  constexpr double kMinPsnr = 35;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << " " << c.format);
    reset();
    {
      auto encoder = make(c.type, c.format, 25);
      push_taken(*encoder, 20);
      // x265 holds a few pictures in its lookahead; x264 holds none.
      const bool hevc = c.type == codec::kTypeHevcSoft;
      ASSERT_TRUE(TestLog::instance().wait_for(PictureSink::kDelivered, hevc ? 10 : 20 + 2));
      encoder->Release();
    }
    auto outputs = sink_->outputs();
    ASSERT_FALSE(outputs.empty());
    const NalSyntax syntax = c.type == codec::kType264Soft ? NalSyntax::h264 : NalSyntax::hevc;
    EXPECT_EQ(x264plug::first_nal_type(syntax, outputs[0].bytes.data(), outputs[0].bytes.size()),
              syntax == NalSyntax::h264 ? 7 : 32);
    // Group the units of each picture and decode them again.
    std::vector<std::pair<std::vector<uint8_t>, int>> frames;
    for (const auto& output : outputs) {
      int type = x264plug::first_nal_type(syntax, output.bytes.data(), output.bytes.size());
      EXPECT_NE(type, syntax == NalSyntax::h264 ? 6 : 39) << "SEI reached the callback";
      if (frames.empty() || frames.back().second != output.value) frames.push_back({{}, output.value});
      frames.back().first.insert(frames.back().first.end(), output.bytes.begin(), output.bytes.end());
      EXPECT_EQ(output.timestamp, 7000u + output.value);
      EXPECT_EQ(output.kind, 0);
    }
    PictureSink decoded;
    x264plug::SoftDecode decoder(&decoded, log_);
    VideoCodecParam param = param_;
    param.pix_fmt = codec::kPixI420;
    decoder.SetMediaCallback(PictureSink::on_frame, nullptr);
    ASSERT_EQ(decoder.Init(&param), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
      VCodecBuffer frame{frames[i].first.data(), static_cast<int32_t>(frames[i].first.size()),
                         frames[i].second, 0, static_cast<uint8_t>(i == 0)};
      decoder.PushVideoFrame(&frame);
      ASSERT_TRUE(decoded.wait_for(i + 1));
    }
    for (const auto& picture : decoded.outputs()) {
      ASSERT_EQ(picture.bytes.size(), 320u * 240 * 3 / 2);
      auto source = make_picture(c.format, 320, 240, picture.value);
      auto want = planes_of(c.format, source.data(), 320, 240);
      auto got = planes_of(codec::kPixI420, picture.bytes.data(), 320, 240);
      for (int plane = 0; plane < 3; ++plane)
        EXPECT_GT(psnr(want[plane], got[plane]), kMinPsnr) << "picture " << picture.value << " plane " << plane;
    }
    EXPECT_EQ(decoded.outputs().back().value, frames.back().second);
  }
}

TEST_F(SoftEncodeTest, RateGateAcceptsAtMostTheFrameRate) {
  auto encoder = make(codec::kType264Soft, codec::kPixI420, 25);
  const uint64_t start = clock_ms_;
  struct Step {
    uint64_t at;
    bool accepted;
  } steps[] = {{0, false}, {0, false}, {40, true}, {40, false}, {79, false}, {80, true}};
  int refused = 0;
  for (const Step& step : steps) {
    clock_ms_ = start + step.at;
    push(*encoder, 0);
    refused += !step.accepted;
    EXPECT_EQ(TestLog::instance().count("Encoder discard frame"), refused) << step.at;
  }
  clock_ms_ = start + 1000;  // 25 in the first second, 2 taken already
  for (int i = 0; i < 30; ++i) push(*encoder, i);
  EXPECT_EQ(TestLog::instance().count("Encoder discard frame"), refused + 7);

  clock_ms_ = start + 2000;
  std::vector<uint8_t> short_picture(100);
  VCodecBuffer frame{short_picture.data(), 100, 0, 0, 0};
  encoder->PushVideoFrame(&frame);
  EXPECT_EQ(TestLog::instance().count("video push frameLen:100 is not equal initialized frameLen:115200"), 1);
}

TEST_F(SoftEncodeTest, QueueKeepsTheNewestHalfSecond) {
  auto encoder = make(codec::kType264Soft, codec::kPixI420, 10);  // bound: 10 / 2 queued
  sink_->hold_next();
  push(*encoder, -1);  // refused by the gate
  clock_ms_ += 100;
  push(*encoder, 0);
  sink_->wait_held();
  for (int i = 1; i <= 20; ++i) {
    clock_ms_ += 100;
    push(*encoder, i);
  }
  sink_->release();
  wait_pictures(7);  // picture 0, then the six newest
  encoder->Release();
  std::vector<int> values;
  std::set<int> keys;
  pictures_of(sink_->outputs(), values, keys);
  EXPECT_EQ(values, (std::vector<int>{0, 15, 16, 17, 18, 19, 20}));
}

TEST_F(SoftEncodeTest, IdrRequests) {
  struct Case {
    const char* name;
    uint32_t type;
    int igop;
    uint8_t desktop;
    std::set<int> keys;
    bool warned;
    bool delayed;  // frame threads: the forced IDR may come a few pictures later
  } cases[] = {
      {"h264 igop", codec::kType264Soft, 1, 0, {0, 11}, false, false},
      {"h264 igop desktop", codec::kType264Soft, 1, 1, {0, 11}, false, true},
      {"h264 without igop", codec::kType264Soft, 0, 0, {0, 10, 20}, true, false},
      {"hevc", codec::kTypeHevcSoft, 0, 0, {0, 10}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto encoder = make(c.type, codec::kPixI420, 10, c.igop, c.desktop);
    encoder->SetEncodeTypeIDR(1);
    EXPECT_EQ(TestLog::instance().count("not use igop, do nothing", codec_test::kWarning), c.warned);
    push_taken(*encoder, 25);
    wait_pictures(12);  // x265 keeps a few in its lookahead
    encoder->Release();
    std::vector<int> values;
    std::set<int> keys;
    pictures_of(sink_->outputs(), values, keys);
    EXPECT_GE(values.size(), 12u);
    if (c.delayed) {
      ASSERT_EQ(keys.size(), 2u);
      EXPECT_EQ(*keys.begin(), 0);
      EXPECT_GE(*keys.rbegin(), 11);
      continue;
    }
    std::set<int> seen_keys;
    for (int key : c.keys)
      if (key <= values.back()) seen_keys.insert(key);
    EXPECT_EQ(keys, seen_keys);
  }
}

TEST_F(SoftEncodeTest, RefusesUnservedSetupsAtInit) {
  make(codec::kType264Soft, codec::kPixYuy2, 25, 0, 0, -1);
  make(codec::kType264Soft, codec::kPixRgb, 25, 0, 0, -1);
  make(codec::kType264Soft, codec::kPixMjpg, 25, 0, 0, -1);
  make(codec::kTypeVp8Soft, codec::kPixI420, 25, 0, 0, -1);
  make(codec::kType264Soft, codec::kPixI420, 0, 0, 0, -1);
  auto encoder = make(codec::kType264Soft, codec::kPixI420, 25);
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(encoder->Release(), 0);
    EXPECT_EQ(encoder->Init(&param_), 0);
  }
  param_.skip = 1;
  param_.width = 328;  // not a multiple of 16
  SoftEncode skip(sink_.get(), log_);
  EXPECT_EQ(skip.Init(&param_), -1);
  EXPECT_EQ(TestLog::instance().count("use skip encode with invalid width or height"), 1);
}

}  // namespace
