// The exports: counted creation and release of the one agent, the facades,
// the administration calls.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "storage/wire/agent_log.h"
#include "storage/agent/block_agent_api.h"
#include "storage/agent/engine/agent_threads.h"
#include "storage/agent/engine/asyn_block_agent.h"
#include "storage/agent/engine/bad_file_report.h"
#include "storage/agent/engine/export_facade.h"
#include "storage/agent/engine/service_start.h"
#include "storage/wire/ss_roots.h"
#include "storage/agent/engine/sync_facade.h"

namespace {

struct AgentState {
  std::mutex creation;  // serialises creation and release of references
  AsynBlockAgent* agent = nullptr;  // guarded by creation
  bool inited = false;              // guarded by creation
  int32_t references = 0;           // guarded by creation
  std::thread::id stopping;         // guarded by creation: the thread stopping the agent, if any
  std::condition_variable stopped;  // a stop has ended
  std::mutex facade_lock;
  std::atomic<IStorageAccessAgent3_1*> facade{nullptr};
};

AgentState& state() {
  static AgentState* s = new AgentState;  // lives for the process
  return *s;
}

// Stops the running agent, and deletes it when `remove`, outside the lock:
// the stop completes the requests still in flight on this thread, and their
// callbacks release the references they hold (a file's lease) or ask for the
// agent again through these exports. A release during the stop finds the
// agent stopped and does nothing; a creation on another thread waits for
// the stop to end, one on this thread gets none.
void stop_agent(std::unique_lock<std::mutex>& hold, bool remove) {
  AgentState& s = state();
  AsynBlockAgent* agent = s.agent;
  s.inited = false;
  s.references = 0;
  if (remove) s.agent = nullptr;
  s.stopping = std::this_thread::get_id();
  hold.unlock();
  agent->uninit();
  if (remove) delete agent;
  hold.lock();
  s.stopping = std::thread::id{};
  s.stopped.notify_all();
}

// The last release on a thread the stop joins (a completion giving back a
// file's lease on the thread that delivered the answer) hands the stop to
// a thread of its own, marked as the stopping one before the lock is let
// go: creations wait for it as for any stop, and so does the exit handler.
// The releasing thread goes back to the agent's work, and the stop joins
// it there. When no thread can be made the agent stays running without
// references: the next creation takes it, or the exit stops it.
void stop_elsewhere(std::unique_lock<std::mutex>& hold) {
  AgentState& s = state();
  AsynBlockAgent* agent = s.agent;
  std::thread stopper;
  try {
    stopper = std::thread([agent] {
      agent->uninit();
      delete agent;
      AgentState& after = state();
      std::lock_guard<std::mutex> relock(after.creation);
      after.stopping = std::thread::id{};
      after.stopped.notify_all();
    });
  } catch (const std::system_error& e) {
    agent_log(3, "destroy_asynblock_agent", "no thread to stop the agent on (%s); it runs on until the exit",
              e.what());
    return;
  }
  s.inited = false;
  s.references = 0;
  s.agent = nullptr;
  s.stopping = stopper.get_id();
  stopper.detach();
}

// An agent still running when the process exits (the export facade keeps
// its reference for the process's life) is stopped before the statics its
// threads use are destroyed: the handler is registered after those statics
// were made, so it runs before their destructors.
void stop_at_exit() {
  AgentState& s = state();
  std::unique_lock<std::mutex> hold(s.creation);
  // A stop handed to a thread of its own ends before the statics go.
  if (s.stopping == std::this_thread::get_id()) return;
  s.stopped.wait(hold, [&s] { return s.stopping == std::thread::id{}; });
  if (s.inited) stop_agent(hold, false);
}

void register_exit_stop() {
  static const bool registered = [] {
    (void)kChannelPeriod.ms();  // makes the interval settings before the handler
    return std::atexit(stop_at_exit) == 0;
  }();
  (void)registered;
}

uint32_t ctn_of(const char* options) {
  if (options == nullptr) return 0;
  const char* at = std::strstr(options, "ctn=");
  return at == nullptr ? 0 : static_cast<uint32_t>(std::atoi(at + 4));
}

}  // namespace

IStorageAccessAgent3_1* create_agent() {
  AgentState& s = state();
  if (IStorageAccessAgent3_1* f = s.facade.load()) return f;
  std::lock_guard<std::mutex> hold(s.facade_lock);
  if (s.facade.load() == nullptr) {
    IStorageAccessAgent3_1* f = create_storage_access_agent(false, nullptr);
    if (f == nullptr) agent_log(3, "create_agent", "fail to create_storage_access_agent");
    s.facade.store(f);
  }
  return s.facade.load();
}

