// Per-stream quality counters: frames captured, encoded, decoded and
// rendered and bytes encoded and decoded, turned into frame and bit rates
// when a report is asked for.
//
// ZRRozidovQosData works on a stream's QosData; it carries only the clock.
// Updates may come from any thread at once (capture, codec and render
// threads) and never lose a count; a computation resets the counters it
// reads, so the rates describe the interval since the previous computation.
// Video and audio computations share one interval start: a stream evaluates
// one set or the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace avcore {

struct QosData {
  int64_t last = 0;  // start of the current interval (ms); guarded by mutex
  int64_t now = 0;   // time of the latest computation; guarded by mutex

  // Frame counters and their rates.
  std::atomic<int32_t> capFrames{0};
  int32_t capFps = 0;
  std::atomic<int32_t> encFrames{0};
  int32_t encFps = 0;
  std::atomic<int32_t> hdEncFrames{0};
  int32_t hdEncFps = 0;
  std::atomic<int32_t> sdEncFrames{0};
  int32_t sdEncFps = 0;
  std::atomic<int32_t> decFrames{0};
  int32_t decFps = 0;
  std::atomic<int32_t> rendFrames{0};
  int32_t rendFps = 0;

  // Byte sums (64-bit so that a slow reader cannot overflow them) and bit
  // rates in bit/s.
  std::atomic<int64_t> audioEncBytes{0};
  int32_t audioEncBitrate = 0;
  std::atomic<int64_t> videoEncBytes{0};
  int32_t videoEncBitrate = 0;
  std::atomic<int64_t> hdEncBytes{0};
  int32_t hdBitrate = 0;
  std::atomic<int64_t> sdEncBytes{0};
  int32_t sdBitrate = 0;
  std::atomic<int64_t> audioDecBytes{0};
  int32_t audioDecBitrate = 0;
  std::atomic<int64_t> videoDecBytes{0};
  int32_t videoDecBitrate = 0;

  // Serialises computations and guards every rate field and last/now.
  std::mutex mutex;
};

class ZRRozidovQosData {
 public:
  using Clock = int64_t (*)();

  // `clock` gives wall-clock milliseconds; tests pass their own.
  explicit ZRRozidovQosData(Clock clock = nullptr);

  // Allocates a zeroed record stamped with the clock into *out.
  // -10001 for a null out pointer, -10000 without memory; 0.
  int QosInit(QosData** out);
  // Frees the record (null is skipped); 0.
  int QosRelease(QosData* qos);

  // Each adds one frame; -10001 (nothing counted) for a null record or an
  // encoder index other than 0 (HD) or 1 (SD).
  int UpdateCapFrames(QosData* qos);
  int UpdateEncFrames(QosData* qos);
  int UpdateDecFrames(QosData* qos);
  int UpdateRendFrames(QosData* qos);
  int UpdateMREncFrames(QosData* qos, int encoderIndex);

  // Each adds a length; -10001 for a null record, a length of 0 or less, or
  // a bad encoder index.
  int UpdateAudioEncodeFrameLen(QosData* qos, int length);
  int UpdateAudioDecodeFrameLen(QosData* qos, int length);
  int UpdateVideoEncodeFrameLen(QosData* qos, int length);
  int UpdateVideoDecodeFrameLen(QosData* qos, int length);
  int UpdateMRVideoEncodeFrameLen(QosData* qos, int length, int encoderIndex);

  // The six frame rates and the four video bit rates over the interval
  // since the previous computation; resets what it read. -10001 for null.
  int ComputeFps(QosData* qos);
  int ComputeAudioEncodeBitrate(QosData* qos);
  int ComputeAudioDecodeBitrate(QosData* qos);

 private:
  // Milliseconds since the interval start plus one, 64-bit; starts the next
  // interval. Under qos->mutex.
  uint64_t TakeInterval(QosData* qos);

  Clock clock_;
};

}  // namespace avcore
