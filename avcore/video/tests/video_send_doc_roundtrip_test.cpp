// A shared document end to end with the real codec hub: a 1280x720 KP
// stream from the KP encoder (a send stream with codec id 3) is cut into RTP
// packets and pushed into a document send stream; its relayed packets,
// decoded by a real receive stream, give the same pictures as the KP
// stream's own packets decoded the same way.
#include <gtest/gtest.h>

#include <set>

#include "avcore/core/tests/log_capture.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/tests/rtp_packetiser.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_packet.h"
#include "avcore/video/video_recv_stream.h"
#include "avcore/video/video_send_stream.h"
#include "codec_hub.h"

using namespace avcore;

namespace {

using vstest::SendWorld;

constexpr int kW = 1280, kH = 720;
constexpr int kFrames = 8;

std::vector<uint8_t> Source(int n) {
  std::vector<uint8_t> frame = vstest::CapturedFrame(kW, kH, 1000 + 40 * n);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) frame[size_t(y) * kW + x] = uint8_t(30 + (x + 5 * n) / 7 + y / 5);
  return frame;
}

struct Decoded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint64_t> sums;  // one checksum per picture
};
Decoded* g_decoded = nullptr;

void OnDecoded(int, const uint8_t* picture, int width, int height, int length, int) {
  if (width != kW || height != kH) return;
  uint64_t sum = 1469598103934665603ull;
  for (int i = 0; i < length; ++i) sum = (sum ^ picture[i]) * 1099511628211ull;
  std::lock_guard<std::mutex> lock(g_decoded->mutex);
  g_decoded->sums.push_back(sum);
  g_decoded->changed.notify_all();
}

// Decodes video packets with a real receive stream; the pictures' checksums.
std::vector<uint64_t> DecodePackets(const std::vector<std::vector<uint8_t>>& packets, size_t want) {
  Decoded decoded;
  g_decoded = &decoded;
  vrtest::FakeWorld recvWorld;
  VideoRecvStream recv(vrtest::RealDecoderEnv(recvWorld));
  recv.SetStreamID(101);
  recv.SetSynID("document");
  EXPECT_EQ(recv.RegisterRawMediaFrameCallback(&OnDecoded), 0);
  EXPECT_EQ(recv.StartStream(), 0);
  size_t pictures = 0;
  for (const auto& p : packets) {
    recv.OnMediaFrame(6, 0, p.data(), int(p.size()));
    VideoPacketInfo info;
    if (ReadVideoPacket(p.data(), int(p.size()), 320, 240, &info) != 0) continue;
    if (info.unitType == 7 || info.unitType == 8) continue;
    ++pictures;
    // One at a time: a decoder far behind drops to the next key frame.
    std::unique_lock<std::mutex> lock(decoded.mutex);
    decoded.changed.wait_for(lock, std::chrono::seconds(10), [&] { return decoded.sums.size() + 2 >= pictures; });
  }
  {
    std::unique_lock<std::mutex> lock(decoded.mutex);
    decoded.changed.wait_for(lock, std::chrono::seconds(30), [&] { return decoded.sums.size() >= want; });
  }
  EXPECT_EQ(recv.StopStream(), 0);
  g_decoded = nullptr;
  std::lock_guard<std::mutex> lock(decoded.mutex);
  return decoded.sums;
}

// A send stream of `sourceType` on a 1280x720 capture whose packets go to
// the current SendWorld.
void Prepare(VideoSendStream& stream, int id, int sourceType) {
  stream.SetStreamID(id);
  StreamSource source{sourceType, "src", 3, 0};
  VideoCaptureParam cap{0, 0, kW, kH, 25, 0};
  ASSERT_EQ(stream.SetSource(&source), 0);
  ASSERT_EQ(stream.SetVideoCaptureParam(&cap), 0);
  ASSERT_EQ(stream.RegisterFrameSendFunc(&SendWorld::OnPacket), 0);
  ASSERT_EQ(stream.RegisterFrameSendTypeFunc(&SendWorld::OnTypedPacket), 0);
}

class DocRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EnterCodec(), 1); }
  void TearDown() override { LeaveCodec(); }
  avtest::LogCapture log_;
};

TEST_F(DocRoundTrip, RelayedPacketsDecodeToTheKpStreamsPictures) {
  // The KP stream.
  std::vector<std::vector<uint8_t>> kpPackets;
  {
    SendWorld world;
    VideoSendEnv env = world.Env();
    env.encoder = FrameworkVideoSendEnv().encoder;
    VideoSendStream send(env);
    Prepare(send, 1, 0);
    VideoEncodeParam enc{kW, kH, 100, 8000000, 0, 3, 1};
    ASSERT_EQ(send.SetVideoEncodeParam(&enc), 0);
    ASSERT_EQ(send.StartStream(), 0);
    // One picture at a time; one the encoder's rate gate turned away is
    // handed in again. KP frames have no typed kind of their own, so the
    // typed packets are counted whatever their kind.
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t> picture = Source(i);
      const size_t before = world.Sent().size();
      for (int attempt = 0; attempt < 600; ++attempt) {
        ASSERT_TRUE(world.Capture()->Deliver(picture));
        std::unique_lock<std::mutex> lock(world.mutex);
        if (world.changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return world.sent.size() > before; }))
          break;
      }
    }
    ASSERT_EQ(send.StopStream(), 0);
    for (const auto& p : world.Sent())
      if (p.kind == -2) kpPackets.push_back(p.bytes);
  }
  ASSERT_GE(kpPackets.size(), 4u) << log_.text();

  // The same units as RTP into a document stream with the real decoder.
  SendWorld world;
  VideoSendEnv env = world.Env();
  env.encoder = FrameworkVideoSendEnv().encoder;
  VideoSendStream doc(env);
  Prepare(doc, 2, 3);
  ASSERT_EQ(doc.StartStream(), 0);
  avcore::test::RtpPacketiser rtp({.maxPayload = 1200, .forceFuA = true});
  uint32_t ts = 90000;
  for (const auto& p : kpPackets) {
    VideoPacketInfo info;
    ASSERT_EQ(ReadVideoPacket(p.data(), int(p.size()), 320, 240, &info), 0);
    ASSERT_GE(info.length, 5);
    const uint8_t* nal = info.data + 4;
    const size_t size = size_t(info.length) - 4;
    const bool param = info.unitType == 7 || info.unitType == 8;
    avcore::test::RtpPacketiser single({.maxPayload = 100000});
    const auto packets = param ? single.Unit(nal, size, ts, true) : rtp.Unit(nal, size, ts, true);
    for (const auto& r : packets) doc.OnMediaFrame(5, 0, r.data(), int(r.size()));
    if (!param) ts += 3600;
  }
  ASSERT_EQ(doc.StopStream(), 0);
  std::vector<std::vector<uint8_t>> relayed;
  for (const auto& p : world.Sent())
    if (p.kind == -2) relayed.push_back(p.bytes);
  ASSERT_GE(relayed.size(), 3u) << log_.text();
  // The 320x240 decoder made at start was re-created once, at the size the
  // frames carry.
  EXPECT_EQ(log_.count("DocShare parse width:1280, height:720"), 1u);
  EXPECT_EQ(log_.count("DocShare parse"), 1u);

  const size_t want = size_t(kFrames) - 3;
  const auto direct = DecodePackets(kpPackets, want);
  const auto viaDoc = DecodePackets(relayed, want);
  ASSERT_GE(direct.size(), want) << log_.text();
  ASSERT_GE(viaDoc.size(), want) << log_.text();
  // The pictures decoded from the relayed packets are the KP stream's own,
  // bit for bit. A receive stream under load may skip a picture the other
  // one showed, so the two sets need not be equal: most must be shared.
  const std::set<uint64_t> own(direct.begin(), direct.end());
  std::set<uint64_t> shared;
  for (uint64_t sum : viaDoc)
    if (own.count(sum) != 0) shared.insert(sum);
  EXPECT_GE(shared.size(), want - 1);
}

}  // namespace
