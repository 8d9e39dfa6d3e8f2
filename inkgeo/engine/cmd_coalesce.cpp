/*
 * Thins a batch around each executed message. GeoCmdTakeNext skips at the front, GeoCmdCompact
 * sweeps the rest, and both return dropped blocks to the pool.
 */
#include "inkgeo/engine/cmd_coalesce.h"

namespace {

constexpr int32_t kNearDistance = 3;
constexpr int32_t kFirstUndroppableId = 1079;

}  // namespace

bool GeoCmdDroppable(const GeoBlock& msg, size_t batchSize) {
  return msg.msgId != 1 && msg.msgId != 3 && msg.msgId < kFirstUndroppableId && batchSize >= 2;
}

bool GeoCmdNear(const GeoBlock& msg, GeoLastPoint last) {
  auto within = [](int32_t v, int32_t centre) {
    const uint32_t u = static_cast<uint32_t>(v);
    // From the starting point -10 the bounds wrap to 4294967283 and 4294967289, so a first message
    // at a non-negative point is not skipped.
    return static_cast<uint32_t>(centre - kNearDistance) <= u && u <= static_cast<uint32_t>(centre + kNearDistance);
  };
  return within(msg.x, last.x) && within(msg.y, last.y);
}

std::unique_ptr<GeoBlock> GeoCmdTakeNext(GeoCmdBatch& batch, GeoLastPoint last, GeoBlockPool& pool) {
  while (!batch.empty() && GeoCmdDroppable(*batch.front(), batch.size()) && GeoCmdNear(*batch.front(), last)) {
    pool.Release(std::move(batch.front()));
    batch.pop_front();
  }
  if (batch.empty()) return nullptr;
  std::unique_ptr<GeoBlock> next = std::move(batch.front());
  batch.pop_front();
  return next;
}

void GeoCmdCompact(GeoCmdBatch& batch, GeoBlockPool& pool) {
  for (auto it = batch.begin(); it != batch.end();) {
    // The size is read anew after each erase: three moves see 3, 2, then 1, so the third stays.
    if (GeoCmdDroppable(**it, batch.size())) {
      pool.Release(std::move(*it));
      it = batch.erase(it);
    } else {
      ++it;
    }
  }
}
