/*
 * Starts and ends the media framework for the whole process and keeps the state that other parts
 * read. InitFramework checks the host's parameters, opens the log, takes the plug-in directory
 * from a text file, fills the stream registry with factories, reads the INI switches and enters
 * the codec, and only then marks the framework initialised. ReleaseFramework goes the other way,
 * registry first and log last. Both work on one State object, with atomics for what is read
 * without a lock and a mutex for the texts.
 */
#include "avcore/core/framework.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "avcore/audio/sound_blend_recv_stream.h"
#include "avcore/audio/audio_record_manager.h"
#include "avcore/audio/audio_recv_stream.h"
#include "avcore/audio/audio_send_stream.h"
#include "avcore/audio/sound_blend_send_stream.h"
#include "avcore/core/capture_factory.h"
#include "avcore/core/codec_config.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/live/live_frame.h"
#include "avcore/core/plugin_loader.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/stream_manager.h"
#include "avcore/video/video_recv_env.h"
#include "avcore/layer/layer_recv_stream.h"
#include "avcore/layer/layer_send_stream.h"
#include "avcore/layer/white_board_stream.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/video_recv_factory.h"
#include "avcore/video/video_send_factory.h"
#include "base/gmhelper/ini_file.h"
#include "codec/hub/codec_hub.h"
#include "platform/module.h"

namespace avcore {

namespace {

// Size of the directory fields in AvCoreInitParam, and also the limit for AvCore.txt. The longest
// text that either check accepts is 255 bytes.
constexpr size_t kDirectoryBytes = 256;

struct State {
  std::atomic<int> initialised{0};
  std::atomic<StreamManager*> registry{nullptr};
  FrameworkSwitches switches;
  std::mutex mutex;                  // guards the texts below
  std::string configDir;
  std::string logDir;
  AvCoreReportCallback report = nullptr;
  std::string defaultPictures[3];
};

// Made on the first call and not deleted, so threads that still run while the process exits find
// it intact. The language makes sure that first calls from several threads create just one.
State& state() {
  static State* made = new State();
  return *made;
}

// The hub and its plug-ins call the writers as ("%s", text): format what
// they hand over and log the result as text, never as a format.
std::string FormatHubText(const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, args);
  return text;
}
// The writers have the hub's own type (CodecLogFun, codec_log.h); their
// result is ignored.
#define AVCORE_HUB_WRITER(name, writer)             \
  int name(const char* format, ...) {               \
    if (format == nullptr) return 0;                \
    va_list args;                                   \
    va_start(args, format);                         \
    std::string text = FormatHubText(format, args); \
    va_end(args);                                   \
    writer("%s", text.c_str());                     \
    return 0;                                       \
  }
AVCORE_HUB_WRITER(HubLogMessage, LogMessage)
AVCORE_HUB_WRITER(HubLogError, LogError)
AVCORE_HUB_WRITER(HubLogWarning, LogWarrning)
AVCORE_HUB_WRITER(HubLogDebug, LogDebug)
#undef AVCORE_HUB_WRITER

// A directory field is valid when it is terminated inside its 256 bytes and
// not empty.
bool ValidDirectory(const char* field) {
  // strnlen looks at no more than 256 bytes, so a field without a terminator is not read past its
  // end; the length is 256 then and the field is refused.
  size_t length = strnlen(field, kDirectoryBytes);
  return length > 0 && length < kDirectoryBytes;
}

// The size check keeps a root directory: "/" stays as it is, while "/opt/av/" becomes "/opt/av".
void DropOneTrailingSeparator(std::string& directory) {
  if (directory.size() > 1 && (directory.back() == '/' || directory.back() == '\\')) directory.pop_back();
}

// "AvCore.txt": the whole file (shorter than 256 bytes) is the plug-in
// directory. Leaves the configured directory unchanged when it cannot be
// read.
void ReadPluginDirectory(const std::string& configDir) {
  std::string path = configDir + "/AvCore.txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LogMessage("AvCore.txt路径不存在");
    return;
  }
  char content[kDirectoryBytes] = {};
  in.read(content, sizeof(content));
  size_t got = static_cast<size_t>(in.gcount());
  // A full buffer means that the file has 256 bytes or more and the path may be cut, so the file
  // is ignored rather than used in part.
  if (got >= kDirectoryBytes) {
    LogError("[AvCore] : AvCore.txt is %zu bytes or longer, ignored", kDirectoryBytes);
    return;
  }
  std::string directory(content, strnlen(content, got));
  // Editors end a text file with a line end; no directory name does.
  while (!directory.empty() && (directory.back() == '\n' || directory.back() == '\r')) directory.pop_back();
  DropOneTrailingSeparator(directory);
  // The local code page is UTF-8: the text is used as it was read.
  avcore::SetConfiguredPluginDirectory(directory);
  LogMessage("AvCore路径 : %s", directory.c_str());
}

