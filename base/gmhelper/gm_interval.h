// GMInterval: the one way code reads a fixed interval of the system (the
// 1 s, 2 s, 5 s and minute-long periods it waits on), so that tests, and
// only tests, can shorten them.
//
//   constexpr GMInterval kRegisterPeriod{"log.register", 1000};
//   event.wait(int(kRegisterPeriod.ms()));
//
// ms() is the nominal value times a process-wide scale (1.0 unless a test
// set another), or an exact value a test put in its place. Nothing outside
// the process changes them: no environment variable, file or argument is
// read, so a program waits the same in any shell and hands nothing on to
// the programs it starts.
//
// The helpers are a static library built into several shared libraries of
// one process, each with its own copy of this code. Every copy in a shared
// library exports one accessor of its settings (gm_interval_settings: a
// library's version script lists it, and scripts/check_exports.sh fails a
// library that carries a copy and hides it), and every copy, a program's
// own too, uses the first one the program's global scope finds, so a
// setting made by a test reaches the intervals of the program and of every
// library of ours in the process, those loaded later too. A process
// without such a library keeps its own.
//
// A nonzero interval never scales to 0: the result is at least 1 ms.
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

// Scales every interval of the process by `scale` (> 0); a scale of 0 or
// below, or one that is not finite, returns to 1.0.
void set_interval_scale(double scale);

// The factor in force.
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
  double previous_;
};

}  // namespace gm::testing
