// The process-wide settings of the audio, video and display exports.
#include "avcore/core/exports/export_frame.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/tests/export_fixture.h"
#include "avcore/include/avcore_audio_settings.h"
#include "avcore/include/avcore_display.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_video_settings.h"

using namespace avcore;

namespace avtest {
namespace {

using avcore::Settings;
using ProcessSettings = ExportTest;

// The rows run in order against settings shared by the whole process, so a refused call comes
// before an accepted one for the same setting. The wait row with -1 must still read 600, and only
// then does the next row store 300.
TEST_F(ProcessSettings, AudioAndSyncValues) {
  struct Case {
    const char* name;
    std::function<int()> call;
    // The exact return code. Refusals differ by export: -10001 for the buffer counts, 1 for the
    // wait, -1 for the mosaic level.
    int result;
    std::function<int()> read;
    // What read must give after the call: the new value, the one a bad input is replaced by
    // (denoise level 7 reads 2), or the earlier value when the call is refused.
    int value;
  };
  const Case cases[] = {
      {"buffer counts out of order", [] { return SetSoundBlendRecvBufferNum(25, 30, 9); }, -10001,
       [] { return avcore::SoundBlendBufferCounts().vadStart; }, 15},
      {"buffer counts zero", [] { return SetSoundBlendRecvBufferNum(0, 0, 0); }, -10001,
       [] { return avcore::SoundBlendBufferCounts().maxCount; }, 25},
      {"buffer counts", [] { return SetSoundBlendRecvBufferNum(30, 20, 10); }, 0,
       [] { return avcore::SoundBlendBufferCounts().vadStop; }, 10},
      {"negative wait", [] { return SetAudioWaitVideoMaxTime(-1); }, 1,
       [] { return Settings().audioWaitVideoMaxTime.load(); }, 600},
      {"wait", [] { return SetAudioWaitVideoMaxTime(300); }, 0, [] { return Settings().audioWaitVideoMaxTime.load(); },
       300},
      {"negative region", [] { return SetAVSyncRegion(50, -1); }, 1, [] { return Settings().syncRegionLeft.load(); },
       100},
      {"region", [] { return SetAVSyncRegion(50, 70); }, 0, [] { return Settings().syncRegionRight.load(); }, 70},
      {"32 kHz mixing", [] { return SetSoundBlendStreamSamplerate(32000); }, 1,
       [] { return Settings().mixSampleRate.load(); }, 8000},
      {"16 kHz mixing", [] { return SetSoundBlendStreamSamplerate(16000); }, 0,
       [] { return Settings().mixSampleRate.load(); }, 16000},
      {"denoise 5", [] { return SetIsDenoise(5); }, 0, [] { return Settings().denoiseOn.load(); }, 1},
      {"denoise off", [] { return SetIsDenoise(0); }, 0, [] { return Settings().denoiseOn.load(); }, 0},
      {"denoise level 7", [] { return SetDenoiseParam(7); }, 0, [] { return Settings().denoiseLevel.load(); }, 2},
      {"denoise level 3", [] { return SetDenoiseParam(3); }, 0, [] { return Settings().denoiseLevel.load(); }, 3},
      {"mosaic level 1", [] { return SetMosaicLevel(1); }, -1, [] { return Settings().mosaicLevel.load(); }, 10},
      {"mosaic level 2", [] { return SetMosaicLevel(2); }, 0, [] { return Settings().mosaicLevel.load(); }, 2},
      {"decoder type 9", [] { return SetDecoderType(9); }, 0, [] { return Settings().decoderType.load(); }, 1},
      {"echo tail", [] { return SetEchoTail(120); }, 0, [] {
         // Starts at 0, so a getter that wrote nothing could not pass for the expected 120.
         int v = 0;
         GetEchoTail(&v);
         return v;
       }, 120},
      {"AEC keeps the value", [] { return SetIsAEC(7); }, 0, [] {
         // Unlike the denoise switch, which turns 5 into 1, this setting must come back as the 7
         // that was given.
         int v = 0;
         GetIsAEC(&v);
         return v;
       }, 7},
  };
  for (const Case& c : cases) {
    // The setter has to run before the read below. Both are expectations rather than assertions,
    // so one failing row does not hide the rows after it.
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(c.read(), c.value) << c.name;
  }
  // A non-zero start proves that the export really writes the 0 checked below.
  int size = 5;
  EXPECT_EQ(GetSoundBlendRecvQueueSize(501, &size), 0);
  EXPECT_EQ(size, 0);
}

// Picture types 0 to 2 are accepted and 3 is the first refused. A path may have at most 255
// characters.
TEST_F(ProcessSettings, DefaultPictures) {
  EXPECT_EQ(SetDefaultPicture(0, "/pics/nodata.png"), 0);
  EXPECT_EQ(DefaultPicturePath(0), "/pics/nodata.png");
  EXPECT_EQ(SetDefaultPicture(3, "/pics/x.png"), -1);
  EXPECT_EQ(SetDefaultPicture(1, nullptr), -1);
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // throughout the call.
  EXPECT_EQ(SetDefaultPicture(2, std::string(256, 'p').c_str()), -1);
  EXPECT_EQ(SetDefaultPicture(2, std::string(255, 'p').c_str()), 0);
  EXPECT_EQ(DefaultPicturePath(1), "");
  EXPECT_NE(logs().find("[AvCore] SetDefaultPicture unknown picture type"), std::string::npos);
}

TEST_F(ProcessSettings, FrameworkValuesAndClock) {
  // A lambda without captures converts to a plain function pointer, which can then be compared
  // with the stored one.
  FrameworkEventCallback cb = [](int, void*) {};
  EXPECT_EQ(SetFrameworkEventCallback(cb), 0);
  EXPECT_EQ(Settings().eventCallback.load(), cb);
  // Null is a valid argument here: it clears the stored callback and still answers 0.
  EXPECT_EQ(SetFrameworkEventCallback(nullptr), 0);
  EXPECT_EQ(Settings().eventCallback.load(), nullptr);
  // No "CodecConfig.ini" beside the test program.
  int codec = 0, type = 0;
  // A missing configuration file is not an error: the call answers 0 and overwrites both zeros
  // with -1. Only the null outputs below are refused.
  EXPECT_EQ(GetVideoCodecInfo(&codec, &type), 0);
  EXPECT_EQ(codec, -1);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(GetVideoCodecInfo(nullptr, nullptr), -1);
  // Columns are encoder type, expected codec and expected type, so 3 gives codec 2 with type 7.
  // The last two rows lie just outside 0 to 9 and must give -1 for both.
  const int table[][3] = {{0, 0, 1}, {1, 0, 5}, {2, 2, 1}, {3, 2, 7}, {4, 3, 1}, {5, 0, 7},
                          {6, 2, 7}, {7, 0, 9}, {8, 0, 11}, {9, 0, 13}, {10, -1, -1}, {-1, -1, -1}};
  for (const auto& row : table) {
    // The outputs are reused between rows, so an unknown encoder type must write its -1 values
    // over those of the row before.
    avcore::VideoCodecOfEncoderType(row[0], &codec, &type);
    EXPECT_EQ(codec, row[1]) << row[0];
    EXPECT_EQ(type, row[2]) << row[0];
  }
  int64_t first = GetAvCoreTime();
  // Equality is allowed, since two reads may fall within the same tick.
  EXPECT_GE(GetAvCoreTime(), first);
}

// What the player reads of the shared record clock through the export.
TEST_F(ProcessSettings, RecordClockTimeReadsThePlayersClock) {
  // This is a reference to the shared clock, not a copy, hence the reset here and again at the
  // end: an anchor left behind would show in later tests.
  RecordClock& clock = PlayerRecordClock();
  clock.Reset();
  EXPECT_EQ(GetRecordClockTime(nullptr), kBadArgument);
  RecordClockTime time{};
  EXPECT_EQ(GetRecordClockTime(&time), 1);  // no sound heard yet
  EXPECT_EQ(time.master, 0);
  // The counter is not zeroed for this test, so later checks compare with this reading instead of
  // fixed numbers.
  const uint32_t unanchored = time.anchorings;
  clock.MasterReport(7, 40000);
  ASSERT_EQ(GetRecordClockTime(&time), 0);
  EXPECT_EQ(time.master, 1);
  // Real time passes between the report and the read, so the answer is a range starting at the
  // reported 40000.
  EXPECT_GE(time.recordMs, 40000);
  EXPECT_LE(time.recordMs, 40000 + RecordClock::kLongestRunMs);  // held by its master
  EXPECT_EQ(time.anchorings, unanchored + 1);
  // Same master, but 50000 ms further on: too far to be normal running, so the clock is set anew
  // and the count rises to two above the baseline.
  clock.MasterReport(7, 90000);  // another position
  ASSERT_EQ(GetRecordClockTime(&time), 0);
  EXPECT_GE(time.recordMs, 90000);
  EXPECT_EQ(time.anchorings, unanchored + 2);
  // Leaving gives up the mastership but not the anchor, so the read still answers 0 while master
  // drops to 0.
  clock.Leave(7);
  ASSERT_EQ(GetRecordClockTime(&time), 0);
  EXPECT_EQ(time.master, 0);
  clock.Reset();
}

TEST_F(ProcessSettings, RecordAudioAsynNeedsTheRecordManager) {
  // Initialisation installs the audio pipeline's record manager.
  avcore::AudioRecordStarter installed = avcore::GetAudioRecordStarter();
  EXPECT_TRUE(installed);
  avcore::SetAudioRecordStarter(nullptr);
  EXPECT_EQ(RecordAudioAsyn(nullptr, 0, "k"), -1);
  std::string key;
  int answer = 0;
  // Captures by reference, so changing answer below changes what the installed starter returns.
  // The key is copied because k is only a pointer handed in by the caller.
  avcore::SetAudioRecordStarter([&](const AudioRecordParam*, int, const char* k) {
    key = k;
    return answer;
  });
  EXPECT_EQ(RecordAudioAsyn(nullptr, 0, "job"), 0);
  EXPECT_EQ(key, "job");
  answer = -1;
  EXPECT_EQ(RecordAudioAsyn(nullptr, 0, "refused"), -1) << "a refused request is not a success";
  // The starter above refers to locals of this test, so it must be replaced before they go out of
  // scope.
  avcore::SetAudioRecordStarter(installed);
}

}  // namespace
}  // namespace avtest
