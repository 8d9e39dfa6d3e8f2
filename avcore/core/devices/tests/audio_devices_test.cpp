// Audio device lists, volumes and the WAV render test against the test
// PulseAudio server (PULSE_SERVER; null sink "out").
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "avcore/include/avcore_devices.h"
#include "base/testing/tone.h"
#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"
#include "platform/tests/private_null_sink.h"

namespace {

// A function that returns a value cannot use ASSERT, so failure is only recorded here and each
// caller must assert the pointer before using it.
std::unique_ptr<plat::PulseContext> Connect() {
  plat::Error error;
  auto context = plat::PulseContext::connect("avcore_audio_device_tests", &error);
  EXPECT_TRUE(context) << error.message;
  return context;
}

// Null sinks named "dev<tag><pid>", described "DevTest<tag><pid>".
struct PrivateSink : plat_test::PrivateNullSink {
  // The process id keeps the sinks of test processes running at the same time on one server apart.
  PrivateSink(plat::PulseContext& c, const std::string& tag)
      : PrivateNullSink(c, "dev" + tag + std::to_string(getpid()), "DevTest" + tag + std::to_string(getpid())) {}
};

std::vector<std::string> RenderList(int listsize, int* count) {
  // Filled with 'x' instead of zeros, so a name reads back correctly only if the call wrote its
  // own terminator.
  std::vector<std::vector<char>> buffers(static_cast<size_t>(listsize), std::vector<char>(64, 'x'));
  std::vector<char*> pointers;
  for (auto& b : buffers) pointers.push_back(b.data());
  *count = -1;
  EXPECT_EQ(GetAudioRenderDeviceList(pointers.data(), listsize, count), 0);
  std::vector<std::string> names;
  // The count is the number of devices, which may exceed the buffers given: with 1 buffer and 3
  // devices only one name may be read. The minimum also skips the loop when count is still -1.
  for (int k = 0; k < std::min(listsize, *count); ++k) names.emplace_back(pointers[k]);
  return names;
}

TEST(AudioDeviceLists, RenderDevicesAreTheSinksByDescription) {
  auto context = Connect();
  ASSERT_TRUE(context);
  plat::Error error;
  std::vector<plat::PulseSinkInfo> sinks;
  ASSERT_TRUE(context->list_sinks(&sinks, &error));
  std::string out;
  for (const auto& s : sinks)
    if (s.name == "out") out = s.description;
  ASSERT_FALSE(out.empty());

  PrivateSink a(*context, "A"), b(*context, "B");
  int count = 0;
  std::vector<std::string> all = RenderList(16, &count);
  // At least "out" and the two private sinks; the server may hold others, so the exact number is
  // not fixed.
  EXPECT_GE(count, 3);
  // A 64-byte buffer holds 63 characters and the terminator, so a longer description comes back
  // cut.
  EXPECT_NE(std::find(all.begin(), all.end(), out.substr(0, 63)), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), a.description), all.end());

  // One buffer: one name written, the full count reported.
  std::vector<char> first(64, 'x'), second(64, 'y');
  char* buffers[2] = {first.data(), second.data()};
  int one = 0;
  ASSERT_EQ(GetAudioRenderDeviceList(buffers, 1, &one), 0);
  EXPECT_EQ(one, count);
  EXPECT_EQ(std::string(first.data()), all[0]);
  // The second buffer is untouched, so the list size bounds the writing even though more devices
  // exist.
  EXPECT_EQ(second[0], 'y');

  EXPECT_EQ(GetAudioRenderDeviceList(nullptr, 1, &one), 1);
  EXPECT_EQ(GetAudioRenderDeviceList(buffers, 0, &one), 1);
  EXPECT_EQ(GetAudioRenderDeviceList(buffers, 1, nullptr), 1);
}

TEST(AudioDeviceLists, MonitorsAreNoCaptureDevices) {
  auto context = Connect();
  ASSERT_TRUE(context);
  plat::Error error;
  std::vector<plat::PulseDeviceInfo> sources;
  ASSERT_TRUE(context->list_sources(&sources, &error));
  int real = 0;
  // Adds 1 for each source that is not a monitor.
  for (const auto& s : sources) real += !s.is_monitor;
  std::vector<char> name(64);
  char* buffers[1] = {name.data()};
  int count = -1;
  if (real == 0) {
    EXPECT_EQ(GetAudioCaptureDeviceList(buffers, 1, &count), 1);  // the test server has only monitors
  } else {
    EXPECT_EQ(GetAudioCaptureDeviceList(buffers, 1, &count), 0);
    EXPECT_EQ(count, real);
  }
}

TEST(AudioVolume, SetAndGetRoundTripAndUnknownNamesGiveOne) {
  auto context = Connect();
  ASSERT_TRUE(context);
  PrivateSink sink(*context, "V");
  // Both ends of the range, and a value between them that would reveal a rounding loss on the way
  // to the server and back.
  for (int volume : {0, 37, 100}) {
    EXPECT_EQ(SetVolume(sink.description.c_str(), volume), 0);
    EXPECT_EQ(GetVolume(sink.description.c_str()), volume);
  }
  EXPECT_EQ(SetVolume(sink.description.c_str(), 250), 0);  // clamped
  EXPECT_EQ(GetVolume(sink.description.c_str()), 100);
  EXPECT_EQ(SetVolume(sink.description.c_str(), -4), 0);
  EXPECT_EQ(GetVolume(sink.description.c_str()), 0);
  // The failure code 1 is also a possible volume, so the return value alone cannot tell the two
  // apart.
  EXPECT_EQ(GetVolume("no such device anywhere"), 1);
  EXPECT_EQ(SetVolume("no such device anywhere", 50), 1);
  EXPECT_EQ(GetVolume(""), 1);
  EXPECT_EQ(GetVolume(nullptr), 1);
  EXPECT_EQ(SetVolume(nullptr, 50), 1);
}

