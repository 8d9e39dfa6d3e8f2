// The asynchronous operations as one table, against our storage service:
// for each operation the service receives exactly the request the row
// expects (every byte behind the header), and the completion receives
// exactly the values the row expects, once on success (the service's
// answer) and once on failure (a service address with port 0: 22 with the
// request's own values). The same failure values arrive whatever the
// failure: a peer that never answers gives them with the time-out's code.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "platform/process.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "storage/agent/tests/agent_fixture.h"
#include "storage/agent/tests/raw_peer.h"

namespace {

using agent_test::AgentFixture;
using agent_test::Arrival;
using agent_test::Service;

// Given to every operation except those of the time-out test, which puts 300 in its Env instead.
// Rows that expect an answer rely on this being long enough for the service to reply first.
constexpr uint32_t kTimeout = 10000;

// Renders one completion as name(value,value,...), the form both result columns of the table use:
// text("del_file", 0, "/t/c0") gives del_file(0,/t/c0). Values go through operator<<, so a uint8_t
// would come out as a character; callers cast those to int first. Nothing is escaped, so a comma
// inside a value looks like a separator.
template <class... A>
std::string text(const char* name, const A&... args) {
  std::ostringstream out;
  out << name << '(';
  // Empty before the first value and a comma from then on. The fold over the comma operator runs
  // left to right, so the values keep their argument order, and a call without values gives just
  // the name and "()".
  const char* sep = "";
  ((out << sep << args, sep = ","), ...);
  out << ')';
  return out.str();
}

// Two lower-case digits per byte, high half first, so the bytes {1, 3} give 0103. With n of 0 the
// result is empty and p is not read, which lets an empty vector be passed.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Building a std::string from a null pointer is undefined, so null becomes the word null. A
// missing path then shows up as a readable mismatch instead of a crash.
std::string str(const char* p) { return p == nullptr ? "null" : std::string(p); }

// Records the one call it receives, as text, whatever interface it comes in.
class Rec : public ISACreatFileCB, public ISACreatFileCB2, public ISACreatOpenCB, public ISACreateWriteFileCB,
            public ISADelFileCB, public ISAOpenFileCB, public ISAOpenClusterFileCB, public ISACloseFileCB,
            public ISAFlushFileCB, public ISAGetFileLenCB, public ISASetEndOfFileCB, public ISASetFileInlineAttr,
            public ISASetClusterFileInlineAttr, public ISAGetFileAttr, public ISASetFileExtAttr,
            public ISAGetFileExtAttr, public ISAQueryBlockValidInfo, public ISAMoveFileCB, public ISACreateDirCB,
            public ISADelDirCB, public ISAGetDirContentCB, public ISAGetDirStatisticCB, public ISAReplaceDiskCB,
            public ISAMakeDisksNormalCB, public ISAAddDiskCB, public ISARemoveDiskCB, public ISAGetRunInfoCB,
            public ISAGetBadReportCB, public ISAGetServiceAddrCB, public ISAGetSvrOverallMemUsageCB,
            public ISAGetMemUsageByProcessCB, public ISAGetMemUsageByHandleCB, public ISAGetMemUsageByFileCB,
            public ISAGetMemUsageByBlockCB, public ISAGetBlockRefsByHandleCB, public ISAReadFileCB,
            public ISAReadFileCB2, public ISAWriteFileCB, public ISAWriteFileCB2, public ISAWriteClusterFileCB2,
            public ISAGetFileMappingBlockCB {
 public:
  // Counts the calls and wakes the waiting test. The other two fields are written under its lock
  // before the count rises, so once wait() has returned true the test can read them directly.
  Arrival a;
  std::string got;
  // The caller's pointer as it came back. The table tests compare it with the address of their
  // marker, which shows that the right context travelled with the right operation.
  void* context = nullptr;

  // Common end of the completions below. The text is already built when this runs, so no pointer
  // the agent handed over is used after the callback. The lambda may capture by reference because
  // arrive() runs it before returning. A second call would overwrite the first text, which is why
  // the tests also check that calls() is 1.
  void set(std::string s, void* ctx) {
    a.arrive([&] {
      got = std::move(s);
      context = ctx;
    });
  }
  void on_creat_file(uint32_t e, const char* p, uint64_t l, uint32_t t, void* c) override {
    set(text("creat_file", e, str(p), l, t), c);
  }
  // The two uint8_t values are cast to int so that they print as numbers. For the strategy of this
  // table the tail reads 1,2,-5,0: only_in_cache, expire_type, expire_period, expired_access.
  void on_creat_file2(uint32_t e, const char* p, uint64_t l, uint32_t t, uint8_t oc, uint32_t et, int64_t ep,
                      uint8_t ea, void* c) override {
    set(text("creat_file2", e, str(p), l, t, int(oc), et, ep, int(ea)), c);
  }
  // The service picks the handle, so the table cannot name it: non-zero prints as H and zero as 0.
  // A null strategy prints 99, which no row expects, so a lost strategy fails the comparison where
  // a real one gives -5.
  void on_creat_open(uint32_t e, uint64_t h, const char* p, uint64_t l, uint32_t t, uint32_t v,
                     const StorageStrategy* s, void* c) override {
    set(text("creat_open", e, h != 0 ? "H" : "0", str(p), l, t, v, s != nullptr ? s->expire_period : 99), c);
  }
  // The two unnamed pointers are left out of the text. What remains is the request's own values
  // followed by the written count, as in create_write_file(95,/t/w,1,3,4,10,0).
  void on_create_write_file(uint32_t e, const char* p, uint64_t l, uint32_t t, void*, const char*, uint64_t v,
                            uint32_t dl, uint32_t w, void* c) override {
    set(text("create_write_file", e, str(p), l, t, v, dl, w), c);
  }
  void on_del_file(uint32_t e, const char* p, void* c) override { set(text("del_file", e, str(p)), c); }
  void on_open_file(uint32_t e, const char* p, uint64_t h, uint32_t v, void* c) override {
    set(text("open_file", e, str(p), h != 0 ? "H" : "0", v), c);
  }
  // Both lists are dereferenced, so they must be non-null on failure too. Each element is followed
  // by a semicolon, giving 22;22; for two results; with_code() counts that semicolon among its
  // delimiters when it swaps the codes.
  void on_open_cluster_file(const std::vector<uint32_t>* r, const char* p, const std::vector<uint64_t>* h,
                            uint32_t v, void* c) override {
    std::string rs, hs;
    for (uint32_t x : *r) rs += std::to_string(x) + ";";
    for (uint64_t x : *h) hs += std::to_string(x) + ";";
    set(text("open_cluster_file", rs, str(p), hs, v), c);
  }
  // The handle is printed as a number here, unlike for an open, because the row closes the fixed
  // value 9999 and expects it back.
  void on_close_file(uint32_t e, uint64_t h, void* c) override { set(text("close_file", e, h), c); }
  void on_flush_file(uint32_t e, const char* p, uint64_t o, uint64_t l, void* c) override {
    set(text("flush_file", e, str(p), o, l), c);
  }
  void on_get_file_len(uint32_t e, const char* p, uint64_t l, void* c) override {
    set(text("get_file_len", e, str(p), l), c);
  }
  void on_set_end_of_file(uint32_t e, const char* p, uint64_t end, void* c) override {
    set(text("set_end_of_file", e, str(p), end), c);
  }
  // Prints all 16 bytes. On success they are the file's block after the change: 01 02 03 04...
  // with "ab" put at offset 1 becomes 01 61 62 04.... On failure they are the request's bytes, 61
  // 62 and zeros. v1 and v2 are printed as they arrive: the success row expects 2,1 and the
  // failure row 1,2.
  void on_set_file_inline_attr(uint32_t e, const char* p, const InlineAttr* b, uint32_t v1, uint32_t v2,
                               void* c) override {
    set(text("set_file_inline_attr", e, str(p), hex(b->data(), 16), v1, v2), c);
  }
  // q carries the bytes of the request and r the resulting block, so only r may be null. Writing
  // "q" at offset 0 of the block 01 02 03... gives 71 00 00... for q and 71 02 03... for r.
  void on_set_cluster_file_inline_attr(uint32_t e, const char* p, const InlineAttr* q, uint32_t v1, uint32_t v2,
                                       const InlineAttr* r, void* c) override {
    set(text("set_cluster_file_inline_attr", e, str(p), hex(q->data(), 16), v1, v2,
             r == nullptr ? "null" : hex(r->data(), 16)),
        c);
  }
  // f is read without a null check, so a failed request must still deliver a structure; its row
  // expects length 0 and zero bytes. Four bytes of the block are enough to tell 01020304 from an
  // empty one.
  void on_get_file_attr(uint32_t e, const char* p, const FileAttr* f, void* c) override {
    set(text("get_file_attr", e, str(p), f->length, int(f->entry_flag), hex(f->inline_attr.data(), 4)), c);
  }
  void on_set_file_ext_attr(uint32_t e, const char* p, uint32_t v1, uint32_t v2, void* c) override {
    set(text("set_file_ext_attr", e, str(p), v1, v2), c);
  }
  // l counts the bytes at d only when d is set. The failure row has a null d with l still 3, the
  // length that was asked for, so the null test has to come before hex().
  void on_get_file_ext_attr(uint32_t e, const char* p, const uint8_t* d, uint32_t v, uint32_t l, void* c) override {
    set(text("get_file_ext_attr", e, str(p), d == nullptr ? "null" : hex(d, l), v, l), c);
  }
  void on_query_block_valid_info(uint32_t e, const char* p, uint32_t b, uint8_t bits, void* c) override {
    set(text("query_block_valid_info", e, str(p), b, int(bits)), c);
  }
  void on_move_file(uint32_t e, const char* s, const char* d, uint8_t f, void* c) override {
    set(text("move_file", e, str(s), str(d), int(f)), c);
  }
  void on_create_dir(uint32_t e, const char* p, void* c) override { set(text("create_dir", e, str(p)), c); }
  void on_del_dir(uint32_t e, const char* p, void* c) override { set(text("del_dir", e, str(p)), c); }
  // Needs a map on failure as well, where the row expects an empty listing. Names appear in the
  // map's iteration order, which the success row expects to be sorted, and a directory gets a
  // slash: d/;f.dat;.
  void on_get_dir_content(uint32_t e, const char* p, SADirMap* m, void* c) override {
    std::string names;
    for (auto& [name, entry] : *m) names += name + (entry.dir_mark ? "/;" : ";");
    set(text("get_dir_content", e, str(p), names), c);
  }
  void on_get_dir_statistic(uint32_t e, const char* p, const DirStatistic* s, void* c) override {
    set(text("get_dir_statistic", e, str(p), s->value0, s->value1, s->value2, s->value3), c);
  }
  void on_replace_disk(uint32_t e, uint32_t d, void* c) override { set(text("replace_disk", e, d), c); }
  void on_make_disks_normal(uint32_t e, const std::vector<uint8_t>* d, void* c) override {
    set(text("make_disks_normal", e, hex(d->data(), d->size())), c);
  }
  void on_add_disk(uint32_t e, const char* d, void* c) override { set(text("add_disk", e, str(d)), c); }
  void on_remove_disk(uint32_t e, const char* d, void* c) override { set(text("remove_disk", e, str(d)), c); }
  // Disk sizes depend on the machine, so the text holds just the number of disks and whether the
  // total is at least the free space. A failed request gives 0 >= 0, which is why its row also
  // ends in 1.
  void on_get_run_info(uint32_t e, const RunInfo* i, void* c) override {
    set(text("get_run_info", e, i->disks.size(), i->total_bytes >= i->free_bytes), c);
  }
  // Notes whether names were delivered, not what they are; the count follows separately. Both
  // columns expect a null list with count 0.
  void on_get_bad_report(uint32_t e, const char (*n)[260], uint32_t count, void* c) override {
    set(text("get_bad_report", e, n == nullptr ? "null" : "names", count), c);
  }
  void on_get_service_addr(uint32_t e, const GMAddrEx* a, void* c) override {
    set(text("get_service_addr", e, a->toText().c_str()), c);
  }
  // Usage figures vary from run to run, so the record pointer is reduced to null or records. The
  // other memory-usage completions below do the same.
  void on_get_svr_overall_mem_usage(uint32_t e, uint8_t f, uint32_t v, uint32_t n, const WireBytes<16>* r,
                                    void* c) override {
    set(text("get_svr_overall_mem_usage", e, int(f), v, n, r == nullptr ? "null" : "records"), c);
  }
  // The first four bytes of the summary s stand for the whole of it. s is read unconditionally, so
  // it has to be non-null on failure too, where the row expects zeros.
  void on_get_mem_usage_by_process(uint32_t e, uint8_t f, const WireBytes<16>* s, uint32_t n,
                                   const WireBytes<280>* r, void* c) override {
    set(text("get_mem_usage_by_process", e, int(f), hex(s->data(), 4), n, r == nullptr ? "null" : "records"), c);
  }
  void on_get_mem_usage_by_handle(uint32_t e, uint8_t f, const WireBytes<280>* s, uint32_t n,
                                  const WireBytes<288>* r, void* c) override {
    set(text("get_mem_usage_by_handle", e, int(f), hex(s->data(), 4), n, r == nullptr ? "null" : "records"), c);
  }
  void on_get_mem_usage_by_file(uint32_t e, uint8_t f, const char* p, uint32_t v, uint32_t n,
                                const WireBytes<16>* r, void* c) override {
    set(text("get_mem_usage_by_file", e, int(f), str(p), v, n, r == nullptr ? "null" : "records"), c);
  }
  // v1 differs between the columns: the service's answer gives 0, while a failed request hands
  // back the 6 it was issued with.
  void on_get_mem_usage_by_block(uint32_t e, uint8_t f, uint32_t v1, const char* p, uint32_t v2, uint32_t n,
                                 const WireBytes<24>* r, void* c) override {
    set(text("get_mem_usage_by_block", e, int(f), v1, str(p), v2, n, r == nullptr ? "null" : "records"), c);
  }
  // As with the block query, the answer carries 0 in v, and the failure carries the handle of the
  // request, 88.
  void on_get_block_refs_by_handle(uint32_t e, uint8_t f, uint64_t v, const char* p, uint32_t n,
                                   const WireBytes<16>* r, void* c) override {
    set(text("get_block_refs_by_handle", e, int(f), v, str(p), n, r == nullptr ? "null" : "records"), c);
  }
  // Copies the r delivered bytes into the text during the call, so the agent's buffer is not
  // needed afterwards. Reading 5 bytes at offset 2 of 0123456789 gives 23456. The handle came from
  // the service, hence H.
  void on_read_file(uint32_t e, uint64_t h, const char* d, uint64_t o, uint32_t q, uint32_t r, void* c) override {
    set(text("read_file", e, h != 0 ? "H" : "0", d == nullptr ? "null" : std::string(d, r), o, q, r), c);
  }
  // Receives an object instead of a plain buffer and uses the object's own length. Asking for 5
  // bytes at offset 8 of the ten-byte file gives 89 with code 302, the short read at the end of
  // the file.
  void on_read_file2(uint32_t e, uint64_t h, ISharedMem* m, uint64_t o, uint32_t q, void* c) override {
    std::string data = m == nullptr ? "null" : std::string(m->data(), m->length());
    // The receiver has to give the object back. This comes after the copy above, because the bytes
    // belong to the object.
    if (m != nullptr) m->release();
    set(text("read_file2", e, h != 0 ? "H" : "0", data, o, q), c);
  }
  // The caller's buffer should come back with the completion, on failure too, so its presence is
  // recorded as buf; its bytes are not looked at.
  void on_write_file(uint32_t e, uint64_t h, const char* b, uint64_t o, uint32_t q, uint32_t w, void* c) override {
    set(text("write_file", e, h != 0 ? "H" : "0", b != nullptr ? "buf" : "null", o, q, w), c);
  }
  void on_write_file2(uint32_t e, uint64_t h, uint64_t o, const GMBUF* b, uint32_t n, uint32_t w, void* c) override {
    set(text("write_file2", e, h != 0 ? "H" : "0", o, b != nullptr ? "bufs" : "null", n, w), c);
  }
  // The handles are reduced to their number because one of them is chosen by the service. The
  // results are listed one by one, so a code missing for one target shows up.
  void on_write_cluster_file2(const std::vector<uint32_t>* r, const std::vector<uint64_t>* h, uint64_t o,
                              const GMBUF* b, uint32_t n, uint32_t w, void* c) override {
    std::string rs;
    for (uint32_t x : *r) rs += std::to_string(x) + ";";
    set(text("write_cluster_file2", rs, h->size(), o, b != nullptr ? "bufs" : "null", n, w), c);
  }
  // Handle and offset are printed as plain decimal numbers, since the test passes fixed ones:
  // 0x100010 appears as 1048592.
  void on_get_file_mapping_block(uint32_t e, uint64_t h, uint64_t o, IFileMappingBlock* b, void* c) override {
    set(text("get_file_mapping_block", e, h, o, b == nullptr ? "null" : "block"), c);
  }
};

// What a row needs in order to run, so that one table serves the service, the refused address and
// the silent peer. The tests fill it by position, so the order of the fields matters.
struct Env {
  IAsynBlockAgent3_1& agent;
  const GMAddrEx* address;  // the service, or port 0 for the failure run
  uint64_t handle;          // of "/t/f.dat" (holds "0123456789")
  GMAddrEx service;         // the real service, for target lists
  // Used when the initializer stops after four values; the time-out test gives a fifth.
  uint32_t timeout = kTimeout;
};

// One operation with its expected outcome. The same row is run against different addresses, so
// issue has to take address, handle and time-out from the Env and pass ctx on unchanged.
struct Row {
  const char* name;
  std::function<void(Env&, Rec&, void* ctx)> issue;
  // Returns a newly allocated command that the caller must delete. It gets the same Env as issue,
  // because some requests contain the handle or the address of the run.
  std::function<CmdHead*(Env&)> request;  // what the service must receive; null: nothing
  std::string on_success;                 // "" : not run against the service
  // The completion for a request refused before sending, written with code 22. The two
  // create_write_file rows have 95 instead, and keep it whatever the address is.
  std::string on_failure;
};

// Makes a command with its default values and lets fill change some, so a row names just the
// fields that differ from the defaults. M must be written out at the call, since a lambda does not
// deduce it. The caller owns the result.
template <class M>
CmdHead* with(std::function<void(M&)> fill) {
  auto* m = new M;
  fill(*m);
  return m;
}

// Serializes the whole command, header included, and cuts the buffer to what was written. The
// header stays in, so offsets in the result match those of a received message. An expected command
// has to fit into the 8192 bytes.
std::vector<uint8_t> body_of(CmdHead& m) {
  std::vector<uint8_t> bytes(8192);
  XS_Buffer w(bytes.data(), 8192);
  m.serialize(w);
  bytes.resize(w.written());
  return bytes;
}

// Ten different characters, so that text read back shows its offset. The terminating zero is not
// part of what the rows write; they pass a length of 10 or less.
const char kTen[] = "0123456789";
// Sixteen different bytes, so that a shifted or partly overwritten block is visible in the hex
// text.
const InlineAttr kBlock = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Values picked to be told apart in the completion text, with a negative period to show that the
// sign survives the round trip.
StorageStrategy strategy() {
  StorageStrategy s;
  s.only_in_cache = 1;
  s.expired_access = 0;
  s.expire_type = 2;
  s.expire_period = -5;
  return s;
}

// The order of the rows is part of the test, because they share one service and build on each
// other. /t/c0 is created and later deleted, /t/c4 is moved before the directory is listed, and
// /t/d is created, queried, then removed. The file starts with 10 bytes, write_file puts 3 at
// offset 10, and write_file_2 puts 10 at offset 20, so get_file_len expects 30. A row that is
// added or moved can change what later rows see.
std::vector<Row> rows() {
  // The agent runs in this same process, so these are the values it should put into its requests.
  const uint64_t inst = agent_instance_id();
  const uint32_t pid = plat::process_id();
  // Static because the rows run after this function has returned and still pass its address. A
  // static also needs no capture, so the lambdas below can keep an empty capture list.
  static const StorageStrategy kStrategy = strategy();
  // The ten characters split into buffers of 4 and 6, so that a vectored write has a boundary to
  // cross and a total of 10. Static for the same reason as the strategy.
  static GMBUF bufs[2] = {{4, const_cast<char*>(kTen)}, {6, const_cast<char*>(kTen + 4)}};
  // Builds the expected request of the create rows; kind is 0 for create_file, 1 for create_file2
  // and 2 for create_open_file. It returns a function instead of a command, so the command is made
  // when the row runs.
  auto create = [=](uint8_t kind, const char* path, uint64_t length, uint32_t type, const StorageStrategy& s,
                    const InlineAttr* block, uint8_t flag) {
    // Capturing by value copies the strategy behind the reference s, so the local defaults below
    // may go out of scope. path and block are copied as pointers and must refer to literals or to
    // objects that live on, such as kBlock.
    return [=](Env&) {
      return with<FileCreateCmd>([=](FileCreateCmd& m) {
        m.path = path;
        m.file_length = length;
        m.create_kind = kind;
        // The flag tells a missing block from one of zeros: without a block the command keeps its
        // default bytes and the flag is false.
        m.inline_present = block != nullptr;
        if (block != nullptr) m.inline_attr = *block;
        m.instance_id = inst;
        m.process_id = pid;
        m.file_type = type;
        m.strategy = s;
        m.create_flag = flag;
      });
    };
  };
  // What asyn_create_file should send although its caller gives no strategy: expired_access 1, a
  // period of -1, and the initial values of the structure for the rest.
  StorageStrategy defaults;
  defaults.expired_access = 1;
  defaults.expire_period = -1;
  return {
      {"create_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_create_file("/t/c0", 5, 3, &r, &kBlock, c, e.timeout, e.address); },
       create(0, "/t/c0", 5, 3, defaults, &kBlock, 1), "creat_file(0,/t/c0,5,3)", "creat_file(22,/t/c0,5,3)"},
      {"create_file no block", [](Env& e, Rec& r, void* c) { e.agent.asyn_create_file("/t/c1", 6, 3, &r, c, e.timeout, e.address); },
       create(0, "/t/c1", 6, 3, defaults, nullptr, 1), "creat_file(0,/t/c1,6,3)", "creat_file(22,/t/c1,6,3)"},
      {"create_file2 ignored arg",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_create_file2("/t/c2", 77, 7, &kStrategy, &r, &kBlock, c, 3, e.timeout, e.address); },
       create(1, "/t/c2", 7, 3, kStrategy, &kBlock, 1), "creat_file2(0,/t/c2,7,3,1,2,-5,0)", "creat_file2(22,/t/c2,7,3,1,2,-5,0)"},
      {"create_file2",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_create_file2("/t/c3", 8, &kStrategy, &r, &kBlock, c, 3, e.timeout, e.address); },
       create(1, "/t/c3", 8, 3, kStrategy, &kBlock, 1), "creat_file2(0,/t/c3,8,3,1,2,-5,0)", "creat_file2(22,/t/c3,8,3,1,2,-5,0)"},
      {"create_file2 no block",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_create_file2("/t/c4", 9, &kStrategy, &r, c, 3, e.timeout, e.address); },
       create(1, "/t/c4", 9, 3, kStrategy, nullptr, 1), "creat_file2(0,/t/c4,9,3,1,2,-5,0)", "creat_file2(22,/t/c4,9,3,1,2,-5,0)"},
      {"create_open_file",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_create_open_file("/t/c5", 10, &kStrategy, 3, &kBlock, &r, c, e.timeout, e.address, 1); },
       create(2, "/t/c5", 10, 3, kStrategy, &kBlock, 1), "creat_open(0,H,/t/c5,10,3,0,-5)", "creat_open(22,0,/t/c5,10,3,0,-5)"},
      {"create_open_file short",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_create_open_file("/t/c6", 11, &kStrategy, 3, &r, c, e.timeout, e.address); },
       create(2, "/t/c6", 11, 3, kStrategy, nullptr, 1), "creat_open(0,H,/t/c6,11,3,0,-5)", "creat_open(22,0,/t/c6,11,3,0,-5)"},
      {"create_write_file",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_create_write_file("/t/w", 1, nullptr, 3, 4, kTen, 10, &kBlock, &r, c, e.timeout, e.address); },
       nullptr, "create_write_file(95,/t/w,1,3,4,10,0)", "create_write_file(95,/t/w,1,3,4,10,0)"},
      {"create_write_file short",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_create_write_file("/t/w", 1, nullptr, 3, 4, kTen, 10, &r, c, e.timeout, e.address); },
       nullptr, "create_write_file(95,/t/w,1,3,4,10,0)", "create_write_file(95,/t/w,1,3,4,10,0)"},
      {"del_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_del_file("/t/c0", &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileDeleteCmd>([](FileDeleteCmd& m) { m.path = "/t/c0"; }); }, "del_file(0,/t/c0)", "del_file(22,/t/c0)"},
      {"del_file2", [](Env& e, Rec& r, void* c) { e.agent.asyn_del_file2("/t/c1", 1, &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileDeleteCmd>([](FileDeleteCmd& m) { m.path = "/t/c1"; m.delete_flag = 1; }); }, "del_file(0,/t/c1)",
       "del_file(22,/t/c1)"},
      {"open_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_open_file("/t/f.dat", &r, c, e.timeout, e.address); },
       [=](Env& e) {
         // The target list holds the very address the request goes to, so it must come from the
         // Env of the run. Taking e by reference is fine because with() calls the lambda before it
         // returns.
         return with<FileOpenCmd>([=, &e](FileOpenCmd& m) { m.path = "/t/f.dat"; m.process_id = pid; m.owner_id = inst; m.targets = {*e.address}; });
       },
       "open_file(0,/t/f.dat,H,0)", "open_file(22,/t/f.dat,0,0)"},
      {"open_file owner", [](Env& e, Rec& r, void* c) { e.agent.asyn_open_file(42, "/t/f.dat", &r, c, e.timeout, e.address); },
       [=](Env& e) {
         // The same request as in the row above except for the owner: the 42 given by the caller
         // takes the place of the agent's instance id.
         return with<FileOpenCmd>([=, &e](FileOpenCmd& m) { m.path = "/t/f.dat"; m.process_id = pid; m.owner_id = 42; m.targets = {*e.address}; });
       },
       "open_file(0,/t/f.dat,H,0)", "open_file(22,/t/f.dat,0,0)"},
      {"open_cluster_file",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_open_cluster_file("/t/f.dat", &r, c, e.timeout, {*e.address, addr_v4(0x7F000002, 9), addr_v4(0x7F000003, 9)}); },
       [=](Env&) {
         return with<FileOpenCmd>([=](FileOpenCmd& m) {
           m.path = "/t/f.dat"; m.process_id = pid; m.owner_id = inst; m.cluster = 1;
           m.targets = {addr_v4(0x7F000002, 9), addr_v4(0x7F000003, 9)};
         });
       },
       "", "open_cluster_file(22;22;,/t/f.dat,0;0;,0)"},
      {"close_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_close_file(9999, &r, c, e.timeout, e.address); },
       [=](Env&) { return with<FileCloseCmd>([=](FileCloseCmd& m) { m.handle = 9999; m.instance_id = inst; }); }, "close_file(9,9999)",
       "close_file(22,9999)"},
      {"read_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_read_file(e.handle, 2, 5, 1, 64, &r, 3, c, e.timeout, e.address); },
       [](Env& e) {
         // cache is not named because the row passes 1 and counts on that being the default; the
         // next row passes 0 and has to name it. In the same way priority is named here for 3 and
         // left out where a row passes 2.
         return with<FileReadReq>([&](FileReadReq& m) { m.handle = e.handle; m.offset = 2; m.length = 5; m.preread_block_size = 64; m.priority = 3; });
       },
       "read_file(0,H,23456,2,5,5)", "read_file(22,H,null,2,5,0)"},
      {"read_file_2", [](Env& e, Rec& r, void* c) { e.agent.asyn_read_file_2(e.handle, 8, 5, 0, 0, &r, 2, c, e.timeout, e.address); },
       [](Env& e) { return with<FileReadReq>([&](FileReadReq& m) { m.handle = e.handle; m.offset = 8; m.length = 5; m.cache = 0; }); },
       "read_file2(302,H,89,8,5)", "read_file2(22,H,null,8,5)"},
      {"read_file_2_check", [](Env& e, Rec& r, void* c) { e.agent.asyn_read_file_2_check(e.handle, 0, 3, 1, 0, &r, 2, c, e.timeout, e.address); },
       [](Env& e) { return with<FileReadReq>([&](FileReadReq& m) { m.handle = e.handle; m.length = 3; m.force_check = 1; }); },
       "read_file2(0,H,012,0,3)", "read_file2(22,H,null,0,3)"},
      {"write_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_write_file(e.handle, 10, kTen, 3, &r, c, e.timeout, e.address); },
       [](Env& e) {
         // The total and the data length are both 3. The three bytes themselves follow the fields
         // in the message and are cut off before the comparison.
         return with<FileWriteReq>([&](FileWriteReq& m) { m.offset = 10; m.total_length = 3; m.handles = {e.handle}; m.data_length = 3; });
       },
       "write_file(0,H,buf,10,3,3)", "write_file(22,H,buf,10,3,0)"},
      {"write_file_2", [](Env& e, Rec& r, void* c) { e.agent.asyn_write_file_2(e.handle, 20, bufs, 2, &r, c, e.timeout, e.address, uint8_t{0}); },
       [](Env& e) {
         // The last argument is written uint8_t{0} to choose the overload that takes a flag, and
         // this form leaves cluster at its default. The lengths are the sum of both buffers, 4 +
         // 6.
         return with<FileWriteReq>([&](FileWriteReq& m) { m.offset = 20; m.total_length = 10; m.handles = {e.handle}; m.caller_flag = 0; m.data_length = 10; });
       },
       "write_file2(0,H,20,bufs,2,10)", "write_file2(22,H,20,bufs,2,0)"},
      {"write_cluster_file_2",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_write_cluster_file_2({e.handle, 5}, 30, bufs, 2, &r, c, e.timeout, {*e.address, addr_v4(0x7F000002, 9)}); },
       [](Env& e) {
         return with<FileWriteReq>([&](FileWriteReq& m) {
           m.offset = 30; m.total_length = 10; m.handles = {e.handle, 5}; m.cluster = 1; m.targets = {addr_v4(0x7F000002, 9)}; m.data_length = 10;
         });
       },
       "", "write_cluster_file2(22;22;,2,30,bufs,2,0)"},
      {"flush_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_flush_file("/t/f.dat", 1, 2, &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileFlushCmd>([](FileFlushCmd& m) { m.path = "/t/f.dat"; m.offset = 1; m.length = 2; }); },
       "flush_file(0,/t/f.dat,1,2)", "flush_file(22,/t/f.dat,1,2)"},
      {"get_file_len", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_file_len("/t/f.dat", &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileGetAttrReq>([](FileGetAttrReq& m) { m.path = "/t/f.dat"; }); }, "get_file_len(0,/t/f.dat,30)",
       "get_file_len(22,/t/f.dat,0)"},
      {"set_end_of_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_set_end_of_file("/t/c2", 4, &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileSetEndCmd>([](FileSetEndCmd& m) { m.path = "/t/c2"; m.end_of_file = 4; }); },
       "set_end_of_file(0,/t/c2,4)", "set_end_of_file(22,/t/c2,4)"},
      {"set_file_inline_attr", [](Env& e, Rec& r, void* c) { e.agent.asyn_set_file_inline_attr("/t/c2", "ab", 1, 2, &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileSetAttrReq>([](FileSetAttrReq& m) { m.path = "/t/c2"; m.offset = 1; m.length = 2; m.bytes[0] = 'a'; m.bytes[1] = 'b'; }); },
       "set_file_inline_attr(0,/t/c2,0161620405060708090a0b0c0d0e0f10,2,1)", "set_file_inline_attr(22,/t/c2,61620000000000000000000000000000,1,2)"},
      {"get_file_attr ignored arg", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_file_attr("/t/f.dat", 5u, &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileGetAttrReq>([](FileGetAttrReq& m) { m.path = "/t/f.dat"; }); }, "get_file_attr(0,/t/f.dat,30,0,00000000)",
       "get_file_attr(22,/t/f.dat,0,0,00000000)"},
      {"get_file_attr", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_file_attr("/t/c3", &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileGetAttrReq>([](FileGetAttrReq& m) { m.path = "/t/c3"; }); }, "get_file_attr(0,/t/c3,0,0,01020304)",
       "get_file_attr(22,/t/c3,0,0,00000000)"},
      {"set_file_ext_attr", [](Env& e, Rec& r, void* c) { e.agent.asyn_set_file_ext_attr("/t/c3", "xyz", 4, 3, &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileSetExtAttrReq>([](FileSetExtAttrReq& m) { m.path = "/t/c3"; m.offset = 4; m.value = {'x', 'y', 'z'}; }); },
       "set_file_ext_attr(0,/t/c3,4,3)", "set_file_ext_attr(22,/t/c3,4,3)"},
      {"get_file_ext_attr", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_file_ext_attr("/t/c3", 4, 3, &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileGetExtAttrReq>([](FileGetExtAttrReq& m) { m.path = "/t/c3"; m.offset = 4; m.length = 3; }); },
       "get_file_ext_attr(0,/t/c3,78797a,4,3)", "get_file_ext_attr(22,/t/c3,null,4,3)"},
      {"query_block_valid_info", [](Env& e, Rec& r, void* c) { e.agent.asyn_query_block_valid_info("/t/f.dat", 7, &r, c, e.timeout, e.address); },
       [](Env&) { return with<QueryBlockValidInfoReq>([](QueryBlockValidInfoReq& m) { m.path = "/t/f.dat"; m.begin_block = 7; }); },
       "query_block_valid_info(0,/t/f.dat,7,0)", "query_block_valid_info(22,/t/f.dat,7,0)"},
      {"move_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_move_file("/t/c4", "/t/c4m", 1, &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileMoveCmd>([](FileMoveCmd& m) { m.source = "/t/c4"; m.destination = "/t/c4m"; m.move_flag = 1; }); },
       "move_file(0,/t/c4,/t/c4m,1)", "move_file(22,/t/c4,/t/c4m,1)"},
      {"create_dir", [](Env& e, Rec& r, void* c) { e.agent.asyn_create_dir("/t/d", &r, c, e.timeout, e.address); },
       [](Env&) { return with<DirCreateCmd>([](DirCreateCmd& m) { m.path = "/t/d"; }); }, "create_dir(0,/t/d)", "create_dir(22,/t/d)"},
      {"get_dir_content", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_dir_content("/t", &r, 1, 2, c, e.timeout, e.address); },
       [](Env&) { return with<DirGetContentReq>([](DirGetContentReq& m) { m.path = "/t"; }); },
       "get_dir_content(0,/t,c2;c3;c4m;c5;c6;d/;f.dat;)", "get_dir_content(22,/t,)"},
      {"get_dir_statistic", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_dir_statistic("/t/d", &r, c, e.timeout, e.address); },
       [](Env&) { return with<DirGetStatisticReq>([](DirGetStatisticReq& m) { m.path = "/t/d"; }); },
       "get_dir_statistic(0,/t/d,0,0,0,0)", "get_dir_statistic(22,/t/d,0,0,0,0)"},
      {"del_dir", [](Env& e, Rec& r, void* c) { e.agent.asyn_del_dir("/t/d", &r, c, e.timeout, e.address); },
       [](Env&) { return with<DirDelCmd>([](DirDelCmd& m) { m.path = "/t/d"; }); }, "del_dir(0,/t/d)", "del_dir(22,/t/d)"},
      {"del_dir2", [](Env& e, Rec& r, void* c) { e.agent.asyn_del_dir2("/t/none", &r, c, e.timeout, e.address); },
       [](Env&) { return with<DirDelCmd>([](DirDelCmd& m) { m.path = "/t/none"; m.delete_flag = 1; }); }, "del_dir(2,/t/none)",
       "del_dir(22,/t/none)"},
      {"replace_disk", [](Env& e, Rec& r, void* c) { e.agent.asyn_replace_disk(3, &r, c, e.timeout, e.address); },
       [](Env&) { return with<DiskReplaceCmd>([](DiskReplaceCmd& m) { m.disk_number = 3; }); }, "replace_disk(2,3)", "replace_disk(22,3)"},
      {"make_disks_normal", [](Env& e, Rec& r, void* c) { e.agent.asyn_make_disks_normal({1, 3}, &r, c, e.timeout, e.address); },
       [](Env&) { return with<MakeDisksNormalReq>([](MakeDisksNormalReq& m) { m.disks = {1, 3}; }); }, "make_disks_normal(2,0103)",
       "make_disks_normal(22,0103)"},
      {"add_disk", [](Env& e, Rec& r, void* c) { e.agent.asyn_add_disk("sdb", &r, c, e.timeout, e.address); },
       [](Env&) { return with<DiskAddCmd>([](DiskAddCmd& m) { m.disk_name = "sdb"; }); }, "add_disk(38,sdb)", "add_disk(22,sdb)"},
      {"remove_disk", [](Env& e, Rec& r, void* c) { e.agent.asyn_remove_disk("sdc", &r, c, e.timeout, e.address); },
       [](Env&) { return with<DiskRemoveCmd>([](DiskRemoveCmd& m) { m.disk_name = "sdc"; }); }, "remove_disk(38,sdc)", "remove_disk(22,sdc)"},
      {"get_run_info", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_run_info(&r, c, e.timeout, e.address); },
       [](Env&) { return new GetServerRunInfoReq; }, "get_run_info(0,1,1)", "get_run_info(22,0,1)"},
      {"get_bad_report", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_bad_report(&r, c, e.timeout, e.address); },
       [](Env&) { return new GetBadReportReq; }, "get_bad_report(0,null,0)", "get_bad_report(22,null,0)"},
      {"get_svr_overall_mem_usage", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_svr_overall_mem_usage(1, 2, &r, c, e.timeout, e.address); },
       [](Env&) { return with<GetSvrOverallMemUsageReq>([](GetSvrOverallMemUsageReq& m) { m.value1 = 1; m.value2 = 2; }); },
       "get_svr_overall_mem_usage(0,1,0,0,null)", "get_svr_overall_mem_usage(22,1,0,0,null)"},
      {"get_mem_usage_by_process", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_mem_usage_by_process(1, 2, 3, &r, c, e.timeout, e.address); },
       [](Env&) { return with<GetSvrMemUsageByProcessReq>([](GetSvrMemUsageByProcessReq& m) { m.value1 = 1; m.value2 = 2; m.value3 = 3; }); },
       "get_mem_usage_by_process(0,1,00000000,0,null)", "get_mem_usage_by_process(22,1,00000000,0,null)"},
      {"get_mem_usage_by_handle", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_mem_usage_by_handle(77, 1, 2, &r, c, e.timeout, e.address); },
       [](Env&) { return with<GetMemUsageByHandleReq>([](GetMemUsageByHandleReq& m) { m.handle = 77; m.value1 = 1; m.value2 = 2; }); },
       "get_mem_usage_by_handle(0,1,00000000,0,null)", "get_mem_usage_by_handle(22,1,00000000,0,null)"},
      {"get_mem_usage_by_file", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_mem_usage_by_file("/t/f.dat", &r, c, e.timeout, e.address); },
       [](Env&) { return with<GetMemUsageByFileReq>([](GetMemUsageByFileReq& m) { m.path = "/t/f.dat"; }); },
       "get_mem_usage_by_file(0,1,/t/f.dat,0,0,null)", "get_mem_usage_by_file(22,1,/t/f.dat,0,0,null)"},
      {"get_mem_usage_by_block", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_mem_usage_by_block(6, "/t/f.dat", &r, c, e.timeout, e.address); },
       [](Env&) { return with<GetMemUsageByBlockReq>([](GetMemUsageByBlockReq& m) { m.value = 6; m.path = "/t/f.dat"; }); },
       "get_mem_usage_by_block(0,1,0,/t/f.dat,0,0,null)", "get_mem_usage_by_block(22,1,6,/t/f.dat,0,0,null)"},
      {"get_block_refs_by_handle", [](Env& e, Rec& r, void* c) { e.agent.asyn_get_block_refs_by_handle(88, "/t/f.dat", &r, c, e.timeout, e.address); },
       [](Env&) { return with<GetBlockRefsByHandleReq>([](GetBlockRefsByHandleReq& m) { m.handle = 88; m.path = "/t/f.dat"; }); },
       "get_block_refs_by_handle(9,1,0,/t/f.dat,0,null)", "get_block_refs_by_handle(22,1,88,/t/f.dat,0,null)"},
      {"write_file_2 option", [](Env& e, Rec& r, void* c) { e.agent.asyn_write_file_2(e.handle, 40, bufs, 2, &r, 7u, c, e.timeout, e.address); },
       [](Env& e) {
         // The 7u in front of the context chooses the overload with a write option. The request
         // then has cluster set although it names a single handle.
         return with<FileWriteReq>([&](FileWriteReq& m) { m.offset = 40; m.total_length = 10; m.handles = {e.handle}; m.write_option = 7; m.cluster = 1; m.data_length = 10; });
       },
       "write_file2(0,H,40,bufs,2,10)", "write_file2(22,H,40,bufs,2,0)"},
      {"set_cluster_file_inline_attr",
       [](Env& e, Rec& r, void* c) { e.agent.asyn_set_cluster_file_inline_attr("/t/c5", "q", 0, 1, &r, 3, c, e.timeout, e.address); },
       [](Env&) { return with<FileSetAttrReq>([](FileSetAttrReq& m) { m.path = "/t/c5"; m.length = 1; m.cluster = 1; m.cluster_option = 3; m.bytes[0] = 'q'; }); },
       "set_cluster_file_inline_attr(0,/t/c5,71000000000000000000000000000000,1,0,7102030405060708090a0b0c0d0e0f10)",
       "set_cluster_file_inline_attr(22,/t/c5,71000000000000000000000000000000,0,1,null)"},
      {"write_file_2 cluster form", [](Env& e, Rec& r, void* c) { e.agent.asyn_write_file_2(e.handle, 50, bufs, 2, &r, c, e.timeout, e.address); },
       [](Env& e) {
         // Without the trailing flag the call resolves to another overload, whose request has
         // cluster set to 1; compare the earlier write_file_2 row. The option stays at its
         // default.
         return with<FileWriteReq>([&](FileWriteReq& m) { m.offset = 50; m.total_length = 10; m.handles = {e.handle}; m.cluster = 1; m.data_length = 10; });
       },
       "write_file2(0,H,50,bufs,2,10)", "write_file2(22,H,50,bufs,2,0)"},
      {"set_cluster_file_end", [](Env& e, Rec& r, void* c) { e.agent.asyn_set_cluster_file_end("/t/c6", 2, &kBlock, &r, c, e.timeout, e.address); },
       [](Env&) { return with<FileSetEndCmd>([](FileSetEndCmd& m) { m.path = "/t/c6"; m.end_of_file = 2; m.cluster = 1; m.inline_present = 1; m.inline_attr = kBlock; }); },
       "set_end_of_file(0,/t/c6,2)", "set_end_of_file(22,/t/c6,2)"},
  };
}

