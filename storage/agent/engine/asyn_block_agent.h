// AsynBlockAgent: the one object of BlockAgent that talks to storage
// services. It implements IAsynBlockAgent3_1 (the operations build request
// messages) on the request engine:
//
//   operation -> dotask: wrap the request in an AgentTask, number it, ask the
//   channel manager for a connection of its channel, serialize it, then
//   send it (entered in the doing-task table) or leave it on the channel's
//   waiting queue;
//   reply -> matched by (cmd_id, passwd) in the doing-task table, parsed by
//   its response class, handed to the completion of its command;
//   failure -> exactly one call of the same completion with an error number:
//   at once on the failing thread (fail_task) or, for requests refused
//   before they reached a channel, on the agent's one-thread notifier
//   (post_error), never inside the caller's call.
//
// Life: init (once, from the exports) starts the notifier, the channel
// manager, the shared-memory manager, the release thread (unless remote
// only), the monitor client and the TCP transport; uninit stops them in
// reverse order, completing requests still in flight with 125; the
// notifier alone runs on until the destructor, so that requests refused
// after uninit still complete on it.
//
// Thread-safety: the interface operations may be called from any thread,
// also from completions; init and uninit are serialised by the exports.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corekit/task/task_dealer.h"
#include "storage/agent/asyn_block_agent_intf.h"
#include "storage/agent/engine/agent_task.h"
#include "storage/agent/engine/channel_host.h"
#include "storage/agent/engine/channels.h"
#include "storage/agent/engine/loop_thread.h"
#include "storage/agent/engine/monitor_clt.h"
#include "storage/agent/engine/release_queue.h"
#include "storage/agent/engine/share_mem_manager.h"
#include "storage/agent/transport/cnn_mixer.h"

inline constexpr GMInterval kReleasePeriod{"block_agent.release", 100};
inline constexpr GMInterval kServiceWatchPeriod{"block_agent.service_watch", 2000};
// Most buffers any operation accepts (the notifier's list holds as many).
inline constexpr uint32_t kMaxBufferCount = 1200;
// Most data buffers of one remote write (the gathered TCP write carries 20
// buffers, the first being the request itself).
inline constexpr uint32_t kMaxRemoteWriteBuffers = 19;
inline constexpr uint32_t kPathLimit = 260;

class FileReadResp;
class FileWriteResp;

class AsynBlockAgent : public CnnMixer, public IAsynBlockAgent3_1, private ChannelHost {
 public:
  AsynBlockAgent();
  ~AsynBlockAgent() override;

  // True when the agent runs (also when it ran already). `ctn` is the local
  // transport's thread count; `cfg_dir` may be null.
  bool init(uint32_t ctn, bool remote_only, const char* cfg_dir);
  void uninit();
  bool inited() const { return inited_.load(std::memory_order_acquire); }

  // The engine. dotask takes the request over in every case and reports
  // every failure through `completion`.
  void dotask(char drive, const GMAddrEx* address, CmdHead* request, uint32_t timeout, void* context,
              void* completion, const GMBUF* buffers, uint32_t count, uint32_t extra);
  void post_error(uint32_t error, CmdHead* request, void* context, void* completion, char drive,
                  const GMBUF* buffers, uint32_t count);
  // Builds the reply a failure stands for from the request's own values and
  // completes the request through the same per-command code as a received
  // reply; deletes the request.
  void complete_with_error(uint32_t error, CmdHead* request, void* context, void* completion, char drive,
                           const GMBUF* buffers, uint32_t count);

  ChannelManager& channel_manager() { return channels_; }
  ShareMemManager& share_mem_manager() { return smm_; }
  // One pass of the release thread: the batches, the wait, the logs.
  void release_block_proc();
  // Sends the queued releases in messages of at most 65,536 pairs (at
  // least one message, empty when nothing was queued); the number of
  // messages. Also run once more by uninit.
  uint32_t send_release_batches();
  uint32_t release_passes() const { return release_passes_.load(); }

  // Leading "X:" taken off (once started); drive letter or 0.
  char split_drive(const char* path, std::string& out) const;
  static std::string join_drive(char drive, const std::string& path);

