/*
 * Offers the agent's asynchronous operations as blocking calls. A BlockAgent method puts a
 * completion object on its stack, run() issues the request and waits on that object's event, and
 * the method then copies the results out and returns the error number. The completion stores its
 * results first and signals last, which is the whole handshake between the completing side and the
 * waiting caller. Events come from a capped free list shared by the process, so a call normally
 * creates none. When no event can be had, nothing is issued and the call returns 300.
 */
#include "storage/agent/engine/sync_facade.h"

#include <cstring>
#include <memory>

#include "platform/guarded_copy.h"
#include "storage/wire/agent_log.h"

namespace {

// Free events, used last in, first out. They are owned by the list while they are in it and by a
// Waiter while it lives.
struct EventStack {
  std::mutex lock;
  std::vector<plat::Event*> free;  // guarded by lock
};

EventStack& stack() {
  // Never deleted, so a call that ends during static destruction can still give its event back.
  // The static's initialisation is thread-safe.
  static EventStack* s = new EventStack;  // lives for the process
  return *s;
}

// What every completion of the facade holds: the event it signals, the
// error number it received.
class Waiter {
 public:
  // pop() gives null when no event can be allocated. run() tests this through ok() before anything
  // touches the event.
  Waiter() : event_(SAAgentEventPool::pop()) {}
  // Runs after run() has consumed the signal, so the event goes back to the pool unset. A null
  // event is ignored by push.
  ~Waiter() { SAAgentEventPool::push(event_); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  bool ok() const { return event_ != nullptr; }
  // The caller's timeout plays no part here; it is handed to the agent's asyn_ call, and this wait
  // ends when the completion signals.
  void wait() { event_->wait(-1); }
  // Stays 300 until a completion writes it, the same number run() returns when there is no event.
  uint32_t error = 300;

 protected:
  // Must be the last thing a completion does. Once the event is set, the caller may wake and
  // destroy this object with its stack frame, so result fields are written before it and no member
  // is used after it.
  void done(uint32_t e) {
    error = e;
    event_->set();
  }

 private:
  plat::Event* event_;
};

// Serves the operations whose answer is used for its error number alone; the other arguments are
// dropped. Having many callback interfaces as bases, it converts to whichever one an asyn_ call
// takes, so one class does for create, delete, close, flush, move and the attribute setters.
class CreateFileCB : public ISACreatFileCB2, public ISACreatFileCB, public ISADelFileCB, public ISACloseFileCB,
                     public ISAFlushFileCB, public ISASetEndOfFileCB, public ISASetFileInlineAttr,
                     public ISAMoveFileCB, public ISACreateDirCB, public ISADelDirCB, public ISASetFileExtAttr,
                     public Waiter {
 public:
  void on_creat_file2(uint32_t e, const char*, uint64_t, uint32_t, uint8_t, uint32_t, int64_t, uint8_t, void*) override {
    done(e);
  }
  void on_creat_file(uint32_t e, const char*, uint64_t, uint32_t, void*) override { done(e); }
  void on_del_file(uint32_t e, const char*, void*) override { done(e); }
  void on_close_file(uint32_t e, uint64_t, void*) override { done(e); }
  void on_flush_file(uint32_t e, const char*, uint64_t, uint64_t, void*) override { done(e); }
  void on_set_end_of_file(uint32_t e, const char*, uint64_t, void*) override { done(e); }
  void on_set_file_inline_attr(uint32_t e, const char*, const InlineAttr*, uint32_t, uint32_t, void*) override {
    done(e);
  }
  void on_move_file(uint32_t e, const char*, const char*, uint8_t, void*) override { done(e); }
  void on_create_dir(uint32_t e, const char*, void*) override { done(e); }
  void on_del_dir(uint32_t e, const char*, void*) override { done(e); }
  void on_set_file_ext_attr(uint32_t e, const char*, uint32_t, uint32_t, void*) override { done(e); }
};

// Keeps the new handle beside the error. The handle is stored whatever the error is, and remains 0
// if no completion ran.
class SACreateOpenCB : public ISACreatOpenCB, public Waiter {
 public:
  void on_creat_open(uint32_t e, uint64_t h, const char*, uint64_t, uint32_t, uint32_t, const StorageStrategy*,
                     void*) override {
    handle = h;
    done(e);
  }
  uint64_t handle = 0;
};

// Keeps the byte count the completion reports, so that a write that fell short can be told from a
// full one.
class SACreateWriteFileCB : public ISACreateWriteFileCB, public Waiter {
 public:
  void on_create_write_file(uint32_t e, const char*, uint64_t, uint32_t, void*, const char*, uint64_t, uint32_t,
                            uint32_t w, void*) override {
    written = w;
    done(e);
  }
  uint32_t written = 0;
};

// Takes both values of an open answer before signalling; they stay 0 when the request was not
// issued.
class OpenFileCB : public ISAOpenFileCB, public Waiter {
 public:
  void on_open_file(uint32_t e, const char*, uint64_t h, uint32_t v, void*) override {
    handle = h;
    open_value = v;
    done(e);
  }
  uint64_t handle = 0;
  uint32_t open_value = 0;
};

// Copies the data into the caller's buffer inside the completion, before the signal, so the caller
// does not depend on the agent's data pointer afterwards.
class ReadFileCB : public ISAReadFileCB, public Waiter {
 public:
  explicit ReadFileCB(char* buffer) : buffer_(buffer) {}
  void on_read_file(uint32_t e, uint64_t, const char* data, uint64_t, uint32_t, uint32_t returned, void*) override {
    // Set to 0 first so that a failed copy reports no bytes. Null data or a count of 0 skips the
    // copy and leaves the error as received.
    length = 0;
    if (data != nullptr && returned > 0) {
      // The copy reports which side faulted. For 4096 returned bytes and an unreadable source, the
      // caller gets error 14 and length 0, even if the answer itself carried 0.
      const plat::CopyFault fault = plat::guarded_copy(buffer_, data, returned);
      if (fault == plat::CopyFault::source) {
        agent_log(3, "ReadFileCB::on_read_file", "内部地址非法:%p,len:%u", static_cast<const void*>(data), returned);
        e = 14;
      } else if (fault == plat::CopyFault::destination) {
        agent_log(3, "ReadFileCB::on_read_file", "用户地址非法:%p,len:%u", static_cast<void*>(buffer_), returned);
        e = 14;
      } else {
        length = returned;
      }
    }
    done(e);
  }
  uint32_t length = 0;

