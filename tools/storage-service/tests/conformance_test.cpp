// The storage service against the message classes, over TCP and over the
// local socket: every request is answered with its code plus one, echoing
// `cmd_id` and `passwd`; keep-alive and block release are not answered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "platform/named_event.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "storage/common/sa_error.h"
#include "tools/storage-service/tests/service_client.h"

namespace {

// Runs each TEST_P below once over TCP and once over the local socket, as GetParam() says. The
// test framework builds a new object for every test, so each starts with its own service, and no
// file or handle carries over from another. The helpers send one request on the caller's
// connection and wait for its reply.
class Conformance : public testing::TestWithParam<Transport> {
 protected:
  // The result goes out through a parameter because bytes and a non-zero result can come together,
  // as in a read over the end of the file. The checks are EXPECT, since ASSERT cannot be used in a
  // function that returns a value.
  std::vector<uint8_t> read(Client& c, uint64_t handle, uint64_t offset, uint32_t length, uint32_t& result) {
    FileReadReq q;
    q.handle = handle;
    q.offset = offset;
    q.length = length;
    FileReadResp r;
    c.call(q, r);
    result = r.result;
    // Handle and length are echoed even when the read is refused: the oversized read in
    // FileLifeCycle passes through here too.
    EXPECT_EQ(r.handle, handle);
    EXPECT_EQ(r.requested_length, length);
    EXPECT_EQ(r.block.section_handle, 0u);  // no shared block lent
    return std::vector<uint8_t>(r.data, r.data + r.returned_length);
  }
  uint32_t write(Client& c, uint64_t handle, uint64_t offset, const std::vector<uint8_t>& data) {
    FileWriteReq q;
    q.handles = {handle};
    q.offset = offset;
    // Both lengths are equal: the whole write travels in this one message.
    // LyingRequestsGetErrorNumbers sends lengths that differ.
    q.total_length = static_cast<uint32_t>(data.size());
    q.data_length = q.total_length;
    FileWriteResp r;
    c.call(q, r, data);
    EXPECT_EQ(r.results.size(), 1u);
    // Any non-zero value will do for a reply without results: the caller's comparison with 0 then
    // fails, and nothing is read from an empty list.
    return r.results.empty() ? 300 : r.results[0];
  }
  ServiceFixture fixture_;
};

TEST_P(Conformance, FileLifeCycle) {
  Client c(fixture_, GetParam());
  DirCreateCmd mkdir;
  // The same directory is named with a backslash here and a slash below; the second create must
  // find it existing.
  mkdir.path = "\\rec";
  DirCreateCmd made(SA_CREATE_DIR_RESP);
  c.call(mkdir, made);
  EXPECT_EQ(made.result, 0u);
  DirCreateCmd again;
  again.path = "/rec";
  c.call(again, made);
  EXPECT_EQ(made.result, sa_err::kDirExists);

  // The drive letter is dropped and the backslashes are turned, so this is /rec/a.dat in the later
  // commands and rec/a.dat under the data root.
  const uint64_t handle = create_open(c, "C:\\rec\\a.dat");
  std::vector<uint8_t> data(60);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(write(c, handle, 100, data), 0u);
  {
    // Acknowledged means in the file.
    std::ifstream file(fixture_.data("rec/a.dat"), std::ios::binary);
    std::vector<uint8_t> on_disk((std::istreambuf_iterator<char>(file)), {});
    // 60 bytes written at offset 100 of an empty file make it 160 long.
    ASSERT_EQ(on_disk.size(), 160u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), on_disk.begin() + 100));
  }
  uint32_t result = 0;
  EXPECT_EQ(read(c, handle, 100, 60, result), data);
  EXPECT_EQ(result, 0u);
  // The file ends at 160, so a read of 100 from 150 gives the last 10 bytes together with
  // kEndOfFile, which is not an empty failure.
  const auto tail = read(c, handle, 150, 100, result);
  EXPECT_EQ(result, sa_err::kEndOfFile);
  EXPECT_EQ(tail, std::vector<uint8_t>(data.begin() + 50, data.end()));
  // One byte over the limit is refused and not cut down to it.
  read(c, handle, 0, kMaxIoLength + 1, result);
  EXPECT_EQ(result, sa_err::kInvalid);

  FileSetAttrReq set_inline;
  set_inline.path = "/rec/a.dat";
  // Bytes 10 to 15 are set, up to the very end of the 16 inline bytes. The reply carries the whole
  // attribute, so the first new byte is found at index 10.
  set_inline.offset = 10;
  set_inline.length = 6;
  set_inline.cluster = 1;
  set_inline.bytes = {1, 2, 3, 4, 5, 6};
  FileSetAttrResp inline_set;
  c.call(set_inline, inline_set);
  EXPECT_EQ(inline_set.result, 0u);
  EXPECT_EQ(inline_set.cluster, 1);  // echoed
  EXPECT_EQ(inline_set.inline_attr[10], 1);
  set_inline.length = 7;  // 10 + 7 > 16
  c.call(set_inline, inline_set);
  EXPECT_EQ(inline_set.result, sa_err::kInvalid);

  FileSetExtAttrReq set_ext;
  set_ext.path = "/rec/a.dat";
  // The eight bytes fill 120 to 127. Reading 6 from 122 skips the first two and ends at 128, which
  // still works; 7 would end at 129 and is refused with no data at all.
  set_ext.offset = 120;
  set_ext.value = {9, 8, 7, 6, 5, 4, 3, 2};
  FileSetExtAttrResp ext_set;
  c.call(set_ext, ext_set);
  EXPECT_EQ(ext_set.result, 0u);
  FileGetExtAttrReq get_ext;
  get_ext.path = "/rec/a.dat";
  get_ext.offset = 122;
  get_ext.length = 6;
  FileGetExtAttrResp ext;
  c.call(get_ext, ext);
  EXPECT_EQ(ext.result, 0u);
  EXPECT_EQ(std::vector<uint8_t>(ext.data, ext.data + ext.data_length), (std::vector<uint8_t>{7, 6, 5, 4, 3, 2}));
  get_ext.length = 7;
  c.call(get_ext, ext);
  EXPECT_EQ(ext.result, sa_err::kInvalid);
  EXPECT_EQ(ext.data_length, 0u);

  FileSetEndCmd set_end;
  set_end.path = "/rec/a.dat";
  // Grows the file from 160 bytes; the attribute query below must see the new length.
  set_end.end_of_file = 4096;
  FileSetEndCmd end_set(SA_SET_ENF_OF_FILE_RESP);
  c.call(set_end, end_set);
  EXPECT_EQ(end_set.result, 0u);
  FileGetAttrReq get_attr;
  get_attr.path = "/rec/a.dat";
  FileGetAttrResp attr;
  c.call(get_attr, attr);
  EXPECT_EQ(attr.result, 0u);
  EXPECT_EQ(attr.attr.length, 4096u);
  EXPECT_EQ(attr.attr.entry_flag, 0);
  // The last byte of the first inline write, still there after the refused one of length 7.
  EXPECT_EQ(attr.attr.inline_attr[15], 6);

  FileFlushCmd flush;
  flush.path = "/rec/a.dat";
  FileFlushCmd flushed(SA_FLUSH_FILE_RESP);
  c.call(flush, flushed);
  EXPECT_EQ(flushed.result, 0u);

  FileCloseCmd close_cmd;
  close_cmd.handle = handle;
  FileCloseCmd closed(SA_CLOSE_FILE_RESP);
  c.call(close_cmd, closed);
  EXPECT_EQ(closed.result, 0u);
  // The first close gave the handle up, so the same command now fails.
  c.call(close_cmd, closed);
  EXPECT_EQ(closed.result, sa_err::kBadHandle);

  FileMoveCmd move;
  move.source = "/rec/a.dat";
  move.destination = "/rec/b.dat";
  FileMoveCmd moved(SA_MOVE_FILE_RESP);
  c.call(move, moved);
  EXPECT_EQ(moved.result, 0u);
  // The query still has the old path, which the move has emptied.
  c.call(get_attr, attr);
  EXPECT_EQ(attr.result, sa_err::kNoEntry);
  get_attr.path = "/rec/b.dat";
  c.call(get_attr, attr);
  EXPECT_EQ(attr.attr.inline_attr[15], 6);  // the attributes moved along

  FileOpenCmd open;
  open.path = "/rec/b.dat";
  // A cluster open that lists no targets still answers one result, for this service itself.
  open.cluster = 1;
  FileOpenCmd opened(SA_OPEN_FILE_RESP);
  c.call(open, opened);
  ASSERT_EQ(opened.results.size(), 1u);
  EXPECT_EQ(opened.results[0], 0u);
  EXPECT_EQ(opened.cluster, 1);

  // Refused while b.dat is inside; the same command is sent again once the file is deleted.
  DirDelCmd rmdir;
  rmdir.path = "/rec";
  DirDelCmd removed(SA_DEL_DIR_RESP);
  c.call(rmdir, removed);
  EXPECT_EQ(removed.result, sa_err::kNotEmpty);

  FileDeleteCmd del;
  del.path = "/rec/b.dat";
  FileDeleteCmd deleted(SA_DEL_FILE_RESP);
  // The delete works although the handle from the open above was never closed.
  c.call(del, deleted);
  EXPECT_EQ(deleted.result, 0u);
  c.call(rmdir, removed);
  EXPECT_EQ(removed.result, 0u);
}

