// FrameBlend's mixer object behind IFrameBlend (include/frame_blend.h).
//
// The road of a frame: PushFrame copies it into a block of the reusing
// block pool and appends it to its tile's queue (at most fps / 2 + 1
// blocks, the oldest dropped first). Once per output picture the mixing
// thread gathers, for the i-th tile, the oldest queued block into draw slot
// i (a tile with an empty queue keeps what its slot showed), hides the
// slots that a picture tile overlaps, draws the visible slots in order
// (rotation, crop, scale, border, label) and hands the canvas to the sink.
//
// Locks: list_lock_ guards the tile list, the tiles, their queues and the
// block pool; slot_lock_ guards the 20 slots and the canvas's drawing. An
// update takes list_lock_, then slot_lock_; the mixing thread holds one at
// a time; nothing takes them the other way. param_lock_ guards the
// parameters and the sink and is taken alone. The sink is called with no
// lock held; the canvas is written only on the mixing thread while it runs
// (an update asks for the background to be painted again instead of
// painting it), so the sink may read it without a lock.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recording/blend/tile_decor.h"
#include "recording/blend/tile_geometry.h"
#include "recording/include/frame_blend.h"

namespace frameblend {

constexpr int kMaxTiles = 20;

// One copied frame: the I420 data followed by the 8-byte timestamp.
struct FrameBlock {
  std::vector<uint8_t> bytes;  // capacity reused
  int width = 0, height = 0;
  size_t length = 0;  // bytes of picture
  int64_t timestamp() const;
};
using BlockPtr = std::unique_ptr<FrameBlock>;

class FrameBlend final : public IFrameBlend {
 public:
  // `now_ms` is the monotonic clock of the output time stamps and the
  // pacing (tests may pass their own).
  explicit FrameBlend(std::function<int64_t()> now_ms = nullptr);
  ~FrameBlend() override;

  int32_t FrameBlendInit(const BlendParam* param) override;
  int32_t Reserved() override { return 0; }
  int32_t Start() override;
  int32_t Stop() override;
  int32_t PushFrame(const BlendFrame* frame) override;
  int32_t SetMixParam(const BlendParam* param) override;
  int32_t GetMixParam(BlendParam* param) override;
  int32_t UpdateVideoStreamInfo(const BlendStreamList* list) override;
  int32_t UpdateVideoStreamInfo2(const BlendStreamList* list) override;
  int32_t UpdatePictureStreamInfo(const BlendStreamList* list) override;
  int32_t UpdatePictureStreamInfo2(const BlendStreamList* list) override;
  int32_t SetMediaCallback(IMediaCallback* sink) override;
  int32_t SetRecordTimeSink(IRecordTimeSink* sink) override;

  // Test and benchmark views.
  struct TileView {
    bool isPicture;
    int streamId, zOrder;
    Placement placement;
    size_t queued;
    int pictureWidth, pictureHeight;  // 0 without a picture
    int labelWidth, labelHeight;      // 0 without a label
  };
  std::vector<TileView> Tiles();
  // Runs one gather-hide-draw step on the calling thread (the mixer must
  // not be running) into `canvas` (width x height x 3/2 of the parameters)
  // and tells which slots were drawn.
  std::vector<int> ComposeOnce(uint8_t* canvas);

 private:
  struct Tile;
  struct Slot;
  enum class Kind { kVideo, kPicture };
  enum class Form { kFirst, kSecond };

  // Update with entries of any of the four records; `tileOf` gives an
  // entry's layout, `pathOf` its picture path (null for video).
  int32_t Update(const BlendStreamList* list, Kind kind, Form form, const char* name);
  std::unique_ptr<Tile> MakeTile(const BlendStreamInfo2& info, Kind kind, const char* path, const char* name);
  void Gather();
  void Hide(int tiles);
  std::vector<int> Draw(const CanvasView& canvas, const BlendParam& param);
  void DrawSlot(const Slot& slot, const CanvasView& canvas);
  void Run(int64_t t0);
  void Release(BlockPtr block);  // under list_lock_
  BlockPtr TakeBlock(size_t bytes);  // under list_lock_

  std::function<int64_t()> now_ms_;

  std::mutex param_lock_;
  BlendParam param_{};              // guarded by param_lock_
  IMediaCallback* sink_ = nullptr;  // guarded by param_lock_
  IRecordTimeSink* recordTimeSink_ = nullptr;  // guarded by param_lock_

  std::mutex list_lock_;
  std::vector<std::unique_ptr<Tile>> tiles_;  // guarded by list_lock_
  std::vector<BlockPtr> pool_;               // guarded by list_lock_
  int gatheredTiles_ = 0;                    // mixing thread only

  std::mutex slot_lock_;
  std::array<std::unique_ptr<Slot>, kMaxTiles> slots_;  // guarded by slot_lock_
  bool repaint_ = false;                               // guarded by slot_lock_

  // Running state; changed by Start/Stop only.
  std::mutex run_lock_;
  std::condition_variable run_cv_;
  bool running_ = false;  // guarded by run_lock_
  std::thread thread_;
  int canvasW_ = 0, canvasH_ = 0;
  std::vector<uint8_t> canvas_;   // written by the mixing thread while it runs
  std::vector<uint8_t> scratch_;  // mixing thread only
  uint64_t emitted_ = 0;          // mixing thread only
};

}  // namespace frameblend
