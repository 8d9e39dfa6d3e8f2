// The shared-document depacketiser against the test packetiser: whole
// frames, losses, parameter sets, the time stamp wrap and broken packets.
#include "avcore/video/rtp_parse.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "avcore/video/tests/rtp_packetiser.h"

using namespace avcore;
using avcore::test::Packet;
using avcore::test::PacketiserOptions;
using avcore::test::RtpPacketiser;

namespace {

struct Frame {
  std::vector<uint8_t> data;
  uint64_t ts;
};

// Ties together one context and one packet set for a test. The set holds a pointer to ctx_ and the
// context holds a pointer to this object, so an instance must stay where it was built; a copy
// would also release the same set twice.
class Depacketiser {
 public:
  Depacketiser(uint32_t width = 1280, uint32_t height = 720) {
    ctx_ = {};
    EXPECT_EQ(RTPParse::UnpackInit(&ctx_, 0, &Depacketiser::OnFrame, 0), &ctx_);
    ctx_.width = width;
    ctx_.height = height;
    ctx_.owner = this;
    set_ = RTPParse::RTPParseInit();
    EXPECT_NE(set_, nullptr);
    set_->ctx = &ctx_;
  }
  // The set goes first because it still points at ctx_.
  ~Depacketiser() {
    RTPParse::RTPParseRelease(set_);
    RTPParse::UnpackRelease(&ctx_);
  }
  int Push(const Packet& p) { return RTPParse::RTPParseInput(set_, p.data(), int(p.size())); }
  // ASSERT_EQ returns from this function only: a refused packet drops the rest of its run, while
  // the calling test carries on and is marked as failed.
  void Push(const std::vector<Packet>& ps) {
    for (const Packet& p : ps) ASSERT_EQ(Push(p), 0);
  }

  std::vector<Frame> frames;
  RTPPacketSet* set_ = nullptr;
  RTPUnpackContext ctx_;

 private:
  // A plain function pointer carries no object, so the instance is found again through ctx->owner.
  // The bytes are copied, which keeps stored frames independent of the depacketiser's own buffer.
  static void OnFrame(const uint8_t* data, uint32_t length, uint64_t ts, RTPUnpackContext* ctx) {
    static_cast<Depacketiser*>(ctx->owner)->frames.push_back({{data, data + length}, ts});
  }
};

// Size must be at least 1, since the header byte is written unconditionally. The bytes after it
// step by 7 modulo 256, so Nal(0x65, 31, 3) starts 0x65, 10, 17, 24; a fragment lost or out of
// place therefore shows when frames are compared.
std::vector<uint8_t> Nal(uint8_t header, size_t size, uint8_t seed) {
  std::vector<uint8_t> n(size);
  n[0] = header;
  for (size_t i = 1; i < size; ++i) n[i] = uint8_t(seed + i * 7);
  return n;
}

// What the depacketiser should hand over for one unit.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& nal, bool trailer, uint16_t w = 1280, uint16_t h = 720) {
  std::vector<uint8_t> e(4 + nal.size() + (trailer ? 4 : 0), 0);
  e[3] = 1;
  std::copy(nal.begin(), nal.end(), e.begin() + 4);
  if (trailer) {
    uint8_t* t = e.data() + 4 + nal.size();
    // The trailer is little-endian, width before height: 1280 (0x0500) becomes 00 05 and 720
    // (0x02d0) becomes d0 02.
    t[0] = uint8_t(w), t[1] = uint8_t(w >> 8), t[2] = uint8_t(h), t[3] = uint8_t(h >> 8);
  }
  return e;
}

