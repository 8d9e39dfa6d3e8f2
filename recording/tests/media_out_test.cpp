// The MP4 output on its own, fed with ffmpeg-made H.264 and ADTS AAC split
// into pictures and frames, with bad input mixed in; and the NAL scanner.
#include "recording/stand_in/media_out.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "avcore/testing/temp_dir.h"
#include "base/testing/file_size_limit.h"
#include "base/testing/small_fs.h"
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

// Where pictures begin: a slice whose header says it is its picture's first,
// and the units that may only come before a picture. The kind is learnt
// from the parameter set each stream opens with.
TEST(NalScan, WherePicturesBegin) {
  enum : int { kSlice = 1, kFirst = 2, kLeads = 4 };
  struct Case {
    const char* shows;
    std::vector<uint8_t> bytes;
    std::vector<int> marks;  // per unit: kSlice | kFirst | kLeads
  } cases[] = {
      {"H.264: SPS, PPS, IDR with first_mb 0, its second slice (first_mb 1)",
       Bytes({0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x65, 0x40}),
       {kLeads, kLeads, kSlice | kFirst, kSlice}},
      {"H.264: AUD and SEI lead, a P picture's first slice, end of sequence and filler do not lead",
       Bytes({0, 0, 1, 0x67, 1, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x0A, 0, 0, 1,
              0x0C, 0xFF}),
       {kLeads, kLeads, kLeads, kSlice | kFirst, 0, 0}},
      {"H.264: a slice cut after its header byte is a slice but not known as a first one",
       Bytes({0, 0, 1, 0x67, 1, 0, 0, 1, 0x41}), {kLeads, kSlice}},
      {"H.264: data partition A carries first_mb, B and C do not",
       Bytes({0, 0, 1, 0x67, 1, 0, 0, 1, 0x22, 0x80, 0, 0, 1, 0x23, 0x80, 0, 0, 1, 0x24, 0x80}),
       {kLeads, kSlice | kFirst, kSlice, kSlice}},
      {"HEVC: VPS, a TRAIL_R picture's first slice segment, its second, a suffix SEI",
       Bytes({0, 0, 1, 0x40, 1, 7, 0, 0, 1, 0x02, 1, 0x80, 0, 0, 1, 0x02, 1, 0x40, 0, 0, 1, 0x50, 1, 5}),
       {kLeads, kSlice | kFirst, kSlice, 0}},
      {"HEVC: AUD and prefix SEI lead; an IDR's first slice segment",
       Bytes({0, 0, 1, 0x40, 1, 7, 0, 0, 1, 0x46, 1, 0x50, 0, 0, 1, 0x4E, 1, 5, 0, 0, 1, 0x26, 1, 0xA0}),
       {kLeads, kLeads, kLeads, kSlice | kFirst}},
  };
  for (const auto& c : cases) {
    VideoKind kind = VideoKind::kUnknown;
    std::vector<int> marks;
    for (const auto& u : ScanAnnexB(c.bytes.data(), c.bytes.size(), &kind))
      marks.push_back((u.slice ? kSlice : 0) | (u.firstSlice ? kFirst : 0) | (u.leadsPicture ? kLeads : 0));
    EXPECT_EQ(marks, c.marks) << c.shows;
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

// Regression: a mixer running late composes the pictures it owes within
// one millisecond, and the output made one packet of all the pictures of a
// stamp: the decoder took the first and lost the others ("frame num
// change"), and every picture after them up to the next key picture.
TEST_F(Mp4Output, PicturesThatShareAStampStayPacketsOfTheirOwn) {
  struct Case {
    const char* shows;
    bool unitPerCall;  // as the encoder hands them; else one call a picture
  } cases[] = {{"one unit a call", true}, {"one call a picture", false}};
  // Pictures 11-14 carry picture 10's stamp, 31 carries 30's.
  auto stamp = [](size_t v) { return int64_t(v >= 11 && v <= 14 ? 10 : v == 31 ? 30 : v) * 40; };
  for (const Case& c : cases) {
    const std::string mp4 = dir_.file(std::string("shared-") + (c.unitPerCall ? "unit" : "picture") + ".mp4");
    IMediaOut* out = CreateRecord(mp4.c_str(), &video_, &audio_);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->Start(), 0);
    for (size_t v = 0; v < pictures_.size(); ++v) {
      const uint64_t ts = uint64_t(stamp(v));
      if (!c.unitPerCall) {
        ASSERT_EQ(out->WriteFrame(pictures_[v].data(), int32_t(pictures_[v].size()), 0, ts), 0) << c.shows << v;
        continue;
      }
      VideoKind kind = VideoKind::kUnknown;
      for (const auto& unit : ScanAnnexB(pictures_[v].data(), pictures_[v].size(), &kind))
        ASSERT_EQ(out->WriteFrame(unit.withStartCode, int32_t(unit.withStartCodeLength), 0, ts), 0) << c.shows << v;
    }
    ASSERT_EQ(out->Stop(), 0) << c.shows;
    DestroyRecord(out);
    auto streams = mediatools::Probe(mp4, dir_.file("probe.txt"));
    const auto* v = mediatools::Find(streams, "video");
    ASSERT_TRUE(v) << c.shows;
    EXPECT_EQ(std::stoi(v->at("nb_frames")), 50) << c.shows << ": one packet a picture";
    EXPECT_EQ(std::stoi(v->at("nb_read_frames")), 50) << c.shows << ": every picture decodes";
    EXPECT_NEAR(std::stod(v->at("duration")), 2.0, 0.002) << c.shows;
  }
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

// Writes the whole test stream (pictures and sound interleaved) `rounds`
// times over, the stamps going on; the frames the output refuses on the
// way are counted.
void WriteAll(IMediaOut* out, const std::vector<std::vector<uint8_t>>& pictures,
              const std::vector<std::vector<uint8_t>>& frames, int* refused, int rounds = 1) {
  const int64_t round_ms = int64_t(pictures.size()) * 40;
  for (int round = 0; round < rounds; ++round) {
    const int64_t base = round * round_ms;
    size_t a = 0;
    for (size_t v = 0; v < pictures.size(); ++v) {
      const int64_t ts = int64_t(v) * 40;
      if (out->WriteFrame(pictures[v].data(), int32_t(pictures[v].size()), 0, uint64_t(base + ts)) != 0) ++*refused;
      for (; a < frames.size() && int64_t(a) * 21 <= ts; ++a) {
        const uint64_t at = uint64_t(base + int64_t(a) * 21);
        if (out->WriteFrame(frames[a].data(), int32_t(frames[a].size()), 1, at) != 0) ++*refused;
      }
    }
  }
}

// The same, then the stop's result.
int WriteAllAndStop(IMediaOut* out, const std::vector<std::vector<uint8_t>>& pictures,
                    const std::vector<std::vector<uint8_t>>& frames, int* refused) {
  WriteAll(out, pictures, frames, refused);
  return out->Stop();
}

// Regression: a disk that filled up while the file was written was told
// only by the stop, at the range's end, and a file size limit was never
// told for what it was. The first failed write, flush or close keeps its
// system error; a write that fails long before the end refuses the frames
// at once; the stop fails in every case (also when the index or the last
// buffered bytes are what did not fit).
TEST_F(Mp4Output, AFailedWriteIsToldWithItsError) {
  // The whole file's size where there is room, then disks and size limits
  // far too small and a page short of it. The stream is written a few
  // times over, so that the output's buffer goes to disk several times
  // before the end.
  constexpr int kRounds = 8;
  IMediaOut* whole = CreateRecord(dir_.file("whole.mp4").c_str(), &video_, &audio_);
  ASSERT_EQ(whole->Start(), 0);
  int refused = 0;
  WriteAll(whole, pictures_, frames_, &refused, kRounds);
  ASSERT_EQ(whole->Stop(), 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(whole->Failure(), 0) << "a file written whole has no failure";
  DestroyRecord(whole);
  const auto size = std::filesystem::file_size(dir_.file("whole.mp4"));
  const auto page = uintmax_t(sysconf(_SC_PAGESIZE));
  const uintmax_t short_of_it = (size - 1) / page * page;
  enum class Limit { kSmallDisk, kFileSize };
  struct Case {
    const char* shows;
    Limit limit;
    uintmax_t bytes;
    int error;
    bool early;  // refused while writing, before the stop
  } cases[] = {
      {"a disk full long before the end", Limit::kSmallDisk, 16 << 10, ENOSPC, true},
      {"a disk full near the end", Limit::kSmallDisk, short_of_it, ENOSPC, false},
      {"a file size limit long before the end", Limit::kFileSize, 16 << 10, EFBIG, true},
      {"a file size limit near the end", Limit::kFileSize, short_of_it, EFBIG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shows) + " (" + std::to_string(c.bytes) + " bytes of " + std::to_string(size) + ")");
    std::optional<base_test::SmallFs> fs;
    std::string mp4 = dir_.file("limited.mp4");
    if (c.limit == Limit::kSmallDisk) {
      fs.emplace(std::to_string(c.bytes), base_test::SmallFs::Access::kWritable);
      if (!fs->usable()) {
        std::cout << "skipped: cannot mount a small file system here\n";
        continue;
      }
      mp4 = fs->file("out.mp4");
    }
    IMediaOut* out = CreateRecord(mp4.c_str(), &video_, &audio_);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->Start(), 0);
    int stopped = 0;
    refused = 0;
    int before_stop = 0;
    {
      std::optional<base_test::FileSizeLimit> limit;
      if (c.limit == Limit::kFileSize) {
        limit.emplace(rlim_t(c.bytes));
        ASSERT_TRUE(limit->usable());
      }
      WriteAll(out, pictures_, frames_, &refused, kRounds);
      before_stop = out->Failure();
      stopped = out->Stop();
    }
    EXPECT_EQ(stopped, -1);
    EXPECT_EQ(out->Failure(), c.error) << "kept after the stop";
    if (c.early) {
      EXPECT_EQ(before_stop, c.error) << "told while the file was written";
      EXPECT_GT(refused, 0) << "the frames after the failure are refused";
    }
    DestroyRecord(out);
    std::filesystem::remove(mp4);
  }
}

// Regression: a path that reads like an address was opened as one
// ("tcp://127.0.0.1:1/x.mp4" connected to port 1 instead of writing a file).
TEST_F(Mp4Output, APathThatLooksLikeAnAddressIsAFile) {
  std::filesystem::create_directories(dir_.file("tcp:/127.0.0.1:1"));
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  IMediaOut* out = CreateRecord("tcp://127.0.0.1:1/x.mp4", &video_, &audio_);
  ASSERT_NE(out, nullptr);
  const int started = out->Start();
  int refused = 0;
  const int stopped = started == 0 ? WriteAllAndStop(out, pictures_, frames_, &refused) : -1;
  DestroyRecord(out);
  std::filesystem::current_path(before);
  EXPECT_EQ(started, 0);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(refused, 0);
  auto streams = mediatools::Probe(dir_.file("tcp:/127.0.0.1:1/x.mp4"), dir_.file("probe.txt"));
  EXPECT_NE(mediatools::Find(streams, "video"), nullptr);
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
