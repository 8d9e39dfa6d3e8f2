/*
 * Runs each read of a cluster file as a heap-allocated session that drives itself from one
 * asynchronous answer to the next. The path is the node list, then a storage handle on the front
 * node, then the read itself. A failed open or read goes back to send_read_req, which takes the
 * next node off the list. Each path ends in call_back_user, which answers the caller, deletes the
 * session and then lowers the shared in-flight count. The session holds a shared pointer to its
 * reader, so the reader outlives its reads even if its owner lets go of it.
 */
#include "storage/access/core/file_reader.h"

#include <cstring>
#include <mutex>
#include <new>

#include "storage/access/core/access_log.h"
#include "storage/common/sa_error.h"

namespace {

constexpr uint32_t kAgentTimeoutMs = 20000;
constexpr size_t kNameField = 256;  // name plus its terminating zero
// The constructor increments before it reads, so the first reader is number 1. With the per-reader
// request number this makes the log prefix: "ReadIO[2][5]" is the fifth read of the second reader.
std::atomic<uint32_t> g_reader_numbers{0};

// Log calls pass the result straight to %s, so a null text must not get through.
const char* text_of(int32_t error) {
  const char* t = sa_error_text(error);
  return t ? t : "unknown error number";
}

// The node of log lines: the fourth byte of its id in hex.
std::string short_tag(const NodeRecord& node) { return node_id_of(node).hex().substr(6, 2); }

// Owns itself: it is created in asyn_read_file and deleted in call_back_user. It waits for one
// answer at a time, and the handler of that answer either sends the next request or ends the
// session.
class ReadFileSession final : public IANTGetFileLenCB, public IANTGetFileHandleCB, public ISAReadFileCB {
 public:
  ReadFileSession(std::shared_ptr<FileReader> reader, AgentRef agent, const ReadRequest& request, IFRReadFileCB* cb)
      : reader_(std::move(reader)),
        agent_(std::move(agent)),
        request_(request),
        cb_(cb),
        number_(reader_->next_request_number()) {
    // Counted here and released in call_back_user, so a session that ended any other way would
    // leave the in-flight count raised.
    reader_->services.reads.add();
  }

  void start() {
    access_log(1,
               "ReadIO[%u][%u] recv read req fn:%s,offset:%llu, readLen:%d, preReadBlockSize:%d, cache:%s,"
               "task_prior:%d,is_force_check:%s",
               reader_->number(), number_, reader_->name().c_str(),
               static_cast<unsigned long long>(request_.offset), request_.length, request_.preread,
               request_.cache ? "true" : "false", request_.priority, request_.force_check ? "true" : "false");
    // The last statement, because the answer can run through to call_back_user and delete the
    // session; nothing after this call may touch a member.
    reader_->services.items.asyn_get_access_nodes(reader_->cluster_id(), reader_->store_path(), reader_->file_id(),
                                                  this);
  }

  void on_ant_get_filelen(int32_t error, uint32_t, const char*, uint64_t, const FileAttrRecord& attr,
                          const NodeList& nodes, uint64_t) override {
    access_log(1, "ReadIO[%u][%u] get access node asyn result:[%d],nodesize:%d", reader_->number(), number_, error,
               static_cast<int>(nodes.size()));
    {
      std::lock_guard hold(lock_);
      candidates_.insert(candidates_.end(), nodes.begin(), nodes.end());
    }
    if (error != 0) {
      call_back_user(error, 0, nullptr);
      return;
    }
    // Must be resolved before the first node is tried: the value is later cast to unsigned, where
    // -1 would become 4294967295. For example, slice kind 1 turns -1 into 65536.
    if (request_.preread == -1) request_.preread = static_cast<int32_t>(slice_size_of(attr.slice_kind));
    send_read_req();
  }

