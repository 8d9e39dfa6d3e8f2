/*
 * Runs a client of the storage cluster: it turns namespace paths into records kept in ZooKeeper
 * and works on the files' contents through the node access agent. start() brings up the pools, the
 * agent, the ZooKeeper manager and a thread that refreshes the user's record; stop() and
 * teardown() undo this in reverse. Open, attribute and listing requests first resolve their path
 * with asyn_has_file_mod, whose answer is the first step of a heap-allocated operation that acts
 * as its own callback and goes away after answering. Open files are kept in a handle table, which
 * reads and closes look up.
 */
#include "storage/provider/node_provider.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "corekit/xlock/xlock_event_pool.h"
#include "corekit/xlock/xlock_thread_pool.h"
#include "storage/access/node_access_api.h"
#include "storage/common/sa_error.h"
#include "storage/provider/cluster_bootstrap.h"
#include "storage/provider/net_helpers.h"
#include "storage/provider/provider_paths.h"
#include "storage/provider/provider_log.h"
#include "storage/provider/step_timer.h"
#include "storage/provider/zk_manager.h"
#include "storage/provider/zk_wait.h"

namespace {

using namespace provider;

// Counted over a whole resolution, across the users it passes through: the 24th link is still
// followed and the 25th ends it with kTooManyLinks, so links that lead in a circle come to an end.
constexpr int kMaxDirectoryLinks = 24;
constexpr size_t kListingWindow = 256;
constexpr GMInterval kAccessTimePeriod("node_provider.access_time", 2000);

// Turns the asynchronous read into a blocking one. The caller owns the wait because it needs what
// stays in it afterwards: check_login takes both the node's data and its version from there.
int read_system(ZKManager& zk, const std::string& path, ZkWait& wait) {
  zk.asyn_get_node_data(path.c_str(), &wait, zk::PathForm::kSystem, zk::kFileKind, kFixedBudgetMs, nullptr);
  return wait.wait();
}

// An existing node counts as success, so a start that finds the tree half made goes on with the
// rest. The content of such a node is neither compared nor replaced; init_namespace therefore
// checks afterwards who made the nodes.
int create_system(ZKManager& zk, const std::string& path, const void* data, size_t length, zk::NodeKind kind) {
  ZkWait wait;
  zk.asyn_create_node(path.c_str(), static_cast<const char*>(data), static_cast<int>(length), &wait,
                      zk::PathForm::kSystem, kind, nullptr, kFixedBudgetMs, nullptr);
  const int e = wait.wait();
  return e == err(sa_err::kExists) ? 0 : e;
}

// ---- path resolution -------------------------------------------------------

class HasFileModOp final : public IGetNodeDataNT {
 public:
  HasFileModOp(NodeProvider& provider, std::string path, int file_type, IHasFileModNT* done, uint64_t context,
               uint32_t timeout, const char* owner_user)
      : provider_(provider),
        asked_(path),
        path_(std::move(path)),
        requested_(static_cast<zk::NodeKind>(file_type)),
        kind_(requested_),
        done_(done),
        context_(context),
        timeout_(timeout),
        owner_user_(owner_user != nullptr ? owner_user : "") {}

  // Starts the read of path_ in the space of owner_user_, with this object as the callback. The
  // state that on_get_node_data looks at must be set before the call, and nothing of the object
  // may be touched after it, since the answer may already have freed it.
  void read() {
    provider_.zk().asyn_get_node_data(path_.c_str(), this, zk::PathForm::kNamespace, kind_, timeout_,
                                      owner_user_.empty() ? nullptr : owner_user_.c_str());
  }

  // Tries the whole path first, which costs one read when no link is on the way. If that fails,
  // the path is walked from its first component to find a directory link: with the prefixes /a,
  // /a/b and /a/b/c, these are read in turn until one is a link or a read fails.
  void on_get_node_data(int error, const char*, const char* data, int length, int32_t, void*) override {
    if (error == 0) {
      NamespaceRecord record;
      if (!ns::parse_record(data, length, record)) {
        provider_log(3, "CPHasFileModCB::on_get_node_data", "bad record of %s (%d bytes)", path_.c_str(), length);
        return answer(err(sa_err::kBadMessage), nullptr);
      }
      // Followed even when the link is the path's last component, so a directory link is not
      // handed to the caller: the answer describes what it points to.
      if (record.is_directory_link()) return follow(record);
      if (walking_ && index_ + 1 < prefixes_.size()) {
        ++index_;
        path_ = prefixes_[index_];
        kind_ = index_ + 1 == prefixes_.size() ? requested_ : zk::kDirectoryKind;
        return read();
      }
      provider_log(1, "CPHasFileModCB::on_get_node_data", "end asyn_has_file_mod:%s filetype:%d", asked_.c_str(),
                   static_cast<int>(requested_));
      // The record lies on this stack frame, and the path and owner that go with it are members
      // freed by answer(): the receiver must copy what it wants to keep, as OpenOp and GetAttrOp
      // do.
      return answer(0, &record);
    }
    provider_log(is_missing(error) ? 0 : 3, "CPHasFileModCB::on_get_node_data",
                 "fail to zk_manager->asyn_get_node_data:%s,err:%s. searching softlink:%d", path_.c_str(),
                 text_of(error), walking_ ? 1 : 0);
    // A failure during the walk is final, because a parent that cannot be read leaves no link to
    // look for. A failed direct read starts a walk whatever its error, also after a link was
    // followed.
    if (walking_) return answer(error, nullptr);
    prefixes_ = prefixes_of(path_);
    // A single component has no parent that could be a link.
    if (prefixes_.size() < 2) return answer(error, nullptr);
    walking_ = true;
    index_ = 0;
    full_ = path_;
    path_ = prefixes_[0];
    kind_ = zk::kDirectoryKind;
    read();
  }

 private:
  // Goes on at the place a directory link names. The target has the form user:/path: "bob:/x"
  // gives the user bob and the path /x, while ":/x", "bob:" and "bob:x" are refused with
  // kNoSuchUser.
  void follow(const NamespaceRecord& record) {
    if (++links_ > kMaxDirectoryLinks) {
      provider_log(3, "CPHasFileModCB::on_get_node_data",
                   "打开路径'%s'遇到的目录链接数超过%d,请检查是否存在链接死循环", asked_.c_str(), kMaxDirectoryLinks);
      return answer(err(sa_err::kTooManyLinks), nullptr);
    }
    const std::string target = ns::field_text(record.target, sizeof record.target);
    const size_t colon = target.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= target.size() || target[colon + 1] != '/') {
      provider_log(2, "CPHasFileModCB::on_get_node_data", "cant find username in link path:%s", target.c_str());
      return answer(err(sa_err::kNoSuchUser), nullptr);
    }
    owner_user_ = target.substr(0, colon);
    std::string next = target.substr(colon + 1);
    if (walking_) {
      // What lies below the link is appended to its target: walking /a/b/c with a link to bob:/x
      // at /a/b gives /x plus /c. walking_ is then cleared so that /x/c is first read directly
      // and, if that fails, walked afresh in bob's space.
      next += full_.substr(prefixes_[index_].size());
      walking_ = false;
    }
    path_ = next;
    kind_ = requested_;
    read();
  }

