/*
 * Creates and deletes a cluster file on several storage nodes through sessions that own
 * themselves. Both kinds first look the file up through the manager, then send one request per
 * node and count the answers down. The counter starts one above the number of requests, and the
 * sender gives up that extra count after its loop, so the session cannot end while requests are
 * still going out. Creation makes missing directories on a node before it retries there; deletion
 * closes cached handles before it sends deletes. The last count combines the results, calls the
 * completion once and deletes the session.
 */
#include "storage/access/core/file_sessions.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "storage/access/core/access_errors.h"
#include "storage/access/core/access_log.h"
#include "storage/access/core/manager.h"
#include "storage/common/sa_error.h"

namespace {

constexpr size_t kMaxDeletes = 6;

// What one request to a target carries back with its answer.
struct TargetContext {
  Id128 node_id;
  GMAddrEx address;
  bool by_address = true;  // false: the node is reached without its address
  // Directories still to make, the deepest last, after their parent.
  std::vector<std::string> dirs;
  size_t mkdirs = 0;  // directory creates sent for this target
  // Null tells the agent call to go without an address; the pointer otherwise points into this
  // context, which stays alive until the target is counted as done.
  const GMAddrEx* where() const { return by_address ? &address : nullptr; }
};

constexpr size_t kMaxDirDepth = 8;

// Handles both plain creation and creation with data; create_write_ picks the agent call, the
// completion and the extra check on written bytes. The targets progress independently, each with
// its own TargetContext, and share only the counters and flags at the end of the class.
class CreateFileSession final : public IGetFileNodesNT,
                                 public ISACreatFileCB2,
                                 public ISACreateWriteFileCB,
                                 public ISACreateDirCB {
 public:
  CreateFileSession(Manager& manager, const FileCreateRequest& request)
      : manager_(manager),
        name_(request.name),
        copies_(request.copies),
        slice_kind_(request.slice_kind),
        file_length_(request.file_length),
        context_(request.context),
        timeout_(static_cast<uint32_t>(request.timeout)),
        start_(manager.clock().now_ms()),
        create_write_(request.write_cb != nullptr),
        write_cb_(request.write_cb),
        create_cb_(request.create_cb),
        data_(request.data),
        data_length_(request.data_length),
        creation_argument_(request.creation_argument) {
    // Balanced by the WorkDone in finish, so each path has to end there.
    manager_.work().add();
    if (request.create_options != nullptr && !create_write_) {
      // Copies sizeof options_ bytes, so the caller's block must be at least that long. Without a
      // block the strategy stays all zero.
      std::memcpy(&options_, request.create_options, sizeof options_);
    }
    if (create_write_) options_.expired_access = 1;  // kept, never sent
    // Update time and create time: the cluster clock now, never 0.
    uint64_t now = manager.cluster_time();
    // on_get_file_nodes takes an update time of 0 as "no such file", so a clock reading of 0 is
    // raised to 1.
    if (now == 0) now = 1;
    std::memcpy(inline_.data(), &now, 8);
    // The attribute starts with the eight bytes of the time, which puts the copy count at offset
    // 8.
    inline_.data()[8] = copies_;
    have_id_ = get_store_path(name_, store_path_, file_id_);
  }

  void start() {
    if (!have_id_) {
      // Like a refusal: answered on a worker, never on the caller's thread.
      access_log(3, "create file: %s failed, no file id (digest failed)", name_.c_str());
      manager_.answer_later([this] { finish(sa_err::kFailure, 0); });
      return;
    }
    access_log(1, "create file: %s get file attr wait cb", name_.c_str());
    LookupRequest request;
    request.cluster_id = manager_.cluster_id();
    request.store_path = store_path_;
    request.file_id = file_id_;
    request.copies = copies_;
    // Not finding the file is the normal case here, and on_get_file_nodes lets both not-found
    // errors through as well.
    request.newest_only = true;
    request.missing_allowed = true;
    request.context = context_;
    request.timeout_ms = timeout_;
    manager_.lookup_file_nodes(request, this);
  }

  void on_get_file_nodes(int32_t error, uint32_t, const char*, uint8_t, const FileAttrRecord& attr, uint64_t,
                         const NodeList& nodes, uint64_t) override {
    if (error != 0 && error != static_cast<int32_t>(sa_err::kNoEntry) &&
        error != static_cast<int32_t>(sa_err::kPathNotFound)) {
      access_log(3, "create file: %s failed, ec:%d", name_.c_str(), error);
      finish(static_cast<uint32_t>(error), 0);
      return;
    }
    // A nonzero update time means the file exists. Plain creation stops here, while creation with
    // data goes on to the targets.
    if (attr.update_time != 0 && !create_write_) {
      access_log(3, "file: %s  file already existed", name_.c_str());
      finish(sa_err::kExists, 0);
      return;
    }
    if (nodes.empty()) {
      access_log(2, "file: %s succ but node tab is empty", name_.c_str());
      finish(kNoNode, 0);
      return;
    }
    const uint64_t spent = manager_.clock().now_ms() - start_;
    // The lookup has used part of the caller's time. With a time-out of 5000 and 1200 spent, the
    // creates get 3800; this check also keeps the unsigned subtraction below from wrapping.
    if (spent >= timeout_) {
      access_log(3, "file: %s succ but time out cb user，usedTime:%d ", name_.c_str(), static_cast<int>(spent));
      finish(sa_err::kTimedOut, 0);
      return;
    }
    access_log(1, "%s asyn_send_create_req send count :%d", name_.c_str(), static_cast<int>(nodes.size()));
    send_creates(nodes, static_cast<uint32_t>(timeout_ - spent));
  }

  void on_creat_file2(uint32_t error, const char* path, uint64_t length, uint32_t, uint8_t, uint32_t, int64_t,
                      uint8_t, void* context) override {
    access_log(1, "filename %s filelen %llu ec %d", path ? path : "", static_cast<unsigned long long>(length),
               static_cast<int>(error));
    // A plain create writes no data, so it passes 0 and 0 as the requested and written sizes.
    on_create_answer(error, path, 0, 0, static_cast<TargetContext*>(context));
  }

  void on_create_write_file(uint32_t error, const char* path, uint64_t, uint32_t, void*, const char*, uint64_t,
                            uint32_t data_length, uint32_t written, void* context) override {
    on_create_answer(error, path, data_length, written, static_cast<TargetContext*>(context));
  }

  // Walks up until a parent can be made, then back down, and finally retries the file. If "p/a/b"
  // is refused for a missing parent, it is pushed and "p/a" is requested; once that succeeds,
  // "p/a/b" is popped and requested, and with the stack empty the create is sent again.
  void on_create_dir(uint32_t error, const char* path, void* context) override {
    auto* target = static_cast<TargetContext*>(context);
    const std::string dir = path ? path : "";
    AgentRef agent = manager_.agents().get();
    // A node without the parent directory (a fresh node) gets the parents
    // first, up to a bounded depth.
    size_t cut = dir.rfind('/');
    while (cut != std::string::npos && cut > 0 && dir[cut - 1] == '/') --cut;  // "a//b": the parent is "a"
    // The order of the tests matters: mkdirs rises only when the others hold. It is not reset on
    // the way down, so a target gets at most 15 steps to a parent, with at most 8 directories
    // waiting at once.
    if ((error == sa_err::kNoEntry || error == sa_err::kPathNotFound) && agent && cut != std::string::npos &&
        cut > 0 && target->dirs.size() < kMaxDirDepth && ++target->mkdirs < 2 * kMaxDirDepth) {
      target->dirs.push_back(dir);
      agent->get()->asyn_create_dir(dir.substr(0, cut).c_str(), this, target, kNodeRequestMs, target->where());
      return;
    }
    // A directory that already exists serves as well as a new one, for instance when another
    // session made it in between.
    if (error == 0 || error == sa_err::kDirExists) {
      if (agent && !target->dirs.empty()) {
        const std::string next = target->dirs.back();
        target->dirs.pop_back();
        agent->get()->asyn_create_dir(next.c_str(), this, target, kNodeRequestMs, target->where());
        return;
      }
      if (agent) {
        send_create(agent->get(), *target, timeout_);
        return;
      }
      // Without an agent neither the next directory nor the create can be sent, so the target
      // counts as failed with this error and not as a success.
      error = kNoAgent;
    }
    access_log(3, "file: %s failed.ec:%d", path ? path : "", static_cast<int>(error));
    count_target_done(false, error, target);
  }

 private:
  void send_creates(const NodeList& targets, uint32_t timeout) {
    AgentRef agent = manager_.agents().get();
    if (!agent) {
      finish(kNoAgent, 0);
      return;
    }
    // One count more than the targets while sending: answers that all come
    // before the loop ends cannot free the session under it.
    {
      std::lock_guard hold(lock_);
      outstanding_ = static_cast<uint32_t>(targets.size()) + 1;
    }
    for (const NodeRecord& node : targets) {
      // Plain creation addresses each node directly. Creation with data does so only for nodes
      // whose flag is 0; for the others where() gives null.
      auto* target = new TargetContext{node_id_of(node), node.storage_address, !create_write_ || node.node_flag == 0, {}, 0};
      access_log(1, "file: %s send req to node: %s", store_path_.c_str(), node_tag(node).c_str());
      send_create(agent->get(), *target, timeout);
    }
    // Gives up the extra count. If all answers are already in, this call finishes and deletes the
    // session, so nothing may follow it.
    release_one();
  }

  // Used for the first attempt and again after directories were made. The requests carry pointers
  // to inline_, options_ and the target, which stay valid because the session and the target live
  // until this answer is counted.
  void send_create(IAsynBlockAgent3_1* agent, TargetContext& target, uint32_t timeout) {
    const std::string path = cluster_path(store_path_);
    if (create_write_) {
      agent->asyn_create_write_file(path.c_str(), file_length_, creation_argument_, static_cast<uint32_t>(slice_kind_),
                                    0, data_, data_length_, &inline_, this, &target, timeout, target.where());
    } else {
      agent->asyn_create_file2(path.c_str(), file_length_, &options_, this, &inline_, &target,
                               static_cast<uint32_t>(slice_kind_), timeout, target.where());
    }
  }

  void on_create_answer(uint32_t error, const char* path, uint32_t requested, uint32_t written,
                        TargetContext* target) {
    const std::string file = path ? path : "";
    // An existing file counts as success for this target. The flag is remembered so that finish
    // can turn an overall 0 into kExists.
    if (error == sa_err::kExists) {
      existed_ = true;
      error = 0;
    }
    access_log(1, " file:%s ec：%d ", file.c_str(), static_cast<int>(error));
    // A create can miss only its directory: some nodes say so with 2.
    if (error == sa_err::kPathNotFound || error == sa_err::kNoEntry) {
      access_log(1, " file: %s dir not exsit, create dir", file.c_str());
      AgentRef agent = manager_.agents().get();
      if (agent) {
        const size_t cut = file.rfind('/');
        const std::string dir = cut == std::string::npos ? file : file.substr(0, cut);
        // The target is not counted as done here: it passes on to the directory request, and
        // on_create_dir either retries the create or reports the failure.
        agent->get()->asyn_create_dir(dir.c_str(), this, target, kNodeRequestMs, target->where());
        return;
      }
      error = kNoAgent;
    } else if (error != 0) {
      if (create_write_) {
        access_log(3, " file:%s failed.ec:%d fhashID:%s ", file.c_str(), static_cast<int>(error),
                   file_id_.hex().c_str());
      } else {
        access_log(3, " file: %s failed.ec:%d", file.c_str(), static_cast<int>(error));
      }
    }
    bool ok = error == 0;
    // A short write is a failure even if the node reported 0: 4096 requested and 1024 written
    // gives kFailure.
    if (ok && create_write_ && requested != written) {
      access_log(3, "file: %s req_write_len(%u)!=real_write_len(%u)", file.c_str(), requested, written);
      ok = false;
      error = sa_err::kFailure;
    }
    count_target_done(ok, error, target);
  }

  // Called once per target, when no further request for it is under way. The result must be
  // recorded before release_one, because the last release reads it.
  void count_target_done(bool ok, uint32_t error, TargetContext* target) {
    delete target;
    if (ok) {
      successes_.fetch_add(1);
    } else {
      std::lock_guard hold(lock_);
      last_error_ = error;
    }
    release_one();
  }

  void release_one() {
    uint32_t error = 0;
    {
      std::lock_guard hold(lock_);
      // Only the caller that brings the count to 0 goes on. finish runs after the lock is
      // released, since it destroys the mutex.
      if (--outstanding_ != 0) return;
      error = last_error_;
    }
    // One success outweighs any number of failures: with answers 0, 5 and 28 the file counts as
    // created, and last_error_ is used only when no target succeeded.
    if (successes_.load() != 0) {
      finish(0, create_write_ ? data_length_ : 0);
    } else {
      finish(error, 0);
    }
  }

  void finish(uint32_t error, uint32_t written) {
    // A local declared first, so it is destroyed after "delete this" and the manager's work count
    // outlasts the session. It is built from the manager, not from a member that goes away with
    // the session.
    WorkDone done{manager_.work()};
    // Applies only to an overall success, so if one target made the file and another already had
    // it, the caller gets kExists.
    if (error == 0 && existed_) error = sa_err::kExists;
    if (create_write_) {
      write_cb_->on_create_write_file(error, name_.c_str(), slice_kind_, file_length_, copies_, creation_argument_,
                                      data_, data_length_, written, context_);
    } else {
      create_cb_->on_create_file(error, name_.c_str(), slice_kind_, file_length_, copies_, context_);
    }
    delete this;
  }

  Manager& manager_;
  const std::string name_;
  const uint8_t copies_;
  const int32_t slice_kind_;
  const uint64_t file_length_;
  const uint64_t context_;
  const uint32_t timeout_;
  const uint64_t start_;
  const bool create_write_;
  ICAACreateWriteFileCB* const write_cb_;
  ICAACreateFileCB* const create_cb_;
  const char* const data_;
  const uint32_t data_length_;
  void* const creation_argument_;
  StorageStrategy options_{};
  InlineAttr inline_{};
  std::string store_path_;
  Id128 file_id_;
  bool have_id_ = false;  // false: the digest failed, nothing is sent
  std::mutex lock_;
  uint32_t outstanding_ = 0;  // guarded by lock_
  uint32_t last_error_ = 0;   // guarded by lock_: of the last target that failed
  std::atomic<uint32_t> successes_{0};
  std::atomic<bool> existed_{false};
};

// Runs in strict phases: lookup, notices, closes, deletes. The closes and the deletes use the same
// counter one after the other, which works because the second phase starts only when the first has
// counted down to 0.
class DeleteFileSession final : public IGetFileNodesNT, public ISADelFileCB, public ISACloseFileCB {
 public:
  DeleteFileSession(Manager& manager, const char* name, IDFHDeleteFileCB* cb, uint8_t mode, int32_t timeout)
      : manager_(manager), name_(name), cb_(cb), mode_(mode), timeout_(static_cast<uint32_t>(timeout)) {
    manager_.work().add();
    have_id_ = get_store_path(name_, store_path_, file_id_);
  }

