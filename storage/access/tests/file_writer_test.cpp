// The cluster file writer against the scriptable agent: shared writers,
// targets and their handles, the proxy hand-over, overlapping writes, and
// the inline attributes after a lost target.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "storage/access/core/file_writer.h"
#include "storage/access/core/node_lookup.h"
#include "storage/access/testing/manager_rig.h"
#include "storage/access/testing/manual_retries.h"
#include "storage/access/testing/recorders.h"
#include "storage/common/sa_error.h"

namespace {

using namespace access_test;

constexpr const char* kName = "/rec/stream.data";

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() : rig_(3) {
    // The file exists with two copies on every node asked.
    rig_.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 2, 100)}; };
  }
  uint64_t open(int mode = 2, uint32_t expected = 0) {
    OpenRec rec;
    rig_.manager->asyn_open_file(nullptr, kName, mode, &rec, 2, 0, 20000);
    EXPECT_TRUE(rec.a.wait());
    EXPECT_EQ(rec.error, expected);
    return rec.handle;
  }
  uint32_t write(uint64_t handle, uint64_t offset, const std::string& data) {
    WriteRec rec;
    const ClusterBufferRecord list{static_cast<uint32_t>(data.size()), data.data()};
    rig_.manager->asyn_write_file_2(handle, offset, &list, 1, &rec, 0, 20000);
    EXPECT_TRUE(rec.a.wait());
    EXPECT_EQ(rec.list, &list);
    return rec.error;
  }
  void close(uint64_t handle) {
    CloseRec rec;
    rig_.manager->asyn_close_file(handle, &rec, 0);
    EXPECT_EQ(rec.error, 0u);
  }
  std::vector<FakeCall> writes() { return rig_.agent.calls_of("write"); }

  ManagerRig rig_;
};

TEST_F(WriterTest, TwoOpensShareOneWriterUntilTheLastClose) {
  const uint64_t first = open();
  const uint64_t second = open();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, first);
  EXPECT_EQ(handle_kind(first), 13u);
  auto writer = rig_.manager->get_file_writer(first);
  ASSERT_TRUE(writer);
  EXPECT_EQ(rig_.manager->get_file_writer(second), writer);
  EXPECT_EQ(writer->target_count(), 2u);  // the file's two copies
  EXPECT_EQ(rig_.agent.calls_of("open").size(), 2u);  // one open per node, for both handles

  EXPECT_EQ(write(first, 0, "abcd"), 0u);
  close(first);
  EXPECT_EQ(write(second, 4, "efgh"), 0u);  // the writer stays for the second handle
  close(second);
  EXPECT_FALSE(rig_.manager->get_file_writer(second));
  WriteRec closed;
  const ClusterBufferRecord list{1, "x"};
  rig_.manager->asyn_write_file_2(second, 0, &list, 1, &closed, 0, 20000);
  EXPECT_EQ(closed.error, 9u);
  writer.reset();  // the last reference closes the node handles
  rig_.agent.drain();
  EXPECT_EQ(rig_.agent.calls_of("close").size(), 2u);
  // A written file gets its attributes rewritten at its last close.
  EXPECT_EQ(rig_.agent.calls_of("attr_set").size(), 2u);
}

