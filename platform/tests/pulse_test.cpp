// Against the test PulseAudio server (PULSE_SERVER; null sink "out").
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"
#include "platform/tests/private_null_sink.h"

namespace {

std::unique_ptr<plat::PulseContext> connect_or_fail() {
  plat::Error error;
  auto context = plat::PulseContext::connect("platform_pulse_tests", &error);
  EXPECT_TRUE(context) << error.message;
  return context;
}

// Null sinks named "<tag><pid>", described "WR<tag>Sink<pid>".
struct PrivateSink : plat_test::PrivateNullSink {
  PrivateSink(plat::PulseContext& c, const std::string& tag)
      : PrivateNullSink(c, tag + std::to_string(getpid()), "WR" + tag + "Sink" + std::to_string(getpid())) {}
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
  plat::PulseRecorder* recorder = sink.record_monitor(format);
  ASSERT_TRUE(recorder);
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

  sink.unload();  // and its monitor's recorder
  // The server ends the stream instead of moving it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (playback->good() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(playback->good());
  EXPECT_FALSE(playback->write(block.data(), 64, &error));
  EXPECT_NE(error.code, 0);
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

namespace {

TEST(PulseContext, SourcesAndVolumesOfSinksAndSources) {
  auto context = connect_or_fail();
  ASSERT_TRUE(context);
  PrivateSink sink(*context, "vol");
  plat::Error error;
  std::vector<plat::PulseDeviceInfo> sources;
  ASSERT_TRUE(context->list_sources(&sources, &error)) << error.message;
  const plat::PulseDeviceInfo* monitor = nullptr;
  for (const auto& s : sources)
    if (s.name == sink.name + ".monitor") monitor = &s;
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->is_monitor);
  plat::PulseSinkInfo found;
  ASSERT_TRUE(context->find_sink_by_description(("WRvolSink" + std::to_string(getpid())).c_str(), &found, &error));
  EXPECT_EQ(found.channels, 2u);
  // Every percentage reads back as itself when truncated.
  for (int percent : {0, 1, 37, 99, 100}) {
    ASSERT_TRUE(context->set_sink_volume(found, percent / 100.0, &error)) << error.message;
    ASSERT_TRUE(context->find_sink_by_description(("WRvolSink" + std::to_string(getpid())).c_str(), &found, &error));
    EXPECT_EQ(static_cast<int>(found.volume * 100), percent);
  }
  ASSERT_TRUE(context->set_source_volume(*monitor, 0.5, &error)) << error.message;
  ASSERT_TRUE(context->list_sources(&sources, &error));
  for (const auto& s : sources)
    if (s.name == sink.name + ".monitor") {
      EXPECT_EQ(static_cast<int>(s.volume * 100), 50);
    }
  sink.unload();
}

TEST(PulsePlayback, ADrainNoticeComesOnceEverythingWasPlayed) {
  auto context = connect_or_fail();
  ASSERT_TRUE(context);
  plat::Error error;
  plat::PulseFormat format;
  // Start threshold far above what is written: the drain starts playback.
  auto playback = plat::PulsePlayback::open(*context, "drain", "out", format, 100, 2000,
                                            plat::PulsePlayback::Moves::allowed, &error);
  ASSERT_TRUE(playback) << error.message;
  std::vector<uint8_t> silence(format.frame_bytes() * 4800);  // 100 ms
  ASSERT_TRUE(playback->write(silence.data(), silence.size(), &error));
  std::promise<void> drained;
  ASSERT_TRUE(playback->notify_drained([&] { drained.set_value(); }, &error)) << error.message;
  drained.get_future().wait();
  // The played position is the server's timing estimate, which can trail the
  // drain notice by a fraction of a millisecond; it never passes what was
  // written.
  const uint64_t played = playback->played_bytes();
  EXPECT_LE(played, silence.size());
  EXPECT_GE(played, silence.size() - format.frame_bytes() * 480);  // within 10 ms
}

// What the server took of a stream is what a caller may count on once the
// stream ran dry: everything written, by the next report. The played
// estimate may stand anywhere then (it moves only while the stream plays,
// and the stream plays again only once its start threshold is written
// anew); a render that waited for it refused every block for good.
TEST(PulsePlayback, AStreamThatRanDryWasTakenWhole) {
  auto context = connect_or_fail();
  ASSERT_TRUE(context);
  plat::Error error;
  plat::PulseFormat format;
  auto playback = plat::PulsePlayback::open(*context, "dry", "out", format, 100, 40,
                                            plat::PulsePlayback::Moves::allowed, &error);
  ASSERT_TRUE(playback) << error.message;
  EXPECT_EQ(playback->taken_bytes(), 0u) << "nothing written, nothing taken";
  std::vector<uint8_t> silence(format.frame_bytes() * 4800);  // 100 ms
  // Waits for the server's word (an underflow notice, a timing report),
  // not for a time; the bound only ends a run whose server never tells.
  const auto until = [](const auto& told) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!told() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return told();
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("ran dry " + std::to_string(round) + " times");
    ASSERT_TRUE(playback->write(silence.data(), silence.size(), &error)) << error.message;
    ASSERT_TRUE(until([&] { return playback->underflows() >= uint64_t(round); })) << "the stream never ran dry";
    EXPECT_TRUE(until([&] { return playback->taken_bytes() == playback->written_bytes(); }))
        << "taken " << playback->taken_bytes() << " of " << playback->written_bytes();
    EXPECT_LE(playback->played_bytes(), playback->written_bytes());
  }
}

// Waits for the server's word (a notice, a timing report), not for a time;
// the bound only ends a run whose server never tells.
template <typename Told>
bool until_told(const Told& told) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!told() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return told();
}