  // Ends the operation: the receiver is called and the object deleted, so callers return straight
  // after it. On success the owner and path are those reached through links, which may differ from
  // the ones asked for.
  void answer(int ret, const NamespaceRecord* record) {
    if (ret == 0) {
      done_->on_has_file_mod(0, asked_.c_str(), record, context_, owner_user_.c_str(), path_.c_str());
    } else {
      done_->on_has_file_mod(ret, asked_.c_str(), nullptr, context_, nullptr, nullptr);
    }
    delete this;
  }

  NodeProvider& provider_;
  // Must stay declared before path_: members are initialised in declaration order, and the
  // constructor copies its argument here before path_ moves it away.
  const std::string asked_;
  std::string path_;  // the path being read
  const zk::NodeKind requested_;
  zk::NodeKind kind_;
  IHasFileModNT* const done_;
  const uint64_t context_;
  const uint32_t timeout_;
  std::string owner_user_;
  int links_ = 0;
  bool walking_ = false;
  std::string full_;  // the whole path the walk resolves
  std::vector<std::string> prefixes_;
  size_t index_ = 0;
};

// ---- files -------------------------------------------------------------------

class OpenOp final : public IHasFileModNT, public ICAAOpenFileCB {
 public:
  OpenOp(NodeProvider& provider, std::string path, int rights, IOpenFileNT* done, uint64_t context,
         uint32_t timeout)
      : provider_(provider), path_(std::move(path)), rights_(rights), done_(done), context_(context),
        timeout_(timeout) {}

  // First of two steps: checks that the path is a file the user may read, then asks the agent for
  // it under the cluster name in the record. The object stays alive between the steps and is freed
  // by answer().
  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char*,
                       const char*) override {
    if (ret != 0) {
      provider_log(2, "CPOpenFileNT::on_has_file_mod", "faild:%s name:%s", text_of(ret), path_.c_str());
      return answer(ret, 0, 0);
    }
    if (!record->is_file()) {
      provider_log(2, "CPOpenFileNT::on_has_file_mod", "the same dir:%s exist", path_.c_str());
      return answer(err(sa_err::kNoEntry), 0, 0);
    }
    if (!provider_.may_read(*record)) {
      provider_log(2, "CPOpenFileNT::on_has_file_mod", "no read right on %s for %s", path_.c_str(),
                   provider_.user().c_str());
      return answer(err(sa_err::kAccess), 0, 0);
    }
    owner_ = ns::field_text(record->owner, sizeof record->owner);
    // What the target field holds depends on the record's kind: for a file the cluster name that
    // the agent opens, for a directory link the user:/path that HasFileModOp follows.
    cluster_name_ = ns::field_text(record->target, sizeof record->target);
    provider_log(0, "CPOpenFileNT::on_has_file_mod", "%s", path_.c_str());
    // A file's space is its owner's (only the owner writes it), whichever
    // provider of the process opens it.
    const std::string owner_path = user_path_of(owner_);
    provider_.access().asyn_open_file(owner_path.c_str(), cluster_name_.c_str(), rights_, this, 3, 0,
                                      static_cast<int32_t>(timeout_));
  }

  void on_open_file(uint32_t error, const char*, int32_t, uint64_t handle, uint32_t block_size,
                    uint64_t) override {
    // A zero handle without an error is taken as a failure, so a caller that sees success has a
    // handle to use.
    if (error != 0 || handle == 0) {
      provider_log(3, "CPOpenFileNT::on_open_file", "fail to open file :%s", path_.c_str());
      return answer(error != 0 ? static_cast<int>(error) : err(sa_err::kFailure), 0, 0);
    }
    auto record = std::make_shared<NodeProvider::OpenFileRecord>();
    record->path = path_;
    record->cluster_name = cluster_name_;
    record->block_size = block_size;
    record->owner = owner_;
    // Entered in the table before the caller is told: it may call asyn_read_file from within its
    // callback, which would answer kBadHandle for a handle not yet there.
    provider_.insert_handle(handle, std::move(record));
    answer(0, handle, block_size);
  }

 private:
  void answer(int ret, uint64_t handle, uint32_t block_size) {
    done_->on_open_file(ret, path_.c_str(), handle, block_size, context_);
    delete this;
  }
  NodeProvider& provider_;
  const std::string path_;
  const int rights_;
  IOpenFileNT* const done_;
  const uint64_t context_;
  const uint32_t timeout_;
  std::string owner_;
  std::string cluster_name_;
};

// Passes one read's answer on to the caller. It shares the open file's record instead of looking
// the handle up again, so the names in its log lines stay valid even when the file is closed while
// the read is under way.
class ReadOp final : public ICAAReadFileCB {
 public:
  ReadOp(std::shared_ptr<const NodeProvider::OpenFileRecord> record, uint64_t handle, IReadFileNT* done,
         uint64_t context)
      : record_(std::move(record)), handle_(handle), done_(done), context_(context) {}

  void on_read_file(uint32_t error, uint64_t handle, const char* data, uint64_t offset, uint32_t requested,
                    uint32_t read, bool, uint64_t) override {
    timer_.count("read_file:asyn_read_file");
    if (handle != handle_)
      provider_log(3, "CPReadFileNT::on_read_file", "handle is changed. origin:%llu callback:%llu",
                   static_cast<unsigned long long>(handle_), static_cast<unsigned long long>(handle));
    // The end of the file still reaches the caller as a code, but it is not logged as a failure.
    if (error != 0 && error != sa_err::kEndOfFile)
      provider_log(3, "CPReadFileNT::on_read_file", "failed:%s,handle%llu,offset:%llu.filename:%s,cluster_name:%s",
                   text_of(static_cast<int>(error)), static_cast<unsigned long long>(handle_),
                   static_cast<unsigned long long>(offset), record_->path.c_str(), record_->cluster_name.c_str());
    // Never more bytes than were asked for, whatever the layer below says.
    const uint32_t length = data != nullptr ? std::min(read, requested) : 0;
    // With 4096 bytes requested, a reported count of 5000 is passed on as 4096, and a null data
    // pointer gives 0. The handle given back is the one of the request, not that of the callback.
    done_->on_read_file(static_cast<int>(error), handle_, data, offset, requested, length, context_);
    delete this;
  }

