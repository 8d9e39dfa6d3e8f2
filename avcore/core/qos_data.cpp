/*
 * Counts media events in a record the caller holds and turns the counts into rates on request. The
 * Update methods add to atomics without taking the record's mutex. The Compute methods take it,
 * close the interval with TakeInterval, swap each counter they read to zero and store its rate.
 * The interval start is one field of the record, so each computation restarts it whichever
 * counters it reads. QosInit comes first, and QosRelease must wait until no other call uses the
 * record.
 */
#include "avcore/core/qos_data.h"

#include <limits>
#include <new>

#include "avcore/core/media_clock.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

// Scales a count to one second and drops the fraction: 50 frames in 2000 ms give 25. A rate too
// large for int32_t is held at the maximum, because converting such a double would be undefined.
// The interval must be above 0, which TakeInterval ensures.
int32_t Rate(int64_t count, uint64_t interval_ms) {
  if (count <= 0) return 0;
  double rate = static_cast<double>(count) / (static_cast<double>(interval_ms) / 1000.0);
  if (rate >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rate);
}

// Logs which method refused its arguments and gives the code to return, so a refusal is a single
// return statement.
int Invalid(const char* operation) {
  LogError("[ZRRozidovQosData] :%s Param is Invalid.", operation);
  return -10001;
}

}  // namespace

// A null clock is replaced here, so the other methods call clock_ without checking it.
ZRRozidovQosData::ZRRozidovQosData(Clock clock) : clock_(clock ? clock : &GetTimeOfDayMs) {}

int ZRRozidovQosData::QosInit(QosData** out) {
  if (out == nullptr) {
    LogError("[ZRRozidovQosData] : QosInit Invalid OosInst");
    return -10001;
  }
  auto* qos = new (std::nothrow) QosData();
  if (qos == nullptr) {
    LogError("[ZRRozidovQosData] : QosInit malloc QosData Failed");
    return -10000;
  }
  // Stamped before the record is handed out, so the first computation measures from its creation
  // and not from 0.
  qos->last = clock_();
  *out = qos;
  LogMessage("[ZRRozidovQosData] : QosInit success!");
  return 0;
}

int ZRRozidovQosData::QosRelease(QosData* qos) {
  delete qos;
  LogMessage("[ZRRozidovQosData] : QosRelease Success!");
  return 0;
}