// The header byte of a fragmented unit travels split over the two FU bytes, so 30 of the 31 bytes
// remain as payload, which makes three packets of 10. The CSRC counts cover none, a few and the
// four-bit field's maximum: 15 entries move the payload 60 bytes back, to offset 72.
TEST(RTPParse, ThreeFragmentsGiveOneFrameWithRebuiltHeaderAndSizeTrailer) {
  for (int csrc : {0, 2, 15}) {
    SCOPED_TRACE(csrc);
    Depacketiser d;
    RtpPacketiser pk({.maxPayload = 10, .csrcCount = csrc, .forceFuA = true});
    const auto idr = Nal(0x65, 31, 3);
    const auto packets = pk.Unit(idr.data(), idr.size(), 90000, true);
    ASSERT_EQ(packets.size(), 3u);
    d.Push(packets[0]);
    d.Push(packets[1]);
    EXPECT_TRUE(d.frames.empty());
    d.Push(packets[2]);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0].data, Expected(idr, true));
    EXPECT_EQ(d.frames[0].ts, 90000u);
  }
}

// A stream of frames with what a network does to it; each step says whether
// its frame comes out.
TEST(RTPParse, LossGivesUpTheFrameAndWaitsForTheNextIdr) {
  enum class Fault { kNone, kLoseMiddle, kSwapLastTwo, kLoseLast };
  struct Step {
    const char* what;
    uint8_t header;
    bool fragmented;
    Fault fault;
    bool delivered;
  };
  // One depacketiser runs through the whole table, so the order of rows matters: what a P frame
  // does depends on whether an earlier row gave or lost sync. Parameter sets pass in either state,
  // and only an IDR restores sync. A row put in between must leave the state its successor
  // expects.
  const Step steps[] = {
      {"SPS before any IDR passes", 0x67, false, Fault::kNone, true},
      {"PPS before any IDR passes", 0x68, false, Fault::kNone, true},
      {"P frame before any IDR waits", 0x41, true, Fault::kNone, false},
      {"single-unit P before any IDR waits", 0x41, false, Fault::kNone, false},
      {"fragmented IDR", 0x65, true, Fault::kNone, true},
      {"P frame after it", 0x41, true, Fault::kNone, true},
      {"single-unit P after it", 0x41, false, Fault::kNone, true},
      {"P frame with a lost middle fragment", 0x41, true, Fault::kLoseMiddle, false},
      {"next P frame waits for an IDR", 0x41, true, Fault::kNone, false},
      {"SPS still passes", 0x67, false, Fault::kNone, true},
      {"fragmented SPS passes without trailer", 0x67, true, Fault::kNone, true},
      {"single-unit IDR", 0x65, false, Fault::kNone, true},
      {"P frame", 0x41, true, Fault::kNone, true},
      {"reordered end fragment", 0x41, true, Fault::kSwapLastTwo, false},
      {"P frame waits", 0x41, true, Fault::kNone, false},
      {"fragmented IDR again", 0x65, true, Fault::kNone, true},
      {"lost end fragment", 0x41, true, Fault::kLoseLast, false},
      {"single unit after a loss waits", 0x41, false, Fault::kNone, false},
  };
  Depacketiser d;
  RtpPacketiser pk({.maxPayload = 12, .forceFuA = false});
  uint32_t ts = 1000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // With 12 payload bytes per packet, 40 bytes give four fragments (39 bytes without the header)
    // and 9 bytes fit a single packet. The seed taken from the time stamp differs in each of the
    // 18 steps, so bytes left over from an earlier frame would not match.
    const auto nal = Nal(s.header, s.fragmented ? 40 : 9, uint8_t(ts));
    auto packets = pk.Unit(nal.data(), nal.size(), ts, true);
    ASSERT_EQ(packets.size() > 1, s.fragmented);
    // Needs a fragmented step: with four fragments, the second is dropped and the start and end
    // still arrive.
    if (s.fault == Fault::kLoseMiddle) packets.erase(packets.begin() + 1);
    if (s.fault == Fault::kSwapLastTwo) std::swap(packets[packets.size() - 1], packets[packets.size() - 2]);
    if (s.fault == Fault::kLoseLast) packets.pop_back();
    const size_t before = d.frames.size();
    d.Push(packets);
    // A given-up frame only shows when the next time stamp arrives: the
    // following step checks that nothing of it came out.
    ASSERT_EQ(d.frames.size() - before, s.delivered ? 1u : 0u);
    if (s.delivered) {
      const int t = s.header & 0x1f;
      // Types 7 and 8 (SPS, PPS) carry no size trailer; the picture types here, 5 for 0x65 and 1
      // for 0x41, do.
      EXPECT_EQ(d.frames.back().data, Expected(nal, t != 7 && t != 8));
      EXPECT_EQ(d.frames.back().ts, ts);
    }
    ts += 3000;
  }
}

