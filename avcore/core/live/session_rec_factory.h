// Where live streams get their session recorder. The recorder library
// installs its CreateSessionRec/DestorySessionRec pair; tests install a
// fake. Without a factory a live stream has no recorder and records
// nothing. Thread-safe.
#pragma once

#include <functional>

#include "avcore/include/session_rec.h"

namespace avcore {

struct SessionRecFactory {
  std::function<ISessionRec*(const SessionRecParam*)> create;  // null on failure
  std::function<void(ISessionRec*)> destroy;                   // takes what create made
};

void SetSessionRecFactory(SessionRecFactory factory);
SessionRecFactory GetSessionRecFactory();

}  // namespace avcore
