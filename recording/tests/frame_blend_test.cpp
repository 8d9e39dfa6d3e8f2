/*
 * Exercises a video mixer that lays streams and still pictures out as tiles on one I420 canvas. An
 * update call announces the tiles, a pushed frame is queued only if it matches an announced tile,
 * and a compose step draws into the canvas and returns the slots it drew. The fixture tests run
 * that step themselves, so queues and pixels can be checked after an exact number of pictures. The
 * lifecycle tests instead start the mixer and read what it delivers to a sink, and the last test
 * covers the exported create and destroy functions.
 */
#include "recording/blend/frame_blend_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "avcore/testing/temp_dir.h"
#include "plugin/drawing/image_file.h"
#include "recording/tests/blend_test_support.h"

namespace frameblend {
namespace {

using namespace blendtest;

constexpr int W = 320, H = 180;

class Mixer : public ::testing::Test {
 protected:
  void SetUp() override {
    BlendParam p{25, W, H, 0, 0};
    ASSERT_EQ(blend_.FrameBlendInit(&p), 0);
    // An I420 canvas is a full luma plane plus two quarter-size chroma planes: 320 * 180 * 3 / 2 =
    // 86400 bytes. Starting from zero lets a test tell an untouched luma sample from a drawn one.
    canvas_.assign(size_t(W) * H * 3 / 2, 0);
  }
  // Composes one picture on the calling thread, with no Start needed. The result holds the indexes
  // of the slots drawn, in the numbering of Tiles(); a slot that is hidden or has nothing to show
  // is absent.
  std::vector<int> Compose() { return blend_.ComposeOnce(canvas_.data()); }
  // Reads the luma plane only, which comes first in the buffer with a stride of W.
  uint8_t Y(int x, int y) const { return canvas_[size_t(y) * W + x]; }
  // Takes the tiles by value so that they stay alive in this frame until the update returns. An
  // empty vector makes an update with count zero.
  int Video(std::vector<VideoStreamInfo> tiles) {
    BlendStreamList list = List(tiles);
    return blend_.UpdateVideoStreamInfo(&list);
  }

