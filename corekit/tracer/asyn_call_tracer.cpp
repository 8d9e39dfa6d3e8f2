/*
 * Records a request's events as items in one newest-first list that owns them, while frames_,
 * paths_ and last_ended_ only point into it. begin_frame and end_frame keep the last event's tick
 * and kind, from which the next one derives a gap step; paths are recorded beside this and do not
 * affect gaps. Whatever can fail for want of memory is done before the state changes, so a lost
 * event leaves the lists and numbers consistent. The text is built under the lock, but log writes
 * it after letting go.
 */
#include "corekit/tracer/asyn_call_tracer.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_format.h"
#include "corekit/internal/log_records.h"
#include "corekit/internal/pool_object.h"
#include "corekit/tracer/stack_records.h"

namespace {

constexpr int32_t kFrame = 1;
constexpr int32_t kStep = 0;

// Cut at 259 characters.
void copy_name(char (&target)[260], const char* name) {
  if (!name) name = "";
  std::size_t length = strnlen(name, sizeof target - 1);
  std::memcpy(target, name, length);
  target[length] = '\0';
}

// An item in a pool block; null when none can be had.
CallTraceItem* make_item(const char* name, uint64_t time, int32_t kind, uint32_t depth, uint32_t count,
                         bool ended) {
  auto* item = corekit::detail::pool_new<CallTraceItem>();
  if (!item) return nullptr;
  copy_name(item->name, name);
  item->time = time;
  item->kind = kind;
  item->depth = depth;
  item->count = count;
  item->ended = ended;
  return item;
}

void no_memory(const char* what, const char* name) {
  corekit::detail::write_error("AsynCallTracer::%s->%s not recorded, no memory", what, name ? name : "");
}

}  // namespace

AsynCallTracer::AsynCallTracer() = default;

AsynCallTracer::AsynCallTracer(int threshold) : threshold_(threshold) {}

// Only the source is locked: no other thread can reach the object under construction.
AsynCallTracer::AsynCallTracer(const AsynCallTracer& other) : GMRefCounterBase(other) {
  GMAutoLock guard(other.lock_);
  copy_locked(other);
}

AsynCallTracer& AsynCallTracer::operator=(const AsynCallTracer& other) {
  if (this == &other) return *this;
  AsynCallTracer copy(other);  // a snapshot, taken under the source's lock only
  GMAutoLock guard(lock_);
  // copy_locked appends to the lists, so the old items must be gone first.
  free_items();
  copy_locked(copy);
  copy.threshold_ = -1;  // the snapshot logs nothing when it goes
  return *this;
}

AsynCallTracer::~AsynCallTracer() {
  // Must come before free_items, since log reads the items. It takes lock_ itself, so the lock
  // must not be held here.
  if (threshold_ >= 0) log(unsigned(threshold_));
  free_items();
}

