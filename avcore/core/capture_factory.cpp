/*
 * Turns each create or destroy request into a call of a plug-in's exported function. A create call
 * checks the request, picks a plug-in, gets its module through ModuleOf() and looks the export up
 * there. Video captures are not recorded, so their destroyer picks the module from the device text
 * again. Audio captures are recorded with the choice made, because the endpoint list may have
 * changed by the time they are destroyed. The changing state sits in one State object behind one
 * mutex.
 */
#include "avcore/core/capture_factory.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "avcore/core/plugin_entry.h"
#include "avcore/core/plugin_loader.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::ZRMediaCaptureFactory {
namespace {

using avcore::PluginEntry;

struct Plugin {
  const char* file;
  const char* module;
};

constexpr Plugin kScreenGrab{"ScreenGrab.dll", "ScreenGrab"};
constexpr Plugin kDeskGrab{"DeskGrab.dll", "DeskGrab"};
constexpr Plugin kWinCapture{"WinCapture.dll", "WinCapture"};
constexpr Plugin kLoopTap{"LoopTap.dll", "LoopTap"};

struct State {
  std::mutex mutex;
  std::vector<PluginEntry> video;                // guarded by mutex
  std::vector<PluginEntry> audio;                // guarded by mutex
  std::map<std::string, plat::Module> modules;   // by module name; guarded by mutex
  plat::Module preloaded_deskgrab;               // guarded by mutex
  CaptureEndpointLister lister;                  // guarded by mutex
  std::map<IZRMediaCapture*, bool> audio_made;   // capture -> loopback; guarded by mutex
};

// Created on first use and never deleted, so the mutex and modules stay usable for calls made
// while static objects are being destroyed.
State& state() {
  static State* made = new State();
  return *made;
}

// A table that has entries is left alone; after ResetTables() the next create request fills it
// again.
void FillTable(std::vector<PluginEntry>& table, std::initializer_list<const char*> names, int kind) {
  if (!table.empty()) return;
  for (const char* name : names) {
    PluginEntry entry;
    entry.name = name;
    entry.kind = kind;
    table.push_back(std::move(entry));
  }
}

// The two desktop texts must match exactly, case included; anything else, an empty text too, gives
// WinCapture. The result refers to one of the constants above, whose address ModuleOf() compares.
const Plugin& VideoPluginFor(const char* device) {
  if (std::strcmp(device, "DesktopCaptureEx") == 0) return kScreenGrab;
  if (std::strcmp(device, "DesktopCapture") == 0) return kDeskGrab;
  return kWinCapture;
}

// The module of `plugin`, loaded when needed. Under the state's mutex.
plat::Module* ModuleOf(State& s, const Plugin& plugin, const char* failure_line) {
  // operator[] adds an unloaded module on the first request. A failed load leaves it unloaded, so
  // the next request tries again.
  plat::Module& module = s.modules[plugin.module];
  if (module.loaded()) return &module;
  std::string path = avcore::PluginPath(plugin.file);
  LogMessage("[ZRMediaCaptureFactory] : Dllpath:%s", path.c_str());
  plat::Error error;
  module = avcore::FindOrLoadPlugin(plugin.module, path, error);
  if (module.loaded()) return &module;
  LogError(failure_line, error.code);
  LogError("[ZRMediaCaptureFactory] : %s", error.message.c_str());
  // Storing the preloaded module in the map lets later requests return at the first check and lets
  // DestroyVideoCapture() find it.
  if (&plugin == &kDeskGrab && s.preloaded_deskgrab.loaded()) {
    module = s.preloaded_deskgrab;
    LogMessage("[ZRMediaCaptureFactory] : CreateVideoCapture LoadLibrary Success!");
    return &module;
  }
  return nullptr;
}

// Matches by substring: "USB Mic" is found in "USB Mic Analog Stereo". An empty text is found in
// every name, so it counts as a capture endpoint as soon as one is listed.
bool IsCaptureEndpoint(const CaptureEndpointLister& lister, const char* device) {
  std::vector<std::string> names;
  if (!lister || !lister(&names)) return false;
  for (const std::string& name : names)
    if (name.find(device) != std::string::npos) return true;
  return false;
}

}  // namespace

