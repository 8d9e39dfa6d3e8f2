/*
 * Checks the bounds rules of XS_Buffer in both directions over small byte arrays. Writes and reads
 * advance a position, while patch_u32 stores at a given offset and leaves the position alone. An
 * operation that does not fit raises an exception, and the tests then check that the position has
 * not moved where later calls depend on it.
 */
#include "storage/wire/xs_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(XsBuffer, WritePastTheEndRaisesAndLeavesTheBufferAsItWas) {
  uint8_t bytes[7] = {};
  XS_Buffer b(bytes, sizeof(bytes));
  b.write_u32(0x04030201);
  EXPECT_THROW(b.write_u32(5), XS_NoSpaceException);
  EXPECT_EQ(b.written(), 4u);
  EXPECT_EQ(b.remaining(), 3u);
  EXPECT_THROW(b.write_string("ab"), XS_NoSpaceException);  // 4 + 2 > 3
  EXPECT_EQ(b.written(), 4u);
  EXPECT_EQ(bytes[4], 0);
  b.write_u16(0x0605);
  b.write_u8(7);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(XsBuffer, PatchIsCheckedAgainstTheCapacity) {
  uint8_t bytes[32] = {};
  XS_Buffer b(bytes, sizeof(bytes));
  b.patch_u32(0xAABBCCDD, 0);  // nothing written yet
  b.patch_u32(1, 28);
  EXPECT_THROW(b.patch_u32(1, 29), XS_NoSpaceException);
  // In 32 bits 0xFFFFFFFE + 4 wraps to 2, which would look like an offset inside the buffer.
  EXPECT_THROW(b.patch_u32(1, 0xFFFFFFFE), XS_NoSpaceException);  // no wrap-around
  EXPECT_EQ(b.written(), 0u);
  EXPECT_EQ(bytes[0], 0xDD);
}

TEST(XsBuffer, StringsRoundTripUpTo259AndLongerOnesAreRefused) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{258}, size_t{259}}) {
    std::vector<uint8_t> bytes(300);
    XS_Buffer w(bytes.data(), 300);
    const std::string s(length, 'x');
    w.write_string(s);
    EXPECT_EQ(w.written(), 4 + length);
    XS_Buffer r(bytes.data(), w.written());
    // The old content shows that reading an empty string clears the target.
    std::string back = "old";
    r.read_string(back);
    EXPECT_EQ(back, s);
    EXPECT_EQ(r.remaining(), 0u);
  }
  std::vector<uint8_t> bytes(300);
  XS_Buffer w(bytes.data(), 300);
  EXPECT_THROW(w.write_string(std::string(260, 'x')), XS_BadFieldException);
  EXPECT_EQ(w.written(), 0u);

  // A peer that announces 260 bytes (and sends them) is refused, not cut.
  std::vector<uint8_t> hostile = {4, 1, 0, 0};
  // The bytes 4, 1, 0, 0 are 260 in little-endian order; resize keeps them and appends the
  // characters.
  hostile.resize(4 + 260, 'y');
  XS_Buffer r(hostile.data(), static_cast<uint32_t>(hostile.size()));
  std::string s;
  EXPECT_THROW(r.read_string(s), XS_BadFieldException);
  // A length that passes the end of the message.
  const uint8_t short_string[] = {10, 0, 0, 0, 'a', 'b'};
  XS_Buffer r2(short_string, sizeof(short_string));
  EXPECT_THROW(r2.read_string(s), XS_NoSpaceException);
  // The length prefix counts as unread again after the failure.
  EXPECT_EQ(r2.remaining(), sizeof(short_string));
}

TEST(XsBuffer, CountsAreCheckedAgainstWhatRemains) {
  const uint8_t bytes[] = {3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  XS_Buffer ok(bytes, sizeof(bytes));
  // 3 * 4 = 12 is exactly what remains after the count; 3 * 5 = 15 is too much.
  EXPECT_EQ(ok.read_count(4), 3u);
  XS_Buffer too_many(bytes, sizeof(bytes));
  EXPECT_THROW(too_many.read_count(5), XS_BadFieldException);
  const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF};
  XS_Buffer h(huge, sizeof(huge));
  EXPECT_THROW(h.read_count(1), XS_BadFieldException);
}

}  // namespace