TEST_P(Conformance, ListingInSeveralPartsReachesEveryEntry) {
  ServiceOptions options;
  // Small enough that the 27 entries made below cannot fit into one reply.
  options.list_buffer = 400;
  // This service runs beside the one of fixture_, so it has a connection name of its own.
  options.pipe_name = "sa-list";
  ServiceFixture small(options);
  Client c(small, GetParam());
  std::set<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    DirCreateCmd mkdir;
    mkdir.path = "/d" + std::to_string(i);
    DirCreateCmd made(SA_CREATE_DIR_RESP);
    c.call(mkdir, made);
    expected.insert("d" + std::to_string(i));
  }
  for (int i = 0; i < 15; ++i) {
    FileCreateCmd create;
    create.path = "/file-" + std::to_string(i);
    FileCreateCmd created(SA_CREATE_FILE_RESP);
    c.call(create, created);
    EXPECT_EQ(created.result, 0u);
    expected.insert("file-" + std::to_string(i));
  }
  // As the agent drives it: resume behind the last names of each part.
  DirGetContentReq list;
  list.path = "/";
  std::set<std::string> seen;
  int parts = 0;
  while (true) {
    DirGetContentResp part;
    list.cmd_id = 0;
    c.call(list, part);
    ASSERT_EQ(part.result, 0u);
    ++parts;
    // The insert reports false for a name seen before, so an entry that comes twice fails the
    // test.
    for (const auto& d : part.dirs) EXPECT_TRUE(seen.insert(d.name).second) << d.name;
    for (const auto& f : part.files) EXPECT_TRUE(seen.insert(f.name).second) << f.name;
    // An empty part ends the loop even when it is not marked complete: the resume names would stay
    // the same and the same request would go out again. Entries lost that way show in the
    // comparison with expected.
    if (part.complete || (part.dirs.empty() && part.files.empty())) break;
    // Directories and files have separate resume names. Each moves only when the part held an
    // entry of its kind; otherwise the old name must stay, or that kind would start over.
    if (!part.dirs.empty()) list.resume_dir = part.dirs.back().name;
    if (!part.files.empty()) list.resume_file = part.files.back().name;
    // Each part that gets here brought at least one entry, so 27 entries cannot need 50 parts; the
    // bound stops a listing that keeps repeating itself.
    ASSERT_LT(parts, 50);
  }
  EXPECT_GT(parts, 2);
  EXPECT_EQ(seen, expected);

  DirGetStatisticReq stat;
  stat.path = "/";
  DirGetStatisticResp statistic;
  c.call(stat, statistic);
  // value2 counts the files and value3 the directories.
  EXPECT_EQ(statistic.statistic.value2, 15u);
  EXPECT_EQ(statistic.statistic.value3, 12u);
}

