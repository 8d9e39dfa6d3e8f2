/*
 * Drives XlogAggregator with a hand-moved tick and a fake record time, so no test sleeps. Emitted
 * records are collected in out, where their number and order show what was written at once, folded
 * or summed up by a later sweep. The file name helper is tested separately.
 */
#include "log/xlog_aggregator.h"
#include "log/log_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace log_sink;

struct Emitted {
  uint64_t sub_type;
  int log_type;
  LogTime time;
  std::string text;
};

class XlogAggregatorTest : public ::testing::Test {
 protected:
  uint64_t tick = 1000;
  uint16_t stamp = 0;  // becomes the millisecond of each record's time
  std::vector<Emitted> out;
  XlogAggregator aggregator{[this] { return tick; }, [this] { return LogTime{2026, stamp, 1, 1, 0, 0, 0}; }};
  XlogAggregator::Emit emit = [this](uint64_t s, int t, const LogTime& time, const std::string& text) {
    out.push_back({s, t, time, text});
  };

  void add(const std::string& text, unsigned line = 40, const char* file = "src/base/misc.cpp") {
    // The duration is fixed at 2000 ms, so each test controls sweeping through tick alone.
    aggregator.add(LOGTYPE_WARNING, 0x10, "COREKIT", "load_config", file, line, text, 2000, emit);
  }
};

TEST_F(XlogAggregatorTest, RepeatsAreFoldedIntoOneSummary) {
  stamp = 1;
  add("fail");
  tick += 500, stamp = 2;
  add("fail");
  tick += 500, stamp = 3;
  add("fail");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "COREKIT:misc.cpp:40:load_config->\nfail");
  EXPECT_EQ(out[0].time.millisecond, 1);

  // The first add set the sweep time to 1000 and tick is now 4001, so 3001 ms have passed. Three
  // calls were counted, of which two are repeats, hence {2}.
  tick += 2001, stamp = 4;  // strictly more than the duration since the first call
  add("fail");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].text, "COREKIT:misc.cpp:40:load_config{2}->\nfail");
  EXPECT_EQ(out[1].time.millisecond, 3);  // the last repeat's time
  EXPECT_EQ(out[1].log_type, LOGTYPE_WARNING);
  EXPECT_EQ(out[1].sub_type, 0x10u);
  EXPECT_EQ(out[2].text, "COREKIT:misc.cpp:40:load_config->\nfail");
}

TEST_F(XlogAggregatorTest, ExactlyTheDurationDoesNotSweep) {
  add("a");
  add("a");
  tick += 2000;
  add("b");
  ASSERT_EQ(out.size(), 2u);  // "a" once, "b" once, no summary yet
  // The first add was at 1000. At 3000 the difference is 2000 and nothing is swept; at 3001 it is.
  tick += 1;
  add("c");
  // The two earlier records, the summary of "a" and the new "c". "b" came once and gets no
  // summary.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_NE(out[2].text.find("{1}"), std::string::npos);
}

TEST_F(XlogAggregatorTest, DistinctKeysAreWrittenEach) {
  add("x", 40);
  add("x", 41);
  add("y", 40);
  add("x", 40, "other/misc.cpp");
  // 40 + 137 = 177, and 177 modulo 137 is 40 again, so only the line in the key tells them apart.
  add("x", 40 + XlogAggregator::kBuckets);  // same bucket, another line
  EXPECT_EQ(out.size(), 5u);
  add("x", 40);
  EXPECT_EQ(out.size(), 5u);
}

TEST(XlogText, FileNameAfterEitherSeparator) {
  EXPECT_EQ(source_file_name("C:\\src\\a.cpp"), "a.cpp");
  EXPECT_EQ(source_file_name("/src/b.cpp"), "b.cpp");
  EXPECT_EQ(source_file_name("c.cpp"), "c.cpp");
}

}  // namespace
