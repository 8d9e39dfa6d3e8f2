// Completion of requests. Every command has one entry in the table below:
// the reply class it is answered with, how a failure is built as that
// reply from the request's own values, and the one call of its completion.
// dispatch_reply parses a received reply and complete_with_error builds the
// failure's; both end in the same `complete`, so a command's completion is
// written once.
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "storage/wire/agent_log.h"
#include "storage/wire/cmd_codes.h"
#include "storage/agent/engine/agent_requests.h"
#include "storage/agent/engine/asyn_block_agent.h"
#include "storage/agent/engine/request_completion.h"
#include "storage/common/sa_error.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"

namespace {

// Completions travel as void*, so T must be exactly the interface the caller passed in. The cast
// cannot check this; it rests on the request's code and form having chosen the right command.
template <class T>
T* as(void* completion) {
  return static_cast<T*>(completion);
}

// data() of an empty vector may or may not be null. This makes it certain, so a completion gets a
// null array together with a count of 0.
template <class N>
const N* array_or_null(const std::vector<N>& v) {
  return v.empty() ? nullptr : v.data();
}

// Gives a path back with the caller's drive joined on. The result is a temporary: the c_str()
// taken from it in the entries below lives until the completion returns and no longer, so a
// completion that keeps the path has to copy it.
std::string path_of(const CompletionTarget& t, const std::string& path) {
  return AsynBlockAgent::join_drive(t.drive, path);
}

// Picks the interface by create_kind: 0, 1 and 2 each stand for a different completion class. For
// any other kind nothing is called, because there is no telling what `completion` points to; only
// a log line remains.
void notify_create_file(const FileCreateCmd& r, void* completion, uint32_t error, uint64_t handle,
                        const std::string& path, uint32_t open_value, const StorageStrategy& strategy,
                        void* context) {
  if (completion == nullptr) return;
  switch (r.create_kind) {
    case 0:
      as<ISACreatFileCB>(completion)->on_creat_file(error, path.c_str(), r.file_length, r.file_type, context);
      break;
    case 1:
      as<ISACreatFileCB2>(completion)->on_creat_file2(error, path.c_str(), r.file_length, r.file_type,
                                                      strategy.only_in_cache, strategy.expire_type,
                                                      strategy.expire_period, strategy.expired_access, context);
      break;
    case 2:
      as<ISACreatOpenCB>(completion)->on_creat_open(error, handle, path.c_str(), r.file_length, r.file_type,
                                                    open_value, &strategy, context);
      break;
    default:
      agent_log(3, "AsynBlockAgent::notify_create_file", "%s bad_parameter CF_TPYE %d", path.c_str(), r.create_kind);
  }
}

// Parses the whole reply into `resp`; throws XS_NoSpaceException.
template <class Resp>
void parse(Resp& resp, const char* buffer, uint32_t length) {
  XS_Buffer reader(buffer, length);
  resp.unserialize(reader);
}

// ---- The commands ----
//
// Each entry: `Req` (the request class), `Resp` (its reply class),
// `result(reply)` (the code a received reply carries), `failed(error,
// request, reply)` (fills the reply a failure stands for) and
// `complete(target, result, request, reply)` (the one call of the
// completion; `target.completion` is not null); optionally
// `matches(request, reply)`: false when a parsed reply contradicts its
// request (a cluster flag not echoed), which then completes as
// sa_err::kBadMessage instead.

// Replies without a result field (the code is 0 when they arrive).
template <class Resp>
uint32_t no_result(const Resp&) {
  return 0;
}

// The simplest pattern of the table. One class serves as request and reply, and `failed` copies
// the path, since the reply built for a failure starts out empty and the completion takes its path
// from there.
struct CreateDirOp {
  using Req = DirCreateCmd;
  using Resp = DirCreateCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) { x.path = r.path; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISACreateDirCB>(t.completion)->on_create_dir(e, path_of(t, x.path).c_str(), t.context);
  }
};

struct DelDirOp {
  using Req = DirDelCmd;
  using Resp = DirDelCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) { x.path = r.path; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISADelDirCB>(t.completion)->on_del_dir(e, path_of(t, x.path).c_str(), t.context);
  }
};

// The entries collected from earlier parts travel with the request; a
// failure hands over none of them.
struct ListDirOp {
  using Req = AgentListReq;
  using Resp = DirGetContentResp;
  static uint32_t result(const Resp& x) { return x.result; }
  // Takes the request as non-const because the entries to be dropped are kept there, not in the
  // reply.
  static void failed(uint32_t, Req& r, Resp&) { r.entries.clear(); }
  static void complete(const CompletionTarget& t, uint32_t e, Req& r, Resp&) {
    // Hands over a pointer into the request. It holds during the call only, as the request goes
    // away once the completion has returned.
    as<ISAGetDirContentCB>(t.completion)->on_get_dir_content(e, path_of(t, r.path).c_str(), &r.entries, t.context);
  }
};