// The server takes sound as its sink plays it, and a sink holds only so
// much ahead of its clock (well under half a second here): a second just
// written is not taken at once, however soon the first report comes.
TEST(PulsePlayback, ASecondJustWrittenIsNotTakenAtOnce) {
  auto context = connect_or_fail();
  ASSERT_TRUE(context);
  plat::Error error;
  plat::PulseFormat format;
  auto playback = plat::PulsePlayback::open(*context, "fresh", "out", format, 100, 40,
                                            plat::PulsePlayback::Moves::allowed, &error);
  ASSERT_TRUE(playback) << error.message;
  const uint64_t bytes_per_ms = format.frame_bytes() * format.rate / 1000;
  std::vector<uint8_t> second(bytes_per_ms * 1000);
  const auto written_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(playback->write(second.data(), second.size(), &error)) << error.message;
  uint64_t taken = 0;
  ASSERT_TRUE(until_told([&] { return (taken = playback->taken_bytes()) > 0; })) << "nothing was ever taken";
  const auto since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written_at);
  // A slow report may come when much has played: the bound grows with it.
  EXPECT_LE(taken, bytes_per_ms * uint64_t(since_ms.count() + 500))
      << "taken " << taken << " of " << second.size() << " " << since_ms.count() << " ms after the write";
  EXPECT_LE(playback->taken_bytes(), playback->written_bytes());
}

// A stream waiting for a start threshold it will not reach plays what it
// holds once asked to start now; after it ran dry it waits for the
// threshold again, and a new ask starts it again.
TEST(PulsePlayback, StartNowPlaysWhatIsBelowTheStartThreshold) {
  auto context = connect_or_fail();
  ASSERT_TRUE(context);
  plat::Error error;
  plat::PulseFormat format;
  // A threshold the server keeps (it caps one beyond the buffer), and less
  // written than it: left alone, the stream would wait for ever.
  auto playback = plat::PulsePlayback::open(*context, "below", "out", format, 100, 50,
                                            plat::PulsePlayback::Moves::allowed, &error);
  ASSERT_TRUE(playback) << error.message;
  std::vector<uint8_t> silence(format.frame_bytes() * format.rate / 50);  // 20 ms
  for (uint64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(playback->write(silence.data(), silence.size(), &error)) << error.message;
    playback->start_now();
    ASSERT_TRUE(until_told([&] { return playback->underflows() >= round; })) << "the stream never played out";
    EXPECT_TRUE(until_told([&] { return playback->taken_bytes() == playback->written_bytes(); }))
        << "taken " << playback->taken_bytes() << " of " << playback->written_bytes();
  }
}

}  // namespace
