/*
 * Keeps one file open on several storage nodes and writes to it through asynchronous agent calls.
 * A writer holds its targets, pairs of node and handle, and a write session sends its buffers to a
 * snapshot of them through the first node's proxy. Writes that overlap wait in order, a node that
 * misses a write is dropped, and the remaining nodes then get a newer update time. Periodic
 * maintenance rewrites stale attributes and looks for new or restarted nodes. The writer's mutable
 * state is guarded by its lock, which is released before callbacks run, and helper objects delete
 * themselves after their last answer.
 */
#include "storage/access/core/file_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/gmhelper/gm_interval.h"
#include "evmodel/include/gm_buf.h"
#include "storage/access/core/access_errors.h"
#include "storage/access/core/access_log.h"
#include "storage/access/core/manager.h"
#include "storage/common/sa_error.h"

namespace {

// As the first result of a write or cluster open with at least two nodes, this code drops that
// node and makes the next one the proxy. For a close it is final.
constexpr uint32_t kUnreachable = 107;
// Counts only the maintenance calls that get past the closed and refreshing tests, so the
// fifteenth such call starts a node lookup.
constexpr uint32_t kChecksPerRefresh = 15;
// Time without a new write before looked-up attributes and nodes may replace what the writer
// holds.
constexpr uint64_t kQuietMs = 30000;
// Counts sends, the first one included, so a close is repeated at most three times.
constexpr int kCloseAttempts = 4;
constexpr GMInterval kCloseRetryFirst{"node_access.close_retry", 100};
constexpr GMInterval kCloseRetryCap{"node_access.close_retry_cap", 1600};

std::atomic<uint32_t> g_writer_numbers{0};
std::atomic<uint32_t> g_task_ids{0};

// One object serves the requests of one open_on_nodes call. It lives until as many answers have
// arrived as there were nodes, so a request that is sent must be answered exactly once.
class OpenNodesSession final : public ISAOpenFileCB, public ISACreatOpenCB {
 public:
  OpenNodesSession(const NodeList& nodes, std::function<void(int32_t, const OpenedNodes&)> done)
      : done_(std::move(done)), outstanding_(nodes.size()) {
    // Handle 0 means not opened. The position in this list is the index that travels as the
    // request context.
    for (const NodeRecord& n : nodes) opened_.push_back({n, 0});
  }
  void on_open_file(uint32_t error, const char* path, uint64_t handle, uint32_t, void* context) override {
    // The context is the node's index cast to a pointer; it must not be dereferenced.
    answer(error, path, handle, static_cast<size_t>(reinterpret_cast<uintptr_t>(context)));
  }
  void on_creat_open(uint32_t error, uint64_t handle, const char* path, uint64_t, uint32_t, uint32_t,
                     const StorageStrategy*, void* context) override {
    answer(error, path, handle, static_cast<size_t>(reinterpret_cast<uintptr_t>(context)));
  }

 private:
  void answer(uint32_t error, const char* path, uint64_t handle, size_t index) {
    bool last = false;
    {
      std::lock_guard hold(lock_);
      // A file that exists already still counts as opened if a handle came with the answer.
      // Without a handle the node keeps its 0, even when the error is 0.
      if ((error == 0 || error == sa_err::kExists) && index < opened_.size() && handle != 0) {
        any_ = true;
        opened_[index].handle = handle;
        access_log(0, "filename %s handle %llu ret %s", path ? path : "", static_cast<unsigned long long>(handle),
                   sa_str_error(static_cast<int>(error)));
      } else {
        access_log(2, " %s ret %s", path ? path : "", sa_str_error(static_cast<int>(error)));
      }
      // Counting down under the lock lets exactly one answer see zero, even if answers come on
      // different threads. After that no other answer touches the object, so it can report and
      // delete itself without the lock.
      last = --outstanding_ == 0;
    }
    if (!last) return;
    // One opened node is enough for result 0. With three nodes of which one failed, the receiver
    // gets three entries, one with handle 0, and has to skip that one.
    done_(any_ ? 0 : -1, opened_);
    delete this;
  }

  std::function<void(int32_t, const OpenedNodes&)> done_;
  std::mutex lock_;
  size_t outstanding_;  // guarded by lock_
  bool any_ = false;    // guarded by lock_
  OpenedNodes opened_;  // guarded by lock_
};

// Owns itself from the first send until finish. It holds its own references to the agent and the
// retry timer, so it can outlive the writer whose handle it closes.
class CloseOnNode final : public ISACloseFileCB, private TimerCallBack {
 public:
  CloseOnNode(AgentRef agent, std::shared_ptr<RetryTimer> retries, uint64_t handle, const GMAddrEx& address,
              std::function<void(uint32_t)> done)
      : agent_(std::move(agent)), retries_(std::move(retries)), handle_(handle), address_(address),
        done_(std::move(done)) {}
  void send() {
    access_log(0, "asyn_close_file handle %llu ip: %u port %u", static_cast<unsigned long long>(handle_),
               address_.ipv4, address_.port);
    agent_->get()->asyn_close_file(handle_, this, nullptr, kNodeRequestMs, &address_);
  }
  void on_close_file(uint32_t error, uint64_t handle, void*) override {
    // A failed close is sent again a bounded number of times, each after a
    // longer wait on the retry timer; a handle the node does not know (9)
    // or a file it lost (2) is final.
    if (error != 0) access_log(2, " close 文件失败,错误码：%s", sa_str_error(static_cast<int>(error)));
    const bool final = error == 0 || error == sa_err::kBadHandle || error == sa_err::kNoEntry ||
                       error == sa_err::kInvalid || error == kUnreachable || error == sa_err::kCanceled;
    // The counter moves only for errors worth another try. Failures one to three leave it at 1, 2
    // and 3 and go on to the timer; the fourth makes it 4 and reports the error.
    if (final || ++attempts_ >= kCloseAttempts) {
      access_log(0, "handle %llu ec %d", static_cast<unsigned long long>(handle), static_cast<int>(error));
      finish(error);
      return;
    }
    // If the timer does not take the request, no timer call will follow, so the close has to end
    // here or its callback would never be heard and the object would stay.
    if (!retries_->schedule(close_retry_delay_ms(attempts_), this)) {
      access_log(2, "handle %llu: close not sent again, the library stops", static_cast<unsigned long long>(handle));
      finish(sa_err::kCanceled);
    }
  }

