// The annotation command packets: the wire format between participants and
// the stored format of recordings. Every packet starts with its command
// type in bits 0-5 of byte 0; the records below write and read the packets
// of types 1-10, 13, 14 and 16 (the whole-data, retransmission, sync and
// background-list framings belong to the manager). Little-endian;
// coordinates travel as i16 and are read back sign-extended; 0x4000 marks
// an unset point.
//
// Results of the record operations:
//   Serlize(buffer, capacity)  bytes written; -1 null buffer or capacity
//                              below GetSerlizeLen(); -2 content that the
//                              packet cannot carry. Nothing is written on
//                              failure.
//   UnSerlize(buffer, length)  bytes read; -1 null buffer or a packet
//                              shorter than its fixed part or than what it
//                              announces; -2 invalid content. On failure the
//                              record keeps what it held.
// Packets come from recordings and other participants: every count and
// length is checked against the bytes that arrived before it is used.
//
// Records are plain values without locks; one thread uses a record at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inkgeo/shapes/geo_types.h"

// Command types (byte 0, bits 0-5).
enum GeoCmdType : uint8_t {
  GEO_CMD_DRAW_CURVE = 1,
  GEO_CMD_DRAW_LINE = 2,
  GEO_CMD_DRAW_RECT = 3,
  GEO_CMD_DRAW_FLAG = 4,
  GEO_CMD_DRAW_TEXT = 5,
  GEO_CMD_SELECT = 6,
  GEO_CMD_RELEASE = 7,
  GEO_CMD_MOVE = 8,
  GEO_CMD_DELETE = 9,
  GEO_CMD_FIND_BACK = 10,
  GEO_CMD_WHOLE_DATA = 11,
  GEO_CMD_RETRANS_REQUEST = 12,
  GEO_CMD_CONTEXT = 13,
  GEO_CMD_LASER_PEN = 14,
  GEO_CMD_SYNC_GEO = 15,
  GEO_CMD_BACKGROUND = 16,
  GEO_CMD_WHOLE_DATA2 = 17,
};

// Command status of a shape packet; 0 is not sent.
enum GeoCmdStatus : uint8_t {
  GEO_CMD_STATUS_START = 1,
  GEO_CMD_STATUS_CONTINUE = 2,
  GEO_CMD_STATUS_END = 3,
};

constexpr int32_t kGeoCmdShortBuffer = -1;
constexpr int32_t kGeoCmdBadContent = -2;

// The command type of a packet: byte 0 when the packet is not empty and
// bits 6 and 7 of byte 0 are clear; otherwise -1.
int32_t GeoPacketCmdType(const uint8_t* data, int32_t length);

// The identity of a shape and the key of the shape store. The geo type takes
// no part in comparisons: two identities that differ only in it are equal.
struct GEO_GeoIndent {
  int32_t streamId = -1;  // not carried in packets: the receiving stream
  int16_t sourceId = -1;
  int16_t ownerId = -1;
  uint16_t geoId = 0;
  int32_t geoType = 0;

  void Set(int32_t type, int32_t stream, int16_t source, int16_t owner, uint16_t geo) {
    geoType = type, streamId = stream, sourceId = source, ownerId = owner, geoId = geo;
  }
  // Stream id, source id, owner id (all signed), then geo id.
  friend bool operator<(const GEO_GeoIndent& a, const GEO_GeoIndent& b);
  friend bool operator==(const GEO_GeoIndent& a, const GEO_GeoIndent& b);
};

// The common head of every record. `sourceId` is the packet's second byte
// in the shape records; command 13 keeps its kind there (1 request,
// 2 response); the list records leave it 0.
class GEO_CmdBase {
 public:
  uint8_t cmdType = 0;
  uint8_t sourceId = 0;
  uint16_t optSequence = 0;

  virtual ~GEO_CmdBase() = default;
  virtual int32_t GetSerlizeLen() const = 0;
  virtual int32_t Serlize(uint8_t* buffer, int32_t capacity) const = 0;
  virtual int32_t UnSerlize(const uint8_t* buffer, int32_t length) = 0;

 protected:
  GEO_CmdBase() = default;
  GEO_CmdBase(const GEO_CmdBase&) = default;
  GEO_CmdBase& operator=(const GEO_CmdBase&) = default;
};

// Command 1, one segment of a freehand curve (16 bytes). Owner id and pen
// code share byte 1 (owner high); source id (6 bits) and status share
// byte 2. The receiver takes geo type 2. A stroke whose last step added no
// point ends with a segment of its last point twice and the end status.
class GEO_CmdDrawCurv : public GEO_CmdBase {
 public:
  static constexpr int32_t kSize = 16;
  uint8_t ownerId = 0;
  uint8_t penCode = 0;
  uint8_t cmdStatus = 0;
  uint8_t colorIndex = 0;
  GEO_Point firstPoint = kUnsetPoint;
  GEO_Point secondPoint = kUnsetPoint;
  uint16_t geoId = 0;

