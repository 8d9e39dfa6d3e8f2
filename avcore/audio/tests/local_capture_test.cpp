// Both local streams over an in-process capture whose device can go and
// come back: every order of the steps that follow a start refused after
// its capture ran, judged against a small model of what must hold (the
// code each start answers, whether a capture records, whether a frame
// reaches the stream).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avcore/audio/audio_send_stream.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/sound_blend_send_stream.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/audio/tests/test_capture.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

int g_levels = 0;
void OnLevel(int, int, double, double) { ++g_levels; }
std::vector<int> g_lost_reports;  // stream identifiers the host was told of
void OnDeviceLost(int streamID, const char*, int) { g_lost_reports.push_back(streamID); }

std::vector<uint8_t> Frame(int n) {
  std::vector<uint8_t> f(328);
  auto* p = reinterpret_cast<int16_t*>(f.data());
  for (int i = 0; i < 160; ++i) p[i] = static_cast<int16_t>((i % 16) * 500);
  int64_t ts = 1000 + 20 * n;
  std::memcpy(f.data() + 320, &ts, 8);
  return f;
}

enum class Kind { kMixed, kPlain };
enum class Op { kUnplug, kPlug, kStart, kStop, kMend };
const char* Name(Op op) {
  switch (op) {
    case Op::kUnplug: return "unplug";
    case Op::kPlug: return "plug";
    case Op::kStart: return "start";
    case Op::kStop: return "stop";
    case Op::kMend: return "mend";
  }
  return "?";
}

// What the steps must leave: the device, the stream, its capture.
struct Model {
  bool present = true;
  bool mended = false;
  bool running = false;
  bool recording = false;  // a capture of the stream records the device
};

class LocalCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    Settings().denoiseOn = 0;
    Switches().enableAEC = 0;
    g_device_present = true;
    g_levels = 0;
    g_lost_reports.clear();
  }
  void TearDown() override {
    g_device_present = true;
    Switches().enableAEC = 1;
  }

  // A stream whose start is refused after its capture ran: the mixed one by
  // its send mixer (no encode format yet), the plain one by its codec (no
  // Opus encoder takes 44100 Hz). kMend gives each a format it runs with.
  std::unique_ptr<IIStream> Make(Kind kind, SoundBlendSend* mixer) {
    std::unique_ptr<IIStream> s;
    if (kind == Kind::kMixed)
      s = std::make_unique<SoundBlendSendStream>(mixer, TestCaptureOps());
    else
      s = std::make_unique<AudioSendStream>(TestCaptureOps());
    s->SetStreamID(kind == Kind::kMixed ? 401 : 201);
    StreamSource source{0, "mic", 3, 0};
    EXPECT_EQ(s->SetSource(&source), 0);
    AudioCaptureParam cap{8000, 1, 16};
    EXPECT_EQ(s->SetAudioCaptureParam(&cap), 0);
    EXPECT_EQ(s->SetDeviceLostCallback(&OnDeviceLost), 0);
    EXPECT_EQ(s->RegisterAudioDBCallback(&OnLevel), 0);
    if (kind == Kind::kPlain) {
      AudioEncodeParam unusable{44100, 1, 16, 32000, 3};
      EXPECT_EQ(s->SetAudioEncodeParam(&unusable), 0);
    }
    return s;
  }

  void Run(Kind kind, const std::vector<Op>& ops) {
    ManualTicks ticks;
    SoundBlendSend mixer;
    mixer.SetTickSource(&ticks);
    auto s = Make(kind, &mixer);
    const int id = kind == Kind::kMixed ? 401 : 201;
    g_device_present = true;
    g_lost_reports.clear();
    Model m;
    int frames = 0;

    int ret = s->StartStream();
    ASSERT_TRUE(ret != 0 && ret != -9990) << "the start is refused after its capture ran: " << ret;
    m.recording = true;
    size_t lostReports = 0;
    for (Op op : ops) {
      SCOPED_TRACE(Name(op));
      switch (op) {
        case Op::kUnplug:
          m.present = g_device_present = false;
          if (g_capture != nullptr && g_capture->recording()) {
            g_capture->LoseDevice();
            ++lostReports;
          }
          m.recording = false;
          break;
        case Op::kPlug:
          m.present = g_device_present = true;
          break;
        case Op::kStart: {
          ret = s->StartStream();
          int expect = 0;
          if (!m.running) {
            if (!m.present)
              expect = -9990;
            else if (!m.mended)
              expect = 1;  // refused after the capture: any code but 0 and -9990
            m.recording = m.present;
            m.running = expect == 0;
          }
          if (expect == 1)
            EXPECT_TRUE(ret != 0 && ret != -9990) << ret;
          else
            EXPECT_EQ(ret, expect);
          break;
        }
        case Op::kStop:
          EXPECT_EQ(s->StopStream(), 0);
          m.running = m.recording = false;
          break;
        case Op::kMend: {
          AudioEncodeParam speex{8000, 1, 16, 16000, 2};
          EXPECT_EQ(s->SetAudioEncodeParam(&speex), 0);
          m.mended = true;
          break;
        }
      }
      EXPECT_EQ(g_capture != nullptr && g_capture->recording(), m.recording) << "a capture records the device";
      // What a stream that runs hears, and only it.
      const int before = g_levels;
      if (g_capture != nullptr) g_capture->Deliver(Frame(frames++));
      EXPECT_EQ(g_levels - before, m.running && m.recording ? 1 : 0) << "a frame reaches the stream";
    }
    EXPECT_EQ(g_lost_reports, std::vector<int>(lostReports, id)) << "every loss is passed on to the host once";
    EXPECT_EQ(s->StopStream(), 0);
    EXPECT_EQ(g_capture, nullptr) << "no capture is left once the stream is stopped";
  }
};

