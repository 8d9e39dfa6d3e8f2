#include "recfeed/record_format.h"

#include <bit>
#include <cstring>

namespace recfeed {

// The records are little-endian on disk and laid out with their natural
// alignment, so on a little-endian machine a byte copy is the conversion.
static_assert(std::endian::native == std::endian::little);

IndexRecord decode_index_record(const uint8_t* in) {
  IndexRecord record;
  std::memcpy(&record, in, sizeof record);
  return record;
}

void encode_index_record(const IndexRecord& record, uint8_t* out) {
  std::memcpy(out, &record, sizeof record);
}

DataRecordHeader decode_data_header(const uint8_t* in) {
  DataRecordHeader header;
  std::memcpy(&header, in, sizeof header);
  return header;
}

void encode_data_header(const DataRecordHeader& header, uint8_t* out) {
  std::memcpy(out, &header, sizeof header);
}

}  // namespace recfeed
