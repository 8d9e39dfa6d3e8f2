/*
 * Locates the configuration, checks its version and turns its attributes into the units the feed
 * works in. Both the file and the text entry points load a document and hand it to parse_loaded,
 * which walks the elements in their fixed order and stores each field as soon as it is read. The
 * first fault ends the walk, apart from a bad left_percent, which falls back to a default.
 */
#include "recfeed/feed_config.h"

#include <unistd.h>

#include <cstdlib>

#include "base/markup/gm_markup_stl.h"
#include "platform/module.h"
#include "recfeed/feed_log.h"
#include "recfeed/record_format.h"

namespace recfeed {
namespace {

const char* const kParse = "Config::parse";
constexpr long long kMaxReadUnitKb = 65536;  // 64 MiB

// An attribute that is present but empty fails just like a missing one, and value is overwritten
// either way.
bool required(GMMarkupSTL& xml, const char* name, std::string& value) {
  value = xml.getAttrib(name);
  if (value.empty()) {
    feed_log(kLogError, kParse, "fail to GetAttrib %s", name);
    return false;
  }
  return true;
}

}  // namespace

uint64_t Config::physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the casts below would turn into a huge size.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

bool Config::parse() {
  std::string program;
  std::string path = kFileName;
  if (plat::module_path(nullptr, program)) {
    size_t slash = program.rfind('/');
    // For a program at /opt/app/feed this gives /opt/app/rec_feed_2.cfg.
    if (slash != std::string::npos) path = program.substr(0, slash) + "/" + kFileName;
  }
  return parse(path);
}

bool Config::parse(const std::string& path) {
  GMMarkupSTL xml;
  if (!xml.load(path)) {
    feed_log(kLogError, kParse, "加载配置文件失败");
    return false;
  }
  feed_log(kLogWarning, kParse, "load %s sucessfully", path.c_str());
  return parse_loaded(xml);
}

bool Config::parse_text(const std::string& text) {
  GMMarkupSTL xml;
  if (!xml.setDoc(text)) {
    feed_log(kLogError, kParse, "加载配置文件失败");
    return false;
  }
  return parse_loaded(xml);
}

bool Config::parse_loaded(GMMarkupSTL& xml) {
  if (!xml.findElem()) {
    feed_log(kLogError, kParse, "fail to FindElem root");
    return false;
  }
  std::string version = xml.getAttrib("version");
  // Compared as exact text and before any field is assigned, so a file of another version leaves
  // the settings as they were.
  if (version != kVersion) {
    feed_log(kLogError, kParse, "配置文件不匹配，期望配置文件版本：%s，实际配置文件版本：%s",
             kVersion, version.c_str());
    return false;
  }
  if (!xml.intoElem()) {
    feed_log(kLogError, kParse, "fail to IntoElem root");
    return false;
  }
  if (!xml.findElem("debug")) {
    feed_log(kLogError, kParse, "fail to FindElem debug");
    return false;
  }
  // Any text but exactly "true", a missing attribute included, turns audio off, although the field
  // starts as true.
  enable_audio = xml.getAttrib("enable_audio") == "true";
  feed_log(kLogWarning, kParse, "%s音频", enable_audio ? "启用" : "禁用");

  if (!xml.findElem("preread")) {
    feed_log(kLogError, kParse, "fail to FindElem preread");
    return false;
  }
  std::string value;
  if (!required(xml, "read_unit", value)) return false;
  // A block must hold the largest record (header and longest body): a
  // smaller unit, or 0, would make records unreadable or divide by zero. A
  // block is one pool allocation, so it stays within kMaxReadUnitKb.
  long long unit_kb = std::atoll(value.c_str());
  // The sign is tested first because the cast would make a negative unit huge. The upper bound
  // also keeps the byte count within 32 bits: 65536 KB is 67108864 bytes.
  if (unit_kb <= 0 || static_cast<unsigned long long>(unit_kb) * 1024 < kMaxRecordSize ||
      unit_kb > kMaxReadUnitKb) {
    feed_log(kLogError, kParse, "bad value(%s) for read_unit: a block must hold %u bytes",
             value.c_str(), kMaxRecordSize);
    return false;
  }
  read_unit = static_cast<uint32_t>(unit_kb * 1024);
  if (!required(xml, "concurrent_readtask_num", value)) return false;
  concurrent_read_tasks = std::atoi(value.c_str());

  if (!xml.findElem("cache")) {
    feed_log(kLogError, kParse, "fail to FindElem cache");
    return false;
  }
  if (!required(xml, "enable_recycle", value)) return false;
  enable_recycle = value == "true";
  if (!required(xml, "max_size", value)) return false;
  uint64_t by_size = static_cast<uint64_t>(std::atoll(value.c_str())) * 1048576ull;
  if (!required(xml, "max_percent", value)) return false;
  // The product is taken in 128 bits so that it cannot overflow, and divided last so that small
  // percentages are not rounded away.
  unsigned __int128 by_percent = static_cast<unsigned __int128>(
                                     static_cast<uint64_t>(std::atoll(value.c_str()))) *
                                 physical_memory() / 100;
  // The smaller limit wins: 10 percent of 8 GiB is 858993459 bytes, so a max_size of 512
  // (536870912 bytes) decides. The narrowing cast is reached just when the value is below a 64-bit
  // one.
  cache_byte_limit = by_percent < by_size ? static_cast<uint64_t>(by_percent) : by_size;
  if (!required(xml, "min_cache_time", value)) return false;
  min_cache_time = std::atoi(value.c_str());
  if (!required(xml, "low_water", value)) return false;
  low_water = std::atoi(value.c_str());
  if (!required(xml, "high_water", value)) return false;
  high_water = std::atoi(value.c_str());
  if (low_water >= high_water) {
    feed_log(kLogError, kParse, "bad config low water >= high water");
    return false;
  }
  if (!required(xml, "left_percent", value)) return false;
  float left = std::strtof(value.c_str(), nullptr);
  // Written as a negated range so that NaN, which fails both comparisons, is caught too. The value
  // is a fraction: 0.3 is kept, while 1 or 30 becomes 0.5 and parsing still succeeds.
  if (!(left >= 0.0f && left < 1.0f)) {
    left = 0.5f;
    feed_log(kLogError, kParse, "bad value(%s) for left_percent, use default value %f",
             value.c_str(), static_cast<double>(left));
  }
  left_percent = left;
  return true;
}

}  // namespace recfeed
