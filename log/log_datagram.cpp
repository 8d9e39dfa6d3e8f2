/*
 * Turns log records, filters and registrations into little-endian bytes, and reads these and the
 * host's commands back. Encoders append field by field to a bounded writer; decoders pull fields
 * in the same order from a reader that refuses to pass the end, so a change of order on one side
 * needs the same change on the other. The filter block has one encoder and one reader, used both
 * for a block alone and for the tail of a registration.
 */
#include "log/log_datagram.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace log_sink {
namespace {

// Order of the four masks of one word on the wire.
constexpr int kWireLevels[4] = {LOGTYPE_MESSAGE, LOGTYPE_DEBUG, LOGTYPE_ERROR, LOGTYPE_WARNING};

}  // namespace

// The buffer never grows past capacity_, so the subtraction cannot wrap. With 3 bytes of room a
// u64 leaves just its 3 low bytes, and no error is reported.
void DatagramWriter::put(const void* data, std::size_t size) {
  std::size_t room = capacity_ - bytes_.size();
  size = std::min(size, room);
  auto* bytes = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), bytes, bytes + size);
}

void DatagramWriter::put_u32(uint32_t v) {
  uint8_t b[4];
  // Shifting makes the result independent of the machine's byte order: 0x12345678 goes out as 78
  // 56 34 12.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  put(b, 4);
}

void DatagramWriter::put_u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  put(b, 8);
}

bool DatagramReader::get(void* out, std::size_t size) {
  // Testing against what remains, rather than adding size to the position, cannot overflow for a
  // huge size.
  if (remaining() < size) return false;
  std::memcpy(out, data_ + position_, size);
  position_ += size;
  return true;
}

bool DatagramReader::skip(std::size_t size) {
  if (remaining() < size) return false;
  position_ += size;
  return true;
}

bool DatagramReader::get_u32(uint32_t& v) {
  uint8_t b[4];
  if (!get(b, 4)) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{b[i]} << (8 * i);
  return true;
}

bool DatagramReader::get_u64(uint64_t& v) {
  uint8_t b[8];
  if (!get(b, 8)) return false;
  v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{b[i]} << (8 * i);
  return true;
}

std::vector<uint8_t> encode_record(const LogMsg& msg) {
  DatagramWriter out;
  out.put_u8(msg.marker);
  out.put_u32(static_cast<uint32_t>(msg.kind));
  out.put_u32(msg.level_bit);
  out.put_u8(msg.word_count);
  out.put_u64(msg.sub_type);
  out.put_u32(0);  // reserved
  out.put_u32(msg.source_id);
  out.put_u32(msg.thread_id);
  uint32_t length = std::min<uint32_t>(msg.length, kLineCapacity);
  out.put_u32(length);
  out.put(msg.line, length);
  out.put_u8(msg.trailer);
  return out.bytes();
}

void encode_filter_block(const LogFilter& filter, uint32_t kind, DatagramWriter& out) {
  out.put_u8(1);
  out.put_u32(kind);
  out.put(filter.head, 4);
  for (int n = 1; n <= 4; ++n) {
    // Word n has n values for each of four levels, so 32 * n bytes; with all four words the block
    // takes 9 + 320 = 329 bytes.
    if (filter.head[n - 1] != n) continue;
    for (int w = 0; w < n; ++w)
      for (int level : kWireLevels) out.put_u64(filter.masks[level - 1][w]);
  }
}

std::vector<uint8_t> encode_registration(std::string_view name, const LogFilter& filter) {
  DatagramWriter block;
  encode_filter_block(filter, static_cast<uint32_t>(HostKind::registration), block);
  // With 9 bytes before the name and a block of at most 329, a name of up to 1662 bytes fits
  // uncut.
  DatagramWriter out(2000);
  out.put_u8(0);
  out.put_u32(static_cast<uint32_t>(HostKind::registration));
  out.put_u32(static_cast<uint32_t>(name.size()));
  out.put(name.data(), name.size());
  out.put(block.bytes().data(), block.bytes().size());
  return out.bytes();
}

// The host's name of a writer is the program's file name and process id. On
// Windows the name was cut by one character (a quirk the host tolerates); a
// Linux program name has no suffix to spare, so it is kept whole.
std::string registration_name(std::string_view program, uint32_t pid) {
  return std::string(program) + "(" + std::to_string(pid) + ")";
}