  FrameBlend blend_;
  std::vector<uint8_t> canvas_;
};

TEST_F(Mixer, PushesThatMatchNoTileAreRefused) {
  auto small = SolidI420(64, 36, 200);
  BlendFrame f = Frame(1, 64, 36, small);
  EXPECT_EQ(blend_.PushFrame(&f), -1) << "before any update";
  ASSERT_EQ(Video({Tile(1, 64, 36, 0, 0, 160, 90)}), 0);
  EXPECT_EQ(blend_.PushFrame(&f), 0);

  auto big = SolidI420(128, 72, 200);
  // Each case differs from the push accepted above in one respect only, so a refusal can be put
  // down to that respect.
  struct Case {
    const char* shows;
    BlendFrame frame;
  } cases[] = {
      {"unknown stream", Frame(2, 64, 36, small)},
      {"size other than announced", Frame(1, 128, 72, big)},
      {"frame rate other than announced", Frame(1, 64, 36, small, 30)},
  };
  for (auto& c : cases) EXPECT_EQ(blend_.PushFrame(&c.frame), -1) << c.shows;

  BlendFrame shortFrame = Frame(1, 64, 36, small);
  // 64 * 36 = 2304 bytes, where a whole I420 frame of this size takes 3456.
  shortFrame.length = 64 * 36;  // the luma plane only
  EXPECT_EQ(blend_.PushFrame(&shortFrame), -1) << "shorter than w*h*3/2";
  BlendFrame noData = Frame(1, 64, 36, small);
  noData.data = nullptr;
  EXPECT_EQ(blend_.PushFrame(&noData), -1);
  EXPECT_EQ(blend_.PushFrame(nullptr), -1);
  EXPECT_EQ(blend_.Tiles()[0].queued, 1u) << "only the good push is queued";
}

TEST_F(Mixer, RotatedFrameLargerThanTheCanvasIsRefused) {
  auto big = SolidI420(640, 360, 10);
  // The tile announces 640x360, so the size matches and only the rotation can cause the refusal
  // below.
  ASSERT_EQ(Video({Tile(1, 640, 360, 0, 0, W, H)}), 0);
  BlendFrame rotated = Frame(1, 640, 360, big, 25, 2);
  EXPECT_EQ(blend_.PushFrame(&rotated), -1);
  BlendFrame upright = Frame(1, 640, 360, big, 25, 0);
  EXPECT_EQ(blend_.PushFrame(&upright), 0) << "unrotated, it is only scaled down";
}

TEST_F(Mixer, QueueKeepsTheNewestHalfSecond) {
  ASSERT_EQ(Video({Tile(1, 64, 36, 0, 0, 160, 90)}), 0);
  auto data = SolidI420(64, 36, 1);
  for (int k = 0; k < 100; ++k) {
    BlendFrame f = Frame(1, 64, 36, data, 25, 0, k);
    // Overflow is not reported to the caller: pushes past the limit still return 0, and the queue
    // stays bounded by dropping frames.
    ASSERT_EQ(blend_.PushFrame(&f), 0);
  }
  // At 25 fps the integer division gives 25 / 2 + 1 = 13.
  EXPECT_EQ(blend_.Tiles()[0].queued, 13u);  // fps / 2 + 1
}

TEST_F(Mixer, TileGeometryFollowsTheLayout) {
  // The last argument picks the mode: 1 fits the whole picture in, 0 fills the tile. Fitting
  // 640x480 into 320x180 scales by 180 / 480 = 0.375 to 240x180, centred with (320 - 240) / 2 = 40
  // columns free on either side, hence 40 to 280. Filling scales by 0.5 to 320x240, which
  // overflows in height only, so only the vertical offset is non-zero.
  ASSERT_EQ(Video({Tile(1, 640, 480, 0, 0, 320, 180, 1), Tile(2, 640, 480, 0, 0, 320, 180, 0)}), 0);
  auto tiles = blend_.Tiles();
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].placement, (Placement{40, 0, 280, 180, 0, 0})) << "fit";
  EXPECT_EQ(tiles[1].placement, (Placement{0, 0, 320, 180, 0, 60})) << "fill";
}

TEST_F(Mixer, EqualTilesAreKeptWithTheirQueuesAndDuplicatesMakeOneTile) {
  ASSERT_EQ(Video({Tile(1, 64, 36, 0, 0, 160, 90)}), 0);
  auto data = SolidI420(64, 36, 1);
  BlendFrame f = Frame(1, 64, 36, data);
  ASSERT_EQ(blend_.PushFrame(&f), 0);
  // Both entries equal the existing tile apart from the name, so they collapse into it and the
  // frame already queued survives the update.
  ASSERT_EQ(Video({Tile(1, 64, 36, 0, 0, 160, 90, 0, "renamed"), Tile(1, 64, 36, 0, 0, 160, 90)}), 0);
  auto tiles = blend_.Tiles();
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].queued, 1u) << "the name takes no part in the match";
  ASSERT_EQ(Video({Tile(1, 64, 36, 160, 0, 160, 90)}), 0);
  EXPECT_EQ(blend_.Tiles()[0].queued, 0u) << "a moved tile is a new tile";
}

TEST_F(Mixer, ATwentyFirstTileIsRefusedAndNothingChanges) {
  std::vector<VideoStreamInfo> twenty;
  // Five columns of 64 by four rows of 36 cover 320x144, so the twenty tiles lie inside the canvas
  // without overlapping.
  for (int k = 0; k < 20; ++k) twenty.push_back(Tile(k, 64, 36, (k % 5) * 64, (k / 5) * 36, 64, 36));
  ASSERT_EQ(Video(twenty), 0);
  std::vector<VideoStreamInfo> pictures{Tile(100, 64, 36, 0, 0, 32, 32)};
  std::vector<PictureStreamInfo> entries(1);
  entries[0].info = &pictures[0];
  BlendStreamList list = List(entries);
  // The limit counts pictures and videos together: with twenty video tiles in place, even one
  // picture is too many.
  EXPECT_EQ(blend_.UpdatePictureStreamInfo(&list), -1);
  twenty.push_back(Tile(20, 64, 36, 0, 0, 64, 36));
  EXPECT_EQ(Video(twenty), -1);
  EXPECT_EQ(blend_.Tiles().size(), 20u);
}

