// The WAV writer: the exact header, the final sizes, and the formats a
// header can hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avcore/core/devices/wav_file.h"
#include "avcore/core/devices/wav_writer.h"
#include "avcore/testing/temp_dir.h"

namespace avcore {
namespace {

// Compares the bytes the WAV writer leaves on disk with headers put together here from
// little-endian fields. Create writes a header for an empty data chunk, Append adds samples, and
// Finish or the destructor puts in the final sizes. The odd-length case also reads its file back
// through ReadWavFile, so writer and reader are held to the same padding rule.
std::string Le32(uint32_t v) {
  return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}
std::string Le16(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }

TEST(WavWriter, WritesTheCanonicalHeaderAndFinalSizes) {
  avtest::TempDir dir;
  std::string path = dir.file("x.wav");
  auto writer = WavWriter::Create(path.c_str(), WavFormat{44100, 2, 16}, nullptr);
  ASSERT_TRUE(writer);
  std::string fmt = "fmt " + Le32(16) + Le16(1) + Le16(2) + Le32(44100) + Le32(44100 * 4) + Le16(4) + Le16(16);
  // Valid before any data: sizes for an empty data chunk.
  EXPECT_EQ(avtest::read_file(path), "RIFF" + Le32(36) + "WAVE" + fmt + "data" + Le32(0));

  const uint8_t pcm[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(writer->Append(pcm, 8), 8u);
  EXPECT_EQ(writer->Append(pcm, 4), 4u);
  EXPECT_TRUE(writer->Finish());
  EXPECT_TRUE(writer->Finish());  // once only
  std::string data(reinterpret_cast<const char*>(pcm), 8);
  data += data.substr(0, 4);
  // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of fmt and 8 of data header make 36,
  // plus 8 + 4 = 12 sample bytes.
  EXPECT_EQ(avtest::read_file(path), "RIFF" + Le32(36 + 12) + "WAVE" + fmt + "data" + Le32(12) + data);
}

TEST(WavWriter, AnOddDataChunkIsPaddedOutsideItsSize) {
  avtest::TempDir dir;
  std::string path = dir.file("odd.wav");
  {
    auto writer = WavWriter::Create(path.c_str(), WavFormat{8000, 1, 8}, nullptr);
    ASSERT_TRUE(writer);
    const uint8_t pcm[] = {10, 20, 30};
    writer->Append(pcm, 3);
  }  // the destructor finishes
  std::string file = avtest::read_file(path);
  ASSERT_EQ(file.size(), 44u + 4u);
  // The padding byte counts in the RIFF size, 36 + 3 + 1 = 40, but not in the data size, which
  // stays 3.
  EXPECT_EQ(file.substr(4, 4), Le32(36 + 4));
  EXPECT_EQ(file.substr(40, 4), Le32(3));
  WavPcm read;
  ASSERT_EQ(ReadWavFile(path.c_str(), &read, nullptr), WavResult::kOk);
  EXPECT_EQ(read.data, (std::vector<uint8_t>{10, 20, 30}));
}

TEST(WavWriter, OnlyFormatsAHeaderCanHoldAreWritten) {
  // The limits come from the width of the header fields. 32767 channels of 2 bytes make a block of
  // 65534, which fits 16 bits, while 32768 make 65536. 2000000000 * 16 bytes per second is far
  // beyond 32 bits.
  struct Case {
    WavFormat format;
    bool writable;
  } cases[] = {
      {{48000, 2, 16}, true},        {{8000, 1, 8}, true},         {{96000, 8, 32}, true},
      {{48000, 2, 24}, true},        {{0, 2, 16}, false},          {{48000, 0, 16}, false},
      {{48000, 2, 0}, false},        {{48000, 2, 12}, false},      // no whole bytes
      {{48000, 32767, 16}, true},    {{48000, 32768, 16}, false},  // block size past u16
      {{2000000000, 4, 32}, false},  // byte rate past u32
  };
  avtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format.sampleRate << "/" << c.format.channels << "/"
                                    << c.format.bitsPerSample);
    // The check and Create must agree on every row, so a caller can ask before it opens a file.
    EXPECT_EQ(WavFormatWritable(c.format), c.writable);
    std::string why;
    EXPECT_EQ(WavWriter::Create(dir.file("f.wav").c_str(), c.format, &why) != nullptr, c.writable) << why;
  }
}

}  // namespace
}  // namespace avcore
