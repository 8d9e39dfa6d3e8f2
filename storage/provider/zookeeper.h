// Zookeeper: one ZooKeeper client session of the provider, and the node
// operations on it (get, set, create, delete, rename, list children).
// A new object is made for every (re)connection; ZKManager (zk_manager.h)
// holds the current one and repeats requests after a reconnection.
//
// Every node operation runs as a session object that holds a reference to
// this object for its lifetime, calls the C client, continues in the
// client's completions, reports once through the caller's completion
// (zk_types.h gives the contract) and frees itself. Creation, deletion and
// rename hold the keyed path lock on the caller's paths; reads take it only
// to delete an abandoned file when asked to.
//
// Abandoned files: a file node whose record says "being created" is read
// again every 100 ms until it completes, unless ZooKeeper's own creation
// time of the node (the server's clock) lies more than 60 s in the past;
// then its contents are removed through the IContentRemover, its node is
// deleted (only in the version read) and the read starts over. A creation
// time in the future never counts as abandoned.
//
// Access: the session authenticates with the cluster's credential
// (storage/common/zk_auth.h), reaching servers of this machine only
// through a gate that checks who holds their port (zk_gate.h), also when
// the client connects again by itself; every node it creates (system records and
// the namespace) carries the restricted ACL, so that only the cluster's
// peers read or change users and rights.
//
// Thread-safety: every operation may be called from any thread. The state
// lock is held shared around each client call and exclusively only while
// the handle is set or cleared, so stop() never closes the handle under a
// running call. start and stop by the owner (ZKManager), stop never from a
// completion or timer thread of this object.
#pragma once

#include <zookeeper/zookeeper.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/gmhelper/gm_rw_lock.h"
#include "base/gmhelper/x_timer.h"
#include "storage/common/zk_auth.h"
#include "storage/common/zk_gate.h"
#include "storage/provider/xkey_rw_lock.h"
#include "storage/provider/zk_names.h"
#include "storage/provider/zk_types.h"

class Zookeeper : public std::enable_shared_from_this<Zookeeper> {
 public:
  // The server's clock in ms since 1970; tests replace it.
  using ServerClock = std::function<int64_t()>;

  struct Settings {
    std::string host_list;            // the connect string
    bool quick_listing = false;       // list directories from the child names alone
    bool relative_paths = false;      // paths lie in the logged-in user's home
    std::string user;                 // the logged-in user
    IContentRemover* remover = nullptr;  // removes abandoned files' contents; must outlive the object
    ServerClock server_now_ms;        // empty: this machine's clock corrected by the server's at start
    zkauth::Credential credential;    // the cluster's; a start without a secret fails
  };

  static std::shared_ptr<Zookeeper> create();
  ~Zookeeper();
  Zookeeper(const Zookeeper&) = delete;
  Zookeeper& operator=(const Zookeeper&) = delete;

  // Connects and authenticates, waiting at most `wait_ms` for each. True
  // when connected and the credential was accepted (at once when started
  // already); false leaves no handle open.
  bool start(const Settings& settings, uint32_t wait_ms);
  // Closes the session and stops the timer: pending re-reads and operations
  // in the client report 70. Nothing when not started.
  void stop();
  // Started and connected now.
  bool is_ok();

