// The document and whiteboard streams with every thread at once: pushes and
// the decode thread, annotation draws, audio times, window changes and live
// registrations from other threads. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "avcore/layer/layer_recv_stream.h"
#include "avcore/layer/white_board_stream.h"
#include "avcore/video/tests/packet_builder.h"
#include "avcore/video/tests/recv_fakes.h"

using namespace avcore;

namespace {

using vrtest::Extension;
using vrtest::FakeWorld;
using vrtest::H264Unit;
using vrtest::Packet;

constexpr ZRWindowHandle kA = 0xa0, kB = 0xb0, kC = 0xc0;

int32_t IgnoreLayout(int32_t, const LayoutState*, int32_t) { return 1; }

// Regression: draws reached whiteboard renders without a lock while window
// changes destroyed them.
TEST(LayerStress, BoardDrawsRacingWindowChangesNeverReachADestroyedRender) {
  FakeWorld world;
  VideoRecvEnv video = world.Env();
  WhiteBoardStream board(WhiteBoardEnv{video.render, video.liveRecordFrame});
  board.RegisterLayoutStateCallBack(&IgnoreLayout);
  // The loop below never removes kA; the windows it sets and removes are kB and kC.
  ASSERT_EQ(board.SetDisplayWindow(kA, 0, 0), 0);
  ASSERT_EQ(board.StartStream(), 0);
  std::atomic<bool> done{false};
  // The drawer reuses one zeroed element and one zeroed command, since the timing of the calls
  // matters here and not what they draw.
  std::thread drawer([&] {
    DrawElementParam element{};
    DrawCommandParam command{};
    while (!done.load()) {
      board.DrawElement(&element);
      board.DrawCommand(&command);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Each round removes the window it has just set: kC when i is even, kB when it is odd.
    ASSERT_EQ(board.SetDisplayWindow(i % 2 ? kB : kC, 0, 0), 0);
    ASSERT_EQ(board.RemoveDisplayWindow(i % 2 ? kB : kC, 0, 0), 0);
    if (i % 50 == 0) {
      board.RegisterLiveStreamID(601);
      board.UnRegisterLiveStreamID(601);
    }
  }
  // The flag must be set before the join, or the drawer would loop forever; the join comes before
  // StopStream, so no draw overlaps the stop.
  done = true;
  drawer.join();
  EXPECT_EQ(board.StopStream(), 0);
}

TEST(LayerStress, DocumentPushesDrawsAndWindowChangesTogether) {
  FakeWorld world;
  VirtualLayerRecvStream doc(world.Env(DecodeDriver::kOwnThread));
  doc.SetStreamID(1301);
  doc.RegisterLayoutStateCallBack(&IgnoreLayout);
  ASSERT_EQ(doc.SetDisplayWindow(kA, 0, 0), 0);
  ASSERT_EQ(doc.StartStream(), 0);

  std::atomic<bool> done{false};
  std::atomic<int> pushed{0};
  std::thread pusher([&] {
    auto push = [&](const std::vector<uint8_t>& p) { doc.OnMediaFrame(6, 0, p.data(), static_cast<int>(p.size())); };
    // The parameter sets go first, SPS (0x67 & 0x1f = 7) and then PPS (0x68 gives 8), ahead of the
    // pictures that depend on them.
    push(Packet(H264Unit(0x67, 12, 0x5a)));
    push(Packet(H264Unit(0x68, 4, 0x6b)));
    for (int i = 0; !done.load(); ++i) {
      std::vector<uint8_t> ext = Extension(640, 360, 0x30, static_cast<uint64_t>(i));
      // Every third picture carries a two-entry layout from byte 15 of its extension. The second
      // source id changes each time: i = 0, 3, 6, 9, 12 gives 2, 5, 3, 6, 4.
      if (i % 3 == 0) {
        LayerItem items[2];
        items[0].sourceId = 1, items[0].srcW = 640, items[0].srcH = 360, items[0].dstW = 640, items[0].dstH = 360;
        items[1].sourceId = static_cast<int16_t>(2 + i % 5);
        ext.resize(15 + LayoutBytes(2));
        WriteLayout(items, 2, ext.data() + 15, LayoutBytes(2));
      }
      // Picture 0 and every 25th after it is a key picture (0x65, type 5); the rest are type 1.
      push(Packet(H264Unit(i % 25 == 0 ? 0x65 : 0x41, 20, 0x77), ext));
      ++pushed;
    }
  });
  std::thread drawer([&] {
    DrawElementParam element{};
    for (int64_t t = 0; !done.load(); ++t) {
      doc.DrawElement(&element);
      // The audio clock keeps jumping back to INT64_MIN: t = 0, 1, 2, 3, 4 sets INT64_MIN, 1, 2,
      // INT64_MIN, 4.
      doc.GetAVSyn()->SetAudioTime(t % 3 == 0 ? INT64_MIN : t);
    }
  });
  // At least 100 rounds, and more until 500 pictures are pushed, so quick window changes cannot
  // end the test before the pusher has overlapped them.
  for (int i = 0; i < 100 || pushed.load() < 500; ++i) {
    ASSERT_EQ(doc.SetDisplayWindow(i % 2 ? kB : kC, 0, 0), 0);
    ASSERT_EQ(doc.SetDisplayWindow(kA, i % 2 ? -1 : 0, 0), 0);
    ASSERT_EQ(doc.RemoveDisplayWindow(i % 2 ? kB : kC, 0, 0), 0);
    if (i % 10 == 0) {
      doc.RegisterLiveStreamID(601);
      doc.UnRegisterLiveStreamID(601);
      // Runs at i = 0, 10, 20, so the mirror setting flips on each call: true, false, true.
      ASSERT_EQ(doc.SetIsMirror(i % 20 == 0), 0);
    }
  }
  done = true;
  pusher.join();
  drawer.join();
  EXPECT_EQ(doc.StopStream(), 0);
}

}  // namespace
