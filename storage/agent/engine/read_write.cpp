// The data path: read and write requests, their replies, and the objects
// handed to readers.
#include <cstring>
#include <vector>

#include "base/mempool/xmem_pool.h"
#include "platform/clock.h"
#include "storage/agent/agent_config.h"
#include "storage/agent/agent_log.h"
#include "storage/agent/engine/agent_requests.h"
#include "storage/agent/engine/asyn_block_agent.h"

namespace {

// Data of a remote read held in its receive buffer until release().
class SASharedMem final : public ISharedMem {
 public:
  SASharedMem(char* buffer, const char* data, uint32_t length) : buffer_(buffer), data_(data), length_(length) {}
  const char* data() override { return data_; }
  uint32_t length() override { return length_; }
  void release() override {
    XMemPool::dealloc(buffer_);
    delete this;
  }

 private:
  ~SASharedMem() = default;
  char* buffer_;
  const char* data_;
  uint32_t length_;
};

uint8_t current_numa_node() { return 0; }

}  // namespace

void AsynBlockAgent::read_imp(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache, uint32_t preread,
                              void* completion, uint8_t form, uint8_t force_check, uint32_t priority, void* context,
                              uint32_t timeout, const GMAddrEx* address) {
  auto* req = new (std::nothrow) AgentReadReq;
  if (req == nullptr) {
    agent_log(2, "AsynBlockAgent::asynRead", "AsynBlockAgent::asynRead->fail to new ReadfileReq");
    if (form == AgentReadReq::kPlain) {
      static_cast<ISAReadFileCB*>(completion)->on_read_file(12, handle, nullptr, offset, length, 0, context);
    } else {
      static_cast<ISAReadFileCB2*>(completion)->on_read_file2(12, handle, nullptr, offset, length, context);
    }
    return;
  }
  req->form = form;
  req->local = address == nullptr ? 1 : 0;
  req->handle = handle;
  req->offset = offset;
  req->length = length;
  req->numa_node = current_numa_node();
  req->cache = cache;
  req->preread_block_size = preread;
  req->priority = priority;
  req->force_check = force_check;
  if (length > kMaxIoLength) {
    post_error(22, req, context, completion, 0, nullptr, 0);
    return;
  }
  dotask(0, address, req, timeout, context, completion, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache,
                                    uint32_t preread_block_size, ISAReadFileCB* cb, uint32_t priority, void* context,
                                    uint32_t timeout, const GMAddrEx* address) {
  read_imp(handle, offset, length, cache, preread_block_size, cb, AgentReadReq::kPlain, 0, priority, context, timeout,
           address);
}

void AsynBlockAgent::asyn_read_file_2(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache,
                                      uint32_t preread_block_size, ISAReadFileCB2* cb, uint32_t priority,
                                      void* context, uint32_t timeout, const GMAddrEx* address) {
  read_imp(handle, offset, length, cache, preread_block_size, cb, AgentReadReq::kObject, 0, priority, context,
           timeout, address);
}

void AsynBlockAgent::asyn_read_file_2_check(uint64_t handle, uint64_t offset, uint32_t length, uint8_t cache,
                                            uint32_t preread_block_size, ISAReadFileCB2* cb, uint32_t priority,
                                            void* context, uint32_t timeout, const GMAddrEx* address) {
  read_imp(handle, offset, length, cache, preread_block_size, cb, AgentReadReq::kObject, 1, priority, context,
           timeout, address);
}

bool AsynBlockAgent::on_read_file(AgentTask* task, char* buffer, uint32_t length, bool& keep_buffer) {
  FileReadResp resp;
  {
    XS_Buffer reader(buffer, length);
    resp.unserialize(reader);
  }
  auto* req = static_cast<AgentReadReq*>(task->request);
  // More data than was asked for would overrun the reader's buffer.
  if (resp.returned_length > req->length) return false;
  const uint32_t now = plat::tick_count();
  const int64_t total = static_cast<int32_t>(now - req->created_time);
  const int64_t first = static_cast<int32_t>(req->sent_time - req->created_time);
  const int64_t second = static_cast<int32_t>(resp.svc_send_time - resp.svc_recv_time);
  const int64_t request_transfer = static_cast<int32_t>(resp.svc_recv_time - req->sent_time);
  const int64_t response_transfer = static_cast<int32_t>(now - resp.svc_send_time);
  if (total >= static_cast<int64_t>(AgentConfig::instance().m_warning_time)) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "读文件时间统计 Handle:%llu offset:%llu 请求长度:%d 返回长度:%d\n总时间-%lld 传输总时间%lld (请求%lld 回应%lld) 一阶段-%lld (排队:%d) 排队%d次，尝试获取连接%d次，发送请求%d次 ibsend: %u send_nt_queue: %u rcv_queue: %u svr_rcv_queue: %u\n二阶段-%lld CF排队%llu CB排队:%llu  CB读磁盘%llu 最大IO%llu 最大排队%llu svr addr:%s",
                  static_cast<unsigned long long>(req->handle), static_cast<unsigned long long>(req->offset),
                  static_cast<int>(req->length), static_cast<int>(resp.returned_length),
                  static_cast<long long>(total), static_cast<long long>(total - first - second),
                  static_cast<long long>(request_transfer), static_cast<long long>(response_transfer),
                  static_cast<long long>(first), static_cast<int>(req->queue_time), req->times_queued,
                  req->connect_attempts, req->send_attempts, req->ibsend, req->send_nt_queue, req->rcv_queue,
                  resp.rcv_queue, static_cast<long long>(second), static_cast<unsigned long long>(resp.timing[1]),
                  static_cast<unsigned long long>(resp.timing[2]), static_cast<unsigned long long>(resp.timing[3]),
                  static_cast<unsigned long long>(resp.timing[4]), static_cast<unsigned long long>(resp.timing[5]),
                  task->key.service.toText().c_str());
    log_timing(text, static_cast<uint32_t>(total));
  }
  uint32_t result = resp.result;
  MappedBlock block;
  bool mapped = false;
  if (req->local != 0 && resp.block.section_handle != 0) {
    smm_.set_slot_count(resp.slots_per_view);
    mapped = smm_.map_block(block, resp.service_instance, resp.service_pid, resp.block.numa_node,
                            resp.block.section_handle, resp.block.view_offset, true);
    if (!mapped) result = 300;
  }
  const bool lent = resp.release != 0 && resp.block.block_address != 0;
  if (req->form == AgentReadReq::kPlain) {
    const char* data = mapped ? block.address + 8192 + (req->offset % 0x100000)
                              : reinterpret_cast<const char*>(resp.data);
    if (task->completion != nullptr) {
      static_cast<ISAReadFileCB*>(task->completion)
          ->on_read_file(result, req->handle, data, req->offset, req->length, resp.returned_length, task->context);
    }
    if (mapped) smm_.release_view(block);
    if (lent) release_block(req->handle, resp.block.block_address, false);
  } else {
    ISharedMem* object = nullptr;
    if ((result == 0 || (result == 302 && resp.returned_length > 0)) && req->local == 0) {
      object = new SASharedMem(buffer, reinterpret_cast<const char*>(resp.data), resp.returned_length);
      keep_buffer = true;
    } else {
      if (mapped) smm_.release_view(block);
      if (lent || (req->local != 0 && resp.block.section_handle != 0 && resp.block.block_address != 0)) {
        release_block(req->handle, resp.block.block_address, false);
      }
    }
    if (task->completion != nullptr) {
      static_cast<ISAReadFileCB2*>(task->completion)
          ->on_read_file2(result, req->handle, object, req->offset, req->length, task->context);
    }
  }
  return true;
}

