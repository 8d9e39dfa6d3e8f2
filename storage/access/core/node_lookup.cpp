/*
 * Turns one lookup request into an attribute request per candidate node and folds the answers into
 * a single callback. The request path fetches the candidates, orders and cuts the list, and passes
 * a heap-allocated session to the agent as the callback of its requests, with the entry index as
 * context. Answers merge under the session's lock into a running newest record; the one that
 * brings the outstanding count to zero builds the result, reports it and deletes the session. A
 * request that fails before a session exists is answered through a deferred function instead.
 */
#include "storage/access/core/node_lookup.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <zookeeper/zookeeper.h>

#include <algorithm>

#include "storage/access/core/access_errors.h"
#include "storage/access/core/access_log.h"
#include "storage/common/sa_error.h"

namespace {

constexpr uint64_t kRepairAfterMs = 10000;  // a stale copy this long after the update needs repair

// Gives a printable text for a number without one, because a null passed to a %s format is
// undefined behaviour.
const char* text_of(int32_t error) {
  const char* t = sa_error_text(error);
  return t ? t : "unknown error number";
}

// One attribute query over a file's candidate nodes.
class GetFileAttrSession final : public ISAGetFileAttr {
 public:
  GetFileAttrSession(const LookupRequest& request, IGetFileNodesNT* cb, const NodeList& nodes, uint64_t now,
                     const RepairSink& repair_sink, NodesHeard& nodes_heard)
      : request_(request), cb_(cb), now_(now), repair_sink_(repair_sink), nodes_heard_(nodes_heard) {
    // An entry starts as a failure that has not answered. The full outstanding count is set before
    // the first request leaves; were it raised request by request, an early answer could bring it
    // to zero and delete the session while others are still being sent.
    for (const NodeRecord& n : nodes) entries_.push_back(Entry{n, {}, false, static_cast<int32_t>(sa_err::kFailure)});
    outstanding_ = entries_.size();
  }

  void on_get_file_attr(uint32_t error, const char* path, const FileAttr* attr, void* context) override {
    if (error == 0 && attr == nullptr) error = sa_err::kFailure;  // a success without its record is none
    // The context carries the entry's index as an integer, not a pointer.
    const size_t index = reinterpret_cast<uintptr_t>(context);
    bool last = false;
    {
      std::lock_guard hold(lock_);
      // The index is checked before it is used, and the second test keeps the unsigned count from
      // wrapping below zero.
      if (index >= entries_.size() || outstanding_ == 0) {
        access_log(3, "attribute answer with unknown index %zu for %s dropped", index, path ? path : "");
        return;
      }
      Entry& e = entries_[index];
      access_log(0, "node(%zu), filename:%s error:%s", index, path ? path : "", text_of(static_cast<int32_t>(error)));
      // The file's record or its absence is the node's own answer.
      if (error == 0 || error == sa_err::kNoEntry || error == sa_err::kPathNotFound)
        nodes_heard_.heard(e.node.storage_address);
      --outstanding_;
      // Stays at its defaults, with update time 0, unless the node returned attributes. A missing
      // file thus enters merge() as the oldest possible copy.
      FileAttrRecord record;
      if (error == 0 && attr != nullptr) {
        file_length_ = attr->length;
        record = attr_record_from(*attr);
        access_log(0, "get file attr from %s sucessfully. file %s kValue:%d UpdataTime:%llu FileLen:%llu ",
                   e.node.storage_address.toText().c_str(), request_.store_path.c_str(), record.copies,
                   static_cast<unsigned long long>(record.update_time),
                   static_cast<unsigned long long>(attr->length));
      } else if (error == sa_err::kNoEntry || error == sa_err::kPathNotFound) {
        if (!request_.missing_allowed) {
          access_log(0, "fail to get file attr from node(%zu) id:%d storage addr %s.  %s error:%s ", index,
                     e.node.node_number, e.node.storage_address.toText().c_str(), request_.store_path.c_str(),
                     text_of(static_cast<int32_t>(error)));
        }
      } else {
        access_log(3, "fail to get file attr from node(%zu) id:%d storage addr %s. file %s error:%s ", index,
                   e.node.node_number, e.node.storage_address.toText().c_str(), request_.store_path.c_str(),
                   text_of(static_cast<int32_t>(error)));
      }
      merge(index, static_cast<int32_t>(error), record);
      // finish() reads this only when no answer counted as a success. Since an error of 0 does
      // count, the value reported then is nonzero.
      last_error_ = static_cast<int32_t>(error);
      last = outstanding_ == 0;
    }
    // Decided under the lock but acted on after the guard is gone: deleting the session destroys
    // the mutex, and the callback should not run with it held.
    if (last) {
      finish();
      delete this;
    }
  }

