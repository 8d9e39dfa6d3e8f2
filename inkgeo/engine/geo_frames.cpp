/*
 * Writes and parses the fixed parts of four packet commands and the sequence table that two of
 * them carry. A sender of whole data writes a head with a zero length, appends the table and the
 * records, then patches the length in place. A receiver goes the other way: it reads the head,
 * moves on by the returned byte count and reads the table from there. Readers collect values in
 * locals and hand them out after the last check, so a refused packet leaves the caller's variables
 * as they were.
 */
#include "inkgeo/engine/geo_frames.h"

#include <algorithm>

#include "inkgeo/engine/geo_bytes.h"

using inkgeo::ByteReader;
using inkgeo::ByteWriter;

namespace {

constexpr uint8_t kWholeDataMarker = 0xff;
constexpr uint8_t kWholeData2Kind = 10;
constexpr size_t kMaxTableEntries = 255;
constexpr size_t kMaxRetransItems = 0xffff;
constexpr int32_t kGeoHeaderSize = 4;

int32_t Written(const ByteWriter& w) { return w.ok() ? static_cast<int32_t>(w.position()) : -1; }

}  // namespace

int32_t WriteSequenceTable(uint8_t* buffer, int32_t room, const std::vector<GeoSequenceEntry>& entries) {
  if (entries.size() > kMaxTableEntries) return kGeoCmdBadContent;
  // The room asked for is larger than the 1 + 3m bytes written: two entries take 7 bytes but need
  // a room of at least 25, and 24 is refused.
  int64_t needed = 8 * (static_cast<int64_t>(entries.size()) + 1);
  if (buffer == nullptr || room <= needed) return kGeoCmdShortBuffer;
  ByteWriter w(buffer, static_cast<size_t>(room));
  w.U8(static_cast<uint8_t>(entries.size()));
  for (const GeoSequenceEntry& e : entries) {
    w.U8(e.manageId);
    w.U16(e.sequence);
  }
  return Written(w);
}

int32_t ReadSequenceTable(const uint8_t* buffer, int32_t length, uint8_t ownManageId, uint16_t* own) {
  if (buffer == nullptr || length < 1) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  uint8_t m = r.U8();
  if (r.remaining() < size_t{m} * 3) return kGeoCmdShortBuffer;
  uint16_t found = 0;
  for (uint8_t i = 0; i < m; ++i) {
    uint8_t id = r.U8();
    uint16_t sequence = r.U16();
    // No break on a match, so a later duplicate replaces it: with own id 3, the entries (3, 10)
    // and (3, 12) give 12.
    if (id == ownManageId) found = sequence;
  }
  if (!r.ok()) return kGeoCmdShortBuffer;
  if (own) *own = found;
  return 1 + 3 * m;
}

uint16_t NextWholeDataId(uint16_t* counter) {
  *counter = static_cast<uint16_t>(*counter + 1);
  return *counter == 0xffff ? 0 : *counter;
}

// ------------------------------------------------------------ command 11

int32_t WriteWholeDataHead(uint8_t* buffer, int32_t room, uint16_t wholeDataId) {
  if (buffer == nullptr || room < kWholeDataHeadSize) return kGeoCmdShortBuffer;
  ByteWriter w(buffer, static_cast<size_t>(room));
  w.U8(GEO_CMD_WHOLE_DATA);
  w.U32(0);
  w.U8(kWholeDataMarker);
  w.U16(wholeDataId);
  return Written(w);
}

int32_t SetWholeDataLength(uint8_t* buffer, int32_t room, uint32_t totalLength) {
  if (buffer == nullptr || room < kWholeDataHeadSize) return kGeoCmdShortBuffer;
  // Touches only the four length bytes after the command byte, so it can run once the rest is in
  // place. `buffer` must be the start of the packet, and the total must count the head, or
  // ReadWholeDataHead refuses it.
  ByteWriter w(buffer + 1, 4);
  w.U32(totalLength);
  return 0;
}

int32_t ReadWholeDataHead(const uint8_t* buffer, int32_t length, GeoWholeDataHead* out) {
  if (buffer == nullptr || length < kWholeDataHeadSize) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  if (r.U8() != GEO_CMD_WHOLE_DATA) return kGeoCmdBadContent;
  GeoWholeDataHead head;
  head.totalLength = r.U32();
  r.U8();  // the 0xff marker, not checked
  head.wholeDataId = r.U16();
  // Bytes after the announced end are allowed: with 100 bytes arrived, a total of 90 passes, while
  // 7 or 101 fails. The caller should stop at totalLength, not at the end of the buffer.
  if (head.totalLength < uint32_t{kWholeDataHeadSize} || head.totalLength > static_cast<uint32_t>(length))
    return kGeoCmdShortBuffer;
  if (out) *out = head;
  return kWholeDataHeadSize;
}

// ------------------------------------------------------------ command 17

int32_t WriteWholeData2Head(uint8_t* buffer, int32_t room, uint16_t wholeDataId) {
  if (buffer == nullptr || room < kWholeData2HeadSize) return kGeoCmdShortBuffer;
  ByteWriter w(buffer, static_cast<size_t>(room));
  w.U8(GEO_CMD_WHOLE_DATA2);
  w.U8(kWholeData2Kind);
  w.U32(0);
  w.U16(wholeDataId);
  return Written(w);
}

