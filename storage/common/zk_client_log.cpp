#include "storage/common/zk_client_log.h"

#include <zookeeper/zookeeper.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "log/log_sink.h"

namespace zkauth {
namespace {

constexpr uint64_t kClientLogMask = 0x100000000000000ull;
constexpr size_t kLongestLine = 4096;  // a longer line is logged in pieces

void log_line(const std::string& line) {
  if (line.empty()) return;
  xlog(client_line_level(line.c_str()), kClientLogMask, "ZOOKEEPER_CLIENT", "zookeeper", __FILE__, __LINE__, "%s",
       line.c_str());
}

// The stream's write function: whole lines are logged, a part line waits
// for its end. The stream's own lock serialises the calls.
ssize_t write_lines(void* cookie, const char* data, size_t size) {
  auto& pending = *static_cast<std::string*>(cookie);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' || pending.size() >= kLongestLine) {
      log_line(pending);
      pending.clear();
      if (data[i] == '\n') continue;
    }
    pending.push_back(data[i]);
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

int client_line_level(const char* line) {
  static constexpr struct {
    const char* tag;
    int level;
  } kTags[] = {{":ZOO_ERROR@", 3}, {":ZOO_WARN@", 2}, {":ZOO_INFO@", 1}, {":ZOO_DEBUG@", 0}};
  for (const auto& t : kTags)
    if (std::strstr(line, t.tag) != nullptr) return t.level;
  return 1;
}

void route_client_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process, as the stream does: the client may write
    // at any time, up to the process's last exit handler. Held by a static
    // so that it stays reachable: the stream alone does not show the leak
    // checker the string it writes into.
    static std::string* const pending = new std::string;
    FILE* stream = fopencookie(pending, "w", cookie_io_functions_t{nullptr, &write_lines, nullptr, nullptr});
    if (stream == nullptr) {
      xlog(2, kClientLogMask, "ZOOKEEPER_CLIENT", "route_client_log", __FILE__, __LINE__,
           "cannot make the ZooKeeper client's log stream: its lines go to stderr");
      return;
    }
    setvbuf(stream, nullptr, _IOLBF, 0);
    zoo_set_log_stream(stream);
  });
}

}  // namespace zkauth
