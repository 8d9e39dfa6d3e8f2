#include "base/gmhelper/gm_interval.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

double environment_scale() {
  static const double scale = gm::testing::parse_interval_scale(std::getenv("REPLAYER_INTERVAL_SCALE"));
  return scale;
}

// 0 when no override is set.
std::atomic<double>& override_scale() {
  static std::atomic<double> scale{0.0};
  return scale;
}

struct Replacements {
  std::mutex mutex;
  std::map<std::string, uint32_t> by_name;  // guarded by mutex
  std::atomic<bool> any{false};
};

Replacements& replacements() {
  static Replacements table;
  return table;
}

bool find_replacement(const char* name, uint32_t& ms) {
  Replacements& table = replacements();
  if (!table.any.load(std::memory_order_acquire) || name == nullptr) return false;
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

double parse_interval_scale(const char* text) {
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0) return 1.0;
  return value;
}

void set_interval_scale(double scale) {
  override_scale().store(scale > 0.0 && std::isfinite(scale) ? scale : 0.0);
}

double interval_scale() {
  double scale = override_scale().load();
  return scale > 0.0 ? scale : environment_scale();
}

void replace_interval(const char* name, uint32_t ms) {
  Replacements& table = replacements();
  std::lock_guard guard(table.mutex);
  table.by_name[name] = ms;
  table.any.store(true, std::memory_order_release);
}

void reset_intervals() {
  override_scale().store(0.0);
  Replacements& table = replacements();
  std::lock_guard guard(table.mutex);
  table.by_name.clear();
  table.any.store(false, std::memory_order_release);
}

ScopedIntervalScale::ScopedIntervalScale(double scale) : previous_override_(override_scale().load()) {
  set_interval_scale(scale);
}

ScopedIntervalScale::~ScopedIntervalScale() { override_scale().store(previous_override_); }

}  // namespace gm::testing