// The statistic pointer is set on failure too and then shows the values of a fresh reply, so the
// completion has to go by the error code and not by the pointer.
struct DirStatisticOp {
  using Req = DirGetStatisticReq;
  using Resp = DirGetStatisticResp;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) { x.path = r.path; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetDirStatisticCB>(t.completion)->on_get_dir_statistic(e, path_of(t, x.path).c_str(), &x.statistic,
                                                                  t.context);
  }
};

// The completion form is the request's create kind, whatever the reply says.
struct CreateFileOp {
  using Req = FileCreateCmd;
  using Resp = FileCreateCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  // Length, type and strategy come back from the request, so the completion can tell which create
  // failed. The handle and the open value are left as the fresh reply has them.
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.path = r.path;
    x.file_length = r.file_length;
    x.file_type = r.file_type;
    x.strategy = r.strategy;
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req& r, Resp& x) {
    // Works on a copy because the kind has to be the request's. Taking the reply's kind could call
    // the completion through an interface the caller never passed.
    FileCreateCmd values = x;
    values.create_kind = r.create_kind;
    notify_create_file(values, t.completion, e, x.handle, path_of(t, x.path), x.open_value, x.strategy, t.context);
  }
};

struct DelFileOp {
  using Req = FileDeleteCmd;
  using Resp = FileDeleteCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) { x.path = r.path; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISADelFileCB>(t.completion)->on_del_file(e, path_of(t, x.path).c_str(), t.context);
  }
};

// The caller's completion form is the request's; a reply that says
// otherwise is no answer to it (matches).
struct OpenFileOp {
  using Req = FileOpenCmd;
  using Resp = FileOpenCmd;
  // A reply without results counts as failed with 300. With several, the first one is the
  // command's code and the cluster form still receives them all.
  static uint32_t result(const Resp& x) { return x.results.empty() ? 300 : x.results[0]; }
  static bool matches(const Req& r, const Resp& x) { return x.cluster == r.cluster; }
  static void failed(uint32_t e, const Req& r, Resp& x) {
    // A cluster open reports per target, so the failure is spread: error 12 with three targets
    // gives results {12, 12, 12} and handles {0, 0, 0}. The plain form has one of each.
    const size_t n = r.cluster != 0 ? r.targets.size() : 1;
    x.path = r.path;
    x.results.assign(n, e);
    x.handles.assign(n, 0);
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req& r, Resp& x) {
    // The cluster interface has no single error argument, so `e` is not passed on there. This is
    // why `failed` must fill the results list.
    if (r.cluster != 0) {
      as<ISAOpenClusterFileCB>(t.completion)->on_open_cluster_file(&x.results, path_of(t, x.path).c_str(),
                                                                   &x.handles, x.open_value, t.context);
    } else {
      as<ISAOpenFileCB>(t.completion)->on_open_file(e, path_of(t, x.path).c_str(),
                                                    x.handles.empty() ? 0 : x.handles[0], x.open_value, t.context);
    }
  }
};

struct CloseFileOp {
  using Req = FileCloseCmd;
  using Resp = FileCloseCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  // The handle is all the completion has to recognise its request by, so a failure must carry it
  // over.
  static void failed(uint32_t, const Req& r, Resp& x) { x.handle = r.handle; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISACloseFileCB>(t.completion)->on_close_file(e, x.handle, t.context);
  }
};

struct FlushFileOp {
  using Req = FileFlushCmd;
  using Resp = FileFlushCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  // Offset and length are copied along with the path, so a failed flush names the range that was
  // asked for.
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.path = r.path;
    x.offset = r.offset;
    x.length = r.length;
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAFlushFileCB>(t.completion)->on_flush_file(e, path_of(t, x.path).c_str(), x.offset, x.length, t.context);
  }
};

struct MoveFileOp {
  using Req = FileMoveCmd;
  using Resp = FileMoveCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.source = r.source;
    x.destination = r.destination;
    x.move_flag = r.move_flag;
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    // The drive is joined to both paths. Both temporaries live until the call returns.
    as<ISAMoveFileCB>(t.completion)->on_move_file(e, path_of(t, x.source).c_str(), path_of(t, x.destination).c_str(),
                                                  x.move_flag, t.context);
  }
};

struct SetEndOfFileOp {
  using Req = FileSetEndCmd;
  using Resp = FileSetEndCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  // The cluster flag is compared here as well, although both kinds of request complete through the
  // same interface.
  static bool matches(const Req& r, const Resp& x) { return x.cluster == r.cluster; }
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.path = r.path;
    x.end_of_file = r.end_of_file;
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISASetEndOfFileCB>(t.completion)->on_set_end_of_file(e, path_of(t, x.path).c_str(), x.end_of_file, t.context);
  }
};

