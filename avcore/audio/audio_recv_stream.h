// AudioRecvStream: plays one remote participant's audio on its own audio
// render, without the receive mixer (identifiers 301-400). Pushed packets
// (audio_packet.h, media source 6) are decoded in their own format through
// the codec hub and cut into 20 ms blocks of that format; a 20 ms tick of
// its own trims silent blocks when the queue grows, drops the oldest beyond
// the maximum and plays the oldest block (silence when none), reporting its
// timestamp to the paired video (in the player: keeping to the shared
// record clock, see Seams::recordClock). A format change re-creates decoder and
// render. Decoded audio is also forwarded, converted to the live format, to
// the live streams registered with the stream. The stream counts received
// bytes for its quality report and logs its level every 250 blocks.
//
// Thread-safety: packets arrive on the pusher's thread, decoded frames on
// the codec worker, the tick on the tick source's thread, the rest on API
// threads. Locks, in the order they may nest: control lock (start, stop,
// device) -> decoder lock (decoder, format, render, QoS record, running
// for packets) -> frame lock (block being filled, levels, live
// conversion) -> queue / live-id / pairing / counts locks (leaves). Stop
// waits for a running tick without the decoder lock, so the tick may take
// it. The codec worker takes only the frame lock, so releasing a decoder
// under the decoder lock (which waits for the worker) cannot deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/audio/block_queue.h"
#include "avcore/audio/clock_sync.h"
#include "avcore/audio/live_targets.h"
#include "avcore/audio/render_ops.h"
#include "avcore/audio/tick_source.h"
#include "avcore/core/media_buffer.h"
#include "avcore/core/qos_data.h"
#include "avcore/core/stream.h"
#include "avcore/include/zr_media_render.h"
#include "codec/audio_codec.h"

class IAudioCodec;

namespace avcore {
class StreamManager;
}

namespace avcore::audio {

class PcmResampler;
struct VadHolder;

class AudioRecvStream final : public IIStream, public IZRMediaCallback {
 public:
  static constexpr uint32_t kTickMs = 20;

  // What the stream reaches outside itself besides renders; tests give
  // their own.
  struct Seams {
    int64_t (*timeOfDayMs)();   // the QoS evaluation interval
    LiveTargets::Entry live;    // where live frames go (OnLiveFrame)
    // The player's shared record clock (record_clock.h), null outside the
    // player: with one, the stream keeps its blocks to the clock
    // (clock_sync.h) when its render tells what it still holds. Must
    // outlive the stream.
    RecordClock* recordClock;
  };
  static Seams DefaultSeams();

  explicit AudioRecvStream(RenderOps ops = DefaultRenderOps(), Seams seams = DefaultSeams());
  ~AudioRecvStream() override;
  AudioRecvStream(const AudioRecvStream&) = delete;
  AudioRecvStream& operator=(const AudioRecvStream&) = delete;

  // 0; -9977 no QoS record; -10000, -9975, -9987 and the render's own code
  // for its time-point callback, as logged. What was made before a failure
  // stays for the next start.
  int StartStream() override;
  // 0; -9974, -9987 (everything is released all the same).
  int StopStream() override;
  void SetStreamID(int id) override { stream_id_ = id; }
  int GetStreamID() const override { return stream_id_.load(); }
  // Running only: 0, -10001 null out, -1 not running. The decode bit rate
  // is evaluated at most once a second; the queue counters are always 0.
  int GetQos(StreamQosInfo* info, int encoderIndex) override;
  IZRMediaCallback* GetMediaCallback() override { return this; }
  void SetAVSyn(IAVSyn* partner) override;
  int SetSynID(const char* synID) override;
  const char* GetSynID() const override { return syn_id_.c_str(); }
  // Keeps the device; a running render moves to it. 0, -10001, -10000, -9987.
  int SetAudioRender(const char* device) override;
  int GetAudioRender(char* device, int capacity) override;
  int SetDeviceLostCallback(DeviceLostCallback callback) override;
  int NotifyStopReceiving(int reason) override;
  int SetTimeCallBack(TimePointCallback callback) override;
  int RegisterAudioDBCallback(AudioDBCallback callback) override;
  int SetBufferCount(int maxCount, int vadStart, int vadStop) override;
  int RegisterLiveStreamID(int liveID) override;    // 0, also when present
  int UnRegisterLiveStreamID(int liveID) override;  // 0

