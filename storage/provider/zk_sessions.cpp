// The node operations of Zookeeper, each a session object that frees itself
// after its one report. Completions of the C client arrive with the session
// as their data pointer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "base/textconv/text_conv.h"
#include "storage/common/sa_error.h"
#include "storage/provider/provider_log.h"
#include "storage/provider/zookeeper.h"

using zk::NodeKind;
using zk::PathForm;

namespace {

// Counted from the node's ctime, which later writes do not move, so it bounds the whole creation
// and not the time since the last write.
constexpr int64_t kAbandonedAfterMs = 60000;
// How often a file still being created is read again.
constexpr GMInterval kCreationPoll{"provider.creation_poll", 100};
// Bounds the load one listing puts on the session: with 600 children 256 reads go out first and
// each answer lets the next one go.
constexpr int kListingReadsInFlight = 256;
// Commits tried before a version conflict is reported: attempts_ reaches 5 on the fifth conflict,
// 5 < 5 fails and the caller gets kTryAgain.
constexpr int kRenameAttempts = 5;

std::string text_or_empty(const char* text) { return text ? text : ""; }

// The zero-terminated text of a record field, UTF-8 to ANSI.
std::string record_text(const char* data, int length, size_t offset, size_t size) {
  // A record too short for the whole field gives an empty text, never a partial one: for a field
  // of 32 bytes at offset 16, 40 bytes are too few because 48 are needed.
  if (length < static_cast<int>(offset + size)) return "";
  std::string utf8(data + offset, strnlen(data + offset, size));
  std::string ansi;
  textconv::utf8ToAnsi(ansi, utf8.c_str(), static_cast<long>(utf8.size()));
  return ansi;
}

// The parent of a caller path or node name; "/" for a top-level one.
std::string parent_of(const std::string& path) {
  // /a/b gives /a, and /a gives /; a text without a slash also gives /.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------------------
// Get data

class GetNodeDataSession final : public IContentRemovedNT, public IXKeyRWLockNotifier, public TimerCallBack {
 public:
  // One read of one node, extended into several steps when the node is missing or still being
  // created. A missing node leads to a read of its parent to choose the error; a young unfinished
  // file is read again on a timer; an abandoned one loses its contents, then its node, and start()
  // runs once more. finish() ends the session on each path.
  GetNodeDataSession(std::shared_ptr<Zookeeper> zk, const char* path, IGetNodeDataNT* done, PathForm form,
                     NodeKind kind, const char* user, void* context, bool lock_before_delete, bool is_node_name)
      : zk_(std::move(zk)),
        path_(text_or_empty(path)),
        done_(done),
        form_(form),
        kind_(kind),
        has_user_(user != nullptr && user[0] != '\0'),
        user_(text_or_empty(user)),
        context_(context),
        lock_before_delete_(lock_before_delete),
        is_node_name_(is_node_name) {}

  // Runs again after an abandoned node's deletion, so it rebuilds node_name_, whose last byte
  // onNode may have changed to d, and clears tried_directory_ to let the search begin with the
  // file name.
  void start() {
    provider_log(0, "Zookeeper::asyn_get_node_data", "%s", path_.c_str());
    tried_directory_ = false;
    // A node name is used as it stands; a listing passes these. Unknown kind starts as a file, and
    // onNode tries the directory second.
    if (is_node_name_) {
      node_name_ = path_;
    } else if (!zk::to_modified_name(form_, kind_ == zk::kDirectoryKind ? zk::kDirectoryKind : zk::kFileKind, path_,
                                     userText(), zk_->names(), node_name_)) {
      finish(sa_err::kInvalid);
      return;
    }
    read();
  }

 private:
  // Tells the shared callback which read has answered. One field is enough because a session has
  // at most one read out.
  enum class Stage { kNode, kParentDirectory, kParentFile };

  const char* userText() const { return has_user_ ? user_.c_str() : nullptr; }
  bool isNamespace() const { return form_ == PathForm::kNamespace; }

  void read() { issueGet(node_name_, Stage::kNode); }

  void issueGet(const std::string& node, Stage stage) {
    // Set before the call, since the answer may arrive on the client's thread before zoo_aget
    // returns.
    stage_ = stage;
    int rc = zk_->withHandle([&](zhandle_t* h) { return zoo_aget(h, node.c_str(), 0, &GetNodeDataSession::onData, this); });
    // On a failed call no completion follows, so the session must end here. On success it may
    // already be deleted, so no member is touched after this test.
    if (rc != ZOK) {
      provider_log(3, "ZKGetNodeDataSession::read", "fail to zoo_aget :%s nodename:%s", zerror(rc), node.c_str());
      finish(zk::map_zk_error(rc));
    }
  }

  static void onData(int rc, const char* value, int length, const Stat* stat, const void* data) {
    auto* self = static_cast<GetNodeDataSession*>(const_cast<void*>(data));
    switch (self->stage_) {
      case Stage::kNode:
        self->onNode(rc, value, length, stat);
        break;
      case Stage::kParentDirectory:
      case Stage::kParentFile:
        self->onParent(rc);
        break;
    }
  }

  void onNode(int rc, const char* value, int length, const Stat* stat) {
    provider_log(0, "ZKGetNodeDataSession::on_get", "%s ret:%s ", node_name_.c_str(), zerror(rc));
    // The two kinds differ in the last byte alone: for /a without a home, /homed/af is missing, so
    // /homed/ad is read next. tried_directory_ stops a third round.
    if (rc == ZNONODE && kind_ == zk::kUnknownKind && !tried_directory_ && isNamespace() && !is_node_name_ &&
        node_name_.size() > 1) {
      provider_log(0, "ZKGetNodeDataSession::on_get", "以目录形式判断是否存在 %s", node_name_.c_str());
      tried_directory_ = true;
      node_name_.back() = 'd';
      read();
      return;
    }
    if (rc == ZNONODE) {
      checkParent();
      return;
    }
    if (rc != ZOK) {
      provider_log(3, "ZKGetNodeDataSession::on_get", "nodename:%s.err:%s", node_name_.c_str(), zerror(rc));
      finish(zk::map_zk_error(rc));
      return;
    }
    // The client reports -1 for a node without data.
    if (length < 0) length = 0;
    // Only namespace nodes are looked at as file records; a system node's bytes are passed on as
    // they are.
    if (isNamespace() && zk::record_is_file(value, length) && zk::record_in_creation(value, length)) {
      onFileInCreation(value, length, *stat);
      return;
    }
    // value belongs to the client and is freed after this callback, so the caller gets it while
    // the callback is still running.
    finish(sa_err::kOk, value, length, stat->version);
  }

  // The node is missing: 2 when its parent is a directory (or, for a system
  // path, exists), 307 when the parent is a file or missing too.
  void checkParent() {
    // A namespace path takes its parent from the caller's path and translates it: for /a/b.txt
    // that is /a as a directory. The parent of /a is /, which gives kNoEntry without a read. A
    // node name or system path is cut directly.
    std::string parent = parent_of(is_node_name_ || !isNamespace() ? node_name_ : path_);
    if (parent == "/") {
      finish(sa_err::kNoEntry);
      return;
    }
    if (!isNamespace() || is_node_name_) {
      parent_node_ = parent;
    } else if (!zk::to_modified_name(form_, zk::kDirectoryKind, parent, userText(), zk_->names(), parent_node_)) {
      finish(sa_err::kInvalid);
      return;
    }
    provider_log(0, "ZKGetNodeDataSession::check_parent", "check parent's existance. %s", parent_node_.c_str());
    issueGet(parent_node_, Stage::kParentDirectory);
  }

  void onParent(int rc) {
    if (rc == ZOK) {
      // Decides the error by which of the parent's two names exists: the directory gives kNoEntry,
      // so the node could be created; the file gives kPathNotFound. Create and rename rely on this
      // difference.
      if (stage_ == Stage::kParentDirectory) {
        provider_log(0, "ZKGetNodeDataSession::check_parent", "父目录存在. %s", parent_node_.c_str());
        finish(sa_err::kNoEntry);
      } else {
        provider_log(0, "ZKGetNodeDataSession::check_parent", "上级节点存在但是是文件. %s", parent_node_.c_str());
        finish(sa_err::kPathNotFound);
      }
      return;
    }
    // Same name with the other letter, tried once: stage_ is then kParentFile and a second ZNONODE
    // falls through to kPathNotFound.
    if (rc == ZNONODE && stage_ == Stage::kParentDirectory && isNamespace() && !is_node_name_) {
      parent_node_.back() = 'f';
      issueGet(parent_node_, Stage::kParentFile);
      return;
    }
    int error = rc == ZNONODE ? static_cast<int>(sa_err::kPathNotFound) : zk::map_zk_error(rc);
    provider_log(0, "ZKGetNodeDataSession::check_parent", "%s,err:%s", node_name_.c_str(), sa_error_text(error));
    finish(error);
  }

  // A file still being created: wait for it, unless ZooKeeper's own creation
  // time shows it abandoned. A creation time ahead of the server's clock is
  // never abandoned: another machine may be creating the file right now.
  void onFileInCreation(const char* value, int length, const Stat& stat) {
    int64_t now = zk_->serverNowMs();
    // The boundary itself still waits: with ctime 1000000, a server time of 1060000 polls again
    // and 1060001 counts as abandoned.
    if (now <= stat.ctime + kAbandonedAfterMs) {
      provider_log(0, "ZKGetNodeDataSession::on_get", "wait 100ms ,then try again");
      // On success the timer has the next step, and on_timer reads the same node_name_ again.
      // Polling goes on until the file is completed, is deleted or passes the limit.
      if (!zk_->schedule(kCreationPoll.ms(), this, nullptr)) finish(sa_err::kFailure);
      return;
    }
    // Copied now, because the record's buffer does not outlive this callback and the remover may
    // be called from a later one.
    cluster_name_ = record_text(value, length, zk::kRecordTargetOffset, zk::kRecordTargetSize);
    version_read_ = stat.version;
    if (!zk::user_record_path(path_, is_node_name_, userText(), zk_->names(), owner_record_) ||
        cluster_name_.empty() || zk_->remover() == nullptr) {
      provider_log(3, "ZKGetNodeDataSession::on_get", "cannot remove abnormal file %s: no owner, name or remover",
                   node_name_.c_str());
      finish(sa_err::kFailure);
      return;
    }
    // Create and rename pass false because they already hold this path's key and would wait for
    // themselves. locked_ is set before lock(), which may run on_get_xkeylock, and with it the
    // removal, before it returns.
    if (lock_before_delete_) {
      provider_log(0, "ZKGetNodeDataSession::on_get", "req lock %s", path_.c_str());
      locked_ = true;
      zk_->pathLock().lock(this, path_, 0);
      return;
    }
    removeAbandoned();
  }

  void on_timer(int32_t cancelled, uint64_t, uint64_t, uint64_t, void*) override {
    // Cancelled: this session is being closed. The manager repeats the read
    // on the next one rather than failing a file that is merely young.
    if (cancelled) {
      finish(sa_err::kCommError);
      return;
    }
    read();
  }

  void on_get_xkeylock(const std::string&, int, uint64_t) override { removeAbandoned(); }

  // Contents go before the node, since the node's record is where their name comes from: if the
  // removal fails, the node stays and a later read can try again.
  void removeAbandoned() {
    provider_log(2, "ZKGetNodeDataSession::delete_abnormal_file", "delete abnormal file: %s cluster name:%s",
                 node_name_.c_str(), cluster_name_.c_str());
    zk_->remover()->remove_content(owner_record_.c_str(), cluster_name_.c_str(), this);
  }

  // Contents already missing count as removed; an earlier try may have removed them and failed at
  // the node.
  void on_content_removed(int error) override {
    if (error != static_cast<int>(sa_err::kOk) && error != static_cast<int>(sa_err::kNoEntry) &&
        error != static_cast<int>(sa_err::kPathNotFound)) {
      unlock();
      provider_log(3, "ZKGetNodeDataSession::on_delete_file", "fail to delete file(%s) from cluster. logic name:%s err:%s",
                   cluster_name_.c_str(), path_.c_str(), sa_error_text(error));
      finish(error);
      return;
    }
    // Only the version judged abandoned goes: a file completed meanwhile stays.
    int rc = zk_->withHandle([&](zhandle_t* h) {
      return zoo_adelete(h, node_name_.c_str(), version_read_, &GetNodeDataSession::onDeleted, this);
    });
    if (rc != ZOK) {
      unlock();
      provider_log(3, "ZKGetNodeDataSession::on_delete_file", "fail to zoo_adelete:%s.err:%s", node_name_.c_str(),
                   zerror(rc));
      finish(zk::map_zk_error(rc));
    }
  }

  static void onDeleted(int rc, const void* data) {
    auto* self = static_cast<GetNodeDataSession*>(const_cast<void*>(data));
    // A failed delete is only logged; ZBADVERSION or ZNONODE means the node changed, and the new
    // read reports what is there now.
    if (rc != ZOK)
      provider_log(3, "ZKGetNodeDataSession::on_zoo_delete", "fail to zoo_adelete:%s.err:%s", self->node_name_.c_str(),
                   zerror(rc));
    // The key goes first: start() may find another abandoned file under the same path and ask for
    // the key again, which would wait for itself.
    self->unlock();
    // The whole read again: the caller finally sees 2 or 307 (or the file).
    self->start();
  }

  void unlock() {
    if (!locked_) return;
    locked_ = false;
    zk_->pathLock().unlock(path_);
  }

  // Does not release the path key, unlike finish() of create and delete: a step that may hold it
  // calls unlock() first. Nothing may follow a call, as the object is gone.
  void finish(int error, const char* data = nullptr, int length = 0, int32_t version = 0) {
    done_->on_get_node_data(error, path_.c_str(), data, length, version, context_);
    delete this;
  }

  // Keeps the Zookeeper object alive while the C client holds a bare pointer to this session.
  std::shared_ptr<Zookeeper> zk_;
  std::string path_;
  IGetNodeDataNT* done_;
  PathForm form_;
  NodeKind kind_;
  bool has_user_;
  std::string user_;
  void* context_;
  bool lock_before_delete_;
  bool is_node_name_;

  // Touched by one thread at a time: each step starts the next.
  Stage stage_ = Stage::kNode;
  std::string node_name_;
  std::string parent_node_;
  bool tried_directory_ = false;
  std::string cluster_name_;
  std::string owner_record_;
  int32_t version_read_ = -1;
  bool locked_ = false;
};

void Zookeeper::asyn_get_node_data(const char* path, IGetNodeDataNT* done, PathForm form, NodeKind kind,
                                   const char* user, void* context, bool lock_before_delete, bool is_node_name) {
  (new GetNodeDataSession(shared_from_this(), path, done, form, kind, user, context, lock_before_delete, is_node_name))
      ->start();
}

// ---------------------------------------------------------------------------
// Set data

namespace {

// One conditional write. It takes no path key: a caller that must not overwrite a newer record
// passes the version it read and gets kTryAgain when that is out of date, while ZooKeeper accepts
// -1 for any version.
class SetNodeDataSession {
 public:
  SetNodeDataSession(std::shared_ptr<Zookeeper> zk, const char* path, ISetNodeDataNT* done)
      : zk_(std::move(zk)), path_(text_or_empty(path)), done_(done) {}

  void start(const char* data, int length, PathForm form, NodeKind kind, int32_t version, const char* user) {
    // Unlike a read, unknown kind has no second try here and means a file. Negative lengths, and
    // null data with a positive length, end as kInvalid before anything is sent.
    if (!zk::to_modified_name(form, kind == zk::kDirectoryKind ? zk::kDirectoryKind : zk::kFileKind, path_, user,
                              zk_->names(), node_name_) ||
        length < 0 || (data == nullptr && length > 0)) {
      finish(sa_err::kInvalid);
      return;
    }
    int rc = zk_->withHandle([&](zhandle_t* h) {
      // The client serialises data into its own buffer before returning, so the caller's buffer is
      // not needed after this call.
      return zoo_aset(h, node_name_.c_str(), data, length, version, &SetNodeDataSession::onSet, this);
    });
    if (rc != ZOK) {
      provider_log(3, "ZKSetNodeDataSession::start", "fail to zoo_aset:%s,error:%s", node_name_.c_str(), zerror(rc));
      finish(zk::map_zk_error(rc));
    }
  }

 private:
  static void onSet(int rc, const Stat*, const void* data) {
    auto* self = static_cast<SetNodeDataSession*>(const_cast<void*>(data));
    if (rc != ZOK)
      provider_log(rc == ZBADVERSION ? 0 : 3, "ZKSetNodeDataSession::on_set", "fail to zoo_aset:%s,error:%s",
                   self->node_name_.c_str(), zerror(rc));
    self->finish(zk::map_zk_error(rc));
  }

  void finish(int error) {
    done_->on_set_node_data(error, path_.c_str(), nullptr);
    delete this;
  }

  std::shared_ptr<Zookeeper> zk_;
  std::string path_;
  ISetNodeDataNT* done_;
  std::string node_name_;
};

}  // namespace

void Zookeeper::asyn_set_node_data(const char* path, const char* data, int length, ISetNodeDataNT* done,
                                   PathForm form, NodeKind kind, int32_t version, const char* user) {
  (new SetNodeDataSession(shared_from_this(), path, done))->start(data, length, form, kind, version, user);
}

// ---------------------------------------------------------------------------
// Create

namespace {

// Creates one node under its path key. For a namespace path it first reads the name as the other
// kind, which also checks the parent; only kNoEntry leads on to the create. If the node turns out
// to exist, a repeated create compares contents to recognise its own earlier work; otherwise the
// caller gets the exists error, with the existing record for a file.
class CreateNodeSession final : public IXKeyRWLockNotifier, public IGetNodeDataNT {
 public:
  CreateNodeSession(std::shared_ptr<Zookeeper> zk, const char* path, const char* data, int length,
                    ICreateNodeNT* done, PathForm form, NodeKind kind, void* context, const char* user,
                    std::shared_ptr<zk::AttemptMemo> memo)
      : memo_(std::move(memo)),
        repeat_(memo_ && memo_->sent),
        zk_(std::move(zk)),
        path_(text_or_empty(path)),
        data_(data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string()),
        done_(done),
        form_(form),
        kind_(kind == zk::kDirectoryKind ? zk::kDirectoryKind : zk::kFileKind),
        context_(context),
        has_user_(user != nullptr && user[0] != '\0'),
        user_(text_or_empty(user)) {}

  void start() {
    if (!zk::to_modified_name(form_, kind_, path_, userText(), zk_->names(), node_name_)) {
      finish(sa_err::kInvalid);
      return;
    }
    provider_log(0, "Zookeeper::asyn_create_node", "begin asyn_create_node:nodename:%s,date_len:%zu.",
                 node_name_.c_str(), data_.size());
    // The key is the caller's path text, not the node name; delete and rename use the same form.
    zk_->pathLock().lock(this, path_, 0);
  }

 private:
  const char* userText() const { return has_user_ ? user_.c_str() : nullptr; }
  bool isNamespace() const { return form_ == PathForm::kNamespace; }

  void on_get_xkeylock(const std::string&, int, uint64_t) override {
    locked_ = true;
    // A system path is its own node name without a kind letter, so there is no second name to look
    // for.
    if (!isNamespace()) {
      create();
      return;
    }
    // A file and a directory never share a name: look for the other kind.
    zk_->asyn_get_node_data(path_.c_str(), this, form_,
                            kind_ == zk::kFileKind ? zk::kDirectoryKind : zk::kFileKind, userText(), nullptr, false,
                            false);
  }

  void on_get_node_data(int error, const char*, const char*, int, int32_t, void*) override {
    // Found under the other kind: creating file /a while directory /a exists gives kDirExists, the
    // reverse gives kExists.
    if (error == static_cast<int>(sa_err::kOk)) {
      provider_log(2, "ZKCreateNodeSession::on_get_node_data", "名字已被占用:%s", path_.c_str());
      finish(kind_ == zk::kFileKind ? sa_err::kDirExists : sa_err::kExists);
      return;
    }
    // Only kNoEntry says that the name is free and its parent is a directory. kPathNotFound ends
    // here, so no create is sent under a file or a missing parent.
    if (error != static_cast<int>(sa_err::kNoEntry)) {
      provider_log(error == static_cast<int>(sa_err::kPathNotFound) ? 0 : 3, "ZKCreateNodeSession::on_get_node_data",
                   "filename:%s error:%s", path_.c_str(), sa_error_text(error));
      finish(error);
      return;
    }
    create();
  }

  void create() {
    // Marked before it goes: the answer may free this session before
    // zoo_acreate returns.
    const bool was_sent = memo_ && memo_->sent;
    // The memo outlives this session: if the answer is lost, the next attempt learns from it that
    // a create was sent.
    if (memo_) {
      memo_->sent = true;
      memo_->node = node_name_;
      memo_->data = data_;
    }
    int rc = zk_->withHandle([&](zhandle_t* h) {
      return zoo_acreate(h, node_name_.c_str(), data_.data(), static_cast<int>(data_.size()), zk_->acl(), 0,
                         &CreateNodeSession::onCreated, this);
    });
    if (rc != ZOK) {
      // Nothing was sent this time, so the mark returns to what earlier attempts left: false on a
      // first attempt, but true if one of them was sent.
      if (memo_) memo_->sent = was_sent;
      provider_log(3, "ZKCreateNodeSession::create", "fail to zoo_acreate:%s.error:%s", node_name_.c_str(),
                   zerror(rc));
      finish(zk::map_zk_error(rc));
    }
  }

  static void onCreated(int rc, const char*, const void* data) {
    auto* self = static_cast<CreateNodeSession*>(const_cast<void*>(data));
    if (rc != ZOK)
      provider_log(rc == ZNODEEXISTS ? 0 : 2, "ZKCreateNodeSession::on_create", "fail to zoo_acreate:%s.error:%s",
                   self->node_name_.c_str(), zerror(rc));
    // Only a repeated create may claim the node as its own; on a first attempt ZNODEEXISTS means
    // somebody else made it. repeat_ is cleared so the check is made once.
    if (rc == ZNODEEXISTS && self->repeat_) {
      // The earlier attempt's answer was lost: the node may be its own.
      self->repeat_ = false;
      int get = self->zk_->withHandle([&](zhandle_t* h) {
        return zoo_aget(h, self->node_name_.c_str(), 0, &CreateNodeSession::onRepeatCheck, self);
      });
      if (get != ZOK) self->existsAnswer();
      return;
    }
    if (rc == ZNODEEXISTS) {
      self->existsAnswer();
      return;
    }
    provider_log(0, "ZKCreateNodeSession::on_create", "end asyn_create_node:nodename:%s. %s", self->node_name_.c_str(),
                 zerror(rc));
    self->finish(zk::map_zk_error(rc));
  }

  static void onRepeatCheck(int rc, const char* value, int length, const Stat*, const void* data) {
    auto* self = static_cast<CreateNodeSession*>(const_cast<void*>(data));
    // The same bytes count as proof that the earlier attempt made the node. Sizes are compared
    // first, which bounds memcmp, and an empty record needs no compare.
    if (rc == ZOK && length >= 0 && self->data_.size() == static_cast<size_t>(length) &&
        (length == 0 || std::memcmp(value, self->data_.data(), static_cast<size_t>(length)) == 0)) {
      provider_log(1, "ZKCreateNodeSession::on_create", "%s: made by this create's earlier attempt",
                   self->node_name_.c_str());
      self->finish(sa_err::kOk);
      return;
    }
    self->existsAnswer();
  }

  // The node exists and is somebody else's: 17 (308 for a directory), a
  // namespace file with what it holds.
  void existsAnswer() {
    CreateNodeSession* self = this;
    // A system path gets kExists without contents; a namespace directory gets kDirExists without a
    // read.
    if (self->isNamespace()) {
      if (self->kind_ == zk::kDirectoryKind) {
        self->finish(sa_err::kDirExists);
        return;
      }
      // The caller learns what the existing file holds.
      int get = self->zk_->withHandle([&](zhandle_t* h) {
        return zoo_aget(h, self->node_name_.c_str(), 0, &CreateNodeSession::onExisting, self);
      });
      if (get != ZOK) self->finish(zk::map_zk_error(get));
      return;
    }
    self->finish(zk::map_zk_error(ZNODEEXISTS));
  }

  static void onExisting(int rc, const char* value, int length, const Stat*, const void* data) {
    auto* self = static_cast<CreateNodeSession*>(const_cast<void*>(data));
    provider_log(0, "ZKCreateNodeSession::on_get_exist", "end asyn_create_node:nodename:%s", self->node_name_.c_str());
    if (rc != ZOK) {
      // Deleted again in between: still "exists" as far as this create goes.
      self->finish(rc == ZNONODE ? static_cast<int>(sa_err::kExists) : zk::map_zk_error(rc));
      return;
    }
    // Reported inside the callback, because value is not valid after it.
    self->finish(sa_err::kExists, value, length < 0 ? 0 : length);
  }

  void finish(int error, const char* existing = nullptr, int length = 0) {
    // The key goes before the report, so a completion that asks for the same path does not wait
    // for this session.
    if (locked_) zk_->pathLock().unlock(path_);
    done_->on_create_node(error, path_.c_str(), context_, existing, length);
    delete this;
  }

  // Must stay declared ahead of repeat_, which the constructor computes from memo_: members are
  // initialised in declaration order.
  std::shared_ptr<zk::AttemptMemo> memo_;
  bool repeat_;  // an earlier attempt sent this create
  std::shared_ptr<Zookeeper> zk_;
  std::string path_;
  std::string data_;
  ICreateNodeNT* done_;
  PathForm form_;
  NodeKind kind_;
  void* context_;
  bool has_user_;
  std::string user_;
  std::string node_name_;
  bool locked_ = false;
};

}  // namespace

void Zookeeper::asyn_create_node(const char* path, const char* data, int length, ICreateNodeNT* done, PathForm form,
                                 NodeKind kind, void* context, const char* user,
                                 std::shared_ptr<zk::AttemptMemo> memo) {
  (new CreateNodeSession(shared_from_this(), path, data, length, done, form, kind, context, user, std::move(memo)))
      ->start();
}

// ---------------------------------------------------------------------------
// Delete

namespace {

// Deletes one node under its path key, whatever its version. Contents that a file record refers to
// are not touched here. An unknown kind means a file.
class DeleteNodeSession final : public IXKeyRWLockNotifier {
 public:
  DeleteNodeSession(std::shared_ptr<Zookeeper> zk, const char* path, IDeleteNodeNT* done,
                    std::shared_ptr<zk::AttemptMemo> memo)
      : memo_(std::move(memo)), zk_(std::move(zk)), path_(text_or_empty(path)), done_(done) {}

  void start(PathForm form, NodeKind kind, const char* user) {
    if (!zk::to_modified_name(form, kind == zk::kDirectoryKind ? zk::kDirectoryKind : zk::kFileKind, path_, user,
                              zk_->names(), node_name_)) {
      finish(sa_err::kInvalid);
      return;
    }
    zk_->pathLock().lock(this, path_, 0);
  }

 private:
  void on_get_xkeylock(const std::string&, int, uint64_t) override {
    locked_ = true;
    // Marked sent first: once sent, the answer may come (and free this
    // session) before zoo_adelete returns. Should the answer be lost, a
    // repetition that finds no node finds this delete done.
    const std::shared_ptr<zk::AttemptMemo> memo = memo_;
    const bool was_sent = memo && memo->sent;
    if (memo) memo->sent = true;
    int rc = zk_->withHandle(
        [&](zhandle_t* h) { return zoo_adelete(h, node_name_.c_str(), -1, &DeleteNodeSession::onDeleted, this); });
    if (rc != ZOK) {
      if (memo) memo->sent = was_sent;
      onDeleted(rc, this);
    }
  }

  static void onDeleted(int rc, const void* data) {
    auto* self = static_cast<DeleteNodeSession*>(const_cast<void*>(data));
    if (rc != ZOK)
      provider_log(3, "ZKDeleteNodeSession::on_delete", "fail to zoo_adelete:%s.err:%s", self->node_name_.c_str(),
                   zerror(rc));
    // A directory with children ends as kNotEmpty, since ZooKeeper refuses to delete a node that
    // has any.
    self->finish(zk::map_zk_error(rc));
  }

  void finish(int error) {
    if (locked_) zk_->pathLock().unlock(path_);
    done_->on_delete_node(error, path_.c_str(), nullptr);
    delete this;
  }

  std::shared_ptr<zk::AttemptMemo> memo_;
  std::shared_ptr<Zookeeper> zk_;
  std::string path_;
  IDeleteNodeNT* done_;
  std::string node_name_;
  bool locked_ = false;
};

}  // namespace

void Zookeeper::asyn_delete_node(const char* path, IDeleteNodeNT* done, PathForm form, NodeKind kind,
                                 const char* user, std::shared_ptr<zk::AttemptMemo> memo) {
  (new DeleteNodeSession(shared_from_this(), path, done, std::move(memo)))->start(form, kind, user);
}

// ---------------------------------------------------------------------------
// Rename

namespace {

// Moves one record to a new name in a single ZooKeeper transaction. Both path keys are taken, the
// source and then the destination are read to choose the node names and the error, and commit()
// sends the change. A version conflict goes back to reading the source. After success the keys are
// released, and only then are the replaced file's contents removed.
class RenameNodeSession final : public IXKeyRWLockNotifier, public IGetNodeDataNT, public IContentRemovedNT {
 public:
  RenameNodeSession(std::shared_ptr<Zookeeper> zk, const char* source, const char* destination, bool replace,
                    IRenameNodeNT* done, std::shared_ptr<zk::AttemptMemo> memo)
      : memo_(std::move(memo)),
        repeat_(memo_ && memo_->sent),
        zk_(std::move(zk)),
        source_(text_or_empty(source)),
        destination_(text_or_empty(destination)),
        replace_(replace),
        done_(done) {}

  void start() {
    provider_log(0, "Zookeeper::asyn_rename_node", "begin asyn_rename_node %s -> %s %s", source_.c_str(),
                 destination_.c_str(), replace_ ? "替换" : "不替换");
    // Equal paths succeed without a check that the source exists; going on would ask for one key
    // twice and wait for itself.
    if (source_ == destination_) {
      report(sa_err::kOk);
      return;
    }
    if (source_.empty() || destination_.empty() || source_.back() == '/' || destination_.back() == '/') {
      provider_log(2, "Zookeeper::asyn_rename_node", "srcname or destname can't end with /.src:%s,dest:%s",
                   source_.c_str(), destination_.c_str());
      report(sa_err::kInvalid);
      return;
    }
    // Two keys always in byte order, so crossing renames cannot deadlock.
    first_key_ = std::min(source_, destination_);
    second_key_ = std::max(source_, destination_);
    zk_->pathLock().lock(this, first_key_, 0);
  }

 private:
  enum class Stage { kSource, kDestination };

  void on_get_xkeylock(const std::string&, int, uint64_t tag) override {
    // Tag 0 is the first key's grant, tag 1 the second's. No read starts and finish() is not
    // called before both are held, so one locked_ flag covers the pair.
    if (tag == 0) {
      zk_->pathLock().lock(this, second_key_, 1);
      return;
    }
    locked_ = true;
    readSource();
  }

  void readSource() {
    // Runs again after a version conflict with both keys still held. The kind is unknown because
    // the caller does not give it; the reads pass false for lock_before_delete since this session
    // holds the keys.
    stage_ = Stage::kSource;
    zk_->asyn_get_node_data(source_.c_str(), this, PathForm::kNamespace, zk::kUnknownKind, nullptr, nullptr, false,
                            false);
  }

  void on_get_node_data(int error, const char*, const char* data, int length, int32_t version, void*) override {
    if (stage_ == Stage::kSource) {
      const bool gone =
          error == static_cast<int>(sa_err::kPathNotFound) || error == static_cast<int>(sa_err::kNoEntry);
      // After a lost answer, a missing source may mean that the earlier attempt succeeded.
      // memo_->node holds the destination it used; repeat_ implies that memo_ is not null.
      if (gone && repeat_) {
        // The earlier attempt's answer was lost: its destination tells.
        repeat_ = false;
        int get = zk_->withHandle([&](zhandle_t* h) {
          return zoo_aget(h, memo_->node.c_str(), 0, &RenameNodeSession::onRepeatCheck, this);
        });
        if (get != ZOK) finish(sa_err::kNoEntry);
        return;
      }
      if (error != static_cast<int>(sa_err::kOk)) {
        finish(gone ? static_cast<int>(sa_err::kNoEntry) : error);
        return;
      }
      source_is_file_ = zk::record_is_file(data, length);
      // Copied because the buffer ends with this callback, while commit() needs the record after
      // the destination has been read.
      source_data_.assign(data, static_cast<size_t>(length));
      source_version_ = version;
      NodeKind kind = source_is_file_ ? zk::kFileKind : zk::kDirectoryKind;
      if (!zk::to_modified_name(PathForm::kNamespace, kind, source_, nullptr, zk_->names(), source_node_) ||
          !zk::to_modified_name(PathForm::kNamespace, kind, destination_, nullptr, zk_->names(), destination_node_)) {
        finish(sa_err::kInvalid);
        return;
      }
      stage_ = Stage::kDestination;
      zk_->asyn_get_node_data(destination_.c_str(), this, PathForm::kNamespace, zk::kUnknownKind, nullptr, nullptr,
                              false, false);
      return;
    }

    // The name is free and its parent is a directory. A missing parent comes as kPathNotFound and
    // is reported below.
    if (error == static_cast<int>(sa_err::kNoEntry)) {
      replaced_ = false;
      commit();
      return;
    }
    if (error != static_cast<int>(sa_err::kOk)) {
      provider_log(2, "RenameNodeSession::on_get_dest", "fail to asyn_get_node_data:%s.err:%s", destination_.c_str(),
                   sa_error_text(error));
      finish(error);
      return;
    }
    bool destination_is_file = zk::record_is_file(data, length);
    if (!replace_) {
      finish(destination_is_file ? sa_err::kExists : sa_err::kDirExists);
      return;
    }
    // Replacing works only file over file; a directory on either side gives kAccess.
    if (!destination_is_file || !source_is_file_) {
      finish(sa_err::kAccess);
      return;
    }
    replaced_ = true;
    destination_version_ = version;
    // Taken from the record before its node is deleted; afterwards the node no longer names these
    // contents and they could not be found for removal.
    replaced_cluster_name_ = record_text(data, length, zk::kRecordTargetOffset, zk::kRecordTargetSize);
    commit();
  }

  // One multi-operation: the replaced node goes, the destination comes, the
  // source goes; all or nothing. Versions are those read, so a record
  // changed meanwhile makes the whole rename start over.
  void commit() {
    const bool was_sent = memo_ && memo_->sent;
    if (memo_) {
      memo_->sent = true;
      memo_->node = destination_node_;
      memo_->data = source_data_;
      // Lets a repetition that finds the rename done also remove the replaced contents; empty
      // means that there are none to remove.
      memo_->replaced_cluster_name = replaced_ ? replaced_cluster_name_ : std::string();
    }
    int count = 0;
    // Order matters: the operations apply in sequence, and creating the destination would fail
    // while the replaced node exists. That gives three operations with a replacement and two
    // without.
    if (replaced_) zoo_delete_op_init(&ops_[count++], destination_node_.c_str(), destination_version_);
    zoo_create_op_init(&ops_[count++], destination_node_.c_str(), source_data_.data(),
                       static_cast<int>(source_data_.size()), zk_->acl(), 0, created_, sizeof created_);
    // Deleting a directory that still has children fails with ZNOTEMPTY and undoes the whole
    // transaction, so only empty directories can be renamed.
    zoo_delete_op_init(&ops_[count++], source_node_.c_str(), source_version_);
    int rc = zk_->withHandle(
        [&](zhandle_t* h) { return zoo_amulti(h, count, ops_, results_, &RenameNodeSession::onCommitted, this); });
    if (rc != ZOK) {
      if (memo_) memo_->sent = was_sent;
      provider_log(3, "RenameNodeSession::commit", "fail to zoo_amulti,srcname:%s,destname:%s.err:%s",
                   source_node_.c_str(), destination_node_.c_str(), zerror(rc));
      finish(zk::map_zk_error(rc));
    }
  }

  static void onCommitted(int rc, const void* data) {
    auto* self = static_cast<RenameNodeSession*>(const_cast<void*>(data));
    // readSource() leads to a new read of both records, since either version may be the stale one.
    if (rc == ZBADVERSION && ++self->attempts_ < kRenameAttempts) {
      self->readSource();
      return;
    }
    if (rc != ZOK) {
      provider_log(3, "RenameNodeSession::on_commit", "fail to zoo_amulti,srcname:%s,destname:%s.err:%s",
                   self->source_node_.c_str(), self->destination_node_.c_str(), zerror(rc));
      self->finish(zk::map_zk_error(rc));
      return;
    }
    self->committed();
  }

  static void onRepeatCheck(int rc, const char* value, int length, const Stat*, const void* data) {
    auto* self = static_cast<RenameNodeSession*>(const_cast<void*>(data));
    const std::string& sent = self->memo_->data;
    // The rename counts as done only if the destination holds exactly the record that was sent;
    // otherwise the missing source is reported.
    if (rc != ZOK || length < 0 || sent.size() != static_cast<size_t>(length) ||
        (length > 0 && std::memcmp(value, sent.data(), sent.size()) != 0)) {
      self->finish(sa_err::kNoEntry);
      return;
    }
    provider_log(1, "RenameNodeSession::on_commit", "%s -> %s: done by this rename's earlier attempt",
                 self->source_.c_str(), self->destination_.c_str());
    // What was replaced comes from the memo, as the attempt that replaced it may belong to an
    // earlier session.
    self->replaced_ = !self->memo_->replaced_cluster_name.empty();
    self->replaced_cluster_name_ = self->memo_->replaced_cluster_name;
    self->committed();
  }

  // The rename is in ZooKeeper: the locks go, replaced contents are removed.
  void committed() {
    RenameNodeSession* self = this;
    self->releaseLocks();
    if (!self->replaced_) {
      self->report(sa_err::kOk);
      return;
    }
    // No node names the replaced contents any more: remove them.
    std::string owner;
    IContentRemover* remover = self->zk_->remover();
    // From here on failures are only logged: the rename is already committed, so the caller gets
    // kOk.
    if (remover == nullptr || self->replaced_cluster_name_.empty() ||
        !zk::user_record_path(self->destination_, false, nullptr, self->zk_->names(), owner)) {
      provider_log(3, "RenameNodeSession::on_commit", "cannot remove the replaced contents of %s (%s)",
                   self->destination_.c_str(), self->replaced_cluster_name_.c_str());
      self->report(sa_err::kOk);
      return;
    }
    remover->remove_content(owner.c_str(), self->replaced_cluster_name_.c_str(), self);
  }

  void on_content_removed(int error) override {
    if (error != static_cast<int>(sa_err::kOk) && error != static_cast<int>(sa_err::kNoEntry))
      provider_log(3, "RenameNodeSession::on_content_removed", "fail to delete replaced file(%s) of %s. err:%s",
                   replaced_cluster_name_.c_str(), destination_.c_str(), sa_error_text(error));
    report(sa_err::kOk);
  }

  void releaseLocks() {
    if (!locked_) return;
    locked_ = false;
    zk_->pathLock().unlock(second_key_);
    zk_->pathLock().unlock(first_key_);
  }

  // Ends a rename that may hold the keys; report() alone is for the ends before they are asked for
  // or after they are released.
  void finish(int error) {
    releaseLocks();
    provider_log(0, "RenameNodeSession::finish", "end asyn_rename_node %s %s -> %s %s", sa_error_text(error),
                 source_.c_str(), destination_.c_str(), replace_ ? "替换" : "不替换");
    report(error);
  }

  void report(int error) {
    done_->on_rename_node(error, source_.c_str(), destination_.c_str(), nullptr);
    delete this;
  }

  std::shared_ptr<zk::AttemptMemo> memo_;
  bool repeat_;  // an earlier attempt sent this rename
  std::shared_ptr<Zookeeper> zk_;
  std::string source_;
  std::string destination_;
  bool replace_;
  IRenameNodeNT* done_;
  std::string first_key_;
  std::string second_key_;
  bool locked_ = false;
  Stage stage_ = Stage::kSource;
  int attempts_ = 0;
  bool source_is_file_ = false;
  std::string source_data_;
  int32_t source_version_ = -1;
  std::string source_node_;
  std::string destination_node_;
  bool replaced_ = false;
  int32_t destination_version_ = -1;
  std::string replaced_cluster_name_;
  // Members, not locals: the client writes the results and the created path into them when the
  // answer arrives, which can be after commit() has returned.
  zoo_op_t ops_[3];
  zoo_op_result_t results_[3];
  char created_[zk::kMaxNodeName + 1];
};

}  // namespace

void Zookeeper::asyn_rename_node(const char* source, const char* destination, bool replace, IRenameNodeNT* done,
                                 std::shared_ptr<zk::AttemptMemo> memo) {
  (new RenameNodeSession(shared_from_this(), source, destination, replace, done, std::move(memo)))->start();
}

// ---------------------------------------------------------------------------
// List children

namespace {

// Reads the children of one directory in parallel and reports once, when all have answered or,
// after an error, when the reads already out have. Each read owns a share of the listing, so it
// lives until the last answer; answers can come on different threads, and mutex_ guards the
// progress.
class ChildListing : public std::enable_shared_from_this<ChildListing> {
 public:
  ChildListing(std::shared_ptr<Zookeeper> zk, std::string path, std::string node_name, PathForm form,
               IGetChildrenNT* done)
      : zk_(std::move(zk)), path_(std::move(path)), node_name_(std::move(node_name)), form_(form), done_(done) {}

  void start(std::vector<std::string> names) {
    names_ = std::move(names);
    pump();
    reportIfLast();
  }

 private:
  // One child's read; holds the listing until it answers.
  class ChildRead final : public IGetNodeDataNT {
   public:
    ChildRead(std::shared_ptr<ChildListing> listing, std::string name)
        : listing_(std::move(listing)), name_(std::move(name)) {}
    void on_get_node_data(int error, const char*, const char* data, int length, int32_t, void*) override {
      // Moved out before the delete, so that the listing stays alive through onChild() after this
      // read has gone.
      std::shared_ptr<ChildListing> listing = std::move(listing_);
      std::string name = std::move(name_);
      delete this;
      listing->onChild(name, error, data, length);
    }

   private:
    std::shared_ptr<ChildListing> listing_;
    std::string name_;
  };

  bool isNamespace() const { return form_ == PathForm::kNamespace; }

  std::string childNode(const std::string& name) const {
    return node_name_ == "/" ? "/" + name : node_name_ + "/" + name;
  }

  // Issues reads while fewer than 256 are in flight and no error is known.
  void pump() {
    for (;;) {
      std::string name;
      {
        // The mutex is not held over the read, which may answer on this thread and enter
        // onChild(), and that takes mutex_ again.
        std::lock_guard guard(mutex_);
        // A known error stops new reads; those in flight still have to answer before the report.
        if (error_ != 0 || next_ >= names_.size() || in_flight_ >= kListingReadsInFlight) return;
        name = names_[next_++];
        ++in_flight_;
        zk_->noteListingReads(in_flight_);
      }
      std::string node = childNode(name);
      zk_->asyn_get_node_data(node.c_str(), new ChildRead(shared_from_this(), name), form_, zk::kUnknownKind, nullptr,
                              nullptr, true, true);
    }
  }

  void onChild(const std::string& name, int error, const char* data, int length) {
    {
      std::lock_guard guard(mutex_);
      --in_flight_;
      if (error == static_cast<int>(sa_err::kOk)) {
        zk::ChildNodeEntry entry{};
        // The kind letter is dropped for the caller: b.txtf is shown as b.txt. System names have
        // none and stay whole.
        std::string shown = isNamespace() && !name.empty() ? name.substr(0, name.size() - 1) : name;
        std::string ansi;
        textconv::utf8ToAnsi(ansi, shown.c_str(), static_cast<long>(shown.size()));
        // Longer names are cut to leave the last byte, zeroed by entry{}, as the terminator.
        std::memcpy(entry.name, ansi.data(), std::min(ansi.size(), sizeof entry.name - 1));
        if (data != nullptr && length > 0)
          std::memcpy(entry.data, data, std::min(static_cast<size_t>(length), sizeof entry.data));
        entries_.push_back(entry);
      } else if (isNamespace() && error == static_cast<int>(sa_err::kNoEntry) && !name.empty() && name.back() == 'f') {
        // A file that disappeared between the name list and its read, for instance as abandoned,
        // is left out and does not fail the listing.
        provider_log(2, "GetChildNT::on_get_node_data", "获取目录过程中删除了异常文件%s/%s，不认为获取目录内容失败",
                     node_name_.c_str(), name.c_str());
      } else {
        provider_log(2, "GetChildNT::on_get_node_data", "nodename:%s/%s,error:%s", node_name_.c_str(), name.c_str(),
                     sa_error_text(error));
        if (error_ == 0) error_ = error;
      }
    }
    pump();
    reportIfLast();
  }

  void reportIfLast() {
    {
      std::lock_guard guard(mutex_);
      bool last = in_flight_ == 0 && (error_ != 0 || next_ >= names_.size());
      // Two threads can both see the last state; reported_ lets one of them through.
      if (!last || reported_) return;
      reported_ = true;
    }
    // Nothing else touches the entries once reported_ is set.
    done_->on_get_children(error_, path_.c_str(), entries_, nullptr);
  }

  std::shared_ptr<Zookeeper> zk_;
  std::string path_;
  std::string node_name_;
  PathForm form_;
  IGetChildrenNT* done_;
  std::mutex mutex_;
  std::vector<std::string> names_;        // set before the first read
  size_t next_ = 0;                       // guarded by mutex_
  int in_flight_ = 0;                     // guarded by mutex_
  int error_ = 0;                         // guarded by mutex_
  bool reported_ = false;                 // guarded by mutex_
  std::vector<zk::ChildNodeEntry> entries_;  // guarded by mutex_, in completion order
};

// Fetches the child names and then either builds the entries from the names alone or hands the
// work to a ChildListing. It deletes itself once its own step is done.
class GetChildrenSession {
 public:
  GetChildrenSession(std::shared_ptr<Zookeeper> zk, const char* path, IGetChildrenNT* done, PathForm form)
      : zk_(std::move(zk)), path_(text_or_empty(path)), done_(done), form_(form) {}

  void start(const char* user) {
    if (!zk::to_modified_name(form_, zk::kDirectoryKind, path_, user, zk_->names(), node_name_)) {
      finish(sa_err::kInvalid);
      return;
    }
    int rc = zk_->withHandle([&](zhandle_t* h) {
      return zoo_aget_children(h, node_name_.c_str(), 0, &GetChildrenSession::onChildren, this);
    });
    if (rc != ZOK) {
      provider_log(3, "GetChildNT::start", "fail to zoo_aget_children:%s,error:%s.", node_name_.c_str(), zerror(rc));
      finish(zk::map_zk_error(rc));
    }
  }

 private:
  static void onChildren(int rc, const String_vector* strings, const void* data) {
    auto* self = static_cast<GetChildrenSession*>(const_cast<void*>(data));
    if (rc != ZOK) {
      provider_log(3, "GetChildNT::on_children", "fail to asyn_get_children:%s.error:%s", self->node_name_.c_str(),
                   zerror(rc));
      self->finish(zk::map_zk_error(rc));
      return;
    }
    std::vector<std::string> names;
    if (strings != nullptr) {
      for (int32_t i = 0; i < strings->count; ++i)
        if (strings->data[i] != nullptr) names.emplace_back(strings->data[i]);
    }
    if (names.empty()) {
      provider_log(0, "GetChildNT::on_children", "child empty,name:%s", self->node_name_.c_str());
      self->finish(sa_err::kOk);
      return;
    }
    bool is_namespace = self->form_ == PathForm::kNamespace;
    // Quick listing sends no read per child: an entry holds the name and, for a name not ending in
    // d, one byte at the kind offset; the rest of the data is zero. Files still being created
    // therefore appear too.
    if (self->zk_->quickListing() && is_namespace) {
      std::vector<zk::ChildNodeEntry> entries;
      entries.reserve(names.size());
      for (const std::string& name : names) {
        zk::ChildNodeEntry entry{};
        std::string shown = name.substr(0, name.size() - 1);
        std::string ansi;
        textconv::utf8ToAnsi(ansi, shown.c_str(), static_cast<long>(shown.size()));
        std::memcpy(entry.name, ansi.data(), std::min(ansi.size(), sizeof entry.name - 1));
        if (name.back() != 'd') entry.data[zk::kRecordKindOffset] = static_cast<char>(0x80);
        entries.push_back(entry);
      }
      self->done_->on_get_children(sa_err::kOk, self->path_.c_str(), entries, nullptr);
      delete self;
      return;
    }
    auto listing = std::make_shared<ChildListing>(self->zk_, self->path_, self->node_name_, self->form_, self->done_);
    // The listing has its own copies, so this session can go before the reads start.
    delete self;
    listing->start(std::move(names));
  }

  void finish(int error) {
    done_->on_get_children(error, path_.c_str(), {}, nullptr);
    delete this;
  }

  std::shared_ptr<Zookeeper> zk_;
  std::string path_;
  IGetChildrenNT* done_;
  PathForm form_;
  std::string node_name_;
};

}  // namespace

void Zookeeper::asyn_get_children(const char* path, IGetChildrenNT* done, PathForm form, const char* user) {
  (new GetChildrenSession(shared_from_this(), path, done, form))->start(user);
}
