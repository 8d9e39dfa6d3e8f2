// VirtualLayerRecvStream with the video receive stream's fakes (codec hub,
// renders, clock): the packet table, the decode rules it shares, the
// layout, render-ready and screen-style notices, annotations, record
// output and lip sync. The decode loop is stepped by the test.
#include "avcore/layer/layer_recv_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include "avcore/core/stream_manager.h"
#include "avcore/core/tests/fake_stream.h"
#include "avcore/core/tests/log_capture.h"
#include "avcore/layer/tests/layer_items.h"
#include "avcore/video/tests/packet_builder.h"
#include "avcore/video/tests/recv_fakes.h"

using namespace avcore;

namespace {

using vrtest::Extension;
using vrtest::FakeRender;
using vrtest::FakeWorld;
using vrtest::H264Unit;
using vrtest::Packet;
using Step = VideoRecvStream::StepResult;

constexpr ZRWindowHandle kA = 0xa0, kB = 0xb0, kC = 0xc0;
constexpr uint8_t kKp = 0x30;  // codec index 3

const std::vector<uint8_t> kSps = H264Unit(0x67, 12, 0x5a);
const std::vector<uint8_t> kPps = H264Unit(0x68, 4, 0x6b);

using layertest::Item;

const std::vector<LayerItem> kThree = {Item(1, 0, 0, 1280, 720), Item(7, 0, 0, 0, 0), Item(4, 10, 20, 300, 200)};

// A document frame: the 15-byte extension, then the layout when given.
std::vector<uint8_t> Doc(uint8_t header, int64_t ts, const std::vector<LayerItem>* layout = nullptr,
                         int width = 1280, int height = 720, uint8_t codec = kKp) {
  std::vector<uint8_t> ext = Extension(width, height, codec, static_cast<uint64_t>(ts));
  if (layout != nullptr) {
    const int n = static_cast<int>(layout->size());
    ext.resize(15 + LayoutBytes(n));
    EXPECT_GT(WriteLayout(layout->data(), n, ext.data() + 15, LayoutBytes(n)), 0);
  }
  return Packet(H264Unit(header, 30, 0x77), ext);
}

struct Notices {
  std::vector<int> ready;  // render indexes
  std::vector<std::pair<int, int>> styles;
};
Notices* g_notices = nullptr;

int32_t OnLayout(int32_t index, const LayoutState* items, int32_t count) {
  EXPECT_EQ(count, 1);
  EXPECT_EQ(items[0].value, 0);
  EXPECT_EQ(items[0].state, 0);
  g_notices->ready.push_back(index);
  return count;
}
void OnStyle(int32_t id, int32_t style) { g_notices->styles.emplace_back(id, style); }

class LayerRecvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_notices = &notices_;
    stream_ = std::make_unique<VirtualLayerRecvStream>(world_.Env());
    stream_->SetStreamID(1301);
    ASSERT_EQ(stream_->SetSynID("participant-7"), 0);
    stream_->RegisterLayoutStateCallBack(&OnLayout);
    stream_->RegisterScreenStyleCallBack(&OnStyle);
  }
  void TearDown() override {
    stream_.reset();
    g_notices = nullptr;
  }
  void Push(const std::vector<uint8_t>& packet) {
    stream_->OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
  }
  Step Drain() {
    Step step = Step::kConsumed;
    while ((step = stream_->DecodeStep()) == Step::kConsumed) {
    }
    return step;
  }
  void StartWithWindows(std::initializer_list<ZRWindowHandle> windows) {
    for (ZRWindowHandle w : windows) ASSERT_EQ(stream_->SetDisplayWindow(w, 0, 0), 0);
    ASSERT_EQ(stream_->StartStream(), 0);
  }

  avtest::LogCapture log_;
  FakeWorld world_;
  Notices notices_;
  std::unique_ptr<VirtualLayerRecvStream> stream_;
};