 private:
  char* buffer_;
};

// Passes on the shared memory pointer without copying. This object does not release it in its
// destructor; the method that issued the read must hand it on or release it.
class ReadFileCB2 : public ISAReadFileCB2, public Waiter {
 public:
  void on_read_file2(uint32_t e, uint64_t, ISharedMem* d, uint64_t, uint32_t, void*) override {
    data = d;
    done(e);
  }
  ISharedMem* data = nullptr;
};

// One completion class for both write forms. It implements several callback interfaces, so
// write_file_2 casts to the one that is meant.
class WriteFileCB : public ISAWriteFileCB, public ISAWriteFileCB2, public ISACreateWriteFileCB, public Waiter {
 public:
  void on_write_file(uint32_t e, uint64_t, const char*, uint64_t, uint32_t, uint32_t w, void*) override {
    written = w;
    done(e);
  }
  void on_write_file2(uint32_t e, uint64_t, uint64_t, const GMBUF*, uint32_t, uint32_t w, void*) override {
    written = w;
    done(e);
  }
  void on_create_write_file(uint32_t e, const char*, uint64_t, uint32_t, void*, const char*, uint64_t, uint32_t,
                            uint32_t w, void*) override {
    written = w;
    done(e);
  }
  uint32_t written = 0;
};

// Holds the mapping block for the issuing method, which must give it to its caller or release it,
// as with ReadFileCB2.
class GetFileMappingBlockCB : public ISAGetFileMappingBlockCB, public Waiter {
 public:
  void on_get_file_mapping_block(uint32_t e, uint64_t, uint64_t, IFileMappingBlock* b, void*) override {
    block = b;
    done(e);
  }
  IFileMappingBlock* block = nullptr;
};

// Holds the length until get_file_len copies it out; 0 stands when no completion ran.
class GetFilelenCB : public ISAGetFileLenCB, public Waiter {
 public:
  void on_get_file_len(uint32_t e, const char*, uint64_t l, void*) override {
    length = l;
    done(e);
  }
  uint64_t length = 0;
};

// Holds the one byte of bits that the answer carries for the queried start index.
class QueryBlockValidInfo : public ISAQueryBlockValidInfo, public Waiter {
 public:
  void on_query_block_valid_info(uint32_t e, const char*, uint32_t, uint8_t b, void*) override {
    bits = b;
    done(e);
  }
  uint8_t bits = 0;
};

// Writes straight into the caller's structure from the completion, so `out` must stay valid until
// the call returns. A null answer leaves the structure as it was.
class GetFileAttr : public ISAGetFileAttr, public Waiter {
 public:
  explicit GetFileAttr(FileAttr* out) : out_(out) {}
  void on_get_file_attr(uint32_t e, const char*, const FileAttr* attr, void*) override {
    if (out_ != nullptr && attr != nullptr) *out_ = *attr;
    done(e);
  }

