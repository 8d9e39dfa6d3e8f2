/*
 * Turns one stream's incoming audio packets into 20 ms mono blocks at the mix rate and gives them
 * to the mixer when its tick asks. AnalysisAudio feeds the decoder, whose callback leads to
 * OnDecodedFrame; CutBlocks and EmitBlock then cut, stamp and queue the sound, and GetAudioData or
 * GetAudioDataAt takes it out. packet_mutex_ guards the decoder and is taken before frame_mutex_,
 * which guards conversion and the half-filled block; the pulls take neither, so a slow decode does
 * not hold up a tick. StartStream and StopStream, serialised by control_mutex_, bound the time in
 * which AnalysisAudio accepts packets.
 */
#include "avcore/audio/sound_blend_recv_stream.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <new>

#include "avcore/audio/audio_block.h"
#include "avcore/audio/audio_level.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/clock_sync.h"
#include "avcore/audio/pcm_resampler.h"
#include "avcore/audio/sound_blend_recv.h"
#include "avcore/audio/time_point_report.h"
#include "avcore/audio/vad.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/live/live_frame.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/record_time.h"
#include "avcore/core/stream_manager.h"
#include "avcore/core/wrapping_time.h"
#include "avcore/include/live_params.h"
#include "avcore/tracelog/trace_log.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

constexpr int kRecordKindDecoded = 2;
constexpr int kRecordKindMixed = 3;
constexpr int kLiveSource = 4;
constexpr int kMediaAudio = 2;
// Counted in blocks: 250 blocks of 20 ms put one level line in the log for every 5 s of decoded
// sound.
constexpr int kLevelLogBlocks = 250;

// The last evaluated statistics of the streams 501-504, for their reports.
struct QosRow {
  // The order is that of the array GetQos fills: silent blocks removed, pulls that discarded,
  // empty pulls, then runs of one, two, three, four to ten and more than ten empty pulls.
  int values[8] = {};
  double rate = 0;
};
// May be taken while packet_mutex_ and stats_mutex_ are held, as GetQos does, so nothing may take
// either of those while holding this one.
std::mutex g_qos_table_mutex;
QosRow g_qos_table[4];  // guarded by g_qos_table_mutex

// Bytes in 20 ms of 16-bit mono. At 16000 Hz that is 256000 bits a second, 5120 in a fiftieth, 640
// bytes. Clearing the lowest bit keeps whole samples at rates that do not divide evenly: 11025 Hz
// gives 441, cut to 440.
int BlockBytesOf(int mixRate) {
  int bytes = (mixRate * 16 * 1 / 50) / 8;
  return bytes & ~1;
}

}  // namespace

// The performance counter times packet arrivals and lip-sync samples; the time of day only spaces
// the QoS evaluations in GetQos.
SoundBlendRecvStream::Clocks SoundBlendRecvStream::DefaultClocks() { return Clocks{&GetPerfCounterMs, &GetTimeOfDayMs}; }

// A null mixer means the process-wide one, which is looked up when it is needed and not here, so
// constructing a stream does not create the mixer.
SoundBlendRecvStream::SoundBlendRecvStream(SoundBlendRecv* mixer, Clocks clocks, LiveSink live)
    : given_mixer_(mixer), clocks_(clocks), live_sink_(live), packet_frame_(kAudioPacketBufferBytes) {}

// Stopping first takes this object out of the mixer, which holds a bare pointer to it. The rest is
// released again here because a StartStream that failed half way leaves a decoder, QoS state or
// voice detector behind without running_ being set, and StopStream then does nothing.
SoundBlendRecvStream::~SoundBlendRecvStream() {
  if (running_.load()) StopStream();
  std::lock_guard<std::mutex> lock(packet_mutex_);
  DestroyDecoderLocked();
  qos_ops_.QosRelease(qos_);
  qos_ = nullptr;
  std::lock_guard<std::mutex> frame(frame_mutex_);
  VadFree(vad_);
  vad_ = nullptr;
}

// ---------------------------------------------------------------- control

