// The recorder with real encoders (the codec hub and its plug-ins) and real
// outputs: an MP4 file read back with ffprobe, a live push received by
// ffmpeg on loopback, and the software fallback of hardware types.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <thread>

#include "avcore/testing/temp_dir.h"
#include "codec/codec_types.h"
#include "codec_hub.h"
#include "recording/rec/session_rec_impl.h"
#include "recording/tests/blend_test_support.h"
#include "recording/tests/media_tools.h"
#include "recording/tests/rec_test_support.h"

namespace {

using namespace rectest;
using sessionrec::SessionRec;

// Runs the recorder end to end: a Feeder thread pushes synthetic frames for the streams that
// Layout lists, and the tests compare what an external tool finds in the result with the stamps
// the OutputLog noted on the way. This environment enters the codec hub before the tests and
// leaves it after them, since they encode for real. The two tests that carry media share one
// order: parameters, output on, Start, Layout, feed until the log has enough video, stop feeding,
// output off, Stop, and only then probe.
class HubEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(EnterCodec(), 1); }
  void TearDown() override { LeaveCodec(); }
};
// Registered from a namespace-scope initialiser so that it is in place before main runs the tests.
// GoogleTest owns the object and deletes it, so nothing here may.
const auto* const kHubEnv = ::testing::AddGlobalTestEnvironment(new HubEnv);

// Feeds two video streams and one audio stream into a recorder, paced like
// live sources, until stopped.
class Feeder {
 public:
  explicit Feeder(SessionRec& rec) : rec_(rec) {}
  // Joins when an ASSERT leaves the test early; destroying a joinable std::thread would terminate
  // the program. The tests declare the Feeder after the recorder, so the thread is gone before
  // rec_ dies.
  ~Feeder() { Stop(); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // May be called twice, as the destructor does after an explicit call: the second finds nothing
  // to join. run_ is never set back, so a stopped Feeder can't feed again.
  void Stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::vector<uint8_t> pcm(size_t(480 * 2 * 2), 0);  // 10 ms
    for (int tick = 0; run_; ++tick) {
      // A moving bar keeps the encoder busy with real motion.
      auto a = blendtest::SolidI420(160, 120, 60);
      auto b = blendtest::SolidI420(160, 120, 180, 90, 160);
      // The bar is one luma column that moves 3 pixels a tick and wraps at the width: tick 53
      // draws column 159, tick 54 column 2.
      for (int row = 0; row < 120; ++row) a[size_t(row) * 160 + size_t((tick * 3) % 160)] = 250;
      BlendFrame fa = blendtest::Frame(1, 160, 120, a), fb = blendtest::Frame(2, 160, 120, b);
      rec_.PushVideoFrame(&fa);
      rec_.PushVideoFrame(&fb);
      // Two 10 ms blocks match the 20 ms tick. The sine's phase counts sample frames across blocks
      // (tick 0 ends at 959, tick 1 starts at 960), so the tone has no jumps; k / 2 gives both
      // channels the same value.
      for (int half = 0; half < 2; ++half) {
        for (size_t k = 0; k < pcm.size() / 2; ++k)
          reinterpret_cast<int16_t*>(pcm.data())[k] = int16_t(3000 * std::sin(double(tick * 960 + half * 480 + k / 2) * 0.0576));
        SoundBlendFrame s{48000, 2, 16, 7, int32_t(pcm.size()), 0, pcm.data()};
        rec_.PushAudioFrame(&s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a source's pace, not a synchronisation
    }
  }
  SessionRec& rec_;
  std::atomic<bool> run_{true};
  std::thread thread_;
};

// Stream ids 1, 2 and 7 and their formats must match what Feeder pushes. The tiles sit side by
// side at x = 0 and x = 160, filling the upper half of the 320x240 picture.
void Layout(SessionRec& rec) {
  std::vector<VideoStreamInfo> tiles{blendtest::Tile(1, 160, 120, 0, 0, 160, 120, 1, "one"),
                                     blendtest::Tile(2, 160, 120, 160, 0, 160, 120, 0, "two")};
  StreamInfoSet video{2, tiles.data()};
  ASSERT_EQ(rec.UpdateLiveStreamVideoInfo(&video), 0);
  AudioStreamInfo audio{48000, 2, 16, 7};
  StreamInfoSet sound{1, &audio};
  ASSERT_EQ(rec.UpdateLiveStreamAudioInfo(&sound), 0);
}

TEST(RecorderMedia, SessionToMp4ReadsBackWithTheExpectedStreams) {
  avtest::TempDir dir;
  OutputLog file, live;
  sessionrec::Dependencies deps;
  deps.outputs = LoggedOutputs(file, live, true);
  SessionRec rec(std::move(deps));
  SessionRecParam p = Params(320, 240, 25);
  ASSERT_EQ(rec.SetLiveParam(&p), 0);
  const std::string mp4 = dir.file("session.mp4");
  ASSERT_EQ(rec.FileRecordEnable(mp4.c_str()), 0);
  ASSERT_EQ(rec.Start(), 0);
  EXPECT_EQ(rec.videoType(), codec::kType264Soft);
  Layout(rec);
  Feeder feeder(rec);
  feeder.Start();
  ASSERT_TRUE(file.WaitForVideo(50));
  feeder.Stop();
  ASSERT_EQ(rec.FileRecordDisable(), 0);
  ASSERT_EQ(rec.Stop(), 0);

  auto streams = mediatools::Probe(mp4, dir.file("probe.txt"));
  ASSERT_EQ(streams.size(), 2u);
  const auto* v = mediatools::Find(streams, "video");
  const auto* a = mediatools::Find(streams, "audio");
  // Find yields null for a missing stream, so this must stop the test before the at() calls below.
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->at("codec_name"), "h264");
  EXPECT_EQ(v->at("width"), "320");
  EXPECT_EQ(v->at("height"), "240");
  EXPECT_EQ(a->at("codec_name"), "aac");
  EXPECT_EQ(a->at("sample_rate"), "48000");
  EXPECT_EQ(a->at("channels"), "2");

  std::lock_guard<std::mutex> lock(file.mutex);
  const int pictures = int(file.videoStamps.size());
  EXPECT_EQ(std::stoi(v->at("nb_frames")), pictures) << "one packet per encoded picture";
  EXPECT_EQ(std::stoi(v->at("nb_read_frames")), pictures) << "every packet decodes";
  const auto& stamps = file.videoStamps;
  // greater_equal also catches repeated stamps: 40, 40 fails just as 80, 40 does.
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end(), std::greater_equal<>()), stamps.end())
      << "every picture has a stamp of its own, growing";
  // The stamps span one interval less than there are pictures, so the last one's 40 ms is added:
  // 50 pictures stamped 0 to 1960 ms last 2.0 s.
  const double expected = double(file.videoStamps.back() - file.videoStamps.front()) / 1000.0 + 1.0 / 25;
  EXPECT_NEAR(std::stod(v->at("duration")), expected, 0.002);
  // An AAC frame holds 1024 samples, 21.33 ms at 48 kHz; the integer division passes 21.
  const int frames = file.audioFrames(1024 * 1000 / 48000);
  EXPECT_EQ(std::stoi(a->at("nb_frames")), frames);
  EXPECT_NEAR(std::stod(a->at("duration")), frames * 1024.0 / 48000, 0.03);
}

