/*
 * Strips an object's name of its prefixes, refuses an empty rest and escapes what remains into a
 * file path.
 */
#include "platform/runtime_names.h"

#include <cerrno>
#include <cstdio>

#include "platform/dirs.h"

namespace plat {

std::string runtime_object_path(const char* kind, const std::string& name, Error& error, MissingDir missing) {
  std::string_view rest(name);
  // Each prefix is tried once, in this order: "Global\Local\x" loses both, "Local\Global\x" keeps
  // "Global\".
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  }
  if (rest.empty()) {
    error = {EINVAL, std::string("empty ") + kind + " name"};
    return {};
  }
  const std::string dir = runtime_dir(error, missing);
  if (dir.empty()) return {};
  std::string path = dir + "/" + kind + ".";
  // Unsigned, so a byte such as 0xC3 prints as two digits and the escape fits its four bytes with
  // the NUL.
  for (unsigned char c : rest) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (plain) {
      path += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
      path += escaped;
    }
  }
  return path;
}

}  // namespace plat
