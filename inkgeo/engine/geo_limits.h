// The annotation engine's limits: every range an identity read from a
// packet must fall in, and every bound on what packets from other
// participants and recordings can make the engine hold. Each reader checks
// against this table where it reads; a new list fed from outside gets its
// row here. Header-only; constants only.
//
// Store figures: a real meeting draws a few hundred to a few thousand
// shapes on a board (one stroke is one shape), by at most eight speakers;
// a stroke of the pen is tens to a few hundred points, a long scribble a
// few thousand. The bounds below leave ten times that room, and cap what a
// hostile or broken peer can pin at about 160 MiB for the whole board
// (about 40 MiB for one owner), instead of growing with every packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace inkgeo::limits {

// ---- identity ranges (checked where read, before relay and store)

// Source ids 0-9: the renders' sources; the geo header's nibble could say
// more, and a wider id would be written back cut to its nibble.
constexpr int32_t kMinSourceId = 0;
constexpr int32_t kMaxSourceId = 9;
// Owner ids are the manage ids the sharer hands out and 15 ("none", a
// shape drawn before one was had): the nibble of the geo header and of the
// list items. A command field wider than that would be cut.
constexpr int32_t kMinOwnerId = 0;
constexpr int32_t kMaxOwnerId = 15;
constexpr int32_t kOwnerSlots = kMaxOwnerId + 1;
// Geo types 1-22 make shapes (0 and 6 make none).
constexpr int32_t kMinGeoType = 1;
constexpr int32_t kMaxGeoType = 22;

constexpr bool SourceIdInRange(int32_t id) { return id >= kMinSourceId && id <= kMaxSourceId; }
constexpr bool OwnerIdInRange(int32_t id) { return id >= kMinOwnerId && id <= kMaxOwnerId; }
constexpr bool GeoTypeInRange(int32_t type) { return type >= kMinGeoType && type <= kMaxGeoType; }

// ---- the shape store

// Shapes on one board, all owners together, and the memory they hold (an
// estimate per shape: the object, its points or text, its history).
constexpr size_t kMaxShapes = 20000;
constexpr size_t kMaxShapeBytes = size_t{160} << 20;
// Shapes and bytes of one owner, so that one peer cannot take the room of
// the others.
constexpr size_t kMaxShapesPerOwner = 8000;
constexpr size_t kMaxShapeBytesPerOwner = size_t{40} << 20;
// Shapes of one other owner in progress at once: starting one more
// finishes the oldest, so the points redrawn with every step (at most this
// many strokes of 32,767 points) stay bounded.
constexpr size_t kMaxOpenShapesPerOwner = 4;
// A shape of another owner with no step for this long is finished, in
// every mode (a peer that left or a recording cut mid-stroke), checked at
// most once per kIdleCheckMs by the draw thread.
constexpr int64_t kRemoteIdleFinishMs = 30000;
constexpr int64_t kIdleCheckMs = 1000;

// ---- other lists fed from packets

// Identities the sharer was asked to send in full (command 12) until its
// next whole data; more in one period are dropped (logged once).
constexpr size_t kMaxLostIdentities = 4096;
// Released message blocks the pool keeps, in bytes (and in count); a
// burst of large packets gives its memory back once handled.
constexpr size_t kMaxKeptBlockBytes = size_t{2} << 20;
constexpr size_t kMaxKeptBlocks = 64;
constexpr int32_t kMaxKeptBlockCapacity = 256 << 10;
// The receive list: packets and their bytes (a producer that finds it full
// is refused).
constexpr size_t kMaxRecvPackets = 20000;
constexpr size_t kMaxRecvBytes = size_t{64} << 20;

}  // namespace inkgeo::limits
