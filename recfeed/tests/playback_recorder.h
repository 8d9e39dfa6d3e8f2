// What the player would see of a playback: every command and frame the
// feed's callbacks deliver, with the (fast) clock's tick of its arrival.
// The callbacks carry no context, so there is one recorder per program.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "recfeed/layout_timeline.h"
#include "recfeed/ms_ticks.h"
#include "recfeed/rec_feed_api.h"

namespace recfeed_test {

// A valid "rec_feed_2.cfg": audio on or off, a cache of `cache_mb`.
inline std::string feed_config_text(bool audio = true, int cache_mb = 64) {
  return std::string(R"(<root version="V2.1"><debug enable_audio=")") + (audio ? "true" : "false") +
         R"("/><preread read_unit="128" concurrent_readtask_num="5"/>)" +
         R"(<cache enable_recycle="true" max_size=")" + std::to_string(cache_mb) +
         R"(" max_percent="50" min_cache_time="10" low_water="80" high_water="90")" +
         R"( left_percent="0.5"/></root>)";
}

// The system tick sped up `factor` times: the feed paces a recording that
// much faster, and the assembler's time-outs shrink with it. Once held, it
// stands still but for the feed's waits on it (wait(), the feed's clock
// sleep): a push thread that a loaded machine holds up then finds no more
// time passed than it waited for itself.
class FastTicks final : public recfeed::MsTicks {
 public:
  explicit FastTicks(uint32_t factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
  uint32_t now() const override {
    if (held_.load()) return held_at_.load();
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    return static_cast<uint32_t>(static_cast<uint64_t>(real.count()) * factor_ + 1) + skipped_.load();
  }
  // The clock moves on by `ms` at once, as it does for a thread that
  // stalled that long.
  void skip(uint32_t ms) {
    skipped_.fetch_add(ms);
    held_at_.fetch_add(ms);
  }
  // Stops the clock where it stands; from now on only wait() moves it.
  void hold() {
    held_at_.store(now());
    held_.store(true);
  }
  // The feed's wait for the clock to move: sleeps `ms` as the feed itself
  // would, and moves a held clock on by `ms`.
  void wait(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (held_.load()) held_at_.fetch_add(ms);
  }

 private:
  const uint32_t factor_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<uint32_t> skipped_{0};
  std::atomic<bool> held_{false};
  std::atomic<uint32_t> held_at_{0};
};

inline constexpr int32_t kCameraMedia = 1;
inline constexpr int32_t kSoundMedia = 2;

// `seq` orders commands and frames together, in arrival order.
struct SeenCommand {
  uint64_t seq = 0;
  int code = 0;
  uint32_t tick = 0;
  DpStreamState state{};
  DpTimeRange range{};
  size_t windows = 0;
  std::vector<uint32_t> cameras;  // a layout: the users with a camera window
  std::string text;
};

struct SeenFrame {
  uint64_t seq = 0;
  DpFrameInfo info{};
  int length = 0;
  uint32_t tick = 0;
  int64_t note = 0;  // what the frame note gave as the frame arrived
  // Byte 8 of the frame as an H.264 unit type (after the frame's 8-byte
  // lead); -1 for a shorter frame.
  int unit_type = -1;
  // A sound frame's own stamp (its sender's clock), 0 when it has none.
  uint64_t stamp = 0;
};

// What a playback told out of order, in words (empty when nothing): a
// camera frame whose user has no camera window in the last layout told
// (it would show nowhere), or a sound or camera frame of a stream that was
// stopped and not started again.
inline std::string stream_order_faults(const std::vector<SeenCommand>& commands,
                                       const std::vector<SeenFrame>& frames) {
  std::string faults;
  const std::vector<uint32_t>* cameras = nullptr;
  std::map<std::pair<uint32_t, int32_t>, bool> stopped;  // (user, media) -> stopped
  std::map<std::pair<uint32_t, int32_t>, size_t> after_stop, windowless;
  size_t c = 0;
  for (const SeenFrame& f : frames) {
    for (; c < commands.size() && commands[c].seq < f.seq; ++c) {
      const SeenCommand& seen = commands[c];
      if (seen.code == kDpLayoutChanged) cameras = &seen.cameras;
      if (seen.code == kDpStreamStarted || seen.code == kDpStreamStopped) {
        stopped[{seen.state.user_id, seen.state.media_type}] = seen.code == kDpStreamStopped;
      }
    }
    if (f.info.media_type != kCameraMedia && f.info.media_type != kSoundMedia) continue;
    const std::pair<uint32_t, int32_t> key{static_cast<uint32_t>(f.info.user_id), f.info.media_type};
    if (stopped.count(key) != 0 && stopped[key]) ++after_stop[key];
    if (f.info.media_type == kCameraMedia && cameras != nullptr &&
        std::find(cameras->begin(), cameras->end(), key.first) == cameras->end()) {
      ++windowless[key];
    }
  }
  for (const auto& [key, n] : after_stop) {
    faults += std::to_string(n) + " frames of user " + std::to_string(key.first) + " media " +
              std::to_string(key.second) + " after its stop; ";
  }
  for (const auto& [key, n] : windowless) {
    faults += std::to_string(n) + " camera frames of user " + std::to_string(key.first) +
              " without a camera window in the layout; ";
  }
  return faults;
}

// Blocks a feed thread inside a callback (the push thread in the data
// callback, any in a command gate) until released.
class PushLatch {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    entered_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    cv_.notify_all();
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void pass() {
    std::unique_lock lock(mutex_);
    if (!closed_) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool entered_ = false;
};

class PlaybackRecorder {
 public:
  static PlaybackRecorder& get() {
    static PlaybackRecorder recorder;
    return recorder;
  }

