#include "avcore/core/live/session_rec_factory.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "avcore/core/plugin_loader.h"
#include "avcore/tracelog/trace_log.h"
#include "platform/module.h"
#include "recording/include/session_rec_api.h"

namespace avcore {
namespace {

// Until a test installs another, live streams record through the
// session recorder library.
struct Slot {
  std::mutex mutex;
  SessionRecFactory factory = LibraryRecorderFactory();  // guarded by mutex
};

Slot& slot() {
  static Slot* made = new Slot();
  return *made;
}

// The recorder library, loaded from beside libAvCore.so when the first
// recorder is made: with it come the media file and encoder libraries,
// about 75 more, which every program linking AvCore would otherwise load
// before its main() (a good part of the player's start) though only an
// export records. Null functions, after logging why, when it cannot be
// loaded.
struct RecorderLibrary {
  decltype(&CreateSessionRec) create = nullptr;
  decltype(&DestorySessionRec) destroy = nullptr;
};

RecorderLibrary load_recorder_library() {
  RecorderLibrary library;
  // Beside the code that loads it (libAvCore.so), else beside the codec
  // hub's library, which every program with this code has loaded (a test
  // with the framework built in): the recorder is their sibling.
  const std::string file = plat::module_file_name("SessionRec.dll");
  std::string hub;
  const std::string hub_dir = plat::module_path("CodecHub.dll", hub) ? hub.substr(0, hub.rfind('/')) : std::string();
  const std::string places[] = {OwnDirectory(), hub_dir};
  std::string path;
  for (const std::string& place : places) {
    if (place.empty()) continue;
    if (const std::string beside = place + "/" + file; access(beside.c_str(), F_OK) == 0) {
      path = beside;
      break;
    }
  }
  if (path.empty()) {
    LogError("[SessionRecFactory] : no %s in %s or %s: no recorder", file.c_str(), places[0].c_str(),
             places[1].c_str());
    return library;
  }
  plat::Error error;
  const plat::Module module = plat::Module::load(path, error);
  if (!module.loaded()) {
    LogError("[SessionRecFactory] : cannot load the recorder %s: %s", path.c_str(), error.message.c_str());
    return library;
  }
  library.create = module.function<decltype(&CreateSessionRec)>("CreateSessionRec");
  library.destroy = module.function<decltype(&DestorySessionRec)>("DestorySessionRec");
  if (library.create == nullptr || library.destroy == nullptr) {
    LogError("[SessionRecFactory] : %s lacks CreateSessionRec or DestorySessionRec", path.c_str());
    library = RecorderLibrary{};
  }
  return library;
}

const RecorderLibrary& recorder_library() {
  static const RecorderLibrary library = load_recorder_library();
  return library;
}

}  // namespace

SessionRecFactory LibraryRecorderFactory() {
  return SessionRecFactory{
      [](const SessionRecParam* param) -> ISessionRec* {
        const RecorderLibrary& library = recorder_library();
        return library.create != nullptr ? library.create(param) : nullptr;
      },
      [](ISessionRec* rec) {
        // Only what create made comes here, so the library is loaded.
        if (rec != nullptr && recorder_library().destroy != nullptr) recorder_library().destroy(rec);
      }};
}

void SetSessionRecFactory(SessionRecFactory factory) {
  std::lock_guard<std::mutex> lock(slot().mutex);
  slot().factory = std::move(factory);
}

SessionRecFactory GetSessionRecFactory() {
  std::lock_guard<std::mutex> lock(slot().mutex);
  return slot().factory;
}

}  // namespace avcore
