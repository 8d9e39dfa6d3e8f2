// ScreenGrab's conversion and delivery without an X server: pictures are
// handed in where they were read (rows farther apart than a row's pixels,
// as in a shared-memory image) and come out as I420 with their trailer.
#include "plugin/screengrab/convert_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using screengrab::ConvertThread;

struct Delivered {
  int type = 0;
  std::vector<uint8_t> data;
};

class RecordingSink final : public IZRMediaCallback {
 public:
  void OnMediaFrame(int source, int type, const uint8_t* data, int length) override {
    std::lock_guard lock(mutex_);
    if (source != 0) return;
    got_.push_back(Delivered{type, std::vector<uint8_t>(data, data + length)});
    changed_.notify_all();
  }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}
  // Every frame so far once `pictures` pictures (type 0) have come.
  std::vector<Delivered> WaitForPictures(size_t pictures) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      size_t n = 0;
      for (const Delivered& d : got_) n += d.type == 0;
      return n >= pictures;
    });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> got_;
};

std::mutex g_points_mutex;
std::vector<TimePointInfo> g_points;
void RecordPoint(const TimePointInfo* info) {
  std::lock_guard lock(g_points_mutex);
  g_points.push_back(*info);
}

// A `w`x`h` BGRX picture, each row its own colour, in rows `stride` bytes
// apart; the bytes past a row's pixels are white, which no row is.
std::vector<uint8_t> Rows(int w, int h, int stride) {
  std::vector<uint8_t> bgra(size_t(stride) * h, 0xff);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bgra.data() + size_t(y) * stride + size_t(x) * 4;
      p[0] = uint8_t(20 * y);
      p[1] = uint8_t(100 - 10 * y);
      p[2] = uint8_t(30 + 25 * y);
      p[3] = 0;
    }
  }
  return bgra;
}

TEST(ConvertThread, PicturesFromRowsOfAnyStrideComeOutAlikeWithTheirStamp) {
  constexpr int kW = 16, kH = 8;
  RecordingSink sink;
  g_points.clear();
  ConvertThread convert(&sink, 7, &RecordPoint);
  convert.Start();
  convert.AnnounceSize(&sink, kW, kH);
  const std::vector<uint8_t> packed = Rows(kW, kH, kW * 4);
  const std::vector<uint8_t> padded = Rows(kW, kH, kW * 4 + 24);
  ASSERT_TRUE(convert.Push(packed.data(), kW * 4, kW, kH, 0x0102030405060708));
  ASSERT_TRUE(convert.Push(padded.data(), kW * 4 + 24, kW, kH, 0x0102030405060709));
  std::vector<Delivered> got = sink.WaitForPictures(2);
  convert.Stop();

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 1) << "the size notice comes first";
  const size_t planes = size_t(kW) * kH * 3 / 2;
  for (size_t i : {1u, 2u}) {
    ASSERT_EQ(got[i].data.size(), planes + 14);
    const uint8_t want[14] = {uint8_t(i == 1 ? 0x08 : 0x09), 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(got[i].data.data() + planes, want, sizeof want), 0) << "picture " << i;
  }
  EXPECT_TRUE(std::equal(got[1].data.begin(), got[1].data.begin() + planes, got[2].data.begin()))
      << "a picture read with longer rows converts to the same planes";
  // The rows' colours differ, so the comparison above sees misplaced rows.
  EXPECT_NE(got[1].data[0], got[1].data[size_t(kW) * (kH - 1)]);

  std::lock_guard lock(g_points_mutex);
  ASSERT_EQ(g_points.size(), 2u);
  for (const TimePointInfo& p : g_points) {
    EXPECT_EQ(p.stage, 2000);
    EXPECT_EQ(p.streamID, 7);
    EXPECT_GT(p.perfCounterMs, 0);
  }
  EXPECT_EQ(g_points[1].frameTimestamp, 0x0102030405060709);
}

TEST(ConvertThread, RefusesPicturesItCannotDeliver) {
  constexpr int kW = 16, kH = 8;
  RecordingSink sink;
  ConvertThread convert(&sink, 7, nullptr);
  convert.Start();
  const std::vector<uint8_t> bgra = Rows(kW, kH, kW * 4);
  EXPECT_FALSE(convert.Push(bgra.data(), kW * 4, kW, kH, 1)) << "before any size was announced";
  convert.AnnounceSize(&sink, kW, kH);
  struct Case {
    const char* what;
    const uint8_t* data;
    int stride, width, height;
  };
  const Case refused[] = {
      {"another size", bgra.data(), kW * 2 * 4, kW * 2, kH / 2},
      {"rows shorter than their pixels", bgra.data(), kW * 4 - 4, kW, kH},
      {"no pixels", nullptr, kW * 4, kW, kH},
  };
  for (const Case& c : refused) EXPECT_FALSE(convert.Push(c.data, c.stride, c.width, c.height, 2)) << c.what;
  ASSERT_TRUE(convert.Push(bgra.data(), kW * 4, kW, kH, 3));
  std::vector<Delivered> got = sink.WaitForPictures(1);
  convert.Stop();
  ASSERT_EQ(got.size(), 2u) << "the notice and the one picture taken";
  EXPECT_EQ(got[1].data[size_t(kW) * kH * 3 / 2], 3) << "its stamp";
}

}  // namespace