 private:
  void on_timer(int32_t cancelled, uint64_t, uint64_t, uint64_t, void*) override {
    if (cancelled != 0) {
      access_log(2, "handle %llu: close not sent again, the library stops", static_cast<unsigned long long>(handle_));
      finish(sa_err::kCanceled);
      return;
    }
    send();
  }
  void finish(uint32_t result) {
    // The callback may be empty, as it is for closes whose result nobody waits for.
    if (done_) done_(result);
    delete this;
  }

  AgentRef agent_;  // keeps the agent for the retries
  const std::shared_ptr<RetryTimer> retries_;
  const uint64_t handle_;
  const GMAddrEx address_;
  const std::function<void(uint32_t)> done_;
  int attempts_ = 0;  // one step at a time (an answer or a wait): no lock
};

}  // namespace

// Kinds outside 0 to 2, negative ones included, get the largest size, 1048576 bytes.
uint32_t block_size_of(int32_t slice_kind) {
  switch (slice_kind) {
    case 0:
      return 8192;
    case 1:
      return 65536;
    case 2:
      return 262144;
    default:
      return 1048576;
  }
}

// Calls done exactly once: at once without an agent or nodes, otherwise after the last node has
// answered. Length, slice kind and inline attributes are used only when create is set.
void open_on_nodes(AgentHolder& agents, const std::string& store_path, const NodeList& nodes, bool create,
                   uint64_t length, int32_t slice_kind, const InlineAttr& inline_attr,
                   std::function<void(int32_t, const OpenedNodes&)> done) {
  AgentRef agent = agents.get();
  if (!agent || nodes.empty()) {
    done(agent ? -1 : static_cast<int32_t>(kNoAgent), {});
    return;
  }
  // The session must know the full number of nodes before the first request goes out, or an early
  // answer could look like the last one. Once the last request is sent the session may already be
  // deleted, so the loop only passes its pointer on.
  auto* session = new OpenNodesSession(nodes, std::move(done));
  const std::string path = cluster_path(store_path);
  const StorageStrategy none{};
  for (size_t i = 0; i < nodes.size(); ++i) {
    void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(i));
    const std::string where = nodes[i].storage_address.toText().c_str();
    if (create) {
      access_log(0, "create %s addr %s", store_path.c_str(), where.c_str());
      agent->get()->asyn_create_open_file(path.c_str(), length, &none, static_cast<uint32_t>(slice_kind),
                                          &inline_attr, session, context, kNodeRequestMs,
                                          &nodes[i].storage_address, 1);
    } else {
      access_log(0, " %s addr %s", store_path.c_str(), where.c_str());
      agent->get()->asyn_open_file(path.c_str(), session, context, kNodeRequestMs, &nodes[i].storage_address);
    }
  }
}

// Doubles the first wait for each further attempt up to the cap. With 100 and 1600, attempts 1, 2
// and 3 wait 100, 200 and 400 ms, and attempt 6 would give 3200 but is held at 1600.
uint32_t close_retry_delay_ms(int attempt) {
  const uint64_t first = kCloseRetryFirst.ms();
  const uint64_t cap = kCloseRetryCap.ms();
  if (attempt < 1) attempt = 1;
  // Limits the shift so that it stays below the width of the 64-bit value for large attempt
  // numbers.
  const int doublings = std::min(attempt - 1, 31);
  return static_cast<uint32_t>(std::min(first << doublings, cap));
}

// Returns -1 without an agent, and then done is not called. After 0 the close runs on its own and
// reports through done, if one was given.
int32_t close_on_node(AgentHolder& agents, const std::shared_ptr<RetryTimer>& retries, uint64_t handle,
                      const GMAddrEx& address, std::function<void(uint32_t)> done) {
  AgentRef agent = agents.get();
  if (!agent) return -1;
  (new CloseOnNode(std::move(agent), retries, handle, address, std::move(done)))->send();
  return 0;
}

// One write to all targets of the file.
class WriteFileSession final : public ISAWriteClusterFileCB2, public ISAOpenClusterFileCB, public RangeRequest {
 public:
  WriteFileSession(std::shared_ptr<FileWriter> writer, uint64_t offset, const ClusterBufferRecord* buffers,
                   uint32_t count, IFWWriteFileCB2* cb, uint64_t context, uint32_t timeout,
                   std::vector<FileWriter::Target> nodes)
      : writer_(std::move(writer)),
        cb_(cb),
        context_(context),
        offset_(offset),
        timeout_(timeout),
        start_(writer_->manager_.clock().now_ms()),
        buffers_(buffers, buffers + count),
        nodes_(std::move(nodes)) {
    // Matched by the WorkDone in complete, so the manager counts the write as running from here
    // on, including any time it waits behind an overlapping one.
    writer_->manager_.work().add();
    for (const ClusterBufferRecord& b : buffers_) total_ += b.length;
  }

  Kind kind() const override { return Kind::write; }
  uint64_t offset() const override { return offset_; }
  // The end is exclusive: offset 4096 with 1000 bytes ends at 5096, and a write starting at 5096
  // does not overlap.
  uint64_t end() const override { return offset_ + total_; }
  // Called by finish_write_range once a waiting write has been given its range.
  void go() override { send(); }
  void refused() override { complete(kQuotaExceeded); }

  // Serves the first send as well as the ones after a proxy change or a reopen. The node list must
  // not be empty here, since the first node supplies the proxy address.
  void send() {
    AgentRef agent = writer_->manager_.agents().get();
    if (!agent) {
      complete(kNoAgent);
      return;
    }
    std::vector<uint64_t> handles;
    // Handles are in the order of the node list, which is why result i of the answer can be
    // charged to node i.
    for (const FileWriter::Target& t : nodes_) handles.push_back(t.handle);
    const std::vector<GMAddrEx> addresses = addresses_of_nodes();
    // The descriptors are rebuilt for each send and kept in a member, so they stay valid while the
    // request is in flight.
    gm_bufs_.clear();
    for (const ClusterBufferRecord& b : buffers_) gm_bufs_.push_back(GMBUF{b.length, const_cast<char*>(b.data)});
    // The timeout covers the whole write, with waiting, resends and reopens. With 5000 ms allowed
    // and 1200 spent, 3800 are left; with 6000 spent the request still goes out with 1 ms, so that
    // it ends through a normal answer.
    const uint64_t spent = writer_->manager_.clock().now_ms() - start_;
    const uint32_t remaining = spent >= timeout_ ? 1 : static_cast<uint32_t>(timeout_ - spent);
    agent->get()->asyn_write_cluster_file_2(handles, offset_, gm_bufs_.data(), static_cast<uint32_t>(gm_bufs_.size()),
                                            this, nullptr, remaining, addresses);
  }

