/*
 * Fills the agent's settings object from an XML document, copying attributes into public members
 * as they are met. One cursor walks the document forward, so the order of the findElem, intoElem
 * and outOfElem calls in parse() is part of the file format. Required checks the mandatory
 * attributes of the element under the cursor. Failures either pass through fail(), which logs and
 * keeps the text, or return false silently. m_parsed is set only after the last section, so a
 * failed parse can be repeated.
 */
#include "storage/wire/agent_config.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/markup/gm_markup_stl.h"
#include "corekit/config/config_loader.h"
#include "storage/wire/agent_log.h"

namespace {

constexpr const char* kFileName = "block_agent.cfg";
constexpr const char* kParse = "AgentConfig::parse";

bool is_true(const std::string& text) { return text == "true"; }
// Reads leading digits and ignores the rest: "200ms" gives 200, and an empty text gives 0.
uint32_t to_u32(const std::string& text) { return static_cast<uint32_t>(std::atoi(text.c_str())); }

// Reads the attributes of the main element that a section requires: every
// one must be present and not empty, else the parse fails without a message.
class Required {
 public:
  // Keeps a reference and reads whichever element the cursor is on at each call, so the cursor
  // must not move while a Required is in use.
  explicit Required(const GMMarkupSTL& doc) : doc_(doc) {}
  bool text(const char* name, std::string& out) {
    out = doc_.getAttrib(name);
    // A failure sticks: after one empty attribute, later numbers and flags are not stored even
    // when present. With ConnetionNumber empty and OutstandingTask "50", m_ib_outstanding_task
    // stays 100.
    ok_ = ok_ && !out.empty();
    return ok_;
  }
  bool u32(const char* name, uint32_t& out) {
    std::string t;
    if (text(name, t)) out = to_u32(t);
    return ok_;
  }
  bool flag(const char* name, bool& out) {
    std::string t;
    if (text(name, t)) out = is_true(t);
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  const GMMarkupSTL& doc_;
  bool ok_ = true;
};

}  // namespace

AgentConfig& AgentConfig::instance() {
  // Not destroyed at exit, so threads still running then can go on reading it.
  static AgentConfig* config = new AgentConfig();  // lives until the process ends
  return *config;
}

std::vector<std::string> AgentConfig::config_paths(const char* cfg_dir) {
  return gen_config_paths(kFileName, cfg_dir, "BlockAgent.dll");
}

bool AgentConfig::fail(const char* function, std::string text) {
  // Logged before the move below, which takes the text away.
  agent_log(3, function, "%s", text.c_str());
  last_error_ = std::move(text);
  return false;
}

bool AgentConfig::parse(const char* cfg_dir) {
  if (m_parsed) return true;
  // Without this, a silent failure would show the message of an earlier attempt.
  last_error_.clear();

  GMMarkupSTL doc;
  if (!load_config(doc, config_paths(cfg_dir))) return fail(kParse, "fail to load config");

  doc.resetPos();
  if (!doc.findElem()) return fail(kParse, "AgentConfig::parse->fail to FindElem root");
  const std::string version = doc.getAttrib("Version");
  // Compared as text, so "4.10" or a missing attribute is refused too.
  if (version != "4.1") {
    std::string text = "AgentConfig::parse->the version of block_agent.cfg does not match. need version:4.1 but this is version:" + version;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return fail(kParse, std::move(text));
  }
  doc.intoElem();

  // Tells whether the cursor stands on any section when the transports are looked up; a file with
  // none of the four sections below fails silently there.
  bool found_at_top = false;
  if (doc.findElem("StorageAccessFilePath")) {
    found_at_top = true;
    m_auto_start_sa = is_true(doc.getAttrib("AutoStartSA"));
    // The path is required, and read, only when the automatic start is on.
    if (m_auto_start_sa) {
      m_sa_file_path = doc.getData();
      if (m_sa_file_path.empty()) return false;
    }
  }

  if (doc.findElem("ShareMemManage")) {
    found_at_top = true;
    m_batch_release_sm = is_true(doc.getAttrib("BatchReleaseSM"));
    m_recycle_time = to_u32(doc.getAttrib("RecycleTime"));
    // An empty RecycleTime reads as 0 and so becomes 1000, not the default 10000.
    if (m_recycle_time < 1000) m_recycle_time = 1000;
    doc.intoElem();
    if (!doc.findElem("Handle")) return fail(kParse, "AgentConfig::parse->配置项StorageAccessAgent\\ShareMemManage\\Handle不存在");
    m_handle_save = is_true(doc.getAttrib("Save"));
    m_handle_prefetch = is_true(doc.getAttrib("Prefetch"));
    m_handle_recycle = is_true(doc.getAttrib("Recycle"));
    if (!doc.findElem("View")) return fail(kParse, "AgentConfig::parse->配置项StorageAccessAgent\\ShareMemManage\\View不存在");
    m_view_save = is_true(doc.getAttrib("Save"));
    m_view_big_view = is_true(doc.getAttrib("BigView"));
    m_view_recycle = is_true(doc.getAttrib("Recycle"));
    // Must exist, though nothing is read from it.
    if (!doc.findElem("FileView")) return fail(kParse, "AgentConfig::parse->配置项StorageAccessAgent\\ShareMemManage\\FileView不存在");
    // Back to the top level, where the search for the next sections continues.
    doc.outOfElem();
  }

  // These spellings are the keys looked up in the file; changing this one would leave the section
  // unfound and its defaults in force.
  if (doc.findElem("LocalConnetion")) {
    found_at_top = true;
    Required r(doc);
    if (!r.text("ConnectionName", m_connection_name) || !r.u32("ConnetionNumber", m_local_connection_number)) return false;
  }

  if (doc.findElem("RemoteConnection")) {
    found_at_top = true;
    const std::string protocol = doc.getAttrib("Protocol");
    // Case matters: "tcp" gives 0, no remote channel.
    m_protocol = protocol == "TCP" ? 2 : protocol == "IB" ? 1 : 0;
  }

  // Enter whatever was found last at the top level (RemoteConnection when
  // it exists) and look for the transports' sections inside it.
  if (!found_at_top || !doc.intoElem()) return false;
  // Both transports are read whatever Protocol says, so an incomplete IB section fails the parse
  // even when TCP is chosen.
  if (doc.findElem("IB")) {
    Required r(doc);
    r.u32("ConnetionNumber", m_ib_connection_number);
    r.u32("OutstandingTask", m_ib_outstanding_task);
    r.u32("MaxQueuedTask", m_ib_max_queued_task);
    r.u32("MinRcvTimes", m_ib_min_rcv_times);
    r.u32("WORK_THREAD_NUM", m_ib_work_thread_num);
    r.u32("NOTIFY_THREAD_NUM", m_ib_notify_thread_num);
    if (!r.ok()) return false;
  }
  if (doc.findElem("TCP")) {
    // Read outside Required, so it may be empty.
    m_tcp_local_ip = doc.getAttrib("LocalIp");
    Required r(doc);
    r.u32("ConnetionNumber", m_tcp_connection_number);
    r.u32("OutstandingTask", m_tcp_outstanding_task);
    r.u32("MaxQueuedTask", m_tcp_max_queued_task);
    r.u32("WORK_THREAD_NUM", m_tcp_work_thread_num);
    r.u32("CONCURRENT_THREAD_NUM", m_tcp_concurrent_thread_num);
    r.u32("CONCURRENT_PACKET_NUM", m_tcp_concurrent_packet_num);
    r.u32("POST_CP_THREAD_NUM", m_tcp_post_cp_thread_num);
    r.u32("NOTIFY_THREAD_NUM", m_tcp_notify_thread_num);
    if (!r.ok()) return false;
  }
  doc.outOfElem();

  if (doc.findElem("FaultTolerant")) {
    Required r(doc);
    if (!r.u32("BlockThreshould", m_block_threshold) || !r.u32("TaskThreshould", m_task_threshold)) return false;
  }

  if (doc.findElem("DefaultStorageStrategy")) {
    Required r(doc);
    if (!r.flag("OnlyInCache", m_only_in_cache)) return false;
    std::string text;
    if (!r.text("ExpireType", text)) return false;
    m_expire_type = static_cast<uint8_t>(to_u32(text));
    if (m_expire_type > 3) return fail(kParse, "AgentConfig::parse DefaultStorageStrategy -> ExpireType value error");
    if (!r.text("ExpirePeriod", text)) return false;
    // Read as signed so that "-1", the default, survives; through to_u32 it would become
    // 4294967295 in this 64-bit field.
    m_expire_period = static_cast<int32_t>(std::atoi(text.c_str()));
    if (!r.flag("ExpiredAccess", m_expired_access)) return false;
  }

  if (doc.findElem("Debug")) {
    const std::string warning = doc.getAttrib("warning_time");
    // Tested for empty first, as to_u32 would turn a missing value into 0 instead of keeping the
    // default.
    if (!warning.empty()) m_warning_time = to_u32(warning);
    const std::string error = doc.getAttrib("error_time");
    if (!error.empty()) m_error_time = to_u32(error);
  }

  m_parsed = true;
  return true;
}