TEST_F(WriterTest, OpenOutcomes) {
  // A plain open of a missing file: 2, no handle, no writer left behind.
  rig_.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{2, {}}; };
  EXPECT_EQ(open(2, 2), 0u);
  // A create-open makes the file on the nodes with the writer's copy count.
  OpenRec created;
  rig_.manager->asyn_create_open_file(nullptr, kName, 2, &created, 1, 0, 2, 0, 20000);
  ASSERT_TRUE(created.a.wait());
  EXPECT_EQ(created.error, 0u);
  EXPECT_EQ(created.block_size, 65536u);
  const auto creates = rig_.agent.calls_of("create_open");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].inline_attr.data()[8], 2);
  close(created.handle);

  // A create-open of a file that exists: 17 and a usable handle; mode 6
  // also reads.
  rig_.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 2, 100)}; };
  OpenRec existing;
  rig_.manager->asyn_create_open_file(nullptr, kName, 6, &existing, 1, 0, 2, 0, 20000);
  ASSERT_TRUE(existing.a.wait());
  EXPECT_EQ(existing.error, 17u);
  EXPECT_EQ(handle_kind(existing.handle), 14u);
  EXPECT_EQ(write(existing.handle, 0, "data"), 0u);
  ReadRec read;
  rig_.manager->asyn_read_file(existing.handle, 0, 4, &read, false, 0, 0, false, 0, 20000);
  ASSERT_TRUE(read.a.wait());
  EXPECT_EQ(read.error, 0u);
  close(existing.handle);
  rig_.agent.drain();
}

TEST_F(WriterTest, UnreachableProxyHandsOverToTheNextTarget) {
  rig_.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 3, 100)}; };
  const uint64_t handle = open();
  ASSERT_EQ(rig_.manager->get_file_writer(handle)->target_count(), 3u);
  std::atomic<int> sent{0};
  uint16_t first_proxy = 0;
  rig_.agent.on_write = [&](uint16_t port, uint64_t, uint32_t) -> uint32_t {
    const int n = sent++;
    if (n == 0) first_proxy = port;
    return n == 0 ? 107 : 0;  // the first node of the first send is unreachable
  };
  EXPECT_EQ(write(handle, 0, "abcd"), 0u);
  const auto all = writes();
  ASSERT_EQ(all.size(), 5u);  // three nodes, then the two others
  EXPECT_EQ(all[0].proxy, first_proxy);
  EXPECT_NE(all[3].proxy, first_proxy);
  EXPECT_EQ(all[3].proxy, all[1].port);
  // The unreachable proxy missed the write: it is no target any more, and
  // the newer update time goes only to the two that have the bytes.
  EXPECT_EQ(rig_.manager->get_file_writer(handle)->target_count(), 2u);
  const auto sets = rig_.agent.calls_of("attr_set");
  ASSERT_EQ(sets.size(), 2u);
  for (const auto& set : sets) EXPECT_NE(set.port, first_proxy);
  close(handle);
  rig_.agent.drain();
}

TEST_F(WriterTest, LostTargetIsDroppedAndTheWriteWaitsForTheAttributes) {
  const uint64_t handle = open();
  std::atomic<int> sent{0};
  std::atomic<uint16_t> failed{0};
  rig_.agent.on_write = [&](uint16_t port, uint64_t, uint32_t) -> uint32_t {
    if (sent++ != 1) return 0;
    failed = port;  // the second target of the first write
    return 5;
  };
  rig_.agent.hold(true);  // the attribute update must come before the write's answer
  WriteRec rec;
  const std::string data = "abcd";
  const ClusterBufferRecord list{4, data.data()};
  rig_.manager->asyn_write_file_2(handle, 0, &list, 1, &rec, 0, 20000);
  rig_.agent.hold(false);
  ASSERT_TRUE(rec.a.wait());
  EXPECT_EQ(rec.error, 0u);
  const auto sets = rig_.agent.calls_of("attr_set");
  ASSERT_EQ(sets.size(), 1u);  // on the remaining target
  EXPECT_NE(sets[0].port, failed.load());
  EXPECT_EQ(rig_.manager->get_file_writer(handle)->target_count(), 1u);

  // The last target fails: it stays, and the write gets its error.
  rig_.agent.on_write = [](uint16_t, uint64_t, uint32_t) -> uint32_t { return 28; };
  EXPECT_EQ(write(handle, 4, "efgh"), 28u);
  EXPECT_EQ(rig_.manager->get_file_writer(handle)->target_count(), 1u);
  close(handle);
  rig_.agent.drain();
}