  GEO_CmdDrawCurv() { cmdType = GEO_CMD_DRAW_CURVE; }
  int32_t GetSerlizeLen() const override { return kSize; }
  // -2 also when the two points are equal, unless the status is the end.
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
};

// Command 2, a straight line (17 bytes), geo type 1 (arrow) or 3.
class GEO_CmdDrawLine : public GEO_CmdBase {
 public:
  static constexpr int32_t kSize = 17;
  uint8_t geoType = 0;
  uint8_t ownerId = 0;
  uint8_t penCode = 0;
  uint8_t cmdStatus = 0;
  uint8_t colorIndex = 0;
  GEO_Point startPoint = kUnsetPoint;
  GEO_Point endPoint = kUnsetPoint;
  uint16_t geoId = 0;

  GEO_CmdDrawLine() { cmdType = GEO_CMD_DRAW_LINE; }
  int32_t GetSerlizeLen() const override { return kSize; }
  // -2 also when the two points are equal.
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
};

// Command 3, the rectangle family (17 bytes). On the wire the edges go left,
// right, top, bottom.
class GEO_CmdDrawRect : public GEO_CmdBase {
 public:
  static constexpr int32_t kSize = 17;
  uint8_t geoType = 0;
  uint8_t ownerId = 0;
  uint8_t penCode = 0;
  uint8_t cmdStatus = 0;
  uint8_t colorIndex = 0;
  uint16_t geoId = 0;
  GEO_Rect rect = kUnsetRect;

  GEO_CmdDrawRect() { cmdType = GEO_CMD_DRAW_RECT; }
  int32_t GetSerlizeLen() const override { return kSize; }
  // -2 also when the rectangle is not valid.
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
};

// Command 4, a flag or stamp (15 bytes), placed in one step: no pen, no
// status. Source id in the high nibble of byte 2, owner id in the low.
class GEO_CmdDrawFlag : public GEO_CmdBase {
 public:
  static constexpr int32_t kSize = 15;
  uint8_t geoType = 0;
  uint8_t ownerId = 0;
  uint16_t geoId = 0;
  GEO_Rect rect = kUnsetRect;

  GEO_CmdDrawFlag() { cmdType = GEO_CMD_DRAW_FLAG; }
  int32_t GetSerlizeLen() const override { return kSize; }
  // -2 also when the rectangle is not valid.
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
};

// Command 5, a text box (19 + n bytes). The record owns a zero-terminated
// copy of the n text bytes. The receiver takes geo type 7.
class GEO_CmdDrawText : public GEO_CmdBase {
 public:
  static constexpr int32_t kFixedSize = 19;
  static constexpr int32_t kMaxTextLength = 0xffff;  // what the length word carries
  uint8_t ownerId = 0;
  uint8_t fontCode = 0;
  uint8_t colorIndex = 0;
  uint16_t geoId = 0;
  uint8_t textSize = 0;
  GEO_Rect rect = kUnsetRect;

  GEO_CmdDrawText() { cmdType = GEO_CMD_DRAW_TEXT; }
  GEO_CmdDrawText(GEO_CmdDrawText&&) = default;
  GEO_CmdDrawText& operator=(GEO_CmdDrawText&&) = default;

  int32_t GetSerlizeLen() const override { return kFixedSize + textLength_; }
  // -2 also when the rectangle is not valid.
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;

  // Copies `length` bytes of `text` into a new buffer of length + 1 bytes.
  // 0; -2 (nothing changed) for a negative length, a length the length word
  // cannot carry, or a null text with a non-zero length; -1 when the
  // buffer cannot be had (the text is then empty).
  int32_t SetText(const char* text, int32_t length);
  // Frees the text and clears the record.
  void Release();

  const char* text() const { return text_ ? text_.get() : ""; }
  int32_t textLength() const { return textLength_; }

 private:
  std::unique_ptr<char[]> text_;
  int32_t textLength_ = 0;
};

// One item of the select, release, delete and find-back lists. On the wire
// owner id is the high nibble, source id the low nibble of its first byte.
struct GEO_CmdGeoItem {
  uint8_t ownerId = 0;
  uint8_t sourceId = 0;
  uint16_t geoId = 0;
};

