// SoundBlendRecv: the process-wide mixer of everything the local user hears
// from mixed remote audio streams. While at least one source is registered
// a 20 ms tick pulls one block from every source, adds the local playback
// blocks waiting in the receive-side PlaybackLoop, mixes them with a limiter
// into one mono block at the mix rate, hands it to echo cancellation as the
// far end and plays it on one audio render (streamID 501). Per source it
// offers the played block to the recording callbacks and reports the
// block's timestamp to the source (for the paired video).
//
// On the player's shared record clock (record_clock.h) the mixer mixes by
// record time: every source gives the block of the record time being
// mixed (MixerSource::GetAudioDataAt), so participants whose queues hold
// different backlogs (streams set up one after another, a burst behind a
// slow set-up) are heard together. The mixer is then the clock's master
// (clock_sync.h): it mixes record time on from the last mixed block and
// reports what is heard after each block. A tick without a block (a
// decoder a moment late) holds the mix where it is; after
// kTicksBeforeLeadingAnew such ticks (a stretch of the recording without
// sound, or a seek's buffering) the mix time goes on with the clock, which
// runs on by itself while nothing is heard, so the first block after the
// stretch waits for its time as blocks in step do and the clock does not
// jump by how far ahead the feed read it. When nothing is left of the mix's
// position and a source has sound of another (AudioClockSync::
// kNewPositionMs away: a seek), the clock moves there at once and the new
// position's first block plays kNewPositionLeadMs later, when the clock
// reaches it; when the first blocks after a stretch are all behind the
// clock (blocks that came late, a seek back of less than that), the
// earliest plays at once instead of being dropped. A render
// that cannot tell what it still holds (none, a lost device, a figure no
// device gives) hears nothing: the mixer stays master but counts as silent,
// so the clock runs on and the pictures keep time, and its mix time keeps
// to the clock; once the device tells again its reports drive the clock
// again. When a source had only blocks whose time has passed, the mix
// steps back to it (the others wait once). When an unmixed stream already
// masters the clock, the mixer keeps every source to that clock instead.
//
// Thread-safety: every public member may be called from any thread except
// from inside a tick. Adding and removing sources, starting and stopping are
// serialised by the control lock; the tick runs on the tick source's thread
// and takes the render lock and the source lock (shared), never one inside
// the other. Stop waits for a running tick and holds no lock the tick takes;
// LeavePosition and PositionBegins wait for a tick inside the source lock
// (it may be telling a mark through the seam), holding no lock of the mixer
// but the control lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "avcore/audio/audio_mix.h"
#include "avcore/audio/audio_record_callback.h"
#include "avcore/audio/clock_sync.h"
#include "avcore/audio/mixer_source.h"
#include "avcore/audio/record_taps.h"
#include "avcore/audio/render_ops.h"
#include "avcore/audio/tick_source.h"
#include "avcore/core/record_clock.h"
#include "avcore/include/time_point.h"
#include "avcore/include/zr_media_render.h"

namespace avcore::audio {

class SoundBlendRecv {
 public:
  static constexpr int kRenderStreamID = 501;
  static constexpr uint32_t kTickMs = 20;
  // On the record clock, a source's block is mixed with the others when its
  // time is within half a block of theirs: blocks are the unit that can be
  // shifted.
  static constexpr int64_t kAlignToleranceMs = kTickMs / 2;
  // Ticks without the next record time before the mix time goes on with
  // the clock (a stretch without sound, not a decoder a moment late).
  static constexpr int kTicksBeforeLeadingAnew = 5;
  // At a new position (a seek) the feed hands the sound over as it reads
  // it, with nothing in hand: its first block waits this long, so that the
  // blocks after it are there when their time comes. Played at once, the
  // sound after a seek broke up wherever the feed or a decoder came a
  // moment late.
  static constexpr int64_t kNewPositionLeadMs = 200;
  // For this long of record time after a new position's first block, a
  // skip ahead in every source's sound is taken at once, not waited for:
  // the feed may hand over a little sound from before the seek point
  // first.
  static constexpr int64_t kNewPositionSettleMs = 1000;
  // On the clock the player's leading mixer keeps this much sound in the
  // render, mixing up to kMostBlocksPerTick blocks in one tick: a tick thread kept
  // waiting on a busy machine (tens of milliseconds, and a missed tick) is
  // then not heard. The clock is told what is heard from the render's
  // unplayed figure, so the pictures keep in step whatever it holds.
  static constexpr int64_t kInHandMs = 160;
  static constexpr int kMostBlocksPerTick = 8;