  // Sorts the nodes by their result: served ones are counted and leave the list, those with a
  // stale handle stay to be reopened, and the others are given up. The write ends when the list is
  // empty.
  void on_write_cluster_file2(const std::vector<uint32_t>* results, const std::vector<uint64_t>*, uint64_t,
                              const GMBUF*, uint32_t, uint32_t, void*) override {
    // One result per node sent, else the answer is not this write's.
    if (results == nullptr || results->size() != nodes_.size()) {
      access_log(3, "WriteFileSession[%u] answer with %zu results for %zu nodes", writer_->number_,
                 results ? results->size() : 0, nodes_.size());
      complete(sa_err::kProtocol);
      return;
    }
    const uint32_t first = (*results)[0];
    // With a single node left there is no other proxy to try, so the same error falls through to
    // the loop below and gives the node up.
    if ((first == kUnreachable || first == sa_err::kCommError) && nodes_.size() >= 2) {
      access_log(2, "write fail, errno:%d, select proxy again, failed node:%s, new node:%s", static_cast<int>(first),
                 nodes_[0].node.storage_address.toText().c_str(), nodes_[1].node.storage_address.toText().c_str());
      // The node missed this write: it is given up for the file like any
      // failed target, so the attribute rewrite never stamps its older bytes
      // with the newer update time.
      give_up(nodes_[0], first);
      nodes_.erase(nodes_.begin());
      // The send can complete and delete this session, so nothing may follow it but the return.
      send();
      return;
    }
    // A handle the node no longer knows (its service restarted) is opened
    // again while the write has time left; any other error gives the node up.
    const bool in_time = writer_->manager_.clock().now_ms() < start_ + timeout_;
    std::vector<FileWriter::Target> reopen;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const uint32_t error = (*results)[i];
      if (error == 0) {
        // Kept across rounds. With results 0, 0 and a bad handle, two successes are booked and
        // only the third node is opened and sent to again.
        ++successes_;
        continue;
      }
      access_log(3, "WriteFileSession[%u] taskID[%u] fault.file:%s offset:%llu len:%u nodeID:%s. %s", writer_->number_,
                 task_, writer_->store_path_.c_str(), static_cast<unsigned long long>(offset_), total_,
                 node_tag(nodes_[i].node).c_str(), sa_str_error(static_cast<int>(error)));
      if (error == sa_err::kBadHandle && in_time) {
        reopen.push_back(nodes_[i]);
      } else {
        give_up(nodes_[i], error);
      }
    }
    nodes_ = std::move(reopen);
    if (nodes_.empty()) {
      finish();
    } else {
      reopen_nodes();
    }
  }

  void on_open_cluster_file(const std::vector<uint32_t>* results, const char*, const std::vector<uint64_t>* handles,
                            uint32_t, void*) override {
    // Results and handles are matched to nodes by position, so both lists must have the length of
    // the node list.
    if (results == nullptr || handles == nullptr || results->size() != nodes_.size() ||
        handles->size() != nodes_.size()) {
      access_log(3, "WriteFileSession[%u] open answer with %zu results for %zu nodes", writer_->number_,
                 results ? results->size() : 0, nodes_.size());
      // No handle can be tied to a node now, so the nodes still waiting are given up, while
      // successes from earlier rounds still count in finish.
      for (const FileWriter::Target& t : nodes_) give_up(t, sa_err::kProtocol);
      nodes_.clear();
      finish();
      return;
    }
    const uint32_t first = (*results)[0];
    if ((first == kUnreachable || first == sa_err::kCommError) && nodes_.size() >= 2) {
      access_log(2, "open %s fail, errno:%d, select proxy again, failed proxy:%s, new proxy:%s",
                 writer_->store_path_.c_str(), static_cast<int>(first),
                 nodes_[0].node.proxy_address.toText().c_str(), nodes_[1].node.proxy_address.toText().c_str());
      give_up(nodes_[0], first);  // it misses this write, as above
      nodes_.erase(nodes_.begin());
      reopen_nodes();
      return;
    }
    std::vector<FileWriter::Target> kept;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      // An answer without error but with handle 0 is turned into a failure, because handle 0 marks
      // a node that is not open.
      const uint32_t error = (*results)[i] == 0 && (*handles)[i] == 0 ? sa_err::kFailure : (*results)[i];
      if (error != 0) {
        access_log(3, "instid:%u taskid:%u ec:%s file:%s offset:%llu len:%d nodeid:%s", writer_->number_, task_,
                   sa_str_error(static_cast<int>(error)), writer_->store_path_.c_str(),
                   static_cast<unsigned long long>(offset_), static_cast<int>(total_), node_tag(nodes_[i].node).c_str());
        give_up(nodes_[i], error);
        continue;
      }
      FileWriter::Target t = nodes_[i];
      // The handle to use can differ from the one just opened when another write reopened the node
      // first. A 0 means the node is no longer a target; it is then left out without being counted
      // as a failure of this write.
      t.handle = writer_->update_target_handle(t.node, t.handle, (*handles)[i]);
      if (t.handle != 0) kept.push_back(t);
    }
    nodes_ = std::move(kept);
    if (nodes_.empty()) {
      finish();
    } else {
      send();
    }
  }

  // Every node has answered: the write's outcome.
  void finish() {
    // The fallback error is needed because the list can run empty without any recorded error, when
    // the reopened nodes have left the targets in the meantime.
    if (successes_ == 0) {
      complete(last_error_ != 0 ? last_error_ : sa_err::kFailure);
      return;
    }
    {
      // Tells maintenance, or the close, that the update time on the nodes is behind the data.
      std::lock_guard hold(writer_->lock_);
      writer_->dirty_ = true;
    }
    // After a loss the caller hears the result of the attribute rewrite, so the write reports an
    // error if none of the remaining nodes took the new time, even though data were written.
    if (!failed_) {
      complete(0);
      return;
    }
    // A target was lost: the write is done once the others carry the newer
    // update time.
    writer_->update_inline_attr([this](uint32_t error) { complete(error); });
  }

  // Keeps the latest error for a write that reaches no node. The writer may keep the target
  // nevertheless, since remove_target does not drop the last one.
  void give_up(const FileWriter::Target& t, uint32_t error) {
    last_error_ = error;
    failed_ = true;
    writer_->remove_target(node_id_of(t.node));
  }

  // The first node's proxy address, then every node's storage address
  // through the cluster's address mapping.
  std::vector<GMAddrEx> addresses_of_nodes() const {
    std::vector<GMAddrEx> addresses;
    // The list is one longer than the node list: entry 0 is the proxy and entry i + 1 belongs to
    // node i.
    addresses.push_back(nodes_.front().node.proxy_address);
    for (const FileWriter::Target& t : nodes_) {
      GMAddrEx a = t.node.storage_address;
      a.ipv4 = writer_->manager_.map_address(a.ipv4);
      addresses.push_back(a);
    }
    return addresses;
  }

  // Opens the file again on the nodes left (through the first one's proxy).
  void reopen_nodes() {
    // Without an agent the nodes left are given up, and finish still reports on what earlier
    // rounds achieved.
    AgentRef agent = writer_->manager_.agents().get();
    if (!agent) {
      for (const FileWriter::Target& t : nodes_) give_up(t, kNoAgent);
      nodes_.clear();
      finish();
      return;
    }
    agent->get()->asyn_open_cluster_file(cluster_path(writer_->store_path_).c_str(), this, nullptr, kNodeRequestMs,
                                         addresses_of_nodes());
  }

  void complete(uint32_t error) {
    // Declared before the local writer reference below, so it is destroyed after it: the manager
    // stops counting this write only when the session's hold on the writer is gone.
    WorkDone done{writer_->manager_.work()};
    // Booked before the caller hears, so that its next write is checked
    // against it.
    writer_->manager_.space().update_space_info(error, increment, user.empty() ? nullptr : user.c_str());
    cb_->on_fw_write_file(static_cast<int32_t>(error), buffers_.data(), static_cast<uint32_t>(buffers_.size()),
                          offset_, total_, error == 0 ? total_ : 0, context_);
    // A write refused for quota never entered the running ranges. Releasing its offset would free
    // the range of another write that starts at the same place.
    if (error != kQuotaExceeded) writer_->finish_write_range(offset_);
    // Takes the reference out of the session so that the writer outlives the session's own
    // deletion.
    std::shared_ptr<FileWriter> writer = std::move(writer_);
    delete this;
  }

 private:
  std::shared_ptr<FileWriter> writer_;
  IFWWriteFileCB2* const cb_;
  const uint64_t context_;
  const uint64_t offset_;
  const uint32_t timeout_;
  const uint64_t start_;
  // A copy of the records, so the caller's array is not needed after the constructor. The data
  // pointers are taken over as they are, and the bytes must stay valid until the callback has run.
  const std::vector<ClusterBufferRecord> buffers_;
  std::vector<GMBUF> gm_bufs_;
  uint32_t total_ = 0;
  std::vector<FileWriter::Target> nodes_;  // still to be served; one answer awaited at a time
  uint32_t successes_ = 0;
  uint32_t last_error_ = 0;
  bool failed_ = false;
  const uint32_t task_ = ++g_task_ids;
};

