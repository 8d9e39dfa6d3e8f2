/*
 * Answers one request message at a time: handle() reads the head, chooses a case by its code,
 * parses the body, calls the store, lender, disk set or peers, and serializes a reply. Many cases
 * go through answer() or answer_cmd(), which do the parsing and emitting; reads, writes, directory
 * lists and extended attributes build their replies by hand. Data that agents wrote in lent blocks
 * have to reach the files before the store works on them, hence the flushes ahead of store calls.
 * Cluster requests are split by target into plain ones, served here or passed to a peer.
 */
#include "tools/storage-service/request_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <type_traits>

#include "platform/clock.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "storage/wire/share_mem_head.h"
#include "storage/common/sa_error.h"

namespace {

constexpr uint32_t kNotSupported = 95;  // EOPNOTSUPP: shared blocks are not lent by this service
// Default capacity for emit() and also the bound that add_record() keeps its lists under, so the
// two have to change together.
constexpr uint32_t kReplyBuffer = 65536;
// Most targets of one cluster write or open (each other one is served on a
// thread of its own while the request runs).
constexpr size_t kMaxClusterTargets = 16;

// A reply type without a `result` member cannot carry an error number; answer() and emit() then
// send it with its default fields.
template <class T>
concept HasResult = requires(T t) { t.result; };

// One request: its header and the whole message.
struct Incoming {
  CmdHead head;
  // Not owned: the bytes must stay valid until handle() returns.
  const uint8_t* message;
  uint32_t length;
  uint32_t receive_tick;
};

// False when the message ends before its fields do. The request may then be partly filled, so
// callers must not act on it.
template <class Req>
bool parse(Req& request, const Incoming& in) {
  try {
    XS_Buffer reader(in.message, in.length);
    request.unserialize(reader);
    return true;
  } catch (const XS_NoSpaceException&) {
    return false;
  }
}

// Gives the reply the marks by which the sender matches it: the request's code plus one, and its
// `cmd_id` and `passwd`. It runs after the work is done, since the send time is taken here.
void seal(CmdHead& response, const Incoming& in) {
  response.cmd_type = in.head.cmd_type + 1;
  response.cmd_id = in.head.cmd_id;
  response.passwd = in.head.passwd;
  response.svc_recv_time = in.receive_tick;
  response.svc_send_time = plat::tick_count();
}

// Serializes `response` into `reply` (resized to what was written). A reply
// that does not fit its buffer is a fault of ours: answer 74 instead.
template <class Resp>
void emit(Resp& response, const Incoming& in, ReplyBytes& reply, uint32_t capacity = kReplyBuffer) {
  seal(response, in);
  // The writer fills a range of fixed size, so the buffer gets its full capacity first and is cut
  // to the written length afterwards.
  reply.resize(capacity);
  try {
    XS_Buffer writer(reply.data(), capacity);
    response.serialize(writer);
    reply.resize(writer.written());
  } catch (const XS_NoSpaceException&) {
    // Starts again from a default-built reply, which lacks the fields that did not fit. It needs
    // its own seal, and its bytes overwrite the partial ones from the start of the buffer.
    Resp fallback;
    seal(fallback, in);
    if constexpr (HasResult<Resp>) fallback.result = sa_err::kBadMessage;
    XS_Buffer writer(reply.data(), capacity);
    fallback.serialize(writer);
    reply.resize(writer.written());
  }
}

// The common shape: parse Req, let `body` fill Resp, emit. A request that
// does not parse gets Resp with result 74.
template <class Req, class Resp, class Body>
void answer(const Incoming& in, ReplyBytes& reply, Body body) {
  Req request;
  Resp response;
  // `body` runs only on a request that parsed, so it can use the fields without checking for that.
  // A reply is emitted either way, so the peer is not left waiting.
  if (parse(request, in)) {
    body(request, response);
  } else if constexpr (HasResult<Resp>) {
    response.result = sa_err::kBadMessage;
  }
  emit(response, in, reply);
}

// Cmd classes answer in their own layout with the response code.
template <class Cmd, class Body>
void answer_cmd(const Incoming& in, ReplyBytes& reply, Body body) {
  answer<Cmd, Cmd>(in, reply, [&](Cmd& request, Cmd& response) {
    // The copy sends the request's own fields back, so a body sets only what differs. The head is
    // copied as well, but emit() seals it afterwards.
    response = request;
    body(request, response);
  });
}

// Diagnostics over the shared blocks (see request_handler.h).
template <size_t N>
struct RecordWriter {
  // Zeroed at the start, so the part of a record behind the last put() is sent as zeros.
  WireBytes<N> bytes{};
  size_t at = 0;
  template <class T>
  RecordWriter& put(T value) {
    // T comes from the argument, so the type of the caller's expression decides the width of the
    // field and the place of those behind it. The caller has to keep the sum of the widths within
    // N.
    std::memcpy(bytes.data() + at, &value, sizeof(T));
    at += sizeof(T);
    return *this;
  }
};

// Appends `record` unless the list is full; clears `complete` then.
template <size_t N>
void add_record(std::vector<WireBytes<N>>& list, uint8_t& complete, const WireBytes<N>& record) {
  // Counts 4 bytes on top of each record and keeps 1024 for the head and other fields. With N = 16
  // a record takes 20 bytes, so 3225 records fit; with N = 288 it takes 292, so 220 fit.
  if ((list.size() + 1) * (N + 4) + 1024 > kReplyBuffer) {
    complete = 0;
    return;
  }
  list.push_back(record);
}

// Device and inode of an open handle's file; false when unknown.
bool key_of_handle(FileStore& store, uint64_t handle, struct stat& st) {
  // Works on a duplicate, so closing it leaves the store's handle open.
  const int fd = store.duplicate_fd(handle);
  if (fd < 0) return false;
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  return ok;
}

// The same for a path: the store's error number, 0 with `st` set.
uint32_t key_of_path(FileStore& store, const std::string& path, struct stat& st) {
  // The handle exists only to reach the file's identity and is closed again before the return,
  // whether or not fstat succeeded.
  uint64_t handle = 0;
  const uint32_t result = store.open_file(path, handle);
  if (result != 0) return result;
  const bool ok = key_of_handle(store, handle, st);
  store.close_file(handle);
  return ok ? 0 : sa_err::kInvalid;
}

std::vector<BlockLender::BlockUsage> usage_of(BlockLender* lender, const struct stat& st) {
  // Without a lender there are no shared blocks, so the usage reports come out empty instead of
  // failing.
  if (lender == nullptr) return {};
  return lender->usage(st.st_dev, st.st_ino);
}

// Device at byte 0, inode at 8, number of blocks at 16 and the sum of their holds at 20; the
// remaining 256 bytes stay zero.
WireBytes<280> file_record(uint64_t dev, uint64_t ino, const std::vector<BlockLender::BlockUsage>& blocks) {
  uint32_t holds = 0;
  for (const auto& b : blocks) holds += b.holds;
  RecordWriter<280> r;
  r.put(dev).put(ino).put(static_cast<uint32_t>(blocks.size())).put(holds);
  return r.bytes;
}

}  // namespace