  // ---- IAsynBlockAgent3_1 ----
  void asyn_create_file(const char* path, uint64_t length, uint32_t file_type, ISACreatFileCB* cb,
                        const InlineAttr* inline_block, void* context, uint32_t timeout,
                        const GMAddrEx* address) override;
  void asyn_create_file(const char* path, uint64_t length, uint32_t file_type, ISACreatFileCB* cb, void* context,
                        uint32_t timeout, const GMAddrEx* address) override;
  void asyn_create_file2(const char* path, uint64_t ignored, uint64_t length, const StorageStrategy* strategy,
                         ISACreatFileCB2* cb, const InlineAttr* inline_block, void* context, uint32_t file_type,
                         uint32_t timeout, const GMAddrEx* address) override;
  void asyn_create_file2(const char* path, uint64_t length, const StorageStrategy* strategy, ISACreatFileCB2* cb,
                         const InlineAttr* inline_block, void* context, uint32_t file_type, uint32_t timeout,
                         const GMAddrEx* address) override;
  void asyn_create_file2(const char* path, uint64_t length, const StorageStrategy* strategy, ISACreatFileCB2* cb,
                         void* context, uint32_t file_type, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_create_open_file(const char* path, uint64_t length, const StorageStrategy* strategy, uint32_t file_type,
                             const InlineAttr* inline_block, ISACreatOpenCB* cb, void* context, uint32_t timeout,
                             const GMAddrEx* address, uint8_t create_flag) override;
  void asyn_create_open_file(const char* path, uint64_t length, const StorageStrategy* strategy, uint32_t file_type,
                             ISACreatOpenCB* cb, void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type, uint64_t value,
                              const char* data, uint32_t data_length, const InlineAttr* inline_block,
                              ISACreateWriteFileCB* cb, void* context, uint32_t timeout,
                              const GMAddrEx* address) override;
  void asyn_create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type, uint64_t value,
                              const char* data, uint32_t data_length, ISACreateWriteFileCB* cb, void* context,
                              uint32_t timeout, const GMAddrEx* address) override;
  void asyn_del_file(const char* path, ISADelFileCB* cb, void* context, uint32_t timeout,
                     const GMAddrEx* address) override;
  void asyn_del_file2(const char* path, uint8_t delete_flag, ISADelFileCB* cb, void* context, uint32_t timeout,
                      const GMAddrEx* address) override;
  void asyn_open_file(const char* path, ISAOpenFileCB* cb, void* context, uint32_t timeout,
                      const GMAddrEx* address) override;
  void asyn_open_file(uint64_t owner_id, const char* path, ISAOpenFileCB* cb, void* context, uint32_t timeout,
                      const GMAddrEx* address) override;
  void asyn_open_cluster_file(const char* path, ISAOpenClusterFileCB* cb, void* context, uint32_t timeout,
                              const std::vector<GMAddrEx>& targets) override;
  void asyn_close_file(uint64_t handle, ISACloseFileCB* cb, void* context, uint32_t timeout,
                       const GMAddrEx* address) override;
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache, uint32_t preread_block_size,
                      ISAReadFileCB* cb, uint32_t priority, void* context, uint32_t timeout,
                      const GMAddrEx* address) override;
  void asyn_read_file_2(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache,
                        uint32_t preread_block_size, ISAReadFileCB2* cb, uint32_t priority, void* context,
                        uint32_t timeout, const GMAddrEx* address) override;
  void asyn_read_file_2_check(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache,
                              uint32_t preread_block_size, ISAReadFileCB2* cb, uint32_t priority, void* context,
                              uint32_t timeout, const GMAddrEx* address) override;
  void asyn_write_file(uint64_t handle, uint64_t offset, const char* buffer, uint32_t length, ISAWriteFileCB* cb,
                       void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count, ISAWriteFileCB2* cb,
                         void* context, uint32_t timeout, const GMAddrEx* address, uint8_t caller_flag) override;
  void asyn_write_cluster_file_2(const std::vector<uint64_t>& handles, uint64_t offset, const GMBUF* buffers,
                                 uint32_t count, ISAWriteClusterFileCB2* cb, void* context, uint32_t timeout,
                                 const std::vector<GMAddrEx>& targets) override;
  void asyn_get_file_mapping_block(uint64_t handle, uint64_t offset, ISAGetFileMappingBlockCB* cb, void* context,
                                   uint32_t timeout) override;
  void asyn_flush_file(const char* path, uint64_t offset, uint64_t length, ISAFlushFileCB* cb, void* context,
                       uint32_t timeout, const GMAddrEx* address) override;
  void asyn_get_file_len(const char* path, ISAGetFileLenCB* cb, void* context, uint32_t timeout,
                         const GMAddrEx* address) override;
  void asyn_set_end_of_file(const char* path, uint64_t end, ISASetEndOfFileCB* cb, void* context, uint32_t timeout,
                            const GMAddrEx* address) override;
  void asyn_set_file_inline_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                 ISASetFileInlineAttr* cb, void* context, uint32_t timeout,
                                 const GMAddrEx* address) override;
  void asyn_get_file_attr(const char* path, uint32_t ignored, ISAGetFileAttr* cb, void* context, uint32_t timeout,
                          const GMAddrEx* address) override;
  void asyn_get_file_attr(const char* path, ISAGetFileAttr* cb, void* context, uint32_t timeout,
                          const GMAddrEx* address) override;
  void asyn_set_file_ext_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                              ISASetFileExtAttr* cb, void* context, uint32_t timeout,
                              const GMAddrEx* address) override;
  void asyn_unused_29(const char* path, uint32_t value, void* context) override;
  void asyn_get_file_ext_attr(const char* path, uint32_t offset, uint32_t length, ISAGetFileExtAttr* cb,
                              void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_query_block_valid_info(const char* path, uint32_t begin_index, ISAQueryBlockValidInfo* cb,
                                   void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_move_file(const char* source, const char* destination, uint8_t move_flag, ISAMoveFileCB* cb,
                      void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_create_dir(const char* path, ISACreateDirCB* cb, void* context, uint32_t timeout,
                       const GMAddrEx* address) override;
  void asyn_del_dir(const char* path, ISADelDirCB* cb, void* context, uint32_t timeout,
                    const GMAddrEx* address) override;
  void asyn_del_dir2(const char* path, ISADelDirCB* cb, void* context, uint32_t timeout,
                     const GMAddrEx* address) override;
  void asyn_get_dir_content(const char* path, ISAGetDirContentCB* cb, uint8_t ignored1, uint32_t ignored2,
                            void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_get_dir_statistic(const char* path, ISAGetDirStatisticCB* cb, void* context, uint32_t timeout,
                              const GMAddrEx* address) override;
  bool init_local_channel() override;
  bool init_remote_channel(const GMAddrEx* address) override;
  void asyn_replace_disk(uint32_t disk, ISAReplaceDiskCB* cb, void* context, uint32_t timeout,
                         const GMAddrEx* address) override;
  void asyn_make_disks_normal(const std::vector<uint8_t>& disks, ISAMakeDisksNormalCB* cb, void* context,
                              uint32_t timeout, const GMAddrEx* address) override;
  void asyn_add_disk(const char* disk, ISAAddDiskCB* cb, void* context, uint32_t timeout,
                     const GMAddrEx* address) override;
  void asyn_remove_disk(const char* disk, ISARemoveDiskCB* cb, void* context, uint32_t timeout,
                        const GMAddrEx* address) override;
  void asyn_get_run_info(ISAGetRunInfoCB* cb, void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_get_bad_report(ISAGetBadReportCB* cb, void* context, uint32_t timeout,
                           const GMAddrEx* address) override;
  void asyn_get_service_addr(ISAGetServiceAddrCB* cb, void* context, uint32_t timeout) override;
  void asyn_get_svr_overall_mem_usage(uint32_t value1, uint32_t value2, ISAGetSvrOverallMemUsageCB* cb,
                                      void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_get_mem_usage_by_process(uint32_t value1, uint32_t value2, uint32_t value3,
                                     ISAGetMemUsageByProcessCB* cb, void* context, uint32_t timeout,
                                     const GMAddrEx* address) override;
  void asyn_get_mem_usage_by_handle(uint64_t handle, uint32_t value1, uint32_t value2, ISAGetMemUsageByHandleCB* cb,
                                    void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_get_mem_usage_by_file(const char* path, ISAGetMemUsageByFileCB* cb, void* context, uint32_t timeout,
                                  const GMAddrEx* address) override;
  void asyn_get_mem_usage_by_block(uint32_t value, const char* path, ISAGetMemUsageByBlockCB* cb, void* context,
                                   uint32_t timeout, const GMAddrEx* address) override;
  void asyn_get_block_refs_by_handle(uint64_t handle, const char* path, ISAGetBlockRefsByHandleCB* cb,
                                     void* context, uint32_t timeout, const GMAddrEx* address) override;
  void release_block(uint64_t handle, uint64_t block_address, bool now) override;
  void asyn_write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count, ISAWriteFileCB2* cb,
                         uint32_t write_option, void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_set_cluster_file_inline_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                         ISASetClusterFileInlineAttr* cb, uint32_t option, void* context,
                                         uint32_t timeout, const GMAddrEx* address) override;
  void asyn_write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count, ISAWriteFileCB2* cb,
                         void* context, uint32_t timeout, const GMAddrEx* address) override;
  void asyn_set_cluster_file_end(const char* path, uint64_t end, const InlineAttr* inline_block,
                                 ISASetEndOfFileCB* cb, void* context, uint32_t timeout,
                                 const GMAddrEx* address) override;

 protected:
  void on_read_connection(int error_kind, const ConnHandle& connection, char* buffer, uint64_t context,
                          uint32_t length, uint64_t stamp) override;
  void on_write_connection(int error_kind, const ConnHandle& connection, const GMBUF* buffers, uint32_t count,
                           uint32_t transferred, uint64_t stamp, uint32_t cmd_id, uint32_t tag) override;

 private:
  // ChannelHost
  CnnMixer& mixer() override { return *this; }
  void fail_task(uint32_t error, AgentTask* task) override;
  void send_task(const ConnHandle& connection, AgentTask* task) override;
  void send_handshake(const ChannelKey& key) override;
  char* alloc_recv_buffer(const char* tag) override;
  void release_recv_buffer(char* buffer) override;

  void free_task(AgentTask* task);
  void drop_connection(const ConnHandle& connection);
  // Reply dispatch by response code; false when the reply did not parse.
  bool dispatch_reply(AgentTask* task, const ConnHandle& connection, char* buffer, uint32_t length,
                      bool& keep_buffer);
  void clear_late_reply(const ConnHandle& connection, const char* buffer, uint32_t length);
  bool on_read_file(AgentTask* task, char* buffer, uint32_t length, bool& keep_buffer);
  bool on_list_part(AgentTask* task, const char* buffer, uint32_t length, bool& resent);
  bool on_write_file(AgentTask* task, char* buffer, uint32_t length);
  void on_shake_hand(char* buffer, uint32_t length);
  // Makes the data area of a lent block read-only while a reader holds it.
  static void set_only_for_read(char* block);
  // Copies the next `part_length` bytes of the caller's buffers (from
  // buffer `buffer_index`, byte `buffer_pos` on) into one lent block under
  // its lock word and records the range. 0, 14 (a buffer or the block
  // faulted; `written` is then 0), 16 (the lock word stayed taken) or 75
  // (the range list is full).
  uint32_t write_data_to_block(MappedBlock& block, uint64_t handle, uint64_t block_address, uint64_t file_offset,
                               const GMBUF* buffers, uint32_t count, uint32_t part_length, uint32_t& written,
                               uint32_t& buffer_index, uint32_t& buffer_pos);
  void log_timing(const char* text, uint32_t total);
  void log_unreleased();
  // Common bodies of the operation families.
  void write_file_2_imp(const std::vector<uint64_t>& handles, uint64_t offset, const GMBUF* buffers, uint32_t count,
                        void* completion, uint32_t write_option, uint8_t cluster_form, void* context,
                        uint32_t timeout, const std::vector<GMAddrEx>& targets, uint8_t caller_flag,
                        bool multi_form);
  void read_imp(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache, uint32_t preread,
                void* completion, uint8_t form, uint8_t force_check, uint32_t priority, void* context,
                uint32_t timeout, const GMAddrEx* address);
  void set_end_imp(const char* path, uint64_t end, const InlineAttr* inline_block, uint8_t cluster,
                   ISASetEndOfFileCB* cb, void* context, uint32_t timeout, const GMAddrEx* address);
  bool make_key(const GMAddrEx* address, ChannelKey& key) const;
  void create_imp(uint8_t kind, const char* path, uint64_t length, uint32_t file_type, const StorageStrategy& strategy,
                  const InlineAttr* inline_block, uint8_t create_flag, void* completion, void* context,
                  uint32_t timeout, const GMAddrEx* address);
  void submit_path(CmdHead* request, std::string& field, const char* path, int check, void* completion,
                   void* context, uint32_t timeout, const GMAddrEx* address);

  // True when the task's send reads the caller's buffers (a remote write).
  static bool sends_caller_buffers(const AgentTask& task) { return task.buffers != nullptr && !task.local; }

  // Remote writes whose gathered send is in flight, by doing key. A caller
  // told "failed" may free its buffers at once, so a task failed while its
  // send still reads them (time-out, uninit) is held here with its error
  // and completed when the send has finished.
  struct SendInFlight {
    AgentTask* failed = nullptr;
    uint32_t error = 0;
  };
  std::mutex sends_lock_;
  std::map<uint64_t, SendInFlight> sends_;  // guarded by sends_lock_

  std::atomic<bool> inited_{false};
  bool remote_only_ = false;
  int32_t protocol_ = kKeyNone;
  uint32_t remote_connection_number_ = 0;
  GMAddrEx local_address_;
  std::string pipe_name_;
  uint32_t block_threshold_ = 2000;
  uint32_t last_unreleased_log_tick_ = 0;

  ChannelManager channels_;
  TaskDealer notifier_;  // m_swich_thread_noticer
  MonitorClt monitor_;
  ShareMemManager smm_;
  ReleaseQueue release_queue_;
  LoopThread release_thread_;
  LoopThread watch_thread_;
  std::atomic<uint32_t> release_passes_{0};
};