TEST_F(LayerRecvTest, PacketTable) {
  ASSERT_EQ(stream_->StartStream(), 0);
  std::vector<uint8_t> longer = Doc(0x41, 1);
  longer.push_back(0);
  std::vector<uint8_t> shortLayout = Doc(0x41, 1, &kThree);
  shortLayout.resize(shortLayout.size() - 22);  // the count says 3, two arrived
  shortLayout[0] = static_cast<uint8_t>(15 + LayoutBytes(2));
  const std::vector<uint8_t> unit = H264Unit(0x41, 30, 0x77);
  // A 15-byte head of ones with a stamp a clock can hold (1 ms), then a
  // layout count of one whose entry is missing.
  std::vector<uint8_t> sixteen(16, 1);
  std::fill(sixteen.begin() + 8, sixteen.begin() + 15, 0);
  struct {
    const char* what;
    std::vector<uint8_t> packet;
    bool queued;
    const char* log;
  } rows[] = {
      {"one byte more than D + E + 4", longer, false, "Receive error video data, calclen : 54, receive len : 55"},
      {"extension of 7 bytes", Packet(unit, std::vector<uint8_t>(7, 0)), false, "extension length : 7"},
      {"data of 4 bytes", Packet({0, 0, 0, 1}), false, "Analysis video invalid dataLen[4]"},
      {"4096 x 2160", Doc(0x41, 1, nullptr, 4096, 2160), true, nullptr},
      {"4097 wide", Doc(0x41, 1, nullptr, 4097, 2160), false, "invalid width or height : 4097x2160"},
      {"2161 high", Doc(0x41, 1, nullptr, 4096, 2161), false, "invalid width or height : 4096x2161"},
      {"codec index 1", Doc(0x41, 1, nullptr, 1280, 720, 0x10), false, "Only h264 h264_kp and hevc codec supported"},
      {"codec index 4", Doc(0x41, 1, nullptr, 1280, 720, 0x40), false, "invalid codec index : 4"},
      {"orientation index 4", Doc(0x41, 1, nullptr, 1280, 720, 0x34), false, "Receive error VideoOriention : 4"},
      {"three-entry layout", Doc(0x41, 1, &kThree), true, nullptr},
      {"layout short of its entries", shortLayout, true, "does not hold its entries"},
      {"extension of 16 bytes", Packet(unit, sixteen), true, "does not hold its entries"},
  };
  for (const auto& row : rows) {
    const size_t before = stream_->QueuedFrames();
    const size_t failures = log_.count("[VirtualLayerRecvStream] : AnalysisVideo Failed");
    Push(row.packet);
    EXPECT_EQ(stream_->QueuedFrames(), before + (row.queued ? 1 : 0)) << row.what;
    if (row.log != nullptr) {
      EXPECT_GE(log_.count(row.log), 1u) << row.what;
    }
    const size_t after = log_.count("[VirtualLayerRecvStream] : AnalysisVideo Failed");
    EXPECT_EQ(after, failures + (row.queued ? 0 : 1)) << row.what;
  }
}

