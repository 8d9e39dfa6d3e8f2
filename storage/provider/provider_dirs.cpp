// The provider's directory slots (create with missing parents, delete an
// empty one, delete a tree), disk space and soft links. Each is one
// operation object that answers its caller once and then frees itself.
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/provider/node_provider.h"
#include "storage/provider/provider_log.h"
#include "storage/provider/provider_paths.h"
#include "storage/provider/zk_manager.h"

using namespace provider;

namespace {

// These operations keep an empty name for the default home, while the calls they make take a null
// user for it. The pointer is valid only as long as `text` is.
const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The largest directory-link target text ("user:path") the record holds.
constexpr size_t kMaxLinkTarget = sizeof(NamespaceRecord::target) - 1;

// ---- create directories ---------------------------------------------------------

class CreateAllDirOp;

// One level of a directory create. check_self: the level may exist already
// (answered 308); check_parent: the parent must exist and belong to the
// level's owner. The answer names the owner user and node path when the
// parent was reached through a directory link.
class CreateOneDirOp final : public IHasFileModNT, public ICreateNodeNT {
 public:
  // The initialisers read members set earlier in the list: parent_ and node_path_ come from path_,
  // and create_user_ from owner_user_. Members are initialised in declaration order, so those
  // declarations must keep their order.
  CreateOneDirOp(NodeProvider& provider, CreateAllDirOp& all, std::string path, bool check_parent, bool check_self,
                 const NamespaceRecord& record, uint32_t timeout, std::string owner_user)
      : provider_(provider), all_(all), path_(std::move(path)), parent_(parent_of(path_)), node_path_(path_),
        check_parent_(check_parent), check_self_(check_self), record_(record), timeout_(timeout),
        owner_user_(std::move(owner_user)), create_user_(owner_user_) {}

  void begin();
  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char* owner_user,
                       const char* resolved) override;
  void on_create_node(int error, const char*, void*, const char*, int) override {
    provider_log(0, "CPCreateOneDirNT::on_create_node", "%s nodename:%s dirname:%s", text_of(error),
                 node_path_.c_str(), path_.c_str());
    answer(error);
  }

 private:
  // Both lookups answer through on_has_file_mod. The flag is raised before the request goes out,
  // so the answer is taken for the parent's and not for the level's own.
  void resolve_parent(const char* owner_user) {
    resolving_parent_ = true;
    provider_.asyn_has_file_mod(parent_.c_str(), zk::kDirectoryKind, 2, this, 0, timeout_, owner_user);
  }
  // Uses node_path_ and create_user_, not path_ and owner_user_: after a parent lookup they hold
  // the place the parent really resolved to. The record is sent as its raw bytes, which is why its
  // layout is packed and asserted.
  void create() {
    provider_.zk().asyn_create_node(node_path_.c_str(), reinterpret_cast<const char*>(&record_), sizeof record_,
                                    this, zk::PathForm::kNamespace, zk::kDirectoryKind, nullptr, timeout_,
                                    or_null(create_user_));
  }
  // Defined below CreateAllDirOp, because it calls on_level and needs the complete type.
  void answer(int ret);

  NodeProvider& provider_;
  CreateAllDirOp& all_;
  const std::string path_;
  const std::string parent_;
  std::string node_path_;
  const bool check_parent_;
  const bool check_self_;
  const NamespaceRecord record_;
  const uint32_t timeout_;
  const std::string owner_user_;  // the home the level lies in; empty: the default one
  std::string create_user_;       // the home the node is made in
  bool resolving_parent_ = false;
  // Set only after a parent lookup. A level found to exist already reports no crossing, and the
  // levels below it keep their paths and are looked up again.
  bool linked_ = false;  // the parent was reached through a directory link
};

// Makes a directory and, when the first attempt finds a parent missing,
// every missing level from the top.
class CreateAllDirOp final {
 public:
  // `last_record`, when given, is stored at the final level in place of a plain directory record;
  // SoftLinkOp uses this to create a directory link together with its missing parents.
  CreateAllDirOp(NodeProvider& provider, std::string path, ICreateDirNT* done, uint32_t mode, uint64_t context,
                 uint32_t timeout, std::string owner_user, std::optional<NamespaceRecord> last_record)
      : provider_(provider), path_(std::move(path)), done_(done), context_(context), timeout_(timeout),
        owner_user_(std::move(owner_user)), last_record_(last_record) {
    default_record_ = ns::directory_record(owner_user_.empty() ? provider_.user() : owner_user_, mode);
  }