// ---- writes ----

void AsynBlockAgent::asyn_write_file(uint64_t handle, uint64_t offset, const char* buffer, uint32_t length,
                                     ISAWriteFileCB* cb, void* context, uint32_t timeout, const GMAddrEx* address) {
  auto* req = new (std::nothrow) AgentWriteReq;
  if (req == nullptr) {
    cb->on_write_file(12, handle, buffer, offset, length, 0, context);
    return;
  }
  req->form = AgentWriteReq::kOneBuffer;
  req->numa_node = current_numa_node();
  req->handles = {handle};
  req->offset = offset;
  req->total_length = length;
  req->local = address == nullptr ? 1 : 0;
  GMBUF one{length, const_cast<char*>(buffer)};
  if (length >= 1 && length <= kMaxIoLength && buffer != nullptr) {
    dotask(0, address, req, timeout, context, cb, &one, 1, 0);
    return;
  }
  agent_log(3, "AsynBlockAgent::asyn_write_file", "bad parameter:handle:%llu offset:%llu len:%d ,buf=%p",
            static_cast<unsigned long long>(handle), static_cast<unsigned long long>(offset),
            static_cast<int>(length), static_cast<const void*>(buffer));
  post_error(22, req, context, cb, 0, &one, 1);
}

void AsynBlockAgent::write_file_2_imp(const std::vector<uint64_t>& handles, uint64_t offset, const GMBUF* buffers,
                                      uint32_t count, void* completion, uint32_t write_option, uint8_t cluster_form,
                                      void* context, uint32_t timeout, const std::vector<GMAddrEx>& targets,
                                      uint8_t caller_flag, bool multi_form) {
  auto* req = new (std::nothrow) AgentWriteReq;
  if (req == nullptr) {
    std::vector<uint32_t> results(handles.size(), 12);
    if (multi_form) {
      static_cast<ISAWriteClusterFileCB2*>(completion)
          ->on_write_cluster_file2(&results, &handles, offset, buffers, count, 0, context);
    } else {
      static_cast<ISAWriteFileCB2*>(completion)
          ->on_write_file2(12, handles.empty() ? 0 : handles[0], offset, buffers, count, 0, context);
    }
    return;
  }
  req->numa_node = current_numa_node();
  const GMAddrEx* address = nullptr;
  GMAddrEx first;
  if (!targets.empty()) {
    first = targets[0];
    address = &first;
    req->targets.assign(targets.begin() + 1, targets.end());
  }
  req->caller_flag = caller_flag;
  req->cluster = cluster_form;
  req->write_option = write_option;
  req->handles = handles;
  req->offset = offset;
  req->local = address == nullptr ? 1 : 0;
  req->form = multi_form ? AgentWriteReq::kMultiTarget : AgentWriteReq::kList;
  const uint32_t shown = count > kMaxBufferCount ? kMaxBufferCount : count;
  uint64_t total = 0;
  for (uint32_t i = 0; i < shown; ++i) {
    if (buffers == nullptr || buffers[i].len == 0 || buffers[i].buf == nullptr) {
      agent_log(2, "AsynBlockAgent::asyn_write_file_2_imp", "buff_array[i].len:%d.buff_array[i].buf=%p",
                buffers == nullptr ? 0 : static_cast<int>(buffers[i].len),
                buffers == nullptr ? nullptr : static_cast<void*>(buffers[i].buf));
      post_error(22, req, context, completion, 0, buffers, shown);
      return;
    }
    total += buffers[i].len;
  }
  req->total_length = static_cast<uint32_t>(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total);
  // A remote write travels as one gathered write of at most 20 buffers.
  const bool fits = count <= kMaxBufferCount && (address == nullptr || count <= kMaxRemoteWriteBuffers);
  if (fits && total >= 1 && total <= kMaxIoLength) {
    dotask(0, address, req, timeout, context, completion, buffers, count, 0);
    return;
  }
  agent_log(3, "AsynBlockAgent::asyn_write_file_2_imp", "bad parameter:handle:%llu offset:%llu req_len:%d buff_count:%d",
            static_cast<unsigned long long>(handles.empty() ? 0 : handles[0]), static_cast<unsigned long long>(offset),
            static_cast<int>(total), static_cast<int>(count));
  post_error(22, req, context, completion, 0, buffers, shown);
}

