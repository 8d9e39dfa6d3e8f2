/*
 * Turns requests that name a path or a handle into work for shared file readers, file writers and
 * node lookups, and answers through callbacks. Tables map handles to readers and writers, and
 * another keeps one writer per path with its open count. Small heap objects made per request hold
 * the caller's context and delete themselves after their answer. start() has to bring up the
 * agent, the node list and the timers before file work can go through. stop() takes them down,
 * letting go of the agent after the writers, and the destructor then waits until the counted
 * requests have ended.
 */
#include "storage/access/core/manager.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/gmhelper/gm_interval.h"
#include "storage/access/core/access_errors.h"
#include "storage/access/core/access_log.h"
#include "storage/access/core/end_of_file.h"
#include "storage/access/core/file_sessions.h"
#include "storage/agent/block_agent_api.h"
#include "storage/common/sa_error.h"

namespace {

constexpr GMInterval kRefreshPeriod{"node_access.node_refresh", 3000};
constexpr GMInterval kSpacePeriod{"node_access.space_pass", 3000};
constexpr GMInterval kWriterCheckPeriod{"node_access.writer_check", 2000};
// The last number next_handle_number() hands out before it goes back to 1. Numbers are added to a
// handle base, so their size is bounded to keep one kind of handle from running into the next.
constexpr uint64_t kHandleCounterMax = 0x3FFFFFFFFFFFFFEull;
// The answer when no storage agent is held, as before start() or after stop().
constexpr uint32_t kNotStarted = 314;

// A path of 1 to limit-1 characters.
bool path_ok(const char* path, size_t limit = 260) {
  // strnlen reads at most `limit` bytes, so a string without an end is refused, not overrun. With
  // the default 260, a path of 259 characters gives n = 259 and passes; one of 260 gives n = 260
  // and fails, which leaves room for the ending zero in a 260-byte buffer.
  if (path == nullptr) return false;
  const size_t n = strnlen(path, limit);
  return n > 0 && n < limit;
}

// A heap-made task that owns itself once the dealer has taken it: it is deleted after its one run.
// When the dealer refuses it, defer() has to delete it instead.
class FnTask : public ITask {
 public:
  explicit FnTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void execute() override {
    fn_();
    // Must stay the last statement, since the function and whatever it captured go with the task.
    delete this;
  }

 private:
  std::function<void()> fn_;
};

// Carries a reader's answer back to the caller with the caller's own context; the reader itself is
// given context 0. It counts as outstanding work from its construction to the end of its answer,
// so the manager's memory stays until then.
class ReadRelay final : public IFRReadFileCB {
 public:
  ReadRelay(ICAAReadFileCB* cb, uint64_t context, InFlight& work) : cb_(cb), context_(context), work_(work) {
    work_.add();
  }
  void on_fr_read_file(int32_t error, uint64_t handle, const char*, uint64_t offset, const char* data,
                       int32_t requested, int32_t read, bool force_check, uint64_t) override {
    // Declared first so that it ends last, after the callback and after `delete this`. It refers
    // to the InFlight itself and not to the relay, so it still works once the relay is gone; the
    // manager may be destroyed as soon as it has run.
    WorkDone done{work_};
    cb_->on_read_file(static_cast<uint32_t>(error), handle, data, offset, static_cast<uint32_t>(requested),
                      static_cast<uint32_t>(read), force_check, context_);
    delete this;
  }

 private:
  ICAAReadFileCB* const cb_;
  const uint64_t context_;
  InFlight& work_;
};

// Length (mode 1) or attributes (mode 2) of a file from its node lookup.
class GetFileLenSession final : public IGetFileNodesNT {
 public:
  // Just one of the two callbacks is set, and `mode` says which: length requests pass a null
  // `attr_cb`, attribute requests a null `len_cb`. The path is copied because the answer comes
  // after the request call may have returned.
  GetFileLenSession(int mode, const char* path, ICAAGetfilelenCB* len_cb, ICAAGetFileAttrCB* attr_cb,
                    uint64_t context, InFlight& work)
      : mode_(mode), path_(path), len_cb_(len_cb), attr_cb_(attr_cb), context_(context), work_(work) {
    work_.add();
  }
  void on_get_file_nodes(int32_t error, uint32_t, const char* store_path, uint8_t copies, const FileAttrRecord& attr,
                         uint64_t file_length, const NodeList& nodes, uint64_t) override {
    WorkDone done{work_};
    // A lookup can succeed and still bring attributes without an update time. Such a file is
    // reported as missing, so an existence check built on the length request answers false for it
    // too.
    if (error == 0 && attr.update_time == 0) {
      access_log(2, "filename:%s.get fileatrr successfully,but inline attribute is invalid.copy_num:%d", store_path,
                 copies);
      error = static_cast<int32_t>(sa_err::kNoEntry);
    }
    if (mode_ == 1) {
      len_cb_->on_get_file_len(static_cast<uint32_t>(error), path_.c_str(), file_length, context_);
    } else {
      ClusterFileAttr out;
      out.file_len = file_length;
      out.attr_a = attr.kept2;
      out.attr_b = attr.update_time;
      out.attr_c = attr.kept1;
      out.attr_d = attr.kept3;
      out.attr_e = attr.copies;
      out.attr_f = static_cast<uint8_t>(attr.slice_kind);
      out.attr_g = attr.kept_b1;
      out.attr_h = attr.kept_b2;
      out.attr_i = attr.kept_b3;
      out.attr_j = attr.kept4;
      // The nodes the lookup found go out as text addresses; snprintf cuts a text that is too long
      // and always ends it with a zero.
      for (const NodeRecord& n : nodes) {
        ClusterFileNode node{};
        std::snprintf(node.address, sizeof node.address, "%s", n.storage_address.toText().c_str());
        node.node_number = n.node_number;
        out.nodes.push_back(node);
      }
      // `out` lives on this stack frame: the callback has to copy what it wants to keep.
      attr_cb_->on_get_file_attr(static_cast<uint32_t>(error), path_.c_str(), &out, context_);
    }
    delete this;
  }