FileWriter::FileWriter(Manager& manager) : manager_(manager), number_(++g_writer_numbers) {}

// Runs when the last shared reference is gone, so no lock is needed. In-flight opens, refreshes
// and writes hold such a reference, which means none of them can still be using these handles.
FileWriter::~FileWriter() {
  for (const Target& t : targets_) {
    close_on_node(manager_.agents(), manager_.retries(), t.handle, t.node.storage_address);
  }
}

uint64_t FileWriter::file_length() {
  std::lock_guard hold(lock_);
  return file_length_;
}

size_t FileWriter::target_count() {
  std::lock_guard hold(lock_);
  return targets_.size();
}

// Gives the storage address of the first target, not its proxy address, and a default address when
// there are no targets.
GMAddrEx FileWriter::proxy_node_address() {
  std::lock_guard hold(lock_);
  return targets_.empty() ? GMAddrEx{} : targets_.front().node.storage_address;
}

// Returns a copy, so a write works on the targets of its start even when others add or remove
// nodes meanwhile.
std::vector<FileWriter::Target> FileWriter::targets() {
  std::lock_guard hold(lock_);
  return targets_;
}

// The open state is -1 before the first open, 1 while one runs and 0 once it has ended. Calls
// during a running open join its waiters, calls after a successful one are answered at once, and a
// call after a failed one starts over.
void FileWriter::asyn_open_file(uint64_t handle, const char* name, uint8_t copies, IFWOpenFileCB* cb,
                                uint64_t context, int32_t slice_kind, uint64_t file_length, bool create,
                                int32_t timeout) {
  if (!manager_.agents().get()) {
    cb->on_fw_open_file(static_cast<int32_t>(kNoAgent), name, 0, context);
    return;
  }
  access_log(1, "FileWriter[%u] file: %s handle %llu ", number_, name, static_cast<unsigned long long>(handle));
  LookupRequest request;
  {
    std::unique_lock hold(lock_);
    if (open_state_ == 0 && open_result_ == 0) {
      access_log(1, "FileWriter[%u] syn finished Ret:%d,writeConut%d", number_, open_result_, copies);
      const uint32_t block = block_size_of(slice_kind_);
      // Released before the callback so that the caller may use the writer from inside it.
      hold.unlock();
      cb->on_fw_open_file(create ? static_cast<int32_t>(sa_err::kExists) : 0, name, block, context);
      return;
    }
    // The name and paths are set once: writes and answers read them
    // without the lock. Without a file id the writer stays never opened
    // and nothing reaches a node.
    if (open_state_ == -1) {
      if (!get_store_path(name, store_path_, file_id_)) {
        access_log(3, "FileWriter[%u] file: %s no file id (digest failed)", number_, name);
        hold.unlock();
        cb->on_fw_open_file(static_cast<int32_t>(sa_err::kFailure), name, 0, context);
        return;
      }
      name_ = name;
    }
    waiters_.push_back({cb, handle, context, create});
    if (open_state_ == 1) return;  // answered when the running open ends
    // Only the call that starts the open sets these values. A call that joins a running open keeps
    // just its callback, handle, context and create flag.
    slice_kind_ = slice_kind;
    create_ = create;
    file_length_ = file_length;
    copies_ = copies;
    open_state_ = 1;
    // The lookup and the node opens get a plain pointer to the writer, so this reference to itself
    // keeps it alive until end_open.
    opening_ = shared_from_this();
    manager_.work().add();
    request.cluster_id = manager_.cluster_id();
    request.store_path = store_path_;
    request.file_id = file_id_;
    request.copies = copies;
    request.newest_only = true;
    request.missing_allowed = create;
    // Marks the lookup as part of an open. A refresh uses 0, and on_get_file_nodes tells the two
    // apart by this value.
    request.context = 1;
    request.timeout_ms = static_cast<uint32_t>(timeout);
  }
  access_log(1, " filename %s ", name);
  // Called without the lock because the answer takes it, possibly on this same thread.
  manager_.lookup_file_nodes(request, this);
}

