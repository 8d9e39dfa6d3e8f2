/*
 * Wraps each node operation in a self-deleting request object that copies the caller's arguments,
 * sends itself to the current session and receives the answer in the caller's place. An answer of
 * kCommError with retry budget left becomes a task on the single worker thread, which makes the
 * session usable and sends the request again; any other answer goes on to the caller's notifier.
 * The request is then freed, so a notifier is called once. lock_ guards just the session pointer,
 * which is copied out before use, and stopping_ cuts off new reconnections once stop() has begun.
 */
#include "storage/provider/zk_manager.h"

#include <new>
#include <vector>

#include "base/gmhelper/gm_clock.h"
#include "storage/common/sa_error.h"
#include "storage/provider/provider_log.h"

namespace {

// The first session of a start: a cluster whose ZooKeeper is down or does
// not answer is told as unreachable after this, instead of after the 20 s a
// reconnection may take. A server that answers gives a session within a
// fraction of its session time-out (zookeeper.cpp), which is the bound.
constexpr uint32_t kFirstSessionWaitMs = 5000;
constexpr uint32_t kRenameBudgetMs = 20000;

std::string text_or_empty(const char* text) { return text ? text : ""; }

}  // namespace

// One request as the caller made it, repeated on the current session after
// a reconnection. Frees itself after its one report.
class ZKManager::Request {
 public:
  Request(ZKManager& manager, uint32_t budget_ms) : manager_(manager), budget_ms_(budget_ms), begun_ms_(GMMonotonicMs()) {}
  virtual ~Request() = default;

  // run() may free this request before it returns, so nothing here touches a member afterwards.
  // The local shared_ptr keeps the session object alive through the call even if a reconnection
  // replaces it.
  void issue() {
    std::shared_ptr<Zookeeper> zk = manager_.current();
    if (!zk) {
      fail();
      return;
    }
    run(*zk);
  }

  // The reconnection's answer, on the worker thread.
  void onReconnected(bool usable) {
    if (usable) {
      issue();
      return;
    }
    fail();
  }

  // Milliseconds left of the budget, never below 0: with 20000 and 3500 spent it is 16500, with
  // 20000 or more spent it is 0. The comparison comes first because the unsigned subtraction would
  // wrap.
  uint32_t remainingMs() const {
    uint64_t spent = GMMonotonicMs() - begun_ms_;
    return spent >= budget_ms_ ? 0 : static_cast<uint32_t>(budget_ms_ - spent);
  }

 protected:
  // True when the error is reported now; false when a reconnection was
  // queued and the request will be repeated (or failed) later.
  bool settle(int error) {
    // Only a broken session is worth repeating; answers such as kNoEntry or kTimedOut go straight
    // to the caller. With no budget left, kCommError itself is the answer.
    if (error != static_cast<int>(sa_err::kCommError) || budget_ms_ == zk::kNoReconnect || remainingMs() == 0)
      return true;
    // Once the task is queued, the worker may repeat, report and free this request before
    // queueReconnect returns. A caller that gets false must therefore return without touching a
    // member.
    return !manager_.queueReconnect(this);
  }

  virtual void run(Zookeeper& zk) = 0;
  // Reports 70 with empty results and frees the request.
  virtual void fail() = 0;

  ZKManager& manager_;

 private:
  uint32_t budget_ms_;
  uint64_t begun_ms_;
};

namespace {

// Carries one request to the worker thread. It does not own the request: when the worker refuses
// the task, queueReconnect deletes the task and the request lives on to report its failure.
class ReconnectTask final : public ITask {
 public:
  ReconnectTask(ZKManager& manager, ZKManager::Request* request) : manager_(manager), request_(request) {}
  void execute() override {
    // Members are copied out because the task deletes itself before the reconnection. The wait is
    // taken from the request only now, so time spent in the queue is already deducted.
    ZKManager& manager = manager_;
    ZKManager::Request* request = request_;
    delete this;
    request->onReconnected(manager.reconnect(request->remainingMs()));
  }

 private:
  ZKManager& manager_;
  ZKManager::Request* request_;
};

// Shows the pattern of the other wrappers: run() passes this object as the notifier, the answer
// goes through settle(), and the caller's notifier gets the caller's own path. Arguments are
// copied because a repetition runs on the worker thread, when the caller's buffers may be gone.
class GetRetry final : public ZKManager::Request, public IGetNodeDataNT {
 public:
  GetRetry(ZKManager& manager, uint32_t budget, const char* path, IGetNodeDataNT* done, zk::PathForm form,
             zk::NodeKind kind, const char* user)
      : Request(manager, budget), path_(text_or_empty(path)), done_(done), form_(form), kind_(kind),
        has_user_(user != nullptr), user_(text_or_empty(user)) {}