  void start() {
    if (!have_id_) {
      access_log(3, "delete file: %s failed, no file id (digest failed)", name_.c_str());
      complete(sa_err::kFailure, 0);
      return;
    }
    access_log(1, "收到删除文件%s请求", name_.c_str());
    LookupRequest request;
    request.cluster_id = manager_.cluster_id();
    request.store_path = store_path_;
    request.file_id = file_id_;
    request.copies = 3;
    request.timeout_ms = timeout_;
    manager_.lookup_file_nodes(request, this);
  }

  void on_get_file_nodes(int32_t error, uint32_t cluster_id, const char* path, uint8_t, const FileAttrRecord& attr,
                         uint64_t file_length, const NodeList& nodes, uint64_t) override {
    if (error != 0) {
      access_log(3, "failed to get file %s attr. error: %s", path ? path : "", sa_str_error(error));
      complete(static_cast<uint32_t>(error), 0);
      return;
    }
    file_length_ = file_length;
    // From here on the path from the lookup is used for notices and deletes, unless the lookup
    // gave none.
    if (path != nullptr && path[0] != '\0') store_path_ = path;
    // Every node that should hold a copy hears of the deletion, also one
    // that is down now.
    manager_.delete_notices().send_delete_notices(cluster_id, file_id_, {}, store_path_,
                                                  notice_attr(manager_.cluster_time(), attr.copies, attr.flag));
    close_cached_handles(nodes);
  }