int32_t SetWholeData2Length(uint8_t* buffer, int32_t room, uint32_t totalLength) {
  // A total of 0 is refused because the subtraction below would wrap to 0xffffffff.
  if (buffer == nullptr || room < kWholeData2HeadSize || totalLength < 1) return kGeoCmdShortBuffer;
  ByteWriter w(buffer + 2, 4);
  w.U32(totalLength - 1);  // the length after byte 0
  return 0;
}

int32_t ReadWholeData2Head(const uint8_t* buffer, int32_t length, GeoWholeDataHead* out) {
  if (buffer == nullptr || length < kWholeData2HeadSize) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  if (r.U8() != GEO_CMD_WHOLE_DATA2) return kGeoCmdBadContent;
  r.U8();  // kind 10, not checked
  GeoWholeDataHead head;
  // Undoes the minus 1 of SetWholeData2Length, so a stored 99 means 100 bytes. In 64 bits a stored
  // 0xffffffff becomes 4294967296 and fails as too long, instead of wrapping to 0.
  uint64_t total = uint64_t{r.U32()} + 1;
  head.wholeDataId = r.U16();
  if (total < uint64_t{kWholeData2HeadSize} || total > static_cast<uint64_t>(length)) return kGeoCmdShortBuffer;
  head.totalLength = static_cast<uint32_t>(total);
  if (out) *out = head;
  return kWholeData2HeadSize;
}

// ------------------------------------------------------------ command 12

int32_t RetransRequestLength(const GeoRetransRequest& request) {
  // Two items give 12 bytes. The cap keeps the result within int32_t for a huge list, which
  // WriteRetransRequest refuses before it asks for the length.
  size_t n = std::min(request.items.size(), kMaxRetransItems + 1);
  return static_cast<int32_t>(3 + 3 * n + 3);
}

int32_t WriteRetransRequest(uint8_t* buffer, int32_t room, const GeoRetransRequest& request) {
  if (request.items.size() > kMaxRetransItems) return kGeoCmdBadContent;
  // Both ids share one byte, four bits each: source 2 and owner 5 become 0x25. The whole list is
  // checked before the first write, so a bad id leaves the buffer untouched.
  for (const GEO_CmdGeoItem& item : request.items)
    if (item.sourceId > 0x0f || item.ownerId > 0x0f) return kGeoCmdBadContent;
  if (buffer == nullptr || room < RetransRequestLength(request)) return kGeoCmdShortBuffer;
  ByteWriter w(buffer, static_cast<size_t>(room));
  w.U8(GEO_CMD_RETRANS_REQUEST);
  w.U16(static_cast<uint16_t>(request.items.size()));
  for (const GEO_CmdGeoItem& item : request.items) {
    w.U8(static_cast<uint8_t>(item.sourceId << 4 | item.ownerId));
    w.U16(item.geoId);
  }
  w.U8(request.ownerId);
  w.U16(request.optSequence);
  return Written(w);
}

int32_t ReadRetransRequest(const uint8_t* buffer, int32_t length, GeoRetransRequest* out) {
  if (buffer == nullptr || length < 3) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  r.U8();
  uint16_t n = r.U16();
  // Checked before the reserve, so a short packet that announces 65535 items cannot cause a large
  // allocation.
  if (r.remaining() < size_t{n} * 3) return kGeoCmdShortBuffer;
  GeoRetransRequest request;
  if (!inkgeo::ReserveNoThrow(request.items, n)) return kGeoCmdShortBuffer;
  for (uint16_t i = 0; i < n; ++i) {
    GEO_CmdGeoItem item;
    uint8_t b = r.U8();
    item.sourceId = b >> 4, item.ownerId = b & 0x0f;
    item.geoId = r.U16();
    request.items.push_back(item);
  }
  if (r.remaining() == 3) {
    request.hasTrailer = true;
    request.ownerId = r.U8();
    request.optSequence = r.U16();
  }
  if (!r.ok()) return kGeoCmdShortBuffer;
  if (out) *out = std::move(request);
  return length;
}

// ------------------------------------------------------------ command 15

int32_t WriteSyncHead(uint8_t* buffer, int32_t room, uint16_t packetId) {
  if (buffer == nullptr || room < kSyncHeadSize) return kGeoCmdShortBuffer;
  ByteWriter w(buffer, static_cast<size_t>(room));
  w.U8(GEO_CMD_SYNC_GEO);
  w.U16(packetId);
  return Written(w);
}

int32_t ReadSyncHead(const uint8_t* buffer, int32_t length, uint16_t* packetId) {
  // Asks for 7 bytes though only 3 are consumed, so the 4-byte geo header that follows is known to
  // be present.
  if (buffer == nullptr || length < kSyncHeadSize + kGeoHeaderSize) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  r.U8();
  uint16_t id = r.U16();
  if (packetId) *packetId = id;
  return kSyncHeadSize;
}
