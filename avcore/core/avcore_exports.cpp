// The exported entry points of this part of AvCore; each forwards to the
// code that does the work.
#include "avcore/core/capture_factory.h"
#include "avcore/core/devices/audio_devices.h"
#include "avcore/core/framework.h"
#include "avcore/core/stream_qos.h"
#include "avcore/include/avcore_init.h"
#include "avcore/include/avcore_qos.h"

using namespace avcore;

extern "C" {

int AvCoreInit(const AvCoreInitParam* param) {
  // Microphones are the sound server's capture sources.
  ZRMediaCaptureFactory::SetCaptureEndpointLister(&avcore::ListCaptureEndpoints);
  return InitFramework(param, DefaultEnvironment());
}

int AvCoreRelease() { return ReleaseFramework(); }

int GetStreamQos(int streamID, char* buffer, int bufferLength) {
  return StreamQosInto(FrameworkRegistry(), streamID, buffer, bufferLength);
}

}  // extern "C"
