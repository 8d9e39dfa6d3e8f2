// The provider's file slots that change the namespace or a file's contents:
// create, write (both forms), truncate, rename and delete. Each is one
// operation object that walks its steps through the ZooKeeper manager and
// NodeAccess and answers its caller once, then frees itself.
#include <climits>
#include <cstring>
#include <vector>

#include "storage/provider/node_provider.h"
#include "storage/provider/provider_log.h"
#include "storage/provider/provider_paths.h"
#include "storage/provider/step_timer.h"
#include "storage/provider/zk_manager.h"

using namespace provider;

namespace {

// An empty owner string stands for "no link was crossed", and the ZooKeeper manager is handed
// nullptr in that case. The pointer returned for other text points into the argument, so it must
// be a string that outlives the use; the operations pass their own members.
const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// ---- create -----------------------------------------------------------------

// The node is made first in state "being created" (readers wait), then the
// contents, then the record is set to normal. A failed step undoes what the
// earlier ones made, so a failed create leaves neither node nor contents.
class CreateFileOp final : public IHasFileModNT,
                           public ICreateNodeNT,
                           public ICAACreateFileCB,
                           public ISetNodeDataNT,
                           public ICAADeleteFileCB,
                           public IDeleteNodeNT {
 public:
  // Members are initialised in declaration order, so path_ is filled first and parent_ and
  // node_path_ are derived from it. They must read path_ and not the path parameter, which has
  // been moved from by then; moving path_ below them in the class would break this.
  CreateFileOp(NodeProvider& provider, std::string path, ICreateFileNT* done, const FileCreateOptions& options,
               uint32_t mode, uint8_t copies, int32_t slice_type, uint64_t initial_length, uint64_t context,
               uint32_t timeout)
      : provider_(provider), path_(std::move(path)), parent_(parent_of(path_)), node_path_(path_), done_(done),
        options_(options), copies_(copies), slice_type_(slice_type), initial_length_(initial_length),
        context_(context), timeout_(timeout) {
    // State 1 goes into the first write of the node and is changed to 0 in on_create_file, once
    // the contents exist. Both writes send the whole record, so each field set here has to stay
    // right until the second one.
    record_.state = 1;
    record_.kind = NamespaceRecord::kFile;
    record_.mode = mode;
    // The contents live under a generated name, separate from the path. It is stored in the
    // record's target field, which is where truncate and delete read it back to find the contents.
    cluster_name_ = ns::new_cluster_name(path_);
    ns::put_text(record_.target, sizeof record_.target, cluster_name_);
    ns::put_text(record_.owner, sizeof record_.owner, provider_.user());
    record_.create_time = now_seconds();
  }

  // May end in answer(), which frees the object, so a caller must not touch the operation after
  // begin() returns.
  void begin() {
    if (cluster_name_.empty()) return answer(err(sa_err::kFailure));
    provider_log(1, "NodeProvider::asyn_create_file",
                 "begin asyn_create_file: filename:%s,cluster_name:%s mod:%llu,copy_num:%d,slice:%d,filelen:%llu,"
                 "timeout:%u",
                 path_.c_str(), cluster_name_.c_str(), static_cast<unsigned long long>(record_.mode), copies_,
                 slice_type_, static_cast<unsigned long long>(initial_length_), timeout_);
    // A file directly under the root has no parent record to check, so the ownership test is
    // skipped. node_path_ then stays equal to path_, owner_user_ stays empty, and the node is made
    // on the fixed budget.
    if (parent_ == "/") return create_node(kFixedBudgetMs);
    // timeout_ is handed in full to each step and is not a budget shared between them: with a
    // timeout of 5000, the parent lookup, the node's creation and the contents' creation each
    // receive 5000.
    provider_.asyn_has_file_mod(parent_.c_str(), zk::kDirectoryKind, 6, this, 0, timeout_, nullptr);
  }

  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char* owner_user,
                       const char* resolved) override {
    // The lookup was for the parent, so a missing entry here means that the directory is absent.
    // It becomes kPathNotFound so that the caller doesn't take it for a missing file; other errors
    // pass unchanged.
    if (ret != 0) return answer(ret == err(sa_err::kNoEntry) ? err(sa_err::kPathNotFound) : ret);
    const std::string owner = ns::field_text(record->owner, sizeof record->owner);
    // Creation compares the names directly and does not ask may_modify as truncate, rename and
    // delete do, so the parent directory has to carry the current user's own name.
    if (owner != provider_.user()) {
      provider_log(2, "CPCreateFileSession::on_has_file_mod", "不允许在他人目录下创建文件. 目录属于%s,不属于%s",
                   owner.c_str(), provider_.user().c_str());
      return answer(err(sa_err::kAccess));
    }
    // From here on, node calls use node_path_, which follows the parent's resolved place, while
    // logs and the answer keep path_, the path the caller asked for.
    node_path_ = under_parent(path_, parent_, resolved);
    // Building a std::string from a null pointer is undefined, hence the test. The text is copied
    // because later steps need it after this callback has returned.
    owner_user_ = owner_user != nullptr ? owner_user : "";
    create_node(timeout_);
  }