// The cluster form hands over the service's inline block only with a
// result of 0: an error carries none.
struct SetFileAttrOp {
  using Req = FileSetAttrReq;
  using Resp = FileSetAttrResp;
  static uint32_t result(const Resp& x) { return x.result; }
  static bool matches(const Req& r, const Resp& x) { return x.cluster == r.cluster; }
  // Mind the crossing: value_b takes the offset and value_a the length, and `complete` passes them
  // in that order. The request's bytes go into inline_attr, so the plain form gets back on failure
  // what it tried to set.
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.path = r.path;
    x.inline_attr = r.bytes;
    x.value_b = r.offset;
    x.value_a = r.length;
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req& r, Resp& x) {
    if (r.cluster != 0) {
      // The cluster form gets two blocks: the request's own bytes and the one from the reply. The
      // second is null whenever `e` is not 0, so it has to be tested before use.
      as<ISASetClusterFileInlineAttr>(t.completion)->on_set_cluster_file_inline_attr(
          e, path_of(t, x.path).c_str(), &r.bytes, x.value_b, x.value_a, e == 0 ? &x.inline_attr : nullptr,
          t.context);
    } else {
      as<ISASetFileInlineAttr>(t.completion)->on_set_file_inline_attr(e, path_of(t, x.path).c_str(), &x.inline_attr,
                                                                      x.value_b, x.value_a, t.context);
    }
  }
};

struct GetFileAttrOp {
  using Req = FileGetAttrReq;
  using Resp = FileGetAttrResp;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) { x.path = r.path; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetFileAttr>(t.completion)->on_get_file_attr(e, path_of(t, x.path).c_str(), &x.attr, t.context);
  }
};

struct SetFileExtAttrOp {
  using Req = FileSetExtAttrReq;
  using Resp = FileSetExtAttrResp;
  static uint32_t result(const Resp& x) { return x.result; }
  // The second value is the size of the attribute sent. A failed set of 40 bytes at offset 8 is
  // reported as 8 and 40.
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.path = r.path;
    x.value1 = r.offset;
    x.value2 = static_cast<uint32_t>(r.value.size());
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISASetFileExtAttr>(t.completion)->on_set_file_ext_attr(e, path_of(t, x.path).c_str(), x.value1, x.value2,
                                                              t.context);
  }
};

struct GetFileExtAttrOp {
  using Req = FileGetExtAttrReq;
  using Resp = FileGetExtAttrResp;
  static uint32_t result(const Resp& x) { return x.result; }
  // On failure data_length holds the length asked for while `data` is null, so a completion must
  // test the error before it reads data_length bytes.
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.path = r.path;
    x.value = r.offset;
    x.data_length = r.length;
    x.data = nullptr;
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetFileExtAttr>(t.completion)->on_get_file_ext_attr(e, path_of(t, x.path).c_str(), x.data, x.value,
                                                              x.data_length, t.context);
  }
};

// The three disk commands give back the name or number as it is. It is no path, so no drive is
// joined to it.
struct RemoveDiskOp {
  using Req = DiskRemoveCmd;
  using Resp = DiskRemoveCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) { x.disk_name = r.disk_name; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISARemoveDiskCB>(t.completion)->on_remove_disk(e, x.disk_name.c_str(), t.context);
  }
};

struct AddDiskOp {
  using Req = DiskAddCmd;
  using Resp = DiskAddCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) { x.disk_name = r.disk_name; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAAddDiskCB>(t.completion)->on_add_disk(e, x.disk_name.c_str(), t.context);
  }
};

struct ReplaceDiskOp {
  using Req = DiskReplaceCmd;
  using Resp = DiskReplaceCmd;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) { x.disk_number = r.disk_number; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAReplaceDiskCB>(t.completion)->on_replace_disk(e, x.disk_number, t.context);
  }
};

// The request is a bare CmdHead, so there is nothing to copy for a failure. The completion then
// gets the address of a fresh reply's key, and only the error tells that it holds no answer.
struct ServiceAddrOp {
  using Req = CmdHead;
  using Resp = GetLocalSvrKeyListenAddrResp;
  static uint32_t result(const Resp& x) { return no_result(x); }
  static void failed(uint32_t, const Req&, Resp&) {}
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetServiceAddrCB>(t.completion)->on_get_service_addr(e, &x.key, t.context);
  }
};

struct RunInfoOp {
  using Req = CmdHead;
  using Resp = GetServerRunInfoResp;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req&, Resp&) {}
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetRunInfoCB>(t.completion)->on_get_run_info(e, &x.info, t.context);
  }
};

