// The two fixed records of a recording's files, shared by the feed (which
// reads them) and the recording writer (which writes them).
//
// Index files ("N.idx", "N.idx_ms") are plain arrays of 32-byte
// `IndexRecord`s; data files ("N.data") are sequences of a 32-byte
// `DataRecordHeader` followed by its body. Both are little-endian; the
// decoders read from bytes, never by casting, so any alignment works.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace recfeed {

inline constexpr size_t kIndexRecordSize = 32;
inline constexpr size_t kDataHeaderSize = 32;
// Longest body a data record may carry; longer ones are refused (71).
inline constexpr uint32_t kMaxBodyLength = 4196;
// Largest record on disk: the header and the longest body.
inline constexpr uint32_t kMaxRecordSize = kDataHeaderSize + kMaxBodyLength;

// Message ids of the draw-command stream.
inline constexpr uint16_t kMsgDrawBoundary = 8287;
inline constexpr uint32_t kMsgDrawIncremental = 8288;
inline constexpr uint32_t kMsgDrawFull = 8289;

// Media types of a stream directory "%d_%d_%d".
inline constexpr uint32_t kMediaVideo = 1;
inline constexpr uint32_t kMediaAudio = 2;
inline constexpr uint32_t kMediaDocument = 3;
inline constexpr uint32_t kMediaWhiteboard = 4;

struct IndexRecord {
  uint64_t record_time = 0;  // ms, absolute
  uint64_t offset = 0;       // of the record's header in N.data
  uint64_t extra = 0;        // kept, not interpreted
  uint8_t first = 0;         // a chain of key points starts here
  uint8_t key_point = 0;
  uint8_t end = 0;           // end-of-stream mark
  uint8_t unused27 = 0;
  uint16_t message_id = 0;
  uint16_t unused30 = 0;
};
static_assert(sizeof(IndexRecord) == kIndexRecordSize);
static_assert(offsetof(IndexRecord, offset) == 8);
static_assert(offsetof(IndexRecord, extra) == 16);
static_assert(offsetof(IndexRecord, first) == 24);
static_assert(offsetof(IndexRecord, key_point) == 25);
static_assert(offsetof(IndexRecord, end) == 26);
static_assert(offsetof(IndexRecord, message_id) == 28);

struct DataRecordHeader {
  uint8_t byte0 = 0;  // copied, not interpreted
  uint8_t unused1 = 0;
  uint16_t resource_id = 0;
  uint32_t message_id = 0;
  uint8_t data_type = 0;
  uint8_t unused9[7] = {};
  uint64_t record_time = 0;  // ms
  uint32_t body_length = 0;
  uint32_t user_id = 0;
};
static_assert(sizeof(DataRecordHeader) == kDataHeaderSize);
static_assert(offsetof(DataRecordHeader, resource_id) == 2);
static_assert(offsetof(DataRecordHeader, message_id) == 4);
static_assert(offsetof(DataRecordHeader, data_type) == 8);
static_assert(offsetof(DataRecordHeader, record_time) == 16);
static_assert(offsetof(DataRecordHeader, body_length) == 24);
static_assert(offsetof(DataRecordHeader, user_id) == 28);

// `in` holds at least 32 bytes.
IndexRecord decode_index_record(const uint8_t* in);
void encode_index_record(const IndexRecord& record, uint8_t* out);
DataRecordHeader decode_data_header(const uint8_t* in);
void encode_data_header(const DataRecordHeader& header, uint8_t* out);

}  // namespace recfeed
