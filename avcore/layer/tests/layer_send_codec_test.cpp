// The layer send stream's encoders through the real codec hub and X264Plug
// (no window): a requested key picture is the next picture encoded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "avcore/core/tests/log_capture.h"
#include "avcore/layer/layer_send_stream.h"
#include "avcore/layer/tests/layer_send_env.h"
#include "codec_hub.h"

using namespace avcore;

namespace {

using vstest::SendWorld;

constexpr int kW = 320, kH = 240, kFps = 25;
constexpr int kKeyKind = 2, kPictureKind = 3;

// A slowly moving gradient: no scene cut makes x264 decide on its own.
std::vector<uint8_t> Picture(int n) {
  std::vector<uint8_t> frame = vstest::CapturedFrame(kW, kH, 1000 + 40 * uint64_t(n));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) frame[size_t(y) * kW + x] = uint8_t(30 + (x + n) / 2 + y / 4);
  return frame;
}

void IgnoreSD(int, const uint8_t*, int, int) {}

// The kinds of the picture packets the HD callback got from `from` on.
std::vector<int> PictureKinds(SendWorld& world, size_t from) {
  std::vector<int> kinds;
  const auto sent = world.Sent();
  for (size_t i = from; i < sent.size(); ++i)
    if (sent[i].kind == kKeyKind || sent[i].kind == kPictureKind) kinds.push_back(sent[i].kind);
  return kinds;
}

class LayerSendCodec : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EnterCodec(), 1); }
  void TearDown() override { LeaveCodec(); }
  avtest::LogCapture log_;
};

// With the infinite key-frame interval (codec type 8, '264s') the stream's
// only key pictures are its first and the requested one; the encoder
// decides when it starts a picture, so at most the one picture it is
// already encoding comes out before the key picture.
TEST_F(LayerSendCodec, ForcedKeyPictureComesWithinOneFrame) {
  SendWorld world;
  VirtualLayerSendStream send(layertest::RealEncoderLayerSendEnv(world));
  send.SetStreamID(1201);
  StreamSource source{0, "USB Camera", 10, 0};
  VideoCaptureParam cap{0, 0, kW, kH, kFps, 0};
  MRVideoEncodeParam hd{kW, kH, kFps, 600000, 1, 0, 0, 8};
  MRVideoEncodeParam sd{kW / 2, kH / 2, kFps, 200000, 0, 0, 0, 0};  // idle
  ASSERT_EQ(send.SetSource(&source), 0);
  ASSERT_EQ(send.SetVideoCaptureParam(&cap), 0);
  ASSERT_EQ(send.SetVideoEncodeParam(&hd, 0), 0);
  ASSERT_EQ(send.SetVideoEncodeParam(&sd, 1), 0);
  ASSERT_EQ(send.RegisterMRFrameSendTypeFunc(&SendWorld::OnTypedPacket, &IgnoreSD), 0);
  ASSERT_EQ(send.StartStream(), 0);

  // New pictures until the encoder has made more than a second of them (it
  // honours a request once `fps` pictures passed since its last key one).
  // Its rate gate turns some away; they are simply followed by newer ones.
  int n = 0;
  const auto deliverUntil = [&](size_t pictures) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!world.Capture()->Deliver(Picture(n++))) return false;
      if (world.WaitPicturePackets(pictures, std::chrono::milliseconds(20))) return true;
    }
    return false;
  };
  ASSERT_TRUE(deliverUntil(kFps + 2)) << log_.text();
  const std::vector<int> before = PictureKinds(world, 0);
  ASSERT_GE(before.size(), size_t(kFps + 2));
  EXPECT_EQ(before[0], kKeyKind);
  for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(before[i], kPictureKind) << "picture " << i;

  ASSERT_EQ(send.ForcePushIFrame(1), 0);
  const size_t requestedAt = world.Sent().size();
  ASSERT_TRUE(deliverUntil(PictureKinds(world, 0).size() + 3)) << log_.text();
  const std::vector<int> after = PictureKinds(world, requestedAt);
  ASSERT_GE(after.size(), 3u);
  const bool next = after[0] == kKeyKind;
  const bool afterInFlight = after[0] == kPictureKind && after[1] == kKeyKind;
  EXPECT_TRUE(next || afterInFlight) << after[0] << " " << after[1];
  for (size_t i = next ? 1 : 2; i < after.size(); ++i) EXPECT_EQ(after[i], kPictureKind) << "picture " << i;
  EXPECT_EQ(send.StopStream(), 0);
}

}  // namespace