 private:
  const int mode_;
  const std::string path_;
  ICAAGetfilelenCB* const len_cb_;
  ICAAGetFileAttrCB* const attr_cb_;
  const uint64_t context_;
  InFlight& work_;
};

// Answers an open of a writer (mode 2 or 6): a failed open closes its
// write handle; mode 6 also registers a reader under the same handle.
class WriterOpenRelay final : public IFWOpenFileCB {
 public:
  // The handle was entered in the manager's tables before the open began, so this relay has to
  // take it out again when the open fails.
  WriterOpenRelay(Manager& manager, ICAAOpenFileCB* cb, int32_t mode, uint64_t handle, uint64_t context)
      : manager_(manager), cb_(cb), mode_(mode), handle_(handle), context_(context) {}
  void on_fw_open_file(int32_t error, const char* name, uint32_t block_size, uint64_t) override {
    uint64_t handle = handle_;
    // kExists counts as opened: the caller receives that error together with a handle that works
    // and has to be closed.
    if (error != 0 && error != static_cast<int32_t>(sa_err::kExists)) {
      manager_.close_file_writer_sync(handle);
      // 0 tells the caller that there is nothing to close.
      handle = 0;
    } else if (mode_ == 6) {
      // The reader is registered under the writer's handle, so one number serves reads and writes.
      // `handle` is not 0 here, so open_file_reader() checks its range and does not draw a new
      // number.
      const int32_t rc = manager_.open_file_reader(name, handle);
      if (rc != 0) {
        // A read-write open holds both sides or neither: without its reader the writer's handle is
        // given back and the reader's error replaces the result, even a kExists.
        manager_.close_file_writer_sync(handle_);
        handle = 0;
        error = rc;
      }
    }
    access_log(0, "file %s rw %d ec %d handle %llu", name, 2, error, static_cast<unsigned long long>(handle));
    cb_->on_open_file(static_cast<uint32_t>(error), name, mode_, handle, block_size, context_);
    delete this;
  }

 private:
  Manager& manager_;
  ICAAOpenFileCB* const cb_;
  const int32_t mode_;
  const uint64_t handle_;
  const uint64_t context_;
};

// Answers a write in the caller's form (one buffer or a list).
class WriteRelay final : public IFWWriteFileCB2 {
 public:
  // In the one-buffer form `list` points to a record on the stack of Manager::asyn_write_file, so
  // its data pointer is taken now. `list_` must not be followed later in that form.
  WriteRelay(ICAAWriteFileCB* cb1, ICAAWriteFileCB2* cb2, const ClusterBufferRecord* list, uint64_t handle,
             uint64_t context)
      : cb1_(cb1), cb2_(cb2), list_(list), data_(cb1 ? list->data : nullptr), handle_(handle), context_(context) {}
  void on_fw_write_file(int32_t error, const ClusterBufferRecord*, uint32_t count, uint64_t offset, uint32_t total,
                        uint32_t written, uint64_t) override {
    // The caller gets back its own list (or data), not the writer's copy.
    if (cb1_ != nullptr) {
      cb1_->on_write_file(static_cast<uint32_t>(error), handle_, data_, offset, total, written, context_);
    } else {
      cb2_->on_write_file2(static_cast<uint32_t>(error), handle_, list_, count, offset, total, written, context_);
    }
    delete this;
  }

 private:
  ICAAWriteFileCB* const cb1_;
  ICAAWriteFileCB2* const cb2_;
  const ClusterBufferRecord* const list_;  // form 2: the caller's; form 1: a record gone by the answer
  const char* const data_;
  const uint64_t handle_;
  const uint64_t context_;
};

// Answers a delete and books the space it freed to the user.
class DeleteRelay final : public IDFHDeleteFileCB {
 public:
  // The user's path is copied, as it is needed when the answer comes. `change` is zero or
  // negative, prepared by Manager::asyn_delete_file.
  DeleteRelay(ICAADeleteFileCB* cb, const char* user_path, uint64_t context, SpaceBook& space, int64_t change)
      : cb_(cb), user_(user_path ? user_path : ""), context_(context), space_(space), change_(change) {}
  void on_delete_file(int32_t error, const char* name, uint64_t file_length) override {
    // The open writer's length goes before the length the delete reports, because growth was
    // booked by that writer. With a writer at 4096 bytes the change is -4096; without a writer, or
    // with one of length 0, `change_` is 0 and minus the reported `file_length` is used.
    const int64_t change = change_ != 0 ? change_ : -static_cast<int64_t>(file_length);
    // The caller is answered before the space is booked, so a callback that looks at the user's
    // space may still see the old figure.
    cb_->on_delete_file(static_cast<uint32_t>(error), name, context_);
    space_.update_space_info(static_cast<uint32_t>(error), change, user_.c_str());
    delete this;
  }

 private:
  ICAADeleteFileCB* const cb_;
  const std::string user_;
  const uint64_t context_;
  SpaceBook& space_;
  const int64_t change_;  // minus the open writer's length, when one was open
};

// Turns the answer of a length request into yes or no. The request runs with context 0, and the
// caller's context is kept here.
class ExistRelay final : public ICAAGetfilelenCB {
 public:
  ExistRelay(ICAAFileExistCB* cb, uint64_t context) : cb_(cb), context_(context) {}
  void on_get_file_len(uint32_t error, const char* path, uint64_t, uint64_t) override {
    // A missing file is reported with the lookup's error, never as 0.
    cb_->on_file_exist(error, path, error == 0, context_);
    delete this;
  }

 private:
  ICAAFileExistCB* const cb_;
  const uint64_t context_;
};

// Asks the nodes that hold the newest copies for the valid bits of a block range, one node after
// the other. The lookup fills the candidates, asyn_start_query() takes the first one off the list,
// and a failed answer leads to the next. callback_user() ends the session and deletes it, so
// whoever calls it must return without touching a member.
class QueryBlockInfoSession final : public IGetFileNodesNT, public ISAQueryBlockValidInfo {
 public:
  QueryBlockInfoSession(Manager& manager, AgentRef agent, const char* path, uint32_t first_block,
                        ICAAQueryBlockValidInfoCB* cb, uint64_t context, int32_t timeout, InFlight& work)
      : manager_(manager),
        agent_(std::move(agent)),
        path_(path),
        first_block_(first_block),
        cb_(cb),
        context_(context),
        timeout_(static_cast<uint32_t>(timeout)),
        start_(manager.clock().now_ms()),
        work_(work) {
    work_.add();
  }

