// A capture plug-in that delivers frames the test queues, on its own thread
// between Start and Stop, as a camera or microphone plug-in does.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/core/devices/tests/fakes/fake_controls.h"

// Plays the part of a capture device: tests push frames into one process-wide queue, and a worker
// thread hands them to the registered sink. The two Create exports record the parameters they get,
// while the Scripted exports fill the queue, wait for it to drain and read back counters and
// parameters. A sink must be set before Start, and Stop joins the worker. Captures share the
// queue, so with two running either one may take a given frame.
#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

struct Frame {
  int source;
  int type;
  std::vector<uint8_t> bytes;
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> pending;  // guarded by mutex
  bool delivering = false;    // guarded by mutex
  int startResult = 0;        // guarded by mutex
  FakeCounts counts{};        // guarded by mutex
  VideoCaptureCreateParam lastVideo{};
  AudioCaptureCreateParam lastAudio{};
};

State& state() {
  // Allocated once and never deleted, so the mutex and condition variable stay valid for a thread
  // that still uses them while the process exits.
  static State* s = new State();
  return *s;
}

class ScriptedCapture final : public IZRMediaCapture {
 public:
  // Destroying a joinable std::thread ends the process, so the worker is joined here if Stop was
  // not called.
  ~ScriptedCapture() { Stop(); }
  int SetMediaCallback(IZRMediaCallback* sink) override {
    if (sink == nullptr) return -10001;
    sink_ = sink;
    return 0;
  }
  int Start() override {
    State& s = state();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.startResult != 0) return s.startResult;
      // A joinable thread_ marks a run in progress. Stop's join clears that, so the same capture
      // can be started again.
      if (sink_ == nullptr || thread_.joinable()) return -1;
      ++s.counts.started;
      stop_ = false;
    }
    thread_ = std::thread([this] { Deliver(); });
    return 0;
  }
  int Stop() override {
    // Leaving early keeps counts.stopped at one per run, even when the destructor calls Stop a
    // second time.
    if (!thread_.joinable()) return 0;
    State& s = state();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // Set under the mutex, so that Deliver cannot test the old value and then sleep through the
      // notification.
      stop_ = true;
      ++s.counts.stopped;
    }
    s.changed.notify_all();
    // The join waits outside the lock, because Deliver must take the mutex again to finish a
    // delivery and see stop_.
    thread_.join();
    return 0;
  }
  int GetActualParam(int* width, int* height) override {
    *width = 0;
    *height = 0;
    return 0;
  }
  int SetTimePointCallback(TimePointCallback) override { return 0; }

 private:
  void Deliver() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
      s.changed.wait(lock, [&] { return stop_ || !s.pending.empty(); });
      // Stopping wins over pending frames. Those left stay in the shared queue until another
      // capture takes them or a reset clears them.
      if (stop_) return;
      Frame frame = std::move(s.pending.front());
      s.pending.pop_front();
      s.delivering = true;
      // The sink runs without the lock, so it may take its time or call the exports. The
      // delivering flag tells waiters that an empty queue is not yet the end.
      lock.unlock();
      sink_->OnMediaFrame(frame.source, frame.type, frame.bytes.data(), static_cast<int>(frame.bytes.size()));
      lock.lock();
      s.delivering = false;
      ++s.counts.frames;
      s.changed.notify_all();
    }
  }

  IZRMediaCallback* sink_ = nullptr;
  bool stop_ = false;  // guarded by state().mutex
  std::thread thread_;
};

IZRMediaCapture* Made() {
  std::lock_guard<std::mutex> lock(state().mutex);
  ++state().counts.created;
  return new ScriptedCapture();
}

void Destroyed(IZRMediaCapture* capture) {
  // The delete comes before the lock, since it runs Stop, which takes the same non-recursive
  // mutex.
  delete static_cast<ScriptedCapture*>(capture);
  std::lock_guard<std::mutex> lock(state().mutex);
  ++state().counts.destroyed;
}

}  // namespace

PLUGIN_API IZRMediaCapture* CreateVideoCapture(const VideoCaptureCreateParam* param) {
  if (param == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().lastVideo = *param;
  }
  // An empty name gives null and leaves the created count alone, though the parameters above are
  // recorded already.
  return param->deviceName[0] == '\0' ? nullptr : Made();
}

PLUGIN_API void DestroyVideoCapture(IZRMediaCapture* capture) { Destroyed(capture); }

PLUGIN_API IZRMediaCapture* CreateAudioCapture(const AudioCaptureCreateParam* param) {
  if (param == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().lastAudio = *param;
  }
  return param->deviceName[0] == '\0' ? nullptr : Made();
}

PLUGIN_API void DestroyAudioCapture(IZRMediaCapture* capture) { Destroyed(capture); }

PLUGIN_API void ScriptedCaptureReset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.pending.clear();
  s.startResult = 0;
  s.counts = FakeCounts{};
  s.lastVideo = VideoCaptureCreateParam{};
  s.lastAudio = AudioCaptureCreateParam{};
}

PLUGIN_API void ScriptedCaptureQueue(int source, int type, const uint8_t* data, int length) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pending.push_back(Frame{source, type, std::vector<uint8_t>(data, data + length)});
  }
  s.changed.notify_all();
}

PLUGIN_API int ScriptedCaptureWaitDelivered(int timeoutMs) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Gives 1 at once when nothing is queued or in flight. With frames queued and no capture
  // running, it times out and gives 0.
  return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return s.pending.empty() && !s.delivering; })
             ? 1
             : 0;
}

PLUGIN_API void ScriptedCaptureSetStartResult(int result) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().startResult = result;
}

PLUGIN_API void ScriptedCaptureCounts(FakeCounts* counts) {
  std::lock_guard<std::mutex> lock(state().mutex);
  *counts = state().counts;
}

PLUGIN_API void ScriptedCaptureLastVideo(VideoCaptureCreateParam* param) {
  std::lock_guard<std::mutex> lock(state().mutex);
  *param = state().lastVideo;
}

PLUGIN_API void ScriptedCaptureLastAudio(AudioCaptureCreateParam* param) {
  std::lock_guard<std::mutex> lock(state().mutex);
  *param = state().lastAudio;
}