TEST_F(LayerRecvTest, FramesBeforeTheFirstKeyFrameAreDroppedAndAnSpsChangeRecreatesTheDecoder) {
  ASSERT_EQ(stream_->StartStream(), 0);
  Push(Packet(kSps));
  Push(Packet(kPps));
  Push(Doc(0x41, 1000));  // before any key frame
  Push(Doc(0x65, 1040));
  Push(Doc(0x41, 1080));
  EXPECT_EQ(Drain(), Step::kIdle);
  EXPECT_EQ(log_.count("Do not receive key frame"), 1u);
  EXPECT_EQ(log_.count("VirtualLayerRecvStream::AnalysisVideo sps change, stream id : 1301"), 1u);
  ASSERT_EQ(world_.decoders.size(), 2u);  // 320x240 H.264 at start, then the KP stream's
  EXPECT_EQ(world_.Decoder(0).param.type, codec::kType264Soft);
  EXPECT_EQ(world_.Decoder(1).param.type, codec::kType264KpSoft);
  EXPECT_EQ(world_.Decoder(1).param.width, 1280);
  ASSERT_EQ(world_.Decoder(1).pushes.size(), 2u);
  EXPECT_EQ(world_.Decoder(1).pushes[0].keyFrame, 1);
  EXPECT_EQ(world_.Decoder(1).pushes[0].bytes.size(), kSps.size() + kPps.size() + 35);

  Push(Packet(kSps));  // the same: nothing
  Push(Doc(0x41, 1120));
  Drain();
  EXPECT_EQ(world_.decoders.size(), 2u);
  // Another SPS: the new decoder gets nothing before a key picture.
  Push(Packet(H264Unit(0x67, 12, 0x5b)));
  Push(Doc(0x41, 1160));
  Drain();
  EXPECT_EQ(world_.decoders.size(), 2u) << "a P picture makes no decoder";
  Push(Doc(0x65, 1200));
  Drain();
  ASSERT_EQ(world_.decoders.size(), 3u);
  EXPECT_TRUE(world_.Decoder(1).released);
  ASSERT_EQ(world_.Decoder(2).pushes.size(), 1u);
  EXPECT_EQ(world_.Decoder(2).pushes[0].keyFrame, 1);
}

TEST_F(LayerRecvTest, ALayoutReachesEachServedRenderAndReadyIsToldOncePerSlot) {
  StartWithWindows({kA, kB});
  Push(Doc(0x41, 1, &kThree));
  for (ZRWindowHandle w : {kA, kB}) {
    FakeRender* r = world_.RenderFor(w);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->layouts.size(), 1u);
    EXPECT_EQ(r->layouts[0].width, 1280);
    ASSERT_EQ(r->layouts[0].items.size(), 3u);
    EXPECT_EQ(r->layouts[0].items[0].fmt, 0);
    EXPECT_EQ(r->layouts[0].items[2].fmt, 5);
    EXPECT_EQ(r->layouts[0].items[2].order, 3);
    EXPECT_EQ(r->layouts[0].items[2].sourceid, 4);
  }
  EXPECT_EQ(notices_.ready, (std::vector<int>{1, 2}));
  EXPECT_TRUE(notices_.styles.empty());  // not for a new count

  // The same layout again sets nothing and tells the screen style (slot 0).
  Push(Doc(0x41, 2, &kThree));
  EXPECT_EQ(world_.RenderFor(kA)->layouts.size(), 1u);
  EXPECT_EQ(notices_.styles, (std::vector<std::pair<int, int>>{{4, 1}}));

  // A change reaches both renders; ready is not told again, nor after a
  // stop and start, nor for a packet without a layout.
  std::vector<LayerItem> moved = kThree;
  moved[2].dstW = 400;
  Push(Doc(0x41, 3, &moved));
  EXPECT_EQ(world_.RenderFor(kB)->layouts.size(), 2u);
  ASSERT_EQ(stream_->StopStream(), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  Push(Doc(0x41, 4, &moved));  // new renders are told the layout they lack
  EXPECT_EQ(world_.RenderFor(kA)->layouts.size(), 1u);
  EXPECT_EQ(world_.RenderFor(kB)->layouts.size(), 1u);
  EXPECT_EQ(notices_.ready, (std::vector<int>{1, 2}));
  EXPECT_EQ(log_.count("Notify GEO module render ready"), 0u);
}