RequestHandler::RequestHandler(FileStore& store, const ServiceIdentity& identity, BlockLender* lender, DiskSet* disks,
                               BadFileLog* bad_files, PeerLinks* peers)
    : store_(store), lender_(lender), disks_(disks), bad_files_(bad_files), peers_(peers), identity_(identity) {
  // Measures the serialized fields of a read reply once, so that a read can put its data behind
  // them before the fields are written. This relies on their size being the same whatever values
  // they hold.
  FileReadResp probe;
  std::vector<uint8_t> buffer(1024);
  XS_Buffer writer(buffer.data(), 1024);
  probe.serialize(writer);
  read_fields_size_ = writer.written();
}

// True means that `reply` holds an answer to send. False means nothing is to be sent: the head
// could not be read, the code is a one-way one, or it is unknown. `reply` is cleared only once the
// head has been read.
bool RequestHandler::handle(const uint8_t* message, uint32_t length, uint32_t receive_tick,
                            ReplyBytes& reply, const RequestPeer& peer) {
  Incoming in{CmdHead(), message, length, receive_tick};
  if (!peek_cmd_head(message, length, in.head)) return false;
  reply.clear();
  FileStore& store = store_;
  const ServiceIdentity& id = identity_;
  const uint32_t code = in.head.cmd_type;
  // Reads and writes are left out because they flush on their own paths, and a read or write that
  // is served by lending a block needs no full flush first. Releases and keep-alives do not use
  // the store.
  if (lender_ != nullptr && code != SA_RELEASE_BLOCK && code != SA_KEEP_CON_ALIVE && code != SA_READ_FILE_REQ &&
      code != SA_WRITE_FILE_REQ) {
    // Whatever else touches files sees what agents wrote in place.
    lender_->flush_dirty();
    if (code == SA_SET_ENF_OF_FILE_REQ) lender_->forget_unheld();
  }

  switch (in.head.cmd_type) {
    case SA_CREATE_DIR_REQ:
      answer_cmd<DirCreateCmd>(in, reply, [&](DirCreateCmd& q, DirCreateCmd& r) { r.result = store.create_dir(q.path); });
      return true;
    case SA_DEL_DIR_REQ:
      answer_cmd<DirDelCmd>(in, reply, [&](DirDelCmd& q, DirDelCmd& r) { r.result = store.delete_dir(q.path, q.delete_flag != 0); });
      return true;
    case SA_LIST_DIR_REQ: {
      DirGetContentReq request;
      DirGetContentResp response;
      if (!parse(request, in)) {
        response.result = sa_err::kBadMessage;
      } else {
        response.path = request.path;
        response.result = store.list_dir(request.path, response.dirs, response.files);
        // Resume behind the last names the agent saw.
        std::erase_if(response.dirs, [&](const DirEntry& e) { return !request.resume_dir.empty() && e.name <= request.resume_dir; });
        // Names up to the resume name are cut by comparison: for "b", the entries "a" and "b" go
        // and "c" stays. An empty resume name cuts nothing, and files and directories are resumed
        // separately.
        std::erase_if(response.files, [&](const FileEntry& e) { return !request.resume_file.empty() && e.name <= request.resume_file; });
      }
      emit(response, in, reply, id.list_buffer);
      // How many entries fit is known only after emit() has serialized them, so the flag is
      // changed in the finished bytes.
      if (response.dirs_written < response.dirs.size() || response.files_written < response.files.size()) {
        // Not all fitted: say so in the complete flag (byte 36 of the reply).
        reply[kCmdHeadSize + 4] = 0;
      }
      return true;
    }
    case SA_GET_DIR_STATISTIC_REQ:
      answer<DirGetStatisticReq, DirGetStatisticResp>(in, reply, [&](auto& q, auto& r) {
        r.path = q.path;
        r.result = store.dir_statistic(q.path, r.statistic);
      });
      return true;
    case SA_CREATE_FILE_REQ:
      answer_cmd<FileCreateCmd>(in, reply, [&](FileCreateCmd& q, FileCreateCmd& r) {
        r.result = store.create_file(q.path, q.inline_present ? &q.inline_attr : nullptr, q.create_kind == 2, r.handle);
      });
      return true;
    case SA_DEL_FILE_REQ:
      answer_cmd<FileDeleteCmd>(in, reply, [&](FileDeleteCmd& q, FileDeleteCmd& r) { r.result = store.delete_file(q.path); });
      return true;
    case SA_OPEN_FILE_REQ:
      answer_cmd<FileOpenCmd>(in, reply, [&](FileOpenCmd& q, FileOpenCmd& r) {
        // A cluster open answers with one result and one handle per target, in the order of the
        // targets. A plain open uses the same lists with a single entry, and so does a cluster
        // open that names no targets.
        if (q.cluster != 0 && !q.targets.empty()) {
          cluster_open(q, r);
          return;
        }
        uint64_t handle = 0;
        r.results = {store.open_file(q.path, handle)};
        r.handles = {handle};
      });
      return true;
    case SA_CLOSE_FILE_REQ:
      answer_cmd<FileCloseCmd>(in, reply, [&](FileCloseCmd& q, FileCloseCmd& r) {
        // Data written in place that could not reach the file are reported
        // before the handle goes (they stay in their block for a later try).
        const uint32_t unwritten = lender_ != nullptr ? lender_->flush_error(q.handle) : 0;
        // With unwritten data the handle stays open and their error takes the place of the close.
        // The agent can send the close again, which reaches the store once flush_error() gives 0.
        r.result = unwritten != 0 ? unwritten : store.close_file(q.handle);
      });
      return true;
    case SA_READ_FILE_REQ: {
      FileReadReq request;
      FileReadResp response;
      response.service_pid = id.pid;
      response.service_instance = id.instance.load();
      uint32_t got = 0;
      const bool parsed = parse(request, in);
      if (!parsed) {
        response.result = sa_err::kBadMessage;
      } else {
        response.handle = request.handle;
        response.offset = request.offset;
        response.requested_length = request.length;
      }
      // Checked before the resize below, so the length a peer asks for cannot grow the buffer
      // beyond kMaxIoLength plus the fields.
      if (parsed && (request.length == 0 || request.length > kMaxIoLength)) {
        response.result = sa_err::kInvalid;
      } else if (parsed && request.local != 0 && lender_ != nullptr && peer.local) {
        lend_read(request, response, peer.pid);
        got = 0;
      } else if (parsed) {
        if (lender_ != nullptr) lender_->flush_dirty();
        // The data go straight behind the (fixed-size) fields.
        reply.resize(read_fields_size_ + request.length);
        response.result = store.read(request.handle, request.offset, request.length, reply.data() + read_fields_size_, got);
      }
      // lend_read() has already set the length for a lent block, where `got` is 0 since no data
      // follow the fields. A copied read takes its length from here.
      if (response.block.section_handle == 0) response.returned_length = got;
      response.data_length = got;
      seal(response, in);
      // Cuts the unused tail, or makes room for the fields when no data were read. It has to come
      // before the writer is built, as a resize may move the bytes. A 4096-byte read that finds
      // 100 bytes ends as the fields plus 100.
      reply.resize(read_fields_size_ + got);
      XS_Buffer writer(reply.data(), read_fields_size_);
      response.serialize(writer);
      return true;
    }
    case SA_WRITE_FILE_REQ: {
      FileWriteReq request;
      FileWriteResp response;
      response.service_pid = id.pid;
      response.service_instance = id.instance.load();
      if (!parse(request, in)) {
        response.results = {sa_err::kBadMessage};
      } else if (!request.targets.empty()) {
        cluster_write(request, response);
      } else {
        response.handle = request.handles.empty() ? 0 : request.handles.front();
        response.offset = request.offset;
        response.requested_length = request.total_length;
        // An error still pending for this file is answered in place of the new write, which is
        // then not carried out.
        const uint32_t unwritten = request.handles.empty() ? 0 : unwritten_of(response.handle);
        uint32_t result = 0;
        if (unwritten != 0) {
          // No data together with `local` asks for blocks to write into. The length must be at
          // least 1 because lend_write() computes the last byte as offset + length - 1.
          result = unwritten;
        } else if (request.data_length == 0 && request.local != 0 && lender_ != nullptr && peer.local &&
                   !request.handles.empty() && request.total_length >= 1 && request.total_length <= kMaxIoLength) {
          lend_write(request, response, peer.pid);
          result = response.results.empty() ? 0 : response.results[0];
        } else if (request.data_length == 0 && request.local != 0) {
          // Unlike a read, this request has no copied form to fall back to, since it brought no
          // data.
          result = kNotSupported;
        } else {
          result = write_here(request);
          // Set for a copied write only; with lent blocks nothing has been written yet.
          if (result == 0) response.actual_length = request.data_length;
        }
        response.results = {result};
      }
      emit(response, in, reply);
      return true;
    }
    case SA_FLUSH_FILE_REQ:
      answer_cmd<FileFlushCmd>(in, reply, [&](FileFlushCmd& q, FileFlushCmd& r) {
        // Data written in place that could not reach the file (the write-back
        // above failed again) make the flush fail: they are not durable.
        struct stat st {};
        // The pending error is kept by device and inode, so the path is resolved first. If the
        // path cannot be opened, this gives 0 and store.flush() reports the reason.
        const uint32_t unwritten =
            lender_ != nullptr && key_of_path(store, q.path, st) == 0
                ? lender_->flush_error_of(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))
                : 0;
        r.result = unwritten != 0 ? unwritten : store.flush(q.path);
      });
      return true;
    case SA_MOVE_FILE_REQ:
      answer_cmd<FileMoveCmd>(in, reply, [&](FileMoveCmd& q, FileMoveCmd& r) {
        r.result = store.move(q.source, q.destination, q.move_flag != 0);
      });
      return true;
    case SA_SET_ENF_OF_FILE_REQ:
      answer_cmd<FileSetEndCmd>(in, reply, [&](FileSetEndCmd& q, FileSetEndCmd& r) {
        r.result = store.set_end(q.path, q.end_of_file, q.inline_present ? &q.inline_attr : nullptr);
      });
      return true;
    case SA_SET_FILE_ATTR_REQ:
      answer<FileSetAttrReq, FileSetAttrResp>(in, reply, [&](auto& q, auto& r) {
        r.path = q.path;
        r.cluster = q.cluster;
        r.value_a = q.offset;
        r.value_b = q.length;
        r.result = store.set_inline(q.path, q.offset, q.length, q.bytes.data(), r.inline_attr);
      });
      return true;
    case SA_GET_FILE_ATTR_REQ:
      answer<FileGetAttrReq, FileGetAttrResp>(in, reply, [&](auto& q, auto& r) {
        r.path = q.path;
        r.result = store.get_attr(q.path, r.attr);
      });
      return true;
    case SA_SET_FILE_EXT_ATTR_REQ:
      answer<FileSetExtAttrReq, FileSetExtAttrResp>(in, reply, [&](auto& q, auto& r) {
        r.path = q.path;
        r.value1 = q.offset;
        r.value2 = static_cast<uint32_t>(q.value.size());
        r.result = store.set_ext(q.path, q.offset, q.value.data(), static_cast<uint32_t>(q.value.size()));
      });
      return true;
    case SA_GET_FILE_EXT_ATTR_REQ: {
      FileGetExtAttrReq request;
      FileGetExtAttrResp response;
      uint8_t value[kExtAttrArea] = {};
      if (!parse(request, in)) {
        response.result = sa_err::kBadMessage;
      } else {
        response.path = request.path;
        response.value = request.offset;
        response.result = store.get_ext(request.path, request.offset, request.length, value);
        if (response.result == 0) response.data_length = request.length;
      }
      emit(response, in, reply);
      // The value travels behind the serialized fields, as the data of a read do. `data_length` is
      // set to the requested length only on success and tells the peer how many bytes follow.
      reply.insert(reply.end(), value, value + response.data_length);
      return true;
    }
    case SA_REMOVE_DISK_REQ:
      answer_cmd<DiskRemoveCmd>(in, reply, [](auto&, auto& r) { r.result = sa_err::kNotImplemented; });
      return true;
    case SA_ADD_DISK_REQ:
      answer_cmd<DiskAddCmd>(in, reply, [](auto&, auto& r) { r.result = sa_err::kNotImplemented; });
      return true;
    case SA_REPLACE_DISK_REQ:
      answer_cmd<DiskReplaceCmd>(in, reply, [&](DiskReplaceCmd& q, DiskReplaceCmd& r) {
        r.result = disks_ != nullptr ? disks_->replace(q.disk_number) : sa_err::kNoEntry;
      });
      return true;
    case SA_RELEASE_BLOCK: {  // one-way
      ReleaseBlockCmd request;
      // A hold is booked on a process id, and the one in `peer` is used for local peers only. No
      // reply exists for this code, so a refusal shows up in the log alone.
      if (lender_ != nullptr && !peer.local) {
        std::fprintf(stderr, "storage-service: a block release over TCP refused\n");
      } else if (lender_ != nullptr && parse(request, in)) {
        size_t refused = 0;
        // A pair that is refused does not stop the ones behind it; they are counted and logged
        // once per message.
        for (const ReleasePair& pair : request.pairs) refused += lender_->give_back(pair.block_address, peer.pid) ? 0 : 1;
        if (refused != 0) {
          std::fprintf(stderr, "storage-service: process %u released %zu blocks that it does not hold; refused\n",
                       peer.pid, refused);
        }
      }
      return false;
    }
    case SA_KEEP_CON_ALIVE:  // one-way
      return false;
    case SA_SHAKE_HAND_REQ:
      answer<ShakeHandReq, ShakeHandResp>(in, reply, [&](auto&, auto& r) {
        r.key = id.key_address;
        r.addresses = {id.key_address};
        r.addresses.insert(r.addresses.end(), id.extra_addresses.begin(), id.extra_addresses.end());
      });
      return true;
    case SA_GET_SVR_KEY_ADDR_REQ:
      answer<GetLocalSvrKeyListenAddrReq, GetLocalSvrKeyListenAddrResp>(in, reply, [&](auto&, auto& r) { r.key = id.key_address; });
      return true;
    case SA_QUERY_SVR_RUNINFO_REQ:
      answer<GetServerRunInfoReq, GetServerRunInfoResp>(in, reply, [&](auto&, auto& r) {
        r.result = 0;
        r.info.address = id.key_address;
        if (disks_ != nullptr) {
          disks_->fill_run_info(r.info);
        } else {
          store.space(r.info.total_bytes, r.info.free_bytes);
        }
      });
      return true;
    case SA_GET_BAD_REPORT_REQ:
      answer<GetBadReportReq, GetBadReportResp>(in, reply, [&](auto&, auto& r) {
        r.result = 0;
        if (bad_files_ != nullptr) r.names = bad_files_->names();
      });
      return true;
    case SA_GET_MAPPING_HANDLES_REQ:
      answer<GetFMReq, GetFMResp>(in, reply, [&](auto& q, auto& r) {
        // Without a lender this stays 1, so the agent does not ask for a further part. With one,
        // the lender tells whether sections remain behind those returned.
        r.finished = 1;
        if (lender_ != nullptr) {
          bool finished = true;
          r.records = lender_->sections_after(q.resume_section, finished);
          r.finished = finished ? 1 : 0;
          r.slots_per_view = lender_->slots();
        }
        r.service_instance = id.instance.load();
        r.service_pid = id.pid;
      });
      return true;
    case SA_SVR_OVERALL_MEM_USAGE_REQ:
      answer<GetSvrOverallMemUsageReq, GetSvrOverallMemUsageResp>(in, reply, [&](auto&, auto& r) {
        if (lender_ == nullptr) return;
        // The total number of slots, held or not: 3 sections of 64 slots give 192.
        r.value = static_cast<uint32_t>(lender_->section_count() * lender_->slots());
        for (const auto& b : lender_->usage()) {
          add_record(r.records, r.complete, RecordWriter<16>().put(b.address).put(b.holds).put(b.existing_bytes).bytes);
        }
      });
      return true;
    case SA_PROCESS_MEM_USAGE_REQ:
      answer<GetSvrMemUsageByProcessReq, GetMemUsageByProcessResp>(in, reply, [&](auto&, auto& r) {
        if (lender_ == nullptr) return;
        // The lender lists single blocks, so they are gathered by device and inode to give one
        // record per file, in the order of that pair.
        std::map<std::pair<uint64_t, uint64_t>, std::vector<BlockLender::BlockUsage>> files;
        // Both are 64 bits wide because put() takes the width from the type, and together they
        // fill the 16-byte summary.
        uint64_t holds = 0, blocks = 0;
        for (const auto& b : lender_->usage()) {
          files[{b.dev, b.ino}].push_back(b);
          holds += b.holds;
          ++blocks;
        }
        r.summary = RecordWriter<16>().put(blocks).put(holds).bytes;
        // A list that is cut short does not change the summary, which was counted over the blocks
        // of all files before.
        for (const auto& [key, list] : files) add_record(r.records, r.complete, file_record(key.first, key.second, list));
      });
      return true;
    case SA_HANDLE_MEM_USAGE_REQ:
      answer<GetMemUsageByHandleReq, GetMemUsageByHandleResp>(in, reply, [&](auto& q, auto& r) {
        struct stat st {};
        // An unknown handle leaves the summary and the records at their defaults.
        if (!key_of_handle(store, q.handle, st)) return;
        const auto blocks = usage_of(lender_, st);
        r.summary = file_record(st.st_dev, st.st_ino, blocks);
        for (const auto& b : blocks) {
          add_record(r.records, r.complete,
                     RecordWriter<288>().put(b.file_block).put(b.address).put(b.holds).put(b.modified_ranges).put(b.existing_bytes).bytes);
        }
      });
      return true;
    case SA_FILE_MEM_USAGE_REQ:
      answer<GetMemUsageByFileReq, GetMemUsageByFileResp>(in, reply, [&](auto& q, auto& r) {
        r.path = q.path;
        struct stat st {};
        r.result = key_of_path(store, q.path, st);
        if (r.result != 0) return;
        const auto blocks = usage_of(lender_, st);
        // Counts the file's blocks in full, even when add_record() leaves some out of the list.
        r.value = static_cast<uint32_t>(blocks.size());
        for (const auto& b : blocks) {
          add_record(r.records, r.complete, RecordWriter<16>().put(b.file_block).put(b.holds).put(b.modified_ranges).bytes);
        }
      });
      return true;
    case SA_BLOCK_MEM_USAGE_BY_REQ:
      answer<GetMemUsageByBlockReq, GetMemUsageByBlockResp>(in, reply, [&](auto& q, auto& r) {
        r.path = q.path;
        struct stat st {};
        r.result = key_of_path(store, q.path, st);
        if (r.result != 0) return;
        for (const auto& b : usage_of(lender_, st)) {
          // Only the block with the number asked for is reported. If the file has no such block in
          // use, the records stay empty while the result is still 0.
          if (b.file_block != q.value) continue;
          r.value1 = b.holds;
          r.value2 = b.existing_bytes;
          add_record(r.records, r.complete,
                     RecordWriter<24>().put(b.address).put(b.modified_ranges).put(b.existing_bytes).put(b.file_block).bytes);
        }
      });
      return true;
    case SA_QUERY_BLOCK_VALID_INFO_REQ:
      answer<QueryBlockValidInfoReq, QueryBlockValidInfoResp>(in, reply, [&](auto& q, auto& r) {
        r.path = q.path;
        r.begin_block = q.begin_block;
        FileAttr attr;
        r.result = store.get_attr(q.path, attr);
        if (r.result != 0) return;
        // Bit i stands for block begin_block + i and is set when that block starts before the end
        // of the file. A file of 2.5 MiB asked from block 0 has starts at 0, 1 and 2 MiB below its
        // length, which gives 0x07. An empty file gives no bits. The sum is made in 64 bits so
        // that a high block number does not wrap.
        for (uint32_t i = 0; i < 8; ++i) {
          const uint64_t start = (static_cast<uint64_t>(q.begin_block) + i) * share_mem::kDataSize;
          if (start < attr.length) r.valid_bits = static_cast<uint8_t>(r.valid_bits | (1u << i));
        }
      });
      return true;
    case SA_GET_STORAGE_TYPE_REQ:
      answer<GetStorageTypeReq, GetStorageTypeResp>(in, reply, [](auto&, auto& r) { r.result = 0; });
      return true;
    case SA_QUERY_BLOCK_REFS_REQ:
      answer<GetBlockRefsByHandleReq, GetBlockRefsByHandleResp>(in, reply, [&](auto& q, auto& r) {
        r.path = q.path;
        struct stat st {};
        if (!key_of_handle(store, q.handle, st)) {
          r.result = sa_err::kBadHandle;
          return;
        }
        r.result = 0;
        for (const auto& b : usage_of(lender_, st)) {
          // Blocks without holders may still be listed by the lender but are no references.
          // `value` adds up the holds of the others, including those whose record no longer fits.
          if (b.holds == 0) continue;
          r.value += b.holds;
          add_record(r.records, r.complete, RecordWriter<16>().put(b.file_block).put(b.address).bytes);
        }
      });
      return true;
    case SA_MAKE_DISKS_NORMAL_REQ:
      answer<MakeDisksNormalReq, MakeDisksNormalResp>(in, reply, [&](auto& q, auto& r) {
        r.result = disks_ != nullptr ? disks_->make_normal(q.disks) : sa_err::kNoEntry;
      });
      return true;
    default:
      std::fprintf(stderr, "storage-service: no request has code %u; message of %u bytes dropped\n", in.head.cmd_type, length);
      return false;
  }
}

