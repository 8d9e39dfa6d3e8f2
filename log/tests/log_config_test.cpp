/*
 * Checks how parse_log_config reads "Log.xml", how save_log_filter writes masks back and how
 * read_file_time reports a file's age. make_doc builds a valid document from named parts, so a
 * test states only the part it changes. The fixture writes that text to a file of its own, and
 * parse points the LogConfig at it before reading. Expectations are then made on the filled
 * LogConfig and on the collected messages.
 */
#include "log/log_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>

namespace {

using namespace log_sink;

// A valid "Log.xml" whose parts can be replaced by name.
std::string make_doc(std::map<std::string, std::string> parts = {}) {
  std::map<std::string, std::string> d = {
      {"version", "2.0"},
      {"subtypes",
       "<SubType><SubTypeCount>2</SubTypeCount><SubTypeName>net</SubTypeName><SubTypeData>64</SubTypeData></SubType>"
       "<SubType><SubTypeCount>1</SubTypeCount><SubTypeData>1</SubTypeData></SubType>"
       "<SubType><SubTypeCount>1</SubTypeCount><SubTypeName>net</SubTypeName><SubTypeData>9</SubTypeData></SubType>"},
      {"items", R"(<ITEM count="1" debug="1" message="2" warning="3" error="4"/>)"},
      {"texts", "<INCLUDE_STRING><ITEM>in1</ITEM><ITEM>in2</ITEM></INCLUDE_STRING>"
                "<EXCLUDE_STRING><ITEM>ex</ITEM></EXCLUDE_STRING>"},
      {"strategy", "Discard"},
      {"ip", "127.0.0.1"},
      {"port", "40001"},
      {"save", "true"},
      {"number", "5"},
      {"count", "10"},
      {"time", "3"},
      {"fileinfo", ""},
  };
  // A part replaces its whole default fragment; nothing is merged. A misspelled key would only add
  // an entry that is never read, and the case would quietly test the default document.
  for (auto& [k, v] : parts) d[k] = v;
  // A non-empty "fileinfo" takes the place of the whole section, so "number", "count" and "time"
  // then have no effect. Cases use this to leave out an element or the section itself.
  std::string fileinfo = d["fileinfo"].empty()
                             ? "<LogFileInfo><LogNumber>" + d["number"] + "</LogNumber><FlushCount>" + d["count"] +
                                   "</FlushCount><FlushTime>" + d["time"] + "</FlushTime></LogFileInfo>"
                             : d["fileinfo"];
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LogConfig version=\"" + d["version"] + "\">" +
         "<SubTypes>" + d["subtypes"] + "</SubTypes>" + "<Filter><LogSubType>" + d["items"] + "</LogSubType>" +
         d["texts"] + "</Filter>" + "<LimitStrategy name=\"" + d["strategy"] +
         "\"><Discard max_queue_depth=\"100\"/><Aggregation duration=\"2000\"/></LimitStrategy>" +
         "<LocalAddr><LocalIp>" + d["ip"] + "</LocalIp><LocalPort>" + d["port"] + "</LocalPort></LocalAddr>" +
         "<LogWriterConfig><SaveLogToFile>" + d["save"] + "</SaveLogToFile></LogWriterConfig>" + fileinfo +
         "</LogConfig>\n";
}

class LogConfigFile : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  void SetUp() override { path_ = std::string(::testing::TempDir()) + "Log_" + std::to_string(getpid()) + ".xml"; }
  void TearDown() override { std::remove(path_.c_str()); }

  bool parse(const std::string& text, LogConfig& config, std::string& messages) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it. Opening also truncates, so a test may call parse
    // repeatedly.
    std::ofstream(path_) << text;
    config.file_path = path_;
    return parse_log_config(config, messages);
  }

  std::string path_;
};