void FileWriter::on_get_file_nodes(int32_t error, uint32_t, const char*, uint8_t copies, const FileAttrRecord& attr,
                                   uint64_t file_length, const NodeList& nodes, uint64_t context) {
  if (context != 1) {
    update_nodes(error, attr, file_length, nodes);
    return;
  }
  bool create = false;
  uint64_t length = 0;
  int32_t slice_kind = -1;
  {
    std::lock_guard hold(lock_);
    create = create_;
    // A missing file is no error for a create; other lookup errors end the open.
    if (error != 0 && !(create && error == static_cast<int32_t>(sa_err::kNoEntry))) {
      access_log(3, "FileWriter[%u]::deal_open_file Error Ret:%d", number_, error);
    } else if (attr.update_time != 0) {
      // The file is there, so its stored attributes and length replace the requested ones, even
      // for a create. The nodes are then opened rather than created.
      attr_ = attr;
      file_length_ = file_length;
      new_file_ = false;
      error = 0;
    } else if (!create) {
      error = static_cast<int32_t>(sa_err::kNoEntry);
    } else {
      attr_ = FileAttrRecord{};
      // The copy count asked for wins; 0 leaves the choice to the count that came with the lookup.
      attr_.copies = copies_ != 0 ? copies_ : copies;
      attr_.slice_kind = slice_kind_;
      new_file_ = true;
      error = 0;
    }
    if (error == 0 && nodes.empty()) {
      access_log(3, "FileWriter[%u]::deal_open_file file:%s Without Valid Node", number_, name_.c_str());
      error = static_cast<int32_t>(kNoNode);
    }
    length = file_length_;
    slice_kind = slice_kind_;
    // From here on the flag means that the file has to be made on the nodes, not that the caller
    // asked for a create.
    create = new_file_;
  }
  if (error != 0) {
    end_open(error);
    return;
  }
  open_on_nodes(manager_.agents(), store_path_, nodes, create, length, slice_kind, inline_attr(),
                [this](int32_t rc, const OpenedNodes& opened) { on_nodes_opened(rc, opened); });
}

void FileWriter::on_nodes_opened(int32_t error, const OpenedNodes& opened) {
  if (error != 0) {
    access_log(3, "%s : %s", store_path_.c_str(), sa_str_error(error));
    end_open(error);
    return;
  }
  bool existed = false;
  {
    std::lock_guard hold(lock_);
    // One node with a handle is enough. If two of three nodes opened, the writer starts with two
    // targets.
    for (const OpenedNode& n : opened) {
      if (n.handle != 0) targets_.push_back({n.node, n.handle});
    }
    closed_ = false;
    existed = !new_file_;
    access_log(1, "Get InnerClusterFileAttr successful kValue:%d UpdataTime:%llu", attr_.copies,
               static_cast<unsigned long long>(attr_.update_time));
  }
  // For a file that was there before, this code is a successful end; end_open turns it into the
  // right answer for each waiter.
  end_open(existed ? static_cast<int32_t>(sa_err::kExists) : 0);
}

void FileWriter::end_open(int32_t error) {
  std::vector<Waiter> waiters;
  bool create = false;
  uint32_t block = 0;
  std::shared_ptr<FileWriter> self;
  {
    std::lock_guard hold(lock_);
    access_log(1, "FileWriter[%u]::call_back_user File: %s ret=%s  kValue:%d UpdataTime:%llu FileLen:%llu", number_,
               name_.c_str(), sa_str_error(error), attr_.copies, static_cast<unsigned long long>(attr_.update_time),
               static_cast<unsigned long long>(file_length_));
    // Waiters are taken out and the state is set to ended under one lock, so that an open started
    // from a callback below begins afresh instead of joining this one.
    waiters.swap(waiters_);
    open_state_ = 0;
    // An existing file is stored as success, which lets later calls be answered without another
    // lookup.
    open_result_ = error == static_cast<int32_t>(sa_err::kExists) ? 0 : error;
    create = create_;
    block = block_size_of(slice_kind_);
    self = std::move(opening_);
  }
  const std::string name = name_;
  for (const Waiter& w : waiters) {
    if (error == 0) {
      w.cb->on_fw_open_file(0, name.c_str(), block, w.context);
    } else if (error == static_cast<int32_t>(sa_err::kExists)) {
      // One outcome, two answers: a caller that wanted to create hears that the file exists, a
      // plain open hears 0.
      w.cb->on_fw_open_file(w.create ? error : 0, name.c_str(), block, w.context);
    } else if (w.create == create) {
      w.cb->on_fw_open_file(error, name.c_str(), 0, w.context);
    } else {
      // The open failed for the other kind of open: this one tries its own.
      asyn_open_file(w.handle, name.c_str(), copies_, w.cb, w.context, slice_kind_, 0, w.create,
                     static_cast<int32_t>(kNodeRequestMs));
    }
  }
  if (self) {
    // Taken from the writer before the reference is dropped, because the member that leads to the
    // manager may be gone afterwards.
    InFlight& work = manager_.work();
    self.reset();  // the writer may go here, while the manager still waits
    work.done();
  }
}

