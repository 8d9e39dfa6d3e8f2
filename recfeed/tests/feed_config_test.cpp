/*
 * Builds small XML configurations as strings, runs them through Config and compares the resulting
 * fields with values worked out by hand. Most tests call parse_text on text put together by doc()
 * from debug, preread and cache pieces, so a test can swap one piece and keep the rest valid. The
 * last two go through parse() with a path instead, one using a temporary folder and one using the
 * configuration named by RECFEED_SHIPPED_CONFIG. Expected cache limits are taken against this
 * machine's physical memory, so they hold on hosts of different sizes.
 */
#include <gtest/gtest.h>

#include <string>

#include "avcore/testing/temp_dir.h"
#include "recfeed/feed_config.h"

namespace recfeed {
namespace {

// Joins the pieces in the order debug, preread, cache. An empty piece leaves its element out, and
// two elements passed in one slot change the order, which is how the refusal cases build both
// faults. Nothing is escaped, so arguments must already be valid XML.
std::string doc(const std::string& root, const std::string& version, const std::string& debug,
                const std::string& preread, const std::string& cache) {
  return "<" + root + " version=\"" + version + "\">" + debug + preread + cache + "</" + root + ">";
}

const std::string kDebug = R"(<debug enable_audio="true"/>)";
const std::string kPreread = R"(<preread read_unit="64" concurrent_readtask_num="3"/>)";
// The defaults form an accepted element; a test overrides just the attributes it is about. The
// recycling, max_percent and min_cache_time values are fixed.
std::string cache(const std::string& low = "70", const std::string& high = "85",
                  const std::string& left = "0.25", const std::string& max_size = "100") {
  return R"(<cache enable_recycle="true" max_size=")" + max_size +
         R"(" max_percent="100" min_cache_time="12" low_water=")" + low + R"(" high_water=")" +
         high + R"(" left_percent=")" + left + R"("/>)";
}

TEST(FeedConfig, GoodFileUnderAnyRootName) {
  Config config;
  ASSERT_TRUE(config.parse_text(doc("player", "V2.1", kDebug, kPreread, cache())));
  EXPECT_TRUE(config.enable_audio);
  // read_unit is given in KB and stored in bytes: 64 becomes 65536.
  EXPECT_EQ(config.read_unit, 64u * 1024);
  EXPECT_EQ(config.concurrent_read_tasks, 3);
  EXPECT_TRUE(config.enable_recycle);
  EXPECT_EQ(config.min_cache_time, 12);
  EXPECT_EQ(config.low_water, 70);
  EXPECT_EQ(config.high_water, 85);
  EXPECT_FLOAT_EQ(config.left_percent, 0.25f);
  // max_size counts MiB, so 100 gives 104857600 bytes. With max_percent at 100 the other bound is
  // the whole physical memory, and the smaller one wins.
  uint64_t by_size = 100ull * 1048576;
  EXPECT_EQ(config.cache_byte_limit, std::min(by_size, Config::physical_memory()));
}

// The read_unit rows sit just outside the accepted range: 4 KB is 4096 bytes, short of a 4228-byte
// record, and 65537 KB is one KB over 64 MiB. Equal water marks are refused too, so low must be
// strictly below high.
TEST(FeedConfig, Refusals) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"version with a trailing blank", doc("root", "V2.1 ", kDebug, kPreread, cache())},
      {"lower-case version", doc("root", "v2.1", kDebug, kPreread, cache())},
      {"no debug element", doc("root", "V2.1", "", kPreread, cache())},
      {"preread before debug", doc("root", "V2.1", kPreread + kDebug, "", cache())},
      {"no cache element", doc("root", "V2.1", kDebug, kPreread, "")},
      {"empty read_unit", doc("root", "V2.1", kDebug,
                              R"(<preread read_unit="" concurrent_readtask_num="3"/>)", cache())},
      {"read_unit 0", doc("root", "V2.1", kDebug,
                          R"(<preread read_unit="0" concurrent_readtask_num="3"/>)", cache())},
      {"read_unit below the largest record",
       doc("root", "V2.1", kDebug, R"(<preread read_unit="4" concurrent_readtask_num="3"/>)",
           cache())},
      {"read_unit above 64 MiB",
       doc("root", "V2.1", kDebug, R"(<preread read_unit="65537" concurrent_readtask_num="3"/>)",
           cache())},
      {"missing concurrent_readtask_num",
       doc("root", "V2.1", kDebug, R"(<preread read_unit="64"/>)", cache())},
      {"low water equal to high water", doc("root", "V2.1", kDebug, kPreread, cache("90", "90"))},
      {"missing left_percent",
       doc("root", "V2.1", kDebug, kPreread,
           R"(<cache enable_recycle="true" max_size="1" max_percent="1" min_cache_time="1" low_water="1" high_water="2"/>)")},
      {"not XML", "<root version=\"V2.1\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object per row keeps one parse from influencing the next.
    Config config;
    EXPECT_FALSE(config.parse_text(c.text));
  }
}