  void on_close_file(uint32_t error, uint64_t handle, void*) override {
    access_log(0, " 收到关闭文件 %llu SA回应,ret = %d", static_cast<unsigned long long>(handle), static_cast<int>(error));
    if (error != 0) {
      access_log(3, "删除前关闭文件 %llu 失败,错误码：%d", static_cast<unsigned long long>(handle),
                 static_cast<int>(error));
    }
    // A failed close is logged and still counted, so it does not hold up the deletion.
    closed_one();
  }

  void on_del_file(uint32_t error, const char* path, void*) override {
    access_log(1, "收到删除文件%sSA回应,ret = %d", path ? path : "", static_cast<int>(error));
    {
      std::lock_guard hold(lock_);
      last_answer_ = error;
      // Sorts each answer into one of three kinds: deleted, not there, or failed. A missing file
      // leaves both flags alone, so it neither spoils a success nor counts as one.
      if (error == 0) {
        all_missing_ = false;
      } else if (error != sa_err::kNoEntry && error != sa_err::kPathNotFound) {
        all_good_ = false;
        last_error_ = error;
      }
    }
    if (error != 0 && error != sa_err::kNoEntry && error != sa_err::kPathNotFound) {
      access_log(3, " 删除文件%s失败,错误码：%d", path ? path : "", static_cast<int>(error));
    }
    deleted_one();
  }

