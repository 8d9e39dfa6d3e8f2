// The data path: read and write requests, their replies, and the objects
// handed to readers.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "corekit/mempool/xmem_pool.h"
#include "platform/guarded_copy.h"
#include "platform/clock.h"
#include "storage/wire/agent_config.h"
#include "storage/wire/agent_log.h"
#include "storage/agent/engine/agent_requests.h"
#include "storage/agent/engine/asyn_block_agent.h"
#include "storage/agent/engine/request_completion.h"
#include "storage/wire/share_mem_head.h"

namespace {

// Bounds the wait for a block's lock word in both places that take it, set_modified_range and
// write_data_to_block. Past it they give up without touching the block.
constexpr GMInterval kBlockLockWait{"block_agent.block_lock", 5000};
constexpr uint32_t kBlockBusy = 16;  // EBUSY: a block's lock word stayed taken

// Data of a read held for the reader until release(): a remote read's
// receive buffer, or a lent block of the local service, whose data area is
// read-only while held.
class SASharedMem final : public ISharedMem {
 public:
  // This form leaves agent_ null, and release() goes by that: the object then owns `buffer` and
  // gives it back to XMemPool. `data` points into that same buffer, so it dies with it.
  SASharedMem(char* buffer, const char* data, uint32_t length) : buffer_(buffer), data_(data), length_(length) {}
  // `data` lies inside the data area of `block`, checked by the caller.
  SASharedMem(AsynBlockAgent& agent, const MappedBlock& block, const char* data, uint64_t handle,
              uint64_t block_address, uint32_t length)
      : agent_(&agent),
        block_(block),
        data_size_(share_mem::block_data_size(block.address)),
        handle_(handle),
        block_address_(block_address),
        data_(data),
        length_(length) {}
  const char* data() override { return data_; }
  uint32_t length() override { return length_; }
  // Ends the reader's hold and deletes the object, so neither the object nor data() may be used
  // afterwards. With an agent it undoes what on_read_file set up: page protection, the mapped
  // view, then the lent block. Without one it only frees the receive buffer. A failed mprotect is
  // logged and the rest of the release still runs.
  void release() override {
    if (agent_ != nullptr) {
      char* area = block_.address + share_mem::kHeaderSize;
      if (::mprotect(area, data_size_, PROT_READ | PROT_WRITE) != 0) {
        agent_log(2, "SASharedMem::release", "fail to mprotect the block read-write: errno %d", errno);
      }
      // The view goes before the block is given back, as on the other paths of this file, so this
      // process holds no mapping of a block it has already returned. A block address of 0 means
      // the block was named but not lent, and nothing is returned.
      agent_->share_mem_manager().release_view(block_);
      if (block_address_ != 0) agent_->release_block(handle_, block_address_, false);
    } else {
      XMemPool::dealloc(buffer_);
    }
    delete this;
  }

 private:
  // Private, so the object can neither live on the stack nor be deleted by its holder; release()
  // is the only way out.
  ~SASharedMem() = default;
  char* buffer_ = nullptr;
  AsynBlockAgent* agent_ = nullptr;
  MappedBlock block_;
  uint32_t data_size_ = 0;
  uint64_t handle_ = 0;
  uint64_t block_address_ = 0;
  const char* data_ = nullptr;
  uint32_t length_;
};

// A lent block for writing in place (asyn_get_file_mapping_block).
class FileMappingBlock final : public IFileMappingBlock {
 public:
  FileMappingBlock(AsynBlockAgent& agent, const MappedBlock& block, uint64_t file_offset, uint64_t handle,
                   uint64_t block_address)
      : agent_(agent), block_(block), file_offset_(file_offset), handle_(handle), block_address_(block_address) {}
  char* data() override { return block_.address + share_mem::kHeaderSize; }
  uint32_t block_size() override { return share_mem::kDataSize; }
  uint64_t file_offset() override { return file_offset_; }
  // Records which bytes the caller has changed in place. Nothing is copied here: the caller writes
  // through data() first and then reports the range. The call has no result, so a range past the
  // block or a lock that stays taken leaves only a log line and no record.
  void set_modified_range(uint32_t offset_in_block, uint32_t length) override {
    // The sum is taken in 64 bits so that it cannot wrap: offset 0xFFFFFFFF with length 2 gives
    // 0x100000001 and is refused, where a 32-bit sum would give 1 and pass.
    if (static_cast<uint64_t>(offset_in_block) + length > block_size()) {
      agent_log(3, "FileMappingBlock::set_modified_range", "offset_in_block(%u)+len(%u)>block_size()", offset_in_block,
                length);
      return;
    }
    if (!share_mem::lock(block_.address, agent_instance_id(), kBlockLockWait.ms())) {
      agent_log(3, "FileMappingBlock::set_modified_range", "lock of the block stays taken by %llx; range not recorded",
                static_cast<unsigned long long>(share_mem::lock_owner(block_.address)));
      return;
    }
    // The range and the modified flag change under one hold of the lock word. The flag is set only
    // when a range was really recorded.
    if (share_mem::add_modified_range(block_.address, offset_in_block, length) != 0) {
      block_.address[share_mem::kModifiedFlagAt] = 1;
    }
    share_mem::unlock(block_.address);
  }
  // Gives back the view and the lent block and deletes the object. The pointer from data() is dead
  // after this, so set_modified_range has to come before it.
  void release() override {
    agent_.share_mem_manager().release_view(block_);
    agent_.release_block(handle_, block_address_, false);
    delete this;
  }

