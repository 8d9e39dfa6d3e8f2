/*
 * Carries a request from the caller to its completion. dotask builds a task, serializes the
 * request and either sends it or leaves it waiting for a connection; send_task enters it in the
 * doing-task table before the bytes go out. on_read_connection takes the task out again by the
 * reply's id and passwd, while on_write_connection gives back send buffers, retries failed sends
 * and starts the next waiting task. Whoever takes a task out of the table must finish it, through
 * dispatch_reply, another send or fail_task. init starts the parts in order of dependence, and
 * uninit stops them while the channels can still carry the last block releases.
 */
#include "storage/agent/engine/asyn_block_agent.h"

#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "corekit/mempool/xmem_pool.h"
#include "platform/clock.h"
#include "platform/guarded_copy.h"
#include "platform/process.h"
#include "storage/wire/agent_config.h"
#include "storage/wire/agent_log.h"
#include "storage/wire/cmd_codes.h"
#include "storage/agent/engine/agent_requests.h"
#include "storage/agent/engine/agent_threads.h"
#include "storage/agent/engine/service_start.h"
#include "storage/wire/msg_admin.h"
#include "storage/common/sa_error.h"

namespace {

// One refused request's completion, carried to the notifier thread.
class InnerNotifyTask : public ITask {
 public:
  InnerNotifyTask(AsynBlockAgent& agent, uint32_t error, CmdHead* request, void* context, void* completion,
                  char drive, const GMBUF* buffers, uint32_t count)
      : agent_(agent), error_(error), request_(request), context_(context), completion_(completion), drive_(drive) {
    // Copies the descriptors, not the bytes they point to: the caller's array may be gone when the
    // notifier gets here. Entries past kMaxBufferCount are dropped.
    if (buffers != nullptr && count > 0) buffers_.assign(buffers, buffers + (count > kMaxBufferCount ? kMaxBufferCount : count));
  }
  void execute() override {
    // A local, not a member, so it outlives the `delete this` below and still covers the whole
    // completion.
    const AgentThreadMark mark;
    agent_.complete_with_error(error_, request_, context_, completion_, drive_, buffers_.data(),
                               static_cast<uint32_t>(buffers_.size()));
    delete this;
  }

