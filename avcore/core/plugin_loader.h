// Where the render and capture plug-ins of AvCore live, and how one is found
// or loaded. Thread-safe.
//
// The plug-in directory is the directory that "AvCore.txt" named (set by
// AvCoreInit), else the directory of libAvCore.so itself; plug-ins lie in
// its "plugin" folder under their Linux file names ("WinRender.dll" is
// "WinRender.so"). The working directory is never searched.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/module.h"

namespace avcore {

// Longest path the loaders build; longer ones are refused.
constexpr size_t kMaxPluginPath = 4096;

// The configured directory ("AvCore.txt"); empty means libAvCore.so's own.
void SetConfiguredPluginDirectory(const std::string& directory);
std::string ConfiguredPluginDirectory();

// The directory of the module that holds this code (libAvCore.so, or a
// program it is built into); empty when unknown.
std::string OwnDirectory();

// The directory whose "plugin" folder holds the plug-ins; empty when
// neither the configured directory nor AvCore's own module is known.
std::string PluginBaseDirectory();

// The full path of plug-in `file` (a Windows module name such as
// "WinRender.dll"); empty when no base directory is known or the path would
// exceed kMaxPluginPath.
std::string PluginPath(const char* file);

// The module named `module_name` ("WinRender") when this process has it
// loaded already, else the module loaded from `path`. On failure the result
// is empty and `error` says why. Modules are never unloaded.
plat::Module FindOrLoadPlugin(const char* module_name, const std::string& path, plat::Error& error);

}  // namespace avcore