TEST_P(Conformance, PathsStayInsideTheDataDirectory) {
  Client c(fixture_, GetParam());
  // A link inside the data root that points outside it.
  ASSERT_EQ(symlink("/etc", fixture_.data("etc-link").c_str()), 0);
  // The climbing paths are refused by their text: /rec does not exist in this service, yet the
  // answer is kInvalid and not kNoEntry. The link gives ELOOP both as the last name and on the way
  // to another. The .sa-attr. name is refused although it stays inside the root.
  struct Case {
    const char* path;
    uint32_t result;
  } cases[] = {
      {"../outside", sa_err::kInvalid},
      {"/rec/../../x", sa_err::kInvalid},
      {"\\..\\x", sa_err::kInvalid},
      {"/etc-link/passwd", ELOOP},
      {"/etc-link", ELOOP},
      {"/.sa-attr.x", sa_err::kInvalid},
      {"/etc/passwd", sa_err::kNoEntry},  // the root of the namespace is the data root
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    FileGetAttrReq q;
    q.path = k.path;
    FileGetAttrResp r;
    c.call(q, r);
    EXPECT_EQ(r.result, k.result);
    FileOpenCmd open;
    open.path = k.path;
    FileOpenCmd opened(SA_OPEN_FILE_RESP);
    c.call(open, opened);
    ASSERT_EQ(opened.results.size(), 1u);
    // The attribute query must give the exact error; for the open it is enough that it fails.
    EXPECT_NE(opened.results[0], 0u);
  }
}