// A target given up while an attribute pass is under way (between the pass
// taking its targets and sending them) keeps the stamp it would have had:
// the copies that go on are stamped more than kSameCopyMs newer, so the
// lost copy is never read as current.
TEST_F(WriterTest, TargetGivenUpDuringAnAttributePassIsNotStampedAsCurrent) {
  const uint64_t handle = open();
  ASSERT_EQ(write(handle, 0, "abcd"), 0u);  // the attributes are now stale
  std::shared_ptr<FileWriter> writer = rig_.manager->get_file_writer(handle);
  ASSERT_EQ(writer->target_count(), 2u);
  std::atomic<uint16_t> failed{0};
  bool once = true;
  writer->set_attr_pass_hook([&] {
    if (!once) return;
    once = false;
    // A write meanwhile loses its second target.
    std::atomic<int> sent{0};
    rig_.agent.on_write = [&](uint16_t port, uint64_t, uint32_t) -> uint32_t {
      if (sent++ != 1) return 0;
      failed = port;
      return 5;
    };
    EXPECT_EQ(write(handle, 4, "efgh"), 0u);
    rig_.agent.on_write = {};
  });
  const size_t before = rig_.agent.calls_of("attr_set").size();
  writer->maintain_nodes_info();
  rig_.agent.drain();
  ASSERT_NE(failed.load(), 0);
  EXPECT_EQ(writer->target_count(), 1u);
  const auto sets = rig_.agent.calls_of("attr_set");
  uint64_t lost = 0, kept = 0;
  for (size_t i = before; i < sets.size(); ++i) {
    uint64_t stamp = 0;
    std::memcpy(&stamp, sets[i].inline_attr.data(), 8);
    uint64_t& side = sets[i].port == failed.load() ? lost : kept;
    side = std::max(side, stamp);
  }
  ASSERT_NE(lost, 0u) << "the pass reached the target before it was given up";
  EXPECT_GT(kept, lost + kSameCopyMs);
  close(handle);
  rig_.agent.drain();
}

// A node that no longer knows the write's handle (9) gets the file opened
// again and the write again, while the write has time left; past its
// deadline, or when the re-open fails, the node is given up.
TEST(WriterReopen, StaleHandleOnOneNode) {
  enum class Then { reopened, given_up };
  const struct {
    const char* what;
    bool late;
    uint32_t reopen_error;
    Then then;
  } rows[] = {
      {"re-opened in time", false, 0, Then::reopened},
      {"past the deadline", true, 0, Then::given_up},
      {"re-open refused", false, 2, Then::given_up},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ManagerRig rig(3);
    rig.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 2, 100)}; };
    OpenRec open;
    rig.manager->asyn_open_file(nullptr, kName, 2, &open, 2, 0, 20000);
    ASSERT_TRUE(open.a.wait());
    ASSERT_EQ(open.error, 0u);
    std::atomic<int> sent{0};
    std::atomic<uint16_t> stale{0};
    rig.agent.on_write = [&](uint16_t port, uint64_t, uint32_t) -> uint32_t {
      if (sent++ != 1) return 0;
      stale = port;
      if (row.late) rig.clock.advance(20001);
      return 9;
    };
    rig.agent.on_open_cluster = [&](uint16_t port) { return OpenReply{row.reopen_error, 7000u + port}; };
    WriteRec rec;
    const std::string data = "abcd";
    const ClusterBufferRecord list{4, data.data()};
    rig.manager->asyn_write_file_2(open.handle, 0, &list, 1, &rec, 0, 20000);
    ASSERT_TRUE(rec.a.wait());
    EXPECT_EQ(rec.error, 0u);
    rig.agent.drain();
    const auto reopens = rig.agent.calls_of("open_cluster");
    EXPECT_EQ(reopens.size(), row.late ? 0u : 1u);
    if (!reopens.empty()) {
      EXPECT_EQ(reopens[0].port, stale.load());
    }
    auto writer = rig.manager->get_file_writer(open.handle);
    if (row.then == Then::reopened) {
      // The write went again to that node alone, with the new handle, which
      // the next write uses too.
      const auto writes = rig.agent.calls_of("write");
      ASSERT_EQ(writes.size(), 3u);
      EXPECT_EQ(writes[2].port, stale.load());
      EXPECT_EQ(writes[2].handle, 7000u + stale);
      EXPECT_EQ(writer->target_count(), 2u);
      WriteRec next;
      rig.manager->asyn_write_file_2(open.handle, 4, &list, 1, &next, 0, 20000);
      ASSERT_TRUE(next.a.wait());
      rig.agent.drain();
      bool new_handle_used = false;
      for (const FakeCall& c : rig.agent.calls_of("write")) {
        if (c.offset == 4 && c.port == stale) new_handle_used = c.handle == 7000u + stale;
      }
      EXPECT_TRUE(new_handle_used);
      EXPECT_TRUE(rig.agent.calls_of("attr_set").empty());
    } else {
      EXPECT_EQ(writer->target_count(), 1u);
      EXPECT_EQ(rig.agent.calls_of("attr_set").size(), 1u);  // the write waited for the attributes
    }
    writer.reset();
    CloseRec closed;
    rig.manager->asyn_close_file(open.handle, &closed, 0);
    rig.agent.drain();
  }
}

