// The datagrams between the log writer and the log host: records and the
// exit notice, registrations with the current filter, and the host's
// commands. Little-endian; every datagram starts with one marker byte and a
// u32 kind. Pure functions and value types; thread-safe.
//
//   record / exit notice   1, kind 2|4, level bit, word count 1, sub-type u64,
//                          reserved u32, source id, thread id, length L,
//                          L bytes of the line, trailer 0        (35 + L bytes)
//   registration           0, kind 3, name length N, N bytes of the name,
//                          filter block with kind 3
//   filter block           marker, kind, head[4], then for n = 1..4 with
//                          head[n-1] == n the words 1..n, each as four u64
//                          masks: message, debug, error, warning
//   from the host          kind 1 filter block; 5/6 include/exclude texts
//                          (length byte + bytes each); 7/8 source ids and 9
//                          second ids as "n#n#..."; 11 sending off; 12 on
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_record.h"
#include "log/log_sink.h"

namespace log_sink {

inline constexpr std::size_t kDatagramCapacity = 2048;
inline constexpr std::size_t kMaxIds = 200;

enum class HostKind : uint32_t {
  filter = 1,
  registration = 3,
  include_texts = 5,
  exclude_texts = 6,
  source_ids = 7,
  source_ids_too = 8,
  second_ids = 9,
  sending_off = 11,
  sending_on = 12,
};

// Appends fields into a bounded buffer; a field that does not fit is cut at
// the capacity.
class DatagramWriter {
 public:
  explicit DatagramWriter(std::size_t capacity = kDatagramCapacity) : capacity_(capacity) {
    bytes_.reserve(capacity);
  }
  void put(const void* data, std::size_t size);
  void put_u8(uint8_t v) { put(&v, 1); }
  void put_u32(uint32_t v);
  void put_u64(uint64_t v);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::size_t capacity_;
  std::vector<uint8_t> bytes_;
};

// Reads fields in order; every read fails (returns false, nothing changed)
// when fewer bytes remain than asked.
class DatagramReader {
 public:
  DatagramReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool get(void* out, std::size_t size);
  bool get_u8(uint8_t& v) { return get(&v, 1); }
  bool get_u32(uint32_t& v);
  bool get_u64(uint64_t& v);
  bool skip(std::size_t size);
  std::size_t remaining() const { return size_ - position_; }
  std::size_t position() const { return position_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// The record datagram of `msg` (kinds 2 and 4).
std::vector<uint8_t> encode_record(const LogMsg& msg);

// The filter block of `filter` with `kind` (3 in a registration).
void encode_filter_block(const LogFilter& filter, uint32_t kind, DatagramWriter& out);

// The registration datagram: "`name`" is sent as given.
std::vector<uint8_t> encode_registration(std::string_view name, const LogFilter& filter);

// The registration name of a program: its file name, then "(pid)"
// (replayer, 1200 -> "replayer(1200)").
std::string registration_name(std::string_view program, uint32_t pid);

// Reads a filter block (a whole kind-1 datagram). Words that the block does
// not carry keep the values of `current`, and so do their head bytes. False
// for a block that is cut short or has a head byte other than 0 or n.
bool decode_filter_block(const uint8_t* data, std::size_t size, const LogFilter& current, LogFilter& out);

// Reads kind 5/6 texts from offset 5: each a length byte and that many
// bytes. False when a text runs past the end.
bool decode_texts(const uint8_t* data, std::size_t size, std::vector<std::string>& texts);

// The id text at offset 5: up to the terminator or the end, at most 511
// characters.
std::string decode_id_text(const uint8_t* data, std::size_t size);

// Ids of an id text: decimal numbers each followed by "#"; digits after the
// last "#" and numbers after the 200th are ignored.
std::vector<uint32_t> parse_id_text(std::string_view text);

// The filter block read back (for the log host and tests): the head and
// every mask it carries.
bool decode_registration(const uint8_t* data, std::size_t size, std::string& name, LogFilter& filter);

// A record datagram read back: false when it is not a well-formed one.
bool decode_record(const uint8_t* data, std::size_t size, LogMsg& msg);

}  // namespace log_sink