// The names travel as a table of 260-byte rows the caller reads during the
// call; when it cannot be had the completion says 12 with no names.
struct BadReportOp {
  using Req = CmdHead;
  using Resp = GetBadReportResp;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req&, Resp&) {}
  // Copies the names into fixed rows that live until this function returns. A failed allocation
  // replaces the reply's result with 12. An empty list keeps the result and passes null and 0.
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    std::unique_ptr<char[][260]> names;
    if (!x.names.empty()) {
      names.reset(new (std::nothrow) char[x.names.size()][260]);
      if (!names) e = 12;
    }
    if (names) {
      // snprintf cuts a name to 259 characters plus the terminator, so a name of 300 characters
      // arrives shortened and not run into the next row.
      for (size_t i = 0; i < x.names.size(); ++i) std::snprintf(names[i], 260, "%s", x.names[i].c_str());
    }
    as<ISAGetBadReportCB>(t.completion)->on_get_bad_report(e, names.get(),
                                                           names ? static_cast<uint32_t>(x.names.size()) : 0,
                                                           t.context);
  }
};

// The count and the array come from the same vector, so they agree. The reply has no result field,
// so an error can come only from complete_with_error. The next two entries work the same way.
struct OverallMemOp {
  using Req = CmdHead;
  using Resp = GetSvrOverallMemUsageResp;
  static uint32_t result(const Resp& x) { return no_result(x); }
  static void failed(uint32_t, const Req&, Resp&) {}
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetSvrOverallMemUsageCB>(t.completion)->on_get_svr_overall_mem_usage(
        e, x.complete, x.value, static_cast<uint32_t>(x.records.size()), array_or_null(x.records), t.context);
  }
};

struct ProcessMemOp {
  using Req = CmdHead;
  using Resp = GetMemUsageByProcessResp;
  static uint32_t result(const Resp& x) { return no_result(x); }
  static void failed(uint32_t, const Req&, Resp&) {}
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetMemUsageByProcessCB>(t.completion)->on_get_mem_usage_by_process(
        e, x.complete, &x.summary, static_cast<uint32_t>(x.records.size()), array_or_null(x.records), t.context);
  }
};

struct HandleMemOp {
  using Req = CmdHead;
  using Resp = GetMemUsageByHandleResp;
  static uint32_t result(const Resp& x) { return no_result(x); }
  static void failed(uint32_t, const Req&, Resp&) {}
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetMemUsageByHandleCB>(t.completion)->on_get_mem_usage_by_handle(
        e, x.complete, &x.summary, static_cast<uint32_t>(x.records.size()), array_or_null(x.records), t.context);
  }
};

// Unlike the three above, this reply has a result of its own and is tied to a path, which a
// failure takes from the request.
struct FileMemOp {
  using Req = GetMemUsageByFileReq;
  using Resp = GetMemUsageByFileResp;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req& r, Resp& x) { x.path = r.path; }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetMemUsageByFileCB>(t.completion)->on_get_mem_usage_by_file(
        e, x.complete, path_of(t, x.path).c_str(), x.value, static_cast<uint32_t>(x.records.size()),
        array_or_null(x.records), t.context);
  }
};

struct BlockMemOp {
  using Req = GetMemUsageByBlockReq;
  using Resp = GetMemUsageByBlockResp;
  static uint32_t result(const Resp& x) { return x.result; }
  // The request's value is returned as value1; value2 and the records stay as in a fresh reply.
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.path = r.path;
    x.value1 = r.value;
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetMemUsageByBlockCB>(t.completion)->on_get_mem_usage_by_block(
        e, x.complete, x.value1, path_of(t, x.path).c_str(), x.value2, static_cast<uint32_t>(x.records.size()),
        array_or_null(x.records), t.context);
  }
};

struct BlockValidInfoOp {
  using Req = QueryBlockValidInfoReq;
  using Resp = QueryBlockValidInfoResp;
  static uint32_t result(const Resp& x) { return x.result; }
  // Path and first block identify the query on failure. The valid bits are then those of a fresh
  // reply and mean nothing.
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.path = r.path;
    x.begin_block = r.begin_block;
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAQueryBlockValidInfo>(t.completion)->on_query_block_valid_info(e, path_of(t, x.path).c_str(), x.begin_block,
                                                                        x.valid_bits, t.context);
  }
};

struct BlockRefsOp {
  using Req = GetBlockRefsByHandleReq;
  using Resp = GetBlockRefsByHandleResp;
  static uint32_t result(const Resp& x) { return x.result; }
  // The handle asked about comes back as `value`, beside the path, so a failed query can still be
  // matched to its handle.
  static void failed(uint32_t, const Req& r, Resp& x) {
    x.path = r.path;
    x.value = r.handle;
  }
  static void complete(const CompletionTarget& t, uint32_t e, Req&, Resp& x) {
    as<ISAGetBlockRefsByHandleCB>(t.completion)->on_get_block_refs_by_handle(
        e, x.complete, x.value, path_of(t, x.path).c_str(), static_cast<uint32_t>(x.records.size()),
        array_or_null(x.records), t.context);
  }
};

