#include "recording/stand_in/sound_blend.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "avcore/audio/audio_mix.h"
#include "avcore/audio/pcm_resampler.h"
#include "avcore/tracelog/trace_log.h"

namespace recording {
namespace {

constexpr int kBlockMs = kSoundBlockMs;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool UsableFormat(int rate, int channels, int bits) {
  return rate >= 8000 && rate <= 192000 && channels >= 1 && channels <= 8 && bits == 16;
}

// One listed stream: its format and its samples, mono at the mixer's rate.
struct Stream {
  int rate = 0, channels = 0;
  std::unique_ptr<avcore::audio::PcmResampler> resampler;  // null: already mono at the mixer's rate
  std::vector<int16_t> fifo;
  // The record time of the fifo's samples: runs of samples, each with the
  // record time of its first (the stamp of the block it came in).
  // A run also keeps the position it was pushed in (the mixer's count of
  // PositionBegins calls then).
  struct Run {
    size_t samples;
    int64_t record;
    uint64_t position;
  };
  std::deque<Run> runs;

  // Whether the fifo still holds samples pushed before position `position`.
  bool HoldsBefore(uint64_t position) const { return !runs.empty() && runs.front().position < position; }
  // How many of the fifo's first samples were pushed before it.
  size_t SamplesBefore(uint64_t position) const {
    size_t n = 0;
    for (const Run& run : runs) {
      if (run.position >= position) break;
      n += run.samples;
    }
    return n;
  }

  // Takes `n` samples' worth of runs off the front; the record time of the
  // first of them (kNoRecordTime when none is known).
  int64_t Consume(size_t n, int rate) {
    int64_t first = IRecordTimeSink::kNoRecordTime;
    while (n > 0 && !runs.empty()) {
      Run& run = runs.front();
      if (first == IRecordTimeSink::kNoRecordTime) first = run.record;
      const size_t take = std::min(n, run.samples);
      run.samples -= take;
      run.record += int64_t(take) * 1000 / rate;
      n -= take;
      if (run.samples == 0) runs.pop_front();
    }
    return first;
  }
  // Drops the fifo's first `n` samples.
  void Drop(size_t n, int rate) {
    Consume(n, rate);
    fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(n));
  }
  // Drops up to `n` of the first samples pushed before position
  // `position`; how many it dropped.
  size_t DropBefore(uint64_t position, size_t n, int rate) {
    n = std::min(n, SamplesBefore(position));
    Drop(n, rate);
    return n;
  }
};

class SoundBlend final : public ISoundBlend {
 public:
  SoundBlend(int32_t rate, int32_t channels, SoundBlendStepHook steps)
      : rate_(rate), channels_(channels), steps_(std::move(steps)) {}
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
    if (f == nullptr || f->data == nullptr || f->length <= 0 || !UsableFormat(f->samplerate, f->channels, f->bitspersample) ||
        f->length % (2 * f->channels) != 0)
      return -1;
    std::lock_guard<std::mutex> lock(streams_lock_);
    auto it = streams_.find(f->streamID);
    if (it == streams_.end() || it->second.rate != f->samplerate || it->second.channels != f->channels) return -1;
    Stream& s = it->second;
    const int frames = f->length / (2 * f->channels);
    const size_t old = s.fifo.size();
    if (!s.resampler) {
      s.fifo.resize(old + size_t(frames));
      std::memcpy(s.fifo.data() + old, f->data, size_t(frames) * 2);
    } else {
      const int capacity = int(int64_t(frames) * rate_ / f->samplerate) + 64;
      s.fifo.resize(old + size_t(capacity));
      // The data is 16-bit PCM; its alignment is the caller's.
      std::vector<int16_t> in(size_t(frames) * size_t(f->channels));
      std::memcpy(in.data(), f->data, in.size() * 2);
      int got = s.resampler->Convert(in.data(), frames, s.fifo.data() + old, capacity);
      s.fifo.resize(old + size_t(std::max(got, 0)));
      if (got < 0) return -1;
    }
    if (s.fifo.size() > old) s.runs.push_back({s.fifo.size() - old, f->timestamp, position_});
    const size_t cap = size_t(rate_);  // one second
    // While a new position waits for the position left to drain, a stream
    // that takes nothing meanwhile fills up with the new position. Once
    // one comes within a block of the second, the wait ends: the position
    // left's sound still held is dropped, every stream's (a file waiting
    // for the new position drops it anyway), so the new position's first
    // samples are mixed from the next block on and none of them is lost.
    const size_t room = cap - size_t(rate_ * kBlockMs / 1000);
    if (toldPosition_ < position_ && s.fifo.size() > room)
      for (auto& entry : streams_) entry.second.DropBefore(position_, entry.second.fifo.size(), rate_);
    if (s.fifo.size() > cap) s.Drop(s.fifo.size() - cap, rate_);
    return 0;
  }