// Loading is optional: nothing is returned, so InitFramework goes on after a missing directory or
// a failed load.
void PreloadDeskGrab(const std::string& pluginDir) {
  if (pluginDir.empty()) return;
  std::string path = avcore::PluginPath("DeskGrab.dll");
  LogMessage("[AvCore] : g_desktopPath:%s", path.c_str());
  if (path.empty()) return;
  plat::Error error;
  plat::Module module = plat::Module::load(path, error);
  if (!module.loaded()) {
    LogError("[AvCore] : g_desktopHandle LoadLibrary  Failed:errrcode %d", error.code);
    LogError("[AvCore] : %s", error.message.c_str());
    return;
  }
  ZRMediaCaptureFactory::SetPreloadedDeskGrab(module);
  LogMessage("[AvCore] : g_desktopHandle LoadLibrary  Success!");
}

// Without a program directory or an INI file the switches keep what they hold, which after an
// earlier start may be that run's values. With the file, a missing key is set to the fallback
// given here.
void ReadSwitches(const std::string& programDir, FrameworkSwitches& switches) {
  if (programDir.empty()) {
    LogWarrning("Get current module file path failed");
    return;
  }
  std::string path = programDir + "/AvCorecfg.ini";
  IniFile ini;
  if (!ini.Load(path)) {
    LogMessage("AvCore config file %s does not exist", path.c_str());
    return;
  }
  LogMessage("AvCore config file %s exist", path.c_str());
  // Folds the number to 0 or 1, so a value such as 2 in the file switches on like 1.
  auto flag = [&](const char* section, const char* key, const char* fallback) {
    return ini.GetInt8(section, key, fallback) != 0 ? 1 : 0;
  };
  switches.enableAEC = flag("AudioConfig", "IsEnableAEC", "1");
  LogMessage("Get aec flag from file : %d", switches.enableAEC.load());
  switches.enableCNG = flag("AudioConfig", "IsEnableCNG", "0");
  LogMessage("Get cng flag from file : %d", switches.enableCNG.load());
  switches.renderAudio = flag("AudioConfig", "IsRenderAudio", "1");
  LogMessage("Get audio render flag from file : %d", switches.renderAudio.load());
  switches.renderVideo = flag("VideoConfig", "IsRenderVideo", "1");
  LogMessage("Get video render flag from file : %d", switches.renderVideo.load());
  switches.isPlayer = flag("AvCoreConfig", "IsPlayer", "0");
  LogMessage("Get IsPlayer flag from file : %d", switches.isPlayer.load());
}

}  // namespace

InitEnvironment DefaultEnvironment() { return InitEnvironment{ProgramDirectory()}; }

