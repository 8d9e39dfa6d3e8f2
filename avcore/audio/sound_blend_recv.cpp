#include "avcore/audio/sound_blend_recv.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include "avcore/audio/audio_block.h"
#include "avcore/audio/audio_mix.h"
#include "avcore/audio/echo_cancellation.h"
#include "avcore/audio/playback_loop.h"
#include "avcore/audio/time_point_report.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/live/live_frame.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/wrapping_time.h"
#include "avcore/tracelog/trace_log.h"
#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/log_rate_limit.h"

namespace avcore::audio {
namespace {

int SamplesPerTickOf(int mixRate) { return mixRate == 8000 ? 160 : 320; }

constexpr int kRecordKindMixed = 3;

}  // namespace

SoundBlendRecv* SoundBlendRecv::GetInstance() {
  static SoundBlendRecv* instance = new (std::nothrow) SoundBlendRecv(SamplesPerTickOf(Settings().mixSampleRate));
  if (instance == nullptr) {
    LogError("[SoundBlendRecv] : GetInstance Failed !");
    return nullptr;
  }
  LogMessage("[SoundBlendRecv] :  GetInstance Success !");
  return instance;
}

SoundBlendRecv::Seams SoundBlendRecv::DefaultSeams() {
  return Seams{DefaultRenderOps(),
               [] { return Switches().isPlayer.load() != 0 ? &PlayerRecordClock() : static_cast<RecordClock*>(nullptr); },
               kInHandMs, &OnLivePositionBegins};
}

SoundBlendRecv::SoundBlendRecv(int samplesPerTick, Seams seams)
    : samples_per_tick_(samplesPerTick), seams_(seams), tick_source_(&PlaybackTickSource()) {
  render_param_.streamID = kRenderStreamID;
}

SoundBlendRecv::~SoundBlendRecv() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (started_) Stop();
}

void SoundBlendRecv::SetTickSource(TickSource* source) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  tick_source_ = source != nullptr ? source : &PlaybackTickSource();
}

int SoundBlendRecv::source_count() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return source_count_;
}

bool SoundBlendRecv::started() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return started_;
}

int SoundBlendRecv::AddSource(MixerSource* source) {
  if (source == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  EchoCancellation* ec = EchoCancellation::GetInstance();
  if (ec == nullptr) {
    LogError("[SoundBlendRecv] : EchoCancellation::GetInstance Failed , g_ec is NULL!");
    return -9971;
  }
  int ret = ec->IncRecvCount();
  if (ret != 0) {
    LogError("[SoundBlendRecv] : g_ec->IncRecvCount Failed,ret=%d", ret);
    // The count went up all the same; take it back.
    ec->DecRecvCount();
    return -9971;
  }
  if (++source_count_ == 1) {
    ret = Start();
    if (ret != 0) {
      LogError("[SoundBlendRecv] : AddSource mSoundBlendRecv->Start Failed!ret=%d", ret);
      int dec = ec->DecRecvCount();
      if (dec != 0) LogError("[SoundBlendRecv] : g_ec->DecRecvCount Failed,ret=%d", dec);
      --source_count_;
      return ret;
    }
  }
  {
    std::unique_lock<std::shared_mutex> sources(source_mutex_);
    sources_.push_back(source);
  }
  LogMessage("[SoundBlendRecv] : AddSource Success, mSourceNum[%d]", source_count_);
  return 0;
}

int SoundBlendRecv::RemoveSource(MixerSource* source) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  {
    std::unique_lock<std::shared_mutex> sources(source_mutex_);
    auto it = std::find(sources_.begin(), sources_.end(), source);
    if (it == sources_.end()) {
      LogWarrning("SoundBlendRecv::RemoveSource could not found specified stream");
      return 0;
    }
    sources_.erase(it);
  }
  EchoCancellation* ec = EchoCancellation::GetInstance();
  if (ec == nullptr) {
    LogError("[SoundBlendRecv] : EchoCancellation::GetInstance failed !");
    return -9971;
  }
  int ret = ec->DecRecvCount();
  if (ret != 0) {
    LogError("[SoundBlendRecv] : g_ec->DecRecvCount failed ret=%d", ret);
    return ret;
  }
  if (--source_count_ == 0) {
    records_.Clear();
    ret = Stop();
    if (ret != 0) {
      LogError("[SoundBlendRecv] : mSoundBlendRecv->Stop failed ret=%d", ret);
      return ret;
    }
  }
  LogMessage("[SoundBlendRecv] : RemoveSource Success, mSourceNum[%d]", source_count_);
  return 0;
}

