/*
 * Chooses and prepares the directories the program keeps its files in. Environment variables take
 * precedence over built-in defaults, and paths are created with mode 0700 where creation is
 * wanted. Failures come back as an empty string with error filled in; success resets error.
 */
#include "platform/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace plat {
namespace {

std::string from_env(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] ? std::string(value) : std::string();
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool make_directories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // Starts at 1 to skip a leading slash. "/a/b" makes "/a", then "/a/b" once no slash is left.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info{};
  // EEXIST is also reported for a plain file, so the final path is checked to be a directory.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string runtime_dir(Error& error, MissingDir missing) {
  std::string dir = from_env("REPLAYER_RUNTIME_DIR");
  if (dir.empty()) {
    std::string xdg = from_env("XDG_RUNTIME_DIR");
    dir = xdg.empty() ? "/tmp/replayer-" + std::to_string(getuid()) : xdg + "/replayer";
  }
  dir = without_trailing_slash(dir);
  if (missing == MissingDir::make && !make_directories(dir, 0700)) {
    error = last_error(("cannot create runtime directory " + dir).c_str());
    return {};
  }
  struct stat info{};
  // lstat does not follow a link, so a symbolic link in the directory's place fails the check
  // below.
  if (lstat(dir.c_str(), &info) != 0) {
    error = last_error(("cannot read runtime directory " + dir).c_str());
    return {};
  }
  // An existing directory keeps its old mode, so it is checked here. 0700 & 0077 is 0 and passes;
  // 0750 leaves 0050 and is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 0077) != 0) {
    error = Error{EPERM, "runtime directory " + dir + " is not a private directory of this user"};
    return {};
  }
  error = Error{};
  return dir;
}

std::string data_dir(Error& error) {
  std::string dir = from_env("REPLAYER_DATA_DIR");
  if (dir.empty()) {
    std::string home = from_env("HOME");
    if (home.empty()) {
      error = Error{ENOENT, "neither REPLAYER_DATA_DIR nor HOME is set"};
      return {};
    }
    dir = home + "/.local/share/replayer";
  }
  dir = without_trailing_slash(dir);
  if (!make_directories(dir, 0700)) {
    error = last_error(("cannot create data directory " + dir).c_str());
    return {};
  }
  error = Error{};
  return dir;
}

std::string writable_dir(const std::string& program_dir, const std::string& sub) {
  // sub is appended as it stands, so it must bring its own leading slash.
  if (!program_dir.empty() && access(program_dir.c_str(), W_OK) == 0) return program_dir + sub;
  Error error;
  const std::string data = data_dir(error);
  // With no data directory either, the program directory's path is returned although it failed the
  // write check, and the error is dropped.
  return data.empty() ? program_dir + sub : data + sub;
}

}  // namespace plat
