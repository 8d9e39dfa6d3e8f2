// The recording exports of live streams, over the real live stream and a
// fake session recorder; the masking of live-push addresses in the log.
#include "avcore/core/live/url_mask.h"
#include "avcore/core/tests/export_fixture.h"
#include "avcore/core/tests/fake_session_rec.h"
#include "avcore/include/avcore_recording.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"

using namespace avcore;

namespace avtest {
namespace {

void StateFn(int32_t, int32_t) {}

class Recording : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    InstallFakeSessionRec(&recorder_);
    live_ = CreateStream(4, nullptr, nullptr);
    ASSERT_EQ(live_, 601);
  }
  FakeSessionRec* recorder_ = nullptr;
  int live_ = 0;
};

TEST_F(Recording, StartsOnlyOnAStartedStreamAndOnlyOnce) {
  EXPECT_EQ(StartMp4Sink(live_, "/tmp/x.mp4"), -1);  // not started
  EXPECT_EQ(StopMp4Sink(live_), -1);
  EXPECT_EQ(StartLiveRecord(live_, "rtmp://h/app/key"), -1);
  EXPECT_NE(logs().find("[LiveStream] : streamID[601] StartMp4Sink LiveStream has not Start"), std::string::npos);

  ASSERT_EQ(StartStream(live_), 0);
  EXPECT_EQ(StartMp4Sink(live_, "/tmp/x.mp4"), 0);
  EXPECT_EQ(StartMp4Sink(live_, "/tmp/x.mp4"), -1);  // twice
  EXPECT_NE(logs().find("[LiveStream] : streamID[601] StartMp4Sink has already Start"), std::string::npos);
  EXPECT_NE(logs().find("[AvCore] : StartMp4Sink LiveStream streamID[601] Failed, ret[-1]"), std::string::npos);
  EXPECT_EQ(StartLiveRecord(live_, "rtmp://h/app/key"), 0);
  EXPECT_EQ(StartLiveRecord(live_, "rtmp://h/app/key"), -1);
  EXPECT_EQ(StopLiveRecord(live_), 0);
  EXPECT_EQ(StopLiveRecord(live_), -1);
  EXPECT_EQ(StopMp4Sink(live_), 0);
  EXPECT_EQ(StopMp4Sink(live_), -1);
  EXPECT_EQ(recorder_->switches(), (std::vector<std::string>{"Start", "FileRecordEnable", "LiveEnable",
                                                             "LiveDisable", "FileRecordDisable"}));
  // A recorder's refusal is passed on and leaves recording off.
  recorder_->file_result = -7;
  EXPECT_EQ(StartMp4Sink(live_, "/tmp/x.mp4"), -7);
  EXPECT_EQ(StopMp4Sink(live_), -1);
}

