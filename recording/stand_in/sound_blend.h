// SoundBlend: the session recorder's audio mixer (a small stand-in of ours
// for the outside library of that name). Streams listed by the last update
// push 16-bit interleaved PCM of the format the update gave them; each is
// converted to mono at the mixer's rate. Every 20 ms of the mixer's clock
// one block of their sum (silence where nothing arrived), written to each
// output channel, goes to the sink as OnMediaFrame(1, 1, pcm, length,
// timestamp), the time stamp being the block's start on the monotonic
// millisecond clock.
//
// Each stream keeps at most one second of samples (the oldest are dropped).
// Thread-safety: every operation may be called from any thread; the sink is
// called on the mixer's thread with no lock held. PositionBegins may wait
// for the mixer's thread to tell the record-time sink a mark.
#pragma once

#include <cstdint>
#include <functional>

#include "avcore/include/session_rec.h"
#include "recording/include/frame_blend.h"

namespace recording {

// The length of one mixed block (ms); a block's stamp is its start.
inline constexpr int32_t kSoundBlockMs = 20;

class ISoundBlend {
 public:
  virtual ~ISoundBlend() = default;
  // Starts the mixing thread; 0, or -1 when it runs already or cannot start.
  virtual int32_t Start() = 0;
  // Stops and joins it; -1 when not running.
  virtual int32_t Stop() = 0;
  // Queues a block of a listed stream. -1 for null, an unlisted stream, a
  // format other than the stream's entry, or a length that is not whole
  // frames.
  virtual int32_t PushFrame(const SoundBlendFrame* frame) = 0;
  // The streams to mix ({count, AudioStreamInfo entries}); replaces the
  // previous list, keeping the samples of streams that stay in the same
  // format. -1 for null or an entry that is not 16-bit PCM of 8 to 192 kHz
  // and 1 to 8 channels (nothing changed).
  virtual int32_t UpdateAudioStreamInfo(const StreamInfoSet* list) = 0;
  // The sink; must outlive the running mixer. -1 for null.
  virtual int32_t SetMediaCallback(IMediaCallback* sink) = 0;
  // Where each block's record time is told before the block goes to the
  // sink (frame_blend.h): the record time of the first sample taken from
  // the first listed stream that had any, a frame's stamp being the record
  // time of its first sample. Null: nowhere; it must outlive the running
  // mixer. 0.
  virtual int32_t SetRecordTimeSink(IRecordTimeSink* sink) = 0;
  // A new position begins: what is pushed from here on is of it. The
  // record-time sink hears OnPositionBegins before the first block that
  // holds none of the samples pushed before this call (at once, with the
  // next block, when nothing older is queued); until then blocks take only
  // what was pushed before the call, and what is pushed after it waits (of
  // every stream, also one that held nothing older), so that each stream's
  // first sound of the new position comes right after the mark. Any
  // thread, in order with the pushes of the thread that calls it. A mark
  // the mixing thread has decided on (for the position before) and not
  // yet told is told before this returns: the sink never hears a mark of
  // an older position after a newer one was set up. Not from inside the
  // record-time sink.
  void PositionBegins() { PositionBegins(nullptr); }
  // As above; `setUp` (null: none) is called on the calling thread under
  // the mixer's lock once any such older mark was told and before the new
  // position can be decided on: every mark told after it is of this
  // position or a newer one, every mark told before it of an older one.
  // It must return at once and call nothing of the mixer's.
  virtual void PositionBegins(const std::function<void()>& setUp) = 0;
};

// Null unless 8000..48000 Hz, 1 or 2 channels and 16 bits.
ISoundBlend* CreateSoundBlend(int32_t samplerate, int32_t channels, int32_t bitspersample);

// Tests only: the steps a hook hears, each on the thread that takes it.
// kBlockBegins: the mixing thread is about to take a block's samples (no
// lock held; the hook may hold the thread there). kMarkDecided: that block
// begins a new position, its mark not yet told (no lock held; the hook may
// hold the thread). kNewPositionWaits: PositionBegins waits for such a
// mark to be told (under the mixer's lock: the hook must return at once).
enum class SoundBlendStep { kBlockBegins, kMarkDecided, kNewPositionWaits };
using SoundBlendStepHook = std::function<void(SoundBlendStep)>;
// As above, with the hook (null: none).
ISoundBlend* CreateSoundBlend(int32_t samplerate, int32_t channels, int32_t bitspersample, SoundBlendStepHook steps);
void DestorySoundBlend(ISoundBlend* blend);

}  // namespace recording