 private:
  // The answered flag means more than a reply: it marks an entry whose attributes count. In
  // newest-only mode a later, newer answer clears it again.
  struct Entry {
    NodeRecord node;
    FileAttrRecord attr;
    bool answered;
    int32_t error;
  };

  // lock_ held.
  void merge(size_t index, int32_t error, const FileAttrRecord& attr) {
    Entry& e = entries_[index];
    e.error = error;
    const bool success =
        error == 0 || (request_.missing_allowed && (error == sa_err::kNoEntry || error == sa_err::kPathNotFound));
    if (!success) return;
    any_success_ = true;  // a missing file counts when missing is allowed
    if (request_.newest_only) {
      // An older answer leaves its entry unanswered, so finish() can pick that node for repair. An
      // equal time goes on, since several nodes may hold the newest copy.
      if (attr.update_time < best_.update_time) return;
      // Suppose answers arrive with times 100, 100 and 200. The first marks its entry; the second
      // equals the best, marks its own and stops, leaving the first marked; the third marks its
      // own and clears both others. The marked entries are then exactly those with the time stored
      // in best_.
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (i == index) {
          entries_[i].answered = true;
          entries_[i].attr = attr;
          if (attr.update_time == best_.update_time) break;
        } else if (attr.update_time > best_.update_time) {
          entries_[i].answered = false;
        }
      }
      best_ = attr;
      return;
    }
    e.answered = true;
    e.attr = attr;
    // In all-answers mode older entries stay marked, and finish() sorts them by age once the
    // newest time is known.
    if (attr.update_time > best_.update_time) best_ = attr;
  }

  // Runs without the lock, after the last expected answer, when no further merge is due. It sorts
  // the entries into nodes to report, nodes to repair and sources for the repair.
  void finish() {
    NodeList valid;
    std::vector<size_t> repair;
    if (request_.newest_only) {
      // The stored file's own copy count wins. When no attributes came back, as when a create
      // finds the file on no node, best_.copies is 0 and the request's count applies.
      const uint8_t limit = best_.copies != 0 ? best_.copies : request_.copies;
      for (size_t i = 0; i < entries_.size() && valid.size() < limit; ++i) {
        const Entry& e = entries_[i];
        if (e.answered && e.attr.update_time == best_.update_time) {
          // Time 0 means that no node returned a dated copy, so the list serves to place a new
          // file and a full disk rules a node out. The skipped node does not use up the limit:
          // with 3 copies and node 0 full, nodes 1, 2 and 3 can be taken. A full node that holds
          // an existing newest copy stays in.
          if (best_.update_time == 0 && e.node.disk_full != 0) {
            access_log(2, "节点 id:%d 磁盘空间已满,将其剔除", e.node.node_number);
            continue;
          }
          valid.push_back(e.node);
        } else if (i < request_.copies) {
          // Reached by nodes that failed, lack the file or hold an older copy. Positions from the
          // request's copy count onward are spare candidates and are not repaired.
          repair.push_back(i);
        }
      }
    } else {
      for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.answered) {
          // The subtraction cannot wrap, because best_ holds the largest time among the answered
          // entries. With a newest time of 10000 a copy from 7000 is still reported and one from
          // 6999 is not.
          if (best_.update_time - e.attr.update_time <= kSameCopyMs) valid.push_back(e.node);
          // A node may be reported as valid and queued for repair as well: with a newest time of
          // 50000 and a copy from 48000, it is valid at once and needs repair from cluster time
          // 60001. The wait leaves an update in progress time to reach the other nodes.
          if (now_ > best_.update_time + kRepairAfterMs && i < best_.copies &&
              e.attr.update_time != best_.update_time) {
            access_log(3, "node need repair");
            repair.push_back(i);
          }
        } else {
          const int level = (e.error == sa_err::kNoEntry || e.error == sa_err::kPathNotFound) ? 0 : 3;
          access_log(level, "node %u is invalid for file %s. err:%s", e.node.node_number,
                     request_.store_path.c_str(), text_of(e.error));
        }
      }
    }
    // One success is enough for result 0, even when the node list ends up empty; the receiver has
    // to look at both.
    const int32_t result = any_success_ ? 0 : last_error_;
    if (valid.empty()) {
      access_log(3, "node list is empty.file: %s.", request_.store_path.c_str());
    } else {
      access_log(0, "node num:%zu file:%s", valid.size(), request_.store_path.c_str());
    }
    // The nodes with the current copy are the sources of a repair.
    NodeList stale, sources;
    for (size_t i : repair) stale.push_back(entries_[i].node);
    for (const Entry& e : entries_) {
      if (e.answered && e.attr.update_time == best_.update_time) sources.push_back(e.node);
    }
    // Queued before the caller hears: its answer may let the manager go.
    if (!stale.empty() && repair_sink_) repair_sink_(request_, best_, stale, sources);
    // The path pointer, record and node list belong to this session or this call and are gone soon
    // after it returns, so a receiver that needs them longer must copy them.
    cb_->on_get_file_nodes(result, request_.cluster_id, request_.store_path.c_str(), request_.copies, best_,
                           file_length_, valid, request_.context);
  }

  // A copy, because the caller's request may be gone before the answers arrive.
  const LookupRequest request_;
  IGetFileNodesNT* const cb_;
  const uint64_t now_;  // cluster time when the query started
  const RepairSink& repair_sink_;  // the lookup's, which outlives its queries
  NodesHeard& nodes_heard_;        // the lookup's, likewise
  std::mutex lock_;
  std::vector<Entry> entries_;  // guarded by lock_
  size_t outstanding_ = 0;      // guarded by lock_
  FileAttrRecord best_;         // guarded by lock_
  uint64_t file_length_ = 0;    // guarded by lock_
  bool any_success_ = false;    // guarded by lock_
  int32_t last_error_ = 0;      // guarded by lock_
};

}  // namespace

