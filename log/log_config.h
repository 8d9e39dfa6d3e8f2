// "Log.xml": the configuration of the log writer, its reading, the write-
// back of the log host's filter, and the file's modification time that the
// watcher compares. Not thread-safe: the writer guards its LogConfig with
// its own lock.
//
// Document (elements in this order, each found after the previous one):
//   <Root version="2.0">
//     <SubTypes><SubType><SubTypeCount/><SubTypeName/><SubTypeData/></SubType>...</SubTypes>
//     <Filter>
//       <LogSubType><ITEM count="1" debug=".." message=".." warning=".." error=".."/>...</LogSubType>
//       <INCLUDE_STRING><ITEM>text</ITEM>...</INCLUDE_STRING>     (optional)
//       <EXCLUDE_STRING><ITEM>text</ITEM>...</EXCLUDE_STRING>     (optional)
//     </Filter>
//     <LimitStrategy name="Discard|..."><Discard max_queue_depth=".."/><Aggregation duration=".."/></LimitStrategy>
//     <LocalAddr><LocalIp>127.0.0.1</LocalIp><LocalPort>63333</LocalPort></LocalAddr>
//     <LogWriterConfig><SaveLogToFile>true</SaveLogToFile></LogWriterConfig>
//     <LogFileInfo><LogNumber/><FlushCount/><FlushTime/></LogFileInfo>
//   </Root>
// Masks are read as unsigned 64-bit decimals (a leading "-" is taken as the
// two's complement form older files carry), so a mask written back with
// bit 63 set reads back unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "log/log_sink.h"

namespace log_sink {

struct SubTypeDef {
  uint8_t word = 1;
  uint64_t value[4] = {0, 0, 0, 0};
};

struct LogConfig {
  LogFilter active{};  // decides every record
  LogFilter kept{};    // words saved by setNewLogFilter and the host's last filter
  std::map<std::string, SubTypeDef> sub_types;
  std::vector<std::string> include_texts;
  std::vector<std::string> exclude_texts;
  std::string local_ip = "127.0.0.1";  // at most 15 characters
  uint32_t local_ip_number = 0x7F000001;  // host order; 0 when not IPv4
  uint16_t local_port = 63333;
  bool save_log_to_file = false;
  int32_t log_number = 0;
  uint32_t flush_count = 1;    // never 0
  uint32_t flush_time_ms = 1000;  // never 0
  std::string file_path;       // the "Log.xml" in use
  bool discard = false;        // xlog strategy: "Discard" when true, else aggregation
  uint32_t max_queue_depth = 0;
  int32_t duration_ms = 0;
};

// Reads the file `config.file_path` into `config`. Texts that would be
// printed (version mismatch, bad ITEM count, a too long LocalIp) are
// appended to `messages`. On failure the values read before it stay.
bool parse_log_config(LogConfig& config, std::string& messages);

// Writes `filter` into the LogSubType element of the file at `path` (one
// ITEM per word 1..4, masks with "%llu"). Nothing is changed when the file
// cannot be read, lacks the elements or cannot be saved.
bool save_log_filter(const std::string& path, const LogFilter& filter);

// Year, month, day, hour, minute, second of the file's last change in local
// time.
using FileTime = std::array<uint32_t, 6>;
bool read_file_time(const std::string& path, FileTime& time);

// Decimal texts as the file holds them: unsigned 64-bit (or negative, taken
// modulo 2^64); anything unreadable is 0.
uint64_t parse_u64(const std::string& text);
long long parse_decimal(const std::string& text);

}  // namespace log_sink