  void on_get_file_nodes(int32_t error, uint32_t, const char*, uint8_t, const FileAttrRecord&, uint64_t,
                         const NodeList& nodes, uint64_t) override {
    // The lookup's order is kept and is the order in which the nodes are asked.
    candidates_.insert(candidates_.end(), nodes.begin(), nodes.end());
    if (error != 0) {
      callback_user(error, 0);
      return;
    }
    asyn_start_query();
  }

  void on_query_block_valid_info(uint32_t result, const char*, uint32_t, uint8_t bits, void*) override {
    // The first node that answers ends the search, however late its answer comes; the time limit
    // below is looked at after a failure.
    if (result == 0) {
      callback_user(0, bits);
      return;
    }
    // Kept for the case that no node is left: the caller then gets the error of the node asked
    // last.
    last_error_ = static_cast<int32_t>(result);
    // The time runs from the construction of the session, so the lookup counts too. With a timeout
    // of 5000 ms, a failure after 5000 ms still moves on to the next node and one after 5001 ms
    // ends with kTimedOut.
    if (manager_.clock().now_ms() - start_ > timeout_) {
      callback_user(static_cast<int32_t>(sa_err::kTimedOut), 0);
      return;
    }
    // An invalid request would be refused by the other nodes as well, so it ends the search at
    // once.
    if (result == sa_err::kInvalid) {
      callback_user(static_cast<int32_t>(sa_err::kInvalid), 0);
      return;
    }
    // Both ways a node can say that it lacks the file become one error for the caller. The search
    // goes on, as another candidate may have it.
    if (result == sa_err::kNoEntry || result == sa_err::kPathNotFound) last_error_ = static_cast<int32_t>(sa_err::kNoEntry);
    asyn_start_query();
  }

  void start() {
    const std::optional<LookupRequest> request = manager_.newest_copies_of(path_, static_cast<int32_t>(timeout_));
    if (!request) {
      callback_user(static_cast<int32_t>(sa_err::kFailure), 0);
      return;
    }
    store_path_ = request->store_path;
    // Nothing may follow this call: the answer can come on another thread and may already have
    // deleted the session.
    manager_.lookup_file_nodes(*request, this);
  }

 private:
  void asyn_start_query() {
    if (candidates_.empty()) {
      access_log(2, "QueryBlockInfoSession::asyn_start_query no more nodes file %s not exist", path_);
      callback_user(last_error_, 0);
      return;
    }
    // The node is copied into a member because the query gets a pointer to its address, and the
    // list entry is erased on the next line.
    asking_ = candidates_.front();
    candidates_.erase(candidates_.begin());
    const std::string path = cluster_path(store_path_);
    agent_->get()->asyn_query_block_valid_info(path.c_str(), first_block_, this, this, timeout_,
                                               &asking_.storage_address);
  }

  void callback_user(int32_t error, uint8_t bits) {
    // Ends the counted work after `delete this`, so the manager, whose clock is still read below,
    // outlives the session.
    WorkDone done{work_};
    cb_->on_query_block_valid_info(static_cast<uint32_t>(error), path_, first_block_, bits, context_);
    // Answers that took 60 ms or more are logged at a higher level with their time; quicker ones
    // are logged without it.
    const uint64_t elapsed = manager_.clock().now_ms() - start_;
    if (error != 0) {
      access_log(3, "ec：%d，file:%s ", error, path_);
    } else if (elapsed < 60) {
      access_log(1, " file: %s begin_block_index: %d bitset %u ec %d", path_, first_block_, bits, 0);
    } else {
      access_log(2, "file: %s begin_block_index: %d bitset %u usedTime:%llu", path_, first_block_, bits,
                 static_cast<unsigned long long>(elapsed));
    }
    delete this;
  }

  Manager& manager_;
  // Held as long as the session lives, so the agent stays while a query is out.
  AgentRef agent_;
  const char* const path_;  // the caller keeps it until the completion
  std::string store_path_;
  const uint32_t first_block_;
  ICAAQueryBlockValidInfoCB* const cb_;
  const uint64_t context_;
  const uint32_t timeout_;
  const uint64_t start_;
  InFlight& work_;
  // One answer is awaited at a time: no lock needed.
  NodeList candidates_;
  NodeRecord asking_;
  int32_t last_error_ = 0;
};

}  // namespace

// Clock and pool come from `parts` when given there, otherwise the manager uses its own. The
// lookup reaches back into the manager for the cached nodes, for deferred work and for the
// cluster's time, so it must not be used after the manager is gone.
Manager::Manager(ManagerParts parts)
    : parts_(std::move(parts)),
      clock_(parts_.clock ? parts_.clock : &own_clock_),
      pool_(parts_.pool ? parts_.pool : &own_pool_),
      lookup_(agents_, [this](NodeList& nodes) { return get_neighbor_node_list(nodes, true); },
              [this](std::function<void()> work) { return defer(std::move(work)); },
              [this] { return cluster_time(); }),
      items_(lookup_, nodes_, agents_, *clock_),
      delete_notices_(notify_parts()),
      repair_notices_(notify_parts()) {
  // When a lookup finds nodes whose copy needs repair, the notice carries the best copy's time,
  // copy count and flag, and names the nodes that can serve as sources.
  lookup_.set_repair_sink([this](const LookupRequest& request, const FileAttrRecord& best, const NodeList& repair,
                                 const NodeList& sources) {
    repair_notices_.send_repair_notices(request.cluster_id, request.file_id, request.store_path,
                                        notice_attr(best.update_time, best.copies, best.flag), repair, sources);
  });
}

// Builds the services for a notice sender; the constructor calls it once for deletes and once for
// repairs. It reads `clock_`, which therefore has to be set before.
NotifyParts Manager::notify_parts() {
  NotifyParts parts;
  parts.nodes = [this](uint32_t cluster_id, NodeList& nodes) {
    // The node list is known for the manager's own cluster; a notice for another one gets -1.
    return cluster_id == cluster_id_ ? get_neighbor_node_list(nodes, true) : -1;
  };
  parts.make_agent = [this]() -> IStorageAccessAgent3_1* {
    if (parts_.sync_agent_factory) return parts_.sync_agent_factory();
    // The configuration directory is read when an agent is made, not when the lambda is built, so
    // start() has to set it before the senders begin.
    return create_storage_access_agent(true, cfg_dir_.empty() ? nullptr : cfg_dir_.c_str());
  };
  parts.drop_agent = [this](IStorageAccessAgent3_1* agent) {
    // Agents from a given factory are left to their maker; those made by
    // create_storage_access_agent are destroyed here.
    if (!parts_.sync_agent_factory) destroy_storage_access_agent(agent);
  };
  parts.clock = clock_;
  return parts;
}

