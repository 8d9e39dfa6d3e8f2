// Finding the nodes that hold a file: NodeLookup asks the candidates that
// follow the file's id on the ring (at most twice the copy count) for the
// file's attributes, all at once; one GetFileAttrSession collects their
// answers, keeps the newest attributes and reports the nodes that hold a
// current copy through IGetFileNodesNT, exactly once.
//
// Two modes: newest-only (the writers: only the nodes with the newest
// update time count, up to the copy count) and all-answers (the readers:
// every node within 3 s of the newest update counts). With missing-allowed
// (a create), "no such file" answers count as success.
//
// Early failures (no agent 314, no candidate list 321, no candidate 320)
// are delivered through the task runner, never inside the call. Answers
// come on storage-agent threads; the completion runs on the thread of the
// last answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "storage/access/core/agent_holder.h"
#include "storage/access/core/nodes_heard.h"
#include "storage/access/core/placement.h"
#include "storage/agent/sa_callbacks.h"

// All-answers mode: copies whose update time lies this close to the newest
// count as current.
inline constexpr uint64_t kSameCopyMs = 3000;

// The attributes of a cluster file as the node lookup reports them.
struct FileAttrRecord {
  uint64_t update_time = 0;  // cluster clock, ms; 0: no attributes
  uint64_t kept1 = 0;
  uint64_t kept2 = 0;
  uint64_t kept3 = 0;
  int32_t slice_kind = 0;
  uint8_t copies = 0;
  uint8_t flag = 0;
  uint8_t kept_b1 = 0;
  uint8_t kept_b2 = 0;
  uint8_t kept_b3 = 0;
  uint8_t pad41[7] = {};
  uint64_t kept4 = 0;
};
static_assert(sizeof(FileAttrRecord) == 56);
static_assert(offsetof(FileAttrRecord, slice_kind) == 32 && offsetof(FileAttrRecord, copies) == 36 &&
              offsetof(FileAttrRecord, kept_b1) == 38 && offsetof(FileAttrRecord, kept4) == 48);

// The record of an agent's attribute answer, and the file length in it.
FileAttrRecord attr_record_from(const FileAttr& answer);

class IGetFileNodesNT {
 public:
  virtual void on_get_file_nodes(int32_t error, uint32_t cluster_id, const char* store_path, uint8_t copies,
                                 const FileAttrRecord& attr, uint64_t file_length, const NodeList& nodes,
                                 uint64_t context) = 0;

 protected:
  ~IGetFileNodesNT() = default;
};

struct LookupRequest {
  uint32_t cluster_id = 0;
  std::string store_path;
  Id128 file_id;
  uint8_t copies = 3;
  bool newest_only = false;
  bool missing_allowed = false;
  uint64_t context = 0;
  uint32_t timeout_ms = 20000;
};

// Where the query's repair findings go: the nodes whose copy is out of
// date and the nodes that hold the current one.
using RepairSink = std::function<void(const LookupRequest& request, const FileAttrRecord& best,
                                      const NodeList& repair, const NodeList& sources)>;

class NodeLookup {
 public:
  // `defer` runs a function later on another thread (the manager's task
  // dealer); `cluster_time` gives the cluster clock. Both must outlive the
  // lookup's requests.
  NodeLookup(AgentHolder& agents, std::function<int32_t(NodeList&)> candidates,
             std::function<bool(std::function<void()>)> defer, std::function<uint64_t()> cluster_time)
      : agents_(agents),
        candidates_(std::move(candidates)),
        defer_(std::move(defer)),
        cluster_time_(std::move(cluster_time)) {}

  void asyn_get_file_nodes(const LookupRequest& request, IGetFileNodesNT* cb);
  // Set once before the first query (the manager's repair notices).
  void set_repair_sink(RepairSink sink) { repair_sink_ = std::move(sink); }
  // The nodes that answered a query of this lookup or an open of the file
  // table's; they outlive every query.
  NodesHeard& nodes_heard() { return nodes_heard_; }

 private:
  void fail(const LookupRequest& request, IGetFileNodesNT* cb, int32_t error, NodeList nodes);

  AgentHolder& agents_;
  std::function<int32_t(NodeList&)> candidates_;
  std::function<bool(std::function<void()>)> defer_;
  std::function<uint64_t()> cluster_time_;
  RepairSink repair_sink_;
  NodesHeard nodes_heard_;
};