  // Source 6 a pushed packet (taken only while running), source 8 a
  // packet's frame with its 8-byte timestamp for the decoder; type 2 only.
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  // Where ticks come from at the next start (default: the timer queue,
  // held while the player is paused: PlaybackTickSource).
  void SetTickSource(TickSource* source);
  // One packet: 0 taken (or ignored while stopped), 1 refused (logged).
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
  // Under decoder_mutex_: makes and starts a render from render_param_,
  // giving it the time-point callback when `timePoints`: 0, -10000, -9987
  // or the render's refusal of the callback (`callbackFailure` when not 0).
  int CreateRenderLocked(bool timePoints, int callbackFailure);
  void DestroyRenderLocked();  // under decoder_mutex_
  void PushToDecoderLocked(const uint8_t* data, int length);  // under decoder_mutex_
  void FinishBlock(MediaBufferPtr block, int64_t timestamp);  // under frame_mutex_
  void ForwardLive(const uint8_t* pcm, int length, int64_t timestamp);  // under frame_mutex_
  void ReportTimePoint(int64_t timestamp, int stage);
  // Under decoder_mutex_ with a render: `ms` of silence of the current
  // format (at most kSilenceBytes).
  void WriteSilenceLocked(int64_t ms);
  // Under decoder_mutex_, with sync_ and the head block: drops the head
  // blocks that are late on the clock and returns the one to play now, or
  // none (the queue ran out, or *leadSilence: silence went to the render
  // before an early block, which waits for the next tick).
  MediaBufferPtr KeepToClockLocked(MediaBufferPtr block, int64_t unplayed, const QueueCounts& counts,
                                   bool* leadSilence);

  const RenderOps ops_;
  const Seams seams_;
  std::atomic<int> stream_id_{0};
  std::atomic<bool> running_{false};
  std::atomic<AudioDBCallback> db_callback_{nullptr};
  std::atomic<TimePointCallback> time_point_{nullptr};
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
  std::vector<uint8_t> packet_frame_;    // payload + timestamp; guarded by decoder_mutex_
  ZRRozidovQosData qos_ops_;
  QosData* qos_ = nullptr;               // guarded by decoder_mutex_
  int64_t qos_eval_time_ = 0;            // guarded by decoder_mutex_

  std::mutex frame_mutex_;
  MediaBufferPool pool_;                 // guarded by frame_mutex_
  MediaBufferPtr filling_;               // guarded by frame_mutex_
  int filled_ = 0;                       // guarded by frame_mutex_
  int block_bytes_ = 320;                // guarded by frame_mutex_
  int frame_rate_ = 8000, frame_channels_ = 1, frame_bits_ = 16;  // guarded by frame_mutex_
  VadHolder* vad_ = nullptr;             // guarded by frame_mutex_
  double level_sums_[2] = {0, 0};        // guarded by frame_mutex_
  int level_blocks_ = 0;                 // guarded by frame_mutex_
  char live_syn_id_[16] = {};            // guarded by frame_mutex_
  std::unique_ptr<PcmResampler> live_resampler_;  // guarded by frame_mutex_
  std::vector<int16_t> live_converted_;  // guarded by frame_mutex_
  std::vector<uint8_t> live_assembly_;   // guarded by frame_mutex_
  int live_pending_ = 0;                 // guarded by frame_mutex_
  std::vector<std::vector<uint8_t>> live_out_;  // guarded by frame_mutex_

  // The stream's own buffer counts (-1: the process-wide ones). Not under
  // the control lock: Stop holds that while it waits for a running tick.
  std::mutex counts_mutex_;
  int counts_[3] = {-1, -1, -1};  // guarded by counts_mutex_

  BlockQueue queue_;
  LiveTargets live_;
  std::mutex pull_mutex_;
  PullResult last_pull_;                 // guarded by pull_mutex_

  std::mutex pairing_mutex_;
  IAVSyn* partner_ = nullptr;            // guarded by pairing_mutex_

  // Made at start when the seams give a clock; used by the tick (under
  // decoder_mutex_), ended at stop after the last tick.
  std::unique_ptr<AudioClockSync> sync_;  // guarded by decoder_mutex_
};

// Installs the class as the factory of code AUDIO_RECV.
void InstallAudioRecvStreamFactory(StreamManager* registry);

}  // namespace avcore::audio