 private:
  ~FileMappingBlock() = default;
  AsynBlockAgent& agent_;
  MappedBlock block_;
  uint64_t file_offset_;
  uint64_t handle_;
  uint64_t block_address_;
};

// Requests of this file, reads and writes alike, are stamped with node 0 through this function.
uint8_t current_numa_node() { return 0; }

}  // namespace

// Common body of the three read calls. `completion` arrives as void* and is cast back by `form`:
// kPlain must come with an ISAReadFileCB and kObject with an ISAReadFileCB2, or the call goes
// through the wrong interface. When no request can be allocated, the completion is called from
// here with 12 before the function returns.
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
  // on_read_file relies on this mark: only a local request may have its reply name a shared memory
  // block.
  req->local = address == nullptr ? 1 : 0;
  req->handle = handle;
  req->offset = offset;
  req->length = length;
  req->numa_node = current_numa_node();
  req->cache = cache;
  req->preread_block_size = preread;
  req->priority = priority;
  req->force_check = force_check;
  // Only the upper limit is checked, so a read of length 0 goes on to dotask. After post_error or
  // dotask the request is no longer touched here.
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

// Turns a read reply into the one call of its completion. Each false return comes before that
// call, so the caller still holds the task and can report a failure once. keep_buffer becomes true
// only when the receive buffer has passed to a SASharedMem, and the caller must then not free it.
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
  // Tick differences are cut to 32 bits and read as signed, which keeps them right when the
  // counter wraps: created at 0xFFFFFFF0 and now at 0x10 gives 0x20, that is 32.
  const int64_t total = static_cast<int32_t>(now - req->created_time);
  const int64_t first = static_cast<int32_t>(req->sent_time - req->created_time);
  const int64_t second = static_cast<int32_t>(resp.svc_send_time - resp.svc_recv_time);
  // These two subtract ticks of different sides, so one alone is off by the difference of the
  // clocks, but their sum is not. Sent at 100 and back at 130, with service ticks 1105 and 1125:
  // the request shows 1005, the reply -995, together 10, which equals 30 minus the 20 spent in the
  // service.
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
  // A remote reply carries its bytes behind the fields; a block it names
  // lives in another machine's memory and is not looked at. A local reply
  // either carries them too or names a lent block.
  const bool names_block = req->local != 0 && resp.block.section_handle != 0;
  // The length the reply claims must be covered by the bytes that really arrived, or the reader
  // would be led past the end of the receive buffer.
  if (!names_block && resp.returned_length > resp.data_length) {
    agent_log(3, "AsynBlockAgent::on_read_file", "read reply of handle %llu says %u bytes, %u arrived",
              static_cast<unsigned long long>(req->handle), resp.returned_length, resp.data_length);
    return false;
  }
  // A block can be named without being lent. Only one with a block address has to go back through
  // release_block.
  const bool lent = names_block && resp.block.block_address != 0;
  MappedBlock block;
  bool mapped = false;
  uint32_t position = 0;  // of the data inside the block's data area
  if (names_block) {
    smm_.set_slot_count(resp.slots_per_view);
    mapped = smm_.map_block(block, resp.service_instance, resp.service_pid, resp.block.numa_node,
                            resp.block.section_handle, resp.block.view_offset, true);
    // With 300 the object form below finds no data and takes its last branch, so a lent block is
    // returned even though it was never mapped.
    if (!mapped) result = 300;
  }
  if (mapped) {
    // The bytes must lie inside the block's data area, as its header says.
    const uint32_t data_size = share_mem::block_data_size(block.address);
    // The block holds the file data at its offset modulo the data size. With a data size of
    // 1048576, offset 3200000 lies 54272 bytes into the area. A size of 0 is caught before the
    // division and refused below.
    position = data_size == 0 ? 0 : static_cast<uint32_t>(req->offset % data_size);
    if (data_size == 0 || uint64_t{position} + resp.returned_length > data_size) {
      agent_log(3, "AsynBlockAgent::on_read_file", "read reply of handle %llu: %u bytes at %u past block of %u",
                static_cast<unsigned long long>(req->handle), resp.returned_length, position, data_size);
      // Nothing has been handed to the reader yet, so the view and the lent block are given back
      // here before the reply is refused.
      smm_.release_view(block);
      if (lent) release_block(req->handle, resp.block.block_address, false);
      return false;
    }
  }
  // A named block that could not be mapped hands over nothing (result 300).
  const char* data = mapped        ? block.address + share_mem::kHeaderSize + position
                     : names_block ? nullptr
                                   : reinterpret_cast<const char*>(resp.data);
  // Without a data pointer the count must be 0 too, or the plain form would report bytes that it
  // cannot show.
  const uint32_t returned = data != nullptr ? resp.returned_length : 0;
  const CompletionTarget target{task->completion, task->context, task->drive, nullptr, 0};
  ReadOutcome outcome;
  if (req->form == AgentReadReq::kPlain) {
    outcome.data = data;
    outcome.returned = returned;
    // The plain form lends its pointer for the duration of the call only. The view and the block
    // are released right after it, so a reader that needs the bytes later has to copy them inside
    // the completion.
    complete_read(target, result, *req, outcome);
    if (mapped) smm_.release_view(block);
    if (lent) release_block(req->handle, resp.block.block_address, false);
  } else {
    // Result 302 also yields an object, provided that it brought bytes. Any other nonzero result
    // hands over none.
    const bool has_data = result == 0 || (result == 302 && resp.returned_length > 0);
    if (has_data && !names_block) {
      // The object takes over the whole receive buffer, because `data` points into the middle of
      // it. Setting keep_buffer belongs to this step: without it the buffer would be freed both by
      // the caller and by release().
      outcome.object = new SASharedMem(buffer, data, resp.returned_length);
      keep_buffer = true;
    } else if (has_data && mapped) {
      // The view and, if lent, the block now belong to the object, so this branch releases
      // neither. The pages are made read-only before complete_read gives the object to the reader.
      outcome.object = new SASharedMem(*this, block, data, req->handle, lent ? resp.block.block_address : 0,
                                       resp.returned_length);
      set_only_for_read(block.address);
    } else {
      if (mapped) smm_.release_view(block);
      if (lent) release_block(req->handle, resp.block.block_address, false);
    }
    complete_read(target, result, *req, outcome);
  }
  return true;
}