// Picks fields by byte offset and copies them with memcpy, since some are unaligned: the update
// time fills bytes 49 to 56, directly followed by the copy count at 57 and the flag at 58.
FileAttrRecord attr_record_from(const FileAttr& answer) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&answer);
  FileAttrRecord r;
  std::memcpy(&r.update_time, bytes + 49, 8);
  std::memcpy(&r.kept1, bytes + 16, 8);
  std::memcpy(&r.kept2, bytes + 24, 8);
  std::memcpy(&r.kept3, bytes + 32, 8);
  std::memcpy(&r.slice_kind, bytes + 68, 4);
  r.copies = bytes[57];
  r.flag = bytes[58];
  r.kept_b1 = bytes[48];
  r.kept_b2 = bytes[1];
  r.kept_b3 = bytes[2];
  std::memcpy(&r.kept4, bytes + 40, 8);
  return r;
}

void NodeLookup::fail(const LookupRequest& request, IGetFileNodesNT* cb, int32_t error, NodeList nodes) {
  // Captures request and nodes by value because it may run after the caller has returned. The
  // callback is a bare pointer and must stay valid until then.
  auto run = [request, cb, error, nodes = std::move(nodes)] {
    cb->on_get_file_nodes(error, request.cluster_id, request.store_path.c_str(), request.copies, FileAttrRecord{}, 0,
                          nodes, request.context);
  };
  if (!defer_(run)) run();  // the dealer is stopped: answer here rather than never
}

void NodeLookup::asyn_get_file_nodes(const LookupRequest& request, IGetFileNodesNT* cb) {
  AgentRef agent = agents_.get();
  if (!agent) {
    access_log(3, "fail to get storage agent");
    fail(request, cb, 314, {});
    return;
  }
  NodeList nodes;
  const int32_t rc = candidates_(nodes);
  if (rc != 0) {
    access_log(3, "fail to get neighbor node list. %s", zerror(rc));
    fail(request, cb, 321, nodes);
    return;
  }
  // Must come before the list is cut, or the nodes kept would not be those nearest the file on the
  // ring.
  sort_ring(request.file_id, nodes);
  // The node count is clamped before it is narrowed: 300 nodes become 255, not 44. For 3 copies up
  // to 6 nodes are asked, so spares can stand in for full or failing ones; with 4 nodes known, 4
  // are asked.
  const uint8_t send = std::min<uint8_t>(static_cast<uint8_t>(nodes.size() > 255 ? 255 : nodes.size()),
                                         static_cast<uint8_t>(request.copies * 2));
  if (send == 0) {
    access_log(2, "session->m_send_num == 0 CSA_NO_AVAILABLE_NODE node_size %d num_of_copy %d ",
               static_cast<int>(nodes.size()), request.copies);
    fail(request, cb, 320, nodes);
    return;
  }
  nodes.resize(send);
  // The session owns itself. Once the last request is sent it may already have been deleted on
  // another thread, so the loop below works from the local node list and path.
  auto* session = new GetFileAttrSession(request, cb, nodes, cluster_time_(), repair_sink_, nodes_heard_);
  const std::string path = cluster_path(request.store_path);
  for (size_t i = 0; i < nodes.size(); ++i) {
    access_log(0, "get file attr from node(%zu) id %d storage addr:%s", i, nodes[i].node_number,
               nodes[i].storage_address.toText().c_str());
    agent->get()->asyn_get_file_attr(path.c_str(), 1, session, reinterpret_cast<void*>(static_cast<uintptr_t>(i)),
                                     nodes_heard_.answer_ms(nodes[i].storage_address, request.timeout_ms),
                                     &nodes[i].storage_address);
  }
}