int SoundBlendRecvStream::StartStream() {
  std::lock_guard<std::mutex> control(control_mutex_);
  int id = stream_id_.load();
  if (running_.load()) {
    LogMessage("[SoundBlendRecvStream] : StreamID[%d] StartStream has already Start !", id);
    return 0;
  }
  // Read once, so that block size, conversion buffer, decoder and mixer format all agree even if
  // the setting changes meanwhile. A new setting takes effect at the next start.
  const int mixRate = Settings().mixSampleRate.load();
  {
    std::lock_guard<std::mutex> lock(packet_mutex_);
    if (qos_ == nullptr) {
      int ret = qos_ops_.QosInit(&qos_);
      if (ret != 0) {
        LogError("[SoundBlendRecvStream] : Start QosInit Failed!ret=%d", ret);
        return -9977;
      }
    }
  }
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    if (vad_ == nullptr) vad_ = VadCreate(3);
    if (vad_ == nullptr) {
      LogError("SoundBlendRecvStream[%d] create vad failed", id);
      return -9977;
    }
    frame_mix_rate_ = mixRate;
    block_bytes_ = BlockBytesOf(mixRate);
    assembly_.resize(static_cast<size_t>(block_bytes_ + kBlockTrailerBytes));
    // Samples left from an earlier run may not fit a block that has become smaller. Keeping them
    // would make CutBlocks compute a negative number of bytes to copy.
    if (pending_ > block_bytes_) pending_ = 0;
    // One second of mono samples at the mix rate, the most a single Convert call in OnDecodedFrame
    // may write.
    converted_.resize(static_cast<size_t>(mixRate));
  }
  // The atomic copy serves AnalysisAudio and ForwardLive, which read the rate without the frame
  // lock; frame_mix_rate_ is the one used under that lock.
  mix_rate_ = mixRate;
  {
    std::lock_guard<std::mutex> lock(packet_mutex_);
    if (decoder_ == nullptr) {
      // A decoder for mono Speex at the mix rate stands ready before any packet has told its
      // format. Its output is already in the mix format, so no resampler is needed; the first
      // packet of another format makes AnalysisAudio replace it.
      Format wanted{mixRate, 16, 1, kCodecSpeex};
      Format previous = format_;
      format_ = wanted;
      {
        std::lock_guard<std::mutex> frame(frame_mutex_);
        resampler_.reset();
        decoded_channels_ = 1;
      }
      int ret = CreateDecoderLocked();
      if (ret != 0) {
        // Putting the old format back keeps format_ from naming a decoder that does not exist.
        format_ = previous;
        return ret;
      }
    }
  }
  SoundBlendRecv* mixer = given_mixer_ != nullptr ? given_mixer_ : SoundBlendRecv::GetInstance();
  if (mixer == nullptr) {
    LogError("[SoundBlendRecvStream] : SoundBlendRecv::GetInstance failed!");
    return -9977;
  }
  mixer_ = mixer;
  // Must be known before sound is decoded: it decides how OnDecodedFrame stamps blocks and whether
  // EmitBlock bounds the queue.
  by_record_time_.store(mixer->MixesByRecordTime());
  mixer->SetAudioParam(mixRate, 16, 1);
  if (TimePointCallback tp = time_point_.load()) mixer->SetTimePointCallback(tp);
  if (mixer->AddSource(this) != 0) return -9977;
  {
    // Under the packet lock, so a packet is either ignored whole or handled with everything set
    // up. Resetting the evaluation time makes the first QoS figures cover at least a second.
    std::lock_guard<std::mutex> lock(packet_mutex_);
    qos_eval_time_ = clocks_.timeOfDayMs();
    running_ = true;
  }
  LogMessage("[SoundBlendRecvStream] : StreamID[%d] Start Success!", id);
  return 0;
}

// Takes the source out of the mixer first and only then tears down what feeds it. A failing step
// does not end the stop: the rest is still released, and the code of the first failure is
// returned.
int SoundBlendRecvStream::StopStream() {
  std::lock_guard<std::mutex> control(control_mutex_);
  int id = stream_id_.load();
  if (!running_.load()) {
    LogMessage("[SoundBlendRecvStream] : StreamID[%d] StopStream has already Stop !", id);
    return 0;
  }
  int result = 0;
  {
    std::shared_lock<std::shared_mutex> pairing(pairing_mutex_);
    if (partner_ != nullptr) partner_->SetAudioTime(INT64_MIN);
  }
  if (mixer_->RemoveSource(this) != 0) result = -9976;
  {
    // Waits for a packet being analysed; later ones find running_ false. The decoder goes before
    // the frame lock is taken, so a decoded frame delivered during its release can still take that
    // lock instead of blocking against this thread.
    std::lock_guard<std::mutex> lock(packet_mutex_);
    running_ = false;
    int ret = DestroyDecoderLocked();
    if (ret != 0 && result == 0) result = ret;
    qos_ops_.QosRelease(qos_);
    qos_ = nullptr;
    std::lock_guard<std::mutex> frame(frame_mutex_);
    VadFree(vad_);
    vad_ = nullptr;
    resampler_.reset();
  }
  {
    // A null block of length 0 is the end mark. Each tap gets one for the decoded sound and one
    // for the mixed sound, so it can close both.
    std::lock_guard<std::mutex> records(record_mutex_);
    for (auto& [key, record] : records_) {
      record->OnAudioFrame(key.c_str(), id, kRecordKindDecoded, nullptr, 0);
      record->OnAudioFrame(key.c_str(), id, kRecordKindMixed, nullptr, 0);
    }
  }
  LogMessage("[SoundBlendRecvStream] : StreamID[%d] Stop Success!", id);
  return result;
}

// ---------------------------------------------------------------- decoder

int SoundBlendRecvStream::CreateDecoderLocked() {
  AudioCodecParam param{AudioTypeCodeOf(format_.codecType), format_.sampleRate, format_.channels,
                        format_.bitsPerSample, 0};
  decoder_ = ZRAudioCodecCreate(&param, 0, this);
  if (decoder_ == nullptr) {
    LogError("[SoundBlendRecvStream] : malloc audio decoder Failed!");
    return -10000;
  }
  int ret = ZRAudioCodecSetCallBack(decoder_, &SoundBlendRecvStream::OnDecoderFrame, 0);
  if (ret != 0) {
    LogError("[SoundBlendRecvStream] : Start AudioDecoderSetCallback Failed!ret=%d", ret);
    ZRAudioCodecDestroy(decoder_);
    decoder_ = nullptr;
    return -9975;
  }
  ret = ZRAudioCodecInit(decoder_, &param);
  if (ret != 0) {
    LogError("[SoundBlendRecvStream] : Start AudioDecoderInit Failed!ret=%d", ret);
    ZRAudioCodecDestroy(decoder_);
    decoder_ = nullptr;
    return -9975;
  }
  return 0;
}

