// A video render plug-in that keeps the last picture handed to it (form 3)
// and counts what it was asked to do.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "avcore/core/devices/tests/fakes/fake_controls.h"

// C linkage keeps the names unmangled and default visibility keeps them exported, both needed for
// lookup by name.
#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

// One record for the whole module, shared by every render it creates, so it survives their
// destruction.
struct State {
  std::mutex mutex;
  int startResult = 0;
  bool refuseCreate = false;
  FakeCounts counts{};
  VideoRenderCreateParam lastParam{};
  std::vector<uint8_t> lastFrame;
  int lastWidth = 0;
  int lastHeight = 0;
};

// Deliberately never deleted, so calls that arrive while the process is shutting down still find a
// live mutex.
State& state() {
  static State* s = new State();
  return *s;
}

// Only the input form with width and height records anything. The other three answer -1 and leave
// no trace, so a caller using the wrong form shows up as missing frames.
class RecordingRender final : public IZRMediaRender {
 public:
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return -1; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return -1; }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return -1; }
  int InputMediaFrame(const uint8_t* data, int length, int width, int height) override {
    // Refused input is not counted and does not replace the last picture.
    if (data == nullptr || length <= 0) return -10001;
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    ++s.counts.frames;
    // A late picture is still counted as a frame and kept; the extra count only reveals the wrong
    // order.
    if (!started_) ++s.counts.late;
    s.lastFrame.assign(data, data + length);
    s.lastWidth = width;
    s.lastHeight = height;
    return 0;
  }
  int Start() override {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A scripted failure leaves the render not started and uncounted, so pictures sent after it
    // count as late.
    if (state().startResult != 0) return state().startResult;
    started_ = true;
    ++state().counts.started;
    return 0;
  }
  int Stop() override {
    std::lock_guard<std::mutex> lock(state().mutex);
    started_ = false;
    // Counts calls, including a stop without a start before it.
    ++state().counts.stopped;
    return 0;
  }
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetTimePointCallback(TimePointCallback, int) override { return 0; }

 private:
  bool started_ = false;  // guarded by state().mutex
};

}  // namespace

PLUGIN_API IZRMediaRender* CreateVideoRender(const VideoRenderCreateParam* param) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // A refused creation changes neither the count nor the last parameters.
  if (param == nullptr || state().refuseCreate) return nullptr;
  state().lastParam = *param;
  ++state().counts.created;
  return new RecordingRender();
}

PLUGIN_API void DestroyVideoRender(IZRMediaRender* render) {
  // Deletes through the concrete type, which is valid because every render comes from the function
  // above. The count rises even for null.
  delete static_cast<RecordingRender*>(render);
  std::lock_guard<std::mutex> lock(state().mutex);
  ++state().counts.destroyed;
}

// Clears the shared record only; a render still alive keeps its own started flag.
PLUGIN_API void RecordingRenderReset() {
  std::lock_guard<std::mutex> lock(state().mutex);
  State& s = state();
  s.startResult = 0;
  s.refuseCreate = false;
  s.counts = FakeCounts{};
  s.lastParam = VideoRenderCreateParam{};
  s.lastFrame.clear();
  s.lastWidth = s.lastHeight = 0;
}

PLUGIN_API void RecordingRenderSetStartResult(int result) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().startResult = result;
}

PLUGIN_API void RecordingRenderRefuseCreate(int refuse) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().refuseCreate = refuse != 0;
}

PLUGIN_API void RecordingRenderCounts(FakeCounts* counts) {
  std::lock_guard<std::mutex> lock(state().mutex);
  *counts = state().counts;
}

PLUGIN_API void RecordingRenderLastParam(VideoRenderCreateParam* param) {
  std::lock_guard<std::mutex> lock(state().mutex);
  *param = state().lastParam;
}

PLUGIN_API int RecordingRenderLastFrame(uint8_t* out, int capacity, int* width, int* height) {
  std::lock_guard<std::mutex> lock(state().mutex);
  State& s = state();
  int length = static_cast<int>(s.lastFrame.size());
  // Copies at most the capacity, yet the full length is returned, so a call with a null buffer
  // serves to ask for the size. With no picture the length is 0 and nothing is copied.
  if (out != nullptr && length > 0) std::memcpy(out, s.lastFrame.data(), std::min(length, capacity));
  *width = s.lastWidth;
  *height = s.lastHeight;
  return length;
}
