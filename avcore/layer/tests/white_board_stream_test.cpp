// WhiteBoardStream with fake whiteboard renders: board renders per window,
// ready notices once per slot, annotations, record output and the window
// rules.
#include "avcore/layer/white_board_stream.h"

#include <gtest/gtest.h>

#include "avcore/core/tests/log_capture.h"
#include "avcore/video/tests/recv_fakes.h"

using namespace avcore;

namespace {

using vrtest::FakeRender;
using vrtest::FakeWorld;

constexpr ZRWindowHandle kA = 0xa0, kB = 0xb0, kC = 0xc0;

std::vector<int>* g_ready = nullptr;
int32_t OnLayout(int32_t index, const LayoutState* items, int32_t count) {
  EXPECT_EQ(count, 1);
  EXPECT_EQ(items[0].state, 0);
  g_ready->push_back(index);
  return count;
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ready = &ready_;
    vrtest::FakeWorld& w = world_;
    avcore::VideoRecvEnv video = w.Env();
    WhiteBoardEnv env{video.render, video.liveRecordFrame};
    stream_ = std::make_unique<WhiteBoardStream>(env);
    stream_->SetStreamID(1401);
  }
  void TearDown() override {
    stream_.reset();
    g_ready = nullptr;
  }

  avtest::LogCapture log_;
  FakeWorld world_;
  std::vector<int> ready_;
  std::unique_ptr<WhiteBoardStream> stream_;
};

TEST_F(BoardTest, EachWindowGetsABoardRenderAndReadyIsToldOncePerSlot) {
  ASSERT_EQ(stream_->RegisterLayoutStateCallBack(&OnLayout), 0);
  EXPECT_EQ(stream_->RegisterLayoutStateCallBack(nullptr), -1);
  ASSERT_EQ(stream_->SetDisplayWindow(kA, 0, 0), 0);
  ASSERT_EQ(stream_->SetDisplayWindow(kB, 0, 0), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  ASSERT_EQ(world_.liveRenders.size(), 2u);
  for (ZRWindowHandle w : {kA, kB}) {
    FakeRender* r = world_.RenderFor(w);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->param.width, 1920);
    EXPECT_EQ(r->param.height, 1080);
    EXPECT_EQ(r->param.frameRate, 25);
    EXPECT_EQ(r->param.streamID, 1401);
    ASSERT_EQ(r->layouts.size(), 1u);
    ASSERT_EQ(r->layouts[0].items.size(), 1u);
    EXPECT_EQ(r->layouts[0].items[0].sourceid, 1);
    EXPECT_EQ(r->layouts[0].items[0].fmt, 5);
    EXPECT_EQ(r->layouts[0].items[0].dstW, 1920);
    EXPECT_EQ(r->starts.load(), 1);
  }
  EXPECT_EQ(ready_, (std::vector<int>{1, 2}));

  // A second start is refused: nothing new is made.
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.renderParams.size(), 2u);
  // Stop and start: new renders, no new notices.
  ASSERT_EQ(stream_->StopStream(), 0);
  EXPECT_TRUE(world_.liveRenders.empty());
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(ready_, (std::vector<int>{1, 2}));
  // A removed window's slot is told again when it gets a new one.
  ASSERT_EQ(stream_->RemoveDisplayWindow(kB, 0, 0), 0);
  ASSERT_EQ(stream_->RemoveDisplayWindow(kC, 0, 0), 0);  // in no slot
  ASSERT_EQ(stream_->SetDisplayWindow(kC, 0, 0), 0);
  EXPECT_EQ(ready_, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(log_.count("[WhiteBoardStream][1401]Notify GEO module render ready : 2"), 2u);
}

TEST_F(BoardTest, WindowRules) {
  ASSERT_EQ(stream_->StartStream(), 0);  // no window: no render, still started
  EXPECT_TRUE(world_.liveRenders.empty());
  EXPECT_EQ(stream_->SetDisplayWindow(0, 0, 0), -1);
  ASSERT_EQ(stream_->SetDisplayWindow(kA, 0, 0), 0);
  ASSERT_EQ(stream_->SetDisplayWindow(kB, 0, 0), 0);
  ASSERT_EQ(stream_->SetDisplayWindow(kC, 0, 0), 0);  // slot 1's replaced, slot 0 keeps its own
  EXPECT_NE(world_.RenderFor(kA), nullptr);
  EXPECT_EQ(world_.RenderFor(kB), nullptr);
  EXPECT_NE(world_.RenderFor(kC), nullptr);
  EXPECT_EQ(log_.count("layout callback is NULL"), 3u);  // the notices stay due

  world_.failRenderCreate = true;
  ASSERT_EQ(stream_->StopStream(), 0);
  EXPECT_EQ(stream_->StartStream(), -1);
  world_.failRenderCreate = false;
  world_.renderStartResult = 3;
  EXPECT_EQ(stream_->StartStream(), -1);
  EXPECT_TRUE(world_.liveRenders.empty());  // a render that failed to start is not kept
  // No OpenGL on the window: the render's own code reaches the player.
  world_.renderStartResult = kRenderNoOpenGl;
  EXPECT_EQ(stream_->StartStream(), kRenderNoOpenGl);
  EXPECT_TRUE(world_.liveRenders.empty());
  world_.renderStartResult = 0;
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.liveRenders.size(), 2u);
}