 private:
  void run(Zookeeper& zk) override {
    zk.asyn_get_node_data(path_.c_str(), this, form_, kind_, has_user_ ? user_.c_str() : nullptr, nullptr, true,
                          false);
  }
  void on_get_node_data(int error, const char*, const char* data, int length, int32_t version, void*) override {
    if (!settle(error)) return;
    done_->on_get_node_data(error, path_.c_str(), data, length, version, nullptr);
    delete this;
  }
  void fail() override {
    done_->on_get_node_data(sa_err::kCommError, path_.c_str(), nullptr, 0, 0, nullptr);
    delete this;
  }
  std::string path_;
  IGetNodeDataNT* done_;
  zk::PathForm form_;
  zk::NodeKind kind_;
  bool has_user_;
  std::string user_;
};

class SetRetry final : public ZKManager::Request, public ISetNodeDataNT {
 public:
  SetRetry(ZKManager& manager, uint32_t budget, const char* path, const char* data, int length,
             ISetNodeDataNT* done, zk::PathForm form, zk::NodeKind kind, int32_t version, const char* user)
      : Request(manager, budget), path_(text_or_empty(path)),
        data_(data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string()),
        bad_length_(length < 0 || (data == nullptr && length > 0)), done_(done), form_(form), kind_(kind),
        version_(version), has_user_(user != nullptr), user_(text_or_empty(user)) {}

 private:
  void run(Zookeeper& zk) override {
    // A std::string cannot carry a negative length, nor null data with a positive one, so
    // bad_length_ remembers both and -1 makes the session answer kInvalid. Called with length -5,
    // data_ is empty and -1 is passed; null data with length 0 is a valid empty write.
    zk.asyn_set_node_data(path_.c_str(), data_.data(), bad_length_ ? -1 : static_cast<int>(data_.size()), this, form_,
                          kind_, version_, has_user_ ? user_.c_str() : nullptr);
  }
  void on_set_node_data(int error, const char*, void*) override {
    if (!settle(error)) return;
    done_->on_set_node_data(error, path_.c_str(), nullptr);
    delete this;
  }
  void fail() override {
    done_->on_set_node_data(sa_err::kCommError, path_.c_str(), nullptr);
    delete this;
  }
  std::string path_;
  std::string data_;
  bool bad_length_;
  ISetNodeDataNT* done_;
  zk::PathForm form_;
  zk::NodeKind kind_;
  int32_t version_;
  bool has_user_;
  std::string user_;
};

class CreateRetry final : public ZKManager::Request, public ICreateNodeNT {
 public:
  CreateRetry(ZKManager& manager, uint32_t budget, const char* path, const char* data, int length,
                ICreateNodeNT* done, zk::PathForm form, zk::NodeKind kind, void* context, const char* user)
      : Request(manager, budget), path_(text_or_empty(path)),
        data_(data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string()),
        done_(done), form_(form), kind_(kind), context_(context), has_user_(user != nullptr),
        user_(text_or_empty(user)) {}

 private:
  void run(Zookeeper& zk) override {
    zk.asyn_create_node(path_.c_str(), data_.data(), static_cast<int>(data_.size()), this, form_, kind_, nullptr,
                        has_user_ ? user_.c_str() : nullptr, memo_);
  }
  void on_create_node(int error, const char*, void*, const char* existing, int length) override {
    if (!settle(error)) return;
    done_->on_create_node(error, path_.c_str(), context_, existing, length);
    delete this;
  }
  void fail() override {
    done_->on_create_node(sa_err::kCommError, path_.c_str(), context_, nullptr, 0);
    delete this;
  }
  std::string path_;
  std::string data_;
  ICreateNodeNT* done_;
  zk::PathForm form_;
  zk::NodeKind kind_;
  void* context_;
  bool has_user_;
  std::string user_;
  // Shared by all attempts of this create. A session that finds it marked sent knows an earlier
  // attempt may have made the node, and compares contents before answering that it exists.
  std::shared_ptr<zk::AttemptMemo> memo_ = std::make_shared<zk::AttemptMemo>();
};

class DeleteRetry final : public ZKManager::Request, public IDeleteNodeNT {
 public:
  DeleteRetry(ZKManager& manager, uint32_t budget, const char* path, IDeleteNodeNT* done, zk::PathForm form,
                zk::NodeKind kind, const char* user)
      : Request(manager, budget), path_(text_or_empty(path)), done_(done), form_(form), kind_(kind),
        has_user_(user != nullptr), user_(text_or_empty(user)) {}

