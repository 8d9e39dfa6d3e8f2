// IAsynBlockAgent3_1: the asynchronous interface of the storage agent, the
// road of every file operation of the cluster libraries to a storage
// service (create_asynblock_agent in block_agent_api.h hands it out).
//
// Each operation checks its arguments, builds one request and returns at
// once; the result arrives through exactly one call of the completion
// object (sa_callbacks.h). A refused request (bad arguments: 22) completes
// later on the agent's notifier thread, never inside the call, except where
// a row says "at once" (create_write_file's 95, the out-of-memory cases of
// reads and get_service_addr, move_file's drive-letter mismatch).
//
// Common tail of most operations: completion, context, time-out in ms (from
// the moment the agent takes the request; an unanswered request fails with
// 110), and the service address: null for the local service, else a remote
// service (non-zero IPv4 word and port, and a remote protocol configured,
// else 22). Paths are at most 259 characters; a leading "X:" is not sent
// and is put back in every path a completion reports.
//
// Thread-safety: every operation may be called from any thread, also from
// inside a completion. The interface is valid from create_asynblock_agent
// to the matching destroy_asynblock_agent.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/agent/sa_callbacks.h"

class IAsynBlockAgent3_1 {
 public:
  // 0..8: creating files.
  virtual void asyn_create_file(const char* path, uint64_t length, uint32_t file_type, ISACreatFileCB* cb,
                                const InlineAttr* inline_block, void* context, uint32_t timeout,
                                const GMAddrEx* address) = 0;
  virtual void asyn_create_file(const char* path, uint64_t length, uint32_t file_type, ISACreatFileCB* cb,
                                void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_create_file2(const char* path, uint64_t ignored, uint64_t length, const StorageStrategy* strategy,
                                 ISACreatFileCB2* cb, const InlineAttr* inline_block, void* context,
                                 uint32_t file_type, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_create_file2(const char* path, uint64_t length, const StorageStrategy* strategy,
                                 ISACreatFileCB2* cb, const InlineAttr* inline_block, void* context,
                                 uint32_t file_type, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_create_file2(const char* path, uint64_t length, const StorageStrategy* strategy,
                                 ISACreatFileCB2* cb, void* context, uint32_t file_type, uint32_t timeout,
                                 const GMAddrEx* address) = 0;
  virtual void asyn_create_open_file(const char* path, uint64_t length, const StorageStrategy* strategy,
                                     uint32_t file_type, const InlineAttr* inline_block, ISACreatOpenCB* cb,
                                     void* context, uint32_t timeout, const GMAddrEx* address,
                                     uint8_t create_flag) = 0;
  virtual void asyn_create_open_file(const char* path, uint64_t length, const StorageStrategy* strategy,
                                     uint32_t file_type, ISACreatOpenCB* cb, void* context, uint32_t timeout,
                                     const GMAddrEx* address) = 0;
  // Not supported: completes at once with 95, sends nothing.
  virtual void asyn_create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type,
                                      uint64_t value, const char* data, uint32_t data_length,
                                      const InlineAttr* inline_block, ISACreateWriteFileCB* cb, void* context,
                                      uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type,
                                      uint64_t value, const char* data, uint32_t data_length,
                                      ISACreateWriteFileCB* cb, void* context, uint32_t timeout,
                                      const GMAddrEx* address) = 0;
  // 9..14: delete, open, close.
  virtual void asyn_del_file(const char* path, ISADelFileCB* cb, void* context, uint32_t timeout,
                             const GMAddrEx* address) = 0;
  virtual void asyn_del_file2(const char* path, uint8_t delete_flag, ISADelFileCB* cb, void* context,
                              uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_open_file(const char* path, ISAOpenFileCB* cb, void* context, uint32_t timeout,
                              const GMAddrEx* address) = 0;
  virtual void asyn_open_file(uint64_t owner_id, const char* path, ISAOpenFileCB* cb, void* context,
                              uint32_t timeout, const GMAddrEx* address) = 0;
  // The first target receives the request; the service opens the others.
  // Fewer than two targets or a time-out of 0: 22.
  virtual void asyn_open_cluster_file(const char* path, ISAOpenClusterFileCB* cb, void* context, uint32_t timeout,
                                      const std::vector<GMAddrEx>& targets) = 0;
  virtual void asyn_close_file(uint64_t handle, ISACloseFileCB* cb, void* context, uint32_t timeout,
                               const GMAddrEx* address) = 0;
  // 15..21: the data path. Reads of at most 1 MiB; writes of 1 byte to 1 MiB
  // in at most 1200 buffers (a remote write in at most 19).
  virtual void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache,
                              uint32_t preread_block_size, ISAReadFileCB* cb, uint32_t priority, void* context,
                              uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_read_file_2(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache,
                                uint32_t preread_block_size, ISAReadFileCB2* cb, uint32_t priority, void* context,
                                uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_read_file_2_check(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache,
                                      uint32_t preread_block_size, ISAReadFileCB2* cb, uint32_t priority,
                                      void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_write_file(uint64_t handle, uint64_t offset, const char* buffer, uint32_t length,
                               ISAWriteFileCB* cb, void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                 ISAWriteFileCB2* cb, void* context, uint32_t timeout, const GMAddrEx* address,
                                 uint8_t caller_flag) = 0;
  virtual void asyn_write_cluster_file_2(const std::vector<uint64_t>& handles, uint64_t offset, const GMBUF* buffers,
                                         uint32_t count, ISAWriteClusterFileCB2* cb, void* context,
                                         uint32_t timeout, const std::vector<GMAddrEx>& targets) = 0;
  virtual void asyn_get_file_mapping_block(uint64_t handle, uint64_t offset, ISAGetFileMappingBlockCB* cb,
                                           void* context, uint32_t timeout) = 0;
  // 22..32: file attributes and moves.
  virtual void asyn_flush_file(const char* path, uint64_t offset, uint64_t length, ISAFlushFileCB* cb,
                               void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_get_file_len(const char* path, ISAGetFileLenCB* cb, void* context, uint32_t timeout,
                                 const GMAddrEx* address) = 0;
  virtual void asyn_set_end_of_file(const char* path, uint64_t end, ISASetEndOfFileCB* cb, void* context,
                                    uint32_t timeout, const GMAddrEx* address) = 0;
  // offset + length <= 16.
  virtual void asyn_set_file_inline_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                         ISASetFileInlineAttr* cb, void* context, uint32_t timeout,
                                         const GMAddrEx* address) = 0;
  virtual void asyn_get_file_attr(const char* path, uint32_t ignored, ISAGetFileAttr* cb, void* context,
                                  uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_get_file_attr(const char* path, ISAGetFileAttr* cb, void* context, uint32_t timeout,
                                  const GMAddrEx* address) = 0;
  // offset + length <= 128.
  virtual void asyn_set_file_ext_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                      ISASetFileExtAttr* cb, void* context, uint32_t timeout,
                                      const GMAddrEx* address) = 0;
  // Does nothing: no request, no completion.
  virtual void asyn_unused_29(const char* path, uint32_t value, void* context) = 0;
  virtual void asyn_get_file_ext_attr(const char* path, uint32_t offset, uint32_t length, ISAGetFileExtAttr* cb,
                                      void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_query_block_valid_info(const char* path, uint32_t begin_index, ISAQueryBlockValidInfo* cb,
                                           void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  // Both paths must carry the same drive letter (else 22 at once).
  virtual void asyn_move_file(const char* source, const char* destination, uint8_t move_flag, ISAMoveFileCB* cb,
                              void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  // 33..37: directories.
  virtual void asyn_create_dir(const char* path, ISACreateDirCB* cb, void* context, uint32_t timeout,
                               const GMAddrEx* address) = 0;
  virtual void asyn_del_dir(const char* path, ISADelDirCB* cb, void* context, uint32_t timeout,
                            const GMAddrEx* address) = 0;
  virtual void asyn_del_dir2(const char* path, ISADelDirCB* cb, void* context, uint32_t timeout,
                             const GMAddrEx* address) = 0;
  // A listing may take several requests; one completion with all entries.
  virtual void asyn_get_dir_content(const char* path, ISAGetDirContentCB* cb, uint8_t ignored1, uint32_t ignored2,
                                    void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_get_dir_statistic(const char* path, ISAGetDirStatisticCB* cb, void* context, uint32_t timeout,
                                      const GMAddrEx* address) = 0;
  // 38, 39: open the channel of the local or a remote service ahead of use.
  virtual bool init_local_channel() = 0;
  virtual bool init_remote_channel(const GMAddrEx* address) = 0;
  // 40..52: administration and diagnostics.
  virtual void asyn_replace_disk(uint32_t disk, ISAReplaceDiskCB* cb, void* context, uint32_t timeout,
                                 const GMAddrEx* address) = 0;
  virtual void asyn_make_disks_normal(const std::vector<uint8_t>& disks, ISAMakeDisksNormalCB* cb, void* context,
                                      uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_add_disk(const char* disk, ISAAddDiskCB* cb, void* context, uint32_t timeout,
                             const GMAddrEx* address) = 0;
  virtual void asyn_remove_disk(const char* disk, ISARemoveDiskCB* cb, void* context, uint32_t timeout,
                                const GMAddrEx* address) = 0;
  virtual void asyn_get_run_info(ISAGetRunInfoCB* cb, void* context, uint32_t timeout,
                                 const GMAddrEx* address) = 0;
  virtual void asyn_get_bad_report(ISAGetBadReportCB* cb, void* context, uint32_t timeout,
                                   const GMAddrEx* address) = 0;
  // Always the local service.
  virtual void asyn_get_service_addr(ISAGetServiceAddrCB* cb, void* context, uint32_t timeout) = 0;
  virtual void asyn_get_svr_overall_mem_usage(uint32_t value1, uint32_t value2, ISAGetSvrOverallMemUsageCB* cb,
                                              void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_get_mem_usage_by_process(uint32_t value1, uint32_t value2, uint32_t value3,
                                             ISAGetMemUsageByProcessCB* cb, void* context, uint32_t timeout,
                                             const GMAddrEx* address) = 0;
  virtual void asyn_get_mem_usage_by_handle(uint64_t handle, uint32_t value1, uint32_t value2,
                                            ISAGetMemUsageByHandleCB* cb, void* context, uint32_t timeout,
                                            const GMAddrEx* address) = 0;
  virtual void asyn_get_mem_usage_by_file(const char* path, ISAGetMemUsageByFileCB* cb, void* context,
                                          uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_get_mem_usage_by_block(uint32_t value, const char* path, ISAGetMemUsageByBlockCB* cb,
                                           void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_get_block_refs_by_handle(uint64_t handle, const char* path, ISAGetBlockRefsByHandleCB* cb,
                                             void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  // 53: gives a lent block back to the local service (now, or batched).
  virtual void release_block(uint64_t handle, uint64_t block_address, bool now) = 0;
  // 54..57: cluster forms.
  virtual void asyn_write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                 ISAWriteFileCB2* cb, uint32_t write_option, void* context, uint32_t timeout,
                                 const GMAddrEx* address) = 0;
  virtual void asyn_set_cluster_file_inline_attr(const char* path, const void* data, uint32_t offset,
                                                 uint32_t length, ISASetClusterFileInlineAttr* cb, uint32_t option,
                                                 void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                 ISAWriteFileCB2* cb, void* context, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual void asyn_set_cluster_file_end(const char* path, uint64_t end, const InlineAttr* inline_block,
                                         ISASetEndOfFileCB* cb, void* context, uint32_t timeout,
                                         const GMAddrEx* address) = 0;

 protected:
  ~IAsynBlockAgent3_1() = default;
};
