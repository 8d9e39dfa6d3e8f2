// The plug-in's C exports. Every CreateVideoCapture returns the one capture
// object of the process, configured anew; DestroyVideoCapture only stops it.
#include <sys/utsname.h>

#include "avcore/include/zr_media_capture.h"
#include "avcore/tracelog/trace_log.h"
#include "plugin/screengrab/screengrab_export.h"
#include "plugin/screengrab/window_capture.h"

using screengrab::ZRWindowCapture;

extern "C" {

// The parameters are checked before the shared object is touched, so a refused call returns null
// and leaves the current configuration alone.
SCREENGRAB_API IZRMediaCapture* CreateVideoCapture(const VideoCaptureCreateParam* param) {
  if (param == nullptr) {
    LogError("[ZRWindowCaptureInterface] : CreateVideoCapture Invalid Param");
    return nullptr;
  }
  if (param->fps <= 0) {
    LogError("[ZRWindowCaptureInterface] : CreateVideoCapture Invalid Fps");
    return nullptr;
  }
  utsname system{};
  // Serves the log only; when uname fails the line is left out and creation goes on.
  if (uname(&system) == 0)
    LogMessage("[ZRWindowCaptureInterface] : %s %s", system.sysname, system.release);
  LogMessage("[ZRWindowCaptureInterface] : param->capHwnd: %p",
             reinterpret_cast<void*>(param->capHwnd));
  ZRWindowCapture* capture = ZRWindowCapture::Instance();
  // Holders of a pointer from an earlier create see these settings too, as it is the same object.
  capture->Configure(*param);
  return capture;
}

SCREENGRAB_API void DestroyVideoCapture(IZRMediaCapture* capture) {
  if (capture == nullptr) return;
  LogMessage("[ZRWindowCapture] : Destroy Begin!");
  // Stops the capture for whoever else holds the pointer as well.
  capture->Stop();
  LogMessage("[ZRWindowCapture] : Destroy Success!");
}

}  // extern "C"
