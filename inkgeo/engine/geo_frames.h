// The framings of the synchronisation packets: whole data (command 11),
// the retransmission request (12), the sync of one shape (15) and whole
// data 2 (17), with the sequence table that 11 and 17 carry. The drawing
// manager fills and reads them with its own state; these functions only
// put the bytes in place and check every count and length against the
// bytes that arrived. Stateless; any thread.
//
// Results: bytes written or read; -1 for a null buffer, too little room,
// or a packet shorter than its fixed part or than what it announces; -2 for
// content the packet cannot carry. Nothing is written or changed on
// failure.
#pragma once

#include <cstdint>
#include <vector>

#include "inkgeo/engine/geo_cmd.h"

// One entry of the sequence table: a participant's manage id and the last
// op sequence seen from it.
struct GeoSequenceEntry {
  uint8_t manageId = 0;
  uint16_t sequence = 0;
};

// u8 m, then m entries of u8 manage id and u16 sequence. Written only when
// `room` is more than 8 * (m + 1) bytes; -2 for more than 255 entries.
int32_t WriteSequenceTable(uint8_t* buffer, int32_t room, const std::vector<GeoSequenceEntry>& entries);
// 1 + 3m. `own` takes the sequence of the last entry of `ownManageId`, or
// 0 when it has none.
int32_t ReadSequenceTable(const uint8_t* buffer, int32_t length, uint8_t ownManageId, uint16_t* own);

// A 16-bit packet counter of the whole-data senders: advances `counter`
// and returns the value to send (0xffff is sent as 0).
uint16_t NextWholeDataId(uint16_t* counter);

// Command 11: u8 11, u32 total packet length, u8 0xff, u16 whole-data id;
// the sequence table and the shape records follow.
constexpr int32_t kWholeDataHeadSize = 8;
struct GeoWholeDataHead {
  uint32_t totalLength = 0;
  uint16_t wholeDataId = 0;
};
// Writes the head with the length left 0; the builder sets it with
// SetWholeDataLength once the packet is complete. 8 or -1.
int32_t WriteWholeDataHead(uint8_t* buffer, int32_t room, uint16_t wholeDataId);
// -1 when the buffer cannot hold the head.
int32_t SetWholeDataLength(uint8_t* buffer, int32_t room, uint32_t totalLength);
// 8; -1 for a short packet or one whose announced length is below the
// head or beyond the bytes that arrived; -2 when byte 0 is not 11.
int32_t ReadWholeDataHead(const uint8_t* buffer, int32_t length, GeoWholeDataHead* out);

// Command 17: u8 17, u8 10, u32 total length minus 1, u16 whole-data-2
// id; the sequence table and the background entries follow.
constexpr int32_t kWholeData2HeadSize = 8;
int32_t WriteWholeData2Head(uint8_t* buffer, int32_t room, uint16_t wholeDataId);
int32_t SetWholeData2Length(uint8_t* buffer, int32_t room, uint32_t totalLength);
// As ReadWholeDataHead; `totalLength` is the whole packet's length.
int32_t ReadWholeData2Head(const uint8_t* buffer, int32_t length, GeoWholeDataHead* out);

// Command 12: u8 12, u16 n, n items of (source id high nibble, owner id
// low nibble, u16 geo id), then the requester's u8 owner id and u16 op
// sequence.
struct GeoRetransRequest {
  std::vector<GEO_CmdGeoItem> items;
  bool hasTrailer = false;  // reading: exactly 3 bytes followed the items
  uint8_t ownerId = 0;
  uint16_t optSequence = 0;
};
int32_t RetransRequestLength(const GeoRetransRequest& request);
// Writes the items and the trailer; -2 for more than 0xffff items or an id
// above 15.
int32_t WriteRetransRequest(uint8_t* buffer, int32_t room, const GeoRetransRequest& request);
// Reads the whole packet (command byte included). The trailer is taken
// only when exactly 3 bytes follow the items; otherwise hasTrailer is
// false and the result is still the whole length. -1 when the items run
// past the end.
int32_t ReadRetransRequest(const uint8_t* buffer, int32_t length, GeoRetransRequest* out);

// Command 15: u8 15, u16 the sender's packet id; one shape record follows.
constexpr int32_t kSyncHeadSize = 3;
int32_t WriteSyncHead(uint8_t* buffer, int32_t room, uint16_t packetId);
// 3; -1 when shorter than the head and a geo header.
int32_t ReadSyncHead(const uint8_t* buffer, int32_t length, uint16_t* packetId);
