// EvModelCfg: the settings of the message model, read from "evmodel.xml"
// when the model starts: every thread it runs (local event cores, the TCP
// and UDP completion-port workers and their post threads), the number of
// timer threads, the message-size limits and the reliable-UDP constants.
// There are no built-in defaults: a missing file, element or attribute of
// the required structure fails the parse, and the model does not start.
//
// The file's elements are looked for in order, each after the previous one
// among its siblings (other elements between them are skipped):
//
//   <any root>
//     <timer count="1..100"/>
//     <local_event> <thread affinity_mask="0-3" count="4"/> ... </local_event>
//     <net_event>
//       <tcp_msg max_msg_len="...">
//         <get_completion_result_threads> <thread .../>... </...>
//         <post_send_threads> ... </post_send_threads>
//         <post_receive_threads> ... </post_receive_threads>
//       </tcp_msg>
//       <udp_msg max_msg_len="at most 2048"> the same three groups </udp_msg>
//       <reliable_udp_msg mem_size="MiB" resend_num resend_start
//                         resend_tolerance min_time/>
//     </net_event>
//
// Numbers follow atoi: leading digits, none gives 0. A failure is logged
// (level 3, module "EVMODLE") with its fixed text, which last_error() also
// returns; values stored before the failure stay.
//
// Thread-safety: parse runs while the model is stopped (the manager's start
// holds its lock); readers use the values while the model runs, when
// nothing changes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "evmodel/aio/thread_group.h"

class GMMarkupSTL;

class EvModelCfg {
 public:
  static constexpr uint32_t kMaxTimerCount = 100;
  static constexpr int32_t kMaxUdpMsgLen = 2048;

  // The process-wide instance, made on first use.
  static EvModelCfg* instance();

  // Reads "<directory>/evmodel.xml", or, with a null directory, the file
  // beside the program. True when the whole file was read.
  bool parse(const char* directory);

  // The same for a document already loaded (tests, and parse itself).
  bool parse_document(GMMarkupSTL& doc);

  // The text logged for the last failed parse; empty after a success.
  const std::string& last_error() const { return last_error_; }

  // Thread entries, in file order: {affinity mask, count}.
  std::vector<aio::ThreadGroup> local_event_threads;
  std::vector<aio::ThreadGroup> tcp_completion_threads;
  std::vector<aio::ThreadGroup> tcp_post_receive_threads;
  std::vector<aio::ThreadGroup> tcp_post_send_threads;
  std::vector<aio::ThreadGroup> udp_completion_threads;
  std::vector<aio::ThreadGroup> udp_post_receive_threads;
  std::vector<aio::ThreadGroup> udp_post_send_threads;
  int32_t timer_count = 0;
  uint64_t rudp_mem_size = 0;       // bytes ("mem_size" MiB x 1048576)
  int32_t rudp_resend_num = 0;
  int32_t rudp_resend_start = 0;
  int32_t rudp_resend_tolerance = 0;
  int32_t rudp_min_time = 0;        // "min_time" x 1000
  int32_t tcp_max_msg_len = 0;
  int32_t udp_max_msg_len = 0;

 private:
  bool fail(const char* format, const char* argument = nullptr);
  bool read_group(GMMarkupSTL& doc, const char* name, std::vector<aio::ThreadGroup>& list, bool tcp_third);

  std::string last_error_;
};

// The mask of an "affinity_mask" text: comma-separated processor numbers
// and ranges "first-last"; numbers above the last processor of a machine
// with `processors` processors (at most 64) set the last one's bit; items
// that are not all digits, and ranges whose last is below their first, set
// nothing. The form without a count asks the machine.
uint64_t affinity_list_mask(const std::string& text, uint32_t processors);
uint64_t affinity_list_mask(const std::string& text);

// A mask as 64 characters "0"/"1", processor 63 first.
std::string affinity_mask_text(uint64_t mask);
