/*
 * Keeps a packet id and a manager actor in atomics, and converts colours to one-byte palette
 * indexes and back. Reading the id does not advance it: GetPacketId returns the same value until
 * UpdatePacketId moves it on.
 */
#include "inkgeo/engine/source_manage.h"

#include "inkgeo/shapes/geo_log.h"

namespace {

// Order matters: an entry's position plus one is its index, so reordering changes what existing
// indexes mean.
constexpr uint32_t kPalette[GlobalSourceManage::kPaletteSize] = {
    0xfffbfbfb, 0xffb657ff, 0xfffd28fc, 0xfffda128, 0xffd9ff00, 0xff00ffff, 0xff1a98fc,
    0xffa0a0a0, 0xff9525fb, 0xfffc3582, 0xfffd7222, 0xfffff700, 0xff22c6c5, 0xff0062ff,
    0xff2d2d2d, 0xff6b0091, 0xffff154c, 0xfff03c00, 0xfff5c800, 0xff00ff66, 0xff0015fa,
    0xff000000, 0xff5800d4, 0xffc615b5, 0xfffc0d1b, 0xff91d329, 0xff1ec556, 0xff03109e,
};
constexpr uint32_t kOpaqueBlack = 0xff000000;

}  // namespace

uint16_t GlobalSourceManage::GetPacketId() {
  uint16_t id = packet_id_.load();
  if (id == kNoPacketId) {
    GEO_LOG_ERROR("[GEO]GetPacketId::UpdatePacketId local Squ Id");
    packet_id_.store(0);
    id = 0;
  }
  return id;
}

void GlobalSourceManage::UpdatePacketId() {
  uint16_t next = static_cast<uint16_t>(packet_id_.load() + 1);
  // The reserved value is skipped, so the id after its predecessor is 0.
  if (next == kNoPacketId) {
    GEO_LOG_ERROR("[GEO]UpdatePacketId::UpdatePacketId local Squ Id");
    next = 0;
  }
  packet_id_.store(next);
  changed_.store(true);
}

int32_t GlobalSourceManage::GetManagerActor() { return manager_actor_.load(); }

int32_t GlobalSourceManage::SetManagerActor(const int32_t& actor) {
  manager_actor_.store(actor);
  return 0;
}

uint8_t GlobalSourceManage::TransColor(uint32_t color) {
  for (int i = 0; i < kPaletteSize; ++i)
    if (kPalette[i] == color) return static_cast<uint8_t>(i + 1);
  GEO_LOG_ERROR("[GEO]TransColor failed:%d:%d", static_cast<int32_t>(color), 0);
  // 0 lies outside the valid indexes, so GetColor turns an unlisted colour into opaque black;
  // listed black itself gets 22.
  return 0;
}

uint32_t GlobalSourceManage::GetColor(uint8_t index) {
  if (index < 1 || index > kPaletteSize) return kOpaqueBlack;
  return kPalette[index - 1];
}