// A start refused after its capture ran (by the send mixer, or by the
// codec), then the device going, coming back, a retry, a stop and the
// mend of what refused the start, in every order: a capture whose device
// went is never used again, a retry while the device is missing says so
// (-9990), and one with the device back records it.
TEST_F(LocalCaptureTest, ALostDeviceIsNeverReusedAfterALateStartFailure) {
  std::vector<Op> ops = {Op::kUnplug, Op::kPlug, Op::kStart, Op::kStop, Op::kMend};
  std::sort(ops.begin(), ops.end());
  int sequences = 0;
  do {
    std::string name;
    for (Op op : ops) name += std::string(Name(op)) + " ";
    for (Kind kind : {Kind::kMixed, Kind::kPlain}) {
      SCOPED_TRACE(std::string(kind == Kind::kMixed ? "mixed: " : "plain: ") + name);
      Run(kind, ops);
      ++sequences;
    }
  } while (std::next_permutation(ops.begin(), ops.end()));
  EXPECT_EQ(sequences, 240);
}

// Two streams may carry one identifier (each in a registry of its own):
// the device text tells whose capture went, and only that one is made
// again.
TEST_F(LocalCaptureTest, ALossReportFindsItsOwnCaptureAmongStreamsSharingAnIdentifier) {
  ManualTicks ticks;
  SoundBlendSend mixer;
  mixer.SetTickSource(&ticks);
  AudioEncodeParam speex{8000, 1, 16, 16000, 2};
  auto a = Make(Kind::kMixed, &mixer);
  auto b = Make(Kind::kMixed, &mixer);
  StreamSource other{0, "headset", 7, 0};
  ASSERT_EQ(b->SetSource(&other), 0);
  // Both refused by the mixer after their captures ran: both kept.
  ASSERT_EQ(a->StartStream(), -10001);
  TestCapture* keptA = g_capture;
  ASSERT_EQ(b->StartStream(), -10001);
  TestCapture* keptB = g_capture;
  ASSERT_NE(keptA, keptB);
  keptB->LoseDevice();
  EXPECT_EQ(g_lost_reports, std::vector<int>{401});
  ASSERT_EQ(a->SetAudioEncodeParam(&speex), 0);
  const int made = g_made;
  ASSERT_EQ(a->StartStream(), 0);
  EXPECT_EQ(g_made, made) << "the capture whose device is there is used again";
  EXPECT_EQ(a->StopStream(), 0);  // the mixer takes one source of an identifier
  ASSERT_EQ(b->StartStream(), 0);
  EXPECT_EQ(g_made, made + 1) << "the one whose device went is made again";
  EXPECT_EQ(b->StopStream(), 0);
}

}  // namespace
}  // namespace avcore::audio
