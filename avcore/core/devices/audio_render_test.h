// The WAV-to-device test: plays a PCM WAV file once on a PulseAudio sink
// chosen by a part of its description and tells the host when it has been
// played. At most one runs at a time (a new start stops the previous one).
//
// Thread-safety: Start and Stop are serialised on one mutex. The finish
// callback runs on the sound server connection's thread; it must not call
// StopAudioRenderTest (stopping waits for that thread).
#pragma once

#include "avcore/include/avcore_devices.h"

namespace avcore {

// Codes as StartAudioRenderTest (avcore_devices.h).
int StartRenderTest(const char* deviceName, const char* wavPath, AudioRenderFinishCallback callback, void* context);
int StopRenderTest();

}  // namespace avcore
