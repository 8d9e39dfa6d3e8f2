/*
 * Translates module names into Linux file names and puts the dynamic loader behind them. Lookup by
 * name and loading by bare name both pass through module_file_name, so they agree on the file
 * meant. Lookups ask the loader what is already mapped and load nothing; the program itself is
 * answered by executable_path.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "platform/process.h"

namespace plat {
namespace {

// Deliverables that others link: they carry the "lib" prefix.
constexpr std::array<std::string_view, 13> kLinkedLibraries = {
    "corekit", "log_sink",   "EvModel",    "AvCore",     "CodecHub",
    "BlockAgent", "NodeAccess", "NodeProvider", "InkGeo", "SnapWriter",
    "FrameBlend", "SessionRec", "TraceLog"};

// Outside libraries bound at run time by their Windows names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kOutsideLibraries = {{
    {"libx264-144.dll", "libx264.so.164"},
    {"libx265.dll", "libx265.so.199"},
    {"nvcuda.dll", "libcuda.so.1"},
    {"nvcuvid.dll", "libnvcuvid.so.1"},
    {"nvEncodeAPI64.dll", "libnvidia-encode.so.1"},
    {"amfrt64.dll", "libamfrt64.so.1"},
}};

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

// With equal lengths the suffix test covers the whole string.
bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ends_with_nocase(a, b);
}

// Accepts both separators, since callers may pass Windows paths.
std::string_view base_name(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct Search {
  std::string_view file_name;
  std::string found;
};

// Called once per loaded object until it returns nonzero, so the first match wins. Objects with an
// empty name, such as the main program, are skipped. The comparison is case-sensitive.
int match_loaded_object(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  if (base_name(info->dlpi_name) != search->file_name) return 0;
  search->found = info->dlpi_name;
  return 1;
}

}  // namespace

std::string module_file_name(std::string_view name) {
  // This table goes first: its names also end in ".dll", and the general rule below would turn
  // "nvcuda.dll" into "nvcuda.so".
  for (const auto& [windows_name, file] : kOutsideLibraries)
    if (equal_nocase(name, windows_name)) return std::string(file);
  if (ends_with_nocase(name, ".exe")) return std::string(name.substr(0, name.size() - 4));
  if (!ends_with_nocase(name, ".dll")) return std::string(name);
  std::string_view stem = name.substr(0, name.size() - 4);
  // The table's spelling replaces the caller's, so "LOG_SINK.DLL" gives "liblog_sink.so"; a stem
  // not listed keeps its own case.
  for (std::string_view linked : kLinkedLibraries)
    if (equal_nocase(stem, linked)) return "lib" + std::string(linked) + ".so";
  return std::string(stem) + ".so";
}

bool module_path(const char* name, std::string& path) {
  if (name == nullptr) {
    path = executable_path();
    return !path.empty();
  }
  std::string file = module_file_name(base_name(name));
  // `search` only views the text of `file`, which must therefore outlive the iteration.
  Search search{file, {}};
  dl_iterate_phdr(match_loaded_object, &search);
  if (search.found.empty()) return false;
  path = std::move(search.found);
  return true;
}

bool module_path_of(const void* address, std::string& path) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  path = info.dli_fname;
  // The main program reports the name it was started with; prefer the full path.
  if (path.find('/') == std::string::npos) path = executable_path();
  return !path.empty();
}

Module Module::load(const std::string& path, Error& error) {
  std::string file = path.find('/') == std::string::npos ? module_file_name(path) : path;
  dlerror();
  // RTLD_NOW makes unresolved functions fail here and not at their first call; RTLD_LOCAL keeps
  // the module's symbols out of the lookups of libraries loaded later.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    // The code is ENOENT whatever the cause; only the message tells causes apart.
    error = Error{ENOENT, why ? why : ("cannot load " + file)};
    return Module();
  }
  error = Error{};
  return Module(handle);
}

void* Module::symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

// Clearing the handle makes a second call do nothing, but copies of this Module keep the old
// value.
void Module::unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace plat