// Relays and sessions hold references to `work_` and the manager, so its members must not go
// before their last answer. The wait happens even if start() was never called or failed.
Manager::~Manager() {
  stop();
  work_.wait_idle();
}

// On true the dealer owns the work and runs it on one of its threads. On false nothing has run and
// the task is deleted, so the caller has to do the work itself or give it up.
bool Manager::defer(std::function<void()> work) {
  auto* task = new FnTask(std::move(work));
  if (dealer_.add(task)) return true;
  delete task;
  return false;
}

// Moves the server's time at start forward by the local clock. With a server time of 1000000, a
// local start at 5000 and a clock now at 5250, the result is 1000250. Just the difference of two
// local readings counts, so the local clock need not agree with the server's.
uint64_t Manager::cluster_time() const {
  return static_cast<uint64_t>(server_time_.load()) + (clock_->now_ms() - local_start_.load());
}

uint32_t Manager::map_address(uint32_t ipv4) const {
  char text[16];
  GMIPv4NumberToText(ipv4, text);
  auto found = bootstrap_.private_to_public.find(text);
  // An address without an entry is used as it is.
  if (found == bootstrap_.private_to_public.end()) return ipv4;
  const uint32_t mapped = GMIPv4TextToNumber(found->second.c_str());
  // A public address that cannot be read as IPv4 becomes 0 and does not fall back to the private
  // one.
  return mapped == 0xFFFFFFFFu ? 0 : mapped;
}

bool Manager::start(uint32_t cluster_id, const BootstrapInfo* info, uint32_t timeout_ms, const char* cfg_dir,
                    bool mapped) {
  // A quick way out for repeated calls; the same test under the lock below keeps two first calls
  // from both setting up. A failed start leaves `started_` false, so it can be tried again.
  if (started_) return true;
  std::lock_guard hold(start_lock_);
  if (started_) return true;
  // cluster_time() counts on from the server time, so a start without one is refused.
  if (info == nullptr || info->server_time == 0) {
    access_log(3, "svr_tick_count==0");
    return false;
  }
  bootstrap_ = *info;
  mapped_ = mapped;
  server_time_ = info->server_time;
  local_start_ = clock_->now_ms();
  const std::string hosts = mapped ? info->mapped_host_list() : info->host_list();
  // A pool given from outside must already be usable: it is neither initialised here nor shut down
  // in stop().
  if (pool_ == &own_pool_ && !own_pool_.init(hosts, timeout_ms)) {
    access_log(3, "m_cloud_nodes_pool.init fail zk_addr %s timeout = %d", hosts.c_str(), timeout_ms);
    return false;
  }
  agents_.set(parts_.agent_factory ? parts_.agent_factory(cfg_dir) : make_block_agent(cfg_dir));
  // Not a reason to fail the start: writes and first closes still work, and just the repeated
  // closes are lost.
  if (!retries_->start()) access_log(3, "retry timer not started: failed closes are not sent again");
  space_.set_hosts(hosts);
  if (!hosts.empty()) space_.connect(timeout_ms);
  space_.pass();
  // Cluster id and configuration directory are set before the notice senders start, because their
  // lambdas read both.
  cluster_id_ = cluster_id;
  cfg_dir_ = cfg_dir != nullptr ? cfg_dir : "";
  delete_notices_.init("DeleteFile", parts_.passes);
  repair_notices_.init("RepairFile", parts_.passes);
  // Has to be set before refresh_nodes(), which returns at once while the manager is not started;
  // the node list would otherwise stay empty until the first tick.
  started_ = true;
  refresh_nodes();
  dealer_.start(4);
  items_.start(parts_.passes);
  // With other pass settings no ticker of the manager runs, and refreshes, space passes and writer
  // checks happen when they are called.
  if (parts_.passes == Passes::kTimed) {
    refresh_ticker_.start(kRefreshPeriod.ms(), [this] {
      refresh_nodes();
      // The callback hands the period back each time, so it is read anew for the next wait.
      return kRefreshPeriod.ms();
    });
    space_ticker_.start(kSpacePeriod.ms(), [this] {
      space_.pass();
      return kSpacePeriod.ms();
    });
    writer_ticker_.start(kWriterCheckPeriod.ms(), [this] {
      maintain_writers();
      return kWriterCheckPeriod.ms();
    });
  }
  access_log(1, "Succ!");
  return true;
}

void Manager::stop() {
  if (!started_) return;
  std::lock_guard hold(start_lock_);
  if (!started_) return;
  // Cleared first, so a refresh that comes from now on returns without asking the pool.
  started_ = false;
  dealer_.stop();
  refresh_ticker_.stop();
  space_ticker_.stop();
  writer_ticker_.stop();
  delete_notices_.stop();
  repair_notices_.stop();
  space_.pass();  // pending changes reach ZooKeeper before the session goes
  space_.disconnect();
  space_.clear();
  // The handle sweep of the table's stop closes the cached storage handles,
  // so it runs while the agent is still held.
  items_.stop();
  // Writers still open let go of their handles on the nodes while the
  // agent is held (a write or open still running keeps its writer until it
  // ends; its handles then go with the agent's connections).
  {
    std::map<std::string, WriterEntry> writers;
    std::map<uint64_t, WriteHandle> handles;
    {
      // The tables are emptied under the lock but the writers are closed outside it, as
      // set_close_flag() may lead to calls on the nodes. The local maps end with this block and
      // drop their references before the retry timer stops and the agent is released.
      GMWriteGuard guard(write_lock_);
      writers.swap(writers_);
      handles.swap(write_handles_);
    }
    for (auto& [name, entry] : writers) entry.writer->set_close_flag();
  }
  // Closes waiting to be sent again end now (sa_err::kCanceled), and let
  // go of their agent leases; closes failing later are not sent again.
  retries_->stop();
  agents_.release();
  {
    GMWriteGuard guard(read_lock_);
    readers_.clear();
  }
  if (pool_ == &own_pool_) own_pool_.uninit();
  access_log(1, "finished");
}