// The decoder is destroyed and forgotten even when its release fails, so -9974 reports the failure
// but leaves nothing to release again. AnalysisAudio gives up the current packet on that code, and
// the next one builds a new decoder.
int SoundBlendRecvStream::DestroyDecoderLocked() {
  if (decoder_ == nullptr) return 0;
  int ret = ZRAudioCodecRelease(decoder_);
  ZRAudioCodecDestroy(decoder_);
  decoder_ = nullptr;
  if (ret != 0) {
    LogError("[SoundBlendRecvStream] : Stop AudioDecoderRelease Failed!ret=%d", ret);
    return -9974;
  }
  return 0;
}

// Expects the encoded payload followed by its timestamp in the last kBlockTrailerBytes bytes. The
// stamp is copied out because it may lie at an unaligned address, and the decoder gets only the
// bytes before it. Without a decoder, as after a stop, the data is dropped.
void SoundBlendRecvStream::PushToDecoderLocked(const uint8_t* data, int length) {
  if (decoder_ == nullptr || length < kBlockTrailerBytes) return;
  int64_t ts;
  std::memcpy(&ts, data + length - kBlockTrailerBytes, sizeof(ts));
  ReportTimePoint(ts, 2108);
  ACodecBuffer buffer{const_cast<uint8_t*>(data), length - kBlockTrailerBytes, static_cast<uint64_t>(ts)};
  ZRPushAudioFrame(decoder_, &buffer);
}

// May run inside ZRPushAudioFrame, whose caller holds packet_mutex_. Neither this nor anything it
// leads to may take that lock, or the thread would block on itself.
void SoundBlendRecvStream::OnDecoderFrame(void* user, const ACodecBuffer* frame) {
  auto* self = static_cast<SoundBlendRecvStream*>(user);
  if (self == nullptr || frame == nullptr) return;
  self->ReportTimePoint(static_cast<int64_t>(frame->timestamp), 2109);
  self->OnDecodedFrame(frame->data, frame->length, static_cast<int64_t>(frame->timestamp));
}

// ---------------------------------------------------------------- packets

void SoundBlendRecvStream::OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) {
    LogError("[SoundBlendRecvStream] : OnMediaFrame Invalid Frame Date!");
    return;
  }
  if (mediaSource < 0 || mediaSource > 8) {
    LogError("[SoundBlendRecvStream] : OnMediaFrame Invalid mediaSource!");
    return;
  }
  if (mediaType < 0 || mediaType > 2) {
    LogError("[SoundBlendRecvStream] : OnMediaFrame Invalid mediaType!");
    return;
  }
  if (mediaType != kMediaAudio) return;
  // Source 6 delivers whole packets whose header names the format. Source 8 delivers a bare
  // payload with its stamp behind it, decoded with whatever decoder stands at that moment. Audio
  // from the other accepted sources is ignored without a message.
  if (mediaSource == 6) {
    if (AnalysisAudio(data, length) != 0) LogError("AnalysisAudio failed");
  } else if (mediaSource == 8) {
    std::lock_guard<std::mutex> lock(packet_mutex_);
    PushToDecoderLocked(data, length);
  }
}

// Parses one packet, rebuilds decoder and resampler if the format changed, and decodes it. Returns
// 0 also when stopped, 1 for a packet that cannot be parsed, or the code of the step that failed.
int SoundBlendRecvStream::AnalysisAudio(const uint8_t* packet, int length) {
  std::lock_guard<std::mutex> lock(packet_mutex_);
  if (!running_.load()) return 0;  // packets are ignored while stopped
  qos_ops_.UpdateAudioDecodeFrameLen(qos_, length);
  // Taken before decoding, so that the time spent in the decoder is not counted as network delay
  // when the timing gets it below.
  const int64_t now = clocks_.perfMs();
  ParsedAudioPacket parsed;
  if (ParseAudioPacket(packet, length, PacketBits::kSixteenOnly, &parsed) != 0) return 1;

  Format incoming{parsed.sampleRate, parsed.bitsPerSample, parsed.channels, parsed.codecType};
  // A missing decoder counts as a change of format too, so a stream whose last rebuild failed
  // recovers with the next packet even if the format stays the same.
  if (!(incoming == format_) || decoder_ == nullptr) {
    LogMessage("[SoundBlendRecvStream] : Analysis Audio codecID:%d, channels:%d, bitsPersample:%d, sampleRate:%d",
               incoming.codecType, incoming.channels, incoming.bitsPerSample, incoming.sampleRate);
    int ret = DestroyDecoderLocked();
    if (ret != 0) return ret;
    const int mixRate = mix_rate_.load();
    {
      // Released before the decoder is created and used, because decoded frames take it. The
      // samples still waiting in assembly_ need no clearing: they are already mono at the mix
      // rate, whatever the packets carried.
      std::lock_guard<std::mutex> frame(frame_mutex_);
      resampler_.reset();
      decoded_channels_ = incoming.channels;
      if (incoming.sampleRate != mixRate || incoming.channels != 1) {
        resampler_ = PcmResampler::Create(incoming.sampleRate, incoming.channels, mixRate);
        if (!resampler_) {
          LogError("[SoundBlendRecvStream] : create resampler Failed!");
          return -10000;
        }
      }
    }
    // The new format is kept only once its decoder exists, so a failed
    // creation is retried by the next packet.
    Format previous = format_;
    format_ = incoming;
    ret = CreateDecoderLocked();
    if (ret != 0) {
      format_ = previous;
      return ret;
    }
    LogMessage("[SoundBlendRecvStream] : AnalysisAudio Success!");
  }

  // Lays the payload out as PushToDecoderLocked expects it, with the stamp right behind, the same
  // shape source 8 delivers.
  uint8_t* frame = packet_frame_.data();
  std::memcpy(frame, parsed.payload, static_cast<size_t>(parsed.payloadLength));
  ReportTimePoint(static_cast<int64_t>(parsed.timestamp), 2107);
  int64_t ts = static_cast<int64_t>(parsed.timestamp);
  std::memcpy(frame + parsed.payloadLength, &ts, sizeof(ts));
  PushToDecoderLocked(frame, parsed.payloadLength + kBlockTrailerBytes);

  timing_.OnPacket(ts, now);
  return 0;
}

