// The cluster file reader's fail-over, against the scriptable agent: which
// nodes a read tries, in which order, and what the caller finally gets.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "storage/access/testing/manager_rig.h"
#include "storage/access/testing/recorders.h"

namespace {

using namespace access_test;

// Sends reads through the manager to an agent whose answers each test scripts, then checks which
// nodes were asked, in which order and with how much read-ahead. The fixture opens the file, keeps
// a recorder for each read and takes the expected order from the same file item table that lookups
// use. A time-out or a failed open moves the read to the next node, a stale handle is first
// re-opened on the same node, and end of file or an invalid argument ends the read.
constexpr const char* kName = "/rec/stream.data";

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // slice_kind_ is read when the node is asked, not here, so a test can still change it before
    // it calls open().
    rig_.agent.on_attr = [this](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 3, 4096, slice_kind_)}; };
    ASSERT_TRUE(rig_.started);
  }
  // Opens the file for reading and lets the warm-up settle.
  uint64_t open() {
    OpenRec open;
    rig_.manager->asyn_open_file(nullptr, kName, 4, &open, 3, 0, 20000);
    // Success here does not mean that the file exists: with every node answering 2, the open still
    // gives 0 and the error appears at the first read.
    EXPECT_EQ(open.a.calls(), 1);  // a read-only open answers inside the call
    EXPECT_EQ(open.error, 0u);
    // Requests started by the open are finished here, so a test can script new answers or count
    // calls without them mixing in.
    rig_.agent.drain();
    return open.handle;
  }
  // The ports of the file's nodes in access order.
  std::vector<uint16_t> access_order() {
    std::string store;
    Id128 id;
    EXPECT_TRUE(get_store_path(kName, store, id));
    AccessNodesRec nodes;
    // Also fills the table when the file is not known yet, so a test can learn the order before it
    // opens the file.
    rig_.manager->items().asyn_get_access_nodes(1, store, id, &nodes);
    EXPECT_TRUE(nodes.a.wait());
    std::vector<uint16_t> ports;
    for (const NodeRecord& n : nodes.lists.at(0)) ports.push_back(n.storage_address.port);
    return ports;
  }
  ReadRec& read(uint64_t handle, uint32_t length = 100, uint32_t preread = 4096) {
    // Each recorder is allocated on its own, so the pointer given to the manager and the returned
    // reference stay valid when the vector grows.
    reads_.emplace_back(std::make_unique<ReadRec>());
    rig_.manager->asyn_read_file(handle, 0, length, reads_.back().get(), true, preread, 1, false, 42, 20000);
    EXPECT_TRUE(reads_.back()->a.wait());
    return *reads_.back();
  }
  std::vector<FakeCall> reads() { return rig_.agent.calls_of("read"); }

  ManagerRig rig_;
  int32_t slice_kind_ = 3;
  std::vector<std::unique_ptr<ReadRec>> reads_;
};

TEST_F(ReaderTest, TimeoutOnEveryNodeTriesEachOnceInOrder) {
  const uint64_t handle = open();
  // Three nodes hold the file, so three time-outs use up the list and the caller gets 110 with no
  // data.
  rig_.agent.on_read = [](uint16_t, uint64_t, uint64_t, uint32_t) { return ReadReply{110, {}}; };
  ReadRec& r = read(handle);
  EXPECT_EQ(r.error, 110u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.context, 42u);
  const auto order = access_order();
  ASSERT_EQ(reads().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reads()[i].port, order[i]) << i;
  EXPECT_EQ(reads()[0].preread, 4096u);  // read-ahead only on the first node
  EXPECT_EQ(reads()[1].preread, 0u);
}

TEST_F(ReaderTest, HandleErrorThenSuccessOnTheNextNodeWithoutReadAhead) {
  const auto order = access_order();  // learns the nodes; opens nothing
  // Set before open() so that the first node refuses every handle, including those asked for while
  // the file is being opened.
  rig_.agent.on_open = [&](uint16_t port, const std::string&) {
    return port == order[0] ? OpenReply{5, 0} : OpenReply{0, 1000u + port};
  };
  const uint64_t handle = open();
  rig_.agent.on_read = [](uint16_t, uint64_t, uint64_t, uint32_t length) {
    return ReadReply{0, std::string(length, 'r')};
  };
  ReadRec& r = read(handle);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.data, std::string(100, 'r'));
  // The first node never sees a read, since it gave no handle to read with.
  ASSERT_EQ(reads().size(), 1u);
  EXPECT_EQ(reads()[0].port, order[1]);
  EXPECT_EQ(reads()[0].preread, 0u);  // not the first node tried: no read-ahead
}