TEST_P(Conformance, EveryRequestCodeIsAnswered) {
  Client c(fixture_, GetParam());
  // Keep-alive and block release get nothing: the next reply on the
  // connection belongs to the request after them.
  KeepConnetionAlive keep;
  keep.instance_id = agent_instance_id();
  c.send(keep);
  ReleaseBlockCmd release;
  // A pair that was never lent. It must be passed over in silence, and the connection must go on
  // working.
  release.pairs = {{1, 2}};
  c.send(release);

  // Requests have odd codes and each response the even code after it, hence the step of two. All
  // go over one connection, so a request that cannot be parsed must not end it.
  for (uint32_t code = 1; code < SA_CMD_COUNT; code += 2) {
    // It has no reply, so receive would have nothing to wait for.
    if (code == SA_RELEASE_BLOCK) continue;
    SCOPED_TRACE(cmd_name(code));
    CmdHead bare;
    bare.cmd_type = code;
    // A bare header is a request with missing fields except for the codes
    // without any: each still gets its response code.
    c.send(bare);
    const auto reply = c.receive();
    ASSERT_GE(reply.size(), 32u);
    CmdHead head;
    ASSERT_TRUE(peek_cmd_head(reply.data(), static_cast<uint32_t>(reply.size()), head));
    EXPECT_EQ(head.cmd_type, code + 1);
    EXPECT_EQ(head.cmd_id, bare.cmd_id);
    EXPECT_EQ(head.passwd, bare.passwd);
    // body_length leaves out the 32 bytes of the header.
    EXPECT_EQ(head.body_length + 32, reply.size());
    // Where the response has a result first, a request without its fields
    // is a parse error.
    uint32_t result = 0;
    std::memcpy(&result, reply.data() + 32, 4);
    const std::set<uint32_t> no_fields = {45, 47, 49, 65};
    // The first four bytes of the body are judged only for these codes; in other responses they
    // need not be a result.
    const std::set<uint32_t> result_first = {1, 3, 7, 9, 11, 15, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39, 59, 61, 63, 67, 69};
    if (result_first.count(code) && !no_fields.count(code)) {
      EXPECT_EQ(result, sa_err::kBadMessage);
    }
  }
}