// ---------------------------------------------------------------- decoded audio

void SoundBlendRecvStream::OnDecodedFrame(const uint8_t* pcm, int length, int64_t timestamp) {
  if (pcm == nullptr || length <= 0 || !AcceptRecordTime(timestamp, "[SoundBlendRecvStream]")) return;
  std::lock_guard<std::mutex> frame(frame_mutex_);
  // With a block size of 0 the loop in CutBlocks would use up no bytes and never end.
  if (block_bytes_ <= 0) return;
  // A block completed from what the frame before left over carries this
  // frame's stamp, though it started that much earlier. A mixer that mixes
  // by record time takes it at the time it started instead: frames that are
  // no whole number of blocks (AAC's 1024 samples) would otherwise label
  // their blocks up to a block late and unevenly, and the mix would find
  // them off its step.
  const int bytesPerSecond = frame_mix_rate_ * 2;
  const int64_t leftOverMs = by_record_time_.load() && bytesPerSecond > 0
                                 ? int64_t{pending_} * 1000 / bytesPerSecond
                                 : 0;
  // Example at 16000 Hz with 640-byte blocks and frames of 1024 samples: the frame stamped 0 gives
  // blocks 0, 20 and 40 and leaves 128 bytes, which are 4 ms. The next frame is stamped 64, so its
  // first block starts at 60, in step with those before.
  int64_t ts = WrapSub(timestamp, leftOverMs);
  const int oneSecond = frame_mix_rate_ * 2;
  if (resampler_) {
    // Pieces of 100 ms of input never convert to more than one second.
    const int channels = std::max(decoded_channels_, 1);
    const int frameBytes = 2 * channels;
    int frames = length / frameBytes;
    // Counted in input frames but sized from the mix rate. At a mix rate of 16000 it is 1600
    // frames; from 8000 Hz input that is 200 ms, converting to about 3200 samples, well within the
    // 16000 that converted_ holds.
    const int piece = std::max(frame_mix_rate_ / 10, 1);
    const int16_t* in = reinterpret_cast<const int16_t*>(pcm);
    while (frames > 0) {
      int take = std::min(frames, piece);
      int got = resampler_->Convert(in, take, converted_.data(), static_cast<int>(converted_.size()));
      if (got < 0) return;
      CutBlocks(reinterpret_cast<const uint8_t*>(converted_.data()), got * 2, &ts);
      in += take * channels;
      frames -= take;
    }
  } else {
    for (int offset = 0; offset < length; offset += oneSecond) {
      // The sound already has the mix format and is cut straight from the decoder's buffer.
      // Masking the lowest bit drops a stray odd byte, so samples never get split between blocks.
      int piece = std::min(oneSecond, length - offset) & ~1;
      CutBlocks(pcm + offset, piece, &ts);
    }
  }
}

// Joins the bytes left over with the new ones and emits every full block, keeping the rest in
// assembly_. With 640-byte blocks, 128 bytes waiting and 2048 arriving, the first block takes 512
// of them, two more come straight from pcm uncopied, and 256 wait. The stamp moves on 20 ms a
// block through the caller's variable, so the next piece of the same frame continues it. On return
// pending_ is below a block.
void SoundBlendRecvStream::CutBlocks(const uint8_t* pcm, int bytes, int64_t* timestamp) {
  const int b = block_bytes_;
  while (pending_ + bytes >= b) {
    const uint8_t* whole = pcm;
    int used = b;
    if (pending_ > 0) {
      used = b - pending_;
      std::memcpy(assembly_.data() + pending_, pcm, static_cast<size_t>(used));
      whole = assembly_.data();
      pending_ = 0;
    }
    pcm += used;
    bytes -= used;
    EmitBlock(whole, *timestamp);
    *timestamp = WrapAdd(*timestamp, 20);
  }
  if (bytes > 0) {
    std::memcpy(assembly_.data() + pending_, pcm, static_cast<size_t>(bytes));
    pending_ += bytes;
  }
}

