// Fakes on the recorder's two seams: an encoder hub whose codecs answer on
// the pushing thread (or stay silent), and outputs that keep what they are
// given, optionally passing it on to the real output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec_types.h"
#include "recording/rec/encoder_hub.h"
#include "recording/rec/session_rec_impl.h"
#include "recording/stand_in/nal_scan.h"

namespace rectest {

// Encoders that hand every pushed picture back at once as a one-byte
// "frame", unless silent or holding (an encoder running behind: what it
// holds comes back with ReleaseHeld); audio likewise, at once.
class FakeHub : public sessionrec::EncoderHub {
 public:
  struct Video final : IVideoCodec {
    VideoFrameCallback frame = nullptr;
    void* user = nullptr;
    bool silent = false;
    std::mutex heldLock;  // held and holding
    bool holding = false;
    std::vector<uint64_t> held;
    void Hold() {
      std::lock_guard<std::mutex> lock(heldLock);
      holding = true;
    }
    // Hands back what it held (on the calling thread); their stamps.
    std::vector<uint64_t> ReleaseHeld() {
      std::vector<uint64_t> out;
      {
        std::lock_guard<std::mutex> lock(heldLock);
        holding = false;
        out.swap(held);
      }
      for (uint64_t ts : out) Hand(ts);
      return out;
    }
    void Hand(uint64_t ts) {
      uint8_t byte = 0x65;
      VCodecBuffer out{&byte, 1, 0, ts, 1};
      frame(user, &out, 0);
    }
    int32_t Init(const VideoCodecParam*) override { return 0; }
    int32_t Release() override { return 0; }
    int32_t SetDisplayWindow(void*) override { return 0; }
    int32_t GetDisplayWindow(void**) override { return 0; }
    int32_t SetCodecParam(const VideoCodecParam*) override { return 0; }
    int32_t GetCodecParam(VideoCodecParam*) override { return 0; }
    void PushVideoFrame(const VCodecBuffer* f) override {
      if (silent || frame == nullptr) return;
      {
        std::lock_guard<std::mutex> lock(heldLock);
        if (holding) {
          held.push_back(f->timestamp);
          return;
        }
      }
      Hand(f->timestamp);
    }
    void SetMediaCallback(VideoFrameCallback f, VideoErrorCallback) override { frame = f; }
    void SetEncodeTypeIDR(int32_t) override {}
  };
  struct Audio final : IAudioCodec {
    AudioFrameCallback frame = nullptr;
    void* user = nullptr;
    int32_t Init(const AudioCodecParam*) override { return 0; }
    int32_t Release() override { return 0; }
    int32_t SetCodecParam(const AudioCodecParam*) override { return 0; }
    int32_t GetCodecParam(AudioCodecParam*) override { return 0; }
    void PushAudioFrame(const ACodecBuffer* f) override {
      if (frame == nullptr) return;
      uint8_t byte = 0x21;
      ACodecBuffer out{&byte, 1, f->timestamp};
      frame(user, &out);
    }
    void SetMediaCallback(AudioFrameCallback f, intptr_t) override { frame = f; }
  };

