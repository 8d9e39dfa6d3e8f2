#include "base/gmhelper/gm_interval.h"

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

namespace {

// The settings of one copy of the helpers. Every copy in a process is
// built from this file in one build, so they agree on the layout.
struct IntervalSettings {
  std::atomic<double> scale{1.0};
  std::mutex mutex;
  std::map<std::string, uint32_t> by_name;  // guarded by mutex
  std::atomic<bool> any_replaced{false};
};

IntervalSettings& own_settings() {
  static IntervalSettings settings;
  return settings;
}

}  // namespace

// The accessor every copy exports; its name is fixed, as is the meaning of
// what it returns (scripts/check_exports.sh lets it through).
extern "C" __attribute__((visibility("default"))) void* gm_interval_settings() { return &own_settings(); }

namespace {

// The process's settings: those of the first copy found in the program's
// global scope (the program, then the libraries loaded with it), else this
// copy's own. Looked up through the program's handle, not RTLD_DEFAULT: a
// library linked with -Bsymbolic, as ours are, would find its own first.
IntervalSettings& settings() {
  static IntervalSettings* const found = [] {
    using Accessor = void* (*)();
    Accessor accessor = nullptr;
    if (void* program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD)) {
      accessor = reinterpret_cast<Accessor>(dlsym(program, "gm_interval_settings"));
      dlclose(program);
    }
    return accessor != nullptr ? static_cast<IntervalSettings*>(accessor()) : &own_settings();
  }();
  return *found;
}

bool find_replacement(const char* name, uint32_t& ms) {
  IntervalSettings& table = settings();
  if (!table.any_replaced.load(std::memory_order_acquire) || name == nullptr) return false;
  std::lock_guard guard(table.mutex);
  auto found = table.by_name.find(name);
  if (found == table.by_name.end()) return false;
  ms = found->second;
  return true;
}

}  // namespace

uint32_t GMInterval::ms() const {
  uint32_t replaced;
  if (find_replacement(name_, replaced)) return replaced;
  if (nominal_ms_ == 0) return 0;
  double scaled = double(nominal_ms_) * gm::testing::interval_scale();
  if (scaled < 1.0) return 1;
  if (scaled >= 4294967295.0) return UINT32_MAX;
  return uint32_t(std::llround(scaled));
}

namespace gm::testing {

void set_interval_scale(double scale) {
  settings().scale.store(scale > 0.0 && std::isfinite(scale) ? scale : 1.0);
}

double interval_scale() { return settings().scale.load(); }

void replace_interval(const char* name, uint32_t ms) {
  IntervalSettings& table = settings();
  std::lock_guard guard(table.mutex);
  table.by_name[name] = ms;
  table.any_replaced.store(true, std::memory_order_release);
}

void reset_intervals() {
  IntervalSettings& table = settings();
  table.scale.store(1.0);
  std::lock_guard guard(table.mutex);
  table.by_name.clear();
  table.any_replaced.store(false, std::memory_order_release);
}

ScopedIntervalScale::ScopedIntervalScale(double scale) : previous_(interval_scale()) { set_interval_scale(scale); }

ScopedIntervalScale::~ScopedIntervalScale() { set_interval_scale(previous_); }

}  // namespace gm::testing
