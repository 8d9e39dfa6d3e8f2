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
// hostile or broken peer can pin at about 20 MiB per owner id (8 MiB for
// all ids no sharer hands out), instead of growing with every packet.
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
// The geo types each drawing command carries (command 1 curve 2, 2 line
// 1 or 3, 3 the rectangle family 4, 5 and 18-21, 4 flags and stamps 8-17,
// 5 text 7, 14 laser 22): a command naming another command's type would
// make a shape of that kind from a record of the wrong layout.
constexpr bool GeoTypeFitsCommand(int32_t cmdType, int32_t type) {
  switch (cmdType) {
    case 1: return type == 2;
    case 2: return type == 1 || type == 3;
    case 3: return type == 4 || type == 5 || (type >= 18 && type <= 21);
    case 4: return type >= 8 && type <= 17;
    case 5: return type == 7;
    case 14: return type == 22;
    default: return false;
  }
}

// ---- the shape store

// The bounds count what is live on the board: shapes present (not deleted)
// and strokes open, at their size as they grow. Deleting a shape or ending
// a laser use frees its share. Each owner id the sharer hands out (0-7)
// has its own share; the ids no sharer hands out (8-15: "none" and ids a
// peer made up) share one small bound of their own, so that traffic under
// them cannot take the room of a speaker. An owner past its share is
// refused alone (logged once until it has room again); the board's total
// is the sum of the shares, so no owner is ever refused for the others'
// sake. The local participant's own drawing is never refused.
constexpr int32_t kHandedOutOwnerIds = 8;  // manage ids 0-7
constexpr size_t kMaxShapesPerOwner = 4000;
constexpr size_t kMaxShapeBytesPerOwner = size_t{20} << 20;
constexpr size_t kMaxShapesUnassigned = 1000;
constexpr size_t kMaxShapeBytesUnassigned = size_t{8} << 20;
// Owner shares: one per handed-out id, and the shared one of the rest.
constexpr size_t kOwnerShares = kHandedOutOwnerIds + 1;
constexpr size_t kMaxShapes = kHandedOutOwnerIds * kMaxShapesPerOwner + kMaxShapesUnassigned;
constexpr size_t kMaxShapeBytes = kHandedOutOwnerIds * kMaxShapeBytesPerOwner + kMaxShapeBytesUnassigned;
// Deleted shapes (and ended laser uses) stay in the store a while as
// deleted marks: a late record of the shape does not bring it back, and
// its owner can still find it back. Past these the oldest marks are
// forgotten: other owners' first, the local participant's own when those
// are not enough.
constexpr size_t kMaxDeletedShapes = 4096;
constexpr size_t kMaxDeletedBytes = size_t{32} << 20;
// Shapes of one other owner in progress at once: starting one more
// finishes the oldest, so the points redrawn with every step (at most this
// many strokes of 32,767 points) stay bounded.
constexpr size_t kMaxOpenShapesPerOwner = 4;
// A shape of another owner with no step for this long is finished, in
// every mode (a peer that left or a recording cut mid-stroke), checked at
// most once per kIdleCheckMs by the draw thread.
constexpr int64_t kRemoteIdleFinishMs = 30000;
constexpr int64_t kIdleCheckMs = 1000;
// In a player that quiet spell is measured in record time: a recording
// carries the sharer's whole data about once a second, so a longer gap
// between the packets the player hands over is a pause (or the wait of a
// seek) and counts as no more than this.
constexpr int64_t kRecordGapMs = 3000;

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