TEST_F(Mixer, CountZeroRemovesVideoTilesAndKeepsPictures) {
  ASSERT_EQ(Video({Tile(1, 64, 36, 0, 0, 160, 90)}), 0);
  VideoStreamInfo layout = Tile(0, 640, 360, 160, 90, 160, 90);
  std::vector<PictureStreamInfo> entries(1);
  entries[0].info = &layout;  // empty path: the built-in picture
  BlendStreamList pictures = List(entries);
  ASSERT_EQ(blend_.UpdatePictureStreamInfo(&pictures), 0);
  // Video and picture updates each replace their own kind of tile, so an empty video list leaves
  // the picture alone.
  ASSERT_EQ(Video({}), 0);
  auto tiles = blend_.Tiles();
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_TRUE(tiles[0].isPicture);
  EXPECT_EQ(tiles[0].pictureWidth, 640);
}

TEST_F(Mixer, PictureTileHidesTheVideoTileItOverlapsButNotOneItTouches) {
  ASSERT_EQ(Video({Tile(1, 64, 36, 0, 0, 160, 90), Tile(2, 64, 36, 160, 0, 160, 90)}), 0);
  // The picture spans x 40 to 140 and y 20 to 80, inside tile 1 (x 0 to 160, y 0 to 90). Tile 2
  // starts at x 160 and shares no pixel with it.
  VideoStreamInfo layout = Tile(0, 640, 360, 40, 20, 100, 60);  // over tile 1 only
  std::vector<PictureStreamInfo> entries(1);
  entries[0].info = &layout;
  BlendStreamList pictures = List(entries);
  ASSERT_EQ(blend_.UpdatePictureStreamInfo(&pictures), 0);
  auto a = SolidI420(64, 36, 200), b = SolidI420(64, 36, 100);
  BlendFrame fa = Frame(1, 64, 36, a), fb = Frame(2, 64, 36, b);
  ASSERT_EQ(blend_.PushFrame(&fa), 0);
  ASSERT_EQ(blend_.PushFrame(&fb), 0);
  EXPECT_EQ(Compose(), (std::vector<int>{1, 2})) << "slot 0 (tile 1) hidden; the picture and tile 2 drawn";
  // (150, 80) belongs to tile 1 but lies right of the picture, so it shows that the whole tile is
  // skipped and not just the covered part.
  EXPECT_EQ(Y(150, 80), 0) << "tile 1 was not drawn outside the picture";
  EXPECT_EQ(Y(200, 40), 100);
  EXPECT_EQ(Compose(), (std::vector<int>{1, 2})) << "hidden again at the next picture";
}

TEST_F(Mixer, HigherZOrderIsDrawnOnTop) {
  // The higher zOrder is listed first on purpose: plain list order would put stream 2 on top. The
  // tiles share x 100 to 200 and y 50 to 120, so (150, 80) tests the overlap and (250, 150) a spot
  // only stream 2 covers.
  std::vector<VideoStreamInfo2> tiles{Tile2(1, 64, 36, 0, 0, 200, 120, 5), Tile2(2, 64, 36, 100, 50, 200, 120, 1)};
  BlendStreamList list = List(tiles);
  ASSERT_EQ(blend_.UpdateVideoStreamInfo2(&list), 0);
  auto tilesNow = blend_.Tiles();
  ASSERT_EQ(tilesNow.size(), 2u);
  EXPECT_EQ(tilesNow[0].streamId, 2) << "sorted by zOrder";
  auto a = SolidI420(64, 36, 200), b = SolidI420(64, 36, 100);
  BlendFrame fa = Frame(1, 64, 36, a), fb = Frame(2, 64, 36, b);
  ASSERT_EQ(blend_.PushFrame(&fa), 0);
  ASSERT_EQ(blend_.PushFrame(&fb), 0);
  Compose();
  EXPECT_EQ(Y(150, 80), 200) << "stream 1 (zOrder 5) covers stream 2 where they overlap";
  EXPECT_EQ(Y(250, 150), 100);
}

