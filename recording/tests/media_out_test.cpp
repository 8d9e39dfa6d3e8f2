// The MP4 output on its own, fed with ffmpeg-made H.264 and ADTS AAC split
// into pictures and frames, with bad input mixed in; and the NAL scanner.
#include "recording/stand_in/media_out.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avcore/testing/temp_dir.h"
#include "recording/stand_in/nal_scan.h"
#include "recording/tests/media_tools.h"

namespace recording {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(uint8_t(b));
  return out;
}

TEST(NalScan, UnitsKindsAndKeys) {
  struct Case {
    const char* shows;
    std::vector<uint8_t> bytes;
    VideoKind kind;
    std::vector<int> types;
    std::vector<bool> parameterSets, keys;
  } cases[] = {
      {"H.264 SPS, PPS and IDR with 4- and 3-byte start codes",
       Bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 9}), VideoKind::kH264, {7, 8, 5},
       {true, true, false}, {false, false, true}},
      {"HEVC VPS, SPS, PPS and IDR_W_RADL",
       Bytes({0, 0, 0, 1, 0x40, 1, 7, 0, 0, 1, 0x42, 1, 7, 0, 0, 1, 0x44, 1, 7, 0, 0, 1, 0x26, 1, 7}),
       VideoKind::kHevc, {32, 33, 34, 19}, {true, true, true, false}, {false, false, false, true}},
      {"bytes before the first start code are skipped", Bytes({9, 9, 0, 0, 1, 0x67, 5}), VideoKind::kH264, {7},
       {true}, {false}},
      {"no start code: no unit", Bytes({1, 2, 3, 4, 5}), VideoKind::kUnknown, {}, {}, {}},
      {"a start code at the very end: no unit", Bytes({0, 0, 1}), VideoKind::kUnknown, {}, {}, {}},
  };
  for (const auto& c : cases) {
    VideoKind kind = VideoKind::kUnknown;
    auto units = ScanAnnexB(c.bytes.data(), c.bytes.size(), &kind);
    EXPECT_EQ(kind, c.kind) << c.shows;
    std::vector<int> types;
    std::vector<bool> sets, keys;
    for (const auto& u : units) {
      types.push_back(u.type);
      sets.push_back(u.parameterSet);
      keys.push_back(u.key);
    }
    EXPECT_EQ(types, c.types) << c.shows;
    EXPECT_EQ(sets, c.parameterSets) << c.shows;
    EXPECT_EQ(keys, c.keys) << c.shows;
  }
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool Ffmpeg(const std::vector<std::string>& args) {
  plat::Error error;
  pid_t pid = plat::spawn_program("/usr/bin/ffmpeg", args, "", error);
  return pid > 0 && mediatools::WaitExit(pid, 120);
}

// Pictures of an Annex-B stream: each slice with the parameter sets before it.
std::vector<std::vector<uint8_t>> Pictures(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> pictures(1);
  VideoKind kind = VideoKind::kUnknown;
  for (const auto& unit : ScanAnnexB(stream.data(), stream.size(), &kind)) {
    pictures.back().insert(pictures.back().end(), unit.withStartCode, unit.withStartCode + unit.withStartCodeLength);
    if (unit.type == 1 || unit.type == 5) pictures.emplace_back();
  }
  pictures.pop_back();
  return pictures;
}

std::vector<std::vector<uint8_t>> AdtsFrames(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 7 <= stream.size();) {
    size_t size = (size_t(stream[at + 3] & 3) << 11) | (size_t(stream[at + 4]) << 3) | (stream[at + 5] >> 5);
    if (size < 7 || at + size > stream.size()) break;
    frames.emplace_back(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + size));
    at += size;
  }
  return frames;
}

class Mp4Output : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Ffmpeg({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t",
                        "2", "-c:v", "libx264", "-bf", "0", "-g", "25", "-f", "h264", dir_.file("v.h264")}));
    ASSERT_TRUE(Ffmpeg({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                        "-ac", "2", "-t", "2", "-c:a", "aac", "-f", "adts", dir_.file("a.aac")}));
    pictures_ = Pictures(ReadFile(dir_.file("v.h264")));
    frames_ = AdtsFrames(ReadFile(dir_.file("a.aac")));
    ASSERT_EQ(pictures_.size(), 50u);
    ASSERT_GT(frames_.size(), 80u);
  }
  avtest::TempDir dir_;
  std::vector<std::vector<uint8_t>> pictures_, frames_;
  const MediaOutVideo video_{300000, 160, 120, 25, 0};
  const MediaOutAudio audio_{64000, 48000, 2, 16, 0};
};

