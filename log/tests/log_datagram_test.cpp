/*
 * Checks the log datagram encoders and decoders byte by byte, without a socket. Expected contents
 * are read with the small integer readers at the top, and filters come from numbered_filter, whose
 * masks tell which level and word landed at an offset. Filters, registrations and records are
 * encoded, compared with fixed offsets and decoded again; shortened or altered input must then be
 * refused. The tests share no state.
 */
#include "log/log_datagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace log_sink;

uint64_t u64_at(const std::vector<uint8_t>& bytes, std::size_t offset) {
  uint64_t v = 0;
  // Lowest byte first. Each byte is widened before the shift: a plain uint8_t would promote to
  // int, where shifts of 32 and more are undefined.
  for (int i = 0; i < 8; ++i) v |= uint64_t{bytes[offset + i]} << (8 * i);
  return v;
}

uint32_t u32_at(const std::vector<uint8_t>& bytes, std::size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{bytes[offset + i]} << (8 * i);
  return v;
}

// mask value = level * 16 + word, so every position is recognisable.
LogFilter numbered_filter(uint8_t h1, uint8_t h2, uint8_t h3, uint8_t h4) {
  // All 16 masks are filled whatever the head bytes say, so a word that the head leaves out would
  // show up if it were encoded.
  LogFilter f{{h1, h2, h3, h4}, {}};
  for (int level = 1; level <= 4; ++level)
    for (int w = 1; w <= 4; ++w) f.masks[level - 1][w - 1] = uint64_t(level * 16 + w);
  return f;
}

TEST(LogDatagram, FilterBlockCarriesWordGroupsInWireOrder) {
  DatagramWriter out;
  encode_filter_block(numbered_filter(1, 2, 0, 0), 3, out);
  const auto& b = out.bytes();
  // The first 9 bytes are a 1, the 32-bit number passed in and four head bytes. Heads 1 and 2
  // bring 1 + 2 words, each with four level masks of 8 bytes: 3 * 4 * 8 = 96.
  ASSERT_EQ(b.size(), 9u + 12 * 8);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(u32_at(b, 1), 3u);
  EXPECT_EQ(b[5], 1);
  EXPECT_EQ(b[6], 2);
  EXPECT_EQ(b[7], 0);
  EXPECT_EQ(b[8], 0);
  // word 1 (group n=1), then words 1 and 2 (group n=2); message, debug, error, warning
  const uint64_t expected[12] = {1 * 16 + 1, 2 * 16 + 1, 4 * 16 + 1, 3 * 16 + 1,
                                 1 * 16 + 1, 2 * 16 + 1, 4 * 16 + 1, 3 * 16 + 1,
                                 1 * 16 + 2, 2 * 16 + 2, 4 * 16 + 2, 3 * 16 + 2};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(u64_at(b, 9 + 8 * i), expected[i]) << i;

  DatagramWriter all;
  encode_filter_block(numbered_filter(1, 2, 3, 4), 1, all);
  // 1 + 2 + 3 + 4 = 10 words, times 4 levels, times 8 bytes.
  EXPECT_EQ(all.bytes().size(), 9u + 320);
}

TEST(LogDatagram, FilterBlockReadsBackAndKeepsWordsItLacks) {
  LogFilter current = numbered_filter(1, 2, 3, 4);
  // Keeps the two sources apart: word 3 of level 1 is 1019 here but 19 in `sent`.
  for (auto& level : current.masks)
    for (auto& m : level) m += 1000;
  LogFilter sent = numbered_filter(1, 2, 0, 0);
  DatagramWriter out;
  encode_filter_block(sent, 1, out);
  LogFilter got{};
  ASSERT_TRUE(decode_filter_block(out.bytes().data(), out.bytes().size(), current, got));
  for (int level = 0; level < 4; ++level) {
    EXPECT_EQ(got.masks[level][0], sent.masks[level][0]);
    EXPECT_EQ(got.masks[level][1], sent.masks[level][1]);
    EXPECT_EQ(got.masks[level][2], current.masks[level][2]);
  }
  // The block carried 0 in this head byte, yet the result names group 3.
  EXPECT_EQ(got.head[2], 3);

  // Cut short, or a head byte that is not its own number: refused.
  EXPECT_FALSE(decode_filter_block(out.bytes().data(), out.bytes().size() - 1, current, got));
  std::vector<uint8_t> bad = out.bytes();
  bad[6] = 3;
  EXPECT_FALSE(decode_filter_block(bad.data(), bad.size(), current, got));
  // Four bytes end inside the 32-bit number, before the head bytes.
  EXPECT_FALSE(decode_filter_block(bad.data(), 4, current, got));
}

