#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/drawing/picture_compose.h"
#include "plugin/snapwriter/snap_writer.h"
#include "plugin/snapwriter/tests/picture_sink.h"

namespace {

using snaptest::PictureSink;

struct RecordDeleter {
  void operator()(IZRRecord* r) const {
    r->Stop();
    DestroyRecord(r);
  }
};
using Record = std::unique_ptr<IZRRecord, RecordDeleter>;

Record make_record(int fps, IZRMediaCallback* sink) {
  Record r(CreateRecord(1));
  EXPECT_EQ(r->SetFrameRate(fps), 0);
  if (sink) {
    EXPECT_EQ(r->SetRecordCallBack(sink), 0);
  }
  return r;
}

RecordFrame picture_frame(const std::vector<uint8_t>& i420, int w, int h, float stretch) {
  RecordFrame f{};
  f.picture = i420.data();
  f.pictureWidth = static_cast<uint16_t>(w);
  f.pictureHeight = static_cast<uint16_t>(h);
  f.stretch = stretch;
  return f;
}

RecordFrame layer_frame(const std::vector<uint32_t>& argb, int w, int h) {
  RecordFrame f{};
  f.layer = reinterpret_cast<const uint8_t*>(argb.data());
  f.layerWidth = static_cast<uint16_t>(w);
  f.layerHeight = static_cast<uint16_t>(h);
  f.mixRight = w;
  f.mixBottom = h;
  return f;
}

std::vector<uint8_t> grey_picture(int w, int h, uint8_t luma) {
  std::vector<uint8_t> p(draw::i420_size(w, h), 128);
  std::fill(p.begin(), p.begin() + w * h, luma);
  return p;
}

TEST(Record, CreationAndFrameRates) {
  EXPECT_EQ(CreateRecord(0), nullptr);
  EXPECT_EQ(CreateRecord(2), nullptr);
  DestroyRecord(nullptr);  // logged, harmless
  Record r(CreateRecord(1));
  ASSERT_NE(r, nullptr);
  struct { int fps; int result; } rates[] = {{0, -1}, {-5, -1}, {1, 0}, {10, 0}, {255, 0}, {256, -1}};
  for (const auto& rate : rates) EXPECT_EQ(r->SetFrameRate(rate.fps), rate.result) << rate.fps;
  EXPECT_EQ(r->SetRecordCallBack(nullptr), -1);
}

TEST(Record, NothingCommittedDeliversNothingAndOneCommitDeliversOnePicture) {
  PictureSink sink;
  Record r = make_record(25, &sink);
  ASSERT_EQ(r->Start(), 0);
  EXPECT_EQ(r->Start(), 0);  // already running
  const auto picture = grey_picture(64, 48, 200);
  RecordFrame f = picture_frame(picture, 64, 48, 1.0f);
  ASSERT_EQ(r->PushMediaFrame(&f, kRecordPicture), 0);
  r->CommitFrame();
  ASSERT_TRUE(sink.wait_for(1));
  r->Stop();
  r->Stop();  // already stopped
  const auto pictures = sink.pictures();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].size(), 64u * 48 * 3 / 2);
  EXPECT_NEAR(pictures[0][0], 200, 2);
  EXPECT_EQ(sink.sources(), std::vector<int>{10});
}

TEST(Record, LayerOnlyCommitDeliversTheLayerSize) {
  PictureSink sink;
  Record r = make_record(25, &sink);
  std::vector<uint32_t> layer(1920 * 1080, 0xFF000000);
  RecordFrame f = layer_frame(layer, 1920, 1080);
  ASSERT_EQ(r->PushMediaFrame(&f, kRecordLayer), 0);
  r->CommitFrame();
  ASSERT_EQ(r->Start(), 0);
  ASSERT_TRUE(sink.wait_for(1));
  EXPECT_EQ(sink.pictures()[0].size(), 3110400u);
}

