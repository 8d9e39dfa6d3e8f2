// Where live streams get their session recorder: the recorder library's
// CreateSessionRec/DestorySessionRec pair (libSessionRec.so, beside
// libAvCore.so, loaded at the first recorder made) unless a test installs
// another (a fake, or an empty factory). Without a factory, or when the
// library cannot be loaded (logged), a live stream has no recorder and
// records nothing. Thread-safe.
#pragma once

#include <functional>

#include "avcore/include/session_rec.h"

namespace avcore {

struct SessionRecFactory {
  std::function<ISessionRec*(const SessionRecParam*)> create;  // null on failure
  std::function<void(ISessionRec*)> destroy;                   // takes what create made
};

// The recorder library's pair: what live streams use until a test
// installs another.
SessionRecFactory LibraryRecorderFactory();

void SetSessionRecFactory(SessionRecFactory factory);
SessionRecFactory GetSessionRecFactory();

}  // namespace avcore
