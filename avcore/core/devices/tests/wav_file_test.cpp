// The WAV checks before anything is played.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "avcore/core/devices/wav_file.h"

namespace avcore {
namespace {

// Builds WAV files byte by byte and checks what the parser and the file reader accept. Small
// helpers append little-endian numbers and chunk names, and Wav chains them into a 48 kHz file
// that the tests use as it is, damage at fixed offsets or cut short. Cases in memory go through
// ParseWav. Cases on disk go through ReadWavFile in a temporary directory, with a named pipe and
// sparse files of several GiB among them.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back((v >> (8 * k)) & 0xff);
}
void Tag(std::vector<uint8_t>& b, const char* tag) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(tag[k]));
}

// A canonical 16-bit stereo file with `frames` frames; `extra` is a chunk
// put between fmt and data.
std::vector<uint8_t> Wav(uint32_t frames, bool extraChunk = false) {
  // Without the extra chunk the offsets are fixed, and the spoiling cases rely on them: fmt tag
  // 12, format 20, channels 22, block size 32, bits 34, data tag 36, data size 40, samples from
  // 44.
  std::vector<uint8_t> b;
  Tag(b, "RIFF");
  // The RIFF size stays 0 and the file must still be accepted, so the parser cannot depend on this
  // field.
  Put32(b, 0);
  Tag(b, "WAVE");
  Tag(b, "fmt ");
  Put32(b, 16);
  Put16(b, 1);
  Put16(b, 2);
  Put32(b, 48000);
  Put32(b, 48000 * 4);
  Put16(b, 4);
  Put16(b, 16);
  if (extraChunk) {
    Tag(b, "LIST");
    // The size says 3 but 4 bytes follow. A reader that skips only 3 lands on the padding byte and
    // misses the data tag.
    Put32(b, 3);
    b.insert(b.end(), {1, 2, 3, 0});  // odd size, padded
  }
  Tag(b, "data");
  Put32(b, frames * 4);
  b.insert(b.end(), frames * 4, 7);
  return b;
}

TEST(WavFile, WellFormedFilesAreRead) {
  for (bool extra : {false, true}) {
    WavPcm pcm;
    ASSERT_EQ(ParseWav(Wav(10, extra), &pcm, nullptr), WavResult::kOk);
    EXPECT_EQ(pcm.channels, 2);
    EXPECT_EQ(pcm.sampleRate, 48000u);
    EXPECT_EQ(pcm.bitsPerSample, 16);
    EXPECT_EQ(pcm.data.size(), 40u);
  }
}

TEST(WavFile, MalformedFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
    WavResult result;
  };
  // Two rows are empty rather than malformed: a data size of 0, and one of 3, which is less than
  // the 4 bytes of a frame. Cutting the file to 50 bytes leaves 6 of the 40 declared sample bytes,
  // which is malformed.
  const Case cases[] = {
      {"no RIFF", [](auto& b) { b[0] = 'X'; }, WavResult::kMalformed},
      {"no WAVE", [](auto& b) { b[8] = 'X'; }, WavResult::kMalformed},
      {"no fmt", [](auto& b) { b[12] = 'X'; }, WavResult::kMalformed},
      {"not PCM", [](auto& b) { b[20] = 3; }, WavResult::kMalformed},
      {"no channels", [](auto& b) { b[22] = 0; }, WavResult::kMalformed},
      {"24 bits", [](auto& b) { b[34] = 24; }, WavResult::kMalformed},
      {"block size", [](auto& b) { b[32] = 3; }, WavResult::kMalformed},
      {"data past the end", [](auto& b) { b[40] = 0xff; b[41] = 0xff; }, WavResult::kMalformed},
      {"truncated file", [](auto& b) { b.resize(50); }, WavResult::kMalformed},
      {"header only", [](auto& b) { b.resize(12); }, WavResult::kMalformed},
      {"no data chunk", [](auto& b) { b.resize(36); }, WavResult::kMalformed},
      {"empty data", [](auto& b) { std::memset(&b[40], 0, 4); b.resize(44); }, WavResult::kEmpty},
      {"less than a frame", [](auto& b) { b[40] = 3; }, WavResult::kEmpty},
  };
  for (const Case& c : cases) {
    // A fresh file for every row, since spoil changes it in place.
    std::vector<uint8_t> file = Wav(10);
    c.spoil(file);
    WavPcm pcm;
    std::string why;
    EXPECT_EQ(ParseWav(file, &pcm, &why), c.result) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  WavPcm pcm;
  EXPECT_EQ(ReadWavFile("/nonexistent/x.wav", &pcm, nullptr), WavResult::kCannotOpen);
  EXPECT_EQ(ReadWavFile(nullptr, &pcm, nullptr), WavResult::kCannotOpen);
}

