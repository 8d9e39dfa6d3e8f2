// AudioRecvStream: plays one remote participant's audio on its own audio
// render, without the receive mixer (identifiers 301-400). Pushed packets
// (audio_packet.h) are decoded in their own format through the codec hub
// and cut into 20 ms blocks of that format; a 20 ms tick of its own trims
// silent blocks when the queue grows, drops the oldest beyond the maximum
// and plays the oldest block (silence when none), reporting its timestamp
// to the paired video. A format change re-creates decoder and render.
//
// Thread-safety: packets arrive on the pusher's thread, decoded frames on
// the codec worker, the tick on the tick source's thread, the rest on API
// threads. The decoder lock guards the decoder, the format and the render
// (the tick plays under it); the frame lock guards the block being filled
// and the levels; the queue has its own lock; the partner has the pairing
// lock. Stop waits for a running tick, so the tick takes no control lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/audio/block_queue.h"
#include "avcore/audio/tick_source.h"
#include "avcore/core/media_buffer.h"
#include "avcore/core/stream.h"
#include "avcore/include/zr_media_render.h"
#include "codec/audio_codec.h"

class IAudioCodec;

namespace avcore {
class StreamManager;
}

namespace avcore::audio {

struct VadHolder;

// How renders are made and destroyed (tests install their own).
struct RenderOps {
  IZRMediaRender* (*create)(const AudioRenderCreateParam* param);
  void (*destroy)(IZRMediaRender* render);
};
RenderOps DefaultRenderOps();

class AudioRecvStream final : public IIStream, public IZRMediaCallback {
 public:
  static constexpr uint32_t kTickMs = 20;

  explicit AudioRecvStream(RenderOps ops = DefaultRenderOps());
  ~AudioRecvStream() override;
  AudioRecvStream(const AudioRecvStream&) = delete;
  AudioRecvStream& operator=(const AudioRecvStream&) = delete;

  int StartStream() override;  // 0; -10000, -9975, -9987
  int StopStream() override;   // 0; -9974, -9987
  void SetStreamID(int id) override { stream_id_ = id; }
  int GetStreamID() const override { return stream_id_.load(); }
  void SetAVSyn(IAVSyn* partner) override;
  int SetSynID(const char* synID) override;
  const char* GetSynID() const override { return syn_id_.c_str(); }
  // Keeps the device; a running render moves to it. 0, -10001, -10000, -9987.
  int SetAudioRender(const char* device) override;
  int GetAudioRender(char* device, int capacity) override;
  int SetDeviceLostCallback(DeviceLostCallback callback) override;
  int RegisterAudioDBCallback(AudioDBCallback callback) override;
  int SetBufferCount(int maxCount, int vadStart, int vadStop) override;

  // Pushed packets (source 0, type 2 or any: the packet is checked).
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  // Where ticks come from at the next start (default: the timer queue).
  void SetTickSource(TickSource* source);
  // One packet: 0 taken, 1 refused (logged).
  int AnalysisAudio(const uint8_t* packet, int length);
  // Decoded PCM of the current format with the timestamp of its start.
  void OnDecodedFrame(const uint8_t* pcm, int length, int64_t timestamp);
  // One tick.
  void DoAudioPush();

  int block_bytes();
  int queue_size() { return queue_.size(); }
  int pending_bytes();
  // What the last tick did: blocks trimmed and dropped.
  PullResult last_pull();

 private:
  struct Format {
    int sampleRate = 8000, bitsPerSample = 16, channels = 1, codecType = 0;
    bool operator==(const Format&) const = default;
  };
  static void OnDecoderFrame(void* user, const ACodecBuffer* frame);
  int CreateDecoderLocked();   // under decoder_mutex_
  int DestroyDecoderLocked();  // under decoder_mutex_
  int CreateRenderLocked();    // under decoder_mutex_: 0, -10000, -9987
  void DestroyRenderLocked();  // under decoder_mutex_
  void FinishBlock(MediaBufferPtr block, int64_t timestamp);  // under frame_mutex_

  const RenderOps ops_;
  std::atomic<int> stream_id_{0};
  std::atomic<bool> running_{false};
  std::atomic<AudioDBCallback> db_callback_{nullptr};
  std::string syn_id_;  // set before the stream is shared

  std::mutex control_mutex_;
  TickSource* tick_source_;              // guarded by control_mutex_
  uint64_t tick_handle_ = 0;             // guarded by control_mutex_
  std::string device_;                   // guarded by control_mutex_
  DeviceLostCallback device_lost_ = nullptr;  // guarded by control_mutex_

  std::mutex decoder_mutex_;
  IAudioCodec* decoder_ = nullptr;       // guarded by decoder_mutex_
  Format format_;                        // guarded by decoder_mutex_
  IZRMediaRender* render_ = nullptr;     // guarded by decoder_mutex_
  AudioRenderCreateParam render_param_{};  // guarded by decoder_mutex_
  bool render_enabled_ = false;          // guarded by decoder_mutex_
  std::vector<uint8_t> zero_;            // silence; guarded by decoder_mutex_

  std::mutex frame_mutex_;
  MediaBufferPool pool_;                 // guarded by frame_mutex_
  MediaBufferPtr filling_;               // guarded by frame_mutex_
  int filled_ = 0;                       // guarded by frame_mutex_
  int block_bytes_ = 320;                // guarded by frame_mutex_
  int frame_rate_ = 8000, frame_channels_ = 1;  // guarded by frame_mutex_
  VadHolder* vad_ = nullptr;             // guarded by frame_mutex_

  // The stream's own buffer counts (-1: the process-wide ones). Not under
  // the control lock: Stop holds that while it waits for a running tick.
  std::mutex counts_mutex_;
  int counts_[3] = {-1, -1, -1};  // guarded by counts_mutex_

  BlockQueue queue_;
  std::mutex pull_mutex_;
  PullResult last_pull_;                 // guarded by pull_mutex_

  std::mutex pairing_mutex_;
  IAVSyn* partner_ = nullptr;            // guarded by pairing_mutex_
};

// Installs the class as the factory of code AUDIO_RECV.
void InstallAudioRecvStreamFactory(StreamManager* registry);

}  // namespace avcore::audio
