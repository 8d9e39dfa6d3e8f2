// The audio render through the plug-in's exports, playing into PulseAudio
// null sinks of the test server (PULSE_SERVER), recorded back from their
// monitors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/tone.h"
#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"
#include "platform/tests/private_null_sink.h"
#include "plugin/winrender/audio_render.h"
#include "plugin/winrender/tests/plugin_exports.h"

namespace winrender::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Device-lost reports, from whichever thread found the loss.
struct LostLog {
  std::mutex mutex;
  int count = 0;
  int stream_id = 0;
  int need_restart = 0;
  std::string text;
};
LostLog g_lost;

void on_device_lost(int stream_id, const char* description, int need_restart) {
  std::lock_guard lock(g_lost.mutex);
  ++g_lost.count;
  g_lost.stream_id = stream_id;
  g_lost.need_restart = need_restart;
  g_lost.text = description ? description : "";
}

int lost_count() {
  std::lock_guard lock(g_lost.mutex);
  return g_lost.count;
}

AudioRenderCreateParam record_for(const std::string& device, int stream_id = 501, int rate = 8000,
                                  int channels = 1) {
  AudioRenderCreateParam param{};
  param.sampleRate = rate;
  param.bitsPerSample = 16;
  param.channels = channels;
  std::snprintf(param.audioRenderName, sizeof param.audioRenderName, "%s", device.c_str());
  param.deviceLostCallback = on_device_lost;
  param.streamID = stream_id;
  return param;
}

std::unique_ptr<plat::PulseContext> connect_or_abort() {
  plat::Error error;
  auto context = plat::PulseContext::connect("winrender_audio_tests", &error);
  if (!context) {
    ADD_FAILURE() << "no test PulseAudio server: " << error.message;
    std::abort();
  }
  return context;
}

// A private null sink of the test server with its monitor recorded, so that
// removing it disturbs no other test; its description is
// "WinRenderTest<tag><pid>Sink".
class PrivateSink {
 public:
  explicit PrivateSink(const std::string& tag)
      : context_(connect_or_abort()),
        sink_(*context_, "wrtest_" + tag + std::to_string(getpid()),
              "WinRenderTest" + tag + std::to_string(getpid()) + "Sink") {
    plat::PulseFormat format;
    format.rate = 8000;
    format.channels = 1;
    sink_.record_monitor(format);
  }
  void unload() { sink_.unload(); }
  const std::string& description() const { return sink_.description; }
  plat::PulseRecorder& recorder() { return *sink_.monitor; }

 private:
  std::unique_ptr<plat::PulseContext> context_;
  plat_test::PrivateNullSink sink_;
};

class AudioRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the pulse test service";
    plugin_ = PluginExports::load();
    std::lock_guard lock(g_lost.mutex);
    g_lost.count = g_lost.stream_id = g_lost.need_restart = 0;
    g_lost.text.clear();
  }
  // A started render of the device named `device` (null after a failure).
  IZRMediaRender* started_render(const std::string& device, int stream_id) {
    AudioRenderCreateParam param = record_for(device, stream_id);
    IZRMediaRender* render = plugin_.create_audio(&param);
    EXPECT_NE(render, nullptr);
    if (render == nullptr) return nullptr;
    EXPECT_EQ(render->Start(), 0);
    return render;
  }
  PluginExports plugin_;
};

