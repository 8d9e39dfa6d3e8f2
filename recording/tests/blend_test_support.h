// Small builders for the mixer and recorder tests: solid I420 frames, tile
// records and a sink that keeps what it is given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "recording/include/frame_blend.h"

namespace blendtest {

// Builds mixer input in memory and records what comes back out. Pixel buffers and entry vectors
// stay owned by the test: the frames and lists made from them carry only raw pointers, so the
// vectors must outlive those and not be resized meanwhile. On the output side, a sink appends to
// its records under a mutex, so a test can wait for a total and then read copies while callbacks
// go on.
inline std::vector<uint8_t> SolidI420(int w, int h, uint8_t y, uint8_t u = 128, uint8_t v = 128) {
  std::vector<uint8_t> data(size_t(w) * h * 3 / 2, y);
  // The planes lie back to back: for 4x2, 8 bytes of Y, then 2 of U at offset 8 and 2 of V at 10.
  std::memset(data.data() + size_t(w) * h, u, size_t(w) * h / 4);
  std::memset(data.data() + size_t(w) * h * 5 / 4, v, size_t(w) * h / 4);
  return data;
}

inline BlendFrame Frame(int id, int w, int h, const std::vector<uint8_t>& data, int fps = 25, int rotation = 0,
                        int64_t ts = 0) {
  BlendFrame f{};
  f.fps = fps;
  f.width = w;
  f.height = h;
  f.streamID = id;
  f.length = int32_t(data.size());
  f.timestamp = ts;
  f.rotation = rotation;
  f.data = data.data();
  return f;
}

inline VideoStreamInfo Tile(int id, int srcW, int srcH, int x, int y, int w, int h, int fit = 0,
                            const char* name = "", int fps = 25) {
  VideoStreamInfo t{};
  t.fps = fps;
  t.srcWidth = srcW;
  t.srcHeight = srcH;
  t.width = w;
  t.height = h;
  t.xPos = x;
  t.yPos = y;
  t.keepAspect = fit;
  t.streamID = id;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator
  // when a long name is cut.
  std::strncpy(t.label, name, sizeof t.label - 1);
  return t;
}

inline VideoStreamInfo2 Tile2(int id, int srcW, int srcH, int x, int y, int w, int h, int zOrder) {
  VideoStreamInfo t = Tile(id, srcW, srcH, x, y, w, h);
  VideoStreamInfo2 t2{};
  // Only the frame rate comes from the tile, which is its default of 25.
  t2.fps = t.fps;
  t2.srcWidth = srcW;
  t2.srcHeight = srcH;
  t2.width = w;
  t2.height = h;
  t2.xPos = x;
  t2.yPos = y;
  t2.zOrder = zOrder;
  t2.streamID = id;
  return t2;
}

template <class Entry>
BlendStreamList List(std::vector<Entry>& entries) {
  return BlendStreamList{int32_t(entries.size()), entries.data()};
}

// Keeps the count and time stamps of what the mixer emits; waits for a
// number of pictures without any timing assumption.
class CountingSink : public IMediaCallback {
 public:
  void OnMediaFrame(int32_t source, int32_t type, const uint8_t*, int32_t length, int64_t ts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Packs both numbers into one: source 1, type 1 is kept as 11.
    sources_.push_back(source * 10 + type);
    lengths_.push_back(length);
    stamps_.push_back(ts);
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts everything since construction, not just new arrivals; false after 60 seconds without
    // reaching n.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return stamps_.size() >= n; });
  }
  std::vector<int64_t> stamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_;
  }
  std::vector<int> sources() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_;
  }
  std::vector<int> lengths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lengths_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int64_t> stamps_;
  std::vector<int> sources_;
  std::vector<int> lengths_;
};

}  // namespace blendtest
