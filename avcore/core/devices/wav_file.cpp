#include "avcore/core/devices/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace avcore {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint32_t kMaxRate = 384000;
// About 23 minutes of 48 kHz stereo 16-bit sound: far more than a device
// test plays, and what one test may hold in memory.
constexpr uint64_t kMaxPcmBytes = uint64_t(256) << 20;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

WavResult Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return WavResult::kMalformed;
}

// Where the bytes of a WAV come from: a file is read chunk by chunk (its
// size known first), so only its headers and its samples are ever read,
// never the rest of it.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Reads `length` bytes at `offset` into `out`; false on a read error.
  virtual bool ReadAt(uint64_t offset, size_t length, uint8_t* out) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, size_t length, uint8_t* out) override {
    std::memcpy(out, bytes_.data() + offset, length);
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
};

class FileSource : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, size_t length, uint8_t* out) override {
    while (length > 0) {
      const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

WavResult ReadFailed(std::string* why) {
  if (why) *why = "cannot read";
  return WavResult::kCannotOpen;
}

// Every offset is checked against the source's size before it is read.
WavResult Parse(Source& source, WavPcm* out, std::string* why) {
  const uint64_t size = source.Size();
  uint8_t head[12];
  if (size < 12) return Fail(why, "no RIFF/WAVE header");
  if (!source.ReadAt(0, 12, head)) return ReadFailed(why);
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return Fail(why, "no RIFF/WAVE header");
  bool haveFormat = false;
  uint16_t blockAlign = 0;
  uint64_t at = 12;
  while (at + 8 <= size) {
    uint8_t chunk[8];
    if (!source.ReadAt(at, 8, chunk)) return ReadFailed(why);
    const uint64_t length = U32(chunk + 4);
    const uint64_t body = at + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t format[16];
      if (length < 16 || body + length > size) return Fail(why, "short fmt chunk");
      if (!source.ReadAt(body, sizeof format, format)) return ReadFailed(why);
      if (U16(format) != kFormatPcm) return Fail(why, "not PCM");
      out->channels = U16(format + 2);
      out->sampleRate = U32(format + 4);
      blockAlign = U16(format + 12);
      out->bitsPerSample = U16(format + 14);
      bool bitsOk = out->bitsPerSample == 8 || out->bitsPerSample == 16 || out->bitsPerSample == 32;
      if (out->channels < 1 || out->channels > 8 || out->sampleRate < 1 || out->sampleRate > kMaxRate || !bitsOk ||
          blockAlign != out->channels * (out->bitsPerSample / 8))
        return Fail(why, "unsupported format");
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return Fail(why, "data before fmt");
      if (body + length > size) return Fail(why, "data chunk runs past the end of the file");
      const uint64_t frames = length / blockAlign;
      if (frames == 0) {
        if (why) *why = "no samples";
        return WavResult::kEmpty;
      }
      const uint64_t bytes = frames * blockAlign;
      if (bytes > kMaxPcmBytes) return Fail(why, "more samples than a device test plays (256 MiB)");
      try {
        out->data.resize(static_cast<size_t>(bytes));
      } catch (const std::bad_alloc&) {
        return WavResult::kNoMemory;
      }
      if (!source.ReadAt(body, out->data.size(), out->data.data())) {
        out->data.clear();
        return ReadFailed(why);
      }
      return WavResult::kOk;
    }
    at = body + length + (length & 1);  // chunks are padded to even sizes
  }
  return Fail(why, haveFormat ? "no data chunk" : "no fmt chunk");
}

}  // namespace

WavResult ParseWav(const std::vector<uint8_t>& file, WavPcm* out, std::string* why) {
  MemorySource source(file);
  return Parse(source, out, why);
}

WavResult ReadWavFile(const char* path, WavPcm* out, std::string* why) {
  // Non-blocking, so that a FIFO or a device at the path cannot hold the
  // open; only a regular file, whose size is known before any read, is
  // read at all.
  const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  if (fd < 0) {
    if (why) *why = "cannot open";
    return WavResult::kCannotOpen;
  }
  struct stat st {};
  WavResult result;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = "not a regular file";
    result = WavResult::kCannotOpen;
  } else {
    FileSource source(fd, static_cast<uint64_t>(st.st_size));
    result = Parse(source, out, why);
  }
  ::close(fd);
  return result;
}

}  // namespace avcore
