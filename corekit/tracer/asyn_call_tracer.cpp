#include "corekit/tracer/asyn_call_tracer.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_format.h"
#include "corekit/internal/log_records.h"
#include "corekit/internal/pool_object.h"
#include "corekit/tracer/stack_records.h"

namespace {

constexpr int32_t kFrame = 1;
constexpr int32_t kStep = 0;

void copy_name(char (&target)[260], const char* name) {
  std::snprintf(target, sizeof target, "%s", name ? name : "");
}

}  // namespace

AsynCallTracer::AsynCallTracer() = default;

AsynCallTracer::AsynCallTracer(int threshold) : threshold_(threshold) {}

AsynCallTracer::AsynCallTracer(const AsynCallTracer& other) : GMRefCounterBase(other) {
  GMAutoLock guard(other.lock_);
  copy_locked(other);
}

AsynCallTracer& AsynCallTracer::operator=(const AsynCallTracer& other) {
  if (this == &other) return *this;
  AsynCallTracer copy(other);  // a snapshot, taken under the source's lock only
  GMAutoLock guard(lock_);
  free_items();
  copy_locked(copy);
  copy.threshold_ = -1;  // the snapshot logs nothing when it goes
  return *this;
}

AsynCallTracer::~AsynCallTracer() {
  if (threshold_ >= 0) log(unsigned(threshold_));
  free_items();
}

// Every item is copied; the stacks and last_ended_ point at the copies.
void AsynCallTracer::copy_locked(const AsynCallTracer& other) {
  std::unordered_map<const CallTraceItem*, CallTraceItem*> copies;
  for (const CallTraceItem* item : other.items_) {
    auto* copy = corekit::detail::pool_new<CallTraceItem>(*item);
    items_.push_back(copy);
    copies[item] = copy;
  }
  for (const CallTraceItem* frame : other.frames_) frames_.push_back(copies[frame]);
  for (const CallTraceItem* path : other.paths_) paths_.push_back(copies[path]);
  last_ended_ = other.last_ended_ ? copies[other.last_ended_] : nullptr;
  depth_ = other.depth_;
  last_tick_ = other.last_tick_;
  last_was_begin_ = other.last_was_begin_;
  root_steps_ = other.root_steps_;
  enabled_ = other.enabled_;
  threshold_ = other.threshold_;
}

void AsynCallTracer::free_items() {
  for (CallTraceItem* item : items_) corekit::detail::pool_delete(item);
  items_.clear();
  frames_.clear();
  paths_.clear();
  last_ended_ = nullptr;
}

void AsynCallTracer::enable() {
  GMAutoLock guard(lock_);
  enabled_ = true;
}

void AsynCallTracer::disable() {
  GMAutoLock guard(lock_);
  enabled_ = false;
}

CallTraceItem* AsynCallTracer::new_item(const char* name, uint64_t time, int32_t kind, uint32_t depth,
                                        uint32_t count, bool ended) {
  auto* item = corekit::detail::pool_new<CallTraceItem>();
  copy_name(item->name, name);
  item->time = time;
  item->kind = kind;
  item->depth = depth;
  item->count = count;
  item->ended = ended;
  items_.push_front(item);
  return item;
}

// The number of the next step: counted in the innermost frame, or outside
// any frame.
uint32_t AsynCallTracer::next_step_number() {
  if (!frames_.empty()) return ++frames_.back()->count;
  return uint32_t(++root_steps_);
}

CallTraceItem* AsynCallTracer::begin_frame(const char* name) {
  GMAutoLock guard(lock_);
  if (!enabled_) return nullptr;
  const uint64_t now = GMMonotonicMs();
  if (!name) name = "";
  if (last_tick_ != 0) {
    const char* last_frame = "O";
    if (!last_was_begin_)
      last_frame = last_ended_ ? last_ended_->name : "O";
    else if (!frames_.empty())
      last_frame = frames_.back()->name;
    char gap[kGMFormatLarge];
    GMFormat1024(gap, "%s %s -> BEGIN %s", last_was_begin_ ? "BEGIN" : "END", last_frame, name);
    uint32_t depth = frames_.empty() ? 1 : frames_.back()->depth;
    uint32_t number = next_step_number();
    new_item(gap, now - last_tick_, kStep, depth, number, true);
  }
  last_was_begin_ = true;
  last_tick_ = now;
  ++depth_;
  CallTraceItem* frame = new_item(name, now, kFrame, uint32_t(depth_), 0, false);
  frames_.push_back(frame);
  return frame;
}

void AsynCallTracer::end_frame(CallTraceItem* item) {
  GMAutoLock guard(lock_);
  if (!enabled_) return;
  if (frames_.empty()) {
    corekit::detail::write_error("AsynCallTracer::%s 前面存在不平衡的begin & end frame", item ? item->name : "");
    return;
  }
  if (item != frames_.back()) {
    corekit::detail::write_error("AsynCallTracer::%s 可能没有end frame", frames_.back()->name);
    return;
  }
  const uint64_t now = GMMonotonicMs();
  if (!last_was_begin_) {
    char gap[kGMFormatLarge];
    GMFormat1024(gap, "END %s -> END %s", last_ended_ ? last_ended_->name : "O", item->name);
    new_item(gap, now - last_tick_, kStep, item->depth, ++item->count, true);
  }
  frames_.pop_back();
  item->ended = true;
  item->time = now - item->time;
  --depth_;
  last_tick_ = now;
  last_was_begin_ = false;
  last_ended_ = item;
}

void AsynCallTracer::begin_path(const char* name) {
  GMAutoLock guard(lock_);
  if (!enabled_) return;
  uint32_t number = next_step_number();
  paths_.push_back(new_item(name, GMMonotonicMs(), kStep, uint32_t(depth_), number, false));
}

void AsynCallTracer::end_path() {
  GMAutoLock guard(lock_);
  if (!enabled_ || paths_.empty()) return;
  CallTraceItem* path = paths_.back();
  paths_.pop_back();
  path->ended = true;
  path->time = GMMonotonicMs() - path->time;
}

void AsynCallTracer::stack_locked(std::string& text, uint64_t now) const {
  text.clear();
  for (const CallTraceItem* item : items_) {
    uint64_t time = item->time;
    if (!item->ended) {
      std::printf("not end\n");
      time = now >= item->time ? now - item->time : 0;
    }
    char prefix[kGMFormatShort];
    int length = item->kind == kFrame
                     ? GMFormat100(prefix, "%-2u-- %-4llu ", item->depth, static_cast<unsigned long long>(time))
                     : GMFormat100(prefix, "%-2u.%-u %-4llu ", item->depth, item->count,
                                   static_cast<unsigned long long>(time));
    if (length > 0) text.append(prefix, size_t(length));
    text.append(item->name);
    text.push_back('\n');
  }
}

void AsynCallTracer::get_stack(std::string& text) {
  GMAutoLock guard(lock_);
  stack_locked(text, GMMonotonicMs());
}

void AsynCallTracer::log(unsigned min_ms) {
  std::string stack;
  {
    GMAutoLock guard(lock_);
    if (!frames_.empty()) corekit::detail::write_error("AsynCallTracer::begin end frame not balance");
    if (items_.empty()) return;
    const uint64_t now = GMMonotonicMs();
    const CallTraceItem* outermost = items_.back();
    uint64_t took = outermost->ended ? outermost->time : (now >= outermost->time ? now - outermost->time : 0);
    if (took < min_ms) return;
    stack_locked(stack, now);
  }
  corekit::detail::write_stack_warnings(stack);
}
