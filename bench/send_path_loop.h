// The send-path benchmarks' side of the stream: picture packets counted
// per resolution from the typed callbacks, and the loop that hands one
// captured picture at a time to the stream (again when the encoders' rate
// gate turned it away) until every counted resolution gave a picture
// packet for it. Header-only; one program includes it once.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace bench {

class PicturePackets {
 public:
  // The packets of `resolutions` (1: HD or the only one; 2: HD and SD)
  // are waited for.
  explicit PicturePackets(int resolutions) : resolutions_(resolutions) {}

  // A typed callback's packet of `resolution` (0 HD, 1 SD) and frame kind;
  // pictures are kinds 2 and 3.
  void Count(int resolution, int kind) {
    if (kind != 2 && kind != 3) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++pictures_[resolution & 1];
    }
    changed_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_[0] = pictures_[1] = 0;
  }
  // Pictures every counted resolution gave, after waiting up to 20 ms for
  // `n` of them.
  size_t WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return Done() >= n; });
    return Done();
  }

 private:
  size_t Done() const { return resolutions_ == 1 ? pictures_[0] : std::min(pictures_[0], pictures_[1]); }

  const int resolutions_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t pictures_[2] = {0, 0};  // guarded by mutex_
};

// Four warm-up pictures (then `warmedUp`, when given), then one picture per
// iteration; `deliver(n)` hands picture n to the stream's capture. The
// pictures handed in the iterations (the "fps" counter's count).
inline size_t DrivePictures(benchmark::State& state, PicturePackets& packets,
                            const std::function<void(size_t)>& deliver,
                            const std::function<void()>& warmedUp = nullptr) {
  packets.Reset();
  size_t sent = 0;
  auto one = [&](size_t n) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      deliver(n);
      if (packets.WaitFor(sent + 1) >= sent + 1) break;
    }
    sent = packets.WaitFor(0);
  };
  for (int i = 0; i < 4; ++i) one(i);
  if (warmedUp) warmedUp();
  size_t pushed = 0;
  for (auto _ : state) one(pushed++);
  return pushed;
}

}  // namespace bench
