// A whiteboard's record switched on and off by an export's layout updates
// while other threads make and delete live streams (label tsan). The
// record's thread hands every picture to the live stream through the
// registry's live list; a layout update that stopped the record (joined
// that thread) with the live list still held left the thread waiting behind
// a live stream being made or deleted, which waited for the update: all
// three hung. A second export thread updates the same live stream's layout
// meanwhile: an update must not detach the sources another registered
// between its own steps. Every update here must return, and succeed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/core/tests/export_fixture.h"
#include "avcore/core/tests/fake_session_rec.h"
#include "avcore/include/avcore_recording.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/layer/white_board_stream.h"

using namespace avcore;

namespace {

// A hung path never ends. A whole run takes some 40 s under the thread
// checker alone and more on a loaded machine, so the limit sits far above
// that and below the test's own timeout.
constexpr auto kLimit = std::chrono::seconds(240);
constexpr ZRWindowHandle kWindow = 0xa0;

// A render whose record output is a thread handing pictures to the sink
// back to back from SetCallback(sink) until SetCallback(nullptr), which
// joins it, as the real renders' records do.
class RecordingRender final : public IZRMediaRender {
 public:
  ~RecordingRender() { SetCallback(nullptr); }
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int) override { return 0; }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetTimePointCallback(TimePointCallback, int) override { return 0; }
  int SetCallback(IZRMediaCallback* sink) override {
    if (sink == nullptr) {
      running_ = false;
      if (thread_.joinable()) thread_.join();
      return 0;
    }
    if (thread_.joinable()) return 0;
    running_ = true;
    thread_ = std::thread([this, sink] {
      const std::vector<uint8_t> picture(size_t(WhiteBoardStream::kBoardWidth) * WhiteBoardStream::kBoardHeight * 3 / 2,
                                         128);
      while (running_.load()) sink->OnMediaFrame(10, 0, picture.data(), int(picture.size()));
    });
    return 0;
  }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

IZRMediaRender* CreateRecordingRender(const VideoRenderCreateParam*) { return new RecordingRender(); }
void DestroyRecordingRender(IZRMediaRender* render) { delete static_cast<RecordingRender*>(render); }

int32_t IgnoreLayout(int32_t, const LayoutState*, int32_t) { return 1; }

class RecordStopStress : public avtest::ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    // Live streams are made on several threads at once: each gets its own
    // fake recorder, and none is kept here.
    SetSessionRecFactory(
        SessionRecFactory{[](const SessionRecParam*) -> ISessionRec* { return new avtest::FakeSessionRec(); },
                          [](ISessionRec* r) { delete r; }});
  }

  int CreateLive(const char* name) {
    LiveParam live{};
    live.samplerate = 44100;
    live.channels = 2;
    StreamParam lp{};
    lp.param.lvParam.param = &live;
    return CreateStream(STREAM_TYPE_LIVE, name, &lp);
  }
};

TEST_F(RecordStopStress, RecordStopsNeverWaitForLiveStreamsBeingMadeOrDeleted) {
  auto owned = std::make_unique<WhiteBoardStream>(WhiteBoardEnv{
      {&CreateRecordingRender, &DestroyRecordingRender}, FrameworkWhiteBoardEnv().liveRecordFrame});
  WhiteBoardStream* board = owned.get();
  const int boardID = registry_->AddStream(WHITE_BOARD, std::move(owned));
  ASSERT_GE(boardID, 1401);
  board->RegisterLayoutStateCallBack(&IgnoreLayout);
  ASSERT_EQ(board->SetDisplayWindow(kWindow, 0, 0), 0);
  ASSERT_EQ(StartStream(boardID), 0);
  const int rec = CreateLive("export");
  ASSERT_GE(rec, 601);

  // A hang cannot be undone from here: it is reported and the program ends.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, kLimit, [&] { return done; })) {
      std::fprintf(stderr, "record stops hung behind live streams being made and deleted\n");
      std::abort();
    }
  });

  std::atomic<bool> churning{true};
  std::atomic<int> made{0};
  std::vector<std::thread> churners;
  for (int t = 0; t < 2; ++t) {
    churners.emplace_back([&, t] {
      const std::string name = "churn-" + std::to_string(t);
      while (churning.load()) {
        const int id = CreateLive(name.c_str());
        if (id > 0) {
          ++made;
          DeleteStream(id);
        }
      }
    });
  }
  const LiveStreamVideoInfo tile{0, 0, WhiteBoardStream::kBoardWidth, WhiteBoardStream::kBoardHeight, boardID, 1};
  std::atomic<int> secondUpdates{0}, secondFailures{0};
  std::thread second([&] {
    while (churning.load()) {
      secondFailures += UpdateLiveStreamVideoInfo(rec, &tile, 1) != 0;
      secondFailures += UpdateLiveStreamVideoInfo(rec, &tile, 0) != 0;
      secondUpdates += 2;
    }
  });
  int updates = 0;
  for (int i = 0; i < 300 || made.load() < 300; ++i) {
    // On: the board's record starts handing pictures to the live stream.
    EXPECT_EQ(UpdateLiveStreamVideoInfo(rec, &tile, 1), 0);
    // Off: the record stops, its thread joined.
    EXPECT_EQ(UpdateLiveStreamVideoInfo(rec, &tile, 0), 0);
    updates += 2;
  }
  churning = false;
  for (std::thread& t : churners) t.join();
  second.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  std::printf("%d + %d layout updates beside %d live streams made and deleted\n", updates, secondUpdates.load(),
              made.load());
  EXPECT_EQ(secondFailures.load(), 0) << "of " << secondUpdates.load() << " updates on the second thread";

  EXPECT_EQ(DeleteStream(rec), 0);
  EXPECT_EQ(DeleteStream(boardID), 0);
}

}  // namespace