  void on_create_node(int error, const char*, void*, const char*, int) override {
    timer_.count("create_file:asyn_create_node");
    if (error != 0) {
      // An existing name and a missing path are ordinary outcomes of a create, so they are logged
      // at 0 where other failures get 3.
      provider_log(error == err(sa_err::kExists) || error == err(sa_err::kPathNotFound) ? 0 : 3,
                   "CPCreateFileSession::on_create_node", "failed:%s,name:%s.cluster_name:%s", text_of(error),
                   path_.c_str(), cluster_name_.c_str());
      // No contents have been requested yet, so there is nothing to undo and the error is answered
      // directly.
      return answer(error);
    }
    // The contents come after the node, so the node's creation settles who owns the name: a create
    // that loses with kExists stops before it has made any contents.
    provider_.access().asyn_create_file(cluster_name_.c_str(), this, &options_, slice_type_, initial_length_, copies_,
                                        0, static_cast<int32_t>(timeout_));
  }

  // NodeAccess made (or failed to make) the contents.
  void on_create_file(uint32_t error, const char*, int32_t, uint64_t, uint8_t, uint64_t) override {
    timer_.count("create_file:asyn_create_file");
    if (error != 0) {
      provider_log(3, "CPCreateFileSession::on_create_file", "faild:%s,filename:%s,cluster_filename:%s",
                   text_of(static_cast<int>(error)), path_.c_str(), cluster_name_.c_str());
      // The cause is saved before the clean-up starts, because on_delete_node answers with
      // failure_ and not with the result of the removal.
      failure_ = static_cast<int>(error);
      return delete_node();
    }
    // This is the step that ends the "being created" state. It must follow the successful creation
    // of the contents, or readers could be let in to a record whose target does not exist.
    record_.state = 0;
    // Written where the node was made (under a directory link's owner
    // too), so a create through a link completes.
    provider_.zk().asyn_set_node_data(node_path_.c_str(), reinterpret_cast<const char*>(&record_), sizeof record_,
                                      this, zk::PathForm::kNamespace, zk::kFileKind, -1, kFixedBudgetMs,
                                      or_null(owner_user_));
  }

  void on_set_node_data(int error, const char*, void*) override {
    timer_.count("create_file:asyn_set_node_data");
    if (error != 0) {
      provider_log(3, "CPCreateFileSession::on_set_node_data",
                   "fail to set node state to normal.filename:%s,cluster_name:%s,error:%s", path_.c_str(),
                   cluster_name_.c_str(), text_of(error));
      failure_ = error;
      // The contents are removed before the node, so that the record naming them is still there if
      // their removal fails. The clean-up runs on the fixed budget, independent of the timeout the
      // caller chose.
      provider_.access().asyn_delete_file(provider_.user_path().c_str(), cluster_name_.c_str(), this, 0, 0,
                                          static_cast<int32_t>(kFixedBudgetMs));
      return;
    }
    provider_log(1, "CPCreateFileSession::on_set_node_data",
                 "end asyn_create_file:ret:%s,filename:%s,cluster_filename:%s,filelen:%llu,copy_num:%d,slice_type:%d,"
                 "ctx:%llu",
                 text_of(0), path_.c_str(), cluster_name_.c_str(), static_cast<unsigned long long>(initial_length_),
                 copies_, slice_type_, static_cast<unsigned long long>(context_));
    answer(0);
  }

  // The contents' removal after a failed state write.
  void on_delete_file(uint32_t error, const char*, uint64_t) override {
    // NodeAccess reports uint32_t codes, so the sa_err value is compared bare here, while the int
    // codes of the other callbacks are compared through err(). Contents already absent count as
    // removed; on another error the node is left in place and the original failure is answered.
    if (error != 0 && error != sa_err::kNoEntry) {
      provider_log(3, "CPCreateFileSession::on_delete_file", "fail to delete cluster file: %s. filename:%s.error:%s",
                   cluster_name_.c_str(), path_.c_str(), text_of(static_cast<int>(error)));
      return answer(failure_);
    }
    delete_node();
  }