  void begin() {
    provider_log(1, "NodeProvider::asyn_create_all_dir", "begin asyn_create_dir:%s mod:%x ctx:%llu", path_.c_str(),
                 default_record_.mode, static_cast<unsigned long long>(context_));
    // The first attempt is the cheap one: it checks the parent and then creates the directory
    // directly. A directory that already exists shows up as the error of the create itself.
    make(path_, true, false, last_record_ ? *last_record_ : default_record_);
  }

  const std::string& level_owner() const { return owner_user_; }

  // Called once by each CreateOneDirOp with its result. Before walking_ is set the call concerns
  // the whole path; afterwards it concerns the front of levels_. It may free this object, so a
  // level must not use all_ after the call.
  void on_level(int ret, const char* owner_user, const char* node_path) {
    if (!walking_) {
      if (ret == 0) {
        provider_log(1, "CPCreateAllDirNT::on_create_one_dir", "end asyn_create_dir:%s", path_.c_str());
        return answer(0);
      }
      // Only a missing node starts the walk. Success, an existing directory and any other error
      // are final answers to the first attempt.
      if (!is_missing(ret)) {
        provider_log(ret == err(sa_err::kDirExists) ? 0 : 3, "CPCreateAllDirNT::on_create_one_dir", "%s, name:%s",
                     text_of(ret), path_.c_str());
        return answer(ret);
      }
      provider_log(0, "CPCreateAllDirNT::on_create_one_dir", "进入自动创建父目录模式. %s", path_.c_str());
      walking_ = true;
      const std::vector<std::string> prefixes = prefixes_of(path_);
      levels_.assign(prefixes.begin(), prefixes.end());
      if (levels_.empty()) return answer(ret);
      // Suppose "/a" exists and "/a/b/c" is wanted. The first attempt misses "/a/b". The walk then
      // finds "/a" present, checks "/a/b" and creates it under "/a", and creates "/a/b/c" without
      // further lookups because its parent is new.
      return make_next(true);
    }
    // Copied before the pop, since the queue entry is destroyed and the name is still needed to
    // rewrite the remaining levels.
    const std::string made = levels_.front();
    levels_.pop_front();
    if (ret == err(sa_err::kDirExists))
      provider_log(0, "CPCreateAllDirNT::on_create_one_dir", "fail:%s, name:%s", text_of(ret), made.c_str());
    // An existing level is as good as a new one while more levels follow. At the last level the
    // same code is passed to the caller, and any other error ends the walk at once.
    if (!levels_.empty() && (ret == 0 || ret == err(sa_err::kDirExists))) {
      // The next level may be created without a lookup, so its path has to name the real place by
      // then. If `made` is "/a/b" and node_path is "/x/b", a remaining "/a/b/c" becomes "/x/b/c",
      // and its home becomes that of the link's target.
      if (node_path != nullptr && *node_path != '\0') {
        // A link was crossed: the rest lies under its target.
        owner_user_ = owner_user != nullptr ? owner_user : "";
        for (std::string& level : levels_)
          if (level.compare(0, made.size(), made) == 0) level = node_path + level.substr(made.size());
      }
      // Nothing can be expected below a level that was just created, so the next one skips both
      // checks. Below an existing level the next one may exist too and is checked.
      return make_next(ret != 0);
    }
    provider_log(0, "CPCreateAllDirNT::on_create_one_dir", "ret:%s . path size:%lld", text_of(ret),
                 static_cast<long long>(levels_.size()));
    answer(ret);
  }

 private:
  void make_next(bool check) {
    const bool last = levels_.size() == 1;
    // The special record goes to the last level only; the levels above it are ordinary directories
    // with default_record_.
    make(levels_.front(), check, check, last && last_record_ ? *last_record_ : default_record_);
  }
  void make(const std::string& path, bool check_parent, bool check_self, const NamespaceRecord& record) {
    (new CreateOneDirOp(provider_, *this, path, check_parent, check_self, record, timeout_, owner_user_))->begin();
  }
  // Reports the normalised path that was asked for, even when the levels were rewritten across a
  // link. The object is gone afterwards, so callers return straight away.
  void answer(int ret) {
    done_->on_create_dir(ret, path_.c_str(), context_);
    delete this;
  }

  NodeProvider& provider_;
  const std::string path_;
  ICreateDirNT* const done_;
  const uint64_t context_;
  const uint32_t timeout_;
  std::string owner_user_;
  const std::optional<NamespaceRecord> last_record_;
  NamespaceRecord default_record_;
  bool walking_ = false;
  std::deque<std::string> levels_;
};

