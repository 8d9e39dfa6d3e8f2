/*
 * Exercises the batching of log lines with a sink that records each write and a clock the tests
 * set by hand. A line goes out at once or waits, depending on the flush count, the time since the
 * last flush and the batch capacity. Since `writes` gets one entry per sink call, the tests can
 * check how lines were grouped as well as what was written.
 */
#include "log/log_file_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace log_sink;

class FileWriterTest : public ::testing::Test {
 protected:
  std::vector<std::string> writes;  // one entry per sink call
  uint64_t tick = 10000;
  // Both callbacks use members of the fixture, so `writes` and `tick` are declared before the
  // writer and outlive it.
  LogFileWriter writer{[this](const char* data, std::size_t size) {
                         writes.emplace_back(data, size);
                         return true;
                       },
                       [this] { return tick; }};

  std::unique_ptr<LogMsg> record(const std::string& text, MsgKind kind = MsgKind::record) {
    auto msg = std::make_unique<LogMsg>();
    msg->kind = kind;
    // The length excludes any terminator, and the text must fit in the message's line array.
    msg->length = static_cast<uint32_t>(text.size());
    std::memcpy(msg->line, text.data(), text.size());
    return msg;
  }
};

TEST_F(FileWriterTest, FlushCountOneWritesEachLine) {
  FileSettings one{true, 1, 5000};
  writer.write(record("a\n"), one, tick);
  writer.write(record("b\n"), one, tick);
  EXPECT_EQ(writes, (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(writer.pending(), 0u);
}

TEST_F(FileWriterTest, QuietPeriodFlushesTheWaitingLinesInOneWrite) {
  FileSettings batch{true, 100, 5000};
  writer.write(record("0\n"), batch, tick);  // last flush is 0: due
  ASSERT_EQ(writes.size(), 1u);
  // 100 ticks since the last flush is below 5000 and 9 lines are below 100, so neither limit is
  // reached.
  for (int i = 1; i <= 9; ++i) writer.write(record(std::to_string(i) + "\n"), batch, tick + 100);
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_EQ(writer.pending(), 9u);
  writer.flush_pending();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  EXPECT_EQ(writer.pending(), 0u);
}

TEST_F(FileWriterTest, FullBatchIsWrittenBeforeTheNextLine) {
  FileSettings three{true, 3, 5000};
  writer.write(record("first\n"), three, tick);
  // Only 10 ticks pass, so the flush below comes from the count and not from time.
  tick += 10;
  writer.write(record("a\n"), three, tick);
  writer.write(record("b\n"), three, tick);
  writer.write(record("c\n"), three, tick);
  // The third line fills the batch but does not write it; the next line does, and then goes out in
  // a write of its own.
  EXPECT_EQ(writes.size(), 1u);
  writer.write(record("d\n"), three, tick);
  EXPECT_EQ(writes, (std::vector<std::string>{"first\n", "a\nb\nc\n", "d\n"}));
}

TEST_F(FileWriterTest, DueBatchIsWrittenWithTheNextLine) {
  FileSettings batch{true, 100, 5000};
  writer.write(record("first\n"), batch, tick);
  writer.write(record("a\n"), batch, tick + 1);
  // 15000 - 10000 equals the flush time exactly, which already counts as due.
  writer.write(record("b\n"), batch, tick + 5000);
  EXPECT_EQ(writes, (std::vector<std::string>{"first\n", "a\n", "b\n"}));
}

TEST_F(FileWriterTest, OtherKindsAndSwitchedOffFilesWriteNothing) {
  // Count 1 and a due flush would write a record at once, so only the kind, or the switch in the
  // last call, holds these back.
  writer.write(record("x\n", MsgKind::exit_notice), FileSettings{true, 1, 1000}, tick);
  writer.write(record("y\n", MsgKind::stop_marker), FileSettings{true, 1, 1000}, tick);
  writer.write(record("z\n"), FileSettings{false, 1, 1000}, tick);
  EXPECT_TRUE(writes.empty());
}

TEST_F(FileWriterTest, BigBatchesKeepLinesWhole) {
  FileSettings batch{true, 5000, 5000};
  writer.write(record("first\n"), batch, tick);
  std::string line(1000, 'q');
  line.back() = '\n';
  // 2000 lines stay under the count of 5000 and one tick is not due, which leaves the batch
  // capacity as the only cause of a write.
  for (int i = 0; i < 2000; ++i) writer.write(record(line), batch, tick + 1);
  writer.flush_pending();
  std::size_t total = 0;
  // Starts at 1 to pass over the 6-byte "first" line, which is no multiple of 1000.
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_LE(writes[i].size(), LogFileWriter::kBatchCapacity);
    EXPECT_EQ(writes[i].size() % 1000, 0u);  // no line cut
    total += writes[i].size();
  }
  EXPECT_EQ(total, 2000u * 1000);
  EXPECT_GE(writes.size(), 3u);
}

}  // namespace
