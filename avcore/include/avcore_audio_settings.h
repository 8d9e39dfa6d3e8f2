// Audio and synchronisation settings of AvCore: process-wide values the
// audio streams and the receive streams' pacing read from their next use,
// and a few per-stream audio settings. Set them before streams start for a
// consistent effect. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avcore/include/avcore_export.h"

// One item of an audio recording job: a mixed local (401-500) or mixed
// remote (501-600) stream, the path its files are named after and how many
// seconds to record.
struct AudioRecordParam {
  int32_t streamID;
  char fileName[256];  // NUL-terminated path
  int32_t duration;    // seconds
};
static_assert(sizeof(AudioRecordParam) == 264);
static_assert(offsetof(AudioRecordParam, duration) == 260);

// Framework events of audio recording jobs: finished, or ended early
// because one of its files could not be written (a full disk); the files
// named are then the partial files the job leaves.
constexpr int kAudioRecordFinishedEvent = 1;
constexpr int kAudioRecordFailedEvent = 2;

// What the recording events carry: the job's key and the names (without
// directory) of the files it wrote; valid only during the event call.
struct AudioRecordEvent {
  char key[256];
  const char* const* fileNames;
  int32_t count;
};
static_assert(sizeof(AudioRecordEvent) == 272);
static_assert(offsetof(AudioRecordEvent, fileNames) == 256);
static_assert(offsetof(AudioRecordEvent, count) == 264);

// The player's record-time clock as GetRecordClockTime reads it: the clock
// every receive stream presents its frames against (mastered by the sound
// being heard).
struct RecordClockTime {
  int64_t recordMs;     // the record time being heard now, ms
  int32_t master;       // 1 while a sound stream masters the clock, else 0
  uint32_t anchorings;  // counts every time the clock was set anew (its
                        // first anchor, a jump such as a seek's, a reset);
                        // wraps. A change tells a reader that the clock now
                        // tells another position.
};
static_assert(sizeof(RecordClockTime) == 16);
static_assert(offsetof(RecordClockTime, master) == 8);
static_assert(offsetof(RecordClockTime, anchorings) == 12);

extern "C" {

// Reads the player's record clock into *time: 0 when the clock runs; 1
// when nothing has anchored it yet (no sound was heard since the start or a
// release: recordMs 0, master 0); -10001 for a null `time`. Any thread.
AVCORE_API int GetRecordClockTime(RecordClockTime* time);
// The player pauses (`held` non-zero) or plays again (0): while paused the
// record clock stands at what was last heard; without sound it would run
// on and the pictures queued ahead would play through the pause. 0.
AVCORE_API int SetRecordClockHeld(int held);
// The player leaves its position (a seek): the mixed receive streams drop
// the sound they hold for it, so the old position is not heard after the
// seek, and the first sound that comes after is taken as the new position,
// whatever its distance from what was heard. Called again once the feed
// has parked (sound decoded meanwhile was of the old position). 0.
AVCORE_API int LeavePlayPosition();
// The feed took up the seek: what it hands over from here on is the new
// position. Every live stream's recorder hears it (a range set with
// SetMp4SinkRangeAfterMark opens only after it), on the mixing thread and in order with the sound handed
// to it, or at once when no sound is being mixed. 0.
AVCORE_API int PlayPositionBegins();
// Mixed-receive buffer counts (25, 15, 9 at start): all positive and
// max >= vadStart >= vadStop, else -10001 and nothing changes.
AVCORE_API int SetSoundBlendRecvBufferNum(int maxCount, int vadStart, int vadStop);
// Writes 0 to *size (when given); 0.
AVCORE_API int GetSoundBlendRecvQueueSize(int streamID, int* size);
// Longest wait of mixed audio for its video, ms (600); negative: 1.
AVCORE_API int SetAudioWaitVideoMaxTime(int ms);
// Pacing margins of the video receive streams, ms (100, 100); negative: 1.
AVCORE_API int SetAVSyncRegion(int left, int right);
// Mixing rate (8000): 8000 or 16000, else 1.
AVCORE_API int SetSoundBlendStreamSamplerate(int rate);
// Noise suppression on (1 for any non-zero value) and its level 0-3 (2;
// another level is logged and ignored). Both 0.
AVCORE_API int SetIsDenoise(int on);
AVCORE_API int SetDenoiseParam(int level);
// Mixed audio send streams (401-500) only: 0 when the stream exists; 1 for
// an empty device, another block or a missing stream; -9975 uninitialised.
AVCORE_API int SetToPlayBack(int streamID, const char* device);
// As SetToPlayBack, but another block gives -1 and a missing stream 1.
AVCORE_API int SetIsSendAudio(int streamID, int send);
// This stream's own buffer counts (audio receive, mixed audio receive):
// 0 when the stream exists; -1 for a count below 1 or another block; 1 when
// missing; -9975 uninitialised.
AVCORE_API int SetAudioBufferCount(int streamID, int maxCount, int vadStart, int vadStop);
// Hands one asynchronous recording job to the audio record manager: 0 when
// the job runs (framework event 1 reports its files when it ends), -1 when
// there is no manager or it refused the request (nothing is recorded).
AVCORE_API int RecordAudioAsyn(const AudioRecordParam* items, int count, const char* key);

}  // extern "C"