TEST_F(LayerRecvTest, PacketsWithoutLayoutGetTheDefaultOnceAndAWindowAloneIsServedAlone) {
  StartWithWindows({kA});
  Push(Doc(0x41, 1));
  FakeRender* r = world_.RenderFor(kA);
  ASSERT_EQ(r->layouts.size(), 1u);
  ASSERT_EQ(r->layouts[0].items.size(), 2u);
  EXPECT_EQ(r->layouts[0].items[0].sourceid, 1);
  EXPECT_EQ(r->layouts[0].items[1].sourceid, 7);
  EXPECT_EQ(r->layouts[0].items[1].dstW, 1280);
  Push(Doc(0x41, 2));
  EXPECT_EQ(r->layouts.size(), 1u);
  Push(Doc(0x41, 3, nullptr, 640, 360));  // a new canvas size
  EXPECT_EQ(r->layouts.size(), 2u);
  EXPECT_EQ(notices_.ready, (std::vector<int>{1}));
  EXPECT_EQ(log_.count("[1301]Notify GEO module render ready : 1"), 1u);
}

TEST_F(LayerRecvTest, ARefusedLayoutIsLoggedAndThePacketStillQueued) {
  StartWithWindows({kA});
  const std::vector<LayerItem> none;
  Push(Doc(0x41, 1, &none));  // count 0: the canvas size changed, the render refuses
  EXPECT_EQ(log_.count("ParseFrameLayout VideoRender InputMediaFrame Failed"), 1u);
  EXPECT_EQ(log_.count("[VideoRecvStream]:AnalysisVideo ParseRecvData failed."), 1u);
  EXPECT_EQ(stream_->QueuedFrames(), 1u);
  EXPECT_TRUE(notices_.ready.empty());
}

TEST_F(LayerRecvTest, AHeldWindowsNewAspectIsTheRendersModeAndAWindowChangeGetsTheLayout) {
  StartWithWindows({kA, kB});
  Push(Doc(0x41, 1, &kThree));
  const size_t made = world_.renderParams.size();
  ASSERT_EQ(stream_->SetDisplayWindow(kA, -1, -1), 0);
  EXPECT_EQ(world_.renderParams.size(), made);
  EXPECT_EQ(world_.RenderFor(kA)->renderModes, (std::vector<std::pair<int, int>>{{-1, -1}}));
  EXPECT_EQ(world_.RenderFor(kB)->renderModes, (std::vector<std::pair<int, int>>{{-1, -1}}));

  ASSERT_EQ(stream_->SetDisplayWindow(kC, 0, 0), 0);  // replaces B
  Push(Doc(0x41, 2, &kThree));
  ASSERT_EQ(world_.RenderFor(kC)->layouts.size(), 1u);
  EXPECT_EQ(world_.RenderFor(kA)->layouts.size(), 1u);
}

TEST_F(LayerRecvTest, DrawsReachEveryStartedRenderInSlotOrder) {
  DrawElementParam element{};
  DrawCommandParam command{};
  EXPECT_EQ(stream_->DrawElement(&element), -1);  // no render
  StartWithWindows({kA, kB});
  world_.RenderFor(kB)->draws = 10;
  EXPECT_EQ(stream_->DrawElement(&element), 11);  // the last render's answer
  EXPECT_EQ(stream_->DrawCommand(&command), 12);
  EXPECT_EQ(world_.RenderFor(kA)->draws.load(), 2);
}

