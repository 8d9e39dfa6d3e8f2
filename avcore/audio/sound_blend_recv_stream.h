// SoundBlendRecvStream: one remote participant's audio, heard through the
// receive mixer (sound_blend_recv.h). It takes the audio packets the player
// pushes (audio_packet.h), decodes them through the codec hub, converts the
// PCM to mono at the mix rate, cuts it into 20 ms blocks with a voice flag
// and queues them; the mixer pulls one block per tick, holding back for a
// late paired video (not on the player's record clock, where the mixer
// asks for the block of a record time and the video keeps to the clock)
// and trimming silence when the queue grows (block_queue.h, lip_sync.h;
// on the record clock only blocks whose time has passed are dropped).
// It reports each played block's time to the paired video, hands each
// block the mixer takes to the live streams (as it is heard, not as it is
// decoded), feeds recording callbacks, counts QoS and reports its level.
//
// Threads: packets arrive on the pusher's thread, decoded frames on the
// codec worker, the pull on the mixer's tick thread, control calls on any
// host thread (several at once). Locks, in the order they may nest:
//   control lock (start/stop) -> packet lock (decoder, format, QoS record,
//   running) -> frame lock (decode path: resampler, assembly, pool, VAD) ->
//   queue lock / record lock / live lock / stats lock (leaves);
//   the pairing lock (shared for reading the partner) is taken alone.
// The codec worker holds only the frame lock and leaves, so replacing the
// decoder under the packet lock (which waits for the worker) cannot
// deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "avcore/audio/arrival_timing.h"
#include "avcore/audio/audio_record_callback.h"
#include "avcore/audio/audio_record_source.h"
#include "avcore/audio/block_queue.h"
#include "avcore/audio/lip_sync.h"
#include "avcore/audio/mixer_source.h"
#include "avcore/core/live/live_frame.h"
#include "avcore/core/media_buffer.h"
#include "avcore/core/qos_data.h"
#include "avcore/core/stream.h"
#include "codec/audio_codec.h"

namespace avcore {
class StreamManager;
}  // namespace avcore

namespace avcore::audio {

class PcmResampler;
class SoundBlendRecv;
struct VadHolder;

class SoundBlendRecvStream final : public IIStream, public IZRMediaCallback, public MixerSource, public AudioRecordSource {
 public:
  static constexpr int kSynIDBytes = 64;  // 63 characters and the NUL
  static constexpr int kDeviceBytes = 260;
  // On the record clock, the most blocks queued (ten seconds): the feed
  // reads about a second ahead of what is heard; beyond this a block is
  // refused (logged once until half have played).
  static constexpr int kMostBlocksOnClock = 500;

  // The clocks the stream reads; tests give their own.
  struct Clocks {
    int64_t (*perfMs)();       // packet arrival, lip-sync window
    int64_t (*timeOfDayMs)();  // QoS evaluation interval
  };
  static Clocks DefaultClocks();
  // Where the blocks for live streams go (the framework's live entry;
  // tests give their own).
  using LiveSink = void (*)(int liveID, const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data,
                            int length);

  // `mixer` null: the process-wide receive mixer, taken at start.
  explicit SoundBlendRecvStream(SoundBlendRecv* mixer = nullptr, Clocks clocks = DefaultClocks(),
                                LiveSink live = &OnLiveFrame);
  // Stops a running stream first.
  ~SoundBlendRecvStream() override;

  // --- IIStream ---
  int StartStream() override;  // 0; -9977, -10000, -9975 as logged
  int StopStream() override;   // 0; -9976, -9974 (everything is freed all the same)
  void SetStreamID(int id) override { stream_id_ = id; }
  int GetStreamID() const override { return stream_id_; }
  int GetQos(StreamQosInfo* info, int encoderIndex) override;
  const char* GetSynID() const override { return syn_id_; }
  void SetAVSyn(IAVSyn* partner) override;
  IZRMediaCallback* GetMediaCallback() override { return this; }
  int SetSynID(const char* synID) override;
  int SetAudioRender(const char* device) override;
  int GetAudioRender(char* device, int capacity) override;
  int SetDeviceLostCallback(DeviceLostCallback callback) override;
  int NotifyStopReceiving(int reason) override;
  int SetTimeCallBack(TimePointCallback callback) override;
  int RegisterAudioDBCallback(AudioDBCallback callback) override;
  int SetBufferCount(int maxCount, int vadStart, int vadStop) override;
  int RegisterLiveStreamID(int liveID) override;
  int UnRegisterLiveStreamID(int liveID) override;
  // 0, or -1 for a bad key or callback or a stream that does not run (its
  // stop gives every tap the end marks of kinds 2 and 3).
  int AddAudioRecordCallback(const char* key, AudioRecordCallback* callback) override;
  int RemoveAudioRecordCallback(const char* key) override;

  // --- IZRMediaCallback: source 6 a packet, source 8 a decoder frame ---
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  // --- MixerSource (tick thread) ---
  MediaBufferPtr GetAudioData() override;
  MediaBufferPtr GetAudioDataAt(int64_t heard, int64_t toleranceMs, int64_t* droppedUntil) override;
  int64_t HeadTime() override { return queue_.HeadTimestamp(RecordClock::kUnset); }
  void SetAudioTime(int64_t time) override;
  void DropHeld() override;