 private:
  FileAttr* out_;
};

// Copies the attribute bytes directly into the caller's buffer. The length received is used for
// the copy but not passed on, so the caller learns just the error number.
class GetFileExtAttrCB : public ISAGetFileExtAttr, public Waiter {
 public:
  explicit GetFileExtAttrCB(void* buffer) : buffer_(buffer) {}
  void on_get_file_ext_attr(uint32_t e, const char*, const uint8_t* data, uint32_t, uint32_t length, void*) override {
    if (data != nullptr && length > 0) {
      const plat::CopyFault fault = plat::guarded_copy(buffer_, data, length);
      if (fault != plat::CopyFault::none) {
        // Format and pointer are chosen by the same test, so the logged address belongs to the
        // side that faulted.
        agent_log(3, "GetFileExtAttrCB::on_get_file_ext_attr",
                  fault == plat::CopyFault::source ? "内部地址非法:%p,len:%u" : "用户地址非法:%p,len:%u",
                  fault == plat::CopyFault::source ? static_cast<const void*>(data) : buffer_, length);
        e = 14;
      }
    }
    done(e);
  }

 private:
  void* buffer_;
};

// Copies the whole map, because the pointer is not used beyond the callback. A null map leaves
// `entries` empty.
class GetDirContentCB : public ISAGetDirContentCB, public Waiter {
 public:
  void on_get_dir_content(uint32_t e, const char*, SADirMap* m, void*) override {
    if (m != nullptr) entries = *m;
    done(e);
  }
  SADirMap entries;
};

// Keeps a copy of the statistic; a null answer leaves the default-constructed value, which
// get_dir_statistic then hands out.
class GetDirStatisticCB : public ISAGetDirStatisticCB, public Waiter {
 public:
  void on_get_dir_statistic(uint32_t e, const char*, const DirStatistic* s, void*) override {
    if (s != nullptr) statistic = *s;
    done(e);
  }
  DirStatistic statistic;
};

// Shared by the four disk operations. Each reports its error number alone; the disk list that
// comes with on_make_disks_normal is dropped.
class SynAgentMakeDisksNormalCB : public ISAMakeDisksNormalCB, public ISAAddDiskCB, public ISARemoveDiskCB,
                                  public ISAReplaceDiskCB, public Waiter {
 public:
  void on_make_disks_normal(uint32_t e, const std::vector<uint8_t>*, void*) override { done(e); }
  void on_add_disk(uint32_t e, const char*, void*) override { done(e); }
  void on_remove_disk(uint32_t e, const char*, void*) override { done(e); }
  void on_replace_disk(uint32_t e, uint32_t, void*) override { done(e); }
};

// Fills the caller's RunInfo from inside the completion, and leaves it untouched when the answer
// has none or the caller passed null.
class GetServerRunInfoCB : public ISAGetRunInfoCB, public Waiter {
 public:
  explicit GetServerRunInfoCB(RunInfo* out) : out_(out) {}
  void on_get_run_info(uint32_t e, const RunInfo* info, void*) override {
    if (out_ != nullptr && info != nullptr) *out_ = *info;
    done(e);
  }

 private:
  RunInfo* out_;
};

// Turns the rows of 260 characters into strings, so the names no longer depend on the agent's
// array.
class GetBadReportCB : public ISAGetBadReportCB, public Waiter {
 public:
  void on_get_bad_report(uint32_t e, const char (*n)[260], uint32_t count, void*) override {
    // A null array counts as no names, whatever `count` says.
    names.assign(n == nullptr ? 0 : count, std::string());
    // strnlen stops at 259, so a row without a terminator is not read past its end: 260 non-zero
    // characters give a name of 259.
    for (uint32_t i = 0; n != nullptr && i < count; ++i) names[i].assign(n[i], strnlen(n[i], 259));
    done(e);
  }
  std::vector<std::string> names;
};

// Keeps a copy of the address; with a null answer the default-constructed address remains.
class GetServiceAddrCB : public ISAGetServiceAddrCB, public Waiter {
 public:
  void on_get_service_addr(uint32_t e, const GMAddrEx* a, void*) override {
    if (a != nullptr) address = *a;
    done(e);
  }
  GMAddrEx address;
};

// Passes the response on for error 0 alone, unlike GetFileAttr, which copies any attribute block
// it is given. On failure the caller's block keeps its old content.
class AgentWriteClusterfileInlineAttrCB : public ISASetClusterFileInlineAttr, public Waiter {
 public:
  explicit AgentWriteClusterfileInlineAttrCB(InlineAttr* out) : out_(out) {}
  void on_set_cluster_file_inline_attr(uint32_t e, const char*, const InlineAttr*, uint32_t, uint32_t,
                                       const InlineAttr* response, void*) override {
    if (e == 0 && out_ != nullptr && response != nullptr) *out_ = *response;
    done(e);
  }

