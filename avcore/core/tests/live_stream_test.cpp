// The live stream bridge through the exports, with recording source streams
// and a fake session recorder.
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>
#include <cstring>
#include <thread>

#include "avcore/core/live/live_frame.h"
#include "avcore/core/live/live_stream.h"
#include "avcore/core/tests/export_fixture.h"
#include "avcore/core/tests/fake_session_rec.h"
#include "avcore/include/avcore_recording.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "recording/tests/media_tools.h"

using namespace avcore;

namespace avtest {
namespace {

class LiveBridge : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    InstallFakeSessionRec(&recorder_);
    LiveParam p{};
    p.samplerate = 44100;
    p.channels = 2;
    p.isRecord = 1;
    std::strcpy(p.filepath, "/tmp/out.mp4");
    StreamParam param{};
    param.param.lvParam.param = &p;
    live_ = CreateStream(4, nullptr, &param);
    ASSERT_GE(live_, 601);
    ASSERT_LE(live_, 700);
  }

  // A source frame: picture bytes followed by the 8-byte time stamp.
  void Frame(int source, int width, int height, int64_t ts, int mediaSource = 0, int mediaType = 0) {
    LiveSourceInfo info{};
    info.streamID = source;
    info.width = width;
    info.height = height;
    info.fps = 25;
    std::vector<uint8_t> data(64 + 8);
    std::memcpy(data.data() + 64, &ts, 8);
    OnLiveFrame(live_, &info, mediaSource, mediaType, data.data(), static_cast<int>(data.size()));
  }

  FakeSessionRec* recorder_ = nullptr;
  int live_ = 0;
};

TEST_F(LiveBridge, LayoutsGoOutOnFirstFramesAndOnSizeChanges) {
  int a = Add(VIDEO_RECV), b = Add(VIDEO_RECV);
  ASSERT_EQ(StartStream(live_), 0);
  LiveStreamVideoInfo layout[2] = {{0, 0, 640, 360, a, 1}, {640, 0, 640, 360, b, 0}};
  log_.Clear();
  ASSERT_EQ(UpdateLiveStreamVideoInfo(live_, layout, 2), 0);
  std::string liveID = std::to_string(live_);
  EXPECT_EQ(log_.calls(), (std::vector<std::string>{std::to_string(a) + ":RegisterLiveStreamID(" + liveID + ")",
                                                    std::to_string(b) + ":RegisterLiveStreamID(" + liveID + ")"}));
  Frame(a, 320, 180, 1000);
  Frame(a, 320, 180, 1040);  // not a first frame: no layout
  Frame(b, 640, 480, 1000);
  Frame(b, 640, 480, 1040);
  Frame(b, 800, 600, 1080);  // a new size
  auto layouts = recorder_->layouts();
  ASSERT_EQ(layouts.size(), 3u);
  EXPECT_EQ(layouts[0].ids, std::vector<int>{a});  // pending: one tile
  EXPECT_EQ(layouts[0].srcWidths, std::vector<int>{320});
  EXPECT_EQ(layouts[1].ids, (std::vector<int>{a, b}));  // full
  EXPECT_EQ(layouts[2].srcWidths, (std::vector<int>{320, 800}));
  EXPECT_EQ(recorder_->frames().size(), 5u);

  int got = 0;
  LiveStreamVideoInfo out[4];
  EXPECT_EQ(GetLiveStreamVideoInfo(live_, out, 4, &got), 0);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(out[1].streamID, b);
}

TEST_F(LiveBridge, FramesBeforeStartAndAfterStopAreNotForwarded) {
  int a = Add(VIDEO_RECV);
  LiveStreamVideoInfo layout[1] = {{0, 0, 640, 360, a, 1}};
  ASSERT_EQ(UpdateLiveStreamVideoInfo(live_, layout, 1), 0);
  Frame(a, 320, 180, 1000);
  EXPECT_TRUE(recorder_->frames().empty());
  EXPECT_TRUE(recorder_->layouts().empty());
  ASSERT_EQ(StartStream(live_), 0);
  Frame(a, 320, 180, 1040);
  EXPECT_EQ(recorder_->frames().size(), 1u);
  EXPECT_EQ(recorder_->layouts().size(), 1u);  // the first counted frame sends the full layout
  ASSERT_EQ(StopStream(live_), 0);
  Frame(a, 320, 180, 1080);
  EXPECT_EQ(recorder_->frames().size(), 1u);
}

