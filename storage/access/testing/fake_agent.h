// FakeAgent: a scriptable stand-in for the storage agent's asynchronous
// interface, for the failure tables of the cluster libraries' tests.
//
// Each node is known by its storage port. Scripts answer attribute, open,
// read and block-validity requests per node; every answer is delivered on
// the fake's own completion thread, never inside the call (as the real
// agent does). Every request is recorded. Operations the read side does not
// use fail the test. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/access/core/agent_holder.h"
#include "storage/access/core/node_pool.h"
#include "storage/access/core/placement.h"
#include "storage/agent/asyn_block_agent_intf.h"

namespace access_test {

struct FakeCall {
  std::string op;  // "attr", "open", "read", "close", "blocks", "create", "create_write", "mkdir", "delete"
  uint16_t port = 0;
  std::string path;
  uint64_t handle = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t preread = 0;
  InlineAttr inline_attr{};   // creates
  StorageStrategy options{};  // plain creates
  uint8_t mode = 0;           // deletes
  uint16_t proxy = 0;         // cluster writes: the port of the proxy
  uint32_t timeout = 0;       // attribute queries and opens: the time out asked
};

struct AttrReply {
  uint32_t error = 0;
  FileAttr attr;
};
struct OpenReply {
  uint32_t error = 0;
  uint64_t handle = 0;
};
struct ReadReply {
  uint32_t error = 0;
  std::string data;
};
struct BlockReply {
  uint32_t error = 0;
  uint8_t bits = 0;
};

// An attribute answer of a file that exists: update time, copy count,
// slice kind and length as the agent reports them.
FileAttr file_attr(uint64_t update_time, uint8_t copies, uint64_t length, int32_t slice_kind = 3);

class FakeAgent : public IAsynBlockAgent3_1 {
 public:
  FakeAgent();
  ~FakeAgent();

  // Scripts (port of the node, request) -> reply. Unset: attr 2, open
  // 1000 + port, read 0 with `length` bytes of 'x', blocks 2.
  std::function<AttrReply(uint16_t port, const std::string& path)> on_attr;
  std::function<OpenReply(uint16_t port, const std::string& path)> on_open;
  std::function<ReadReply(uint16_t port, uint64_t handle, uint64_t offset, uint32_t length)> on_read;
  std::function<BlockReply(uint16_t port, const std::string& path)> on_blocks;
  // Creates (with or without data), directory creates, deletes and closes
  // answer this error; unset: 0 (a create with data writes all of it).
  std::function<uint32_t(uint16_t port, const std::string& path)> on_create;
  std::function<uint32_t(uint16_t port, const std::string& path)> on_mkdir;
  std::function<uint32_t(uint16_t port, const std::string& path)> on_delete;
  std::function<uint32_t(uint16_t port, uint64_t handle)> on_close;
  // A cluster write answers one error per node (unset: 0); recorded as one
  // "write" call per node. Inline-attribute updates ("attr_set") answer
  // on_attr_set (unset: 0).
  std::function<uint32_t(uint16_t port, uint64_t offset, uint32_t length)> on_write;
  std::function<uint32_t(uint16_t port)> on_attr_set;
  // A cluster open answers one reply per node (unset: handle 5000 + port);
  // recorded as one "open_cluster" call per node.
  std::function<OpenReply(uint16_t port)> on_open_cluster;
  // End-of-file changes ("set_end": the new length in `offset`, the inline
  // block in `inline_attr`) answer on_set_end (unset: 0).
  std::function<uint32_t(uint16_t port)> on_set_end;

  std::vector<FakeCall> calls();
  std::vector<FakeCall> calls_of(const std::string& op);
  // Waits until no completion is queued or running.
  void drain();
  // While held, answers queue up undelivered (to line up requests that
  // must meet one answer).
  void hold(bool on);
  // A lease of this agent that never destroys it.
  AgentRef lease() { return std::make_shared<AgentLease>(this, nullptr); }

  void asyn_get_file_attr(const char* path, uint32_t ignored, ISAGetFileAttr* cb, void* context, uint32_t timeout,
                          const GMAddrEx* address) override;
  void asyn_get_file_attr(const char* path, ISAGetFileAttr* cb, void* context, uint32_t timeout,
                          const GMAddrEx* address) override;
  void asyn_open_file(const char* path, ISAOpenFileCB* cb, void* context, uint32_t timeout,
                      const GMAddrEx* address) override;
  void asyn_open_file(uint64_t owner_id, const char* path, ISAOpenFileCB* cb, void* context, uint32_t timeout,
                      const GMAddrEx* address) override;
  void asyn_close_file(uint64_t handle, ISACloseFileCB* cb, void* context, uint32_t timeout,
                       const GMAddrEx* address) override;
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache, uint32_t preread_block_size,
                      ISAReadFileCB* cb, uint32_t priority, void* context, uint32_t timeout,
                      const GMAddrEx* address) override;
  void asyn_query_block_valid_info(const char* path, uint32_t begin_index, ISAQueryBlockValidInfo* cb, void* context,
                                   uint32_t timeout, const GMAddrEx* address) override;

