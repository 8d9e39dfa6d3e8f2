// Generated 1280x720 pictures through the two-resolution send stream with
// the real codec hub and X264Plug ('264s' for HD and SD at 640x360), masked
// by a mosaic region; the SD packets, pushed into a real receive stream,
// must decode close to a plain bilinear libyuv scale of the masked sources,
// and every packet carries its own resolution's size.
#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <cmath>
#include <condition_variable>

#include "avcore/core/tests/log_capture.h"
#include "avcore/video/send_mosaic.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/tests/send_pictures.h"
#include "avcore/video/video_packet.h"
#include "avcore/video/video_recv_stream.h"
#include "avcore/video/video_send_mr_stream.h"
#include "codec_hub.h"

using namespace avcore;

namespace {

constexpr int kW = 1280, kH = 720, kSW = 640, kSH = 360;
const MosaicRegionParam kRegion{640, 320, 96, 64};

std::vector<uint8_t> Source(int n) { return vstest::GradientFrame(kW, kH, n, 5); }

// The masked source scaled as a plain libyuv bilinear scale does.
std::vector<uint8_t> PlainScale(std::vector<uint8_t> hd) {
  PaintSendMosaic(hd.data(), kW, kH, kRegion, nullptr);
  std::vector<uint8_t> sd(size_t(kSW) * kSH * 3 / 2);
  const uint8_t* u = hd.data() + kW * kH;
  const uint8_t* v = u + kW * kH / 4;
  uint8_t* su = sd.data() + kSW * kSH;
  uint8_t* sv = su + kSW * kSH / 4;
  libyuv::I420Scale(hd.data(), kW, u, kW / 2, v, kW / 2, kW, kH, sd.data(), kSW, su, kSW / 2, sv, kSW / 2, kSW, kSH,
                    libyuv::kFilterBilinear);
  return sd;
}

using vstest::Psnr;

struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> packets[2];
  size_t pictures[2] = {0, 0};
  std::vector<std::vector<uint8_t>> decoded;
};
Collected* g_c = nullptr;

void Keep(int resolution, const uint8_t* p, int n, int kind) {
  std::lock_guard<std::mutex> lock(g_c->mutex);
  g_c->packets[resolution].emplace_back(p, p + n);
  if (kind == 2 || kind == 3) ++g_c->pictures[resolution];
  g_c->changed.notify_all();
}
void OnHD(int, const uint8_t* p, int n, int kind) { Keep(0, p, n, kind); }
void OnSD(int, const uint8_t* p, int n, int kind) { Keep(1, p, n, kind); }
void OnDecoded(int, const uint8_t* picture, int width, int height, int length, int) {
  if (width != kSW || height != kSH) return;
  std::lock_guard<std::mutex> lock(g_c->mutex);
  g_c->decoded.emplace_back(picture, picture + length);
  g_c->changed.notify_all();
}

