/*
 * Turns annotation command records into packets and back, one Serlize/UnSerlize pair per layout.
 * The writers test buffer room and field ranges before their first write, then append fields
 * through a ByteWriter, whose final position becomes the result. The readers take the same fields
 * in the same order from a ByteReader and change the record only once the packet has proved long
 * enough. Nothing in a packet names its fields, so a change to one half of a pair must be mirrored
 * in the other and in the record's size constant. The helpers at the top hold layout that several
 * records share, so an edit there alters several packet types at once.
 */
#include "inkgeo/engine/geo_cmd.h"

#include <cstring>
#include <algorithm>
#include <new>
#include <tuple>

#include "inkgeo/engine/geo_bytes.h"

using inkgeo::ByteReader;
using inkgeo::ByteWriter;
using inkgeo::PushBackNoThrow;
using inkgeo::ReserveNoThrow;

namespace {

// These masks are unbroken runs of low bits, which lets kNibble and kStatusBits serve twice: as
// the mask when reading and as the largest value accepted when writing.
constexpr uint8_t kNibble = 0x0f;
constexpr uint8_t kSourceBits6 = 0x3f;
constexpr uint8_t kStatusBits = 0x03;
constexpr uint8_t kCmdTypeBits = 0x3f;

// Coordinates travel as i16: a value outside that range would arrive as
// another one, so such a record is not written.
bool FitsI16(int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; }
bool PointFits(const GEO_Point& p) { return FitsI16(p.x) && FitsI16(p.y); }
bool RectFits(const GEO_Rect& r) { return FitsI16(r.left) && FitsI16(r.top) && FitsI16(r.right) && FitsI16(r.bottom); }

void PutPoint(ByteWriter& w, const GEO_Point& p) {
  w.I16(static_cast<int16_t>(p.x));
  w.I16(static_cast<int16_t>(p.y));
}
// The two reads stay separate statements because each one advances the reader; x must be taken
// before y.
GEO_Point GetPoint(ByteReader& r) {
  GEO_Point p;
  p.x = r.I16();
  p.y = r.I16();
  return p;
}
// Left, right, top, bottom: the wire order of every rectangle.
void PutRect(ByteWriter& w, const GEO_Rect& rect) {
  w.I16(static_cast<int16_t>(rect.left));
  w.I16(static_cast<int16_t>(rect.right));
  w.I16(static_cast<int16_t>(rect.top));
  w.I16(static_cast<int16_t>(rect.bottom));
}
// Must follow PutRect's order, in which right comes before top; reading in the order left, top,
// right, bottom would swap two edges without any error.
GEO_Rect GetRect(ByteReader& r) {
  GEO_Rect rect;
  rect.left = r.I16();
  rect.right = r.I16();
  rect.top = r.I16();
  rect.bottom = r.I16();
  return rect;
}

// Both arguments must be at most 15. A larger low would spill into the high half, and the cast
// would cut the top bits of a larger high. For example, 3 and 10 give 0x3a, which the readers
// split again with >> 4 and & kNibble.
uint8_t HighLow(uint8_t high, uint8_t low) { return static_cast<uint8_t>(high << 4 | low); }

// The three bytes that the curve, line and rectangle records share: owner
// id over pen code, source id (6 bits) over command status, colour index.
template <class Cmd>
bool PenBytesFit(const Cmd& c) {
  // The colour index is not tested because it has a whole byte to itself. The other four share
  // bytes, so one value too large would corrupt its neighbour.
  return c.ownerId <= kNibble && c.penCode <= kNibble && c.sourceId <= kSourceBits6 && c.cmdStatus <= kStatusBits;
}
template <class Cmd>
void PutPenBytes(ByteWriter& w, const Cmd& c) {
  w.U8(HighLow(c.ownerId, c.penCode));
  // Source id 5 with status 3 gives 5 << 2 | 3 = 23; GetPenBytes gets them back as 23 >> 2 = 5 and
  // 23 & 3 = 3.
  w.U8(static_cast<uint8_t>(c.sourceId << 2 | c.cmdStatus));
  w.U8(c.colorIndex);
}
// Shifts and masks keep the results within the limits of PenBytesFit, so pen fields read from a
// packet can be written again without a range failure.
template <class Cmd>
void GetPenBytes(ByteReader& r, Cmd& c) {
  uint8_t b = r.U8();
  c.ownerId = b >> 4, c.penCode = b & kNibble;
  b = r.U8();
  c.sourceId = b >> 2, c.cmdStatus = b & kStatusBits;
  c.colorIndex = r.U8();
}

// The written length, or -1 when the writer ran out (a length that
// GetSerlizeLen got wrong); never reached with a checked capacity.
int32_t Written(const ByteWriter& w) { return w.ok() ? static_cast<int32_t>(w.position()) : kGeoCmdShortBuffer; }

// A negative length fails here too, since the needed sizes are positive. The casts to size_t that
// follow in the callers therefore never turn a negative number into a huge one.
bool Short(const uint8_t* buffer, int32_t have, int32_t need) { return buffer == nullptr || have < need; }

}  // namespace