// Commands 6 select, 7 release, 9 delete and 10 find back (6 + 3 per
// item). Byte 1 holds the sender's owner id in its low nibble.
class GEO_CmdSelectGeo : public GEO_CmdBase {
 public:
  static constexpr int32_t kHeadSize = 6;
  static constexpr int32_t kItemSize = 3;
  static constexpr size_t kMaxItems = 0xffff;
  uint8_t ownerId = 0;
  std::vector<GEO_CmdGeoItem> items;

  explicit GEO_CmdSelectGeo(uint8_t type = GEO_CMD_SELECT) { cmdType = type; }
  int32_t GetSerlizeLen() const override;
  // -2 also for more items than the count word carries.
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
  // Adds an item at the end; false when it cannot be stored.
  bool AddItem(const GEO_CmdGeoItem& item);
};

// One item of a move list.
struct GEO_CmdMoveItem {
  uint8_t ownerId = 0;
  uint8_t sourceId = 0;
  uint16_t geoId = 0;
  GEO_Point startPoint = kUnsetPoint;    // the action's start point
  GEO_Point currentPoint = kUnsetPoint;  // the action's current point
};

// Command 8, a move step of one or more shapes (6 + 11 per item). The word
// at offset 4 holds the mouse status in bits 0-1 and the count above.
class GEO_CmdMoveGeo : public GEO_CmdBase {
 public:
  static constexpr int32_t kHeadSize = 6;
  static constexpr int32_t kItemSize = 11;
  static constexpr size_t kMaxItems = 0x3fff;
  uint8_t ownerId = 0;
  uint8_t moveStatus = 0;
  std::vector<GEO_CmdMoveItem> items;

  GEO_CmdMoveGeo() { cmdType = GEO_CMD_MOVE; }
  int32_t GetSerlizeLen() const override;
  // -2 also for more items than 14 bits count.
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
  bool AddItem(const GEO_CmdMoveItem& item);
};

// Command 13, kind 1: a participant asks the sharer for its context
// (6 bytes). A request carrying kNoUser is not answered.
class GEO_CmdRequestContext : public GEO_CmdBase {
 public:
  static constexpr int32_t kSize = 6;
  static constexpr uint8_t kKind = 1;
  static constexpr uint32_t kNoUser = 0xffffffff;
  uint32_t userId = 0;

  GEO_CmdRequestContext() { cmdType = GEO_CMD_CONTEXT, sourceId = kKind; }
  int32_t GetSerlizeLen() const override { return kSize; }
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
};

// Command 13, kind 2: the sharer's answer (11 bytes).
class GEO_CmdResponseContext : public GEO_CmdBase {
 public:
  static constexpr int32_t kSize = 11;
  static constexpr uint8_t kKind = 2;
  uint32_t userId = 0;       // the requester being answered
  uint16_t lastGeoId = 0;    // the requester's last geo id
  uint16_t optVersion = 0;   // the requester's last op sequence
  uint8_t manageId = 0;      // assigned to the requester

  GEO_CmdResponseContext() { cmdType = GEO_CMD_CONTEXT, sourceId = kKind; }
  int32_t GetSerlizeLen() const override { return kSize; }
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
};

// Command 14, the laser pointer's position (12 bytes). Source id in the
// high nibble of byte 3, owner id in the low. The receiver takes geo
// type 22.
class GEO_CmdLaserPen : public GEO_CmdBase {
 public:
  static constexpr int32_t kSize = 12;
  uint8_t cmdStatus = 0;
  uint8_t laserSize = 0;
  uint8_t ownerId = 0;
  uint16_t geoId = 0;
  GEO_Point point = kUnsetPoint;

  GEO_CmdLaserPen() { cmdType = GEO_CMD_LASER_PEN; }
  int32_t GetSerlizeLen() const override { return kSize; }
  // -2 also when the point is not valid.
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
};

// Command 16, a background picture (6 + n bytes): the path without a
// terminator, at most 1024 bytes. The record keeps it zero-padded, with
// room for a terminator after the longest path, so `path` is always a
// string of `pathLength` bytes.
class GEO_CmdDrawBackGround : public GEO_CmdBase {
 public:
  static constexpr int32_t kFixedSize = 6;
  static constexpr int32_t kMaxPathLength = 1024;
  uint8_t ownerId = 255;
  uint16_t pathLength = 0;
  char path[kMaxPathLength + 1] = {};

  GEO_CmdDrawBackGround() { cmdType = GEO_CMD_BACKGROUND; }
  int32_t GetSerlizeLen() const override { return kFixedSize + pathLength; }
  // -2 also for a path length above 1024.
  int32_t Serlize(uint8_t* buffer, int32_t capacity) const override;
  // -2 for a path length above 1024.
  int32_t UnSerlize(const uint8_t* buffer, int32_t length) override;
};