// The disk list handed over is the request's own, on success and on failure. The reply adds only
// the result, which leaves `failed` with nothing to do.
struct MakeDisksNormalOp {
  using Req = MakeDisksNormalReq;
  using Resp = MakeDisksNormalResp;
  static uint32_t result(const Resp& x) { return x.result; }
  static void failed(uint32_t, const Req&, Resp&) {}
  static void complete(const CompletionTarget& t, uint32_t e, Req& r, Resp&) {
    as<ISAMakeDisksNormalCB>(t.completion)->on_make_disks_normal(e, &r.disks, t.context);
  }
};

// Reads and writes: their replies become outcomes in read_write.cpp.
struct ReadOp {
  using Req = AgentReadReq;
  using Resp = ReadOutcome;
};
// Like ReadOp, this entry names its types only and has no result, failed or complete. Code that
// runs over the table has to branch off both with if constexpr before it uses those members, or it
// will not compile.
struct WriteOp {
  using Req = AgentWriteReq;
  using Resp = WriteOutcome;
};

// An empty value that carries a command's type into a generic lambda, which gets it back through
// decltype(tag)::type.
template <class Op>
struct OpTag {
  using type = Op;
};

// The one table from a request code to its command. Calls `f(OpTag<Op>)`
// and gives true, or false for a code without a caller's completion (the
// engine's own requests: handshake, mapping handles, releases).
template <class F>
bool with_command(uint32_t request_code, F&& f) {
  // A new command needs its case here. For a code that is not listed `f` is not called, and both
  // callers ignore the false, so the request would end without its completion being called. `f` is
  // compiled for each entry, so it has to be valid for all of them.
  switch (request_code) {
    case SA_CREATE_DIR_REQ: f(OpTag<CreateDirOp>{}); return true;
    case SA_DEL_DIR_REQ: f(OpTag<DelDirOp>{}); return true;
    case SA_LIST_DIR_REQ: f(OpTag<ListDirOp>{}); return true;
    case SA_GET_DIR_STATISTIC_REQ: f(OpTag<DirStatisticOp>{}); return true;
    case SA_CREATE_FILE_REQ: f(OpTag<CreateFileOp>{}); return true;
    case SA_DEL_FILE_REQ: f(OpTag<DelFileOp>{}); return true;
    case SA_OPEN_FILE_REQ: f(OpTag<OpenFileOp>{}); return true;
    case SA_CLOSE_FILE_REQ: f(OpTag<CloseFileOp>{}); return true;
    case SA_READ_FILE_REQ: f(OpTag<ReadOp>{}); return true;
    case SA_WRITE_FILE_REQ: f(OpTag<WriteOp>{}); return true;
    case SA_FLUSH_FILE_REQ: f(OpTag<FlushFileOp>{}); return true;
    case SA_MOVE_FILE_REQ: f(OpTag<MoveFileOp>{}); return true;
    case SA_SET_ENF_OF_FILE_REQ: f(OpTag<SetEndOfFileOp>{}); return true;
    case SA_SET_FILE_ATTR_REQ: f(OpTag<SetFileAttrOp>{}); return true;
    case SA_GET_FILE_ATTR_REQ: f(OpTag<GetFileAttrOp>{}); return true;
    case SA_SET_FILE_EXT_ATTR_REQ: f(OpTag<SetFileExtAttrOp>{}); return true;
    case SA_GET_FILE_EXT_ATTR_REQ: f(OpTag<GetFileExtAttrOp>{}); return true;
    case SA_REMOVE_DISK_REQ: f(OpTag<RemoveDiskOp>{}); return true;
    case SA_ADD_DISK_REQ: f(OpTag<AddDiskOp>{}); return true;
    case SA_REPLACE_DISK_REQ: f(OpTag<ReplaceDiskOp>{}); return true;
    case SA_GET_SVR_KEY_ADDR_REQ: f(OpTag<ServiceAddrOp>{}); return true;
    case SA_QUERY_SVR_RUNINFO_REQ: f(OpTag<RunInfoOp>{}); return true;
    case SA_GET_BAD_REPORT_REQ: f(OpTag<BadReportOp>{}); return true;
    case SA_SVR_OVERALL_MEM_USAGE_REQ: f(OpTag<OverallMemOp>{}); return true;
    case SA_PROCESS_MEM_USAGE_REQ: f(OpTag<ProcessMemOp>{}); return true;
    case SA_HANDLE_MEM_USAGE_REQ: f(OpTag<HandleMemOp>{}); return true;
    case SA_FILE_MEM_USAGE_REQ: f(OpTag<FileMemOp>{}); return true;
    case SA_BLOCK_MEM_USAGE_BY_REQ: f(OpTag<BlockMemOp>{}); return true;
    case SA_QUERY_BLOCK_VALID_INFO_REQ: f(OpTag<BlockValidInfoOp>{}); return true;
    case SA_QUERY_BLOCK_REFS_REQ: f(OpTag<BlockRefsOp>{}); return true;
    case SA_MAKE_DISKS_NORMAL_REQ: f(OpTag<MakeDisksNormalOp>{}); return true;
    default: return false;
  }
}