// A 16-bit stereo WAV of a sine tone.
std::string WriteToneWav(double hz, int ms) {
  // The name depends only on the process, so a second call overwrites the first file; the tests
  // remove it when they are done.
  std::string path = testing::TempDir() + "tone" + std::to_string(getpid()) + ".wav";
  // 400 ms give 19200 frames, 20 ms give 960.
  const int rate = 48000, frames = rate * ms / 1000;
  std::vector<int16_t> pcm;
  for (int i = 0; i < frames; ++i) {
    // The peak of 12000 stays well inside the 16-bit range, and both channels get the same value.
    auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / rate));
    pcm.push_back(v);
    pcm.push_back(v);
  }
  // Writes the bytes in host order, which matches WAV only on a little-endian machine.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  // 19200 stereo frames make 76800 bytes. The RIFF size adds 36, the part of the 44-byte header
  // that follows the size field.
  uint32_t dataBytes = static_cast<uint32_t>(pcm.size() * 2);
  std::string header = "RIFF" + u32(36 + dataBytes) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(rate) +
                       u32(rate * 4) + u16(4) + u16(16) + "data" + u32(dataBytes);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(header.data(), 1, header.size(), f);
  std::fwrite(pcm.data(), 2, pcm.size(), f);
  std::fclose(f);
  return path;
}

// Goertzel power of one frequency in the left channel of a block.
double Power(const int16_t* stereo, size_t frames, double hz) {
  return tone_test::goertzel(stereo, frames, hz, 48000, 2).power;
}

// The context is the test's promise. A promise can be set only once, so a second call of this
// callback would throw.
void OnFinished(int code, const char* text, void* context) {
  static_cast<std::promise<std::string>*>(context)->set_value(std::to_string(code) + ":" + text);
}

TEST(AudioRenderTest, PlaysTheWavAndTellsWhenItHasFinished) {
  auto context = Connect();
  ASSERT_TRUE(context);
  PrivateSink sink(*context, "R");
  plat::Error error;
  plat::PulseFormat format;
  // Recording begins before playback, so the start of the tone is not missed. The calculations
  // below read the default format as 48 kHz, 16-bit stereo.
  plat::PulseRecorder* recorder = sink.record_monitor(format);
  ASSERT_TRUE(recorder);
  std::string wav = WriteToneWav(440, 400);

  // The render test keeps only this object's address, so it must stay alive until the callback has
  // run.
  std::promise<std::string> finished;
  ASSERT_EQ(StartAudioRenderTest(sink.description.c_str(), wav.c_str(), &OnFinished, &finished), 0);
  auto done = finished.get_future();
  // The wait is bounded so that a callback that never comes fails the test instead of hanging it.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), "0:音频播放结束");

  // The tone is in what the monitor recorded: a 100 ms block where 440 Hz
  // stands far above 1 kHz.
  std::vector<uint8_t> recorded;
  // 76800 bytes, 400 ms at 4 bytes a frame: as much as the tone lasts.
  recorder->read(&recorded, 48000 * 4 * 400 / 1000, 10000, &error);
  auto* samples = reinterpret_cast<const int16_t*>(recorded.data());
  size_t frames = recorded.size() / 4;
  bool tone = false;
  // Windows of 4800 frames advance by half their length, so one falls wholly inside the tone even
  // if it starts between two steps. The 1e6 added to the 1 kHz power is a floor: in near silence
  // both powers are tiny, and without it noise could pass the ratio.
  for (size_t at = 0; at + 4800 <= frames && !tone; at += 2400)
    tone = Power(samples + 2 * at, 4800, 440) > 1000 * (Power(samples + 2 * at, 4800, 1000) + 1e6);
  EXPECT_TRUE(tone);
  EXPECT_EQ(StopAudioRenderTest(), 0);
  EXPECT_EQ(StopAudioRenderTest(), 0);  // not running: 0
  std::remove(wav.c_str());
}

TEST(AudioRenderTest, RefusalsAndTheirCodes) {
  auto context = Connect();
  ASSERT_TRUE(context);
  PrivateSink sink(*context, "F");
  std::string good = WriteToneWav(440, 20);
  std::string bad = testing::TempDir() + "bad" + std::to_string(getpid()) + ".wav";
  {
    // A canonical header whose data chunk claims more than the file holds.
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    const char header[] = "RIFF\x24\x00\x01\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x80\xbb\x00\x00"
                          "\x00\xee\x02\x00\x04\x00\x10\x00data\x00\x00\x01\x00";
    std::fwrite(header, 1, sizeof(header) - 1, f);
    std::fclose(f);
  }
  const char* device = sink.description.c_str();
  EXPECT_EQ(StartAudioRenderTest("", good.c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(StartAudioRenderTest(nullptr, good.c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(StartAudioRenderTest(device, "", nullptr, nullptr), 2);
  EXPECT_EQ(StartAudioRenderTest(device, "/nonexistent/a.wav", nullptr, nullptr), 1);
  EXPECT_EQ(StartAudioRenderTest(device, bad.c_str(), nullptr, nullptr), 2);
  // The file is a good one here, so the code can only come from the device name.
  EXPECT_EQ(StartAudioRenderTest("no such device anywhere", good.c_str(), nullptr, nullptr), 7);
  // Without a callback the test plays and can be stopped at any time.
  EXPECT_EQ(StartAudioRenderTest(device, good.c_str(), nullptr, nullptr), 0);
  // 20 ms may already have played out by now; the stop returns 0 either way.
  EXPECT_EQ(StopAudioRenderTest(), 0);
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

}  // namespace