TEST_F(BoardTest, DrawsAndRecordPictures) {
  DrawElementParam element{};
  DrawCommandParam command{};
  EXPECT_EQ(stream_->DrawElement(&element), -1);
  ASSERT_EQ(stream_->SetDisplayWindow(kA, 0, 0), 0);
  ASSERT_EQ(stream_->SetDisplayWindow(kB, 0, 0), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  world_.RenderFor(kB)->draws = 20;
  EXPECT_EQ(stream_->DrawElement(&element), 21);
  EXPECT_EQ(stream_->DrawCommand(&command), 22);

  FakeRender* first = world_.RenderFor(kA);
  ASSERT_EQ(stream_->RegisterLiveStreamID(601), 0);
  EXPECT_EQ(stream_->RegisterLiveStreamID(601), -10001);
  ASSERT_EQ(first->sinks.size(), 1u);
  EXPECT_EQ(first->sinks[0], static_cast<IZRMediaCallback*>(stream_.get()));
  EXPECT_TRUE(world_.RenderFor(kB)->sinks.empty());

  uint8_t picture[16] = {};
  stream_->OnMediaFrame(10, 0, picture, 1);
  stream_->OnMediaFrame(4, 0, picture, 16);
  stream_->OnMediaFrame(10, 0, nullptr, 16);
  ASSERT_EQ(world_.recordPictures.size(), 1u);
  EXPECT_EQ(world_.recordPictures[0].liveID, 601);
  EXPECT_EQ(world_.recordPictures[0].info.width, 1920);
  EXPECT_EQ(world_.recordPictures[0].info.height, 1080);
  EXPECT_EQ(world_.recordPictures[0].info.fps, 25);
  EXPECT_EQ(log_.count("[WhiteBoardStream] : OnMediaFrame Invalid mediaSource[4]"), 1u);

  EXPECT_EQ(stream_->UnRegisterLiveStreamID(602), 0);
  ASSERT_EQ(stream_->UnRegisterLiveStreamID(601), 0);
  EXPECT_EQ(first->sinks.back(), nullptr);
}

// Regression: only the render present when the first identifier arrived
// recorded; a board render made for slot 0 later recorded nothing.
TEST_F(BoardTest, EveryRenderMadeForTheRecordingSlotWhileListedRecords) {
  ASSERT_EQ(stream_->RegisterLiveStreamID(601), 0);  // before any render
  ASSERT_EQ(stream_->SetDisplayWindow(kA, 0, 0), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  FakeRender* first = world_.RenderFor(kA);
  ASSERT_FALSE(first->sinks.empty());
  EXPECT_EQ(first->sinks.back(), static_cast<IZRMediaCallback*>(stream_.get()));

  ASSERT_EQ(stream_->RemoveDisplayWindow(kA, 0, 0), 0);  // the window replaced
  ASSERT_EQ(stream_->SetDisplayWindow(kB, 0, 0), 0);
  FakeRender* second = world_.RenderFor(kB);
  ASSERT_FALSE(second->sinks.empty());
  EXPECT_EQ(second->sinks.back(), static_cast<IZRMediaCallback*>(stream_.get()));

  ASSERT_EQ(stream_->StopStream(), 0);  // stopped and started
  ASSERT_EQ(stream_->StartStream(), 0);
  FakeRender* third = world_.RenderFor(kB);
  ASSERT_NE(third, nullptr);
  ASSERT_FALSE(third->sinks.empty());
  EXPECT_EQ(third->sinks.back(), static_cast<IZRMediaCallback*>(stream_.get()));

  ASSERT_EQ(stream_->UnRegisterLiveStreamID(601), 0);
  EXPECT_EQ(third->sinks.back(), nullptr);
}

}  // namespace
