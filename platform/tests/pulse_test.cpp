// Against the test PulseAudio server (PULSE_SERVER; null sink "out").
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"

namespace {

std::unique_ptr<plat::PulseContext> connect_or_fail() {
  plat::Error error;
  auto context = plat::PulseContext::connect("platform_pulse_tests", &error);
  EXPECT_TRUE(context) << error.message;
  return context;
}

// A private null sink, so that a test may remove it without disturbing
// other tests on the same server.
struct PrivateSink {
  plat::PulseContext& context;
  std::string name;
  uint32_t module = 0;

  PrivateSink(plat::PulseContext& c, const std::string& tag) : context(c) {
    name = tag + std::to_string(getpid());
    std::string args = "sink_name=" + name + " sink_properties=device.description=WR" + tag +
                       "Sink" + std::to_string(getpid()) + " rate=48000 channels=2";
    plat::Error error;
    EXPECT_TRUE(context.load_module("module-null-sink", args.c_str(), &module, &error))
        << error.message;
  }
  void unload() {
    plat::Error error;
    EXPECT_TRUE(context.unload_module(module, &error)) << error.message;
    module = 0;
  }
  ~PrivateSink() {
    if (module != 0) unload();
  }
};

TEST(PulseContext, FindsSinksByAPartOfTheirDescription) {
  auto context = connect_or_fail();
  ASSERT_TRUE(context);
  PrivateSink sink(*context, "lookup");

  plat::PulseSinkInfo found;
  plat::Error error;
  ASSERT_TRUE(context->find_sink_by_description("okupSi", &found, &error));  // a middle part
  EXPECT_EQ(found.name, sink.name);
  EXPECT_FALSE(context->find_sink_by_description("OKUPSI", &found, &error));  // case matters
  EXPECT_EQ(error.code, 0);
  EXPECT_FALSE(context->find_sink_by_description("no such device anywhere", &found, &error));
  EXPECT_EQ(error.code, 0);
}

TEST(PulseContext, UnloadingAnUnknownModuleFails) {
  auto context = connect_or_fail();
  ASSERT_TRUE(context);
  plat::Error error;
  EXPECT_FALSE(context->unload_module(999999, &error));
  EXPECT_NE(error.code, 0);
}

TEST(PulsePlayback, WhatIsPlayedReachesTheMonitorAndAForbiddenMoveFailsTheStream) {
  auto context = connect_or_fail();
  ASSERT_TRUE(context);
  PrivateSink sink(*context, "play");
  plat::Error error;
  plat::PulseFormat format;  // s16le, 48 kHz, stereo
  auto recorder = plat::PulseRecorder::open(*context, "monitor", (sink.name + ".monitor").c_str(),
                                            format, &error);
  ASSERT_TRUE(recorder) << error.message;
  auto playback = plat::PulsePlayback::open(*context, "tone", sink.name.c_str(), format, 60, 20,
                                            plat::PulsePlayback::Moves::forbidden, &error);
  ASSERT_TRUE(playback) << error.message;

  // 200 ms of a full-scale square wave.
  std::vector<int16_t> block(48 * 2 * 200);
  for (size_t i = 0; i < block.size(); ++i) block[i] = ((i / 2 / 24) % 2) ? 20000 : -20000;
  ASSERT_TRUE(playback->write(block.data(), block.size() * 2, &error)) << error.message;
  EXPECT_EQ(playback->written_bytes(), block.size() * 2);

  // Something loud comes back from the monitor.
  std::vector<uint8_t> recorded;
  int loud = 0;
  for (int round = 0; round < 50 && loud < 100; ++round) {
    recorded.clear();
    ASSERT_TRUE(recorder->read(&recorded, 48 * 4 * 20, 5000, &error)) << error.message;
    auto* samples = reinterpret_cast<const int16_t*>(recorded.data());
    for (size_t i = 0; i < recorded.size() / 2; ++i) loud += samples[i] > 10000 || samples[i] < -10000;
  }
  EXPECT_GE(loud, 100);
  EXPECT_LE(playback->played_bytes(), playback->written_bytes());

  sink.unload();
  // The server ends the stream instead of moving it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (playback->good() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(playback->good());
  EXPECT_FALSE(playback->write(block.data(), 64, &error));
  EXPECT_NE(error.code, 0);
  recorder.reset();
  playback.reset();
}

TEST(PulsePlayback, OpeningOnAMissingSinkFails) {
  auto context = connect_or_fail();
  ASSERT_TRUE(context);
  plat::Error error;
  auto playback = plat::PulsePlayback::open(*context, "x", "no_such_sink_here", plat::PulseFormat{},
                                            60, 20, plat::PulsePlayback::Moves::forbidden, &error);
  EXPECT_FALSE(playback);
  EXPECT_NE(error.code, 0);
}

}  // namespace