TEST_F(WriterTest, OverlappingWriteWaitsForTheOneInFlight) {
  const uint64_t handle = open();
  rig_.agent.hold(true);
  WriteRec first, overlapping, apart;
  const std::string a(100, 'a'), b(100, 'b'), c(10, 'c');
  const ClusterBufferRecord la{100, a.data()}, lb{100, b.data()}, lc{10, c.data()};
  rig_.manager->asyn_write_file_2(handle, 0, &la, 1, &first, 0, 20000);
  rig_.manager->asyn_write_file_2(handle, 50, &lb, 1, &overlapping, 0, 20000);
  rig_.manager->asyn_write_file_2(handle, 1000, &lc, 1, &apart, 0, 20000);
  // Only the first and the one apart are sent while the first is in flight.
  auto sent = writes();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].offset, 0u);
  EXPECT_EQ(sent[2].offset, 1000u);
  rig_.agent.hold(false);
  ASSERT_TRUE(first.a.wait() && overlapping.a.wait() && apart.a.wait());
  rig_.agent.drain();
  sent = writes();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4].offset, 50u);
  EXPECT_EQ(overlapping.error, 0u);
  EXPECT_EQ(rig_.manager->get_file_writer(handle)->file_length(), 1010u);
  close(handle);
  rig_.agent.drain();
}

// The new length goes to every node of the file with fresh inline
// attributes; one node taking it is enough.
TEST_F(WriterTest, EndOfFileAnswersFromTheNodes) {
  const struct {
    uint32_t first, second, expected;
  } rows[] = {{0, 0, 0}, {0, 5, 0}, {5, 0, 0}, {5, 28, 28}};
  for (const auto& row : rows) {
    rig_.agent.on_set_end = [&](uint16_t port) { return port == 1 ? row.first : row.second; };
    const size_t before = rig_.agent.calls_of("set_end").size();
    SetEndRec rec;
    rig_.manager->asyn_set_end_of_file(nullptr, kName, 4096, &rec, 0, 20000);
    ASSERT_TRUE(rec.a.wait());
    EXPECT_EQ(rec.error, row.expected) << row.first << "+" << row.second;
    EXPECT_EQ(rec.length, 4096u);
    const auto sets = rig_.agent.calls_of("set_end");
    ASSERT_EQ(sets.size(), before + 2);
    for (size_t i = before; i < sets.size(); ++i) {
      EXPECT_EQ(sets[i].offset, 4096u);
      EXPECT_EQ(sets[i].inline_attr.data()[8], 2);  // the file's copy count
      uint64_t update_time = 0;
      std::memcpy(&update_time, sets[i].inline_attr.data(), 8);
      EXPECT_GT(update_time, 5000u);
    }
  }
  // The internal write handles are gone with their sessions.
  rig_.agent.drain();
  EXPECT_EQ(rig_.agent.calls_of("close").size(), 2u * std::size(rows));

  rig_.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{2, {}}; };
  SetEndRec missing;
  rig_.manager->asyn_set_end_of_file(nullptr, kName, 10, &missing, 0, 20000);
  ASSERT_TRUE(missing.a.wait());
  EXPECT_EQ(missing.error, 2u);
  rig_.agent.drain();
}

