/*
 * Streams PCM into a file behind a 44-byte header whose two size fields are rewritten at the end.
 * Create checks the format, opens the file and writes the header; Append adds bytes at the current
 * file position and counts them in data_bytes_; Finish pads, patches the sizes through WriteSizes
 * and closes. Append does not seek, so the jumps back into the header may happen only before the
 * first data or after the last. A null file_ marks the closed state, which Append and Finish test
 * first.
 */
#include "avcore/core/devices/wav_writer.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace avcore {

namespace {

constexpr long kDataSizeOffset = 40;
constexpr uint32_t kHeaderAfterRiffSize = 36;  // "WAVE", the fmt chunk, the data chunk header
// The RIFF size (36 + data + pad) must fit its u32 as well.
constexpr uint32_t kMaxDataBytes = std::numeric_limits<uint32_t>::max() - kHeaderAfterRiffSize - 1;

// Stores the low byte first by shifting, so the result does not depend on the byte order of the
// host. Bits above the low 16 are dropped.
void PutU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v) {
  PutU16(p, v & 0xffff);
  PutU16(p + 2, v >> 16);
}

bool WriteAt(std::FILE* file, long offset, const uint8_t* bytes, size_t length) {
  return std::fseek(file, offset, SEEK_SET) == 0 && std::fwrite(bytes, 1, length, file) == length;
}

}  // namespace

bool WavFormatWritable(const WavFormat& f) {
  if (f.sampleRate <= 0 || f.channels <= 0 || f.bitsPerSample <= 0 || f.bitsPerSample % 8 != 0) return false;
  // Widened to 64 bits before multiplying, so huge inputs cannot wrap and slip under the limits. 2
  // channels of 16 bits give 4 bytes a block, and at 48000 Hz a byte rate of 192000.
  uint64_t blockAlign = uint64_t(f.channels) * uint64_t(f.bitsPerSample / 8);
  return f.bitsPerSample <= 0xffff && f.channels <= 0xffff && blockAlign <= 0xffff &&
         blockAlign * uint64_t(f.sampleRate) <= std::numeric_limits<uint32_t>::max();
}

std::unique_ptr<WavWriter> WavWriter::Create(const char* path, const WavFormat& format, std::string* why) {
  if (!WavFormatWritable(format)) {
    if (why) *why = "a WAV header cannot hold this format";
    return nullptr;
  }
  std::FILE* file = path ? std::fopen(path, "wb") : nullptr;
  if (file == nullptr) {
    if (why) *why = std::string("cannot create the file: ") + std::strerror(errno);
    return nullptr;
  }
  // Once built, the writer owns the file and its destructor closes it; only when this allocation
  // fails must the file be closed by hand.
  std::unique_ptr<WavWriter> writer(new (std::nothrow) WavWriter(file));
  if (!writer) {
    std::fclose(file);
    if (why) *why = "no memory";
    return nullptr;
  }
  const uint32_t blockAlign = uint32_t(format.channels) * uint32_t(format.bitsPerSample / 8);
  uint8_t header[44] = {};
  std::memcpy(header, "RIFF", 4);
  PutU32(header + 4, kHeaderAfterRiffSize);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  PutU32(header + 16, 16);
  PutU16(header + 20, 1);  // PCM
  PutU16(header + 22, uint32_t(format.channels));
  PutU32(header + 24, uint32_t(format.sampleRate));
  PutU32(header + 28, blockAlign * uint32_t(format.sampleRate));
  PutU16(header + 32, blockAlign);
  PutU16(header + 34, uint32_t(format.bitsPerSample));
  std::memcpy(header + 36, "data", 4);
  if (!WriteAt(file, 0, header, sizeof(header)) || std::fflush(file) != 0) {
    if (why) *why = std::string("cannot write the header: ") + std::strerror(errno);
    return nullptr;  // the destructor closes the file
  }
  return writer;
}

WavWriter::~WavWriter() { Finish(); }

size_t WavWriter::Append(const uint8_t* data, size_t length) {
  if (file_ == nullptr || data == nullptr || length == 0) return 0;
  // Reaches 0 at the limit; fwrite is then asked for nothing, so data_bytes_ cannot wrap.
  size_t room = kMaxDataBytes - data_bytes_;
  size_t taken = std::fwrite(data, 1, length < room ? length : room, file_);
  data_bytes_ += static_cast<uint32_t>(taken);
  std::fflush(file_);
  return taken;
}

bool WavWriter::Finish() {
  if (file_ == nullptr) return true;
  bool ok = true;
  if (data_bytes_ % 2 != 0) {
    // RIFF chunks are padded to even sizes; the pad is not part of the data.
    const uint8_t pad = 0;
    ok = std::fseek(file_, 0, SEEK_END) == 0 && std::fwrite(&pad, 1, 1, file_) == 1;
  }
  // WriteSizes and fclose stand to the left of `&& ok`, so both run even after an earlier step
  // failed; the other way round, a failed pad would leave the file open.
  ok = WriteSizes() && ok;
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

bool WavWriter::WriteSizes() {
  uint8_t size[4];
  // The RIFF size counts the pad byte and the data size does not: 5 data bytes give 36 + 5 + 1 =
  // 42 here and 5 below.
  PutU32(size, kHeaderAfterRiffSize + data_bytes_ + data_bytes_ % 2);
  if (!WriteAt(file_, 4, size, 4)) return false;
  PutU32(size, data_bytes_);
  return WriteAt(file_, kDataSizeOffset, size, 4);
}

}  // namespace avcore
