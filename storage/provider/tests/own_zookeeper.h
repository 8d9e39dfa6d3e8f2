// A ZooKeeper server of one test program's own, started and stopped by
// scripts/test-services.sh in a state folder of the test's choosing.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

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

// The "host:port" the started server listens on, or empty.
inline std::string zk_address_of(const std::string& dir) {
  std::ifstream env(dir + "/zookeeper.env");
  std::string line;
  std::getline(env, line);
  const std::string prefix = "export REPLAYER_ZK_ADDRESS=";
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : "";
}

}  // namespace provider_test