  // Reached from both undo paths: directly when the contents could not be made, and by way of
  // on_delete_file when the state write failed. A failure of the removal itself is logged, and the
  // caller still gets the first error.
  void on_delete_node(int error, const char*, void*) override {
    if (error != 0)
      provider_log(3, "CPCreateFileSession::on_delete_node", "failed:%d, name:%s", error, path_.c_str());
    answer(failure_);
  }

 private:
  void create_node(uint32_t budget) {
    // Restarted so that the time spent on the parent's lookup is not counted in the node creation
    // step.
    timer_.restart();
    provider_.zk().asyn_create_node(node_path_.c_str(), reinterpret_cast<const char*>(&record_), sizeof record_,
                                    this, zk::PathForm::kNamespace, zk::kFileKind, nullptr, budget,
                                    or_null(owner_user_));
  }
  // Uses the same node_path_ and owner as create_node, so the undo hits the node that was made
  // even when the parent was reached through a link.
  void delete_node() {
    provider_.zk().asyn_delete_node(node_path_.c_str(), this, zk::PathForm::kNamespace, zk::kFileKind,
                                    kFixedBudgetMs, or_null(owner_user_));
  }
  // The single exit of the operation. The callback has to come before the delete because it is
  // given a pointer into path_; a receiver that wants the path later must copy it. No member may
  // be touched after a call to answer(), which is why callers return at once.
  void answer(int ret) {
    done_->on_create_file(ret, path_.c_str(), context_);
    delete this;
  }

  // Held by reference, so the provider has to outlive the operations it has started.
  NodeProvider& provider_;
  const std::string path_;
  const std::string parent_;
  std::string node_path_;   // where the node is made (after the parent's links)
  std::string owner_user_;  // the home it lies in when a link was crossed; else empty
  // Not owned: the receiver must stay alive until it has been answered.
  ICreateFileNT* const done_;
  // A copy, because NodeAccess is given its address in a later callback, when the caller's own
  // options may be gone.
  const FileCreateOptions options_;
  const uint8_t copies_;
  const int32_t slice_type_;
  const uint64_t initial_length_;
  const uint64_t context_;
  const uint32_t timeout_;
  NamespaceRecord record_;
  std::string cluster_name_;
  int failure_ = 0;  // the error a clean-up ends with
  StepTimer timer_;
};

// ---- write ------------------------------------------------------------------

class WriteOp final : public ICAAWriteFileCB {
 public:
  // Lives for a single NodeAccess write: the slot has made its checks already, so the operation
  // just waits for on_write_file, passes the result on and frees itself.
  WriteOp(std::shared_ptr<const NodeProvider::OpenFileRecord> record, uint64_t handle, IWriteFileNT* done,
          uint64_t context)
      : record_(std::move(record)), handle_(handle), done_(done), context_(context) {}

  void on_write_file(uint32_t error, uint64_t handle, const char*, uint64_t offset, uint32_t requested,
                     uint32_t written, uint64_t) override {
    timer_.count("write_file:asyn_write_file");
    // A differing handle is logged but does not fail the write. The caller is answered with
    // handle_, the one it passed in, whatever the callback carried.
    if (handle != handle_)
      provider_log(3, "CPWriteFileNT::on_write_file", "handle is changed. origin:%llu callback:%llu",
                   static_cast<unsigned long long>(handle_), static_cast<unsigned long long>(handle));
    if (error != 0) {
      provider_log(3, "CPWriteFileNT::on_write_file",
                   "failed:%s handle:%llu,offset:%llu,req_len:%u resp_len:%u cluster_handle:%llu",
                   text_of(static_cast<int>(error)), static_cast<unsigned long long>(handle_),
                   static_cast<unsigned long long>(offset), requested, written, static_cast<unsigned long long>(handle));
    } else {
      provider_log(1, "CPWriteFileNT::on_write_file", "end asyn_write_file.handle:%llu,offset:%llu,req_len:%u,resp_len:%u,ctx:%llu",
                   static_cast<unsigned long long>(handle_), static_cast<unsigned long long>(offset), requested, written,
                   static_cast<unsigned long long>(context_));
    }
    // The count is capped at what was asked for, so the caller never sees more bytes written than
    // it supplied: with 4096 requested and 8192 reported, it gets 4096. A short count passes
    // through as it is, and so does a count that comes with an error.
    done_->on_write_file(static_cast<int>(error), handle_, offset, requested, std::min(written, requested), context_);
    delete this;
  }

 private:
  // Not read by this class; it holds a share of the open-file record, so the record cannot be
  // destroyed while the write is under way.
  const std::shared_ptr<const NodeProvider::OpenFileRecord> record_;
  const uint64_t handle_;
  IWriteFileNT* const done_;
  const uint64_t context_;
  StepTimer timer_;  // from the call down
};

