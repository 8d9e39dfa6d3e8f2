// AudioEngine: what one audio codec (a decoder or an encoder of one
// format) implements to run inside AudioCodecShell. The shell owns the
// IAudioCodec contract (parameter checks, the worker thread, the input
// queue, gain control, callbacks, logs); an engine only opens its library,
// converts one queued frame on the worker thread and closes again.
//
// Threading: open() and close() run on the thread that calls Init/Release
// while no worker exists; process() and worker_end() run on the worker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/audio_codec.h"
#include "frame_queue.h"

namespace audiocodec {

enum class Direction { decode, encode };

// How the shell feeds an engine, chosen by open().
struct EngineSetup {
  // > 0: pushes are cut into frames of exactly this many bytes (an
  // encoder's input frame); 0: each push is one frame.
  int32_t frame_bytes = 0;
  // Frames that may wait; a push beyond drops the oldest.
  size_t max_frames = 1000;
};

// Where an engine hands its output; valid only during process().
class FrameOutput {
 public:
  virtual void deliver(const uint8_t* data, int32_t length, uint64_t timestamp) = 0;

 protected:
  ~FrameOutput() = default;
};

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // Source name of the logs, e.g. "AACDecode".
  virtual const char* name() const = 0;
  virtual Direction direction() const = 0;

  // Checks beyond the common ones (1 or 2 channels, 16 bits, 8000, 16000,
  // 32000 or 48000 Hz); logs and returns -1 to refuse. Default: accept.
  virtual int32_t check(const AudioCodecParam& param);

  // Opens the codec for `param` (already checked) and fills `setup`.
  // 0, or the Init result to return (-2 for a library failure).
  virtual int32_t open(const AudioCodecParam& param, EngineSetup& setup) = 0;

  // Worker: converts one queued frame (its data may be changed) and hands
  // any result to `out`.
  virtual void process(QueuedFrame& frame, FrameOutput& out) = 0;

  // Worker: the worker is about to end; free what it created.
  virtual void worker_end() {}

  // Closes what open() made; also called after a failed open().
  virtual void close() = 0;
};

}  // namespace audiocodec
