// ZRWinAudioRender: the audio render of the plug-in. It plays blocks of PCM
// on one PulseAudio sink, chosen at Start as the first sink (lowest index)
// whose description contains the configured name.
//
// The render keeps a ring of kRingSlots blocks and never waits for the
// device: a block goes into the next ring slot once the sound server has
// taken the block queued there kRingSlots blocks ago (by the server's
// latest report of how far it read the stream); until then the new block is
// refused with 1 and not queued. The stream is connected so that the server fails it instead
// of moving it elsewhere when its sink goes away; the first block after the
// stream failed (whether its slot is free or still holds a queued block)
// reports the lost device once through the host's callback (need_restart 1)
// and gives -9973; every later block gives 1 until Stop empties the ring.
//
// Threads: no lock of its own. Blocks come from the host's mixing thread,
// Start and Stop from its control thread, never at the same time (the host
// does not feed a render while it starts or stops it). Stop must come
// before Destroy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "avcore/include/zr_media_render.h"
#include "platform/pulse_stream.h"

namespace winrender {

class ZRWinAudioRender final : public IZRMediaRender {
 public:
  // Blocks queued and not yet taken by the server, at most; a block more
  // is refused (1). Room for half a second of 20 ms blocks: the taken count
  // comes from the server's timing reports, which lag on a busy machine,
  // and a ring filled by the mixer's amount in hand then refused blocks the
  // server had long played.
  static constexpr int kRingSlots = 25;
  // The text handed to the device-lost callback.
  static const char kDeviceLostText[];

  // Checks the record (callback, name, streamID) and makes a render without
  // a device; null, after logging why, when the record is refused.
  static ZRWinAudioRender* Create(const AudioRenderCreateParam& param);
  static void Destroy(ZRWinAudioRender* render);

  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override {
    return 0;
  }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  // One PCM block of whole frames: 0 queued; 1 the ring slot still plays (or
  // the ring is blocked after a loss); -10001 bad block; -9973 device lost.
  int InputMediaFrame(const uint8_t* data, int length, int width, int height) override;
  // 0, -9987 (no device list, open failure) or -9985 (no matching device).
  int Start() override;
  int Stop() override;
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetFrameRate(int) override { return 0; }
  int SetTimePointCallback(TimePointCallback callback, int streamID) override;
  // What was handed over and is not yet heard, from the sound server's
  // timing (its latency included): 0; -1 without a stream.
  int GetUnplayedMs(int64_t* ms) override;

 private:
  explicit ZRWinAudioRender(const AudioRenderCreateParam& param);
  ~ZRWinAudioRender();

  int FindAudioRenderDevice();
  void ReportLost(const char* what);

  enum class SlotState { empty, queued, stuck };
  struct Slot {
    SlotState state = SlotState::empty;
    uint64_t end = 0;  // stream offset just behind the block (queued)
  };

  const int sample_rate_;
  const int bits_per_sample_;
  const int channels_;
  const std::string device_name_;
  const DeviceLostCallback device_lost_callback_;
  const int stream_id_;
  plat::PulseFormat format_;
  bool format_ok_ = false;

  std::unique_ptr<plat::PulseContext> context_;
  std::unique_ptr<plat::PulsePlayback> playback_;
  uint64_t underflows_ = 0;  // the stream's underflows already logged
  std::array<Slot, kRingSlots> ring_{};
  int ring_index_ = 0;
  bool device_lost_ = false;
};

}  // namespace winrender