// Gives these tests a suite name of their own. Setup is inherited, so each test starts with a new
// agent and no connections from the one before.
class OpsTableTest : public AgentFixture {};

// Prepares a directory and an open file, then runs each row up to twice: against the service,
// comparing completion and request, and against port 0, comparing the completion. The rows run one
// after another, each waiting for its end, because later rows depend on the files of earlier ones.
TEST_F(OpsTableTest, EveryOperationSendsItsRequestAndCompletesWithItsValues) {
  Service service;
  const GMAddrEx address = service.address();
  const GMAddrEx port0 = addr_v4(0x7F000001, 0);
  // A directory and a file of ten bytes, opened.
  uint64_t handle = 0;
  {
    Rec dir, created, opened, written;
    // The directory has to exist before the file in it is created. Waiting after each step keeps
    // the next request from overtaking it.
    agent().asyn_create_dir("/t", &dir, nullptr, kTimeout, &address);
    ASSERT_TRUE(dir.a.wait());
    agent().asyn_create_file("/t/f.dat", 0, 3, &created, nullptr, kTimeout, &address);
    ASSERT_TRUE(created.a.wait());
    // Rec turns a handle into H, but the rows need the real number, so this completion keeps it.
    struct : ISAOpenFileCB {
      Arrival a;
      uint64_t h = 0;
      void on_open_file(uint32_t, const char*, uint64_t handle, uint32_t, void*) override { a.arrive([&] { h = handle; }); }
    } open;
    agent().asyn_open_file("/t/f.dat", &open, nullptr, kTimeout, &address);
    ASSERT_TRUE(open.a.wait());
    handle = open.h;
    // These are the ten bytes the read rows expect, and the base from which the later writes
    // extend the file to 30.
    agent().asyn_write_file(handle, 0, kTen, 10, &written, nullptr, kTimeout, &address);
    ASSERT_TRUE(written.a.wait());
  }
  // Only its address matters: it is a pointer that could not come back by chance.
  int context_marker = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    if (!row.on_success.empty()) {
      // Neighbouring rows can send the same kind of command, as the create rows do, so older
      // requests must go or the count of one below would fail.
      service.log.clear();
      Env env{agent(), &address, handle, address};
      Rec rec;
      row.issue(env, rec, &context_marker);
      ASSERT_TRUE(rec.a.wait());
      EXPECT_EQ(rec.got, row.on_success);
      EXPECT_EQ(rec.context, &context_marker);
      EXPECT_EQ(rec.a.calls(), 1);
      if (row.request) {
        // Takes ownership of the command the row allocated. It is built from the Env the operation
        // was issued with, so handle and address agree.
        std::unique_ptr<CmdHead> expected(row.request(env));
        // Picking by command code leaves out keep-alives and handshakes. Exactly one match also
        // shows that the operation was not sent twice.
        std::vector<std::vector<uint8_t>> sent = service.log.of(expected->cmd_type);
        ASSERT_EQ(sent.size(), 1u);
        const std::vector<uint8_t> want = body_of(*expected);
        std::vector<uint8_t> got = sent[0];
        // The data of a remote write travel behind the fields: compare the
        // fields and the length word.
        got.resize(std::min(got.size(), want.size()));
        // Bytes 0 to 3 and everything from byte 32 on are compared; bytes 4 to 31 of the header
        // are left out, so a difference there does not fail the row.
        EXPECT_EQ(hex(got.data(), 4), hex(want.data(), 4));
        // The cut above shortens but does not pad, so a request that ends too early gives a
        // shorter hex text and fails here.
        EXPECT_EQ(hex(got.data() + 32, got.size() - 32), hex(want.data() + 32, want.size() - 32));
      } else {
        // Nothing of the operation reached the service (the channel's own
        // keep-alives and handshakes may).
        for (const std::vector<uint8_t>& m : service.log.all()) {
          CmdHead head;
          ASSERT_TRUE(peek_cmd_head(m.data(), static_cast<uint32_t>(m.size()), head));
          // An operation that is refused inside the agent may leave nothing but the channel's own
          // traffic in the log. The command's name is added to the message so that a failure says
          // what slipped out.
          EXPECT_TRUE(head.cmd_type == SA_KEEP_CON_ALIVE || head.cmd_type == SA_SHAKE_HAND_REQ)
              << cmd_name(head.cmd_type) << " was sent";
        }
      }
    }
    // The same row again with an address that cannot be reached. The handle stays the real one, so
    // texts with H keep it even though the request fails.
    Env failing{agent(), &port0, handle, address};
    Rec rec;
    row.issue(failing, rec, &context_marker);
    ASSERT_TRUE(rec.a.wait());
    EXPECT_EQ(rec.got, row.on_failure);
    EXPECT_EQ(rec.context, &context_marker);
    EXPECT_EQ(rec.a.calls(), 1);
  }
}

