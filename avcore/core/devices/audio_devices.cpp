/*
 * Lists sound devices and reads or sets their volume through a connection made for each call.
 * Connect() and Devices() do the talking and log their own failures; FindEndpoint() builds on
 * Devices() to turn a part of a description into one sink or source. The volume functions then
 * translate between a 0 to 100 scale and the server's fractional level.
 */
#include "avcore/core/devices/audio_devices.h"

#include <algorithm>
#include <memory>

#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

constexpr const char* kClientName = "AvCore devices";

std::unique_ptr<plat::PulseContext> Connect() {
  plat::Error error;
  auto context = plat::PulseContext::connect(kClientName, &error);
  if (!context) LogError("[Device] : cannot reach the sound server: %s", error.message.c_str());
  return context;
}

// Monitors are removed here, so neither the listings nor the volume lookup can pick the loopback
// of a playback device.
bool Devices(plat::PulseContext& context, AudioDirection direction, std::vector<plat::PulseDeviceInfo>* out) {
  plat::Error error;
  bool ok = direction == AudioDirection::kRender ? context.list_sinks(out, &error) : context.list_sources(out, &error);
  if (!ok) {
    LogError("[Device] : %s", error.message.c_str());
    return false;
  }
  out->erase(std::remove_if(out->begin(), out->end(), [](const plat::PulseDeviceInfo& d) { return d.is_monitor; }),
             out->end());
  return true;
}

// The endpoint for a volume: the last sink or source (sinks first) whose
// description contains `device`.
enum class Lookup { kFound, kNotFound, kFailed };
// The search goes on after a match, so a later one replaces an earlier one: if "USB" is part of
// both a sink's and a source's description, the source is chosen. A failed listing gives kFailed
// even when a sink has already matched. `found` and `isSink` may be used only after kFound.
Lookup FindEndpoint(plat::PulseContext& context, const char* device, plat::PulseDeviceInfo* found, bool* isSink) {
  Lookup result = Lookup::kNotFound;
  for (AudioDirection direction : {AudioDirection::kRender, AudioDirection::kCapture}) {
    std::vector<plat::PulseDeviceInfo> devices;
    if (!Devices(context, direction, &devices)) return Lookup::kFailed;
    for (const plat::PulseDeviceInfo& d : devices) {
      if (d.description.find(device) == std::string::npos) continue;
      *found = d;
      *isSink = direction == AudioDirection::kRender;
      result = Lookup::kFound;
    }
  }
  if (result == Lookup::kNotFound) LogError("GetAudioEndpointVolume device %s not found", device);
  return result;
}

}  // namespace

// Names are appended; whatever the vector already holds stays. On failure nothing is added.
bool ListAudioDevices(AudioDirection direction, std::vector<std::string>* names) {
  auto context = Connect();
  if (!context) return false;
  std::vector<plat::PulseDeviceInfo> devices;
  if (!Devices(*context, direction, &devices)) return false;
  for (const plat::PulseDeviceInfo& d : devices) names->push_back(d.description);
  return true;
}

bool ListCaptureEndpoints(std::vector<std::string>* names) { return ListAudioDevices(AudioDirection::kCapture, names); }

int SetDeviceVolume(const char* device, int volume) {
  // An empty name has to be refused here, since FindEndpoint() would find it in every description.
  if (device == nullptr || device[0] == '\0') {
    LogError("SetVolume Invalid device name");
    return 1;
  }
  auto context = Connect();
  plat::PulseDeviceInfo endpoint;
  bool isSink = false;
  if (!context || FindEndpoint(*context, device, &endpoint, &isSink) != Lookup::kFound) {
    LogError("SetVolume could not get audio end point volume");
    return 1;
  }
  // Out-of-range volumes are limited, not refused: 150 sets 1.0, -5 sets 0.0 and 35 sets 0.35.
  double level = std::clamp(volume, 0, 100) / 100.0;
  plat::Error error;
  bool ok = isSink ? context->set_sink_volume(endpoint, level, &error)
                   : context->set_source_volume(endpoint, level, &error);
  if (!ok) {
    LogError("SetVolume for device : %s failed, hr=0x%x", device, static_cast<unsigned>(error.code));
    return 1;
  }
  return 0;
}

int GetDeviceVolume(const char* device) {
  if (device == nullptr || device[0] == '\0') {
    LogError("GetVolume Invalid device name");
    return 1;
  }
  auto context = Connect();
  plat::PulseDeviceInfo endpoint;
  bool isSink = false;
  // A failed connection is treated as kNotFound and so returns 1; only a failed device listing
  // gives -1.
  Lookup lookup = context ? FindEndpoint(*context, device, &endpoint, &isSink) : Lookup::kNotFound;
  if (lookup == Lookup::kNotFound) {
    LogError("GetVolume could not get audio end point volume");
    return 1;
  }
  if (lookup == Lookup::kFailed) {
    LogError("GetVolume failed, hr = 0x%x", 0u);
    return -1;
  }
  // The fraction is cut off, not rounded: 0.999 gives 99. A level above 1.0, such as 1.2, is
  // reported as 100.
  return std::clamp(static_cast<int>(endpoint.volume * 100), 0, 100);
}

}  // namespace avcore