void Manager::refresh_nodes() {
  if (!started_) return;
  NodeList nodes;
  const int32_t rc = get_neighbor_node_list(nodes, false);
  // A failed request is passed as null, not as an empty list, so the node table can tell it from a
  // cluster that has no nodes.
  nodes_.refresh(rc == 0 ? &nodes : nullptr);
}

// The cached form returns 0 even when the list is empty, so callers that need a node must test for
// that. It needs no address mapping, because refresh_nodes() fills the cache through the other
// form, which has mapped the addresses already.
int32_t Manager::get_neighbor_node_list(NodeList& nodes, bool from_cache) {
  if (from_cache) {
    nodes = nodes_.candidates();
    return 0;
  }
  const int32_t rc = pool_->get_neighbor_node_list(cluster_id_, nodes);
  if (rc != 0) return rc;
  if (mapped_) {
    for (NodeRecord& n : nodes) {
      n.storage_address.ipv4 = map_address(n.storage_address.ipv4);
      n.proxy_address.ipv4 = map_address(n.proxy_address.ipv4);
    }
  }
  return 0;
}

// Looks in the cached list of the manager's own cluster. `record` is written just when the node is
// found; -1 means another cluster or an unknown node.
int32_t Manager::get_node_info(uint32_t cluster_id, const Id128& node_id, NodeRecord& record) {
  if (cluster_id != cluster_id_) {
    access_log(3, "node info asked for cluster %u, this is cluster %u", cluster_id, cluster_id_.load());
    return -1;
  }
  NodeList nodes;
  const int32_t rc = get_neighbor_node_list(nodes, true);
  if (rc != 0) {
    access_log(3, "->get_neighbor_node_list fail ret %d ", rc);
    return rc;
  }
  for (const NodeRecord& n : nodes) {
    if (node_id_of(n) == node_id) {
      record = n;
      return 0;
    }
  }
  return -1;
}

uint64_t Manager::next_handle_number() {
  std::lock_guard hold(handle_lock_);
  const uint64_t value = handle_counter_;
  // Goes back to 1 and not to 0: after kHandleCounterMax is handed out, value + 1 is over the
  // limit and the next number is 1. A base plus such a number is thus never the bare base.
  handle_counter_ = value + 1 > kHandleCounterMax ? 1 : value + 1;
  return value;
}

// A `handle` of 0 asks for a new read handle, which is written back. Any other value must be the
// handle of a read-write open and is used unchanged.
int32_t Manager::open_file_reader(const char* name, uint64_t& handle) {
  if (handle == 0) {
    // Written before init(), so after a failure `handle` holds a number that is not registered;
    // the caller has to clear it.
    handle = next_handle_number() + kReadHandleBase;
  } else if (handle < 0x3800000000000001ull || handle > 0x3fffffffffffffffull) {
    access_log(3, " %s 传入的句柄 初始值 非只读,不在只写或读写的范围内[%llu]", name ? name : "",
               static_cast<unsigned long long>(handle));
    return static_cast<int32_t>(sa_err::kInvalid);
  }
  auto reader = std::make_shared<FileReader>(ReaderServices{items_, agents_, work_}, handle);
  // init() runs outside the lock, and a reader that fails here is never entered in the table.
  const int32_t rc = reader->init(cluster_id_, name);
  if (rc != 0) return rc;
  GMWriteGuard hold(read_lock_);
  readers_[handle] = std::move(reader);
  return 0;
}

int32_t Manager::close_file_reader(uint64_t handle) {
  std::shared_ptr<FileReader> reader;
  {
    GMWriteGuard hold(read_lock_);
    auto found = readers_.find(handle);
    if (found == readers_.end()) {
      access_log(2, "handle %llu not find in m_read_fhandle_tab", static_cast<unsigned long long>(handle));
      return static_cast<int32_t>(sa_err::kBadHandle);
    }
    // Moved out so that, if this is the last reference, the reader is destroyed after the lock has
    // been released.
    reader = std::move(found->second);
    readers_.erase(found);
  }
  return 0;  // the reader goes with its last read
}

void Manager::asyn_create_file(const char* path, ICAACreateFileCB* cb, const void* create_options,
                               int32_t slice_kind, uint64_t file_length, uint8_t copies, uint64_t context,
                               int32_t timeout) {
  if (!path_ok(path) || copies == 0 || timeout <= 0) {
    char copy[260] = {};
    // The answer may run later on a dealer thread when the caller's path is gone, so a copy is
    // taken. It is cut to 259 characters, and a null path is answered as an empty name.
    if (path) std::snprintf(copy, sizeof copy, "%s", path);
    std::string name = copy;
    auto run = [=] { cb->on_create_file(sa_err::kInvalid, name.c_str(), slice_kind, file_length, copies, context); };
    // defer() receives a copy of the lambda, so `run` is still whole if the dealer refuses it. The
    // callback then runs on the calling thread, before this method returns.
    if (!defer(run)) run();
    return;
  }
  access_log(1, "%s num_of_copies:%d,type:%d,filelen:%llu", path, copies, slice_kind,
             static_cast<unsigned long long>(file_length));
  FileCreateRequest request;
  request.name = path;
  request.copies = copies;
  request.create_options = create_options;
  request.slice_kind = slice_kind;
  request.file_length = file_length;
  request.context = context;
  request.timeout = timeout;
  // Of the two callbacks in the request this path sets `create_cb`; asyn_create_write_file sets
  // `write_cb`.
  request.create_cb = cb;
  start_create_session(*this, request);
}

void Manager::asyn_create_open_file(const char* user_path, const char* path, int32_t mode, ICAAOpenFileCB* cb,
                                    int32_t slice_kind, uint64_t file_length, uint8_t copies, uint64_t context,
                                    int32_t timeout) {
  if (!path_ok(path) || copies == 0 || timeout <= 0 || (mode != 2 && mode != 6)) {
    access_log(3, "CSA_PARAM_ERROR,file %s rw %d ,num_of_copy %d auto create %d timeout %d ", path ? path : "", mode,
               copies, 1, timeout);
    cb->on_open_file(sa_err::kInvalid, path, mode, 0, 0, context);
    return;
  }
  access_log(0, "file %s rw %d ", path, mode);
  // The mode picks the base of the handle, and asyn_close_file() later tells from the handle alone
  // whether a reader has to be closed too.
  open_writer(user_path, path, mode == 2 ? kWriteHandleBase : kReadWriteHandleBase, copies, slice_kind, file_length,
              true, timeout, cb, mode, context);
}

