/*
 * Collects operation durations and writes a summary of them from a thread of its own. count_op
 * looks up the group, then the operation, making either when missing, and feeds the record's three
 * windows. Every 5 seconds the output thread walks the same maps under shared locks, formats one
 * line per active operation and picks the log level from the thresholds. Records stay in place
 * until the counter is destroyed, which is why references to them may be used after the locks are
 * released.
 */
#include "corekit/opcounter/xop_counter.h"

#include <atomic>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "base/gmhelper/gm_format.h"
#include "base/gmhelper/gm_interval.h"
#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/gm_rw_lock.h"
#include "base/gmhelper/gm_sys_event.h"
#include "base/gmhelper/gm_thread.h"
#include "corekit/internal/log_records.h"
#include "corekit/stat/statistics.h"

namespace {

constexpr GMInterval kOutputPeriod{"xopcounter.output", 5000};
// The three windows are 10 turns of these.
constexpr GMInterval kLongTurn{"xopcounter.window.10m", 60000};
constexpr GMInterval kMiddleTurn{"xopcounter.window.1m", 6000};
constexpr GMInterval kShortTurn{"xopcounter.window.5s", 500};
constexpr uint32_t kPeriods = 10;
constexpr size_t kPartLength = 899;  // longest text of one summary part

enum class Level { debug, warning, error };

// Index 0 is the 10-minute window, 1 the 1-minute and 2 the 5-second one; the summary's columns
// depend on this order.
struct OpRecord {
  TotalStat counts[3];
  RateStat averages[3];
  ExtremeValueStat maxima[3];
  // No duration exceeds the largest 64-bit value, so the threshold is off until it is set.
  std::atomic<uint64_t> warning_threshold{~uint64_t(0)};
  std::atomic<uint64_t> error_threshold{~uint64_t(0)};

  OpRecord()
      : counts{{kLongTurn.ms(), kPeriods}, {kMiddleTurn.ms(), kPeriods}, {kShortTurn.ms(), kPeriods}},
        averages{{kLongTurn.ms(), kPeriods}, {kMiddleTurn.ms(), kPeriods}, {kShortTurn.ms(), kPeriods}},
        maxima{{true, kLongTurn.ms(), kPeriods}, {true, kMiddleTurn.ms(), kPeriods}, {true, kShortTurn.ms(), kPeriods}} {
    for (int w = 0; w < 3; ++w) {
      counts[w].start();
      averages[w].start();
      maxima[w].start();
    }
  }
  ~OpRecord() {
    for (int w = 0; w < 3; ++w) {
      counts[w].stop();
      averages[w].stop();
      maxima[w].stop();
    }
  }
};

struct Group {
  GMRWLock lock;
  std::map<std::string, std::unique_ptr<OpRecord>> operations;  // guarded by lock
};

// Looks `key` up under `lock` shared; when missing, re-takes the lock
// exclusively, looks again and makes it.
template <typename Value>
Value& find_or_make(GMRWLock& lock, std::map<std::string, std::unique_ptr<Value>>& map, const char* key) {
  // std::string must not be built from a null pointer.
  std::string name = key ? key : "";
  lock.lockShared();
  auto found = map.find(name);
  if (found != map.end()) {
    // The reference outlives the lock: the value sits behind a unique_ptr, so later insertions do
    // not move it, and entries are not erased while the counter lives.
    Value& value = *found->second;
    lock.unlockShared();
    return value;
  }
  lock.unlockShared();
  lock.lockExclusive();
  // Another thread may have made the entry between the two locks; a null slot means that this call
  // has to make it.
  auto& slot = map[name];
  if (!slot) slot = std::make_unique<Value>();
  Value& value = *slot;
  lock.unlockExclusive();
  return value;
}

void write_part(Level level, const std::string& text) {
  switch (level) {
    case Level::debug: corekit::detail::write_debug("XOPCounter::output_proc->%s", text.c_str()); break;
    case Level::warning: corekit::detail::write_warning("XOPCounter::output_proc->%s", text.c_str()); break;
    case Level::error: corekit::detail::write_error("XOPCounter::output_proc->%s", text.c_str()); break;
  }
}

}  // namespace

// Shared by the callers and the output thread. When both locks are held, the outer one is taken
// before a group's; record() releases the first before it takes the second.
struct XOPCounter::State {
  std::atomic<bool> running{true};
  GMSysEvent wake;  // manual reset: ends the output thread's wait early
  GMRWLock lock;
  std::map<std::string, std::unique_ptr<Group>> groups;  // guarded by lock
  std::unique_ptr<GMThread> thread;

  static void output_proc(void* object, void*) {
    auto* state = static_cast<State*>(object);
    while (state->running.load(std::memory_order_acquire)) {
      state->wake.wait(int(kOutputPeriod.ms()));
      // The reset comes before the check of running. The destructor clears running before it sets
      // the event, so a wake-up wiped out here is still noticed by the check.
      state->wake.reset();
      if (!state->running.load(std::memory_order_acquire)) break;
      state->output();
    }
  }

  // Shared locks let count_op go on with known operations during the writing; only adding a new
  // group or operation has to wait.
  void output() {
    lock.lockShared();
    for (auto& [group_name, group] : groups) {
      group->lock.lockShared();
      output_group(group_name, *group);
      group->lock.unlockShared();
    }
    lock.unlockShared();
  }