// Runs under frame_mutex_. A block is the samples followed by the stamp of the first one, the
// layout the live streams take as well. Recording taps are called before the queue's bound is
// checked, so they also get blocks the queue refuses.
void SoundBlendRecvStream::EmitBlock(const uint8_t* pcm, int64_t ts) {
  const int b = block_bytes_;
  MediaBufferPtr block = pool_.GetBuffer(kBlockCapacity);
  if (!block) {
    LogError("SoundBlendRecvStream::OnMediaFrame get buffer failed");
    return;
  }
  uint8_t* data = block->GetData();
  std::memcpy(data, pcm, static_cast<size_t>(b));
  std::memcpy(data + b, &ts, sizeof(ts));
  block->SetLength(b + kBlockTrailerBytes);
  // The voice mark travels with the block, so that the queue can remove silent blocks first when
  // it has to shorten a backlog.
  bool voice = VadProcess(vad_, reinterpret_cast<const int16_t*>(data), b, frame_mix_rate_) != 0;
  SetBlockInfo(block.get(), ts, voice);
  ReportTimePoint(ts, 2110);
  ReportTimePoint(ts, 2200, SoundBlendBufferCounts().maxCount, queue_.size());
  CallRecords(kRecordKindDecoded, data, b);
  if (by_record_time_.load()) {
    // Nothing trims the queue on the record clock: it is bounded here.
    const int queued = queue_.size();
    if (queued >= kMostBlocksOnClock) {
      if (!over_bound_logged_)
        LogError("SoundBlendRecvStream[%d] : %d blocks wait for the record clock, its bound: blocks are refused "
                 "until half of them have played",
                 stream_id_.load(), queued);
      over_bound_logged_ = true;
      return;
    }
    // The message is armed again only once the queue is below half its bound, so a queue hovering
    // around the bound logs once and not for every block.
    if (queued < kMostBlocksOnClock / 2) over_bound_logged_ = false;
  }
  queue_.Append(block);

  const int16_t* samples = reinterpret_cast<const int16_t*>(data);
  int64_t sum = 0;
  // Widening to int first keeps the absolute value of -32768 representable.
  for (int i = 0; i < b / 2; ++i) sum += std::abs(static_cast<int>(samples[i]));
  double mean = static_cast<double>(sum) / (b / 2);
  if (AudioDBCallback callback = level_callback_.load()) callback(stream_id_.load(), 1, LevelDb(mean), -90.0);
  level_sum_ += mean;
  if (++level_blocks_ >= kLevelLogBlocks) {
    LogMessage("SoundBlendRecvStream[%d] audio db : %.1lf", stream_id_.load(), LevelDb(level_sum_ / level_blocks_));
    level_sum_ = 0;
    level_blocks_ = 0;
  }
}

// ---------------------------------------------------------------- the pull

QueueCounts SoundBlendRecvStream::CurrentCounts() {
  BufferCounts global = SoundBlendBufferCounts();
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return QueueCounts{max_count_ > 0 ? max_count_ : global.maxCount, vad_start_ > 0 ? vad_start_ : global.vadStart,
                     vad_stop_ > 0 ? vad_stop_ : global.vadStop};
}

// The pull for a mixer without a record clock. The distance to the paired video decides how many
// blocks lip_ holds back, and the queue trims its backlog by the current counts. The shared
// pairing lock keeps SetAVSyn from exchanging the partner during the call.
MediaBufferPtr SoundBlendRecvStream::GetAudioData() {
  {
    std::shared_lock<std::shared_mutex> pairing(pairing_mutex_);
    if (partner_ != nullptr) {
      int64_t diff = -1;
      partner_->GetVideoTimeDiff(&diff, timing_.first_timestamp(), timing_.first_local());
      lip_.Sample(diff, timing_.arrival_delay(), clocks_.perfMs(), Settings().audioWaitVideoMaxTime.load());
    }
  }
  PullResult pulled = queue_.Pull(lip_.hold_back_blocks(), CurrentCounts());
  CountPull(pulled, static_cast<bool>(pulled.block));
  if (pulled.block) ForwardLive(*pulled.block.get());
  return std::move(pulled.block);
}

// Gives the block that belongs at `heard`, or none. With heard 1000, tolerance 10 and blocks 960,
// 980 and 1000 queued, the first two are dropped, *droppedUntil ends at 1000 and the third is
// returned. If the front block is 1040 instead, nothing is returned and it stays queued for a
// later tick. With heard unset the front block is taken whatever its time.
MediaBufferPtr SoundBlendRecvStream::GetAudioDataAt(int64_t heard, int64_t toleranceMs, int64_t* droppedUntil) {
  *droppedUntil = RecordClock::kUnset;
  // Blocks whose time has passed go, at most a second's worth per tick, so
  // one tick stays short whatever piled up. Nothing else is trimmed: on the
  // record clock the queue holds what the feed read ahead, blocks that wait
  // for their time, not a backlog to catch up with. The counts that trim a
  // live stream's queue (half a second at most) cut such blocks out of the
  // sound as soon as the feed ran further ahead, after every seek.
  constexpr int kMostDropsPerTick = 50;
  const QueueCounts unbounded{INT_MAX, INT_MAX, INT_MAX};
  PullResult pulled = queue_.TrimThenPeek(unbounded);
  MediaBufferPtr block = pulled.block;
  // pulled is kept for its counts until CountPull; letting go of its reference here frees a late
  // block when it is dropped and not at the end of the call.
  pulled.block = MediaBufferPtr();
  for (int dropped = 0; block && heard != RecordClock::kUnset; ++dropped) {
    const AudioClockSync::Action action = AudioClockSync::Align(BlockTimestamp(block.get()), heard, toleranceMs).action;
    if (action == AudioClockSync::Action::kPlay) break;
    // Reached with the block only peeked at, so leaving it out of the result does not lose it.
    // After 50 drops a further late block waits for the next tick, but one in step would still
    // have been played by the check above.
    if (action == AudioClockSync::Action::kSilenceFirst || dropped == kMostDropsPerTick) {
      block = MediaBufferPtr();
      break;
    }
    *droppedUntil = WrapAdd(BlockTimestamp(block.get()), SoundBlendRecv::kTickMs);
    queue_.PopFront(block.get());
    block = queue_.TrimThenPeek(unbounded).block;
  }
  if (block) queue_.PopFront(block.get());
  CountPull(pulled, static_cast<bool>(block));
  if (block) ForwardLive(*block.get());
  return block;
}