TEST_F(LiveBridge, FramesAreRoutedToTheRecorderWithTheirTimeStamps) {
  int v = Add(VIDEO_RECV), s = Add(AUDIO_RECV);
  ASSERT_EQ(StartStream(live_), 0);
  Frame(v, 320, 180, 5000, 0, 0);   // video, trailing time stamp
  Frame(v, 320, 180, 6000, 4, 0);   // source 4 without its own time stamp: trailing
  Frame(v, 320, 180, 7000, 10, 0);  // composed picture: whole length, monotonic clock
  Frame(s, 16000, 1, 8000, 0, 2);   // audio
  Frame(s, 16000, 1, 9000, 10, 2);  // audio from source 10: only the layout steps
  LiveSourceInfo info{};
  info.streamID = v;
  uint8_t picture[64] = {};
  OnLiveFrameEx(live_, &info, 4, 0, picture, sizeof(picture), 1234, 180);
  OnLiveFrameEx(live_, &info, 4, 0, picture, sizeof(picture), 1235, 90);
  OnLiveFrame(live_, &info, 0, 0, nullptr, 10);   // no data: dropped
  OnLiveFrame(live_ + 1, &info, 0, 0, picture, sizeof(picture));  // no such live stream
  OnLiveFrame(150, &info, 0, 0, picture, sizeof(picture));         // not a live identifier
  auto frames = recorder_->frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].kind, "video");
  EXPECT_EQ(frames[0].length, 64);
  EXPECT_EQ(frames[0].timestamp, 5000);
  EXPECT_EQ(frames[1].timestamp, 6000);
  EXPECT_EQ(frames[2].length, 72);
  EXPECT_NE(frames[2].timestamp, 7000);
  EXPECT_EQ(frames[3].kind, "audio");
  EXPECT_EQ(frames[3].length, 64);
  EXPECT_EQ(frames[3].timestamp, 8000);
  EXPECT_EQ(frames[4].length, 64);
  EXPECT_EQ(frames[4].timestamp, 1234);
  EXPECT_EQ(frames[4].rotation, 2);
  EXPECT_EQ(frames[5].rotation, 0);
}

TEST_F(LiveBridge, AudioLayoutAndDetachingOnDelete) {
  int a = Add(AUDIO_RECV), b = Add(SOUND_BLEND_RECV), v = Add(VIDEO_SEND);
  ASSERT_EQ(StartStream(live_), 0);
  LiveStreamAudioInfo audio[2] = {{0, 0, 0, a}, {0, 0, 0, b}};
  ASSERT_EQ(UpdateLiveStreamAudioInfo(live_, audio, 2), 0);
  LiveStreamVideoInfo video[1] = {{0, 0, 640, 360, v, 0}};
  ASSERT_EQ(UpdateLiveStreamVideoInfo(live_, video, 1), 0);
  Frame(a, 44100, 2, 100, 0, 2);
  Frame(b, 44100, 2, 100, 0, 2);
  auto layouts = recorder_->layouts();
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(layouts[0].kind, "audio");
  EXPECT_EQ(layouts[1].ids, (std::vector<int>{a, b}));
  // A video update naming an audio stream is refused.
  LiveStreamVideoInfo wrong[1] = {{0, 0, 640, 360, a, 0}};
  EXPECT_EQ(UpdateLiveStreamVideoInfo(live_, wrong, 1), -9991);

  log_.Clear();
  ASSERT_EQ(DeleteStream(live_), 0);
  std::string liveID = std::to_string(live_);
  auto calls = log_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::to_string(a) + ":UnRegisterLiveStreamID(" + liveID + ")"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::to_string(b) + ":UnRegisterLiveStreamID(" + liveID + ")"),
            calls.end());
}