// Three cases come here. The first attempt checks the parent only, a walk below an existing level
// looks at the level itself first, and a level under a freshly made parent is created at once. A
// parent of "/" is not looked up.
void CreateOneDirOp::begin() {
  provider_log(0, "NodeProvider::asyn_create_one_dir", "pathname:%s check_parent:%d check_self:%d", path_.c_str(),
               check_parent_ ? 1 : 0, check_self_ ? 1 : 0);
  if (check_self_) {
    provider_.asyn_has_file_mod(path_.c_str(), zk::kDirectoryKind, 2, this, 0, timeout_, or_null(owner_user_));
    return;
  }
  if (check_parent_ && parent_ != "/") return resolve_parent(or_null(owner_user_));
  create();
}

// Handles up to two answers per level: first for the level itself, if check_self_ is set, and then
// for its parent. resolving_parent_ tells them apart.
void CreateOneDirOp::on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t,
                                     const char* owner_user, const char* resolved) {
  if (!resolving_parent_) {
    // The level itself.
    if (is_missing(ret)) {
      if (parent_ == "/") return create();
      return resolve_parent(nullptr);
    }
    provider_log(0, "CPCreateOneDirNT::on_has_file_mod", "ret%s dirname:%s fielname:%s", text_of(ret),
                 path_.c_str(), parent_.c_str());
    // Finding the level is turned into the "exists" error, which on_level accepts as a reason to
    // go on. Lookup errors other than a miss pass through unchanged.
    return answer(ret == 0 ? err(sa_err::kDirExists) : ret);
  }
  if (ret != 0) {
    provider_log(2, "CPCreateOneDirNT::on_has_file_mod", "父目录%s不存在 ret%s dirname:%s", parent_.c_str(),
                 text_of(ret), path_.c_str());
    return answer(ret);
  }
  const std::string owner = ns::field_text(record->owner, sizeof record->owner);
  // An empty owner_user_ stands for the logged-in user, so the parent's owner is compared with
  // that name.
  const std::string level_owner = owner_user_.empty() ? provider_.user() : owner_user_;
  if (owner != level_owner) {
    provider_log(2, "CPCreateOneDirNT::on_has_file_mod", "不容许在其他用户目录下创建目录。当前用户%s 目录属于:%s",
                 level_owner.c_str(), owner.c_str());
    return answer(err(sa_err::kAccess));
  }
  // From here on the node is addressed through the parent's resolved place, which differs from
  // path_ when a link was followed.
  node_path_ = under_parent(path_, parent_, resolved);
  create_user_ = owner_user != nullptr ? owner_user : "";
  // A different home or a different path each counts as a crossing, since the same path can exist
  // in two homes.
  linked_ = create_user_ != owner_user_ || node_path_ != path_;
  create();
}

// The place is passed on only after a crossing; null tells on_level to leave the remaining levels
// as they are. all_ may be freed by the call, so nothing but this object's own delete follows.
void CreateOneDirOp::answer(int ret) {
  if (linked_)
    all_.on_level(ret, create_user_.c_str(), node_path_.c_str());
  else
    all_.on_level(ret, nullptr, nullptr);
  delete this;
}

// ---- delete an empty directory ----------------------------------------------------

class DeleteEmptyDirOp final : public IHasFileModNT, public IDeleteNodeNT {
 public:
  DeleteEmptyDirOp(NodeProvider& provider, std::string path, IDeleteEmptyDirNT* done, uint64_t context,
                   uint32_t timeout)
      : provider_(provider), path_(std::move(path)), parent_(parent_of(path_)), done_(done), context_(context),
        timeout_(timeout) {}