void AsynBlockAgent::asyn_write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                       ISAWriteFileCB2* cb, void* context, uint32_t timeout, const GMAddrEx* address,
                                       uint8_t caller_flag) {
  std::vector<GMAddrEx> targets;
  if (address != nullptr) targets.push_back(*address);
  write_file_2_imp({handle}, offset, buffers, count, cb, 0xFFFFFFFFu, 0, context, timeout, targets, caller_flag,
                   false);
}

void AsynBlockAgent::asyn_write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                       ISAWriteFileCB2* cb, uint32_t write_option, void* context, uint32_t timeout,
                                       const GMAddrEx* address) {
  std::vector<GMAddrEx> targets;
  if (address != nullptr) targets.push_back(*address);
  write_file_2_imp({handle}, offset, buffers, count, cb, write_option, 1, context, timeout, targets, 1, false);
}

void AsynBlockAgent::asyn_write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                       ISAWriteFileCB2* cb, void* context, uint32_t timeout, const GMAddrEx* address) {
  std::vector<GMAddrEx> targets;
  if (address != nullptr) targets.push_back(*address);
  write_file_2_imp({handle}, offset, buffers, count, cb, 0xFFFFFFFFu, 1, context, timeout, targets, 1, false);
}

void AsynBlockAgent::asyn_write_cluster_file_2(const std::vector<uint64_t>& handles, uint64_t offset,
                                               const GMBUF* buffers, uint32_t count, ISAWriteClusterFileCB2* cb,
                                               void* context, uint32_t timeout,
                                               const std::vector<GMAddrEx>& targets) {
  // The completion is an ISAWriteClusterFileCB2 whatever the number of
  // targets, so it always reports through that form.
  write_file_2_imp(handles, offset, buffers, count, cb, 0xFFFFFFFFu, 1, context, timeout, targets, 1, true);
}