TEST_F(LiveBridge, LayoutRefusals) {
  int a = Add(VIDEO_RECV);
  LiveStreamVideoInfo many[kLiveMaxStreams + 1] = {};
  for (auto& e : many) e.streamID = a;
  EXPECT_EQ(UpdateLiveStreamVideoInfo(live_, many, kLiveMaxStreams + 1), -10001);
  EXPECT_EQ(UpdateLiveStreamVideoInfo(live_, many, -1), -10001);
  EXPECT_EQ(UpdateLiveStreamVideoInfo(live_, nullptr, 1), -10001);
  EXPECT_EQ(UpdateLiveStreamVideoInfo(150, many, 1), -10001);
  // A source that refuses registration (here: the same stream listed twice).
  log_.Script("RegisterLiveStreamID(" + std::to_string(live_) + ")", -10001);
  EXPECT_EQ(UpdateLiveStreamVideoInfo(live_, many, 2), -10001);
  // streamnum 0 detaches and sends an empty layout.
  log_.Script("RegisterLiveStreamID(" + std::to_string(live_) + ")", 0);
  ASSERT_EQ(StartStream(live_), 0);
  log_.Clear();
  EXPECT_EQ(UpdateLiveStreamVideoInfo(live_, many, 0), 0);
  EXPECT_EQ(log_.last(), std::to_string(a) + ":UnRegisterLiveStreamID(" + std::to_string(live_) + ")");
  ASSERT_FALSE(recorder_->layouts().empty());
  EXPECT_TRUE(recorder_->layouts().back().ids.empty());
}

TEST_F(LiveBridge, RecorderParametersAndSwitches) {
  int code = 0;
  LiveStream* live = registry_->LockStream(live_, &code)->AsLiveStream();
  registry_->UnlockStream(live_);
  SessionRecParam p = recorder_->param();
  EXPECT_EQ(p.samplerate, 44100);
  EXPECT_EQ(p.fps, 25);
  EXPECT_EQ(p.audioCodec, 4);
  EXPECT_EQ(p.videoCodecType, 2);
  EXPECT_STREQ(p.filepath, "/tmp/out.mp4");
  EXPECT_EQ(p.isRecord, 1);
  EXPECT_EQ(p.isLive, 0);
  EXPECT_EQ(live->SetLiveCodecParam(7, 9, 9), 0);
  p = recorder_->param();
  EXPECT_EQ(p.videoCodec, 0);
  EXPECT_EQ(p.videoCodecType, 0);
  EXPECT_EQ(p.audioCodec, 4);
  EXPECT_EQ(live->SetLiveFps(0), -1);
  EXPECT_EQ(recorder_->param().fps, 25);

  EXPECT_EQ(live->StartMp4Sink("/tmp/a.mp4"), -1);  // not started
  ASSERT_EQ(StartStream(live_), 0);
  EXPECT_EQ(live->StartMp4Sink("/tmp/a.mp4"), 0);
  EXPECT_EQ(live->StartMp4Sink("/tmp/a.mp4"), -1);  // already on; the first keeps running
  EXPECT_EQ(live->StopMp4Sink(), 0);
  EXPECT_EQ(live->StopMp4Sink(), -1);
  recorder_->file_result = -1;
  EXPECT_EQ(live->StartMp4Sink("/tmp/a.mp4"), -1);
  EXPECT_EQ(recorder_->switches(),
            (std::vector<std::string>{"Start", "FileRecordEnable", "FileRecordDisable", "FileRecordEnable"}));

  LiveParam got{};
  EXPECT_EQ(GetLiveParam(live_, &got), 0);
  EXPECT_EQ(got.samplerate, 44100);
  LiveStreamVideoInfo pictures[1] = {{0, 0, 100, 100, 0, 0}};
  EXPECT_EQ(live->UpdateLiveStreamPictureInfo(pictures, 1), 0);
  EXPECT_EQ(recorder_->layouts().back().srcWidths, std::vector<int>{640});
  recorder_->picture_result = -1;
  EXPECT_EQ(live->UpdateLiveStreamPictureInfo(pictures, 1), -1);
}

// Regression: the MP4 callback was kept and never called, so the host
// learnt of a failed file only from StopMp4Sink at the range's end. The
// recorder's word that its file failed reaches the host's callback with
// the stream and the negated system error; without a callback it is only
// logged.
struct ToldState {
  std::mutex mutex;
  std::vector<std::pair<int32_t, int32_t>> calls;
};
ToldState g_told;
void KeepState(int32_t stream, int32_t state) {
  std::lock_guard<std::mutex> lock(g_told.mutex);
  g_told.calls.emplace_back(stream, state);
}

