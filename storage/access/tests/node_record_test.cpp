// Node records as storage services write them into ZooKeeper: the current
// layout, the older 80-byte layout (converted), and everything else
// (skipped, never half-read).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "storage/access/core/node_pool.h"
#include "storage/access/testing/zk_nodes.h"

namespace {

// Feeds byte strings to parse_node_record and checks which RecordForm comes back and, for a
// current and a converted record, what lands in the output. The first test takes three records
// that differ in their version alone and adds strings of wrong length or content. The second
// encodes a record in the 80-byte layout, parses it and compares field by field. The old layout is
// accepted without a magic, as the row of 80 zero bytes shows, while 112 bytes without one are
// refused.
TEST(NodeRecordParse, FormsOfAChild) {
  NodeRecord current = access_test::make_node(5, 7, 4000);
  current.disk_io_used_rate = 33;
  NodeRecord newer = current;
  newer.version = kNodeRecordVersion + 1;
  NodeRecord older = current;
  older.version = kNodeRecordVersion - 1;
  const std::string whole(reinterpret_cast<const char*>(&current), sizeof current);
  const struct {
    const char* what;
    std::string bytes;
    RecordForm form;
  } rows[] = {
      {"current", whole, RecordForm::kCurrent},
      {"newer version", std::string(reinterpret_cast<const char*>(&newer), sizeof newer), RecordForm::kNewer},
      {"older version", std::string(reinterpret_cast<const char*>(&older), sizeof older), RecordForm::kOlder},
      {"truncated current", whole.substr(0, 100), RecordForm::kBadSize},
      {"current plus a byte", whole + "x", RecordForm::kBadSize},
      {"112 bytes without magic", std::string(112, 'a'), RecordForm::kBadSize},
      {"79 bytes", std::string(79, 'a'), RecordForm::kBadSize},
      {"81 bytes", std::string(81, 'a'), RecordForm::kBadSize},
      {"empty", std::string(), RecordForm::kBadSize},
      {"80 bytes", std::string(80, '\0'), RecordForm::kConverted},
  };
  for (const auto& row : rows) {
    // A fresh record for each row, so nothing an earlier row parsed can carry over.
    NodeRecord out;
    EXPECT_EQ(parse_node_record(row.bytes.data(), row.bytes.size(), out), row.form) << row.what;
  }
  NodeRecord out;
  ASSERT_EQ(parse_node_record(whole.data(), whole.size(), out), RecordForm::kCurrent);
  // Compares the whole image, so a field lost in parsing, such as the disk rate of 33, would show.
  EXPECT_EQ(std::memcmp(&out, &current, sizeof out), 0);
}

TEST(NodeRecordParse, OldLayoutIsConvertedWithProxyPort4186) {
  NodeRecord source = access_test::make_node(0x01020304, 9, 5000);
  // Eight different bytes, so a swapped or half-copied stamp cannot pass as equal.
  source.start_stamp = 0x1122334455667788;
  source.disk_io_used_rate = 81;
  source.cpu_used_rate = 12;
  source.free_bytes = 111;
  source.total_bytes = 222;
  source.disk_full = 1;
  source.node_flag = 1;
  source.free_space_rate = 50;
  uint8_t old[80];
  encode_old_node_record(source, old);
  old[74] = 0xEE;  // dropped by the conversion
  NodeRecord out;
  ASSERT_EQ(parse_node_record(reinterpret_cast<const char*>(old), sizeof old, out), RecordForm::kConverted);
  EXPECT_EQ(out.magic, kNodeRecordMagic);
  EXPECT_EQ(out.version, kNodeRecordVersion);
  EXPECT_EQ(std::memcmp(out.node_id, source.node_id, 16), 0);
  EXPECT_EQ(out.start_stamp, source.start_stamp);
  EXPECT_EQ(out.storage_address, source.storage_address);
  // The proxy address takes its IPv4 word from the storage address, but not its port: that is 5000
  // in the source, so 4186 comes from the conversion.
  EXPECT_EQ(out.proxy_address.ipv4, source.storage_address.ipv4);
  EXPECT_EQ(out.proxy_address.port, 4186);
  EXPECT_EQ(out.disk_io_used_rate, 81);
  EXPECT_EQ(out.cpu_used_rate, 12);
  EXPECT_EQ(out.free_bytes, 111u);
  EXPECT_EQ(out.total_bytes, 222u);
  EXPECT_EQ(out.disk_full, 1);
  EXPECT_EQ(out.node_flag, 1);
  // Byte 74 of the old image was 0xEE, so a 0 here shows it was not carried over.
  EXPECT_EQ(out.unused106, 0);
  EXPECT_EQ(out.free_space_rate, 50);
  EXPECT_EQ(out.node_number, 9u);
}

}  // namespace