 private:
  const std::shared_ptr<const NodeProvider::OpenFileRecord> record_;
  const uint64_t handle_;
  IReadFileNT* const done_;
  const uint64_t context_;
  StepTimer timer_;  // from the call down
};

// Holds the record for its log lines while the agent closes the file. On success the handle leaves
// the table before the caller is told; after a failed close it stays, so later calls with it still
// find the record.
class CloseOp final : public ICAACloseFileCB {
 public:
  CloseOp(NodeProvider& provider, std::shared_ptr<const NodeProvider::OpenFileRecord> record, ICloseFileNT* done,
          uint64_t context)
      : provider_(provider), record_(std::move(record)), done_(done), context_(context) {}

  void on_close_file(uint32_t error, uint64_t handle, uint64_t) override {
    if (error != 0) {
      provider_log(3, "CPCloseFileNT::on_close_file", "asyn_close_file clustername:%s,handle:%llu,ctx:%llu.error:%s",
                   record_->cluster_name.c_str(), static_cast<unsigned long long>(handle),
                   static_cast<unsigned long long>(context_), text_of(static_cast<int>(error)));
    } else {
      provider_.remove_handle(handle);
      provider_log(1, "CPCloseFileNT::on_close_file", "end asyn_close_file clustername:%s,handle:%llu,ctx:%llu",
                   record_->cluster_name.c_str(), static_cast<unsigned long long>(handle),
                   static_cast<unsigned long long>(context_));
    }
    done_->on_close_file(static_cast<int>(error), handle, context_);
    delete this;
  }

 private:
  NodeProvider& provider_;
  const std::shared_ptr<const NodeProvider::OpenFileRecord> record_;
  ICloseFileNT* const done_;
  const uint64_t context_;
};

// Builds one entry in two steps: owner, creation time and kind come from the namespace record,
// length and the other attributes from the storage nodes. A directory is answered after the first
// step.
class GetAttrOp final : public IHasFileModNT, public ICAAGetFileAttrCB {
 public:
  GetAttrOp(NodeProvider& provider, std::string path, IGetFileAttrNT* done, uint64_t context, uint32_t timeout)
      : provider_(provider), path_(std::move(path)), done_(done), context_(context), timeout_(timeout) {}

  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char*,
                       const char*) override {
    if (ret != 0) {
      if (!is_missing(ret))
        provider_log(3, "CPGetFileAttrSession::on_has_file_mod", "%s.error:%s.", path_.c_str(), text_of(ret));
      return answer(ret);
    }
    entry_.owner = ns::field_text(record->owner, sizeof record->owner);
    entry_.create_time = record->create_time;
    if (!record->is_file()) {
      entry_.flags = VLDirContent::Entry::kDirectory;
      return answer(0);
    }
    // A link that is a file still goes on to the second step here, unlike in a listing, where
    // ListOp answers it from the record alone.
    if (record->is_link()) entry_.flags = VLDirContent::Entry::kSoftLink;
    entry_.cluster_name = ns::field_text(record->target, sizeof record->target);
    char store_dir[256] = {};
    get_store_dir(entry_.cluster_name.c_str(), store_dir, sizeof store_dir);
    entry_.store_dir = store_dir;
    provider_.access().asyn_get_file_attr(entry_.cluster_name.c_str(), this, 0, static_cast<int32_t>(timeout_));
  }

  void on_get_file_attr(uint32_t error, const char*, const ClusterFileAttr* attr, uint64_t) override {
    const int e = static_cast<int>(error);
    provider_log(1, "CPGetFileAttrSession::on_get_file_attr", "end asyn_get_file_attr. ret:%d,filename:%s,cluster_filename:%s",
                 e, path_.c_str(), entry_.cluster_name.c_str());
    if (e != 0 || attr == nullptr) {
      provider_log(3, "CPGetFileAttrSession::on_get_file_attr", "fail:%s,filename:%s,cluster_filename:%s", text_of(e),
                   path_.c_str(), entry_.cluster_name.c_str());
      // Counts as success with the length left at its default, so the caller still gets the owner
      // and creation time taken from the record.
      if (is_missing(e)) {
        // The namespace knows the file, the storage nodes do not (yet).
        provider_log(3, "CPGetFileAttrSession::on_get_file_attr", "file only exist in meta_svr,not exist in storage_svr");
        return answer(0);
      }
      // An answer with neither error nor attributes must not pass as success, hence kFailure in
      // place of 0.
      return answer(e != 0 ? e : err(sa_err::kFailure));
    }
    entry_.file_len = attr->file_len;
    entry_.attr_b = attr->attr_b;
    entry_.attr_d = attr->attr_d;
    entry_.attr_f = attr->attr_f;
    entry_.attr_e = attr->attr_e;
    entry_.attr_g = attr->attr_g;
    entry_.attr_h = attr->attr_h;
    entry_.attr_i = attr->attr_i;
    entry_.attr_j = attr->attr_j;
    for (const ClusterFileNode& node : attr->nodes) {
      char text[128];
      // The address may fill its array without a closing zero, so strnlen bounds what is printed;
      // snprintf cuts a text longer than 127 bytes.
      std::snprintf(text, sizeof text, "节点地址:%u.TCP地址:%.*s", node.node_number,
                    static_cast<int>(strnlen(node.address, sizeof node.address)), node.address);
      entry_.nodes.emplace_back(text);
    }
    answer(0);
  }

 private:
  // The entry is handed over on failure too, filled as far as the operation came; the receiver has
  // to go by ret.
  void answer(int ret) {
    done_->on_get_file_attr(ret, path_.c_str(), &entry_, context_);
    delete this;
  }
  NodeProvider& provider_;
  const std::string path_;
  IGetFileAttrNT* const done_;
  const uint64_t context_;
  const uint32_t timeout_;
  VLDirContent::Entry entry_;
};

class RemoveContentOp final : public ICAADeleteFileCB {
 public:
  explicit RemoveContentOp(IContentRemovedNT* done) : done_(done) {}
  void on_delete_file(uint32_t error, const char*, uint64_t) override {
    done_->on_content_removed(static_cast<int>(error));
    delete this;
  }

 private:
  IContentRemovedNT* const done_;
};

// ---- listing -----------------------------------------------------------------

// One listing: the directory's resolution, its children, and at most
// kListingWindow attribute queries in flight; answered once, by whoever
// finishes last.
class ListOp final : public IHasFileModNT, public IGetChildrenNT, public std::enable_shared_from_this<ListOp> {
 public:
  ListOp(NodeProvider& provider, std::string path, IContentDirNT* done, uint64_t context, uint32_t timeout)
      : provider_(provider), path_(std::move(path)), done_(done), context_(context), timeout_(timeout) {}