TEST_F(Mp4Output, BadInputIsRefusedFrameByFrameAndTheFileStaysWhole) {
  const std::string mp4 = dir_.file("out.mp4");
  IMediaOut* out = CreateRecord(mp4.c_str(), &video_, &audio_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->WriteFrame(pictures_[0].data(), int32_t(pictures_[0].size()), 0, 0), -1) << "not started";
  ASSERT_EQ(out->Start(), 0);
  const std::vector<uint8_t> junk{'n', 'o', ' ', 'n', 'a', 'l'};
  std::vector<uint8_t> damaged = frames_[1];
  damaged[4] = 0xFF;  // a frame length far beyond the bytes given
  EXPECT_EQ(out->WriteFrame(junk.data(), int32_t(junk.size()), 0, 1), 0) << "no unit: held back like a non-key picture";
  EXPECT_EQ(out->WriteFrame(nullptr, 10, 0, 2), -1);
  EXPECT_EQ(out->WriteFrame(junk.data(), 0, 1, 2), -1);
  EXPECT_EQ(out->WriteFrame(junk.data(), int32_t(junk.size()), 7, 2), -1) << "unknown media type";
  int goodAudio = 0;
  size_t a = 0;
  for (size_t v = 0; v < pictures_.size(); ++v) {
    const int64_t ts = 1000 + int64_t(v) * 40;
    ASSERT_EQ(out->WriteFrame(pictures_[v].data(), int32_t(pictures_[v].size()), 0, uint64_t(ts)), 0) << v;
    for (; a < frames_.size() && 1000 + int64_t(a) * 21 <= ts; ++a) {
      if (a == 10) {
        EXPECT_EQ(out->WriteFrame(damaged.data(), 7, 1, uint64_t(ts)), -1) << "damaged ADTS frame";
      }
      ASSERT_EQ(out->WriteFrame(frames_[a].data(), int32_t(frames_[a].size()), 1, uint64_t(1000 + int64_t(a) * 21)), 0);
      ++goodAudio;
    }
  }
  EXPECT_EQ(out->Stop(), 0);
  EXPECT_EQ(out->Stop(), -1) << "already stopped";
  DestroyRecord(out);

  auto streams = mediatools::Probe(mp4, dir_.file("probe.txt"));
  const auto* v = mediatools::Find(streams, "video");
  const auto* s = mediatools::Find(streams, "audio");
  ASSERT_TRUE(v && s);
  EXPECT_EQ(std::stoi(v->at("nb_read_frames")), 50);
  EXPECT_EQ(std::stoi(v->at("nb_frames")), 50);
  EXPECT_NEAR(std::stod(v->at("duration")), 2.0, 0.002);
  EXPECT_EQ(std::stoi(s->at("nb_frames")), goodAudio);
}

TEST_F(Mp4Output, NoKeyPictureMeansNoFileAndAFailedStop) {
  const std::string mp4 = dir_.file("empty.mp4");
  IMediaOut* out = CreateRecord(mp4.c_str(), &video_, &audio_);
  ASSERT_EQ(out->Start(), 0);
  // Only a P picture (the second of the stream) and audio.
  EXPECT_EQ(out->WriteFrame(pictures_[1].data(), int32_t(pictures_[1].size()), 0, 40), 0);
  EXPECT_EQ(out->WriteFrame(frames_[0].data(), int32_t(frames_[0].size()), 1, 40), 0);
  EXPECT_EQ(out->Stop(), -1);
  DestroyRecord(out);
  EXPECT_FALSE(std::ifstream(mp4).good()) << "the empty file is removed";
}

TEST(MediaOutCreate, RefusesWhatCannotBeOpened) {
  const MediaOutVideo v{300000, 160, 120, 25, 0};
  const MediaOutAudio a{64000, 48000, 2, 16, 0};
  EXPECT_EQ(CreateRecord(nullptr, &v, &a), nullptr);
  EXPECT_EQ(CreateRecord("", &v, &a), nullptr);
  EXPECT_EQ(CreateLive("rtmp://127.0.0.1/x", nullptr, &a), nullptr);
  IMediaOut* out = CreateRecord("/nonexistent-dir/x.mp4", &v, &a);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Start(), -1);
  EXPECT_EQ(out->Stop(), -1) << "never started";
  DestroyRecord(out);
}

}  // namespace
}  // namespace recording