 private:
  void run(Zookeeper& zk) override {
    // Read before the call, because this attempt marks the memo itself. On the first attempt it is
    // false, so a missing node is reported as missing; after a lost answer it is true and
    // on_delete_node turns kNoEntry into kOk.
    earlier_sent_ = memo_->sent;
    zk.asyn_delete_node(path_.c_str(), this, form_, kind_, has_user_ ? user_.c_str() : nullptr, memo_);
  }
  void on_delete_node(int error, const char*, void*) override {
    if (!settle(error)) return;
    // An earlier attempt was sent and its answer lost; the node is gone:
    // that was this delete's own success.
    if (earlier_sent_ &&
        (error == static_cast<int>(sa_err::kNoEntry) || error == static_cast<int>(sa_err::kPathNotFound)))
      error = static_cast<int>(sa_err::kOk);
    done_->on_delete_node(error, path_.c_str(), nullptr);
    delete this;
  }
  void fail() override {
    done_->on_delete_node(sa_err::kCommError, path_.c_str(), nullptr);
    delete this;
  }
  std::string path_;
  IDeleteNodeNT* done_;
  zk::PathForm form_;
  zk::NodeKind kind_;
  bool has_user_;
  std::string user_;
  std::shared_ptr<zk::AttemptMemo> memo_ = std::make_shared<zk::AttemptMemo>();
  bool earlier_sent_ = false;
};

class RenameRetry final : public ZKManager::Request, public IRenameNodeNT {
 public:
  RenameRetry(ZKManager& manager, const char* source, const char* destination, bool replace, IRenameNodeNT* done)
      : Request(manager, kRenameBudgetMs), source_(text_or_empty(source)),
        destination_(text_or_empty(destination)), replace_(replace), done_(done) {}

 private:
  void run(Zookeeper& zk) override {
    zk.asyn_rename_node(source_.c_str(), destination_.c_str(), replace_, this, memo_);
  }
  void on_rename_node(int error, const char*, const char*, void*) override {
    if (!settle(error)) return;
    done_->on_rename_node(error, source_.c_str(), destination_.c_str(), nullptr);
    delete this;
  }
  void fail() override {
    done_->on_rename_node(sa_err::kCommError, source_.c_str(), destination_.c_str(), nullptr);
    delete this;
  }
  std::string source_;
  std::string destination_;
  bool replace_;
  IRenameNodeNT* done_;
  std::shared_ptr<zk::AttemptMemo> memo_ = std::make_shared<zk::AttemptMemo>();
};

class ChildrenRetry final : public ZKManager::Request, public IGetChildrenNT {
 public:
  ChildrenRetry(ZKManager& manager, uint32_t budget, const char* path, IGetChildrenNT* done, zk::PathForm form,
                  const char* user)
      : Request(manager, budget), path_(text_or_empty(path)), done_(done), form_(form), has_user_(user != nullptr),
        user_(text_or_empty(user)) {}

 private:
  void run(Zookeeper& zk) override {
    zk.asyn_get_children(path_.c_str(), this, form_, has_user_ ? user_.c_str() : nullptr);
  }
  void on_get_children(int error, const char*, const std::vector<zk::ChildNodeEntry>& entries, void*) override {
    if (!settle(error)) return;
    done_->on_get_children(error, path_.c_str(), entries, nullptr);
    delete this;
  }
  void fail() override {
    done_->on_get_children(sa_err::kCommError, path_.c_str(), {}, nullptr);
    delete this;
  }
  std::string path_;
  IGetChildrenNT* done_;
  zk::PathForm form_;
  bool has_user_;
  std::string user_;
};

}  // namespace

ZKManager::ZKManager() = default;

ZKManager::~ZKManager() { stop(); }

bool ZKManager::start(const Zookeeper::Settings& settings) {
  settings_ = settings;
  std::shared_ptr<Zookeeper> zk = Zookeeper::create();
  if (!zk->start(settings_, kFirstSessionWaitMs)) return false;
  if (!worker_.start(1)) {
    zk->stop();
    return false;
  }
  // Cleared before the session is published, so a request that finds the new session can also
  // queue a reconnection for it.
  stopping_.store(false, std::memory_order_release);
  std::shared_ptr<Zookeeper> previous;
  {
    GMWriteGuard guard(lock_);
    previous = std::move(current_);
    current_ = std::move(zk);
  }
  // Stopped outside the lock: a completion it triggers may issue a new request, which takes lock_
  // to read current_.
  if (previous) previous->stop();
  return true;
}