extern "C" {

IAsynBlockAgent3_1* create_asynblock_agent(bool remote_only, const char* cfg_dir) {
  return create_asynblock_agent2(nullptr, remote_only, cfg_dir);
}

IAsynBlockAgent3_1* create_asynblock_agent2(const char* options, bool remote_only, const char* cfg_dir) {
  const uint32_t ctn = ctn_of(options);
  AgentState& s = state();
  std::unique_lock<std::mutex> hold(s.creation);
  if (s.stopping == std::this_thread::get_id()) return nullptr;
  s.stopped.wait(hold, [&s] { return s.stopping == std::thread::id{}; });
  if (!s.inited) {
    start_svr(cfg_dir);
    if (s.agent == nullptr) s.agent = new (std::nothrow) AsynBlockAgent;
    s.inited = s.agent != nullptr && s.agent->init(ctn, remote_only, cfg_dir);
    if (s.inited) register_exit_stop();
  }
  if (!s.inited) return nullptr;
  ++s.references;
  return s.agent;
}

void destroy_asynblock_agent(IAsynBlockAgent3_1*) {
  AgentState& s = state();
  std::unique_lock<std::mutex> hold(s.creation);
  if (!s.inited) return;
  if (--s.references > 0) return;
  if (AgentThreadMark::current()) {
    stop_elsewhere(hold);
    return;
  }
  stop_agent(hold, true);
}

IStorageAccessAgent3_1* create_storage_access_agent(bool remote_only, const char* cfg_dir) {
  return create_storage_access_agent2(nullptr, remote_only, cfg_dir);
}

IStorageAccessAgent3_1* create_storage_access_agent2(const char* options, bool remote_only, const char* cfg_dir) {
  IAsynBlockAgent3_1* agent = create_asynblock_agent2(options, remote_only, cfg_dir);
  if (agent == nullptr) return nullptr;
  auto* facade = new (std::nothrow) BlockAgent(*agent);
  if (facade == nullptr) destroy_asynblock_agent(agent);
  return facade;
}

void destroy_storage_access_agent(IStorageAccessAgent3_1* agent) {
  if (agent == nullptr) return;
  delete static_cast<BlockAgent*>(agent);
  destroy_asynblock_agent(nullptr);
}

int32_t replace_disk(uint32_t disk, uint32_t timeout_ms) {
  IStorageAccessAgent3_1* f = create_agent();
  return f == nullptr ? 300 : static_cast<int32_t>(f->replace_disk(disk, timeout_ms, nullptr));
}

int32_t make_disks_normal(const uint8_t* disks, uint32_t count, uint32_t timeout_ms) {
  IStorageAccessAgent3_1* f = create_agent();
  if (f == nullptr) return 300;
  std::vector<uint8_t> list;
  if (disks != nullptr) list.assign(disks, disks + count);
  return static_cast<int32_t>(f->make_disks_normal(list, timeout_ms, nullptr));
}

int32_t set_file_inline_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                             uint32_t timeout_ms, const GMAddrEx* address) {
  IStorageAccessAgent3_1* f = create_agent();
  return f == nullptr ? 300
                      : static_cast<int32_t>(f->set_file_inline_attr(path, data, offset, length, timeout_ms, address));
}

int32_t get_file_attr(const char* path, FileAttr* attr, uint32_t timeout_ms, const GMAddrEx* address) {
  IStorageAccessAgent3_1* f = create_agent();
  return f == nullptr ? 300 : static_cast<int32_t>(f->get_file_attr(path, attr, timeout_ms, address));
}

namespace {
BadFileReport& bad_file_report() {
  static BadFileReport* report = new BadFileReport(ss_roots::report_dir());
  return *report;
}
}  // namespace

int32_t get_bad_file_report(int32_t* report_id, int32_t index, int32_t* total, BadFile** out) {
  return bad_file_report().get(report_id, index, total, out);
}

void release_bad_file_report(BadFile* record) { BadFileReport::release(record); }

int32_t repair_bad_file_finished(int32_t report_id) { return bad_file_report().repair_finished(report_id); }

const char* get_bad_file_report_name(int32_t report_id) { return bad_file_report().name(report_id); }

}  // extern "C"
