// The embedded demo cluster (scripts/demo-cluster.sh: ZooKeeper, our
// storage service and the bootstrap server on free loopback ports, with a
// recording written by tools/recwriter) in a temporary state directory of
// its own, for the program tests and the playback benchmarks. Header-only.
//
// The constructor starts it and exports the data and runtime directories
// the player must share into this process's environment (so a program
// started afterwards inherits them); the destructor stops it and removes
// the state directory. The state directory lies in the test run's TMPDIR,
// so a test killed at its time-out leaves it where the run's end check
// finds it and stops what it started. Not thread-safe: one per process at
// a time.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <fstream>
#include <map>
#include <string>

namespace player_test {

class DemoCluster {
 public:
  // `shape`: DEMO_* settings of the script (DEMO_PARTICIPANTS,
  // DEMO_DURATION_S, DEMO_BIG, ...); values are plain words and paths.
  DemoCluster(const std::string& source_dir, const std::string& build_dir,
              const std::map<std::string, std::string>& shape)
      : source_dir_(source_dir) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/replayer-demo-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = "cannot make a state directory in " + pattern;
      return;
    }
    state_ = pattern;
    std::string command;
    for (const auto& [name, value] : shape) command += name + "='" + value + "' ";
    // Bounded: a start that hangs fails here instead of at the test's limit.
    command += "timeout -k 10 180 '" + source_dir + "/scripts/demo-cluster.sh' start '" + state_ + "' '" + build_dir + "'";
    if (const int started = std::system(command.c_str()); started != 0) {
      error_ = "demo-cluster.sh start: status " + std::to_string(started);
      // What each started program said, for the failure's reader.
      const std::string logs = "tail -n 5 '" + state_ + "'/*.log >&2";
      (void)!std::system(logs.c_str());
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
    if (url_.empty() || meta_.empty()) error_ = "demo.env names no recording";
  }
  ~DemoCluster() { stop(); }
  // Ends everything the cluster started and removes its state directory;
  // false when that failed. Later calls do nothing and succeed.
  bool stop() {
    if (state_.empty()) return true;
    const std::string command = "'" + source_dir_ + "/scripts/demo-cluster.sh' stop '" + state_ + "' && rm -rf '" +
                                state_ + "'";
    state_.clear();
    return std::system(command.c_str()) == 0;
  }
  DemoCluster(const DemoCluster&) = delete;
  DemoCluster& operator=(const DemoCluster&) = delete;

  // Empty when the cluster runs with its recording.
  const std::string& error() const { return error_; }
  // The recording's address ("V2.0/127.0.0.1:PORT/777") and the meta server.
  const std::string& url() const { return url_; }
  const std::string& meta() const { return meta_; }
  // The process the cluster started as `name` ("storage", "zookeeper",
  // "meta"), by its pid record; 0 when there is none.
  pid_t pid_of(const std::string& name) const {
    std::ifstream record(state_ + "/" + name + ".pid");
    pid_t pid = 0;
    return record >> pid ? pid : 0;
  }

 private:
  std::string source_dir_;
  std::string state_;
  std::string error_;
  std::string url_;
  std::string meta_;
};

}  // namespace player_test
