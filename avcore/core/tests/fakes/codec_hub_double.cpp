// A stand-in for the codec hub's start and end exports: it counts the calls
// and keeps the writers it was given. Tests reach the counts through
// CodecHubDoubleCounts (absent from the real hub).
#include <atomic>

#define DOUBLE_API extern "C" __attribute__((visibility("default")))

namespace {
using LogFun = void (*)(const char*, ...);
std::atomic<int> g_set_log_fun{0};
std::atomic<int> g_enter{0};
std::atomic<int> g_leave{0};
std::atomic<LogFun> g_message{nullptr};
}  // namespace

DOUBLE_API void SetLogFun(LogFun message, LogFun, LogFun, LogFun) {
  g_message = message;
  ++g_set_log_fun;
}

DOUBLE_API int EnterCodec() {
  ++g_enter;
  return 1;
}

DOUBLE_API void LeaveCodec() { ++g_leave; }

struct CodecHubDoubleCountsRecord {
  int setLogFun;
  int enter;
  int leave;
  LogFun message;
};

DOUBLE_API CodecHubDoubleCountsRecord CodecHubDoubleCounts() {
  return {g_set_log_fun.load(), g_enter.load(), g_leave.load(), g_message.load()};
}