void FileWriter::asyn_write_file(uint64_t offset, const ClusterBufferRecord* buffers, uint32_t count,
                                 IFWWriteFileCB2* cb, uint64_t context, int32_t timeout, std::string user) {
  std::vector<Target> nodes = targets();
  if (nodes.empty()) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += buffers[i].length;
    access_log(3, "File%s,offset:%llu,len:%d,. No Available Node", store_path_.c_str(),
               static_cast<unsigned long long>(offset), static_cast<int>(total));
    cb->on_fw_write_file(static_cast<int32_t>(kNoNode), buffers, count, offset, total, 0, context);
    return;
  }
  {
    std::lock_guard hold(lock_);
    // Restarts the quiet period, so a refresh will not replace attributes or targets shortly after
    // this write.
    last_write_ms_ = manager_.clock().now_ms();
  }
  auto* session = new WriteFileSession(shared_from_this(), offset, buffers, count, cb, context,
                                       static_cast<uint32_t>(timeout), std::move(nodes));
  // Must be set before the range check, which uses the user for the quota.
  session->user = std::move(user);
  // With 1 the session belongs to the waiting list and may already be running on another thread,
  // so it is not touched again here.
  const int rc = check_write_range(session);
  if (rc == 2) {
    session->complete(kQuotaExceeded);
  } else if (rc == 0) {
    session->send();
  }
}

namespace {
// What a request holds while it runs: a write its bytes; a new end of the
// file every byte that a write may be putting beyond it.
std::pair<uint64_t, uint64_t> range_of(const RangeRequest& r) {
  if (r.kind() == RangeRequest::Kind::end_of_file) return {0, UINT64_MAX};
  return {r.offset(), r.end()};
}
}  // namespace

int FileWriter::check_write_range(RangeRequest* request) {
  std::lock_guard hold(lock_);
  return check_range_locked(request);
}

// Returns 0 when the range is taken, 1 when the request was queued and 2 when it would exceed the
// quota. The caller holds the lock.
int FileWriter::check_range_locked(RangeRequest* request) {
  const bool truncate = request->kind() == RangeRequest::Kind::end_of_file;
  if (truncate || request->end() > file_length_) {
    // With a length of 1000, a write ending at 1500 grows the file by 500, while a new end at 400
    // gives -600. Only growth is checked against the quota, but both are booked in the increment.
    const int64_t growth = static_cast<int64_t>(request->end() - file_length_);
    // A refusal leaves before length, ranges or queue change, so there is nothing to undo.
    if (growth > 0 &&
        manager_.space().is_over_quota(request->user.empty() ? nullptr : request->user.c_str(), growth))
      return 2;
    // Added rather than set, because a queued request passes here again. Normally the second pass
    // finds the length already raised and adds nothing; if a truncation lowered it in between, the
    // new difference is added.
    request->increment += growth;
    // The length moves before any byte is written, so the next request measures its growth from
    // the new end and the same bytes are not charged twice.
    file_length_ = request->end();
  }
  const auto [start, end] = range_of(*request);
  // Both ranges are half open: 0 to 4096 and 4096 to 8192 can run together, while 4000 to 5000 has
  // to wait for the first.
  const auto overlaps = [&](uint64_t first, uint64_t last) { return end > first && start < last; };
  // Requests that wait keep their order: a later one that overlaps a
  // waiting one waits behind it.
  bool wait = std::any_of(ranges_.begin(), ranges_.end(), [&](const auto& r) { return overlaps(r.first, r.second); });
  for (const RangeRequest* queued : overlap_) {
    if (wait) break;
    const auto [first, last] = range_of(*queued);
    wait = overlaps(first, last);
  }
  if (wait) {
    access_log(1, " WriteIO[%u] offset: %llu end:%llu is writing overlap area Input to list", number_,
               static_cast<unsigned long long>(request->offset()), static_cast<unsigned long long>(request->end()));
    overlap_.push_back(request);
    return 1;
  }
  // Keyed by the start, which is the value finish_write_range needs to release it.
  ranges_[start] = end;
  return 0;
}

void FileWriter::finish_write_range(uint64_t offset) {
  std::vector<std::pair<RangeRequest*, int>> decided;
  {
    // All waiting requests are checked again in their order in one go, so
    // that none arriving meanwhile overtakes them.
    std::lock_guard hold(lock_);
    ranges_.erase(offset);
    std::list<RangeRequest*> waiting;
    // The list is emptied first, so that a request is compared with the running ranges and the
    // earlier ones queued again, not with itself.
    waiting.swap(overlap_);
    for (RangeRequest* r : waiting) {
      const int rc = check_range_locked(r);
      if (rc != 1) decided.emplace_back(r, rc);
    }
  }
  // Run without the lock, since a request that ends at once comes back into finish_write_range. It
  // may also delete itself, so it is not used after the call.
  for (const auto& [r, rc] : decided) {
    if (rc == 0) {
      r->go();
    } else {
      r->refused();
    }
  }
}

void FileWriter::remove_target(const Id128& node_id) {
  Target gone;
  {
    std::lock_guard hold(lock_);
    // A writer with no targets could not go on, so the last one is kept and marked for an
    // attribute rewrite instead.
    if (targets_.size() < 2) {
      dirty_ = true;  // the last target stays
      return;
    }
    auto it = std::find_if(targets_.begin(), targets_.end(),
                           [&](const Target& t) { return node_id_of(t.node) == node_id; });
    // Another write may have dropped the same node already; its handle is then not closed a second
    // time.
    if (it == targets_.end()) return;
    gone = *it;
    targets_.erase(it);
    // Forces the next stamp more than kSameCopyMs past the current update time, so that the lost
    // node's older copy can be told from the remaining ones even if the cluster time has barely
    // moved.
    stamp_floor_ = std::max(stamp_floor_, attr_.update_time + kSameCopyMs + 1);
    if (std::find(given_up_.begin(), given_up_.end(), node_id) == given_up_.end()) given_up_.push_back(node_id);
  }
  close_on_node(manager_.agents(), manager_.retries(), gone.handle, gone.node.storage_address);
}

