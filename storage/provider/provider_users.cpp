// Users and access rights: add, delete and change users, read one or all
// user records, query and change a node's access bits and owner. User
// records live under "/sys/users" (system paths); a user's home is
// "/homed/<name>d".
#include <cstring>
#include <vector>

#include "storage/provider/net_helpers.h"
#include "storage/provider/node_provider.h"
#include "storage/provider/provider_log.h"
#include "storage/provider/provider_paths.h"
#include "storage/provider/zk_manager.h"
#include "storage/provider/zk_wait.h"

#include <arpa/inet.h>

using namespace provider;

namespace {

constexpr size_t kMaxUserName = 15;
constexpr size_t kMaxPassword = 127;
constexpr size_t kMaxDescription = 255;
// A versioned user-record write that meets a concurrent change reads again,
// at most this many times.
constexpr int kChangeAttempts = 5;

// A name that is one path component: 1 to 15 bytes, no "/", no ",", not
// "." or "..".
bool good_user_name(const char* name) {
  if (name == nullptr) return false;
  // Counts at most 16 bytes, which is enough to tell a name of 15 from a longer one without
  // reading on.
  const size_t n = strnlen(name, kMaxUserName + 1);
  if (n == 0 || n > kMaxUserName) return false;
  const std::string text(name, n);
  // The name is appended to "/sys/users/" to form a node path, so a separator or a dot name could
  // address some other node.
  return text.find_first_of("/\\,") == std::string::npos && text != "." && text != "..";
}

// Null counts as fitting, because most texts are optional. Where a text is required the caller
// tests for null itself, as asyn_add_user does for the password.
bool fits(const char* text, size_t limit) { return text == nullptr || strnlen(text, limit + 1) <= limit; }

// ---- add -------------------------------------------------------------------------

class AddUserOp final : public ICreateNodeNT, public IDeleteNodeNT {
 public:
  AddUserOp(NodeProvider& provider, std::string name, IAddUserNT* done)
      : provider_(provider), name_(std::move(name)), done_(done) {}

  // Starts a chain of up to three calls: create the user record, create the home directory, and
  // delete the record again if the home fails. Both creates answer to on_create_node, so the
  // non-null context given here marks the first one; the second passes null. The object must come
  // from new, since answer() deletes it.
  void begin(const UserRecord& user) {
    const std::string node = "/sys/users/" + name_;
    provider_.zk().asyn_create_node(node.c_str(), reinterpret_cast<const char*>(&user), sizeof user, this,
                                    zk::PathForm::kSystem, zk::kFileKind, reinterpret_cast<void*>(1), kFixedBudgetMs,
                                    nullptr);
  }

  void on_create_node(int error, const char*, void* context, const char*, int) override {
    if (context != nullptr) {
      // The user record.
      if (error != 0) {
        provider_log(3, "CBAddUserCB::on_create_node", "failed:%s, usename:%s", text_of(error), name_.c_str());
        // A failure at this step leaves nothing to undo, and the home directory is not touched.
        return answer(error);
      }
      const NamespaceRecord home = ns::directory_record(name_);
      const std::string node = "/homed/" + name_ + "d";
      provider_.zk().asyn_create_node(node.c_str(), reinterpret_cast<const char*>(&home), sizeof home, this,
                                      zk::PathForm::kSystem, zk::kFileKind, nullptr, kFixedBudgetMs, nullptr);
      return;
    }
    // The home directory; one that exists already is kept.
    if (error == 0 || error == err(sa_err::kExists)) return answer(0);
    provider_log(3, "CBAddUserCB::on_create_node", "failed:%s, name:%s", text_of(error), name_.c_str());
    // Kept across the delete that follows, whose own result would otherwise hide why the add
    // failed.
    home_error_ = error;
    const std::string node = "/sys/users/" + name_;
    // Takes back the record made in the first step; without this a failed add would leave a user
    // without a home directory.
    provider_.zk().asyn_delete_node(node.c_str(), this, zk::PathForm::kSystem, zk::kFileKind, kFixedBudgetMs,
                                    nullptr);
  }

