// The watchdog with a real codec hub whose probe finds an "Intel" device:
// hardware types go to the hub tests' fake QsvCodec plug-in, which never
// hands a frame back, and the software type to their fake X264Plug. A
// program of its own, so that no real plug-in of the same name is loaded
// in the process before the fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "codec/codec_types.h"
#include "fake_probe.h"
#include "hub.h"
#include "recording/rec/session_rec_impl.h"
#include "recording/tests/rec_test_support.h"

namespace {

using namespace rectest;
using sessionrec::SessionRec;

// Forwards to the test's hub, noting which plug-in made each encoder and
// counting the pictures pushed.
class HubAdapter final : public sessionrec::EncoderHub {
 public:
  explicit HubAdapter(codechub::Hub& hub) : hub_(hub) {}
  IVideoCodec* VideoCreate(VideoCodecParam* p, uint8_t e, void* u) override {
    IVideoCodec* c = hub_.VideoCreate(p, e, u);
    void* name = nullptr;
    if (c) hub_.VideoGetDisplay(c, &name);
    std::lock_guard<std::mutex> lock(mutex_);
    made_.push_back(name ? static_cast<const char*>(name) : "");
    cv_.notify_all();
    return c;
  }
  int32_t VideoSetCallBack(IVideoCodec* c, VideoFrameCallback f, VideoErrorCallback e) override {
    return hub_.VideoSetCallBack(c, f, e);
  }
  int32_t VideoInit(IVideoCodec* c, const VideoCodecParam* p) override { return hub_.VideoInit(c, p); }
  void VideoPush(IVideoCodec* c, const VCodecBuffer* f) override {
    hub_.VideoPush(c, f);
    std::lock_guard<std::mutex> lock(mutex_);
    ++pushes_;
    cv_.notify_all();
  }
  int32_t VideoRelease(IVideoCodec* c) override { return hub_.VideoRelease(c); }
  void VideoDestroy(IVideoCodec* c) override { hub_.VideoDestroy(c); }
  IAudioCodec* AudioCreate(AudioCodecParam* p, uint8_t e, void* u) override { return hub_.AudioCreate(p, e, u); }
  int32_t AudioSetCallBack(IAudioCodec* c, AudioFrameCallback f) override { return hub_.AudioSetCallBack(c, f, 0); }
  int32_t AudioInit(IAudioCodec* c, const AudioCodecParam* p) override { return hub_.AudioInit(c, p); }
  void AudioPush(IAudioCodec* c, const ACodecBuffer* f) override { hub_.AudioPush(c, f); }
  int32_t AudioRelease(IAudioCodec* c) override { return hub_.AudioRelease(c); }
  void AudioDestroy(IAudioCodec* c) override { hub_.AudioDestroy(c); }

  // Waits until `n` more pictures have been pushed than now.
  bool WaitForPushes(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int target = pushes_ + n;
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pushes_ >= target; });
  }
  bool WaitForEncoders(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return made_.size() >= n; });
  }
  std::vector<std::string> made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

 private:
  codechub::Hub& hub_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int pushes_ = 0;                  // guarded by mutex_
  std::vector<std::string> made_;   // guarded by mutex_
};

TEST(RecorderWatchdog, SilentHardwareEncoderIsReplacedOnceAfterTwoSeconds) {
  auto probe = std::make_unique<codec_test::FakeProbe>();
  probe->intel_encoder = true;
  codechub::Hub hub("/nonexistent/plugin", std::move(probe));
  hub.SetPath(RECORDING_FAKE_PLUGIN_DIR);
  ASSERT_EQ(hub.EnterCodec(), 1);
  HubAdapter adapter(hub);
  std::atomic<int64_t> clock{1'000'000};
  OutputLog file, live;
  sessionrec::Dependencies deps;
  deps.hub = &adapter;
  deps.outputs = LoggedOutputs(file, live, false);
  deps.wallMs = [&clock] { return clock.load(); };
  {
    SessionRec rec(std::move(deps));
    SessionRecParam p = Params();
    p.videoCodec = 0;
    p.videoCodecType = 2;  // hardware CBR
    ASSERT_EQ(rec.SetLiveParam(&p), 0);
    ASSERT_EQ(rec.Start(), 0);
    EXPECT_EQ(rec.videoType(), codec::kType264Hard);
    EXPECT_EQ(adapter.made(), std::vector<std::string>{"QsvCodec encoder"});

    ASSERT_TRUE(adapter.WaitForPushes(3));
    clock += 1999;
    ASSERT_TRUE(adapter.WaitForPushes(3));
    EXPECT_EQ(rec.switches(), 0) << "1999 ms of silence is still allowed";

    clock += 1;
    ASSERT_TRUE(adapter.WaitForEncoders(2));
    ASSERT_TRUE(adapter.WaitForPushes(5));  // late pictures keep coming while and after it switches
    EXPECT_EQ(rec.switches(), 1);
    EXPECT_EQ(rec.videoType(), codec::kType264Soft);
    EXPECT_EQ(rec.lastFrameTime(), -1);

    clock += 10'000;  // the software encoder is silent too, but exempt
    ASSERT_TRUE(adapter.WaitForPushes(5));
    EXPECT_EQ(rec.switches(), 1);
    EXPECT_EQ(adapter.made(), (std::vector<std::string>{"QsvCodec encoder", "X264Plug encoder"}));
    EXPECT_EQ(rec.Stop(), 0);
  }
  hub.LeaveCodec();
}

}  // namespace