// A truncation or an extension right after a write lost a copy: the lost
// copy is not stamped again, and the copies that go on are stamped more
// than kSameCopyMs after the stamp the lost one carries, so no reader
// takes the lost copy for current.
TEST_F(WriterTest, EndOfFileAfterALostCopyKeepsItBehind) {
  auto stamp_of = [](const FakeCall& c) {
    uint64_t stamp = 0;
    std::memcpy(&stamp, c.inline_attr.data(), 8);
    return stamp;
  };
  for (const uint64_t new_length : {uint64_t{2}, uint64_t{4096}}) {
    SCOPED_TRACE(new_length);
    const uint64_t handle = open();
    ASSERT_EQ(write(handle, 0, "abcd"), 0u);
    std::shared_ptr<FileWriter> writer = rig_.manager->get_file_writer(handle);
    ASSERT_EQ(writer->target_count(), 2u);
    writer->maintain_nodes_info();  // both copies now carry the current stamp
    rig_.agent.drain();
    std::atomic<uint16_t> failed{0};
    std::atomic<int> sent{0};
    rig_.agent.on_write = [&](uint16_t port, uint64_t, uint32_t) -> uint32_t {
      if (sent++ != 1) return 0;
      failed = port;
      return 5;
    };
    EXPECT_EQ(write(handle, 4, "efgh"), 0u);
    rig_.agent.on_write = {};
    ASSERT_NE(failed.load(), 0);
    ASSERT_EQ(writer->target_count(), 1u);
    uint64_t lost = 5000;  // the file's own stamp, unless the lost copy got a newer one
    for (const FakeCall& c : rig_.agent.calls_of("attr_set"))
      if (c.port == failed.load()) lost = std::max(lost, stamp_of(c));

    const size_t before = rig_.agent.calls_of("set_end").size();
    SetEndRec rec;
    rig_.manager->asyn_set_end_of_file(nullptr, kName, new_length, &rec, 0, 20000);
    ASSERT_TRUE(rec.a.wait());
    EXPECT_EQ(rec.error, 0u);
    const auto sets = rig_.agent.calls_of("set_end");
    ASSERT_GT(sets.size(), before);
    for (size_t i = before; i < sets.size(); ++i) {
      EXPECT_NE(sets[i].port, failed.load()) << "the lost copy was stamped again";
      EXPECT_GT(stamp_of(sets[i]), lost + kSameCopyMs);
    }
    writer.reset();
    close(handle);
    rig_.agent.drain();
  }
}