TEST_F(ReaderTest, EndOfFileDeliversThePartialData) {
  const uint64_t handle = open();
  // 302 comes with the bytes that were left: the caller gets both the error and the four bytes,
  // and no other node is tried.
  rig_.agent.on_read = [](uint16_t, uint64_t, uint64_t, uint32_t) { return ReadReply{302, "tail"}; };
  ReadRec& r = read(handle);
  EXPECT_EQ(r.error, 302u);
  EXPECT_EQ(r.read, 4u);
  EXPECT_EQ(r.data, "tail");
  EXPECT_EQ(reads().size(), 1u);
}

TEST_F(ReaderTest, InvalidArgumentEndsTheReadAtOnce) {
  const uint64_t handle = open();
  rig_.agent.on_read = [](uint16_t, uint64_t, uint64_t, uint32_t) { return ReadReply{22, {}}; };
  EXPECT_EQ(read(handle).error, 22u);
  EXPECT_EQ(reads().size(), 1u);
}

TEST_F(ReaderTest, StaleHandleIsReopenedOnTheSameNodeThenGivenUp) {
  const uint64_t handle = open();
  const auto order = access_order();
  std::atomic<int> stale_answers{1};
  rig_.agent.on_read = [&](uint16_t, uint64_t, uint64_t, uint32_t length) {
    // The counter starts at 1, so the first read gets 9 and the one after it succeeds.
    if (stale_answers-- > 0) return ReadReply{9, {}};
    return ReadReply{0, std::string(length, 'y')};
  };
  const size_t opens = rig_.agent.calls_of("open").size();
  EXPECT_EQ(read(handle).error, 0u);
  ASSERT_EQ(reads().size(), 2u);
  EXPECT_EQ(reads()[0].port, order[0]);
  EXPECT_EQ(reads()[1].port, order[0]);  // re-opened on the same node
  EXPECT_EQ(rig_.agent.calls_of("open").size(), opens + 1);

  // A node that answers 9 forever is given up after the bounded re-opens.
  stale_answers = 1000;
  const auto before = reads().size();
  rig_.agent.on_read = [&](uint16_t port, uint64_t, uint64_t, uint32_t length) {
    return port == order[0] ? ReadReply{9, {}} : ReadReply{0, std::string(length, 'z')};
  };
  ReadRec& r = read(handle);
  EXPECT_EQ(r.error, 0u);
  const auto all = reads();
  // One read with the cached handle, kStaleReopens more after re-opening, all on the first node,
  // and one on the second make kStaleReopens + 2.
  ASSERT_EQ(all.size(), before + FileReader::kStaleReopens + 2);
  for (size_t i = before; i < before + FileReader::kStaleReopens + 1; ++i) EXPECT_EQ(all[i].port, order[0]);
  EXPECT_EQ(all.back().port, order[1]);
}

TEST_F(ReaderTest, PrereadOfMinusOneTakesTheSliceSize) {
  slice_kind_ = 1;
  const uint64_t handle = open();
  // The cast turns -1 into 0xFFFFFFFF, which is not used as a length: for slice kind 1 the node is
  // asked for 65536 bytes.
  read(handle, 100, static_cast<uint32_t>(-1));
  ASSERT_EQ(reads().size(), 1u);
  EXPECT_EQ(reads()[0].preread, 65536u);
}

TEST_F(ReaderTest, MissingFileGetsTheLookupsError) {
  rig_.agent.on_attr = nullptr;  // every node: 2
  const uint64_t handle = open();
  EXPECT_EQ(read(handle).error, 2u);
  // The lookup found no node to read from, so the read fails without a request.
  EXPECT_TRUE(reads().empty());
}

TEST_F(ReaderTest, ManyConcurrentReadsEachCompleteOnce) {
  const uint64_t handle = open();
  constexpr int kReads = 64;
  std::vector<ReadRec> recs(kReads);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes reads t, t + 4, t + 8 and so on, 16 in all, so no two threads share a
      // recorder.
      for (int i = t; i < kReads; i += 4) {
        rig_.manager->asyn_read_file(handle, static_cast<uint64_t>(i) * 10, 10, &recs[i], false, 0, 1, false, i,
                                     20000);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReads; ++i) {
    ASSERT_TRUE(recs[i].a.wait());
    EXPECT_EQ(recs[i].a.calls(), 1);
    // The context equals the index, which shows that each answer reached the recorder of its own
    // request.
    EXPECT_EQ(recs[i].context, static_cast<uint64_t>(i));
    EXPECT_EQ(recs[i].error, 0u);
  }
}

}  // namespace
