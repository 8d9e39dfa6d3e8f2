// A document stream being exported while its window is replaced, under
// Xvfb: the real document stream with the real codec hub (SoftKpPlug) and
// real LayerPaint renders, recorded by a real live stream into a fake
// session recorder, as the player's export does. The render made for the
// new window must keep the record going with the document's pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "avcore/core/tests/export_fixture.h"
#include "avcore/core/tests/fake_session_rec.h"
#include "avcore/include/avcore_display.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_recording.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/layer/layer_recv_stream.h"
#include "avcore/layer/tests/document_packets.h"
#include "avcore/layer/tests/layer_items.h"
#include "avcore/layer/tests/window_colours.h"
#include "avcore/video/video_packet_writer.h"
#include "plugin/winrender/tests/x_test_window.h"

using namespace avcore;

namespace {

using winrender::testing::XTestWindow;

constexpr auto kLimit = std::chrono::seconds(20);  // only a hung path gets near it
constexpr int kW = 1280, kH = 720;

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int pictures = 0;  // decoded document pictures
} g_seen;

void OnRaw(int, const uint8_t*, int, int, int, int) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  ++g_seen.pictures;
  g_seen.changed.notify_all();
}

// Distinct luma values of an I420 picture, every 8th pixel: a black or
// empty record has one or two, the decoded test pattern many.
size_t LumaLevels(const std::vector<uint8_t>& i420) {
  std::set<uint8_t> levels;
  for (size_t i = 0; i < size_t(kW) * kH && i < i420.size(); i += 8) levels.insert(i420[i]);
  return levels.size();
}

class LayerRecordWindowTest : public avtest::ExportTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-services.sh";
    config_.write("AvCore.txt", REPLAYER_BIN_DIR);  // the real plug-ins' folder
    ExportTest::SetUp();
    InstallVirtualLayerRecvStreamFactory(registry_);  // the real document stream
    avtest::InstallFakeSessionRec(&recorder_);
  }

  // Video frames of stream `id` the recorder has had.
  size_t RecordedFrom(int id) {
    size_t n = 0;
    for (const auto& f : recorder_->frames()) n += f.kind == "video" && f.streamID == id ? 1 : 0;
    return n;
  }

  avtest::FakeSessionRec* recorder_ = nullptr;
};

TEST_F(LayerRecordWindowTest, TheRecordKeepsTheDocumentsPicturesAfterItsWindowIsReplaced) {
  std::ifstream file(VIDEO_FIXTURE_DIR "/h264_1280x720.h264", std::ios::binary);
  std::vector<uint8_t> stream{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto h264 = PacketizeElementaryStream(stream, ElementaryStream::kH264, {kW, kH, 1000, 40, 0});
  ASSERT_EQ(h264.size(), 34u);  // 30 pictures, SPS and PPS before both key pictures
  // The picture and its annotation board over all of it.
  const std::vector<LayerItem> layout = {layertest::Item(1, 0, 0, kW, kH), layertest::Item(7, 0, 0, kW, kH)};

  XTestWindow first(640, 360), second(480, 270);
  ASSERT_TRUE(first.ok() && second.ok());
  StreamParam sp{};
  sp.param.vrParam = {first.id(), 0, 0};
  const int doc = CreateStream(STREAM_TYPE_VIRTUAL_LAYER_RECV, "doc-sync", &sp);
  ASSERT_GE(doc, 1301);
  ASSERT_EQ(RegisterRawMediaFrameCallback(doc, &OnRaw), 0);
  ASSERT_EQ(StartStream(doc), 0);

  // The export: a live stream that records the document.
  avtest::TempDir out;
  LiveParam live{};
  live.samplerate = 44100;
  live.channels = 2;
  live.isRecord = 1;
  std::snprintf(live.filepath, sizeof(live.filepath), "%s", out.file("export.mp4").c_str());
  StreamParam lp{};
  lp.param.lvParam.param = &live;
  const int rec = CreateStream(STREAM_TYPE_LIVE, "export", &lp);
  ASSERT_GE(rec, 601);
  ASSERT_EQ(StartStream(rec), 0);
  ASSERT_NE(recorder_, nullptr);
  const LiveStreamVideoInfo tile{0, 0, kW, kH, doc, 1};
  ASSERT_EQ(UpdateLiveStreamVideoInfo(rec, &tile, 1), 0);
  ASSERT_EQ(StartMp4Sink(rec, live.filepath), 0);

  // Pushes packets [from, to) at the decoder's pace.
  uint8_t index = 8;
  int pushed = 0;
  const auto push = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const std::vector<uint8_t> packet = layertest::DocumentPacket(h264[i], layout, &index);
      PushFrame(doc, 0, packet.data(), static_cast<int>(packet.size()));
      const int type = packet[8] & 0x1f;
      if (type == 7 || type == 8) continue;
      const int want = ++pushed;
      std::unique_lock<std::mutex> lock(g_seen.mutex);
      ASSERT_TRUE(g_seen.changed.wait_for(lock, kLimit, [want] { return g_seen.pictures >= want; })) << want;
    }
  };
  // Waits until the recorder has more than `count` frames of the document.
  const auto recorded_beyond = [&](size_t count) {
    for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
         RecordedFrom(doc) <= count && std::chrono::steady_clock::now() < deadline;) {
      std::unique_lock<std::mutex> lock(g_seen.mutex);
      g_seen.changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return RecordedFrom(doc) > count;
  };

  // The first key picture's group into the first window.
  push(0, 17);
  ASSERT_TRUE(recorded_beyond(0)) << "no record picture before the replacement";

  // The window is replaced, as the player's window modes do: the render of
  // the first window is gone once the removal returns.
  ASSERT_EQ(RemoveDisplayWindow(doc, first.id(), 0, 0), 0);
  ASSERT_EQ(AddDisplayWindow(doc, second.id(), 0, 0), 0);
  const size_t before = RecordedFrom(doc);

  // The second group: the new render shows it and records it.
  push(17, h264.size());
  EXPECT_TRUE(recorded_beyond(before)) << "the record stopped with the replacement";
  const std::vector<uint8_t> picture = recorder_->lastVideo();
  ASSERT_GE(picture.size(), size_t(kW) * kH * 3 / 2);
  EXPECT_GE(LumaLevels(picture), 16u) << "the record holds the document, not an empty picture";
  size_t colours = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
       (colours = layertest::Colours(second)) < 16 && std::chrono::steady_clock::now() < deadline;) {
    std::unique_lock<std::mutex> lock(g_seen.mutex);
    g_seen.changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  EXPECT_GE(colours, 16u) << "the new window shows the document";

  EXPECT_EQ(StopMp4Sink(rec), 0);
  EXPECT_EQ(StopStream(rec), 0);
  EXPECT_EQ(DeleteStream(rec), 0);
  EXPECT_EQ(StopStream(doc), 0);
  EXPECT_EQ(DeleteStream(doc), 0);
}

}  // namespace
