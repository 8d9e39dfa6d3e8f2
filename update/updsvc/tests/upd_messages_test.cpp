// Message bodies between the player and the update service: the exact
// bytes, and readers that never go past what arrived.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/updsvc/upd_messages.h"

namespace {

// Taking ints lets one list mix character literals and numbers; each value is cut to its low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(uint8_t(b));
  return out;
}

TEST(UpdMessages, VersionQueryBytes) {
  const auto body = updmsg::build_texts({"Demo", "Play", "1.0.2"}, updmsg::kPlayerBodySize);
  // Fatal on purpose: std::equal below reads 29 bytes from body.begin() with no end check of its
  // own.
  ASSERT_EQ(body.size(), 300u);
  // Big-endian lengths: the total 0x19 is 25 = 3 * 4 length bytes + 4 + 4 + 5 text bytes, and
  // leaves out its own four.
  const auto head = bytes({0, 0, 0, 0x19, 0, 0, 0, 4, 'D', 'e', 'm', 'o', 0, 0, 0, 4, 'P', 'l', 'a', 'y', 0, 0, 0, 5,
                           '1', '.', '0', '.', '2'});
  EXPECT_TRUE(std::equal(head.begin(), head.end(), body.begin()));
  for (size_t i = head.size(); i < body.size(); ++i) ASSERT_EQ(body[i], 0) << i;
  // Texts that do not fit the padded body are refused, not cut.
  EXPECT_TRUE(updmsg::build_texts({std::string(290, 'x'), "y"}, updmsg::kPlayerBodySize).empty());
}

TEST(UpdMessages, LenientReadStopsAtTheFirstOverrun) {
  auto body = updmsg::build_texts({"Demo", "Play", "1.0.2"}, updmsg::kPlayerBodySize);
  std::string texts[3];
  EXPECT_EQ(updmsg::read_texts_lenient(body.data(), body.size(), 3, texts), 3u);
  EXPECT_EQ(texts[2], "1.0.2");
  struct Case {
    const char* what;
    size_t offset;  // byte to change
    uint8_t value;
    size_t length;
    size_t expect_read;
  } cases[] = {
      {"total beyond the body", 1, 0x01, 300, 0},
      {"first length overruns the total", 7, 0x40, 300, 0},
      {"second length overruns", 15, 0x40, 300, 1},
      {"body shorter than the total", 3, 0x19, 20, 0},
  };
  for (const Case& c : cases) {
    auto changed = body;
    changed[c.offset] = c.value;
    // Filled beforehand, so the loop below shows that the reader empties the texts it could not
    // read.
    std::string got[3] = {"a", "b", "c"};
    EXPECT_EQ(updmsg::read_texts_lenient(changed.data(), c.length, 3, got), c.expect_read) << c.what;
    for (size_t i = c.expect_read; i < 3; ++i) EXPECT_TRUE(got[i].empty()) << c.what;
  }
}

TEST(UpdMessages, QueryResultRoundTripAndStrictCodes) {
  updmsg::QueryResultMsg msg;
  msg.has_new = 1;
  msg.update_type = 1;
  msg.version = "2.0.1";
  msg.package_url = "http://127.0.0.1/p/setup";
  const auto body = updmsg::build_query_result(msg);
  // 25 fixed bytes, 5 of version, an empty text and a 24-byte URL make 54; the total in byte 3
  // omits its own four, so 50.
  ASSERT_EQ(body.size(), 25 + 5 + 0 + msg.package_url.size());
  EXPECT_EQ(body[3], 21 + 5 + msg.package_url.size());
  updmsg::QueryResultMsg back;
  ASSERT_EQ(updmsg::read_query_result(body.data(), body.size(), back), 0);
  EXPECT_EQ(back.has_new, 1);
  EXPECT_EQ(back.update_type, 1u);
  EXPECT_EQ(back.version, "2.0.1");
  EXPECT_EQ(back.package_url, msg.package_url);
  // Short body, then each text overrunning in turn.
  EXPECT_EQ(updmsg::read_query_result(body.data(), body.size() - 1, back), -1);
  // Offsets 16, 25 and 29 are the low bytes of the three text lengths; 0x7F claims 127 bytes, more
  // than the whole body holds.
  for (auto [offset, code] : {std::pair<size_t, int>{16, -2}, {16 + 4 + 5, -3}, {16 + 4 + 5 + 4, -4}}) {
    auto changed = body;
    changed[offset] = 0x7F;
    EXPECT_EQ(updmsg::read_query_result(changed.data(), changed.size(), back), code) << offset;
  }
  std::string texts[3];
  // Size 0 adds no padding, so dropping the last byte below cuts into the third text.
  const auto notice = updmsg::build_texts({"2.0.1", "/u/a.exe", "/u/p.exe"}, 0);
  EXPECT_EQ(updmsg::read_texts_strict(notice.data(), notice.size(), 3, texts), 0);
  EXPECT_EQ(texts[2], "/u/p.exe");
  EXPECT_EQ(updmsg::read_texts_strict(notice.data(), notice.size() - 1, 3, texts), -1);
}

}  // namespace
