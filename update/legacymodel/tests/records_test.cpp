/*
 * Checks the building blocks beneath message passing by calling them directly, with no model
 * fixture: how a stream's block size follows from the request, when an address record counts as
 * usable, which bytes a message becomes, and how a lock flag behaves once disabled. The first two
 * tests walk tables whose rows name the input and the expected outcome.
 */
#include "update/legacymodel/records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "evmodel/msg_head.h"
#include "update/legacymodel/sender.h"

namespace legacymodel {
namespace {

TEST(MemStreamTest, TakesTheSmallestSizeClassThatHoldsTheRequest) {
  struct Case {
    size_t request;
    size_t block;  // 0: refused
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {2048, 2048}, {2049, 4096}, {0x200000, 0x200000}, {0, 0}, {0x200001, 0}};
  for (const Case& c : cases) {
    MemStream* stream = MemStream::Create(c.request);
    if (c.block == 0) {
      EXPECT_EQ(stream, nullptr) << c.request;
      continue;
    }
    ASSERT_NE(stream, nullptr) << c.request;
    EXPECT_EQ(stream->block_size(), c.block) << c.request;
    // Capacity stays at the requested size while block_size is rounded up: a request of 65 gets a
    // block of 128 but reports 65.
    EXPECT_EQ(stream->capacity(), c.request);
    stream->data()[c.request - 1] = 1;  // the whole request is usable
    stream->Release();
  }
}

TEST(AddressRecordTest, NeedsKindZeroAndOneUsablePair) {
  struct Case {
    const char* what;
    uint32_t kind;
    const char* ip1;
    uint16_t port1;
    const char* ip2;
    uint16_t port2;
    bool valid;
  } cases[] = {
      {"first pair", 0, "127.0.0.1", 5000, "", 0, true},
      {"second pair", 0, "", 0, "127.0.0.1", 5000, true},
      {"port 0 and no second pair", 0, "127.0.0.1", 0, "", 0, false},
      {"kind 1", 1, "127.0.0.1", 5000, "", 0, false},
      {"nothing", 0, "", 5000, "", 5000, false},
  };
  for (const Case& c : cases) {
    AddressRecord record;
    record.kind = c.kind;
    std::strncpy(record.ip1, c.ip1, sizeof record.ip1 - 1);
    std::strncpy(record.ip2, c.ip2, sizeof record.ip2 - 1);
    record.port1 = c.port1;
    record.port2 = c.port2;
    EXPECT_EQ(record.valid(), c.valid) << c.what;
  }
  AddressRecord unterminated;
  std::memset(unterminated.ip1, '1', sizeof unterminated.ip1);  // 16 characters, no end
  // With a usable port and kind left at its default, only the address text can make the record
  // invalid.
  unterminated.port1 = 5000;
  EXPECT_FALSE(unterminated.valid());
}

TEST(SerializeMsgTest, WritesTheModelHeadAndTheBody) {
  const char body[] = "abc";
  MsgRecord record;
  record.head.msg_id = 1001;
  record.head.src_sid = 7;
  record.head.dst_sid = 0x01020304;
  record.bytes = reinterpret_cast<const uint8_t*>(body);
  record.length = 3;
  uint8_t out[19];
  ASSERT_EQ(serialize_msg(record, out, sizeof out), 19);
  // The numbers are little-endian: 1001 is 0x03E9 and goes out as E9 03, and 0x01020304 as 4, 3,
  // 2, 1. The head takes 16 bytes, so the body starts at offset 16.
  const uint8_t expected[19] = {1, 0, 0, 0, 0xE9, 0x03, 0, 0, 7, 0, 0, 0, 4, 3, 2, 1, 'a', 'b', 'c'};
  EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
  const evmodel::MsgHead head = evmodel::read_msg_head(out);
  EXPECT_EQ(head.msg_id, 1001u);
  EXPECT_EQ(serialize_msg(record, out, 18), -1);  // no room for the body
}

}  // namespace
}  // namespace legacymodel

namespace legacymodel {
namespace {

TEST(SpinFlagTest, ADisabledFlagFailsInsteadOfLettingTheCallerOn) {
  SpinFlag flag;
  ASSERT_TRUE(flag.lock());
  // The flag is still held by this same thread, so a lock() that kept spinning would hang the test
  // here.
  flag.disable();
  EXPECT_FALSE(flag.lock());  // held and disabled: no pass without the flag
  flag.unlock();
  EXPECT_TRUE(flag.lock());   // free: taken even while disabled
  flag.unlock();
}

}  // namespace
}  // namespace legacymodel
