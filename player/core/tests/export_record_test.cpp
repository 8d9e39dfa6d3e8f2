// The export's live stream through the coordinator, with the logged media
// table: what a start creates and undoes on failure, the source lists that
// follow the participants' streams and the layout, their cap, and the stop.
#include <gtest/gtest.h>

#include <cstring>

#include "player/core/data_coordinator.h"
#include "player/core/tests/fake_media.h"
#include "player/core/tests/started_coordinator.h"
#include "recfeed/layout_timeline.h"

namespace {

using Calls = std::vector<std::string>;
constexpr int32_t kUser = 12345678;
constexpr const char* kExportCalls =
    "CreateStream,StartStream,StopStream,DeleteStream,SetMp4SinkCallback,StartMp4Sink,StopMp4Sink,"
    "UpdateLiveStreamVideoInfo,UpdateLiveStreamAudioInfo";
constexpr const char* kListCalls = "UpdateLiveStreamVideoInfo,UpdateLiveStreamAudioInfo";

recfeed::LayoutWindow window(int32_t x, int32_t y, int32_t width, int32_t height) {
  recfeed::LayoutWindow w;
  w.x = x, w.y = y, w.width = width, w.height = height;
  return w;
}

VedioRecordParam request(const char* path) {
  VedioRecordParam param{};
  std::strcpy(param.path, path);
  param.width = 1920;
  param.height = 1080;
  param.video_bitrate = 2000000;
  param.samplerate = 8000;
  param.channels = 1;
  param.bitspersample = 16;
  param.audio_bitrate = 64000;
  return param;
}

class ExportRecordTest : public StartedCoordinatorTest {
 protected:
  void TearDown() override {
    dc_.stop_veido_record();
    StartedCoordinatorTest::TearDown();
  }
  // A stream command as the feed sends it.
  void stream(int code, int32_t user, int32_t media_type) {
    DpStreamState state{0, static_cast<uint32_t>(user), 0, media_type, code == kDpStreamStarted ? 0 : 1};
    dc_.on_command(code, &state);
  }
  // The calls of the export, the live stream's creation reduced to its type.
  Calls export_calls() {
    Calls calls = fake_media::take_calls(kExportCalls);
    for (std::string& call : calls) {
      if (call.rfind("CreateStream:4:", 0) == 0) call = "CreateStream:4:" + call.substr(call.rfind(':') + 1);
    }
    return calls;
  }

};

TEST_F(ExportRecordTest, ListsFollowTheStreamsAndTheLayoutWhileRecording) {
  const VedioRecordParam param = request("/tmp/out.mp4");
  ASSERT_TRUE(dc_.start_vedio_record(&param));
  // Nobody streams yet: no list is sent, the recording starts anyway.
  EXPECT_EQ(export_calls(), Calls({"CreateStream:4:601", "StartStream:601", "SetMp4SinkCallback:601",
                                   "StartMp4Sink:601:/tmp/out.mp4"}));
  EXPECT_EQ(dc_.mp4_stream_id(), 601);

  recfeed::DpLayout layout;
  layout.windows[{static_cast<uint32_t>(kUser), 1}] = window(0, 0, 640, 360);
  layout.windows[{0, 2}] = window(640, 0, 1280, 720);
  dc_.on_command(kDpLayoutChanged, &layout);
  EXPECT_EQ(fake_media::take_calls(kListCalls), Calls{});  // still no source

  stream(kDpStreamStarted, kUser, 2);
  EXPECT_EQ(fake_media::take_calls(kListCalls), Calls({"UpdateLiveStreamAudioInfo:601:16000:1:16:501"}));
  stream(kDpStreamStarted, kUser, 1);
  stream(kDpStreamStarted, kUser, 3);
  // Camera, then document, with their rectangles; one audio entry.
  EXPECT_EQ(fake_media::take_calls(kListCalls),
            Calls({"UpdateLiveStreamVideoInfo:601:0:0:640:360:101:0", "UpdateLiveStreamAudioInfo:601:16000:1:16:501",
                   "UpdateLiveStreamVideoInfo:601:0:0:640:360:101:0",
                   "UpdateLiveStreamVideoInfo:601:640:0:1280:720:1301:1",
                   "UpdateLiveStreamAudioInfo:601:16000:1:16:501"}));

  layout.windows[{static_cast<uint32_t>(kUser), 1}] = window(0, 720, 320, 180);
  dc_.on_command(kDpLayoutChanged, &layout);
  EXPECT_EQ(fake_media::take_calls("UpdateLiveStreamVideoInfo").front(),
            "UpdateLiveStreamVideoInfo:601:0:720:320:180:101:0");

  dc_.stop_veido_record();
  EXPECT_EQ(export_calls(), Calls({"StopMp4Sink:601", "StopStream:601", "DeleteStream:601"}));
  EXPECT_EQ(dc_.mp4_stream_id(), 0);
  stream(kDpStreamStopped, kUser, 1);  // no export: no list
  EXPECT_EQ(fake_media::take_calls(kListCalls), Calls{});
  dc_.stop_veido_record();  // nothing runs: nothing to stop
  EXPECT_EQ(export_calls(), Calls{});
}

TEST_F(ExportRecordTest, FailedStartUndoesWhatItMade) {
  struct Case {
    const char* name;
    fake_media::Knobs knobs;
    Calls calls;
  };
  fake_media::Knobs create, start, callback, sink;
  create.create_stream = -3;
  start.start_stream = -7;
  callback.set_mp4_callback = -10001;
  sink.start_mp4_sink = -1;
  const Case cases[] = {
      {"create", create, {"CreateStream:4:-3"}},
      {"start", start, {"CreateStream:4:601", "StartStream:601", "DeleteStream:601"}},
      {"callback", callback,
       {"CreateStream:4:601", "StartStream:601", "SetMp4SinkCallback:601", "StopStream:601", "DeleteStream:601"}},
      {"sink", sink,
       {"CreateStream:4:601", "StartStream:601", "SetMp4SinkCallback:601", "StartMp4Sink:601:/tmp/x.mp4",
        "StopStream:601", "DeleteStream:601"}},
  };
  for (const Case& c : cases) {
    fake_media::reset();
    fake_media::knobs() = c.knobs;
    const VedioRecordParam param = request("/tmp/x.mp4");
    EXPECT_FALSE(dc_.start_vedio_record(&param)) << c.name;
    EXPECT_EQ(export_calls(), c.calls) << c.name;
    EXPECT_EQ(dc_.mp4_stream_id(), 0) << c.name;
  }
  // A path that fills the field without its terminating zero is refused
  // before anything is made.
  fake_media::reset();
  VedioRecordParam unterminated = request("/tmp/x.mp4");
  std::memset(unterminated.path, 'a', sizeof unterminated.path);
  EXPECT_FALSE(dc_.start_vedio_record(&unterminated));
  EXPECT_FALSE(dc_.start_vedio_record(nullptr));
  EXPECT_EQ(export_calls(), Calls{});
}

TEST_F(ExportRecordTest, ASecondStartEndsTheFirstExport) {
  const VedioRecordParam first = request("/tmp/a.mp4");
  const VedioRecordParam second = request("/tmp/b.mp4");
  ASSERT_TRUE(dc_.start_vedio_record(&first));
  fake_media::take_calls();
  ASSERT_TRUE(dc_.start_vedio_record(&second));
  EXPECT_EQ(export_calls(), Calls({"StopMp4Sink:601", "StopStream:601", "DeleteStream:601", "CreateStream:4:602",
                                   "StartStream:602", "SetMp4SinkCallback:602", "StartMp4Sink:602:/tmp/b.mp4"}));
}

TEST_F(ExportRecordTest, ListsHoldTenOfEachKind) {
  for (int32_t i = 0; i < 12; ++i) {
    dc_.deal_convert_start_msg(kUser + i, 2);
    dc_.deal_convert_start_msg(kUser + i, 1);
  }
  const ExportSources lists = dc_.get_stream_infos();
  EXPECT_EQ(lists.video_count, kExportSourcesMax);
  EXPECT_EQ(lists.audio_count, kExportSourcesMax);
  // In user order: the first ten users are the ones kept.
  EXPECT_EQ(lists.video[9].streamID, 110);
  EXPECT_EQ(lists.audio[9].streamID, 510);
}

}  // namespace
