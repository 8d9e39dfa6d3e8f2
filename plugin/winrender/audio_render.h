// ZRWinAudioRender: the audio render of the plug-in. It plays blocks of PCM
// on one PulseAudio sink, chosen at Start as the first sink (lowest index)
// whose description contains the configured name.
//
// The render keeps a ring of blocks and never waits for the device: a block
// is queued while the ring has room (see kRingSlots), a queued block leaves
// the ring once the sound server has taken it (by the server's latest
// report of how far it read the stream); a block that finds the ring full
// is refused with 1 and not queued, and a stream still waiting for its start
// threshold starts now (a full ring must not wait for more sound). The
// stream is connected so that the server fails it instead of moving it
// elsewhere when its sink goes away; the first block after the stream
// failed (whether the ring has room or is full) reports the lost device
// once through the host's callback (need_restart 1) and gives -9973; every
// later block gives 1 until Stop empties the ring.
//
// Threads: no lock of its own. Blocks come from the host's mixing thread,
// Start and Stop from its control thread, never at the same time (the host
// does not feed a render while it starts or stops it). Stop must come
// before Destroy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "avcore/include/zr_media_render.h"
#include "platform/pulse_stream.h"

namespace winrender {

// What the render needs of its sound stream, as plat::PulsePlayback gives
// it (which the product always uses).
class RenderStream {
 public:
  virtual ~RenderStream() = default;
  virtual bool write(const void* data, size_t length, plat::Error* error) = 0;
  virtual uint64_t written_bytes() = 0;
  virtual uint64_t played_bytes() = 0;
  virtual uint64_t taken_bytes() = 0;
  virtual uint64_t underflows() = 0;
  virtual bool good() = 0;
  virtual void start_now() = 0;
};

class ZRWinAudioRender final : public IZRMediaRender {
 public:
  // Blocks queued and not yet taken by the server: a block more is refused
  // (1) once kRingSlots blocks are queued and they hold kRingMs of sound
  // with it, and always at kMostBlocks. Half a second of 20 ms blocks: the
  // taken count comes from the server's timing reports, which lag on a busy
  // machine, and a ring filled by the mixer's amount in hand then refused
  // blocks the server had long played. The ring counts time as well as
  // blocks: a ring of short blocks holding less than the start threshold and
  // a report's lag ran dry between two reports. kMostBlocks bounds what a
  // host of one-frame blocks costs.
  static constexpr int kRingSlots = 25;
  static constexpr int kRingMs = 500;
  static constexpr size_t kMostBlocks = 16384;
  // The text handed to the device-lost callback.
  static const char kDeviceLostText[];

  // Checks the record (callback, name, streamID) and makes a render without
  // a device; null, after logging why, when the record is refused.
  static ZRWinAudioRender* Create(const AudioRenderCreateParam& param);
  // Tests only: as Create, but Start plays into what `open` gives instead
  // of a PulseAudio sink (Start fails with -9987 when it gives null).
  using StreamOpener = std::function<std::unique_ptr<RenderStream>()>;
  static ZRWinAudioRender* CreateForTest(const AudioRenderCreateParam& param, StreamOpener open);
  static void Destroy(ZRWinAudioRender* render);

  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override {
    return 0;
  }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  // One PCM block of whole frames: 0 queued; 1 the ring is full (or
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

  // True when a block of `length` bytes finds the ring full.
  bool ring_full(size_t length) const;

  const int sample_rate_;
  const int bits_per_sample_;
  const int channels_;
  const std::string device_name_;
  const DeviceLostCallback device_lost_callback_;
  const int stream_id_;
  plat::PulseFormat format_;
  bool format_ok_ = false;

  std::unique_ptr<plat::PulseContext> context_;
  StreamOpener open_for_test_;  // empty in the product
  std::unique_ptr<RenderStream> playback_;
  uint64_t underflows_ = 0;  // the stream's underflows already logged
  // Stream offsets just behind each queued block, oldest first, and the
  // offset where the oldest starts.
  std::deque<uint64_t> queued_ends_;
  uint64_t oldest_start_ = 0;
  uint64_t ring_bytes_ = 0;  // kRingMs of sound
  // A write failed: every block is refused until Stop.
  bool stuck_ = false;
  bool device_lost_ = false;
};

}  // namespace winrender