// Hands `block` to the render, retrying while the ring is full.
int queue_block(IZRMediaRender* render, const std::vector<int16_t>& block) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int result = render->InputMediaFrame(reinterpret_cast<const uint8_t*>(block.data()),
                                         int(block.size() * 2), 0, 0);
    if (result != 1 || std::chrono::steady_clock::now() > deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Queues `block` into every slot of the render's ring.
void fill_ring(IZRMediaRender* render, const std::vector<int16_t>& block) {
  auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  for (int i = 0; i < winrender::ZRWinAudioRender::kRingSlots; ++i) EXPECT_EQ(render->InputMediaFrame(bytes, int(block.size() * 2), 0, 0), 0) << i;
}

TEST_F(AudioRender, ASecondOf1kHzIsFoundInTheSinksMonitor) {
  PrivateSink sink("tone");
  // A middle part of the sink's description names it.
  IZRMediaRender* render = started_render(sink.description().substr(3), 501);
  ASSERT_NE(render, nullptr);

  // 50 blocks of 20 ms at 8 kHz: amplitude 16000 (about -6 dBFS).
  constexpr int kRate = 8000, kBlock = 160;
  std::thread player([&] {
    std::vector<int16_t> block(kBlock);
    for (int b = 0; b < 50; ++b) {
      for (int i = 0; i < kBlock; ++i)
        block[size_t(i)] = int16_t(16000 * std::sin(2 * kPi * 1000 * (b * kBlock + i) / kRate));
      EXPECT_EQ(queue_block(render, block), 0) << "block " << b;
    }
  });
  // The monitor is judged in 10 ms windows (ten periods of 1 kHz, seven of
  // 700 Hz: neither leaks into the other's sum). On a loaded machine the
  // sound server lets the render run dry for moments (up to 800 ms seen at
  // a load of 40 on 8 cores), so the second comes in pieces spread over a
  // longer time; each piece keeps its level. A window at the edge of a
  // piece (or holding a short gap) holds part of the tone, and the cut
  // leaks into other frequencies: a window counts when it is at the tone's
  // level (within 2 dB) and its neighbours hold the tone too, and the 700 Hz
  // leak is judged over the windows counted. Nothing may be louder than
  // what was played. The monitor is read until 0.8 s came back at its
  // level, bounded.
  constexpr size_t kWindow = 80;
  std::vector<uint8_t> bytes;
  std::vector<double> at_1k;  // of each window read
  size_t at_level = 0;        // judged windows at the tone's level
  double sum_1k = 0, sum_700 = 0, best = 0;
  plat::Error error;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (at_level < 80 && std::chrono::steady_clock::now() < deadline) {
    if (!sink.recorder().read(&bytes, bytes.size() + 2 * kRate / 10, 10000, &error)) {
      ADD_FAILURE() << error.message;
      break;
    }
    auto* samples = reinterpret_cast<const int16_t*>(bytes.data());
    for (size_t w = at_1k.size(); (w + 1) * kWindow <= bytes.size() / 2; ++w) {
      at_1k.push_back(tone_test::tone_amplitude(samples + w * kWindow, kWindow, 1000, kRate));
      best = std::max(best, at_1k[w]);
      EXPECT_LT(at_1k[w], 20000) << "louder than played, window " << w;
      // Window w - 1 now has both neighbours.
      if (w < 2 || at_1k[w - 2] < 8000 || at_1k[w] < 8000 || std::abs(at_1k[w - 1] - 16000) > 4000) continue;
      ++at_level;
      sum_1k += at_1k[w - 1];
      sum_700 += tone_test::tone_amplitude(samples + (w - 1) * kWindow, kWindow, 700, kRate);
    }
  }
  player.join();
  EXPECT_GE(at_level, 80u) << "best 1 kHz amplitude " << best;
  EXPECT_LT(sum_700, sum_1k / 20) << "the tone is not a clean 1 kHz";
  EXPECT_EQ(render->Stop(), 0);
  plugin_.destroy_audio(render);
  EXPECT_EQ(lost_count(), 0);
}

// What a row hands the render: a 1 kHz tone of amplitude 16000, a gap of
// silence, a marker at 2 kHz, then silence. The monitor is read until the
// marker is heard, so a row ends on what the server played, however slow
// it is, and the next row starts on silence.
struct RowSound {
  int tone_ms;
  int gap_ms;
  int marker_ms;
  int tail_ms;
};

int16_t row_sample(const RowSound& sound, int64_t at, int rate) {
  const int64_t tone_end = int64_t(sound.tone_ms) * rate / 1000;
  const int64_t marker_start = int64_t(sound.tone_ms + sound.gap_ms) * rate / 1000;
  const int64_t marker_end = int64_t(sound.tone_ms + sound.gap_ms + sound.marker_ms) * rate / 1000;
  if (at < tone_end) return int16_t(16000 * std::sin(2 * kPi * 1000 * double(at) / rate));
  if (at >= marker_start && at < marker_end) return int16_t(16000 * std::sin(2 * kPi * 2000 * double(at) / rate));
  return 0;
}

// Feeds `render` the row in blocks of `frames` frames as fast as it takes
// them: a refused block is offered again once the ring has room (no
// assumption on how fast this thread runs). Empty, or why a block was
// still refused after 20 s, with what the test can see of the render then.
std::string feed_row(IZRMediaRender* render, const RowSound& sound, int rate, int channels, int frames) {
  std::vector<int16_t> block(size_t(frames) * size_t(channels));
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  const int64_t all_frames = int64_t(sound.tone_ms + sound.gap_ms + sound.marker_ms + sound.tail_ms) * rate / 1000;
  int64_t blocks = 0;
  for (int64_t fed = 0; fed < all_frames; fed += frames) {
    for (int f = 0; f < frames; ++f) {
      const int16_t v = row_sample(sound, fed + f, rate);
      for (int c = 0; c < channels; ++c) block[size_t(f) * size_t(channels) + size_t(c)] = v;
    }
    int result = render->InputMediaFrame(bytes, int(block.size() * 2), 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (result == 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      result = render->InputMediaFrame(bytes, int(block.size() * 2), 0, 0);
    }
    if (result == 1) {
      // The ring's own books are private; the server's view of them is
      // what GetUnplayedMs reports (handed over and not yet heard).
      int64_t unplayed_ms = -1;
      const int asked = render->GetUnplayedMs(&unplayed_ms);
      return "the ring refused block " + std::to_string(blocks + 1) + " for 20 s; it had taken " +
             std::to_string(blocks) + " blocks (" + std::to_string(fed * 1000 / rate) +
             " ms) of the row; the server reported " +
             (asked == 0 ? std::to_string(unplayed_ms) + " ms of them not yet played"
                         : "nothing (GetUnplayedMs " + std::to_string(asked) + ")");
    }
    if (result != 0) return "block " + std::to_string(blocks + 1) + " failed with " + std::to_string(result);
    ++blocks;
  }
  return {};
}

// Blocks of any length play whole: the ring must hold enough time for the
// stream to start and for the server's report of what it took to come,
// however short the blocks. Each render plays every block length in turn
// (the stream runs dry between rows, so each row starts it anew). Fed as
// the ring takes them, the whole tone is heard once, however many holes a
// slow feeder left: the sink's monitor is judged in 10 ms windows, its
// energy up to the marker against the level of whole tone windows.
//
// Whether the ring keeps the mixer's pace (a block offered once, at the
// clock's pace, never refused) is a question of wall time here, which a
// loaded machine cannot answer; AudioRenderRing's
// TheRingHoldsHalfASecondOrItsSlotsWhicheverIsMore shows the rule behind it
// through a stand-in stream.
//
// One connection, sink and monitor serve the table, and one render each
// rate and channel count: each PulseAudio connection leaves locks in the
// thread checker's books, which stops a program that made some dozens.
TEST_F(AudioRender, BlocksOfAnyLengthAreAllTakenAndPlayed) {
  constexpr RowSound kSound{300, 50, 50, 300};
  constexpr int kMonitorRate = 8000, kWindow = kMonitorRate / 100;
  // Only a server that never plays the marker waits this long.
  constexpr auto kGiveUp = std::chrono::seconds(60);
  const auto heard = [](double amplitude) { return amplitude > 8000; };
  PrivateSink sink("any");
  for (const int rate : {16000, 44100, 48000}) {
    for (const int channels : {1, 2}) {
      AudioRenderCreateParam param = record_for(sink.description(), 520, rate, channels);
      IZRMediaRender* render = plugin_.create_audio(&param);
      ASSERT_NE(render, nullptr);
      ASSERT_EQ(render->Start(), 0);
      for (const double block_ms : {0.5, 1.0, 1.5, 2.0, 3.0, 7.3, 20.0}) {
        const int frames = int(std::lround(rate * block_ms / 1000));
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels, " +
                     std::to_string(frames) + " frames a block");
        std::vector<uint8_t> bytes;
        plat::Error error;
        // What the monitor holds from before is dropped: the last row's
        // marker and tail, which ended in silence.
        sink.recorder().read(&bytes, 0, 0, &error);
        bytes.clear();
        const std::string stall = feed_row(render, kSound, rate, channels, frames);
        ASSERT_EQ(stall, "");

        // Windows of the monitor: the level at 1 kHz and at the marker's
        // 2 kHz. The marker counts once the tone was heard before it (a
        // remnant of the last row's marker comes first).
        std::vector<double> level, marker;
        size_t tone_from = SIZE_MAX, marker_at = SIZE_MAX, marker_end = SIZE_MAX;
        const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
        while (marker_end == SIZE_MAX) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              give_up - std::chrono::steady_clock::now());
          ASSERT_TRUE(left.count() > 0 && sink.recorder().read(&bytes, bytes.size() + size_t(kWindow) * 2 * 10,
                                                               int(left.count()), &error))
              << "the marker was not heard in " << kGiveUp.count() << " s (" << bytes.size() / 2 / kWindow
              << " windows recorded, tone " << (tone_from == SIZE_MAX ? "not " : "") << "heard): " << error.message;
          const auto* samples = reinterpret_cast<const int16_t*>(bytes.data());
          for (size_t w = level.size(); (w + 1) * kWindow <= bytes.size() / 2; ++w) {
            level.push_back(tone_test::tone_amplitude(samples + w * kWindow, kWindow, 1000, kMonitorRate));
            marker.push_back(tone_test::tone_amplitude(samples + w * kWindow, kWindow, 2000, kMonitorRate));
            if (tone_from == SIZE_MAX && heard(level[w])) tone_from = w;
            if (tone_from != SIZE_MAX && marker_at == SIZE_MAX && heard(marker[w])) marker_at = w;
            // The marker's end too, so that none of it reaches the next row.
            if (marker_at != SIZE_MAX && marker_end == SIZE_MAX && !heard(marker[w])) marker_end = w;
          }
        }
        const auto* samples = reinterpret_cast<const int16_t*>(bytes.data());
        EXPECT_EQ(std::count_if(level.begin() + ptrdiff_t(marker_at), level.end(), heard), 0)
            << "the tone heard after the marker";

        // How long the tone sounded, from the monitor's energy before the
        // marker against the level of windows wholly inside the tone (a
        // window at the edge of a hole holds part of it; the energy still
        // adds up). Windows holding part of a marker are left out: the gap
        // keeps the tone out of them.
        std::vector<double> inside;
        for (size_t w = tone_from + 1; w + 1 < marker_at; ++w)
          if (heard(level[w - 1]) && heard(level[w]) && heard(level[w + 1])) inside.push_back(level[w]);
        ASSERT_GE(inside.size(), 5u) << "too few whole windows of the tone";
        std::nth_element(inside.begin(), inside.begin() + ptrdiff_t(inside.size() / 2), inside.end());
        const double whole = inside[inside.size() / 2];
        double energy = 0;
        for (size_t w = 0; w < marker_at; ++w) {
          if (marker[w] > 1000) continue;
          for (size_t i = w * kWindow; i < (w + 1) * kWindow; ++i) energy += double(samples[i]) * samples[i];
        }
        const double heard_ms = energy / (whole * whole / 2) * 1000 / kMonitorRate;
        EXPECT_NEAR(heard_ms, kSound.tone_ms, 15) << "the tone heard for another length";
      }
      EXPECT_EQ(render->Stop(), 0);
      plugin_.destroy_audio(render);
    }
  }
  EXPECT_EQ(lost_count(), 0);
}