void AsynBlockAgent::asyn_get_file_mapping_block(uint64_t handle, uint64_t offset, ISAGetFileMappingBlockCB* cb,
                                                 void* context, uint32_t timeout) {
  auto* req = new (std::nothrow) AgentWriteReq;
  if (req == nullptr) {
    cb->on_get_file_mapping_block(12, handle, offset, nullptr, context);
    return;
  }
  req->form = AgentWriteReq::kMappingBlock;
  req->handles = {handle};
  req->offset = offset;
  req->total_length = 1;
  req->local = 1;
  req->numa_node = current_numa_node();
  dotask(0, nullptr, req, timeout, context, cb, nullptr, 0, 0);
}

bool AsynBlockAgent::on_write_file(AgentTask* task, char* buffer, uint32_t length) {
  FileWriteResp resp;
  {
    XS_Buffer reader(buffer, length);
    resp.unserialize(reader);
  }
  auto* req = static_cast<AgentWriteReq*>(task->request);
  uint32_t result = resp.results.empty() ? 300 : resp.results[0];
  const uint32_t now = plat::tick_count();
  const int64_t total = static_cast<int32_t>(now - req->created_time);
  if (total >= static_cast<int64_t>(AgentConfig::instance().m_warning_time)) {
    const int64_t first = static_cast<int32_t>(req->sent_time - req->created_time);
    const int64_t second = static_cast<int32_t>(resp.svc_send_time - resp.svc_recv_time);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "写文件时间统计Handle %llu offset=%llu req_len=%d actual_len=%d\n总时间-%d 传输总时间%lld (请求%lld 回应%lld) 一阶段-%lld (排队-%d) 排队%d次，尝试获取连接%d次，发送请求%d次\n二阶段-%lld svr addr:%s",
                  static_cast<unsigned long long>(resp.handle), static_cast<unsigned long long>(req->offset),
                  static_cast<int>(req->total_length), static_cast<int>(resp.actual_length), static_cast<int>(total),
                  static_cast<long long>(total - first - second),
                  static_cast<long long>(static_cast<int32_t>(resp.svc_recv_time - req->sent_time)),
                  static_cast<long long>(static_cast<int32_t>(now - resp.svc_send_time)),
                  static_cast<long long>(first), static_cast<int>(req->queue_time), req->times_queued,
                  req->connect_attempts, req->send_attempts, static_cast<long long>(second),
                  task->key.service.toText().c_str());
    log_timing(text, static_cast<uint32_t>(total));
  }
  uint32_t written = resp.actual_length;
  if (result == 0 && resp.shared != 0) {
    // Lent blocks cannot be mapped in this build (no local transport): the
    // write fails with 300 and every block goes back.
    result = 300;
    written = 0;
  }
  for (const BlockDesc& b : resp.blocks) {
    if (b.section_handle != 0) release_block(resp.handle, b.block_address, false);
  }
  void* cb = task->completion;
  void* ctx = task->context;
  const GMBUF* buffers = task->buffers != nullptr ? task->buffers + 1 : nullptr;
  const uint32_t count = task->buffer_count > 0 ? task->buffer_count - 1 : 0;
  const uint64_t handle = req->handles.empty() ? 0 : req->handles[0];
  if (cb == nullptr) return true;
  switch (req->form) {
    case AgentWriteReq::kMappingBlock:
      static_cast<ISAGetFileMappingBlockCB*>(cb)->on_get_file_mapping_block(result, handle, req->offset, nullptr, ctx);
      break;
    case AgentWriteReq::kOneBuffer:
      static_cast<ISAWriteFileCB*>(cb)->on_write_file(result, handle, count > 0 ? buffers[0].buf : nullptr,
                                                      req->offset, req->total_length, written, ctx);
      break;
    case AgentWriteReq::kList:
      static_cast<ISAWriteFileCB2*>(cb)->on_write_file2(result, handle, req->offset, buffers, count, written, ctx);
      break;
    default:
      static_cast<ISAWriteClusterFileCB2*>(cb)->on_write_cluster_file2(&resp.results, &req->handles, req->offset,
                                                                       buffers, count, written, ctx);
  }
  return true;
}