  // Looks up the parent and not the directory itself. A path that ends in a directory link
  // therefore removes the link's own node, and DeleteDirOp depends on that. No test for emptiness
  // is made: ZooKeeper refuses to delete a node that still has children.
  void begin() {
    provider_log(1, "NodeProvider::asyn_delete_empty_dir", "begin asyn_delete_empty_dir:%s", path_.c_str());
    if (parent_ == "/") return delete_node(path_, nullptr);
    provider_.asyn_has_file_mod(parent_.c_str(), zk::kDirectoryKind, 6, this, 0, timeout_, nullptr);
  }

  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char* owner_user,
                       const char* resolved) override {
    if (ret != 0) {
      provider_log(3, "CPDeleteEmtpyDirCB::on_has_file_mod", "%s %s", path_.c_str(), text_of(ret));
      return answer(ret);
    }
    const std::string owner = ns::field_text(record->owner, sizeof record->owner);
    // The right to delete is judged by the owner of the parent directory, not by the record of the
    // directory being removed.
    if (owner != provider_.user()) {
      provider_log(2, "CPDeleteEmtpyDirCB::on_has_file_mod", "目录%s属于%s。%s无权删除", parent_.c_str(),
                   owner.c_str(), provider_.user().c_str());
      return answer(err(sa_err::kAccess));
    }
    // The last name is placed under the resolved parent, so the delete also works when the parent
    // was reached through a link. An empty owner name is passed as null, the default home.
    delete_node(under_parent(path_, parent_, resolved), owner_user != nullptr && *owner_user ? owner_user : nullptr);
  }

  void on_delete_node(int error, const char*, void*) override {
    if (error != 0)
      provider_log(3, "CPDeleteEmtpyDirCB::on_delete_node", "failed:%s, nodename:%s", text_of(error), path_.c_str());
    answer(error);
  }

 private:
  void delete_node(const std::string& node_path, const char* user) {
    provider_.zk().asyn_delete_node(node_path.c_str(), this, zk::PathForm::kNamespace, zk::kDirectoryKind, timeout_,
                                    user);
  }
  void answer(int ret) {
    done_->on_delete_empty_dir(ret, path_.c_str(), context_);
    delete this;
  }
  NodeProvider& provider_;
  const std::string path_;
  const std::string parent_;
  IDeleteEmptyDirNT* const done_;
  const uint64_t context_;
  const uint32_t timeout_;
};

// ---- delete a tree ------------------------------------------------------------------