  // The op keeps itself alive through self_ until its answer.
  void begin() {
    // The lookup takes a plain pointer, so without this reference the object would be freed when
    // asyn_list_dir returns. shared_from_this needs an object already owned by a shared_ptr, so
    // this cannot move into the constructor. finish_now drops the reference.
    self_ = shared_from_this();
    provider_log(0, "NodeProvider::asyn_list_dir", "begin asyn_list_dir:%s", path_.c_str());
    // The lookup has the fixed budget; the caller's time-out applies to the children and to each
    // attribute query separately.
    provider_.asyn_has_file_mod(path_.c_str(), zk::kDirectoryKind, 4, this, 0, kFixedBudgetMs, nullptr);
  }

  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char* owner_user,
                       const char* resolved) override {
    if (ret != 0) {
      provider_log(3, "CPGetDirContentNT::on_has_file_mod", "fial to asyn_has_file_mod:%s.error:%s", path_.c_str(),
                   text_of(ret));
      return finish_now(ret);
    }
    if (record->is_file()) {
      provider_log(3, "CPGetDirContentNT::on_has_file_mod", "exist the same file :%s", path_.c_str());
      return finish_now(err(sa_err::kNoEntry));
    }
    if (!provider_.may_read(*record)) {
      provider_log(2, "CPGetDirContentNT::on_has_file_mod", "no read right on %s for %s", path_.c_str(),
                   provider_.user().c_str());
      return finish_now(err(sa_err::kAccess));
    }
    started_ = std::chrono::steady_clock::now();
    const std::string owner = owner_user != nullptr ? owner_user : "";
    // Reads the resolved path in the space of the user found on the way, so that listing a link
    // shows its target's children. The answer still carries the path asked for.
    provider_.zk().asyn_get_children(resolved, this, zk::PathForm::kNamespace, timeout_,
                                     owner.empty() ? nullptr : owner.c_str());
  }

  // Sorts the children into those whose entry is complete now and the plain files whose attributes
  // must be asked for. With 300 such files, 256 queries start here and 44 stay queued for
  // attr_answer to start as answers come in.
  void on_get_children(int error, const char*, const std::vector<zk::ChildNodeEntry>& entries, void*) override {
    if (error != 0) {
      provider_log(3, "CPGetDirContentNT::on_get_children", "fialed:%s,name:%s", text_of(error), path_.c_str());
      return finish_now(error);
    }
    provider_log(elapsed_ms() > 3000 ? 2 : 0, "CPGetDirContentNT::on_get_children",
                 "take %llums get children from zk. children number:%d", elapsed_ms(),
                 static_cast<int>(entries.size()));
    std::vector<std::pair<std::string, std::string>> to_query;  // child name, cluster name
    {
      std::lock_guard lock(mutex_);
      for (const zk::ChildNodeEntry& child : entries) {
        const std::string name = ns::field_text(child.name, sizeof child.name);
        VLDirContent::Entry entry;
        const uint8_t kind = static_cast<uint8_t>(child.data[zk::kRecordKindOffset]);
        const bool file = (kind & NamespaceRecord::kFile) != 0;
        const bool link = (kind & NamespaceRecord::kLink) != 0;
        // A quick listing looks at the kind byte alone and queues nothing, so the answer follows
        // at once with names and flags.
        if (provider_quick()) {
          entry.flags = (file ? 0 : VLDirContent::Entry::kDirectory) | (link ? VLDirContent::Entry::kSoftLink : 0);
          result_.entries[name] = entry;
          continue;
        }
        NamespaceRecord record;
        // Copied out because the bytes in child.data need not be aligned for a NamespaceRecord;
        // they must number at least sizeof record.
        std::memcpy(&record, child.data, sizeof record);
        entry.create_time = record.create_time;
        if (!file) {
          entry.flags = VLDirContent::Entry::kDirectory | (link ? VLDirContent::Entry::kSoftLink : 0);
          result_.entries[name] = entry;
        } else if (link) {
          entry.flags = VLDirContent::Entry::kSoftLink;
          entry.attr_b = static_cast<uint64_t>(record.create_time);
          entry.attr_d = static_cast<uint64_t>(record.create_time);
          result_.entries[name] = entry;
        } else {
          // The entry waits here with its creation time until the attributes arrive. attr_answer
          // moves it to result_ on success and drops it on an error, so a file whose query failed
          // is absent from a listing that otherwise succeeds.
          parked_[name] = entry;
          queue_.emplace_back(name, ns::field_text(record.target, sizeof record.target));
        }
      }
      // The whole batch is counted before its first query starts. Counting one at a time while
      // sending would let an early answer bring in_flight_ to 0 and finish the listing with
      // queries still to be sent.
      while (!queue_.empty() && in_flight_ < kListingWindow) {
        to_query.push_back(queue_.front());
        queue_.pop_front();
        ++in_flight_;
      }
      provider_.note_listing_queries(static_cast<int>(in_flight_));
    }
    if (to_query.empty()) return finish_now(0, /*keep_result=*/true);
    // Sent after the lock is released, since an answer given within the call would lock mutex_ a
    // second time on the same thread.
    for (auto& [name, cluster] : to_query) query(name, cluster);
  }

 private:
  // Ties an answer to the child's name, as the callback itself brings the cluster path. Its
  // reference keeps the listing alive while attr_answer runs, also when finish_now drops self_ in
  // the middle of it.
  class AttrQuery final : public ICAAGetFileAttrCB {
   public:
    AttrQuery(std::shared_ptr<ListOp> list, std::string name) : list_(std::move(list)), name_(std::move(name)) {}
    void on_get_file_attr(uint32_t error, const char* path, const ClusterFileAttr* attr, uint64_t) override {
      list_->attr_answer(static_cast<int>(error), name_, path, attr);
      delete this;
    }

   private:
    std::shared_ptr<ListOp> list_;
    std::string name_;
  };

  bool provider_quick() const { return provider_.quick_listing(); }

  void query(const std::string& name, const std::string& cluster) {
    provider_.access().asyn_get_file_attr(cluster.c_str(), new AttrQuery(shared_from_this(), name), 0,
                                          static_cast<int32_t>(timeout_));
  }

  // If files are queued, the next one takes over this query's place and in_flight_ stays as it is;
  // otherwise the place is given up, and the answer that brings the count to 0 ends the listing.
  // This is decided under the lock; the next query and the final answer happen outside it.
  void attr_answer(int error, const std::string& name, const char* cluster, const ClusterFileAttr* attr) {
    std::pair<std::string, std::string> next;
    bool more = false;
    bool last = false;
    int silent = 0;
    {
      std::lock_guard lock(mutex_);
      auto parked = parked_.find(name);
      if (error != 0 || attr == nullptr) {
        provider_log(3, "CPGetDirContentNT::on_get_file_attr", "failed:%s,filename:%s/%s,cluster_name:%s",
                     text_of(error), path_.c_str(), name.c_str(), cluster != nullptr ? cluster : "");
        // A file's node that does not answer makes the listing fail with
        // that cause: listed without its length, the file looked empty and
        // the caller went on to fail later for no reason it could name. The
        // files still queued would only wait for the same nodes.
        if (node_silent(error) && silent_error_ == 0) {
          silent_error_ = error;
          queue_.clear();
        }
      } else if (parked != parked_.end()) {
        VLDirContent::Entry& entry = parked->second;
        entry.file_len = attr->file_len;
        entry.attr_b = attr->attr_a;
        entry.attr_d = attr->attr_d;
        entry.attr_f = attr->attr_f;
        entry.attr_e = attr->attr_e;
        entry.attr_g = attr->attr_g;
        entry.attr_h = attr->attr_h;
        entry.attr_i = attr->attr_i;
        entry.attr_j = attr->attr_j;
        result_.entries[name] = entry;
      }
      if (parked != parked_.end()) parked_.erase(parked);
      if (!queue_.empty()) {
        next = queue_.front();
        queue_.pop_front();
        more = true;
      } else {
        --in_flight_;
        last = in_flight_ == 0;
        silent = silent_error_;
      }
    }
    if (more) return query(next.first, next.second);
    if (last) finish_now(silent, silent == 0);
  }

  static bool node_silent(int error) {
    return error == err(sa_err::kTimedOut) || error == err(sa_err::kNotConnected);
  }

  unsigned long long elapsed_ms() const {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  }

  // On an error the caller gets an empty content, not the entries collected so far, so half a
  // listing cannot be taken for a whole one. The content is valid during the callback; a receiver
  // that needs it longer copies it.
  void finish_now(int ret, bool keep_result = false) {
    VLDirContent empty;
    const VLDirContent* content = &empty;
    if (keep_result) {
      provider_log(elapsed_ms() > 3000 ? 2 : 0, "CPGetDirContentNT::on_get_file_attr",
                   "take %llums finish list dir:%s. children number:%d", elapsed_ms(), path_.c_str(),
                   static_cast<int>(result_.entries.size()));
      provider_log(1, "CPGetDirContentNT::on_get_file_attr", "end asyn_list_dir:%s", path_.c_str());
      content = &result_;
    }
    done_->on_list_dir(ret, path_.c_str(), content, context_);
    self_.reset();  // may free this object
  }

  NodeProvider& provider_;
  const std::string path_;
  IContentDirNT* const done_;
  const uint64_t context_;
  const uint32_t timeout_;
  std::shared_ptr<ListOp> self_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  VLDirContent result_;                                       // guarded by mutex_ until the answer
  std::map<std::string, VLDirContent::Entry> parked_;         // guarded by mutex_
  std::deque<std::pair<std::string, std::string>> queue_;     // guarded by mutex_
  size_t in_flight_ = 0;                                      // guarded by mutex_
  int silent_error_ = 0;  // guarded by mutex_: the first node that did not answer
};