// An end-of-file change waits for the write in flight, and a later write
// waits for the change (also while the change itself still waits), so a
// truncation never cuts what was written after it.
TEST_F(WriterTest, EndOfFileAndWritesTakeTurns) {
  const uint64_t handle = open();
  rig_.agent.hold(true);
  WriteRec before, after;
  SetEndRec truncated;
  const std::string a(100, 'a'), b(10, 'b');
  const ClusterBufferRecord la{100, a.data()}, lb{10, b.data()};
  rig_.manager->asyn_write_file_2(handle, 1000, &la, 1, &before, 0, 20000);
  rig_.manager->asyn_set_end_of_file(nullptr, kName, 500, &truncated, 0, 20000);
  rig_.manager->asyn_write_file_2(handle, 600, &lb, 1, &after, 0, 20000);
  EXPECT_EQ(writes().size(), 2u);  // only the first write's, to its two nodes
  rig_.agent.hold(false);
  ASSERT_TRUE(before.a.wait() && truncated.a.wait() && after.a.wait());
  EXPECT_EQ(truncated.error, 0u);
  EXPECT_EQ(after.error, 0u);
  rig_.agent.drain();
  std::vector<std::string> order;
  for (const FakeCall& c : rig_.agent.calls()) {
    if (c.op == "write") order.push_back("write@" + std::to_string(c.offset));
    if (c.op == "set_end") order.push_back("set_end");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"write@1000", "write@1000", "set_end", "set_end", "write@600",
                                             "write@600"}));
  EXPECT_EQ(rig_.manager->get_file_writer(handle)->file_length(), 610u);
  close(handle);
  rig_.agent.drain();
}

// The node check: a target whose service restarted gets a fresh handle,
// but not while writes are recent.
TEST_F(WriterTest, RestartedNodeIsOpenedAgainOnceWritesAreQuiet) {
  const uint64_t handle = open();
  auto writer = rig_.manager->get_file_writer(handle);
  const auto opens = rig_.agent.calls_of("open");
  ASSERT_EQ(opens.size(), 2u);
  const uint16_t restarted = opens[1].port;
  EXPECT_EQ(write(handle, 0, "abcd"), 0u);

  NodeList nodes;
  for (uint32_t i = 1; i <= 3; ++i) {
    nodes.push_back(make_node(100 * i, i, static_cast<uint16_t>(i)));
    if (i == restarted) nodes.back().start_stamp = 78;
  }
  rig_.pool.set(nodes);
  rig_.manager->refresh_nodes();
  rig_.agent.on_open = [](uint16_t port, const std::string&) { return OpenReply{0, 2000u + port}; };
  // The nodes carry the update time the writer gave them.
  rig_.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(1ull << 62, 2, 8)}; };
  const auto check = [&] {
    for (int i = 0; i < 15; ++i) {
      rig_.manager->maintain_writers();
      rig_.agent.drain();
    }
  };
  check();  // the write is younger than 30 s: nothing changes
  EXPECT_EQ(rig_.agent.calls_of("open").size(), 2u);
  EXPECT_EQ(rig_.agent.calls_of("attr_set").size(), 2u);  // but its update time went out at the first check

  rig_.clock.advance(30000);
  check();
  const auto after = rig_.agent.calls_of("open");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].port, restarted);
  const auto closes = rig_.agent.calls_of("close");
  ASSERT_EQ(closes.size(), 1u);  // the dead handle
  EXPECT_EQ(closes[0].handle, 1000u + restarted);
  EXPECT_EQ(writer->target_count(), 2u);
  EXPECT_EQ(write(handle, 4, "efgh"), 0u);
  bool fresh_handle = false;
  for (const FakeCall& c : writes()) {
    if (c.offset == 4 && c.port == restarted) fresh_handle = c.handle == 2000u + restarted;
  }
  EXPECT_TRUE(fresh_handle);
  // The targets are in ring order from the file id: its first is the proxy.
  std::string store;
  Id128 id;
  EXPECT_TRUE(get_store_path(kName, store, id));
  NodeList ring = {nodes[opens[0].port - 1], nodes[restarted - 1]};
  sort_ring(id, ring);
  for (const FakeCall& c : writes()) {
    if (c.offset == 4) {
      EXPECT_EQ(c.proxy, ring[0].storage_address.port);
    }
  }
  writer.reset();
  close(handle);
  rig_.agent.drain();
}