  // A part is written before a line would take it beyond kPartLength
  // characters, so that with its prefix and the record head it fits one
  // log line whole (a longer line would be cut by the logging library).
  void output_group(const std::string& name, Group& group) {
    int part = 1;
    char head[kGMFormatShort];
    GMFormat100(head, ":%d", part);
    // Only part 1 carries the column heading; later parts start with the name and number alone.
    std::string text = name + head + "(10m 1m 5s)";
    Level level = Level::debug;
    int lines = 0;
    auto flush = [&] {
      write_part(level, text);
      ++part;
      GMFormat100(head, ":%d", part);
      text = name + head;
      // The level belongs to one part, so an error in part 1 does not raise part 2.
      level = Level::debug;
      lines = 0;
    };
    for (auto& [op_name, record] : group.operations) {
      uint64_t counts[3], maxima[3];
      double averages[3];
      for (int w = 0; w < 3; ++w) {
        counts[w] = record->counts[w].get_total();
        averages[w] = record->averages[w].get_rate();
        maxima[w] = record->maxima[w].get_ev();
      }
      // An idle operation adds no line, and a group with only idle ones leaves lines at 0 and
      // writes nothing.
      if (counts[0] == 0 && counts[1] == 0 && counts[2] == 0) continue;
      char line[kGMFormatLarge];
      GMFormat1024(line, "\n%-16s count:(%3llu %3llu %3llu) av time(%3.0f %3.0f %3.0f) max time(%3llu %3llu %3llu)",
                   op_name.c_str(), (unsigned long long)counts[0], (unsigned long long)counts[1],
                   (unsigned long long)counts[2], averages[0], averages[1], averages[2],
                   (unsigned long long)maxima[0], (unsigned long long)maxima[1], (unsigned long long)maxima[2]);
      // With 850 characters held, a line of 49 still fits and one of 50 starts a new part.
      // Checking lines keeps a part with no operations from being written. The flush must precede
      // the level choice, so that the level goes to the part that gets this line.
      if (lines > 0 && text.size() + std::strlen(line) > kPartLength) flush();
      uint64_t longest = std::max(maxima[0], std::max(maxima[1], maxima[2]));
      // The comparison is strict: with a warning threshold of 100 and an error threshold of 500, a
      // longest duration of 500 gives a warning and 501 an error. The test for debug below keeps a
      // later warning from lowering an error.
      if (record->error_threshold.load(std::memory_order_relaxed) < longest)
        level = Level::error;
      else if (record->warning_threshold.load(std::memory_order_relaxed) < longest && level == Level::debug)
        level = Level::warning;
      text += line;
      ++lines;
    }
    if (lines > 0) flush();
  }

  OpRecord& record(const char* group, const char* operation) {
    Group& g = find_or_make(lock, groups, group);
    return find_or_make(g.lock, g.operations, operation);
  }
};

// The event must exist before the thread starts, because output_proc waits on it at once. If the
// thread cannot start, operations are still counted but no summary is written.
XOPCounter::XOPCounter() : state_(new State) {
  state_->wake.create(false);
  state_->thread = std::make_unique<GMThread>();
  if (state_->thread->start()) state_->thread->run(state_, &State::output_proc, nullptr);
}

// The order matters: running is cleared before the wake-up so that the thread sees it, and the
// thread is let go before the records it reads are freed.
XOPCounter::~XOPCounter() {
  state_->running.store(false, std::memory_order_release);
  state_->wake.set();
  state_->thread.reset();  // waits for the thread, or lets it end when destroyed on it
  state_->lock.lockExclusive();
  state_->groups.clear();
  state_->lock.unlockExclusive();
  delete state_;
}

// Each window takes a 1 for the count and the duration for both the average and the maximum. No
// map lock is held by then.
void XOPCounter::count_op(const char* group, const char* operation, uint64_t duration_ms) {
  OpRecord& r = state_->record(group, operation);
  for (int w = 0; w < 3; ++w) {
    r.counts[w].count_new_value(1);
    r.averages[w].count_new_value(duration_ms);
    r.maxima[w].count_new_value(duration_ms);
  }
}

// Makes the record if needed, so a threshold can be set before the first operation is counted;
// until then the zero counts keep it out of the summary.
void XOPCounter::set_warning_threshold(const char* group, const char* operation, uint64_t ms) {
  state_->record(group, operation).warning_threshold.store(ms, std::memory_order_relaxed);
}

void XOPCounter::set_error_threshold(const char* group, const char* operation, uint64_t ms) {
  state_->record(group, operation).error_threshold.store(ms, std::memory_order_relaxed);
}

namespace {

GMLock& singleton_lock() {
  // Never freed, so inst and destroy can still lock it while static destructors run.
  static GMLock* const lock = new GMLock;
  return *lock;
}
std::atomic<XOPCounter*> g_counter{nullptr};

}  // namespace

// The first load avoids the lock once the counter exists; its acquire pairs with the release
// store, so the finished object is visible. The second load can be relaxed because the lock orders
// it. If memory for the object runs out, null is returned and the next call tries again.
XOPCounter* XSingleton<XOPCounter>::inst() {
  XOPCounter* counter = g_counter.load(std::memory_order_acquire);
  if (counter) return counter;
  GMAutoLock guard(singleton_lock());
  counter = g_counter.load(std::memory_order_relaxed);
  if (!counter) {
    counter = new (std::nothrow) XOPCounter;
    g_counter.store(counter, std::memory_order_release);
  }
  return counter;
}

void XSingleton<XOPCounter>::destroy() {
  GMAutoLock guard(singleton_lock());
  // The pointer is cleared before the destructor runs, so a repeated destroy deletes null, which
  // does nothing, and a later inst() makes a new counter.
  delete g_counter.exchange(nullptr, std::memory_order_acq_rel);
}