  // Last step of a failed add. The caller gets the home directory's error whether or not the
  // delete worked; a failure of the delete itself is only logged.
  void on_delete_node(int error, const char*, void*) override {
    if (error != 0)
      provider_log(3, "CBAddUserCB::on_delete_node", "failed:%s, usename:%s", text_of(error), name_.c_str());
    answer(home_error_);
  }

 private:
  // Ends the operation. The callback comes first because it is handed name_'s own buffer, which
  // dies with the object. No member may be touched after this call, so it has to be the last thing
  // a handler does.
  void answer(int ret) {
    done_->on_add_user(ret, name_.c_str(), nullptr, 0);
    delete this;
  }
  NodeProvider& provider_;
  const std::string name_;
  IAddUserNT* const done_;
  int home_error_ = 0;
};

// ---- delete ----------------------------------------------------------------------

class DeleteUserOp final : public IDeleteNodeNT {
 public:
  // Serves a single delete call and frees itself in on_delete_node, so it must be created with
  // new; done is called but not owned.
  DeleteUserOp(std::string name, IDeleteUserNT* done) : name_(std::move(name)), done_(done) {}
  void on_delete_node(int error, const char*, void*) override {
    int ret = error;
    // A missing node means that the user does not exist, so the storage error is turned into
    // kNoSuchUser and logged as a warning, not as an error.
    if (is_missing(error)) {
      ret = err(sa_err::kNoSuchUser);
      provider_log(2, "CPDeleteUserCB::on_delete_node", "%s, usename:%s", text_of(ret), name_.c_str());
    } else if (error != 0) {
      provider_log(3, "CPDeleteUserCB::on_delete_node", "%s, usename:%s", text_of(error), name_.c_str());
    }
    done_->on_delete_user(ret, name_.c_str(), 0);
    delete this;
  }

 private:
  const std::string name_;
  IDeleteUserNT* const done_;
};

// ---- change ----------------------------------------------------------------------

// Read, check, change, write back in the version read; a concurrent change
// (the access-time thread, another administrator) starts it over.
class ChangeUserOp final : public IGetNodeDataNT, public ISetNodeDataNT {
 public:
  // Copies the texts, as the operation outlives the call that started it. Null becomes an empty
  // string, which means "leave unchanged"; has_description_ remembers a null description so that
  // answer() can hand back null and not "".
  ChangeUserOp(NodeProvider& provider, std::string name, const char* new_password, const char* new_description,
               uint64_t quota, bool check_old, const char* old_password, IChUserInfoNT* done)
      : provider_(provider), name_(std::move(name)), node_("/sys/users/" + name_),
        new_password_(new_password != nullptr ? new_password : ""),
        new_description_(new_description != nullptr ? new_description : ""), has_description_(new_description != nullptr),
        quota_(quota), check_old_(check_old), old_password_(old_password != nullptr ? old_password : ""),
        done_(done) {}

  // Runs once per attempt. A retry has to come back here, because it needs both the current record
  // and its current version.
  void begin() {
    provider_.zk().asyn_get_node_data(node_.c_str(), this, zk::PathForm::kSystem, zk::kFileKind, kFixedBudgetMs,
                                      nullptr);
  }

