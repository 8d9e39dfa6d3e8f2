/*
 * Pins down the 32-byte header of the storage messages: its byte order, the refusal of short
 * input, the tags and numbers given out, and the command names used in log text. Two tests depend
 * on process-wide state. The request counter must be untouched when its test runs, and the tag
 * test seeds the shared generator before it compares.
 */
#include "storage/wire/cmd_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/wire/cmd_codes.h"

namespace {

TEST(CmdHead, FirstRequestNumberIsOneAndTheyCountUp) {
  // The only caller of next_cmd_id in this program.
  EXPECT_EQ(next_cmd_id(), 1u);
  EXPECT_EQ(next_cmd_id(), 2u);
}

TEST(CmdHead, HeaderGoldenBytes) {
  CmdHead head;
  head.cmd_type = 17;
  head.cmd_id = 0x01020304;
  head.passwd = 0x7FFF;
  head.svc_send_time = 0xA0A1A2A3;
  head.svc_recv_time = 5;
  head.reserved = 6;
  uint8_t bytes[40];
  // The 0xEE fill makes a header byte that serialize() skips differ from the golden bytes.
  std::memset(bytes, 0xEE, sizeof(bytes));
  XS_Buffer w(bytes, sizeof(bytes));
  head.serialize(w);
  const std::vector<uint8_t> golden = {
      0x00, 0x00, 0x00, 0x00,  // body length
      0x11, 0x00, 0x00, 0x00,  // cmd_type 17
      0x74, 0x9C, 0x02, 0x00,  // magic 171124
      0x04, 0x03, 0x02, 0x01,  // cmd_id
      0xFF, 0x7F, 0x00, 0x00,  // passwd
      0xA3, 0xA2, 0xA1, 0xA0,  // service send time
      0x05, 0x00, 0x00, 0x00,  // service receive time
      0x06, 0x00, 0x00, 0x00,  // reserved
  };
  ASSERT_EQ(w.written(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 32), golden);

  CmdHead back;
  XS_Buffer r(golden.data(), 32);
  back.unserialize(r);
  EXPECT_EQ(back.cmd_type, 17u);
  EXPECT_EQ(back.magic, kCmdMagic);
  EXPECT_EQ(back.cmd_id, 0x01020304u);
  EXPECT_EQ(back.passwd, 0x7FFFu);
  EXPECT_EQ(back.svc_send_time, 0xA0A1A2A3u);
  EXPECT_EQ(back.reserved, 6u);
}

TEST(CmdHead, ShortHeaderIsRefusedWithoutReading) {
  const std::vector<uint8_t> bytes(31, 0);
  CmdHead head;
  XS_Buffer r(bytes.data(), 31);
  EXPECT_THROW(head.unserialize(r), XS_NoSpaceException);
  // Nothing was consumed, so the size is checked before the first word is taken.
  EXPECT_EQ(r.remaining(), 31u);
  EXPECT_FALSE(peek_cmd_head(bytes.data(), 31, head));
}

TEST(CmdHead, NewObjectsAreZeroedWithMagicAndAFreshTag) {
  CmdHead head;
  EXPECT_EQ(head.body_length, 0u);
  EXPECT_EQ(head.cmd_type, 0u);
  EXPECT_EQ(head.magic, 171124u);
  EXPECT_EQ(head.cmd_id, 0u);
  EXPECT_LE(head.passwd, 32767u);
  EXPECT_EQ(head.svc_send_time + head.svc_recv_time + head.reserved, 0u);
}

TEST(TagGenerator, FollowsTheCRuntimeSequenceFromASeed) {
  // The classic rand() after srand(1).
  const uint32_t expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  // In that generator a step is state * 214013 + 2531011, and the result is bits 16 to 30. From 1
  // this gives 2745024, and 2745024 >> 16 is 41.
  uint32_t state = 1;
  for (uint32_t tag : expected) EXPECT_EQ(passwd_step(state), tag);

  seed_passwd(1);
  // The constructor of each temporary draws the tag, so another CmdHead created in this loop would
  // shift the sequence.
  for (uint32_t tag : expected) EXPECT_EQ(CmdHead().passwd, tag);  // one tag per object
  seed_passwd(1);
  EXPECT_EQ(CmdHead::make_passwd(), 41u);
}

TEST(CmdHead, CopyFromTakesWordsAndLocalPart) {
  CmdHead a;
  a.cmd_type = 19;
  a.cmd_id = 7;
  a.send_attempts = 2;
  a.queue_time = 99;
  CmdHead b;
  b.copy_from(a);
  EXPECT_EQ(b.cmd_id, 7u);
  // b drew its own tag when it was constructed; the copy must replace it.
  EXPECT_EQ(b.passwd, a.passwd);
  EXPECT_EQ(b.send_attempts, 2);
  EXPECT_EQ(b.queue_time, 99u);
}

TEST(CmdHead, DescribeAndCmdNameEdges) {
  CmdHead head;
  head.cmd_type = SA_READ_FILE_REQ;
  head.cmd_id = 12;
  head.passwd = 345;
  EXPECT_STREQ(head.describe(), "12-345-SA_READ_FILE_REQ");
  EXPECT_STREQ(cmd_name(0), "SA_UNKNOWN");
  EXPECT_STREQ(cmd_name(41), "SA_RELEASE_BLOCK");
  EXPECT_STREQ(cmd_name(42), "SA_KEEP_CON_ALIVE");
  EXPECT_STREQ(cmd_name(25), "SA_SET_ENF_OF_FILE_REQ");
  EXPECT_STREQ(cmd_name(70), "SA_MAKE_DISKS_NORMAL_RESP");
  // 70 is the last named code, so 71 is the first one past the range.
  EXPECT_STREQ(cmd_name(71), "超过最大命令范围");
  EXPECT_STREQ(cmd_name(0xFFFFFFFF), "超过最大命令范围");
}

TEST(AgentInstanceId, IsMadeOnceAndNotZero) {
  EXPECT_NE(agent_instance_id(), 0u);
  EXPECT_EQ(agent_instance_id(), agent_instance_id());
  uint8_t a[16], b[16];
  ASSERT_TRUE(try_create_guid(a));
  ASSERT_TRUE(try_create_guid(b));
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  // The upper half of byte 6 holds the UUID version, and 4 means randomly generated.
  EXPECT_EQ(a[6] >> 4, 4);
}

}  // namespace