// A file is read by its chunks: a path that is no regular file is refused
// at once (a FIFO used to hold the read for ever, a device to fill the
// memory), and of a regular file only the headers and the samples are
// read, within the samples' bound.
TEST(WavFile, FilesAreReadByTheirChunksWithinBounds) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/wav_file_XXXXXX";
  // mkdtemp replaces the X characters inside the string itself, so the directory path can be taken
  // from it only afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  auto write = [&](const char* name, const std::vector<uint8_t>& bytes, uint64_t sparseTail = 0) {
    const std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // The stream above is a temporary, closed at the end of its statement, so the bytes are in the
    // file before it grows. The added tail reads as zeros.
    if (sparseTail) std::filesystem::resize_file(path, bytes.size() + sparseTail);
    return path.string();
  };
  // A 3 GiB chunk of other data (sparse) before the samples.
  std::vector<uint8_t> bigChunk = Wav(0);
  // Keeps the RIFF header and the fmt chunk, 36 bytes, and drops the empty data chunk.
  bigChunk.resize(36);
  Tag(bigChunk, "junk");
  // 3 GiB is 3221225472, which fits an unsigned 32-bit size but not a signed one, so the skip
  // needs wider arithmetic.
  Put32(bigChunk, 3u << 30);
  const uint64_t junkEnd = bigChunk.size() + (3ull << 30);
  const std::string big = write("big-chunk.wav", bigChunk, 3ull << 30);
  {
    std::vector<uint8_t> data;
    Tag(data, "data");
    Put32(data, 40);
    data.insert(data.end(), 40, 7);
    // Opened for reading as well as writing, because opening for output alone would empty the
    // file.
    std::fstream file(big, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(junkEnd));
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Samples declared (and present, sparse) past the bound.
  std::vector<uint8_t> huge = Wav(0);
  huge.resize(40);
  // The size is 4294967280, a multiple of the 4-byte frame, and the tail really is that long. The
  // refusal can thus come only from the bound, not from missing data.
  Put32(huge, 0xfffffff0u);
  const std::string tooMany = write("too-many.wav", huge, 0xfffffff0u);
  const std::string fifo = (dir / "fifo.wav").string();
  // Nothing ever opens the other end, so a plain blocking open for reading would wait here for
  // ever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    WavResult result;
    size_t bytes;
  };
  const Case cases[] = {
      {write("plain.wav", Wav(10)), WavResult::kOk, 40},
      {big, WavResult::kOk, 40},
      {tooMany, WavResult::kMalformed, 0},
      {fifo, WavResult::kCannotOpen, 0},
      {"/dev/zero", WavResult::kCannotOpen, 0},
      {dir.string(), WavResult::kCannotOpen, 0},
  };
  for (const Case& c : cases) {
    WavPcm pcm;
    std::string why;
    EXPECT_EQ(ReadWavFile(c.path.c_str(), &pcm, &why), c.result) << c.path;
    // A refused file must leave no samples behind in the result.
    EXPECT_EQ(pcm.data.size(), c.bytes) << c.path;
    if (c.result != WavResult::kOk) {
      EXPECT_FALSE(why.empty()) << c.path;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace avcore