  void on_get_node_data(int error, const char*, const char* data, int length, int32_t version, void*) override {
    if (error != 0) {
      const int ret = is_missing(error) ? err(sa_err::kNoSuchUser) : error;
      provider_log(is_missing(error) ? 2 : 3, "CPChangeUserNT::on_get_node_data", "%s, user:%s", text_of(ret),
                   name_.c_str());
      return answer(ret);
    }
    UserRecord record;
    if (!ns::parse_user(data, length, record)) return answer(err(sa_err::kBadMessage));
    // Checked on every attempt, against the record just read: the concurrent change that forced a
    // retry may have been a change of the password.
    if (check_old_ && !ns::password_matches(record, old_password_)) {
      provider_log(2, "CPChangeUserNT::on_get_node_data", "old password is wrong. user:%s", name_.c_str());
      return answer(err(sa_err::kWrongPassword));
    }
    // Zero and empty values mean "keep". With quota 0, an empty password and description "x", only
    // the description changes; a quota can therefore not be set to 0 this way.
    if (quota_ != 0) record.quota = quota_;
    if (!new_password_.empty() && !ns::set_password(record, new_password_)) return answer(err(sa_err::kFailure));
    if (!new_description_.empty()) ns::put_text(record.description, sizeof record.description, new_description_);
    // The whole record is written back, including fields changed by others. The version ties the
    // write to the state that was read, so a change made in between gives kTryAgain and is not
    // overwritten.
    provider_.zk().asyn_set_node_data(node_.c_str(), reinterpret_cast<const char*>(&record), sizeof record, this,
                                      zk::PathForm::kSystem, zk::kFileKind, version, kFixedBudgetMs);
  }

  void on_set_node_data(int error, const char*, void*) override {
    // Only a version conflict counts as an attempt. The counter starts at 0, so conflicts one to
    // four read again and the fifth makes it 5, which passes kTryAgain on to the caller.
    if (error == err(sa_err::kTryAgain) && ++attempts_ < kChangeAttempts) return begin();
    if (error != 0)
      provider_log(3, "CPChangeUserNT::on_set_node_data", "failed:%s user:%s", text_of(error), name_.c_str());
    answer(error);
  }

 private:
  // Reports the values asked for, not those stored: a quota of 0 here means that it was left
  // alone. The description pointer belongs to this object and is valid only during the callback.
  void answer(int ret) {
    done_->on_change_user(ret, nullptr, has_description_ ? new_description_.c_str() : nullptr, quota_, 0);
    delete this;
  }
  NodeProvider& provider_;
  const std::string name_;
  // Built from name_ and not from the constructor's argument, which has been moved from by then.
  // Members are initialised in the order of declaration, so this one must stay below name_.
  const std::string node_;
  const std::string new_password_;
  const std::string new_description_;
  const bool has_description_;
  const uint64_t quota_;
  const bool check_old_;
  const std::string old_password_;
  IChUserInfoNT* const done_;
  int attempts_ = 0;
};

// ---- list ------------------------------------------------------------------------

class ShowUsersOp final : public IGetChildrenNT {
 public:
  ShowUsersOp(IShowUserNT* done, uint64_t context) : done_(done), context_(context) {}
  // Turns one listing of "/sys/users" into UserInfo values and frees the object. The callback is
  // made on failure too, then with an empty list, so the receiver has to look at the error to tell
  // that from a system without users.
  void on_get_children(int error, const char*, const std::vector<zk::ChildNodeEntry>& entries, void*) override {
    std::vector<UserInfo> users;
    if (error != 0) {
      provider_log(3, "CPShowUsersNT::on_get_children", "failed:%s", text_of(error));
    } else {
      for (const zk::ChildNodeEntry& child : entries) {
        UserInfo info;
        const std::string name = ns::field_text(child.name, sizeof child.name);
        // A child whose data does not parse as a user record is left out of the list; the listing
        // as a whole still succeeds.
        if (NodeProvider::user_info_from(name.c_str(), child.data, sizeof(UserRecord), info)) users.push_back(info);
      }
    }
    done_->on_show_users(error, users, context_);
    delete this;
  }