  void asyn_create_file2(const char* path, uint64_t length, const StorageStrategy* strategy, ISACreatFileCB2* cb,
                         const InlineAttr* inline_block, void* context, uint32_t file_type, uint32_t timeout,
                         const GMAddrEx* address) override;
  void asyn_create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type, uint64_t value,
                              const char* data, uint32_t data_length, const InlineAttr* inline_block,
                              ISACreateWriteFileCB* cb, void* context, uint32_t timeout,
                              const GMAddrEx* address) override;
  void asyn_create_dir(const char* path, ISACreateDirCB* cb, void* context, uint32_t timeout,
                       const GMAddrEx* address) override;
  void asyn_del_file2(const char* path, uint8_t delete_flag, ISADelFileCB* cb, void* context, uint32_t timeout,
                      const GMAddrEx* address) override;

  void asyn_create_open_file(const char* path, uint64_t length, const StorageStrategy* strategy, uint32_t file_type,
                             const InlineAttr* inline_block, ISACreatOpenCB* cb, void* context, uint32_t timeout,
                             const GMAddrEx* address, uint8_t create_flag) override;
  void asyn_write_cluster_file_2(const std::vector<uint64_t>& handles, uint64_t offset, const GMBUF* buffers,
                                 uint32_t count, ISAWriteClusterFileCB2* cb, void* context, uint32_t timeout,
                                 const std::vector<GMAddrEx>& targets) override;
  void asyn_set_cluster_file_inline_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                         ISASetClusterFileInlineAttr* cb, uint32_t option, void* context,
                                         uint32_t timeout, const GMAddrEx* address) override;
  void asyn_set_cluster_file_end(const char* path, uint64_t end, const InlineAttr* inline_block,
                                 ISASetEndOfFileCB* cb, void* context, uint32_t timeout,
                                 const GMAddrEx* address) override;
  void asyn_open_cluster_file(const char* path, ISAOpenClusterFileCB* cb, void* context, uint32_t timeout,
                              const std::vector<GMAddrEx>& targets) override;

  // Everything else is not used yet.
  void asyn_create_file(const char*, uint64_t, uint32_t, ISACreatFileCB*, const InlineAttr*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_create_file"); }
  void asyn_create_file(const char*, uint64_t, uint32_t, ISACreatFileCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_create_file"); }
  void asyn_create_file2(const char*, uint64_t, uint64_t, const StorageStrategy*, ISACreatFileCB2*, const InlineAttr*, void*, uint32_t, uint32_t, const GMAddrEx*) override { unscripted("asyn_create_file2"); }
  void asyn_create_file2(const char*, uint64_t, const StorageStrategy*, ISACreatFileCB2*, void*, uint32_t, uint32_t, const GMAddrEx*) override { unscripted("asyn_create_file2"); }
  void asyn_create_open_file(const char*, uint64_t, const StorageStrategy*, uint32_t, ISACreatOpenCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_create_open_file"); }
  void asyn_create_write_file(const char*, uint64_t, void*, uint32_t, uint64_t, const char*, uint32_t, ISACreateWriteFileCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_create_write_file"); }
  void asyn_del_file(const char*, ISADelFileCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_del_file"); }
  void asyn_read_file_2(uint64_t, uint64_t, uint32_t, uint8_t, uint32_t, ISAReadFileCB2*, uint32_t, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_read_file_2"); }
  void asyn_read_file_2_check(uint64_t, uint64_t, uint32_t, uint8_t, uint32_t, ISAReadFileCB2*, uint32_t, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_read_file_2_check"); }
  void asyn_write_file(uint64_t, uint64_t, const char*, uint32_t, ISAWriteFileCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_write_file"); }
  void asyn_write_file_2(uint64_t, uint64_t, const GMBUF*, uint32_t, ISAWriteFileCB2*, void*, uint32_t, const GMAddrEx*, uint8_t) override { unscripted("asyn_write_file_2"); }
  void asyn_get_file_mapping_block(uint64_t, uint64_t, ISAGetFileMappingBlockCB*, void*, uint32_t) override { unscripted("asyn_get_file_mapping_block"); }
  void asyn_flush_file(const char*, uint64_t, uint64_t, ISAFlushFileCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_flush_file"); }
  void asyn_get_file_len(const char*, ISAGetFileLenCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_file_len"); }
  void asyn_set_end_of_file(const char*, uint64_t, ISASetEndOfFileCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_set_end_of_file"); }
  void asyn_set_file_inline_attr(const char*, const void*, uint32_t, uint32_t, ISASetFileInlineAttr*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_set_file_inline_attr"); }
  void asyn_set_file_ext_attr(const char*, const void*, uint32_t, uint32_t, ISASetFileExtAttr*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_set_file_ext_attr"); }
  void asyn_unused_29(const char*, uint32_t, void*) override { unscripted("asyn_unused_29"); }
  void asyn_get_file_ext_attr(const char*, uint32_t, uint32_t, ISAGetFileExtAttr*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_file_ext_attr"); }
  void asyn_move_file(const char*, const char*, uint8_t, ISAMoveFileCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_move_file"); }
  void asyn_del_dir(const char*, ISADelDirCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_del_dir"); }
  void asyn_del_dir2(const char*, ISADelDirCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_del_dir2"); }
  void asyn_get_dir_content(const char*, ISAGetDirContentCB*, uint8_t, uint32_t, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_dir_content"); }
  void asyn_get_dir_statistic(const char*, ISAGetDirStatisticCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_dir_statistic"); }
  bool init_local_channel() override { return true; }
  bool init_remote_channel(const GMAddrEx*) override { return true; }
  void asyn_replace_disk(uint32_t, ISAReplaceDiskCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_replace_disk"); }
  void asyn_make_disks_normal(const std::vector<uint8_t>&, ISAMakeDisksNormalCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_make_disks_normal"); }
  void asyn_add_disk(const char*, ISAAddDiskCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_add_disk"); }
  void asyn_remove_disk(const char*, ISARemoveDiskCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_remove_disk"); }
  void asyn_get_run_info(ISAGetRunInfoCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_run_info"); }
  void asyn_get_bad_report(ISAGetBadReportCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_bad_report"); }
  void asyn_get_service_addr(ISAGetServiceAddrCB*, void*, uint32_t) override { unscripted("asyn_get_service_addr"); }
  void asyn_get_svr_overall_mem_usage(uint32_t, uint32_t, ISAGetSvrOverallMemUsageCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_svr_overall_mem_usage"); }
  void asyn_get_mem_usage_by_process(uint32_t, uint32_t, uint32_t, ISAGetMemUsageByProcessCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_mem_usage_by_process"); }
  void asyn_get_mem_usage_by_handle(uint64_t, uint32_t, uint32_t, ISAGetMemUsageByHandleCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_mem_usage_by_handle"); }
  void asyn_get_mem_usage_by_file(const char*, ISAGetMemUsageByFileCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_mem_usage_by_file"); }
  void asyn_get_mem_usage_by_block(uint32_t, const char*, ISAGetMemUsageByBlockCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_mem_usage_by_block"); }
  void asyn_get_block_refs_by_handle(uint64_t, const char*, ISAGetBlockRefsByHandleCB*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_get_block_refs_by_handle"); }
  void release_block(uint64_t, uint64_t, bool) override { unscripted("release_block"); }
  void asyn_write_file_2(uint64_t, uint64_t, const GMBUF*, uint32_t, ISAWriteFileCB2*, uint32_t, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_write_file_2"); }
  void asyn_write_file_2(uint64_t, uint64_t, const GMBUF*, uint32_t, ISAWriteFileCB2*, void*, uint32_t, const GMAddrEx*) override { unscripted("asyn_write_file_2"); }

 private:
  void unscripted(const char* op);
  void post(FakeCall call, std::function<void()> answer);
  void run();

  std::mutex write_order_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;  // guarded by lock_
  std::vector<FakeCall> calls_;              // guarded by lock_
  bool busy_ = false;                        // guarded by lock_
  bool stopping_ = false;                    // guarded by lock_
  bool held_ = false;                        // guarded by lock_
  std::thread thread_;
};

// A node pool that answers from a list the test sets. Thread-safe.
class FakePool : public ICloudNodesPool {
 public:
  void set(NodeList nodes, int32_t error = 0) {
    std::lock_guard hold(lock_);
    nodes_ = std::move(nodes);
    error_ = error;
  }
  int32_t get_neighbor_node_list(uint32_t, std::vector<NodeRecord>& nodes) override {
    std::lock_guard hold(lock_);
    if (error_ == 0) nodes = nodes_;
    return error_;
  }

 private:
  std::mutex lock_;
  NodeList nodes_;     // guarded by lock_
  int32_t error_ = 0;  // guarded by lock_
};

}  // namespace access_test
