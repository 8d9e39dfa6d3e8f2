#include "avcore/video/audio_clock_pacer.h"

#include <optional>

#include "avcore/core/wrapping_time.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

AudioClockPacer::AudioClockPacer(std::atomic<int64_t>* audioTime) : audioTime_(audioTime), lastSeen_(audioTime->load()) {}

void AudioClockPacer::Restart() {
  lastSeen_ = audioTime_->load();
  staleTimerRunning_ = false;
  wentBack_ = false;
  draining_ = false;
}

bool AudioClockPacer::NewPosition(int64_t earlier, int64_t later) {
  // Packet stamps: a step no int64 holds is a new position too.
  const std::optional<int64_t> step = CheckedSub(later, earlier);
  return !step || *step > kNewPositionMs || *step < -kNewPositionMs;
}

AudioClockPacer::Decision AudioClockPacer::Examine(int64_t frameTimestamp, int64_t nowMs, const Settings& settings) {
  int64_t audio = audioTime_->load();

  if (!settings.sharedClock && audio != kNoAudioTime && audio == lastSeen_) {
    if (!staleTimerRunning_) {
      staleTimerRunning_ = true;
      staleSince_ = nowMs;
    } else if (nowMs - staleSince_ >= kAudioStaleMs) {
      LogError("%s[%d] audio time long time no update", settings.name, settings.streamID);
      // A partner that set a new time meanwhile keeps it.
      audioTime_->compare_exchange_strong(audio, kNoAudioTime);
      audio = audioTime_->load();
      lastSeen_ = kNoAudioTime;
      staleTimerRunning_ = false;
    }
  } else {
    staleTimerRunning_ = false;
  }

  wentBack_ = audio != kNoAudioTime && lastSeen_ != kNoAudioTime && audio < lastSeen_ &&
              (!settings.sharedClock || NewPosition(audio, lastSeen_));
  const std::optional<int64_t> pushedEnd = CheckedAdd(lastPushed_, kAudioStaleMs);
  if (settings.isPlayer && wentBack_ && lastPushed_ != -1 && (!pushedEnd || *pushedEnd >= lastSeen_)) {
    // The video was in step with the audio before the jump: what is queued
    // continues the old position.
    draining_ = true;
    drainFrom_ = lastPushed_;
  }
  lastSeen_ = audio;
  // The first frame older than the old position's last is the new one's.
  if (draining_ && frameTimestamp < drainFrom_) draining_ = false;

  // A frame whose distance from the audio no int64 holds is no time the
  // audio will reach: it goes.
  const std::optional<int64_t> ahead = audio == kNoAudioTime ? std::nullopt : CheckedSub(frameTimestamp, audio);
  if (ahead && *ahead > settings.rightMarginMs) {
    const bool seekBack = settings.isPlayer && (wentBack_ || draining_) && frameTimestamp >= lastPushed_;
    const bool newPosition = settings.isPlayer && lastPushed_ != -1 && NewPosition(lastPushed_, frameTimestamp);
    if (!seekBack && !newPosition) {
      wentBack_ = false;
      return Decision::kWait;
    }
  } else {
    // In step with the audio: whatever jumped, the timelines agree again.
    draining_ = false;
  }
  return Decision::kGo;
}

}  // namespace avcore
