// What the update tests share: the stub updater, the upgrade service's
// reply, and a file read back whole.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace updsvc_test {

// A stand-in updater: records its arguments beside itself, one a line.
inline constexpr char kStubUpdater[] = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An upgrade-service reply for version v2.0.1 whose updater and package
// lie under `files` + "files/".
inline std::string version_reply(int rc, int compatible, const std::string& files) {
  return R"({"result":{"rc":)" + std::to_string(rc) + R"(,"rd":"ok"},"response":{"updator":")" + files +
         R"(files/Setup","installer":")" + files + R"(files/pkg","interval":5,"version":"v2.0.1","compatible":)" +
         std::to_string(compatible) + "}}";
}

}  // namespace updsvc_test
