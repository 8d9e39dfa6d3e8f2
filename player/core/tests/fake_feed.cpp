// A stand-in recording feed for the coordinator's tests: the ten exports,
// a push thread that runs jobs the test hands it, and a log of calls.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "player/core/tests/fake_feed.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards the call log, the job queue and the running flag. It is not recursive, so a function that
// logs must finish its note() before taking it.
std::mutex g_mutex;
// Shared by two kinds of waiter, the push loop and fake_feed_wait_started, so signals go to all of
// them and each rechecks its own condition.
std::condition_variable g_changed;
std::string g_calls;                                      // guarded by g_mutex
std::deque<std::pair<void (*)(void*), void*>> g_jobs;     // guarded by g_mutex
bool g_running = false;                                   // guarded by g_mutex
std::thread g_push;
std::atomic<DpCmdCallback> g_cmd{nullptr};
std::atomic<DpDataCallback> g_data{nullptr};
std::atomic<bool> g_refuse_seeks{false};
// Runs once inside the next dp_set_palytime, before its answer is read.
std::atomic<void (*)(void*)> g_during_seek{nullptr};
// Read only after g_during_seek was found set, so it must be stored before the job.
std::atomic<void*> g_during_seek_arg{nullptr};
// The seeks dp_set_palytime accepted, and the last one's place.
std::atomic<int> g_seeks_taken{0};
std::atomic<int> g_last_seek_taken{-1};

void note(const std::string& call) {
  std::lock_guard lock(g_mutex);
  g_calls += call + "\n";
}

// Takes one job at a time in the order queued. The lock is dropped while a job runs, because the
// job may call exports that take it, such as those that log or take the log.
void push_loop() {
  std::unique_lock lock(g_mutex);
  for (;;) {
    g_changed.wait(lock, [] { return !g_running || !g_jobs.empty(); });
    // Checked before the queue is read, so a stop wins over jobs still waiting.
    if (!g_running) return;
    auto job = g_jobs.front();
    g_jobs.pop_front();
    lock.unlock();
    job.first(job.second);
    lock.lock();
  }
}

}  // namespace

FAKE_EXPORT void dp_set_cmd_callback(DpCmdCallback callback) {
  g_cmd = callback;
  note("dp_set_cmd_callback");
}
FAKE_EXPORT void dp_set_data_callback(DpDataCallback callback) {
  g_data = callback;
  note("dp_set_data_callback");
}
// The call is logged before the state is looked at, so a start refused because the feed already
// runs shows in the log too. The new thread blocks on the mutex until this function lets go of it.
FAKE_EXPORT bool dp_start(const char* address) {
  note(std::string("dp_start:") + address);
  std::lock_guard lock(g_mutex);
  if (g_running) return false;
  g_running = true;
  g_push = std::thread(push_loop);
  g_changed.notify_all();
  return true;
}
// Jobs not yet begun are dropped, while one already running is waited for. A second stop finds
// nothing to join and only logs. It must not be called from a job, since the push thread cannot
// join itself.
FAKE_EXPORT void dp_stop() {
  note("dp_stop");
  {
    std::lock_guard lock(g_mutex);
    g_running = false;
    g_jobs.clear();
  }
  g_changed.notify_all();
  // Joined without the lock, which the push thread needs in order to see the flag and leave.
  if (g_push.joinable()) g_push.join();
}
#if !defined(FAKE_FEED_WITHOUT_PAUSE)
FAKE_EXPORT void dp_pause() { note("dp_pause"); }
#endif
FAKE_EXPORT void dp_resume() { note("dp_resume"); }
FAKE_EXPORT bool dp_set_palytime(int seconds) {
  note("dp_set_palytime:" + std::to_string(seconds));
  // The exchange empties the slot, so the job runs for one seek only. It runs before the refusal
  // is read and can therefore still change this seek's answer.
  if (void (*job)(void*) = g_during_seek.exchange(nullptr)) job(g_during_seek_arg.load());
  if (g_refuse_seeks.load()) return false;
  g_last_seek_taken = seconds;
  ++g_seeks_taken;
  return true;
}
FAKE_EXPORT bool dp_set_big_stream_window_mode(const DpWindowKey* key) {
  note("dp_set_big_stream_window_mode:" + std::to_string(key != nullptr ? key->user_id : -1));
  return true;
}
FAKE_EXPORT bool dp_set_small_stream_window_mode() {
  note("dp_set_small_stream_window_mode");
  return true;
}
FAKE_EXPORT bool dp_set_single_window_mode(const DpWindowKey* key) {
  note("dp_set_single_window_mode:" + std::to_string(key != nullptr ? key->user_id : -1));
  return true;
}

FAKE_EXPORT void fake_feed_during_seek(void (*job)(void*), void* arg) {
  // The argument goes in first: a seek that finds the job must also find its argument.
  g_during_seek_arg = arg;
  g_during_seek = job;
}

FAKE_EXPORT int fake_feed_seeks_taken(int* last_seconds) {
  if (last_seconds != nullptr) *last_seconds = g_last_seek_taken.load();
  return g_seeks_taken.load();
}

// Empties the log even when the text was cut or no buffer was given. The result is the full
// length: with 30 characters logged and a size of 10, 9 are copied, out[9] ends the text and 30 is
// returned.
FAKE_EXPORT int fake_feed_take_calls(char* out, int size) {
  std::lock_guard lock(g_mutex);
  const int n = static_cast<int>(g_calls.size());
  if (out != nullptr && size > 0) {
    const int copied = n < size - 1 ? n : size - 1;
    std::memcpy(out, g_calls.data(), static_cast<size_t>(copied));
    out[copied] = '\0';
  }
  g_calls.clear();
  return n;
}
FAKE_EXPORT bool fake_feed_on_push_thread(void (*job)(void*), void* arg) {
  {
    std::lock_guard lock(g_mutex);
    if (!g_running) return false;
    g_jobs.emplace_back(job, arg);
  }
  g_changed.notify_all();
  return true;
}
FAKE_EXPORT void fake_feed_wait_started() {
  std::unique_lock lock(g_mutex);
  g_changed.wait(lock, [] { return g_running; });
}
FAKE_EXPORT void fake_feed_refuse_seeks(bool refuse) { g_refuse_seeks = refuse; }
FAKE_EXPORT void fake_feed_cmd(int code, void* payload) {
  if (DpCmdCallback cmd = g_cmd.load()) cmd(code, payload);
}
FAKE_EXPORT void fake_feed_data(const DpFrameInfo* info, const void* data, int length) {
  if (DpDataCallback data_cb = g_data.load()) data_cb(info, data, length);
}
