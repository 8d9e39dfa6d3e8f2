/*
 * Turns each callback into a line of text that a test can compare. The functions handed out by
 * table() format their arguments through log(), which appends under g_mutex. The log, the answer
 * and the counter are process-wide, so they carry over between tests until reset() runs.
 */
#include "player/core/tests/test_callbacks.h"

#include <sstream>
#include <utility>

namespace test_callbacks {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_log;                             // guarded by g_mutex
std::function<uint64_t(int32_t, bool, bool)> g_answer;      // guarded by g_mutex
uint64_t g_next = 7001;                                     // guarded by g_mutex

template <typename... T>
void log(const char* name, T... values) {
  // Arguments follow the name, each after a colon, bools as 0 or 1: acquire(5, false, true) gives
  // "acquire:5:0:1".
  std::ostringstream out;
  out << name;
  ((out << ':' << values), ...);
  std::lock_guard lock(g_mutex);
  g_log.push_back(out.str());
}

uint64_t acquire(int32_t user, bool is_data, bool show) {
  log("acquire", user, is_data, show);
  std::function<uint64_t(int32_t, bool, bool)> answer;
  {
    std::lock_guard lock(g_mutex);
    if (!g_answer) return g_next++;
    // Copied so that it runs unlocked: an answer calling take() or set_window_answer() would
    // otherwise deadlock on g_mutex.
    answer = g_answer;
  }
  return answer(user, is_data, show);
}
void release(int64_t handle, int32_t kind) { log("release", handle, kind); }
void total(int64_t ms) { log("total", ms); }
void empty() { log("catch_empty"); }
void unempty() { log("catch_unempty"); }
void position(int64_t ms, int64_t total_ms) { log("position", ms, total_ms); }
void over() { log("play_over"); }
void error(const char* text) { log("play_error", text != nullptr ? text : "(null)"); }
void cache(int64_t start, int64_t end) { log("cache", start, end); }
void files(std::list<FilePlayTimeInfo> list) { log("files", list.size()); }
// Each window ends in ';', so an empty list logs "layout:".
void layout(std::list<WindowsLayout> list) {
  std::ostringstream out;
  for (const WindowsLayout& w : list) {
    out << w.canvas_width << 'x' << w.canvas_height << '/' << w.user_id << '/' << w.is_data << '/' << w.window_type
        << '/' << w.x << ',' << w.y << ',' << w.width << ',' << w.height << ';';
  }
  log("layout", out.str());
}

}  // namespace

void reset() {
  std::lock_guard lock(g_mutex);
  g_log.clear();
  g_answer = nullptr;
  g_next = 7001;
}

std::vector<std::string> take() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_log, {});
}

PlayCallBacks table() {
  // Positional: swapping entries of equal signature, such as empty and over, would still compile.
  return {acquire, release, total, empty, unempty, position, over, error, cache, files, layout};
}

void set_window_answer(std::function<uint64_t(int32_t, bool, bool)> answer) {
  std::lock_guard lock(g_mutex);
  g_answer = std::move(answer);
}

}  // namespace test_callbacks
