// Pushes racing a deletion (label tsan): no push reaches a deleted stream,
// and pushes to the missing identifier leave no lock held.
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "avcore/core/tests/export_fixture.h"
#include "avcore/include/avcore_display.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_qos.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"

using namespace avcore;

namespace avtest {
namespace {

// Counts pushes that arrive after the destructor has begun.
class WatchedStream : public RecordingStream {
 public:
  WatchedStream(CallLog* log, std::atomic<bool>* gone, std::atomic<int>* late)
      : RecordingStream(log, ""), gone_(gone), late_(late) {
    record_pushes = false;
  }
  ~WatchedStream() override { *gone_ = true; }
  void OnMediaFrame(int source, int mediaType, const uint8_t* data, int length) override {
    if (*gone_) ++*late_;
    // Read the frame as a real stream copies it.
    volatile uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    RecordingStream::OnMediaFrame(source, mediaType, data, length);
  }

 private:
  std::atomic<bool>* gone_;
  std::atomic<int>* late_;
};

using ExportStress = ExportTest;

TEST_F(ExportStress, FourPushersAndADeleter) {
  constexpr int kThreads = 4;
  constexpr int kBefore = 2000;  // pushes per thread before the deletion may start
  constexpr int kAfter = 2000;   // pushes per thread after it returned
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    registry_->SetStreamFactory(VIDEO_RECV, [&](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
      return std::make_unique<WatchedStream>(&log_, &gone, &late);
    });
    int id = CreateStream(1, "1", nullptr);
    ASSERT_GT(id, 0);
    std::latch warmedUp(kThreads);
    std::atomic<bool> deleted{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([&] {
        uint8_t frame[1024] = {};
        for (int i = 0; i < kBefore; ++i) PushFrame(id, 1, frame, sizeof(frame));
        warmedUp.count_down();
        int after = 0;
        while (after < kAfter) {
          bool wasDeleted = deleted.load();
          PushFrame(id, 1, frame, sizeof(frame));
          if (wasDeleted) ++after;
        }
      });
    }
    std::thread reporter([&] {
      char buffer[4096];
      while (!deleted.load()) GetQos(buffer, sizeof(buffer));
    });
    warmedUp.wait();
    EXPECT_EQ(DeleteStream(id), 0);
    deleted = true;
    for (std::thread& t : pushers) t.join();
    reporter.join();
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(late.load(), 0);
    // Every missing-stream push unlocked: a registration in the block
    // (write lock) goes through, and so does its deletion.
    registry_->SetStreamFactory(VIDEO_RECV, nullptr);
    int again = Add(VIDEO_RECV);
    EXPECT_EQ(again, id);
    EXPECT_EQ(DeleteStream(again), 0);
  }
}

TEST_F(ExportStress, ControlExportsRacingCreationAndDeletion) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 300;
  std::latch start(kThreads + 1);
  std::atomic<bool> done{false};
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&, t] {
      start.arrive_and_wait();
      int flag = 0;
      uint8_t frame[64] = {};
      for (int i = 0; !done.load(); ++i) {
        int id = 101 + (i + t) % 4;
        SetIsMirror(id, 1);
        GetIsRenderVideo(id, &flag);
        PushFrame(id, 1, frame, sizeof(frame));
        StartStream(501 + i % 2);
        // Back to back, without a pause: a list lock that let readers in
        // ahead of a waiting writer would keep every creation out for as
        // long as these callers run, and the test would never end.
      }
    });
  }
  start.arrive_and_wait();
  for (int step = 0; step < kSteps; ++step) {
    int video = CreateStream(1, "7", nullptr);
    int audio = CreateStream(3, "7", nullptr);
    DeleteStream(video);
    DeleteStream(audio);
  }
  done = true;
  for (std::thread& t : users) t.join();
  char buffer[64];
  EXPECT_EQ(GetQos(buffer, sizeof(buffer)), 18);  // everything was deleted
}

}  // namespace
}  // namespace avtest