TEST_F(Mixer, LastFrameStaysUntilTheNextUpdate) {
  ASSERT_EQ(Video({Tile(1, 64, 36, 0, 0, 160, 90)}), 0);
  auto a = SolidI420(64, 36, 200);
  BlendFrame f = Frame(1, 64, 36, a);
  ASSERT_EQ(blend_.PushFrame(&f), 0);
  EXPECT_EQ(Compose(), std::vector<int>{0});
  EXPECT_EQ(Compose(), std::vector<int>{0}) << "no new frame: the last one is shown again";
  // The tile is identical, yet the update drops the frame on show. Queued frames would survive,
  // but the only one was consumed by the first Compose, so nothing is left to draw until the next
  // push.
  ASSERT_EQ(Video({Tile(1, 64, 36, 0, 0, 160, 90)}), 0);
  EXPECT_EQ(Compose(), std::vector<int>{}) << "the update cleared the slot";
  ASSERT_EQ(blend_.PushFrame(&f), 0);
  EXPECT_EQ(Compose(), std::vector<int>{0});
}

TEST_F(Mixer, HalfTurnAndLabel) {
  // Top half bright, bottom half dark; a half turn shows it the other way.
  std::vector<uint8_t> data = SolidI420(64, 36, 30);
  // Overwrites the first 18 of the 36 luma rows.
  std::memset(data.data(), 220, 64 * 18);
  ASSERT_EQ(Video({Tile(1, 64, 36, 0, 0, 320, 180, 0, "Alice")}), 0);
  BlendFrame f = Frame(1, 64, 36, data, 25, 2);
  ASSERT_EQ(blend_.PushFrame(&f), 0);
  Compose();
  // The frame is scaled by 5, so canvas row 60 shows row 12 of the turned frame and row 150 shows
  // row 30, one in each half. Column 300 is far from the label, which starts at x 12. The loose
  // bounds leave room for scaling.
  EXPECT_LT(Y(300, 60), 60);
  EXPECT_GT(Y(300, 150), 190);
  auto tile = blend_.Tiles()[0];
  // The label keeps its upper left place although the frame is turned. The field is told from the
  // picture by its luma: 128 give or take 40 excludes the dark half's 30.
  ASSERT_GT(tile.labelWidth, 0);
  // The label's grey field sits at (12, 12) over the dark half.
  EXPECT_NEAR(Y(12, 12 + tile.labelHeight - 1), 128, 40);
}

TEST_F(Mixer, TilesOutsideTheCanvasAreClipped) {
  // Tile 1 reaches over the left and top edges and keeps 150x90 visible pixels; tile 2 reaches
  // over the right and bottom and keeps 70x40. The canvas buffer has no spare room, so drawing
  // without clipping would write outside it.
  ASSERT_EQ(Video({Tile(1, 64, 36, -50, -30, 200, 120, 0, "edge"), Tile(2, 64, 36, 250, 140, 200, 120, 0, "far")}),
            0);
  auto a = SolidI420(64, 36, 200);
  BlendFrame f1 = Frame(1, 64, 36, a), f2 = Frame(2, 64, 36, a);
  ASSERT_EQ(blend_.PushFrame(&f1), 0);
  ASSERT_EQ(blend_.PushFrame(&f2), 0);
  BlendParam p{25, W, H, 6, 0xFF000000};
  ASSERT_EQ(blend_.SetMixParam(&p), 0);
  EXPECT_EQ(Compose(), (std::vector<int>{0, 1}));
  EXPECT_EQ(Y(100, 50), 200);
  EXPECT_EQ(Y(300, 145), 200);
}