  // What the mixer reaches outside itself; tests give their own.
  struct Seams {
    RenderOps renders;
    // The record clock to keep to, read at each start; null: none (outside
    // the player). What it returns must outlive the mixer's run.
    RecordClock* (*recordClock)();
    // On the clock, the sound the leading mixer keeps in the render
    // (kInHandMs in the player); 0: one block a tick, whatever the render
    // holds.
    int64_t inHandMs = 0;
    // Where a new position's beginning is told (PositionBegins): every
    // live stream in the player; null: nowhere.
    void (*positionBegins)() = nullptr;
  };
  // Renders of the plug-ins; the player's clock in the player.
  static Seams DefaultSeams();
  // Whether the mixer mixes by record time (it has a record clock); then a
  // source labels each block with the record time it starts at.
  bool MixesByRecordTime() const { return seams_.recordClock != nullptr && seams_.recordClock() != nullptr; }

  // The process-wide mixer, made on first call (its tick size fixed then
  // from the mix rate); null when it cannot be made.
  static SoundBlendRecv* GetInstance();

  // A separate mixer (tests, benchmarks) of `samplesPerTick` samples.
  explicit SoundBlendRecv(int samplesPerTick, Seams seams = DefaultSeams());
  ~SoundBlendRecv();
  SoundBlendRecv(const SoundBlendRecv&) = delete;
  SoundBlendRecv& operator=(const SoundBlendRecv&) = delete;

  // Registers a started source; the first one starts the mixer. 0, -9971
  // (echo cancellation missing or refused), or the start's code.
  int AddSource(MixerSource* source);
  // Unregisters a source; the last one stops the mixer and clears the
  // record map. A source that was never added changes nothing: 0.
  int RemoveSource(MixerSource* source);

  // The render format (mix rate, 16, 1), also handed to echo cancellation.
  int SetAudioParam(int sampleRate, int bitsPerSample, int channels);
  // Keeps the playback device's name; switches a running render to it.
  // 0, -10001 empty name, -10000 / -9987 the new render failed.
  int SetAudioRender(const char* device);
  int SetDeviceLostCallback(int user, DeviceLostCallback callback);
  int SetTimePointCallback(TimePointCallback callback);
  int AddAudioRecordCallback(const char* key, AudioRecordCallback* callback);
  int RemoveAudioRecordCallback(const char* key);

  // Where ticks come from at the next start (default: the timer queue,
  // held while the player is paused: PlaybackTickSource). The
  // source must outlive its use.
  void SetTickSource(TickSource* source);

  // The player leaves its position (a seek): every source drops the sound
  // it holds, and the first block any source has after this is a new
  // position, whatever its distance from the mix (a seek a moment ahead of
  // what is heard, taken for the same position, left a hole of a few
  // blocks: the mix waited there for blocks that never came). A mark of
  // PositionBegins not yet told is cancelled: that position is left. A
  // tick under way is waited for: when this returns no tick is telling a
  // mark or handing over a block of the position left, and none will.
  // Any thread but a tick's (not from the seam's positionBegins, nor from
  // a source or a recording callback); what the render already holds is
  // still heard.
  void LeavePosition();
  // The new position begins (the feed took the seek up): the mixing thread
  // tells it through the seam before it hands over any block taken after
  // this call, so what went before is of the position left and what comes
  // after of the new one. At once on the calling thread while the mixer
  // does not run. Any thread but a tick's.
  void PositionBegins();

  // One tick (the tick source calls it; benchmarks call it directly).
  void DoAudioPush();

  // Tests only: called on the thread of LeavePosition or PositionBegins
  // when it finds a tick in the source lock and is about to wait for it
  // (it must return at once). Set before the mixer is used elsewhere.
  void SetWaitHookForTesting(std::function<void()> hook) { wait_hook_ = std::move(hook); }

  int samples_per_tick() const { return samples_per_tick_; }
  int source_count();
  bool started();