IZRMediaCapture* CreateVideoCapture(const VideoCaptureCreateParam* param) {
  CreateVideoCaptureFunc create = nullptr;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    FillTable(s.video, {"WinCapture", "DeskGrab", "ScreenGrab"}, 0);
    if (param == nullptr) {
      LogError("[ZRMediaCaptureFactory] : CreateVideoCapture Invalid Param");
      return nullptr;
    }
    // The extra zero byte ends the text even when deviceName fills its whole array.
    char device[sizeof(param->deviceName) + 1] = {};
    std::memcpy(device, param->deviceName, sizeof(param->deviceName));
    // Only "DesktopCaptureEx" skips the size check. Otherwise both sides must be positive and
    // even: 1280x720 passes, 853x480 is refused for its odd width. The frame rate is checked in
    // either case.
    bool free_size = std::strcmp(device, "DesktopCaptureEx") == 0;
    if (!free_size && (param->width <= 0 || param->height <= 0 || param->width % 2 != 0 ||
                       param->height % 2 != 0)) {
      LogError("[ZRMediaCaptureFactory] : CreateVideoCapture Invalid Width or Height");
      return nullptr;
    }
    if (param->fps <= 0) {
      LogError("[ZRMediaCaptureFactory] : CreateVideoCapture Invalid Fps");
      return nullptr;
    }
    plat::Module* module = ModuleOf(
        s, VideoPluginFor(device), "[ZRMediaCaptureFactory] : CreateVideoCapture LoadLibrary  Failed:errrcode %d");
    if (module == nullptr) return nullptr;
    create = module->function<CreateVideoCaptureFunc>("CreateVideoCapture");
    if (create == nullptr) {
      LogError("[ZRMediaCaptureFactory] : CreateVideoCapture Create  Failed!");
      return nullptr;
    }
  }
  return create(param);
}

void DestroyVideoCapture(IZRMediaCapture* capture, const char* deviceName) {
  if (capture == nullptr) return;
  DestroyVideoCaptureFunc destroy = nullptr;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null name counts as empty text and selects WinCapture. The module is only looked up below,
    // so destroying does not load a plug-in.
    const Plugin& plugin = VideoPluginFor(deviceName ? deviceName : "");
    auto found = s.modules.find(plugin.module);
    if (found != s.modules.end()) destroy = found->second.function<DestroyVideoCaptureFunc>("DestroyVideoCapture");
  }
  if (destroy == nullptr) {
    LogError("[ZRMediaCaptureFactory] : DestroyVideoCapture Destroy  Failed!");
    return;
  }
  destroy(capture);
}

IZRMediaCapture* CreateAudioCapture(const AudioCaptureCreateParam* param) {
  CaptureEndpointLister lister;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    FillTable(s.audio, {"WinCapture", "LoopTap"}, 2);
    if (param == nullptr) {
      LogError("[ZRMediaCaptureFactory] : CreateAudioCapture Invalid Param");
      return nullptr;
    }
    // Copied so that it can be called without the lock while SetCaptureEndpointLister() replaces
    // the stored one.
    lister = s.lister;
  }
  char device[sizeof(param->deviceName) + 1] = {};
  std::memcpy(device, param->deviceName, sizeof(param->deviceName));
  // Asking the sound system may block; do it outside the lock.
  bool loopback = !IsCaptureEndpoint(lister, device);

  CreateAudioCaptureFunc create = nullptr;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    plat::Module* module = ModuleOf(s, loopback ? kLoopTap : kWinCapture,
                                    "[ZRMediaCaptureFactory] : CreateAudioCapture LoadLibrary  Failed:errrcode %d");
    if (module == nullptr) return nullptr;
    create = module->function<CreateAudioCaptureFunc>("CreateAudioCapture");
    if (create == nullptr) {
      LogError("[ZRMediaCaptureFactory] : CreateAudioCapture Create  Failed!");
      return nullptr;
    }
  }
  IZRMediaCapture* capture = create(param);
  if (capture != nullptr) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.audio_made[capture] = loopback;
  }
  return capture;
}

void DestroyAudioCapture(IZRMediaCapture* capture) {
  if (capture == nullptr) return;
  DestroyAudioCaptureFunc destroy = nullptr;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.audio_made.find(capture);
    if (found == s.audio_made.end()) return;
    bool loopback = found->second;
    // Erased before the plug-in frees the capture: of two threads destroying it only one goes on,
    // and a new capture given the same address cannot lose its record to this call.
    s.audio_made.erase(found);
    auto module = s.modules.find(loopback ? kLoopTap.module : kWinCapture.module);
    if (module != s.modules.end()) destroy = module->second.function<DestroyAudioCaptureFunc>("DestroyAudioCapture");
  }
  if (destroy == nullptr) {
    LogError("[ZRMediaCaptureFactory] : DestroyAudioCapture Destroy  Failed!");
    return;
  }
  destroy(capture);
}

void SetCaptureEndpointLister(CaptureEndpointLister lister) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().lister = std::move(lister);
}

void SetPreloadedDeskGrab(plat::Module module) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().preloaded_deskgrab = module;
}

void ResetTables() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().video.clear();
  state().audio.clear();
}

}  // namespace avcore::ZRMediaCaptureFactory
