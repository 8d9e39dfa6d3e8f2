// AgentConfig: the storage agent's process-wide settings, read once from the
// XML file "block_agent.cfg".
//
// The file is looked for in the directory the caller names, then beside the
// library holding this code, then beside the program; the first candidate
// that loads as XML is used. Elements are found by forward search at each
// level, so they must stand in the documented order; an element placed
// before one already found is not seen. Booleans are true only for the exact
// text "true"; numbers are read like atoi. A failed parse leaves the values
// read so far (the rest keep their defaults) and may be tried again; a
// successful one is final for the object.
//
// `parse` takes no lock: callers serialise it (the agent creation lock).
// `instance` is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class AgentConfig {
 public:
  AgentConfig() = default;

  // The process-wide object, made on first call.
  static AgentConfig& instance();

  // True when the file has been parsed, now or earlier (a parsed object
  // returns true at once whatever `cfg_dir` says). `cfg_dir` may be null.
  bool parse(const char* cfg_dir);

  // Candidate paths of "block_agent.cfg" in search order.
  static std::vector<std::string> config_paths(const char* cfg_dir);

  // Why the last parse failed, as logged; empty for the silent failures
  // (an empty required value) and after success.
  const std::string& last_error() const { return last_error_; }

  bool m_parsed = false;
  // Set while the agent runs: paths then lose a leading drive letter.
  std::atomic<bool> m_started{false};
  bool m_auto_start_sa = false;
  std::string m_sa_file_path;
  bool m_batch_release_sm = false;
  uint32_t m_recycle_time = 10000;
  // Without ShareMemManage these switches are off: no handle or view is kept
  // beyond its use.
  bool m_handle_save = false;
  bool m_handle_prefetch = false;
  bool m_handle_recycle = false;
  bool m_view_save = false;
  bool m_view_big_view = false;
  bool m_view_recycle = false;
  std::string m_connection_name;
  uint32_t m_local_connection_number = 10;
  uint32_t m_protocol = 0;  // 1 IB, 2 TCP, else no remote channel
  uint32_t m_ib_connection_number = 1;
  uint32_t m_ib_outstanding_task = 100;
  uint32_t m_ib_max_queued_task = 1000;
  uint32_t m_ib_min_rcv_times = 200;
  uint32_t m_ib_work_thread_num = 0;
  uint32_t m_ib_notify_thread_num = 0;
  std::string m_tcp_local_ip;
  uint32_t m_tcp_connection_number = 100;
  uint32_t m_tcp_outstanding_task = 100;
  uint32_t m_tcp_max_queued_task = 1000;
  uint32_t m_tcp_work_thread_num = 0;
  uint32_t m_tcp_concurrent_thread_num = 0;
  uint32_t m_tcp_concurrent_packet_num = 1;
  uint32_t m_tcp_post_cp_thread_num = 0;
  uint32_t m_tcp_notify_thread_num = 0;
  uint32_t m_block_threshold = 2000;
  uint32_t m_task_threshold = 2000;
  bool m_only_in_cache = false;
  bool m_expired_access = true;
  uint8_t m_expire_type = 0;
  int64_t m_expire_period = -1;
  uint32_t m_warning_time = 500;
  uint32_t m_error_time = 1000;

 private:
  bool fail(const char* function, std::string text);
  std::string last_error_;
};