// `text` with every whole number 22 (the refused-before-sending code of the
// failure column) replaced by `code`.
std::string with_code(const std::string& text, const std::string& code) {
  // Walks the text once and copies it character by character except where a whole 22 stands.
  // creat_file(22,/t/c0,5,3) with 110 becomes creat_file(110,/t/c0,5,3), and a list 22;22; becomes
  // 110;110;. A 22 that was an ordinary argument would be replaced too, so rows should not use
  // that number for anything else.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // A number begins after an opening bracket, a comma or a semicolon, or at the start of the
    // text. This keeps the last two digits of 122 from matching.
    const bool starts = i == 0 || text[i - 1] == '(' || text[i - 1] == ',' || text[i - 1] == ';';
    const size_t end = i + 2;
    // The character after the two digits must be a delimiter, so 220 is left alone. The size test
    // comes first because end may lie beyond the text.
    const bool ends = end < text.size() && (text[end] == ')' || text[end] == ',' || text[end] == ';');
    if (starts && ends && text.compare(i, 2, "22") == 0) {
      out += code;
      // Skips both digits but not the delimiter, which is copied on the next round and also lets a
      // 22 right behind it match.
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// A peer that takes every request and never answers: every operation ends
// by its time-out, through the same completion code as a reply, with the
// values of its failure column and the time-out's code (all issued at once,
// so the run costs one time-out).
TEST_F(OpsTableTest, EveryOperationTimedOutCompletesWithItsFailureValues) {
  // The empty reply means no answer, so the connection works and the requests are taken, but
  // nothing completes them before the time-out.
  agent_test::RawPeer silent([](const agent_test::RawMessage&) { return std::vector<uint8_t>(); });
  const GMAddrEx address = silent.address();
  // Kept in a variable because the second loop needs the names and failure columns after all
  // operations have been issued.
  const std::vector<Row> table = rows();
  // The agent holds a pointer to each recorder while its operation is pending. Separate
  // allocations keep those addresses fixed when the vector grows.
  std::vector<std::unique_ptr<Rec>> recs;
  int context_marker = 0;
  for (const Row& row : table) {
    // The handle 4242 is made up, as no service checks it here; it has to be non-zero so that the
    // texts show H. The 300 is the short time-out.
    Env env{agent(), &address, 4242, address, 300};
    recs.push_back(std::make_unique<Rec>());
    row.issue(env, *recs.back(), &context_marker);
  }
  // Waits in table order, whatever order the operations end in; one that has already arrived
  // returns from wait() at once.
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    ASSERT_TRUE(recs[i]->a.wait());
    // For most rows 22 turns into 110. The create_write_file rows have no 22 and still expect 95,
    // because they are refused without waiting for the peer.
    EXPECT_EQ(recs[i]->got, with_code(table[i].on_failure, "110"));
    EXPECT_EQ(recs[i]->context, &context_marker);
    EXPECT_EQ(recs[i]->a.calls(), 1);
  }
}

// The operations that go to the local service only: without a local
// transport they end with 107, with their own values.
TEST_F(OpsTableTest, LocalOnlyOperationsEndWith107WithoutALocalService) {
  Rec address, block;
  // Neither call takes an address, so the fixture's agent has no other way to send them.
  agent().asyn_get_service_addr(&address, nullptr, kTimeout);
  agent().asyn_get_file_mapping_block(5, 0x100010, &block, nullptr, kTimeout);
  ASSERT_TRUE(address.a.wait());
  ASSERT_TRUE(block.a.wait());
  // The address is dereferenced by the recorder, so a failed request must deliver an empty one,
  // not null.
  EXPECT_EQ(address.got, "get_service_addr(107,0.0.0.0:0)");
  // The offset comes back as it was asked for, 0x100010 or 1048592, not rounded down to the start
  // of its block.
  EXPECT_EQ(block.got, "get_file_mapping_block(107,5,1048592,null)");
  // Slot 29 does nothing at all.
  agent().asyn_unused_29("/t", 1, nullptr);
}

}  // namespace