TEST_F(WriterTest, DeleteOfAnOpenFileDropsItsWriter) {
  const uint64_t handle = open();
  EXPECT_EQ(write(handle, 100, std::string(50, 'z')), 0u);
  DeleteRec rec;
  rig_.manager->asyn_delete_file(nullptr, kName, &rec, 0, 0, 20000);
  ASSERT_TRUE(rec.a.wait());
  EXPECT_FALSE(rig_.manager->get_file_writer(handle));
  WriteRec after;
  const ClusterBufferRecord list{1, "x"};
  rig_.manager->asyn_write_file_2(handle, 0, &list, 1, &after, 0, 20000);
  EXPECT_EQ(after.error, 9u);
  close(handle);  // a handle the delete took: still 0
  rig_.agent.drain();
}

}  // namespace

namespace {

// What one close_on_node reported through its completion.
struct CloseResult {
  std::mutex lock;
  std::vector<uint32_t> results;  // guarded by lock
  std::function<void(uint32_t)> done() {
    return [this](uint32_t result) {
      std::lock_guard hold(lock);
      results.push_back(result);
    };
  }
  std::vector<uint32_t> got() {
    std::lock_guard hold(lock);
    return results;
  }
};

// Every send of a failed close waits for its own timer event: between two
// events nothing is sent, and the waits grow.
TEST(CloseOnNode, FailedCloseIsRetriedABoundedNumberOfTimes) {
  const struct {
    uint32_t answer;
    size_t sends;
  } rows[] = {{0, 1}, {9, 1}, {2, 1}, {107, 1}, {110, 4}, {5, 4}};
  for (const auto& row : rows) {
    access_test::FakeAgent agent;
    AgentHolder holder;
    holder.set(agent.lease());
    agent.on_close = [&](uint16_t, uint64_t) { return row.answer; };
    auto retries = std::make_shared<ManualRetries>();
    CloseResult result;
    GMAddrEx address;
    address.port = 7;
    EXPECT_EQ(close_on_node(holder, retries, 42, address, result.done()), 0);
    size_t fired = 0;
    for (;;) {
      agent.drain();
      EXPECT_EQ(agent.calls_of("close").size(), fired + 1) << row.answer;  // nothing sent without an event
      if (!retries->fire()) break;
      ++fired;
    }
    EXPECT_EQ(agent.calls_of("close").size(), row.sends) << row.answer;
    EXPECT_EQ(result.got(), std::vector<uint32_t>{row.answer}) << row.answer;
    const std::vector<uint32_t> waits = retries->delays();
    ASSERT_EQ(waits.size(), row.sends - 1) << row.answer;
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_EQ(waits[i], close_retry_delay_ms(static_cast<int>(i) + 1));
      if (i > 0) {
        EXPECT_EQ(waits[i], 2 * waits[i - 1]) << "the wait doubles";
      }
    }
  }
  AgentHolder empty;
  EXPECT_EQ(close_on_node(empty, std::make_shared<ManualRetries>(), 42, GMAddrEx{}), -1);
  // The doubling stops at the cap (16 times the first wait).
  EXPECT_EQ(close_retry_delay_ms(40), 16 * close_retry_delay_ms(1));
}

// A close that waits to be sent again when the library stops ends at once,
// once, with sa_err::kCanceled; one that fails after the stop is not sent
// again either.
TEST(CloseOnNode, StopEndsAWaitingRetryOnceWithCanceled) {
  const struct {
    const char* what;
    bool stop_before_failure;
  } rows[] = {{"waiting when stopped", false}, {"failing after the stop", true}};
  for (const auto& row : rows) {
    access_test::FakeAgent agent;
    AgentHolder holder;
    holder.set(agent.lease());
    agent.on_close = [](uint16_t, uint64_t) { return sa_err::kTimedOut; };
    auto retries = std::make_shared<ManualRetries>();
    if (row.stop_before_failure) retries->stop();
    CloseResult result;
    ASSERT_EQ(close_on_node(holder, retries, 42, GMAddrEx{}, result.done()), 0);
    agent.drain();
    if (!row.stop_before_failure) {
      EXPECT_EQ(retries->waiting(), 1u) << row.what;
      retries->stop();
    }
    agent.drain();
    EXPECT_EQ(agent.calls_of("close").size(), 1u) << row.what;
    EXPECT_EQ(result.got(), std::vector<uint32_t>{sa_err::kCanceled}) << row.what;
  }
}