TEST_F(Recording, IdentifiersAndArgumentsAreCheckedFirst) {
  LiveStreamVideoInfo items[21] = {};
  struct Case {
    const char* name;
    std::function<int(int id)> call;
  };
  const Case cases[] = {
      {"StartMp4Sink", [](int id) { return StartMp4Sink(id, "/tmp/a.mp4"); }},
      {"StopMp4Sink", [](int id) { return StopMp4Sink(id); }},
      {"StartLiveRecord", [](int id) { return StartLiveRecord(id, "rtmp://a/b"); }},
      {"StopLiveRecord", [](int id) { return StopLiveRecord(id); }},
      {"SetMp4SinkCallback", [](int id) { return SetMp4SinkCallback(id, &StateFn); }},
      {"UpdateLiveStreamPictureInfo", [&](int id) { return UpdateLiveStreamPictureInfo(id, items, 1); }},
      {"SetLiveFrameParam", [](int id) { return SetLiveFrameParam(id, 0, 1); }},
      {"SetLiveCodecParam", [](int id) { return SetLiveCodecParam(id, 0, 0, 0); }},
      {"SetLiveFps", [](int id) { return SetLiveFps(id, 25); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int outside : {600, 150, 701, 0}) EXPECT_EQ(c.call(outside), -10001) << outside;
    EXPECT_EQ(c.call(650), -9991);
  }
  EXPECT_NE(logs().find("[AvCore] : StartMp4Sink streamID[600] invalid or param is NULL"), std::string::npos);

  EXPECT_EQ(StartMp4Sink(live_, nullptr), -10001);
  EXPECT_EQ(StartLiveRecord(live_, nullptr), -10001);
  EXPECT_EQ(SetMp4SinkCallback(live_, nullptr), -10001);
  EXPECT_EQ(SetMp4SinkCallback(live_, &StateFn), 0);
  EXPECT_EQ(UpdateLiveStreamPictureInfo(live_, nullptr, 1), -10001);
  EXPECT_EQ(UpdateLiveStreamPictureInfo(live_, items, -1), -10001);
  EXPECT_EQ(UpdateLiveStreamPictureInfo(live_, items, 21), -10001);  // more than a live stream holds
  EXPECT_EQ(UpdateLiveStreamPictureInfoEX(live_, nullptr, 0), -10001);
  EXPECT_EQ(UpdateLiveStreamPictureInfo2(live_, nullptr, 0), -10001);
  EXPECT_TRUE(recorder_->layouts().empty());
}

TEST_F(Recording, PictureLayoutsAndParametersReachTheRecorder) {
  LiveStreamVideoInfo items[2] = {{10, 20, 320, 180, 5, 0}, {0, 0, 64, 64, 6, 0}};
  EXPECT_EQ(UpdateLiveStreamPictureInfo(live_, items, 2), 0);
  EXPECT_NE(logs().find("[AvCore] : UpdateLiveStreamPictureInfo streamID[601] source[5] width[320] height[180] x[10] y[20]"),
            std::string::npos);
  EXPECT_EQ(UpdateLiveStreamPictureInfo(live_, items, 0), 0);  // clears
  LiveStreamPictureInfoEX ex[1] = {};
  LiveStreamVideoInfo2 second[1] = {};
  EXPECT_EQ(UpdateLiveStreamPictureInfoEX(live_, ex, 1), 0);
  EXPECT_EQ(UpdateLiveStreamPictureInfo2(live_, second, 1), 0);
  std::vector<FakeSessionRec::Layout> layouts = recorder_->layouts();
  ASSERT_EQ(layouts.size(), 4u);
  EXPECT_EQ(layouts[0].srcWidths, (std::vector<int>{640, 640}));
  EXPECT_TRUE(layouts[1].srcWidths.empty());
  EXPECT_EQ(layouts[3].kind, "picture2");
  recorder_->picture_result = -1;
  EXPECT_EQ(UpdateLiveStreamPictureInfo(live_, items, 1), -1);

  EXPECT_EQ(SetLiveFrameParam(live_, 0x11223344, 3), 0);
  EXPECT_EQ(SetLiveCodecParam(live_, 2, 9, 3), 0);
  EXPECT_EQ(SetLiveFps(live_, 15), 0);
  EXPECT_EQ(SetLiveFps(live_, 0), -1);
  SessionRecParam p = recorder_->param();
  EXPECT_EQ(p.borderColor, 0x11223344u);
  EXPECT_EQ(p.borderWidth, 3);
  EXPECT_EQ(p.videoCodec, 2);
  EXPECT_EQ(p.videoCodecType, 0);
  EXPECT_EQ(p.audioCodec, 3);
  EXPECT_EQ(p.fps, 15);
}

TEST_F(Recording, TheLiveAddressIsLoggedMasked) {
  ASSERT_EQ(StartStream(live_), 0);
  EXPECT_EQ(StartLiveRecord(live_, "rtmp://bob:hunter2@push.example.com:1935/live/s3cr3tkey?token=abc"), 0);
  std::string text = logs();
  EXPECT_NE(text.find("[AvCore] : StartLiveRecord streamID[601] url[rtmp://***@push.example.com:1935/live/***?***]"),
            std::string::npos);
  for (const char* secret : {"bob", "hunter2", "s3cr3tkey", "token", "abc"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(MaskUrl, KeepsSchemeHostAndApplicationOnly) {
  struct Case {
    const char* url;
    const char* masked;
  };
  const Case cases[] = {
      {"rtmp://host/live/key", "rtmp://host/live/***"},
      {"rtmp://host/live", "rtmp://host/live"},
      {"rtmp://host/live/", "rtmp://host/live/"},
      {"rtmp://host", "rtmp://host"},
      {"rtmp://u:p@host:1935/a/b/c", "rtmp://***@host:1935/a/***"},
      {"http://host/a?key=1#frag", "http://host/a?***"},
      {"http://host#frag", "http://host#***"},
      {"http://host?k=v", "http://host?***"},
      {"no-scheme-secret", "***"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(avcore::MaskUrl(c.url), c.masked) << c.url;
  EXPECT_EQ(avcore::MaskUrl(nullptr), "");
}

}  // namespace
}  // namespace avtest