 private:
  IShowUserNT* const done_;
  const uint64_t context_;
};

// ---- access bits and owner -----------------------------------------------------------

class GetFileModOp final : public IHasFileModNT {
 public:
  // Adapts the general access query to the get_file_mod callback. It keeps its own copy of the
  // path for the answer and frees itself after the one reply.
  GetFileModOp(std::string path, IGetFileModNT* done, uint64_t context)
      : path_(std::move(path)), done_(done), context_(context) {}
  void on_has_file_mod(int ret, const char*, const NamespaceRecord* record, uint64_t, const char*,
                       const char*) override {
    // The record is looked at only on success. On failure the owner is null and the mode 0 and
    // directory flag false are mere fillers.
    if (ret != 0) {
      provider_log(3, "CPGetFileModCB::on_has_file_mod", "failed:%s, name:%s", text_of(ret), path_.c_str());
      done_->on_get_file_mod(ret, path_.c_str(), nullptr, 0, false, context_);
    } else {
      const std::string owner = ns::field_text(record->owner, sizeof record->owner);
      // Whatever is not a file is reported as a directory. The owner text is a local string, so a
      // receiver that wants to keep it has to copy it during the callback.
      done_->on_get_file_mod(0, path_.c_str(), owner.c_str(), record->mode, !record->is_file(), context_);
    }
    delete this;
  }

 private:
  const std::string path_;
  IGetFileModNT* const done_;
  const uint64_t context_;
};

// Changes a node's access bits with the same cycle as ChangeUserOp: read, check, write in the
// version read, and start over on a conflict. It works on a namespace path, and the right to
// change is judged from the record itself.
class ChmodOp final : public IGetNodeDataNT, public ISetNodeDataNT {
 public:
  // The caller says whether the path is a directory. The kind derived from that is used for the
  // read and the write alike, so both address the same node.
  ChmodOp(NodeProvider& provider, std::string path, unsigned mode, bool is_dir, IVLChmodNT* done, uint64_t context)
      : provider_(provider), path_(std::move(path)), mode_(mode), kind_(is_dir ? zk::kDirectoryKind : zk::kFileKind),
        done_(done), context_(context) {}

  void begin() {
    provider_.zk().asyn_get_node_data(path_.c_str(), this, zk::PathForm::kNamespace, kind_, kFixedBudgetMs, nullptr);
  }

  void on_get_node_data(int error, const char*, const char* data, int length, int32_t version, void*) override {
    if (error != 0) {
      provider_log(3, "CPVLCModNT::on_get_node_data", "failed:%s, name:%s", text_of(error), path_.c_str());
      return answer(error);
    }
    NamespaceRecord record;
    if (!ns::parse_record(data, length, record)) return answer(err(sa_err::kBadMessage));
    // The decision needs the node's record, so it cannot be made before the read. It is made again
    // on each retry, since the record may have changed in the meantime.
    if (!provider_.may_modify(record)) {
      provider_log(2, "CPVLCModNT::on_get_node_data", "don't have right to change mod. filename:%s", path_.c_str());
      return answer(err(sa_err::kAccess));
    }
    // Nothing to change, so success without a write. This stands after the rights check, so a user
    // without the right gets kAccess even when the bits already match.
    if (record.mode == mode_) return answer(0);
    record.mode = mode_;
    provider_.zk().asyn_set_node_data(path_.c_str(), reinterpret_cast<const char*>(&record), sizeof record, this,
                                      zk::PathForm::kNamespace, kind_, version, kFixedBudgetMs);
  }

  void on_set_node_data(int error, const char*, void*) override {
    // As for users, at most five writes are tried before kTryAgain reaches the caller.
    if (error == err(sa_err::kTryAgain) && ++attempts_ < kChangeAttempts) return begin();
    if (error != 0) provider_log(3, "CPVLCModNT::on_set_node_data", "failed:%s, name:%s", text_of(error), path_.c_str());
    answer(error);
  }