// The ids are copied so the sink runs without live_mutex_: a slow live stream does not block
// registering, and the sink may itself register or unregister. A stream unregistered in that
// moment can still get this one block.
void SoundBlendRecvStream::ForwardLive(MediaBuffer& block) {
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> live(live_mutex_);
    if (live_ids_.empty()) return;
    ids = live_ids_;
  }
  LiveSourceInfo info{};
  info.streamID = stream_id_.load();
  std::memcpy(info.synID, syn_id_, std::min(sizeof(info.synID), sizeof(syn_id_)));
  // Audio sources fill the three picture fields with their format.
  info.width = mix_rate_.load();
  info.height = 1;
  info.fps = 16;
  // The block is what the live streams take: the mix-rate samples, then
  // the stamp of the first.
  for (int id : ids) live_sink_(id, &info, kLiveSource, kMediaAudio, block.GetData(), block.GetLength());
}

// Runs of empty pulls are sorted by length only when a block ends them: two empty pulls and then a
// block add 2 to emptyPacketsInsert and 1 to stats_.two. A run still going on is in emptyRun
// alone.
void SoundBlendRecvStream::CountPull(const PullResult& pulled, bool gotBlock) {
  if (pulled.trimWanted > 0) {
    const int64_t jitter = timing_.jitter();
    LogMessage("SoundBlendRecvStream : need remove empty packet : %d, queue size : %d, jitter : %lld", pulled.trimWanted,
               pulled.lengthBefore, static_cast<long long>(jitter));
    if (pulled.removedSilent > 0) LogMessage("SoundBlendRecvStream : remove %d empty packets", pulled.removedSilent);
  }
  std::lock_guard<std::mutex> lock(stats_mutex_);
  ++stats_.pulls;
  stats_.emptyPacketsRemove += pulled.removedSilent;
  if (pulled.dropped > 0) ++stats_.audioDiscardTimes;
  if (!gotBlock) {
    ++stats_.emptyPacketsInsert;
    ++stats_.emptyRun;
  } else if (stats_.emptyRun > 0) {
    int k = stats_.emptyRun;
    if (k == 1) ++stats_.one;
    else if (k == 2) ++stats_.two;
    else if (k == 3) ++stats_.three;
    else if (k <= 10) ++stats_.fourToTen;
    else ++stats_.moreThanTen;
    stats_.emptyRun = 0;
  }
}

void SoundBlendRecvStream::SetAudioTime(int64_t time) {
  std::shared_lock<std::shared_mutex> pairing(pairing_mutex_);
  if (partner_ != nullptr) partner_->SetAudioTime(time);
}

// The exclusive lock waits for calls into the old partner, so once this returns no thread of this
// stream is using it. The partner is not owned: its owner must unpair it with null before
// destroying it.
void SoundBlendRecvStream::SetAVSyn(IAVSyn* partner) {
  std::unique_lock<std::shared_mutex> pairing(pairing_mutex_);
  if (partner == nullptr && partner_ != nullptr) partner_->SetAudioTime(INT64_MIN);
  partner_ = partner;
  if (partner_ != nullptr) partner_->SetAudioTime(0);
  LogMessage("SoundBlendRecvStream::SetAVSyn %p", static_cast<void*>(partner));
}

// ---------------------------------------------------------------- settings

int SoundBlendRecvStream::SetSynID(const char* synID) {
  if (synID == nullptr || synID[0] == '\0') {
    LogError("[SoundBlendRecvStream] : SetSynID synID is NULL");
    return -10001;
  }
  size_t n = strnlen(synID, kSynIDBytes - 1);
  std::memset(syn_id_, 0, sizeof(syn_id_));
  std::memcpy(syn_id_, synID, n);
  LogMessage("[SoundBlendRecvStream] : SetSynID %s", syn_id_);
  if (given_mixer_ == nullptr && SoundBlendRecv::GetInstance() == nullptr) return -9977;
  return 0;
}

// The render belongs to the mixer, so the device changes for all of its sources. The name is
// remembered here only after the mixer took it, so GetAudioRender does not report a device that
// was refused.
int SoundBlendRecvStream::SetAudioRender(const char* device) {
  if (device == nullptr || device[0] == '\0') {
    LogError("[SoundBlendRecvStream] : SetAudioRender Failed !");
    return -10001;
  }
  SoundBlendRecv* mixer = given_mixer_ != nullptr ? given_mixer_ : SoundBlendRecv::GetInstance();
  if (mixer == nullptr || mixer->SetAudioRender(device) != 0) {
    LogError("[SoundBlendRecvStream] : SetAudioRender Failed !");
    return -9985;
  }
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    device_.assign(device, strnlen(device, kDeviceBytes - 1));
  }
  LogMessage("[SoundBlendRecvStream] : SetAudioRender Success !");
  return 0;
}

// Copies at most capacity - 1 bytes and always ends the text, so a longer name is cut short and a
// capacity of 1 yields an empty string.
int SoundBlendRecvStream::GetAudioRender(char* device, int capacity) {
  if (device == nullptr || capacity <= 0) return -10001;
  std::lock_guard<std::mutex> lock(device_mutex_);
  size_t n = std::min(device_.size(), static_cast<size_t>(capacity - 1));
  std::memcpy(device, device_.data(), n);
  device[n] = '\0';
  LogMessage("[SoundBlendRecvStream] : GetAudioRender Success !");
  return 0;
}