TEST(FeedConfig, DefaultsAndRepairs) {
  Config config;
  ASSERT_TRUE(config.parse_text(doc("root", "V2.1", "<debug/>", kPreread, cache("1", "2", "1"))));
  EXPECT_FALSE(config.enable_audio);  // no attribute: audio off
  // A left_percent of 1 does not fail the parse; it is replaced by 0.5, as is the negative value
  // below.
  EXPECT_FLOAT_EQ(config.left_percent, 0.5f);
  ASSERT_TRUE(config.parse_text(doc("root", "V2.1", kDebug, kPreread, cache("1", "2", "-0.1"))));
  EXPECT_FLOAT_EQ(config.left_percent, 0.5f);
  // The smallest unit that holds the largest record (4228 bytes) is 5 KB.
  ASSERT_TRUE(config.parse_text(
      doc("root", "V2.1", kDebug, R"(<preread read_unit="5" concurrent_readtask_num="0"/>)",
          cache())));
  EXPECT_EQ(config.read_unit, 5u * 1024);
}

// 4096 MiB is exactly 2^32 bytes, which would wrap to 0 in 32-bit arithmetic.
TEST(FeedConfig, SizeLimitIsComputedIn64Bits) {
  Config config;
  ASSERT_TRUE(config.parse_text(doc("root", "V2.1", kDebug, kPreread,
                                    cache("70", "85", "0.5", "4096"))));
  EXPECT_EQ(config.cache_byte_limit, std::min<uint64_t>(4096ull << 20, Config::physical_memory()));
}

TEST(FeedConfig, ReadsAFileAndRefusesAMissingOne) {
  avtest::TempDir dir;
  dir.write("rec_feed_2.cfg", doc("root", "V2.1", kDebug, kPreread, cache()));
  Config config;
  EXPECT_TRUE(config.parse(dir.file("rec_feed_2.cfg")));
  EXPECT_FALSE(config.parse(dir.file("missing.cfg")));
}

// The file the player's folder gets. With recycling on, the cache reads
// ahead to 90 % of its limit whatever playback needs, so the limit is what
// bounds the player's memory.
TEST(FeedConfig, TheShippedFileParsesAndBoundsTheCache) {
  Config config;
  ASSERT_TRUE(config.parse(RECFEED_SHIPPED_CONFIG));
  EXPECT_TRUE(config.enable_audio);
  EXPECT_TRUE(config.enable_recycle);  // without it the cache only grows
  // The product is widened to 128 bits so that multiplying by 25 before dividing cannot overflow.
  const uint64_t quarter = static_cast<uint64_t>(
      static_cast<unsigned __int128>(25) * Config::physical_memory() / 100);
  // The 64 MiB bound applies from 256 MiB of memory upwards; below that, the quarter is smaller.
  EXPECT_EQ(config.cache_byte_limit, std::min<uint64_t>(64ull << 20, quarter));
  EXPECT_EQ(config.high_water, 90);
  EXPECT_EQ(config.low_water, 80);
  EXPECT_GE(config.min_cache_time, 10);
}

}  // namespace
}  // namespace recfeed