void ZKManager::stop() {
  // Set first, so requests ended by the session's stop below report their error instead of
  // queueing a reconnection.
  stopping_.store(true, std::memory_order_release);
  std::shared_ptr<Zookeeper> zk;
  {
    GMWriteGuard guard(lock_);
    zk = std::move(current_);
  }
  // Requests still in the session end with 70; their reconnections, queued
  // or still to come, find the manager stopping and fail.
  if (zk) zk->stop();
  worker_.stop();
}

// Hands out a shared owner, so a caller can finish with a session that is replaced or stopped
// meanwhile.
std::shared_ptr<Zookeeper> ZKManager::current() {
  GMReadGuard guard(lock_);
  return current_;
}

// On true the worker has the request and it may already be gone; on false it is untouched and the
// caller must still report and free it.
bool ZKManager::queueReconnect(Request* request) {
  if (stopping_.load(std::memory_order_acquire)) return false;
  auto* task = new (std::nothrow) ReconnectTask(*this, request);
  if (task == nullptr) return false;
  if (worker_.add(task)) return true;
  delete task;
  return false;
}

bool ZKManager::reconnect(uint32_t wait_ms) {
  if (stopping_.load(std::memory_order_acquire)) return false;
  std::shared_ptr<Zookeeper> old = current();
  // When one break fails three requests, three tasks are queued: the first reconnects, and the
  // other two find the session usable here and are repeated without counting as attempts.
  if (old && old->is_ok()) return true;
  provider_log(2, "RecreateZKTask::excute", "zookeeper is not ok, restart it");
  reconnect_attempts_.fetch_add(1, std::memory_order_relaxed);
  uint64_t begun = GMMonotonicMs();
  // Ends the requests still in the old session; those with budget left queue tasks of their own
  // behind this one.
  if (old) old->stop();
  provider_log(1, "RecreateZKTask::excute", "takes %llu ms to stop  zookeeper",
               static_cast<unsigned long long>(GMMonotonicMs() - begun));
  begun = GMMonotonicMs();
  std::shared_ptr<Zookeeper> zk = Zookeeper::create();
  // Checked again because stopping the old session takes time, in which stop() may have begun.
  // After a failed start current_ still holds the old, stopped session object.
  if (stopping_.load(std::memory_order_acquire) || !zk->start(settings_, wait_ms)) {
    provider_log(3, "RecreateZKTask::excute", "fail to start zookeeper");
    return false;
  }
  provider_log(1, "RecreateZKTask::excute", "takes %llu ms to start zookeeper sucessfully",
               static_cast<unsigned long long>(GMMonotonicMs() - begun));
  {
    GMWriteGuard guard(lock_);
    // Published only if current_ is still the session read above; stop() sets it to null in
    // between. Resetting zk marks the new session as handed over, so a non-null zk below means it
    // was not.
    if (current_ == old) {
      current_ = zk;
      zk.reset();
    }
  }
  // The manager stopped meanwhile: this session is nobody's.
  if (zk) {
    zk->stop();
    return false;
  }
  reconnections_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Hands a self-owning request off. done must stay alive until it is called, which can happen
// before this returns, for instance when there is no session.
void ZKManager::asyn_get_node_data(const char* path, IGetNodeDataNT* done, zk::PathForm form, zk::NodeKind kind,
                                   uint32_t budget_ms, const char* user) {
  (new GetRetry(*this, budget_ms, path, done, form, kind, user))->issue();
}

void ZKManager::asyn_set_node_data(const char* path, const char* data, int length, ISetNodeDataNT* done,
                                   zk::PathForm form, zk::NodeKind kind, int32_t version, uint32_t budget_ms,
                                   const char* user) {
  (new SetRetry(*this, budget_ms, path, data, length, done, form, kind, version, user))->issue();
}

void ZKManager::asyn_create_node(const char* path, const char* data, int length, ICreateNodeNT* done,
                                 zk::PathForm form, zk::NodeKind kind, void* context, uint32_t budget_ms,
                                 const char* user) {
  (new CreateRetry(*this, budget_ms, path, data, length, done, form, kind, context, user))->issue();
}

void ZKManager::asyn_delete_node(const char* path, IDeleteNodeNT* done, zk::PathForm form, zk::NodeKind kind,
                                 uint32_t budget_ms, const char* user) {
  (new DeleteRetry(*this, budget_ms, path, done, form, kind, user))->issue();
}

void ZKManager::asyn_rename_node(const char* source, const char* destination, bool replace, IRenameNodeNT* done) {
  (new RenameRetry(*this, source, destination, replace, done))->issue();
}

void ZKManager::asyn_get_children(const char* path, IGetChildrenNT* done, zk::PathForm form, uint32_t budget_ms,
                                  const char* user) {
  (new ChildrenRetry(*this, budget_ms, path, done, form, user))->issue();
}