// Deletes every child (files, subtrees, links: a link is removed, never
// what it points to), then the directory itself once all children went.
class DeleteDirOp final : public IHasFileModNT,
                          public IGetChildrenNT,
                          public IDeleteNodeNT,
                          public IDeleteFileNT,
                          public IDeleteDirNT,
                          public IDeleteEmptyDirNT {
 public:
  DeleteDirOp(NodeProvider& provider, std::string path, IDeleteDirNT* done, uint64_t context, uint32_t timeout)
      : provider_(provider), path_(std::move(path)), done_(done), context_(context), timeout_(timeout) {}

  // The steps are lookup, listing, one delete per child, and the directory's own node last.
  // Subdirectories get a DeleteDirOp of their own through asyn_delete_dir, so a tree is removed
  // from the leaves upwards.
  void begin() {
    provider_log(1, "NodeProvider::asyn_delete_dir", "begin asyn_delete_dir:%s.ctx:%llu", path_.c_str(),
                 static_cast<unsigned long long>(context_));
    provider_.asyn_has_file_mod(path_.c_str(), zk::kDirectoryKind, 6, this, 0, kFixedBudgetMs, nullptr);
  }

  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char* owner_user,
                       const char* resolved) override {
    if (ret != 0) {
      provider_log(3, "CPDeleteDirNT::on_has_path_mod", "faild:%s, name:%s", text_of(ret), path_.c_str());
      return answer(ret);
    }
    if (!provider_.may_modify(*record)) {
      provider_log(2, "CPDeleteDirNT::on_has_path_mod", "%s belongs to %s; %s may not delete it", path_.c_str(),
                   ns::field_text(record->owner, sizeof record->owner).c_str(), provider_.user().c_str());
      return answer(err(sa_err::kAccess));
    }
    // Copied because both the listing and the final delete, which run in later callbacks, need the
    // resolved place and home.
    node_path_ = resolved;
    owner_user_ = owner_user != nullptr ? owner_user : "";
    provider_.zk().asyn_get_children(node_path_.c_str(), this, zk::PathForm::kNamespace, timeout_,
                                     or_null(owner_user_));
  }

  void on_get_children(int error, const char*, const std::vector<zk::ChildNodeEntry>& entries, void*) override {
    if (error != 0) {
      provider_log(3, "CPDeleteDirNT::on_get_children", "faild:%s, name:%s", text_of(error), path_.c_str());
      return answer(error);
    }
    // Without children no child answer would ever arrive to bring pending_ to zero, so the final
    // delete has to start here.
    if (entries.empty()) return delete_self();
    struct Child {
      std::string path;
      uint8_t kind;
    };
    // Names and kinds are copied out before the first delete starts, so the loop depends neither
    // on `entries` nor on this object's members. The paths are built on path_, and each child
    // operation resolves its path anew.
    std::vector<Child> children;
    for (const zk::ChildNodeEntry& child : entries)
      children.push_back({path_ + "/" + ns::field_text(child.name, sizeof child.name),
                          static_cast<uint8_t>(child.data[zk::kRecordKindOffset])});
    // The full count must be in place before the first delete is issued. Counting up inside the
    // loop could let an early answer reach zero while children are still to be started.
    pending_.store(static_cast<int>(children.size()));
    // The last child's answer may free this object: only locals after it.
    NodeProvider& provider = provider_;
    const uint32_t timeout = timeout_;
    for (const Child& child : children) {
      // The file bit is tested first, so a file link (0x80 + 0x40 = 0xC0) is deleted as a file. A
      // directory link (0x40) is removed as a single node, and a plain directory (0x00) is
      // descended into.
      if ((child.kind & NamespaceRecord::kFile) != 0)
        provider.asyn_delete_file(child.path.c_str(), this, 1, 0, kFixedBudgetMs);
      else if ((child.kind & NamespaceRecord::kLink) != 0)
        provider.asyn_delete_empty_dir(child.path.c_str(), this, 0, kFixedBudgetMs);
      else
        provider.asyn_delete_dir(child.path.c_str(), this, 0, timeout);
    }
  }

  // The three kinds of child report to one countdown, whose atomic counter and locked error let
  // answers come from different threads.
  void on_delete_file(int ret, const char* path, uint64_t) override { child_done(ret, path); }
  void on_delete_dir(int ret, const char* path, uint64_t) override { child_done(ret, path); }
  void on_delete_empty_dir(int ret, const char* path, uint64_t) override { child_done(ret, path); }

  void on_delete_node(int error, const char*, void*) override {
    if (error != 0)
      provider_log(3, "CPDeleteDirNT::on_delete_node", "fail:%s name:%s", text_of(error), path_.c_str());
    else
      provider_log(1, "CPDeleteDirNT::on_delete_node", "end asyn_delete_dir:%s.ctx:%llu", path_.c_str(),
                   static_cast<unsigned long long>(context_));
    answer(error);
  }

 private:
  // The error is stored before the count drops, so whoever finishes last is sure to see it. With
  // several failures the one stored last is reported.
  void child_done(int ret, const char* path) {
    if (ret != 0) {
      provider_log(3, "CPDeleteDirNT::on_delete_child", "fail:%s,name:%s", text_of(ret), path != nullptr ? path : "");
      std::lock_guard lock(mutex_);
      child_error_ = ret;
    }
    // fetch_sub returns the old value: with three children the answers see 3, 2 and 1, and only
    // the one that sees 1 goes on. The others must return without touching a member, because the
    // last one may already be freeing the object.
    if (pending_.fetch_sub(1) != 1) return;
    int kept;
    {
      // The inner scope releases the lock before answer() destroys the mutex along with the
      // object.
      std::lock_guard lock(mutex_);
      kept = child_error_;
    }
    // One failed child keeps the directory itself in place. Children that were deleted stay
    // deleted, so a failed call can leave a partly emptied tree.
    if (kept != 0) return answer(kept);
    delete_self();
  }
  void delete_self() {
    provider_.zk().asyn_delete_node(node_path_.c_str(), this, zk::PathForm::kNamespace, zk::kDirectoryKind,
                                    kFixedBudgetMs, or_null(owner_user_));
  }
  void answer(int ret) {
    done_->on_delete_dir(ret, path_.c_str(), context_);
    delete this;
  }

  NodeProvider& provider_;
  const std::string path_;
  IDeleteDirNT* const done_;
  const uint64_t context_;
  const uint32_t timeout_;
  std::string node_path_;
  std::string owner_user_;
  std::atomic<int> pending_{0};
  std::mutex mutex_;
  int child_error_ = 0;  // guarded by mutex_; the last child's error
};

// ---- disk space ----------------------------------------------------------------------

class DiskFreeOp final : public ICAAGetClusterSpaceInfoCB {
 public:
  // Holds the caller's callback and context until the space query answers, then frees itself.
  DiskFreeOp(ICPGetDiskFreeNT* done, uint64_t context) : done_(done), context_(context) {}
  void on_get_cluster_space_info(uint32_t error, uint64_t free_bytes, uint64_t total_bytes, uint64_t) override {
    VLDiskFree space;
    // The one free figure fills the first two fields. On an error the caller gets a default-made
    // structure, and in both cases the pointer is valid only during the call.
    if (error == 0) space = VLDiskFree{free_bytes, free_bytes, total_bytes};
    done_->on_get_disk_free(static_cast<int>(error), &space, context_);
    delete this;
  }

