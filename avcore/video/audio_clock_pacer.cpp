#include "avcore/video/audio_clock_pacer.h"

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
  // Widened: packet time stamps may be any 64-bit value.
  const __int128 step = static_cast<__int128>(later) - static_cast<__int128>(earlier);
  return step > kNewPositionMs || step < -kNewPositionMs;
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
  // Widened: packet time stamps may be any 64-bit value.
  if (settings.isPlayer && wentBack_ && lastPushed_ != -1 &&
      static_cast<__int128>(lastPushed_) + kAudioStaleMs >= static_cast<__int128>(lastSeen_)) {
    // The video was in step with the audio before the jump: what is queued
    // continues the old position.
    draining_ = true;
    drainFrom_ = lastPushed_;
  }
  lastSeen_ = audio;
  // The first frame older than the old position's last is the new one's.
  if (draining_ && frameTimestamp < drainFrom_) draining_ = false;

  if (audio != kNoAudioTime && static_cast<__int128>(frameTimestamp) > static_cast<__int128>(audio) + settings.rightMarginMs) {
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