// Serves a read by lending the block that holds its first byte; the agent reads the data there
// itself. The result is 0 for a full answer, or kEndOfFile when the data end here, in which case
// `returned_length` may still be above 0. The caller has made sure of a lender and of a length
// from 1 to kMaxIoLength.
void RequestHandler::lend_read(const FileReadReq& request, FileReadResp& response, uint32_t holder) {
  // A lent block holds one 1 MiB block of the file: a read that would cross
  // its end is shortened to it.
  const uint64_t index = request.offset / share_mem::kDataSize;
  const uint32_t at = static_cast<uint32_t>(request.offset % share_mem::kDataSize);
  // Offset 2000000 with length 100000 falls in block 1 at 951424, where 97152 bytes are left, so
  // 97152 are wanted.
  const uint32_t wanted = std::min<uint32_t>(request.length, share_mem::kDataSize - at);
  BlockDesc block;
  char* address = nullptr;
  // Success takes a hold for `holder`. From here on it must either be given back or go to the
  // agent with the block, or the block would stay held.
  response.result = lender_->lend(request.handle, index, block, address, holder);
  if (response.result != 0) return;
  uint64_t ranges[share_mem::kMaxRanges];
  const uint32_t n = share_mem::read_ranges(address, share_mem::kExistingRangesAt, ranges);
  uint32_t available = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t start = share_mem::range_offset(ranges[i]);
    const uint64_t end = static_cast<uint64_t>(start) + share_mem::range_length(ranges[i]);
    // Available is what lies between `at` and the end of the range that covers it: a range from 0
    // of length 5000 leaves 904 bytes for a read at 4096. If no range covers `at`, it stays 0.
    if (start <= at && at < end) available = static_cast<uint32_t>(end - at);
  }
  const uint32_t returned = std::min(wanted, available);
  if (returned == 0) {
    // The reply names no block in this case, so the agent could not release it; the hold ends
    // here.
    lender_->give_back(block.block_address, holder);
    response.result = sa_err::kEndOfFile;
    return;
  }
  response.result = returned < wanted ? sa_err::kEndOfFile : 0;
  if (response.result == 0 && returned < request.length) {
    // Shortened at the block's end: at the end of the file too?
    const int fd = store_.duplicate_fd(request.handle);
    struct stat st {};
    // In the example of offset 2000000 with 97152 bytes returned, the read stops at 2097152. A
    // file of exactly that size has ended, so the agent is told so; a longer one gives 0 and the
    // agent asks for the rest.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= request.offset + returned) {
      response.result = sa_err::kEndOfFile;
    }
    if (fd >= 0) ::close(fd);
  }
  response.returned_length = returned;
  // The hold now belongs to the agent, which gives it back with SA_RELEASE_BLOCK.
  response.release = 1;
  response.block = block;
  response.slots_per_view = lender_->slots();
}

