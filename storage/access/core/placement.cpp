/*
 * Puts the nodes that can hold a file into the order in which they are used, from the file id, the
 * node ids and the load last reported. NodeTable::refresh feeds the cache and rebuilds the
 * regions; candidates() then gives copies of the cached records, and region_index() the number
 * whose parity order_nodes uses. merge_nodes fits a newer answer into an existing list and goes
 * back to order_nodes when the list's first node has become overloaded. The free functions keep no
 * state and work on the caller's lists in place.
 */
#include "storage/access/core/placement.h"

#include <algorithm>

#include "storage/access/core/access_log.h"

// With nodes 10, 20, 30 and file id 15 the list becomes 20, 30, 10 and the result is 1; a file id
// equal to a node id starts at that node. An empty list stays empty and gives 0.
int32_t sort_ring(const Id128& file_id, NodeList& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const NodeRecord& a, const NodeRecord& b) { return node_id_of(a) < node_id_of(b); });
  size_t first = 0;
  while (first < nodes.size() && node_id_of(nodes[first]) < file_id) ++first;
  if (first == nodes.size()) first = 0;  // above every node: wrap to the smallest
  std::rotate(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(first), nodes.end());
  return static_cast<int32_t>(first);
}

// Nodes 10, 20, 30 give (10,20], (20,30] and the wrapping (30,10], so each id falls into exactly
// one region. The order of `nodes` does not matter, since the ids are sorted here.
std::vector<Region> build_regions(const NodeList& nodes) {
  std::vector<Region> regions;
  if (nodes.empty()) return regions;
  // Equal bounds make region_index_of take the wrapping test, which every id passes, so a lone
  // node's region covers the whole ring.
  if (nodes.size() == 1) {
    Id128 id = node_id_of(nodes[0]);
    id.subtract(Id128::from_u32(1));
    regions.push_back({id, id});
    return regions;
  }
  std::vector<Id128> ids;
  for (const NodeRecord& n : nodes) ids.push_back(node_id_of(n));
  std::sort(ids.begin(), ids.end());
  // Repeated ids would give a region with equal bounds, which matches every id and would hide the
  // regions after it.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (size_t k = 0; k + 1 < ids.size(); ++k) regions.push_back({ids[k], ids[k + 1]});
  regions.push_back({ids.back(), ids.front()});
  return regions;
}

uint8_t region_index_of(const std::vector<Region>& regions, const Id128& id) {
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    // With the regions of nodes 10, 20, 30, id 20 is in region 0 because the end is inclusive, and
    // ids 5 and 31 are in the wrapping region 2.
    const bool inside = r.start < r.end ? (r.start < id && id.compare(r.end) <= 0)
                                        : (id.compare(r.start) <= 0 || r.end < id);
    if (inside) return static_cast<uint8_t>(i);
  }
  // Regions from build_regions cover the ring, so this point is reached when the list is empty, as
  // after a refresh without records.
  std::string text;
  for (const Region& r : regions) text += "node:" + r.start.hex() + "-" + r.end.hex() + "\r\n";
  access_log(2, "file_id: %s ,node list size:%d ,%s", id.hex().c_str(), static_cast<int>(regions.size()),
             text.c_str());
  return 0;
}

// Example with 3 copies, nodes A B C D, region index 0 and byte 3 equal to 4: D is set aside, the
// rest is reversed to C B A, rotated by 4 % 3 = 1 to B A C, and D goes back to the end.
void order_nodes(const Id128& file_id, uint8_t region_index, NodeList& nodes, uint8_t copies) {
  // A file reported with no copy count is ordered like the common case of 3
  // rather than dividing by zero.
  const uint8_t n = copies == 0 ? 3 : copies;
  NodeList spare;
  if (static_cast<uint8_t>(nodes.size()) > n && nodes.size() > n) {
    spare.assign(nodes.begin() + n, nodes.end());
    nodes.resize(n);
  }
  if (region_index % 2 == 0) std::reverse(nodes.begin(), nodes.end());
  const uint8_t s = static_cast<uint8_t>(file_id.bytes[3] % n);
  // Fewer nodes than copies are possible, so the shift is reduced again: a shift of 2 on two nodes
  // is 0. The empty check keeps that modulo from dividing by zero.
  if (!nodes.empty()) std::rotate(nodes.begin(), nodes.begin() + (s % nodes.size()), nodes.end());
  nodes.insert(nodes.end(), spare.begin(), spare.end());
}

void move_overloaded_to_end(NodeList& nodes) {
  std::stable_partition(nodes.begin(), nodes.end(), [](const NodeRecord& n) { return !n.overloaded(); });
}