namespace {

bool read_filter_block(DatagramReader& in, LogFilter& filter) {
  uint8_t marker;
  uint32_t kind;
  uint8_t head[4];
  if (!in.get_u8(marker) || !in.get_u32(kind) || !in.get(head, 4)) return false;
  for (int n = 1; n <= 4; ++n) {
    // A zero head byte means no masks follow for this word, so what the caller put in filter
    // stays. A failure further on can leave filter half updated.
    if (head[n - 1] == 0) continue;
    if (head[n - 1] != n) return false;
    filter.head[n - 1] = static_cast<uint8_t>(n);
    for (int w = 0; w < n; ++w) {
      for (int level : kWireLevels)
        if (!in.get_u64(filter.masks[level - 1][w])) return false;
    }
  }
  return true;
}

}  // namespace

bool decode_filter_block(const uint8_t* data, std::size_t size, const LogFilter& current, LogFilter& out) {
  // Reading into a copy leaves out untouched when the block is cut short, and lets out be the same
  // object as current.
  LogFilter filter = current;
  DatagramReader in(data, size);
  if (!read_filter_block(in, filter)) return false;
  out = filter;
  return true;
}

bool decode_texts(const uint8_t* data, std::size_t size, std::vector<std::string>& texts) {
  DatagramReader in(data, size);
  std::vector<std::string> read;
  // Marker and kind are skipped unchecked, so the caller must already know the kind. With nothing
  // after them, texts becomes an empty list.
  if (!in.skip(5)) return false;
  while (in.remaining() > 0) {
    uint8_t length;
    in.get_u8(length);
    std::string text(length, '\0');
    if (!in.get(text.data(), length)) return false;
    read.push_back(std::move(text));
  }
  texts = std::move(read);
  return true;
}

std::string decode_id_text(const uint8_t* data, std::size_t size) {
  if (size <= 5) return {};
  const char* text = reinterpret_cast<const char*>(data + 5);
  std::size_t limit = std::min<std::size_t>(size - 5, 511);
  return std::string(text, strnlen(text, limit));
}

std::vector<uint32_t> parse_id_text(std::string_view text) {
  std::vector<uint32_t> ids;
  std::size_t start = 0;
  while (ids.size() < kMaxIds) {
    std::size_t hash = text.find('#', start);
    if (hash == std::string_view::npos) break;
    std::string number(text.substr(start, hash - start));
    // "12#34#5" gives 12 and 34. An empty piece, as in "##", gives 0 because strtoul finds no
    // digits.
    ids.push_back(static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10)));
    start = hash + 1;
  }
  return ids;
}

bool decode_registration(const uint8_t* data, std::size_t size, std::string& name, LogFilter& filter) {
  DatagramReader in(data, size);
  uint8_t marker;
  uint32_t kind, length;
  if (!in.get_u8(marker) || !in.get_u32(kind) || kind != 3 || !in.get_u32(length)) return false;
  // The name is copied straight from data without the reader's own check, so its length must be
  // tested first.
  if (length > in.remaining()) return false;
  name.assign(reinterpret_cast<const char*>(data) + in.position(), length);
  in.skip(length);
  filter = LogFilter{};
  return read_filter_block(in, filter) && in.remaining() == 0;
}

bool decode_record(const uint8_t* data, std::size_t size, LogMsg& msg) {
  DatagramReader in(data, size);
  uint32_t kind, reserved;
  bool ok = in.get_u8(msg.marker) && in.get_u32(kind) && in.get_u32(msg.level_bit) &&
            in.get_u8(msg.word_count) && in.get_u64(msg.sub_type) && in.get_u32(reserved) &&
            in.get_u32(msg.source_id) && in.get_u32(msg.thread_id) && in.get_u32(msg.length);
  // The length is tested before the line is copied into msg.line. msg may be partly overwritten
  // when the result is false.
  if (!ok || msg.word_count != 1 || msg.length > kLineCapacity) return false;
  msg.kind = static_cast<MsgKind>(kind);
  msg.reserved = reserved;
  return in.get(msg.line, msg.length) && in.get_u8(msg.trailer) && in.remaining() == 0;
}

}  // namespace log_sink