 private:
  int Start();  // under control_mutex_
  int Stop();   // under control_mutex_
  int CreateRenderLocked();  // under render_mutex_
  void DestroyRenderLocked();                  // under render_mutex_
  // The source lock held alone, waiting for a tick that holds it.
  std::unique_lock<std::shared_mutex> LockSourcesAlone();
  void ReportTimePoint(int streamID, int64_t timestamp, int stage);
  // What the render holds not yet heard (ms); false without a render that
  // tells, or with a figure no device gives (AudioClockSync's range).
  bool RenderUnplayed(int64_t* ms);
  // Under the source lock: what the sources' head blocks are against
  // record time `heard`.
  struct Heads {
    bool someEmpty = false;  // a source has no block queued
    bool someNear = false;   // a head in step, or early by less than a new position
    bool someInStep = false;  // a head in step
    int64_t earliestEarly = RecordClock::kUnset;  // the earliest head waiting for its time
    int64_t earliestLate = RecordClock::kUnset;  // the earliest head behind `heard` (nearer than a new position)
    int64_t earliestFar = RecordClock::kUnset;   // the earliest head of another position
  };
  Heads HeadsLocked(int64_t heard);
  // Under the source lock: the earliest head block of any source,
  // RecordClock::kUnset when none has one.
  int64_t EarliestHeadLocked();
  // Under the source lock, leading: the mix goes on at record time
  // `first` after kNewPositionLeadMs, and the clock is told so at once
  // (the render holds `unplayed`).
  void StartNewPositionLocked(int64_t first, int64_t unplayed);
  // The leading mixer's record time for this tick's blocks after a tick
  // without one, or while nothing is heard (tick thread): where the mix
  // stands, or the clock's time once it goes on with the clock.
  void KeepMixTimeToClock(bool hears, int64_t unplayed, bool someEmpty);
  // Under the source lock, on the clock: pulls every source's block for
  // record time `heard` (kUnset: the first source with a block sets it)
  // into pulled_, one entry a source. Returns the record time mixed: that
  // of the first block in step with `heard` (within kAlignToleranceMs),
  // else the first block's time (another position), kUnset when no block
  // came. *behind: the earliest
  // end of the late blocks a source dropped without having one in step.
  int64_t PullOnClockLocked(int64_t heard, int64_t* behind);
  // Hands one source's block (or none) to the recording callbacks and the
  // source, keeping it for the mix.
  void TakeBlock(MixerSource* source, MediaBufferPtr block);
  // Mixes and hands over one block (one tick's sound); `ahead`: one more in
  // the same tick, only when every source has its block in step. Whether
  // the render wants another one now.
  bool MixBlock(bool ahead);

  const int samples_per_tick_;
  const Seams seams_;

  std::mutex control_mutex_;       // serialises add, remove, start, stop and device switches
  int source_count_ = 0;           // guarded by control_mutex_
  bool started_ = false;           // guarded by control_mutex_
  uint64_t tick_handle_ = 0;       // guarded by control_mutex_
  TickSource* tick_source_;        // guarded by control_mutex_
  std::string device_;             // guarded by control_mutex_

  std::shared_mutex source_mutex_;       // the source lock
  std::vector<MixerSource*> sources_;    // guarded by source_mutex_

  std::mutex render_mutex_;                // the render lock
  AudioRenderCreateParam render_param_{};  // guarded by render_mutex_
  IZRMediaRender* render_ = nullptr;       // guarded by render_mutex_
  bool render_enabled_ = true;             // guarded by render_mutex_

  std::atomic<DeviceLostCallback> device_lost_{nullptr};
  std::atomic<TimePointCallback> time_point_{nullptr};

  RecordTaps records_{"SoundBlendRecv"};  // the record lock is its lock

  // Tick-thread state, allocated at start (ticks never overlap).
  std::vector<int16_t> silence_;
  std::vector<int16_t> mix_;
  std::vector<MediaBufferPtr> blocks_;
  std::vector<MediaBufferPtr> pulled_;  // one entry a source, on the clock
  std::vector<MixInput> inputs_;
  // On the record clock (made at start, ended at stop after the last tick):
  RecordClock* clock_ = nullptr;
  std::unique_ptr<AudioClockSync> sync_;
  int64_t mix_time_ = RecordClock::kUnset;  // record time of the next block mixed
  int stood_ticks_ = 0;  // ticks in a row without it
  int64_t last_unplayed_ = 0;  // the render's last figure that made sense
  uint64_t last_tick_ms_ = 0;  // monotonic time of the last tick
  uint64_t tick_gap_ms_ = 0;   // from the last tick to this one
  // After a new position: its first block, and the record time up to which
  // the sound may still skip ahead (kUnset: not settling).
  int64_t settle_from_ = RecordClock::kUnset;
  int64_t settle_until_ = RecordClock::kUnset;
  // LeavePosition was called: the next block any source has starts a new
  // position (set by any thread, taken by the leading tick).
  std::atomic<bool> leaving_{false};
  // PositionBegins was called and not yet told (set under the source lock
  // held alone, taken by the next tick, cancelled by LeavePosition).
  std::atomic<bool> begins_{false};
  std::function<void()> wait_hook_;  // tests only; set before use
  // The thread inside DoAudioPush (none between ticks): LeavePosition and
  // PositionBegins from there would wait for the tick they are in.
  std::atomic<std::thread::id> ticking_{};
  // Says so in the log when called from inside a tick.
  void CheckNotInTick(const char* what) const;
};

}  // namespace avcore::audio