 private:
  // Takes the handles out of the shared table before closing them, so later reads cannot be given
  // one that is about to be closed. Nodes without a cached handle are skipped, and if there are
  // none at all the deletes start at once.
  void close_cached_handles(const NodeList& nodes) {
    std::vector<std::pair<NodeRecord, uint64_t>> kept;
    for (const NodeRecord& node : nodes) {
      uint64_t handle = 0;
      if (manager_.items().remove_file_handle(node.start_stamp, file_id_, node_id_of(node), handle) == 0 &&
          handle != 0) {
        kept.emplace_back(node, handle);
      }
    }
    if (kept.empty()) {
      access_log(1, "0==TmpNodes.size()");
      send_deletes();
      return;
    }
    AgentRef agent = manager_.agents().get();
    if (!agent) {
      complete(kNoAgent, file_length_);
      return;
    }
    // One count more while sending, so that the answers cannot move on
    // (and free the session) before the loop ends.
    outstanding_ = static_cast<uint32_t>(kept.size()) + 1;
    for (const auto& [node, handle] : kept) {
      access_log(0, "asyn_close_file handle %llu ip：%u，port：%u ", static_cast<unsigned long long>(handle),
                 node.storage_address.ipv4, node.storage_address.port);
      agent->get()->asyn_close_file(handle, this, nullptr, kNodeRequestMs, &node.storage_address);
    }
    closed_one();
  }

