// Audio devices as the device exports see them: PulseAudio sinks (playback)
// and sources other than monitors (capture), named by description, and
// their volumes. Each call opens its own connection to the sound server
// (PULSE_SERVER), so nothing lives between calls.
//
// Thread-safety: any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/pulse_context.h"

namespace avcore {

enum class AudioDirection { kCapture, kRender };

// The devices' descriptions in index order; false when the server cannot be
// asked.
bool ListAudioDevices(AudioDirection direction, std::vector<std::string>* names);

// The capture endpoint lister of the capture factory.
bool ListCaptureEndpoints(std::vector<std::string>* names);

// Device volume (0-100). Get: the volume, 1 for a bad name or no such
// device, -1 when reading fails. Set: 0, or 1.
int SetDeviceVolume(const char* device, int volume);
int GetDeviceVolume(const char* device);

}  // namespace avcore