int SoundBlendRecv::CreateRenderLocked() {
  render_ = seams_.renders.create(&render_param_);
  if (render_ == nullptr) {
    LogError("[SoundBlendRecv] : CreateAudioRender Failed!");
    return -10000;
  }
  int ret = render_->SetTimePointCallback(time_point_.load(), 0);
  if (ret != 0) {
    LogError("[SoundBlendRecv] : SetTimePointCallback Failed !ret=%d", ret);
    DestroyRenderLocked();
    return -9987;
  }
  ret = render_->Start();
  if (ret != 0) {
    LogError("[SoundBlendRecv] : Start AudioRender Failed !ret=%d", ret);
    DestroyRenderLocked();
    return -9987;
  }
  return 0;
}

void SoundBlendRecv::DestroyRenderLocked() {
  seams_.renders.destroy(render_);
  render_ = nullptr;
}

int SoundBlendRecv::Start() {
  silence_.assign(static_cast<size_t>(samples_per_tick_), 0);
  mix_.assign(static_cast<size_t>(samples_per_tick_), 0);
  blocks_.clear();
  blocks_.reserve(32);
  pulled_.reserve(32);
  inputs_.reserve(32);
  clock_ = seams_.recordClock != nullptr ? seams_.recordClock() : nullptr;
  if (clock_ != nullptr) sync_ = std::make_unique<AudioClockSync>(*clock_, kRenderStreamID);
  mix_time_ = RecordClock::kUnset;
  stood_ticks_ = 0;
  last_unplayed_ = 0;
  last_tick_ms_ = tick_gap_ms_ = 0;
  settle_from_ = settle_until_ = RecordClock::kUnset;
  {
    std::lock_guard<std::mutex> render(render_mutex_);
    if (render_ == nullptr && Switches().renderAudio.load() != 0) {
      if (!device_.empty()) {
        std::memset(render_param_.audioRenderName, 0, sizeof(render_param_.audioRenderName));
        std::memcpy(render_param_.audioRenderName, device_.data(),
                    std::min(device_.size(), sizeof(render_param_.audioRenderName) - 1));
        render_param_.bitsPerSample = 16;
        render_param_.channels = 1;
        render_param_.deviceLostCallback = device_lost_.load();
        render_param_.streamID = kRenderStreamID;
        int ret = CreateRenderLocked();
        if (ret != 0) return ret;
        render_enabled_ = true;
      } else {
        LogMessage("[SoundBlendRecv] : AudioRender  Device is NULL ");
      }
    }
  }
  tick_handle_ = tick_source_->Start(kTickMs, [this] { DoAudioPush(); });
  if (tick_handle_ == 0) {
    LogError("[SoundBlendRecv] : Start CreateTimerQueueTimer Failed");
    std::lock_guard<std::mutex> render(render_mutex_);
    if (render_ != nullptr) {
      render_->Stop();
      DestroyRenderLocked();
    }
    sync_.reset();
    return -9987;
  }
  LogMessage("[SoundBlendRecv] : CreateTimerQueueTimer Success!");
  started_ = true;
  LogMessage("[SoundBlendRecv] : Start Success!");
  return 0;
}

int SoundBlendRecv::Stop() {
  if (tick_handle_ != 0) {
    if (!tick_source_->Stop(tick_handle_)) {
      LogError("[SoundBlendRecv] : Stop DeleteTimerQueueTimer Failed!");
      return -9987;
    }
    tick_handle_ = 0;
    LogMessage("[SoundBlendRecv] : DeleteTimerQueueTimer Success!");
  }
  {
    std::lock_guard<std::mutex> render(render_mutex_);
    if (render_ != nullptr) {
      int ret = render_->Stop();
      if (ret != 0) LogError("[SoundBlendRecv] : Stop AudioRender Failed !ret=%d", ret);
      DestroyRenderLocked();
    }
  }
  // After the last tick: hand the clock over to whoever plays next.
  if (sync_) {
    sync_->Stop();
    sync_.reset();
  }
  started_ = false;
  // No tick is left to tell a new position asked for before the stop.
  if (begins_.exchange(false) && seams_.positionBegins != nullptr) seams_.positionBegins();
  LogMessage("[SoundBlendRecv] : Stop Success !");
  return 0;
}