  void closed_one() {
    // fetch_sub returns the value before the subtraction, so 1 marks the last count, and exactly
    // one thread goes on to the deletes.
    if (outstanding_.fetch_sub(1) != 1) return;
    access_log(1, " m_send_num == 0");
    send_deletes();
  }

  void deleted_one() {
    if (outstanding_.fetch_sub(1) != 1) return;
    uint32_t result = 0;
    {
      std::lock_guard hold(lock_);
      // Answers 0, 2, 2 give 0; answers 2, 2, 2 give kNoEntry; answers 0, 5, 2 give 5, because one
      // real failure outweighs the successes.
      if (all_good_) {
        result = all_missing_ ? sa_err::kNoEntry : 0;
      } else {
        result = last_answer_ == kInUse ? kInUse : last_error_;
      }
    }
    complete(result, file_length_);
  }

  // Asks for a fresh node list instead of using the nodes from the lookup, so nodes the lookup did
  // not name can also get the delete.
  void send_deletes() {
    NodeList candidates;
    const int32_t rc = manager_.get_neighbor_node_list(candidates, true);
    if (rc != 0 || candidates.empty()) {
      access_log(2, "file %s get_neighbor_node_list fail ret %d ", store_path_.c_str(), rc);
      complete(kNoNodeList, file_length_);
      return;
    }
    // The sort has to come before the cut, since it decides which nodes remain: of 9 nodes the
    // first 6 in ring order are kept, of 4 all are.
    sort_ring(file_id_, candidates);
    const size_t count = std::min(candidates.size(), kMaxDeletes);
    candidates.resize(count);
    AgentRef agent = manager_.agents().get();
    if (!agent) {
      complete(kNoAgent, file_length_);
      return;
    }
    // With 6 nodes the counter starts at 7; the call to deleted_one after the loop takes the
    // seventh.
    outstanding_ = static_cast<uint32_t>(count) + 1;
    const std::string path = cluster_path(store_path_);
    for (const NodeRecord& node : candidates) {
      access_log(1, "向SA发送删除文件%s请求，nodeID：%s，ip：%u，port：%u ", path.c_str(),
                 node_id_of(node).hex().substr(7, 2).c_str(), node.storage_address.ipv4, node.storage_address.port);
      agent->get()->asyn_del_file2(path.c_str(), mode_, this, nullptr, kNodeRequestMs, &node.storage_address);
    }
    deleted_one();
  }

