// Generated 1280x720 pictures through the send stream with the real codec
// hub and X264Plug ('264s' and 'VP8i'), masked by a mosaic region; the
// typed callbacks' packets are pushed into a real receive stream, whose
// decoded pictures must match the masked sources plane by plane. And, with
// no video hardware on the machine, a stream asking for a vendor's H.264
// encoder sends with the software one.
#include <gtest/gtest.h>

#include <cmath>

#include "avcore/core/tests/log_capture.h"
#include "avcore/video/send_mosaic.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/tests/send_pictures.h"
#include "avcore/video/video_recv_stream.h"
#include "avcore/video/video_send_stream.h"
#include "codec_hub.h"

using namespace avcore;

namespace {

using vstest::SendWorld;

constexpr int kW = 1280, kH = 720;
const MosaicRegionParam kRegion{640, 320, 96, 64};

std::vector<uint8_t> Source(int n) { return vstest::GradientFrame(kW, kH, n, 3); }
using vstest::Psnr;

struct Decoded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> pictures;
};
Decoded* g_decoded = nullptr;

void OnDecoded(int, const uint8_t* picture, int width, int height, int length, int) {
  if (width != kW || height != kH) return;
  std::lock_guard<std::mutex> lock(g_decoded->mutex);
  g_decoded->pictures.emplace_back(picture, picture + length);
  g_decoded->changed.notify_all();
}

class SendRoundTrip : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(EnterCodec(), 1);
    g_decoded = &decoded_;
  }
  void TearDown() override {
    LeaveCodec();
    g_decoded = nullptr;
  }
  Decoded decoded_;
  avtest::LogCapture log_;
};

TEST_P(SendRoundTrip, DecodesToTheMaskedSource) {
  const int codecID = GetParam();
  const int frames = codecID == 0 ? 12 : 6;
  SendWorld world;
  VideoSendEnv env = world.Env();
  env.encoder = FrameworkVideoSendEnv().encoder;  // the real hub
  VideoSendStream send(env);
  send.SetStreamID(1);
  StreamSource source{0, "cam", 3, 0};
  VideoCaptureParam cap{0, 0, kW, kH, 25, 0};
  // The encoder takes at most `fps` pictures a second of real time: a high
  // rate lets the test hand them in as fast as they are encoded.
  VideoEncodeParam enc{kW, kH, 100, 40000000, 0, codecID, 1};
  ASSERT_EQ(send.SetSource(&source), 0);
  ASSERT_EQ(send.SetVideoCaptureParam(&cap), 0);
  ASSERT_EQ(send.SetVideoEncodeParam(&enc), 0);
  ASSERT_EQ(send.RegisterFrameSendTypeFunc(&SendWorld::OnTypedPacket), 0);
  ASSERT_EQ(send.AddMosaicRegion(&kRegion), 0);
  ASSERT_EQ(send.StartStream(), 0);

  // One picture at a time, so that the encoder's queue drops none; one the
  // encoder's rate gate turned away (its first always) is handed in again.
  for (int i = 0; i < frames; ++i) {
    const std::vector<uint8_t> picture = Source(i);
    for (int attempt = 0; attempt < 600; ++attempt) {
      ASSERT_TRUE(world.Capture()->Deliver(picture));
      if (world.WaitPicturePackets(size_t(i + 1), std::chrono::milliseconds(50))) break;
    }
  }
  ASSERT_EQ(send.StopStream(), 0);
  const auto sent = world.Sent();
  ASSERT_GE(world.picturePackets, size_t(frames - 2));
  const std::vector<int> kinds = world.TypedKinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], 0);
  EXPECT_EQ(kinds[1], 1);
  EXPECT_EQ(kinds[2], 2);

  vrtest::FakeWorld recvWorld;
  VideoRecvStream recv(vrtest::RealDecoderEnv(recvWorld));
  recv.SetStreamID(101);
  recv.SetSynID("roundtrip");
  ASSERT_EQ(recv.RegisterRawMediaFrameCallback(&OnDecoded), 0);
  ASSERT_EQ(recv.StartStream(), 0);
  // Pictures go in about as fast as they are decoded: a decoder that falls
  // far behind drops to the next key frame.
  const size_t keptBack = 2;  // the decoder may keep its last pictures
  size_t pushed = 0;
  for (const auto& packet : sent) {
    if (packet.kind == -2) continue;
    recv.OnMediaFrame(6, 0, packet.bytes.data(), int(packet.bytes.size()));
    if (packet.kind != 2 && packet.kind != 3) continue;
    ++pushed;
    std::unique_lock<std::mutex> lock(decoded_.mutex);
    decoded_.changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return decoded_.pictures.size() + keptBack >= pushed; });
  }
  const size_t want = size_t(frames) - 1 - keptBack;
  {
    std::unique_lock<std::mutex> lock(decoded_.mutex);
    decoded_.changed.wait_for(lock, std::chrono::seconds(60), [&] { return decoded_.pictures.size() >= want; });
  }
  ASSERT_EQ(recv.StopStream(), 0);
  ASSERT_GE(decoded_.pictures.size(), want) << log_.text();
  // A picture handed in again may be encoded twice: each decoded picture is
  // compared with the masked source it matches best.
  std::vector<std::vector<uint8_t>> masked;
  for (int i = 0; i < frames; ++i) {
    masked.push_back(Source(i));
    ASSERT_TRUE(PaintSendMosaic(masked.back().data(), kW, kH, kRegion, nullptr));
  }
  const size_t luma = size_t(kW) * kH;
  for (size_t i = 0; i < decoded_.pictures.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = decoded_.pictures[i];
    ASSERT_EQ(got.size(), luma * 3 / 2);
    size_t best = 0;
    double bestY = 0;
    for (size_t k = 0; k < masked.size(); ++k) {
      const double y = Psnr(got.data(), masked[k].data(), luma);
      if (y > bestY) {
        bestY = y;
        best = k;
      }
    }
    EXPECT_GT(bestY, 32.0);
    EXPECT_GT(Psnr(got.data() + luma, masked[best].data() + luma, luma / 4), 32.0);
    EXPECT_GT(Psnr(got.data() + luma * 5 / 4, masked[best].data() + luma * 5 / 4, luma / 4), 32.0);
    // The mosaic is there: a dark and a light block inside the region.
    EXPECT_LT(got[size_t(kRegion.y + 1) * kW + kRegion.x + 1], 60);
    EXPECT_GT(got[size_t(kRegion.y + 1) * kW + kRegion.x + 5], 190);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SendRoundTrip, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 0 ? "H264" : "Hevc"; });