  int32_t UpdateAudioStreamInfo(const StreamInfoSet* list) override {
    if (list == nullptr || list->count < 0 || (list->count > 0 && list->info == nullptr)) return -1;
    const auto* entries = static_cast<const AudioStreamInfo*>(list->info);
    for (int k = 0; k < list->count; ++k) {
      if (!UsableFormat(entries[k].samplerate, entries[k].channels, entries[k].bitspersample)) {
        LogError("[SoundBlend]: stream %d of %d Hz, %d channels, %d bits cannot be mixed", entries[k].streamID,
                 entries[k].samplerate, entries[k].channels, entries[k].bitspersample);
        return -1;
      }
    }
    std::lock_guard<std::mutex> lock(streams_lock_);
    std::map<int, Stream> next;
    for (int k = 0; k < list->count; ++k) {
      const AudioStreamInfo& e = entries[k];
      auto it = streams_.find(e.streamID);
      if (it != streams_.end() && it->second.rate == e.samplerate && it->second.channels == e.channels) {
        next[e.streamID] = std::move(it->second);
        continue;
      }
      Stream s;
      s.rate = e.samplerate;
      s.channels = e.channels;
      if (e.samplerate != rate_ || e.channels != 1) {
        s.resampler = avcore::audio::PcmResampler::Create(e.samplerate, e.channels, rate_);
        if (!s.resampler) {
          LogError("[SoundBlend]: no converter for stream %d", e.streamID);
          return -1;
        }
      }
      next[e.streamID] = std::move(s);
    }
    streams_ = std::move(next);
    return 0;
  }

  int32_t SetRecordTimeSink(IRecordTimeSink* sink) override {
    std::lock_guard<std::mutex> lock(run_lock_);
    recordTimeSink_ = sink;
    return 0;
  }

  using ISoundBlend::PositionBegins;
  void PositionBegins(const std::function<void()>& setUp) override {
    std::unique_lock<std::mutex> lock(streams_lock_);
    if (telling_) {
      // A block decided that the current position begins and is telling
      // it: that mark reaches the sink before this call returns, so the
      // caller never sees it after the new position was set up.
      if (steps_) steps_(SoundBlendStep::kNewPositionWaits);
      told_.wait(lock, [this] { return !telling_; });
    }
    if (setUp) setUp();
    ++position_;
  }

  int32_t SetMediaCallback(IMediaCallback* sink) override {
    if (sink == nullptr) return -1;
    std::lock_guard<std::mutex> lock(run_lock_);
    sink_ = sink;
    return 0;
  }

