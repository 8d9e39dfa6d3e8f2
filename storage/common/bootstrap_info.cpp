/*
 * Renders a BootstrapInfo as text without changing it. Both host lists come from join_hosts, which
 * walks the meta nodes in map order and, when asked, swaps in public addresses. The log record
 * uses the unmapped list and then adds the mappings.
 */
#include "storage/common/bootstrap_info.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string join_hosts(const BootstrapInfo& info, bool mapped) {
  std::string list;
  for (const auto& [host, port] : info.meta_nodes) {
    const std::string* shown = &host;
    if (mapped) {
      // A host without a mapping keeps its own text, and the port stays the meta node's in either
      // case.
      auto found = info.private_to_public.find(host);
      if (found != info.private_to_public.end()) shown = &found->second;
    }
    if (!list.empty()) list += ',';
    list += *shown + ':' + std::to_string(port);
  }
  return list;
}

// One piece of the log text, cut at 1023 characters.
std::string piece(const std::string& text) { return text.size() > 1023 ? text.substr(0, 1023) : text; }

}  // namespace

std::string BootstrapInfo::host_list() const { return join_hosts(*this, false); }

std::string BootstrapInfo::mapped_host_list() const { return join_hosts(*this, true); }

std::string BootstrapInfo::to_string() const {
  char time[64];
  std::snprintf(time, sizeof time, "服务器时间:%" PRIu64 "\n", static_cast<uint64_t>(server_time));
  std::string text = time;
  text += piece("metanode_addr_list:" + host_list());
  text += "\n映射地址个数:" + std::to_string(private_to_public.size());
  // The leading newline counts toward the cut, so an overlong mapping keeps 1022 characters of its
  // own.
  for (const auto& [from, to] : private_to_public) text += piece("\n" + from + "->" + to);
  return text;
}