TEST(SendWithoutHardware, VendorH264RequestSendsWithSoftwareH264) {
  struct Case {
    const char* shows;
    int encoderType;  // codec id 0
    const char* report;
  } cases[] = {
      {"'264h' CBR", 2, "Soft H264 cbr"},
      {"'264I' CRF", 5, "Soft H264 crf"},
      {"'264N' CBR", 6, "Soft H264 cbr"},
  };
  ASSERT_EQ(EnterCodec(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    avtest::LogCapture log;
    SendWorld world;
    VideoSendEnv env = world.Env();
    env.encoder = FrameworkVideoSendEnv().encoder;  // the real hub and its probes
    VideoSendStream send(env);
    send.SetStreamID(1);
    StreamSource source{0, "cam", 3, 0};
    VideoCaptureParam cap{0, 0, 320, 240, 25, 0};
    VideoEncodeParam enc{320, 240, 100, 500000, 0, 0, c.encoderType};
    ASSERT_EQ(send.SetSource(&source), 0);
    ASSERT_EQ(send.SetVideoCaptureParam(&cap), 0);
    ASSERT_EQ(send.SetVideoEncodeParam(&enc), 0);
    ASSERT_EQ(send.RegisterFrameSendTypeFunc(&SendWorld::OnTypedPacket), 0);
    ASSERT_EQ(send.StartStream(), 0);
    // The encoder's rate gate turns its first picture away: hand pictures
    // in until one is sent.
    const std::vector<uint8_t> picture = vstest::CapturedFrame(320, 240, 1000);
    bool sent = false;
    for (int attempt = 0; attempt < 600 && !sent; ++attempt) {
      ASSERT_TRUE(world.Capture()->Deliver(picture));
      sent = world.WaitPicturePackets(1, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(sent) << log.text();
    StreamQosInfo info;
    ASSERT_EQ(send.GetQos(&info, 0), 0);
    EXPECT_STREQ(info.codec, c.report);
    ASSERT_EQ(send.StopStream(), 0);
  }
  LeaveCodec();
}

}  // namespace