 private:
  ICPGetDiskFreeNT* const done_;
  const uint64_t context_;
};

// ---- soft links --------------------------------------------------------------------

// "user:/path" split at its first ":"; false without a user or a path
// that begins with "/".
bool split_user_path(const char* text, std::string& user, std::string& path) {
  // "u1:/docs/a:b" gives user "u1" and path "/docs/a:b", since later colons belong to the path.
  // ":/docs" fails for its empty user and "u1:docs" for the missing slash. The outputs may have
  // been changed even when the result is false.
  if (text == nullptr) return false;
  const std::string all = text;
  const size_t colon = all.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  user = all.substr(0, colon);
  if (!normalise(all.c_str() + colon + 1, path) || path.empty() || path[0] != '/') return false;
  return true;
}

// Both kinds of link begin by reading the target's record. A file link is then created directly;
// if its parent is missing, on_create_node has it made and on_create_dir tries again. A directory
// link first deletes the old node of that name and then lets asyn_create_all_dir create the link
// with its parents. Each step is started by the callback of the one before, so the members need no
// lock.
class SoftLinkOp final : public IGetNodeDataNT, public ICreateNodeNT, public IDeleteNodeNT, public ICreateDirNT {
 public:
  SoftLinkOp(NodeProvider& provider, const char* target, const char* link, bool is_dir, IMakeSoftlinkNT* done,
             uint64_t context, uint32_t timeout)
      : provider_(provider), target_arg_(target != nullptr ? target : ""), link_arg_(link != nullptr ? link : ""),
        is_dir_(is_dir), done_(done), context_(context), timeout_(timeout) {}

  void begin() {
    provider_log(0, "NodeProvider::asyn_make_softlink", "isdir:%d, %s -> %s", is_dir_ ? 1 : 0, target_arg_.c_str(),
                 link_arg_.c_str());
    // Both arguments must name a user and an absolute path. The link cannot be "/", because it has
    // to be a name inside a directory.
    if (!split_user_path(target_arg_.c_str(), target_user_, target_path_) ||
        !split_user_path(link_arg_.c_str(), link_user_, link_path_) || link_path_ == "/") {
      provider_log(3, "NodeProvider::asyn_make_softlink", "bad parameter src:%s dest:%s", target_arg_.c_str(),
                   link_arg_.c_str());
      return answer(err(sa_err::kInvalid));
    }
    const std::string target_text = target_user_ + ":" + target_path_;
    // At most 67 bytes fit beside the NUL. A longer text would be cut by put_text and the link
    // would name a different path, so it is refused. File links do not store this text and are not
    // limited by it.
    if (is_dir_ && target_text.size() > kMaxLinkTarget) {
      provider_log(3, "NodeProvider::asyn_make_softlink", "%s is too long", target_arg_.c_str());
      return answer(err(sa_err::kInvalid));
    }
    if (link_user_ != provider_.user() && !provider_.is_root()) {
      provider_log(2, "NodeProvider::asyn_make_softlink", "%s may not make links in %s's home",
                   provider_.user().c_str(), link_user_.c_str());
      return answer(err(sa_err::kAccess));
    }
    // A directory link gets 0x40 and a file link 0x80 + 0x40 = 0xC0, the values that
    // is_directory_link and DeleteDirOp tell apart.
    record_.kind = is_dir_ ? NamespaceRecord::kLink : NamespaceRecord::kFile | NamespaceRecord::kLink;
    // The owner is the user whose home holds the link, so a link made by root still belongs to
    // that user.
    ns::put_text(record_.owner, sizeof record_.owner, link_user_);
    record_.create_time = now_seconds();
    if (is_dir_) ns::put_text(record_.target, sizeof record_.target, target_text);
    provider_.zk().asyn_get_node_data(target_path_.c_str(), this, zk::PathForm::kNamespace,
                                      is_dir_ ? zk::kDirectoryKind : zk::kFileKind, timeout_, target_user_.c_str());
  }