 private:
  InlineAttr* out_;
};

// Runs one waiting operation: no event, 300 and nothing started; else issue,
// wait, return the completion's error.
template <class Cb, class Issue>
uint32_t run(Cb& cb, const char* function, Issue&& issue) {
  // Tested before issuing: a completion without an event would have nothing to signal, and the
  // caller nothing to wait on.
  if (!cb.ok()) {
    agent_log(3, function, "%s->fail to create event.", function);
    return 300;
  }
  // The completion may arrive before wait() is reached, even from within this call. The event then
  // stays set and the wait returns at once.
  issue();
  cb.wait();
  return cb.error;
}

}  // namespace

// Takes the most recently returned event, or creates one in automatic-reset mode. Automatic reset
// matters for reuse: the wait that sees the signal also clears it, so the next user starts with an
// unset event.
plat::Event* SAAgentEventPool::pop() {
  EventStack& s = stack();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.free.empty()) {
      plat::Event* e = s.free.back();
      s.free.pop_back();
      return e;
    }
  }
  // Allocated outside the lock, so other callers are not held up. The nothrow form gives null on
  // lack of memory, which becomes 300 in run().
  return new (std::nothrow) plat::Event(plat::Event::Reset::automatic, false);
}

// Takes ownership of the event: it is kept while fewer than kCapacity are free, and deleted
// otherwise. It must not be set when it comes back, or the next call would return before its own
// completion.
void SAAgentEventPool::push(plat::Event* event) {
  if (event == nullptr) return;
  EventStack& s = stack();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.free.size() < kCapacity) {
      // The first push reserves the full capacity, so later ones do not reallocate under the lock.
      if (s.free.capacity() < kCapacity) s.free.reserve(kCapacity);
      s.free.push_back(event);
      return;
    }
  }
  // Reached when the list is full; the lock is already released.
  delete event;
}

// Counts idle events; those held by running calls are not included.
size_t SAAgentEventPool::free_count() {
  EventStack& s = stack();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.free.size();
}

bool BlockAgent::init_local_channel() { return agent_.init_local_channel(); }

bool BlockAgent::init_remote_channel(const GMAddrEx* address) { return agent_.init_remote_channel(address); }

uint32_t BlockAgent::create_file(const char* path, uint64_t length, const InlineAttr* inline_block,
                                 uint32_t file_type, uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::create_file", [&] {
    // CreateFileCB implements two create interfaces; the cast names the one this request completes
    // through. The completion is on_creat_file.
    agent_.asyn_create_file(path, length, file_type, static_cast<ISACreatFileCB*>(&cb), inline_block, nullptr,
                            timeout, address);
  });
}

uint32_t BlockAgent::create_file(const char* path, uint64_t length, uint32_t file_type, uint32_t timeout,
                                 const GMAddrEx* address) {
  // The null is the inline block: this form creates the file without one.
  return create_file(path, length, nullptr, file_type, timeout, address);
}

uint32_t BlockAgent::create_file2(const char* path, uint64_t length, const StorageStrategy* strategy,
                                  const InlineAttr* inline_block, uint32_t file_type, uint32_t timeout,
                                  const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::create_file2", [&] {
    // Completes through on_creat_file2, the other create interface of the same callback class.
    agent_.asyn_create_file2(path, length, strategy, static_cast<ISACreatFileCB2*>(&cb), inline_block, nullptr,
                             file_type, timeout, address);
  });
}

uint32_t BlockAgent::create_file2(const char* path, uint64_t length, const StorageStrategy* strategy,
                                  uint32_t file_type, uint32_t timeout, const GMAddrEx* address) {
  // Same request with a null inline block; the strategy is kept.
  return create_file2(path, length, strategy, nullptr, file_type, timeout, address);
}