// The form for several buffers. It translates the caller's buffer list into NodeAccess's record
// type and owns the translated list until the write is answered. convert() has to succeed before
// records() is handed on.
class Write2Op final : public ICAAWriteFileCB2 {
 public:
  Write2Op(std::shared_ptr<const NodeProvider::OpenFileRecord> record, uint64_t handle, const VLWriteBuffer* buffers,
           int32_t count, IWriteFile2NT* done, uint64_t context)
      : record_(std::move(record)), handle_(handle), buffers_(buffers), count_(count), done_(done),
        context_(context) {}

  // False for a buffer that NodeAccess cannot take (over 4 GiB, or no data).
  bool convert() {
    // Appends to records_, so it is meant to run once per operation. A refused buffer may leave
    // earlier ones in the list; the slot then discards the whole operation.
    for (int32_t i = 0; i < count_; ++i) {
      // The 64-bit length is tested before it is narrowed to 32 bits: 4294967295 is accepted,
      // while 4294967296 would turn into 0 and is refused. An empty buffer may have a null
      // pointer.
      if (buffers_[i].length > UINT32_MAX || (buffers_[i].data == nullptr && buffers_[i].length > 0)) return false;
      // The pointer is copied and the bytes are not, so the caller's data must stay valid and
      // unchanged until the write is answered.
      records_.push_back(ClusterBufferRecord{static_cast<uint32_t>(buffers_[i].length), buffers_[i].data});
    }
    return true;
  }
  // Points into the vector, so it holds as long as the operation lives and nothing more is
  // appended.
  const ClusterBufferRecord* records() const { return records_.data(); }

  void on_write_file2(uint32_t error, uint64_t handle, const ClusterBufferRecord*, uint32_t, uint64_t offset,
                      uint32_t requested, uint32_t written, uint64_t) override {
    timer_.count("write_file:asyn_write_file");
    if (handle != handle_)
      provider_log(3, "CPWriteFile2NT::on_write_file2", "handle is changed. origin:%llu callback:%llu",
                   static_cast<unsigned long long>(handle_), static_cast<unsigned long long>(handle));
    if (error != 0)
      provider_log(3, "CPWriteFile2NT::on_write_file2",
                   "failed:%s handle:%llu,offset:%llu,req_len:%u resp_len:%u cluster_handle:%llu",
                   text_of(static_cast<int>(error)), static_cast<unsigned long long>(handle_),
                   static_cast<unsigned long long>(offset), requested, written, static_cast<unsigned long long>(handle));
    // The caller gets back its own buffer array and count, not the translated records, so that
    // array must also live until this call. The byte count is capped as in the single-buffer form.
    done_->on_write_file2(static_cast<int>(error), handle_, offset, buffers_, count_, std::min(written, requested),
                          context_);
    delete this;
  }

 private:
  const std::shared_ptr<const NodeProvider::OpenFileRecord> record_;
  const uint64_t handle_;
  // Borrowed from the caller and handed back in the answer; not copied or freed here.
  const VLWriteBuffer* const buffers_;
  const int32_t count_;
  IWriteFile2NT* const done_;
  const uint64_t context_;
  std::vector<ClusterBufferRecord> records_;
  StepTimer timer_;  // from the call down
};

// ---- truncate -----------------------------------------------------------------