 private:
  void answer(int ret) {
    done_->on_chmod(ret, path_.c_str(), mode_, context_);
    delete this;
  }
  NodeProvider& provider_;
  const std::string path_;
  const unsigned mode_;
  const zk::NodeKind kind_;
  IVLChmodNT* const done_;
  const uint64_t context_;
  int attempts_ = 0;
};

// Gives a node a new owner in two phases: the owner's user record is read to see that the user
// exists, then the node's record is read, changed and written back. Both reads answer to
// on_get_node_data, and owner_checked_ tells them apart. There is no rights check here;
// asyn_vl_chown lets only root get this far.
class ChownOp final : public IGetNodeDataNT, public ISetNodeDataNT {
 public:
  ChownOp(NodeProvider& provider, std::string path, std::string owner, bool is_dir, IVLChownNT* done)
      : provider_(provider), path_(std::move(path)), owner_(std::move(owner)),
        kind_(is_dir ? zk::kDirectoryKind : zk::kFileKind), done_(done) {}

  void begin() {
    const std::string node = "/sys/users/" + owner_;
    provider_.zk().asyn_get_node_data(node.c_str(), this, zk::PathForm::kSystem, zk::kFileKind, kFixedBudgetMs,
                                      nullptr);
  }

  void on_get_node_data(int error, const char*, const char* data, int length, int32_t version, void*) override {
    // First phase: only the existence of the user record counts, its content is not parsed. A
    // missing one becomes kNoSuchUser, whereas a missing node in the second phase keeps its own
    // error.
    if (!owner_checked_) {
      if (error != 0) {
        provider_log(3, "CPVLChownNT::on_get_node_data", "failed:%s, user:%s", text_of(error), owner_.c_str());
        return answer(is_missing(error) ? err(sa_err::kNoSuchUser) : error);
      }
      // Has to be set before read_node, because the reply to that read arrives in this same method
      // and would otherwise be taken for the user record.
      owner_checked_ = true;
      return read_node();
    }
    if (error != 0) {
      provider_log(3, "CPVLChownNT::on_get_node_data", "failed:%s, name:%s", text_of(error), path_.c_str());
      return answer(error);
    }
    NamespaceRecord record;
    if (!ns::parse_record(data, length, record)) return answer(err(sa_err::kBadMessage));
    // The node belongs to this user already, so no write and no new version are needed.
    if (ns::field_text(record.owner, sizeof record.owner) == owner_) return answer(0);
    ns::put_text(record.owner, sizeof record.owner, owner_);
    provider_.zk().asyn_set_node_data(path_.c_str(), reinterpret_cast<const char*>(&record), sizeof record, this,
                                      zk::PathForm::kNamespace, kind_, version, kFixedBudgetMs);
  }

  void on_set_node_data(int error, const char*, void*) override {
    // Goes back to read_node and not to begin: with owner_checked_ set, the reply to another user
    // lookup would be parsed as the node's record.
    if (error == err(sa_err::kTryAgain) && ++attempts_ < kChangeAttempts) return read_node();
    if (error != 0)
      provider_log(3, "CPVLChownNT::on_set_node_data", "failed:%s, filename:%s", text_of(error), path_.c_str());
    answer(error);
  }

 private:
  void read_node() {
    provider_.zk().asyn_get_node_data(path_.c_str(), this, zk::PathForm::kNamespace, kind_, kFixedBudgetMs, nullptr);
  }
  void answer(int ret) {
    done_->on_chown(ret, path_.c_str(), owner_.c_str(), 0);
    delete this;
  }
  NodeProvider& provider_;
  const std::string path_;
  const std::string owner_;
  const zk::NodeKind kind_;
  IVLChownNT* const done_;
  bool owner_checked_ = false;
  int attempts_ = 0;
};

}  // namespace

// ---- NodeProvider ------------------------------------------------------------------------

