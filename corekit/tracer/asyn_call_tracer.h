// AsynCallTracer: records the course of one asynchronous request as nested
// frames (begin and end of a step, possibly on different threads), paths
// inside a frame, and the gaps between consecutive events, each with its
// duration in milliseconds. Its text form, the stack, lists every item
// newest first with its depth, number and duration; log writes it as
// warning records when the request took long enough, and the destructor
// does so with the tracer's threshold.
//
// Recording does nothing until enable (disable turns it off again).
// Items live in XMemPool blocks and belong to the tracer. When no block
// (or no room in the tracer's lists) can be had, the event is not recorded:
// begin_frame returns null and begin_path false, with an error record, and
// the tracer stays as it was; a gap step end_frame cannot record is left
// out and the frame is closed all the same.
//
// Thread-safety: one request drives a tracer at a time, but its steps may
// run on different threads, and AsynCallTracerManager reads the stack of a
// registered tracer from its own thread; the tracer's lists are therefore
// guarded by a private mutex. Copies take a consistent snapshot of the
// source.
//
// Lifetime: reference counted (GMRefCounterBase). Hold a counted reference
// (GMEmbedSmartPtr) for as long as the request runs, in particular when the
// tracer is registered with the manager.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "corekit/corekit_api.h"
#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/gm_ref_counter.h"

// One recorded item: a frame, or a step (a gap between events, or a path).
struct CallTraceItem {
  char name[260];  // zero-terminated, cut at 259 characters
  uint64_t time;   // the begin tick while open, the duration in ms once ended
  int32_t kind;    // 1 frame, 0 step
  uint32_t depth;
  uint32_t count;  // a frame: steps counted inside it; a step: its number
  bool ended;
};
static_assert(sizeof(CallTraceItem) == 288);

class COREKIT_API AsynCallTracer : public GMRefCounterBase<AsynCallTracer> {
 public:
  // `threshold`: the destructor logs the stack when the outermost frame
  // took at least this many ms; -1 (the default) never. The manager also
  // takes threshold x 10 ms as the time after which an unfinished request
  // is reported.
  AsynCallTracer();
  explicit AsynCallTracer(int threshold);
  AsynCallTracer(const AsynCallTracer& other);
  AsynCallTracer& operator=(const AsynCallTracer& other);
  ~AsynCallTracer();

  void enable();
  void disable();

  // Opens a frame named `name` (after recording the gap since the last
  // event as a step). Returns the frame to hand to end_frame; null when
  // not enabled or out of memory (then nothing is recorded). The item stays
  // the tracer's.
  CallTraceItem* begin_frame(const char* name);

  // Closes `item`, which must be the innermost open frame; otherwise an
  // error record is written and nothing changes.
  void end_frame(CallTraceItem* item);

  // Opens a path inside the innermost frame: true; false when not enabled
  // or out of memory (nothing recorded: do not end it). end_path closes
  // the innermost path (nothing when none is open).
  bool begin_path(const char* name);
  void end_path();

  // The stack text: one line per item, newest first. An item still open
  // shows the time it has run so far. Empty when it cannot be built for
  // want of memory.
  void get_stack(std::string& text);

  // Writes the stack as warning records (pieces of at most 899
  // characters, cut after a line, so each fits one log line) when the outermost frame took at least
  // `min_ms`; an open outermost frame counts the time it has run so far.
  void log(unsigned min_ms);

  int threshold() const { return threshold_; }

 private:
  using ItemList = std::list<CallTraceItem*>;

  // Puts `item` in front of items_; false (the item freed) without room.
  bool add_item(CallTraceItem* item);
  uint32_t next_step_number();
  // Copies every field; a copy that runs out of memory keeps no items.
  void copy_locked(const AsynCallTracer& other);
  void free_items();
  void stack_locked(std::string& text, uint64_t now) const;

  mutable GMLock lock_;
  ItemList items_;                      // guarded by lock_, newest first
  std::vector<CallTraceItem*> frames_;  // guarded by lock_, open frames, innermost last
  std::vector<CallTraceItem*> paths_;   // guarded by lock_, open paths, innermost last
  int32_t depth_ = 0;                   // guarded by lock_
  uint64_t last_tick_ = 0;              // guarded by lock_; 0 before the first event
  bool last_was_begin_ = true;          // guarded by lock_
  int32_t root_steps_ = 0;              // guarded by lock_
  CallTraceItem* last_ended_ = nullptr;  // guarded by lock_
  bool enabled_ = false;                 // guarded by lock_
  int32_t threshold_ = -1;
};
