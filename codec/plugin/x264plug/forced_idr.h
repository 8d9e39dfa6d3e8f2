// The forced-IDR rule of the hardware encoders in infinite-GOP mode: a
// request (flag 1) is served at the first picture after at least 2 x fps
// pictures since the last forced IDR; any other flag changes nothing.
// request() from any thread; force_next() and reset() from the encoding
// thread only.
#pragma once

#include <atomic>
#include <cstdint>

namespace x264plug {

class ForcedIdr {
 public:
  void request(int32_t flag) { requested_.store(flag); }
  // Whether the next picture is forced to IDR; counts the picture. A forced
  // picture clears the request and starts the count again.
  bool force_next(int32_t fps) {
    if (requested_.load() == 1 && since_idr_ >= 2 * int64_t(fps)) {
      requested_.store(0);
      since_idr_ = 0;
      return true;
    }
    ++since_idr_;
    return false;
  }
  void reset() {
    requested_.store(0);
    since_idr_ = 0;
  }

 private:
  std::atomic<int32_t> requested_{0};
  int64_t since_idr_ = 0;
};

}  // namespace x264plug