TEST(MRSendRoundTrip, SdDecodesCloseToAPlainBilinearScale) {
  ASSERT_EQ(EnterCodec(), 1);
  avtest::LogCapture log;
  Collected c;
  g_c = &c;
  constexpr int kFrames = 10;
  {
    vstest::SendWorld world;
    MRSendEnv env{world.Env(), [](int) { return std::string(); }};
    env.video.encoder = FrameworkVideoSendEnv().encoder;  // the real hub
    VideoSendMRStream send(env);
    send.SetStreamID(1101);
    StreamSource source{0, "cam", 3, 0};
    VideoCaptureParam cap{0, 0, kW, kH, 25, 0};
    // A high rate lets the test hand pictures in as fast as they are encoded.
    MRVideoEncodeParam hd{kW, kH, 100, 20000000, 1, 0, 0, 1}, sd{kSW, kSH, 100, 8000000, 1, 0, 0, 1};
    ASSERT_EQ(send.SetSource(&source), 0);
    ASSERT_EQ(send.SetVideoCaptureParam(&cap), 0);
    ASSERT_EQ(send.SetVideoEncodeParam(&hd, 0), 0);
    ASSERT_EQ(send.SetVideoEncodeParam(&sd, 1), 0);
    ASSERT_EQ(send.RegisterMRFrameSendTypeFunc(&OnHD, &OnSD), 0);
    ASSERT_EQ(send.AddMosaicRegion(&kRegion), 0);
    ASSERT_EQ(send.StartStream(), 0);
    // One picture at a time; one the encoders' rate gate turned away is
    // handed in again.
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t> picture = Source(i);
      for (int attempt = 0; attempt < 600; ++attempt) {
        ASSERT_TRUE(world.Capture()->Deliver(picture));
        std::unique_lock<std::mutex> lock(c.mutex);
        if (c.changed.wait_for(lock, std::chrono::milliseconds(50), [&] {
              return c.pictures[0] >= size_t(i + 1) && c.pictures[1] >= size_t(i + 1);
            }))
          break;
      }
    }
    ASSERT_EQ(send.StopStream(), 0);
  }
  std::vector<std::vector<uint8_t>> sdPackets;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // Packets carry their own resolution's size.
    for (int r = 0; r < 2; ++r) {
      for (const auto& p : c.packets[r]) {
        if (p[0] == 0) continue;
        VideoPacketInfo info;
        ASSERT_EQ(ReadVideoPacket(p.data(), int(p.size()), 0, 0, &info), 0);
        EXPECT_EQ(info.width, r == 0 ? kW : kSW);
        EXPECT_EQ(info.height, r == 0 ? kH : kSH);
      }
    }
    sdPackets = c.packets[1];
  }

  vrtest::FakeWorld recvWorld;
  VideoRecvEnv recvEnv = recvWorld.Env(DecodeDriver::kOwnThread);
  const VideoRecvEnv real = FrameworkVideoRecvEnv();
  recvEnv.decoder = real.decoder;
  recvEnv.clockMs = real.clockMs;
  VideoRecvStream recv(recvEnv);
  recv.SetStreamID(101);
  recv.SetSynID("mr-roundtrip");
  ASSERT_EQ(recv.RegisterRawMediaFrameCallback(&OnDecoded), 0);
  ASSERT_EQ(recv.StartStream(), 0);
  size_t pushed = 0;
  constexpr size_t kKeptBack = 2;  // the decoder may keep its last pictures
  for (const auto& packet : sdPackets) {
    recv.OnMediaFrame(6, 0, packet.data(), int(packet.size()));
    const int nal = packet[8] & 0x1f;
    if (nal != 1 && nal != 5) continue;
    ++pushed;
    std::unique_lock<std::mutex> lock(c.mutex);
    c.changed.wait_for(lock, std::chrono::seconds(10), [&] { return c.decoded.size() + kKeptBack >= pushed; });
  }
  const size_t want = kFrames - 1 - kKeptBack;
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    c.changed.wait_for(lock, std::chrono::seconds(60), [&] { return c.decoded.size() >= want; });
  }
  ASSERT_EQ(recv.StopStream(), 0);
  ASSERT_GE(c.decoded.size(), want) << log.text();
  std::vector<std::vector<uint8_t>> scaled;
  for (int i = 0; i < kFrames; ++i) scaled.push_back(PlainScale(Source(i)));
  const size_t luma = size_t(kSW) * kSH;
  for (size_t i = 0; i < c.decoded.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(c.decoded[i].size(), luma * 3 / 2);
    double best = 0;
    for (const auto& s : scaled) best = std::max(best, Psnr(c.decoded[i].data(), s.data(), luma));
    EXPECT_GT(best, 32.0);
    // The mosaic is there: a dark and a light block inside the region.
    const auto& got = c.decoded[i];
    const int x = kRegion.x / 2, y = kRegion.y / 2;
    EXPECT_LT(got[size_t(y + 1) * kSW + x + 1], 70);
    EXPECT_GT(got[size_t(y + 1) * kSW + x + 3], 170);
  }
  g_c = nullptr;
  LeaveCodec();
}

}  // namespace