int SoundBlendRecv::SetAudioParam(int sampleRate, int bitsPerSample, int channels) {
  AudioRenderCreateParam copy;
  {
    std::lock_guard<std::mutex> render(render_mutex_);
    render_param_.sampleRate = sampleRate;
    render_param_.bitsPerSample = bitsPerSample;
    render_param_.channels = channels;
    copy = render_param_;
  }
  EchoCancellation* ec = EchoCancellation::GetInstance();
  int ret = ec != nullptr ? ec->SetAudioRenderParam(&copy) : -9971;
  if (ret != 0) {
    LogError("[SoundBlendRecv] : g_ec->SetAudioRenderParam Failed, ret = %d", ret);
    return ret;
  }
  LogMessage("[SoundBlendRecv] : SetAudioParam Success!");
  return 0;
}

int SoundBlendRecv::SetAudioRender(const char* device) {
  if (device == nullptr || device[0] == '\0') {
    LogError("[SoundBlendRecv] : SetAudioRender device is NULL");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  std::string name(device, strnlen(device, 255));
  if (name == device_) {
    LogMessage("[SoundBlendRecv] : SetAudioRender device is the same");
    return 0;
  }
  device_ = name;
  if (!started_ || Switches().renderAudio.load() == 0) {
    LogMessage("[SoundBlendRecv] : SetAudioRender Success!");
    return 0;
  }
  std::lock_guard<std::mutex> render(render_mutex_);
  render_enabled_ = false;
  std::memset(render_param_.audioRenderName, 0, sizeof(render_param_.audioRenderName));
  std::memcpy(render_param_.audioRenderName, name.data(), std::min(name.size(), sizeof(render_param_.audioRenderName) - 1));
  render_param_.deviceLostCallback = device_lost_.load();
  if (render_ != nullptr) {
    int ret = render_->Stop();
    if (ret != 0) {
      LogError("[SoundBlendRecv] : Stop AudioRender Failed!ret=%d", ret);
      return -9987;
    }
    DestroyRenderLocked();
  }
  int ret = CreateRenderLocked();
  if (ret != 0) return ret;
  render_enabled_ = true;
  LogMessage("[SoundBlendRecv] : SetAudioRender Success!");
  return 0;
}

int SoundBlendRecv::SetDeviceLostCallback(int, DeviceLostCallback callback) {
  if (callback == nullptr) {
    LogError("[SoundBlendRecv] : SetDeviceLostCallback devLostCB is NULL!");
    return -9977;
  }
  device_lost_ = callback;
  LogMessage("[SoundBlendRecv] : SetDeviceLostCallback Success!");
  return 0;
}

int SoundBlendRecv::SetTimePointCallback(TimePointCallback callback) {
  if (callback == nullptr) {
    LogError("[SoundBlendRecv]: SetTimePointCallback invalid param");
    return 0;
  }
  time_point_ = callback;
  LogMessage("[SoundBlendRecv]: SetTimePointCallback success");
  return 0;
}

int SoundBlendRecv::AddAudioRecordCallback(const char* key, AudioRecordCallback* callback) {
  return records_.Add(key, callback);
}

int SoundBlendRecv::RemoveAudioRecordCallback(const char* key) { return records_.Remove(key); }

void SoundBlendRecv::ReportTimePoint(int streamID, int64_t timestamp, int stage) {
  ReportAudioTimePoint(time_point_.load(), streamID, timestamp, stage);
}

bool SoundBlendRecv::RenderUnplayed(int64_t* ms) {
  {
    std::lock_guard<std::mutex> render(render_mutex_);
    if (render_ == nullptr || !render_enabled_ || render_->GetUnplayedMs(ms) != 0) return false;
  }
  if (*ms >= 0 && *ms <= AudioClockSync::kLongestUnplayedMs) return true;
  static LogRateLimit limit(5, 10000);
  uint64_t suppressed = 0;
  if (limit.allow(GMMonotonicMs(), suppressed))
    LogWarrning("[SoundBlendRecv] : the sound device says %lld ms are not yet heard, no figure a device gives; "
                "the clock runs on without it (%llu more not logged)",
                static_cast<long long>(*ms), static_cast<unsigned long long>(suppressed));
  return false;
}

void SoundBlendRecv::TakeBlock(MixerSource* source, MediaBufferPtr block) {
  const int id = source->GetStreamID();
  if (!block) {
    records_.Call(id, kRecordKindMixed, reinterpret_cast<const uint8_t*>(silence_.data()), samples_per_tick_ * 2);
    return;
  }
  records_.Call(id, kRecordKindMixed, block->GetData(), BlockPcmBytes(block.get()));
  const int64_t ts = BlockTimestamp(block.get());
  blocks_.push_back(std::move(block));
  source->SetAudioTime(ts);
  ReportTimePoint(id, ts, 2111);
  ReportTimePoint(id, ts, 2112);
}

int64_t SoundBlendRecv::PullOnClockLocked(int64_t heard, int64_t* behind) {
  pulled_.clear();
  int64_t first = RecordClock::kUnset;
  int64_t inStep = RecordClock::kUnset;  // the first block in step with `heard`
  *behind = RecordClock::kUnset;
  for (MixerSource* source : sources_) {
    int64_t droppedUntil = RecordClock::kUnset;
    MediaBufferPtr block = source->GetAudioDataAt(heard, kAlignToleranceMs, &droppedUntil);
    if (block) {
      const int64_t ts = BlockTimestamp(block.get());
      if (heard == RecordClock::kUnset) heard = ts;  // the first source with a block leads
      if (inStep == RecordClock::kUnset && WrapDistance(ts, heard) <= kAlignToleranceMs) inStep = ts;
      if (first == RecordClock::kUnset) first = ts;
    } else if (droppedUntil != RecordClock::kUnset && (*behind == RecordClock::kUnset || droppedUntil < *behind)) {
      *behind = droppedUntil;
    }
    pulled_.push_back(std::move(block));
  }
  // The time of a block actually mixed, not the one asked for: a recording
  // whose stamps step unevenly would otherwise part from the mix's count
  // until its blocks no longer fit, and the clock would be told a time
  // that is not being heard. Blocks of another position only: the first of
  // them sets the time.
  return inStep != RecordClock::kUnset ? inStep : first;
}

SoundBlendRecv::Heads SoundBlendRecv::HeadsLocked(int64_t heard) {
  Heads heads;
  for (MixerSource* source : sources_) {
    const int64_t head = source->HeadTime();
    if (head == RecordClock::kUnset) {
      heads.someEmpty = true;
      continue;
    }
    if (heard == RecordClock::kUnset) continue;
    if (WrapDistance(head, heard) > AudioClockSync::kNewPositionMs) {
      if (heads.earliestFar == RecordClock::kUnset || head < heads.earliestFar) heads.earliestFar = head;
    } else if (const AudioClockSync::Action action = AudioClockSync::Align(head, heard, kAlignToleranceMs).action;
               action == AudioClockSync::Action::kPlay) {
      heads.someNear = heads.someInStep = true;
    } else if (action == AudioClockSync::Action::kSilenceFirst) {
      heads.someNear = true;  // waiting for its time
      if (heads.earliestEarly == RecordClock::kUnset || head < heads.earliestEarly) heads.earliestEarly = head;
    } else if (heads.earliestLate == RecordClock::kUnset || head < heads.earliestLate) {
      heads.earliestLate = head;
    }
  }
  return heads;
}

void SoundBlendRecv::KeepMixTimeToClock(bool hears, int64_t unplayed, bool someEmpty) {
  if (mix_time_ == RecordClock::kUnset) return;  // the first source with a block leads
  const int64_t now = clock_->Now();
  if (now == RecordClock::kUnset) return;
  // A block handed over now is heard once the render played what it holds.
  const std::optional<int64_t> clockTime = CheckedAdd(now, hears ? unplayed : last_unplayed_);
  if (!clockTime) return;
  if (hears) {
    // In step the mix goes on from the last block. A source a moment late
    // (its queue ran dry: a decoder behind) is waited for a few ticks; a
    // hole in every queue, or a longer want, lets the mix go on with the
    // clock.
    if (stood_ticks_ == 0 || (someEmpty && stood_ticks_ <= kTicksBeforeLeadingAnew)) return;
  } else {
    // Nothing is heard: the clock runs on by itself and the mix keeps to
    // it; ticks at their own pace part from it only slowly.
    const std::optional<int64_t> apart = CheckedSub(*clockTime, mix_time_);
    if (apart && *apart <= RecordClock::kDiscontinuityMs && *apart >= -RecordClock::kDiscontinuityMs) return;
  }
  mix_time_ = *clockTime;
}

void SoundBlendRecv::StartNewPositionLocked(int64_t first, int64_t unplayed) {
  const std::optional<int64_t> from = CheckedSub(first, kNewPositionLeadMs);
  if (!from) return;
  LogMessage("[SoundBlendRecv] : the sound goes on at record time %lld (the mix was at %lld)",
             static_cast<long long>(first), static_cast<long long>(mix_time_));
  mix_time_ = *from;
  stood_ticks_ = 0;
  settle_from_ = first;
  settle_until_ = CheckedAdd(first, kNewPositionSettleMs).value_or(first);
  // The clock moves to the new position now, so the pictures keep to it
  // while its first block waits for its time.
  sync_->Played(mix_time_, unplayed);
}

std::unique_lock<std::shared_mutex> SoundBlendRecv::LockSourcesAlone() {
  std::unique_lock<std::shared_mutex> sources(source_mutex_, std::try_to_lock);
  if (!sources.owns_lock()) {
    if (wait_hook_) wait_hook_();
    sources.lock();
  }
  return sources;
}

void SoundBlendRecv::CheckNotInTick(const char* what) const {
  if (ticking_.load() == std::this_thread::get_id())
    LogError("[SoundBlendRecv] : %s called from inside a tick waits for that tick: it never returns", what);
}

void SoundBlendRecv::LeavePosition() {
  CheckNotInTick("LeavePosition");
  // Held alone: a tick that took the lock before this (it may be telling
  // the mark of a position begun before, or handing over blocks of the
  // position left) is done with it when this returns, and every later one
  // finds the sources emptied and no mark to tell. Held shared, a tick
  // could still tell an earlier take-up's mark after this returned and
  // after the caller had armed an export's range on the new position.
  std::unique_lock<std::shared_mutex> sources = LockSourcesAlone();
  for (MixerSource* source : sources_) source->DropHeld();
  // After the drop: a block queued in between is of the new position.
  leaving_ = true;
  // A position that began but was not yet told is left before it is heard:
  // told now, its mark would let what is handed over until the next one
  // pass for the position after this seek.
  begins_ = false;
}

void SoundBlendRecv::PositionBegins() {
  CheckNotInTick("PositionBegins");
  {
    std::lock_guard<std::mutex> control(control_mutex_);
    if (started_) {
      // Held alone: a tick that took blocks before this has handed them
      // over, and the next one tells the mark before any block it takes.
      std::unique_lock<std::shared_mutex> sources = LockSourcesAlone();
      begins_ = true;
      return;
    }
  }
  if (seams_.positionBegins != nullptr) seams_.positionBegins();
}

int64_t SoundBlendRecv::EarliestHeadLocked() {
  int64_t earliest = RecordClock::kUnset;
  for (MixerSource* source : sources_) {
    const int64_t head = source->HeadTime();
    if (head != RecordClock::kUnset && (earliest == RecordClock::kUnset || head < earliest)) earliest = head;
  }
  return earliest;
}

void SoundBlendRecv::DoAudioPush() {
  // The tick thread may come late, or miss ticks, on a busy machine: each
  // tick tops the render up to what it should hold from the blocks the
  // sources have, so a late tick is not heard as a hole.
  ticking_.store(std::this_thread::get_id());
  const uint64_t now = GMMonotonicMs();
  tick_gap_ms_ = last_tick_ms_ == 0 ? 0 : now - last_tick_ms_;
  last_tick_ms_ = now;
  bool more = MixBlock(false);
  for (int n = 1; more && n < kMostBlocksPerTick; ++n) more = MixBlock(true);
  ticking_.store(std::thread::id());
}

bool SoundBlendRecv::MixBlock(bool ahead) {
  blocks_.clear();
  const int tickBytes = samples_per_tick_ * 2;
  // On the clock the block starts to sound once the render played what it
  // holds. A render that cannot say (none, a lost device, nonsense) hears
  // nothing: its master counts as silent.
  int64_t unplayed = 0;
  const bool onClock = sync_ != nullptr;
  const bool hears = onClock && RenderUnplayed(&unplayed);
  if (hears) last_unplayed_ = unplayed;
  if (hears && !ahead && unplayed == 0 && stood_ticks_ == 0 && mix_time_ != RecordClock::kUnset) {
    // Playing in step, and the render has nothing left: a hole is heard.
    static LogRateLimit limit(5, 10000);
    uint64_t suppressed = 0;
    if (limit.allow(last_tick_ms_, suppressed))
      LogWarrning("[SoundBlendRecv] : the sound device ran dry, the mix tick came %llu ms after the last "
                  "(%llu more not logged)",
                  static_cast<unsigned long long>(tick_gap_ms_), static_cast<unsigned long long>(suppressed));
  }
  const bool leads = onClock && clock_->TakeMaster(kRenderStreamID);
  int64_t mixed = RecordClock::kUnset;
  int64_t behind = RecordClock::kUnset;  // a source whose blocks all came too late ends there
  {
    std::shared_lock<std::shared_mutex> sources(source_mutex_);
    if (begins_.exchange(false) && seams_.positionBegins != nullptr) seams_.positionBegins();
    if (!onClock) {
      if (ahead) return false;
      for (MixerSource* source : sources_) TakeBlock(source, source->GetAudioData());
    } else if (leads) {
      // Record time goes on from the last block mixed; after a stretch
      // without blocks, or while nothing is heard, with the clock.
      const bool stood = stood_ticks_ > 0 || !hears;
      Heads heads = HeadsLocked(mix_time_);
      // Ahead of the tick only what every source holds in step: a source a
      // moment late must not find its time gone.
      if (ahead && (stood || heads.someEmpty || !heads.someInStep || leaving_.load())) return false;
      if (stood) {
        KeepMixTimeToClock(hears, unplayed, heads.someEmpty);
        heads = HeadsLocked(mix_time_);
      }
      const int64_t leftFor = leaving_.load() ? EarliestHeadLocked() : RecordClock::kUnset;
      if (leftFor != RecordClock::kUnset) {
        // The first sound after the player left its position: the new
        // position, however near the old one it lies.
        leaving_ = false;
        StartNewPositionLocked(leftFor, hears ? unplayed : last_unplayed_);
      } else if (!heads.someNear && heads.earliestFar != RecordClock::kUnset) {
        // Nothing left of the position the mix is at, and sound of another
        // (a seek): the mix moves there.
        StartNewPositionLocked(heads.earliestFar, hears ? unplayed : last_unplayed_);
      } else if (!heads.someInStep && heads.earliestEarly != RecordClock::kUnset &&
                 settle_from_ != RecordClock::kUnset && mix_time_ > settle_from_ && mix_time_ < settle_until_) {
        // Just after a new position the sound skips ahead (the feed handed
        // over some sound from before the seek point, then the seek
        // point's): the mix goes on at once from the sound that is there,
        // and its report moves the clock with it.
        mix_time_ = heads.earliestEarly;
        settle_from_ = RecordClock::kUnset;
      } else if (!heads.someNear && stood && heads.earliestLate != RecordClock::kUnset) {
        // The sound after a stretch lies behind the clock (blocks that came
        // late, a seek back of less than a new position): it plays at once
        // rather than being dropped, and its report sets the clock back.
        mix_time_ = heads.earliestLate;
      }
      mixed = PullOnClockLocked(mix_time_, &behind);
      // No clock to keep to (nothing was ever heard): after a stretch the
      // first source with a block leads.
      if (mixed == RecordClock::kUnset && stood_ticks_ > kTicksBeforeLeadingAnew && clock_->Now() == RecordClock::kUnset)
        mixed = PullOnClockLocked(RecordClock::kUnset, &behind);
    } else if (ahead) {
      return false;
    } else {
      // Another stream masters the clock: keep to it.
      const int64_t now = clock_->Now();
      const std::optional<int64_t> heard =
          now == RecordClock::kUnset ? std::nullopt : CheckedAdd(now, hears ? unplayed : last_unplayed_);
      PullOnClockLocked(heard.value_or(RecordClock::kUnset), &behind);
    }
    if (onClock) {
      for (size_t i = 0; i < sources_.size() && i < pulled_.size(); ++i) TakeBlock(sources_[i], std::move(pulled_[i]));
      pulled_.clear();
    }
  }
  if (PlaybackLoop* loop = PlaybackLoop::GetInstance()) loop->Drain(&blocks_);

  inputs_.clear();
  for (MediaBufferPtr& block : blocks_)
    inputs_.push_back(MixInput{reinterpret_cast<const int16_t*>(block->GetData()), BlockPcmBytes(block.get()) / 2});
  MixBlocks(inputs_.data(), static_cast<int>(inputs_.size()), samples_per_tick_, mix_.data());

  if (EchoCancellation* ec = EchoCancellation::GetInstance())
    ec->AecPlayback(reinterpret_cast<uint8_t*>(mix_.data()), tickBytes);

  bool written = false;
  {
    std::lock_guard<std::mutex> render(render_mutex_);
    if (render_ != nullptr && render_enabled_) {
      int ret = render_->InputMediaFrame(reinterpret_cast<const uint8_t*>(mix_.data()), tickBytes, 0, 0);
      written = ret == 0;
      if (ret == -9973) {
        // Once per loss: the render refuses every later block with 1.
        LogError("[SoundBlendRecv] : DoAudioPush AudioRender InputMediaFrame Error");
        LogError("[SoundBlendRecv] : ERROR_ON_DEVICELOST");
      } else if (ret != 0) {
        // A full render refuses every block until it has room again.
        static LogRateLimit limit(5, 10000);
        uint64_t suppressed = 0;
        if (limit.allow(GMMonotonicMs(), suppressed))
          LogError("[SoundBlendRecv] : DoAudioPush AudioRender InputMediaFrame Error %d (%llu more not logged)", ret,
                   static_cast<unsigned long long>(suppressed));
      }
    }
  }
  blocks_.clear();
  if (!leads) return false;
  const std::optional<int64_t> mixedEnd = mixed == RecordClock::kUnset ? std::nullopt : CheckedAdd(mixed, kTickMs);
  if (!mixedEnd) {
    ++stood_ticks_;
    sync_->Idle();
    return false;
  }
  stood_ticks_ = 0;
  // The block refused by a busy render is lost for every source alike: the
  // record time goes on all the same.
  mix_time_ = *mixedEnd;
  bool inHand = false;
  if (!hears) {
    sync_->Idle();
  } else if (written && RenderUnplayed(&unplayed)) {
    last_unplayed_ = unplayed;
    sync_->Played(mix_time_, unplayed);
    inHand = unplayed + static_cast<int64_t>(kTickMs) > seams_.inHandMs;
  }
  if (behind != RecordClock::kUnset && behind < mix_time_) {
    // A source's blocks come later than the others' (its feed or decoder
    // runs behind): the mix steps back to them, so the others wait once
    // instead of that source being dropped for good.
    LogMessage("[SoundBlendRecv] : a source is %lld ms behind the mix, the mix waits for it",
               static_cast<long long>(CheckedSub(mix_time_, behind).value_or(INT64_MAX)));
    mix_time_ = behind;
    return false;
  }
  return written && hears && !inHand;
}

}  // namespace avcore::audio