 private:
  AsynBlockAgent& agent_;
  uint32_t error_;
  CmdHead* request_;
  void* context_;
  void* completion_;
  char drive_;
  std::vector<GMBUF> buffers_;
};

// Rewrites the eight header words at the start of `buffer`.
void write_header(const CmdHead& r, char* buffer) {
  // Patches bytes that are already serialized, because the body length can grow afterwards. Only
  // the first 32 bytes change, and the last three words become zero.
  const uint32_t words[8] = {r.body_length, r.cmd_type, r.magic, r.cmd_id, r.passwd, 0, 0, 0};
  std::memcpy(buffer, words, sizeof words);
}

// The process may open as many descriptors as its hard limit allows: the
// default connection settings open hundreds of sockets.
void raise_descriptor_limit() {
  rlimit limit{};
  // Raises only the soft limit, which needs no privilege. If the limit cannot be read or is
  // already at its maximum, nothing changes.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// Starting the log tick at the present holds back the first note about unreleased blocks until
// more than ten seconds have passed.
AsynBlockAgent::AsynBlockAgent() : last_unreleased_log_tick_(plat::tick_count()), channels_(*this) {}

AsynBlockAgent::~AsynBlockAgent() {
  // uninit does nothing after a failed init, yet the notifier may be running by then, since init's
  // undo leaves it alone. That is why it is stopped separately here.
  uninit();
  notifier_.stop();
}

bool AsynBlockAgent::init(uint32_t ctn, bool remote_only, const char* cfg_dir) {
  // A repeated init succeeds without looking at its arguments; the first configuration stays in
  // force.
  if (inited()) return true;
  AgentConfig& cfg = AgentConfig::instance();
  if (!cfg.parse(cfg_dir)) {
    agent_log(3, "AsynBlockAgent::init", "AsynBlockAgent::init->Fail to parse configuration file.");
    return false;
  }
  remote_only_ = remote_only;
  block_threshold_ = cfg.m_block_threshold;
  if (cfg.m_protocol == 1) {
    protocol_ = kKeyIb;
    remote_connection_number_ = cfg.m_ib_connection_number;
  } else if (cfg.m_protocol == 2) {
    protocol_ = kKeyTcp;
    remote_connection_number_ = cfg.m_tcp_connection_number;
  } else {
    // With neither protocol, dotask refuses requests that carry an address, while local ones still
    // travel through the pipe.
    protocol_ = kKeyNone;
    remote_connection_number_ = 0;
  }
  if (cfg.m_auto_start_sa) {
    watch_thread_.start([this] {
      watch_thread_.wait_period(kServiceWatchPeriod.ms());
      // Tested again after the wait, so that a stop arriving meanwhile does not launch the
      // service.
      if (watch_thread_.running()) start_svr(nullptr);
    });
  }
  pipe_name_ = cfg.m_connection_name;
  // Each failure below first stops what was started after the transports, latest first, and then
  // calls this. It returns false so that a caller can return its result directly; the argument is
  // false only when the pipe itself failed to start.
  auto undo = [&](bool stop_transports_too) {
    if (stop_transports_too) stop_transports();
    if (cfg.m_auto_start_sa) watch_thread_.stop();
    return false;
  };
  if (!remote_only && !startPipe(ctn)) {
    agent_log(3, "AsynBlockAgent::init", "AsynBlockAgent::init->Fail to CnnMixer::startPipe");
    return undo(false);
  }
  if (!notifier_.start(1)) return undo(true);
  if (!channels_.start(cfg.m_task_threshold)) {
    return undo(true);
  }
  // The null address sends the query to the local service, and there is no completion. `resume`
  // tells the service at which section to go on.
  auto fetch_sections = [this](uint64_t resume) {
    auto* request = new (std::nothrow) GetFMReq;
    if (request == nullptr) return;
    request->resume_section = resume;
    dotask(0, nullptr, request, 20000, nullptr, nullptr, nullptr, 0, 0);
  };
  if (!plat::guarded_copy_available()) {
    agent_log(2, "AsynBlockAgent::init",
              "the system refuses the fault-safe copy: a bad buffer in a local write will end the process");
  }
  // Started after the channels because the fetch goes through dotask, which needs them. A
  // remote-only agent has no pipe and hands over an empty function instead.
  if (!smm_.start(remote_only ? ShareMemManager::FetchSections() : fetch_sections)) {
    agent_log(3, "AsynBlockAgent::init", "AsynBlockAgent::init->fail to start ShareMemManager");
    channels_.stop();
    return undo(true);
  }
  if (!remote_only && !release_thread_.start([this] { release_block_proc(); })) {
    smm_.stop();
    channels_.stop();
    return undo(true);
  }
  if (!monitor_.start()) {
    agent_log(3, "AsynBlockAgent::init", "AsynBlockAgent::init->fail to start MonitorClt");
    release_thread_.stop();
    smm_.stop();
    channels_.stop();
    return undo(true);
  }
  // From here split_drive recognises drive prefixes, so a failed startTcp has to clear the flag
  // again.
  cfg.m_started.store(true);
  if (protocol_ == kKeyTcp) {
    if (!startTcp(cfg.m_tcp_work_thread_num, cfg.m_tcp_concurrent_thread_num, cfg.m_tcp_concurrent_packet_num,
                  cfg.m_tcp_post_cp_thread_num, cfg.m_tcp_notify_thread_num)) {
      agent_log(3, "AsynBlockAgent::init", "AsynBlockAgent::init->Failed to CnnMixer::startTcp");
      cfg.m_started.store(false);
      monitor_.stop();
      release_thread_.stop();
      smm_.stop();
      channels_.stop();
      return undo(true);
    }
    local_address_ = GMAddrEx();
    raise_descriptor_limit();
  } else if (protocol_ == kKeyNone) {
    // Not a failure: init goes on and still returns true.
    agent_log(2, "AsynBlockAgent::init", "AsynBlockAgent::init->there is no tcp or ib channel");
  }
  // Set last, so every failed init leaves it false and a later uninit does not stop the parts a
  // second time.
  inited_.store(true, std::memory_order_release);
  agent_log(2, "AsynBlockAgent::init", "AsynBlockAgent::init->Init suc.");
  return true;
}

void AsynBlockAgent::uninit() {
  // The exchange lets one caller through. A second one returns at once, possibly before the first
  // has finished stopping.
  if (!inited_.exchange(false)) return;
  agent_log(2, "AsynBlockAgent::uninit", "AsynBlockAgent::uninit->begin to uninit.");
  const uint32_t begin = plat::tick_count();
  uint32_t step = begin;
  // Gives the milliseconds since the previous call and restarts the measure. Unsigned subtraction
  // survives a wrap of the tick: from 4294967290 to 4 gives 10.
  auto took = [&step] {
    const uint32_t now = plat::tick_count();
    const int ms = static_cast<int>(now - step);
    step = now;
    return ms;
  };
  if (AgentConfig::instance().m_auto_start_sa) {
    watch_thread_.stop();
    agent_log(2, "AsynBlockAgent::uninit", "AsynBlockAgent::uninit->take %dms to stop m_monitor_sa_thread", took());
  }
  monitor_.stop();
  if (!remote_only_) {
    release_thread_.stop();
    // Pairs queued after the thread's last pass go out here. This must come before
    // channels_.stop(), as the messages travel through dotask.
    send_release_batches();
    agent_log(2, "AsynBlockAgent::uninit", "AsynBlockAgent::uninit->take %dms to stop m_release_block_sleeper",
              took());
  }
  smm_.stop();
  agent_log(2, "AsynBlockAgent::uninit", "AsynBlockAgent::uninit->take %dms to stop m_smm", took());
  // A channel thread may wait in a connect to a service that never answers.
  cancel_connects();
  channels_.stop();
  agent_log(2, "AsynBlockAgent::uninit", "AsynBlockAgent::uninit->take %dms to stop m_channel_manager", took());
  // The notifier outlives uninit (the destructor stops it): a request
  // refused after the stop still completes on it, never inside the
  // caller's call.
  stop_transports();
  agent_log(2, "AsynBlockAgent::uninit", "AsynBlockAgent::uninit->take %dms to stop CnnMixer", took());
  AgentConfig::instance().m_started.store(false);
  agent_log(2, "AsynBlockAgent::uninit", "finish uninit. taskes %d ms", static_cast<int>(plat::tick_count() - begin));
}

// "D:/x" gives 'D' and "/x". Without a prefix, or while the agent is not started, the whole path
// goes to `out` and the result is 0; a null path becomes an empty string. Testing path[0] first
// keeps path[1] inside the string.
char AsynBlockAgent::split_drive(const char* path, std::string& out) const {
  if (path != nullptr && AgentConfig::instance().m_started.load() && path[0] != 0 && path[1] == ':') {
    out.assign(path + 2);
    return path[0];
  }
  out.assign(path == nullptr ? "" : path);
  return 0;
}

// Reverses split_drive: 'D' and "/x" give "D:/x". The joined text is cut at 1023 characters, so a
// path of 1022 loses its last one; without a drive the path comes back uncut.
std::string AsynBlockAgent::join_drive(char drive, const std::string& path) {
  if (drive == 0) return path;
  std::string joined(1, drive);
  joined += ':';
  joined += path;
  if (joined.size() > 1023) joined.resize(1023);
  return joined;
}

bool AsynBlockAgent::make_key(const GMAddrEx* address, ChannelKey& key) const {
  // A null address means the local service. The name is cut to the 39 characters that fit the key,
  // and `local` and `service` keep their defaults, so all pipe requests share one key.
  if (address == nullptr) {
    key.protocol = kKeyPipe;
    std::snprintf(key.pipe_name, sizeof key.pipe_name, "%s", pipe_name_.c_str());
    key.connection_number = AgentConfig::instance().m_local_connection_number;
    return true;
  }
  key.protocol = protocol_;
  key.local = local_address_;
  key.service = *address;
  key.connection_number = remote_connection_number_;
  return true;
}

// The request belongs to the engine from this call on, even when it is refused, so the caller must
// not touch it afterwards. Errors reach the completion through post_error, not a return value.
// `extra` is room in the send buffer beyond the basic 512 bytes.
void AsynBlockAgent::dotask(char drive, const GMAddrEx* address, CmdHead* request, uint32_t timeout, void* context,
                            void* completion, const GMBUF* buffers, uint32_t count, uint32_t extra) {
  if (address != nullptr && (protocol_ == kKeyNone || address->ipv4 == 0 || address->port == 0)) {
    if (protocol_ == kKeyNone) {
      agent_log(3, "AsynBlockAgent::dotask", "there is no tcp or ib channel,please check config file");
    } else {
      agent_log(2, "AsynBlockAgent::dotask", "bad parameter ip:%d port:%d", static_cast<int>(address->ipv4),
                address->port);
    }
    post_error(22, request, context, completion, drive, buffers, count);
    return;
  }
  auto* task = new AgentTask;
  task->request = request;
  task->completion = completion;
  task->context = context;
  task->timeout = timeout;
  task->drive = drive;
  // One entry more than the caller's, for the serialized request: 3 buffers make 4 entries, with
  // the caller's at 1 to 3. Without buffers the count stays 0 and no array is allocated.
  task->buffer_count = count > 0 ? count + 1 : 0;
  task->local = address == nullptr;
  // The later parts of a listing keep the time of the first one.
  const bool later_part =
      request->cmd_type == SA_LIST_DIR_REQ && static_cast<const AgentListReq*>(request)->parts > 0;
  // The unchecked cast above obliges callers to pass an AgentListReq whenever the command is
  // SA_LIST_DIR_REQ.
  if (!later_part) request->created_time = plat::tick_count();
  request->connect_attempts = request->send_attempts = request->times_queued = 0;
  request->queue_time = 0;
  if (task->buffer_count != 0) {
    task->buffers = reinterpret_cast<GMBUF*>(XMemPool::alloc(sizeof(GMBUF) * task->buffer_count, "anonymous"));
    if (task->buffers == nullptr) {
      agent_log(3, "AsynBlockAgent::dotask", "new GMBUF %d fail", static_cast<int>(task->buffer_count));
      // AgentTask has no destructor that frees its pointers, so the request survives this delete
      // and post_error can still take it.
      delete task;
      post_error(12, request, context, completion, drive, buffers, count);
      return;
    }
  }
  make_key(address, task->key);
  task->send_buf_size = 512 + extra;
  task->send_buf = XMemPool::alloc(task->send_buf_size, "dotask");
  // Detaches the request first, because free_task would delete it and post_error still needs it.
  // It may be used only while no channel or transport holds the task.
  auto refuse = [&](uint32_t error) {
    task->request = nullptr;
    free_task(task);
    post_error(error, request, context, completion, drive, buffers, count);
  };
  if (task->send_buf == nullptr) {
    agent_log(3, "AsynBlockAgent::dotask", "AsynBlockAgent::dotask ->XMemPool::alloc send_buf fail");
    refuse(12);
    return;
  }
  // Assigned before serializing, since the id travels in the header. The later parts of a listing
  // get a new one too, so a stray reply to an earlier part does not match the current task.
  request->cmd_id = next_cmd_id();
  const uint32_t begin = plat::tick_count();
  ConnHandle connection;
  // Three outcomes: an error refuses the request, a connection sends it at once, and success with
  // an empty handle means the connection is still being made and the task has to wait.
  if (const uint32_t error = channels_.get_cnn(task, connection)) {
    agent_log(3, "AsynBlockAgent::dotask", "fail to get connection for %s. take %llums err:%s",
              task->key.name().c_str(), static_cast<unsigned long long>(plat::tick_count() - begin),
              sa_str_error(static_cast<int>(error)));
    refuse(error);
    return;
  }
  request->sent_time = plat::tick_count();
  try {
    XS_Buffer writer(task->send_buf, task->send_buf_size);
    request->serialize(writer);
    task->serialized_length = writer.written();
  } catch (const XS_NoSpaceException&) {
    // The request outgrew its buffer. Nothing has been sent or queued yet, so it can simply be
    // refused.
    agent_log(3, "AsynBlockAgent::dotask", "fail to serialize cmd %d ", static_cast<int>(request->cmd_type));
    refuse(74);
    return;
  }
  if (task->buffers != nullptr) {
    task->buffers[0] = GMBUF{task->serialized_length, task->send_buf};
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
      task->buffers[i + 1] = buffers[i];
      sum += buffers[i].len;
    }
    // The length must cover the buffers that follow the request: a body of 100 with buffers of
    // 4096 and 512 becomes 4708, patched into the serialized header. A local write is left out, so
    // its header keeps the length of the request alone.
    if (!(task->local && request->cmd_type == SA_WRITE_FILE_REQ)) {
      request->body_length += static_cast<uint32_t>(sum);
      write_header(*request, task->send_buf);
    }
  }
  if (!connection.empty()) {
    // The task may be finished and deleted before this returns, so nothing after it may use
    // `task`.
    send_task(connection, task);
    return;
  }
  agent_log(2, "AsynBlockAgent::dotask", "cant get connection for channle %s,wait connection is established",
            task->key.name().c_str());
  // An error means the queue did not keep the task, which is what allows refuse to free it.
  if (const uint32_t error = channels_.add_waitting_task(task)) {
    agent_log(3, "AsynBlockAgent::dotask", "fail to add_waitting_task task %p. err:%s", static_cast<void*>(task),
              sa_str_error(static_cast<int>(error)));
    refuse(error);
  }
}

void AsynBlockAgent::post_error(uint32_t error, CmdHead* request, void* context, void* completion, char drive,
                                const GMBUF* buffers, uint32_t count) {
  auto* task = new InnerNotifyTask(*this, error, request, context, completion, drive, buffers, count);
  // If the notifier does not accept it, the completion runs on the calling thread instead of being
  // lost.
  if (!notifier_.add(task)) task->execute();
}

void AsynBlockAgent::free_task(AgentTask* task) {
  // While a write is in flight the transport still reads the send buffer, so on_write_connection
  // releases it, not the task. Of `buffers` only the array is freed; the memory behind the
  // caller's entries stays the caller's.
  if (task->owns_send_buf && task->send_buf != nullptr) XMemPool::dealloc(task->send_buf);
  if (task->buffers != nullptr) XMemPool::dealloc(reinterpret_cast<char*>(task->buffers));
  delete task->request;
  delete task;
}

// Ends a task with an error. The task must already be out of the queue and the doing-task table,
// or a second thread could complete it as well.
void AsynBlockAgent::fail_task(uint32_t error, AgentTask* task) {
  if (sends_caller_buffers(*task)) {
    std::lock_guard<std::mutex> hold(sends_lock_);
    auto it = sends_.find(task->doing_key());
    // The transport may still be reading the caller's buffers, and the completion would tell the
    // caller they are free. The task is therefore parked in the send's record until the write is
    // over.
    if (it != sends_.end() && it->second.failed == nullptr) {
      it->second.failed = task;  // completed by on_write_connection
      it->second.error = error;
      return;
    }
  }
  CmdHead* request = task->request;
  // Handed over to complete_with_error, so free_task must not delete it again. The buffer list
  // skips entry 0, which is the engine's own send buffer.
  task->request = nullptr;
  complete_with_error(error, request, task->context, task->completion, task->drive,
                      task->buffers != nullptr ? task->buffers + 1 : nullptr,
                      task->buffer_count > 0 ? task->buffer_count - 1 : 0);
  free_task(task);
}

void AsynBlockAgent::send_task(const ConnHandle& connection, AgentTask* task) {
  CmdHead& r = *task->request;
  // Taken anew, because the task may have waited in a queue or failed on another connection since
  // dotask.
  r.sent_time = plat::tick_count();
  write_header(r, task->send_buf);
  GMBUF head{task->serialized_length, task->send_buf};
  const GMBUF* list = &head;
  uint32_t n = 1;
  if (sends_caller_buffers(*task)) {
    // Every buffer goes, or the transport refuses the whole write.
    list = task->buffers;
    n = task->buffer_count;
    std::lock_guard<std::mutex> hold(sends_lock_);
    // Recorded before the task becomes visible in the table, so a failure right after that already
    // finds the write in flight. On a retry this also clears the earlier record.
    sends_[task->doing_key()] = SendInFlight();
  }
  // Copied now, because the request may be gone by the time send needs them.
  const uint32_t id = r.cmd_id;
  const uint32_t tag = r.passwd;
  // Has to precede the table entry: whoever completes the task early must not free bytes the
  // transport is still sending.
  task->owns_send_buf = false;
  task->sent_on = connection;
  // Entered before sending, or a quick reply would find no task and be treated as late.
  channels_.add_doing_task(task);
  // From here the task may be completed by another thread at any time.
  send(connection, list, n, id, tag);
}

void AsynBlockAgent::send_handshake(const ChannelKey& key) {
  auto* request = new (std::nothrow) ShakeHandReq;
  if (request == nullptr) return;
  request->service = key.service;
  // Travels like an ordinary request, without a completion. The address passed is not null, so it
  // takes the remote protocol and not the pipe.
  dotask(0, &key.service, request, kHandshakeTimeout, nullptr, nullptr, nullptr, 0, 0);
}

char* AsynBlockAgent::alloc_recv_buffer(const char* tag) { return XMemPool::alloc(kRecvBufferSize, tag); }

void AsynBlockAgent::release_recv_buffer(char* buffer) { XMemPool::dealloc(buffer); }

void AsynBlockAgent::drop_connection(const ConnHandle& connection) {
  // Taken out of the channels first, so that they do not hand out a connection that is being
  // closed.
  channels_.remove_connection(connection);
  close(connection);
}

// Ends one write. The task is looked up by key and not by pointer, because its reply may have
// completed and deleted it before this call. Kinds 3 and 5 cost the connection; other errors leave
// it in use.
void AsynBlockAgent::on_write_connection(int error_kind, const ConnHandle& connection, const GMBUF* buffers,
                                         uint32_t count, uint32_t /*transferred*/, uint64_t stamp, uint32_t cmd_id,
                                         uint32_t tag) {
  const uint64_t key = doing_key(cmd_id, tag);
  char* sent = count > 0 ? buffers[0].buf : nullptr;
  AgentTask* held = nullptr;
  uint32_t held_error = 0;
  if (cmd_id != 0) {
    std::lock_guard<std::mutex> hold(sends_lock_);
    auto it = sends_.find(key);
    if (it != sends_.end()) {
      held = it->second.failed;
      held_error = it->second.error;
      // Erased whatever the outcome, so a fail_task from now on completes at once instead of
      // parking the task again.
      sends_.erase(it);
    }
  }
  if (held != nullptr) {
    // The request failed while this send read the caller's buffers; now
    // that it is over, the caller hears of the failure.
    if (error_kind != 0) {
      agent_log(3, "AsynBlockAgent::on_write_connection", "fail to write %s,CME:%d", connection.text().c_str(),
                error_kind);
      if (error_kind == 3 || error_kind == 5) drop_connection(connection);
    }
    held->owns_send_buf = true;  // the send buffer came back with the write
    fail_task(held_error, held);
    if (error_kind == 0) {
      AgentTask* next = nullptr;
      // The failed request does not hold up the others: the write itself went through, so the
      // connection can take the next waiting task.
      if (channels_.next_waiting_task(connection, next)) send_task(connection, next);
    }
    return;
  }
  if (cmd_id != 0) channels_.stamp_doing_task(key, stamp);
  if (error_kind == 0) {
    // Freed here because send_task took the buffer away from the task, which may no longer exist.
    XMemPool::dealloc(sent);
    AgentTask* next = nullptr;
    if (channels_.next_waiting_task(connection, next)) send_task(connection, next);
    return;
  }
  agent_log(3, "AsynBlockAgent::on_write_connection", "fail to write %s,CME:%d", connection.text().c_str(),
            error_kind);
  const uint32_t error = error_kind == 5 ? 14 : 70;
  if (error_kind == 3 || error_kind == 5) drop_connection(connection);
  AgentTask* task = nullptr;
  // If the table no longer has the task, another thread has taken it, and only the send buffer is
  // left to release at the end.
  if (cmd_id != 0 && channels_.take_doing_task(key, task)) {
    task->owns_send_buf = true;  // the failed write gave the buffer back
    if (!task->all_tried) {
      ConnHandle other;
      // Only a connection that is ready now counts; a retry does not wait for one to be made.
      // send_task marks the buffer as in flight again.
      if (channels_.get_cnn(task, other) == 0 && !other.empty()) {
        send_task(other, task);
        return;
      }
      agent_log(2, "AsynBlockAgent::on_write_connection", "发送失败后，获取备用连接失败，不再继续发送");
    }
    fail_task(error, task);  // releases the send buffer
    return;
  }
  XMemPool::dealloc(sent);
}

void AsynBlockAgent::on_read_connection(int error_kind, const ConnHandle& connection, char* buffer,
                                        uint64_t /*context*/, uint32_t length, uint64_t stamp) {
  if (error_kind != 3 && connection.kind != kConnIb) {
    // The next receive is posted before this message is handled, so a slow completion does not
    // stop the connection from reading. Kind 3 is left out, as that connection is dropped below.
    char* next = alloc_recv_buffer("agent,on_read_connection,post recv buf");
    if (next == nullptr) {
      agent_log(3, "AsynBlockAgent::on_read_connection", "fail to new recv buf");
      // With no receive posted the connection would hear no further replies, so it is given up.
      drop_connection(connection);
      release_recv_buffer(buffer);
      return;
    }
    post_receive(connection, next, kRecvBufferSize);
  }
  if (error_kind != 0) {
    agent_log(3, "AsynBlockAgent::on_read_connection", "fail to read %s,%d", connection.text().c_str(), error_kind);
    release_recv_buffer(buffer);
    if (error_kind == 3) drop_connection(connection);
    return;
  }
  CmdHead head;
  if (!peek_cmd_head(buffer, length, head)) {
    release_recv_buffer(buffer);
    agent_log(3, "AsynBlockAgent::on_read_connection", "fail to unserialize CmdHead.Recv Len %d.%s",
              static_cast<int>(length), connection.text().c_str());
    return;
  }
  AgentTask* task = nullptr;
  // Both cmd_id and passwd must match. Taking the task out makes this thread the one that
  // completes it, even if a time-out comes at the same moment.
  if (!channels_.take_doing_task(doing_key(head.cmd_id, head.passwd), task)) {
    clear_late_reply(connection, buffer, length);
    release_recv_buffer(buffer);
    return;
  }
  // The upper half of the stamp: 0x0000000500000000 gives 5.
  task->request->rcv_queue = static_cast<uint32_t>(stamp >> 32);
  bool keep_buffer = false;
  // False leaves the task here to be failed; after true it must not be touched. `keep_buffer` says
  // separately whether the receive buffer has found another owner.
  if (!dispatch_reply(task, connection, buffer, length, keep_buffer)) {
    if (!keep_buffer) release_recv_buffer(buffer);
    fail_task(74, task);
    return;
  }
  if (!keep_buffer) release_recv_buffer(buffer);
}

// Gives back what a reply brings when its request is no longer waiting: handles from an open and
// shared blocks from a read or write. Otherwise they would stay held at the service with nobody to
// release them.
void AsynBlockAgent::clear_late_reply(const ConnHandle& connection, const char* buffer, uint32_t length) {
  CmdHead head;
  // The result needs no test, since on_read_connection has already read a head from this same
  // buffer.
  peek_cmd_head(buffer, length, head);
  const int second_phase = static_cast<int>(head.svc_send_time - head.svc_recv_time);
  try {
    XS_Buffer reader(buffer, length);
    switch (head.cmd_type) {
      case SA_OPEN_FILE_RESP: {
        FileOpenCmd resp(SA_OPEN_FILE_RESP);
        resp.unserialize(reader);
        for (size_t i = 0; i < resp.handles.size() && i < resp.results.size(); ++i) {
          // A nonzero result means that target opened no handle. The shorter of the two lists
          // bounds the loop.
          if (resp.results[i] != 0) continue;
          const GMAddrEx* address = nullptr;
          // The i-th target is the service that holds the i-th handle. Over the pipe the address
          // stays null, which addresses the local service.
          if (connection.kind != kConnPipe && i < resp.targets.size()) address = &resp.targets[i];
          asyn_close_file(resp.handles[i], new ClearTimeoutTaskCB, nullptr, 200000, address);
        }
        break;
      }
      case SA_READ_FILE_RESP: {
        FileReadResp resp;
        try {
          resp.unserialize(reader);
        } catch (const XS_NoSpaceException&) {
          agent_log(3, "AsynBlockAgent::clear_late_reply", "fail to unserialize FileReadResp.Recv Len %d.%s",
                    static_cast<int>(length), connection.text().c_str());
          return;
        }
        agent_log(3, "AsynBlockAgent::clear_late_reply",
                  "收到读文件回应但是任务已经超时.cmd id:%X passwd:%X\nHandle:%llu offset:%llu 请求长度:%d 返回长度:%d svr_rcv_queue: %u 回应传输时间:%d \n二阶段-%d CF排队%llu CB排队:%llu  CB读磁盘%llu 最大IO%llu 最大排队%llu",
                  head.cmd_id, head.passwd, static_cast<unsigned long long>(resp.handle),
                  static_cast<unsigned long long>(resp.offset), static_cast<int>(resp.requested_length),
                  static_cast<int>(resp.returned_length), resp.rcv_queue,
                  static_cast<int>(plat::tick_count() - head.svc_send_time), second_phase,
                  static_cast<unsigned long long>(resp.timing[1]), static_cast<unsigned long long>(resp.timing[2]),
                  static_cast<unsigned long long>(resp.timing[3]), static_cast<unsigned long long>(resp.timing[4]),
                  static_cast<unsigned long long>(resp.timing[5]));
        // Only the local service lends blocks; a block a remote reply names is not ours to give back.
        if (connection.kind == kConnPipe && resp.block.section_handle != 0) {
          release_block(resp.handle, resp.block.block_address, false);
        }
        // Returns instead of breaking, because this case has written its own, fuller log entry.
        return;
      }
      case SA_WRITE_FILE_RESP: {
        FileWriteResp resp;
        resp.unserialize(reader);
        for (const BlockDesc& b : resp.blocks) {
          if (connection.kind == kConnPipe && b.section_handle != 0) release_block(resp.handle, b.block_address, false);
        }
        break;
      }
      default:
        break;
    }
  } catch (const XS_NoSpaceException&) {
  }
  // Also reached when the body was too short to parse, as the head was read separately.
  agent_log(3, "AsynBlockAgent::clear_late_reply", "cmd_id %X passwd %X cmd_type %s 收到回应但是任务已超时\n二阶段时间%d",
            head.cmd_id, head.passwd, cmd_name(head.cmd_type), second_phase);
}

void AsynBlockAgent::log_timing(const char* text, uint32_t total) {
  const AgentConfig& cfg = AgentConfig::instance();
  // The higher limit is tested first, so a slow request is logged once, at its graver level. Below
  // both limits nothing is written.
  if (total >= cfg.m_error_time) {
    agent_log(3, "AsynBlockAgent::timing", "%s", text);
  } else if (total >= cfg.m_warning_time) {
    agent_log(2, "AsynBlockAgent::timing", "%s", text);
  }
}

void AsynBlockAgent::release_block(uint64_t handle, uint64_t block_address, bool now) {
  // Sends a message for this one pair at once. Otherwise the pair waits in the queue for the next
  // pass of release_block_proc or the final one in uninit.
  if (now || !AgentConfig::instance().m_batch_release_sm) {
    auto* cmd = new (std::nothrow) ReleaseBlockCmd;
    if (cmd == nullptr) return;
    cmd->instance_id = agent_instance_id();
    cmd->pairs.push_back(ReleasePair{handle, block_address});
    dotask(0, nullptr, cmd, 20000, nullptr, nullptr, nullptr, 0, 0);
    return;
  }
  if (!release_queue_.push(ReleasePair{handle, block_address})) {
    agent_log(3, "AsynBlockAgent::release_block",
              "fail to relase shared block. out of memeroy, handle:%llu, blockaddr:%llu",
              static_cast<unsigned long long>(handle), static_cast<unsigned long long>(block_address));
  }
}

void AsynBlockAgent::release_block_proc() {
  send_release_batches();
  // Counted after the sending, so a higher count shows that a pass has put out its batches.
  release_passes_.fetch_add(1);
  release_thread_.wait_period(kReleasePeriod.ms());
  log_unreleased();
}

uint32_t AsynBlockAgent::send_release_batches() {
  // Two 64-bit values a pair make 65536 * 16 = 1048576 bytes, which is the 0x100000 of extra room
  // given to dotask below. Raise one and the other must follow.
  constexpr size_t kPairsPerMessage = 65536;
  uint32_t messages = 0;
  bool empty = false;
  // 70000 queued pairs go out as messages of 65536 and 4464. The queue counts as empty only when a
  // pop fails, so an empty queue still produces one message without pairs, and exactly 65536 pairs
  // produce two messages.
  do {
    auto* cmd = new (std::nothrow) ReleaseBlockCmd;
    // Checked before any pop, so the pairs stay queued for the next pass.
    if (cmd == nullptr) break;
    cmd->instance_id = agent_instance_id();
    ReleasePair pair;
    while (cmd->pairs.size() < kPairsPerMessage) {
      if (!release_queue_.pop(pair)) {
        empty = true;
        break;
      }
      cmd->pairs.push_back(pair);
    }
    dotask(0, nullptr, cmd, 20000, nullptr, nullptr, nullptr, 0, 0x100000);
    ++messages;
  } while (!empty);
  return messages;
}

void AsynBlockAgent::log_unreleased() {
  const uint32_t mapped = ShareMemManager::mapped_count();
  // Limits the plain note to one in ten seconds; the threshold message below has no such limit and
  // can come with each pass.
  if (mapped > 0 && plat::tick_count() - last_unreleased_log_tick_ > 10000) {
    last_unreleased_log_tick_ = plat::tick_count();
    agent_log(1, "AsynBlockAgent::release_block_proc", "AsynBlockAgent未释放块数：%d", static_cast<int>(mapped));
  }
  // Strictly above: holding exactly the threshold logs nothing.
  if (mapped > block_threshold_) {
    char text[128];
    std::snprintf(text, sizeof text, "进程:%d 持有块数%u未释放，超过阈值:%u", static_cast<int>(plat::process_id()),
                  mapped, block_threshold_);
    agent_log(3, "AsynBlockAgent::release_block_proc", "%s", text);
  }
}