// Lends each block that the written range touches, or none. Offset 1048000 with length 1000 ends
// at byte 1048999 and so needs blocks 0 and 1. The caller must have set `response.handle` and left
// `response.blocks` empty, because the undo below gives back whatever is in that list.
void RequestHandler::lend_write(const FileWriteReq& request, FileWriteResp& response, uint32_t holder) {
  const uint64_t first = request.offset / share_mem::kDataSize;
  const uint64_t last = (request.offset + request.total_length - 1) / share_mem::kDataSize;
  for (uint64_t index = first; index <= last; ++index) {
    BlockDesc block;
    char* address = nullptr;
    const uint32_t result = lender_->lend(response.handle, index, block, address, holder);
    if (result != 0) {
      // Gives back the blocks lent so far; the agent gets an error and no block, so it would not
      // release them.
      for (const BlockDesc& b : response.blocks) lender_->give_back(b.block_address, holder);
      response.blocks.clear();
      response.results = {result};
      return;
    }
    response.blocks.push_back(block);
  }
  response.results = {0};
  response.shared = 1;
  response.slots_per_view = lender_->slots();
}

uint32_t RequestHandler::unwritten_of(uint64_t handle) {
  // An earlier write in place of this file that has not reached it yet (its
  // write-back failed) is this writer's to hear of.
  if (lender_ == nullptr || lender_->flush_error(handle) == 0) return 0;
  // One more attempt to write the old data back. If it succeeds, the error is gone and the new
  // write may go on.
  lender_->flush_dirty();
  return lender_->flush_error(handle);
}