// `a` is the first node's disk rate and `b` that of the first free node after it. Rates 90 and 70
// differ by 20, so level 3 applies and files whose byte 3 ends in 0 to 3 (modulo 10) move; rates
// 95 and 30 give level 5, remainders 0 to 5. The choice depends on the file id, so a file gets the
// same answer while the rates stay.
bool adjust_overloaded_first(const Id128& file_id, NodeList& nodes) {
  // An empty list also returns here, which makes nodes[0] below valid.
  if (std::none_of(nodes.begin(), nodes.end(), [](const NodeRecord& n) { return !n.overloaded(); })) return false;
  const uint8_t a = nodes[0].disk_io_used_rate;
  uint8_t b = a;
  for (size_t i = 1; i < nodes.size(); ++i) {
    if (!nodes[i].overloaded()) {
      b = nodes[i].disk_io_used_rate;
      break;
    }
  }
  // A free node busier than the first one gives a difference of 0 instead of wrapping around in
  // the unsigned type.
  b = std::min(a, b);
  const uint8_t d = static_cast<uint8_t>(a - b);
  if (d <= 10) return false;
  int level = 3;
  if (d >= 50) {
    const int e = 80 - b;
    level = e < 10 ? 1 : e < 20 ? 3 : e < 30 ? 4 : 5;
  }
  if (file_id.bytes[3] % 10 > level) return false;
  move_overloaded_to_end(nodes);
  return true;
}

std::string node_tag(const NodeRecord& node) { return node_id_of(node).hex().substr(6, 4); }

// Nodes found in both lists stay in `item` and leave `answered`, so the caller can append the rest
// without duplicates.
bool merge_nodes(const Id128& file_id, uint8_t region_index, uint8_t copies, NodeList& item, NodeList& answered,
                 std::string& detail) {
  if (!item.empty()) {
    const Id128 first = node_id_of(item.front());
    auto found = std::find_if(answered.begin(), answered.end(),
                              [&](const NodeRecord& n) { return node_id_of(n) == first; });
    // The load is taken from the answer, because the item's own record still has the rates of an
    // earlier one. The item is emptied here and `answered` holds the complete new order.
    if (found != answered.end() && found->overloaded()) {
      order_nodes(file_id, region_index, answered, copies);
      item.clear();
      return adjust_overloaded_first(file_id, answered);
    }
  }
  bool changed = false;
  NodeList kept;
  for (NodeRecord& node : item) {
    const Id128 id = node_id_of(node);
    auto found = std::find_if(answered.begin(), answered.end(),
                              [&](const NodeRecord& n) { return node_id_of(n) == id; });
    if (found != answered.end()) {
      // Only the address and start stamp are renewed; the node keeps its place and its other
      // fields.
      node.storage_address = found->storage_address;
      node.start_stamp = found->start_stamp;
      answered.erase(found);
      kept.push_back(node);
    } else {
      changed = true;
      detail += node_tag(node);
    }
  }
  item.swap(kept);
  return changed;
}

// The region lock is held from the clearing to the rebuild, so region_index() waits and does not
// see the empty list in between. Without records the cache stays as it was, and candidates() goes
// on serving the last good read.
void NodeTable::refresh(const NodeList* records) {
  GMWriteGuard regions(region_lock_);
  regions_.clear();
  if (records == nullptr || records->empty()) return;
  {
    GMWriteGuard cache(cache_lock_);
    std::map<Id128, Entry> next;
    for (const NodeRecord& r : *records) {
      const Id128 id = node_id_of(r);
      auto old = cache_.find(id);
      Entry entry{r, 0};
      // The count grows only over consecutive overloaded refreshes; one refresh without overload
      // puts it back to 0.
      if (r.overloaded()) entry.overload_count = old == cache_.end() ? 1 : old->second.overload_count + 1;
      next[id] = entry;
    }
    cache_.swap(next);
  }
  regions_ = build_regions(*records);
}

// Takes the write lock because it changes cached rates. A node overloaded for a fourth refresh in
// a row is handed out again, with its rates as read.
NodeList NodeTable::candidates() {
  GMWriteGuard hold(cache_lock_);
  NodeList out;
  for (auto& [id, entry] : cache_) {
    if (entry.overload_count >= 1 && entry.overload_count <= 3) {
      NodeRecord& r = entry.record;
      access_log(2, "node_id %u disk_io_used_rate %u cpu_used_rate %u", r.node_number, r.disk_io_used_rate,
                 r.cpu_used_rate);
      if (r.disk_io_used_rate > 80) r.disk_io_used_rate = 79;
      if (r.cpu_used_rate > 70) r.cpu_used_rate = 69;
      continue;
    }
    out.push_back(entry.record);
  }
  // The records handed out here already carry the rates lowered in the loop above.
  if (out.empty() && !cache_.empty()) {
    access_log(2, "all node overload ,just think it normal");
    for (auto& [id, entry] : cache_) out.push_back(entry.record);
  }
  return out;
}

uint8_t NodeTable::region_index(const Id128& file_id) {
  GMReadGuard hold(region_lock_);
  return region_index_of(regions_, file_id);
}

int32_t NodeTable::overload_count(const Id128& node_id) {
  GMReadGuard hold(cache_lock_);
  auto found = cache_.find(node_id);
  return found == cache_.end() ? -1 : static_cast<int32_t>(found->second.overload_count);
}
