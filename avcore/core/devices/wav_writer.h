// Writing PCM WAV files for the microphone test: the canonical 44-byte
// layout (RIFF header, a 16-byte "fmt " chunk, the "data" chunk), all
// integers little-endian. The header is written at once with an empty data
// chunk, so the file is a valid WAV at every moment; Finish (or the
// destructor) writes the final sizes. Not thread-safe: one user at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace avcore {

struct WavFormat {
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
};

// True when a WAV header can describe `format`: every field positive, whole
// bytes per sample, and the block size and byte rate within their fields.
bool WavFormatWritable(const WavFormat& format);

class WavWriter {
 public:
  // Creates (truncates) `path` and writes the header. Null when the format
  // is not writable or the file cannot be created or written; `why` says
  // which. A file created before a write failed is left behind.
  static std::unique_ptr<WavWriter> Create(const char* path, const WavFormat& format, std::string* why);
  ~WavWriter();  // Finish
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends PCM and flushes it to the file. Returns the bytes taken: fewer
  // than `length` when the file refuses a write or the data chunk would
  // outgrow its 32-bit size (the rest is dropped; the sizes stay true).
  size_t Append(const uint8_t* data, size_t length);

  // Pads an odd data chunk, writes the final sizes and closes the file;
  // false when that fails. Later calls do nothing and return true.
  bool Finish();

  uint32_t dataBytes() const { return data_bytes_; }

 private:
  explicit WavWriter(std::FILE* file) : file_(file) {}
  bool WriteSizes();

  std::FILE* file_;
  uint32_t data_bytes_ = 0;
};

}  // namespace avcore