// An empty reply of `Op` (some reply classes are large: on the heap).
template <class Op>
std::unique_ptr<typename Op::Resp> new_reply(uint32_t request_code) {
  using Resp = typename Op::Resp;
  // A reply class that can be built from a code gets the request's code plus 1, the same relation
  // dispatch_reply demands of a received reply. The others are default constructed.
  if constexpr (std::is_constructible_v<Resp, uint32_t>) {
    return std::make_unique<Resp>(request_code + 1);
  } else {
    return std::make_unique<Resp>();
  }
}

// The one place where these commands test for a missing completion, so the entries' `complete`
// need not. The downcast is valid only because Op was chosen by this same request's code.
template <class Op>
void complete_reply(const CompletionTarget& t, uint32_t result, CmdHead& request, typename Op::Resp& reply) {
  if (t.completion == nullptr) return;
  Op::complete(t, result, static_cast<typename Op::Req&>(request), reply);
}

}  // namespace

ReadOutcome failed_read() { return ReadOutcome(); }

// Builds the results list for a write that got no usable reply. A cluster write gets the error
// once per handle, so 22 with three handles gives {22, 22, 22}; the other forms get a single
// entry.
WriteOutcome failed_write(uint32_t error, const AgentWriteReq& request) {
  WriteOutcome outcome;
  outcome.results.assign(request.form == AgentWriteReq::kMultiTarget ? request.handles.size() : 1, error);
  return outcome;
}

// r.length is the length asked for. The plain form gets the delivered count beside it, while the
// object form has to ask the object's length(). An object passed here belongs to the reader from
// then on, who must call release() on it.
void complete_read(const CompletionTarget& t, uint32_t result, const AgentReadReq& r, const ReadOutcome& x) {
  if (t.completion == nullptr) return;
  if (r.form == AgentReadReq::kPlain) {
    as<ISAReadFileCB>(t.completion)->on_read_file(result, r.handle, x.data, r.offset, r.length, x.returned, t.context);
  } else {
    as<ISAReadFileCB2>(t.completion)->on_read_file2(result, r.handle, x.object, r.offset, r.length, t.context);
  }
}

// The form fixed when the request was made decides the interface, never the reply. It must match
// the pointer type passed in with the request. An empty handle list is reported as handle 0.
void complete_write(const CompletionTarget& t, uint32_t result, AgentWriteReq& r, WriteOutcome& x) {
  if (t.completion == nullptr) return;
  const uint64_t handle = r.handles.empty() ? 0 : r.handles[0];
  switch (r.form) {
    case AgentWriteReq::kMappingBlock:
      as<ISAGetFileMappingBlockCB>(t.completion)->on_get_file_mapping_block(result, handle, r.offset, x.object,
                                                                            t.context);
      break;
    case AgentWriteReq::kOneBuffer:
      // The single-buffer form gets its own pointer back from the first entry of the list, or null
      // when the list is empty.
      as<ISAWriteFileCB>(t.completion)->on_write_file(result, handle, t.count > 0 ? t.buffers[0].buf : nullptr,
                                                      r.offset, r.total_length, x.written, t.context);
      break;
    case AgentWriteReq::kList:
      as<ISAWriteFileCB2>(t.completion)->on_write_file2(result, handle, r.offset, t.buffers, t.count, x.written,
                                                        t.context);
      break;
    default:
      // The cluster form is not given `result`; it sees only x.results, so an error must have been
      // written into that list beforehand, as failed_write does.
      as<ISAWriteClusterFileCB2>(t.completion)->on_write_cluster_file2(&x.results, &r.handles, r.offset, t.buffers,
                                                                       t.count, x.written, t.context);
  }
}