  void on_ant_get_file_handle(int32_t error, uint64_t handle, uint64_t) override {
    access_log(1, "ReadIO[%u][%u] open file{ %s}on node:%s ec:%d ,hdl:%llu ", reader_->number(), number_,
               reader_->store_path().c_str(), short_tag(current_).c_str(), error,
               static_cast<unsigned long long>(handle));
    // A failed open moves on to the next node without setting last_error_. If no node opens the
    // file, the read therefore ends with 320 and not with the open error.
    if (error != 0) {
      access_log(1,
                 "ReadIO[%u][%u] file:%s offset:%llu len:%d preReadSize:%d asyn get file handle failed,错误码：%d,"
                 "port:%d",
                 reader_->number(), number_, reader_->name().c_str(), static_cast<unsigned long long>(request_.offset),
                 request_.length, request_.preread, error, current_.storage_address.port);
      send_read_req();
      return;
    }
    access_log(1, "ReadIO[%u][%u] read on node:%s ,hdl:%llu ", reader_->number(), number_,
               short_tag(current_).c_str(), static_cast<unsigned long long>(handle));
    handle_ = handle;
    if (request_.warm_up) {
      // Feeds a made-up answer into the normal path: result 0, no data, 1 byte requested and 0
      // returned, which ends in call_back_user(0, 0, nullptr).
      on_read_file(0, handle, nullptr, 0, 1, 0, nullptr);  // the warm-up: nodes and handle were the point
      return;
    }
    // attempts_ counts nodes, not opens, so re-opening a stale handle on the first node still
    // reads ahead, while the second node and later ones get 0.
    const uint32_t preread = attempts_ > 1 ? 0 : static_cast<uint32_t>(request_.preread);
    agent_->get()->asyn_read_file(handle, request_.offset, static_cast<uint32_t>(request_.length),
                                  request_.cache ? 1 : 0, preread, this, static_cast<uint32_t>(request_.priority),
                                  nullptr, kAgentTimeoutMs, &current_.storage_address);
  }

  void on_read_file(uint32_t result, uint64_t handle, const char* data, uint64_t, uint32_t requested,
                    uint32_t returned, void*) override {
    access_log(1, "ReadFileSession::on_read_file ReadIO[%u][%u] read on node:%s cb result:%u ,hdl:%llu ,req_len:%u,resp_len:%u ",
               reader_->number(), number_, short_tag(current_).c_str(), result,
               static_cast<unsigned long long>(handle), requested, returned);
    const int32_t error = static_cast<int32_t>(result);
    if (error == static_cast<int32_t>(sa_err::kBadHandle)) {
      uint64_t stale = handle;
      // The refused handle has to leave the table before ask_handle runs, or the same handle could
      // be handed out again.
      reader_->services.items.remove_file_handle(current_.start_stamp, reader_->file_id(), node_id_of(current_),
                                                 stale);
      // A stale handle is re-opened on the same node, a bounded number of
      // times: a node that keeps answering 9 is given up like any failure.
      if (++reopens_ <= FileReader::kStaleReopens) {
        ask_handle();
        return;
      }
    }
    {
      std::lock_guard hold(lock_);
      // Stored before the result is judged, so that send_read_req finds it if this was the last
      // node.
      last_error_ = error;
    }
    if (error == 0 || error == static_cast<int32_t>(sa_err::kEndOfFile)) {
      // Keeps the reported size within what the caller asked for: with length 4096 and 5000
      // returned, the caller is told 4096.
      if (returned > static_cast<uint32_t>(request_.length)) returned = static_cast<uint32_t>(request_.length);
      call_back_user(error, static_cast<int32_t>(returned), data);
      return;
    }
    if (error == static_cast<int32_t>(sa_err::kInvalid)) {
      call_back_user(error, 0, nullptr);
      return;
    }
    send_read_req();
  }

 private:
  // Takes the front candidate, so nodes are tried in the order the lookup gave and none is tried
  // twice unless it is listed twice. An empty list, also one that was empty from the start, ends
  // the read.
  void send_read_req() {
    bool none = false;
    int32_t last = 0;
    {
      std::lock_guard hold(lock_);
      if (candidates_.empty()) {
        none = true;
        last = last_error_;
      } else {
        current_ = candidates_.front();
        candidates_.erase(candidates_.begin());
        ++attempts_;
        reopens_ = 0;
      }
    }
    // Handled after the lock is released, since call_back_user takes lock_ itself and then
    // destroys it.
    if (none) {
      access_log(1, "ReadIO[%u][%u] run out of node", reader_->number(), number_);
      // Example: node A answers the read with error 5 and node B cannot be opened, so the caller
      // gets 5. Had A failed at the open too, last would be 0 and the caller would get 320.
      call_back_user(last != 0 ? last : 320, 0, nullptr);
      return;
    }
    ask_handle();
  }

  void ask_handle() {
    // A node with a nonzero flag is asked for without an address; the others are reached at their
    // storage address.
    const GMAddrEx* address = current_.node_flag != 0 ? nullptr : &current_.storage_address;
    reader_->services.items.asyn_get_file_handle(reader_->store_path(), current_.start_stamp, reader_->file_id(),
                                                 node_id_of(current_), address, this);
  }

