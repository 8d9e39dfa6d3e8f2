// The seam between the frame assembler and the player: the push thread
// owns a `FrameDelivery` as the assembler's owner, and every frame or unit
// the assembler delivers becomes a `DpFrameInfo` for the player's data
// callback. Media type codes map 0 → video, 1 → audio, 2 → shared
// document; any other code is dropped with a warning.
//
// Runs on the thread that drives the assembler. The callback may be
// replaced from another thread (it is read atomically per frame).
#pragma once

#include <atomic>

#include "recfeed/frame_assembler.h"
#include "recfeed/rec_feed_api.h"

namespace recfeed {

class ResourceManager;

// False (and `out` untouched) for a media type code the player has no kind
// for.
bool to_dp_frame_info(const MRFrameInfo& frame, DpFrameInfo& out);

class FrameDelivery final : public IMEET_MRConverTool {
 public:
  explicit FrameDelivery(DpDataCallback callback = nullptr) : callback_(callback) {}
  void set_callback(DpDataCallback callback) { callback_.store(callback); }
  // Counts every delivered frame in the statistics' frame rate; `stats`
  // (may be null) must outlive the delivery. Set before frames flow.
  void set_stats(ResourceManager* stats) { stats_ = stats; }
  // Frames passed to the callback and frames dropped for their type.
  uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  int IMEET_MRConverTool_cb(const MRFrameInfo* frame) override;

 private:
  std::atomic<DpDataCallback> callback_;
  ResourceManager* stats_ = nullptr;
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace recfeed
