// Where tests make their folders: under $TMPDIR when it is set (the test
// run points it at a folder it checks is empty at the end), else /tmp.
#pragma once

#include <cstdlib>
#include <string>

namespace base_test {

// A mkdtemp pattern for a folder named `prefix`-XXXXXX in the tests' temporary folder.
inline std::string temp_dir_pattern(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
}

}  // namespace base_test