// Returns 0 when started or already running, -10001 for bad parameters and -9975 when the registry
// fails. After a failure the initialised mark stays 0, so the host can call again: a stored
// registry is reused, and the HasStreamFactory checks keep factories from being installed twice.
int InitFramework(const AvCoreInitParam* param, const InitEnvironment& environment) {
  State& s = state();
  if (s.initialised.load()) {
    LogMessage("[AvCore] : AvCoreInit has already init");
    return 0;
  }
  if (param == nullptr || !ValidDirectory(param->RozidovConfigPath) || !ValidDirectory(param->TraceLogPath))
    return -10001;

  std::string configDir(param->RozidovConfigPath);
  std::string logDir(param->TraceLogPath);
  DropOneTrailingSeparator(logDir);
  DropOneTrailingSeparator(configDir);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.configDir = configDir;
    s.logDir = logDir;
    for (std::string& picture : s.defaultPictures) picture.clear();
  }

  LogOpen(logDir.c_str(), 273);
  SetLogFun(&HubLogMessage, &HubLogError, &HubLogWarning, &HubLogDebug);
  LogMessage("[AvCore] : AvCoreInit RozidovConfigPath: %s, TraceLogPath: %s", configDir.c_str(), logDir.c_str());

  // Checked only now so that the error reaches the log that has just been opened.
  if (param->reportFunCallBack == nullptr) {
    LogError("[AvCore] : AvCoreInit Invalid reportFunCallBack");
    return -10001;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.report = param->reportFunCallBack;
  }

  // Must come before PreloadDeskGrab, which works from the directory stored here. When AvCore.txt
  // is absent, that is whatever directory was configured before.
  ReadPluginDirectory(configDir);
  PreloadDeskGrab(avcore::ConfiguredPluginDirectory());

  // A registry from an earlier start is still stored after ReleaseFramework and is used again.
  StreamManager* registry = s.registry.load();
  if (registry == nullptr) {
    registry = StreamManager::GetInstance();
    if (registry == nullptr) {
      LogError("[AvCore] : new StreamManager failed");
      return -9975;
    }
    s.registry.store(registry);
  }
  if (!registry->HasStreamFactory(LIVE)) InstallLiveStreamFactory(registry);
  if (!registry->HasStreamFactory(SOUND_BLEND_RECV)) avcore::audio::InstallSoundBlendRecvStreamFactory(registry);
  if (!registry->HasStreamFactory(SOUND_BLEND_SEND)) avcore::audio::InstallSoundBlendSendStreamFactory(registry);
  if (!registry->HasStreamFactory(AUDIO_SEND)) avcore::audio::InstallAudioSendStreamFactory(registry);
  if (!registry->HasStreamFactory(AUDIO_RECV)) avcore::audio::InstallAudioRecvStreamFactory(registry);
  if (!GetAudioRecordStarter()) {
    SetAudioRecordStarter([](const AudioRecordParam* items, int count, const char* key) {
      // The manager is looked up at each call, not when the starter is installed; without one the
      // request answers -1.
      auto* manager = avcore::audio::AudioRecordManager::GetInstance();
      return manager != nullptr ? manager->RecordAudio(items, count, key) : -1;
    });
  }
  if (!registry->HasStreamFactory(VIDEO_RECV)) InstallVideoRecvStreamFactory(registry);
  if (!registry->HasStreamFactory(VIDEO_SEND)) InstallVideoSendStreamFactory(registry);
  if (!registry->HasStreamFactory(VIDEO_SENDMR)) InstallVideoSendMRStreamFactory(registry);
  if (!registry->HasStreamFactory(VIRTUAL_LAYER_RECV)) InstallVirtualLayerRecvStreamFactory(registry);
  if (!registry->HasStreamFactory(VIRTUAL_LAYER_SEND)) InstallVirtualLayerSendStreamFactory(registry);
  if (!registry->HasStreamFactory(WHITE_BOARD)) InstallWhiteBoardStreamFactory(registry);
  if (registry->Init() != 0) {
    LogError("[AvCore] : StreamManager Init failed");
    return -9975;
  }

  ReadSwitches(environment.programDir, s.switches);
  EnterCodec();
  // Depends on the isPlayer value that ReadSwitches has just stored, so the two cannot change
  // places.
  if (s.switches.isPlayer.load() != 0) avcore::LoadVideoDecoderAhead(avcore::FrameworkVideoRecvEnv());

  // Set last, so FrameworkInitialised answers true only after the steps above have passed.
  s.initialised.store(1);
  LogMessage("[AvCore] : AvCoreInit Success!");
  return 0;
}

// When the registry cannot release, its code is returned with the framework still marked
// initialised and the codec still entered, so the host can try again. Without a running framework
// the call does nothing and answers 0.
int ReleaseFramework() {
  State& s = state();
  if (!s.initialised.load()) return 0;
  if (StreamManager* registry = s.registry.load()) {
    int ret = registry->Release();
    if (ret != 0) {
      LogError("[AvCore] : AvCoreRelease g_sm->Release Failed, ret[%d]", ret);
      return ret;
    }
  }
  LeaveCodec();
  // Every stream is gone: the next playback starts its own record time.
  PlayerRecordClock().Reset();
  s.initialised.store(0);
  LogMessage("[AvCore] : AvCoreRelease success!");
  LogClose();
  return 0;
}

bool FrameworkInitialised() { return state().initialised.load() != 0; }

FrameworkSwitches& Switches() { return state().switches; }

// Still gives the registry after ReleaseFramework; FrameworkInitialised tells whether the
// framework runs.
StreamManager* FrameworkRegistry() { return state().registry.load(); }

// Returns a copy made under the lock, so the caller may keep it while a later start replaces the
// text.
std::string ConfigDirectory() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().configDir;
}

std::string LogDirectory() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().logDir;
}

// Belongs after InitFramework: a path set earlier is cleared by the start.
void SetDefaultPicturePath(int kind, const std::string& path) {
  if (kind < 0 || kind > 2) return;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().defaultPictures[kind] = path;
}

std::string DefaultPicturePath(int kind) {
  if (kind < 0 || kind > 2) return {};
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().defaultPictures[kind];
}

}  // namespace avcore
