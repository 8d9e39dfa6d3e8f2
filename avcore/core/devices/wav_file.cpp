#include "avcore/core/devices/wav_file.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace avcore {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint32_t kMaxRate = 384000;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

WavResult Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return WavResult::kMalformed;
}

}  // namespace

WavResult ParseWav(const std::vector<uint8_t>& file, WavPcm* out, std::string* why) {
  const size_t size = file.size();
  const uint8_t* bytes = file.data();
  if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
    return Fail(why, "no RIFF/WAVE header");
  bool haveFormat = false;
  uint16_t blockAlign = 0;
  size_t at = 12;
  while (at + 8 <= size) {
    const uint8_t* chunk = bytes + at;
    uint64_t length = U32(chunk + 4);
    size_t body = at + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16 || body + length > size) return Fail(why, "short fmt chunk");
      if (U16(bytes + body) != kFormatPcm) return Fail(why, "not PCM");
      out->channels = U16(bytes + body + 2);
      out->sampleRate = U32(bytes + body + 4);
      blockAlign = U16(bytes + body + 12);
      out->bitsPerSample = U16(bytes + body + 14);
      bool bitsOk = out->bitsPerSample == 8 || out->bitsPerSample == 16 || out->bitsPerSample == 32;
      if (out->channels < 1 || out->channels > 8 || out->sampleRate < 1 || out->sampleRate > kMaxRate || !bitsOk ||
          blockAlign != out->channels * (out->bitsPerSample / 8))
        return Fail(why, "unsupported format");
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return Fail(why, "data before fmt");
      if (body + length > size) return Fail(why, "data chunk runs past the end of the file");
      size_t frames = static_cast<size_t>(length) / blockAlign;
      if (frames == 0) {
        if (why) *why = "no samples";
        return WavResult::kEmpty;
      }
      try {
        out->data.assign(bytes + body, bytes + body + frames * blockAlign);
      } catch (const std::bad_alloc&) {
        return WavResult::kNoMemory;
      }
      return WavResult::kOk;
    }
    at = body + length + (length & 1);  // chunks are padded to even sizes
  }
  return Fail(why, haveFormat ? "no data chunk" : "no fmt chunk");
}

WavResult ReadWavFile(const char* path, WavPcm* out, std::string* why) {
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    if (why) *why = "cannot open";
    return WavResult::kCannotOpen;
  }
  std::vector<uint8_t> file;
  WavResult result = WavResult::kOk;
  try {
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) file.insert(file.end(), buffer, buffer + n);
  } catch (const std::bad_alloc&) {
    result = WavResult::kNoMemory;
  }
  bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (result != WavResult::kOk) return result;
  if (readError) {
    if (why) *why = "cannot read";
    return WavResult::kCannotOpen;
  }
  return ParseWav(file, out, why);
}

}  // namespace avcore
