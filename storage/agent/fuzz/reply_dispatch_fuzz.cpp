// Fuzz target: replies of any bytes go through the agent's own receive
// path (on_read_connection: matching by ids, the code check, parsing,
// the length checks, the completion) for a request of one of several
// kinds, remote and local. Every completion touches all the bytes it is
// handed, so a length the engine did not check shows up under ASan.
//
// Under ASan the pooled receive buffer is poisoned behind the reply, so
// stale bytes of an earlier reply handed on as data are reported too.
//
// Input: byte 0 picks the request kind; the rest is the reply as it
// arrived (its header words 3 and 4, the ids, are set to the request's,
// and word 0 to the body length the transport framed).
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "cmake/fuzz/fuzz_seeds.h"
#include "corekit/mempool/xmem_pool.h"
#include "storage/agent/engine/agent_requests.h"
#include "storage/agent/engine/asyn_block_agent.h"
#include "storage/wire/agent_config.h"
#include "storage/wire/msg_admin.h"

namespace {

volatile uint32_t g_sink = 0;

void touch(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  g_sink = g_sink + sum;
}

// Every completion the kinds below use; each touches what it is given.
struct Completions : ISAReadFileCB,
                     ISAReadFileCB2,
                     ISAWriteFileCB2,
                     ISAWriteClusterFileCB2,
                     ISAOpenFileCB,
                     ISAOpenClusterFileCB,
                     ISAGetDirContentCB,
                     ISACreateDirCB,
                     ISASetFileInlineAttr,
                     ISASetClusterFileInlineAttr,
                     ISAGetFileExtAttr,
                     ISAGetBadReportCB,
                     ISAGetRunInfoCB,
                     ISACreatOpenCB {
  void on_read_file(uint32_t, uint64_t, const char* data, uint64_t, uint32_t, uint32_t returned, void*) override {
    if (data != nullptr) touch(data, returned);
  }
  void on_read_file2(uint32_t, uint64_t, ISharedMem* data, uint64_t, uint32_t, void*) override {
    if (data == nullptr) return;
    touch(data->data(), data->length());
    data->release();
  }
  void on_write_file2(uint32_t, uint64_t, uint64_t, const GMBUF*, uint32_t, uint32_t, void*) override {}
  void on_write_cluster_file2(const std::vector<uint32_t>* results, const std::vector<uint64_t>* handles, uint64_t,
                              const GMBUF*, uint32_t, uint32_t, void*) override {
    touch(results->data(), results->size() * 4);
    touch(handles->data(), handles->size() * 8);
  }
  void on_open_file(uint32_t, const char* path, uint64_t, uint32_t, void*) override { touch(path, std::strlen(path)); }
  void on_open_cluster_file(const std::vector<uint32_t>* results, const char* path,
                            const std::vector<uint64_t>* handles, uint32_t, void*) override {
    touch(results->data(), results->size() * 4);
    touch(handles->data(), handles->size() * 8);
    touch(path, std::strlen(path));
  }
  void on_get_dir_content(uint32_t, const char* path, SADirMap* entries, void*) override {
    touch(path, std::strlen(path));
    for (const auto& [name, e] : *entries) touch(name.data(), name.size());
  }
  void on_create_dir(uint32_t, const char* path, void*) override { touch(path, std::strlen(path)); }
  void on_set_file_inline_attr(uint32_t, const char* path, const InlineAttr* block, uint32_t, uint32_t,
                               void*) override {
    touch(path, std::strlen(path));
    if (block != nullptr) touch(block, sizeof *block);
  }
  void on_set_cluster_file_inline_attr(uint32_t, const char* path, const InlineAttr* request_block, uint32_t,
                                       uint32_t, const InlineAttr* response_block, void*) override {
    touch(path, std::strlen(path));
    if (request_block != nullptr) touch(request_block, sizeof *request_block);
    if (response_block != nullptr) touch(response_block, sizeof *response_block);
  }
  void on_get_file_ext_attr(uint32_t, const char* path, const uint8_t* data, uint32_t, uint32_t data_length,
                            void*) override {
    touch(path, std::strlen(path));
    if (data != nullptr) touch(data, data_length);
  }
  void on_get_bad_report(uint32_t, const char (*names)[260], uint32_t count, void*) override {
    for (uint32_t i = 0; names != nullptr && i < count; ++i) touch(names[i], std::strlen(names[i]));
  }
  void on_get_run_info(uint32_t, const RunInfo* info, void*) override {
    if (info != nullptr) touch(info, sizeof *info);
  }
  void on_creat_open(uint32_t, uint64_t, const char* path, uint64_t, uint32_t, uint32_t, const StorageStrategy*,
                     void*) override {
    touch(path, std::strlen(path));
  }
};

// The agent with its receive path opened to the fuzz target.
class FuzzAgent : public AsynBlockAgent {
 public:
  void receive(char* buffer, uint32_t length) {
    // An IB-kind handle: the receive path posts no new receive for it.
    ConnHandle connection;
    connection.kind = kConnIb;
    connection.id = 1;
    on_read_connection(0, connection, buffer, 0, length, 0);
  }
};

FuzzAgent& agent() {
  static FuzzAgent* a = [] {
    AgentConfig& c = AgentConfig::instance();
    c.m_parsed = true;
    c.m_auto_start_sa = false;
    c.m_protocol = 0;  // nothing is ever sent: a listing's next part is refused at once
    c.m_batch_release_sm = true;
    auto* made = new FuzzAgent;
    made->init(0, true, nullptr);
    return made;
  }();
  return *a;
}

Completions g_completions;

struct Kind {
  CmdHead* (*make)();
  void* completion;
  bool local;
  bool with_buffers;
};

template <class R, class Set>
R* with(R* r, Set set) {
  set(*r);
  return r;
}

const Kind kKinds[] = {
    {[]() -> CmdHead* { return with(new AgentReadReq, [](AgentReadReq& r) { r.length = 4096; }); },
     static_cast<ISAReadFileCB*>(&g_completions), false, false},
    {[]() -> CmdHead* {
       return with(new AgentReadReq, [](AgentReadReq& r) {
         r.length = 4096;
         r.form = AgentReadReq::kObject;
       });
     },
     static_cast<ISAReadFileCB2*>(&g_completions), false, false},
    {[]() -> CmdHead* {
       return with(new AgentReadReq, [](AgentReadReq& r) {
         r.length = 4096;
         r.local = 1;
       });
     },
     static_cast<ISAReadFileCB*>(&g_completions), true, false},
    {[]() -> CmdHead* {
       return with(new AgentWriteReq, [](AgentWriteReq& r) {
         r.form = AgentWriteReq::kList;
         r.handles = {5};
         r.total_length = 16;
       });
     },
     static_cast<ISAWriteFileCB2*>(&g_completions), false, true},
    {[]() -> CmdHead* {
       return with(new AgentWriteReq, [](AgentWriteReq& r) {
         r.form = AgentWriteReq::kMultiTarget;
         r.handles = {5, 6};
         r.total_length = 16;
       });
     },
     static_cast<ISAWriteClusterFileCB2*>(&g_completions), false, true},
    {[]() -> CmdHead* { return new FileOpenCmd; }, static_cast<ISAOpenFileCB*>(&g_completions), false, false},
    {[]() -> CmdHead* { return with(new FileOpenCmd, [](FileOpenCmd& r) { r.cluster = 1; }); },
     static_cast<ISAOpenClusterFileCB*>(&g_completions), false, false},
    {[]() -> CmdHead* { return new AgentListReq; }, static_cast<ISAGetDirContentCB*>(&g_completions), false, false},
    {[]() -> CmdHead* { return new DirCreateCmd; }, static_cast<ISACreateDirCB*>(&g_completions), false, false},
    {[]() -> CmdHead* { return new FileSetAttrReq; }, static_cast<ISASetFileInlineAttr*>(&g_completions), false,
     false},
    {[]() -> CmdHead* { return with(new FileSetAttrReq, [](FileSetAttrReq& r) { r.cluster = 1; }); },
     static_cast<ISASetClusterFileInlineAttr*>(&g_completions), false, false},
    {[]() -> CmdHead* { return new FileGetExtAttrReq; }, static_cast<ISAGetFileExtAttr*>(&g_completions), false,
     false},
    {[]() -> CmdHead* { return new GetBadReportReq; }, static_cast<ISAGetBadReportCB*>(&g_completions), false, false},
    {[]() -> CmdHead* { return new GetServerRunInfoReq; }, static_cast<ISAGetRunInfoCB*>(&g_completions), false,
     false},
    {[]() -> CmdHead* { return with(new FileCreateCmd, [](FileCreateCmd& r) { r.create_kind = 2; }); },
     static_cast<ISACreatOpenCB*>(&g_completions), false, false},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

char g_write_data[16];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kCmdHeadSize || size - 1 > kRecvBufferSize) return 0;
  FuzzAgent& a = agent();
  const Kind& kind = kKinds[data[0] % kKindCount];
  auto* task = new AgentTask;
  task->request = kind.make();
  static uint32_t next_id = 0x70000000u;  // one target thread
  task->request->cmd_id = ++next_id;
  task->completion = kind.completion;
  task->timeout = 600000;
  task->local = kind.local;
  task->key.protocol = kind.local ? kKeyPipe : kKeyTcp;
  task->key.service = addr_v4(0x7F000001, 1);
  task->send_buf = nullptr;
  if (kind.with_buffers) {
    task->buffer_count = 2;
    task->buffers = reinterpret_cast<GMBUF*>(XMemPool::alloc(sizeof(GMBUF) * 2, "fuzz"));
    task->buffers[0] = GMBUF{0, nullptr};
    task->buffers[1] = GMBUF{sizeof g_write_data, g_write_data};
  }
  const uint32_t id = task->request->cmd_id;
  const uint32_t tag = task->request->passwd;
  a.channel_manager().add_doing_task(task);

  const uint32_t length = static_cast<uint32_t>(size - 1);
  char* buffer = XMemPool::alloc(kRecvBufferSize, "fuzz");
  std::memcpy(buffer, data + 1, length);
  const uint32_t body = length - kCmdHeadSize;
  std::memcpy(buffer, &body, 4);
  std::memcpy(buffer + 12, &id, 4);
  std::memcpy(buffer + 16, &tag, 4);
  // The pooled buffer is bigger than the reply: bytes behind the reply are
  // stale, and reading them is an error ASan reports. (The pool keeps
  // blocks of this size, so the buffer stays mapped after its release.)
  POISON(buffer + length, kRecvBufferSize - length);
  a.receive(buffer, length);
  UNPOISON(buffer + length, kRecvBufferSize - length);
  // Whatever arrived, the request was completed and left the table.
  if (a.channel_manager().doing_count() != 0) __builtin_trap();
  return 0;
}
