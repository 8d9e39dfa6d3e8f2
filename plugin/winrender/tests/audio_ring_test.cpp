// The audio render's ring against a stand-in stream whose counts the test
// sets: what the server took and the played estimate differ on a real
// stream (the estimate stands still while the stream waits to start, and
// runs ahead of the server's last report while it plays).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "plugin/winrender/audio_render.h"

namespace winrender::testing {
namespace {

struct StandInCounts {
  uint64_t written = 0;
  uint64_t taken = 0;
  uint64_t played = 0;
  int start_requests = 0;
};

class StandInStream final : public RenderStream {
 public:
  explicit StandInStream(StandInCounts* counts) : counts_(counts) {}
  bool write(const void*, size_t length, plat::Error*) override {
    counts_->written += length;
    return true;
  }
  uint64_t written_bytes() override { return counts_->written; }
  uint64_t played_bytes() override { return counts_->played; }
  uint64_t taken_bytes() override { return counts_->taken; }
  uint64_t underflows() override { return 0; }
  bool good() override { return true; }
  void start_now() override { ++counts_->start_requests; }

 private:
  StandInCounts* const counts_;
};

void no_loss_expected(int, const char*, int) { ADD_FAILURE() << "no device was lost"; }

struct StopAndDestroy {
  void operator()(ZRWinAudioRender* render) const {
    render->Stop();
    ZRWinAudioRender::Destroy(render);
  }
};
using RenderPtr = std::unique_ptr<ZRWinAudioRender, StopAndDestroy>;

RenderPtr started_on(StandInCounts* counts, int rate = 8000, int channels = 1) {
  AudioRenderCreateParam param{};
  param.sampleRate = rate;
  param.bitsPerSample = 16;
  param.channels = channels;
  std::snprintf(param.audioRenderName, sizeof param.audioRenderName, "%s", "stand-in");
  param.deviceLostCallback = no_loss_expected;
  param.streamID = 7;
  RenderPtr render(
      ZRWinAudioRender::CreateForTest(param, [counts] { return std::make_unique<StandInStream>(counts); }));
  EXPECT_NE(render, nullptr);
  if (render) {
    EXPECT_EQ(render->Start(), 0);
  }
  return render;
}

// A slot is free once the server took the block in it, whatever the played
// estimate says; a block that finds its slot busy is refused and asks the
// stream to start (it may wait for a start threshold the full ring never
// reaches). Every block boundary the server may have reached, and a byte
// short of it, with the estimate standing still or ahead of what was taken.
TEST(AudioRenderRing, ASlotIsFreedByWhatTheServerTookNotByThePlayedEstimate) {
  constexpr uint64_t kBlock = 320;  // 20 ms
  constexpr int kSlots = ZRWinAudioRender::kRingSlots;
  const std::vector<uint8_t> block(kBlock);
  for (int blocks_taken = 0; blocks_taken <= kSlots; ++blocks_taken) {
    for (const uint64_t short_by : {uint64_t{0}, uint64_t{1}}) {
      if (blocks_taken == 0 && short_by == 1) continue;
      for (const bool played_all : {false, true}) {
        const uint64_t taken = blocks_taken * kBlock - short_by;
        SCOPED_TRACE("taken " + std::to_string(taken) + ", played " + (played_all ? "all" : "nothing"));
        StandInCounts counts;
        RenderPtr render = started_on(&counts);
        ASSERT_TRUE(render);
        for (int i = 0; i < kSlots; ++i) ASSERT_EQ(render->InputMediaFrame(block.data(), int(kBlock), 0, 0), 0) << i;
        EXPECT_EQ(counts.start_requests, 0) << "the ring had room";
        counts.taken = taken;
        counts.played = played_all ? counts.written : 0;
        int queued = 0;
        while (queued <= kSlots && render->InputMediaFrame(block.data(), int(kBlock), 0, 0) == 0) ++queued;
        EXPECT_EQ(queued, int(taken / kBlock)) << "blocks queued before the first refused";
        EXPECT_EQ(counts.start_requests, 1) << "the refused block asks the stream to start";
      }
    }
  }
}

// The ring holds half a second however short the blocks (a ring of short
// blocks holding less than the start threshold and a report's lag runs dry
// between two reports), and no fewer blocks than its slots however long;
// one-frame blocks stop at the bound on blocks. Nothing taken: blocks are
// queued until the first refused, then the server takes the oldest block
// and exactly one more fits.
TEST(AudioRenderRing, TheRingHoldsHalfASecondOrItsSlotsWhicheverIsMore) {
  constexpr int kSlots = ZRWinAudioRender::kRingSlots;
  for (const int rate : {8000, 16000, 44100, 48000}) {
    for (const int channels : {1, 2}) {
      const int half_second = rate / 2;
      for (const int frames : {1, 2, 7, rate / 2000, rate / 1000, rate * 3 / 2000, rate * 73 / 10000, rate / 50 - 1,
                               rate / 50, rate / 25}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels, " +
                     std::to_string(frames) + " frames a block");
        const size_t bytes = size_t(frames) * size_t(channels) * 2;
        const std::vector<uint8_t> block(bytes);
        StandInCounts counts;
        RenderPtr render = started_on(&counts, rate, channels);
        ASSERT_TRUE(render);
        const int by_time = half_second / frames;
        const int expected =
            std::min(int(ZRWinAudioRender::kMostBlocks), std::max(kSlots, by_time));
        int queued = 0;
        while (queued <= expected && render->InputMediaFrame(block.data(), int(bytes), 0, 0) == 0) ++queued;
        EXPECT_EQ(queued, expected);
        EXPECT_EQ(counts.start_requests, 1);
        counts.taken = bytes;
        EXPECT_EQ(render->InputMediaFrame(block.data(), int(bytes), 0, 0), 0);
        EXPECT_EQ(render->InputMediaFrame(block.data(), int(bytes), 0, 0), 1);
      }
    }
  }
}

}  // namespace
}  // namespace winrender::testing