  // The target's record.
  void on_get_node_data(int error, const char*, const char* data, int length, int32_t, void*) override {
    if (error != 0) {
      provider_log(3, "CreaeSoftLinkSession::on_get_node_data", "%s %s", target_arg_.c_str(), text_of(error));
      return answer(error);
    }
    NamespaceRecord target;
    // Data of any other size than the record's is answered as a bad message before a field is
    // read.
    if (!ns::parse_record(data, length, target)) return answer(err(sa_err::kBadMessage));
    if (!provider_.may_read(target)) {
      provider_log(2, "CreaeSoftLinkSession::on_get_node_data", "%s may not read %s", provider_.user().c_str(),
                   target_arg_.c_str());
      return answer(err(sa_err::kAccess));
    }
    // A file link copies the target's contents name and so refers to the same contents without
    // keeping the target's path. A directory link keeps the "user:path" text that begin() stored.
    if (!is_dir_) {
      std::memcpy(record_.target, target.target, sizeof record_.target);
      // The bytes were read from a node, so the terminator is set here and not assumed.
      record_.target[sizeof record_.target - 1] = '\0';
      return create_file_link();
    }
    provider_log(0, "CreateDirSoftlinkSession::on_get_node_data", "delte node %s %s", link_user_.c_str(),
                 link_path_.c_str());
    // The name has to be free before the link's record can be created there. A directory that
    // still has children makes ZooKeeper refuse the delete, and the link then fails with that
    // error.
    provider_.zk().asyn_delete_node(link_path_.c_str(), this, zk::PathForm::kNamespace, zk::kDirectoryKind, timeout_,
                                    link_user_.c_str());
  }

  void on_create_node(int error, const char*, void*, const char*, int) override {
    if (error == 0) {
      provider_log(1, "CreateFileSoftlinkSession::on_create_node", "creat softlink %s->%s sucessfully",
                   target_arg_.c_str(), link_arg_.c_str());
      return answer(0);
    }
    // A missing parent is made once (owned by the link's user); a second
    // miss is the answer.
    if (is_missing(error) && !parent_made_) {
      provider_log(0, "CreateFileSoftlinkSession::on_create_node", "path not exist. create path %s",
                   link_path_.c_str());
      // Set before the request, so that a second miss after the retry ends in an answer and not in
      // a loop.
      parent_made_ = true;
      return provider_.asyn_create_all_dir(parent_of(link_path_).c_str(), this, 0770, 0, timeout_,
                                           link_user_.c_str(), nullptr);
    }
    provider_log(3, "CreateFileSoftlinkSession::on_create_node", "fail to creat softlink %s->%s. %s",
                 target_arg_.c_str(), link_arg_.c_str(), text_of(error));
    answer(error);
  }

  // The directory link's old node (a plain directory of that name) is gone.
  void on_delete_node(int error, const char*, void*) override {
    // A missing old node is the usual case for a new link and counts as success.
    if (error != 0 && !is_missing(error)) {
      provider_log(3, "CreateDirSoftlinkSession::on_delete_node", "%s %s", link_arg_.c_str(), text_of(error));
      return answer(error);
    }
    // record_ becomes the last level's record, so this call creates the link itself, not just its
    // parents. The slot copies the record before it starts, and the result comes back in
    // on_create_dir.
    provider_.asyn_create_all_dir(link_path_.c_str(), this, 0770, 0, timeout_, link_user_.c_str(), &record_);
  }

  // For a directory link this is the final result, and an existing directory counts as a failure
  // because the link was not stored. For a file link it only concerns the parent, where "exists"
  // is as good as made.
  void on_create_dir(int ret, const char* path, uint64_t) override {
    if (is_dir_) {
      if (ret != 0)
        provider_log(3, "CreateDirSoftlinkSession::on_create_dir", "fail to create dir %s. %s", path, text_of(ret));
      return answer(ret);
    }
    if (ret != 0 && ret != err(sa_err::kDirExists)) {
      provider_log(3, "CreateFileSoftlinkSession::on_create_dir", "fail to create dir %s. %s", path, text_of(ret));
      return answer(ret);
    }
    create_file_link();
  }

 private:
  // Serves the first try and the retry alike, since record_ does not change in between. Unlike the
  // directory case, nothing is deleted beforehand.
  void create_file_link() {
    provider_log(0, "CreateFileSoftlinkSession::on_get_node_data", "create node %s %s", link_user_.c_str(),
                 link_path_.c_str());
    provider_.zk().asyn_create_node(link_path_.c_str(), reinterpret_cast<const char*>(&record_), sizeof record_,
                                    this, zk::PathForm::kNamespace, zk::kFileKind, nullptr, timeout_,
                                    link_user_.c_str());
  }
  // Hands back the two arguments as they were given, not their normalised parts.
  void answer(int ret) {
    done_->on_make_softlink(ret, target_arg_.c_str(), link_arg_.c_str(), context_);
    delete this;
  }