TEST_F(LiveBridge, AFailedFileReachesTheMp4Callback) {
  ASSERT_EQ(StartStream(live_), 0);
  ASSERT_EQ(StartMp4Sink(live_, "/tmp/a.mp4"), 0);
  recorder_->FailFile(EFBIG);  // no callback yet: logged only
  EXPECT_NE(logs().find("the MP4 file failed"), std::string::npos);
  ASSERT_EQ(SetMp4SinkCallback(live_, KeepState), 0);
  recorder_->FailFile(ENOSPC);
  std::lock_guard<std::mutex> lock(g_told.mutex);
  EXPECT_EQ(g_told.calls, (std::vector<std::pair<int32_t, int32_t>>{{live_, -ENOSPC}}));
}

// The file's range reaches the recorder (nothing heard: its own word for
// it), and its news reach the host's callback as states of their own.
TEST_F(LiveBridge, TheFilesRangeAndItsNewsPassThrough) {
  ASSERT_EQ(StartStream(live_), 0);
  EXPECT_EQ(SetMp4SinkRange(live_, 20000, 10000, kMp4NothingHeard), -10001) << "an empty range";
  ASSERT_EQ(SetMp4SinkRange(live_, 10000, 20000, kMp4NothingHeard), 0);
  ASSERT_EQ(SetMp4SinkRange(live_, 10000, 20000, 9000), 0);
  EXPECT_EQ(SetMp4SinkRangeAfterMark(live_, 20000, 10000), -10001) << "an empty range";
  ASSERT_EQ(SetMp4SinkRangeAfterMark(live_, 10000, 20000), 0);
  EXPECT_EQ(recorder_->ranges(), (std::vector<std::vector<int64_t>>{{10000, 20000, ISessionRec::kNoRecordTime},
                                                                     {10000, 20000, 9000},
                                                                     {10000, 20000}}))
      << "the last waits for the mark";
  {
    std::lock_guard<std::mutex> lock(g_told.mutex);
    g_told.calls.clear();
  }
  ASSERT_EQ(SetMp4SinkCallback(live_, KeepState), 0);
  recorder_->FailFile(ISessionRec::kFileRangeOpen);
  recorder_->FailFile(ISessionRec::kFileRangeOver);
  std::lock_guard<std::mutex> lock(g_told.mutex);
  EXPECT_EQ(g_told.calls, (std::vector<std::pair<int32_t, int32_t>>{{live_, kMp4RangeOpen}, {live_, kMp4RangeOver}}));
}

// A new position's mark reaches every started live stream's recorder on
// the calling thread, between the frames handed over before and after it.
TEST_F(LiveBridge, ANewPositionReachesTheRecorderInOrderWithTheSound) {
  int s = Add(AUDIO_RECV);
  OnLivePositionBegins();  // not started: nothing
  EXPECT_TRUE(recorder_->frames().empty());
  ASSERT_EQ(StartStream(live_), 0);
  Frame(s, 16000, 1, 8000, 0, 2);
  OnLivePositionBegins();
  Frame(s, 16000, 1, 1000, 0, 2);
  std::vector<std::string> kinds;
  for (const auto& f : recorder_->frames()) kinds.push_back(f.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"audio", "position", "audio"}));
}

// Regression: a layout change lists the sound sources anew, and the mix
// then held only the first source to send again until each had sent (a
// speaker missing from the file for most of a second). Sources that
// delivered stay in the mix at once; a new one joins on its first block.
TEST_F(LiveBridge, ALayoutChangeKeepsTheSoundSourcesThatDelivered) {
  int a = Add(AUDIO_RECV), b = Add(SOUND_BLEND_RECV), c = Add(SOUND_BLEND_RECV);
  ASSERT_EQ(StartStream(live_), 0);
  LiveStreamAudioInfo two[2] = {{0, 0, 0, a}, {0, 0, 0, b}};
  ASSERT_EQ(UpdateLiveStreamAudioInfo(live_, two, 2), 0);
  Frame(a, 44100, 2, 100, 0, 2);
  Frame(b, 44100, 2, 100, 0, 2);
  ASSERT_EQ(recorder_->layouts().back().ids, (std::vector<int>{a, b}));
  const size_t before = recorder_->layouts().size();
  ASSERT_EQ(UpdateLiveStreamAudioInfo(live_, two, 2), 0);
  auto layouts = recorder_->layouts();
  ASSERT_EQ(layouts.size(), before + 1) << "the same sources, listed anew";
  EXPECT_EQ(layouts.back().ids, (std::vector<int>{a, b}));
  Frame(a, 44100, 2, 120, 0, 2);
  EXPECT_EQ(recorder_->layouts().size(), before + 1) << "nothing changes on their next blocks";
  LiveStreamAudioInfo three[3] = {{0, 0, 0, a}, {0, 0, 0, b}, {0, 0, 0, c}};
  ASSERT_EQ(UpdateLiveStreamAudioInfo(live_, three, 3), 0);
  EXPECT_EQ(recorder_->layouts().back().ids, (std::vector<int>{a, b})) << "the two that delivered, at once";
  Frame(c, 44100, 2, 140, 0, 2);
  EXPECT_EQ(recorder_->layouts().back().ids, (std::vector<int>{a, b, c}));
}

