/*
 * Loads the log settings from a markup file into a LogConfig, writes a changed filter back into
 * such a file, and reads a file's modification time. parse_log_config walks the document forward
 * with one cursor that its helpers share, so every intoElem needs its outOfElem before the next
 * section is searched, and the sections are expected in the order of the code. The config is
 * filled on the way: after a false return it holds whatever was read up to that point.
 */
#include "log/log_config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/markup/gm_markup_stl.h"
#include "base/textconv/text_conv.h"

namespace log_sink {
namespace {

// Compared as text, so "2" or "2.00" does not match.
constexpr const char* kVersion = "2.0";

std::string converted(const std::string& utf8) {
  std::string out;
  textconv::utf8ToAnsi(out, utf8.c_str(), static_cast<long>(utf8.size()));
  return out;
}

void read_sub_types(GMMarkupSTL& doc, LogConfig& config) {
  // The map is emptied first because emplace keeps an existing name: without this, a reload would
  // keep the old values.
  config.sub_types.clear();
  while (doc.findElem("SubType")) {
    doc.intoElem();
    // The three children are looked up in this order, and after the first failure the rest are
    // skipped. outOfElem still runs for an incomplete entry, so the loop goes on with the next
    // SubType.
    bool complete = doc.findElem("SubTypeCount");
    std::string count = complete ? doc.getData() : "";
    complete = complete && doc.findElem("SubTypeName");
    std::string name = complete ? converted(doc.getData()) : "";
    complete = complete && doc.findElem("SubTypeData");
    std::string data = complete ? doc.getData() : "";
    doc.outOfElem();
    if (!complete) continue;
    SubTypeDef def;
    def.word = static_cast<uint8_t>(parse_decimal(count));
    // A count of 2 sets value[1]. An entry with a count outside 1 to 4 still enters the map,
    // without a value from this line.
    if (def.word >= 1 && def.word <= 4) def.value[def.word - 1] = parse_u64(data);
    config.sub_types.emplace(name, def);  // the first entry of a name stays
  }
}

bool read_items(GMMarkupSTL& doc, LogConfig& config, std::string& messages) {
  while (doc.findElem("ITEM")) {
    auto count = static_cast<uint8_t>(parse_decimal(doc.getAttrib("count")));
    // An empty or non-numeric count parses as 0 and is refused as well; the false return makes the
    // whole load fail.
    if (count == 0 || count > 4) {
      char text[96];
      std::snprintf(text, sizeof text, "subtype count:%u is wrong count must in [1,4]", count);
      messages += text;
      return false;
    }
    // A count of 3 fills column 2: head[2] becomes 3 and the four masks go to masks[level - 1][2].
    // A later ITEM with the same count overwrites an earlier one.
    int w = count - 1;
    config.active.head[w] = count;
    config.active.masks[LOGTYPE_DEBUG - 1][w] = parse_u64(doc.getAttrib("debug"));
    config.active.masks[LOGTYPE_MESSAGE - 1][w] = parse_u64(doc.getAttrib("message"));
    config.active.masks[LOGTYPE_WARNING - 1][w] = parse_u64(doc.getAttrib("warning"));
    config.active.masks[LOGTYPE_ERROR - 1][w] = parse_u64(doc.getAttrib("error"));
  }
  return true;
}

void read_texts(GMMarkupSTL& doc, const char* element, std::vector<std::string>& texts) {
  // These lists are optional: an absent element is no error, unlike the sections that
  // parse_log_config demands.
  if (!doc.findElem(element)) return;
  doc.intoElem();
  while (doc.findElem("ITEM")) texts.push_back(converted(doc.getData()));
  doc.outOfElem();
}

// Finds `name` as the next child of the main element and returns its text.
bool child_text(GMMarkupSTL& doc, const char* name, std::string& text) {
  if (!doc.findChildElem(name)) return false;
  text = doc.getChildData();
  return true;
}

}  // namespace

// Never fails: "abc" gives 0, "12x" gives 12, and a value out of range is clamped to the limits of
// long long.
long long parse_decimal(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

uint64_t parse_u64(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // strtoull sets errno on failure but does not clear it on success, so an old ERANGE would turn a
  // good value into 0.
  errno = 0;
  // A negative number is taken as a signed 64-bit value, so "-1" gives a mask with all 64 bits
  // set.
  if (*p == '-') return static_cast<uint64_t>(std::strtoll(p, nullptr, 10));
  unsigned long long value = std::strtoull(p, nullptr, 10);
  // On overflow strtoull returns the largest value, which as a mask would open everything; 0 opens
  // nothing.
  return errno == ERANGE ? 0 : value;
}

// A missing element gives false without a text; `messages` is added to for a wrong version, a
// wrong ITEM count or a LocalIp that is too long.
bool parse_log_config(LogConfig& config, std::string& messages) {
  GMMarkupSTL doc;
  if (!doc.load(config.file_path)) return false;
  if (!doc.findElem()) return false;
  std::string version = doc.getAttrib("version");
  if (version != kVersion) {
    char text[256];
    std::snprintf(text, sizeof text, "日志配置文件版本不匹配，当前版本:%s，期望版本:%s", version.c_str(), kVersion);
    messages += text;
    return false;
  }
  doc.intoElem();
  if (!doc.findElem("SubTypes")) return false;
  doc.intoElem();
  read_sub_types(doc, config);
  doc.outOfElem();

  if (!doc.findElem("Filter")) return false;
  doc.intoElem();
  if (!doc.findElem("LogSubType")) return false;
  doc.intoElem();
  if (!read_items(doc, config, messages)) return false;
  // Leaves LogSubType, because the two text lists are its siblings inside Filter, not its
  // children.
  doc.outOfElem();
  read_texts(doc, "INCLUDE_STRING", config.include_texts);
  read_texts(doc, "EXCLUDE_STRING", config.exclude_texts);
  doc.outOfElem();

  if (!doc.findElem("LimitStrategy")) return false;
  // Any name other than "Discard" selects aggregation. Both child elements are required whichever
  // mode is chosen.
  config.discard = doc.getAttrib("name") == "Discard";
  doc.intoElem();
  if (!doc.findElem("Discard")) return false;
  config.max_queue_depth = static_cast<uint32_t>(parse_decimal(doc.getAttrib("max_queue_depth")));
  if (!doc.findElem("Aggregation")) return false;
  config.duration_ms = static_cast<int32_t>(parse_decimal(doc.getAttrib("duration")));
  doc.outOfElem();

  std::string text;
  if (!doc.findElem("LocalAddr") || !child_text(doc, "LocalIp", text)) return false;
  // 15 characters is the longest dotted IPv4 address, such as 255.255.255.255.
  if (text.size() > 15) {
    messages += "LocalIp " + text + " is longer than 15 characters";
    return false;
  }
  config.local_ip = text;
  in_addr address{};
  config.local_ip_number = inet_pton(AF_INET, text.c_str(), &address) == 1 ? ntohl(address.s_addr) : 0;
  if (!child_text(doc, "LocalPort", text)) return false;
  config.local_port = static_cast<uint16_t>(parse_decimal(text));

  if (!doc.findElem("LogWriterConfig") || !child_text(doc, "SaveLogToFile", text)) return false;
  // Exactly "true" turns the file on; "True" or "1" leaves it off.
  config.save_log_to_file = text == "true";

  if (!doc.findElem("LogFileInfo") || !child_text(doc, "LogNumber", text)) return false;
  config.log_number = static_cast<int32_t>(parse_decimal(text));
  if (!child_text(doc, "FlushCount", text)) return false;
  auto flush_count = static_cast<uint32_t>(parse_decimal(text));
  // Zero is raised to 1, as is the flush time below.
  config.flush_count = flush_count == 0 ? 1 : flush_count;
  if (!child_text(doc, "FlushTime", text)) return false;
  auto flush_seconds = static_cast<uint32_t>(parse_decimal(text));
  // Multiplied in 64 bits: 5,000,000 seconds make 5,000,000,000 ms, which does not fit 32 bits and
  // is capped at UINT32_MAX - 1 instead of wrapping to a short time.
  uint64_t flush_ms = uint64_t{flush_seconds == 0 ? 1 : flush_seconds} * 1000;
  config.flush_time_ms = static_cast<uint32_t>(std::min<uint64_t>(flush_ms, UINT32_MAX - 1));
  return true;
}

bool save_log_filter(const std::string& path, const LogFilter& filter) {
  GMMarkupSTL doc;
  if (!doc.load(path) || !doc.findElem() || !doc.intoElem()) return false;
  if (!doc.findElem("Filter") || !doc.intoElem() || !doc.findElem("LogSubType")) return false;
  // Back to the first child, so that the loop removes every old ITEM.
  doc.resetChildPos();
  while (doc.findChildElem("ITEM")) doc.removeChildElem();
  doc.resetChildPos();
  // Writes one ITEM per word with counts 1 to 4, the range read_items accepts; the decimal masks
  // are read back by parse_u64.
  for (int w = 0; w < 4; ++w) {
    if (!doc.addChildElem("ITEM")) return false;
    auto mask = [&](int level) { return std::to_string(filter.masks[level - 1][w]); };
    bool ok = doc.setChildAttrib("count", std::to_string(w + 1)) &&
              doc.setChildAttrib("debug", mask(LOGTYPE_DEBUG)) &&
              doc.setChildAttrib("message", mask(LOGTYPE_MESSAGE)) &&
              doc.setChildAttrib("warning", mask(LOGTYPE_WARNING)) &&
              doc.setChildAttrib("error", mask(LOGTYPE_ERROR));
    if (!ok) return false;
  }
  // The sole write to disk: a failure in any step above returns earlier and leaves the file as it
  // was.
  return doc.save(path);
}

bool read_file_time(const std::string& path, FileTime& time) {
  struct stat status {};
  // A directory or device counts as a failure, even though stat succeeds on it.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  tm local{};
  if (localtime_r(&status.st_mtime, &local) == nullptr) return false;
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  time = {static_cast<uint32_t>(local.tm_year + 1900), static_cast<uint32_t>(local.tm_mon + 1),
          static_cast<uint32_t>(local.tm_mday), static_cast<uint32_t>(local.tm_hour),
          static_cast<uint32_t>(local.tm_min), static_cast<uint32_t>(local.tm_sec)};
  return true;
}

}  // namespace log_sink