TEST_F(LogConfigFile, ReadsEveryValue) {
  LogConfig config;
  std::string messages;
  ASSERT_TRUE(parse(make_doc(), config, messages)) << messages;
  EXPECT_EQ(config.active.head[0], 1);
  EXPECT_EQ(config.active.head[1], 0);
  // The four levels carry different masks, so a swapped row would show. Debug is row 1 with value
  // 1, message is row 0 with value 2.
  EXPECT_EQ(config.active.masks[LOGTYPE_DEBUG - 1][0], 1u);
  EXPECT_EQ(config.active.masks[LOGTYPE_MESSAGE - 1][0], 2u);
  EXPECT_EQ(config.active.masks[LOGTYPE_WARNING - 1][0], 3u);
  EXPECT_EQ(config.active.masks[LOGTYPE_ERROR - 1][0], 4u);
  ASSERT_EQ(config.sub_types.size(), 1u);  // one lacks its name, one repeats it
  EXPECT_EQ(config.sub_types["net"].word, 2);
  // SubTypeCount 2 is the word number, and the value sits at index word - 1. The later "net" entry
  // with word 1 and value 9 must not replace it.
  EXPECT_EQ(config.sub_types["net"].value[1], 64u);
  EXPECT_EQ(config.include_texts, (std::vector<std::string>{"in1", "in2"}));
  EXPECT_EQ(config.exclude_texts, (std::vector<std::string>{"ex"}));
  EXPECT_TRUE(config.discard);
  EXPECT_EQ(config.max_queue_depth, 100u);
  EXPECT_EQ(config.duration_ms, 2000);
  EXPECT_EQ(config.local_ip, "127.0.0.1");
  // The number is in host order: 127 is 0x7F in the top byte and the final 1 is the lowest byte.
  EXPECT_EQ(config.local_ip_number, 0x7F000001u);
  EXPECT_EQ(config.local_port, 40001);
  EXPECT_TRUE(config.save_log_to_file);
  EXPECT_EQ(config.log_number, 5);
  EXPECT_EQ(config.flush_count, 10u);
  // FlushTime is given in seconds and kept in milliseconds, so 3 becomes 3000.
  EXPECT_EQ(config.flush_time_ms, 3000u);
  EXPECT_TRUE(messages.empty());
}

