/*
 * Stands in for the storage agent in tests, with no storage node behind it. A request method runs
 * on its caller's thread: it asks the matching on_ script, or a built-in default, for the outcome
 * at once, then posts a record of the call together with a closure holding the answer. One thread
 * runs these closures in the order they were posted, so callbacks come one at a time. Scripts are
 * read without the lock and so must be set before the requests that use them, and callback objects
 * and contexts must live until their answer has run.
 */
#include "storage/access/testing/fake_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace access_test {

namespace {
// A request that names no address is recorded, and shown to its script, as port 0.
uint16_t port_of(const GMAddrEx* address) { return address ? address->port : 0; }

// Fields other than these three keep FakeCall's defaults until the request method fills in the
// ones it records.
FakeCall make_call(const char* op, uint16_t port, const std::string& path = {}) {
  FakeCall call;
  call.op = op;
  call.port = port;
  call.path = path;
  return call;
}
}  // namespace

// The first 8 bytes of the inline attribute take the update time in the machine's own byte order,
// and byte 8 takes the number of copies. The slice kind is stored as unsigned, so -1 becomes
// 0xFFFFFFFF.
FileAttr file_attr(uint64_t update_time, uint8_t copies, uint64_t length, int32_t slice_kind) {
  FileAttr attr;
  attr.length = length;
  std::memcpy(attr.inline_attr.data(), &update_time, 8);
  attr.inline_attr.data()[8] = copies;
  attr.value68 = static_cast<uint32_t>(slice_kind);
  return attr;
}

// The thread may enter run() before the constructor has returned, so the members run() uses have
// to be initialised ahead of thread_.
FakeAgent::FakeAgent() : thread_([this] { run(); }) {}

