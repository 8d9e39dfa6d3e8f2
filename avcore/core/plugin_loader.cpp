/*
 * Keeps one configured directory under a mutex and builds plug-in paths from it. PluginPath asks
 * PluginBaseDirectory, which falls back to the directory of the module holding this code. An
 * unknown directory is passed on as an empty string and becomes an error only in FindOrLoadPlugin.
 */
#include "avcore/core/plugin_loader.h"

#include <cerrno>
#include <mutex>

namespace avcore {
namespace {

struct Configured {
  std::mutex mutex;
  std::string directory;  // guarded by mutex
};

Configured& configured() {
  // Never deleted, so threads still running while the process exits can lock the mutex.
  static Configured* state = new Configured();
  return *state;
}

}  // namespace

void SetConfiguredPluginDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(configured().mutex);
  configured().directory = directory;
}

std::string ConfiguredPluginDirectory() {
  std::lock_guard<std::mutex> lock(configured().mutex);
  return configured().directory;
}

std::string OwnDirectory() {
  std::string path;
  // The address of a function compiled into this module is what identifies the module.
  if (!plat::module_path_of(reinterpret_cast<const void*>(&PluginBaseDirectory), path)) return {};
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string PluginBaseDirectory() {
  std::string directory = ConfiguredPluginDirectory();
  return directory.empty() ? OwnDirectory() : directory;
}

std::string PluginPath(const char* file) {
  std::string base = PluginBaseDirectory();
  if (base.empty()) return {};
  std::string path = base + "/plugin/" + plat::module_file_name(file);
  if (path.size() > kMaxPluginPath) return {};
  return path;
}

plat::Module FindOrLoadPlugin(const char* module_name, const std::string& path, plat::Error& error) {
  std::string loaded_path;
  std::string dll = std::string(module_name) + ".dll";
  // A module already loaded wins over the given path, even when that path is empty.
  if (plat::module_path(dll.c_str(), loaded_path)) return plat::Module::load(loaded_path, error);
  if (path.empty()) {
    error = plat::Error{ENAMETOOLONG, "no plug-in directory, or the plug-in path is too long"};
    return plat::Module();
  }
  return plat::Module::load(path, error);
}

}  // namespace avcore