// NodeAccess is one per process and not counted: the providers of a
// process share it, the first start starts it and the last stop stops it.
// Its default user is the first provider's; no request of a provider
// relies on it: each names the user whose space it changes.
struct NodeAccessUse {
  std::mutex mutex;
  int users = 0;  // guarded by mutex
};
// The object is allocated and not destroyed with the other statics, so a provider stopped while
// the process exits still finds its mutex.
NodeAccessUse& node_access_use() {
  static NodeAccessUse* use = new NodeAccessUse;  // lives as long as the process
  return *use;
}

// The count goes up after a successful start, so a null result leaves nothing to release, and a
// caller that got an agent must call release_node_access once. While other providers run, the
// arguments are not used. The lock is held through start_node_access, which keeps a second
// provider from receiving an agent that is not started yet.
IAsynNodeAccess* acquire_node_access(const BootstrapInfo& info, const std::string& config_dir, bool mapped,
                                     const std::string& user_path) {
  NodeAccessUse& use = node_access_use();
  std::lock_guard lock(use.mutex);
  IAsynNodeAccess* agent = create_asyn_nodeaccess_agent();
  if (agent == nullptr) {
    provider_log(3, "NodeProvider::start", "fail to create_asyn_nodeaccess_agent");
    return nullptr;
  }
  if (use.users == 0) {
    set_user_path(user_path.c_str());
    set_user_space_stat(true);
    if (!start_node_access(1, &info, kFixedBudgetMs, config_dir.c_str(), mapped)) {
      provider_log(3, "NodeProvider::start", "fail to start_node_access");
      destroy_asyn_nodeaccess_agent();
      return nullptr;
    }
  }
  ++use.users;
  return agent;
}

void release_node_access() {
  NodeAccessUse& use = node_access_use();
  std::lock_guard lock(use.mutex);
  if (--use.users > 0) return;
  stop_node_access();
  destroy_asyn_nodeaccess_agent();
}

}  // namespace

// ---- NodeProvider ----------------------------------------------------------------

NodeProvider::NodeProvider() = default;

NodeProvider::~NodeProvider() { stop(); }