// Joins only after the queue has been emptied: answers still waiting are delivered from here, even
// under hold(true), so their callbacks must outlive the agent.
FakeAgent::~FakeAgent() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void FakeAgent::run() {
  std::unique_lock hold(lock_);
  for (;;) {
    // Stopping overrides a hold. Without that, a held queue would never empty and the destructor's
    // join would wait for ever.
    changed_.wait(hold, [this] { return stopping_ || (!queue_.empty() && !held_); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto answer = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so drain() can't mistake an empty queue for a finished
    // answer while the last one is still running.
    busy_ = true;
    // The callback runs unlocked because it may send another request or read calls(), and both
    // take lock_, which is not recursive.
    hold.unlock();
    answer();
    hold.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

// The call is recorded when the request is made, not when it is answered, so a test can hold the
// answers and already see the call. Recording and queueing under one lock keeps posted calls in
// the same order as their answers.
void FakeAgent::post(FakeCall call, std::function<void()> answer) {
  std::lock_guard hold(lock_);
  calls_.push_back(std::move(call));
  queue_.push_back(std::move(answer));
  changed_.notify_all();
}

// Holds back the answers not yet begun; one already running finishes. Releasing needs the notify,
// since the thread sleeps while held.
void FakeAgent::hold(bool on) {
  std::lock_guard hold(lock_);
  held_ = on;
  changed_.notify_all();
}

// Also waits for requests a callback makes, because they are queued before busy_ is cleared. While
// answers are held it blocks until another thread releases them, and called from a callback it
// would wait for itself.
void FakeAgent::drain() {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [this] { return queue_.empty() && !busy_; });
}

std::vector<FakeCall> FakeAgent::calls() {
  std::lock_guard hold(lock_);
  return calls_;
}

std::vector<FakeCall> FakeAgent::calls_of(const std::string& op) {
  std::vector<FakeCall> out;
  // Works on the copy calls() returns, so lock_ must not be taken here as well.
  for (const FakeCall& c : calls()) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Marks the test as failed but lets it run on, as ADD_FAILURE does not return from the caller.
void FakeAgent::unscripted(const char* op) { ADD_FAILURE() << "FakeAgent: " << op << " is not scripted"; }

void FakeAgent::asyn_get_file_attr(const char* path, uint32_t, ISAGetFileAttr* cb, void* context, uint32_t timeout,
                                   const GMAddrEx* address) {
  asyn_get_file_attr(path, cb, context, timeout, address);
}

void FakeAgent::asyn_get_file_attr(const char* path, ISAGetFileAttr* cb, void* context, uint32_t timeout,
                                   const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  // With no script every path answers error 2, so a test has to script the files it wants found.
  AttrReply reply = on_attr ? on_attr(port, p) : AttrReply{2, {}};
  FakeCall call = make_call("attr", port, p);
  call.timeout = timeout;
  // The closure owns copies of the reply and the path. The pointers handed to the callback are
  // therefore good only until it returns.
  post(std::move(call), [=] { cb->on_get_file_attr(reply.error, p.c_str(), reply.error == 0 ? &reply.attr : nullptr, context); });
}

void FakeAgent::asyn_open_file(const char* path, ISAOpenFileCB* cb, void* context, uint32_t timeout,
                               const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  // The default handle shows which node gave it: port 7001 yields 8001.
  OpenReply reply = on_open ? on_open(port, p) : OpenReply{0, 1000u + port};
  FakeCall call = make_call("open", port, p);
  call.timeout = timeout;
  post(std::move(call), [=] { cb->on_open_file(reply.error, p.c_str(), reply.error == 0 ? reply.handle : 0, 0, context); });
}

void FakeAgent::asyn_open_file(uint64_t, const char* path, ISAOpenFileCB* cb, void* context, uint32_t timeout,
                               const GMAddrEx* address) {
  asyn_open_file(path, cb, context, timeout, address);
}

void FakeAgent::asyn_close_file(uint64_t handle, ISACloseFileCB* cb, void* context, uint32_t,
                                const GMAddrEx* address) {
  FakeCall call = make_call("close", port_of(address));
  call.handle = handle;
  const uint32_t error = on_close ? on_close(call.port, handle) : 0;
  post(call, [=] { cb->on_close_file(error, handle, context); });
}

void FakeAgent::asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, uint8_t, uint32_t preread,
                               ISAReadFileCB* cb, uint32_t, void* context, uint32_t, const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  ReadReply reply = on_read ? on_read(port, handle, offset, length) : ReadReply{0, std::string(length, 'x')};
  FakeCall call = make_call("read", port);
  call.handle = handle;
  call.offset = offset;
  call.length = length;
  call.preread = preread;
  post(call, [=] {
    // Error 302 delivers its bytes just as success does; any other error gives a null pointer and
    // length 0. The length reported is that of the scripted data, so a script returning 100 bytes
    // for a 4096-byte read reports 100.
    const bool data = reply.error == 0 || reply.error == 302;
    cb->on_read_file(reply.error, handle, data ? reply.data.data() : nullptr, offset, length,
                     data ? static_cast<uint32_t>(reply.data.size()) : 0, context);
  });
}

void FakeAgent::asyn_query_block_valid_info(const char* path, uint32_t begin_index, ISAQueryBlockValidInfo* cb,
                                            void* context, uint32_t, const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  // As with attributes, an unscripted query answers error 2, with no bits set.
  BlockReply reply = on_blocks ? on_blocks(port, p) : BlockReply{2, 0};
  post(make_call("blocks", port, p), [=] { cb->on_query_block_valid_info(reply.error, p.c_str(), begin_index, reply.bits, context); });
}

void FakeAgent::asyn_create_file2(const char* path, uint64_t length, const StorageStrategy* strategy,
                                  ISACreatFileCB2* cb, const InlineAttr* inline_block, void* context,
                                  uint32_t file_type, uint32_t, const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  FakeCall call = make_call("create", port, p);
  if (inline_block) call.inline_attr = *inline_block;
  if (strategy) call.options = *strategy;
  const uint32_t error = on_create ? on_create(port, p) : 0;
  post(call, [=] { cb->on_creat_file2(error, p.c_str(), length, file_type, 0, 0, 0, 0, context); });
}

void FakeAgent::asyn_create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type,
                                       uint64_t value, const char* data, uint32_t data_length,
                                       const InlineAttr* inline_block, ISACreateWriteFileCB* cb, void* context,
                                       uint32_t, const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  FakeCall call = make_call("create_write", port, p);
  // Records the size of the data sent, not the file length, which is only passed back to the
  // callback.
  call.length = data_length;
  if (inline_block) call.inline_attr = *inline_block;
  const uint32_t error = on_create ? on_create(port, p) : 0;
  post(call, [=] {
    // The data pointer is handed back uncopied, so the caller's buffer must last until the answer.
    // The script is on_create, shared with asyn_create_file2.
    cb->on_create_write_file(error, p.c_str(), length, file_type, pointer, data, value, data_length,
                             error == 0 ? data_length : 0, context);
  });
}

void FakeAgent::asyn_create_dir(const char* path, ISACreateDirCB* cb, void* context, uint32_t,
                                const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  const uint32_t error = on_mkdir ? on_mkdir(port, p) : 0;
  post(make_call("mkdir", port, p), [=] { cb->on_create_dir(error, p.c_str(), context); });
}

void FakeAgent::asyn_del_file2(const char* path, uint8_t delete_flag, ISADelFileCB* cb, void* context, uint32_t,
                               const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  FakeCall call = make_call("delete", port, p);
  call.mode = delete_flag;
  const uint32_t error = on_delete ? on_delete(port, p) : 0;
  post(call, [=] { cb->on_del_file(error, p.c_str(), context); });
}

void FakeAgent::asyn_create_open_file(const char* path, uint64_t length, const StorageStrategy*, uint32_t file_type,
                                      const InlineAttr* inline_block, ISACreatOpenCB* cb, void* context, uint32_t,
                                      const GMAddrEx* address, uint8_t) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  FakeCall call = make_call("create_open", port, p);
  if (inline_block) call.inline_attr = *inline_block;
  // Shares on_open and its default handles with the plain open, so one script decides both; the op
  // name tells the calls apart.
  OpenReply reply = on_open ? on_open(port, p) : OpenReply{0, 1000u + port};
  post(call, [=] {
    cb->on_creat_open(reply.error, reply.error == 0 ? reply.handle : 0, p.c_str(), length, file_type, 0, nullptr,
                      context);
  });
}

// Records one call per handle but answers once for the whole write. targets[0] is the proxy and
// handle i belongs to targets[i + 1]: with ports 9000, 7001, 7002 and two handles, the calls show
// ports 7001 and 7002, both with proxy 9000. With no handles, nothing is recorded or answered. The
// buffers array is not copied and must last until the answer.
void FakeAgent::asyn_write_cluster_file_2(const std::vector<uint64_t>& handles, uint64_t offset, const GMBUF* buffers,
                                          uint32_t count, ISAWriteClusterFileCB2* cb, void* context, uint32_t,
                                          const std::vector<GMAddrEx>& targets) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += buffers[i].len;
  std::vector<uint32_t> results;
  // Taken before lock_, and held while on_write runs, so that script may call calls() but must not
  // start a cluster write or cluster open itself.
  std::lock_guard order(write_order_);  // the calls of one write stay together
  for (size_t i = 0; i < handles.size(); ++i) {
    const uint16_t port = i + 1 < targets.size() ? targets[i + 1].port : 0;
    FakeCall call = make_call("write", port);
    call.handle = handles[i];
    call.offset = offset;
    call.length = total;
    call.proxy = targets.empty() ? 0 : targets[0].port;
    results.push_back(on_write ? on_write(port, offset, total) : 0);
    // Only the last handle posts the answer, since by then results has an entry for each handle
    // and the closure copies it whole.
    if (i + 1 < handles.size()) {
      std::lock_guard hold(lock_);
      calls_.push_back(call);
    } else {
      post(call, [=] { cb->on_write_cluster_file2(&results, &handles, offset, buffers, count, total, context); });
    }
  }
}