uint32_t RequestHandler::write_here(const FileWriteReq& request) {
  // A copied write must bring exactly the bytes it announces. Just the first handle is used; a
  // cluster write therefore calls this with a request that holds one.
  if (request.handles.empty() || request.total_length == 0 || request.total_length > kMaxIoLength ||
      request.data_length != request.total_length) {
    return sa_err::kInvalid;
  }
  const uint64_t handle = request.handles.front();
  // Asked here as well because the own copy of a cluster write comes straight to this method,
  // without the check in handle().
  const uint32_t unwritten = unwritten_of(handle);
  if (unwritten != 0) return unwritten;
  // Older data still waiting in lent blocks go to the file first; written back later, they would
  // cover the bytes of this write.
  if (lender_ != nullptr) lender_->flush_dirty();
  const uint32_t result = store_.write(handle, request.offset, request.data, request.data_length);
  // Comes after the store's write, so that a block filled in between does not keep the old bytes.
  // It runs whether or not the write succeeded.
  if (lender_ != nullptr) lender_->invalidate(handle, request.offset, request.data_length);
  return result;
}

bool RequestHandler::is_self(const AddrRecord& address) const {
  // Address and port decide; other fields of the record are not compared.
  const auto same = [&](const AddrRecord& a) { return a.ipv4 == address.ipv4 && a.port == address.port; };
  return same(identity_.key_address) ||
         std::any_of(identity_.extra_addresses.begin(), identity_.extra_addresses.end(), same);
}