// Brings the parts up in the order they depend on each other. running_ is set near the end, so
// until then stop() has no effect, and each failure after the pools are started has to call
// teardown() itself. On a provider already running the arguments are ignored and 0 is returned.
int NodeProvider::start(const StartArgs& args) {
  if (running_.load()) return 0;
  if (args.user.empty() || args.user.size() > 15) return err(sa_err::kInvalid);
  init_xlock_event_pool(1000);
  start_xlock_thread_pool(2);
  pools_started_ = true;
  quick_listing_ = args.quick_listing;
  relative_paths_ = args.relative_paths;
  user_ = args.user;
  is_root_ = user_ == "root";

  // The credential first: its allowed hosts decide which meta nodes of the
  // bootstrap reply it may be sent to.
  BootstrapChecks checks;
  if (std::string why; !zkauth::load_credential(checks.credential, why))
    provider_log(3, "NodeProvider::start", "no ZooKeeper credential: %s", why.c_str());
  GMAddrEx meta{};
  if (!meta_server_address(args.host.c_str(), args.port, meta)) meta = GMAddrEx{};
  BootstrapInfo info;
  int r = get_cluster_bootstrap_info(meta, info, args.http_limits, checks);
  if (r != 0) {
    provider_log(3, "NodeProvider::start", "fail to get_cluster_bootstrap_info from %s:%u. %s", args.host.c_str(),
                 static_cast<unsigned>(args.port), text_of(r));
    teardown();
    return r;
  }
  provider_log(2, "NodeProvider::start", "集群启动引导信息:%s", info.to_string().c_str());
  user_path_ = user_path_of(user_);

  // Taken before the ZooKeeper manager starts, because the manager gets this provider as its
  // remover and remove_content uses access_agent_.
  access_agent_ = acquire_node_access(info, args.config_dir, args.mapped, user_path_);
  if (access_agent_ == nullptr) {
    teardown();
    return err(sa_err::kFailure);
  }

  zk_manager_ = std::make_unique<ZKManager>();
  Zookeeper::Settings settings;
  settings.host_list = args.mapped ? info.mapped_host_list() : info.host_list();
  settings.quick_listing = quick_listing_;
  settings.relative_paths = relative_paths_;
  settings.user = user_;
  settings.remover = this;
  // Moved away now that the bootstrap request is done with its allowed hosts; checks must not
  // serve another request after this.
  settings.credential = std::move(checks.credential);
  if (!zk_manager_->start(settings)) {
    provider_log(3, "NodeProvider::start", "fail to m_zk_manager->start()");
    // Dropped first so that teardown() does not call stop() on a manager that did not start.
    zk_manager_.reset();
    teardown();
    return err(sa_err::kCommError);
  }
  r = init_namespace(args);
  if (r != 0) {
    provider_log(3, "NodeProvider::start", "fail to init zk:error:%s", text_of(r));
    teardown();
    return r;
  }
  if (args.check_login) {
    r = check_login(args.password);
    if (r != 0) {
      teardown();
      return r;
    }
  }
  {
    // An earlier stop() left the flag true; the thread of a restarted provider would otherwise
    // return on its first pass.
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = false;
  }
  running_.store(true);
  access_thread_ = std::thread([this] { access_time_loop(); });
  return 0;
}

// Makes sure that the namespace's fixed nodes exist and belong to the cluster's account. The root
// is closed to outsiders before anything is read or made, so that nobody can slip in a node
// between the steps that follow.
int NodeProvider::init_namespace(const StartArgs& args) {
  if (const int closed = close_root(); closed != 0) return closed;
  {
    ZkWait root;
    const int e = read_system(*zk_manager_, "/sys/users/root", root);
    // A missing root account is made; an existing one is left as it is, and the configured initial
    // password then has no effect. Another error ends the start, since it does not tell whether
    // the account exists.
    if (is_missing(e)) {
      if (!args.root_initial_password || args.root_initial_password->empty()) {
        provider_log(3, "NodeProvider::init_zk", "no root account and no initial root password configured");
        return err(sa_err::kFailure);
      }
      const NamespaceRecord dir = ns::directory_record("root");
      UserRecord user;
      if (!ns::set_password(user, *args.root_initial_password)) return err(sa_err::kFailure);
      ns::put_text(user.address, sizeof user.address, "0.0.0.0");
      ns::put_text(user.description, sizeof user.description, "root");
      user.create_time = now_seconds();
      user.quota = ~uint64_t{0};
      // Parents first, since ZooKeeper does not create a node whose parent is missing; c keeps the
      // first error and stops the chain.
      int c = create_system(*zk_manager_, "/sys", &dir, sizeof dir, zk::kDirectoryKind);
      if (c == 0) c = create_system(*zk_manager_, "/sys/users", &dir, sizeof dir, zk::kDirectoryKind);
      if (c == 0) c = create_system(*zk_manager_, "/sys/users/root", &user, sizeof user, zk::kFileKind);
      if (c != 0) return name_foreign_node(c, {"/sys", "/sys/users", "/sys/users/root"});
    } else if (e != 0) {
      return e;
    }
  }
  ZkWait home;
  const int e = read_system(*zk_manager_, "/homed/rootd", home);
  if (!is_missing(e) && e != 0) return e;
  if (e != 0) {
    const NamespaceRecord dir = ns::directory_record("root");
    int c = create_system(*zk_manager_, "/homed", &dir, sizeof dir, zk::kDirectoryKind);
    if (c == 0) c = create_system(*zk_manager_, "/homed/rootd", &dir, sizeof dir, zk::kDirectoryKind);
    if (c != 0) return name_foreign_node(c, {"/homed", "/homed/rootd"});
  }
  // Checked even when the nodes were just made: create_system also reports success for a node that
  // somebody else had made first.
  return check_own_node({"/sys", "/sys/users", "/sys/users/root", "/homed", "/homed/rootd"});
}

namespace {

void log_foreign_node(const char* node) {
  provider_log(3, "NodeProvider::init_zk",
               "%s was not made by the cluster's own account (its ACL is not the cluster's, or was changed "
               "afterwards): refused. Remove it with ZooKeeper's own tools and start again.",
               node);
}

}  // namespace

// Before the cluster's first start ZooKeeper's root was open, so anybody
// may have made the fixed nodes (and so chosen root's password, or own
// every home). Only nodes the cluster's own account made, with its ACL
// never changed, are trusted.
int NodeProvider::check_own_node(std::initializer_list<const char*> nodes) {
  const std::shared_ptr<Zookeeper> zk = zk_manager_->current();
  if (!zk) return err(sa_err::kCommError);
  // Stops at the first node that is not confirmed. An ACL that cannot be read is refused as well,
  // because it leaves the node's maker unknown.
  for (const char* node : nodes) {
    const int e = zk->checkOwnNode(node);
    if (e == err(sa_err::kAccess))
      log_foreign_node(node);
    else if (e != 0)
      provider_log(3, "NodeProvider::init_zk", "cannot read the ACL of %s: %s", node, text_of(e));
    if (e != 0) return e;
  }
  return 0;
}

// Looks for the cause behind a failed creation, such as a foreign parent that does not let the
// cluster's account create below it. If a foreign node is found the result becomes kAccess;
// otherwise, or if the check itself fails, the original error is returned.
int NodeProvider::name_foreign_node(int failed, std::initializer_list<const char*> nodes) {
  const std::shared_ptr<Zookeeper> zk = zk_manager_->current();
  if (!zk) return failed;
  for (const char* node : nodes) {
    if (zk->checkOwnNode(node) == err(sa_err::kAccess)) {
      log_foreign_node(node);
      return err(sa_err::kAccess);
    }
  }
  provider_log(3, "NodeProvider::init_zk", "cannot make the namespace's fixed nodes: %s", text_of(failed));
  return failed;
}

int NodeProvider::close_root() {
  const std::shared_ptr<Zookeeper> zk = zk_manager_->current();
  if (!zk) return err(sa_err::kCommError);
  const int e = zk->closeRoot();
  if (e == err(sa_err::kAccess))
    provider_log(3, "NodeProvider::init_zk",
                 "ZooKeeper's root is held by another account, not the cluster's: refused. Give the root back "
                 "to the cluster's account with ZooKeeper's own tools and start again.");
  else if (e != 0)
    provider_log(3, "NodeProvider::init_zk", "cannot close ZooKeeper's root to outsiders: %s", text_of(e));
  return e;
}

