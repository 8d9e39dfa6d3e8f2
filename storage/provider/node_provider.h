// NodeProvider: the cluster file system as one logged-in user sees it. The
// namespace (files, directories, links, users) lives in ZooKeeper as the
// records of ns_records.h; file contents live in NodeAccess under the
// cluster name a file's record carries.
//
// start() logs in: bootstrap over HTTP, NodeAccess, the ZooKeeper session,
// the fixed namespace nodes, the password check, and a thread that marks
// the user present every 2 s. stop() undoes it in reverse. The slots of
// IVelFSAsynProvider follow its contract (velfs_asyn_provider.h).
//
// Rights: a user reads (opens, lists) another user's node only when the
// node's others' read bit is set; root and the owner always may. Files are
// created only in the user's own directories and written only by their
// owner; truncate, rename (both ends), delete, tree delete and soft-link
// creation need the owner or root.
//
// The slots live in three files: node_provider.cpp (start, resolution,
// open, read, close, attributes, listing), provider_files.cpp (create,
// write, truncate, rename, delete) and provider_dirs.cpp (directories,
// tree delete, disk space, soft links).
//
// Thread-safety: slots from any thread once start returned 0; start and
// stop by the owner, never overlapping, stop never from a completion.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/gmhelper/gm_rw_lock.h"
#include "storage/access/asyn_node_access_intf.h"
#include "storage/provider/http_client.h"
#include "storage/provider/ns_records.h"
#include "storage/provider/user_admin.h"
#include "storage/provider/velfs_asyn_provider.h"
#include "storage/provider/zk_types.h"

class ZKManager;

// The answer of a path resolution; record and texts valid only during the
// call, all null on failure.
class IHasFileModNT {
 public:
  virtual void on_has_file_mod(int ret, const char* path, const NamespaceRecord* record, uint64_t context,
                               const char* owner_user, const char* resolved_path) = 0;

 protected:
  ~IHasFileModNT() = default;
};

class NodeProvider final : public IVelFSAsynProvider, private IContentRemover {
 public:
  struct StartArgs {
    std::string host;  // dotted IPv4 text of a meta server
    uint16_t port = 0;
    std::string user;
    std::string password;
    bool relative_paths = true;
    bool quick_listing = false;
    bool check_login = true;
    std::string config_dir;
    bool mapped = true;
    // The root account's password when the namespace has no root record
    // yet (deployment configuration); without it nothing is created and
    // such a start fails.
    std::optional<std::string> root_initial_password;
    HttpClientLimits http_limits;
  };

  NodeProvider();
  ~NodeProvider();
  NodeProvider(const NodeProvider&) = delete;
  NodeProvider& operator=(const NodeProvider&) = delete;

  // 0, or: the bootstrap's error, 300 (NodeAccess), 70 (ZooKeeper), the
  // namespace initialisation's error, 331 unknown user, 330 wrong password.
  // A failure leaves nothing running. 0 at once when running.
  int start(const StartArgs& args);
  void stop();
  bool running() const { return running_.load(); }
  const std::string& user() const { return user_; }
  // "/sys/users/<user>"
  const std::string& user_path() const { return user_path_; }
  bool is_root() const { return is_root_; }
  bool quick_listing() const { return quick_listing_; }

  // References held by the exports (node_provider_api.cpp).
  std::atomic<int32_t> ref_count{0};

  // Resolves a user path to its node, following directory links (at most
  // 24 per resolution). file_type: 1 file, 2 directory, 0 either; access
  // 4/2/6 is only logged; owner_user may be null.
  void asyn_has_file_mod(const char* path, int file_type, int access, IHasFileModNT* done, uint64_t context,
                         uint32_t timeout, const char* owner_user);

  // Makes `path` and its missing parents. owner_user: the home the path
  // lies in and the owner of what is made (null: the logged-in user's);
  // last_record: the record of the last level (null: a directory of
  // `mode`). Answers like asyn_create_dir.
  void asyn_create_all_dir(const char* path, ICreateDirNT* done, uint32_t mode, uint64_t context, uint32_t timeout,
                           const char* owner_user, const NamespaceRecord* last_record);

  // Users and rights (provider_users.cpp). Adding and deleting users and
  // changing owners need root; a user change needs root, or the user
  // itself with its old password checked. Passwords are stored hashed and
  // never handed back or logged.
  void asyn_add_user(const char* name, const char* password, const char* description, uint64_t quota,
                     IAddUserNT* done);
  void asyn_delete_user(const char* name, IDeleteUserNT* done);
  // new_password/new_description null or empty and quota 0 keep the old
  // values.
  void asyn_change_user(const char* name, const char* new_password, const char* new_description, uint64_t quota,
                        bool check_old, const char* old_password, IChUserInfoNT* done);
  // Blocks until the record is read; 0 or the read's error.
  int get_user_info(const char* name, UserInfo* info);
  void asyn_show_users(IShowUserNT* done, uint64_t context);
  void asyn_get_file_mod(const char* path, IGetFileModNT* done, uint64_t context);
  // Owner or root; the node of `path` is a directory when is_dir.
  void asyn_vl_chmod(const char* path, unsigned mode, bool is_dir, IVLChmodNT* done, uint64_t context);
  void asyn_vl_chown(bool is_dir, const char* path, const char* new_owner, IVLChownNT* done);

