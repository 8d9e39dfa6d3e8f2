// The document source under change: RTP packets and decoded pictures pushed
// on their own threads while callbacks, windows, live streams and the
// stream's life change (run under TSan and ASan).
#include <gtest/gtest.h>

#include <thread>

#include "avcore/video/tests/rtp_packetiser.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_send_stream.h"

using namespace avcore;

namespace {

using avcore::test::RtpPacketiser;
using vstest::SendWorld;

// Callbacks that discard what they get. The loop passes the same function pointer to register and
// unregister, so each round takes away exactly what it added.
void OtherTyped(int, const uint8_t*, int, int) {}
void OtherRaw(int, const uint8_t*, int, int, int, int) {}

// The low five bits of the header byte are the H.264 unit type: 0x67 gives 7 (SPS), 0x68 gives 8
// (PPS), 0x65 gives 5 (IDR) and 0x41 gives 1 (non-IDR slice). `size` must be at least 1, since
// byte 0 is written unconditionally.
std::vector<uint8_t> Nal(uint8_t header, size_t size) {
  std::vector<uint8_t> n(size, 0x3c);
  n[0] = header;
  return n;
}

TEST(SendDocStress, ChangesWhilePacketsFlow) {
  SendWorld world;
  VideoSendStream stream(world.Env());
  stream.SetStreamID(5);
  StreamSource source{3, "doc", 3, 0};
  VideoCaptureParam cap{0, 0, 64, 48, 25, 0};
  ASSERT_EQ(stream.SetSource(&source), 0);
  ASSERT_EQ(stream.SetVideoCaptureParam(&cap), 0);
  ASSERT_EQ(stream.RegisterFrameSendTypeFunc(&SendWorld::OnTypedPacket), 0);
  ASSERT_EQ(stream.SetDisplayWindow(0x10, 0, 0), 0);
  ASSERT_EQ(stream.StartStream(), 0);

  std::atomic<bool> done{false};
  // Every tenth turn sends SPS, PPS and IDR under one timestamp, the others one P unit. With a
  // 40-byte payload limit the 150-byte IDR and the 70-byte P must be split, so stream changes can
  // fall between the fragments of a unit.
  std::thread packets([&] {
    RtpPacketiser rtp({.maxPayload = 40});
    uint32_t ts = 0;
    const auto sps = Nal(0x67, 10), pps = Nal(0x68, 5), idr = Nal(0x65, 150), p = Nal(0x41, 70);
    for (int i = 0; !done.load(); ++i) {
      std::vector<avcore::test::Packet> out;
      if (i % 10 == 0) {
        for (const auto* unit : {&sps, &pps, &idr}) {
          auto more = rtp.Unit(unit->data(), unit->size(), ts, true);
          out.insert(out.end(), more.begin(), more.end());
        }
      } else {
        out = rtp.Unit(p.data(), p.size(), ts, true);
      }
      for (const auto& packet : out) stream.OnMediaFrame(5, 0, packet.data(), int(packet.size()));
      ts += 3000;
    }
  });
  // The length is one 64x48 4:2:0 picture: 3072 luma bytes plus 1536 of chroma, 4608 in total.
  std::thread pictures([&] {
    const std::vector<uint8_t> picture = vstest::CapturedFrame(64, 48, 1);
    while (!done.load()) stream.OnMediaFrame(4, 0, picture.data(), 64 * 48 * 3 / 2);
  });

  for (int round = 0; round < 200; ++round) {
    stream.RegisterFrameSendTypeFunc(&OtherTyped);
    stream.RegisterRawMediaFrameCallback(&OtherRaw);
    stream.RegisterLiveStreamID(601);
    if (round % 20 == 0) stream.SetDisplayWindow(ZRWindowHandle(0x20 + round % 2), 0, 0);
    // Restarts at rounds 0, 25, 50 and so on, eight in all, with the flag true at 0, 50, 100 and
    // 150 and false at the other four. Both threads keep pushing meanwhile. The checks are EXPECT
    // because an ASSERT would return while the threads are joinable, which terminates the process.
    if (round % 25 == 0) {
      EXPECT_EQ(stream.StopStreamEx(round % 50 == 0), 0);
      EXPECT_EQ(stream.StartStream(), 0);
    }
    stream.UnRegisterFrameSendTypeFunc(&OtherTyped);
    stream.UnRegisterRawMediaFrameCallback(&OtherRaw);
    stream.UnRegisterLiveStreamID(601);
    std::this_thread::yield();
  }
  // Packets go on until the stream has relayed something (bounded).
  {
    std::unique_lock<std::mutex> lock(world.mutex);
    // The result is not used: after a timeout the last check of the test reports the empty list.
    // The wait has to come before `done` is set, while packets are still being produced.
    world.changed.wait_for(lock, std::chrono::seconds(30), [&] { return !world.sent.empty(); });
  }
  // Both loops end only on this flag, so it must be set before the joins, which would otherwise
  // block forever.
  done = true;
  packets.join();
  pictures.join();
  EXPECT_EQ(stream.StopStream(), 0);
  EXPECT_FALSE(world.Sent().empty());
}

}  // namespace