TEST(Record, TheLayerIsLaidOverThePictureAtTheStretchedMixRectangle) {
  PictureSink sink;
  Record r = make_record(25, &sink);
  const auto picture = grey_picture(64, 64, 16);  // black
  RecordFrame p = picture_frame(picture, 64, 64, 2.0f);
  // A 16 x 16 white layer whose right half is transparent, mixed at
  // (8, 8)-(24, 24) in mix units: (16, 16)-(48, 48) in picture pixels.
  std::vector<uint32_t> layer(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) layer[y * 16 + x] = x < 8 ? 0xFFFFFFFF : 0x00FFFFFF;
  RecordFrame l = layer_frame(layer, 16, 16);
  l.mixLeft = 8;
  l.mixTop = 8;
  l.mixRight = 24;
  l.mixBottom = 24;
  ASSERT_EQ(r->PushMediaFrame(&p, kRecordPicture), 0);
  ASSERT_EQ(r->PushMediaFrame(&l, kRecordLayer), 0);
  r->CommitFrame();
  ASSERT_EQ(r->Start(), 0);
  ASSERT_TRUE(sink.wait_for(1));
  const auto out = sink.pictures()[0];
  auto luma = [&](int x, int y) { return static_cast<int>(out[y * 64 + x]); };
  EXPECT_NEAR(luma(4, 4), 16, 3) << "outside the mix rectangle";
  EXPECT_NEAR(luma(20, 30), 235, 4) << "opaque half of the layer";
  EXPECT_NEAR(luma(44, 30), 16, 3) << "transparent half shows the picture";
  EXPECT_NEAR(luma(56, 56), 16, 3) << "past the mix rectangle";
}

// A layer is premultiplied where it lies when it is laid over a picture. A
// buffer composed again without a new layer push (a picture pushed alone,
// over it or in its place) must show the layer as it was pushed, not
// premultiplied a second time.
TEST(Record, ALayerComposedAgainWithoutANewPushKeepsItsColours) {
  PictureSink sink;
  Record r = make_record(25, &sink);
  ASSERT_EQ(r->Start(), 0);
  const auto black = grey_picture(16, 16, 16);
  const std::vector<uint32_t> layer(16 * 16, 0x80FFFFFF);  // half-transparent white
  RecordFrame picture = picture_frame(black, 16, 16, 1.0f);
  RecordFrame none = picture_frame(black, 0, 0, 1.0f);  // no picture: the layer alone
  RecordFrame fresh = layer_frame(layer, 16, 16);
  struct Step {
    const char* what;
    RecordFrame* picture;
    bool push_layer;
    int same_as;  // the delivery it must match, or -1
  } steps[] = {
      {"over the picture (buffer 0)", &picture, true, -1},
      {"over the picture (buffer 1)", &picture, true, 0},
      {"buffer 0 again, its layer not pushed anew", &picture, false, 0},
      {"buffer 1 again, the layer alone, not pushed anew", &none, false, -1},
      {"buffer 0, the layer alone, pushed anew", &none, true, 3},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.what);
    ASSERT_EQ(r->PushMediaFrame(s.picture, kRecordPicture), 0);
    if (s.push_layer) {
      ASSERT_EQ(r->PushMediaFrame(&fresh, kRecordLayer), 0);
    }
    r->CommitFrame();
    ASSERT_TRUE(sink.wait_for(int(i) + 1));
    const auto pictures = sink.pictures();
    const int luma = pictures[i][8 * 16 + 8];
    if (i == 0) {
      EXPECT_NEAR(luma, (16 + 235) / 2, 6) << "half of the white over black";
    }
    if (s.same_as >= 0) {
      EXPECT_NEAR(luma, int(pictures[size_t(s.same_as)][8 * 16 + 8]), 1);
    }
  }
}

TEST(Record, APushIntoABufferTheThreadHoldsIsRefused) {
  Record r = make_record(10, nullptr);  // not started: committed buffers stay held
  const auto picture = grey_picture(16, 16, 100);
  RecordFrame f = picture_frame(picture, 16, 16, 1.0f);
  EXPECT_EQ(r->PushMediaFrame(&f, kRecordPicture), 0);
  EXPECT_EQ(r->PushMediaFrame(&f, kRecordPicture), 0) << "a second push before the commit overwrites";
  r->CommitFrame();
  EXPECT_EQ(r->PushMediaFrame(&f, kRecordPicture), 0) << "the other buffer is free";
  r->CommitFrame();
  EXPECT_EQ(r->PushMediaFrame(&f, kRecordPicture), -1) << "both buffers wait for the thread";
}