TEST_F(LayerRecvTest, LiveStreamsGetTheComposedRecordPictures) {
  StartWithWindows({kA});
  FakeRender* r = world_.RenderFor(kA);
  ASSERT_EQ(stream_->RegisterLiveStreamID(601), 0);
  EXPECT_EQ(stream_->RegisterLiveStreamID(601), -10001);
  ASSERT_EQ(stream_->RegisterLiveStreamID(602), 0);
  ASSERT_EQ(r->sinks.size(), 1u);  // the first identifier only
  EXPECT_EQ(r->sinks[0], static_cast<IZRMediaCallback*>(stream_.get()));

  std::vector<uint8_t> picture(320 * 240 * 3 / 2, 0x80);
  stream_->OnMediaFrame(10, 0, picture.data(), static_cast<int>(picture.size()));
  stream_->OnMediaFrame(10, 0, picture.data(), static_cast<int>(picture.size()) - 1);
  stream_->OnMediaFrame(11, 0, picture.data(), static_cast<int>(picture.size()));
  ASSERT_EQ(world_.recordPictures.size(), 2u);
  EXPECT_EQ(world_.recordPictures[1].liveID, 602);
  EXPECT_EQ(world_.recordPictures[0].info.streamID, 1301);
  EXPECT_STREQ(world_.recordPictures[0].info.synID, "participant-7");
  EXPECT_EQ(world_.recordPictures[0].info.fps, 25);
  EXPECT_EQ(log_.count("frameLen wrong : 115199, should be 115200"), 1u);
  EXPECT_EQ(log_.count("OnMediaFrame Invalid mediaSource!"), 1u);

  EXPECT_EQ(stream_->UnRegisterLiveStreamID(603), 0);
  ASSERT_EQ(stream_->UnRegisterLiveStreamID(601), 0);
  ASSERT_EQ(stream_->UnRegisterLiveStreamID(602), 0);
  EXPECT_EQ(r->sinks.back(), nullptr);
  EXPECT_TRUE(world_.livePictures.empty());  // decoded pictures never go live
}

