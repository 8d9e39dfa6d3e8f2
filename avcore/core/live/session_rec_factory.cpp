#include "avcore/core/live/session_rec_factory.h"

#include <mutex>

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

}  // namespace

SessionRecFactory LibraryRecorderFactory() { return SessionRecFactory{CreateSessionRec, DestorySessionRec}; }

void SetSessionRecFactory(SessionRecFactory factory) {
  std::lock_guard<std::mutex> lock(slot().mutex);
  slot().factory = std::move(factory);
}

SessionRecFactory GetSessionRecFactory() {
  std::lock_guard<std::mutex> lock(slot().mutex);
  return slot().factory;
}

}  // namespace avcore