TEST_P(Conformance, HandshakeAndServiceQueries) {
  ServiceOptions options;
  options.pipe_name = "sa-hand";
  options.extra_addresses = {addr_v4(0x7F000002, 7001), addr_v4(0x7F000003, 7002)};
  ServiceFixture f(options);
  Client c(f, GetParam());
  ShakeHandReq hello;
  hello.service = addr_v4(0x7F000001, f.service().tcp_port());
  ShakeHandResp shaken;
  c.call(hello, shaken);
  EXPECT_EQ(shaken.key, addr_v4(0x7F000001, f.service().tcp_port()));
  // The service's own TCP address comes first, then the two extra ones in the order of the
  // options. The key is that TCP address on the local socket too.
  ASSERT_EQ(shaken.addresses.size(), 3u);
  EXPECT_EQ(shaken.addresses[0], shaken.key);
  EXPECT_EQ(shaken.addresses[2], addr_v4(0x7F000003, 7002));

  GetLocalSvrKeyListenAddrReq key_req;
  GetLocalSvrKeyListenAddrResp key;
  c.call(key_req, key);
  EXPECT_EQ(key.key, shaken.key);

  GetServerRunInfoReq run_req;
  GetServerRunInfoResp run;
  c.call(run_req, run);
  EXPECT_EQ(run.result, 0u);
  EXPECT_GT(run.info.total_bytes, 0u);
  EXPECT_EQ(run.info.disks.size(), 1u);

  GetFMReq fm_req;
  GetFMResp fm;
  c.call(fm_req, fm);
  EXPECT_EQ(fm.finished, 1);
  EXPECT_EQ(fm.service_instance, f.service().instance());
  // The service runs in the test process, so its id is ours.
  EXPECT_EQ(fm.service_pid, static_cast<uint32_t>(getpid()));
}

TEST_P(Conformance, LyingRequestsGetErrorNumbers) {
  Client c(fixture_, GetParam());
  const uint64_t handle = create_open(c, "/w");
  // Announced 60 bytes, sent 10: refused, nothing written.
  FileWriteReq q;
  q.handles = {handle};
  q.total_length = 60;
  q.data_length = 10;
  FileWriteResp r;
  c.call(q, r, std::vector<uint8_t>(10, 1));
  EXPECT_EQ(r.results[0], sa_err::kInvalid);
  // A local write without data borrows a shared block; given back
  // untouched, it writes nothing.
  FileWriteReq local;
  local.local = 1;
  local.handles = {handle};
  local.total_length = 10;
  c.call(local, r);
  if (GetParam() == Transport::tcp) {
    // Blocks are lent only over the local socket: nothing to write with.
    EXPECT_EQ(r.results[0], 95u);
    EXPECT_TRUE(r.blocks.empty());
    EXPECT_EQ(fixture_.service().lent_blocks(), 0u);
  } else {
    EXPECT_EQ(r.results[0], 0u);
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.shared, 1);
    ReleaseBlockCmd back;
    // The pair names the file handle and the block's address as the write reply gave it.
    back.pairs = {ReleasePair{handle, r.blocks[0].block_address}};
    // Nothing answers this, but a connection handles its requests in order: when the reply to the
    // read below arrives, the block has been dealt with, and the size check at the end covers it.
    c.send(back);
  }
  // Unknown handle.
  FileReadReq read;
  read.handle = 999;
  read.length = 10;
  FileReadResp data;
  c.call(read, data);
  EXPECT_EQ(data.result, sa_err::kBadHandle);
  struct stat info{};
  ASSERT_EQ(stat(fixture_.data("w").c_str(), &info), 0);
  // Still empty: neither the refused write nor the block given back untouched has reached the
  // file.
  EXPECT_EQ(info.st_size, 0);
}

TEST(StorageService, SignalsItsReadinessEventsWhileItRuns) {
  // The connection name "sa-ready" follows the common event name directly, with no separator.
  const std::string name = "Global\\StorageAccessStartSucEventsa-ready";
  {
    // The inner block ends the service and closes the test's own event before the last check looks
    // for the name.
    ServiceOptions options;
    options.pipe_name = "sa-ready";
    ServiceFixture f(options);
    plat::Error error;
    auto event = plat::NamedEvent::open(name, error);
    ASSERT_NE(event, nullptr) << error.message;
    // A wait of 0 only polls: the event must already be signalled when the fixture is ready.
    EXPECT_EQ(event->wait(0), plat::NamedEvent::WaitResult::signalled);
    EXPECT_TRUE(plat::NamedEvent::exists("Global\\StorageAccessStartSucEvent"));
  }
  EXPECT_FALSE(plat::NamedEvent::exists(name));
}

// The function names the two runs. Every value but tcp becomes "local", so a further transport
// needs a name of its own here, as the names within a suite must differ.
INSTANTIATE_TEST_SUITE_P(Transports, Conformance, testing::Values(Transport::tcp, Transport::local),
                         [](const auto& info) { return info.param == Transport::tcp ? "tcp" : "local"; });

}  // namespace
