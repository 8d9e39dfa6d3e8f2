// The provider's address and UTF-8 helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "storage/provider/net_helpers.h"

TEST(NetHelpers, LocalAddressTowardsLoopback) {
  char text[16] = {};
  ASSERT_TRUE(local_address_towards("127.0.0.1", text));
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_FALSE(local_address_towards("1.2.3", text));
  EXPECT_FALSE(local_address_towards(nullptr, text));
  // Whether this machine has a route outwards is not the test's to know;
  // when it has, the address is a real one.
  uint32_t address = 0;
  if (local_ipv4_address(address)) {
    EXPECT_NE(address, 0u);
  }
}

TEST(NetHelpers, Utf8Steps) {
  struct {
    uint8_t lead;
    int length;
  } leads[] = {{0x41, 1}, {0x80, 1}, {0xC3, 2}, {0xE4, 3}, {0xF0, 4}, {0xF8, 5}, {0xFC, 6}, {0xFF, 6}};
  for (const auto& c : leads) EXPECT_EQ(utf8_lead_length(c.lead), c.length) << int(c.lead);

  // "ab" then three 3-byte characters: 11 bytes.
  std::string text = "ab\xE6\x95\xB0\xE6\x8D\xAE\xE8\xA7\x86";
  struct {
    int limit;
    int start;
  } tails[] = {{11, 0}, {10, 1}, {9, 2}, {8, 5}, {6, 5}, {5, 8}, {3, 8}, {2, 11}, {0, -1}};
  for (const auto& c : tails) EXPECT_EQ(utf8_tail_start(text.data(), text.size(), c.limit), c.start) << c.limit;
  EXPECT_EQ(utf8_tail_start("", 0, 5), -1);
}