// Compares the password with the user's record. The same wait supplies the version for the rewrite
// at the end, so record and version belong together. A missing record becomes kNoSuchUser, which
// the caller can tell from a failed connection.
int NodeProvider::check_login(const std::string& password) {
  ZkWait wait;
  int e = read_system(*zk_manager_, user_path_, wait);
  if (e != 0) {
    provider_log(3, "NodeProvider::start", "fail to zkm()->asyn_get_node_data:%s ret:%s", user_path_.c_str(),
                 text_of(e));
    return is_missing(e) ? err(sa_err::kNoSuchUser) : e;
  }
  UserRecord record;
  if (!ns::parse_user(wait.data().data(), static_cast<int>(wait.data().size()), record)) {
    provider_log(3, "NodeProvider::start", "bad user record %s (%d bytes)", user_path_.c_str(),
                 static_cast<int>(wait.data().size()));
    return err(sa_err::kBadMessage);
  }
  // A clear password is whatever its writer chose: taken only from a record
  // the cluster's own account made.
  if (ns::password_is_clear(record)) {
    // Comes before the comparison, so a match with the clear password of a foreign record does not
    // count as a login.
    if (const int own = check_own_node({user_path_.c_str()}); own != 0) return own;
  }
  if (!ns::password_matches(record, password)) {
    provider_log(2, "NodeProvider::start", "%s's passwd is not right", user_.c_str());
    return err(sa_err::kWrongPassword);
  }
  // password_is_clear is asked first because set_password changes the record in place. The login
  // has succeeded by now, so a failed rewrite is logged and does not change the result.
  if (ns::password_is_clear(record) && ns::set_password(record, password)) {
    // An older tool's clear password: store it hashed, unless the record
    // changed meanwhile (then the next login does it).
    ZkWait set;
    zk_manager_->asyn_set_node_data(user_path_.c_str(), reinterpret_cast<const char*>(&record), sizeof record, &set,
                                    zk::PathForm::kSystem, zk::kFileKind, wait.version(), kFixedBudgetMs);
    const int s = set.wait();
    if (s != 0)
      provider_log(2, "NodeProvider::start", "password of %s not rewritten: %s", user_.c_str(), text_of(s));
  }
  return 0;
}

// Writes the time and this machine's address into the user's record, about every 2 seconds with
// the default period. The wait stands at the top, so a pass that gives up with continue also waits
// a period before the next try.
void NodeProvider::access_time_loop() {
  for (;;) {
    {
      std::unique_lock lock(stop_mutex_);
      // The predicate covers a stop requested before the wait began and a wake-up without cause.
      // The lock ends with this block, so stop() can set its flag while the requests below are
      // under way.
      stop_signal_.wait_for(lock, std::chrono::milliseconds(kAccessTimePeriod.ms()), [&] { return stop_requested_; });
      if (stop_requested_) return;
    }
    ZkWait read;
    if (read_system(*zk_manager_, user_path_, read) != 0) continue;
    UserRecord record;
    if (!ns::parse_user(read.data().data(), static_cast<int>(read.data().size()), record)) continue;
    record.access_time = now_seconds();
    uint32_t address = 0;
    // The address comes in host order, hence htonl before inet_ntop. When no route is found the
    // record keeps the address it had.
    if (local_ipv4_address(address)) {
      in_addr in{};
      in.s_addr = htonl(address);
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &in, text, sizeof text) != nullptr) ns::put_text(record.address, sizeof record.address, text);
    }
    ZkWait set;
    // The whole record is written back, so the version read with it must go along: if somebody
    // changed the record in between, for instance its password, the write is refused instead of
    // putting the old content back.
    zk_manager_->asyn_set_node_data(user_path_.c_str(), reinterpret_cast<const char*>(&record), sizeof record, &set,
                                    zk::PathForm::kSystem, zk::kFileKind, read.version(), kFixedBudgetMs);
    // The result is not used, as the next pass writes again, but the wait is needed: set lies on
    // this stack frame and must outlive the request.
    set.wait();
  }
}

void NodeProvider::stop() {
  // The exchange lets a single caller through; a second stop() returns at once, possibly while the
  // first is still at work.
  if (!running_.exchange(false)) return;
  {
    std::lock_guard lock(stop_mutex_);
    // Set under the mutex, so the change cannot fall between the loop's test of the predicate and
    // its sleep, where the notification would be lost and the loop would sleep out its period.
    stop_requested_ = true;
  }
  stop_signal_.notify_all();
  if (access_thread_.joinable()) {
    // A thread cannot join itself; std::thread::join would throw. From another thread the join
    // comes before teardown(), because the loop uses zk_manager_.
    if (access_thread_.get_id() == std::this_thread::get_id())
      access_thread_.detach();
    else
      access_thread_.join();
  }
  teardown();
}

// Tests for each part before ending it, so it also serves a start that failed half way. The
// manager goes before the agent, as it holds this provider as its remover and remove_content needs
// the agent; the pools go last.
void NodeProvider::teardown() {
  if (zk_manager_) {
    zk_manager_->stop();
    zk_manager_.reset();
  }
  if (access_agent_ != nullptr) release_node_access();
  access_agent_ = nullptr;
  if (pools_started_) {
    stop_xlock_thread_pool();
    uninit_xlock_event_pool();
  }
  pools_started_ = false;
}

// Called through the remover that start() puts into the manager's settings. owner_record names the
// user whose space is changed, so the agent's default user does not matter.
void NodeProvider::remove_content(const char* owner_record, const char* cluster_name, IContentRemovedNT* done) {
  access_agent_->asyn_delete_file(owner_record, cluster_name, new RemoveContentOp(done), 0, 0, kFixedBudgetMs);
}

// Root and the owner may read whatever the mode says. For other users bit 4 decides: mode 6 lets
// them read (6 & 4 is 4), mode 3 does not (3 & 4 is 0).
bool NodeProvider::may_read(const NamespaceRecord& record) const {
  if (is_root_) return true;
  if (ns::field_text(record.owner, sizeof record.owner) == user_) return true;
  return (record.mode & 4u) != 0;
}

// The mode plays no part here, so it cannot give other users the right to change a record.
bool NodeProvider::may_modify(const NamespaceRecord& record) const {
  return is_root_ || ns::field_text(record.owner, sizeof record.owner) == user_;
}

// Tells whether root, when it uses absolute paths, names a place outside its own space. It gets
// the path as the caller wrote it, hence both separators. "/root" with nothing after it and
// "/rooted/x" count as foreign too. path must not be null.
bool NodeProvider::is_foreign_for_root(const char* path) const {
  return is_root_ && !relative_paths_ && std::strncmp(path, "/root/", 6) != 0 &&
         std::strncmp(path, "\\root\\", 6) != 0;
}