// The same with the library's own timer service: its stop (the manager's
// stop) cancels the wait; the wait is made far longer than the test so that
// the retry cannot come first.
struct HourLongRetryWait {
  HourLongRetryWait() { gm::testing::replace_interval("node_access.close_retry", 3600000); }
  ~HourLongRetryWait() { gm::testing::reset_intervals(); }
};

TEST(CloseOnNode, TimerServiceStopCancelsTheWait) {
  HourLongRetryWait hour_long_wait;
  access_test::FakeAgent agent;
  AgentHolder holder;
  holder.set(agent.lease());
  agent.on_close = [](uint16_t, uint64_t) { return sa_err::kTimedOut; };
  auto retries = std::make_shared<TimedRetries>();
  ASSERT_TRUE(retries->start());
  CloseResult result;
  ASSERT_EQ(close_on_node(holder, retries, 42, GMAddrEx{}, result.done()), 0);
  agent.drain();  // the failure was answered: the retry waits
  EXPECT_TRUE(result.got().empty());
  retries->stop();
  EXPECT_EQ(result.got(), std::vector<uint32_t>{sa_err::kCanceled});
  EXPECT_EQ(agent.calls_of("close").size(), 1u);
}

// The manager's stop ends the closes of a closed writer that wait to be
// sent again: their agent lease goes with the stop, not after the wait.
TEST(CloseOnNode, ManagerStopEndsTheWaitingClosesOfAClosedWriter) {
  HourLongRetryWait hour_long_wait;
  access_test::FakeAgent agent;
  std::atomic<bool> released{false};
  FakePool pool;
  pool.set({make_node(100, 1, 1), make_node(200, 2, 2), make_node(300, 3, 3)});
  ManualClock clock;
  ManagerParts parts;
  parts.pool = &pool;
  parts.clock = &clock;
  parts.passes = Passes::kByHand;
  parts.agent_factory = [&](const char*) {
    return std::make_shared<AgentLease>(&agent, [&](IAsynBlockAgent3_1*) { released = true; });
  };
  Manager manager(parts);
  BootstrapInfo info;
  info.server_time = 1700000000000;
  ASSERT_TRUE(manager.start(1, &info, 1000, nullptr, false));
  agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 2, 100)}; };
  agent.on_close = [](uint16_t, uint64_t) { return sa_err::kTimedOut; };
  OpenRec open;
  manager.asyn_open_file(nullptr, kName, 2, &open, 2, 0, 20000);
  ASSERT_TRUE(open.a.wait());
  ASSERT_EQ(open.error, 0u);
  CloseRec closed;
  manager.asyn_close_file(open.handle, &closed, 0);  // the last handle: the writer closes its two targets
  agent.drain();
  EXPECT_EQ(agent.calls_of("close").size(), 2u);
  EXPECT_FALSE(released.load());  // the waiting closes hold the agent
  manager.stop();
  EXPECT_TRUE(released.load());
  agent.drain();
  EXPECT_EQ(agent.calls_of("close").size(), 2u);
}

// Giving the agent back fails the requests still in flight; a completion
// that drops the last writer closes its handles through the holder again.
// It finds no agent there instead of waiting for the holder forever.
TEST(AgentHolderRelease, CompletionsRunByTheAgentsDestructionMayUseTheHolder) {
  access_test::FakeAgent agent;
  AgentHolder holder;
  int during = 0;
  holder.set(std::make_shared<AgentLease>(&agent, [&](IAsynBlockAgent3_1*) {
    during = close_on_node(holder, std::make_shared<ManualRetries>(), 42, GMAddrEx{});
  }));
  holder.release();
  EXPECT_EQ(during, -1);
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_TRUE(agent.calls_of("close").empty());
}

}  // namespace
