// Notice files on a real node: our storage service in this process, the
// real synchronous storage agent over loopback TCP.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "storage/access/core/notify_sender.h"
#include "storage/access/testing/storage_nodes.h"
#include "storage/access/testing/zk_nodes.h"
#include "storage/agent/block_agent_api.h"

namespace {

using namespace access_test;

// Runs a NotifySender against one storage node and reads back the notice files it leaves in the
// node's data directory. The fixture hands the sender a node list, an agent factory and a manual
// clock, and starts it with passes by hand, so the tests call tick() themselves to get queued
// notices written. They queue notices first, tick, then split the files into records again.
class NoticeFiles : public ::testing::Test {
 protected:
  NoticeFiles() {
    cfg_ = agent_config_dir();
    record_ = node_.record(0x40000000, 1);
    NotifyParts parts;
    // Whatever cluster is asked for, the answer is this one node; queue() uses cluster 3.
    parts.nodes = [this](uint32_t, NodeList& out) {
      out = {record_};
      return 0;
    };
    parts.make_agent = [this] { return create_storage_access_agent(true, cfg_.c_str()); };
    parts.drop_agent = [](IStorageAccessAgent3_1* a) { destroy_storage_access_agent(a); };
    parts.clock = &clock_;
    sender_ = std::make_unique<NotifySender>(parts);
    sender_->init("DeleteFile", Passes::kByHand);
  }
  std::string file(uint32_t n) {
    return node_.data_dir() + "/ClusterNotify/DeleteFile/" + sender_->sender_id() + "-" + std::to_string(n);
  }
  // The records of a notice file: u16 body length, body.
  std::vector<std::vector<uint8_t>> records_in(uint32_t n) {
    std::ifstream in(file(n), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<uint8_t>> out;
    // The length is little-endian: bytes 03 00 announce a 3-byte body, and the next record starts
    // 5 bytes on. A record cut off at the end of the file is left out, so a partial write shows as
    // a lower count.
    for (size_t at = 0; at + 2 <= bytes.size();) {
      const size_t length = bytes[at] | (bytes[at + 1] << 8);
      if (at + 2 + length > bytes.size()) break;
      out.emplace_back(bytes.begin() + at + 2, bytes.begin() + at + 2 + length);
      at += 2 + length;
    }
    return out;
  }
  void queue(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
      sender_->notify(3, node_id_of(record_), delete_notice(id_of_word0(i), "f" + std::to_string(i), "/d/", notice_attr(i, 2, 0)));
    }
  }

  // Members are destroyed in reverse order, so sender_ stays last: its parts hold a pointer to
  // clock_ and lambdas that read record_ and cfg_.
  StorageNode node_;
  std::string cfg_;
  NodeRecord record_;
  ManualClock clock_;
  std::unique_ptr<NotifySender> sender_;
};

TEST_F(NoticeFiles, ThousandRecordsAFileThenTheNext) {
  ASSERT_TRUE(node_.ok());
  queue(0, 1000);
  sender_->tick();  // the node has no notice folder: made
  sender_->tick();
  EXPECT_EQ(sender_->queued(3, node_id_of(record_)), 0u);
  const auto first = records_in(1);
  ASSERT_EQ(first.size(), 1000u);
  const std::vector<uint8_t> queued = delete_notice(id_of_word0(0), "f0", "/d/", notice_attr(0, 2, 0));
  // A queued notice starts with two u16 lengths, total and body. The file keeps only the body
  // length, which records_in strips, so 4 bytes are skipped here.
  EXPECT_EQ(first[0], std::vector<uint8_t>(queued.begin() + 4, queued.end()));  // the body
  queue(1000, 500);
  sender_->tick();
  const auto second = records_in(2);
  ASSERT_EQ(second.size(), 500u);
  EXPECT_EQ(std::memcmp(second[0].data(), id_of_word0(1000).bytes, 16), 0);
  queue(1500, 10);
  sender_->tick();
  // File 2 held 500 records, below the 1000 that end a file, so these 10 join it.
  EXPECT_EQ(records_in(2).size(), 510u);  // appended to the open file
}

TEST_F(NoticeFiles, ANameThatExistsMovesTheCounterOn) {
  ASSERT_TRUE(node_.ok());
  // The folder is made beforehand so that the first tick fails on the taken file name, not on a
  // missing folder.
  std::filesystem::create_directories(node_.data_dir() + "/ClusterNotify/DeleteFile");
  std::ofstream(file(1)) << "someone else's";
  queue(0, 3);
  sender_->tick();  // 17: the next number
  sender_->tick();
  EXPECT_EQ(records_in(2).size(), 3u);
  std::ifstream kept(file(1));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "someone else's");
}

}  // namespace