// The third stamp is far below the second, which has to count as a wrap of the 32-bit clock and
// raise the upper half: 0xfffffc00 to 0x100000200 is a step of only 0x600. Each unit is an IDR, so
// no frame is held back for sync.
TEST(RTPParse, ExtendedTimestampKeepsRisingAcrossTheWrap) {
  Depacketiser d;
  RtpPacketiser pk;
  const uint32_t stamps[] = {0xfffff000u, 0xfffffc00u, 0x00000200u, 0x00001000u};
  for (uint32_t ts : stamps) {
    const auto idr = Nal(0x65, 20, 1);
    d.Push(pk.Unit(idr.data(), idr.size(), ts, true));
  }
  ASSERT_EQ(d.frames.size(), 4u);
  EXPECT_EQ(d.frames[0].ts, 0xfffff000u);
  EXPECT_EQ(d.frames[1].ts, 0xfffffc00u);
  EXPECT_EQ(d.frames[2].ts, 0x100000200u);
  EXPECT_EQ(d.frames[3].ts, 0x100001000u);
}

// Every packet lies in a heap block of exactly its size, so a read past it
// shows in the sanitizer build.
TEST(RTPParse, ShortAndGarbledPacketsRefusedWithoutOverRead) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> hdr(12, 0);
  hdr[0] = 0x80;
  // Builds a packet from the 12-byte fixed header and a tail. The low four bits of b0 are the CSRC
  // count: 0x81 announces 4 more header bytes, and 0x8f announces 60, although its tail has only
  // 4.
  auto with = [&](uint8_t b0, std::vector<uint8_t> tail) {
    std::vector<uint8_t> p = hdr;
    p[0] = b0;
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  const Case cases[] = {
      {"11 bytes", std::vector<uint8_t>(11, 0x80)},
      {"header alone", hdr},
      {"FU-A without its FU header", with(0x80, {0x7c})},
      {"CSRC list beyond the packet", with(0x8f, {0x65, 1, 2, 3})},
      {"CSRC list with no payload", with(0x81, {0, 0, 0, 0})},
      {"FU-A behind a CSRC list without FU header", with(0x81, {0, 0, 0, 0, 0x7c})},
      {"unknown type without second byte", with(0x80, {0x1f})},
  };
  Depacketiser d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto exact = std::make_unique<uint8_t[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    // Both entry points have to refuse the packet themselves, each with its own code, and the set
    // must not keep a refused packet pending.
    EXPECT_EQ(RTPParse::RTPParseInput(d.set_, exact.get(), int(c.bytes.size())), 1);
    EXPECT_EQ(RTPParse::UnpackInput(&d.ctx_, exact.get(), int(c.bytes.size())), -1);
    EXPECT_EQ(d.set_->pendingCount, 0);
  }
  EXPECT_EQ(RTPParse::RTPParseInput(d.set_, nullptr, 100), 1);
  EXPECT_EQ(RTPParse::RTPParseInput(nullptr, hdr.data(), 12), 1);
  RTPPacketSet* unlinked = RTPParse::RTPParseInit();
  EXPECT_EQ(RTPParse::RTPParseInput(unlinked, hdr.data(), 12), 1);
  RTPParse::RTPParseRelease(unlinked);
  RTPParse::RTPParseRelease(nullptr);
  EXPECT_EQ(RTPParse::UnpackInput(nullptr, hdr.data(), 20), -1);
  EXPECT_TRUE(d.frames.empty());

  // Mode 1 initialises successfully but takes no packets. The packet used is a well-formed single
  // unit, so the refusal comes from the mode and not from the bytes.
  RTPUnpackContext other{};
  ASSERT_EQ(RTPParse::UnpackInit(&other, 1, nullptr, 0), &other);
  EXPECT_EQ(other.frame->capacity, 2048);
  const auto idr = with(0x80, {0x65, 1, 2});
  EXPECT_EQ(RTPParse::UnpackInput(&other, idr.data(), int(idr.size())), -1);
  RTPParse::UnpackRelease(&other);
}