// Protects the data area only; the header in front of it stays writable. mprotect needs a
// page-aligned start, so the block address plus kHeaderSize must fall on a page boundary. A
// failure is logged and the reader then gets the data unprotected.
void AsynBlockAgent::set_only_for_read(char* block) {
  if (::mprotect(block + share_mem::kHeaderSize, share_mem::block_data_size(block), PROT_READ) != 0) {
    agent_log(2, "AsynBlockAgent::set_only_for_read", "fail to mprotect the block read-only: errno %d", errno);
  }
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
  // Length 0, a length above kMaxIoLength and a null buffer are all answered with 22 through
  // post_error. The request is filled in before this test because the completion reports its
  // offset and length.
  if (length >= 1 && length <= kMaxIoLength && buffer != nullptr) {
    dotask(0, address, req, timeout, context, cb, &one, 1, 0);
    return;
  }
  agent_log(3, "AsynBlockAgent::asyn_write_file", "bad parameter:handle:%llu offset:%llu len:%d ,buf=%p",
            static_cast<unsigned long long>(handle), static_cast<unsigned long long>(offset),
            static_cast<int>(length), static_cast<const void*>(buffer));
  post_error(22, req, context, cb, 0, &one, 1);
}

// Common body of the list and cluster writes. multi_form says which interface `completion` really
// is: ISAWriteClusterFileCB2 when true, ISAWriteFileCB2 when false. An empty `targets` makes the
// write local. The buffers are checked one by one before the request goes to dotask, and a bad one
// ends it with 22.
void AsynBlockAgent::write_file_2_imp(const std::vector<uint64_t>& handles, uint64_t offset, const GMBUF* buffers,
                                      uint32_t count, void* completion, uint32_t write_option, uint8_t cluster_form,
                                      void* context, uint32_t timeout, const std::vector<GMAddrEx>& targets,
                                      uint8_t caller_flag, bool multi_form) {
  auto* req = new (std::nothrow) AgentWriteReq;
  if (req == nullptr) {
    // The cluster form reports one result per handle, so a failed allocation has to fill the list:
    // three handles get {12, 12, 12}.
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
  // The first target becomes the address the request is sent to and the others travel inside it.
  // Targets A, B, C give address A and req->targets {B, C}.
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
  // Caps how many entries are read and reported. A count above kMaxBufferCount is refused further
  // down, but the loop and post_error must not walk the longer list before that.
  const uint32_t shown = count > kMaxBufferCount ? kMaxBufferCount : count;
  // Summed in 64 bits: two buffers of 0x80000000 bytes make 0x100000000, not 0, so the limit check
  // below sees the true size.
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
  // A sum beyond 32 bits is clamped, not cut: 0x100000005 becomes 0xFFFFFFFF, where a plain cast
  // would leave 5.
  req->total_length = static_cast<uint32_t>(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total);
  // A remote write travels as one gathered write of at most 20 buffers.
  const bool fits = count <= kMaxBufferCount && (address == nullptr || count <= kMaxRemoteWriteBuffers);
  // An empty list passes the loop untouched and fails here, since its total is 0.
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
  // This overload sends cluster form 0 and the caller's own flag; the other two send 1 for both.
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

// Asks for a block to write in place by sending a write request without buffers. The reply comes
// back through on_write_file, which sees kMappingBlock, copies nothing and hands out the mapped
// block as an IFileMappingBlock.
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
  // One byte cannot span two blocks, so the request concerns just the block that holds `offset`.
  req->total_length = 1;
  req->local = 1;
  req->numa_node = current_numa_node();
  dotask(0, nullptr, req, timeout, context, cb, nullptr, 0, 0);
}

// Finishes a write. If the reply is shared, the service has supplied blocks and the data is copied
// into them here; otherwise `written` is what the service reports. Views and lent blocks are given
// back before the completion runs, except for a mapping block, which its object keeps.
bool AsynBlockAgent::on_write_file(AgentTask* task, char* buffer, uint32_t length) {
  FileWriteResp resp;
  {
    XS_Buffer reader(buffer, length);
    resp.unserialize(reader);
  }
  auto* req = static_cast<AgentWriteReq*>(task->request);
  // A reply without results counts as failed with 300. With several results the first one decides
  // whether blocks are filled; the cluster completion still receives the full list.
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
  IFileMappingBlock* object = nullptr;
  bool release_needed = true;
  if (result == 0 && resp.shared != 0) {
    // From here on `written` counts the bytes this side places in blocks, not the length in the
    // reply.
    written = 0;
    std::vector<MappedBlock> mapped(resp.blocks.size());
    smm_.set_slot_count(resp.slots_per_view);
    // A shared reply must name at least one block. The code below uses blocks[0] whenever the
    // result is still 0, and this line is what makes that valid.
    if (resp.blocks.empty()) result = 300;
    // All blocks are mapped before the first byte is copied, so a block that cannot be mapped
    // fails the write without having changed any of the others.
    for (size_t i = 0; i < resp.blocks.size() && result == 0; ++i) {
      const BlockDesc& b = resp.blocks[i];
      if (!smm_.map_block(mapped[i], resp.service_instance, resp.service_pid, b.numa_node, b.section_handle,
                          b.view_offset, false)) {
        agent_log(3, "AsynBlockAgent::on_write_file", "get_share_mem[%d] fail", static_cast<int>(i));
        result = 300;
      }
    }
    // The first entry of the task's list is not the caller's data. The caller's buffers start at
    // index 1, and so the count is one less.
    const GMBUF* data = task->buffers != nullptr ? task->buffers + 1 : nullptr;
    const uint32_t data_count = task->buffer_count > 0 ? task->buffer_count - 1 : 0;
    if (result == 0 && req->form != AgentWriteReq::kMappingBlock) {
      const uint32_t block_size = resp.blocks[0].block_size == 0 ? share_mem::kDataSize : resp.blocks[0].block_size;
      const uint32_t position = static_cast<uint32_t>(req->offset % block_size);
      // Splits the write at block boundaries. With blocks of 1048576, offset 1048000 and 2000
      // bytes, the first part is the 576 bytes up to the boundary and the second the remaining
      // 1424.
      uint32_t part = std::min(block_size - position, req->total_length);
      uint32_t buffer_index = 0, buffer_pos = 0;
      for (size_t i = 0; i < mapped.size() && written < req->total_length; ++i) {
        // The file offset moves on with `written`, so a later block is filled from its start: in
        // the case above 1048000 + 576 modulo 1048576 is 0. buffer_index and buffer_pos are
        // carried by reference, so the next block continues in the middle of a buffer.
        const uint32_t ret = write_data_to_block(mapped[i], resp.handle, resp.blocks[i].block_address,
                                                 req->offset + written, data, data_count, part, written,
                                                 buffer_index, buffer_pos);
        if (ret != 0) {
          agent_log(3, "AsynBlockAgent::on_write_file", "write_data_to_block smv_array[%d] ret %d ",
                    static_cast<int>(i), static_cast<int>(ret));
          result = ret;
          break;
        }
        const uint32_t next = resp.blocks.size() > i + 1 && resp.blocks[i + 1].block_size != 0
                                  ? resp.blocks[i + 1].block_size
                                  : share_mem::kDataSize;
        part = std::min(next, req->total_length - written);
      }
      // Needed for code 75, which leaves the count of earlier blocks standing. A failed write
      // reports 0 bytes, even if some blocks were filled.
      if (result != 0) written = 0;
    }
    if (result == 0 && req->form == AgentWriteReq::kMappingBlock) {
      // Clearing the low 20 bits gives the file offset at which the 1 MiB range begins: 0x2345678
      // becomes 0x2300000.
      object = new FileMappingBlock(*this, mapped[0], req->offset & ~static_cast<uint64_t>(0xFFFFF),
                                    req->handles.empty() ? 0 : req->handles[0], resp.blocks[0].block_address);
      // The object now holds the view and the lent block and returns them in its release().
      // Emptying mapped[0] keeps the loop below from releasing the view under it, and
      // release_needed does the same for the block.
      release_needed = false;
      mapped[0] = MappedBlock();
    }
    for (MappedBlock& m : mapped) smm_.release_view(m);
  }
  // Runs after failures too, since the service lent the blocks whatever became of the copy.
  // Entries without a section handle are passed over.
  if (release_needed) {
    for (const BlockDesc& b : resp.blocks) {
      if (b.section_handle != 0) release_block(resp.handle, b.block_address, false);
    }
  }
  const CompletionTarget target{task->completion, task->context, task->drive,
                                 task->buffers != nullptr ? task->buffers + 1 : nullptr,
                                 task->buffer_count > 0 ? task->buffer_count - 1 : 0};
  // With no completion nobody would ever receive the object, so its view and block are released
  // here.
  if (target.completion == nullptr) {
    if (object != nullptr) object->release();
    return true;
  }
  WriteOutcome outcome;
  outcome.results = std::move(resp.results);
  outcome.written = written;
  outcome.object = object;
  complete_write(target, result, *req, outcome);
  return true;
}

// Copies one block's part of the write, from buffers[buffer_index] at buffer_pos onward, while
// holding the block's lock word. `written` grows by the recorded bytes. It returns 0, or 16 for a
// lock that stays taken, 74 for a header without a valid size, 14 for a memory fault and 75 when
// the range is not recorded. Each return after the lock is taken unlocks first.
uint32_t AsynBlockAgent::write_data_to_block(MappedBlock& block, uint64_t handle, uint64_t block_address,
                                             uint64_t file_offset, const GMBUF* buffers, uint32_t count,
                                             uint32_t part_length, uint32_t& written, uint32_t& buffer_index,
                                             uint32_t& buffer_pos) {
  char* b = block.address;
  if (!share_mem::lock(b, agent_instance_id(), kBlockLockWait.ms())) {
    // A writer that died holding the word must not hang us.
    agent_log(3, "AsynBlockAgent::write_data_to_block", "lock word of block %llu stays taken by %llx for %ums",
              static_cast<unsigned long long>(block_address),
              static_cast<unsigned long long>(share_mem::lock_owner(b)), kBlockLockWait.ms());
    written = 0;
    return kBlockBusy;
  }
  const uint32_t data_size = share_mem::block_data_size(b);
  if (data_size == 0) {
    share_mem::unlock(b);
    agent_log(3, "AsynBlockAgent::write_data_to_block", "block %llu: its header holds no valid data size",
              static_cast<unsigned long long>(block_address));
    written = 0;
    return 74;
  }
  const uint32_t position = static_cast<uint32_t>(file_offset % data_size);
  // The caller planned the part from the block size in the reply; the header's own size has the
  // last word, so the copy cannot run past the data area.
  if (part_length > data_size - position) part_length = data_size - position;
  char* to = b + share_mem::kHeaderSize + position;
  uint32_t copied = 0;
  while (copied < part_length && buffer_index < count) {
    const GMBUF& source = buffers[buffer_index];
    // Takes the smaller of what the part still needs and what the buffer still holds. Buffers of
    // 300 and 500 with a part of 576 give 300 and then 276, and the next block starts at byte 276
    // of the second buffer.
    const uint32_t n = std::min(part_length - copied, source.len - buffer_pos);
    // A bad address in the caller's buffer or in the mapping comes back as a fault instead of
    // ending the process. Bytes copied before the fault stay in the block, but no modified range
    // is recorded for them.
    const plat::CopyFault fault = plat::guarded_copy(to + copied, source.buf + buffer_pos, n);
    if (fault != plat::CopyFault::none) {
      share_mem::unlock(b);
      written = 0;
      if (fault == plat::CopyFault::source) {
        agent_log(3, "AsynBlockAgent::write_data_to_block",
                  "AsynBlockAgent::write_data_to_block:用户传入buffer[%u]内存非法:地址%p,长度%u", buffer_index,
                  static_cast<void*>(source.buf), source.len);
      } else {
        uint32_t tick = 0;
        std::memcpy(&tick, b + share_mem::kLastWriteTickAt, 4);
        agent_log(3, "AsynBlockAgent::write_data_to_block",
                  "AsynBlockAgent::write_data_to_block:内部映射内存非法:地址%p.文件句柄:%llu,块地址:%llu,%dms前访问过",
                  static_cast<void*>(to + copied), static_cast<unsigned long long>(handle),
                  static_cast<unsigned long long>(block_address), static_cast<int>(plat::tick_count() - tick));
      }
      return 14;
    }
    copied += n;
    buffer_pos += n;
    if (buffer_pos == source.len) {
      ++buffer_index;
      buffer_pos = 0;
    }
  }
  uint32_t result = 0;
  const uint32_t recorded = share_mem::add_modified_range(b, position, copied);
  // The bytes are in the block, yet without a recorded range they do not count as written, so
  // neither the flag nor `written` changes.
  if (recorded == 0) {
    result = 75;
  } else {
    b[share_mem::kModifiedFlagAt] = 1;
    written += recorded;
  }
  const uint32_t tick = plat::tick_count();
  // Stamps the block while it is still locked. The fault message above reads this tick to tell how
  // long ago the block was last written.
  std::memcpy(b + share_mem::kLastWriteTickAt, &tick, 4);
  share_mem::unlock(b);
  return result;
}
