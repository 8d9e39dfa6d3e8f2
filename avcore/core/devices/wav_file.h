// Reading PCM WAV files for the audio render test. The file is checked
// before anything is played: the RIFF and WAVE tags, a "fmt " chunk of PCM
// (8, 16 or 32 bits, 1-8 channels, a sane rate, a consistent block size)
// before a "data" chunk that lies wholly inside the file; chunks are walked,
// not assumed at the canonical 44-byte places. A file is read chunk by
// chunk: only a regular file is read, and only its chunk headers, its
// format and its samples (at most 256 MiB of them), so a large file of
// other chunks, a device or a FIFO at the path costs nothing. Pure apart
// from reading the file; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace avcore {

struct WavPcm {
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  std::vector<uint8_t> data;  // whole frames only
};

enum class WavResult { kOk, kCannotOpen, kMalformed, kEmpty, kNoMemory };

// Reads `path`; on kOk `out` holds the format and the PCM. `why` gets a
// short reason on failure.
WavResult ReadWavFile(const char* path, WavPcm* out, std::string* why);

// The same over bytes already in memory.
WavResult ParseWav(const std::vector<uint8_t>& file, WavPcm* out, std::string* why);

}  // namespace avcore