  // Parses one packet and hands its frame to the decoder: 0, 1 refused, or
  // a negative code when the decoder could not be remade.
  int AnalysisAudio(const uint8_t* packet, int length);
  // Decoded PCM in the decoder's format (codec worker; tests call it).
  void OnDecodedFrame(const uint8_t* pcm, int length, int64_t timestamp);

  int queue_size() { return queue_.size(); }
  int audio_delay_ms() const { return lip_.delay_ms(); }

 private:
  struct Format {
    int sampleRate = 0;
    int bitsPerSample = 0;
    int channels = 0;
    int codecType = 0;
    bool operator==(const Format&) const = default;
  };

  static void OnDecoderFrame(void* user, const ACodecBuffer* frame);
  int CreateDecoderLocked();   // under packet_mutex_
  int DestroyDecoderLocked();  // under packet_mutex_; 0 or -9974
  void PushToDecoderLocked(const uint8_t* data, int length);  // under packet_mutex_
  void CutBlocks(const uint8_t* pcm, int bytes, int64_t* timestamp);      // under frame_mutex_
  void EmitBlock(const uint8_t* pcm, int64_t timestamp);                  // under frame_mutex_
  void ReportTimePoint(int64_t timestamp, int stage, int count1 = 0, int count2 = 0);
  void CallRecords(int kind, const uint8_t* data, int length);
  QueueCounts CurrentCounts();
  // Counts one pull for the quality report (tick thread).
  void CountPull(const PullResult& pulled, bool gotBlock);
  // Hands a block the mixer takes to play to the live streams (tick
  // thread): an export records the sound as it is heard, beside the
  // pictures shown then; the decoder runs up to a second ahead of both.
  void ForwardLive(MediaBuffer& block);

  SoundBlendRecv* const given_mixer_;
  const Clocks clocks_;
  const LiveSink live_sink_;
  std::atomic<int> stream_id_{0};
  char syn_id_[kSynIDBytes] = {};  // set once at creation, before the stream is shared

  std::mutex control_mutex_;            // serialises start and stop
  SoundBlendRecv* mixer_ = nullptr;     // guarded by control_mutex_ (set before running_)
  // Its mixer mixes by record time (blocks labelled with their start).
  std::atomic<bool> by_record_time_{false};
  std::atomic<bool> running_{false};

  std::mutex packet_mutex_;             // the decoder lock
  IAudioCodec* decoder_ = nullptr;      // guarded by packet_mutex_
  Format format_;                       // guarded by packet_mutex_
  QosData* qos_ = nullptr;              // guarded by packet_mutex_
  ZRRozidovQosData qos_ops_;
  std::vector<uint8_t> packet_frame_;   // guarded by packet_mutex_
  ArrivalTiming timing_;                // fed under packet_mutex_, read anywhere
  std::atomic<int> mix_rate_{8000};
  int64_t qos_eval_time_ = 0;           // guarded by packet_mutex_

  std::mutex frame_mutex_;              // the decode path
  std::unique_ptr<PcmResampler> resampler_;  // guarded by frame_mutex_
  int decoded_channels_ = 1;            // guarded by frame_mutex_
  int block_bytes_ = 0;                 // guarded by frame_mutex_
  int frame_mix_rate_ = 8000;           // guarded by frame_mutex_
  VadHolder* vad_ = nullptr;            // guarded by frame_mutex_
  MediaBufferPool pool_;                // guarded by frame_mutex_
  std::vector<int16_t> converted_;      // guarded by frame_mutex_ (one second at the mix rate)
  std::vector<uint8_t> assembly_;       // guarded by frame_mutex_
  int pending_ = 0;                     // guarded by frame_mutex_
  double level_sum_ = 0;                // guarded by frame_mutex_
  int level_blocks_ = 0;                // guarded by frame_mutex_
  bool over_bound_logged_ = false;      // guarded by frame_mutex_

  BlockQueue queue_;
  LipSync lip_;  // tick thread only

  std::shared_mutex pairing_mutex_;
  IAVSyn* partner_ = nullptr;  // guarded by pairing_mutex_

  std::mutex counts_mutex_;
  int max_count_ = -1, vad_start_ = -1, vad_stop_ = -1;  // guarded by counts_mutex_

  std::mutex stats_mutex_;
  struct Stats {
    int emptyPacketsRemove = 0, audioDiscardTimes = 0, emptyPacketsInsert = 0;
    int one = 0, two = 0, three = 0, fourToTen = 0, moreThanTen = 0;
    int emptyRun = 0, pulls = 0;
  } stats_;  // guarded by stats_mutex_

  std::atomic<TimePointCallback> time_point_{nullptr};
  std::atomic<AudioDBCallback> level_callback_{nullptr};
  std::atomic<DeviceLostCallback> device_lost_{nullptr};

  std::mutex live_mutex_;
  std::vector<int> live_ids_;  // guarded by live_mutex_

  std::mutex record_mutex_;
  std::map<std::string, AudioRecordCallback*> records_;  // guarded by record_mutex_

  std::mutex device_mutex_;
  std::string device_;  // guarded by device_mutex_
};

// Installs the class as the factory of mixed audio receive streams.
void InstallSoundBlendRecvStreamFactory(StreamManager* registry);

}  // namespace avcore::audio
