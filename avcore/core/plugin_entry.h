// One row of a render or capture plug-in table: the functions looked up in
// a plug-in module and the module itself. Guarded by the owning factory's
// mutex.
#pragma once

#include "platform/module.h"

namespace avcore {

struct PluginEntry {
  void* create = nullptr;   // null until looked up
  const char* name = "";    // entry name ("ZRWinVideoRender", ...)
  void* destroy = nullptr;  // set each time a destroy is made
  plat::Module module;      // empty until loaded
  int kind = 0;             // 0 video, 2 audio
};

}  // namespace avcore
