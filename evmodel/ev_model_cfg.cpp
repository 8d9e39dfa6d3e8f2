/*
 * Loads evmodel.xml into the public fields of EvModelCfg and turns processor lists into 64-bit
 * masks. parse empties the thread lists, finds and loads the file, then hands it to
 * parse_document, which walks the elements strictly forward and uses read_group for the six TCP
 * and UDP thread groups. Each failing step returns through fail, which records and logs the text,
 * so the first failure ends the walk. The mask functions at the end use no configuration state.
 */
#include "evmodel/ev_model_cfg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/gmhelper/gm_file_system_utility.h"
#include "base/gmhelper/gm_singleton.h"
#include "base/markup/gm_markup_stl.h"
#include "evmodel/evmodel_log.h"

namespace {

constexpr const char* kFunction = "EvModelCfg::parse";

// atoi's rule without its undefined overflow: the value saturates.
int32_t to_int(const std::string& text) {
  // strtoll itself stops at the limits of long long, so even longer digit strings still reach the
  // two clamps below.
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

bool all_digits(const std::string& text) {
  // Without this test an empty string would pass the loop; the missing end of "3-" arrives here as
  // one.
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A run of digits as a number, saturating far above any processor number.
uint64_t to_processor(const std::string& digits) {
  uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + uint64_t(c - '0');
    // Leaving early keeps the product from overflowing however many digits follow.
    if (value > 1000000) return 1000000;
  }
  return value;
}

}  // namespace

EvModelCfg* EvModelCfg::instance() { return GMSingleTon<EvModelCfg>::GetInst(); }

bool EvModelCfg::fail(const char* format, const char* argument) {
  char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Formats without a placeholder ignore the extra argument, and a null one prints as nothing.
  // Text beyond 511 characters is cut.
  std::snprintf(text, sizeof text, format, argument ? argument : "");
#pragma GCC diagnostic pop
  last_error_ = text;
  EV_LOG(3, kFunction, "%s", text);
  // The constant result lets callers log and leave in one statement.
  return false;
}

bool EvModelCfg::parse(const char* directory) {
  // Entries are only ever appended while reading, so without clearing here a second start would
  // run every thread group twice.
  local_event_threads.clear();
  tcp_completion_threads.clear();
  tcp_post_receive_threads.clear();
  tcp_post_send_threads.clear();
  udp_completion_threads.clear();
  udp_post_receive_threads.clear();
  udp_post_send_threads.clear();
  last_error_.clear();

  std::string dir;
  if (directory) {
    dir = directory;
  } else {
    std::string name;
    if (!GMFileSystemUtility::getModuleDir(dir, name, nullptr)) return fail("fail to get module path");
  }
  GMFileSystemUtility::appendSeparator(dir);
  const std::string path = dir + "evmodel.xml";
  GMMarkupSTL doc;
  if (!doc.load(path)) return fail("fail to load %s", path.c_str());
  return parse_document(doc);
}

bool EvModelCfg::read_group(GMMarkupSTL& doc, const char* name, std::vector<aio::ThreadGroup>& list,
                            bool tcp_third) {
  if (!doc.findElem(name)) {
    std::string text = std::string("fail to FindElem ") + name;
    return fail("%s", text.c_str());
  }
  // tcp_third changes nothing but the wording of the two failure texts.
  if (!doc.intoElem()) return fail(tcp_third ? "fails to IntoElem." : "fail to IntoElem.");
  while (doc.findElem("thread"))
    list.push_back({affinity_list_mask(doc.getAttrib("affinity_mask")), uint32_t(to_int(doc.getAttrib("count")))});
  // Steps back to the parent level, where the caller looks for the next sibling group.
  if (!doc.outOfElem()) return fail(tcp_third ? "fails to OutOfElem." : "fail to OutOfElem.");
  return true;
}

bool EvModelCfg::parse_document(GMMarkupSTL& doc) {
  last_error_.clear();
  // The document may have been walked before; the search for the root has to begin at its start.
  doc.resetPos();
  if (!doc.findElem()) return fail("fail to FindElem root.");
  if (!doc.intoElem()) return fail("fail to IntoElem.");

  if (!doc.findElem("timer")) return fail("fail to FindElem timer.");
  // The raw text is kept so that the failure below can quote what the file holds.
  std::string count = doc.getAttrib("count");
  timer_count = to_int(count);
  // The unsigned cast catches negative counts with the same comparison: -1 becomes 4294967295, far
  // above the limit. A count that is not a number reads as 0 and is refused too.
  if (timer_count == 0 || uint32_t(timer_count) > kMaxTimerCount) return fail("timer count %s is invalid", count.c_str());

  if (!doc.findElem("local_event")) return fail("fail to FindElem local_event.");
  if (!doc.intoElem()) return fail("fail to IntoElem.");
  while (doc.findElem("thread"))
    local_event_threads.push_back(
        {affinity_list_mask(doc.getAttrib("affinity_mask")), uint32_t(to_int(doc.getAttrib("count")))});
  if (!doc.outOfElem()) return fail("fail to OutOfElem.");

  if (!doc.findElem("net_event")) return fail("fail to FindElem net_event.");
  if (!doc.intoElem()) return fail("fail to IntoElem.");

  if (!doc.findElem("tcp_msg")) return fail("fail to FindElem tcp_msg.");
  tcp_max_msg_len = to_int(doc.getAttrib("max_msg_len"));
  if (!doc.intoElem()) return fail("fais to IntoElem.");
  if (!read_group(doc, "get_completion_result_threads", tcp_completion_threads, false)) return false;
  if (!read_group(doc, "post_send_threads", tcp_post_send_threads, false)) return false;
  if (!read_group(doc, "post_receive_threads", tcp_post_receive_threads, true)) return false;
  if (!doc.outOfElem()) return fail("fails to OutOfElem.");

  if (!doc.findElem("udp_msg")) return fail("fail to FindElem udp_msg.");
  udp_max_msg_len = to_int(doc.getAttrib("max_msg_len"));
  // A negative length turns into a huge unsigned value here and is refused with the same message.
  if (uint32_t(udp_max_msg_len) > uint32_t(kMaxUdpMsgLen)) return fail("udp msg max len can't exceed 2048");
  if (!doc.intoElem()) return fail("fail to IntoElem.");
  if (!read_group(doc, "get_completion_result_threads", udp_completion_threads, false)) return false;
  if (!read_group(doc, "post_send_threads", udp_post_send_threads, false)) return false;
  if (!read_group(doc, "post_receive_threads", udp_post_receive_threads, false)) return false;
  if (!doc.outOfElem()) return fail("fail to OutOfElem.");

  if (!doc.findElem("reliable_udp_msg")) return fail("fail to FindElem reliable_udp_msg.");
  // Widened to 64 bits before multiplying, since 4096 MiB is already 4294967296 bytes and exceeds
  // 32 bits.
  rudp_mem_size = uint64_t(int64_t(to_int(doc.getAttrib("mem_size")))) * 1048576u;
  rudp_resend_num = to_int(doc.getAttrib("resend_num"));
  rudp_resend_start = to_int(doc.getAttrib("resend_start"));
  rudp_resend_tolerance = to_int(doc.getAttrib("resend_tolerance"));
  rudp_min_time = int32_t(int64_t(to_int(doc.getAttrib("min_time"))) * 1000);
  return true;
}

uint64_t affinity_list_mask(const std::string& text, uint32_t processors) {
  // Zero processors would make the subtraction below wrap round.
  if (processors == 0) processors = 1;
  const uint64_t last = processors > 64 ? 63 : processors - 1;
  // Clamping to the last processor, at most 63, also keeps the shift inside the 64-bit mask.
  auto bit = [last](uint64_t n) { return uint64_t{1} << (n < last ? n : last); };
  uint64_t mask = 0;
  size_t start = 0;
  // A start equal to the size is a valid empty item, as after a trailing comma; it sets nothing
  // and the loop then breaks.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t dash = item.find('-');
    if (dash == std::string::npos) {
      if (all_digits(item)) mask |= bit(to_processor(item));
    } else if (dash > 0) {
      // The split is at the first dash, so "1-2-3" leaves "2-3" as its end, which is not all
      // digits, and the item is ignored. An item starting with a dash never gets here.
      std::string first = item.substr(0, dash), second = item.substr(dash + 1);
      if (all_digits(first) && all_digits(second)) {
        uint64_t from = to_processor(first), to = to_processor(second);
        // Bits above the last processor all land on the last one, so the
        // range is walked only up to it.
        for (uint64_t n = from; n <= to && n <= last; ++n) mask |= bit(n);
        // With 8 processors "6-9" sets bits 6 and 7 in the loop, but "10-12" never enters it and
        // gets bit 7 only from this line.
        if (from <= to && to > last) mask |= bit(last);
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // For example, "0-2,5" on 8 processors gives 0x27.
  return mask;
}

uint64_t affinity_list_mask(const std::string& text) { return affinity_list_mask(text, aio::processor_count()); }

std::string affinity_mask_text(uint64_t mask) {
  // Processor 0 is the rightmost character, so the mask 5 ends in "101".
  std::string text(64, '0');
  for (int cpu = 0; cpu < 64; ++cpu)
    if (mask & (uint64_t{1} << cpu)) text[size_t(63 - cpu)] = '1';
  return text;
}
