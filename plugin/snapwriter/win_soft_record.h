// ZRWinSoftRecord: the record object behind IZRRecord.
//
// Road of a frame: the render thread pushes a picture and/or a layer into
// the current write buffer (copying the pixels) and commits it; the record
// thread takes committed buffers in turn, lays the layer scaled over the
// picture (or takes the layer alone when no picture was pushed), converts
// the result to I420 and hands it to the sink, at most once a period (1000
// / frame rate ms, counted from the start of the last hand-over). A repeat
// request hands the last composed picture over again from the output store.
//
// Threads: PushMediaFrame and CommitFrame on the one producer thread (the
// render thread); the control calls on the render's control threads; the
// composition and the sink call on the record thread. A write buffer is the
// producer's while its `ready` flag is clear and the record thread's while
// it is set (release/acquire); nothing else is shared between the two but
// the repeat request and the has-output flag (atomics) and the sink, which
// is read and called under `sink_mutex_`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/drawing/argb_surface.h"
#include "plugin/snapwriter/snap_writer.h"

namespace snapwriter {

// The largest picture or layer a record takes (a source of a render).
constexpr int kMaxRecordWidth = 6400;
constexpr int kMaxRecordHeight = 4800;

class ZRWinSoftRecord final : public IZRRecord {
 public:
  ZRWinSoftRecord();
  ~ZRWinSoftRecord() override;

  int InitRecord(int index, int kind) override;
  int ReleaseRecord(int index, int kind) override;
  int Start() override;
  int Stop() override;
  int SetFrameRate(int fps) override;
  int Reserved(int, int) override { return 0; }
  int PushMediaFrame(const RecordFrame* frame, int kind) override;
  void CommitFrame() override;
  int SetRecordCallBack(IZRMediaCallback* sink) override;
  int RepeatLastFrame() override;

 private:
  struct WriteBuffer {
    // Sizes, stretch and rectangles last pushed (pointers unused).
    RecordFrame frame{};
    std::atomic<bool> ready{false};
    // Kind 0: the I420 picture and its ARGB image (opaque), both of the
    // picture size in `frame` when present.
    std::vector<uint8_t> picture;
    draw::ArgbSurface image;
    // Kind 1: the layer as pushed (straight ARGB), `layer_width` x
    // `layer_height` when not empty. Laid over a picture, it is
    // premultiplied where it lies (`premultiplied` set) instead of in a
    // copy: at the largest size a copy is 123 MB more for every record.
    std::vector<uint8_t> layer;
    int layer_width = 0;
    int layer_height = 0;
    bool premultiplied = false;
  };

  enum class Work { kStop, kFrame, kRepeat };

  // Converts the layer of `b` in place to premultiplied (`to`) or straight
  // alpha, unless it is so already. Only a layer composed again without a
  // new push is converted back: each push copies fresh straight pixels.
  static void set_premultiplied(WriteBuffer& b, bool to);

  void run(int period_ms);
  // Composes buffer `b` into `output_`; the length, or 0 when the buffer
  // cannot be composed (missing stores), or -1 for a zero stretch.
  long compose(WriteBuffer& b);
  // Hands `output_` to the sink once `period_us` has passed since the last
  // hand-over began; false when stopped meanwhile.
  bool deliver(long length, uint64_t period_us);
  // Sleeps until buffer `b` is committed, a repeat is asked for or the
  // record stops.
  Work wait_work(WriteBuffer& b);
  // Sleeps until `deadline_us`; false when stopped meanwhile.
  bool pause_until(uint64_t deadline_us);

  WriteBuffer buffers_[2];
  uint8_t write_index_ = 0;  // producer thread only
  int16_t read_index_ = 0;   // record thread only

  std::atomic<int> fps_{1};
  std::atomic<bool> running_{false};
  std::atomic<bool> repeat_{false};      // set by the producer, taken by the thread
  std::atomic<bool> has_output_{false};  // output_ holds a picture composed since Start
  std::thread thread_;
  std::mutex control_mutex_;  // Start and Stop

  std::mutex wake_mutex_;  // wakes the record thread; guards nothing else
  std::condition_variable wake_;

  std::mutex sink_mutex_;
  IZRMediaCallback* sink_ = nullptr;  // guarded by sink_mutex_

  // Record thread only: the composed picture, its length, and when the
  // last hand-over began (monotonic µs, 0 before the first).
  std::vector<uint8_t> output_;
  long output_length_ = 0;
  uint64_t handed_us_ = 0;

  // Producer thread only.
  uint16_t committed_ = 0;
  uint64_t committed_report_ms_ = 0;
  // Record thread only.
  uint16_t delivered_ = 0;
  uint64_t delivered_report_ms_ = 0;
};

}  // namespace snapwriter
