// The microphone test over scripted capture plug-ins: what it records is
// read back with our WAV reader and with sox.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/core/devices/tests/capture_fixture.h"
#include "avcore/core/devices/wav_file.h"
#include "avcore/testing/temp_dir.h"

namespace avtest {
namespace {

// The media type the scripted captures tag audio with; the tests below queue video as 0.
constexpr int kAudio = 2;

// What the callback received. The capture delivers on its own thread while the test reads here,
// hence the mutex.
struct Heard {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> blocks;
};

// The callback is a plain function pointer with no context argument, so its store has to be
// reachable globally.
Heard& heard() {
  static Heard h;
  return h;
}

// Copies the bytes, so they can be compared after the callback has returned.
void OnPcm(const char* pcm, int length) {
  std::lock_guard<std::mutex> lock(heard().mutex);
  heard().blocks.emplace_back(pcm, pcm + length);
}

// `pcm` followed by an 8-byte timestamp.
std::vector<uint8_t> Block(const std::vector<uint8_t>& pcm) {
  std::vector<uint8_t> block = pcm;
  // Only the part before these 8 bytes may reach the callback and the file, which is what the
  // comparisons below verify.
  block.insert(block.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  return block;
}

std::vector<uint8_t> Ramp(size_t bytes, uint8_t from) {
  std::vector<uint8_t> pcm(bytes);
  // Values wrap after 255. Different start values make blocks distinguishable, so swapped or
  // repeated ones would show.
  for (size_t k = 0; k < bytes; ++k) pcm[k] = static_cast<uint8_t>(from + k);
  return pcm;
}

// What `sox --i` says about the file (its output and errors).
std::string SoxInfo(const std::string& path) {
  std::string out;
  // Warnings go to the error stream; merging it into the output is what lets the searches for
  // "WARN" find them.
  std::FILE* pipe = popen(("sox --i '" + path + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  pclose(pipe);
  return out;
}

class AudioCaptureTestTest : public CaptureTest {
 protected:
  // The store outlives each test, so blocks left by the previous one would otherwise be counted
  // here.
  void SetUp() override {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().blocks.clear();
  }
  std::string Path(const char* name) const { return dir_.file(name); }

  // This must equal the endpoint name the fixture lists, since that match selects the microphone
  // plug-in instead of the loopback. It is a mutable array because the API takes char*: 21
  // characters and the terminator.
  char microphone_[22] = "Fake Microphone (USB)";
  char speakers_[9] = "Speakers";
  TempDir dir_;
};

TEST_F(AudioCaptureTestTest, ArgumentsAreCheckedBeforeAnythingIsOpened) {
  std::string wav = Path("a.wav");
  char empty[1] = "";
  // Each row spoils one argument and leaves the others valid, so the code can have only one cause:
  // 1 for the format, 2 for the device, 3 for the path.
  struct Case {
    int rate, channels, bits;
    char* device;
    const char* path;
    int result;
  } cases[] = {
      {0, 1, 16, microphone_, wav.c_str(), 1},      {16000, 0, 16, microphone_, wav.c_str(), 1},
      {16000, 1, -16, microphone_, wav.c_str(), 1}, {16000, 1, 12, microphone_, wav.c_str(), 1},
      {16000, 70000, 16, microphone_, wav.c_str(), 1},  // more than a header's u16 block size
      {16000, 1, 16, empty, wav.c_str(), 2},        {16000, 1, 16, nullptr, wav.c_str(), 2},
      {16000, 1, 16, microphone_, "", 3},           {16000, 1, 16, microphone_, nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels << "/" << c.bits);
    EXPECT_EQ(StartAudioCaptureTest(c.rate, c.channels, c.bits, c.device, &OnPcm, c.path), c.result);
  }
  // Neither a file nor a capture exists, so the refusals came before any side effect.
  EXPECT_FALSE(std::filesystem::exists(wav));
  EXPECT_EQ(WinCapture().Counts().created + LoopTap().Counts().created, 0);
}

TEST_F(AudioCaptureTestTest, TheMicrophoneIsRecordedToAWavFileShortBlocksAreDropped) {
  std::string wav = Path("mic.wav");
  ASSERT_EQ(StartAudioCaptureTest(16000, 1, 16, microphone_, &OnPcm, wav.c_str()), 0);
  AudioCaptureCreateParam param = WinCapture().LastAudio();
  EXPECT_EQ(param.sampleRate, 16000);
  EXPECT_EQ(param.bitsPerSample, 16);
  EXPECT_EQ(param.channels, 1);
  EXPECT_STREQ(param.deviceName, microphone_);
  EXPECT_NE(param.deviceLostCallback, nullptr);
  EXPECT_EQ(param.streamID, 1);
  EXPECT_EQ(LoopTap().Counts().created, 0);

  // At 16000 Hz, mono, 16 bits, a second is 32000 bytes, so these are 20 ms and 10 ms. Together
  // they make 960 bytes, the 480 samples sox must report.
  std::vector<uint8_t> first = Ramp(640, 0), second = Ramp(320, 77);
  WinCapture().Queue(0, kAudio, Block(first));
  WinCapture().Queue(0, kAudio, {9, 9, 9, 9, 9});  // shorter than its timestamp
  WinCapture().Queue(0, 0, Block(Ramp(64, 1)));      // video
  WinCapture().Queue(1, kAudio, Block(Ramp(64, 1)));  // another source
  WinCapture().Queue(0, kAudio, Block(second));
  // Frames are delivered asynchronously; stopping before this returns could leave queued ones out
  // of the recording.
  ASSERT_TRUE(WinCapture().WaitDelivered());
  EXPECT_EQ(StopAudioCaptureTest(), 0);
  FakeCounts counts = WinCapture().Counts();
  EXPECT_EQ(counts.stopped, 1);
  EXPECT_EQ(counts.destroyed, 1);

  {
    std::lock_guard<std::mutex> lock(heard().mutex);
    // Of the five queued frames only the two audio blocks of source 0 with a whole timestamp get
    // through.
    ASSERT_EQ(heard().blocks.size(), 2u);
    EXPECT_EQ(heard().blocks[0], first);
    EXPECT_EQ(heard().blocks[1], second);
  }
  EXPECT_EQ(log_.count("AudioCaptureTest drops a block of 5 bytes"), 1u);

  avcore::WavPcm read;
  std::string why;
  ASSERT_EQ(avcore::ReadWavFile(wav.c_str(), &read, &why), avcore::WavResult::kOk) << why;
  EXPECT_EQ(read.sampleRate, 16000u);
  EXPECT_EQ(read.channels, 1);
  EXPECT_EQ(read.bitsPerSample, 16);
  std::vector<uint8_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(read.data, all);
  std::string file = read_file(wav);
  // 44 header bytes and 960 of samples give 1004; any extra chunk would make the file longer.
  EXPECT_EQ(file.size(), 44 + all.size());  // the canonical layout

  std::string sox = SoxInfo(wav);
  EXPECT_NE(sox.find("Channels       : 1"), std::string::npos) << sox;
  EXPECT_NE(sox.find("Sample Rate    : 16000"), std::string::npos) << sox;
  EXPECT_NE(sox.find("= 480 samples"), std::string::npos) << sox;
  EXPECT_EQ(sox.find("WARN"), std::string::npos) << sox;
}

// The speakers are not in the fixture's endpoint list, and that alone sends the request to the
// loopback plug-in.
TEST_F(AudioCaptureTestTest, ANameThatIsNoMicrophoneRecordsTheLoopback) {
  std::string wav = Path("loop.wav");
  ASSERT_EQ(StartAudioCaptureTest(48000, 2, 16, speakers_, &OnPcm, wav.c_str()), 0);
  EXPECT_EQ(LoopTap().Counts().started, 1);
  EXPECT_EQ(WinCapture().Counts().created, 0);
  LoopTap().Queue(0, kAudio, Block(Ramp(16, 3)));
  ASSERT_TRUE(LoopTap().WaitDelivered());
  EXPECT_EQ(StopAudioCaptureTest(), 0);
  EXPECT_EQ(LoopTap().Counts().destroyed, 1);
  avcore::WavPcm read;
  ASSERT_EQ(avcore::ReadWavFile(wav.c_str(), &read, nullptr), avcore::WavResult::kOk);
  EXPECT_EQ(read.data, Ramp(16, 3));
}

TEST_F(AudioCaptureTestTest, ANewStartFinishesThePreviousFile) {
  std::string a = Path("a.wav"), b = Path("b.wav");
  ASSERT_EQ(StartAudioCaptureTest(8000, 1, 8, microphone_, &OnPcm, a.c_str()), 0);
  WinCapture().Queue(0, kAudio, Block(Ramp(101, 0)));  // odd: the chunk gets its pad byte
  ASSERT_TRUE(WinCapture().WaitDelivered());
  ASSERT_EQ(StartAudioCaptureTest(8000, 1, 8, microphone_, &OnPcm, b.c_str()), 0);
  // No stop was called in between: the second start itself ended the first capture, and the checks
  // below show that it also completed the first file. The second capture still runs here and is
  // stopped by the fixture's destructor.
  EXPECT_EQ(WinCapture().Counts().destroyed, 1);

  avcore::WavPcm read;
  ASSERT_EQ(avcore::ReadWavFile(a.c_str(), &read, nullptr), avcore::WavResult::kOk);
  // RIFF leaves the pad byte out of the chunk size, so 101 bytes come back, not 102.
  EXPECT_EQ(read.data, Ramp(101, 0));
  std::string sox = SoxInfo(a);
  EXPECT_NE(sox.find("= 101 samples"), std::string::npos) << sox;
  EXPECT_EQ(sox.find("WARN"), std::string::npos) << sox;
}

TEST_F(AudioCaptureTestTest, AFailedStartLeavesNothingRunning) {
  // The file cannot be created: no capture is asked for.
  std::string missing = Path("no/such/dir/x.wav");
  EXPECT_EQ(StartAudioCaptureTest(16000, 1, 16, microphone_, &OnPcm, missing.c_str()), 5);
  EXPECT_EQ(WinCapture().Counts().created, 0);

  // The capture does not start: it is destroyed and the file is a valid,
  // empty WAV.
  std::string wav = Path("failed.wav");
  // Makes the plug-in's start fail after the capture was created, the one path here that needs
  // both clean-ups. The plug-in's own code is not passed on: the caller gets 5, as for the file.
  WinCapture().SetStartResult(-7);
  EXPECT_EQ(StartAudioCaptureTest(16000, 1, 16, microphone_, &OnPcm, wav.c_str()), 5);
  FakeCounts counts = WinCapture().Counts();
  EXPECT_EQ(counts.created, 1);
  EXPECT_EQ(counts.destroyed, 1);
  avcore::WavPcm read;
  // kEmpty rather than a format error: the header was completed although no sample was ever
  // written.
  EXPECT_EQ(avcore::ReadWavFile(wav.c_str(), &read, nullptr), avcore::WavResult::kEmpty);
  std::string sox = SoxInfo(wav);
  EXPECT_NE(sox.find("Sample Rate    : 16000"), std::string::npos) << sox;
}

}  // namespace
}  // namespace avtest