TEST_F(AudioRender, ABlockBeyondTheRingIsRefusedWhileTheOldestPlays) {
  PrivateSink sink("ring");
  IZRMediaRender* render = started_render(sink.description(), 502);
  ASSERT_NE(render, nullptr);
  // 200 ms blocks: the ring's worth queues seconds.
  std::vector<int16_t> block(1600, 1000);
  auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  fill_ring(render, block);
  EXPECT_EQ(render->InputMediaFrame(bytes, 3200, 0, 0), 1);
  // Once the first block has played, the next block takes its slot.
  EXPECT_EQ(queue_block(render, block), 0);
  EXPECT_EQ(render->InputMediaFrame(bytes, 3200, 0, 0), 1);
  // Bad blocks leave the ring alone.
  EXPECT_EQ(render->InputMediaFrame(bytes, 0, 0, 0), -10001);
  EXPECT_EQ(render->InputMediaFrame(nullptr, 3200, 0, 0), -10001);
  EXPECT_EQ(render->InputMediaFrame(bytes, 3199, 0, 0), -10001);  // half a sample
  EXPECT_EQ(render->Stop(), 0);
  // After Stop the ring is empty again.
  ASSERT_EQ(render->Start(), 0);
  EXPECT_EQ(render->InputMediaFrame(bytes, 3200, 0, 0), 0);
  EXPECT_EQ(render->Stop(), 0);
  plugin_.destroy_audio(render);
  EXPECT_EQ(lost_count(), 0);
}