// Enters a new handle for the path's writer, making the writer for the first open, and starts the
// open. Handle, count and user are recorded before the result is known, so a second open of the
// same path meanwhile shares the writer; WriterOpenRelay undoes the entry when the open fails.
void Manager::open_writer(const char* user_path, const char* path, uint64_t base, uint8_t copies,
                          int32_t slice_kind, uint64_t file_length, bool create, int32_t timeout, ICAAOpenFileCB* cb,
                          int32_t mode, uint64_t context) {
  const uint64_t handle = base + next_handle_number();
  std::shared_ptr<FileWriter> writer;
  {
    GMWriteGuard hold(write_lock_);
    // Adds an empty entry when the path has none, which the next test recognises by its missing
    // writer.
    WriterEntry& entry = writers_[path];
    if (!entry.writer) {
      entry.writer = std::make_shared<FileWriter>(*this);
    } else {
      access_log(0, "file %s open_count %llu ", path, static_cast<unsigned long long>(entry.open_count + 1));
    }
    ++entry.open_count;
    entry.handles.insert(handle);
    // The user belongs to the handle and not to the writer: two handles of one file can book their
    // growth to different users.
    write_handles_[handle] = WriteHandle{entry.writer, user_path != nullptr ? user_path : ""};
    writer = entry.writer;
  }
  // Called without the lock, because a failed open leads to close_file_writer_sync(), which takes
  // the same lock. The local reference keeps the writer alive if its entry is removed meanwhile.
  writer->asyn_open_file(handle, path, copies, new WriterOpenRelay(*this, cb, mode, handle, context), 0, slice_kind,
                         file_length, create, timeout);
}

void Manager::maintain_writers() {
  std::vector<std::shared_ptr<FileWriter>> writers;
  {
    GMReadGuard hold(write_lock_);
    // The writers are copied under the lock and checked outside it, so opens and closes do not
    // wait for the checks. A writer closed in between lives on through its copy.
    for (const auto& [name, entry] : writers_) writers.push_back(entry.writer);
  }
  for (const auto& w : writers) w->maintain_nodes_info();
}

std::shared_ptr<FileWriter> Manager::get_file_writer(uint64_t handle) {
  std::string user;
  return get_file_writer(handle, user);
}

// Gives the writer and the user recorded when this handle was opened. For an unknown handle it
// returns null and leaves `user` unchanged. The returned reference keeps the writer alive even if
// the handle is closed during the call.
std::shared_ptr<FileWriter> Manager::get_file_writer(uint64_t handle, std::string& user) {
  GMReadGuard hold(write_lock_);
  auto found = write_handles_.find(handle);
  if (found == write_handles_.end()) return nullptr;
  user = found->second.user;
  return found->second.writer;
}

int32_t Manager::close_file_writer_sync(uint64_t handle) {
  std::shared_ptr<FileWriter> closing;  // let go outside the lock
  {
    GMWriteGuard hold(write_lock_);
    auto found = write_handles_.find(handle);
    // An unknown handle is logged and still answered with 0, for instance after a delete has
    // dropped the file's handles.
    if (found == write_handles_.end()) {
      access_log(2, "handle %llu not find in m_write_handles!", static_cast<unsigned long long>(handle));
    } else {
      for (auto it = writers_.begin(); it != writers_.end(); ++it) {
        // The handle table does not hold the path, so the entry is found by comparing writers.
        if (it->second.writer != found->second.writer) continue;
        it->second.handles.erase(handle);
        // The last handle takes the entry out, so a later open of this path gets a new writer.
        // With two handles open, the first close brings the count to 1 and the writer stays.
        if (--it->second.open_count == 0) {
          closing = it->second.writer;
          writers_.erase(it);
        }
        break;
      }
      write_handles_.erase(found);
    }
  }
  // Done after the lock is released, as it may rewrite the file's attributes on the nodes.
  if (closing) closing->set_close_flag();
  access_log(0, "end close handle %llu ", static_cast<unsigned long long>(handle));
  return 0;
}

// Takes the path's writer away whatever its open count, and returns its length, or 0 when none was
// open. Its handles are forgotten, so a later write through one of them gets kBadHandle.
uint64_t Manager::drop_writer_of(const char* path) {
  std::shared_ptr<FileWriter> writer;
  {
    GMWriteGuard hold(write_lock_);
    auto found = writers_.find(path);
    if (found == writers_.end()) return 0;
    for (uint64_t h : found->second.handles) write_handles_.erase(h);
    writer = std::move(found->second.writer);
    writers_.erase(found);
  }
  writer->set_close_flag();
  return writer->file_length();
}

void Manager::asyn_create_write_file(const char* path, uint64_t file_length, int32_t slice_kind, uint8_t copies,
                                     void* creation_argument, const char* data, uint32_t data_length,
                                     ICAACreateWriteFileCB* cb, uint64_t context, int32_t timeout) {
  if (!path_ok(path) || copies == 0 || data == nullptr || data_length == 0 || timeout <= 0) {
    char copy[260] = {};
    // Copied for the same reason as in asyn_create_file: the refusal may be delivered after the
    // caller's path is gone.
    if (path) std::snprintf(copy, sizeof copy, "%s", path);
    std::string name = copy;
    auto run = [=] {
      cb->on_create_write_file(sa_err::kInvalid, name.c_str(), slice_kind, file_length, copies, creation_argument,
                               data, data_length, 0, context);
    };
    if (!defer(run)) run();
    return;
  }
  FileCreateRequest request;
  request.name = path;
  request.copies = copies;
  request.slice_kind = slice_kind;
  request.file_length = file_length;
  request.context = context;
  request.timeout = timeout;
  request.write_cb = cb;
  request.data = data;
  request.data_length = data_length;
  request.creation_argument = creation_argument;
  start_create_session(*this, request);
}