  // The only exit of the session. As with creation, the WorkDone is destroyed after the session,
  // and callers must return without touching a member.
  void complete(uint32_t error, uint64_t length) {
    WorkDone done{manager_.work()};
    cb_->on_delete_file(static_cast<int32_t>(error), name_.c_str(), length);
    delete this;
  }

  Manager& manager_;
  const std::string name_;
  IDFHDeleteFileCB* const cb_;
  const uint8_t mode_;
  const uint32_t timeout_;
  std::string store_path_;
  Id128 file_id_;
  bool have_id_ = false;  // false: the digest failed, nothing is sent
  uint64_t file_length_ = 0;  // set before any close or delete is sent
  std::atomic<uint32_t> outstanding_{0};
  std::mutex lock_;
  bool all_missing_ = true;   // guarded by lock_: no node answered 0
  bool all_good_ = true;      // guarded by lock_: every answer 0, 2 or 307
  uint32_t last_error_ = 0;   // guarded by lock_: the last failure
  uint32_t last_answer_ = 0;  // guarded by lock_
};

}  // namespace

// The pointer is not kept, because the session deletes itself and may be gone by the time start
// returns.
void start_create_session(Manager& manager, const FileCreateRequest& request) {
  (new CreateFileSession(manager, request))->start();
}

void start_delete_session(Manager& manager, const char* name, IDFHDeleteFileCB* cb, uint8_t delete_mode,
                          int32_t timeout) {
  // The tests run left to right, so the length is read only from a non-null name. The scan stops
  // after 262 characters: 260 are accepted and 261 refused. A refusal is answered inside the call,
  // before a session exists.
  if (name == nullptr || name[0] == '\0' || strnlen(name, 262) > 260 || timeout == 0) {
    cb->on_delete_file(static_cast<int32_t>(sa_err::kInvalid), name, 0);
    return;
  }
  (new DeleteFileSession(manager, name, cb, delete_mode, timeout))->start();
}