void NodeProvider::note_listing_queries(int in_flight) {
  int peak = peak_listing_queries_.load();
  // A failed exchange loads the current value into peak, so the loop ends once another thread has
  // stored a higher one: when 256 is to replace 100 and 300 is stored meanwhile, 300 stands.
  while (in_flight > peak && !peak_listing_queries_.compare_exchange_weak(peak, in_flight)) {
  }
}

// Hands out a share of the record, which therefore outlives the lock and a later remove_handle.
// Null for an unknown handle.
std::shared_ptr<const NodeProvider::OpenFileRecord> NodeProvider::find_handle(uint64_t handle) {
  GMReadGuard guard(handle_lock_);
  auto it = handle_table_.find(handle);
  return it != handle_table_.end() ? it->second : nullptr;
}

void NodeProvider::insert_handle(uint64_t handle, std::shared_ptr<const OpenFileRecord> record) {
  GMWriteGuard guard(handle_lock_);
  handle_table_[handle] = std::move(record);
}

void NodeProvider::remove_handle(uint64_t handle) {
  GMWriteGuard guard(handle_lock_);
  handle_table_.erase(handle);
}

// Answers bad input before returning, on the caller's own thread, and the rest through a
// HasFileModOp. access goes to the log and does not restrict the lookup; receivers check the
// record where rights matter, as OpenOp and ListOp do. file_type is cast to zk::NodeKind, so
// values outside 0 to 2 are refused.
void NodeProvider::asyn_has_file_mod(const char* path, int file_type, int access, IHasFileModNT* done,
                                     uint64_t context, uint32_t timeout, const char* owner_user) {
  provider_log(1, "NodeProvider::asyn_has_file_mod", "begin asyn_has_file_mod:%s  file_type:%d, type:%x",
               path != nullptr ? path : "", file_type, access);
  std::string normal;
  if (!normalise(path, normal) || file_type < 0 || file_type > 2) {
    done->on_has_file_mod(err(sa_err::kInvalid), path, nullptr, context, nullptr, nullptr);
    return;
  }
  (new HasFileModOp(*this, normal, file_type, done, context, timeout, owner_user))->read();
}

void NodeProvider::asyn_open_file(const char* path, int32_t access, IOpenFileNT* done, uint64_t context,
                                  uint32_t timeout) {
  std::string normal;
  if (!running_.load() || !normalise(path, normal)) {
    done->on_open_file(err(running_.load() ? sa_err::kInvalid : sa_err::kCommError), path, 0, 0, context);
    return;
  }
  if (is_foreign_for_root(path)) {
    provider_log(2, "NodeProvider::asyn_open_file", "root can't read write other's file: %s", path);
    done->on_open_file(err(sa_err::kAccess), path, 0, 0, context);
    return;
  }
  provider_log(1, "NodeProvider::asyn_open_file", "begin asyn_open_file :filename:%s", normal.c_str());
  // access 1 gives 4, 2 gives 2 and anything else 6, which is 4 and 2 together.
  const int rights = access == 1 ? 4 : access == 2 ? 2 : 6;
  asyn_has_file_mod(normal.c_str(), zk::kFileKind, rights,
                    new OpenOp(*this, normal, rights, done, context, timeout), 0, kFixedBudgetMs, nullptr);
}

void NodeProvider::asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IReadFileNT* done,
                                  uint32_t preread_size, bool cache, uint32_t priority, bool check_data,
                                  uint64_t context, uint32_t timeout) {
  std::shared_ptr<const OpenFileRecord> record = find_handle(handle);
  if (!record || !running_.load()) {
    provider_log(3, "NodeProvider::asyn_read_file", "can't find cluster handle for %llu",
                 static_cast<unsigned long long>(handle));
    done->on_read_file(err(sa_err::kBadHandle), handle, nullptr, offset, length, 0, context);
    return;
  }
  provider_log(1, "NodeProvider::asyn_read_file",
               "begin asyn_read_file.handle:%llu,offset:%llu,len:%u,pre_read_len:%u,check_data:%d.filename:%s, "
               "cluster_name:%s",
               static_cast<unsigned long long>(handle), static_cast<unsigned long long>(offset), length, preread_size,
               check_data ? 1 : 0, record->path.c_str(), record->cluster_name.c_str());
  auto* op = new ReadOp(record, handle, done, context);
  access_agent_->asyn_read_file(handle, offset, length, op, cache, preread_size, priority, check_data, 0,
                                static_cast<int32_t>(timeout));
}

// The handle stays in the table until CloseOp hears that the close succeeded. The unnamed last
// parameter is not used.
void NodeProvider::asyn_close_file(uint64_t handle, ICloseFileNT* done, uint64_t context, uint32_t) {
  provider_log(1, "NodeProvider::asyn_close_file", "begin asyn_close_file.handle:%llu,ctx:%llu",
               static_cast<unsigned long long>(handle), static_cast<unsigned long long>(context));
  std::shared_ptr<const OpenFileRecord> record = find_handle(handle);
  if (!record || !running_.load()) {
    done->on_close_file(err(sa_err::kBadHandle), handle, context);
    return;
  }
  access_agent_->asyn_close_file(handle, new CloseOp(*this, record, done, context), 0);
}

void NodeProvider::asyn_list_dir(const char* path, IContentDirNT* done, uint64_t context, uint32_t timeout) {
  std::string normal;
  if (!running_.load() || !normalise(path, normal)) {
    VLDirContent empty;
    done->on_list_dir(err(running_.load() ? sa_err::kInvalid : sa_err::kCommError), path, &empty, context);
    return;
  }
  // begin() stores its own reference before this temporary shared_ptr ends with the statement.
  std::make_shared<ListOp>(*this, normal, done, context, timeout)->begin();
}

void NodeProvider::asyn_get_file_attr(const char* path, IGetFileAttrNT* done, uint64_t context, uint32_t timeout) {
  std::string normal;
  if (!running_.load() || !normalise(path, normal)) {
    VLDirContent::Entry empty;
    done->on_get_file_attr(err(running_.load() ? sa_err::kInvalid : sa_err::kCommError), path, &empty, context);
    return;
  }
  provider_log(1, "NodeProvider::asyn_get_file_attr", "begin asyn_get_file_attr:%s", normal.c_str());
  // The kind is left open because the path may name a file or a directory; GetAttrOp tells them
  // apart by the record.
  asyn_has_file_mod(normal.c_str(), zk::kUnknownKind, 4, new GetAttrOp(*this, normal, done, context, timeout), 0,
                    kFixedBudgetMs, nullptr);
}