void Manager::asyn_open_file(const char* user_path, const char* path, int32_t mode, ICAAOpenFileCB* cb,
                             uint8_t copies, uint64_t context, int32_t timeout) {
  if (!path_ok(path) || copies == 0 || timeout <= 0) {
    access_log(3, "CSA_PARAM_ERROR,file %s rw %d ,num_of_copy %d auto create %d timeout %d ", path ? path : "", mode,
               copies, 0, timeout);
    cb->on_open_file(sa_err::kInvalid, path, mode, 0, 0, context);
    return;
  }
  access_log(0, "file %s rw %d ", path, mode);
  if (mode == 2 || mode == 6) {
    // Opens an existing file: nothing is created, and slice kind -1 and length 0 stand in for the
    // values a create would bring.
    open_writer(user_path, path, mode == 2 ? kWriteHandleBase : kReadWriteHandleBase, copies, -1, 0, false, timeout,
                cb, mode, context);
    return;
  }
  if (mode != 4) {
    cb->on_open_file(sa_err::kInvalid, path, mode, 0, 0, context);
    return;
  }
  // A reader needs the agent, so its absence is reported now and not at the first read.
  if (!agents_.get()) {
    cb->on_open_file(kNotStarted, path, mode, 0, 0, context);
    return;
  }
  uint64_t handle = 0;
  const int32_t rc = open_file_reader(path, handle);
  // open_file_reader() has already drawn a number, which must not reach the caller after a
  // failure.
  if (rc != 0) handle = 0;
  access_log(0, "file %s only read handle %llu ", path, static_cast<unsigned long long>(handle));
  cb->on_open_file(static_cast<uint32_t>(rc), path, 4, handle, 0, context);
}

void Manager::asyn_close_file(uint64_t handle, ICAACloseFileCB* cb, uint64_t context) {
  access_log(0, "begin close handle %llu ", static_cast<unsigned long long>(handle));
  // The kind is read from the handle's number: 12 has a reader, 13 a writer, 14 both.
  switch (handle_kind(handle)) {
    case 12: {
      const int32_t rc = close_file_reader(handle);
      access_log(0, "end close only read handle %llu ", static_cast<unsigned long long>(handle));
      cb->on_close_file(static_cast<uint32_t>(rc), handle, context);
      return;
    }
    case 14:
      // The result is not used: the reader may be gone already, since a delete removes one, and
      // the writer still has to be closed. The caller gets the writer's result.
      close_file_reader(handle);
      [[fallthrough]];
    case 13:
      cb->on_close_file(static_cast<uint32_t>(close_file_writer_sync(handle)), handle, context);
      return;
    default:
      access_log(0, "end close handle %llu ", static_cast<unsigned long long>(handle));
      cb->on_close_file(0, handle, context);
  }
}

void Manager::asyn_write_file(uint64_t handle, uint64_t offset, const char* data, uint32_t length,
                              ICAAWriteFileCB* cb, uint64_t context, int32_t timeout) {
  if (handle == 0 || data == nullptr || length == 0 || timeout <= 0) {
    cb->on_write_file(sa_err::kInvalid, handle, data, offset, length, 0, context);
    return;
  }
  std::string user;
  // Looks among the write handles, so a handle opened for reading alone is answered with
  // kBadHandle.
  std::shared_ptr<FileWriter> writer = get_file_writer(handle, user);
  if (!writer) {
    cb->on_write_file(sa_err::kBadHandle, handle, data, offset, length, 0, context);
    return;
  }
  const ClusterBufferRecord one{length, data};
  // `one` ends with this call. The relay therefore takes the data pointer at once, and the caller
  // gets that pointer back in the answer.
  writer->asyn_write_file(offset, &one, 1, new WriteRelay(cb, nullptr, &one, handle, context), 0, timeout,
                          std::move(user));
}

void Manager::asyn_write_file_2(uint64_t handle, uint64_t offset, const ClusterBufferRecord* buffers,
                                uint32_t count, ICAAWriteFileCB2* cb, uint64_t context, int32_t timeout) {
  uint64_t sum = 0;
  bool empty_buffer = false;
  for (uint32_t i = 0; buffers != nullptr && i < count; ++i) {
    // Added up in 64 bits so the limit below can be tested. Two buffers of 3 GiB make 6 GiB and
    // are refused, where a 32-bit sum would have come out as 2 GiB and passed.
    sum += buffers[i].length;
    // A null data pointer refuses the whole write even if its length is 0. A buffer of length 0
    // with a pointer is accepted as long as the total is not 0.
    empty_buffer = empty_buffer || buffers[i].data == nullptr;
  }
  // One write carries at most 4 GiB - 1 in all.
  if (handle == 0 || buffers == nullptr || count == 0 || sum == 0 || sum > UINT32_MAX || empty_buffer ||
      timeout <= 0) {
    cb->on_write_file2(sa_err::kInvalid, handle, buffers, count, offset, static_cast<uint32_t>(sum), 0, context);
    return;
  }
  std::string user;
  std::shared_ptr<FileWriter> writer = get_file_writer(handle, user);
  if (!writer) {
    cb->on_write_file2(sa_err::kBadHandle, handle, buffers, count, offset, static_cast<uint32_t>(sum), 0, context);
    return;
  }
  writer->asyn_write_file(offset, buffers, count, new WriteRelay(nullptr, cb, buffers, handle, context), 0, timeout,
                          std::move(user));
}

void Manager::asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, ICAAReadFileCB* cb, bool cache,
                             uint32_t preread_size, uint32_t priority, bool force_check, uint64_t context,
                             int32_t timeout) {
  if (handle == 0 || length == 0 || timeout <= 0) {
    cb->on_read_file(sa_err::kInvalid, handle, nullptr, offset, length, 0, force_check, context);
    return;
  }
  std::shared_ptr<FileReader> reader;
  {
    GMReadGuard hold(read_lock_);
    auto found = readers_.find(handle);
    // The copied reference keeps the reader alive after the lock is released, so a close at this
    // moment does not take it away from the read.
    if (found != readers_.end()) reader = found->second;
  }
  if (!reader) {
    cb->on_read_file(sa_err::kBadHandle, handle, nullptr, offset, length, 0, force_check, context);
    return;
  }
  ReadRequest request;
  request.offset = offset;
  request.length = static_cast<int32_t>(length);
  request.cache = cache;
  request.preread = static_cast<int32_t>(preread_size);
  request.priority = static_cast<int32_t>(priority);
  request.force_check = force_check;
  // The caller's context travels in the relay, which does not look at the one the reader returns.
  request.context = 0;
  reader->asyn_read_file(request, new ReadRelay(cb, context, work_));
}