// Calls `serve(i, self)` once per target and returns when all calls have ended. Calls may run at
// the same time, so `serve` may write only to the entry of its own index, and the result lists
// must have their final size beforehand.
template <class Serve>
void RequestHandler::for_each_target(const std::vector<AddrRecord>& targets, Serve serve) {
  // Our own copy is served on this thread while the others are passed on,
  // each on a thread of its own, so a slow peer delays no other copy.
  std::vector<std::thread> passing;
  for (size_t i = 0; i < targets.size(); ++i) {
    // The index is captured by value because the loop moves on while the thread runs.
    if (!is_self(targets[i])) passing.emplace_back([&serve, i] { serve(i, false); });
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (is_self(targets[i])) serve(i, true);
  }
  // The threads refer to `serve` and, through it, to the caller's request and response, so none
  // may outlive this call.
  for (std::thread& t : passing) t.join();
}

void RequestHandler::cluster_write(const FileWriteReq& request, FileWriteResp& response) {
  const size_t n = request.targets.size();
  response.handle = request.handles.empty() ? 0 : request.handles.front();
  response.offset = request.offset;
  response.requested_length = request.total_length;
  // Preset so that a request refused by the check below still answers with one error for each
  // target.
  response.results.assign(n, sa_err::kInvalid);
  if (n > kMaxClusterTargets || request.handles.size() != n || request.total_length == 0 ||
      request.total_length > kMaxIoLength || request.data_length != request.total_length) {
    return;
  }
  for_each_target(request.targets, [&](size_t i, bool self) {
    FileWriteReq one;
    // The passed-on request names no targets, so the receiving service treats it as a plain write
    // and does not spread it again. Each target gets the handle at its own index, as handles
    // differ between services.
    one.offset = request.offset;
    one.total_length = request.total_length;
    one.handles = {request.handles[i]};
    one.data_length = request.data_length;
    one.data = request.data;
    if (self) {
      response.results[i] = write_here(one);
      return;
    }
    if (peers_ == nullptr) {
      response.results[i] = kNotSupported;
      return;
    }
    FileWriteResp answer;
    uint32_t result = peers_->call(request.targets[i], one, request.data, request.data_length, answer);
    // A result of 0 from call() only means that a valid reply came; whether the write worked is in
    // the peer's own result. A reply without one counts as a protocol error.
    if (result == 0) result = answer.results.empty() ? sa_err::kProtocol : answer.results[0];
    response.results[i] = result;
  });
  // The length follows the first target alone; failures of the others show in their own results.
  // Index 0 exists because handle() comes here only with targets.
  if (response.results[0] == 0) response.actual_length = request.data_length;
}