TEST_F(Mixer, PictureFileTileTakesThePictureSize) {
  avtest::TempDir dir;
  const std::string png = dir.file("p.png");
  std::vector<uint8_t> argb(size_t(101) * 51 * 4, 0xFF);
  std::string error;
  ASSERT_TRUE(draw::save_argb_image(png.c_str(), draw::ImageFormat::kPng, argb.data(), 101, 51, 101 * 4, &error));
  // The 1x1 size announced here is overridden by the file's own size.
  VideoStreamInfo layout = Tile(0, 1, 1, 0, 0, 100, 50), missing = Tile(0, 1, 1, 100, 0, 100, 50);
  std::vector<PictureStreamInfo> entries(2);
  std::strcpy(entries[0].path, png.c_str());
  entries[0].info = &layout;
  std::strcpy(entries[1].path, dir.file("none.png").c_str());
  entries[1].info = &missing;
  BlendStreamList list = List(entries);
  ASSERT_EQ(blend_.UpdatePictureStreamInfo(&list), 0);
  auto tiles = blend_.Tiles();
  ASSERT_EQ(tiles.size(), 2u);
  // The 101x51 file is cut down to even sides, as I420 chroma covers two by two pixels.
  EXPECT_EQ(tiles[0].pictureWidth, 100);
  EXPECT_EQ(tiles[0].pictureHeight, 50);
  EXPECT_EQ(tiles[1].pictureWidth, 0) << "a missing file leaves the tile without a picture";
  // The missing file does not fail the update; its tile keeps slot 1 but is never drawn.
  EXPECT_EQ(Compose(), std::vector<int>{0});
  EXPECT_GT(Y(50, 25), 200);
}

TEST_F(Mixer, UnterminatedPicturePathIsRefused) {
  VideoStreamInfo layout = Tile(0, 1, 1, 0, 0, 100, 50);
  std::vector<PictureStreamInfo> entries(1);
  // Fills the whole array and leaves no terminator, so the length check must stop at the array's
  // end.
  std::memset(entries[0].path, 'a', sizeof entries[0].path);
  entries[0].info = &layout;
  BlendStreamList list = List(entries);
  EXPECT_EQ(blend_.UpdatePictureStreamInfo(&list), -1);
  EXPECT_EQ(blend_.UpdatePictureStreamInfo(nullptr), -1);
  EXPECT_EQ(blend_.UpdateVideoStreamInfo(nullptr), -1);
  EXPECT_TRUE(blend_.Tiles().empty());
}

TEST(MixerLifecycle, StartStopAndThePicturesTheSinkGets) {
  FrameBlend blend;
  BlendParam p{50, 64, 36, 2, 0xFFFFFF00};
  ASSERT_EQ(blend.FrameBlendInit(&p), 0);
  CountingSink sink;
  ASSERT_EQ(blend.SetMediaCallback(&sink), 0);
  EXPECT_EQ(blend.SetMediaCallback(nullptr), -1);
  EXPECT_EQ(blend.Stop(), -1) << "not running";
  ASSERT_EQ(blend.Start(), 0);
  EXPECT_EQ(blend.Start(), 0) << "already started";
  // The sink receives pictures of a fixed size during a run, so a new size has to wait for a stop,
  // while rate and border may change at once.
  BlendParam bigger{50, 128, 72, 2, 0};
  EXPECT_EQ(blend.SetMixParam(&bigger), -1) << "the canvas cannot change while running";
  BlendParam faster{60, 64, 36, 0, 0};
  EXPECT_EQ(blend.SetMixParam(&faster), 0) << "the frame rate and border can";
  ASSERT_TRUE(sink.WaitFor(5));
  // Stopping first means the sink's records are complete when they are read below.
  EXPECT_EQ(blend.Stop(), 0);
  EXPECT_EQ(blend.Stop(), -1);
  auto stamps = sink.stamps();
  for (size_t k = 1; k < stamps.size(); ++k) EXPECT_GE(stamps[k], stamps[k - 1]);
  for (int s : sink.sources()) EXPECT_EQ(s, 10) << "mixer, video";
  for (int l : sink.lengths()) EXPECT_EQ(l, 64 * 36 * 3 / 2);
  BlendParam got{};
  ASSERT_EQ(blend.GetMixParam(&got), 0);
  // 60 comes from the accepted change; the refused one left no trace.
  EXPECT_EQ(got.fps, 60);
  EXPECT_EQ(blend.SetMixParam(&bigger), 0) << "stopped: the next start takes the new size";
  EXPECT_EQ(blend.Start(), 0);
  EXPECT_EQ(blend.Stop(), 0);
}