// Runs one table of small changes to the valid document. Each row gets a fresh LogConfig and
// message text, so no value carries over from the row before. A null message or check means that
// this side is not looked at.
TEST_F(LogConfigFile, CasesOfValues) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> parts;
    bool ok;
    const char* message;  // expected in the printed text, or null
    std::function<void(const LogConfig&)> check;
  } cases[] = {
      {"version mismatch", {{"version", "2.1"}}, false, "日志配置文件版本不匹配，当前版本:2.1，期望版本:2.0", nullptr},
      {"count 5", {{"items", R"(<ITEM count="5" debug="1"/>)"}}, false,
       "subtype count:5 is wrong count must in [1,4]", nullptr},
      {"count 0", {{"items", R"(<ITEM count="0"/>)"}}, false, "subtype count:0 is wrong", nullptr},
      {"missing error reads 0", {{"items", R"(<ITEM count="2" debug="7"/>)"}}, true, nullptr,
       [](const LogConfig& c) {
         // The ITEM gives only debug, yet word 2 counts as configured and its error mask reads 0.
         EXPECT_EQ(c.active.head[1], 2);
         EXPECT_EQ(c.active.masks[LOGTYPE_DEBUG - 1][1], 7u);
         EXPECT_EQ(c.active.masks[LOGTYPE_ERROR - 1][1], 0u);
       }},
      {"later ITEM wins", {{"items", R"(<ITEM count="3" error="1"/><ITEM count="3" error="2"/>)"}}, true, nullptr,
       [](const LogConfig& c) { EXPECT_EQ(c.active.masks[LOGTYPE_ERROR - 1][2], 2u); }},
      {"bit 63 and negative masks",
       {{"items", R"(<ITEM count="4" debug="9223372036854775808" error="-1" message="18446744073709551615"/>)"}},
       true, nullptr,
       [](const LogConfig& c) {
         // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so the
         // reader must accept the unsigned range. "-1" and 18446744073709551615 both mean all 64
         // bits set.
         EXPECT_EQ(c.active.masks[LOGTYPE_DEBUG - 1][3], 0x8000000000000000u);
         EXPECT_EQ(c.active.masks[LOGTYPE_ERROR - 1][3], ~0ull);
         EXPECT_EQ(c.active.masks[LOGTYPE_MESSAGE - 1][3], ~0ull);
       }},
      {"lower-case discard is aggregation", {{"strategy", "discard"}}, true, nullptr,
       [](const LogConfig& c) { EXPECT_FALSE(c.discard); }},
      {"FlushTime 0 and FlushCount 0", {{"time", "0"}, {"count", "0"}}, true, nullptr,
       [](const LogConfig& c) {
         // Zero is raised to the smallest value, one second and one record, the same time that
         // FlushTime 1 gives.
         EXPECT_EQ(c.flush_time_ms, 1000u);
         EXPECT_EQ(c.flush_count, 1u);
       }},
      {"FlushTime 1", {{"time", "1"}}, true, nullptr, [](const LogConfig& c) { EXPECT_EQ(c.flush_time_ms, 1000u); }},
      {"SaveLogToFile other text", {{"save", "TRUE"}}, true, nullptr,
       [](const LogConfig& c) { EXPECT_FALSE(c.save_log_to_file); }},
      {"not an IPv4 text", {{"ip", "localhost"}}, true, nullptr,
       [](const LogConfig& c) { EXPECT_EQ(c.local_ip_number, 0u); }},
      {"LocalIp over 15 characters", {{"ip", "127.000.000.0001"}}, false, "LocalIp", nullptr},
      {"no texts", {{"texts", ""}}, true, nullptr, [](const LogConfig& c) { EXPECT_TRUE(c.include_texts.empty()); }},
      {"FlushTime missing", {{"fileinfo", "<LogFileInfo><LogNumber>1</LogNumber><FlushCount>1</FlushCount></LogFileInfo>"}},
       false, nullptr, nullptr},
      {"LogFileInfo missing", {{"fileinfo", "<Other/>"}}, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // All rows share the expectations below, so the trace is what names the failing row.
    SCOPED_TRACE(c.what);
    LogConfig config;
    std::string messages;
    EXPECT_EQ(parse(make_doc(c.parts), config, messages), c.ok);
    if (c.message) {
      // A substring search, so a row may give only the telling part of a message, such as
      // "LocalIp".
      EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
    if (c.check) c.check(config);
  }
}

// Three ways to fail: no file, XML whose root is never closed, and well-formed XML that lacks
// required sections. The first calls parse_log_config directly because the fixture's parse would
// create the file.
TEST_F(LogConfigFile, MissingOrBrokenFileFails) {
  LogConfig config;
  std::string messages;
  config.file_path = path_ + ".absent";
  EXPECT_FALSE(parse_log_config(config, messages));
  EXPECT_FALSE(parse("<LogConfig version=\"2.0\">", config, messages));
  EXPECT_FALSE(parse("<LogConfig version=\"2.0\"><Filter/></LogConfig>", config, messages));
}

TEST_F(LogConfigFile, FilterWriteBackSurvivesARead) {
  // Only words 1 and 2 exist at the start, so reading back four words shows that saving also adds
  // missing ITEMs.
  std::ofstream(path_) << make_doc({{"items", R"(<ITEM count="1" debug="1"/><ITEM count="2" debug="2"/>)"}});
  LogFilter filter{};
  // Sixteen different masks, so a value stored under the wrong level or word is noticed. Level
  // index 2 with word index 1 gives 2 * 4 + 1 = 9 plus bit 63, or 0x8000000000000009.
  for (int level = 0; level < 4; ++level)
    for (int w = 0; w < 4; ++w) filter.masks[level][w] = (uint64_t{1} << 63) | uint64_t(level * 4 + w);
  ASSERT_TRUE(save_log_filter(path_, filter));
  LogConfig config;
  config.file_path = path_;
  std::string messages;
  ASSERT_TRUE(parse_log_config(config, messages)) << messages;
  // filter.head was left at 0, so saving writes all four words whatever head says, and the parser
  // sets head from the ITEMs it finds.
  for (int w = 0; w < 4; ++w) EXPECT_EQ(config.active.head[w], w + 1);
  for (int level = 0; level < 4; ++level)
    for (int w = 0; w < 4; ++w) EXPECT_EQ(config.active.masks[level][w], filter.masks[level][w]);
  EXPECT_EQ(config.local_port, 40001);  // the rest of the file kept

  EXPECT_FALSE(save_log_filter(path_ + ".absent", filter));
  // Well-formed, but without a Filter section to hold the masks; saving must report failure.
  std::ofstream(path_) << "<LogConfig version=\"2.0\"><SubTypes/></LogConfig>";
  EXPECT_FALSE(save_log_filter(path_, filter));
}

TEST_F(LogConfigFile, ModificationTime) {
  // The content is not XML, so the time must come from the file itself and not from parsing it.
  std::ofstream(path_) << "x";
  FileTime time{};
  ASSERT_TRUE(read_file_time(path_, time));
  // The first two elements are the full year and the month counted from 1. Only ranges are checked
  // because the file has just been written and its exact time is unknown.
  EXPECT_GE(time[0], 2020u);
  EXPECT_GE(time[1], 1u);
  EXPECT_LE(time[1], 12u);
  EXPECT_FALSE(read_file_time(path_ + ".absent", time));
}

}  // namespace