// Settles which handle counts when several writes reopen the same node. Say the target has 5: the
// first write opens 8 and replaces it. The second, which also used 5, opens 9, finds 8, gets 8
// back and has its 9 closed.
uint64_t FileWriter::update_target_handle(const NodeRecord& node, uint64_t used, uint64_t opened) {
  uint64_t use = 0;
  GMAddrEx address = node.storage_address;
  {
    std::lock_guard hold(lock_);
    auto it = std::find_if(targets_.begin(), targets_.end(),
                           [&](const Target& t) { return node_id_of(t.node) == node_id_of(node); });
    if (it != targets_.end()) {
      if (it->handle == used) it->handle = opened;  // else another write's re-open was first
      use = it->handle;
      address = it->node.storage_address;
    }
  }
  if (use == 0) access_log(3, "更新句柄时未找到节点：%s", node.storage_address.toText().c_str());
  // Covers both losers, a handle opened too late and one for a node that is no longer a target;
  // either would otherwise stay open on the node.
  if (use != opened) close_on_node(manager_.agents(), manager_.retries(), opened, address);
  return use;
}

uint64_t FileWriter::stamp_floor() {
  std::lock_guard hold(lock_);
  return stamp_floor_;
}

bool FileWriter::given_up(const Id128& node_id) {
  std::lock_guard hold(lock_);
  return std::find(given_up_.begin(), given_up_.end(), node_id) != given_up_.end();
}

InlineAttr FileWriter::inline_attr() {
  std::lock_guard hold(lock_);
  return inline_attr_locked();
}

// Fills the first ten bytes: the update time in host byte order in 0 to 7, then copies and flag.
// The caller holds the lock, as the stamp is also stored in the writer.
InlineAttr FileWriter::inline_attr_locked() {
  InlineAttr out{};
  uint64_t now = std::max(manager_.cluster_time(), stamp_floor_);
  // An update time of 0 is read as a missing file when the writer opens, so it must not be
  // written.
  if (now == 0) now = 1;
  // Remembered so that a later lookup with a smaller time is recognised as older.
  attr_.update_time = now;
  std::memcpy(out.data(), &now, 8);
  out.data()[8] = attr_.copies;
  out.data()[9] = attr_.flag;
  return out;
}

namespace {
// Collects the answers of one rewrite and deletes itself after the last. One node that took the
// attributes makes it a success; otherwise the latest error is reported.
class InlineAttrUpdate final : public ISASetClusterFileInlineAttr {
 public:
  InlineAttrUpdate(size_t count, std::function<void(uint32_t)> done) : outstanding_(count), done_(std::move(done)) {}
  void on_set_cluster_file_inline_attr(uint32_t error, const char*, const InlineAttr*, uint32_t, uint32_t,
                                       const InlineAttr*, void*) override {
    bool last = false;
    {
      std::lock_guard hold(lock_);
      if (error == 0) {
        any_ = true;
      } else {
        access_log(2, "inline attributes ret:%d,errMsg:%s", static_cast<int>(error),
                   sa_str_error(static_cast<int>(error)));
        last_error_ = error;
      }
      last = --outstanding_ == 0;
    }
    if (!last) return;
    done_(any_ ? 0 : last_error_);
    delete this;
  }

 private:
  std::mutex lock_;
  size_t outstanding_;
  bool any_ = false;
  uint32_t last_error_ = 0;
  std::function<void(uint32_t)> done_;
};
}  // namespace

void FileWriter::update_inline_attr(std::function<void(uint32_t)> done) {
  std::vector<Target> nodes;
  InlineAttr block{};
  {
    std::lock_guard hold(lock_);
    nodes = targets_;
    // Made under the same lock as the target copy, so the stamp respects any floor set by a target
    // already removed from that copy.
    if (!nodes.empty()) block = inline_attr_locked();
  }
  if (nodes.empty()) {
    access_log(2, "FileWriter[%u] target node list empty!", number_);
    done(kNoNode);
    return;
  }
  AgentRef agent = manager_.agents().get();
  if (!agent) {
    access_log(3, "agent is NULL");
    done(kNoAgent);
    return;
  }
  // Held as a reference to the manager's counter because the completion below uses it after the
  // writer may have been destroyed.
  InFlight& work = manager_.work();
  work.add();
  auto* update = new InlineAttrUpdate(
      nodes.size(), [self = shared_from_this(), done = std::move(done), &work](uint32_t e) mutable {
        if (e == 0) {
          std::lock_guard hold(self->lock_);
          // Cleared only on success; after a failure the mark stays and a later check tries again.
          self->dirty_ = false;
        }
        done(e);
        self.reset();  // the writer may go here, while the manager still waits
        work.done();
      });
  if (attr_pass_hook_) attr_pass_hook_();
  const std::string path = cluster_path(store_path_);
  // Works on local copies, because the last answer can delete the update object and release the
  // writer before the loop is left.
  for (const Target& t : nodes) {
    agent->get()->asyn_set_cluster_file_inline_attr(path.c_str(), block.data(), 0, 10, update, 0, nullptr,
                                                    kNodeRequestMs, &t.node.storage_address);
  }
}

// Stops further maintenance and stamps written data one last time. The node handles stay open here
// and are closed by the destructor.
void FileWriter::set_close_flag() {
  bool dirty = false;
  {
    std::lock_guard hold(lock_);
    access_log(1, "FileWriter[%u] m_close = %d", number_, closed_ ? 1 : 0);
    closed_ = true;
    dirty = dirty_ && !targets_.empty();
  }
  if (dirty) update_inline_attr([](uint32_t) {});
}

// Needs the lock held. With the last write begun at 100000 ms the file is quiet from 130000 ms on,
// provided no range is still running.
bool FileWriter::quiet_locked() const {
  return ranges_.empty() && manager_.clock().now_ms() - last_write_ms_ >= kQuietMs;
}