void FakeAgent::asyn_set_cluster_file_inline_attr(const char* path, const void* data, uint32_t, uint32_t length,
                                                  ISASetClusterFileInlineAttr* cb, uint32_t, void* context, uint32_t,
                                                  const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  FakeCall call = make_call("attr_set", port, p);
  // Keeps at most the first 16 bytes; a shorter attribute leaves the remaining bytes at their
  // defaults.
  std::memcpy(call.inline_attr.data(), data, std::min<uint32_t>(length, 16));
  const uint32_t error = on_attr_set ? on_attr_set(port) : 0;
  post(call, [=] { cb->on_set_cluster_file_inline_attr(error, p.c_str(), nullptr, 0, 0, nullptr, context); });
}

void FakeAgent::asyn_set_cluster_file_end(const char* path, uint64_t end, const InlineAttr* inline_block,
                                          ISASetEndOfFileCB* cb, void* context, uint32_t, const GMAddrEx* address) {
  const uint16_t port = port_of(address);
  const std::string p = path;
  FakeCall call = make_call("set_end", port, p);
  // The new end of the file is recorded in the offset field.
  call.offset = end;
  if (inline_block != nullptr) call.inline_attr = *inline_block;
  const uint32_t error = on_set_end ? on_set_end(port) : 0;
  post(call, [=] { cb->on_set_end_of_file(error, p.c_str(), end, context); });
}

void FakeAgent::asyn_open_cluster_file(const char* path, ISAOpenClusterFileCB* cb, void* context, uint32_t,
                                       const std::vector<GMAddrEx>& targets) {
  const std::string p = path;
  std::vector<uint32_t> results;
  std::vector<uint64_t> handles;
  std::lock_guard order(write_order_);
  // Starts at 1 because targets[0] is the proxy, not a node to open on. A list of fewer than two
  // targets records nothing and brings no answer.
  for (size_t i = 1; i < targets.size(); ++i) {
    const uint16_t port = targets[i].port;
    FakeCall call = make_call("open_cluster", port, p);
    call.proxy = targets[0].port;
    // Port 7001 yields 12001 here, against 8001 from a plain open, so the two kinds of handle
    // differ for the same node.
    const OpenReply reply = on_open_cluster ? on_open_cluster(port) : OpenReply{0, 5000u + port};
    results.push_back(reply.error);
    // A failed node still takes a place, with handle 0, so that results and handles stay matched
    // by index.
    handles.push_back(reply.error == 0 ? reply.handle : 0);
    if (i + 1 < targets.size()) {
      std::lock_guard hold(lock_);
      calls_.push_back(call);
    } else {
      post(call, [=] { cb->on_open_cluster_file(&results, p.c_str(), &handles, 0, context); });
    }
  }
}

}  // namespace access_test