  IVideoCodec* VideoCreate(VideoCodecParam* param, uint8_t, void* user) override {
    ++videoCreated;
    createdTypes.push_back(param->type);
    auto* v = new Video();
    v->user = user;
    v->silent = silentVideo;
    lastVideo = v;
    return v;
  }
  int32_t VideoSetCallBack(IVideoCodec* c, VideoFrameCallback f, VideoErrorCallback e) override {
    c->SetMediaCallback(f, e);
    return 0;
  }
  int32_t VideoInit(IVideoCodec* c, const VideoCodecParam* p) override { return videoInitResult; }
  void VideoPush(IVideoCodec* c, const VCodecBuffer* f) override {
    c->PushVideoFrame(f);
    std::lock_guard<std::mutex> lock(pushLock);
    ++videoPushed;
    pushed.notify_all();
  }
  // Waits (bounded) until `n` pictures in all were pushed to the encoders.
  bool WaitForPushes(int n, std::chrono::seconds cap = std::chrono::seconds(90)) {
    std::unique_lock<std::mutex> lock(pushLock);
    return pushed.wait_for(lock, cap, [&] { return videoPushed.load() >= n; });
  }
  // Runs once, in the next release of a video encoder (set it while no
  // encoder is being released).
  std::function<void()> onVideoRelease;
  int32_t VideoRelease(IVideoCodec*) override {
    if (auto hook = std::exchange(onVideoRelease, nullptr)) hook();
    return 0;
  }
  void VideoDestroy(IVideoCodec* c) override {
    ++videoDestroyed;
    delete c;
  }
  IAudioCodec* AudioCreate(AudioCodecParam*, uint8_t, void* user) override {
    if (refuseAudio) return nullptr;
    ++audioCreated;
    auto* a = new Audio();
    a->user = user;
    return a;
  }
  int32_t AudioSetCallBack(IAudioCodec* c, AudioFrameCallback f) override {
    c->SetMediaCallback(f, 0);
    return 0;
  }
  int32_t AudioInit(IAudioCodec*, const AudioCodecParam*) override { return 0; }
  void AudioPush(IAudioCodec* c, const ACodecBuffer* f) override {
    c->PushAudioFrame(f);
    ++audioPushed;
    int16_t first = 0;
    if (f->length >= 2) std::memcpy(&first, f->data, 2);
    std::lock_guard<std::mutex> lock(pushLock);
    if (first != 0 && firstSound == 0) firstSound = first;
    pushed.notify_all();
  }
  // Waits (bounded) until a block of sound that is not silence reached the
  // encoder; its first sample (0: none came).
  int16_t WaitForSound(std::chrono::seconds cap = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(pushLock);
    pushed.wait_for(lock, cap, [&] { return firstSound != 0; });
    return firstSound;
  }
  int32_t AudioRelease(IAudioCodec*) override { return 0; }
  void AudioDestroy(IAudioCodec* c) override {
    ++audioDestroyed;
    delete c;
  }

  bool silentVideo = false;
  bool refuseAudio = false;
  int32_t videoInitResult = 0;
  std::atomic<int> videoCreated{0}, videoDestroyed{0}, videoPushed{0}, audioCreated{0}, audioDestroyed{0},
      audioPushed{0};
  std::vector<uint32_t> createdTypes;  // written by the starting thread only
  std::atomic<Video*> lastVideo{nullptr};  // the last made (may be destroyed)
  std::mutex pushLock;
  std::condition_variable pushed;
  int16_t firstSound = 0;  // guarded by pushLock
};

// What one output was given.
struct OutputLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> targets;  // every creation's path or address
  int started = 0, stopped = 0, destroyed = 0;
  int videoWrites = 0, audioWrites = 0;
  std::vector<int64_t> videoWritten, audioWritten;  // every write's stamp
  // The stamp of every picture (its first slice) from the first key picture
  // on, and audio frames (ADTS headers) from then on: what the real output
  // writes as packets.
  recording::VideoKind kind = recording::VideoKind::kUnknown;
  std::vector<int64_t> videoStamps;
  int64_t firstKey = -1;
  // (stamp, ADTS frames) of each audio write, in arrival order.
  std::vector<std::pair<int64_t, int>> audioStamps;
  // A fake output's failure: from the write numbered failAtWrite (0 the
  // first) on, or at its stop, every write fails and Failure() gives
  // failWith (a write refused as damaged when failWith is 0).
  int failAtWrite = -1;
  bool failAtStop = false;
  int32_t failWith = 0;
  bool failing = false;

  // The audio frames a file starting at the first key picture holds: those
  // of writes ending after it (`frame_ms` each), also when they came before
  // it (a file keeps early sound until the key picture sets its start, and
  // the write it falls in begins the sound, cut at the file's start).
  int audioFrames(int64_t frame_ms) const {
    int frames = 0;
    for (const auto& [ts, n] : audioStamps) frames += firstKey >= 0 && ts + frame_ms > firstKey ? n : 0;
    return frames;
  }

  bool WaitForVideo(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(90), [&] { return videoStamps.size() >= n; });
  }
};