void FileWriter::maintain_nodes_info() {
  LookupRequest request;
  bool rewrite = false;
  {
    std::lock_guard hold(lock_);
    if (closed_ || open_state_ != 0) return;
    // Written data make the inline attributes (update time) stale: they
    // are rewritten at the next check.
    rewrite = dirty_ && !attr_updating_;
    attr_updating_ = attr_updating_ || rewrite;
  }
  if (rewrite) {
    // Called without the lock because the completion takes it and can run at once, for instance
    // without an agent. The running mark is cleared whatever the result was.
    update_inline_attr([self = shared_from_this()](uint32_t) {
      std::lock_guard hold(self->lock_);
      self->attr_updating_ = false;
    });
  }
  {
    std::lock_guard hold(lock_);
    // Tested again because the lock was released for the rewrite and the file may have been closed
    // meanwhile.
    if (closed_ || refreshing_) return;
    if (++checks_ < kChecksPerRefresh) return;
    checks_ = 0;
    // Serves as the mark of a running refresh and keeps the writer alive, since lookup and opens
    // are given a plain pointer to it.
    refreshing_ = shared_from_this();
    request.cluster_id = manager_.cluster_id();
    request.store_path = store_path_;
    request.file_id = file_id_;
    request.copies = attr_.copies;
    request.newest_only = true;
    request.context = 0;
    request.timeout_ms = kNodeRequestMs;
  }
  manager_.work().add();
  manager_.lookup_file_nodes(request, this);
}

// Every path of a refresh has to end here once. Otherwise no new refresh could start, the writer
// would hold itself and the manager would go on waiting.
void FileWriter::end_refresh() {
  std::shared_ptr<FileWriter> self;
  {
    std::lock_guard hold(lock_);
    self = std::move(refreshing_);
  }
  InFlight& work = manager_.work();
  self.reset();  // the writer may go here, while the manager still waits
  work.done();
}

void FileWriter::update_nodes(int32_t error, const FileAttrRecord& attr, uint64_t file_length, const NodeList& nodes) {
  NodeList fresh;
  std::vector<Target> restarted;
  {
    std::lock_guard hold(lock_);
    // Records follow the node cache; each keeps the start stamp of the
    // service its handle was opened on, so that a restart is still seen.
    for (Target& t : targets_) {
      NodeRecord record;
      // A node missing from the cache keeps its previous record.
      if (manager_.get_node_info(manager_.cluster_id(), node_id_of(t.node), record) != 0) continue;
      record.start_stamp = t.node.start_stamp;
      t.node = record;
    }
    // The nodes may answer with a state from before the writer's latest stamp. With an own time of
    // 2000 and 1900 from the lookup, the answer is ignored.
    const bool older = !targets_.empty() && attr.update_time < attr_.update_time;
    if (error == 0 && attr.update_time != 0 && quiet_locked() && !dirty_ && !older) {
      // Parked until the new nodes are open; on_new_nodes_open takes them over only if the file is
      // still quiet then.
      fresh_attr_ = attr;
      fresh_length_ = file_length;
      for (const NodeRecord& n : nodes) {
        auto it = std::find_if(targets_.begin(), targets_.end(),
                               [&](const Target& t) { return node_id_of(t.node) == node_id_of(n); });
        // Same node and same service start, so the handle is still good and nothing has to be
        // opened.
        if (it != targets_.end() && it->node.start_stamp == n.start_stamp) continue;
        if (it != targets_.end()) {
          access_log(1, "FileWriter[%u]::extract_new_nodes node：%s's  SA reboot, open file again", number_,
                     n.storage_address.toText().c_str());
          restarted.push_back(*it);
          targets_.erase(it);
        }
        fresh.push_back(n);
      }
    }
  }
  // The handle died with the old service; the close is answered 9, final.
  for (const Target& t : restarted) {
    close_on_node(manager_.agents(), manager_.retries(), t.handle, t.node.storage_address);
  }
  // With no node to open the refresh is over, and the parked attributes are not taken over.
  if (fresh.empty()) {
    end_refresh();
    return;
  }
  access_log(1, "[%u]:update_nodes recv updateAttr ret. Update Store Node.", number_);
  open_on_nodes(manager_.agents(), store_path_, fresh, false, 0, -1, InlineAttr{},
                [this](int32_t rc, const OpenedNodes& opened) { on_new_nodes_open(rc, opened); });
}

void FileWriter::on_new_nodes_open(int32_t error, const OpenedNodes& opened) {
  std::vector<Target> unused;  // handles opened here that are not kept
  {
    std::lock_guard hold(lock_);
    // Checked again because a write may have started during the open. A node added now would lack
    // that write's bytes, so its handle is closed instead.
    const bool take = error == 0 && !closed_ && quiet_locked();
    for (const OpenedNode& n : opened) {
      if (n.handle == 0) continue;
      const bool known = std::any_of(targets_.begin(), targets_.end(),
                                     [&](const Target& t) { return node_id_of(t.node) == node_id_of(n.node); });
      if (take && !known) {
        targets_.push_back({n.node, n.handle});
      } else {
        unused.push_back({n.node, n.handle});
      }
    }
    if (take) {
      attr_ = fresh_attr_;
      file_length_ = fresh_length_;
      // Ring order from the file id: the first target is the proxy.
      NodeList ring;
      for (const Target& t : targets_) ring.push_back(t.node);
      sort_ring(file_id_, ring);
      std::vector<Target> ordered;
      for (const NodeRecord& n : ring) {
        // Each ring entry moves its target over together with the handle, which relies on the
        // sorting to reorder the same nodes without adding any.
        auto it = std::find_if(targets_.begin(), targets_.end(),
                               [&](const Target& t) { return node_id_of(t.node) == node_id_of(n); });
        ordered.push_back(*it);
        targets_.erase(it);
      }
      targets_ = std::move(ordered);
      // A count of 0 is treated as 3. Nodes beyond the count are cut from the end of the ring, so
      // with four targets and three copies the fourth is closed.
      const size_t copies = attr_.copies != 0 ? attr_.copies : 3;
      while (targets_.size() > copies) {
        unused.push_back(targets_.back());
        targets_.pop_back();
      }
    }
  }
  for (const Target& t : unused) {
    close_on_node(manager_.agents(), manager_.retries(), t.handle, t.node.storage_address);
  }
  end_refresh();
}