int32_t GeoPacketCmdType(const uint8_t* data, int32_t length) {
  // Stricter than the UnSerlize methods, which mask the two top bits away: a first byte of 0x41
  // gives -1 here but type 1 there. Types without a record in this code, and 0, are returned as
  // they are.
  if (data == nullptr || length < 1 || (data[0] & ~kCmdTypeBits) != 0) return -1;
  return data[0];
}

bool operator<(const GEO_GeoIndent& a, const GEO_GeoIndent& b) {
  // std::tie compares member by member, so a later member counts only when the earlier ones are
  // equal. This list and the one in operator== must name the same members, or an ordered container
  // and an equality test would disagree about which shapes are the same.
  return std::tie(a.streamId, a.sourceId, a.ownerId, a.geoId) < std::tie(b.streamId, b.sourceId, b.ownerId, b.geoId);
}

bool operator==(const GEO_GeoIndent& a, const GEO_GeoIndent& b) {
  return std::tie(a.streamId, a.sourceId, a.ownerId, a.geoId) == std::tie(b.streamId, b.sourceId, b.ownerId, b.geoId);
}

// ------------------------------------------------------------ command 1

int32_t GEO_CmdDrawCurv::Serlize(uint8_t* buffer, int32_t capacity) const {
  if (Short(buffer, capacity, kSize)) return kGeoCmdShortBuffer;
  // Equal points are let through only with the end status, because a stroke may have to be closed
  // without a new point. Dropping that exception would leave such a stroke without its end packet.
  if (firstPoint == secondPoint && cmdStatus != GEO_CMD_STATUS_END) return kGeoCmdBadContent;
  if (!PenBytesFit(*this) || !PointFits(firstPoint) || !PointFits(secondPoint)) return kGeoCmdBadContent;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  // The constant is written rather than cmdType, since UnSerlize may have stored another type
  // there.
  w.U8(GEO_CMD_DRAW_CURVE);
  PutPenBytes(w, *this);
  PutPoint(w, firstPoint);
  PutPoint(w, secondPoint);
  w.U16(geoId);
  w.U16(optSequence);
  return Written(w);
}

int32_t GEO_CmdDrawCurv::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  // Fields are gathered in a fresh record and assigned to this one in a single step at the end, so
  // the early return for a failed read leaves the old content whole.
  GEO_CmdDrawCurv c;
  c.cmdType = r.U8() & kCmdTypeBits;
  GetPenBytes(r, c);
  c.firstPoint = GetPoint(r);
  c.secondPoint = GetPoint(r);
  c.geoId = r.U16();
  c.optSequence = r.U16();
  if (!r.ok()) return kGeoCmdShortBuffer;
  *this = c;
  return kSize;
}

// ------------------------------------------------------------ command 2

int32_t GEO_CmdDrawLine::Serlize(uint8_t* buffer, int32_t capacity) const {
  if (Short(buffer, capacity, kSize)) return kGeoCmdShortBuffer;
  // Unlike a curve segment, a line gets no exception for the end status: equal points are refused
  // whatever the status is.
  if (startPoint == endPoint) return kGeoCmdBadContent;
  if (!PenBytesFit(*this) || !PointFits(startPoint) || !PointFits(endPoint)) return kGeoCmdBadContent;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(GEO_CMD_DRAW_LINE);
  w.U8(geoType);
  PutPenBytes(w, *this);
  PutPoint(w, startPoint);
  PutPoint(w, endPoint);
  w.U16(geoId);
  w.U16(optSequence);
  return Written(w);
}

int32_t GEO_CmdDrawLine::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  GEO_CmdDrawLine c;
  c.cmdType = r.U8() & kCmdTypeBits;
  c.geoType = r.U8();
  GetPenBytes(r, c);
  c.startPoint = GetPoint(r);
  c.endPoint = GetPoint(r);
  c.geoId = r.U16();
  c.optSequence = r.U16();
  if (!r.ok()) return kGeoCmdShortBuffer;
  *this = c;
  return kSize;
}