class LoggedOutput final : public recording::IMediaOut {
 public:
  LoggedOutput(OutputLog& log, recording::IMediaOut* real, int startResult)
      : log_(log), real_(real), startResult_(startResult) {}
  ~LoggedOutput() override { delete real_; }
  int32_t Start() override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ++log_.started;
    if (startResult_ != 0) return startResult_;
    return real_ ? real_->Start() : 0;
  }
  int32_t Stop() override {
    {
      std::lock_guard<std::mutex> lock(log_.mutex);
      ++log_.stopped;
      if (log_.failAtStop || log_.failing) {
        log_.failing = true;
        return -1;
      }
    }
    return real_ ? real_->Stop() : 0;
  }
  int32_t WriteFrame(const uint8_t* data, int32_t length, int32_t type, uint64_t ts) override {
    {
      std::lock_guard<std::mutex> lock(log_.mutex);
      const int index = log_.videoWrites + log_.audioWrites;
      if (log_.failAtWrite >= 0 && index >= log_.failAtWrite) log_.failing = true;
      (type == 0 ? log_.videoWritten : log_.audioWritten).push_back(int64_t(ts));
      if (type == 0) {
        ++log_.videoWrites;
        for (const auto& unit : recording::ScanAnnexB(data, size_t(length), &log_.kind)) {
          if (unit.key && log_.firstKey < 0) log_.firstKey = int64_t(ts);
          if (unit.firstSlice && log_.firstKey >= 0) log_.videoStamps.push_back(int64_t(ts));
        }
      } else {
        ++log_.audioWrites;
        int frames = 0;
        for (int32_t at = 0; at + 7 <= length;) {
          int size = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5);
          if (data[at] != 0xFF || size < 7) break;
          ++frames;
          at += size;
        }
        log_.audioStamps.emplace_back(int64_t(ts), frames);
      }
      log_.cv.notify_all();
      if (log_.failing) return -1;
    }
    return real_ ? real_->WriteFrame(data, length, type, ts) : 0;
  }
  int32_t Failure() override {
    {
      std::lock_guard<std::mutex> lock(log_.mutex);
      if (log_.failing) return log_.failWith;
    }
    return real_ ? real_->Failure() : 0;
  }

 private:
  OutputLog& log_;
  recording::IMediaOut* real_;
  int startResult_;
};

// Outputs that log into `file` and `live`; `passOn` makes the real ones
// behind them; a non-zero start result makes that kind's start fail.
inline sessionrec::Outputs LoggedOutputs(OutputLog& file, OutputLog& live, bool passOn, int liveStartResult = 0) {
  sessionrec::Outputs o;
  o.createRecord = [&file, passOn](const char* path, const recording::MediaOutVideo* v,
                                   const recording::MediaOutAudio* a) -> recording::IMediaOut* {
    {
      std::lock_guard<std::mutex> lock(file.mutex);
      file.targets.push_back(path);
    }
    return new LoggedOutput(file, passOn ? recording::CreateRecord(path, v, a) : nullptr, 0);
  };
  o.createLive = [&live, passOn, liveStartResult](const char* url, const recording::MediaOutVideo* v,
                                                  const recording::MediaOutAudio* a) -> recording::IMediaOut* {
    {
      std::lock_guard<std::mutex> lock(live.mutex);
      live.targets.push_back(url);
    }
    return new LoggedOutput(live, passOn ? recording::CreateLive(url, v, a) : nullptr, liveStartResult);
  };
  o.destroyRecord = [&file](recording::IMediaOut* out) {
    {
      std::lock_guard<std::mutex> lock(file.mutex);
      ++file.destroyed;
    }
    delete out;
  };
  o.destroyLive = [&live](recording::IMediaOut* out) {
    {
      std::lock_guard<std::mutex> lock(live.mutex);
      ++live.destroyed;
    }
    delete out;
  };
  return o;
}

inline SessionRecParam Params(int width = 320, int height = 180, int fps = 25) {
  SessionRecParam p{};
  p.width = width;
  p.height = height;
  p.fps = fps;
  p.vBitrate = 400000;
  p.samplerate = 48000;
  p.channels = 2;
  p.bitspersample = 16;
  p.aBitrate = 64000;
  p.borderWidth = 2;
  p.borderColor = 0xFFFFFF00;
  p.audioCodec = 4;  // AAC
  p.isRecord = 1;
  p.isLive = 1;
  return p;
}

}  // namespace rectest