class TruncateOp final : public IHasFileModNT, public ICAASetEndOfFileCB {
 public:
  // There is no begin(): the slot passes the new object straight to the lookup, and the work
  // starts in on_has_file_mod.
  TruncateOp(NodeProvider& provider, std::string path, uint64_t new_length, ITruncateFileNT* done,
             uint64_t context, uint32_t timeout)
      : provider_(provider), path_(std::move(path)), new_length_(new_length), done_(done), context_(context),
        timeout_(timeout) {}

  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char*,
                       const char*) override {
    // The record may be read after this test only; the checks below rely on a successful lookup.
    if (ret != 0) {
      provider_log(3, "CPTruncateFileNT::on_has_file_mod", "faild:%s, name:%s", text_of(ret), path_.c_str());
      return answer(ret);
    }
    // Checked before ownership, so something that is not a file is answered with kNoEntry whoever
    // owns it.
    if (!record->is_file()) {
      provider_log(3, "CPTruncateFileNT::on_has_file_mod", "the same dir:%s exist", path_.c_str());
      return answer(err(sa_err::kNoEntry));
    }
    if (!provider_.may_modify(*record)) {
      provider_log(2, "CPTruncateFileNT::on_has_file_mod", "%s belongs to %s; %s may not truncate it", path_.c_str(),
                   ns::field_text(record->owner, sizeof record->owner).c_str(), provider_.user().c_str());
      return answer(err(sa_err::kAccess));
    }
    // The path leads to the contents through the record's target. It is kept in a member because
    // the log lines in on_set_end_of_file need it after the record has gone out of reach.
    cluster_name_ = ns::field_text(record->target, sizeof record->target);
    // The length change is the owner's space, as a delete's is (root may
    // truncate another user's file).
    const std::string owner_path = user_path_of(ns::field_text(record->owner, sizeof record->owner));
    // Changes the contents alone: the operation writes nothing back to the namespace node, so no
    // undo is needed when this step fails.
    provider_.access().asyn_set_end_of_file(owner_path.c_str(), cluster_name_.c_str(), new_length_, this, 0,
                                            static_cast<int32_t>(timeout_));
  }

  void on_set_end_of_file(uint32_t error, const char*, uint64_t, uint64_t) override {
    if (error != 0)
      provider_log(3, "CPTruncateFileNT::on_set_end_of_file", "failed:%s,filename:%s,cluster_name:%s",
                   text_of(static_cast<int>(error)), path_.c_str(), cluster_name_.c_str());
    else
      provider_log(1, "CPTruncateFileNT::on_set_end_of_file",
                   "end asyn_truncate_file.filename:%s,cluseter_name:%s.new filelen:%llu,ctx:%llu", path_.c_str(),
                   cluster_name_.c_str(), static_cast<unsigned long long>(new_length_),
                   static_cast<unsigned long long>(context_));
    answer(static_cast<int>(error));
  }

 private:
  void answer(int ret) {
    // new_length_ is the length that was asked for. It is repeated in failures too, so the
    // receiver must look at ret before taking it as the file's length.
    done_->on_truncate_file(ret, path_.c_str(), new_length_, context_);
    delete this;
  }
  NodeProvider& provider_;
  const std::string path_;
  const uint64_t new_length_;
  ITruncateFileNT* const done_;
  const uint64_t context_;
  const uint32_t timeout_;
  std::string cluster_name_;
};

// ---- rename -------------------------------------------------------------------

// Both ends are checked first: the source must be the user's (or root's),
// and so must the directory the destination goes into.
class RenameOp final : public IHasFileModNT, public IRenameNodeNT {
 public:
  RenameOp(NodeProvider& provider, std::string from, std::string to, bool replace, IRenameFileNT* done,
           uint64_t context)
      : provider_(provider), from_(std::move(from)), to_(std::move(to)), replace_(replace), done_(done),
        context_(context) {}

  void begin() {
    provider_log(1, "NodeProvider::asyn_rename_file", "begin asyn_rename_file.ole_filename:%s new_filename:%s replace_flag:%d",
                 from_.c_str(), to_.c_str(), replace_ ? 1 : 0);
    // The first of up to two lookups that both answer to on_has_file_mod. The source's kind is
    // left open here and is not tested later.
    provider_.asyn_has_file_mod(from_.c_str(), zk::kUnknownKind, 6, this, 0, kFixedBudgetMs, nullptr);
  }

  // Runs once for the source and, unless the destination lies directly under the root, a second
  // time for the destination's parent. Both passes share the error and ownership tests, and path
  // tells the log which end is meant.
  void on_has_file_mod(int ret, const char* path, const NamespaceRecord* record, uint64_t, const char*,
                       const char*) override {
    if (ret != 0) {
      provider_log(3, "CPRenameFileNT::on_has_file_mod", "failed:%s name:%s", text_of(ret), path);
      // Either lookup's error is passed on unchanged; a missing destination parent is not turned
      // into kPathNotFound as it is in create.
      return answer(ret);
    }
    if (!provider_.may_modify(*record)) {
      provider_log(2, "CPRenameFileNT::on_has_file_mod", "%s belongs to %s; %s may not rename it", path,
                   ns::field_text(record->owner, sizeof record->owner).c_str(), provider_.user().c_str());
      return answer(err(sa_err::kAccess));
    }
    if (!source_checked_) {
      // Set before the second lookup is issued, so that its answer goes on to the rename instead
      // of starting another lookup. For /u/a to /u/d/b, the first pass checks /u/a and asks for
      // /u/d, and the second checks /u/d and falls through.
      source_checked_ = true;
      const std::string parent = parent_of(to_);
      // For a destination such as /b the parent is the root, which has no record to check, so the
      // first pass goes straight on to the rename.
      if (parent != "/")
        return provider_.asyn_has_file_mod(parent.c_str(), zk::kDirectoryKind, 2, this, 0, kFixedBudgetMs, nullptr);
    }
    // A rename is a namespace change alone. NodeAccess is not involved, since the contents are
    // found by the name in the record and not by the path.
    provider_.zk().asyn_rename_node(from_.c_str(), to_.c_str(), replace_, this);
  }

