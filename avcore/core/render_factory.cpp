/*
 * Turns create and destroy calls into calls of plug-in exports. Each public video function picks a
 * VideoKind, and a shared helper finds its table entry, loads the module if needed and keeps the
 * create export for later calls; audio goes the same way with a module handle of its own. One
 * process-wide Tables holds this state under one mutex. Function pointers are copied out before
 * the mutex is released and called after that.
 */
#include "avcore/core/render_factory.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/core/plugin_entry.h"
#include "avcore/core/plugin_loader.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::ZRMediaRenderFactory {
namespace {

using avcore::PluginEntry;

// All three plug-ins are asked for the same two export names, CreateVideoRender and
// DestroyVideoRender, so the kinds differ in their module; creator and destroyer serve the log
// lines alone.
struct VideoKind {
  const char* entry;      // table entry name
  const char* file;       // plug-in file
  const char* module;     // module name tested first
  const char* creator;    // word in the creator's lines
  const char* destroyer;  // word in the destroyer's lines
};

constexpr VideoKind kMedia{"ZRWinVideoRender", "WinRender.dll", "WinRender", "CreateVideoRender",
                           "DestroyVideoRender"};
constexpr VideoKind kWhiteBoard{"WhiteBoardRender", "BoardPaint.dll", "BoardPaint",
                                "CreateWhiteBoardRender", "DestroyWhiteBoardRender"};
constexpr VideoKind kVirtualLayer{"VirtualLayerRender", "LayerPaint.dll", "LayerPaint",
                                  "CreateVirtualLayerRender", "DestroyVirtualLayerRender"};

struct Tables {
  std::mutex mutex;
  std::vector<PluginEntry> video;  // guarded by mutex
  std::vector<PluginEntry> audio;  // guarded by mutex
  plat::Module audio_module;       // guarded by mutex; held apart from the entry
};

// Made on first use and never deleted, so a render destroyed while the process is exiting still
// finds a live mutex and tables.
Tables& tables() {
  static Tables* made = new Tables();
  return *made;
}

// The caller holds the mutex. Creation and destruction both begin with this, since ResetTables may
// have emptied the table in the meantime.
void FillVideoTable(Tables& t) {
  if (!t.video.empty()) return;
  for (const VideoKind* kind : {&kMedia, &kWhiteBoard, &kVirtualLayer}) {
    PluginEntry entry;
    entry.name = kind->entry;
    entry.kind = 0;
    t.video.push_back(std::move(entry));
  }
}

void FillAudioTable(Tables& t) {
  if (!t.audio.empty()) return;
  PluginEntry entry;
  entry.name = "ZRWinAudioRender";
  entry.kind = 2;
  t.audio.push_back(std::move(entry));
}

// The pointer leads into the vector, so it is good only while the mutex is held: ResetTables
// clears the entries. After FillVideoTable each of the three kinds is present, which is why
// callers don't test for null.
PluginEntry* FindEntry(Tables& t, const char* name) {
  for (PluginEntry& entry : t.video)
    if (std::strcmp(entry.name, name) == 0) return &entry;
  return nullptr;
}

// creator_line is used as a format string and must hold exactly one %d, for the error code. A
// failure leaves the caller's handle unloaded, so the next creation tries the load again.
plat::Module Load(const char* creator_line, const char* file, const char* module) {
  std::string path = avcore::PluginPath(file);
  LogMessage("[ZRMediaRenderFactory] : Dllpath:%s", path.c_str());
  plat::Error error;
  plat::Module loaded = avcore::FindOrLoadPlugin(module, path, error);
  if (!loaded.loaded()) {
    LogError(creator_line, error.code);
    LogError("[ZRMediaRenderFactory] : %s", error.message.c_str());
  }
  return loaded;
}

IZRMediaRender* CreateVideoKind(const VideoKind& kind, const VideoRenderCreateParam* param) {
  CreateVideoRenderFunc create = nullptr;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    FillVideoTable(t);
    if (param == nullptr) {
      LogError("[ZRMediaRenderFactory] : %s Invalid Param", kind.creator);
      return nullptr;
    }
    // Both sides must be positive and even: 1280x720 passes, while 1279x720 is refused because
    // 1279 % 2 is 1, before any module is loaded.
    if (param->width <= 0 || param->height <= 0 || param->width % 2 != 0 || param->height % 2 != 0) {
      LogError("[ZRMediaRenderFactory] : %s Invalid Width[%d] or Height[%d]", kind.creator, param->width,
               param->height);
      return nullptr;
    }
    PluginEntry* entry = FindEntry(t, kind.entry);
    // A kept create pointer means the module was loaded earlier, so both steps are skipped. If
    // only the export was missing, the module is kept and the next call repeats just the lookup.
    if (entry->create == nullptr) {
      if (!entry->module.loaded()) {
        entry->module = Load("[ZRMediaRenderFactory] : CreateVideoRender LoadLiabry  Failed:errrcode %d",
                             kind.file, kind.module);
        if (!entry->module.loaded()) return nullptr;
      }
      entry->create = entry->module.symbol("CreateVideoRender");
      if (entry->create == nullptr) {
        LogError("[ZRMediaRenderFactory] : %s Create  Failed.", kind.creator);
        return nullptr;
      }
    }
    create = reinterpret_cast<CreateVideoRenderFunc>(entry->create);
  }
  return create(param);
}

