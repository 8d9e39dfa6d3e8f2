#include "avcore/video/watchdog_worker.h"

#include "avcore/tracelog/trace_log.h"
#include "avcore/video/encoder_choice.h"
#include "base/gmhelper/gm_interval.h"

namespace avcore {
namespace {

// How long a hardware encoder may stay silent before it is replaced (the
// interval every send stream uses).
constexpr GMInterval kEncoderSilence{"avcore.encoder_silence", 2000};

}  // namespace

void CheckTwoEncoderSilence(WatchdogWorker& worker, int index, int generation, int* posted, uint32_t type,
                            int64_t now, int64_t lastUnit, int64_t start, int streamID) {
  if (IsSoftwareEncoder(type)) return;
  const int since =
      worker.PostIfSilent({index, generation}, posted, now, lastUnit, start, static_cast<int>(kEncoderSilence.ms()));
  if (since >= 0)
    LogWarrning("VideoSendMRStream %d, time since %s : %d, send event to change %s encoder to soft", streamID,
                lastUnit != -1 ? "last frame" : "encoder start", since, index == 0 ? "HD" : "SD");
}

}  // namespace avcore