  void on_rename_node(int error, const char*, const char*, void*) override {
    if (error == 0)
      provider_log(1, "CPRenameFileNT::on_rename_node", "end asyn_rename_file.ole_filename:%s new_filename:%s replace_flag:%d",
                   from_.c_str(), to_.c_str(), replace_ ? 1 : 0);
    else
      provider_log(error == err(sa_err::kExists) || error == err(sa_err::kDirExists) ? 2 : 3,
                   "CPRenameFileNT::on_rename_node", "failed:%s srcname:%s-->destname:%s", text_of(error),
                   from_.c_str(), to_.c_str());
    answer(error);
  }

 private:
  void answer(int ret) {
    done_->on_rename_file(ret, from_.c_str(), to_.c_str(), context_);
    delete this;
  }
  NodeProvider& provider_;
  const std::string from_;
  const std::string to_;
  const bool replace_;
  IRenameFileNT* const done_;
  const uint64_t context_;
  bool source_checked_ = false;
};

// ---- delete -------------------------------------------------------------------

// The contents go first (a link's are the target's and stay), then the
// node; contents already gone count as removed.
class DeleteFileOp final : public IHasFileModNT, public ICAADeleteFileCB, public IDeleteNodeNT {
 public:
  // Started by handing it to the lookup, as with truncate. timeout_ is kept for the contents'
  // removal, which gets it in full whatever the lookup has used.
  DeleteFileOp(NodeProvider& provider, std::string path, IDeleteFileNT* done, uint8_t mode, uint64_t context,
               uint32_t timeout)
      : provider_(provider), path_(std::move(path)), done_(done), mode_(mode), context_(context), timeout_(timeout) {}

  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char* owner_user,
                       const char* resolved) override {
    timer_.count("delete_file:asyn_has_file_mod");
    if (ret != 0) {
      provider_log(3, "CPDeleteFileNT::on_has_file_mod", "faild:%s, name:%s", text_of(ret), path_.c_str());
      return answer(ret);
    }
    const std::string owner = ns::field_text(record->owner, sizeof record->owner);
    if (!provider_.may_modify(*record)) {
      provider_log(2, "CPDeleteFileNT::on_has_file_mod", "文件%s属于%s,不属于当前用户%s,不能被删除", path_.c_str(),
                   owner.c_str(), provider_.user().c_str());
      return answer(err(sa_err::kAccess));
    }
    // The node to delete is the one the lookup resolved to, while path_ stays for logs and the
    // answer. Both node fields must be set before the link test, because either branch ends in
    // delete_node().
    node_path_ = resolved;
    owner_user_ = owner_user != nullptr ? owner_user : "";
    cluster_name_ = ns::field_text(record->target, sizeof record->target);
    if (record->is_link()) {
      provider_log(0, "CPDeleteFileNT::on_has_file_mod", "%s is symbolic. don't del the real file", path_.c_str());
      return delete_node();
    }
    // The contents are addressed through the home of the record's owner, who need not be the
    // current user: may_modify can let someone else through.
    const std::string owner_path = user_path_of(owner);
    provider_.access().asyn_delete_file(owner_path.c_str(), cluster_name_.c_str(), this, mode_, 0,
                                        static_cast<int32_t>(timeout_));
  }

  void on_delete_file(uint32_t error, const char*, uint64_t) override {
    timer_.count("delete_file:asyn_delete_file");
    // Accepting kNoEntry lets a repeated delete finish. If a first attempt removed the contents
    // but not the node, the second finds no contents and still goes on to remove the node.
    if (error != 0 && error != sa_err::kNoEntry) {
      provider_log(3, "CPDeleteFileNT::on_delete_file", "failed:%s filename:%s,cluster_filename:%s",
                   text_of(static_cast<int>(error)), path_.c_str(), cluster_name_.c_str());
      // The node is kept when the contents could not be removed, since its record holds their name
      // and a later delete needs it.
      return answer(static_cast<int>(error));
    }
    delete_node();
  }

  void on_delete_node(int error, const char*, void*) override {
    timer_.count("delete_file:asyn_delete_node");
    if (error != 0)
      provider_log(3, "CPDeleteFileNT::on_delete_node", "fiald:%d,name:%s", error, path_.c_str());
    else
      provider_log(1, "CPDeleteFileNT::on_delete_node", "end asyn_delete_file.%s,filename:%s,cluseter_filename:%s,ctx:%llu",
                   text_of(error), path_.c_str(), cluster_name_.c_str(), static_cast<unsigned long long>(context_));
    // An error here comes after the contents step, so for a plain file it means that the contents
    // are gone while the node may still be listed.
    answer(error);
  }

 private:
  // The last step of both the link and the plain file branch. It runs on the fixed budget and not
  // on the caller's timeout.
  void delete_node() {
    provider_.zk().asyn_delete_node(node_path_.c_str(), this, zk::PathForm::kNamespace, zk::kFileKind,
                                    kFixedBudgetMs, or_null(owner_user_));
  }
  void answer(int ret) {
    // path_ belongs to the operation, so the receiver may use the pointer during the call but must
    // copy it to keep it.
    done_->on_delete_file(ret, path_.c_str(), context_);
    delete this;
  }
  NodeProvider& provider_;
  const std::string path_;
  IDeleteFileNT* const done_;
  const uint8_t mode_;
  const uint64_t context_;
  const uint32_t timeout_;
  std::string node_path_;
  std::string owner_user_;
  std::string cluster_name_;
  StepTimer timer_;  // from the call on: the resolution, the contents, the node
};

}  // namespace

