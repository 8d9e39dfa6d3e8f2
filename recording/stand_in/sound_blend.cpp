#include "recording/stand_in/sound_blend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "avcore/audio/audio_mix.h"
#include "avcore/tracelog/trace_log.h"

namespace recording {
namespace {

constexpr int kBlockMs = 20;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class SoundBlend final : public ISoundBlend {
 public:
  SoundBlend(int32_t rate, int32_t channels) : rate_(rate), channels_(channels) {}
  ~SoundBlend() override {
    bool running;
    {
      std::lock_guard<std::mutex> lock(run_lock_);
      running = running_;
    }
    if (running) Stop();
  }

  int32_t Start() override {
    std::lock_guard<std::mutex> lock(run_lock_);
    if (running_) return -1;
    running_ = true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      running_ = false;
      LogError("[SoundBlend]: mixing thread cannot start");
      return -1;
    }
    return 0;
  }

  int32_t Stop() override {
    {
      std::lock_guard<std::mutex> lock(run_lock_);
      if (!running_) return -1;
      running_ = false;
    }
    run_cv_.notify_all();
    thread_.join();
    return 0;
  }

  int32_t PushFrame(const SoundBlendFrame* f) override {
    const int frameBytes = 2 * channels_;
    if (f == nullptr || f->data == nullptr || f->length <= 0 || f->length % frameBytes != 0 ||
        f->samplerate != rate_ || f->channels != channels_ || f->bitspersample != 16)
      return -1;
    std::lock_guard<std::mutex> lock(streams_lock_);
    auto it = streams_.find(f->streamID);
    if (it == streams_.end()) return -1;
    std::vector<int16_t>& fifo = it->second;
    const size_t count = size_t(f->length) / 2;
    const size_t old = fifo.size();
    fifo.resize(old + count);
    std::memcpy(fifo.data() + old, f->data, size_t(f->length));
    const size_t cap = size_t(rate_) * size_t(channels_);  // one second
    if (fifo.size() > cap) fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(fifo.size() - cap));
    return 0;
  }

  int32_t UpdateAudioStreamInfo(const StreamInfoSet* list) override {
    if (list == nullptr || list->count < 0 || (list->count > 0 && list->info == nullptr)) return -1;
    const auto* entries = static_cast<const AudioStreamInfo*>(list->info);
    for (int k = 0; k < list->count; ++k) {
      if (entries[k].samplerate != rate_ || entries[k].channels != channels_ || entries[k].bitspersample != 16) {
        LogError("[SoundBlend]: stream %d is %d Hz, %d channels, %d bits; the mixer takes %d Hz, %d channels, 16 bits",
                 entries[k].streamID, entries[k].samplerate, entries[k].channels, entries[k].bitspersample, rate_,
                 channels_);
        return -1;
      }
    }
    std::lock_guard<std::mutex> lock(streams_lock_);
    std::map<int, std::vector<int16_t>> next;
    for (int k = 0; k < list->count; ++k) {
      auto it = streams_.find(entries[k].streamID);
      next[entries[k].streamID] = it != streams_.end() ? std::move(it->second) : std::vector<int16_t>{};
    }
    streams_ = std::move(next);
    return 0;
  }

  int32_t SetMediaCallback(IMediaCallback* sink) override {
    if (sink == nullptr) return -1;
    std::lock_guard<std::mutex> lock(run_lock_);
    sink_ = sink;
    return 0;
  }

 private:
  void Run() {
    const int samples = rate_ / (1000 / kBlockMs) * channels_;
    std::vector<int16_t> out(static_cast<size_t>(samples));
    std::vector<int16_t> taken;
    const int64_t t0 = SteadyMs();
    for (uint64_t block = 0;; ++block) {
      IMediaCallback* sink;
      {
        std::unique_lock<std::mutex> lock(run_lock_);
        const int64_t due = t0 + int64_t(block + 1) * kBlockMs;
        run_cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, due - SteadyMs())),
                         [this] { return !running_; });
        if (!running_) return;
        sink = sink_;
      }
      {
        std::lock_guard<std::mutex> lock(streams_lock_);
        std::vector<avcore::audio::MixInput> inputs;
        taken.clear();
        taken.reserve(streams_.size() * size_t(samples));
        for (auto& [id, fifo] : streams_) {
          const size_t n = std::min(fifo.size(), size_t(samples));
          const size_t at = taken.size();
          taken.insert(taken.end(), fifo.begin(), fifo.begin() + std::ptrdiff_t(n));
          fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(n));
          inputs.push_back({nullptr, int(n)});
          (void)at;
        }
        size_t offset = 0;
        for (auto& input : inputs) {
          input.samples = taken.data() + offset;
          offset += size_t(input.count);
        }
        avcore::audio::MixBlocks(inputs.data(), int(inputs.size()), samples, out.data());
      }
      if (sink) sink->OnMediaFrame(1, 1, reinterpret_cast<const uint8_t*>(out.data()), samples * 2,
                                   t0 + int64_t(block) * kBlockMs);
    }
  }

  const int32_t rate_, channels_;
  std::mutex run_lock_;
  std::condition_variable run_cv_;
  bool running_ = false;             // guarded by run_lock_
  IMediaCallback* sink_ = nullptr;   // guarded by run_lock_
  std::thread thread_;
  std::mutex streams_lock_;
  std::map<int, std::vector<int16_t>> streams_;  // guarded by streams_lock_
};

}  // namespace

ISoundBlend* CreateSoundBlend(int32_t samplerate, int32_t channels, int32_t bitspersample) {
  if (samplerate < 8000 || samplerate > 48000 || samplerate % 50 != 0 || channels < 1 || channels > 2 ||
      bitspersample != 16) {
    LogError("[SoundBlend]: %d Hz, %d channels, %d bits cannot be mixed", samplerate, channels, bitspersample);
    return nullptr;
  }
  return new (std::nothrow) SoundBlend(samplerate, channels);
}

void DestorySoundBlend(ISoundBlend* blend) { delete blend; }

}  // namespace recording