// ------------------------------------------------------------ command 3

int32_t GEO_CmdDrawRect::Serlize(uint8_t* buffer, int32_t capacity) const {
  if (Short(buffer, capacity, kSize)) return kGeoCmdShortBuffer;
  if (!rect.IsValid() || !RectFits(rect)) return kGeoCmdBadContent;
  if (!PenBytesFit(*this)) return kGeoCmdBadContent;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(GEO_CMD_DRAW_RECT);
  w.U8(geoType);
  PutPenBytes(w, *this);
  // Here the ids come before the geometry, while the curve and line packets put them after their
  // points. The total is 1 + 1 + 3 + 2 + 2 + 8 = 17 bytes.
  w.U16(geoId);
  w.U16(optSequence);
  PutRect(w, rect);
  return Written(w);
}

int32_t GEO_CmdDrawRect::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  GEO_CmdDrawRect c;
  c.cmdType = r.U8() & kCmdTypeBits;
  c.geoType = r.U8();
  GetPenBytes(r, c);
  c.geoId = r.U16();
  c.optSequence = r.U16();
  c.rect = GetRect(r);
  if (!r.ok()) return kGeoCmdShortBuffer;
  *this = c;
  return kSize;
}

// ------------------------------------------------------------ command 4

int32_t GEO_CmdDrawFlag::Serlize(uint8_t* buffer, int32_t capacity) const {
  if (Short(buffer, capacity, kSize)) return kGeoCmdShortBuffer;
  if (!rect.IsValid() || !RectFits(rect)) return kGeoCmdBadContent;
  // The source id has only four bits in this packet, so 16 to 63, which the pen records accept, is
  // refused here.
  if (ownerId > kNibble || sourceId > kNibble) return kGeoCmdBadContent;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(GEO_CMD_DRAW_FLAG);
  w.U8(geoType);
  // The source id is the high half, the reverse of the owner id's place in the pen bytes and in
  // the list items. Swapped arguments would still pass the range test and exchange the two ids.
  w.U8(HighLow(sourceId, ownerId));
  w.U16(geoId);
  w.U16(optSequence);
  PutRect(w, rect);
  return Written(w);
}

int32_t GEO_CmdDrawFlag::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  GEO_CmdDrawFlag c;
  c.cmdType = r.U8() & kCmdTypeBits;
  c.geoType = r.U8();
  uint8_t b = r.U8();
  c.sourceId = b >> 4, c.ownerId = b & kNibble;
  c.geoId = r.U16();
  c.optSequence = r.U16();
  c.rect = GetRect(r);
  if (!r.ok()) return kGeoCmdShortBuffer;
  *this = c;
  return kSize;
}

// ------------------------------------------------------------ command 5

int32_t GEO_CmdDrawText::SetText(const char* text, int32_t length) {
  if (length < 0 || length > kMaxTextLength || (text == nullptr && length > 0)) return kGeoCmdBadContent;
  // The copy is completed before the old text is released, so `text` may point into the text this
  // record already holds. One extra byte is allocated for the terminator, even when the length is
  // 0.
  std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (!copy) {
    // Text and length are cleared together, because GetSerlizeLen and Serlize rely on the length
    // matching the buffer.
    text_.reset();
    textLength_ = 0;
    return -1;
  }
  // The test keeps a null `text` of length 0 away from memcpy, which must not be given a null
  // pointer even for zero bytes.
  if (length > 0) memcpy(copy.get(), text, static_cast<size_t>(length));
  copy[static_cast<size_t>(length)] = '\0';
  text_ = std::move(copy);
  textLength_ = length;
  return 0;
}

// Assigning a fresh record frees the old buffer through the unique_ptr and also brings back the
// default ids, rectangle and command type.
void GEO_CmdDrawText::Release() { *this = GEO_CmdDrawText(); }