// ---- the slots ------------------------------------------------------------------

void NodeProvider::asyn_create_file(const char* path, ICreateFileNT* done, const FileCreateOptions* options,
                                    uint32_t mode, uint8_t copies, int32_t slice_type, uint64_t initial_length,
                                    uint64_t context, uint32_t timeout) {
  std::string normal;
  // The root itself cannot be created as a file, so it is refused along with an empty path. The
  // reason is chosen afterwards: kCommError when the provider is not running, kInvalid otherwise.
  if (!running() || !normalise(path, normal) || options == nullptr || normal.empty() || normal == "/") {
    // Refusals are answered from inside the slot, before it returns, so a caller must be ready for
    // its callback at that point. It gets back the path as passed in, because the normalised one
    // may not have been filled.
    done->on_create_file(err(running() ? sa_err::kInvalid : sa_err::kCommError), path, context);
    return;
  }
  if (is_foreign_for_root(path)) {
    provider_log(2, "NodeProvider::asyn_create_file", "root can't create file in other's home dir:%s", path);
    done->on_create_file(err(sa_err::kAccess), path, context);
    return;
  }
  (new CreateFileOp(*this, normal, done, *options, mode, copies, slice_type, initial_length, context, timeout))
      ->begin();
}

void NodeProvider::asyn_write_file(uint64_t handle, uint64_t offset, const char* data, uint32_t length,
                                   IWriteFileNT* done, uint64_t context, uint32_t timeout) {
  provider_log(1, "NodeProvider::asyn_write_file", "begin asyn_write_file :handle:%llu,offset:%llu,len:%u timeout:%u,ctx:%llu",
               static_cast<unsigned long long>(handle), static_cast<unsigned long long>(offset), length, timeout,
               static_cast<unsigned long long>(context));
  std::shared_ptr<const OpenFileRecord> record = find_handle(handle);
  // An unknown handle and a stopped provider give the same kBadHandle, unlike the path-based
  // slots, which answer kCommError when not running.
  if (!record || !running()) {
    provider_log(3, "NodeProvider::asyn_write_file", "can't find cluster handle for %llu",
                 static_cast<unsigned long long>(handle));
    done->on_write_file(err(sa_err::kBadHandle), handle, offset, length, 0, context);
    return;
  }
  // Writing requires the file's owner to be the current user by name; may_modify is not consulted
  // here.
  if (record->owner != user()) {
    provider_log(2, "NodeProvider::asyn_write_file", "当前文件%s属于%s, 不能进行修改", record->path.c_str(),
                 record->owner.c_str());
    done->on_write_file(err(sa_err::kAccess), handle, offset, length, 0, context);
    return;
  }
  // A null pointer is accepted with a length of 0, so an empty write still goes through to
  // NodeAccess.
  if (data == nullptr && length > 0) {
    done->on_write_file(err(sa_err::kInvalid), handle, offset, length, 0, context);
    return;
  }
  // The operation frees itself in its callback, so no pointer to it is kept here. The data is not
  // copied on this side either, and the caller's buffer must stay valid until the answer.
  access().asyn_write_file(handle, offset, data, length, new WriteOp(record, handle, done, context), 0,
                           static_cast<int32_t>(timeout));
}