bool NodeProvider::user_info_from(const char* name, const char* data, int length, UserInfo& info) {
  // Parsed into a local record first, so info stays untouched when the data is refused.
  // get_user_info relies on this to keep the name it has filled in.
  UserRecord record;
  if (!ns::parse_user(data, length, record)) return false;
  std::memset(&info, 0, sizeof info);
  ns::put_text(info.name, sizeof info.name, name);
  // Copies as many bytes as the target holds, so the record's field must be at least as long as
  // the one in UserInfo; the same goes for the description. The last byte is then set to zero, as
  // a field filled to its end would have no terminator.
  std::memcpy(info.address, record.address, sizeof info.address);
  info.address[sizeof info.address - 1] = '\0';
  info.create_time = record.create_time;
  info.access_time = record.access_time;
  std::memcpy(info.description, record.description, sizeof info.description);
  info.description[sizeof info.description - 1] = '\0';
  info.quota = record.quota;
  info.used = record.used;
  return true;
}

void NodeProvider::asyn_add_user(const char* name, const char* password, const char* description, uint64_t quota,
                                 IAddUserNT* done) {
  if (!running() || !good_user_name(name) || password == nullptr || !fits(password, kMaxPassword) ||
      !fits(description, kMaxDescription)) {
    // Refusals are reported through the callback before this method returns, so the caller must be
    // ready for that. A provider that is not running gives kCommError even if the arguments are
    // bad too, and name is passed on as it came, possibly null.
    done->on_add_user(err(running() ? sa_err::kInvalid : sa_err::kCommError), name, nullptr, 0);
    return;
  }
  if (!is_root()) {
    provider_log(2, "NodeProvider::asyn_add_user", "olny root user have right to add user.");
    done->on_add_user(err(sa_err::kAccess), name, nullptr, 0);
    return;
  }
  UserRecord user;
  if (!ns::set_password(user, password)) {
    done->on_add_user(err(sa_err::kFailure), name, nullptr, 0);
    return;
  }
  uint32_t address = 0;
  // The address is optional: if none is found or it cannot be turned into text, the user is added
  // without one.
  if (local_ipv4_address(address)) {
    in_addr in{};
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in, text, sizeof text) != nullptr) ns::put_text(user.address, sizeof user.address, text);
  }
  if (description != nullptr) ns::put_text(user.description, sizeof user.description, description);
  user.create_time = now_seconds();
  // Copied rather than read from the clock again, so that a new user's two times are equal.
  user.access_time = user.create_time;
  user.quota = quota;
  user.used = 0;
  (new AddUserOp(*this, name, done))->begin(user);
}

void NodeProvider::asyn_delete_user(const char* name, IDeleteUserNT* done) {
  if (!running() || !good_user_name(name)) {
    done->on_delete_user(err(running() ? sa_err::kInvalid : sa_err::kCommError), name, 0);
    return;
  }
  // Without root's record the next start would make it again with the
  // deployment's initial password.
  if (!is_root() || std::strcmp(name, "root") == 0) {
    provider_log(2, "NodeProvider::asyn_delete_user", "only root user have right to delete user");
    done->on_delete_user(err(sa_err::kAccess), name, 0);
    return;
  }
  const std::string node = std::string("/sys/users/") + name;
  // Only the user record is removed. The home directory stays, and adding the same name later
  // keeps it as it is. The operation object frees itself after the reply.
  zk().asyn_delete_node(node.c_str(), new DeleteUserOp(name, done), zk::PathForm::kSystem, zk::kFileKind,
                        kFixedBudgetMs, nullptr);
}

void NodeProvider::asyn_change_user(const char* name, const char* new_password, const char* new_description,
                                    uint64_t quota, bool check_old, const char* old_password, IChUserInfoNT* done) {
  // A check of the old password needs one to compare with, so null is refused here; the operation
  // would otherwise turn it into an empty string.
  if (!running() || !good_user_name(name) || !fits(new_password, kMaxPassword) ||
      !fits(new_description, kMaxDescription) || (check_old && old_password == nullptr)) {
    done->on_change_user(err(running() ? sa_err::kInvalid : sa_err::kCommError), nullptr, new_description, quota, 0);
    return;
  }
  // Root changes anyone; a user only itself, knowing its old password, and
  // not its own quota.
  if (!is_root() && (user() != name || !check_old || quota != 0)) {
    provider_log(2, "NodeProvider::asyn_change_user", "%s may not change user %s", user().c_str(), name);
    done->on_change_user(err(sa_err::kAccess), nullptr, new_description, quota, 0);
    return;
  }
  (new ChangeUserOp(*this, name, new_password, new_description, quota, check_old, old_password, done))->begin();
}

