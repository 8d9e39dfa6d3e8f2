// A ZooKeeper server of one test program's own, started and stopped by
// scripts/test-services.sh in a state folder of the test's choosing.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "storage/common/zk_auth.h"

extern char** environ;

namespace provider_test {

// Runs scripts/test-services.sh <action> zookeeper <dir>; its exit status.
inline int zk_service(const char* action, const std::string& dir) {
  std::string script = TEST_SERVICES_SCRIPT;
  std::string service = "zookeeper";
  std::string state = dir;
  std::string verb = action;
  char* argv[] = {script.data(), verb.data(), service.data(), state.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of `name` in the started server's environment file, or empty.
inline std::string zk_env_of(const std::string& dir, const std::string& name) {
  std::ifstream env(dir + "/zookeeper.env");
  const std::string prefix = "export " + name + "=";
  for (std::string line; std::getline(env, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "";
}

// The "host:port" the started server listens on, or empty.
inline std::string zk_address_of(const std::string& dir) { return zk_env_of(dir, "REPLAYER_ZK_ADDRESS"); }

// Starts using the server of `dir`: its address and its cluster credential
// become this process's (REPLAYER_ZK_ADDRESS, REPLAYER_ZK_AUTH_FILE). The
// address, or empty.
inline std::string use_zookeeper_of(const std::string& dir) {
  const std::string address = zk_address_of(dir);
  const std::string auth_file = zk_env_of(dir, "REPLAYER_ZK_AUTH_FILE");
  if (address.empty() || auth_file.empty()) return "";
  setenv("REPLAYER_ZK_ADDRESS", address.c_str(), 1);
  setenv("REPLAYER_ZK_AUTH_FILE", auth_file.c_str(), 1);
  return address;
}

// A server of the test's own in a new folder named `prefix` under the
// tests' temporary folder, made this process's (use_zookeeper_of), and the
// cluster credential it was made with. `address` is empty (and the test
// failed) when it did not start.
struct StartedZookeeper {
  std::string dir;
  std::string address;
  zkauth::Credential credential;
};

inline StartedZookeeper start_own_zookeeper(const char* prefix) {
  StartedZookeeper out;
  std::string pattern = base_test::temp_dir_pattern(prefix);
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no folder " << pattern;
    return out;
  }
  out.dir = pattern;
  if (zk_service("start", out.dir) != 0) {
    ADD_FAILURE() << "ZooKeeper did not start in " << out.dir;
    return out;
  }
  const std::string address = use_zookeeper_of(out.dir);
  std::string why;
  if (address.empty() || !zkauth::load_credential(out.credential, why)) {
    ADD_FAILURE() << "the server of " << out.dir << " has no address or credential " << why;
    return out;
  }
  out.address = address;
  return out;
}

}  // namespace provider_test
