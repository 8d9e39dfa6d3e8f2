// Shared libraries and plug-ins: the file-name table that turns the names
// the system uses for its modules into Linux file names, the path of a
// loaded module, and loading by path. Thread-safe.
//
// File names (every lookup by a module name goes through module_file_name):
//   libraries that other deliverables link   "log_sink.dll" -> "liblog_sink.so"
//   modules loaded by name (plug-ins, feed)   "X264Plug.dll" -> "X264Plug.so"
//   outside libraries bound at run time       "libx264-144.dll" -> "libx264.so.164"
//   programs                                  "UpdSvc.exe" -> "UpdSvc"
// A name that is already a Linux file name passes unchanged.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace plat {

std::string module_file_name(std::string_view name);

// Full path of a module loaded in this process, found by its name (mapped
// through module_file_name and compared with the file name of every loaded
// object); a null name means the program itself. False when not loaded.
bool module_path(const char* name, std::string& path);

// Full path of the loaded object that contains `address`; false if none.
bool module_path_of(const void* address, std::string& path);

// A module loaded with dlopen. Modules are never unloaded by this type:
// plug-ins stay loaded for the life of the process, so moving or destroying
// a Module only forgets the handle.
class Module {
 public:
  Module() = default;

  // Loads the file at `path` (a name without "/" is mapped through
  // module_file_name and searched the usual way). On failure the result
  // is empty and `error` says why.
  static Module load(const std::string& path, Error& error);

  bool loaded() const { return handle_ != nullptr; }

  // The address of an exported symbol, null when the module lacks it.
  void* symbol(const char* name) const;

  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(symbol(name));
  }
  // Unloads the module and forgets the handle. Only for an outside runtime
  // whose owner counts its users and knows none is left (no plug-in is
  // ever unloaded).
  void unload();

 private:
  explicit Module(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace plat
