// Test support: the embedded demo cluster (scripts/demo-cluster.sh:
// ZooKeeper, our storage service and the bootstrap server on free loopback
// ports, the demo recording written into it) in a private state directory,
// stopped and removed when the object goes. The variables of its demo.env
// (the data and runtime directories the player must share) are exported
// into this process; the recording's address and the meta server are kept.
// Header-only; needs SOURCE_DIR and BUILD_DIR defined by the build.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace player_test {

class DemoCluster {
 public:
  DemoCluster(int participants, int duration_s) {
    char pattern[] = "/tmp/replayer-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    state_ = pattern;
    const std::string command = "DEMO_PARTICIPANTS=" + std::to_string(participants) +
                                " DEMO_DURATION_S=" + std::to_string(duration_s) + " '" + std::string(SOURCE_DIR) +
                                "/scripts/demo-cluster.sh' start '" + state_ + "' '" + std::string(BUILD_DIR) + "'";
    const int started = std::system(command.c_str());
    if (started != 0) {
      ADD_FAILURE() << "demo-cluster.sh start: status " << started;
      return;
    }
    // "export NAME=value" lines; the values are plain paths and addresses.
    std::ifstream env(state_ + "/demo.env");
    for (std::string line; std::getline(env, line);) {
      const size_t equals = line.find('=');
      if (line.rfind("export ", 0) != 0 || equals == std::string::npos) continue;
      const std::string name = line.substr(7, equals - 7);
      const std::string value = line.substr(equals + 1);
      if (name == "DEMO_URL") {
        url_ = value;
      } else if (name == "DEMO_META") {
        meta_ = value;
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }
  ~DemoCluster() {
    if (state_.empty()) return;
    const std::string stop = "'" + std::string(SOURCE_DIR) + "/scripts/demo-cluster.sh' stop '" + state_ + "'";
    if (std::system(stop.c_str()) != 0) ADD_FAILURE() << "demo cluster did not stop";
    const std::string remove = "rm -rf '" + state_ + "'";
    if (std::system(remove.c_str()) != 0) ADD_FAILURE() << "could not remove " << state_;
  }
  DemoCluster(const DemoCluster&) = delete;
  DemoCluster& operator=(const DemoCluster&) = delete;

  bool ok() const { return !url_.empty() && !meta_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& meta() const { return meta_; }

 private:
  std::string state_;
  std::string url_;
  std::string meta_;
};

}  // namespace player_test