  void reset(const recfeed::MsTicks* ticks) {
    std::lock_guard lock(mutex_);
    commands_.clear();
    frames_.clear();
    ticks_ = ticks;
    after_stop_.store(0);
    stopped_.store(false);
    frame_gate_ = nullptr;
    frame_note_ = nullptr;
    command_gate_ = nullptr;
  }
  // Every callback from now on counts as one after the stop.
  void mark_stopped() { stopped_.store(true); }
  int after_stop() const { return after_stop_.load(); }
  // Called (outside the recorder's lock) before a frame is recorded; the
  // test may block the push thread there.
  void set_frame_gate(std::function<void()> gate) {
    std::lock_guard lock(mutex_);
    frame_gate_ = std::move(gate);
  }
  // Called in each data callback (after the gate); its value is kept with
  // the frame.
  void set_frame_note(std::function<int64_t()> note) {
    std::lock_guard lock(mutex_);
    frame_note_ = std::move(note);
  }
  // The same for commands, called with the code after it was recorded.
  void set_command_gate(std::function<void(int code)> gate) {
    std::lock_guard lock(mutex_);
    command_gate_ = std::move(gate);
  }

  static void on_command(int code, void* payload) { get().command(code, payload); }
  static void on_data(const DpFrameInfo* info, const void* data, int length) {
    get().data(info, data, length);
  }

  // Waits (a hang guard, not a timing check) until `done` holds over the
  // commands seen.
  bool wait_for(const std::function<bool(const std::vector<SeenCommand>&)>& done,
                int seconds = 120) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(commands_); });
  }
  bool wait_code(int code, size_t count = 1, int seconds = 120) {
    return wait_for([&](const std::vector<SeenCommand>& seen) {
      size_t n = 0;
      for (const auto& c : seen) n += c.code == code ? 1 : 0;
      return n >= count;
    }, seconds);
  }
  bool wait_frames(size_t count, int seconds = 120) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return frames_.size() >= count; });
  }
  // The same over the frames seen.
  bool wait_for_frames(const std::function<bool(const std::vector<SeenFrame>&)>& done, int seconds = 120) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(frames_); });
  }
  std::vector<SeenCommand> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<SeenFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t frame_count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  uint32_t tick() const { return ticks_ != nullptr ? ticks_->now() : 0; }

  void command(int code, void* payload) {
    if (stopped_.load()) after_stop_.fetch_add(1);
    SeenCommand c;
    c.code = code;
    c.tick = tick();
    switch (code) {
      case kDpStreamStarted:
      case kDpStreamStopped:
      case kDpAllStreamsEnded: c.state = *static_cast<DpStreamState*>(payload); break;
      case kDpPlayTime:
      case kDpTotalTime:
      case kDpBufferProgress: c.range = *static_cast<DpTimeRange*>(payload); break;
      case kDpLayoutChanged: {
        const auto& layout = *static_cast<recfeed::DpLayout*>(payload);
        c.windows = layout.windows.size();
        for (const auto& [key, window] : layout.windows) {
          for (const recfeed::StreamSlot* slot : {&window.main_stream, &window.companion}) {
            if (slot->present != 0 && static_cast<int32_t>(slot->media_type) == kCameraMedia) c.cameras.push_back(slot->user_id);
          }
        }
        break;
      }
      case kDpStartFailed: c.text = *static_cast<std::string*>(payload); break;
      default: break;
    }
    std::function<void(int)> gate;
    {
      std::lock_guard lock(mutex_);
      c.seq = ++seq_;
      commands_.push_back(c);
      cv_.notify_all();
      gate = command_gate_;
    }
    if (gate) gate(code);
  }

  void data(const DpFrameInfo* info, const void* bytes, int length) {
    if (stopped_.load()) after_stop_.fetch_add(1);
    std::function<void()> gate;
    {
      std::lock_guard lock(mutex_);
      gate = frame_gate_;
    }
    if (gate) gate();
    std::function<int64_t()> note;
    {
      std::lock_guard lock(mutex_);
      note = frame_note_;
    }
    const int64_t noted = note ? note() : 0;
    std::lock_guard lock(mutex_);
    const int unit = length > 8 ? (static_cast<const uint8_t*>(bytes)[8] & 0x1f) : -1;
    uint64_t stamp = 0;
    if (info->media_type == kSoundMedia && bytes != nullptr &&
        !avcore::audio::ReadAudioPacketStamp(static_cast<const uint8_t*>(bytes), length, &stamp)) {
      stamp = 0;
    }
    frames_.push_back(SeenFrame{++seq_, *info, length, tick(), noted, unit, stamp});
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenCommand> commands_;  // guarded by mutex_
  std::vector<SeenFrame> frames_;      // guarded by mutex_
  uint64_t seq_ = 0;                   // guarded by mutex_
  const recfeed::MsTicks* ticks_ = nullptr;
  std::function<void()> frame_gate_;  // guarded by mutex_
  std::function<int64_t()> frame_note_;  // guarded by mutex_
  std::function<void(int)> command_gate_;  // guarded by mutex_
  std::atomic<int> after_stop_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace recfeed_test
