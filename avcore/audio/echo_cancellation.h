// EchoCancellation: removes the loudspeaker's echo from captured audio. The
// receive mixer hands it every block it plays (the far end, AecPlayback);
// the send mixer every block it captured (the near end, AecProcess), which
// is cleaned in place. It works only while both a receive side and a send
// side are open and IsEnableAEC is on; otherwise blocks pass unchanged.
// During the echo-delay measurement the far end is replaced by probe tones
// (aec_model.h).
//
// Thread-safety: every member may be called from any thread; the echo lock
// serialises opens, closes and both ends. The instance is made on first use
// and never destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "avcore/audio/aec_model.h"
#include "avcore/include/stream_params.h"
#include "avcore/include/zr_media_render.h"

namespace avcore::audio {

class EchoCancellation {
 public:
  // Null (logged) when it cannot be made; a later call tries again.
  static EchoCancellation* GetInstance();

  // A separate instance with 20 ms frames at `mixRate` (tests).
  explicit EchoCancellation(int mixRate);

  // Counts a receive (send) side user and, with IsEnableAEC on, opens the
  // model for it. 0; -9972 (recv) or -1 (send) when the open fails; the
  // count changes in every case.
  int IncRecvCount();
  int DecRecvCount();
  int IncSendCount();
  int DecSendCount();

  // Copies of the receive mixer's render record and the send mixer's
  // encode record (their sample rates open the model). -10001 for null.
  int SetAudioRenderParam(const AudioRenderCreateParam* param);
  int SetAudioEncodeParam(const AudioEncodeParam* param);

  // Far end, every receive tick: may replace the block by the probe; 0,
  // -10001 for null.
  int AecPlayback(uint8_t* pcm, int length);
  // Near end, every send tick: records it or cleans it in place; 0, -10001.
  int AecProcess(uint8_t* pcm, int length);

  int recv_count();
  int send_count();
  AecModel& model() { return model_; }

 private:
  std::mutex mutex_;  // the echo lock
  int send_count_ = 0;              // guarded by mutex_
  int recv_count_ = 0;              // guarded by mutex_
  AudioRenderCreateParam render_{};  // guarded by mutex_
  AudioEncodeParam encode_{};        // guarded by mutex_
  AecModel model_;                   // guarded by mutex_ (its modules by its own lock)
  int write_logs_ = 0;               // guarded by mutex_
  int read_logs_ = 0;                // guarded by mutex_
};

}  // namespace avcore::audio
