// The microphone test: a capture from the capture factory (the microphone
// of that name, else the loopback of a playback device) records into a PCM
// WAV file (wav_writer.h), and each block also goes to the host's callback.
// One test at a time; start and stop are serialised on one mutex.
//
// Blocks arrive on the capture plug-in's thread. Stopping stops and
// destroys the capture before the file gets its final sizes.
#pragma once

#include "avcore/include/avcore_devices.h"

namespace avcore {

// Codes and arguments as StartAudioCaptureTest (avcore_devices.h).
int StartAudioTest(int sampleRate, int channels, int bitsPerSample, const char* deviceName,
                   AudioTestPcmCallback callback, const char* wavPath);
// Stops and deletes the running test, if any, finishing its file; 0.
int StopAudioTest();

}  // namespace avcore