int32_t GEO_CmdDrawText::Serlize(uint8_t* buffer, int32_t capacity) const {
  if (Short(buffer, capacity, GetSerlizeLen())) return kGeoCmdShortBuffer;
  if (!rect.IsValid() || !RectFits(rect)) return kGeoCmdBadContent;
  // The owner id needs no test because it fills a whole byte in this packet; source id and font
  // code share one.
  if (sourceId > kNibble || fontCode > kNibble) return kGeoCmdBadContent;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(GEO_CMD_DRAW_TEXT);
  w.U8(ownerId);
  w.U8(HighLow(sourceId, fontCode));
  w.U8(colorIndex);
  w.U16(geoId);
  w.U16(optSequence);
  w.U8(textSize);
  // The cast loses nothing, as SetText refuses lengths above 0xffff.
  w.U16(static_cast<uint16_t>(textLength_));
  w.Bytes(text(), static_cast<size_t>(textLength_));
  PutRect(w, rect);
  return Written(w);
}

int32_t GEO_CmdDrawText::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kFixedSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  GEO_CmdDrawText c;
  c.cmdType = r.U8() & kCmdTypeBits;
  c.ownerId = r.U8();
  uint8_t b = r.U8();
  c.sourceId = b >> 4, c.fontCode = b & kNibble;
  c.colorIndex = r.U8();
  c.geoId = r.U16();
  c.optSequence = r.U16();
  c.textSize = r.U8();
  // The 8 added to this length in the check below is the rectangle that follows the text. With n =
  // 5, a packet of 24 bytes has 13 left after its first 11, just enough; one of 23 bytes is
  // refused.
  uint16_t n = r.U16();
  // The whole packet must be there before anything is allocated for it.
  if (!r.ok() || r.remaining() < static_cast<size_t>(n) + 8) return kGeoCmdShortBuffer;
  const uint8_t* text = r.View(n);
  c.rect = GetRect(r);
  if (!r.ok()) return kGeoCmdShortBuffer;
  // SetText copies the bytes, so the record does not depend on the packet buffer afterwards. A
  // failed allocation is reported as -1, like a short packet.
  if (c.SetText(reinterpret_cast<const char*>(text), n) != 0) return kGeoCmdShortBuffer;
  *this = std::move(c);
  // Counts only the bytes that belong to this packet, which may be fewer than `length`; extra
  // bytes at the end are not an error.
  return kFixedSize + n;
}

// ------------------------------------------------------------ commands 6, 7, 9, 10

namespace {

// Needed because one class serves four command types and its Serlize writes the cmdType field
// itself. Type 8 is left out since its items also carry points.
bool IsSelectListType(uint8_t type) {
  return type == GEO_CMD_SELECT || type == GEO_CMD_RELEASE || type == GEO_CMD_DELETE || type == GEO_CMD_FIND_BACK;
}

}  // namespace

int32_t GEO_CmdSelectGeo::GetSerlizeLen() const {
  return kHeadSize + kItemSize * static_cast<int32_t>(std::min(items.size(), size_t{INT32_MAX / kItemSize - 1}));
}

// The item limit is not applied here: a list can grow past kMaxItems, and Serlize then refuses it.
bool GEO_CmdSelectGeo::AddItem(const GEO_CmdGeoItem& item) { return PushBackNoThrow(items, item); }

int32_t GEO_CmdSelectGeo::Serlize(uint8_t* buffer, int32_t capacity) const {
  // The count is tested before the length is computed, so too many items give -2 whatever the
  // buffer is. At the limit the packet takes 6 + 3 * 65535 = 196611 bytes.
  if (items.size() > kMaxItems || !IsSelectListType(cmdType) || ownerId > kNibble) return kGeoCmdBadContent;
  if (Short(buffer, capacity, GetSerlizeLen())) return kGeoCmdShortBuffer;
  // A separate pass ahead of the writing loop, so that a bad item late in the list cannot leave a
  // half-written packet behind.
  for (const GEO_CmdGeoItem& item : items)
    if (item.ownerId > kNibble || item.sourceId > kNibble) return kGeoCmdBadContent;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(cmdType);
  w.U8(ownerId);
  w.U16(optSequence);
  w.U16(static_cast<uint16_t>(items.size()));
  for (const GEO_CmdGeoItem& item : items) {
    w.U8(HighLow(item.ownerId, item.sourceId));
    w.U16(item.geoId);
  }
  return Written(w);
}