TEST_F(LiveBridge, WithoutARecorderTheStreamRunsButRefusesOutputs) {
  avcore::SetSessionRecFactory({});
  int other = CreateStream(4, nullptr, nullptr);
  ASSERT_GT(other, 0);
  EXPECT_EQ(StartStream(other), 0);
  // Nothing would be written or pushed: the switches say so instead of 0.
  EXPECT_EQ(StartMp4Sink(other, "/tmp/never.mp4"), -1);
  EXPECT_EQ(StartLiveRecord(other, "rtmp://127.0.0.1/never"), -1);
  EXPECT_EQ(StopMp4Sink(other), -1);
  EXPECT_EQ(StopLiveRecord(other), -1);
  EXPECT_NE(logs().find("StartMp4Sink no session recorder"), std::string::npos);
  EXPECT_NE(logs().find("StartLiveRecord no session recorder"), std::string::npos);
  EXPECT_EQ(StopStream(other), 0);
  EXPECT_EQ(DeleteStream(other), 0);
  EXPECT_NE(logs().find("CreateSessionRec Failed!"), std::string::npos);
}

// In production the live stream records through libSessionRec.so: an MP4
// sink switched on while frames flow gives a file with real streams.
TEST_F(ExportTest, WithTheRecorderLibraryStartMp4SinkWritesAFile) {
  avcore::SetSessionRecFactory(avcore::LibraryRecorderFactory());
  LiveParam p{};
  p.width = 320;
  p.height = 180;
  p.vBitrate = 300000;
  p.samplerate = 48000;
  p.channels = 2;
  p.bitspersample = 16;
  p.aBitrate = 64000;
  p.isRecord = 1;
  StreamParam param{};
  param.param.lvParam.param = &p;
  int live = CreateStream(4, nullptr, &param);
  ASSERT_GE(live, 601);
  int source = Add(VIDEO_RECV);
  ASSERT_EQ(StartStream(live), 0);
  LiveStreamVideoInfo layout[1] = {{0, 0, 320, 180, source, 1}};
  ASSERT_EQ(UpdateLiveStreamVideoInfo(live, layout, 1), 0);
  TempDir dir;
  const std::string mp4 = dir.file("live.mp4");
  ASSERT_EQ(StartMp4Sink(live, mp4.c_str()), 0);
  LiveSourceInfo info{};
  info.streamID = source;
  info.width = 160;
  info.height = 90;
  info.fps = 25;
  std::vector<uint8_t> frame(160 * 90 * 3 / 2 + 8, 90);
  for (int k = 0; k < 50; ++k) {
    int64_t ts = 1000 + k * 40;
    frame[size_t(k * 3 % 160)] = 250;
    std::memcpy(frame.data() + frame.size() - 8, &ts, 8);
    OnLiveFrame(live, &info, 0, 0, frame.data(), static_cast<int>(frame.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // a source's pace
  }
  EXPECT_EQ(StopMp4Sink(live), 0);
  EXPECT_EQ(StopStream(live), 0);
  EXPECT_EQ(DeleteStream(live), 0);

  auto streams = mediatools::Probe(mp4, dir.file("probe.txt"));
  const auto* v = mediatools::Find(streams, "video");
  const auto* a = mediatools::Find(streams, "audio");
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->at("codec_name"), "h264");
  EXPECT_EQ(v->at("width"), "320");
  EXPECT_EQ(v->at("height"), "180");
  EXPECT_GT(std::stoi(v->at("nb_read_frames")), 0);
  EXPECT_EQ(a->at("codec_name"), "aac");
}

}  // namespace
}  // namespace avtest
