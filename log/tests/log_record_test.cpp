/*
 * Pins the exact text of a log line, the cutting of long lines and messages, and the table that
 * maps a log type to its letter and bit. Two helpers supply the fixed name and ids and turn
 * variadic arguments into the va_list that format_message takes.
 */
#include "log/log_record.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

using namespace log_sink;

std::string line_of(const LogTime& time, char letter, const char* message) {
  char line[kLineCapacity];
  std::size_t n = format_record_line(line, time, letter, "player", 1200, 4567, message);
  // Built from the returned count, so a full line needs no terminator.
  return std::string(line, n);
}

std::size_t message_of(char (&text)[kMessageCapacity], const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::size_t n = format_message(text, format, values);
  va_end(values);
  return n;
}

TEST(LogRecord, LineIsByteExact) {
  // Fields run year, milliseconds, month, day, hour, minute, second; the year does not appear in
  // the line.
  LogTime time{2026, 123, 11, 27, 3, 55, 7};
  EXPECT_EQ(line_of(time, 'M', "hello 42"), "g11-27 03:55:07:123 M player:1200:4567 hello 42$@$\n");
  LogTime early{2026, 5, 1, 2, 0, 0, 9};
  EXPECT_EQ(line_of(early, 'E', ""), "g01-02 00:00:09:005 E player:1200:4567 $@$\n");
}

TEST(LogRecord, LongLineIsCutAt1024WithoutEnding) {
  std::string message(2000, 'x');
  std::string line = line_of(LogTime{2026, 0, 1, 1, 0, 0, 0}, 'D', message.c_str());
  EXPECT_EQ(line.size(), 1024u);
  EXPECT_EQ(line.find("$@$"), std::string::npos);
  EXPECT_EQ(line.back(), 'x');
  // A line that just fits keeps its ending.
  std::string prefix = line_of(LogTime{2026, 0, 1, 1, 0, 0, 0}, 'D', "");
  // `prefix` already includes the 4-byte ending: 39 + 4 = 43 bytes leave 981 for the message.
  std::string fitting(1024 - prefix.size(), 'y');
  std::string full = line_of(LogTime{2026, 0, 1, 1, 0, 0, 0}, 'D', fitting.c_str());
  EXPECT_EQ(full.size(), 1024u);
  EXPECT_EQ(full.substr(1020), "$@$\n");
}

TEST(LogRecord, MessageIsCutAt1023) {
  char text[kMessageCapacity];
  std::string big(1500, 'a');
  // The result is the count stored, not the 1500 characters the format would have produced.
  EXPECT_EQ(message_of(text, "%s", big.c_str()), 1023u);
  EXPECT_EQ(std::string(text).size(), 1023u);
  EXPECT_EQ(message_of(text, "%d-%s", 7, "x"), 3u);
  EXPECT_STREQ(text, "7-x");
}

TEST(LogRecord, LevelTable) {
  struct {
    int type;
    // Bits do not follow the order of the types: type 2 has the highest, 8, and type 4 the lowest,
    // 1.
    char letter;
    uint32_t bit;
  } cases[] = {{1, 'M', 4}, {2, 'D', 8}, {3, 'W', 2}, {4, 'E', 1}};
  for (auto c : cases) {
    LevelInfo info{};
    ASSERT_TRUE(level_info(c.type, info));
    EXPECT_EQ(info.letter, c.letter);
    EXPECT_EQ(info.bit, c.bit);
  }
  LevelInfo info{};
  EXPECT_FALSE(level_info(0, info));
  EXPECT_FALSE(level_info(5, info));
}

}  // namespace
