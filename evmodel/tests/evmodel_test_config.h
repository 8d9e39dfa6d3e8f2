// Test helper: an "evmodel.xml" in a fresh directory, for tests that start
// the message model.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace evmodel_test {

// Reliable UDP's resends: the first waits start + tolerance ms after the
// send, the n-th resend tolerance x n ms more; after `resends` resends
// without an acknowledgement the send is reported failed. The default is
// the shipped one: about 80 ms in all.
struct ResendWindow {
  int resends = 3;
  int start_ms = 10;
  int tolerance_ms = 10;
};

inline std::string config_text(int timers, int tcp_max = 65536, int udp_max = 2048, ResendWindow resend = {}) {
  return R"(<?xml version="1.0"?>
<evmodel>
  <timer count=")" +
         std::to_string(timers) + R"("/>
  <local_event><thread count="2"/></local_event>
  <net_event>
    <tcp_msg max_msg_len=")" +
         std::to_string(tcp_max) + R"(">
      <get_completion_result_threads><thread count="1"/></get_completion_result_threads>
      <post_send_threads></post_send_threads>
      <post_receive_threads></post_receive_threads>
    </tcp_msg>
    <udp_msg max_msg_len=")" +
         std::to_string(udp_max) + R"(">
      <get_completion_result_threads><thread count="1"/></get_completion_result_threads>
      <post_send_threads></post_send_threads>
      <post_receive_threads></post_receive_threads>
    </udp_msg>
    <reliable_udp_msg mem_size="1" resend_num=")" +
         std::to_string(resend.resends) + R"(" resend_start=")" + std::to_string(resend.start_ms) +
         R"(" resend_tolerance=")" + std::to_string(resend.tolerance_ms) + R"(" min_time="1"/>
  </net_event>
</evmodel>
)";
}

// A directory holding an "evmodel.xml"; removed with the object.
class ConfigDir {
 public:
  ConfigDir() {
    std::string pattern_text = (std::filesystem::temp_directory_path() / "evmodel_test_XXXXXX").string();
    char* pattern = pattern_text.data();
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~ConfigDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  void write(int timers, ResendWindow resend = {}) const {
    std::ofstream(path_ + "/evmodel.xml") << config_text(timers, 65536, 2048, resend);
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace evmodel_test