// Reports a failure without any reply: it builds the reply the error stands for and sends it
// through the same completion code as a received one. It takes over `request` and deletes it on
// each way out, including when there is no completion.
void AsynBlockAgent::complete_with_error(uint32_t error, CmdHead* request, void* context, void* completion,
                                         char drive, const GMBUF* buffers, uint32_t count) {
  // Owned for the whole function, because completions get pointers into the request, such as the
  // entries, the disks or the attribute bytes. It may be deleted only after they return.
  std::unique_ptr<CmdHead> owned(request);
  if (request == nullptr || completion == nullptr) return;
  const CompletionTarget target{completion, context, drive, buffers, count};
  with_command(request->cmd_type, [&](auto tag) {
    using Op = typename decltype(tag)::type;
    if constexpr (std::is_same_v<Op, ReadOp>) {
      complete_read(target, error, static_cast<AgentReadReq&>(*request), failed_read());
    } else if constexpr (std::is_same_v<Op, WriteOp>) {
      auto& r = static_cast<AgentWriteReq&>(*request);
      // Needs a name of its own because complete_write takes the outcome by non-const reference.
      WriteOutcome outcome = failed_write(error, r);
      complete_write(target, error, r, outcome);
    } else {
      auto& r = static_cast<typename Op::Req&>(*request);
      std::unique_ptr<typename Op::Resp> reply = new_reply<Op>(request->cmd_type);
      Op::failed(error, r, *reply);
      complete_reply<Op>(target, error, *request, *reply);
    }
  });
}

// Checks a received reply against the request of `task`, parses it and runs the completion. True
// means the task is finished and no longer belongs to the caller. False means it was left alone,
// so the caller still has to end it.
bool AsynBlockAgent::dispatch_reply(AgentTask* task, const ConnHandle& connection, char* buffer, uint32_t length,
                                    bool& keep_buffer) {
  // Cleared first, so that a refusal on any path below leaves the buffer with the caller. Only
  // on_read_file can set it.
  keep_buffer = false;
  (void)connection;
  CmdHead head;
  peek_cmd_head(buffer, length, head);
  // The ids matched; the code must as well, or the reply would be read as a
  // message class (and its completion called through an interface) that is
  // not the request's.
  if (head.cmd_type != task->request->cmd_type + 1) {
    agent_log(3, "AsynBlockAgent::dispatch_reply", "reply %s to request %s (cmd_id %X passwd %X): not its answer",
              cmd_name(head.cmd_type), cmd_name(task->request->cmd_type), head.cmd_id, head.passwd);
    return false;
  }
  // Carries no buffers, since the commands completed through it have none to give back;
  // on_write_file builds its own target with them.
  const CompletionTarget target{task->completion, task->context, task->drive, nullptr, 0};
  bool parsed = true;
  bool resent = false;
  // A reply that is too short makes the parser throw. Parsing comes before the completion in each
  // branch, so turning this into false cannot lead to a second call.
  try {
    switch (head.cmd_type) {
      case SA_SHAKE_HAND_RESP:
        on_shake_hand(buffer, length);
        break;
      // An engine request without a caller's completion: the handles go straight to the share
      // memory manager.
      case SA_GET_MAPPING_HANDLES_RESP: {
        GetFMResp resp;
        parse(resp, buffer, length);
        smm_.prefetch_share_mem_handles(resp.finished != 0, resp.service_instance, resp.service_pid, resp.records,
                                        resp.slots_per_view);
        break;
      }
      case SA_LIST_DIR_RESP:
        parsed = on_list_part(task, buffer, length, resent);
        break;
      default:
        // Goes by the request's code, which the check above has tied to the reply's, so reply
        // class and request class belong together.
        with_command(task->request->cmd_type, [&](auto tag) {
          using Op = typename decltype(tag)::type;
          if constexpr (std::is_same_v<Op, ReadOp>) {
            parsed = on_read_file(task, buffer, length, keep_buffer);
          } else if constexpr (std::is_same_v<Op, WriteOp>) {
            // Listing replies are handled by their own case above. Excluding ListDirOp here leaves
            // an empty body for it, though with_command still compiles the lambda for that entry.
            parsed = on_write_file(task, buffer, length);
          } else if constexpr (!std::is_same_v<Op, ListDirOp>) {
            std::unique_ptr<typename Op::Resp> reply = new_reply<Op>(task->request->cmd_type);
            parse(*reply, buffer, length);
            auto& request = static_cast<typename Op::Req&>(*task->request);
            // Entries without `matches` skip this block at compile time.
            if constexpr (requires { Op::matches(request, *reply); }) {
              if (!Op::matches(request, *reply)) {
                agent_log(3, "AsynBlockAgent::dispatch_reply", "reply %s (cmd_id %X) contradicts its request: refused",
                          cmd_name(head.cmd_type), head.cmd_id);
                // A fresh reply is used so that no value of the refused one reaches the
                // completion.
                std::unique_ptr<typename Op::Resp> failure = new_reply<Op>(task->request->cmd_type);
                Op::failed(sa_err::kBadMessage, request, *failure);
                complete_reply<Op>(target, sa_err::kBadMessage, *task->request, *failure);
                // Leaves only the lambda. `parsed` is still true, so the task is freed below: its
                // completion has been called, and returning false would lead to it being failed
                // again.
                return;
              }
            }
            complete_reply<Op>(target, Op::result(*reply), *task->request, *reply);
          }
        });
    }
  } catch (const XS_NoSpaceException&) {
    return false;
  }
  if (!parsed) return false;
  // A resent listing has already freed its task in on_list_part, and `task` then dangles.
  if (!resent) free_task(task);
  return true;
}

