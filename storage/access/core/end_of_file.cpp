/*
 * Carries out one end-of-file change as a heap object that is its own callback at each stage.
 * Control runs from start() to on_open_file, through the writer's range check to get_nodes; then
 * on_get_file_nodes sends the new length to the chosen nodes and on_set_end_of_file gathers their
 * answers. A failure leaves this path early, but each way out ends in finish(), which books the
 * space, answers the caller and deletes the session.
 */
#include "storage/access/core/end_of_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "storage/access/core/access_errors.h"
#include "storage/access/core/access_log.h"
#include "storage/access/core/file_id.h"
#include "storage/access/core/manager.h"
#include "storage/common/sa_error.h"

namespace {

// Owns itself: made with new, deleted in finish(). The stages follow one another, so the plain
// members have no lock; only the nodes' answers can overlap, hence the atomic counters.
class SetEndSession final : public ICAAOpenFileCB,
                            public IGetFileNodesNT,
                            public ISASetEndOfFileCB,
                            public RangeRequest {
 public:
  SetEndSession(Manager& manager, AgentRef agent, const char* user_path, const char* path, uint64_t new_length,
                ICAASetEndOfFileCB* cb, uint64_t context, int32_t timeout)
      : manager_(manager),
        agent_(std::move(agent)),
        path_(path),
        new_length_(new_length),
        cb_(cb),
        context_(context),
        timeout_(timeout) {
    if (user_path != nullptr) user = user_path;
    manager_.work().add();
  }

  void start() {
    manager_.open_writer(user.c_str(), path_.c_str(), kWriteHandleBase, 3, -1, new_length_, false, timeout_, this, 2,
                         0);
  }

  Kind kind() const override { return Kind::end_of_file; }
  uint64_t offset() const override { return 0; }
  uint64_t end() const override { return new_length_; }
  void go() override { get_nodes(); }
  void refused() override {
    // The range was never recorded: nothing to end in the writer.
    close_handle();
    finish(kQuotaExceeded);
  }

  void on_open_file(uint32_t error, const char*, int32_t, uint64_t handle, uint32_t, uint64_t) override {
    if (error != 0) {  // the failed open closed its own handle
      finish(error);
      return;
    }
    handle_ = handle;
    // Held as a shared_ptr, so complete() can still end the range in the writer after the handle
    // is closed.
    writer_ = manager_.get_file_writer(handle);
    if (!writer_) {
      access_log(3, "%s  handle %llu get_file_writer fail", path_.c_str(), static_cast<unsigned long long>(handle));
      close_handle();
      finish(sa_err::kNoEntry);
      return;
    }
    // 0 means the range is recorded and the change goes on, 2 that the growth was refused. Once
    // queued, the session may be resumed and ended from another thread, so nothing of it is
    // touched after the switch.
    switch (writer_->check_write_range(this)) {
      case 0:
        get_nodes();
        break;
      case 2:
        refused();
        break;
      default:
        break;  // queued: go() or refused() follows
    }
  }

  void on_get_file_nodes(int32_t error, uint32_t, const char*, uint8_t, const FileAttrRecord& attr, uint64_t,
                         const NodeList& nodes, uint64_t) override {
    if (error != 0) {
      complete(static_cast<uint32_t>(error));
      return;
    }
    if (nodes.empty()) {
      access_log(2, "ec %d no more nodes,file %s not exist", 0, path_.c_str());
      complete(kNoNode);
      return;
    }
    // A copy given up during a write keeps the stamp it had; the copies that
    // go on were (or will be) stamped more than the freshness window after
    // it. The new end keeps them that far ahead: never below the writer's
    // floor or the newest copy's stamp, and the given-up copy is not
    // stamped again.
    nodes_.clear();
    for (const NodeRecord& n : nodes)
      if (!writer_ || !writer_->given_up(node_id_of(n))) nodes_.push_back(n);
    if (nodes_.empty()) {
      access_log(2, "file %s: every copy found was given up by its writer", path_.c_str());
      complete(kNoNode);
      return;
    }
    // The largest of three stamps wins: with cluster time 1000, newest copy 1200 and writer floor
    // 1150 the new stamp is 1200, so a lagging clock cannot take it backwards.
    uint64_t now = std::max({manager_.cluster_time(), attr.update_time, writer_ ? writer_->stamp_floor() : 0});
    if (now == 0) now = 1;
    // Bytes 0 to 7 carry the stamp in host byte order, byte 8 the copy count, byte 9 the flag.
    std::memcpy(inline_.data(), &now, 8);
    inline_.data()[8] = attr.copies;
    inline_.data()[9] = attr.flag;
    // Set in full before the first request goes out: counting up while sending would let an early
    // answer reach zero and end the session too soon.
    pending_ = static_cast<int>(nodes_.size());
    const std::string path = cluster_path(store_path_);
    // The last answer may end the session: nothing of it is touched after
    // the last request went.
    const NodeList targets = nodes_;
    for (const NodeRecord& n : targets) {
      agent_->get()->asyn_set_cluster_file_end(path.c_str(), new_length_, &inline_, this, nullptr,
                                               static_cast<uint32_t>(timeout_), &n.storage_address);
    }
  }

  void on_set_end_of_file(uint32_t error, const char*, uint64_t, void*) override {
    if (error == 0) {
      ++successes_;
    } else {
      access_log(2, "file %s set end %llu ec %s", path_.c_str(), static_cast<unsigned long long>(new_length_),
                 sa_str_error(static_cast<int>(error)));
    }
    // Successes are counted before this decrement, so the one answer that reaches zero sees them.
    // Answers 0, 5, 0 from three nodes give 0; if all fail, the caller gets the error of the
    // answer that reached zero.
    if (--pending_ != 0) return;
    complete(successes_ > 0 ? 0 : error);
  }

 private:
  void get_nodes() {
    const std::optional<LookupRequest> request = manager_.newest_copies_of(path_.c_str(), timeout_);
    if (!request) {
      complete(sa_err::kFailure);
      return;
    }
    // Kept before the lookup starts, as on_get_file_nodes builds the request path from it.
    store_path_ = request->store_path;
    manager_.lookup_file_nodes(*request, this);
  }

  void close_handle() {
    if (handle_ != 0) manager_.close_file_writer_sync(handle_);
    handle_ = 0;
  }

  // After the range was recorded.
  void complete(uint32_t error) {
    close_handle();
    writer_->finish_write_range(0);
    finish(error);
  }

  void finish(uint32_t error) {
    if (error != 0) access_log(3, "file %s new length %llu ec %s", path_.c_str(),
                               static_cast<unsigned long long>(new_length_), sa_str_error(static_cast<int>(error)));
    // Before the caller hears.
    manager_.space().update_space_info(error, increment, user.empty() ? nullptr : user.c_str());
    cb_->on_set_end_of_file(error, path_.c_str(), new_length_, context_);
    // Fetched while manager_ can still be read. done() matches the constructor's add() and comes
    // after the delete, so the count drops only once the session and its agent lease are gone.
    InFlight& work = manager_.work();
    delete this;
    work.done();
  }

  Manager& manager_;
  AgentRef agent_;
  const std::string path_;
  const uint64_t new_length_;
  ICAASetEndOfFileCB* const cb_;
  const uint64_t context_;
  const int32_t timeout_;
  uint64_t handle_ = 0;
  std::shared_ptr<FileWriter> writer_;
  std::string store_path_;
  NodeList nodes_;
  InlineAttr inline_{};
  std::atomic<int> pending_{0};
  std::atomic<int> successes_{0};
};

}  // namespace

void start_set_end_session(Manager& manager, const char* user_path, const char* path, uint64_t new_length,
                           ICAASetEndOfFileCB* cb, uint64_t context, int32_t timeout) {
  // The lease moves into the session and keeps the agent alive until finish(), even when the
  // holder drops its own meanwhile.
  AgentRef agent = manager.agents().get();
  if (!agent) {
    access_log(3, "file:%s GetBlockAgent error. ", path);
    cb->on_set_end_of_file(kNoAgent, path, new_length, context);
    return;
  }
  (new SetEndSession(manager, std::move(agent), user_path, path, new_length, cb, context, timeout))->start();
}