void NodeProvider::asyn_write_file_2(uint64_t handle, uint64_t offset, const VLWriteBuffer* buffers, int32_t count,
                                     IWriteFile2NT* done, uint64_t context, uint32_t timeout) {
  provider_log(1, "NodeProvider::asyn_write_file_2", "handle:%llu,offset:%llu,buff_count %d timeout:%u,ctx:%llu",
               static_cast<unsigned long long>(handle), static_cast<unsigned long long>(offset), count, timeout,
               static_cast<unsigned long long>(context));
  std::shared_ptr<const OpenFileRecord> record = find_handle(handle);
  if (!record || !running()) {
    provider_log(3, "NodeProvider::asyn_write_file_2", "can't find cluster handle for %llu",
                 static_cast<unsigned long long>(handle));
    done->on_write_file2(err(sa_err::kBadHandle), handle, offset, buffers, count, 0, context);
    return;
  }
  if (record->owner != user()) {
    provider_log(2, "NodeProvider::asyn_write_file_2", "当前文件%s属于%s, 不能进行修改", record->path.c_str(),
                 record->owner.c_str());
    done->on_write_file2(err(sa_err::kAccess), handle, offset, buffers, count, 0, context);
    return;
  }
  // Made before the buffers are checked, because the check and the translation are one pass that
  // fills the operation's own list.
  auto* op = new Write2Op(record, handle, buffers, count, done, context);
  // The order matters: convert() indexes the array, so a null pointer or a count of zero or less
  // must stop the test first.
  if (buffers == nullptr || count <= 0 || !op->convert()) {
    // Nothing has been handed to NodeAccess yet, so no callback will free the operation and it has
    // to be deleted by hand.
    delete op;
    done->on_write_file2(err(sa_err::kInvalid), handle, offset, buffers, count, 0, context);
    return;
  }
  // The count is known to be positive here, so the cast to unsigned keeps its value, and convert()
  // has produced exactly one record for each buffer.
  access().asyn_write_file_2(handle, offset, op->records(), static_cast<uint32_t>(count), op, 0,
                             static_cast<int32_t>(timeout));
}

void NodeProvider::asyn_truncate_file(const char* path, ITruncateFileNT* done, uint64_t new_length,
                                      uint64_t context, uint32_t timeout) {
  std::string normal;
  if (!running() || !normalise(path, normal)) {
    done->on_truncate_file(err(running() ? sa_err::kInvalid : sa_err::kCommError), path, new_length, context);
    return;
  }
  if (is_foreign_for_root(path)) {
    provider_log(2, "NodeProvider::asyn_truncate_file", "root can't truncate other's file: %s", path);
    done->on_truncate_file(err(sa_err::kAccess), path, new_length, context);
    return;
  }
  provider_log(1, "NodeProvider::asyn_truncate_file", "begin asyn_truncate_file.%s new filelen:%llu,ctx:%llu",
               normal.c_str(), static_cast<unsigned long long>(new_length), static_cast<unsigned long long>(context));
  // The lookup runs on the fixed budget; the caller's timeout applies to the length change that
  // follows it.
  asyn_has_file_mod(normal.c_str(), zk::kFileKind, 2,
                    new TruncateOp(*this, normal, new_length, done, context, timeout), 0, kFixedBudgetMs, nullptr);
}

void NodeProvider::asyn_rename_file(const char* old_path, const char* new_path, bool replace, IRenameFileNT* done,
                                    uint64_t context, uint32_t) {
  std::string from, to;
  // The root can be neither the source nor the destination. Both ends are normalised first, so
  // other spellings that reduce to "/" are caught as well.
  if (!running() || !normalise(old_path, from) || !normalise(new_path, to) || from == "/" || to == "/") {
    done->on_rename_file(err(running() ? sa_err::kInvalid : sa_err::kCommError), old_path, new_path, context);
    return;
  }
  // Both ends are tested, since a rename changes the directory it takes from as well as the one it
  // puts into.
  if (is_foreign_for_root(old_path) || is_foreign_for_root(new_path)) {
    provider_log(2, "NodeProvider::asyn_rename_file", "root can't rename other's file: %s -> %s", old_path, new_path);
    done->on_rename_file(err(sa_err::kAccess), old_path, new_path, context);
    return;
  }
  (new RenameOp(*this, from, to, replace, done, context))->begin();
}

void NodeProvider::asyn_delete_file(const char* path, IDeleteFileNT* done, uint8_t delete_mode, uint64_t context,
                                    uint32_t timeout) {
  std::string normal;
  if (!running() || !normalise(path, normal)) {
    done->on_delete_file(err(running() ? sa_err::kInvalid : sa_err::kCommError), path, context);
    return;
  }
  provider_log(1, "NodeProvider::asyn_delete_file", "begin asyn_delete_file :filename:%s,ctx:%llu", normal.c_str(),
               static_cast<unsigned long long>(context));
  // The lookup and the contents' removal each get the whole timeout, and the node's removal adds
  // the fixed budget, so a delete can take longer than the timeout given: with 3000, up to 3000
  // for each of the first two steps.
  asyn_has_file_mod(normal.c_str(), zk::kFileKind, 6,
                    new DeleteFileOp(*this, normal, done, delete_mode, context, timeout), 0, timeout, nullptr);
}