// One part of a listing: its entries join the request's; while the service
// says more remain, the request travels again (bounded by kMaxListParts),
// else the listing completes. False when the listing must end as broken.
bool AsynBlockAgent::on_list_part(AgentTask* task, const char* buffer, uint32_t length, bool& resent) {
  // `resent` tells the caller who owns the task: true means it has been freed here and the request
  // is on its way again, false means the caller still has it.
  resent = false;
  DirGetContentResp resp;
  parse(resp, buffer, length);
  auto* req = static_cast<AgentListReq*>(task->request);
  if (resp.result == 0) {
    for (const DirEntry& d : resp.dirs) {
      SADirEntry e;
      e.second = d.value;
      e.dir_mark = 1;
      // Entries are kept by name, so a name that comes again in a later part replaces the earlier
      // entry. Files follow directories, so on an equal name the file stays.
      req->entries[d.name] = e;
    }
    for (const FileEntry& f : resp.files) {
      SADirEntry e;
      // The order is turned round: value3 becomes first and value1 becomes third. dir_mark is set
      // only for directories.
      e.first = f.value3;
      e.second = f.value2;
      e.third = f.value1;
      e.inline_attr = f.inline_attr;
      req->entries[f.name] = e;
    }
  }
  // A part that brought no entries ends the listing even if it is not marked complete. It would
  // give no new name to resume from, and the same question would be asked again.
  if (resp.result == 0 && resp.complete == 0 && (!resp.dirs.empty() || !resp.files.empty())) {
    // Counts this part before comparing. With a limit of 3, the first two unfinished parts are
    // followed by another request and the third ends the listing. The request is still in the task
    // then, so the caller can fail it.
    if (++req->parts >= kMaxListParts) {
      agent_log(3, "AsynBlockAgent::dispatch_reply", "listing of %s not complete after %u parts", req->path.c_str(),
                req->parts);
      return false;
    }
    // Each resume name moves only if its kind had entries in this part. Otherwise the earlier name
    // stays, so that kind does not start over.
    if (!resp.dirs.empty()) req->resume_dir = resp.dirs.back().name;
    if (!resp.files.empty()) req->resume_file = resp.files.back().name;
    // A task without a full service address is sent again as a local one, with a null address.
    const bool remote = !task->local && task->key.service.ipv4 != 0 && task->key.service.port != 0;
    // Copies what the new request needs, because free_task below destroys the task these values
    // come from.
    const GMAddrEx service = task->key.service;
    const char drive = task->drive;
    void* context = task->context;
    void* completion = task->completion;
    const uint32_t timeout = task->timeout;
    // Takes the request out before the task is freed. It carries the entries collected so far and
    // goes straight into dotask, so it must not be freed with the task.
    task->request = nullptr;
    free_task(task);
    dotask(drive, remote ? &service : nullptr, req, timeout, context, completion, nullptr, 0, 0);
    // Neither `task` nor `req` may be touched after dotask. The caller learns through this flag
    // that it must not free the task either.
    resent = true;
    return true;
  }
  const CompletionTarget target{task->completion, task->context, task->drive, nullptr, 0};
  complete_reply<ListDirOp>(target, ListDirOp::result(resp), *req, resp);
  return true;
}

// Handles the service's answer to the handshake. The channel is keyed by the address the service
// reports for itself and marked as shaken, then each further address in the reply is registered
// under it as another way to connect.
void AsynBlockAgent::on_shake_hand(char* buffer, uint32_t length) {
  ShakeHandResp resp;
  parse(resp, buffer, length);
  ChannelKey channel;
  channel.protocol = protocol_;
  channel.local = local_address_;
  channel.service = resp.key;
  channel.connection_number = remote_connection_number_;
  channels_.set_shaken(channel);
  agent_log(1, "AsynBlockAgent::on_shake_hand", "get shake hands response for channle(%s). total addr num:%u",
            channel.name().c_str(), static_cast<unsigned>(resp.addresses.size()));
  for (const GMAddrEx& a : resp.addresses) {
    ChannelKey address;
    address.protocol = protocol_;
    address.service = a;
    address.connection_number = remote_connection_number_;
    // An entry equal to the channel itself is passed over, since it would add no new address.
    if (address == channel) continue;
    agent_log(1, "AsynBlockAgent::on_shake_hand", "shake hands response for channle(%s). new addr:%s",
              channel.name().c_str(), a.toText().c_str());
    channels_.add_con_address(channel, address);
  }
}