TEST(Record, RefusedFrames) {
  Record r = make_record(10, nullptr);
  std::vector<uint32_t> layer(4, 0);
  RecordFrame empty_layer = layer_frame(layer, 0, 2);
  EXPECT_EQ(r->PushMediaFrame(&empty_layer, kRecordLayer), -1);
  RecordFrame huge = layer_frame(layer, 6401, 2);
  EXPECT_EQ(r->PushMediaFrame(&huge, kRecordLayer), -1);
  RecordFrame no_pixels{};
  no_pixels.pictureWidth = 16;
  no_pixels.pictureHeight = 16;
  EXPECT_EQ(r->PushMediaFrame(&no_pixels, kRecordPicture), -1);
  EXPECT_EQ(r->PushMediaFrame(nullptr, kRecordPicture), -1);
  EXPECT_EQ(r->PushMediaFrame(&empty_layer, 7), -1);
}

// What the record is fed between two pictures it hands over.
enum class Feed {
  kCommits,  // a changing picture: a new frame is always committed and waiting
  kRepeats,  // a still one: one frame, then a repeat asked for after each hand-over
};

// A fault that hands two pictures within one period (a repeat answered at
// once, a period counted from the end of composing, a frame rate read
// wrong) shows as a spacing below it. The slack covers only the moment
// between the record's clock and the sink's.
TEST(Record, HandOversBeginAtLeastAPeriodApart) {
  constexpr int64_t kSlackUs = 1000;
  constexpr size_t kPictures = 6;
  struct Row {
    int fps;
    Feed feed;
  };
  const Row rows[] = {{10, Feed::kCommits}, {10, Feed::kRepeats}, {15, Feed::kCommits},
                      {15, Feed::kRepeats}, {25, Feed::kCommits}, {60, Feed::kRepeats},
                      {255, Feed::kCommits}, {255, Feed::kRepeats}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.fps << " fps, " << (row.feed == Feed::kCommits ? "commits" : "repeats"));
    PictureSink sink;
    Record r = make_record(row.fps, &sink);
    std::vector<uint32_t> layer(64 * 48, 0xFF808080);
    RecordFrame f = layer_frame(layer, 64, 48);
    ASSERT_EQ(r->Start(), 0);
    ASSERT_EQ(r->PushMediaFrame(&f, kRecordLayer), 0);
    r->CommitFrame();
    if (row.feed == Feed::kCommits) {
      ASSERT_EQ(r->PushMediaFrame(&f, kRecordLayer), 0);
      r->CommitFrame();
    }
    for (size_t n = 1; n < kPictures; ++n) {
      ASSERT_TRUE(sink.wait_for(n));
      if (row.feed == Feed::kCommits) {
        // The buffer of the picture just handed over is free again.
        ASSERT_EQ(r->PushMediaFrame(&f, kRecordLayer), 0);
        r->CommitFrame();
      } else {
        ASSERT_EQ(r->RepeatLastFrame(), 0);
      }
    }
    ASSERT_TRUE(sink.wait_for(kPictures));
    r->Stop();
    const int64_t period_us = int64_t(1000 / row.fps) * 1000;
    EXPECT_GE(sink.shortest_spacing_us(), period_us - kSlackUs);
    if (row.feed == Feed::kRepeats) {
      // Repeats come from the store the first picture was handed from.
      const auto stores = sink.stores();
      EXPECT_EQ(std::count(stores.begin(), stores.end(), stores[0]), std::ptrdiff_t(stores.size()));
      const auto pictures = sink.pictures();
      for (const auto& p : pictures) EXPECT_EQ(p, pictures[0]);
    }
  }
}

TEST(Record, ARepeatNeedsAPictureOfThisRun) {
  PictureSink sink;
  Record r = make_record(25, &sink);
  ASSERT_EQ(r->Start(), 0);
  EXPECT_EQ(r->RepeatLastFrame(), -1) << "nothing committed yet";
  const auto picture = grey_picture(16, 16, 100);
  RecordFrame f = picture_frame(picture, 16, 16, 1.0f);
  ASSERT_EQ(r->PushMediaFrame(&f, kRecordPicture), 0);
  r->CommitFrame();
  EXPECT_EQ(r->RepeatLastFrame(), 0) << "a committed frame on its way serves";
  ASSERT_TRUE(sink.wait_for(1));
  EXPECT_EQ(r->RepeatLastFrame(), 0);
  ASSERT_TRUE(sink.wait_for(2));
  r->Stop();
  const size_t before = sink.count();
  EXPECT_EQ(r->RepeatLastFrame(), 0) << "asked of a stopped record: kept, not handed";
  ASSERT_EQ(r->Start(), 0);
  EXPECT_EQ(r->RepeatLastFrame(), -1) << "the last run's picture is not repeated into this one";
  r->Stop();
  EXPECT_EQ(sink.count(), before);
}

}  // namespace