int SoundBlendRecvStream::SetDeviceLostCallback(DeviceLostCallback callback) {
  if (callback == nullptr) {
    LogError("[SoundBlendRecvStream] :SetDeviceLostCallback devLostCB is NULL!");
    return -9977;
  }
  SoundBlendRecv* mixer = given_mixer_ != nullptr ? given_mixer_ : SoundBlendRecv::GetInstance();
  int ret = mixer != nullptr ? mixer->SetDeviceLostCallback(stream_id_.load(), callback) : -9977;
  if (ret != 0) {
    LogError("[SoundBlendRecvStream] : SetDeviceLostCallback failed!");
    return ret;
  }
  device_lost_ = callback;
  return 0;
}

int SoundBlendRecvStream::NotifyStopReceiving(int reason) {
  LogMessage("[%d]SoundBlendRecvStream::NotifyStopReceiving reason : %d", stream_id_.load(), reason);
  return 0;
}

// Takes effect for this stream's own reports at once; the mixer is handed the callback in
// StartStream.
int SoundBlendRecvStream::SetTimeCallBack(TimePointCallback callback) {
  if (callback == nullptr) {
    LogError("[SoundBlendRecvStream]: Invalid param SetTimeCallBack failed");
    return 0;
  }
  time_point_ = callback;
  LogMessage("[SoundBlendRecvStream]: SetTimeCallBack success");
  return 0;
}

int SoundBlendRecvStream::RegisterAudioDBCallback(AudioDBCallback callback) {
  int id = stream_id_.load();
  if (callback == nullptr) {
    LogError("[%d]SoundBlendRecvStream::RegisterAudioDBCallback invalid callback", id);
    return 1;
  }
  level_callback_ = callback;
  LogMessage("[%d]SoundBlendRecvStream::RegisterAudioDBCallback set audio db callback %p success", id,
             reinterpret_cast<void*>(callback));
  return 0;
}

// All three counts must be positive, because CurrentCounts reads zero as not set. They change
// together under the lock, so a pull never combines old and new ones.
int SoundBlendRecvStream::SetBufferCount(int maxCount, int vadStart, int vadStop) {
  int id = stream_id_.load();
  LogMessage("[%d]SoundBlendRecvStream::SetBufferCount discard count : %d, start vad count : %d, stop vad count : %d",
             id, maxCount, vadStart, vadStop);
  if (maxCount <= 0 || vadStart <= 0 || vadStop <= 0) {
    LogError("[%d]SoundBlendRecvStream::SetBufferCount invalid param", id);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    max_count_ = maxCount;
    vad_start_ = vadStart;
    vad_stop_ = vadStop;
  }
  LogMessage(
      "[%d]SoundBlendRecvStream::SetBufferCount success, discard count : %d, start vad count : %d, stop vad count : %d",
      id, maxCount, vadStart, vadStop);
  return 0;
}

int SoundBlendRecvStream::RegisterLiveStreamID(int liveID) {
  std::lock_guard<std::mutex> lock(live_mutex_);
  int id = stream_id_.load();
  if (std::find(live_ids_.begin(), live_ids_.end(), liveID) != live_ids_.end()) {
    LogError("[SoundBlendRecvStream] : streamID[%d] RegisterLiveStreamID[%d] is exist", id, liveID);
    return -10001;
  }
  live_ids_.push_back(liveID);
  LogMessage("[SoundBlendRecvStream] : streamID[%d] RegisterLiveStreamID[%d] Success!", id, liveID);
  return 0;
}

int SoundBlendRecvStream::UnRegisterLiveStreamID(int liveID) {
  std::lock_guard<std::mutex> lock(live_mutex_);
  int id = stream_id_.load();
  auto it = std::find(live_ids_.begin(), live_ids_.end(), liveID);
  if (it == live_ids_.end()) {
    LogMessage("[SoundBlendRecvStream] : streamID[%d] UnRegisterLiveStreamID[%d] is not exist!", id, liveID);
    return 0;
  }
  live_ids_.erase(it);
  LogMessage("[SoundBlendRecvStream] : streamID[%d] UnRegisterLiveStreamID[%d] Success!", id, liveID);
  return 0;
}

int SoundBlendRecvStream::AddAudioRecordCallback(const char* key, AudioRecordCallback* callback) {
  if (key == nullptr || key[0] == '\0') {
    LogError("SoundBlendRecvStream::AddAudioRecordCallback invalid key");
    return -1;
  }
  if (callback == nullptr) {
    LogError("SoundBlendRecvStream::AddAudioRecordCallback invalid callback");
    return -1;
  }
  // Only a running stream takes a tap: its stop gives every tap its end
  // marks, which a stream that never runs would never send. The control
  // lock keeps a stop from slipping between the check and the add.
  std::lock_guard<std::mutex> control(control_mutex_);
  if (!running_.load()) {
    LogError("SoundBlendRecvStream::AddAudioRecordCallback StreamID[%d] is not running", stream_id_.load());
    return -1;
  }
  std::lock_guard<std::mutex> lock(record_mutex_);
  // The first callback under a key stays: adding another under the same key reports success but
  // does not replace it. Remove the key first to exchange it.
  if (records_.count(key) != 0) {
    LogMessage("SoundBlendRecvStream::AddAudioRecordCallback audio record callback already exist for this key : %s", key);
    return 0;
  }
  SoundBlendRecv* mixer = given_mixer_ != nullptr ? given_mixer_ : SoundBlendRecv::GetInstance();
  if (mixer == nullptr) return -9977;
  records_.emplace(key, callback);
  mixer->AddAudioRecordCallback(key, callback);
  LogMessage("SoundBlendRecvStream::AddAudioRecordCallback success");
  return 0;
}