// Creates and opens in one request. The unnamed pointer parameter is ignored, so whatever the
// caller passes there has no effect.
uint32_t BlockAgent::create_open_file(const char* path, uint64_t* handle, uint64_t length,
                                      const StorageStrategy* strategy, void*, const InlineAttr* inline_block,
                                      uint32_t file_type, uint32_t timeout, const GMAddrEx* address) {
  SACreateOpenCB cb;
  const uint32_t e = run(cb, "BlockAgent::create_open_file", [&] {
    agent_.asyn_create_open_file(path, length, strategy, file_type, inline_block, &cb, nullptr, timeout, address, 1);
  });
  // Written on failure too: when no event could be had, the caller gets 300 and a handle of 0, not
  // its old value.
  if (handle != nullptr) *handle = cb.handle;
  return e;
}

uint32_t BlockAgent::create_open_file(const char* path, uint64_t* handle, uint64_t length,
                                      const StorageStrategy* strategy, void* unused, uint32_t file_type,
                                      uint32_t timeout, const GMAddrEx* address) {
  // The null stands for the inline block. `unused` is passed along to a parameter that ignores it.
  return create_open_file(path, handle, length, strategy, unused, nullptr, file_type, timeout, address);
}

// Creates a file and writes its first data in one request, so there is one wait and one error for
// both steps.
uint32_t BlockAgent::create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type,
                                       uint64_t value, const char* data, uint32_t data_length,
                                       const InlineAttr* inline_block, uint32_t* written, uint32_t timeout,
                                       const GMAddrEx* address) {
  SACreateWriteFileCB cb;
  const uint32_t e = run(cb, "BlockAgent::create_write_file", [&] {
    agent_.asyn_create_write_file(path, length, pointer, file_type, value, data, data_length, inline_block, &cb,
                                  nullptr, timeout, address);
  });
  // The count is handed out whatever the error is; look at both. It is 0 when the request was not
  // issued.
  if (written != nullptr) *written = cb.written;
  return e;
}

uint32_t BlockAgent::create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type,
                                       uint64_t value, const char* data, uint32_t data_length, uint32_t* written,
                                       uint32_t timeout, const GMAddrEx* address) {
  // The null takes the inline block's place, ahead of `written`.
  return create_write_file(path, length, pointer, file_type, value, data, data_length, nullptr, written, timeout,
                           address);
}

uint32_t BlockAgent::del_file(const char* path, uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::del_file", [&] { agent_.asyn_del_file(path, &cb, nullptr, timeout, address); });
}

// Differs from del_file in passing delete_flag on to the agent; the completion is handled the same
// way.
uint32_t BlockAgent::del_file2(const char* path, uint8_t delete_flag, uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::del_file2",
             [&] { agent_.asyn_del_file2(path, delete_flag, &cb, nullptr, timeout, address); });
}

// Both outputs may be null independently. When given, they are overwritten on failure as well,
// with 0 if no completion ran.
uint32_t BlockAgent::open_file(const char* path, uint64_t* handle, uint32_t* open_value, uint32_t timeout,
                               const GMAddrEx* address) {
  OpenFileCB cb;
  const uint32_t e =
      run(cb, "BlockAgent::open_file", [&] { agent_.asyn_open_file(path, &cb, nullptr, timeout, address); });
  if (handle != nullptr) *handle = cb.handle;
  if (open_value != nullptr) *open_value = cb.open_value;
  return e;
}

// Closing needs a completion too: the caller is held until the agent has answered, and the
// returned error is that of the close.
uint32_t BlockAgent::close_file(uint64_t handle, uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::close_file", [&] { agent_.asyn_close_file(handle, &cb, nullptr, timeout, address); });
}

// The completion fills `buffer` before this returns. If 4096 bytes are asked for and 1000 come
// back, the first 1000 bytes are written, *read_length is 1000 and the rest of the buffer is left
// alone.
uint32_t BlockAgent::read_file(uint64_t handle, char* buffer, uint64_t offset, uint32_t length,
                               uint32_t* read_length, uint8_t cache, uint32_t preread_block_size, uint32_t priority,
                               uint32_t timeout, const GMAddrEx* address) {
  ReadFileCB cb(buffer);
  const uint32_t e = run(cb, "BlockAgent::read_file", [&] {
    agent_.asyn_read_file(handle, offset, length, cache, preread_block_size, &cb, priority, nullptr, timeout, address);
  });
  if (read_length != nullptr) *read_length = cb.length;
  return e;
}