void DestroyVideoKind(const VideoKind& kind, IZRMediaRender* render) {
  if (render == nullptr) return;
  DestroyVideoRenderFunc destroy = nullptr;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    FillVideoTable(t);
    PluginEntry* entry = FindEntry(t, kind.entry);
    if (!entry->module.loaded()) {
      // The table was emptied after the render was made: the module is
      // still loaded (modules never unload), so find it by name.
      plat::Error error;
      entry->module = avcore::FindOrLoadPlugin(kind.module, std::string(), error);
    }
    entry->destroy = entry->module.symbol("DestroyVideoRender");
    destroy = reinterpret_cast<DestroyVideoRenderFunc>(entry->destroy);
  }
  if (destroy == nullptr) {
    LogError("[ZRMediaRenderFactory] : %s Destroy  Failed.", kind.destroyer);
    return;
  }
  destroy(render);
}

}  // namespace

IZRMediaRender* CreateVideoRender(const VideoRenderCreateParam* param) {
  return CreateVideoKind(kMedia, param);
}

void DestroyVideoRender(IZRMediaRender* render) { DestroyVideoKind(kMedia, render); }

IZRMediaRender* CreateWhiteBoardRender(const VideoRenderCreateParam* param) {
  return CreateVideoKind(kWhiteBoard, param);
}

void DestroyWhiteBoardRender(IZRMediaRender* render) { DestroyVideoKind(kWhiteBoard, render); }

IZRMediaRender* CreateVirtualLayerRender(const VideoRenderCreateParam* param) {
  return CreateVideoKind(kVirtualLayer, param);
}

void DestroyVirtualLayerRender(IZRMediaRender* render) { DestroyVideoKind(kVirtualLayer, render); }

IZRMediaRender* CreateAudioRender(const AudioRenderCreateParam* param) {
  CreateAudioRenderFunc create = nullptr;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    FillAudioTable(t);
    if (param == nullptr) {
      LogError("[ZRMediaRenderFactory] : Invalid Param");
      return nullptr;
    }
    // Audio comes from the same plug-in as kMedia, but through a separate handle, so either can be
    // created first.
    if (!t.audio_module.loaded()) {
      t.audio_module = Load("[ZRMediaRenderFactory] : CreateAudioRender LoadLibrary  Failed:errrcode %d",
                            kMedia.file, kMedia.module);
      if (!t.audio_module.loaded()) return nullptr;
    }
    create = t.audio_module.function<CreateAudioRenderFunc>("CreateAudioRender");
    if (create == nullptr) {
      LogError("[ZRMediaRenderFactory] : CreateAudioRender Create  Failed.");
      return nullptr;
    }
  }
  return create(param);
}

void DestroyAudioRender(IZRMediaRender* render) {
  if (render == nullptr) return;
  DestroyAudioRenderFunc destroy = nullptr;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.audio_module.loaded()) {
      plat::Error error;
      t.audio_module = avcore::FindOrLoadPlugin(kMedia.module, std::string(), error);
    }
    destroy = t.audio_module.function<DestroyAudioRenderFunc>("DestroyAudioRender");
  }
  if (destroy == nullptr) {
    LogError("[ZRMediaRenderFactory] : DestroyAudioRender Destroy  Failed.");
    return;
  }
  destroy(render);
}

// Live renders can still be destroyed after this: the destroyers look the module up again by name.
// A creation already past the lock holds its own copy of the function pointer.
void ResetTables() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.video.clear();
  t.audio.clear();
  t.audio_module = plat::Module();
}

}  // namespace avcore::ZRMediaRenderFactory