 private:
  // Every 20 ms: the streams' mono samples are summed and the sum is
  // written to every output channel.
  void Run() {
    const int samples = rate_ / (1000 / kBlockMs);
    std::vector<int16_t> mono(static_cast<size_t>(samples));
    std::vector<int16_t> out(static_cast<size_t>(samples) * size_t(channels_));
    std::vector<int16_t> taken;
    std::vector<avcore::audio::MixInput> inputs;
    const int64_t t0 = SteadyMs();
    for (uint64_t block = 0;; ++block) {
      IMediaCallback* sink;
      IRecordTimeSink* recordTimeSink;
      int64_t record = IRecordTimeSink::kNoRecordTime;
      bool begins = false;  // the first block of a new position
      {
        std::unique_lock<std::mutex> lock(run_lock_);
        const int64_t due = t0 + int64_t(block + 1) * kBlockMs;
        run_cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, due - SteadyMs())),
                         [this] { return !running_; });
        if (!running_) return;
        sink = sink_;
        recordTimeSink = recordTimeSink_;
      }
      if (steps_) steps_(SoundBlendStep::kBlockBegins);
      {
        std::lock_guard<std::mutex> lock(streams_lock_);
        inputs.clear();
        taken.clear();
        // A new position begins with the first block that takes nothing
        // pushed before its mark. Until then a block takes only what was
        // pushed before it: the new position's sound of a stream that held
        // nothing older waits for the others' to drain, so that each
        // stream's first sound of it comes right after the mark, at its
        // record time, beside the others'.
        bool older = false;
        if (toldPosition_ < position_) {
          for (auto& entry : streams_) older = older || entry.second.HoldsBefore(position_);
          if (!older) {
            toldPosition_ = position_;
            begins = true;
            // Until the mark is told the position cannot move on: one
            // set up meanwhile would otherwise be followed by this mark.
            telling_ = true;
          }
        }
        for (auto& [id, stream] : streams_) {
          const size_t due = older ? std::min(stream.fifo.size(), stream.SamplesBefore(position_)) : stream.fifo.size();
          const size_t n = std::min(due, size_t(samples));
          const int64_t first = stream.Consume(n, rate_);
          if (record == IRecordTimeSink::kNoRecordTime) record = first;
          taken.insert(taken.end(), stream.fifo.begin(), stream.fifo.begin() + std::ptrdiff_t(n));
          stream.fifo.erase(stream.fifo.begin(), stream.fifo.begin() + std::ptrdiff_t(n));
          inputs.push_back({nullptr, int(n)});
        }
      }
      if (begins && steps_) steps_(SoundBlendStep::kMarkDecided);
      size_t offset = 0;
      for (auto& input : inputs) {
        input.samples = taken.data() + offset;
        offset += size_t(input.count);
      }
      avcore::audio::MixBlocks(inputs.data(), int(inputs.size()), samples, mono.data());
      for (int k = 0; k < samples; ++k)
        for (int c = 0; c < channels_; ++c) out[size_t(k) * size_t(channels_) + size_t(c)] = mono[size_t(k)];
      const int64_t stamp = t0 + int64_t(block) * kBlockMs;
      if (begins) {
        if (recordTimeSink) recordTimeSink->OnPositionBegins(1, stamp);
        {
          std::lock_guard<std::mutex> lock(streams_lock_);
          telling_ = false;
        }
        told_.notify_all();
      }
      if (recordTimeSink) recordTimeSink->OnRecordTime(1, stamp, record);
      if (sink)
        sink->OnMediaFrame(1, 1, reinterpret_cast<const uint8_t*>(out.data()), int32_t(out.size() * 2),
                           stamp);
    }
  }

  const int32_t rate_, channels_;
  std::mutex run_lock_;
  std::condition_variable run_cv_;
  bool running_ = false;            // guarded by run_lock_
  IMediaCallback* sink_ = nullptr;  // guarded by run_lock_
  IRecordTimeSink* recordTimeSink_ = nullptr;  // guarded by run_lock_
  std::thread thread_;
  std::mutex streams_lock_;
  std::map<int, Stream> streams_;  // guarded by streams_lock_
  // PositionBegins calls, and how many of them the sink was told of.
  uint64_t position_ = 0;      // guarded by streams_lock_
  uint64_t toldPosition_ = 0;  // guarded by streams_lock_
  // A block decided that a position begins and has not yet told it; a
  // PositionBegins waits on told_ meanwhile.
  bool telling_ = false;  // guarded by streams_lock_
  std::condition_variable told_;
  const SoundBlendStepHook steps_;  // null outside tests
};

}  // namespace

ISoundBlend* CreateSoundBlend(int32_t samplerate, int32_t channels, int32_t bitspersample) {
  return CreateSoundBlend(samplerate, channels, bitspersample, nullptr);
}

ISoundBlend* CreateSoundBlend(int32_t samplerate, int32_t channels, int32_t bitspersample, SoundBlendStepHook steps) {
  if (samplerate < 8000 || samplerate > 48000 || samplerate % 50 != 0 || channels < 1 || channels > 2 ||
      bitspersample != 16) {
    LogError("[SoundBlend]: %d Hz, %d channels, %d bits cannot be mixed", samplerate, channels, bitspersample);
    return nullptr;
  }
  return new (std::nothrow) SoundBlend(samplerate, channels, std::move(steps));
}

void DestorySoundBlend(ISoundBlend* blend) { delete blend; }

}  // namespace recording