int ZRRozidovQosData::UpdateCapFrames(QosData* qos) {
  if (qos == nullptr) return Invalid("UpdateCapFrames");
  // Relaxed order is enough: the addition itself is atomic, and no other data is published through
  // the counter.
  qos->capFrames.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int ZRRozidovQosData::UpdateEncFrames(QosData* qos) {
  if (qos == nullptr) return Invalid("UpdateEncFrames");
  qos->encFrames.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int ZRRozidovQosData::UpdateDecFrames(QosData* qos) {
  if (qos == nullptr) return Invalid("UpdateDecFrames");
  qos->decFrames.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int ZRRozidovQosData::UpdateRendFrames(QosData* qos) {
  if (qos == nullptr) return Invalid("UpdateRendFrames");
  qos->rendFrames.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int ZRRozidovQosData::UpdateMREncFrames(QosData* qos, int encoderIndex) {
  if (qos == nullptr || (encoderIndex != 0 && encoderIndex != 1)) return Invalid("UpdateMREncFrames");
  (encoderIndex == 0 ? qos->hdEncFrames : qos->sdEncFrames).fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int ZRRozidovQosData::UpdateAudioEncodeFrameLen(QosData* qos, int length) {
  if (qos == nullptr || length <= 0) return Invalid("UpdateAudioEncodeFrameLen");
  // Lengths are summed as bytes; the factor of 8 is applied only when a rate is computed.
  qos->audioEncBytes.fetch_add(length, std::memory_order_relaxed);
  return 0;
}

int ZRRozidovQosData::UpdateAudioDecodeFrameLen(QosData* qos, int length) {
  if (qos == nullptr || length <= 0) return Invalid("UpdateAudioDecodeFrameLen");
  qos->audioDecBytes.fetch_add(length, std::memory_order_relaxed);
  return 0;
}

int ZRRozidovQosData::UpdateVideoEncodeFrameLen(QosData* qos, int length) {
  if (qos == nullptr || length <= 0) return Invalid("UpdateVideoEncodeFrameLen");
  qos->videoEncBytes.fetch_add(length, std::memory_order_relaxed);
  return 0;
}

int ZRRozidovQosData::UpdateVideoDecodeFrameLen(QosData* qos, int length) {
  if (qos == nullptr || length <= 0) return Invalid("UpdateVideoDecodeFrameLen");
  qos->videoDecBytes.fetch_add(length, std::memory_order_relaxed);
  return 0;
}

int ZRRozidovQosData::UpdateMRVideoEncodeFrameLen(QosData* qos, int length, int encoderIndex) {
  if (qos == nullptr || length <= 0 || (encoderIndex != 0 && encoderIndex != 1))
    return Invalid("UpdateMRVideoEncodeFrameLen");
  (encoderIndex == 0 ? qos->hdEncBytes : qos->sdEncBytes).fetch_add(length, std::memory_order_relaxed);
  return 0;
}

// The added 1 keeps the interval above 0 when two computations fall in the same millisecond: from
// 1000 to 1999 gives 1000 ms, and equal times give 1.
uint64_t ZRRozidovQosData::TakeInterval(QosData* qos) {
  qos->now = clock_();
  // A clock that went back counts as a 1 ms interval rather than wrapping.
  uint64_t interval = qos->now >= qos->last ? static_cast<uint64_t>(qos->now - qos->last) + 1 : 1;
  qos->last = qos->now;
  return interval;
}

int ZRRozidovQosData::ComputeFps(QosData* qos) {
  if (qos == nullptr) return Invalid("ComputeFps");
  std::lock_guard<std::mutex> lock(qos->mutex);
  uint64_t interval = TakeInterval(qos);
  // The exchange reads and clears in one step, so a frame counted meanwhile lands in this interval
  // or the next, never in both or neither.
  auto frames = [&](std::atomic<int32_t>& counter) { return Rate(counter.exchange(0), interval); };
  // For example, 250000 bytes over 1000 ms become 2000000 bit/s.
  auto bits = [&](std::atomic<int64_t>& sum) { return Rate(sum.exchange(0) * 8, interval); };
  qos->capFps = frames(qos->capFrames);
  qos->encFps = frames(qos->encFrames);
  qos->hdEncFps = frames(qos->hdEncFrames);
  qos->sdEncFps = frames(qos->sdEncFrames);
  qos->decFps = frames(qos->decFrames);
  qos->rendFps = frames(qos->rendFrames);
  qos->videoEncBitrate = bits(qos->videoEncBytes);
  qos->hdBitrate = bits(qos->hdEncBytes);
  qos->sdBitrate = bits(qos->sdEncBytes);
  qos->videoDecBitrate = bits(qos->videoDecBytes);
  return 0;
}

int ZRRozidovQosData::ComputeAudioEncodeBitrate(QosData* qos) {
  if (qos == nullptr) return Invalid("ComputeAudioEncodeBitrate");
  std::lock_guard<std::mutex> lock(qos->mutex);
  uint64_t interval = TakeInterval(qos);
  qos->audioEncBitrate = Rate(qos->audioEncBytes.exchange(0) * 8, interval);
  return 0;
}

int ZRRozidovQosData::ComputeAudioDecodeBitrate(QosData* qos) {
  if (qos == nullptr) return Invalid("ComputeAudioDecodeBitrate");
  std::lock_guard<std::mutex> lock(qos->mutex);
  uint64_t interval = TakeInterval(qos);
  qos->audioDecBitrate = Rate(qos->audioDecBytes.exchange(0) * 8, interval);
  return 0;
}

}  // namespace avcore
