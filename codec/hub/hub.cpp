/*
 * Keeps track of the codecs a host creates and passes its calls on to the plug-in library that
 * made each one. A creation checks the type, picks and if needed loads a library, hands it the log
 * writers, calls its create export and lists the codec with its module. Later calls look the
 * pointer up in that list and run the matching export outside the lock, so a pointer the hub does
 * not know never reaches a plug-in. EnterCodec must come before creations and codec calls;
 * LeaveCodec destroys what is left and forgets libraries, cached addresses and the plug-in folder.
 */
#include "hub.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "codec/codec_types.h"

namespace codechub {
namespace {

constexpr const char* kSource = "CodecHub.cpp";

struct VideoRow {
  uint32_t type;
  const char* name;
};
constexpr VideoRow kVideoRows[] = {
    {codec::kType264Soft, "x264 soft"},    {codec::kType264Hard, "x264 hard"},
    {codec::kTypeVp8Soft, "vp8 soft"},     {codec::kTypeVp8Hard, "vp8 hard"},
    {codec::kTypeHevcSoft, "hevc soft"},   {codec::kTypeHevcHard, "hevc hard"},
    {codec::kType264KpSoft, "264+ soft"},  {codec::kType264KpHard, "264+ hard"},
    {codec::kType264Intel, "intel 264"},   {codec::kType264Nvidia, "nvidia 264"},
    {codec::kType265Intel, "intel 265"},   {codec::kType265Nvidia, "nvidia 265"},
};

// VideoCreate uses this as a gate before it chooses a plug-in, so an unknown type is refused
// without probing the hardware.
bool is_video_row(uint32_t type) {
  return std::any_of(std::begin(kVideoRows), std::end(kVideoRows),
                     [type](const VideoRow& row) { return row.type == type; });
}

// Audio rows and the library (index into audio_libraries_) serving each.
struct AudioRow {
  uint32_t type;
  const char* name;
  int library;
};
// The numbers follow the order of audio_libraries_ in the constructor: ulaw and alaw both hold 1
// and so share G711Plug, while cng holds 4, the last entry, CngPlug. Reordering one list means
// changing the other.
constexpr AudioRow kAudioRows[] = {
    {codec::kTypeAac, "aac codec", 0},    {codec::kTypeOpus, "opus codec", 2},
    {codec::kTypeSpeex, "speex codec", 3}, {codec::kTypeUlaw, "ulaw codec", 1},
    {codec::kTypeAlaw, "alaw codec", 1},  {codec::kTypeCng, "cng codec", 4},
};

const AudioRow* find_audio_row(uint32_t type) {
  for (const AudioRow& row : kAudioRows)
    if (row.type == type) return &row;
  return nullptr;
}

}  // namespace

// The default probe keeps a reference to log_, which works because log_ is declared before probe_
// and so is built earlier and destroyed later. The order of video_libraries_ is fixed by
// VideoCreate, which indexes it with the VideoPlugin value minus one. The failure and loading
// texts are printf formats, so their conversions must stay in step with the arguments load_library
// passes.
Hub::Hub(std::string default_plugin_dir, std::unique_ptr<HardwareProbe> probe)
    : probe_(probe ? std::move(probe) : make_system_probe(log_)),
      default_plugin_dir_(std::move(default_plugin_dir)),
      video_libraries_{{
          {"QsvCodec", "%s : %s Load intel codec failed, line: %d", "%s :%s intel hard codec loading..."},
          {"QsvKpCodec", "%s : %s Load intel KP codec failed, line: %d",
           "%s :%s intel KP hard codec loading..."},
          {"NvPlug", "%s : %s Load nvidia codec failed, line: %d", "%s :%s nvidia hard codec loading..."},
          {"X264Plug", "%s : %s Load X264Plug failed, line: %d", "%s :%s video soft codec loading..."},
          {"SoftKpPlug", "%s : %s Load SoftKpPlug failed, line: %d", "%s :%s video soft codec loading..."},
      }},
      audio_libraries_{{
          {"AacPlug", "%s : %s, line:%d Load AacPlug failed", ""},
          {"G711Plug", "%s : %s Load mcu_g711_enc failed, line: %d", ""},
          {"OpusPlug", "%s: %s Load OpusPlug failed, line:%d", ""},
          {"SpeexPlug", "%s :%s Load SpeexPlug failed, line:%d", ""},
          {"CngPlug", "%s : %s Load CngPlug failed, line: %d", ""},
      }} {}

// Calls no plug-in export; destroying the codecs that are still listed is the work of LeaveCodec.
Hub::~Hub() = default;

// A repeated call keeps the existing record and again returns 1. The record takes its switches
// from the atomics, so a choice made before entering is not lost.
int32_t Hub::EnterCodec() {
  std::lock_guard lock(settings_mutex_);
  if (!setting_) {
    setting_ = std::make_unique<AgcDenoiseSetting>();
    *setting_ = AgcDenoiseSetting{agc_on_.load(), denoise_on_.load(), 0, 0, nullptr, nullptr, 6, 20};
  }
  // The release store pairs with the acquire load in entered(), so a thread that sees true also
  // sees what was written before it.
  entered_.store(true, std::memory_order_release);
  return 1;
}

// Ends the session but not the hub, which can be entered again. The plug-in folder goes back to
// the default, so SetPath has to be repeated, whereas the log writers, the device preference and
// the gain and denoise switches are kept.
void Hub::LeaveCodec() {
  std::vector<Instance<IVideoCodec>> video;
  std::vector<Instance<IAudioCodec>> audio;
  {
    std::lock_guard lock(video_mutex_);
    // Swapping empties the shared list in one step under the lock. A VideoDestroy running at the
    // same time then no longer finds these codecs, so none is destroyed twice, and the destroy
    // exports below run with no lock held.
    video.swap(video_codecs_);
  }
  {
    std::lock_guard lock(audio_mutex_);
    audio.swap(audio_codecs_);
  }
  // The entered flag is still set here, so a forwarded call that arrives meanwhile for one of
  // these codecs fails its lookup and gets -13.
  for (const auto& instance : video) destroy_video_instance(instance);
  for (const auto& instance : audio) destroy_audio_instance(instance);
  entered_.store(false, std::memory_order_release);
  // Modules stay mapped for the life of the process (a worker of a codec
  // may still be finishing); the hub only forgets them, so the next
  // EnterCodec loads them anew.
  for (std::mutex* mutex : {&video_mutex_, &audio_mutex_}) {
    std::lock_guard lock(*mutex);
    // Both arrays have the same type, so the conditional yields a reference to the member itself
    // and the loop resets the real entries.
    for (Library& library : mutex == &video_mutex_ ? video_libraries_ : audio_libraries_) {
      library.module = plat::Module();
      // The cached addresses belong to the module being forgotten. If they stayed, cached_export
      // would go on using them after the next session had loaded the library anew.
      library.push.store(nullptr);
      library.idr.store(nullptr);
    }
  }
  std::lock_guard lock(settings_mutex_);
  plugin_dir_.clear();
  setting_.reset();
}

// The hub passes writers to a plug-in only while creating a codec, so the ones set before a
// creation are the ones that creation hands over.
void Hub::SetLogFun(CodecLogFun message, CodecLogFun error, CodecLogFun warning,
                    CodecLogFun debug) {
  log_.set_writers(message, error, warning, debug);
}

// Null, empty and over-long paths are logged and leave the earlier folder in force; lengths 1 to
// 255 are accepted. The folder is only recorded, not checked for existence, and it matters at the
// next load: a library already loaded stays as it is.
void Hub::SetPath(const char* directory) {
  if (directory == nullptr) {
    log_.error("%s : %s invalid param, line:%d!", kSource, "SetPath", __LINE__);
    return;
  }
  size_t length = strlen(directory);
  if (length < 1 || length > 255) {
    log_.error("%s : %s path len is too long or too short, length:%d, line:%d", kSource, "SetPath",
               static_cast<int>(length), __LINE__);
    return;
  }
  {
    std::lock_guard lock(settings_mutex_);
    plugin_dir_ = directory;
  }
  log_.message("%s : %s plugin path:%s", kSource, "SetPath", directory);
}

// Returns a copy made under the lock, so the caller can build a path while another thread runs
// SetPath.
std::string Hub::plugin_dir() const {
  std::lock_guard lock(settings_mutex_);
  return plugin_dir_.empty() ? default_plugin_dir_ : plugin_dir_;
}

// Both pointers and the capacity are checked before anything is written, so a refused call leaves
// *count alone. Zero families found is still a success and returns 0.
int32_t Hub::GetHardDeviecs(int32_t* list, int32_t capacity, int32_t* count) {
  if (list == nullptr || count == nullptr) {
    log_.error("%s : %s invalid param, line:%d!", kSource, "GetHardDeviecs", __LINE__);
    return -1;
  }
  if (capacity <= 0) {
    log_.error("%s : %s invalid codec list count:%d, line:%d", kSource, "GetHardDeviecs", capacity,
               __LINE__);
    return -1;
  }
  *count = 0;
  // Families beyond the capacity are dropped silently: with capacity 1 and both Intel and NVIDIA
  // present, the list holds 1 and the count is 1.
  auto append = [&](int32_t family) {
    if (*count < capacity) list[(*count)++] = family;
  };
  // Asks the stricter encoder question, so a Pentium or Celeron that could only decode in hardware
  // is not listed.
  if (probe_->intel(true)) append(1);
  if (probe_->nvidia()) append(2);
  // AMD (family 3) is never listed: no row of the codec table chooses the
  // AMD plug-in, so a host that preferred it would get software codecs
  // while believing it had hardware ones.
  log_.message("%s : %s Get Devicetype success, device count:%d", kSource, "GetHardDeviecs", *count);
  return 0;
}

// The value is unsigned, so a negative number from the caller arrives as a huge one and is refused
// too. Zero means no preference; VideoCreate turns down the soft 264, 264+ and HEVC types while
// the value is anything else.
int32_t Hub::SetHardDeviecs(uint32_t preference) {
  if (preference > 4) {
    log_.error("%s : %s invalid hard codec type:%d, line:%d", kSource, "SetHardDeviecs",
               static_cast<int>(preference), __LINE__);
    return -1;
  }
  hard_preference_.store(preference);
  log_.message("%s : %s Set Devicetype success, device:%d", kSource, "SetHardDeviecs",
               static_cast<int>(preference));
  return 0;
}

void Hub::SetIsOpenAgc_Denoise(uint8_t agc, uint8_t denoise) {
  // The atomics are written whether or not the hub is entered, because EnterCodec and AudioCreate
  // read them later. An audio codec that already exists keeps the record it was created with.
  agc_on_.store(agc);
  denoise_on_.store(denoise);
  std::lock_guard lock(settings_mutex_);
  if (setting_) {
    setting_->agcOn = agc;
    setting_->denoiseOn = denoise;
    log_.message("%s: %s set agc:%d, set denoise:%d", kSource, "SetIsOpenAgc_Denoise", agc, denoise);
  }
}

// The family lock is taken for the check and again for the store, but not across the load, so a
// slow load does not block pushes to other codecs. Two threads may therefore both load the same
// library; each gets a usable module and the later store stays.
plat::Module Hub::load_library(Library& library, std::mutex& family_mutex, const char* function) {
  {
    std::lock_guard lock(family_mutex);
    if (library.module.loaded()) return library.module;
  }
  std::string file = plat::module_file_name(std::string(library.name) + ".dll");
  std::string path;
  // The platform's module table is asked first, and only on a miss is the file name joined to the
  // plug-in folder, for example "/opt/app/plugin" + "/" + file.
  if (!plat::module_path(file.c_str(), path)) {
    // Without a known folder the name would be looked up relative to the
    // working directory (or the loader's search path): never load from there.
    const std::string directory = plugin_dir();
    if (directory.empty()) {
      log_.error("%s : %s plugin folder unknown, %s not loaded, line:%d", kSource, function, library.name, __LINE__);
      return plat::Module();
    }
    path = directory + "/" + file;
  }
  plat::Error error;
  plat::Module module = plat::Module::load(path, error);
  if (!module.loaded()) {
    // The library's own message says which plug-in failed and the second line gives the platform's
    // reason. Nothing is stored, so the next creation tries the load again.
    log_.error(library.load_failure, kSource, function, __LINE__);
    log_.error("%s : %s %s", kSource, function, error.message.c_str());
    return module;
  }
  // The audio libraries have an empty loading text and so load without a message.
  if (library.loading[0] != '\0') log_.message(library.loading, kSource, function);
  std::lock_guard lock(family_mutex);
  library.module = module;
  return module;
}

// Works through checks, plug-in choice, loading, export lookup, creation and listing, and returns
// null as soon as one step fails. The codec belongs to the hub's list from then on and ends
// through VideoDestroy or LeaveCodec.
IVideoCodec* Hub::VideoCreate(VideoCodecParam* param, uint8_t encoder, void* user) {
  constexpr const char* kFunction = "ZRVideoCodecCreate";
  if (!entered() || param == nullptr) return nullptr;
  uint32_t type = param->type;
  // Once a hardware preference is set, asking for one of these software types contradicts it, so
  // the request is refused instead of one side being quietly ignored.
  if (hard_preference_.load() != 0 &&
      (type == codec::kType264Soft || type == codec::kType264KpSoft || type == codec::kTypeHevcSoft)) {
    log_.error("%s : %s conflicting set, line:%d", kSource, kFunction, __LINE__);
    return nullptr;
  }
  if (!is_video_row(type)) {
    log_.error("%s :%s incompatible video plugin, line: %d", kSource, kFunction, __LINE__);
    return nullptr;
  }
  VideoChoice choice = choose_video_plugin(type, encoder != 0, *probe_, log_);
  if (choice.plugin == VideoPlugin::none) {
    log_.error("%s : %s Get VideoCodecCreate or SetVideoCodecLogFun Address Failed, line: %d",
               kSource, kFunction, __LINE__);
    return nullptr;
  }
  // The caller's struct is changed so that the plug-in and the caller both see the type actually
  // chosen. This happens before loading, so the new type remains even when a later step fails.
  param->type = choice.type;
  // Value 1 selects index 0, QsvCodec, and value 5 selects index 4, SoftKpPlug. The value none has
  // no entry and was turned away above.
  Library& library = video_libraries_[static_cast<int>(choice.plugin) - 1];
  plat::Module module = load_library(library, video_mutex_, kFunction);
  if (!module.loaded()) return nullptr;

  auto create = module.function<VideoCodecCreateFn>("VideoCodecCreate");
  auto set_log = module.function<SetVideoCodecLogFn>("SetVideoCodecLog");
  if (create == nullptr || set_log == nullptr) {
    log_.error("%s : %s Get VideoCodecCreate or SetVideoCodecLogFun Address Failed, line: %d",
               kSource, kFunction, __LINE__);
    return nullptr;
  }
  using codec::LogLevel;
  // Handed over before create, so the plug-in already has the writers while it builds the codec.
  set_log(log_.writer(LogLevel::message), log_.writer(LogLevel::error),
          log_.writer(LogLevel::warning), log_.writer(LogLevel::debug));
  IVideoCodec* codec = create(param, encoder, user);
  if (codec == nullptr) return nullptr;
  // Growing the list can run out of memory. The new codec would then be unknown to the hub and
  // could never be destroyed through it, so it is destroyed at once, and the exception does not
  // travel out through the C exports.
  try {
    std::lock_guard lock(video_mutex_);
    video_codecs_.push_back({codec, &library, module});
  } catch (const std::bad_alloc&) {
    log_.error("%s : %s Get VideoCodecCreate Address Failed, line: %d", kSource, kFunction, __LINE__);
    if (auto destroy = module.function<VideoCodecDestroyFn>("VideoCodecDestroy"))
      destroy(codec);
    return nullptr;
  }
  // Must follow the listing, because the call finds the codec through video_codecs_. Its result is
  // not looked at: a codec that refuses the parameters is still returned.
  VideoSetCodecParam(codec, param);
  return codec;
}

// Compares pointer values without touching the codec, so a null or already destroyed pointer is
// simply not found. The entry is copied out, which lets the caller use its module after the lock
// is released.
bool Hub::find_video(IVideoCodec* codec, Instance<IVideoCodec>& found) {
  std::lock_guard lock(video_mutex_);
  for (const auto& instance : video_codecs_)
    if (instance.codec == codec) {
      found = instance;
      return true;
    }
  return false;
}

bool Hub::find_audio(IAudioCodec* codec, Instance<IAudioCodec>& found) {
  std::lock_guard lock(audio_mutex_);
  for (const auto& instance : audio_codecs_)
    if (instance.codec == codec) {
      found = instance;
      return true;
    }
  return false;
}

// Returns 1 when the hub is not entered, -13 for a codec not in the list and -8 when the plug-in
// lacks the export; any other outcome is the plug-in's own result. Fn must match the export's real
// signature, since the compiler cannot check an address looked up by name.
template <typename Fn, typename... Args>
int32_t Hub::forward_video(const char* function, const char* export_name, IVideoCodec* codec,
                           Args... args) {
  if (!entered()) return 1;
  Instance<IVideoCodec> instance;
  if (!find_video(codec, instance)) return -13;
  auto fn = instance.module.function<Fn>(export_name);
  if (fn == nullptr) {
    log_.error("%s : %s Get %s Address Failed, line: %d", kSource, function, export_name, __LINE__);
    return -8;
  }
  return fn(codec, args...);
}

// Follows the same steps and codes as forward_video, but searches the audio list under the audio
// lock.
template <typename Fn, typename... Args>
int32_t Hub::forward_audio(const char* function, const char* export_name, IAudioCodec* codec,
                           Args... args) {
  if (!entered()) return 1;
  Instance<IAudioCodec> instance;
  if (!find_audio(codec, instance)) return -13;
  auto fn = instance.module.function<Fn>(export_name);
  if (fn == nullptr) {
    log_.error("%s : %s Get %s Address Failed, line: %d", kSource, function, export_name, __LINE__);
    return -8;
  }
  return fn(codec, args...);
}

// Saves the lookup by name on calls made for each frame. Two threads may both find the slot empty,
// but they look up the same symbol, so it does not matter whose store comes last. A failed lookup
// is not remembered and is tried and logged again next time.
template <typename Fn>
Fn Hub::cached_export(const plat::Module& module, std::atomic<void*>& slot, const char* function,
                      const char* export_name) {
  void* fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = module.symbol(export_name);
    if (fn == nullptr) {
      log_.error("%s : %s Get %s Address Failed, line: %d", kSource, function, export_name, __LINE__);
      return nullptr;
    }
    slot.store(fn, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(fn);
}

// Contains return statements, so it fits only member functions that return int32_t. The entered
// test comes first: a null argument gives 1 while the hub is closed and -1 once it is open.
// __LINE__ expands to the line that uses the macro, so the log points at the calling method.
#define CODECHUB_CHECK_ARG(arg, function)                                          \
  do {                                                                             \
    if (!entered()) return 1;                                                      \
    if ((arg) == nullptr) {                                                        \
      log_.error("%s : %s invalid param, line:%d!", kSource, function, __LINE__); \
      return -1;                                                                   \
    }                                                                              \
  } while (0)

// A null window is refused with -1 before the codec is looked up, so this call cannot be used to
// clear a display.
int32_t Hub::VideoSetDisplay(IVideoCodec* codec, void* window) {
  CODECHUB_CHECK_ARG(window, "ZRVideoCodecSetDisplay");
  return forward_video<VideoCodecSetDisplayFn>("ZRVideoCodecSetDisplay", "VideoCodecSetDisplay",
                                               codec, window);
}

int32_t Hub::VideoGetDisplay(IVideoCodec* codec, void** window) {
  CODECHUB_CHECK_ARG(window, "ZRVideoCodecGetDisplay");
  return forward_video<VideoCodecGetDisplayFn>("ZRVideoCodecGetDisplay", "VideoCodecGetDisplay",
                                               codec, window);
}

// The callbacks are not checked for null here; whatever the host gives goes on to the plug-in.
int32_t Hub::VideoSetCallBack(IVideoCodec* codec, VideoFrameCallback frame,
                              VideoErrorCallback error) {
  return forward_video<VideoCodecSetCallBackFn>("ZRVideoCodecSetCallBack", "VideoCodecSetCallBack",
                                                codec, frame, error);
}

// Also the last step of VideoCreate, so a plug-in receives the parameters once from there even if
// the host never calls this.
int32_t Hub::VideoSetCodecParam(IVideoCodec* codec, const VideoCodecParam* param) {
  CODECHUB_CHECK_ARG(param, "ZRVideoCodecSetCodecParam");
  return forward_video<VideoCodecSetCodecParamFn>("ZRVideoCodecSetCodecParam",
                                                  "VideoCodecSetCodecParam", codec, param);
}

int32_t Hub::VideoGetCodecParam(IVideoCodec* codec, VideoCodecParam* param) {
  CODECHUB_CHECK_ARG(param, "ZRVideoCodecGetCodecParam");
  return forward_video<VideoCodecGetCodecParamFn>("ZRVideoCodecGetCodecParam",
                                                  "VideoCodecGetCodecParam", codec, param);
}

int32_t Hub::VideoInit(IVideoCodec* codec, const VideoCodecParam* param) {
  CODECHUB_CHECK_ARG(param, "ZRVideoCodecInit");
  return forward_video<VideoCodecInitFn>("ZRVideoCodecInit", "VideoCodecInit", codec, param);
}

// The codec stays in the hub's list after this, so VideoDestroy is still needed to end it.
int32_t Hub::VideoRelease(IVideoCodec* codec) {
  return forward_video<VideoCodecReleaseFn>("ZRVideoCodecRelease", "VideoCodecRelease", codec);
}

// Uses the address cached in the library entry, which all codecs of that library share. A closed
// hub or an unknown codec drops the frame silently; only a missing export is logged.
void Hub::VideoPush(IVideoCodec* codec, const VCodecBuffer* frame) {
  if (!entered()) return;
  Instance<IVideoCodec> instance;
  if (!find_video(codec, instance)) return;
  if (auto push = cached_export<PushVideoFrameFn>(instance.module, instance.library->push, "ZRPushVideoFrame",
                                                  "PushVideoFrame"))
    push(codec, frame);
}

void Hub::VideoSetEncodeTypeIDR(IVideoCodec* codec, int32_t flag) {
  if (!entered()) return;
  Instance<IVideoCodec> instance;
  if (!find_video(codec, instance)) return;
  if (auto idr = cached_export<SetEncodeTypeIDRFn>(instance.module, instance.library->idr, "ZRSetEncodeTypeIDR",
                                                   "SetEncodeTypeIDR"))
    idr(codec, flag);
}

// Expects an entry already taken off the list and no family lock held, since plug-in code runs
// here. It uses the module stored with the codec and not the library's current one, so the codec
// is destroyed by the module that made it.
void Hub::destroy_video_instance(const Instance<IVideoCodec>& instance) {
  auto destroy = instance.module.function<VideoCodecDestroyFn>("VideoCodecDestroy");
  if (destroy == nullptr) {
    log_.error("%s : %s Get VideoCodecDestroy Address Failed, line: %d", kSource,
               "ZRVideoCodecDestroy", __LINE__);
    return;
  }
  destroy(instance.codec);
}

void Hub::VideoDestroy(IVideoCodec* codec) {
  if (!entered()) return;
  Instance<IVideoCodec> found{nullptr, nullptr, {}};
  {
    std::lock_guard lock(video_mutex_);
    auto it = std::find_if(video_codecs_.begin(), video_codecs_.end(),
                           [codec](const auto& instance) { return instance.codec == codec; });
    if (it == video_codecs_.end()) return;
    // Finding, copying and erasing happen under one lock, so of two threads destroying the same
    // codec only one gets past this point.
    found = *it;
    video_codecs_.erase(it);
  }
  destroy_video_instance(found);
}

// Simpler than VideoCreate: the type alone fixes the library, no hardware is probed, and the hub
// neither rewrites param nor sends it again after creation.
IAudioCodec* Hub::AudioCreate(AudioCodecParam* param, uint8_t encoder, void* user) {
  constexpr const char* kFunction = "ZRAudioCodecCreate";
  if (!entered() || param == nullptr) return nullptr;
  const AudioRow* row = find_audio_row(param->type);
  if (row == nullptr) {
    log_.error("%s :%s incompatible audio plugin, line: %d", kSource, kFunction, __LINE__);
    return nullptr;
  }
  Library& library = audio_libraries_[row->library];
  plat::Module module = load_library(library, audio_mutex_, kFunction);
  if (!module.loaded()) return nullptr;
  auto create = module.function<AudioCodecCreateFn>("AudioCodecCreate");
  auto set_log = module.function<SetAudioCodecLogFn>("SetAudioCodecLog");
  auto set_agc = module.function<AudioCodecSetAgcDenoiseFn>("AudioCodecSetAgc_Denoise");
  // The gain and denoise export is required like the other two, so a plug-in without it cannot be
  // used for any audio type.
  if (create == nullptr || set_log == nullptr || set_agc == nullptr) {
    log_.error("%s : %s Get AudioCodecCreate Address Failed, line: %d", kSource, kFunction, __LINE__);
    return nullptr;
  }
  using codec::LogLevel;
  set_log(log_.writer(LogLevel::message), log_.writer(LogLevel::error),
          log_.writer(LogLevel::warning), log_.writer(LogLevel::debug));
  uint8_t agc = agc_on_.load(), denoise = denoise_on_.load();
  // Each creation needs a record of its own because ownership passes to the plug-in. When memory
  // runs out the failure is logged and creation goes on with a null record.
  auto* setting = new (std::nothrow)
      AgcDenoiseSetting{agc, denoise, 0, 0, nullptr, nullptr, 6, 20};
  if (setting == nullptr)
    log_.error("%s : %s malloc error:%s, line:%d!", kSource, kFunction, "out of memory", __LINE__);
  log_.message("%s: %s set agc:%d, set denoise:%d", kSource, kFunction, agc, denoise);
  IAudioCodec* codec = nullptr;
  {
    // Without this lock two threads could run set_agc, set_agc, create, create, and the first
    // codec would be built after the second record had replaced its own.
    std::lock_guard pair(audio_create_mutex_);
    set_agc(setting);  // the plug-in owns it from here on
    codec = create(param, encoder, user);
  }
  if (codec == nullptr) return nullptr;
  try {
    std::lock_guard lock(audio_mutex_);
    audio_codecs_.push_back({codec, &library, module});
  } catch (const std::bad_alloc&) {
    log_.error("%s : %s AudioPluginManager malloc Failed, line: %d", kSource, kFunction, __LINE__);
    // An unlisted codec could not be reached by AudioDestroy or LeaveCodec, so this is the only
    // chance to free it.
    if (auto destroy = module.function<AudioCodecDestroyFn>("AudioCodecDestroy"))
      destroy(codec);
    return nullptr;
  }
  return codec;
}

void Hub::destroy_audio_instance(const Instance<IAudioCodec>& instance) {
  auto destroy = instance.module.function<AudioCodecDestroyFn>("AudioCodecDestroy");
  if (destroy == nullptr) {
    log_.error("%s : %s Get AudioCodecDestroy Address Failed, line: %d", kSource,
               "ZRAudioCodecDestroy", __LINE__);
    return;
  }
  destroy(instance.codec);
}

// An unknown or null pointer is ignored, and a second call for the same codec finds nothing. The
// plug-in's destroy runs after the lock is dropped.
void Hub::AudioDestroy(IAudioCodec* codec) {
  if (!entered()) return;
  Instance<IAudioCodec> found{nullptr, nullptr, {}};
  {
    std::lock_guard lock(audio_mutex_);
    auto it = std::find_if(audio_codecs_.begin(), audio_codecs_.end(),
                           [codec](const auto& instance) { return instance.codec == codec; });
    if (it == audio_codecs_.end()) return;
    found = *it;
    audio_codecs_.erase(it);
  }
  destroy_audio_instance(found);
}

// The hub gives the second value no meaning of its own and passes it through unchanged.
int32_t Hub::AudioSetCallBack(IAudioCodec* codec, AudioFrameCallback frame, intptr_t second) {
  return forward_audio<AudioCodecSetCallBackFn>("ZRAudioCodecSetCallBack", "AudioCodecSetCallBack",
                                                codec, frame, second);
}

int32_t Hub::AudioSetCodecParam(IAudioCodec* codec, const AudioCodecParam* param) {
  CODECHUB_CHECK_ARG(param, "ZRAudioCodecSetCodecParam");
  return forward_audio<AudioCodecSetCodecParamFn>("ZRAudioCodecSetCodecParam",
                                                  "AudioCodecSetCodecParam", codec, param);
}

int32_t Hub::AudioGetCodecParam(IAudioCodec* codec, AudioCodecParam* param) {
  CODECHUB_CHECK_ARG(param, "ZRAudioCodecGetCodecParam");
  return forward_audio<AudioCodecGetCodecParamFn>("ZRAudioCodecGetCodecParam",
                                                  "AudioCodecGetCodecParam", codec, param);
}

int32_t Hub::AudioInit(IAudioCodec* codec, const AudioCodecParam* param) {
  CODECHUB_CHECK_ARG(param, "ZRAudioCodecInit");
  return forward_audio<AudioCodecInitFn>("ZRAudioCodecInit", "AudioCodecInit", codec, param);
}

// As with video, this leaves the codec listed; only AudioDestroy or LeaveCodec removes it.
int32_t Hub::AudioRelease(IAudioCodec* codec) {
  return forward_audio<AudioCodecReleaseFn>("ZRAudioCodecRelease", "AudioCodecRelease", codec);
}

// The list is locked only for the lookup, so threads pushing to different audio codecs do not wait
// for each other's encoding or decoding.
void Hub::AudioPush(IAudioCodec* codec, const ACodecBuffer* frame) {
  if (!entered()) return;
  Instance<IAudioCodec> instance;
  if (!find_audio(codec, instance)) return;
  if (auto push = cached_export<PushAudioFrameFn>(instance.module, instance.library->push, "ZRPushAudioFrame",
                                                  "PushAudioFrame"))
    push(codec, frame);
}

}  // namespace codechub
