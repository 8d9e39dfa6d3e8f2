// The storage nodes of a cluster as ZooKeeper lists them: every node's
// storage service keeps one child under "/nodes_<cluster id>" whose data is
// a NodeRecord. CloudNodesPool reads that list over a ZooKeeper session of
// its own (no watches; the manager asks again every few seconds) and
// replaces a session that fails a listing by a fresh one, once per call.
//
// Thread-safety: the pool's calls may come from any thread; one lock
// serialises them (a listing holds it for its ZooKeeper round trips).
#pragma once

#include <zookeeper/zookeeper.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/access/node_record.h"
#include "storage/common/zk_auth.h"
#include "storage/common/zk_gate.h"

// What a child's data turned out to be.
enum class RecordForm {
  kCurrent,    // 112 bytes of the current layout
  kConverted,  // 80 bytes of the older layout, converted
  kNewer,      // marked with a newer version: skipped
  kOlder,      // marked with an older version: skipped
  kBadSize,    // neither 112 bytes with the magic nor exactly 80: skipped
};

// Reads one child's data into `record` (for kNewer and kOlder it holds
// what was read, for the log line; for kBadSize it is untouched).
RecordForm parse_node_record(const char* data, size_t length, NodeRecord& record);

// The 80-byte older layout of `record` (for tests and tools that write
// such children).
void encode_old_node_record(const NodeRecord& record, uint8_t out[80]);

class ICloudNodesPool {
 public:
  virtual ~ICloudNodesPool() = default;
  // The node records of the cluster: 0 (the list may be empty), -1 when no
  // session could be made, else the failing ZooKeeper code (records read
  // before the failure stay in `nodes`). Only what the cluster's own account
  // published counts: a list node with another ACL gives ZNOAUTH, a record
  // with another ACL is skipped (zkauth::AclForm::kPublished), so nobody
  // else can point recording bytes at a node of their choosing.
  virtual int32_t get_neighbor_node_list(uint32_t cluster_id, std::vector<NodeRecord>& nodes) = 0;
};

// A connected ZooKeeper session authenticated with the cluster's
// credential (storage/common/zk_auth.h), or none. Servers of this machine
// are reached only through a gate that checks who holds their port
// (storage/common/zk_gate.h). The watcher only signals.
class ZkSession {
 public:
  ZkSession();
  ~ZkSession();
  ZkSession(const ZkSession&) = delete;
  ZkSession& operator=(const ZkSession&) = delete;

  // Opens a session of `timeout_ms`, waits up to that time (at most 5 s)
  // for it to connect and up to `timeout_ms` for the server to accept the
  // credential; false (and no session)
  // when there is no credential, no connection or no acceptance. `who`
  // names the caller in log lines.
  bool open(const std::string& hosts, uint32_t timeout_ms, const char* who);
  // Why the last open failed, as a sentence for a person ("" after a
  // success): no credential, a server refused (who holds its address), no
  // answer, or the credential not accepted.
  const std::string& failure() const { return failure_; }
  void close();
  zhandle_t* handle() const { return zh_; }
  // The ACL for nodes only the cluster's peers may touch; null when closed.
  const ACL_vector* protected_acl() const { return acl_ ? acl_->get() : nullptr; }
  // The ACL of the storage node list and its records: read by all, written
  // only by the cluster's peers; null when closed.
  const ACL_vector* published_acl() const { return published_acl_ ? published_acl_->get() : nullptr; }
  // The credential of the open session (empty when closed).
  const zkauth::Credential& credential() const { return credential_; }

  struct Signal;

 private:
  zhandle_t* zh_ = nullptr;
  std::unique_ptr<zkauth::ZkGate> gate_;  // the handle's road to servers of this machine
  std::unique_ptr<zkauth::RestrictedAcl> acl_;
  std::unique_ptr<zkauth::RestrictedAcl> published_acl_;
  zkauth::Credential credential_;
  std::unique_ptr<Signal> signal_;
  std::string failure_;
};

class CloudNodesPool : public ICloudNodesPool {
 public:
  CloudNodesPool() = default;
  ~CloudNodesPool() override { uninit(); }

  // Opens the session; false when it does not connect within `timeout_ms`.
  // A session that ZooKeeper expired stays until a listing fails on it.
  bool init(const std::string& hosts, uint32_t timeout_ms);
  void uninit();
  int32_t get_neighbor_node_list(uint32_t cluster_id, std::vector<NodeRecord>& nodes) override;
  // The session's id and password (a zero id when there is none).
  clientid_t session_id();

 private:
  bool reconnect();                                      // lock_ held
  int32_t list(const std::string& path, String_vector& children, Stat& stat);  // lock_ held
  // ZOK when the node `path` (whose `stat` was just read) carries the
  // cluster's published ACL, never set again; ZooKeeper is asked only about
  // a node not seen so before (by its creation zxid). lock_ held.
  int check_published(const std::string& path, const Stat& stat);

  std::mutex lock_;
  std::map<std::string, int64_t> published_;  // guarded by lock_: path -> czxid found published
  std::string hosts_;  // guarded by lock_
  ZkSession session_;  // guarded by lock_
};