// Regression: a mixer held up for a second composes the pictures it owes
// back to back, and they all carried the same stamp; downstream a stamp
// names one picture (the file made one packet of them, undecodable).
TEST(MixerLifecycle, PicturesComposedLateStillGetStampsOfTheirOwn) {
  // Declared before the mixer because the clock refers to it and must not outlive it; atomic
  // because the starting and the mixing thread both read the clock.
  std::atomic<int> calls{0};
  // The start reads 0; every later reading is a second on: the mixing
  // thread woke that late and owes 25 pictures, composed within one
  // reading of the clock.
  FrameBlend blend([&calls] { return calls.fetch_add(1) == 0 ? int64_t(0) : int64_t(1000); });
  BlendParam p{25, 64, 36, 0, 0};
  ASSERT_EQ(blend.FrameBlendInit(&p), 0);
  CountingSink sink;
  ASSERT_EQ(blend.SetMediaCallback(&sink), 0);
  ASSERT_EQ(blend.Start(), 0);
  // At 25 fps a picture lasts 40 ms, so one second owes 1000 / 40 = 25; ten of them are enough to
  // show repeated stamps.
  ASSERT_TRUE(sink.WaitFor(10));
  EXPECT_EQ(blend.Stop(), 0);
  auto stamps = sink.stamps();
  EXPECT_EQ(stamps.front(), 1000) << "the clock's reading while it is ahead";
  // Strictly greater, since the clock stands still at 1000 and the mixer has to move each later
  // stamp on by itself.
  for (size_t k = 1; k < stamps.size(); ++k) EXPECT_GT(stamps[k], stamps[k - 1]) << k;
}

TEST(MixerLifecycle, ParametersThatMakeNoCanvasAreRefusedAtStart) {
  // In turn: no frame rate, an odd width that I420 cannot halve, no height, and a negative width.
  const BlendParam bad[] = {{0, 64, 36, 0, 0}, {25, 63, 36, 0, 0}, {25, 64, 0, 0, 0}, {25, -64, 36, 0, 0}};
  for (const BlendParam& p : bad) {
    FrameBlend blend;
    // The result is left unchecked because the rule under test is that Start refuses, whatever the
    // init returned.
    blend.FrameBlendInit(&p);
    EXPECT_EQ(blend.Start(), -1) << p.fps << " " << p.width << "x" << p.height;
  }
}

TEST(MixerExports, CreateAndDestroy) {
  EXPECT_EQ(CreateFrameBlend(nullptr), nullptr);
  BlendParam p{25, 64, 36, 0, 0};
  IFrameBlend* blend = CreateFrameBlend(&p);
  ASSERT_NE(blend, nullptr);
  BlendParam got{};
  // The parameters are already applied when the factory returns, with no separate init call.
  EXPECT_EQ(blend->GetMixParam(&got), 0);
  EXPECT_EQ(got.width, 64);
  DestroyFrameBlend(blend);
  // Destroying null is a no-op, so a failed create needs no special case.
  DestroyFrameBlend(nullptr);
}

}  // namespace
}  // namespace frameblend