// The blocking counterpart of the asynchronous reads: it sends the request with a ZkWait as
// receiver and waits for the reply on the calling thread. A provider that is not running gives
// kInvalid here, not kCommError.
int NodeProvider::get_user_info(const char* name, UserInfo* info) {
  if (!running() || !good_user_name(name) || info == nullptr) return err(sa_err::kInvalid);
  // Filled before the read, so after a failed or unparsable one info holds the name and zeros, not
  // old content.
  std::memset(info, 0, sizeof *info);
  ns::put_text(info->name, sizeof info->name, name);
  ZkWait wait;
  const std::string node = std::string("/sys/users/") + name;
  zk().asyn_get_node_data(node.c_str(), &wait, zk::PathForm::kSystem, zk::kFileKind, kFixedBudgetMs, nullptr);
  const int e = wait.wait();
  // Passed on unchanged: an unknown user shows up as the missing-node error, not as kNoSuchUser.
  if (e != 0) return e;
  if (!user_info_from(name, wait.data().data(), static_cast<int>(wait.data().size()), *info))
    return err(sa_err::kBadMessage);
  return 0;
}

void NodeProvider::asyn_show_users(IShowUserNT* done, uint64_t context) {
  if (!running()) {
    done->on_show_users(err(sa_err::kCommError), {}, context);
    return;
  }
  // The listing brings each child's data along with its name, so no further read per user is
  // needed.
  zk().asyn_get_children("/sys/users", new ShowUsersOp(done, context), zk::PathForm::kSystem, kFixedBudgetMs, nullptr);
}

void NodeProvider::asyn_get_file_mod(const char* path, IGetFileModNT* done, uint64_t context) {
  std::string normal;
  if (!running() || !normalise(path, normal)) {
    // An early refusal hands back the caller's own path. Later answers carry the normalised one,
    // so "\a\b\" comes back as "/a/b".
    done->on_get_file_mod(err(running() ? sa_err::kInvalid : sa_err::kCommError), path, nullptr, 0, false, context);
    return;
  }
  // The caller does not say whether the path is a file or a directory, so the kind is left open
  // and the answer tells which it is.
  asyn_has_file_mod(normal.c_str(), zk::kUnknownKind, 4, new GetFileModOp(normal, done, context), 0, kFixedBudgetMs,
                    nullptr);
}

void NodeProvider::asyn_vl_chmod(const char* path, unsigned mode, bool is_dir, IVLChmodNT* done, uint64_t context) {
  std::string normal;
  if (!running() || !normalise(path, normal)) {
    done->on_chmod(err(running() ? sa_err::kInvalid : sa_err::kCommError), path, mode, context);
    return;
  }
  (new ChmodOp(*this, normal, mode, is_dir, done, context))->begin();
}

void NodeProvider::asyn_vl_chown(bool is_dir, const char* path, const char* new_owner, IVLChownNT* done) {
  std::string normal;
  // The new owner's name is checked like that of a new user, since it too becomes part of a path
  // under "/sys/users/".
  if (!running() || !normalise(path, normal) || !good_user_name(new_owner)) {
    done->on_chown(err(running() ? sa_err::kInvalid : sa_err::kCommError), path, new_owner, 0);
    return;
  }
  // Tested before any request is sent, so other users get kAccess without learning whether the
  // node or the new owner exists.
  if (!is_root()) {
    provider_log(2, "NodeProvider::asyn_vl_chown", "don't have right to chown filename:%s", normal.c_str());
    done->on_chown(err(sa_err::kAccess), path, new_owner, 0);
    return;
  }
  (new ChownOp(*this, normal, new_owner, is_dir, done))->begin();
}