int32_t GEO_CmdSelectGeo::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kHeadSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  uint8_t type = r.U8() & kCmdTypeBits;
  uint8_t owner = r.U8() & kNibble;
  uint16_t sequence = r.U16();
  uint16_t n = r.U16();
  // Comes before the reservation, so the memory requested is bounded by the bytes that arrived and
  // not by the announced count alone. Two items need 6 bytes after the head.
  if (r.remaining() < size_t{n} * kItemSize) return kGeoCmdShortBuffer;
  std::vector<GEO_CmdGeoItem> read;
  if (!ReserveNoThrow(read, n)) return kGeoCmdShortBuffer;
  for (uint16_t i = 0; i < n; ++i) {
    GEO_CmdGeoItem item;
    uint8_t b = r.U8();
    item.ownerId = b >> 4, item.sourceId = b & kNibble;
    item.geoId = r.U16();
    read.push_back(item);
  }
  if (!r.ok()) return kGeoCmdShortBuffer;
  // From here on nothing can fail, so the head fields and the list change together.
  cmdType = type, sourceId = 0, ownerId = owner, optSequence = sequence;
  items = std::move(read);
  return kHeadSize + kItemSize * n;
}

// ------------------------------------------------------------ command 8

int32_t GEO_CmdMoveGeo::GetSerlizeLen() const {
  // The cap keeps the result inside int32_t for a list of any size: 195225785 items * 11 + 6 =
  // 2147483641. Such a length is not a real packet size, as Serlize stops at kMaxItems first.
  return kHeadSize + kItemSize * static_cast<int32_t>(std::min(items.size(), size_t{INT32_MAX / kItemSize - 1}));
}

bool GEO_CmdMoveGeo::AddItem(const GEO_CmdMoveItem& item) { return PushBackNoThrow(items, item); }

int32_t GEO_CmdMoveGeo::Serlize(uint8_t* buffer, int32_t capacity) const {
  // The status must fit in two bits because it shares a word with the count; a larger one would
  // change the number of items.
  if (items.size() > kMaxItems || ownerId > kNibble || moveStatus > kStatusBits) return kGeoCmdBadContent;
  if (Short(buffer, capacity, GetSerlizeLen())) return kGeoCmdShortBuffer;
  for (const GEO_CmdMoveItem& item : items)
    if (item.ownerId > kNibble || item.sourceId > kNibble || !PointFits(item.startPoint) ||
        !PointFits(item.currentPoint))
      return kGeoCmdBadContent;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(GEO_CMD_MOVE);
  w.U8(ownerId);
  w.U16(optSequence);
  // Three items with status 2 give 3 << 2 | 2 = 14, which the reader splits into 14 >> 2 = 3 and
  // 14 & 3 = 2. The largest count with status 3 fills the word exactly, 0xffff.
  w.U16(static_cast<uint16_t>(items.size() << 2 | moveStatus));
  for (const GEO_CmdMoveItem& item : items) {
    w.U8(HighLow(item.ownerId, item.sourceId));
    w.U16(item.geoId);
    PutPoint(w, item.startPoint);
    PutPoint(w, item.currentPoint);
  }
  return Written(w);
}

int32_t GEO_CmdMoveGeo::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kHeadSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  uint8_t type = r.U8() & kCmdTypeBits;
  uint8_t owner = r.U8() & kNibble;
  uint16_t sequence = r.U16();
  uint16_t word = r.U16();
  uint16_t n = word >> 2;
  // Each item takes 1 + 2 + 4 + 4 = 11 bytes; the count has already been shifted free of the
  // status bits.
  if (r.remaining() < size_t{n} * kItemSize) return kGeoCmdShortBuffer;
  std::vector<GEO_CmdMoveItem> read;
  if (!ReserveNoThrow(read, n)) return kGeoCmdShortBuffer;
  for (uint16_t i = 0; i < n; ++i) {
    GEO_CmdMoveItem item;
    uint8_t b = r.U8();
    item.ownerId = b >> 4, item.sourceId = b & kNibble;
    item.geoId = r.U16();
    item.startPoint = GetPoint(r);
    item.currentPoint = GetPoint(r);
    read.push_back(item);
  }
  if (!r.ok()) return kGeoCmdShortBuffer;
  cmdType = type, sourceId = 0, ownerId = owner, optSequence = sequence;
  moveStatus = word & kStatusBits;
  items = std::move(read);
  return kHeadSize + kItemSize * n;
}

// ------------------------------------------------------------ command 13

int32_t GEO_CmdRequestContext::Serlize(uint8_t* buffer, int32_t capacity) const {
  if (Short(buffer, capacity, kSize)) return kGeoCmdShortBuffer;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(GEO_CMD_CONTEXT);
  // The kind is written from the constant, so a sourceId changed by an earlier read does not reach
  // the packet.
  w.U8(kKind);
  w.U32(userId);
  return Written(w);
}