  // IVelFSAsynProvider
  void asyn_create_file(const char* path, ICreateFileNT* done, const FileCreateOptions* options, uint32_t mode,
                        uint8_t copies, int32_t slice_type, uint64_t initial_length, uint64_t context,
                        uint32_t timeout) override;
  void asyn_open_file(const char* path, int32_t access, IOpenFileNT* done, uint64_t context,
                      uint32_t timeout) override;
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IReadFileNT* done, uint32_t preread_size,
                      bool cache, uint32_t priority, bool check_data, uint64_t context, uint32_t timeout) override;
  void asyn_write_file(uint64_t handle, uint64_t offset, const char* data, uint32_t length, IWriteFileNT* done,
                       uint64_t context, uint32_t timeout) override;
  void asyn_write_file_2(uint64_t handle, uint64_t offset, const VLWriteBuffer* buffers, int32_t count,
                         IWriteFile2NT* done, uint64_t context, uint32_t timeout) override;
  void asyn_close_file(uint64_t handle, ICloseFileNT* done, uint64_t context, uint32_t timeout) override;
  void asyn_truncate_file(const char* path, ITruncateFileNT* done, uint64_t new_length, uint64_t context,
                          uint32_t timeout) override;
  void asyn_rename_file(const char* old_path, const char* new_path, bool replace, IRenameFileNT* done,
                        uint64_t context, uint32_t timeout) override;
  void asyn_get_file_attr(const char* path, IGetFileAttrNT* done, uint64_t context, uint32_t timeout) override;
  void asyn_delete_file(const char* path, IDeleteFileNT* done, uint8_t delete_mode, uint64_t context,
                        uint32_t timeout) override;
  void asyn_create_dir(const char* path, ICreateDirNT* done, int32_t mode, uint64_t context,
                       uint32_t timeout) override;
  void asyn_delete_empty_dir(const char* path, IDeleteEmptyDirNT* done, uint64_t context,
                             uint32_t timeout) override;
  void asyn_list_dir(const char* path, IContentDirNT* done, uint64_t context, uint32_t timeout) override;
  void asyn_delete_dir(const char* path, IDeleteDirNT* done, uint64_t context, uint32_t timeout) override;
  void asyn_get_disk_free(ICPGetDiskFreeNT* done, uint64_t context, uint32_t timeout) override;
  void asyn_make_softlink(const char* target, const char* link, bool is_dir, IMakeSoftlinkNT* done,
                          uint64_t context, uint32_t timeout) override;

  // Most attribute queries one listing had in flight at once (diagnostics
  // and tests).
  int peak_listing_queries() const { return peak_listing_queries_.load(); }

  // Internal to the operation objects (node_provider.cpp).
  struct OpenFileRecord {
    std::string path;
    std::string cluster_name;
    uint32_t block_size = 0;
    std::string owner;
  };
  ZKManager& zk() { return *zk_manager_; }
  IAsynNodeAccess& access() { return *access_agent_; }
  std::shared_ptr<const OpenFileRecord> find_handle(uint64_t handle);
  void insert_handle(uint64_t handle, std::shared_ptr<const OpenFileRecord> record);
  void remove_handle(uint64_t handle);
  // Fills `info` from a user record's bytes; false when they are not one.
  static bool user_info_from(const char* name, const char* data, int length, UserInfo& info);
  // Whether the logged-in user may read a node with this record.
  bool may_read(const NamespaceRecord& record) const;
  // Whether the logged-in user owns the record, or is root.
  bool may_modify(const NamespaceRecord& record) const;
  // Root with absolute paths keeps to its own home: true for a path (as
  // given) that does not begin with "/root/" or "\root\".
  bool is_foreign_for_root(const char* path) const;
  void note_listing_queries(int in_flight);

 private:
  void remove_content(const char* owner_record, const char* cluster_name, IContentRemovedNT* done) override;
  int init_namespace(const StartArgs& args);
  int check_login(const std::string& password);
  // 0 when every system node of `nodes` was made by the cluster's own
  // account (Zookeeper::checkOwnNode); else its error, logged.
  int check_own_node(std::initializer_list<const char*> nodes);
  // A fixed node could not be made (`failed`): sa_err::kAccess, logged with
  // its name, when one of `nodes` was made by another account; else
  // `failed`, logged.
  int name_foreign_node(int failed, std::initializer_list<const char*> nodes);
  // Closes ZooKeeper's root to writers other than the cluster's account
  // before the namespace is looked at (Zookeeper::closeRoot): 0, or the
  // error, logged.
  int close_root();
  void access_time_loop();
  void teardown();

  std::atomic<bool> running_{false};
  bool quick_listing_ = false;
  bool relative_paths_ = true;
  bool is_root_ = false;
  std::string user_;
  std::string user_path_;  // "/sys/users/<user>"
  IAsynNodeAccess* access_agent_ = nullptr;
  std::unique_ptr<ZKManager> zk_manager_;
  bool pools_started_ = false;

  GMRWLock handle_lock_;
  std::map<uint64_t, std::shared_ptr<const OpenFileRecord>> handle_table_;  // guarded by handle_lock_

  std::thread access_thread_;
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stop_requested_ = false;  // guarded by stop_mutex_

  std::atomic<int> peak_listing_queries_{0};
};
