// The shared-document source of the send stream with fake codecs and
// renders: RTP packets in, relayed packets, decoder pushes and layer
// information out.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "avcore/video/encoder_choice.h"
#include "avcore/video/tests/rtp_packetiser.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_packet.h"
#include "avcore/video/video_send_stream.h"

using namespace avcore;
using avcore::test::Packet;
using avcore::test::RtpPacketiser;
using vstest::SendWorld;

namespace {

// The fill byte marks a unit, so a relayed payload can be matched to the one pushed.
std::vector<uint8_t> Nal(uint8_t header, size_t size, uint8_t fill) {
  std::vector<uint8_t> n(size, fill);
  n[0] = header;
  return n;
}

// A document stream set up but not started, with its own packetiser. Tests declare the SendWorld
// first, so it is destroyed after the stream that uses its environment.
class DocStream {
 public:
  // The checks are EXPECT because ASSERT returns from the function, which a constructor does not
  // allow. A window of 0 means SetDisplayWindow is not called.
  explicit DocStream(SendWorld& world, int id, ZRWindowHandle window = 0) : stream(world.Env()) {
    stream.SetStreamID(id);
    StreamSource source{3, "doc", 3, 0};
    EXPECT_EQ(stream.SetSource(&source), 0);
    VideoCaptureParam cap{0, 0, 1280, 720, 25, 0};
    EXPECT_EQ(stream.SetVideoCaptureParam(&cap), 0);
    if (window != 0) {
      EXPECT_EQ(stream.SetDisplayWindow(window, 0, 0), 0);
    }
    EXPECT_EQ(stream.RegisterFrameSendTypeFunc(&SendWorld::OnTypedPacket), 0);
  }
  // Takes a unit without a start code. A unit longer than the 60-byte payload limit reaches the
  // stream as several OnMediaFrame calls, made in order on the caller's thread.
  void Push(const std::vector<uint8_t>& nal, uint32_t ts) {
    for (const Packet& p : rtp.Unit(nal.data(), nal.size(), ts, true))
      stream.OnMediaFrame(5, 0, p.data(), int(p.size()));
  }

