// Thinning of the local command batch. The command thread takes the whole
// command list every 15 ms into a batch and executes it in order, except
// that mouse moves and hovers are thinned: moves within 3 pixels of the
// last executed point are skipped, and after each executed message every
// move or hover that is not the last message of the batch is dropped. So a
// fast pointer costs at most two drawing steps per cycle, while button
// downs, ups and every message from 1079 up are all executed in order.
// Pure functions over one batch; the caller (the command thread) owns it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "inkgeo/engine/geo_block_pool.h"

using GeoCmdBatch = std::deque<std::unique_ptr<GeoBlock>>;

// The last executed point; (-10, -10) before the first message.
struct GeoLastPoint {
  int32_t x = -10;
  int32_t y = -10;
};

// A message that thinning may drop: neither a button down (1) nor up (3),
// below 1079, and not alone in a batch of `batchSize`.
bool GeoCmdDroppable(const GeoBlock& msg, size_t batchSize);
// Within 3 of `last` on both axes, compared as unsigned 32-bit values (so
// near a negative last point nothing with non-negative coordinates is).
bool GeoCmdNear(const GeoBlock& msg, GeoLastPoint last);

// Drops droppable messages near `last` from the front of `batch` (into
// `pool`) and takes out the next message to execute; null when the batch
// ended empty.
std::unique_ptr<GeoBlock> GeoCmdTakeNext(GeoCmdBatch& batch, GeoLastPoint last, GeoBlockPool& pool);
// After an execution: walks the batch from the front and drops every
// message droppable at the moment it is looked at.
void GeoCmdCompact(GeoCmdBatch& batch, GeoBlockPool& pool);