TEST_F(AudioRender, UnloadingTheSinkReportsTheLostDeviceOnce) {
  auto sink = std::make_unique<PrivateSink>("lost");
  std::string description = sink->description();
  IZRMediaRender* render = started_render(description, 503);
  ASSERT_NE(render, nullptr);
  std::vector<int16_t> block(160, 500);
  ASSERT_EQ(queue_block(render, block), 0);
  sink->unload();

  // The server ends the stream shortly after; the first block that cannot
  // be queued reports the loss.
  int result = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((result = render->InputMediaFrame(reinterpret_cast<const uint8_t*>(block.data()), 320, 0,
                                           0)) != -9973 &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(result == 0 || result == 1) << result;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(result, -9973);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(render->InputMediaFrame(reinterpret_cast<const uint8_t*>(block.data()), 320, 0, 0), 1);
  {
    std::lock_guard lock(g_lost.mutex);
    EXPECT_EQ(g_lost.count, 1);
    EXPECT_EQ(g_lost.stream_id, 503);
    EXPECT_EQ(g_lost.need_restart, 1);
    EXPECT_EQ(g_lost.text, "音频播放出现异常，请检查音频播放设备是否正常!");
  }
  // The device is gone: Start finds nothing. On a working device blocks
  // play again and a new loss would be reported again.
  EXPECT_EQ(render->Stop(), 0);
  EXPECT_EQ(render->Start(), -9985);
  EXPECT_EQ(render->Stop(), 0);
  sink = std::make_unique<PrivateSink>("lost");
  ASSERT_EQ(render->Start(), 0);
  EXPECT_EQ(queue_block(render, block), 0);
  EXPECT_EQ(render->Stop(), 0);
  plugin_.destroy_audio(render);
  EXPECT_EQ(lost_count(), 1);
}

TEST_F(AudioRender, SinkRemovedWithBlocksQueuedIsReportedAtTheNextPush) {
  PrivateSink sink("queued");
  IZRMediaRender* render = started_render(sink.description(), 504);
  ASSERT_NE(render, nullptr);
  // A ring of 400 ms blocks: every slot holds a block that
  // cannot have played when the sink goes.
  std::vector<int16_t> block(3200, 700);
  fill_ring(render, block);
  sink.unload();
  auto* bytes = reinterpret_cast<const uint8_t*>(block.data());

  // Until the server has failed the stream a slot still plays (1) or, on a
  // slow machine, has played and takes the block (0); then the next push
  // reports the loss, with blocks still queued in the other slots.
  int result = 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((result = render->InputMediaFrame(bytes, 6400, 0, 0)) >= 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(result, -9973);
  EXPECT_EQ(render->InputMediaFrame(bytes, 6400, 0, 0), 1);
  {
    std::lock_guard lock(g_lost.mutex);
    EXPECT_EQ(g_lost.count, 1);
    EXPECT_EQ(g_lost.stream_id, 504);
    EXPECT_EQ(g_lost.need_restart, 1);
  }
  EXPECT_EQ(render->Stop(), 0);
  plugin_.destroy_audio(render);
}

TEST_F(AudioRender, CreationAndStartRefuseWhatTheyMust) {
  EXPECT_EQ(plugin_.create_audio(nullptr), nullptr);
  AudioRenderCreateParam param = record_for("Null");
  param.deviceLostCallback = nullptr;
  EXPECT_EQ(plugin_.create_audio(&param), nullptr);
  param = record_for("");
  EXPECT_EQ(plugin_.create_audio(&param), nullptr);
  param = record_for("Null", 0);
  EXPECT_EQ(plugin_.create_audio(&param), nullptr);

  // A name no device has; a name in the wrong case.
  PrivateSink sink("case");
  for (std::string name : {std::string("no device is called this"), std::string("winrendertest")}) {
    param = record_for(name);
    IZRMediaRender* render = plugin_.create_audio(&param);
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->Start(), -9985) << name;
    // Without a device a block reports the loss and blocks the ring.
    std::vector<int16_t> block(160);
    EXPECT_EQ(render->InputMediaFrame(reinterpret_cast<const uint8_t*>(block.data()), 320, 0, 0), -9973);
    EXPECT_EQ(render->InputMediaFrame(reinterpret_cast<const uint8_t*>(block.data()), 320, 0, 0), 1);
    EXPECT_EQ(render->Stop(), 0);
    plugin_.destroy_audio(render);
  }
  EXPECT_EQ(lost_count(), 2);
}

TEST_F(AudioRender, CreateAndDestroyCyclesWhileBlocksArrive) {
  PrivateSink sink("cycle");
  std::vector<int16_t> block(160, 100);
  for (int cycle = 0; cycle < 5; ++cycle) {
    IZRMediaRender* render = started_render(sink.description(), 510 + cycle);
    ASSERT_NE(render, nullptr);
    for (int b = 0; b < 30; ++b) {
      int result = render->InputMediaFrame(reinterpret_cast<const uint8_t*>(block.data()), 320, 0, 0);
      EXPECT_TRUE(result == 0 || result == 1) << result;
    }
    EXPECT_EQ(render->Stop(), 0);
    plugin_.destroy_audio(render);
  }
  EXPECT_EQ(lost_count(), 0);
}

}  // namespace
}  // namespace winrender::testing