  VideoSendStream stream;
  RtpPacketiser rtp{{.maxPayload = 60}};
};

// `unit` begins with a four-byte start code, which is why the comparisons with pushed units skip
// four bytes.
struct Relayed {
  int kind;
  int unitType;
  int codec;
  int width;
  std::vector<uint8_t> unit;
};

// Filters by stream id so that two streams can share one world, and keeps the sending order. The
// unit bytes are copied, so the result does not depend on the packets it was parsed from.
std::vector<Relayed> RelayedOf(SendWorld& world, int id) {
  std::vector<Relayed> out;
  for (const auto& p : world.Sent()) {
    if (p.streamID != id) continue;
    VideoPacketInfo info;
    EXPECT_EQ(ReadVideoPacket(p.bytes.data(), int(p.bytes.size()), 320, 240, &info), 0);
    out.push_back({p.kind, info.unitType, info.codec, info.width, {info.data, info.data + info.length}});
  }
  return out;
}

TEST(VideoSendDoc, IdrWithParameterSetsIsRelayedAndTheDecoderFollowsTheDocumentSize) {
  SendWorld world;
  DocStream doc(world, 11, ZRWindowHandle(0x77));
  ASSERT_EQ(doc.stream.StartStream(), 0);
  // The world's encoder list also records decoders. The one made at the start is 320 wide although
  // the capture parameters say 1280x720; the real size is taken up only once frames arrive.
  ASSERT_EQ(world.EncoderCount(), 1u);
  EXPECT_EQ(world.Encoder(0).param.type, kEnc264Soft);
  EXPECT_EQ(world.Encoder(0).param.width, 320);
  EXPECT_EQ(world.layerRendersMade, 1);

  const auto sps = Nal(0x67, 12, 0x11), pps = Nal(0x68, 6, 0x22);
  doc.Push(Nal(0x41, 150, 0x33), 100);  // a P frame before anything: dropped
  doc.Push(sps, 200);
  doc.Push(pps, 200);
  EXPECT_TRUE(world.Sent().empty());    // parameter sets alone make no packet
  EXPECT_EQ(world.EncoderCount(), 1u);

  const auto idr = Nal(0x65, 300, 0x44);
  doc.Push(idr, 300);
  doc.Push(Nal(0x41, 90, 0x55), 400);
  doc.Push(idr, 500);

  auto relayed = RelayedOf(world, 11);
  ASSERT_EQ(relayed.size(), 7u);
  // The parameter sets were pushed once but go out before each IDR: 0, 1, 4 for the first, 3 for
  // the P frame, then 0, 1, 4 again, seven packets in all.
  const int kinds[] = {0, 1, 4, 3, 0, 1, 4};
  for (size_t i = 0; i < relayed.size(); ++i) {
    EXPECT_EQ(relayed[i].kind, kinds[i]) << i;
    // Parameter sets travel without the extension that names the codec.
    if (kinds[i] > 1) {
      EXPECT_EQ(relayed[i].codec, kCodecH264Kp) << i;
    }
  }
  EXPECT_EQ(std::vector<uint8_t>(relayed[0].unit.begin() + 4, relayed[0].unit.end()), sps);
  EXPECT_EQ(std::vector<uint8_t>(relayed[2].unit.begin() + 4, relayed[2].unit.end()), idr);
  EXPECT_EQ(relayed[2].width, 1280);

  // Re-created once, at the document's size, as the KP decoder.
  ASSERT_EQ(world.EncoderCount(), 2u);
  EXPECT_TRUE(world.Encoder(0).released);
  EXPECT_EQ(world.Encoder(1).param.type, kEncKpSoft);
  EXPECT_EQ(world.Encoder(1).param.width, 1280);
  EXPECT_EQ(world.Encoder(1).param.height, 720);
  // The two IDRs and the P frame between them. The early P frame and the parameter sets do not
  // count as pushes to this decoder.
  EXPECT_EQ(world.Encoder(1).pushes, 3);

  {
    std::lock_guard<std::mutex> lock(world.mutex);
    ASSERT_EQ(world.renders.size(), 1u);
    const auto& layouts = world.renders[0]->layouts;
    ASSERT_EQ(layouts.size(), 1u);  // once per render and size
    EXPECT_EQ(layouts[0].width, 1280);
    ASSERT_EQ(layouts[0].items.size(), 2u);
    EXPECT_EQ(layouts[0].items[0].sourceid, 1);
    EXPECT_EQ(layouts[0].items[1].sourceid, 7);
    EXPECT_EQ(layouts[0].items[1].fmt, 5);
  }

  ASSERT_EQ(doc.stream.StopStream(), 0);
  EXPECT_TRUE(world.Encoder(1).released);
  // Packets after the stop are ignored.
  doc.Push(idr, 600);
  EXPECT_EQ(RelayedOf(world, 11).size(), 7u);
}

TEST(VideoSendDoc, ParameterSetOfHundredBytesIsRefusedAndTheStreamNeverGetsReady) {
  SendWorld world;
  DocStream doc(world, 12);
  ASSERT_EQ(doc.stream.StartStream(), 0);
  // The limit counts the start code: 96 + 4 = 100 is refused, while 95 + 4 = 99 below is kept. At
  // 60 bytes a packet both sizes arrive in fragments, so the check has to hold for the reassembled
  // unit.
  doc.Push(Nal(0x67, 96, 0x11), 100);  // 100 with its start code (fragmented)
  doc.Push(Nal(0x68, 6, 0x22), 100);
  doc.Push(Nal(0x65, 300, 0x44), 200);
  EXPECT_TRUE(world.Sent().empty());
  EXPECT_EQ(world.EncoderCount(), 1u);
  doc.Push(Nal(0x67, 95, 0x11), 300);  // 99: kept
  // No new PPS is pushed here, yet three packets follow: the PPS sent after the refused SPS was
  // kept, and only the SPS had been lacking.
  doc.Push(Nal(0x65, 300, 0x44), 400);
  EXPECT_EQ(RelayedOf(world, 12).size(), 3u);
  EXPECT_EQ(doc.stream.StopStream(), 0);
}

TEST(VideoSendDoc, TwoDocumentStreamsKeepTheirOwnParameterSets) {
  SendWorld world;
  DocStream a(world, 21), b(world, 22);
  ASSERT_EQ(a.stream.StartStream(), 0);
  ASSERT_EQ(b.stream.StartStream(), 0);
  const auto spsA = Nal(0x67, 12, 0xa1), spsB = Nal(0x67, 14, 0xb1);
  a.Push(spsA, 10);
  a.Push(Nal(0x68, 5, 0xa2), 10);
  b.Push(spsB, 10);
  b.Push(Nal(0x68, 5, 0xb2), 10);
  // Stream a gets its IDR after b's parameter sets have arrived. Storage shared between streams
  // would put b's 14-byte SPS in front of it instead of a's 12-byte one.
  a.Push(Nal(0x65, 200, 0xa3), 20);
  b.Push(Nal(0x65, 200, 0xb3), 20);
  const auto ra = RelayedOf(world, 21), rb = RelayedOf(world, 22);
  ASSERT_EQ(ra.size(), 3u);
  ASSERT_EQ(rb.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(ra[0].unit.begin() + 4, ra[0].unit.end()), spsA);
  EXPECT_EQ(std::vector<uint8_t>(rb[0].unit.begin() + 4, rb[0].unit.end()), spsB);
  EXPECT_EQ(a.stream.StopStream(), 0);
  EXPECT_EQ(b.stream.StopStream(), 0);
}

}  // namespace

namespace {

TEST(VideoSendDoc, FailedStartRelaysNothing) {
  struct Case {
    const char* what;
    bool failDecoder;
    bool failRender;
    int code;
  };
  const Case cases[] = {
      {"decoder not made", true, false, -9997},
      {"render not made", false, true, -9996},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case, so one case's failure settings do not reach the next.
    SendWorld world;
    // The decoder type a document stream creates at its start, so this makes StartStream itself
    // fail.
    if (c.failDecoder) world.failCreate.insert(kEnc264Soft);
    world.failRenderCreate = c.failRender;
    // The window must not be 0: without one no display window is set, and the render case would
    // have nothing to fail on.
    DocStream doc(world, 13, ZRWindowHandle(0x70));
    EXPECT_EQ(doc.stream.StartStream(), c.code);
    // SPS, PPS and IDR are enough to make a started stream relay, so an empty result shows that
    // the failed start is what holds them back.
    doc.Push(Nal(0x67, 12, 0x11), 10);
    doc.Push(Nal(0x68, 6, 0x22), 10);
    doc.Push(Nal(0x65, 200, 0x44), 20);
    EXPECT_TRUE(world.Sent().empty());
    // Stopping after a failed start still reports success.
    EXPECT_EQ(doc.stream.StopStream(), 0);
  }
}

}  // namespace