TEST(RTPParse, NoFrameWithoutAUnit) {
  Depacketiser d;
  std::vector<uint8_t> p(12, 0);
  p[0] = 0x80;
  p[1] = 0x80 | 96;  // marker
  // An FU-A end fragment with no start before it, and a STAP-A: nothing to
  // deliver, not even the size trailer.
  for (std::vector<uint8_t> tail : {std::vector<uint8_t>{0x7c, 0x45, 9, 9}, std::vector<uint8_t>{0x78, 0, 2, 0x65, 1}}) {
    std::vector<uint8_t> q = p;
    q.insert(q.end(), tail.begin(), tail.end());
    // Both packets are accepted with 0, not refused with -1, although the marker ends the frame.
    // In 0x45 the end bit (0x40) is set and the start bit (0x80) is clear; 0x78 is type 24, a
    // STAP-A.
    EXPECT_EQ(RTPParse::UnpackInput(&d.ctx_, q.data(), int(q.size())), 0);
  }
  EXPECT_TRUE(d.frames.empty());
}

TEST(RTPParse, FrameReachingThePendingLimitIsGivenUp) {
  Depacketiser d;
  RtpPacketiser pk({.maxPayload = 1});
  const auto idr = Nal(0x65, 20, 5);
  d.Push(pk.Unit(idr.data(), idr.size(), 10, true));
  ASSERT_EQ(d.frames.size(), 1u);
  // At one byte per packet this makes kRTPMaxPending + 49 fragments, so the limit is hit before
  // the end fragment arrives. Push still expects 0 for every one of them.
  const auto huge = Nal(0x41, kRTPMaxPending + 50, 7);
  d.Push(pk.Unit(huge.data(), huge.size(), 20, true));
  EXPECT_LE(d.set_->pendingCount, kRTPMaxPending);
  const auto p = Nal(0x41, 5, 1);
  d.Push(pk.Unit(p.data(), p.size(), 30, true));
  EXPECT_EQ(d.frames.size(), 1u);  // lost sync: waits for an IDR
  d.Push(pk.Unit(idr.data(), idr.size(), 40, true));
  EXPECT_EQ(d.frames.size(), 2u);
}

TEST(RTPParse, BlocksAreReusedInSteadyState) {
  Depacketiser d;
  RtpPacketiser pk({.maxPayload = 100});
  int blocks = -1;
  for (int i = 0; i < 50; ++i) {
    const auto nal = Nal(i % 10 == 0 ? 0x65 : 0x41, 950, uint8_t(i));
    d.Push(pk.Unit(nal.data(), nal.size(), uint32_t(i * 3000), true));
    // The count is sampled after eleven frames, two IDRs among them, and must not move during the
    // 39 that follow. Starting from -1 makes the test fail if the sample is never taken.
    if (i == 10) blocks = d.set_->allocator.q.q_mcount;
  }
  EXPECT_EQ(d.frames.size(), 50u);
  EXPECT_GT(blocks, 0);
  EXPECT_EQ(d.set_->allocator.q.q_mcount, blocks);
}

TEST(GrowBuffer, GrowsByDoublingAndRefusesBeyondTheLimit) {
  GrowBuffer b;
  ASSERT_TRUE(b.Init(4));
  const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(b.Append(bytes, 3), 3);
  // 13 bytes do not fit in 4, so the capacity doubles twice, 4 to 8 to 16.
  EXPECT_EQ(b.Append(bytes, 10), 13);
  EXPECT_EQ(b.capacity, 16);
  EXPECT_EQ(b.data[12], 10);
  // The limit is widened before 1 is added, so the sum cannot overflow an int. A refused Reserve
  // must leave capacity and length as they were.
  EXPECT_FALSE(b.Reserve(int64_t(GrowBuffer::kMaxCapacity) + 1));
  EXPECT_EQ(b.capacity, 16);
  EXPECT_EQ(b.length, 13);
  b.Free();
}

}  // namespace