  NodeProvider& provider_;
  const std::string target_arg_;
  const std::string link_arg_;
  const bool is_dir_;
  IMakeSoftlinkNT* const done_;
  const uint64_t context_;
  const uint32_t timeout_;
  std::string target_user_, target_path_, link_user_, link_path_;
  NamespaceRecord record_;
  // Limits a file link to one round of parent creation.
  bool parent_made_ = false;
};

}  // namespace

// ---- the slots ------------------------------------------------------------------------

void NodeProvider::asyn_create_all_dir(const char* path, ICreateDirNT* done, uint32_t mode, uint64_t context,
                                       uint32_t timeout, const char* owner_user,
                                       const NamespaceRecord* last_record) {
  std::string normal;
  // A stopped provider or an unusable path is answered inside this very call, with the caller's
  // own path pointer. "/" is refused because there is no directory to create above the first
  // level.
  if (!running() || !normalise(path, normal) || normal.empty() || normal == "/") {
    done->on_create_dir(err(running() ? sa_err::kInvalid : sa_err::kCommError), path, context);
    return;
  }
  // The caller's record is copied, so it need not outlive this call although the operation ends
  // later.
  std::optional<NamespaceRecord> record;
  if (last_record != nullptr) record = *last_record;
  (new CreateAllDirOp(*this, normal, done, mode, context, timeout, owner_user != nullptr ? owner_user : "", record))
      ->begin();
}

void NodeProvider::asyn_create_dir(const char* path, ICreateDirNT* done, int32_t mode, uint64_t context,
                                   uint32_t timeout) {
  // The check applies to this entry only; asyn_create_all_dir, which SoftLinkOp calls for another
  // user's home, does not make it.
  if (running() && path != nullptr && is_foreign_for_root(path)) {
    provider_log(2, "NodeProvider::asyn_create_dir", "root can't creat dir (%s) outside home ", path);
    done->on_create_dir(err(sa_err::kAccess), path, context);
    return;
  }
  // No owner and no special record: the path is taken in the default home and every level made is
  // a plain directory.
  asyn_create_all_dir(path, done, static_cast<uint32_t>(mode), context, timeout, nullptr, nullptr);
}

void NodeProvider::asyn_delete_empty_dir(const char* path, IDeleteEmptyDirNT* done, uint64_t context,
                                         uint32_t timeout) {
  std::string normal;
  // Refusing "/" here keeps the home's root from being deleted and guarantees the operation a path
  // with a parent.
  if (!running() || !normalise(path, normal) || normal.empty() || normal == "/") {
    done->on_delete_empty_dir(err(running() ? sa_err::kInvalid : sa_err::kCommError), path, context);
    return;
  }
  (new DeleteEmptyDirOp(*this, normal, done, context, timeout))->begin();
}

void NodeProvider::asyn_delete_dir(const char* path, IDeleteDirNT* done, uint64_t context, uint32_t timeout) {
  std::string normal;
  // The same test guards each recursive call, since DeleteDirOp comes back through this slot for
  // its subdirectories.
  if (!running() || !normalise(path, normal) || normal.empty() || normal == "/") {
    done->on_delete_dir(err(running() ? sa_err::kInvalid : sa_err::kCommError), path, context);
    return;
  }
  (new DeleteDirOp(*this, normal, done, context, timeout))->begin();
}

void NodeProvider::asyn_get_disk_free(ICPGetDiskFreeNT* done, uint64_t context, uint32_t) {
  if (!running()) {
    // The callback is given a default-made structure on failure as well, so it receives a valid
    // pointer.
    VLDiskFree none;
    done->on_get_disk_free(err(sa_err::kCommError), &none, context);
    return;
  }
  access().asyn_get_cluster_space_info(new DiskFreeOp(done, context), 0);
}

void NodeProvider::asyn_make_softlink(const char* target, const char* link, bool is_dir, IMakeSoftlinkNT* done,
                                      uint64_t context, uint32_t timeout) {
  // Only the running state is tested here; the two texts are checked in begin(), which answers
  // through the operation like any later failure.
  if (!running()) {
    done->on_make_softlink(err(sa_err::kCommError), target, link, context);
    return;
  }
  (new SoftLinkOp(*this, target, link, is_dir, done, context, timeout))->begin();
}