int32_t GEO_CmdRequestContext::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  // Storing straight into the members is possible because the size check above covers all six
  // bytes. A field added to the packet must raise kSize too, or a short packet could leave the
  // record half changed.
  cmdType = r.U8() & kCmdTypeBits;
  sourceId = r.U8();
  userId = r.U32();
  return kSize;
}

int32_t GEO_CmdResponseContext::Serlize(uint8_t* buffer, int32_t capacity) const {
  if (Short(buffer, capacity, kSize)) return kGeoCmdShortBuffer;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(GEO_CMD_CONTEXT);
  w.U8(kKind);
  w.U32(userId);
  w.U16(lastGeoId);
  w.U16(optVersion);
  // The last byte of 1 + 1 + 4 + 2 + 2 + 1 = 11.
  w.U8(manageId);
  return Written(w);
}

int32_t GEO_CmdResponseContext::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  cmdType = r.U8() & kCmdTypeBits;
  sourceId = r.U8();
  userId = r.U32();
  lastGeoId = r.U16();
  optVersion = r.U16();
  manageId = r.U8();
  return kSize;
}

// ------------------------------------------------------------ command 14

int32_t GEO_CmdLaserPen::Serlize(uint8_t* buffer, int32_t capacity) const {
  if (Short(buffer, capacity, kSize)) return kGeoCmdShortBuffer;
  if (!point.IsValid() || !PointFits(point)) return kGeoCmdBadContent;
  // Only the two ids share a byte; status and size have one each, so the status is not held to two
  // bits as it is in the pen records.
  if (sourceId > kNibble || ownerId > kNibble) return kGeoCmdBadContent;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(GEO_CMD_LASER_PEN);
  w.U8(cmdStatus);
  w.U8(laserSize);
  w.U8(HighLow(sourceId, ownerId));
  w.U16(geoId);
  w.U16(optSequence);
  PutPoint(w, point);
  return Written(w);
}

int32_t GEO_CmdLaserPen::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  GEO_CmdLaserPen c;
  c.cmdType = r.U8() & kCmdTypeBits;
  c.cmdStatus = r.U8();
  c.laserSize = r.U8();
  uint8_t b = r.U8();
  c.sourceId = b >> 4, c.ownerId = b & kNibble;
  c.geoId = r.U16();
  c.optSequence = r.U16();
  c.point = GetPoint(r);
  if (!r.ok()) return kGeoCmdShortBuffer;
  *this = c;
  return kSize;
}

// ------------------------------------------------------------ command 16

int32_t GEO_CmdDrawBackGround::Serlize(uint8_t* buffer, int32_t capacity) const {
  // pathLength is a public field, so it is tested before it is used: a larger value would make the
  // copy below read past the end of `path`.
  if (pathLength > kMaxPathLength) return kGeoCmdBadContent;
  if (Short(buffer, capacity, GetSerlizeLen())) return kGeoCmdShortBuffer;
  ByteWriter w(buffer, static_cast<size_t>(capacity));
  w.U8(GEO_CMD_BACKGROUND);
  w.U8(ownerId);
  w.U16(optSequence);
  w.U16(pathLength);
  w.Bytes(path, pathLength);
  return Written(w);
}

int32_t GEO_CmdDrawBackGround::UnSerlize(const uint8_t* buffer, int32_t length) {
  if (Short(buffer, length, kFixedSize)) return kGeoCmdShortBuffer;
  ByteReader r(buffer, static_cast<size_t>(length));
  uint8_t type = r.U8() & kCmdTypeBits;
  uint8_t owner = r.U8();
  uint16_t sequence = r.U16();
  uint16_t n = r.U16();
  // Tested before the bytes are looked for, so an announced length of 1025 gives -2 even when the
  // packet is also cut short.
  if (n > kMaxPathLength) return kGeoCmdBadContent;
  const uint8_t* bytes = r.View(n);
  if (bytes == nullptr) return kGeoCmdShortBuffer;
  // A NUL would cut the name that is stored and asked for.
  if (n > 0 && memchr(bytes, 0, n) != nullptr) return kGeoCmdBadContent;
  cmdType = type, ownerId = owner, optSequence = sequence, pathLength = n;
  // Clearing the whole array removes the tail of a longer earlier path: after "abcdef", storing
  // "xy" must not leave "xycdef". The longest path fills 1024 of the 1025 bytes, so the last one
  // stays zero as the terminator.
  memset(path, 0, sizeof path);
  memcpy(path, bytes, n);
  return kFixedSize + n;
}