void RequestHandler::cluster_open(const FileOpenCmd& request, FileOpenCmd& response) {
  const size_t n = request.targets.size();
  // Entry i of both lists belongs to target i. A target that fails without an answer keeps handle
  // 0.
  response.results.assign(n, sa_err::kFailure);
  response.handles.assign(n, 0);
  if (n > kMaxClusterTargets) {
    response.results.assign(n, sa_err::kInvalid);
    return;
  }
  for_each_target(request.targets, [&](size_t i, bool self) {
    if (self) {
      response.results[i] = store_.open_file(request.path, response.handles[i]);
      return;
    }
    if (peers_ == nullptr) {
      response.results[i] = kNotSupported;
      return;
    }
    // `cluster` and `targets` are not copied, so the peer carries out a plain open of its own
    // copy.
    FileOpenCmd one;
    one.path = request.path;
    one.process_id = request.process_id;
    one.owner_id = request.owner_id;
    one.open_value = request.open_value;
    // The same class serves as request and reply, so the object for the reply is built with the
    // response code.
    FileOpenCmd answer(SA_OPEN_FILE_RESP);
    uint32_t result = peers_->call(request.targets[i], one, nullptr, 0, answer);
    // A plain open answers with exactly one result and one handle; this is checked before index 0
    // is used.
    if (result == 0 && (answer.results.size() != 1 || answer.handles.size() != 1)) result = sa_err::kProtocol;
    if (result == 0) {
      result = answer.results[0];
      // The handle is the peer's own and has a meaning there only. A later cluster write must send
      // it back at the same index as this target.
      response.handles[i] = answer.handles[0];
    }
    response.results[i] = result;
  });
}