// Every item is copied; the stacks and last_ended_ point at the copies.
void AsynCallTracer::copy_locked(const AsynCallTracer& other) {
  depth_ = other.depth_;
  last_tick_ = other.last_tick_;
  last_was_begin_ = other.last_was_begin_;
  root_steps_ = other.root_steps_;
  enabled_ = other.enabled_;
  threshold_ = other.threshold_;
  try {
    // Maps each source item to its copy. Frames, paths and last_ended_ refer to items that are
    // also in items_, so the lookups below find an entry.
    std::unordered_map<const CallTraceItem*, CallTraceItem*> copies;
    for (const CallTraceItem* item : other.items_) {
      auto* copy = corekit::detail::pool_new<CallTraceItem>(*item);
      if (!copy) throw std::bad_alloc();
      try {
        items_.push_back(copy);
      } catch (const std::bad_alloc&) {
        // The copy is not in items_ yet, so the free_items call in the outer handler would miss
        // it.
        corekit::detail::pool_delete(copy);
        throw;
      }
      copies[item] = copy;
    }
    for (const CallTraceItem* frame : other.frames_) frames_.push_back(copies[frame]);
    for (const CallTraceItem* path : other.paths_) paths_.push_back(copies[path]);
    last_ended_ = other.last_ended_ ? copies[other.last_ended_] : nullptr;
  } catch (const std::bad_alloc&) {
    free_items();
    // Back to the state before the first event; enabled_ and threshold_ keep the copied values, so
    // the copy can still record.
    depth_ = 0;
    last_tick_ = 0;
    last_was_begin_ = true;
    root_steps_ = 0;
    corekit::detail::write_error("AsynCallTracer::copy->%zu items not copied, no memory", other.items_.size());
  }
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

bool AsynCallTracer::add_item(CallTraceItem* item) {
  try {
    items_.push_front(item);
    return true;
  } catch (const std::bad_alloc&) {
    corekit::detail::pool_delete(item);
    return false;
  }
}

// The number of the next step: counted in the innermost frame, or outside
// any frame.
uint32_t AsynCallTracer::next_step_number() {
  // Incremented before use, so the first step in a frame is number 1 and count ends up as the
  // number of steps.
  if (!frames_.empty()) return ++frames_.back()->count;
  return uint32_t(++root_steps_);
}

CallTraceItem* AsynCallTracer::begin_frame(const char* name) {
  GMAutoLock guard(lock_);
  if (!enabled_) return nullptr;
  const uint64_t now = GMMonotonicMs();
  if (!name) name = "";
  // Everything the frame needs is had before the tracer changes, so a
  // frame that cannot be recorded leaves no trace.
  CallTraceItem* gap = nullptr;
  // The first event has nothing before it and gets no gap. Later ones name both sides: beginning B
  // inside A gives "BEGIN A -> BEGIN B", and beginning C after B ended gives "END B -> BEGIN C".
  // "O" is used when there is no frame to name.
  if (last_tick_ != 0) {
    const char* last_frame = "O";
    if (!last_was_begin_)
      last_frame = last_ended_ ? last_ended_->name : "O";
    else if (!frames_.empty())
      last_frame = frames_.back()->name;
    char text[kGMFormatLarge];
    GMFormat1024(text, "%s %s -> BEGIN %s", last_was_begin_ ? "BEGIN" : "END", last_frame, name);
    // A gap belongs to the enclosing frame's level, or to level 1 between outermost frames.
    uint32_t depth = frames_.empty() ? 1 : frames_.back()->depth;
    gap = make_item(text, now - last_tick_, kStep, depth, 0, true);
    if (!gap) {
      no_memory("begin_frame", name);
      return nullptr;
    }
  }
  CallTraceItem* frame = make_item(name, now, kFrame, uint32_t(depth_ + 1), 0, false);
  // The list nodes are allocated here and the vector's room reserved, so the splice and push_back
  // further down cannot fail.
  ItemList added;
  try {
    if (!frame) throw std::bad_alloc();
    added.push_back(frame);
    if (gap) added.push_back(gap);
    frames_.reserve(frames_.size() + 1);
  } catch (const std::bad_alloc&) {
    corekit::detail::pool_delete(frame);
    corekit::detail::pool_delete(gap);
    no_memory("begin_frame", name);
    return nullptr;
  }
  // Must run before the new frame is pushed, so that the gap is counted in the enclosing frame.
  if (gap) gap->count = next_step_number();
  items_.splice(items_.begin(), added);  // newest first: the frame, then the gap
  last_was_begin_ = true;
  last_tick_ = now;
  ++depth_;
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
  // Frames are matched by pointer, so the null from a begin_frame that recorded nothing closes no
  // other frame.
  if (item != frames_.back()) {
    corekit::detail::write_error("AsynCallTracer::%s 可能没有end frame", frames_.back()->name);
    return;
  }
  const uint64_t now = GMMonotonicMs();
  // After a BEGIN the time up to now is this frame's own duration, so a gap is needed only when an
  // inner frame ended last. The number is count + 1, and count moves only once the gap is stored,
  // which leaves no hole in the numbering.
  if (!last_was_begin_) {
    char text[kGMFormatLarge];
    GMFormat1024(text, "END %s -> END %s", last_ended_ ? last_ended_->name : "O", item->name);
    CallTraceItem* gap = make_item(text, now - last_tick_, kStep, item->depth, item->count + 1, true);
    if (gap && add_item(gap))
      ++item->count;
    else
      no_memory("end_frame", text);  // the frame is closed all the same
  }
  frames_.pop_back();
  item->ended = true;
  // Turns the begin tick into a duration: begun at 1000 and ended at 1250 gives 250.
  item->time = now - item->time;
  --depth_;
  last_tick_ = now;
  last_was_begin_ = false;
  // The item stays in items_, so its name remains readable for the next gap's text.
  last_ended_ = item;
}

// Leaves last_tick_, last_was_begin_ and depth_ alone, so gaps are measured between frame events
// only. The path takes the innermost frame's depth, or 0 outside any frame.
bool AsynCallTracer::begin_path(const char* name) {
  GMAutoLock guard(lock_);
  if (!enabled_) return false;
  CallTraceItem* path = make_item(name, GMMonotonicMs(), kStep, uint32_t(depth_), 0, false);
  try {
    if (!path) throw std::bad_alloc();
    // Reserved before the path enters items_, so the push_back at the end cannot throw with the
    // path half recorded.
    paths_.reserve(paths_.size() + 1);
  } catch (const std::bad_alloc&) {
    corekit::detail::pool_delete(path);
    no_memory("begin_path", name);
    return false;
  }
  if (!add_item(path)) {
    // add_item has already freed the path, so it must not be touched or freed again here.
    no_memory("begin_path", name);
    return false;
  }
  path->count = next_step_number();
  paths_.push_back(path);
  return true;
}

void AsynCallTracer::end_path() {
  GMAutoLock guard(lock_);
  if (!enabled_ || paths_.empty()) return;
  CallTraceItem* path = paths_.back();
  paths_.pop_back();
  path->ended = true;
  path->time = GMMonotonicMs() - path->time;
}

// The caller holds lock_. A frame of depth 1 that took 250 ms starts with "1 -- 250", and step 2
// inside it, lasting 30 ms, with "1 .2 30".
void AsynCallTracer::stack_locked(std::string& text, uint64_t now) const {
  text.clear();
  for (const CallTraceItem* item : items_) {
    uint64_t time = item->time;
    if (!item->ended) {
      std::printf("not end\n");
      // The ticks are unsigned, so a begin later than now would wrap to a huge time; it is shown
      // as 0.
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
  try {
    stack_locked(text, GMMonotonicMs());
  } catch (const std::bad_alloc&) {
    text.clear();
  }
}

void AsynCallTracer::log(unsigned min_ms) {
  std::string stack;
  {
    GMAutoLock guard(lock_);
    if (!frames_.empty()) corekit::detail::write_error("AsynCallTracer::begin end frame not balance");
    // Checked before the text is built, so a closed warning level costs no formatting.
    if (items_.empty() || !corekit::detail::record_open(corekit::detail::RecordLevel::warning)) return;
    const uint64_t now = GMMonotonicMs();
    // Newest first puts the first recorded item at the back. For a request that starts with
    // begin_frame this is its first outermost frame, as no gap precedes it.
    const CallTraceItem* outermost = items_.back();
    uint64_t took = outermost->ended ? outermost->time : (now >= outermost->time ? now - outermost->time : 0);
    if (took < min_ms) return;
    try {
      stack_locked(stack, now);
    } catch (const std::bad_alloc&) {
      corekit::detail::write_error("AsynCallTracer::log->no memory for the stack");
      return;
    }
  }
  // Works on the local text with lock_ released, so other threads can use the tracer while the
  // records are written.
  corekit::detail::write_stack_warnings(stack);
}