// Regression: only the render present when the first identifier arrived
// recorded; a render made for slot 0 later recorded nothing while the
// export went on.
TEST_F(LayerRecvTest, EveryRenderMadeForTheRecordingSlotWhileListedRecords) {
  struct Case {
    const char* name;
    bool registerFirst;  // the identifier arrives before the stream starts
    std::function<void(VirtualLayerRecvStream&)> remake;
    ZRWindowHandle shownIn;  // slot 0's window afterwards
  } cases[] = {
      {"registered before any render existed", true, [](VirtualLayerRecvStream&) {}, kA},
      {"window replaced",
       false,
       [](VirtualLayerRecvStream& s) {
         ASSERT_EQ(s.RemoveDisplayWindow(kA, 0, 0), 0);
         ASSERT_EQ(s.SetDisplayWindow(kC, 0, 0), 0);
       },
       kC},
      {"mirror changed", false, [](VirtualLayerRecvStream& s) { ASSERT_EQ(s.SetIsMirror(1), 0); }, kA},
      {"stopped and started",
       false,
       [](VirtualLayerRecvStream& s) {
         ASSERT_EQ(s.StopStream(), 0);
         ASSERT_EQ(s.StartStream(), 0);
       },
       kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream_ = std::make_unique<VirtualLayerRecvStream>(world_.Env());
    ASSERT_EQ(stream_->SetDisplayWindow(kA, 0, 0), 0);
    const int registered = c.registerFirst ? stream_->RegisterLiveStreamID(601) : 0;
    ASSERT_EQ(registered, 0);
    ASSERT_EQ(stream_->StartStream(), 0);
    if (!c.registerFirst) {
      ASSERT_EQ(stream_->RegisterLiveStreamID(601), 0);
    }
    const size_t made = world_.renderParams.size();
    c.remake(*stream_);
    FakeRender* now = world_.RenderFor(c.shownIn);
    ASSERT_NE(now, nullptr);
    if (!c.registerFirst) {
      EXPECT_GT(world_.renderParams.size(), made);  // a render made after the registration
    }
    ASSERT_FALSE(now->sinks.empty());
    EXPECT_EQ(now->sinks.back(), static_cast<IZRMediaCallback*>(stream_.get()));

    // Once the last identifier left, a new render does not record.
    ASSERT_EQ(stream_->UnRegisterLiveStreamID(601), 0);
    EXPECT_EQ(now->sinks.back(), nullptr);
    ASSERT_EQ(stream_->SetIsMirror(0), 0);
    const FakeRender* quiet = world_.RenderFor(c.shownIn);
    EXPECT_TRUE(quiet->sinks.empty() || quiet->sinks.back() == nullptr);
    stream_.reset();
  }
}

// The pairing as the framework makes it: starting a document stream gives
// its IAVSyn to the audio receive streams of the same text; the audio
// partner's play time then holds frames ahead of it by more than the right
// margin, reaches the renders, and the pairing ends with the stop or the
// removal of the stream.
TEST(LayerRecvPairing, LipSyncWithAFakeAudioPartner) {
  avtest::LogCapture log;
  FakeWorld world;
  StreamManager registry;
  auto audioOwned = std::make_unique<avtest::FakeStream>("participant-7");
  avtest::FakeStream* audio = audioOwned.get();
  ASSERT_EQ(registry.AddStream(SOUND_BLEND_RECV, std::move(audioOwned)), 501);
  ASSERT_EQ(registry.AddStream(SOUND_BLEND_RECV, std::make_unique<avtest::FakeStream>("participant-8")), 502);
  auto docOwned = std::make_unique<VirtualLayerRecvStream>(world.Env());
  VirtualLayerRecvStream* doc = docOwned.get();
  ASSERT_EQ(doc->SetSynID("participant-7"), 0);
  ASSERT_EQ(doc->SetDisplayWindow(kA, 0, 0), 0);
  const int id = registry.AddStream(VIRTUAL_LAYER_RECV, std::move(docOwned));
  ASSERT_EQ(id, 1301);

  ASSERT_EQ(registry.SetAVSyn(id, doc), 0);  // what the StartStream export does first
  ASSERT_EQ(doc->StartStream(), 0);
  IAVSyn* partner = audio->partner();
  ASSERT_EQ(partner, doc->GetAVSyn());
  int code = 0;
  EXPECT_EQ(static_cast<avtest::FakeStream*>(registry.LockStream(502, &code))->partner(), nullptr);
  registry.UnlockStream(502);

  auto push = [&](const std::vector<uint8_t>& p) { doc->OnMediaFrame(6, 0, p.data(), static_cast<int>(p.size())); };
  auto drain = [&] {
    Step step = Step::kConsumed;
    while ((step = doc->DecodeStep()) == Step::kConsumed) {
    }
    return step;
  };
  push(Packet(kSps));
  push(Packet(kPps));
  push(Doc(0x65, 10000));
  drain();
  partner->SetAudioTime(10000);
  EXPECT_EQ(world.RenderFor(kA)->audioTimes, (std::vector<int64_t>{10000}));
  push(Doc(0x41, 10100));  // within the right margin
  push(Doc(0x41, 10101));  // beyond it: held
  EXPECT_EQ(drain(), Step::kWaiting);
  EXPECT_EQ(doc->QueuedFrames(), 1u);
  partner->SetAudioTime(10001);
  EXPECT_EQ(drain(), Step::kIdle);
  EXPECT_EQ(world.decoders.back()->pushes.back().timestamp, 10101);
  EXPECT_EQ(log.count("VideoRecvStream"), 0u);  // every text names the document stream
  int64_t diff = -5;
  ASSERT_EQ(partner->GetVideoTimeDiff(&diff, -1, -1), 0);
  EXPECT_GE(diff, 0);

  ASSERT_EQ(registry.CancelAVSyn(doc, VIRTUAL_LAYER_RECV), 0);  // the StopStream export
  EXPECT_EQ(audio->partner(), nullptr);
  ASSERT_EQ(registry.SetAVSyn(id, doc), 0);
  EXPECT_NE(registry.RemoveStream(id), nullptr);  // removal unpairs too
  EXPECT_EQ(audio->partner(), nullptr);
  registry.Release();
}

TEST_F(LayerRecvTest, SyncTextsLongerThan95CharactersAreRefused) {
  EXPECT_EQ(stream_->SetSynID(std::string(95, 'a').c_str()), 0);
  EXPECT_EQ(stream_->SetSynID(std::string(96, 'b').c_str()), -10001);
  EXPECT_EQ(std::string(stream_->GetSynID()), std::string(95, 'a'));
  EXPECT_EQ(stream_->SetSynID(nullptr), -10001);
}

}  // namespace