void Manager::asyn_delete_file(const char* user_path, const char* path, ICAADeleteFileCB* cb, uint8_t mode,
                               uint64_t context, int32_t timeout) {
  // Accepts 260 characters, one more than path_ok() allows. Looking at up to 262 bytes is enough
  // to tell 260 from more without running through a long string.
  if (path == nullptr || path[0] == '\0' || strnlen(path, 262) > 260 || timeout <= 0) {
    cb->on_delete_file(sa_err::kInvalid, path, context);
    return;
  }
  // Without a file id nothing can be found to delete; the readers and the
  // writer of the file stay as they are.
  if (!file_id_of(path)) {
    access_log(3, "file %s: no file id (digest failed), not deleted", path);
    cb->on_delete_file(sa_err::kFailure, path, context);
    return;
  }
  // The first open reader of the file goes (later ones stay), and the
  // file's item: the next look-up asks the nodes again.
  {
    GMWriteGuard hold(read_lock_);
    for (auto it = readers_.begin(); it != readers_.end(); ++it) {
      if (it->second->name() == path) {
        readers_.erase(it);
        break;
      }
    }
  }
  // The writer is dropped before the delete starts, so no new write can reach the file through its
  // handles. Its length, negated, becomes the space to give back: a writer at 10000 bytes gives
  // -10000, no writer gives 0, and DeleteRelay then uses the length the delete reports.
  const int64_t change = -static_cast<int64_t>(drop_writer_of(path));
  items_.remove_file_item(path, cluster_id_);
  start_delete_session(*this, path, new DeleteRelay(cb, user_path, context, space_, change), mode, timeout);
}

void Manager::asyn_file_exist(const char* path, ICAAFileExistCB* cb, uint64_t context, int32_t timeout) {
  if (!path_ok(path) || timeout <= 0) {
    cb->on_file_exist(sa_err::kInvalid, path, false, context);
    return;
  }
  // Existence is learned from a length request: error 0 means that the file is there, and another
  // error is passed on with false.
  asyn_get_file_len(path, new ExistRelay(cb, context), 0, timeout);
}

// Builds the lookup shared by the length, attribute and block queries, which asks for the newest
// copies. It returns nothing when no file id can be formed from the path; callers then answer
// kFailure without asking a node.
std::optional<LookupRequest> Manager::newest_copies_of(const char* path, int32_t timeout) const {
  LookupRequest request;
  request.cluster_id = cluster_id_;
  if (!get_store_path(path, request.store_path, request.file_id)) {
    access_log(3, "file %s: no file id (digest failed)", path);
    return std::nullopt;
  }
  request.copies = 3;
  request.newest_only = true;
  request.timeout_ms = static_cast<uint32_t>(timeout);
  return request;
}

void Manager::asyn_get_file_len(const char* path, ICAAGetfilelenCB* cb, uint64_t context, int32_t timeout) {
  if (!path_ok(path) || timeout <= 0) {
    cb->on_get_file_len(sa_err::kInvalid, path, 0, context);
    return;
  }
  const std::optional<LookupRequest> request = newest_copies_of(path, timeout);
  if (!request) {
    cb->on_get_file_len(sa_err::kFailure, path, 0, context);
    return;
  }
  lookup_.asyn_get_file_nodes(*request, new GetFileLenSession(1, path, cb, nullptr, context, work_));
}

void Manager::asyn_get_file_attr(const char* path, ICAAGetFileAttrCB* cb, uint64_t context, int32_t timeout) {
  if (!path_ok(path) || timeout <= 0) {
    // Refusals pass a default record too, so the callback can read its pointer without a test for
    // null.
    ClusterFileAttr empty;
    cb->on_get_file_attr(sa_err::kInvalid, path, &empty, context);
    return;
  }
  const std::optional<LookupRequest> request = newest_copies_of(path, timeout);
  if (!request) {
    ClusterFileAttr empty;
    cb->on_get_file_attr(sa_err::kFailure, path, &empty, context);
    return;
  }
  lookup_.asyn_get_file_nodes(*request, new GetFileLenSession(2, path, nullptr, cb, context, work_));
}

void Manager::asyn_query_block_valid_info(const char* path, uint32_t first_block, ICAAQueryBlockValidInfoCB* cb,
                                          uint64_t context, int32_t timeout) {
  if (!path_ok(path) || timeout <= 0) {
    access_log(3, " file:%s param error.", path ? path : "");
    cb->on_query_block_valid_info(sa_err::kInvalid, path, first_block, 0, context);
    return;
  }
  // Taken before the session is made and moved into it, so a stop() in between does not leave the
  // session without an agent.
  AgentRef agent = agents_.get();
  if (!agent) {
    access_log(3, " file:%s GetBlockAgent error.", path);
    cb->on_query_block_valid_info(kNotStarted, path, first_block, 0, context);
    return;
  }
  (new QueryBlockInfoSession(*this, std::move(agent), path, first_block, cb, context, timeout, work_))->start();
}

void Manager::asyn_set_end_of_file(const char* user_path, const char* path, uint64_t new_length,
                                   ICAASetEndOfFileCB* cb, uint64_t context, int32_t timeout) {
  if (!path_ok(path) || timeout <= 0) {
    access_log(3, "file:%s param error.", path ? path : "");
    cb->on_set_end_of_file(sa_err::kInvalid, path, new_length, context);
    return;
  }
  start_set_end_session(*this, user_path, path, new_length, cb, context, timeout);
}

void Manager::asyn_get_cluster_space_info(ICAAGetClusterSpaceInfoCB* cb, uint64_t context) {
  NodeList nodes;
  // Uses the cached list, so the figures are as old as the last node refresh and no node is asked.
  const int32_t rc = get_neighbor_node_list(nodes, true);
  if (rc != 0 || nodes.empty()) {
    access_log(2, "get_neighbor_node_list fail ret %s ", zerror(rc));
    cb->on_get_cluster_space_info(kNoNode, 0, 0, context);
    return;
  }
  uint64_t free_bytes = 0, total_bytes = 0;
  for (const NodeRecord& n : nodes) {
    // A plain sum over the nodes that makes no allowance for copies: three nodes with 100 GiB free
    // report 300 GiB, though a 100 GiB file kept in three copies would fill them.
    free_bytes += n.free_bytes;
    total_bytes += n.total_bytes;
  }
  cb->on_get_cluster_space_info(0, free_bytes, total_bytes, context);
}
