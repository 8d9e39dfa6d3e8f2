// Audio and synchronisation settings (avcore_audio_settings.h).
#include "avcore/audio/sound_blend_recv.h"
#include "avcore/audio/tick_source.h"
#include "avcore/core/exports/export_frame.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/include/avcore_audio_settings.h"

using namespace avcore;

extern "C" {

// Answers 0 whether or not there is a mixer to tell.
int LeavePlayPosition() {
  // The mixer of a process that never played sound is made here: it starts
  // nothing until its first source.
  if (audio::SoundBlendRecv* mixer = audio::SoundBlendRecv::GetInstance()) mixer->LeavePosition();
  return 0;
}

int PlayPositionBegins() {
  if (audio::SoundBlendRecv* mixer = audio::SoundBlendRecv::GetInstance()) mixer->PositionBegins();
  return 0;
}

// The counts must satisfy maxCount >= vadStart >= vadStop >= 1: 10, 5, 2 passes, while 10, 2, 5 is
// refused because vadStart is below vadStop. All checks come before the single store, so a refused
// call leaves the counts in force unchanged.
int SetSoundBlendRecvBufferNum(int maxCount, int vadStart, int vadStop) {
  if (maxCount < 1 || vadStart < 1 || vadStop < 1 || maxCount < vadStart || vadStart < vadStop) {
    LogError(
        "[AvCore] : SetSoundBlendRecvBufferNum invalid param AudioMaxBufferNum[%d], AudioStartVadBufferNum[%d], "
        "AudioStopVadBufferNum[%d]",
        maxCount, vadStart, vadStop);
    return kBadArgument;
  }
  SetSoundBlendBufferCounts(BufferCounts{maxCount, vadStart, vadStop});
  LogMessage("[AvCore] : SetSoundBlendRecvBufferNum Success!");
  return 0;
}

// Answers 0 with a time, 1 while the clock is unset and kBadArgument for a null record. anchorings
// is filled in for both 0 and 1; with 1 the other two fields are zeroed, so the caller never reads
// stale values.
int GetRecordClockTime(RecordClockTime* time) {
  if (time == nullptr) return kBadArgument;
  // The fields come from one Reading, so the time, the master and the count belong together;
  // separate reads could mix two states of the clock.
  const RecordClock::Reading reading = PlayerRecordClock().Read();
  time->anchorings = reading.anchorings;
  if (reading.now == RecordClock::kUnset) {
    time->recordMs = 0;
    time->master = 0;
    return 1;
  }
  time->recordMs = reading.now;
  time->master = reading.master != RecordClock::kNoMaster ? 1 : 0;
  return 0;
}

int SetRecordClockHeld(int held) {
  // The clock and the tick source get the same state and have to be held and released together.
  PlayerRecordClock().Hold(held != 0);
  // Paused, the receiving streams have nothing to play: their ticks stand.
  audio::PlaybackTickSource().Hold(held != 0);
  return 0;
}

int GetSoundBlendRecvQueueSize(int streamID, int* size) {
  if (size != nullptr) *size = 0;
  return 0;
}

// Zero is accepted; a negative value answers 1 and leaves the stored one alone.
int SetAudioWaitVideoMaxTime(int ms) {
  if (ms < 0) {
    LogError("AvCore : SetAudioWaitVideoMaxTime invalid value : %d", ms);
    return 1;
  }
  Settings().audioWaitVideoMaxTime = ms;
  return 0;
}

// Both values are checked before either is stored, so 40, -1 leaves the left bound as it was too.
int SetAVSyncRegion(int left, int right) {
  if (left < 0 || right < 0) {
    LogError("AvCore : SetAVSyncRegion invalid value, left : %d, right : %d", left, right);
    return 1;
  }
  Settings().syncRegionLeft = left;
  Settings().syncRegionRight = right;
  return 0;
}

int SetSoundBlendStreamSamplerate(int rate) {
  if (rate != 8000 && rate != 16000) {
    LogError("SetSoundBlendStreamSamplerate Now only 8000 and 16000 samplerate supported");
    return 1;
  }
  Settings().mixSampleRate = rate;
  return 0;
}

// Any nonzero argument is stored as 1, so readers of the setting see just 0 or 1.
int SetIsDenoise(int on) {
  Settings().denoiseOn = on != 0 ? 1 : 0;
  return 0;
}

// Levels 0 to 3 are stored. Any other is logged beside the level in force, which stays; the answer
// is 0 in both cases, so the result does not tell whether the level changed.
int SetDenoiseParam(int level) {
  if (level < 0 || level > 3) {
    LogWarrning("[AvCore] SetDenoiseParam invalid param : %d, current param : %d", level, Settings().denoiseLevel.load());
    return 0;
  }
  Settings().denoiseLevel = level;
  return 0;
}

// The device text and the kind of stream are checked before the registry, so a bad argument
// answers 1 even when the framework is not initialised.
int SetToPlayBack(int streamID, const char* device) {
  if (device == nullptr || device[0] == '\0') {
    LogError("SetToPlayBack invalid device");
    return 1;
  }
  if (StreamCodeOfId(streamID) != SOUND_BLEND_SEND) {
    LogError("SetToPlayBack only support audio mix send stream");
    return 1;
  }
  if (FrameworkRegistry() == nullptr) return kNotInitialised;
  int ignored = 0;  // the stream's answer is not used
  // CallIfPresent's return value says whether the stream was found; the stream's own result goes
  // to the out parameter.
  if (!CallIfPresent(streamID, &ignored, [&](IIStream* s) { return s->SetToPlayBack(device); })) {
    LogError("SetToPlayBack could not find audio mix send stream with streamid : %d", streamID);
    return 1;
  }
  return 0;
}

int SetIsSendAudio(int streamID, int send) {
  if (StreamCodeOfId(streamID) != SOUND_BLEND_SEND) {
    LogError("SetIsSendAudio unsupported for this stream : %d", streamID);
    return -1;
  }
  if (FrameworkRegistry() == nullptr) return kNotInitialised;
  int ignored = 0;
  // 0 means that the stream was found and called, 1 that it was not; what SetIsSend answered is
  // not passed on.
  return CallIfPresent(streamID, &ignored, [&](IIStream* s) { return s->SetIsSend(send); }) ? 0 : 1;
}

// Each count must be at least 1, but their order is not compared here as
// SetSoundBlendRecvBufferNum does: 5, 8, 2 goes on to the stream and would be refused there.
int SetAudioBufferCount(int streamID, int maxCount, int vadStart, int vadStop) {
  if (maxCount < 1 || vadStart < 1 || vadStop < 1) {
    LogError("[AvCore] : SetAudioBufferCount invalid buffer count[%d, %d, %d]", maxCount, vadStart, vadStop);
    return -1;
  }
  if (!IdIn(streamID, {AUDIO_RECV, SOUND_BLEND_RECV})) {
    LogMessage("SetAudioBufferCount unsupported for this stream : %d", streamID);
    return -1;
  }
  if (FrameworkRegistry() == nullptr) return kNotInitialised;
  int ignored = 0;
  return CallIfPresent(streamID, &ignored, [&](IIStream* s) { return s->SetBufferCount(maxCount, vadStart, vadStop); })
             ? 0
             : 1;
}

int RecordAudioAsyn(const AudioRecordParam* items, int count, const char* key) {
  // The starter is fetched on each call and may be empty, which answers -1. Its nonzero codes are
  // folded into the same -1, so only the log line tells the two cases apart.
  AudioRecordStarter starter = GetAudioRecordStarter();
  if (!starter) {
    LogError("RecordAudioAsyn get audio record manager failed");
    return -1;
  }
  // A refused request is reported, not answered with success.
  return starter(items, count, key) == 0 ? 0 : -1;
}

}  // extern "C"