int SoundBlendRecvStream::RemoveAudioRecordCallback(const char* key) {
  if (key == nullptr || key[0] == '\0') {
    LogError("SoundBlendRecvStream::RemoveAudioRecordCallback invalid key");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    records_.erase(key);
  }
  SoundBlendRecv* mixer = given_mixer_ != nullptr ? given_mixer_ : SoundBlendRecv::GetInstance();
  if (mixer != nullptr) mixer->RemoveAudioRecordCallback(key);
  LogMessage("SoundBlendRecvStream::RemoveAudioRecordCallback success");
  return 0;
}

// The callbacks run under record_mutex_, which is not recursive, so a tap must not add or remove
// taps on this stream from inside OnAudioFrame.
void SoundBlendRecvStream::CallRecords(int kind, const uint8_t* data, int length) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  int id = stream_id_.load();
  for (auto& [key, record] : records_) record->OnAudioFrame(key.c_str(), id, kind, data, length);
}

void SoundBlendRecvStream::ReportTimePoint(int64_t timestamp, int stage, int count1, int count2) {
  ReportAudioTimePoint(time_point_.load(), stream_id_.load(), timestamp, stage, count1, count2);
}

// ---------------------------------------------------------------- QoS

int SoundBlendRecvStream::GetQos(StreamQosInfo* info, int) {
  if (info == nullptr) {
    LogError("[SoundBlendRecvStream] : GetQos invalid param!");
    return -10001;
  }
  if (!running_.load()) {
    LogError("[SoundBlendRecvStream] : GetQos the stream is not run!");
    return -1;
  }
  const int id = stream_id_.load();
  const int row = id - 501;
  const bool tabled = row >= 0 && row < 4;
  int values[8] = {};
  double rate = 0;
  if (tabled) {
    std::lock_guard<std::mutex> table(g_qos_table_mutex);
    std::memcpy(values, g_qos_table[row].values, sizeof(values));
    rate = g_qos_table[row].rate;
  }
  std::lock_guard<std::mutex> lock(packet_mutex_);
  int64_t now = clocks_.timeOfDayMs();
  if (now - qos_eval_time_ >= 1000) {
    qos_eval_time_ = now;
    qos_ops_.ComputeAudioDecodeBitrate(qos_);
    std::lock_guard<std::mutex> stats(stats_mutex_);
    int fresh[8] = {stats_.emptyPacketsRemove, stats_.audioDiscardTimes, stats_.emptyPacketsInsert, stats_.one,
                    stats_.two, stats_.three, stats_.fourToTen, stats_.moreThanTen};
    std::memcpy(values, fresh, sizeof(values));
    // The added 1 avoids a division by zero when nothing was pulled: 5 empty pulls out of 50 give
    // 5/51, about 0.098.
    rate = static_cast<double>(stats_.emptyPacketsInsert) / (stats_.pulls + 1);
    if (tabled) {
      std::lock_guard<std::mutex> table(g_qos_table_mutex);
      std::memcpy(g_qos_table[row].values, values, sizeof(values));
      g_qos_table[row].rate = rate;
    }
    // A run of empty pulls that spans the evaluation must survive the reset, or it would later be
    // counted as a shorter one.
    int run = stats_.emptyRun;
    stats_ = Stats{};
    stats_.emptyRun = run;
  }
  info->streamID = id;
  info->sampleRate = format_.sampleRate;
  info->bitsPerSample = format_.bitsPerSample;
  info->channels = format_.channels;
  // A stop can come between the check of running_ and the packet lock and release qos_; the
  // caller's bitrate field is then left untouched.
  if (qos_ != nullptr) {
    std::lock_guard<std::mutex> q(qos_->mutex);
    info->bitrate = qos_->audioDecBitrate;
  }
  std::snprintf(info->codec, sizeof(info->codec), "%s", AudioCodecNameOf(format_.codecType));
  info->emptyPacketsRemove = values[0];
  info->audioDiscardTimes = values[1];
  info->emptyPacketsInsert = values[2];
  info->oneEmptyPacket = values[3];
  info->twoEmptyPackets = values[4];
  info->threeEmptyPackets = values[5];
  info->fourToTenEmptyPackets = values[6];
  info->moreThanTenEmptyPackets = values[7];
  info->emptyPacketsRate = rate;
  return 0;
}

// Called to leave a position. Without clearing pending_, the first block afterwards would join old
// samples to new ones. The frame lock also waits for a frame being cut, so its blocks are in the
// queue before the queue is cleared; the other order would let them survive.
void SoundBlendRecvStream::DropHeld() {
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    pending_ = 0;
  }
  queue_.Clear();
}

void InstallSoundBlendRecvStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(SOUND_BLEND_RECV, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    // When the object cannot be allocated the factory returns an empty pointer, which its caller
    // has to check for.
    return std::unique_ptr<IIStream>(new (std::nothrow) SoundBlendRecvStream());
  });
}

}  // namespace avcore::audio
