/*
 * Replaces a stream's capture in a fixed order: stop, destroy, adjust, make, start. The first code
 * that is not 0 ends the sequence; a failed stop leaves the old capture undestroyed.
 */
#include "avcore/video/send_capture.h"

#include "avcore/tracelog/trace_log.h"

namespace avcore {

int RenewCapture(IZRMediaCapture* const* capture, const CaptureRenewal& steps) {
  if (*capture != nullptr) {
    const int ret = (*capture)->Stop();
    if (ret != 0) {
      LogError("[%s] : mVideoCapture stop failed, ret[%d] ", steps.tag, ret);
      return ret;
    }
    steps.destroy();
  }
  int ret = steps.adjust();
  if (ret != 0) return ret;
  ret = steps.make();
  if (ret != 0) return ret;
  // Read through the pointer again, because `make` is expected to have put the new capture there.
  ret = (*capture)->Start();
  if (ret != 0) {
    LogError("[%s] : Start VideoCapture Failed!ret=%d", steps.tag, ret);
    return ret;
  }
  LogMessage("[%s] : SetVideoCaptureParam Success!", steps.tag);
  return 0;
}

}  // namespace avcore