TEST(LogDatagram, Registration) {
  EXPECT_EQ(registration_name("replayer", 1200), "replayer(1200)");
  LogFilter filter = numbered_filter(1, 0, 0, 0);
  auto b = encode_registration("player.ex(1200)", filter);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(u32_at(b, 1), 3u);
  EXPECT_EQ(u32_at(b, 5), 15u);
  EXPECT_EQ(std::string(b.begin() + 9, b.begin() + 24), "player.ex(1200)");
  // 9 bytes before the name, 15 of name, then a filter block of 9 + 32: one word for four levels.
  EXPECT_EQ(b.size(), 24u + 9 + 32);
  std::string name;
  LogFilter back{};
  ASSERT_TRUE(decode_registration(b.data(), b.size(), name, back));
  EXPECT_EQ(name, "player.ex(1200)");
  EXPECT_EQ(back.masks[LOGTYPE_ERROR - 1][0], filter.masks[LOGTYPE_ERROR - 1][0]);
  // Seven bytes end inside the name length, which fills offsets 5 to 8.
  EXPECT_FALSE(decode_registration(b.data(), 7, name, back));
}

TEST(LogDatagram, RecordLayout) {
  LogMsg msg{};
  msg.kind = MsgKind::record;
  msg.level_bit = 2;
  msg.sub_type = 0x10000000000000;
  msg.source_id = 3;
  msg.thread_id = 77;
  msg.length = 100;
  std::memset(msg.line, 'z', 100);
  auto b = encode_record(msg);
  // 34 fixed bytes, 100 of text and a closing zero that `length` does not count.
  ASSERT_EQ(b.size(), 135u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(u32_at(b, 1), 2u);
  EXPECT_EQ(u32_at(b, 5), 2u);
  EXPECT_EQ(b[9], 1);
  EXPECT_EQ(u64_at(b, 10), 0x10000000000000u);
  EXPECT_EQ(u32_at(b, 18), 0u);
  EXPECT_EQ(u32_at(b, 22), 3u);
  EXPECT_EQ(u32_at(b, 26), 77u);
  EXPECT_EQ(u32_at(b, 30), 100u);
  EXPECT_EQ(b[34], 'z');
  EXPECT_EQ(b[134], 0);
  LogMsg back{};
  ASSERT_TRUE(decode_record(b.data(), b.size(), back));
  EXPECT_EQ(back.source_id, 3u);
  EXPECT_FALSE(decode_record(b.data(), b.size() - 1, back));

  LogMsg notice{};
  notice.kind = MsgKind::exit_notice;
  auto n = encode_record(notice);
  ASSERT_EQ(n.size(), 35u);
  EXPECT_EQ(u32_at(n, 1), 4u);
}

TEST(LogDatagram, HostTextsAndIds) {
  // After 5 leading bytes, each text follows its own one-byte length; a length of 0 gives an empty
  // text and does not end the list.
  std::vector<uint8_t> d = {0, 5, 0, 0, 0, 2, 'a', 'b', 0, 1, 'c'};
  std::vector<std::string> texts;
  ASSERT_TRUE(decode_texts(d.data(), d.size(), texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"ab", "", "c"}));
  d.push_back(9);  // a length that runs past the end
  EXPECT_FALSE(decode_texts(d.data(), d.size(), texts));
  EXPECT_EQ(texts.size(), 3u);  // unchanged

  // A number counts only when a # follows it, so 25 is dropped.
  EXPECT_EQ(parse_id_text("3#17#25"), (std::vector<uint32_t>{3, 17}));
  EXPECT_EQ(parse_id_text(""), std::vector<uint32_t>{});
  EXPECT_EQ(parse_id_text("0#5#"), (std::vector<uint32_t>{0, 5}));
  std::string many;
  for (int i = 1; i <= 250; ++i) many += std::to_string(i) + "#";
  auto ids = parse_id_text(many);
  // The list is capped at 200 ids, keeping the first ones.
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.back(), 200u);

  // The text starts at offset 5 and ends at the zero, so the x is ignored; without a zero it ends
  // with the datagram.
  std::vector<uint8_t> id_datagram = {1, 7, 0, 0, 0, '5', '#', 0, 'x'};
  EXPECT_EQ(decode_id_text(id_datagram.data(), id_datagram.size()), "5#");
  std::vector<uint8_t> unterminated = {1, 7, 0, 0, 0, '6', '#'};
  EXPECT_EQ(decode_id_text(unterminated.data(), unterminated.size()), "6#");
  std::vector<uint8_t> long_text(5 + 600, '1');
  EXPECT_EQ(decode_id_text(long_text.data(), long_text.size()).size(), 511u);
}

TEST(LogDatagram, WriterCutsAtCapacity) {
  DatagramWriter out(10);
  out.put_u64(1);
  out.put_u64(2);
  // Only 2 of the second value's 8 bytes fit: a put is cut mid-value, not dropped whole.
  EXPECT_EQ(out.bytes().size(), 10u);
}

}  // namespace
