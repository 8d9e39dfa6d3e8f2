// Where a file's data is looked for and in which order its nodes are used.
//
// The ring: nodes sorted by id; a file starts at the first node whose id is
// at or above its file id and wraps to the smallest. Regions: the arcs
// between consecutive node ids; a file's region index picks one of two
// access orders so that files spread over their copies. The overload rules
// steer reads away from a first node whose disk or processor is busy.
//
// NodeTable is the manager's node cache (node id -> record and the number
// of refreshes in a row in which the node was overloaded) and its region
// list, each under its own lock (region lock first when both are taken).
// The free functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/gmhelper/gm_rw_lock.h"
#include "storage/access/core/file_id.h"
#include "storage/access/node_record.h"

using NodeList = std::vector<NodeRecord>;

inline Id128 node_id_of(const NodeRecord& node) { return Id128::from_bytes(node.node_id); }

// Sorts `nodes` by id and rotates them so that the first is the first node
// at or above `file_id` (wrapping). Returns the index, in id order, of the
// node that now comes first.
int32_t sort_ring(const Id128& file_id, NodeList& nodes);

struct Region {
  Id128 start;
  Id128 end;
};

// Regions of a set of node ids: one node gives {id-1, id-1}; more give
// {id_k, id_k+1} for consecutive distinct ids and a last {id_last, id_first}.
std::vector<Region> build_regions(const NodeList& nodes);

// Index of the first region holding `id` (start < id <= end, or for a
// wrapping region id <= start or id > end); 0 when none does.
uint8_t region_index_of(const std::vector<Region>& regions, const Id128& id);

// The first access order: keep the first `copies` nodes (3 when 0), reverse
// them for an even region index, rotate by the file id's byte 3 modulo the
// copies, then append the rest unchanged.
void order_nodes(const Id128& file_id, uint8_t region_index, NodeList& nodes, uint8_t copies);

// Moves the overloaded nodes after the free ones, each group in order.
void move_overloaded_to_end(NodeList& nodes);

// When the first node is much busier than the first free node after it, a
// share of the files (by file id) move the overloaded nodes to the end.
// Returns whether the order changed.
bool adjust_overloaded_first(const Id128& file_id, NodeList& nodes);

// Merges a refreshed answer into an item's node list (see the file item
// table). `answered` keeps the nodes new to the item, to be appended by the
// caller; `detail` names removed nodes. Returns whether the order changed.
bool merge_nodes(const Id128& file_id, uint8_t region_index, uint8_t copies, NodeList& item, NodeList& answered,
                 std::string& detail);

// "Node tag" of log lines: hex digits 7 to 10 of the node id.
std::string node_tag(const NodeRecord& node);

class NodeTable {
 public:
  // Replaces the cache by `records` (keeping overload counts of nodes that
  // stay) and rebuilds the regions; an empty or failed read only empties
  // the regions.
  void refresh(const NodeList* records);
  // Candidates in node-id order: nodes overloaded for 1 to 3 refreshes in a
  // row are left out (their stored rates lowered), unless that leaves none.
  NodeList candidates();
  uint8_t region_index(const Id128& file_id);
  // Overload count of a node (tests and logs); -1 when not cached.
  int32_t overload_count(const Id128& node_id);

 private:
  struct Entry {
    NodeRecord record;
    uint32_t overload_count = 0;
  };
  GMRWLock region_lock_;
  std::vector<Region> regions_;  // guarded by region_lock_
  GMRWLock cache_lock_;
  std::map<Id128, Entry> cache_;  // guarded by cache_lock_
};