  // Node operations (see the file comment). `path` is the caller's path,
  // or a node name when `is_node_name` (get only); `user` may be null.
  void asyn_get_node_data(const char* path, IGetNodeDataNT* done, zk::PathForm form, zk::NodeKind kind,
                          const char* user, void* context, bool lock_before_delete, bool is_node_name);
  // `version`: the data version read; -1 matches any. A changed record
  // gives sa_err::kTryAgain.
  void asyn_set_node_data(const char* path, const char* data, int length, ISetNodeDataNT* done, zk::PathForm form,
                          zk::NodeKind kind, int32_t version, const char* user);
  // `memo` (may be null): kept across the attempts of one request; a
  // repeated create that finds the node its earlier attempt made, with the
  // same bytes, reports 0 instead of 17 (or 308).
  void asyn_create_node(const char* path, const char* data, int length, ICreateNodeNT* done, zk::PathForm form,
                        zk::NodeKind kind, void* context, const char* user,
                        std::shared_ptr<zk::AttemptMemo> memo = nullptr);
  // `memo` as for a create: it records that the delete was sent.
  void asyn_delete_node(const char* path, IDeleteNodeNT* done, zk::PathForm form, zk::NodeKind kind,
                        const char* user, std::shared_ptr<zk::AttemptMemo> memo = nullptr);
  // One multi-operation (delete the replaced file, create the destination,
  // delete the source): no state in between survives a crash. The replaced
  // file's contents are removed afterwards.
  // `memo` as for a create: a repeated rename whose source is gone and
  // whose destination is the node its earlier attempt made reports 0.
  void asyn_rename_node(const char* source, const char* destination, bool replace, IRenameNodeNT* done,
                        std::shared_ptr<zk::AttemptMemo> memo = nullptr);
  void asyn_get_children(const char* path, IGetChildrenNT* done, zk::PathForm form, const char* user);

  // Whether the system node `node_name` was made by the cluster's own
  // account with the restricted ACL (zkauth::check_acl). Synchronous: never
  // on a completion or timer thread of this object. 0; sa_err::kAccess when
  // made by anybody else; kNoEntry when missing; kCommError when it could
  // not be asked.
  int checkOwnNode(const std::string& node_name);
  // Closes ZooKeeper's root to writers other than the cluster's account
  // (zkauth::close_root). Synchronous, as checkOwnNode. 0; sa_err::kAccess
  // when another account holds it; kCommError when it could not be asked.
  int closeRoot();

  // The most child reads a detailed listing of this object ever had in
  // flight at once (diagnostics and tests).
  int peakListingReads() const { return peak_listing_reads_.load(std::memory_order_relaxed); }

  // Internal to the session objects (zk_sessions.cpp).
  struct Call;
  // Runs `call` with the handle under the shared state lock; ZINVALIDSTATE
  // when there is no handle.
  int withHandle(const std::function<int(zhandle_t*)>& call);
  bool schedule(uint32_t milliseconds, TimerCallBack* callback, void* context);
  XKeyRWLock& pathLock() { return path_lock_; }
  const zk::NameContext& names() const { return names_; }
  bool quickListing() const { return quick_listing_; }
  IContentRemover* remover() const { return remover_; }
  // The ACL of every node this session creates (valid once started).
  // (Before a start: the creator-only ACL, which an unauthenticated session
  // cannot use.)
  const ACL_vector* acl() const { return acl_ ? acl_->get() : &ZOO_CREATOR_ALL_ACL; }
  int64_t serverNowMs();
  void noteListingReads(int in_flight);

 private:
  Zookeeper();
  static void watcher(zhandle_t* handle, int type, int state, const char* path, void* context);
  void learnServerClock();

  // What the watcher reports while start() waits; lives with the object,
  // which outlives its handle, so a late session event never finds it gone.
  struct ConnectWait;
  std::unique_ptr<ConnectWait> connect_wait_;

  XKeyRWLock path_lock_;
  std::unique_ptr<XTimer> timer_;
  GMRWLock state_lock_;
  zhandle_t* handle_ = nullptr;  // guarded by state_lock_
  std::unique_ptr<zkauth::ZkGate> gate_;  // guarded by state_lock_; the handle's road to local servers
  bool started_ = false;         // guarded by state_lock_
  // Set by start before the first operation, read-only afterwards.
  bool quick_listing_ = false;
  zk::NameContext names_;
  IContentRemover* remover_ = nullptr;
  std::unique_ptr<zkauth::RestrictedAcl> acl_;
  zkauth::Credential credential_;  // set by start, read-only afterwards
  ServerClock server_now_ms_;
  std::atomic<int64_t> clock_offset_ms_{0};
  std::atomic<int> peak_listing_reads_{0};
};
