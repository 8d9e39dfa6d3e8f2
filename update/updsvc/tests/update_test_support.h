// What the update tests share: the stub updaters, the upgrade service's
// reply, a file read back whole, and signed files served.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "update/updsvc/update_signature.h"

namespace updsvc_test {

// The line "SigBlk:" of the shell's own status, read with builtins only: a
// shell blocks every signal around each fork it makes, and a child such as
// grep reading the shell's status then sees that mask now and then instead
// of the one the shell was started with.
#define UPDSVC_TEST_WRITE_SIGBLK(to)                                                                        \
  "while read -r line; do case $line in SigBlk:*) printf '%s\\n' \"$line\";; esac; done < /proc/$$/status > " \
  to "\n"

// A stand-in updater: records its arguments beside itself, one a line, and
// its blocked signals ("SigBlk:" of its status), then says it runs.
inline constexpr char kStubUpdater[] =
    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" UPDSVC_TEST_WRITE_SIGBLK("\"$0.sigblk\"")
    "printf x > /proc/self/fd/$REPLAYER_READY_FD\n";
// A stand-in updater that ends before it runs anything.
inline constexpr char kFailingUpdater[] = "#!/bin/sh\nexit 3\n";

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

// Serves `body` at `path` and its manifest by `signer` at `path` + ".sig",
// signed as the `role` of the signer's version under the path's last
// component.
template <typename Server, typename Signer>
void serve_signed(Server& server, const Signer& signer, const std::string& path, const std::string& body,
                  bool chunked = false, update_signature::Role role = update_signature::Role::kUpdater) {
  server.set(path, {200, body, chunked});
  auto id = signer.identity;
  id.role = role;
  id.name = path.substr(path.rfind('/') + 1);
  server.set(path + ".sig", {200, signer.sign(body, id), false});
}

// "updateKey" in the settings of `config_dir`, and the key beside them.
template <typename Signer>
void install_key(const Signer& signer, const std::filesystem::path& config_dir) {
  signer.write_public_key((config_dir / "update_key.pem").string());
  std::ofstream(config_dir / "player_update.cfg") << "<cfg updateKey=\"update_key.pem\"/>";
}

}  // namespace updsvc_test