TEST(RecorderMedia, HardwareTypesFallBackToSoftware) {
  struct Case {
    int codec, type;
    uint32_t expected;
  } cases[] = {{0, 2, codec::kType264Soft}, {0, 3, codec::kType264Soft}, {2, 2, codec::kTypeHevcSoft}};
  // Each case gets a fresh recorder, with no output or frames: the encoder type is already settled
  // when Start returns.
  for (const auto& c : cases) {
    SessionRec rec;
    SessionRecParam p = Params();
    p.videoCodec = c.codec;
    p.videoCodecType = c.type;
    ASSERT_EQ(rec.SetLiveParam(&p), 0);
    ASSERT_EQ(rec.Start(), 0) << c.codec << "/" << c.type;
    EXPECT_EQ(rec.videoType(), c.expected) << c.codec << "/" << c.type;
    EXPECT_EQ(rec.Stop(), 0);
  }
}

TEST(RecorderMedia, LivePushReachesALoopbackReceiver) {
  avtest::TempDir dir;
  const int port = mediatools::FreePort();
  ASSERT_GT(port, 0);
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/test";
  const std::string received = dir.file("received.flv");
  plat::Error error;
  // With -listen, ffmpeg is the server and the recorder connects to it. Copying without
  // re-encoding keeps the codec and size the recorder sent, which the checks below read.
  pid_t ffmpeg = plat::spawn_program("/usr/bin/ffmpeg",
                                     {"-nostdin", "-v", "error", "-listen", "1", "-i", url, "-c", "copy", "-f", "flv",
                                      received},
                                     "", error);
  ASSERT_GT(ffmpeg, 0);

  OutputLog file, live;
  sessionrec::Dependencies deps;
  deps.outputs = LoggedOutputs(file, live, true);
  SessionRec rec(std::move(deps));
  SessionRecParam p = Params(320, 240, 25);
  ASSERT_EQ(rec.SetLiveParam(&p), 0);
  // The receiver listens once it has started; until then the push is
  // refused and live stays off.
  int enabled = -1;
  // Up to 200 tries 50 ms apart allow the receiver about 10 s to come up.
  for (int attempt = 0; attempt < 200 && enabled != 0; ++attempt) {
    enabled = rec.LiveEnable(url.c_str());
    if (enabled != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(enabled, 0);
  ASSERT_EQ(rec.Start(), 0);
  Layout(rec);
  Feeder feeder(rec);
  feeder.Start();
  ASSERT_TRUE(live.WaitForVideo(30));
  feeder.Stop();
  ASSERT_EQ(rec.LiveDisable(), 0);
  ASSERT_EQ(rec.Stop(), 0);
  // The received file is complete only once ffmpeg has exited, so this wait must come before the
  // probe.
  EXPECT_TRUE(mediatools::WaitExit(ffmpeg, 60)) << "the receiver ends with the stream";

  auto streams = mediatools::Probe(received, dir.file("probe.txt"));
  const auto* v = mediatools::Find(streams, "video");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("codec_name"), "h264");
  EXPECT_EQ(v->at("width"), "320");
  const int got = std::stoi(v->at("nb_read_frames"));
  std::lock_guard<std::mutex> lock(live.mutex);
  EXPECT_GT(got, 0);
  // Only an upper bound, unlike the MP4 test's exact count: the receiver may decode fewer pictures
  // than were written to the push, but never more.
  EXPECT_LE(got, int(live.videoStamps.size()));
  EXPECT_TRUE(mediatools::Find(streams, "audio"));
}

}  // namespace
