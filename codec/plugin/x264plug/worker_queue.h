// WorkerQueue: the queue of frame copies and the one worker thread behind a
// software codec (SoftDecode, SoftEncode). Pushing threads copy a frame into
// an entry taken from the free queue (or a new one) and push it; the worker
// takes entries in order, hands each to the codec's `Process` and returns it
// to the free queue, so the steady state allocates nothing. An entry that
// goes idle gives back a buffer far above its frame
// (VideoFrame::release_excess). The worker logs
// the queue sizes at most every two seconds.
//
// Threading: start and stop come from the codec's lifecycle thread (never
// from the worker); take_spare and push from any thread. The push hook and
// the codec's `Process` run with the codec's own state: the hook on the
// pushing thread under the queue's lock, `Process` on the worker without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"
#include "video_frame.h"

namespace x264plug {

class WorkerQueue {
 public:
  using Frames = std::deque<std::unique_ptr<VideoFrame>>;
  using Process = std::function<void(VideoFrame&)>;
  // Runs under the queue's lock right after an entry joined `work` (its
  // back): it may move entries from `work` to `spare` (at its back) to
  // bound the queue.
  using PushHook = std::function<void(Frames& work, Frames& spare)>;

  // The texts of the worker's log lines; each must outlive the queue.
  struct Names {
    const char* source;             // file name the lines start with
    const char* thread;             // the worker thread's name
    const char* priority_function;  // logged when the priority stays normal
    const char* queue_function;     // logged with the queue sizes
    const char* queue_noun;         // "decode" or "encode"
    const char* stop_function;      // logged around the join; nullptr: silent
  };

  struct Options {
    std::function<void()> taken;         // the worker took an entry (tests)
    std::function<void()> done;          // the worker finished an entry (tests)
    std::chrono::milliseconds pace{0};   // least time between entries; 0: none
    size_t spare_limit = 0;              // most idle entries kept; 0: no limit
  };

  WorkerQueue(const codec::CodecLogger& log, Names names);
  ~WorkerQueue();  // stops the worker
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  // Opens the queue and starts the worker. false: no thread could be made;
  // the queue stays closed. Must not be running.
  bool start(Process process, Options options);
  bool start(Process process) { return start(std::move(process), Options{}); }
  // Closes the queue, wakes and joins the worker (the entry in hand is
  // finished first) and frees every entry. Harmless when not running.
  void stop();

  // Whether a pushed `frame` may go on: the queue is open and the frame
  // has data (a zero length allowed). Each refusal is logged as coming
  // from `function`.
  bool admits(const VCodecBuffer* frame, const char* function) const;
  // An entry from the free queue, or nullptr when it is empty.
  std::unique_ptr<VideoFrame> take_spare();
  // Appends `entry`, runs `hook` and wakes the worker. false: the queue is
  // closed and `entry` is dropped.
  bool push(std::unique_ptr<VideoFrame> entry, const PushHook& hook = {});

 private:
  void worker_loop();
  void log_sizes(size_t queued, size_t spare);
  void trim_spare();  // under mutex_

  const codec::CodecLogger& log_;
  const Names names_;
  Process process_;
  Options options_;
  uint64_t last_queue_log_ms_ = 0;  // the worker's
  bool queue_logged_ = false;       // the worker's

  std::thread worker_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;  // guarded by mutex_
  Frames work_;           // guarded by mutex_
  Frames spare_;          // guarded by mutex_
};

}  // namespace x264plug
