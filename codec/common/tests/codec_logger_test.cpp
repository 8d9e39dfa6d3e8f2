/*
 * Checks where CodecLogger sends its text, how it cuts long lines, and how RateLimitedLog holds
 * repeated ones back. Most tests attach the four recording writers and count matching lines in the
 * shared TestLog, which they clear first; the rate-limit test also replaces the clock, so no test
 * has to wait.
 */
#include "codec/codec_logger.h"

#include <gtest/gtest.h>

#include <string>

#include "test_log_writer.h"

using codec_test::TestLog;

TEST(CodecLogger, WithoutWriterPrintsTextAndNewlineUnchanged) {
  codec::CodecLogger log;
  testing::internal::CaptureStdout();
  log.message("%s : %s rate %d%%", "src", "Fn", 50);
  // write() takes finished text, so the conversions in it must come out literally.
  log.write(codec::LogLevel::error, "100% raw %s %n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "src : Fn rate 50%\n100% raw %s %n\n");
}

TEST(CodecLogger, HandsFinishedTextToWriterOfItsLevel) {
  TestLog::instance().clear();
  codec::CodecLogger log;
  auto w = codec_test::kTestWriters;
  log.set_writers(w[0], w[1], w[2], w[3]);
  log.message("m %d", 1);
  log.error("e %s", "x");
  log.warning("w");
  log.debug("d");
  // Outside text containing conversions must reach the writer as data.
  log.write(codec::LogLevel::error, "stream said %s%s%n");
  EXPECT_EQ(TestLog::instance().count("m 1", codec_test::kMessage), 1);
  EXPECT_EQ(TestLog::instance().count("e x", codec_test::kError), 1);
  EXPECT_EQ(TestLog::instance().count("w", codec_test::kWarning), 1);
  EXPECT_EQ(TestLog::instance().count("d", codec_test::kDebug), 1);
  EXPECT_EQ(TestLog::instance().count("stream said %s%s%n", codec_test::kError), 1);
}

TEST(CodecLogger, CutsLongTextsAtBufferSize) {
  TestLog::instance().clear();
  codec::CodecLogger log;
  auto w = codec_test::kTestWriters;
  log.set_writers(w[0], w[1], w[2], w[3]);
  // The buffer keeps 255 characters and a terminator. Matching is by substring, so finding 255
  // letters but not 256 pins the exact length.
  std::string long_text(1000, 'a');
  log.message("%s", long_text.c_str());
  EXPECT_EQ(TestLog::instance().count(std::string(255, 'a')), 1);
  EXPECT_EQ(TestLog::instance().count(std::string(256, 'a')), 0);
}

namespace {
// Time for the limiter moves only when a test advances this value.
codec::RateLimitedLog::Clock::time_point g_now{};
codec::RateLimitedLog::Clock::time_point FakeNow() { return g_now; }
}  // namespace

TEST(RateLimitedLog, OneLineAnIntervalWithTheCountHeldBack) {
  TestLog::instance().clear();
  codec::CodecLogger log;
  auto w = codec_test::kTestWriters;
  log.set_writers(w[0], w[1], w[2], w[3]);
  codec::RateLimitedLog limited(log, std::chrono::seconds(1), &FakeNow);
  // All 10000 calls share one instant: frame 0 is written and the other 9999 are held back.
  for (int i = 0; i < 10000; ++i) limited.write(codec::LogLevel::error, "frame %d refused", i);
  EXPECT_EQ(TestLog::instance().count("refused", codec_test::kError), 1);
  EXPECT_EQ(TestLog::instance().count("frame 0 refused", codec_test::kError), 1);
  g_now += std::chrono::milliseconds(999);
  // At 999 ms the interval is not over, so this line is held too, bringing the count to 10000.
  limited.write(codec::LogLevel::error, "frame %d refused", 10000);
  EXPECT_EQ(TestLog::instance().count("refused", codec_test::kError), 1);
  g_now += std::chrono::milliseconds(1);
  // Exactly 1000 ms after the first line the next one passes and carries the held count.
  limited.write(codec::LogLevel::error, "frame %d refused", 10001);
  EXPECT_EQ(TestLog::instance().count("frame 10001 refused (10000 more since the last line)", codec_test::kError), 1);
  // The line just written began a new interval, so this one is held and the total stays at two.
  limited.write(codec::LogLevel::error, "frame %d refused", 10002);
  EXPECT_EQ(TestLog::instance().count("refused", codec_test::kError), 2);
}