  // The single exit of a session. The caller must return at once afterwards, because the object no
  // longer exists.
  void call_back_user(int32_t error, int32_t read, const char* data) {
    int32_t last;
    {
      std::lock_guard hold(lock_);
      last = last_error_;
    }
    access_log(1, "ReadIO[%u][%u] ec:%s,readLen:%d, sa_last_ec:%s", reader_->number(), number_, text_of(error), read,
               text_of(last));
    cb_->on_fr_read_file(error, reader_->handle(), reader_->name().c_str(), request_.offset, data, request_.length,
                         read, request_.force_check, request_.context);
    if (error != 0 && error != static_cast<int32_t>(sa_err::kEndOfFile)) {
      access_log(3, "ReadIO[%u][%u] faile ec：%s file: %s offset:%llu len:%d preReadSize:%d log:%s",
                 reader_->number(), number_, text_of(error), reader_->name().c_str(),
                 static_cast<unsigned long long>(request_.offset), request_.length, request_.preread, "");
    }
    // Fetched before the delete, which drops reader_ and perhaps the reader with it. done() comes
    // last, so whoever waits for the count to drop does not go on while the session still exists.
    InFlight& reads = reader_->services.reads;
    delete this;
    reads.done();
  }

  // Must stay declared ahead of number_: members are initialised in declaration order, and number_
  // is drawn from reader_.
  std::shared_ptr<FileReader> reader_;
  AgentRef agent_;
  ReadRequest request_;
  IFRReadFileCB* const cb_;
  const uint32_t number_;
  std::mutex lock_;
  NodeList candidates_;   // guarded by lock_
  uint8_t attempts_ = 0;  // guarded by lock_ (read by the one active step)
  int32_t last_error_ = 0;  // guarded by lock_
  // One step runs at a time (one answer awaited), so these need no lock.
  NodeRecord current_;
  uint64_t handle_ = 0;
  int reopens_ = 0;
};

}  // namespace

uint32_t slice_size_of(int32_t slice_kind) {
  switch (slice_kind) {
    case 0: return 8192;
    case 1: return 65536;
    case 2: return 262144;
    default: return 1048576;
  }
}

FileReader::FileReader(ReaderServices s, uint64_t handle)
    : services(s), handle_(handle), number_(++g_reader_numbers) {}

// The reader must already be held by a shared_ptr, because the warm-up read calls
// shared_from_this. A return of 0 says only that the name was accepted; the outcome of the warm-up
// goes to the log through on_fr_read_file.
int32_t FileReader::init(uint32_t cluster_id, const char* name) {
  // The terminating zero counts, so 255 characters fit and 256 are refused.
  if (name == nullptr || std::strlen(name) + 1 > kNameField) return static_cast<int32_t>(sa_err::kInvalid);
  if (!get_store_path(name, store_path_, file_id_)) {
    access_log(3, "FileReader[%u] %s: no file id (digest failed)", number_, name);
    return static_cast<int32_t>(sa_err::kFailure);
  }
  name_ = name;
  cluster_id_ = cluster_id;
  ReadRequest warm;
  warm.offset = 0;
  warm.length = 1;
  warm.cache = true;
  warm.preread = 0;
  warm.priority = 3;
  warm.context = 1;
  warm.warm_up = true;
  asyn_read_file(warm, this);
  return 0;
}

void FileReader::asyn_read_file(const ReadRequest& request, IFRReadFileCB* cb) {
  AgentRef agent = services.agents.get();
  if (!agent) {
    // Answered inside the call, before a session exists, so the in-flight count is not touched
    // here or in the out-of-memory case below.
    cb->on_fr_read_file(314, handle_, store_path_.c_str(), request.offset, nullptr, request.length, 0,
                        request.force_check, request.context);
    return;
  }
  auto* session = new (std::nothrow) ReadFileSession(shared_from_this(), std::move(agent), request, cb);
  if (session == nullptr) {
    access_log(3, "FileReader[%u] %s new ReadFileSession fail.", number_, name_.c_str());
    cb->on_fr_read_file(static_cast<int32_t>(sa_err::kNoMemory), handle_, store_path_.c_str(), request.offset,
                        nullptr, request.length, 0, request.force_check, request.context);
    return;
  }
  session->start();
}

void FileReader::on_fr_read_file(int32_t error, uint64_t handle, const char* name, uint64_t, const char*, int32_t,
                                 int32_t, bool, uint64_t) {
  access_log(1, "ret %s handle %llu filename %s ", text_of(error), static_cast<unsigned long long>(handle), name);
}
