// GMInterval: the one way code reads a fixed interval of the system (the
// 1 s, 2 s, 5 s and minute-long periods it waits on), so that tests, and
// only tests, can shorten them.
//
//   constexpr GMInterval kRegisterPeriod{"log.register", 1000};
//   event.wait(int(kRegisterPeriod.ms()));
//
// ms() is the nominal value times a process-wide scale:
//   - REPLAYER_INTERVAL_SCALE in the environment, a factor such as 0.01,
//     read once on first use (absent, unparsable, not finite or not above 0:
//     1.0). The helpers are a static library built into several shared
//     libraries, each with its own copy of this state; the environment is
//     what reaches all of them, and child processes too.
//   - gm::testing::set_interval_scale, which replaces that factor inside one
//     copy (one library or one test program).
// A nonzero interval never scales to 0: the result is at least 1 ms.
// gm::testing::replace_interval sets one named interval to an exact value
// (not scaled), for a test that needs one period changed and the rest kept.
//
// Production code never calls gm::testing. Thread-safe: ms() may be called
// from any thread while a test changes the settings.
#pragma once

#include <cstdint>

class GMInterval {
 public:
  constexpr GMInterval(const char* name, uint32_t nominal_ms) : name_(name), nominal_ms_(nominal_ms) {}

  const char* name() const { return name_; }
  constexpr uint32_t nominalMs() const { return nominal_ms_; }
  // The interval to wait, in milliseconds, after scaling or replacement.
  uint32_t ms() const;

 private:
  const char* name_;
  uint32_t nominal_ms_;
};

namespace gm::testing {

// Scales every interval of this copy of the helpers by `scale` (> 0); a
// scale of 0 or below returns to the environment's factor.
void set_interval_scale(double scale);

// The factor in force (the override or the environment's).
double interval_scale();

// Makes the interval named `name` exactly `ms` milliseconds.
void replace_interval(const char* name, uint32_t ms);

// Drops every override and replacement.
void reset_intervals();

// Scales intervals for one scope (a test), then restores the previous state.
class ScopedIntervalScale {
 public:
  explicit ScopedIntervalScale(double scale);
  ~ScopedIntervalScale();
  ScopedIntervalScale(const ScopedIntervalScale&) = delete;
  ScopedIntervalScale& operator=(const ScopedIntervalScale&) = delete;

 private:
  double previous_override_;
};

// Parses an environment value as the interval factor; 1.0 for anything
// that is not a finite number above 0. Exposed for tests.
double parse_interval_scale(const char* text);

}  // namespace gm::testing
