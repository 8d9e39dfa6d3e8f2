// The synchronisation framings: golden bytes, the sequence table and every
// announced length checked.
#include "inkgeo/engine/geo_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the packet in the order a sender must: head, table, records, then the length. The 8 head
// bytes, 7 table bytes and 4 record bytes make 19, or 0x13, stored low byte first after the
// command.
TEST(WholeData, GoldenPacketWithTableAndOneRecord) {
  const Bytes golden = {0x0b, 0x13, 0x00, 0x00, 0x00, 0xff, 0x02, 0x01,  // head, length 19
                        0x02, 0x01, 0x04, 0x03, 0x02, 0xff, 0xff,        // two table entries
                        0x20, 0x10, 0x05, 0x00};                         // one geo header
  Bytes out(64, 0);
  ASSERT_EQ(WriteWholeDataHead(out.data(), 64, 0x0102), 8);
  // One count byte and three bytes per entry (owner, then sequence low and high) make 7 for two
  // entries. The room passed is what the head left, 64 - 8 = 56.
  ASSERT_EQ(WriteSequenceTable(out.data() + 8, 56, {{1, 0x0304}, {2, 0xffff}}), 7);
  const uint8_t record[4] = {0x20, 0x10, 0x05, 0x00};
  memcpy(out.data() + 15, record, 4);
  // The total is known only once the records are in place, so it is patched into the head last.
  ASSERT_EQ(SetWholeDataLength(out.data(), 64, 19), 0);
  out.resize(19);
  EXPECT_EQ(out, golden);

  GeoWholeDataHead head;
  ASSERT_EQ(ReadWholeDataHead(golden.data(), 19, &head), 8);
  EXPECT_EQ(head.totalLength, 19u);
  EXPECT_EQ(head.wholeDataId, 0x0102);
  // Starts at a value the table does not hold, so the 0xffff below must come from owner 2's entry.
  uint16_t own = 7;
  ASSERT_EQ(ReadSequenceTable(golden.data() + 8, 11, 2, &own), 7);
  EXPECT_EQ(own, 0xffff);
}

// A length is accepted from the 8-byte head up to the bytes that arrived: 32 announced with 9
// present fails, and so does 7. The huge length would be -1 as a signed number and must not slip
// under the upper limit. A different command gives -2, apart from the -1 of a bad length.
TEST(WholeData, AnnouncedLengthMustLieWithinWhatArrived) {
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t result;
  } table[] = {
      {"length beyond the packet", {0x0b, 0x20, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00}, -1},
      {"length below the head", {0x0b, 0x07, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00}, -1},
      {"huge length", {0x0b, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00}, -1},
      {"short head", {0x0b, 0x08, 0x00, 0x00, 0x00, 0xff, 0x00}, -1},
      {"another command", {0x11, 0x08, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00}, -2},
      {"exact", {0x0b, 0x09, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00}, 8},
  };
  for (const Case& c : table) {
    GeoWholeDataHead head;
    // A marker value: a refused head must leave the caller's id as it was.
    head.wholeDataId = 77;
    EXPECT_EQ(ReadWholeDataHead(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &head), c.result) << c.name;
    if (c.result < 0) {
      EXPECT_EQ(head.wholeDataId, 77) << c.name;
    }
  }
}

// Here the stored length leaves out the command byte: a packet of 9 bytes carries 8. Writer and
// reader both convert, so callers pass and receive the full 9.
TEST(WholeData2, GoldenHeadCountsTheLengthAfterByteZero) {
  const Bytes golden = {0x11, 0x0a, 0x08, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00};
  Bytes out(16, 0);
  ASSERT_EQ(WriteWholeData2Head(out.data(), 16, 5), 8);
  // An empty table is one zero byte, yet its room must exceed 8 * (0 + 1), so 9 is the least that
  // passes.
  ASSERT_EQ(WriteSequenceTable(out.data() + 8, 8 + 1, {}), 1);
  ASSERT_EQ(SetWholeData2Length(out.data(), 16, 9), 0);
  out.resize(9);
  EXPECT_EQ(out, golden);
  GeoWholeDataHead head;
  ASSERT_EQ(ReadWholeData2Head(golden.data(), 9, &head), 8);
  EXPECT_EQ(head.totalLength, 9u);
  EXPECT_EQ(head.wholeDataId, 5);
  EXPECT_EQ(ReadWholeData2Head(golden.data(), 8, &head), -1);  // announces one more byte
}

