// The seam between the frame assembler and the player: the push thread
// owns a `FrameDelivery` as the assembler's owner, and every frame or unit
// the assembler delivers becomes a `DpFrameInfo` for the player's data
// callback. Media type codes map 0 → video, 1 → audio, 2 → shared
// document; any other code is dropped with a warning.
//
// Camera video frames up to a record time given per stream are decode-only:
// the key frame and the pictures that lead the decoder from it to a seek
// point (the lead-in). They go out as kDpFrameDecodeOnly to a player that
// asked for the mark. A player that did not ask gets what a seek gave it
// before there was a lead-in: the key frame with data type 0, then the
// frames from the position; the lead-in's pictures (those whose record
// time lies in the range of the lead-in's records) are not handed over.
// The marks end with the stream's first later frame.
//
// Runs on the thread that drives the assembler (a seek clears the marks
// while that thread is parked). The callback may be replaced from another
// thread (it is read atomically per frame).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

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
  void set_decode_only_marks(bool on) { decode_only_marks_.store(on); }
  // Counts every delivered frame in the statistics' frame rate; `stats`
  // (may be null) must outlive the delivery. Set before frames flow.
  void set_stats(ResourceManager* stats) { stats_ = stats; }
  // Frames passed to the callback and frames dropped for their type.
  uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Frames of stream (user, resource) with a record time up to
  // `record_time` are decode-only.
  void decode_only_through(uint32_t user, uint32_t resource, uint64_t record_time);
  // A record of the lead-in of stream (user, resource) at `record_time`
  // (given as well to decode_only_through).
  void lead_in_at(uint32_t user, uint32_t resource, uint64_t record_time);
  void forget_decode_only();
  int IMEET_MRConverTool_cb(const MRFrameInfo* frame) override;

 private:
  std::atomic<DpDataCallback> callback_;
  std::atomic<bool> decode_only_marks_{false};
  ResourceManager* stats_ = nullptr;
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> dropped_{0};
  std::mutex decode_only_lock_;
  struct DecodeOnly {
    uint64_t through = 0;  // record time of the last decode-only record
    uint64_t lead_in_from = UINT64_MAX;
    uint64_t lead_in_through = 0;
  };
  std::map<std::pair<uint32_t, uint32_t>, DecodeOnly> decode_only_;  // guarded by decode_only_lock_
  enum class Mark { kShown, kDecodeOnly, kLeadIn };
  // What `info`, a frame of (user, resource), is.
  Mark decode_only(const DpFrameInfo& info);
};

}  // namespace recfeed