// Reads without copying: the caller receives the shared memory object and takes over its release.
// `*data` is overwritten on every call, so an object still held there must be released or kept
// elsewhere first.
uint32_t BlockAgent::read_file_2(uint64_t handle, ISharedMem** data, uint64_t offset, uint32_t length, uint8_t cache,
                                 uint32_t preread_block_size, uint32_t priority, uint32_t timeout,
                                 const GMAddrEx* address) {
  ReadFileCB2 cb;
  const uint32_t e = run(cb, "BlockAgent::read_file_2", [&] {
    agent_.asyn_read_file_2(handle, offset, length, cache, preread_block_size, &cb, priority, nullptr, timeout,
                            address);
  });
  if (data != nullptr) {
    *data = cb.data;
  } else if (cb.data != nullptr) {
    // With no place to put it, the object is released here; otherwise its reference would be lost
    // with the callback.
    cb.data->release();
  }
  return e;
}

// Same ownership rules as read_file_2; the difference lies in the agent call it issues.
uint32_t BlockAgent::read_file_2_check(uint64_t handle, ISharedMem** data, uint64_t offset, uint32_t length,
                                       uint8_t cache, uint32_t preread_block_size, uint32_t priority,
                                       uint32_t timeout, const GMAddrEx* address) {
  ReadFileCB2 cb;
  const uint32_t e = run(cb, "BlockAgent::read_file_2_check", [&] {
    agent_.asyn_read_file_2_check(handle, offset, length, cache, preread_block_size, &cb, priority, nullptr, timeout,
                                  address);
  });
  if (data != nullptr) {
    *data = cb.data;
  } else if (cb.data != nullptr) {
    // Nobody else will take the object when `data` is null, so its reference is given back here.
    cb.data->release();
  }
  return e;
}

// `buffer` must stay unchanged until the call returns, since the request is issued with the
// caller's pointer.
uint32_t BlockAgent::write_file(uint64_t handle, uint64_t offset, const char* buffer, uint32_t length,
                                uint32_t* written, uint32_t timeout, const GMAddrEx* address) {
  WriteFileCB cb;
  const uint32_t e = run(cb, "BlockAgent::write_file", [&] {
    agent_.asyn_write_file(handle, offset, buffer, length, &cb, nullptr, timeout, address);
  });
  if (written != nullptr) *written = cb.written;
  return e;
}

uint32_t BlockAgent::write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                  uint32_t* written, uint32_t timeout, const GMAddrEx* address) {
  WriteFileCB cb;
  const uint32_t e = run(cb, "BlockAgent::write_file_2", [&] {
    // The cast picks the second write interface. The typed last argument takes part in choosing
    // the agent's overload, so its type matters as well as its value.
    agent_.asyn_write_file_2(handle, offset, buffers, count, static_cast<ISAWriteFileCB2*>(&cb), nullptr, timeout,
                             address, uint8_t{1});
  });
  if (written != nullptr) *written = cb.written;
  return e;
}

uint32_t BlockAgent::write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                  uint32_t* written, uint32_t write_option, uint32_t timeout,
                                  const GMAddrEx* address) {
  WriteFileCB cb;
  const uint32_t e = run(cb, "BlockAgent::write_file_2", [&] {
    // Here write_option comes directly after the callback, before the null context pointer; that
    // order tells this overload from the others.
    agent_.asyn_write_file_2(handle, offset, buffers, count, static_cast<ISAWriteFileCB2*>(&cb), write_option,
                             nullptr, timeout, address);
  });
  if (written != nullptr) *written = cb.written;
  return e;
}

uint32_t BlockAgent::write_file_2_cluster(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                          uint32_t* written, uint32_t timeout, const GMAddrEx* address) {
  WriteFileCB cb;
  const uint32_t e = run(cb, "BlockAgent::write_file_2", [&] {
    // The null is typed as void* so that it is taken for the context pointer and not for a number
    // such as a write option.
    agent_.asyn_write_file_2(handle, offset, buffers, count, static_cast<ISAWriteFileCB2*>(&cb),
                             static_cast<void*>(nullptr), timeout, address);
  });
  if (written != nullptr) *written = cb.written;
  return e;
}

// The caller owns the returned block and must release it. There is no address parameter, unlike in
// the read and write calls.
uint32_t BlockAgent::get_file_mapping_block(uint64_t handle, uint64_t offset, IFileMappingBlock** block,
                                            uint32_t timeout) {
  GetFileMappingBlockCB cb;
  const uint32_t e = run(cb, "BlockAgent::get_file_mapping_block",
                         [&] { agent_.asyn_get_file_mapping_block(handle, offset, &cb, nullptr, timeout); });
  if (block != nullptr) {
    *block = cb.block;
  } else if (cb.block != nullptr) {
    // A caller that passes null gets the error alone, and the block is given back at once.
    cb.block->release();
  }
  return e;
}