// The writer asks for far more room than it uses: for two entries 24 bytes are refused and 25
// accepted, though only 7 are written. A refusal leaves the buffer untouched.
TEST(SequenceTable, RoomRuleAndOwnEntry) {
  std::vector<GeoSequenceEntry> two = {{1, 10}, {3, 30}};
  Bytes out(64, 0xee);
  EXPECT_EQ(WriteSequenceTable(out.data(), 24, two), -1);  // not more than 8 * (2 + 1)
  EXPECT_EQ(out[0], 0xee);
  EXPECT_EQ(WriteSequenceTable(out.data(), 25, two), 7);
  EXPECT_EQ(WriteSequenceTable(nullptr, 25, two), -1);
  // The count is a single byte, so 256 entries cannot be announced. The room of 4096 exceeds 8 *
  // 257 = 2056, which leaves the count as the reason for -2.
  EXPECT_EQ(WriteSequenceTable(out.data(), 4096, std::vector<GeoSequenceEntry>(256)), -2);

  struct Case {
    Bytes bytes;
    uint8_t own;
    int32_t result;
    uint16_t found;
  } table[] = {
      {{0x02, 0x01, 0x0a, 0x00, 0x03, 0x1e, 0x00}, 3, 7, 30},
      {{0x02, 0x01, 0x0a, 0x00, 0x01, 0x1e, 0x00}, 1, 7, 30},  // a later duplicate wins
      {{0x02, 0x01, 0x0a, 0x00, 0x03, 0x1e, 0x00}, 4, 7, 0},   // none of ours
      {{0x03, 0x01, 0x0a, 0x00, 0x03, 0x1e, 0x00}, 3, -1, 99}, // announces three, holds two
      {{}, 3, -1, 99},
  };
  for (const Case& c : table) {
    // Tells two outcomes apart: a readable table without our entry sets 0, while a broken table
    // leaves 99.
    uint16_t found = 99;
    EXPECT_EQ(ReadSequenceTable(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), c.own, &found), c.result);
    EXPECT_EQ(found, c.found);
  }
}

// The counter itself does reach 0xffff, but 0 is returned in its place. The following call wraps
// the counter to 0 and returns 0 again, so two packets in a row carry id 0 at each wrap.
TEST(WholeDataId, AdvancesBeforeEachPacketAndNeverSends0xffff) {
  uint16_t counter = 0xfffd;
  EXPECT_EQ(NextWholeDataId(&counter), 0xfffe);
  EXPECT_EQ(NextWholeDataId(&counter), 0);
  EXPECT_EQ(counter, 0xffff);
  EXPECT_EQ(NextWholeDataId(&counter), 0);
  EXPECT_EQ(NextWholeDataId(&counter), 1);
}

// The length is 3 bytes of command and count, 3 per item and 3 of trailer, so 9 for one item. The
// trailer is recognised only when exactly three bytes follow the items; with another remainder the
// request is still read and the whole size returned.
TEST(RetransRequest, GoldenAndTheTrailerRule) {
  GeoRetransRequest request;
  request.items.push_back({2, 3, 0x0102});  // owner 2, source 3
  request.ownerId = 1;
  request.optSequence = 0x0a0b;
  const Bytes golden = {0x0c, 0x01, 0x00, 0x32, 0x02, 0x01, 0x01, 0x0b, 0x0a};  // source high, owner low
  Bytes out(9, 0);
  ASSERT_EQ(RetransRequestLength(request), 9);
  ASSERT_EQ(WriteRetransRequest(out.data(), 9, request), 9);
  EXPECT_EQ(out, golden);
  EXPECT_EQ(WriteRetransRequest(out.data(), 8, request), -1);

  struct Case {
    const char* name;
    Bytes bytes;
    int32_t result;
    bool trailer;
  } table[] = {
      {"exactly three after the items", golden, 9, true},
      {"two after the items", {0x0c, 0x01, 0x00, 0x32, 0x02, 0x01, 0x01, 0x0b}, 8, false},
      {"four after the items", {0x0c, 0x01, 0x00, 0x32, 0x02, 0x01, 0x01, 0x0b, 0x0a, 0x00}, 10, false},
      {"empty set with trailer", {0x0c, 0x00, 0x00, 0x01, 0x0b, 0x0a}, 6, true},
      {"items past the end", {0x0c, 0x02, 0x00, 0x32, 0x02, 0x01, 0x01, 0x0b}, -1, false},
      {"no count", {0x0c, 0x01}, -1, false},
  };
  for (const Case& c : table) {
    GeoRetransRequest read;
    EXPECT_EQ(ReadRetransRequest(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &read), c.result) << c.name;
    EXPECT_EQ(read.hasTrailer, c.trailer) << c.name;
  }
  GeoRetransRequest read;
  ASSERT_EQ(ReadRetransRequest(golden.data(), 9, &read), 9);
  ASSERT_EQ(read.items.size(), 1u);
  EXPECT_EQ(read.items[0].sourceId, 3);
  EXPECT_EQ(read.items[0].ownerId, 2);
  EXPECT_EQ(read.items[0].geoId, 0x0102);
  EXPECT_EQ(read.ownerId, 1);
  EXPECT_EQ(read.optSequence, 0x0a0b);

  // Owner and source share one byte, four bits each, so 16 does not fit and is refused with -2
  // instead of being cut to 0.
  request.items[0].ownerId = 16;
  EXPECT_EQ(WriteRetransRequest(out.data(), 9, request), -2);
}

// Writing needs room for the 3 head bytes only, but reading also demands the 4 bytes of a geo
// header behind them, so 6 bytes are too few and 7 are enough.
TEST(SyncPacket, HeadCarriesThePacketIdBeforeTheRecord) {
  Bytes out(7, 0);
  ASSERT_EQ(WriteSyncHead(out.data(), 7, 0x1234), 3);
  EXPECT_EQ(out[0], 0x0f);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(out[2], 0x12);
  uint16_t id = 0;
  EXPECT_EQ(ReadSyncHead(out.data(), 7, &id), 3);
  EXPECT_EQ(id, 0x1234);
  EXPECT_EQ(ReadSyncHead(out.data(), 6, &id), -1);  // no room for a geo header
  EXPECT_EQ(WriteSyncHead(out.data(), 2, 1), -1);
}

}  // namespace