uint32_t BlockAgent::flush_file(const char* path, uint64_t offset, uint64_t length, uint32_t timeout,
                                const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::flush_file",
             [&] { agent_.asyn_flush_file(path, offset, length, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::get_file_len(const char* path, uint64_t* length, uint32_t timeout, const GMAddrEx* address) {
  GetFilelenCB cb;
  const uint32_t e =
      run(cb, "BlockAgent::get_file_len", [&] { agent_.asyn_get_file_len(path, &cb, nullptr, timeout, address); });
  // Overwritten whatever the error is, so a length of 0 means an empty file only when the call
  // succeeded.
  if (length != nullptr) *length = cb.length;
  return e;
}

uint32_t BlockAgent::set_end_of_file(const char* path, uint64_t end, uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::set_end_of_file",
             [&] { agent_.asyn_set_end_of_file(path, end, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::set_file_inline_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                          uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::set_file_inline_attr", [&] {
    agent_.asyn_set_file_inline_attr(path, data, offset, length, &cb, nullptr, timeout, address);
  });
}

uint32_t BlockAgent::get_file_attr(const char* path, FileAttr* attr, uint32_t, uint32_t timeout,
                                   const GMAddrEx* address) {
  // The unnamed number is dropped; both forms send the same request.
  return get_file_attr(path, attr, timeout, address);
}

uint32_t BlockAgent::get_file_attr(const char* path, FileAttr* attr, uint32_t timeout, const GMAddrEx* address) {
  // The callback gets the caller's pointer directly, so there is nothing to copy out after the
  // wait.
  GetFileAttr cb(attr);
  return run(cb, "BlockAgent::get_file_attr",
             [&] { agent_.asyn_get_file_attr(path, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::set_file_ext_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                       uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::set_file_ext_attr", [&] {
    agent_.asyn_set_file_ext_attr(path, data, offset, length, &cb, nullptr, timeout, address);
  });
}

// The number of bytes received is not reported, so a caller that expects less than `length` has to
// tell from the content.
uint32_t BlockAgent::get_file_ext_attr(const char* path, uint32_t offset, uint32_t length, void* buffer,
                                       uint32_t timeout, const GMAddrEx* address) {
  // The completion copies into `buffer` itself and turns a faulting copy into error 14.
  GetFileExtAttrCB cb(buffer);
  return run(cb, "BlockAgent::get_file_ext_attr",
             [&] { agent_.asyn_get_file_ext_attr(path, offset, length, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::query_block_valid_info(const char* path, uint32_t begin_index, uint8_t* bits, uint32_t timeout,
                                            const GMAddrEx* address) {
  QueryBlockValidInfo cb;
  const uint32_t e = run(cb, "BlockAgent::query_block_valid_info", [&] {
    agent_.asyn_query_block_valid_info(path, begin_index, &cb, nullptr, timeout, address);
  });
  // Becomes 0 when no completion ran; the error number has to be checked before the bits are used.
  if (bits != nullptr) *bits = cb.bits;
  return e;
}

uint32_t BlockAgent::move_file(const char* source, const char* destination, uint8_t move_flag, uint32_t timeout,
                               const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::move_file",
             [&] { agent_.asyn_move_file(source, destination, move_flag, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::create_dir(const char* path, uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::create_dir", [&] { agent_.asyn_create_dir(path, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::del_dir(const char* path, uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::del_dir", [&] { agent_.asyn_del_dir(path, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::del_dir2(const char* path, uint32_t timeout, const GMAddrEx* address) {
  CreateFileCB cb;
  return run(cb, "BlockAgent::del_dir", [&] { agent_.asyn_del_dir2(path, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::get_dir_content(const char* path, SADirMap& entries, uint8_t value1, uint8_t value2,
                                     uint32_t timeout, const GMAddrEx* address) {
  GetDirContentCB cb;
  const uint32_t e = run(cb, "BlockAgent::get_dir_content", [&] {
    agent_.asyn_get_dir_content(path, &cb, value1, value2, nullptr, timeout, address);
  });
  // Replaces the caller's map instead of adding to it, on failure too, where it usually ends up
  // empty. Moving is fine because the callback is about to be destroyed.
  entries = std::move(cb.entries);
  return e;
}

uint32_t BlockAgent::get_dir_statistic(const char* path, DirStatistic* statistic, uint32_t timeout,
                                       const GMAddrEx* address) {
  GetDirStatisticCB cb;
  const uint32_t e = run(cb, "BlockAgent::get_dir_statistic",
                         [&] { agent_.asyn_get_dir_statistic(path, &cb, nullptr, timeout, address); });
  // Unlike get_file_attr, this overwrites the caller's structure even when no statistic arrived,
  // with the default-constructed one.
  if (statistic != nullptr) *statistic = cb.statistic;
  return e;
}

uint32_t BlockAgent::replace_disk(uint32_t disk, uint32_t timeout, const GMAddrEx* address) {
  SynAgentMakeDisksNormalCB cb;
  return run(cb, "BlockAgent::replace_disk", [&] { agent_.asyn_replace_disk(disk, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::add_disk(const char* disk, uint32_t timeout, const GMAddrEx* address) {
  SynAgentMakeDisksNormalCB cb;
  return run(cb, "BlockAgent::add_disk", [&] { agent_.asyn_add_disk(disk, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::remove_disk(const char* disk, uint32_t timeout, const GMAddrEx* address) {
  SynAgentMakeDisksNormalCB cb;
  return run(cb, "BlockAgent::remove_disk", [&] { agent_.asyn_remove_disk(disk, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::get_run_info(RunInfo* info, uint32_t timeout, const GMAddrEx* address) {
  // `info` is filled by the completion and stays as it was if no run information arrived.
  GetServerRunInfoCB cb(info);
  return run(cb, "BlockAgent::get_run_info", [&] { agent_.asyn_get_run_info(&cb, nullptr, timeout, address); });
}

// Fills as many entries as fit, while `count` reports all names received: with a capacity of 10
// and 25 names, 10 entries are written and *count is 25. Passing null entries asks for the number
// alone.
uint32_t BlockAgent::get_bad_report(SABadReportEntry* entries, uint32_t capacity, uint32_t* count, uint32_t timeout,
                                    const GMAddrEx* address) {
  GetBadReportCB cb;
  const uint32_t e =
      run(cb, "BlockAgent::get_bad_report", [&] { agent_.asyn_get_bad_report(&cb, nullptr, timeout, address); });
  for (uint32_t i = 0; entries != nullptr && i < capacity && i < cb.names.size(); ++i) {
    // Names have at most 259 characters, so the 260 here leave room for the terminator and nothing
    // is cut off.
    std::snprintf(entries[i].text, 260, "%s", cb.names[i].c_str());
    entries[i].length = static_cast<uint32_t>(std::strlen(entries[i].text));
  }
  // Set after the loop from the full list, so compare it with `capacity` before walking the
  // entries.
  if (count != nullptr) *count = static_cast<uint32_t>(cb.names.size());
  return e;
}

uint32_t BlockAgent::get_service_addr(GMAddrEx* address, uint32_t timeout) {
  GetServiceAddrCB cb;
  const uint32_t e =
      run(cb, "BlockAgent::get_service_addr", [&] { agent_.asyn_get_service_addr(&cb, nullptr, timeout); });
  // Written even if the call failed, in which case it may be a default-constructed address.
  if (address != nullptr) *address = cb.address;
  return e;
}

uint32_t BlockAgent::set_cluster_file_inline_attr(const char* path, const void* data, uint32_t offset,
                                                  uint32_t length, InlineAttr* block, uint32_t option,
                                                  uint32_t timeout, const GMAddrEx* address) {
  // `block` receives the response's inline attributes on success and is left untouched on error,
  // so its old content may still be used then.
  AgentWriteClusterfileInlineAttrCB cb(block);
  return run(cb, "BlockAgent::set_cluster_file_inline_attr", [&] {
    agent_.asyn_set_cluster_file_inline_attr(path, data, offset, length, &cb, option, nullptr, timeout, address);
  });
}

uint32_t BlockAgent::set_cluster_file_end(const char* path, uint64_t end, const InlineAttr* inline_block,
                                          uint32_t timeout, const GMAddrEx* address) {
  // The answer is used for its error number alone, so the general callback is enough here.
  CreateFileCB cb;
  return run(cb, "BlockAgent::set_cluster_file_end",
             [&] { agent_.asyn_set_cluster_file_end(path, end, inline_block, &cb, nullptr, timeout, address); });
}

uint32_t BlockAgent::make_disks_normal(const std::vector<uint8_t>& disks, uint32_t timeout, const GMAddrEx* address) {
  // `disks` is read from the caller's vector, which must not change until the call returns.
  SynAgentMakeDisksNormalCB cb;
  return run(cb, "BlockAgent::make_disks_normal",
             [&] { agent_.asyn_make_disks_normal(disks, &cb, nullptr, timeout, address); });
}
