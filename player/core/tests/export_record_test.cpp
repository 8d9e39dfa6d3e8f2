// The export's live stream through the coordinator, with the logged media
// table: what a start creates and undoes on failure, the source lists that
// follow the participants' streams and the layout, their cap, and the stop;
// the file written beside its target and what each ending leaves of an
// existing target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "avcore/testing/temp_dir.h"
#include "base/testing/small_fs.h"

#include "player/core/data_coordinator.h"
#include "player/core/tests/fake_feed.h"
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
// A range of play time, asked while nothing was heard.
constexpr ExportCut kCut{10000, 20000, ExportCut::kNothingHeard};

recfeed::LayoutWindow window(int32_t x, int32_t y, int32_t width, int32_t height) {
  recfeed::LayoutWindow w;
  w.x = x, w.y = y, w.width = width, w.height = height;
  return w;
}

VideoRecordParam request(const char* path) {
  VideoRecordParam param{};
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

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ExportRecordTest : public StartedCoordinatorTest {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }
  // The folder's entries beside the named ones (left-over hidden files).
  size_t entries() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++count;
    return count;
  }
  void SetUp() override {
    StartedCoordinatorTest::SetUp();
    if (HasFatalFailure()) return;
    refuse_seeks_ = player_test::feed_symbol<FakeFeedRefuseSeeks>("fake_feed_refuse_seeks");
    take_feed_calls_ = player_test::feed_symbol<FakeFeedTakeCalls>("fake_feed_take_calls");
    during_seek_ = player_test::feed_symbol<FakeFeedDuringSeek>("fake_feed_during_seek");
    seeks_taken_ = player_test::feed_symbol<FakeFeedSeeksTaken>("fake_feed_seeks_taken");
    ASSERT_NE(refuse_seeks_, nullptr);
    ASSERT_NE(take_feed_calls_, nullptr);
    ASSERT_NE(during_seek_, nullptr);
    ASSERT_NE(seeks_taken_, nullptr);
  }
  void TearDown() override {
    dc_.stop_video_record();
    StartedCoordinatorTest::TearDown();
  }
  // The seeks asked of the feed since the last look, in seconds.
  std::vector<int32_t> seeks_asked() {
    std::vector<char> text(1 << 16);
    take_feed_calls_(text.data(), static_cast<int>(text.size()));
    std::vector<int32_t> seconds;
    std::istringstream lines(text.data());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("dp_set_palytime:", 0) == 0) seconds.push_back(std::stoi(line.substr(line.find(':') + 1)));
    }
    return seconds;
  }
  // A stream command as the feed sends it.
  void stream(int code, int32_t user, int32_t media_type) {
    DpStreamState state{0, static_cast<uint32_t>(user), 0, media_type, code == kDpStreamStarted ? 0 : 1};
    dc_.on_command(code, &state);
  }
  // The calls of the export, the live stream's creation reduced to its type
  // and the file the sink writes to its folder ("DIR") and hidden name.
  Calls export_calls() {
    Calls calls = fake_media::take_calls(kExportCalls);
    for (std::string& call : calls) {
      if (call.rfind("CreateStream:4:", 0) == 0) call = "CreateStream:4:" + call.substr(call.rfind(':') + 1);
      if (const size_t at = call.find(dir_.path()); at != std::string::npos) call.replace(at, dir_.path().size(), "DIR");
      if (const size_t at = call.find("/.export-"); at != std::string::npos) call.replace(at, std::string::npos, "/.export");
    }
    return calls;
  }

  avtest::TempDir dir_;
  // The fake feed's test hooks, looked up once the playback has loaded the
  // feed.
  FakeFeedRefuseSeeks refuse_seeks_ = nullptr;
  FakeFeedTakeCalls take_feed_calls_ = nullptr;
  FakeFeedDuringSeek during_seek_ = nullptr;
  FakeFeedSeeksTaken seeks_taken_ = nullptr;
};

TEST_F(ExportRecordTest, ListsFollowTheStreamsAndTheLayoutWhileRecording) {
  const VideoRecordParam param = request(path("out.mp4").c_str());
  ASSERT_TRUE(dc_.start_video_record(&param));
  // Nobody streams yet: no list is sent, the recording starts anyway.
  EXPECT_EQ(export_calls(), Calls({"CreateStream:4:601", "StartStream:601", "SetMp4SinkCallback:601",
                                   "StartMp4Sink:601:DIR/.export"}));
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

  dc_.stop_video_record();
  EXPECT_EQ(export_calls(), Calls({"StopMp4Sink:601", "StopStream:601", "DeleteStream:601"}));
  EXPECT_EQ(dc_.mp4_stream_id(), 0);
  stream(kDpStreamStopped, kUser, 1);  // no export: no list
  EXPECT_EQ(fake_media::take_calls(kListCalls), Calls{});
  dc_.stop_video_record();  // nothing runs: nothing to stop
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
       {"CreateStream:4:601", "StartStream:601", "SetMp4SinkCallback:601", "StartMp4Sink:601:DIR/.export",
        "StopStream:601", "DeleteStream:601"}},
  };
  for (const Case& c : cases) {
    fake_media::reset();
    fake_media::knobs() = c.knobs;
    const VideoRecordParam param = request(path("x.mp4").c_str());
    EXPECT_FALSE(dc_.start_video_record(&param)) << c.name;
    EXPECT_EQ(export_calls(), c.calls) << c.name;
    EXPECT_EQ(dc_.mp4_stream_id(), 0) << c.name;
    EXPECT_NE(dc_.export_error(), "") << c.name;
    EXPECT_EQ(entries(), 0u) << c.name << ": nothing is left in the folder";
  }
  // A path that fills the field without its terminating zero is refused
  // before anything is made.
  fake_media::reset();
  VideoRecordParam unterminated = request(path("x.mp4").c_str());
  std::memset(unterminated.path, 'a', sizeof unterminated.path);
  EXPECT_FALSE(dc_.start_video_record(&unterminated));
  EXPECT_FALSE(dc_.start_video_record(nullptr));
  EXPECT_EQ(export_calls(), Calls{});
}

TEST_F(ExportRecordTest, ASecondStartEndsTheFirstExport) {
  const VideoRecordParam first = request(path("a.mp4").c_str());
  const VideoRecordParam second = request(path("b.mp4").c_str());
  ASSERT_TRUE(dc_.start_video_record(&first));
  fake_media::take_calls();
  ASSERT_TRUE(dc_.start_video_record(&second));
  EXPECT_EQ(export_calls(), Calls({"StopMp4Sink:601", "StopStream:601", "DeleteStream:601", "CreateStream:4:602",
                                   "StartStream:602", "SetMp4SinkCallback:602", "StartMp4Sink:602:DIR/.export"}));
  EXPECT_EQ(read(path("a.mp4")), "recorded") << "the first export's file is finished";
}

// Regression: a recorder that failed to finish its file (a full disk, no
// key picture) was logged and the export reported as a success; a second
// export to the same path replaced the first file at its start.
TEST_F(ExportRecordTest, AnExistingTargetChangesOnlyWithAFinishedFile) {
  struct Case {
    const char* shows;
    int stop_result;
    ExportEnd end;
    bool stopped;
    const char* target_after;
    bool error;
  } cases[] = {
      {"finished whole", 0, ExportEnd::kFinish, true, "recorded", false},
      {"the recorder could not finish", -1, ExportEnd::kFinish, false, "old", true},
      {"abandoned", 0, ExportEnd::kAbandon, true, "old", false},
      {"abandoned after a failure", -1, ExportEnd::kAbandon, true, "old", false},
  };
  for (const Case& c : cases) {
    fake_media::reset();
    dir_.write("out.mp4", "old");
    fake_media::knobs().stop_mp4_sink = c.stop_result;
    const VideoRecordParam param = request(path("out.mp4").c_str());
    ASSERT_TRUE(dc_.start_video_record(&param)) << c.shows;
    EXPECT_EQ(read(path("out.mp4")), "old") << c.shows << ": untouched while the export runs";
    EXPECT_EQ(dc_.stop_video_record(c.end), c.stopped) << c.shows;
    EXPECT_EQ(read(path("out.mp4")), c.target_after) << c.shows;
    EXPECT_EQ(!dc_.export_error().empty(), c.error) << c.shows << ": " << dc_.export_error();
    EXPECT_EQ(entries(), 1u) << c.shows << ": no hidden file is left";
  }
}

// Regression: an export over a read-only file of one's own failed only at
// the range's start, with the recorder's call and a number; a folder that
// took no file was told with the system's English words and no advice.
TEST_F(ExportRecordTest, ATargetThatTakesNoFileFailsTheStartWithItsReasonAndWhatToDo) {
  base_test::SmallFs read_only("64k", base_test::SmallFs::Access::kReadOnly);
  dir_.write("locked.mp4", "old");
  ASSERT_EQ(chmod(path("locked.mp4").c_str(), 0444), 0);
  struct Case {
    const char* shows;
    std::string target;
    const char* said;
  } cases[] = {
      {"a missing folder", path("missing/out.mp4"), "导出文件夹不存在，无法创建导出文件："},
      {"a read-only file system", read_only.file("out.mp4"), "目标磁盘是只读的，无法创建导出文件："},
      {"a read-only file", path("locked.mp4"), "目标文件是只读的，不能替换："},
  };
  for (const Case& c : cases) {
    if (!read_only.usable() && c.target.rfind(read_only.path(), 0) == 0) continue;
    fake_media::reset();
    const VideoRecordParam param = request(c.target.c_str());
    EXPECT_FALSE(dc_.prepare_video_record(&param, kCut)) << c.shows;
    EXPECT_EQ(export_calls(), Calls{}) << c.shows << ": no stream is made";
    const std::string said = dc_.export_error();
    EXPECT_EQ(said.rfind(c.said + c.target + "。请", 0), 0u) << c.shows << ": " << said;
  }
  EXPECT_EQ(read(path("locked.mp4")), "old");
}

// Regression: a disk that filled up 7 s into a 20 s range was told 13 s
// later, at the range's end. The export says it as soon as the disk has no
// room left; abandoning it then leaves no file.
TEST_F(ExportRecordTest, AFullDiskIsToldWhileTheExportRuns) {
  base_test::SmallFs fs("1m", base_test::SmallFs::Access::kWritable);
  if (!fs.usable()) GTEST_SKIP() << "cannot mount a small file system here";
  EXPECT_EQ(dc_.export_state(), ExportState::kWaiting) << "no export runs";
  const VideoRecordParam param = request(fs.file("out.mp4").c_str());
  ASSERT_TRUE(dc_.start_video_record(&param)) << dc_.export_error();
  EXPECT_NE(dc_.export_state(), ExportState::kFailed);
  std::ofstream(fs.file("fill"), std::ios::binary) << std::string(1 << 20, 'x');
  EXPECT_EQ(dc_.export_state(), ExportState::kFailed);
  EXPECT_NE(dc_.export_error().find("磁盘空间不足"), std::string::npos) << dc_.export_error();
  EXPECT_NE(dc_.export_error().find(fs.file("out.mp4")), std::string::npos) << dc_.export_error();
  EXPECT_TRUE(dc_.stop_video_record(ExportEnd::kAbandon));
  EXPECT_FALSE(std::filesystem::exists(fs.file("out.mp4")));
  std::filesystem::remove(fs.file("fill"));
  size_t left = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fs.path())) ++left;
  EXPECT_EQ(left, 0u) << "no hidden file is left";
}

// Regression: a write that failed for another reason than a full disk (a
// file size limit, an I/O error, the file removed) was told only at the
// range's end, in words that did not say why. The recorder's word through
// the MP4 callback, or the file gone, ends the export at its next step
// with the reason and what to do; abandoning it leaves the target as it
// was and no hidden file; a stop of a file whose recorder told a failure
// says that failure.
TEST_F(ExportRecordTest, AFailedWriteIsToldWhileTheExportRunsWithItsReason) {
  constexpr int kFileRemoved = 0;
  struct Case {
    const char* shows;
    int error;  // told by the recorder; kFileRemoved: the file is removed
    ExportEnd end;
    const char* says;
  } cases[] = {
      {"a full disk", ENOSPC, ExportEnd::kAbandon, "磁盘空间不足，导出已停止"},
      {"a file size limit", EFBIG, ExportEnd::kAbandon, "最大文件大小，导出已停止"},
      {"an I/O error", EIO, ExportEnd::kAbandon, "读写错误，导出已停止"},
      {"a read-only disk", EROFS, ExportEnd::kAbandon, "只读，导出已停止"},
      {"another system error", ENXIO, ExportEnd::kAbandon, "写入文件失败（No such device or address），导出已停止"},
      {"the file removed", kFileRemoved, ExportEnd::kAbandon, "被删除，导出已停止"},
      {"a file size limit met by the stop", EFBIG, ExportEnd::kFinish, "最大文件大小，文件没有写完"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    fake_media::reset();
    dir_.write("out.mp4", "old");
    const VideoRecordParam param = request(path("out.mp4").c_str());
    ASSERT_TRUE(dc_.start_video_record(&param));
    EXPECT_NE(dc_.export_state(), ExportState::kFailed);
    const int32_t stream = dc_.mp4_stream_id();
    if (c.error == kFileRemoved) {
      for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        if (entry.path().filename().string().rfind(".export-", 0) == 0) std::filesystem::remove(entry.path());
    } else {
      ASSERT_NE(fake_media::mp4_callback(), nullptr);
      fake_media::mp4_callback()(stream, -c.error);
    }
    if (c.end == ExportEnd::kAbandon) {
      EXPECT_EQ(dc_.export_state(), ExportState::kFailed);
      EXPECT_NE(dc_.export_error().find(c.says), std::string::npos) << dc_.export_error();
      EXPECT_NE(dc_.export_error().find(path("out.mp4")), std::string::npos) << dc_.export_error();
      EXPECT_TRUE(dc_.stop_video_record(c.end));
    } else {
      fake_media::knobs().stop_mp4_sink = -1;
      EXPECT_FALSE(dc_.stop_video_record(c.end));
      EXPECT_NE(dc_.export_error().find(c.says), std::string::npos) << dc_.export_error();
    }
    EXPECT_EQ(read(path("out.mp4")), "old");
    EXPECT_EQ(entries(), 1u) << "no hidden file is left";
    // The next export of that stream id starts clean.
    fake_media::reset();
    ASSERT_TRUE(dc_.start_video_record(&param));
    EXPECT_EQ(dc_.mp4_stream_id(), stream);
    EXPECT_NE(dc_.export_state(), ExportState::kFailed) << dc_.export_error();
    EXPECT_TRUE(dc_.stop_video_record(ExportEnd::kAbandon));
  }
}

// The stream is made ahead of the range (so its pictures hold the
// participants from the range's first moment); its start then only
// switches the file on. One that is let go before its range began leaves
// no file and an existing target as it was.
TEST_F(ExportRecordTest, APreparedStreamOnlySwitchesItsFileOnAtTheStart) {
  struct Case {
    const char* shows;
    bool start;
    ExportEnd end;
    bool stopped;
    Calls calls;  // after the preparation
    const char* target_after;
  } cases[] = {
      {"started, then finished", true, ExportEnd::kFinish, true,
       {"StartMp4Sink:601:DIR/.export", "StopMp4Sink:601", "StopStream:601", "DeleteStream:601"}, "recorded"},
      {"finished before its range began", false, ExportEnd::kFinish, false, {"StopStream:601", "DeleteStream:601"},
       "old"},
      {"abandoned before its range began", false, ExportEnd::kAbandon, true, {"StopStream:601", "DeleteStream:601"},
       "old"},
  };
  for (const Case& c : cases) {
    fake_media::reset();
    dir_.write("out.mp4", "old");
    const VideoRecordParam param = request(path("out.mp4").c_str());
    ASSERT_TRUE(dc_.prepare_video_record(&param, kCut)) << c.shows;
    EXPECT_EQ(export_calls(), Calls({"CreateStream:4:601", "StartStream:601", "SetMp4SinkCallback:601"})) << c.shows;
    EXPECT_EQ(dc_.mp4_stream_id(), 601) << c.shows;
    if (c.start) {
      ASSERT_TRUE(dc_.start_video_record(&param)) << c.shows;
    }
    EXPECT_EQ(dc_.stop_video_record(c.end), c.stopped) << c.shows;
    EXPECT_EQ(export_calls(), c.calls) << c.shows;
    EXPECT_EQ(read(path("out.mp4")), c.target_after) << c.shows;
    EXPECT_EQ(!dc_.export_error().empty(), !c.stopped) << c.shows << ": " << dc_.export_error();
    EXPECT_EQ(entries(), 1u) << c.shows << ": no hidden file is left";
  }
  // A start for another request does not use the stream made for the
  // first: that one goes, a new one is made.
  fake_media::reset();
  const VideoRecordParam first = request(path("a.mp4").c_str());
  const VideoRecordParam second = request(path("b.mp4").c_str());
  ASSERT_TRUE(dc_.prepare_video_record(&first, kCut));
  fake_media::take_calls();
  ASSERT_TRUE(dc_.start_video_record(&second));
  EXPECT_EQ(export_calls(), Calls({"StopStream:601", "DeleteStream:601", "CreateStream:4:602", "StartStream:602",
                                   "SetMp4SinkCallback:602", "StartMp4Sink:602:DIR/.export"}));
}

// The export follows the record clock in play time: the recording's start
// on that clock is learnt from a position report and the frame delivered
// after it (a held-back earlier frame may come first; frames of the old
// position while a seek is on its way are not taken).
TEST_F(ExportRecordTest, ThePlayClockLearnsTheRecordingsStartFromReportsAndFrames) {
  constexpr int64_t kStart = 1700000000000;
  const char byte = 1;
  const auto report = [&](uint64_t play_ms) {
    DpTimeRange times{play_ms, 50000};
    dc_.on_command(kDpPlayTime, &times);
  };
  const auto frame = [&](int64_t record_ms) {
    dc_.deal_data(kUser, 2, 0, &byte, 1, static_cast<uint64_t>(record_ms));
  };
  const auto play_clock = [&]() -> int64_t {
    const RecordClockReading reading = dc_.play_clock();
    return reading.placed ? reading.play_ms : -1;
  };
  fake_media::set_clock(kStart + 12000);
  EXPECT_EQ(play_clock(), -1) << "the start is not known yet";
  frame(kStart + 9000);
  EXPECT_EQ(play_clock(), -1) << "a frame without a report before it tells nothing";
  report(10000);
  frame(kStart + 10000 - 40);  // held back, from before the report's record
  EXPECT_EQ(play_clock(), 12040);
  report(11000);
  frame(kStart + 11000);
  EXPECT_EQ(play_clock(), 12000);
  frame(kStart + 11500);  // no report before it
  EXPECT_EQ(play_clock(), 12000);

  ASSERT_EQ(dc_.set_play_position(5), 0);
  report(5000);
  frame(kStart + 30000);  // the old position's, still on its way
  EXPECT_EQ(play_clock(), 12000);
  fake_media::reset();
  EXPECT_EQ(play_clock(), -1) << "the clock does not run";
}

// The window system closing the player, or a signal, ends playback with
// the export still running: its file is finished, not left without index.
TEST_F(ExportRecordTest, StoppingPlaybackFinishesARunningExport) {
  const VideoRecordParam param = request(path("out.mp4").c_str());
  ASSERT_TRUE(dc_.start_video_record(&param));
  dc_.stop_play();
  EXPECT_EQ(dc_.mp4_stream_id(), 0);
  EXPECT_EQ(read(path("out.mp4")), "recorded");
}

// The file's range goes to the recorder in record time, before the
// sources are listed (nothing reaches the recorder before it knows what the
// file may hold); while the recording's start on the clock is not known,
// the range holds nothing until it is. What the recorder tells of the range
// (begun, heard to its end) and the end of the playback (not one told while
// the export's seek is on its way: that is the position left) decide where
// the export stands.
TEST_F(ExportRecordTest, TheCutGoesToTheRecorderInRecordTimeAndItsNewsDecide) {
  constexpr int64_t kStart = 1700000000000;
  constexpr const char* kCutCalls = "SetMp4SinkRangeAfterMark,UpdateLiveStreamAudioInfo";
  const char byte = 1;
  dc_.deal_convert_start_msg(kUser, 2);
  const VideoRecordParam param = request(path("out.mp4").c_str());
  fake_media::take_calls();
  // A range past the recording's end holds nothing: refused, nothing made.
  EXPECT_FALSE(dc_.prepare_video_record(&param, ExportCut{50000, 50000, ExportCut::kNothingHeard}));
  EXPECT_NE(dc_.export_error().find("导出范围不在录像之内"), std::string::npos) << dc_.export_error();
  EXPECT_EQ(export_calls(), Calls{});
  // Nothing played yet: the start on the clock is learnt later.
  ASSERT_TRUE(dc_.prepare_video_record(&param, ExportCut{10000, 20000, ExportCut::kNothingHeard}));
  ASSERT_TRUE(dc_.start_video_record(&param));
  const Calls first = fake_media::take_calls(kCutCalls);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "SetMp4SinkRangeAfterMark:601:9223372036854775806:9223372036854775807");
  EXPECT_EQ(first[1].rfind("UpdateLiveStreamAudioInfo:601:", 0), 0u) << first[1];
  EXPECT_EQ(dc_.export_state(), ExportState::kWaiting);
  EXPECT_EQ(fake_media::take_calls(kCutCalls), Calls{}) << "still not known";
  DpTimeRange times{10000, 50000};
  dc_.on_command(kDpPlayTime, &times);
  dc_.deal_data(kUser, 2, 0, &byte, 1, static_cast<uint64_t>(kStart + 10000));
  EXPECT_EQ(dc_.export_state(), ExportState::kWaiting);
  EXPECT_EQ(fake_media::take_calls(kCutCalls), Calls({"SetMp4SinkRangeAfterMark:601:1700000010000:1700000020000"}));
  EXPECT_EQ(dc_.export_state(), ExportState::kWaiting);
  EXPECT_EQ(fake_media::take_calls(kCutCalls), Calls{}) << "sent once";
  dc_.stop_video_record(ExportEnd::kAbandon);

  struct Case {
    const char* shows;
    std::vector<int32_t> told;  // by the recorder
    bool ended;                 // the feed tells the end of the playback
    bool seeking;               // ... while a seek is on its way
    ExportState state;
  } cases[] = {
      {"nothing heard yet", {}, false, false, ExportState::kWaiting},
      {"the range begun", {kMp4RangeOpen}, false, false, ExportState::kWriting},
      {"the range heard to its end", {kMp4RangeOpen, kMp4RangeOver}, false, false, ExportState::kDone},
      {"the playback ended inside the range", {kMp4RangeOpen}, true, false, ExportState::kDone},
      {"the playback ended before the range began", {}, true, false, ExportState::kDone},
      {"the position left ended after the seek", {}, true, true, ExportState::kWaiting},
      {"a write failed in the range", {kMp4RangeOpen, -EIO}, false, false, ExportState::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    fake_media::take_calls();
    ASSERT_TRUE(dc_.prepare_video_record(&param, ExportCut{10000, 20000, 12000}));
    ASSERT_TRUE(dc_.start_video_record(&param));
    const Calls cut = fake_media::take_calls("SetMp4SinkRangeAfterMark");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].substr(cut[0].find(':', std::strlen("SetMp4SinkRangeAfterMark:"))),
              ":1700000010000:1700000020000");
    for (int32_t news : c.told) fake_media::mp4_callback()(dc_.mp4_stream_id(), news);
    if (c.seeking) {
      ASSERT_EQ(dc_.set_play_position(10), 0);
    }
    if (c.ended) dc_.on_command(kDpAllStreamsEnded, nullptr);
    EXPECT_EQ(dc_.export_state(), c.state);
    dc_.stop_video_record(ExportEnd::kAbandon);
    dc_.deal_convert_start_msg(kUser, 2);  // the end removed the participants
    dc_.on_command(kDpBufferingEnds, nullptr);
  }
}

// The recorder hears that the new position began (its range opens only
// after that) once the feed took the export's seek up and the sound held
// for the position left was dropped, whether the range was sent before or
// after; a seek asked while the feed buffered is taken up by the end of
// that buffering.
TEST_F(ExportRecordTest, TheRangeHearsTheNewPositionBeginOnceTheFeedTookTheSeekUp) {
  constexpr const char* kMarkCalls = "SetMp4SinkRangeAfterMark,LeavePlayPosition,PlayPositionBegins";
  const VideoRecordParam param = request(path("out.mp4").c_str());
  dc_.deal_convert_start_msg(kUser, 2);
  const auto range_sent = [](const Calls& calls) {
    Calls names;
    for (const std::string& call : calls) names.push_back(call.substr(0, call.find(':')));
    return names;
  };

  // The range is sent while the seek is on its way.
  ASSERT_EQ(dc_.set_play_position(10), 0);
  EXPECT_EQ(fake_media::take_calls(kMarkCalls), Calls({"LeavePlayPosition"}));
  ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
  ASSERT_TRUE(dc_.start_video_record(&param));
  EXPECT_EQ(range_sent(fake_media::take_calls(kMarkCalls)), Calls({"SetMp4SinkRangeAfterMark"})) << "not begun yet";
  dc_.on_command(kDpBufferingBegins, nullptr);
  EXPECT_EQ(fake_media::take_calls(kMarkCalls), Calls({"LeavePlayPosition", "PlayPositionBegins"}));
  dc_.on_command(kDpBufferingEnds, nullptr);
  EXPECT_EQ(fake_media::take_calls(kMarkCalls), Calls{}) << "taken up once";
  dc_.stop_video_record(ExportEnd::kAbandon);

  // The feed took the seek up before the range was sent.
  ASSERT_EQ(dc_.set_play_position(20), 0);
  dc_.on_command(kDpBufferingBegins, nullptr);
  fake_media::take_calls();
  ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
  ASSERT_TRUE(dc_.start_video_record(&param));
  EXPECT_EQ(range_sent(fake_media::take_calls(kMarkCalls)), Calls({"SetMp4SinkRangeAfterMark", "PlayPositionBegins"}));
  dc_.on_command(kDpBufferingEnds, nullptr);
  dc_.stop_video_record(ExportEnd::kAbandon);

  // A seek asked while the feed buffers: its end takes it up.
  dc_.on_command(kDpBufferingBegins, nullptr);
  ASSERT_EQ(dc_.set_play_position(30), 0);
  ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
  ASSERT_TRUE(dc_.start_video_record(&param));
  fake_media::take_calls();
  dc_.on_command(kDpBufferingEnds, nullptr);
  EXPECT_EQ(fake_media::take_calls(kMarkCalls), Calls({"PlayPositionBegins"}));
}

// Whatever came before an export, its range hears where the position it
// is cut from begins: at once when no seek is on its way, else once the
// feed took that seek up (never before: the position left would open it).
// Should the feed go on without taking up the seek the range waits for
// (the one on its way when the export is prepared: the window asks the
// export's own seek just before), the export fails at once with words for
// the window's dialog, and no file is made even if it is finished; any
// other export goes on as before. Generated over every pair of earlier
// steps (a seek taken up, refused, given up by the feed or still on its
// way, a stop and a new start, a pause, a resume, the end of the playback,
// an export before it, one whose seek the feed went on without), with or
// without a seek of its own (to another position or to the one playing,
// alike here), the feed then taking that seek up or going on without it.
// The feed may go on without the export's seek at any moment between the
// window's seek and the export's start: whether the two reports of the
// position left come before the export is prepared, between, or after it,
// the export fails with no file. A seek to the same place that the feed
// went on without earlier, followed by an export whose own seek the feed
// takes up, fails nothing.
TEST_F(ExportRecordTest, AnExportWhoseSeekTheFeedWentOnWithoutFailsWhenEverTheReportsCome) {
  const std::string kSeekLost = "播放没能跳到导出范围的开始，没有生成文件。请重新导出";
  const VideoRecordParam param = request(path("out.mp4").c_str());
  const int32_t start_seconds = static_cast<int32_t>(kCut.start_ms / 1000);
  DpTimeRange times{1000, 90000};
  for (int before = 0; before <= 2; ++before) {
    SCOPED_TRACE(std::to_string(before) + " of the two reports before the export was prepared");
    ASSERT_EQ(dc_.set_play_position(start_seconds), 0);
    for (int r = 0; r < before; ++r) dc_.on_command(kDpPlayTime, &times);
    ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
    for (int r = before; r < 2; ++r) dc_.on_command(kDpPlayTime, &times);
    ASSERT_TRUE(dc_.start_video_record(&param));
    EXPECT_EQ(dc_.export_state(), ExportState::kFailed);
    EXPECT_EQ(dc_.export_error(), kSeekLost);
    EXPECT_FALSE(dc_.stop_video_record(ExportEnd::kFinish));
    EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
  }
  {
    // A lost seek of a playback since stopped is no concern of the next
    // playback's export.
    SCOPED_TRACE("a lost seek to the range's start, a stop and a start, an export");
    ASSERT_EQ(dc_.set_play_position(start_seconds), 0);
    dc_.on_command(kDpPlayTime, &times);
    dc_.on_command(kDpPlayTime, &times);
    dc_.stop_play();
    const PlayCallBacks table = test_callbacks::table();
    ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
    ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
    ASSERT_TRUE(dc_.start_video_record(&param));
    EXPECT_NE(dc_.export_state(), ExportState::kFailed) << dc_.export_error();
    dc_.stop_video_record(ExportEnd::kAbandon);
  }
  SCOPED_TRACE("a lost seek to the range's start, then the export's own seek taken up");
  ASSERT_EQ(dc_.set_play_position(start_seconds), 0);
  dc_.on_command(kDpPlayTime, &times);
  dc_.on_command(kDpPlayTime, &times);
  ASSERT_EQ(dc_.set_play_position(start_seconds), 0);
  ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
  ASSERT_TRUE(dc_.start_video_record(&param));
  dc_.on_command(kDpBufferingBegins, nullptr);
  dc_.on_command(kDpBufferingEnds, nullptr);
  EXPECT_EQ(dc_.export_state(), ExportState::kWaiting) << dc_.export_error();
  dc_.stop_video_record(ExportEnd::kAbandon);
}

TEST_F(ExportRecordTest, EveryRangeHearsItsPositionBeginWhateverCameBefore) {
  enum Step {
    kSeekTakenUp,
    kSeekRefused,
    kSeekGivenUp,
    kSeekOnItsWay,
    kRestart,
    kPause,
    kResume,
    kEnded,
    kExportBefore,
    kExportSeekGivenUp,
    kSteps
  };
  static const char* const kNames[] = {"a seek taken up",   "a refused seek",     "a seek the feed went on without",
                                       "a seek on its way", "a stop and a start", "a pause",
                                       "a resume",          "the playback's end", "an export",
                                       "an export whose seek the feed went on without"};
  static_assert(std::size(kNames) == kSteps);
  const std::string kSeekLost = "播放没能跳到导出范围的开始，没有生成文件。请重新导出";
  constexpr const char* kMarkCalls = "SetMp4SinkRangeAfterMark,PlayPositionBegins";
  const VideoRecordParam param = request(path("out.mp4").c_str());
  const auto refuse_seeks = [](bool refuse) {
    player_test::feed_symbol<FakeFeedRefuseSeeks>("fake_feed_refuse_seeks")(refuse);
  };
  bool pending = false;  // a seek the feed accepted and has not taken up
  const auto take_up = [&] {
    if (!pending) return;
    dc_.on_command(kDpBufferingBegins, nullptr);
    dc_.on_command(kDpBufferingEnds, nullptr);
    pending = false;
  };
  // Two reports of the position left: the feed went on without the seek
  // on its way (with none on its way they are plain reports).
  const auto go_on = [&] {
    DpTimeRange times{1000, 90000};
    dc_.on_command(kDpPlayTime, &times);
    dc_.on_command(kDpPlayTime, &times);
    pending = false;
  };
  const auto step = [&](Step s) {
    switch (s) {
      case kSeekTakenUp:
        ASSERT_EQ(dc_.set_play_position(30), 0);
        pending = true;
        take_up();
        break;
      case kSeekRefused:
        refuse_seeks(true);
        ASSERT_EQ(dc_.set_play_position(40), 0);
        refuse_seeks(false);
        break;
      case kSeekGivenUp:
        // Also an earlier one is over: the feed plays on where it is.
        ASSERT_EQ(dc_.set_play_position(45), 0);
        go_on();
        break;
      case kSeekOnItsWay:
        ASSERT_EQ(dc_.set_play_position(50), 0);
        pending = true;
        break;
      case kRestart: {
        dc_.stop_play();
        pending = false;
        const PlayCallBacks table = test_callbacks::table();
        ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
        break;
      }
      case kPause:
        dc_.pause_play();
        break;
      case kResume:
        dc_.resume_play();
        break;
      case kEnded:
        dc_.on_command(kDpAllStreamsEnded, nullptr);
        break;
      case kExportBefore:
        ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
        ASSERT_TRUE(dc_.start_video_record(&param));
        take_up();
        dc_.stop_video_record(ExportEnd::kAbandon);
        break;
      case kExportSeekGivenUp:
        ASSERT_EQ(dc_.set_play_position(55), 0);
        ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
        ASSERT_TRUE(dc_.start_video_record(&param));
        go_on();
        ASSERT_EQ(dc_.export_state(), ExportState::kFailed);
        dc_.stop_video_record(ExportEnd::kAbandon);
        break;
      case kSteps:
        break;
    }
  };
  const auto names = [](const Calls& calls) {
    Calls out;
    for (const std::string& call : calls) out.push_back(call.substr(0, call.find(':')));
    return out;
  };
  int failing = 0;
  for (int first = -1; first < kSteps; ++first) {
    for (int second = -1; second < kSteps; ++second) {
      if (first < 0 && second >= 0) continue;
      for (bool seeks : {false, true}) {
        for (bool goes_on : {false, true}) {
          SCOPED_TRACE(std::string("after ") + (first < 0 ? "nothing" : kNames[first]) +
                       (second < 0 ? "" : std::string(", ") + kNames[second]) +
                       (seeks ? ", with a seek of its own" : ", without a seek") +
                       (goes_on ? ", the feed going on without a seek" : ", the feed taking a seek up"));
          if (first >= 0) step(Step(first));
          if (second >= 0) step(Step(second));
          if (seeks) step(kSeekOnItsWay);
          fake_media::take_calls();
          ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
          ASSERT_TRUE(dc_.start_video_record(&param));
          const bool waits = pending;
          EXPECT_EQ(names(fake_media::take_calls(kMarkCalls)),
                    waits ? Calls({"SetMp4SinkRangeAfterMark"})
                          : Calls({"SetMp4SinkRangeAfterMark", "PlayPositionBegins"}));
          if (goes_on) {
            go_on();
          } else {
            take_up();
          }
          // Playback goes on from where the feed is, as before.
          EXPECT_EQ(names(fake_media::take_calls(kMarkCalls)), waits ? Calls({"PlayPositionBegins"}) : Calls{});
          if (waits && goes_on) {
            ++failing;
            EXPECT_EQ(dc_.export_state(), ExportState::kFailed);
            EXPECT_EQ(dc_.export_error(), kSeekLost);
            // Finished all the same (the window closed before it polled):
            // still no file.
            EXPECT_FALSE(dc_.stop_video_record(ExportEnd::kFinish));
            EXPECT_EQ(dc_.export_error(), kSeekLost);
            EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
            EXPECT_EQ(entries(), 0u) << "no hidden file is left";
          } else {
            EXPECT_EQ(dc_.export_state(), ExportState::kWaiting) << dc_.export_error();
            dc_.stop_video_record(ExportEnd::kAbandon);
          }
          // Each row from a playing start.
          step(kRestart);
        }
      }
    }
  }
  // Rows whose export waited for a seek the feed went on without.
  EXPECT_GT(failing, 0);
}

// What the recorder writes of an export, as far as where its file begins
// goes: it cuts by the record times of what reaches the mixers. The range
// it was last given opens at the first record inside it after the new
// position's mark (a range given again starts waiting anew); before any
// range, everything goes in while the file is on.
class FileBeginning {
 public:
  // The coordinator's calls of the media table, in the order made.
  void hear(const Calls& calls) {
    for (const std::string& call : calls) {
      int stream = 0;
      long long from = 0, to = 0;
      if (std::sscanf(call.c_str(), "SetMp4SinkRangeAfterMark:%d:%lld:%lld", &stream, &from, &to) == 3) {
        range_ = std::make_pair(int64_t{from}, int64_t{to});
        begun_ = open_ = false;
      } else if (call == "PlayPositionBegins") {
        begun_ = true;
      } else if (call.rfind("StartMp4Sink:", 0) == 0) {
        on_ = true;
      }
    }
  }
  // A record of `record` ms reaches the mixers.
  void play(int64_t record) {
    if (!on_) return;
    const bool inside = !range_ || (record >= range_->first && record < range_->second);
    if (range_ && begun_ && inside) open_ = true;
    if ((!range_ || open_) && inside && !first_) first_ = record;
  }
  std::optional<int64_t> first() const { return first_; }

 private:
  std::optional<std::pair<int64_t, int64_t>> range_;
  bool begun_ = false;
  bool open_ = false;
  bool on_ = false;
  std::optional<int64_t> first_;
};

// Regression: a seek to the range's start that the feed refused (it still
// carried out another seek, or would not take that time) left the export
// cut from wherever the playback was or went, and told as a success:
// playing at 12 s, the range 10-20 s made a file from 12 s; another seek
// still on its way (to 15 s) was taken for the export's own. The export's
// seek is now asked again at the feed's next notices and the range opens
// only after the seek the feed took; the same seek still on its way, or
// taken up with nothing played since, is the export's. A feed that never
// takes it, an ended playback that brings no notice to ask it at, or a
// stop while it waits fails the export with words and no file.
// Generated over the playback's state (playing, paused, ended), where it
// is (before, inside, after the range), the seek the feed still carries out
// (none, the same or another, on its way or taken up; or the same one
// carried out and played from for two seconds), how many asks the
// feed refuses once it is free (none, one, two, never), whether buffering
// ends before each report, and whether a report of the position left comes
// while a seek is on its way. The feed stand-in refuses every seek while it
// carries one out (until the buffering after it ends) and then as many as
// the row says. The file's first record time is the range's start, or the
// export fails with the words; never a success from elsewhere.
TEST_F(ExportRecordTest, AnExportWhoseSeekTheFeedRefusedBeginsAtItsStartOrFails) {
  const std::string kSeekLost = "播放没能跳到导出范围的开始，没有生成文件。请重新导出";
  constexpr int64_t kStart = 1700000000000;  // the recording's start on the record clock
  constexpr int64_t kEnd = 120000;
  constexpr int32_t kTarget = static_cast<int32_t>(kCut.start_ms / 1000);
  constexpr int32_t kOther = 15;  // inside the range: a file from there is not the range
  constexpr int kNever = -1;
  constexpr const char* kMediaCalls = "SetMp4SinkRangeAfterMark,PlayPositionBegins,StartMp4Sink";
  enum State { kPlaying, kPaused, kEnded, kStates };
  enum Pending { kNone, kSameOnItsWay, kSameTakenUp, kSamePlayedFrom, kOtherOnItsWay, kOtherTakenUp, kPendings };
  static const char* const kStateNames[] = {"playing", "paused", "ended"};
  static const char* const kPendingNames[] = {
      "no seek on its way",    "the same seek on its way", "the same seek taken up", "the same seek played from",
      "another seek on its way", "another seek taken up"};
  static_assert(std::size(kStateNames) == kStates && std::size(kPendingNames) == kPendings);
  const VideoRecordParam param = request(path("out.mp4").c_str());
  const char byte = 1;
  for (int state = 0; state < kStates; ++state) {
    for (const int64_t at : {5000, 12000, 25000}) {
      if (state == kEnded && at != 25000) continue;  // where the playback ended is its end
      for (int pending = 0; pending < kPendings; ++pending) {
        for (const int refusals : {0, 1, 2, kNever}) {
          for (const bool ends_first : {false, true}) {
            for (const bool stray : {false, true}) {
              SCOPED_TRACE(std::string(kStateNames[state]) + " at " + std::to_string(at / 1000) + " s, " +
                           kPendingNames[pending] + ", the free feed refusing " +
                           (refusals == kNever ? std::string("every ask") : std::to_string(refusals)) +
                           (ends_first ? ", buffering ending before each report" : "") +
                           (stray ? ", a report of the position left while a seek is on its way" : ""));
              dc_.stop_play();
              const PlayCallBacks table = test_callbacks::table();
              ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
              test_callbacks::take();
              seeks_asked();
              fake_media::take_calls();

              // The feed stand-in: where it plays, the seek it carries out.
              struct {
                int64_t at = 0;              // the play time of the next record it pushes
                std::optional<int64_t> busy;  // the seek it carries out (ms)
                bool taken_up = false;        // its buffering notice was sent
                bool stray = false;           // a report of the position left still comes before that
                bool pushes = true;           // neither paused nor at its end
                int refusals = 0;             // asks it refuses while free; kNever: all
              } feed;
              feed.at = at;
              FileBeginning file;
              // After a call into the coordinator: the seeks it asked of the
              // feed, and what it told the recorder.
              const auto settle = [&](bool refused) {
                for (const int32_t seconds : seeks_asked()) {
                  if (!refused) {
                    feed.busy = int64_t{seconds} * 1000;
                    feed.taken_up = false;
                    feed.stray = stray;
                  } else if (!feed.busy && feed.refusals > 0) {
                    --feed.refusals;
                  }
                }
                file.hear(fake_media::take_calls(kMediaCalls));
              };
              const auto notice = [&](int code, void* payload) {
                const bool refuse = feed.busy.has_value() || feed.refusals != 0;
                refuse_seeks_(refuse);
                dc_.on_command(code, payload);
                settle(refuse);
              };
              // One record: its report, then its sound.
              const auto push = [&] {
                DpTimeRange times{static_cast<uint64_t>(feed.at), static_cast<uint64_t>(kEnd)};
                const int64_t record = kStart + feed.at;
                notice(kDpPlayTime, &times);
                dc_.deal_data(kUser, 2, 0, &byte, 1, static_cast<uint64_t>(record));
                file.hear(fake_media::take_calls(kMediaCalls));
                file.play(record);
                feed.at += 1000;
              };
              // What the feed does next.
              const auto step = [&] {
                if (feed.busy && !feed.taken_up) {
                  if (feed.stray) {
                    feed.stray = false;
                    push();
                    return;
                  }
                  // Parked at the new position (a seek also lifts its pause
                  // and its end).
                  feed.at = *feed.busy;
                  feed.taken_up = true;
                  feed.pushes = true;
                  notice(kDpBufferingBegins, nullptr);
                  return;
                }
                if (feed.busy) {
                  notice(kDpBufferingEnds, nullptr);  // still its seek's
                  feed.busy.reset();
                  return;
                }
                if (!feed.pushes) return;
                if (ends_first) {
                  notice(kDpBufferingEnds, nullptr);
                  if (feed.busy) return;  // it took a seek: what it pushes is the stray report
                }
                push();
              };

              push();  // the recording's start on the clock is learnt
              if (state == kPaused) {
                dc_.pause_play();
                feed.pushes = false;
              } else if (state == kEnded) {
                notice(kDpAllStreamsEnded, nullptr);
                feed.pushes = false;
              }
              if (pending != kNone) {
                const bool same = pending == kSameOnItsWay || pending == kSameTakenUp || pending == kSamePlayedFrom;
                refuse_seeks_(false);
                dc_.set_play_position(same ? kTarget : kOther);
                settle(false);
                if (pending != kSameOnItsWay && pending != kOtherOnItsWay) {
                  while (!feed.taken_up) step();
                }
                if (pending == kSamePlayedFrom) {
                  // Carried out, and two seconds played from there (an
                  // export asked again after one that failed).
                  while (feed.busy) step();
                  push();
                  push();
                }
              }
              // The export: its seek refused, as the window asks them.
              refuse_seeks_(true);
              dc_.set_play_position(kTarget);
              seeks_asked();
              feed.refusals = refusals == kNever ? INT_MAX : refusals;
              ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
              ASSERT_TRUE(dc_.start_video_record(&param));
              file.hear(fake_media::take_calls(kMediaCalls));
              for (int i = 0; i < 40; ++i) step();

              const bool asks_again = pending != kSameOnItsWay && pending != kSameTakenUp;
              // Paused with nothing on its way, the feed tells nothing to
              // ask the seek at: the export waits until the stop. At its
              // end it never will.
              const bool waits = pending == kNone && state == kPaused;
              const bool fails = (asks_again && refusals == kNever) || (pending == kNone && state != kPlaying);
              const ExportState export_state = dc_.export_state();
              const bool made = dc_.stop_video_record(ExportEnd::kFinish);
              const std::optional<int64_t> first = file.first();
              const std::string got =
                  made ? (first ? "a file from " + std::to_string((*first - kStart) / 1000) + " s"
                                : std::string("a file with nothing of the range"))
                       : "no file: " + dc_.export_error();
              const std::string want = fails ? "no file: " + kSeekLost : "a file from 10 s";
              EXPECT_EQ(got, want);
              EXPECT_EQ(std::filesystem::exists(path("out.mp4")), !fails);
              if (fails) {
                EXPECT_EQ(export_state, waits ? ExportState::kWaiting : ExportState::kFailed)
                    << "told only at the stop";
              }
              std::filesystem::remove(path("out.mp4"));
              EXPECT_EQ(entries(), 0u) << "no hidden file is left";
            }
          }
        }
      }
    }
  }

  // A plain seek the feed refuses is not asked again: the playback goes
  // on where it is, as before.
  dc_.stop_play();
  const PlayCallBacks table = test_callbacks::table();
  ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
  refuse_seeks_(true);
  dc_.set_play_position(kTarget);
  refuse_seeks_(false);
  EXPECT_EQ(seeks_asked(), std::vector<int32_t>({kTarget}));
  for (uint64_t ms = 12000; ms < 16000; ms += 1000) {
    DpTimeRange times{ms, kEnd};
    dc_.on_command(kDpPlayTime, &times);
    dc_.on_command(kDpBufferingEnds, nullptr);
  }
  EXPECT_EQ(seeks_asked(), std::vector<int32_t>{});
}

// What the recorders of the export streams let into their files, as far as
// marks go: the framework's sound mixer holds one mark of a new position
// (PlayPositionBegins) until its next tick, and LeavePlayPosition drops one
// not yet told; a tick hands it to every export stream's recorder, behind
// the sound already handed over. A recorder heeds a mark, in its turn, only
// when the take-up it came in with reached it after its range was armed
// (one of an earlier seek, still on its way then, opens nothing); its range
// opens at the first sound inside it after that mark and is over at the
// first at or past its end.
class MarkedRecorders {
 public:
  struct File {
    std::optional<int64_t> first, last;
    bool over = false;
  };
  // A call of the media table, as the coordinator made it.
  void hear(const std::string& call) {
    int stream = 0, type = 0;
    long long from = 0, to = 0;
    char sync[64];
    if (std::sscanf(call.c_str(), "CreateStream:%d:%63[^:]:%d", &type, sync, &stream) == 3 && type == 4) {
      recorders_[stream] = Recorder{};
    } else if (std::sscanf(call.c_str(), "SetMp4SinkRangeAfterMark:%d:%lld:%lld", &stream, &from, &to) == 3) {
      Recorder& rec = recorders_[stream];
      rec.range = std::make_pair(int64_t{from}, int64_t{to});
      rec.begun = rec.open = rec.over = rec.taken_up = false;
    } else if (std::sscanf(call.c_str(), "DeleteStream:%d", &stream) == 1) {
      if (const auto it = recorders_.find(stream); it != recorders_.end()) {
        files_[stream] = it->second.file;
        recorders_.erase(it);
      }
    } else if (call == "LeavePlayPosition") {
      mark_waits_ = false;
    } else if (call == "PlayPositionBegins") {
      mark_waits_ = true;
    }
  }
  // The mixer's tick: a waiting mark goes to the recorders.
  void tick() {
    if (!std::exchange(mark_waits_, false)) return;
    for (auto& [stream, rec] : recorders_) {
      rec.taken_up = true;
      rec.queue.push_back(std::nullopt);
    }
  }
  // A sound block of this record time handed to the recorders (behind a
  // waiting mark: the mixer tells it before any block it takes after it).
  void sound(int64_t record) {
    tick();
    for (auto& [stream, rec] : recorders_) rec.queue.push_back(record);
  }
  // The recorders' mixers hand over what they hold.
  void drain() {
    for (auto& [stream, rec] : recorders_) {
      for (const std::optional<int64_t>& item : rec.queue) {
        if (!rec.range || rec.over) continue;
        if (!item) {
          if (!rec.open && rec.taken_up) rec.begun = true;
          continue;
        }
        const bool inside = *item >= rec.range->first && *item < rec.range->second;
        if (!rec.open && rec.begun && inside) rec.open = true;
        if (!rec.open) continue;
        if (*item >= rec.range->second) {
          rec.file.over = rec.over = true;
        } else if (inside) {
          if (!rec.file.first) rec.file.first = *item;
          rec.file.last = *item;
        }
      }
      rec.queue.clear();
    }
  }
  // What the export stream's file was let in (once the stream is deleted).
  File file(int32_t stream) const {
    const auto it = files_.find(stream);
    return it == files_.end() ? File{} : it->second;
  }

 private:
  struct Recorder {
    std::optional<std::pair<int64_t, int64_t>> range;
    bool begun = false, open = false, over = false;
    bool taken_up = false;  // a mark came in since the range was armed
    std::deque<std::optional<int64_t>> queue;  // nullopt: a mark
    File file;
  };
  bool mark_waits_ = false;
  std::map<int32_t, Recorder> recorders_;
  std::map<int32_t, File> files_;
};

// Regression: an export whose seek the feed refused armed its range when
// the feed took the seek asked again, before the position left was let go:
// the mark of an earlier seek's take-up, or the one a held range was given
// at the prepare, could still be on its way then and open the range on the
// position that earlier seek played (inside the range: a file from 15 s
// for the range 10-20 s). And an ask of an export that had ended meanwhile,
// answered late, was taken for the next export's seek, its refusal counted
// against that one.
//
// Generated over every order of up to four steps after an export whose seek
// the feed refused while it played at 25 s: another seek (to 15 s, inside
// the range), the feed taking a seek up or ending its buffering, a report
// with its sound (of the position left while a seek is on its way; a second
// such report is the feed going on without that seek), the mixer's tick, the
// recorders handing over what they hold, a stop, a second export of the same
// range (its seek refused), and such an export made while an ask of the
// first one waits for its answer (the feed then taking that ask or refusing
// it); with the mixer also ticking right after the range is armed or not.
// The feed stand-in refuses every seek while it carries one out (until its
// buffering ends). Then the feed plays on to past the range. Every file
// holds the range from its first record (10 s) and nothing outside it; an
// export stopped early may hold less, one that plays to the end holds all
// of it (to 19 s) unless its seek was lost or refused too often, when it
// fails with the words and no file.
TEST_F(ExportRecordTest, AnExportsRangeOpensOnlyAtItsOwnSeeksTakeUp) {
  const std::string kSeekLost = "播放没能跳到导出范围的开始，没有生成文件。请重新导出";
  constexpr int64_t kClock = 1700000000000;  // the recording's start on the record clock
  constexpr int32_t kTarget = static_cast<int32_t>(kCut.start_ms / 1000);
  constexpr int32_t kOther = 15;
  enum Step {
    kOtherSeek,
    kTakeUp,
    kBufferingEnds,
    kReport,
    kTick,
    kDrain,
    kStop,
    kSecondExport,
    kLateAskTaken,
    kLateAskRefused,
    kSteps
  };
  static const char* const kNames[] = {"another seek",        "the take-up",       "the buffering's end",
                                       "a report",            "a tick",            "the recorders' hand-over",
                                       "a stop",              "a second export",   "a second export while an ask waits, taken",
                                       "a second export while an ask waits, refused"};
  static_assert(std::size(kNames) == kSteps);
  const VideoRecordParam first_param = request(path("one.mp4").c_str());
  const VideoRecordParam second_param = request(path("two.mp4").c_str());
  const char byte = 1;

  struct Row {
    std::vector<Step> steps;
    bool tick_at_arming;
  };
  std::vector<Row> rows;
  std::vector<Step> order;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Each row starts a playback: under a sanitizer the whole table takes tens
  // of minutes. Every order of up to three steps stays, and an even spread
  // of the four-step ones (every kind still at every place).
  constexpr int kFourStepSpread = 37;
#else
  constexpr int kFourStepSpread = 1;
#endif
  int four_steps = 0;
  const std::function<void()> grow = [&] {
    if (order.size() < 4 || four_steps++ % kFourStepSpread == 0)
      for (bool tick : {false, true}) rows.push_back({order, tick});
    if (order.size() == 4) return;
    for (int s = 0; s < kSteps; ++s) {
      order.push_back(Step(s));
      grow();
      order.pop_back();
    }
  };
  grow();

  int made_whole = 0;
  int failing_rows = 0;
  for (const Row& row : rows) {
    std::string trace = row.tick_at_arming ? "the mixer ticking at the arming; " : "";
    for (const Step s : row.steps) trace += std::string(kNames[s]) + ", ";
    trace += ": ";
    fake_media::set_after_call(nullptr);
    dc_.stop_play();
    const PlayCallBacks table = test_callbacks::table();
    ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
    dc_.deal_convert_start_msg(kUser, 2);
    test_callbacks::take();
    seeks_asked();
    fake_media::take_calls();
    std::filesystem::remove(path("one.mp4"));
    std::filesystem::remove(path("two.mp4"));

    MarkedRecorders recorders;
    fake_media::set_after_call([&](const std::string& call) {
      recorders.hear(call);
      if (row.tick_at_arming && call.rfind("SetMp4SinkRangeAfterMark:", 0) == 0) recorders.tick();
    });
    struct {
      int64_t at = 25000;           // the play time of the next record it pushes
      std::optional<int64_t> busy;  // the seek it carries out (ms)
      bool taken_up = false;        // its buffering notice was sent
      bool stray = false;           // a report of the position left came since
    } feed;
    // The exports: each one's stream, and whether its seek went missing
    // (the feed went on without it) or was refused as often as allowed.
    struct Export {
      int32_t stream = 0;
      const VideoRecordParam* param = nullptr;
      bool ended = false;
      int refused = 0;
      bool lost = false;
      // The feed took its seek; the window sought on inside the range after
      // that (the file then holds what plays there).
      bool own_seek = false, moved = false;
    };
    std::vector<Export> exports;
    const auto running = [&]() -> Export* {
      return !exports.empty() && !exports.back().ended ? &exports.back() : nullptr;
    };
    // After a call into the coordinator: what the feed made of its asks.
    const auto settle = [&](bool refused) {
      for (const int32_t seconds : seeks_asked()) {
        if (!refused) {
          if (Export* e = running(); e != nullptr && seconds == kTarget) e->own_seek = true;
          if (Export* e = running(); e != nullptr && seconds == kOther && e->own_seek) e->moved = true;
          feed.busy = int64_t{seconds} * 1000;
          feed.taken_up = false;
          feed.stray = false;
        } else if (Export* e = running(); e != nullptr && seconds == kTarget) {
          ++e->refused;
        }
      }
    };
    const auto notice = [&](int code, void* payload) {
      const bool refuse = feed.busy.has_value();
      refuse_seeks_(refuse);
      dc_.on_command(code, payload);
      settle(refuse);
    };
    const auto push = [&] {
      if (feed.busy && !feed.taken_up) {
        if (feed.stray) {
          // The feed went on without the seek on its way.
          if (Export* e = running(); e != nullptr && *feed.busy == kCut.start_ms) e->lost = true;
          feed.busy.reset();
        } else {
          feed.stray = true;
        }
      }
      DpTimeRange times{static_cast<uint64_t>(feed.at), 120000};
      notice(kDpPlayTime, &times);
      dc_.deal_data(kUser, 2, 0, &byte, 1, static_cast<uint64_t>(kClock + feed.at));
      recorders.sound(kClock + feed.at);
      feed.at += 1000;
    };
    // The file an export's stop (or the next export's start) left: its
    // range from its first record, and nothing outside it.
    std::string problems;  // what this row's files got wrong
    // words_told: the export's own stop told why it failed (one finished by
    // the next export's start leaves the words to that one).
    const auto judge = [&](Export& e, bool made, bool to_the_end, bool words_told = true) {
      e.ended = true;
      const MarkedRecorders::File file = recorders.file(e.stream);
      const std::string name = e.param == &first_param ? "the first export" : "the second export";
      const auto at = [&](const std::optional<int64_t>& record) {
        return record ? std::to_string((*record - kClock) / 1000) + " s" : std::string("nothing");
      };
      if (!made) {
        if (words_told && dc_.export_error() != kSeekLost) problems += name + " failed with " + dc_.export_error() + "; ";
        if (to_the_end && !e.lost && e.refused < kExportSeekRefusalsMax) {
          problems += name + " failed though the feed took its seek (" + std::to_string(e.refused) + " refused); ";
        }
        return;
      }
      if (!std::filesystem::exists(e.param->path)) problems += name + " left no file; ";
      const bool from_start = file.first && (*file.first - kClock == kCut.start_ms ||
                                             (e.moved && *file.first - kClock == int64_t{kOther} * 1000));
      if (file.first && (!from_start || *file.last - kClock >= kCut.end_ms)) {
        problems += name + "'s file holds " + at(file.first) + " to " + at(file.last) + "; ";
      }
      if (to_the_end) {
        if (file.first && file.over && *file.last - kClock == kCut.end_ms - 1000) {
          ++made_whole;
        } else if (!file.first || from_start) {
          problems += name + " played to the end holds " + at(file.first) + " to " + at(file.last) + "; ";
        }
      }
    };
    const auto begin_export = [&](const VideoRecordParam& param) {
      Export* before = running();  // the next start finishes it
      ASSERT_TRUE(dc_.prepare_video_record(&param, kCut));
      ASSERT_TRUE(dc_.start_video_record(&param));
      if (before != nullptr) judge(*before, std::filesystem::exists(before->param->path), false, false);
      exports.push_back({dc_.mp4_stream_id(), &param});
      // The feed carries out the seek there, or took it with nothing played
      // since: the export's own.
      exports.back().own_seek = feed.busy == kCut.start_ms || feed.at == kCut.start_ms;
    };
    // The window's export: its seek to the range's start, refused here.
    const auto window_export = [&](const VideoRecordParam& param) {
      refuse_seeks_(true);
      dc_.set_play_position(kTarget);
      seeks_asked();
      begin_export(param);
    };
    struct LateAsk {
      std::function<void()> job;
      static void run(void* self) { static_cast<LateAsk*>(self)->job(); }
    } late_ask;
    std::optional<bool> late_answer;  // the late ask's answer, once it was armed
    bool late_ask_waits = false;      // for the next ask at a notice
    // The window's own asks are not the late one.
    const auto window_asks = [&](const std::function<void()>& asks) {
      if (late_ask_waits) during_seek_(nullptr, nullptr);
      asks();
      if (late_ask_waits) during_seek_(&LateAsk::run, &late_ask);
    };

    push();  // the recording's start on the clock is learnt
    window_export(first_param);

    // The end of buffering: a seek asked meanwhile is taken up with it.
    const auto buffering_ends = [&] {
      const std::optional<int64_t> busy = feed.busy;
      const bool taken_up = feed.taken_up;
      notice(kDpBufferingEnds, nullptr);
      if (busy && feed.busy == busy) {
        if (!taken_up) feed.at = *busy;
        feed.busy.reset();
      }
    };
    const auto step = [&](Step s) {
      switch (s) {
        case kOtherSeek:
          window_asks([&] {
            refuse_seeks_(feed.busy.has_value());
            dc_.set_play_position(kOther);
            settle(feed.busy.has_value());
          });
          break;
        case kTakeUp:
          if (feed.busy && !feed.taken_up) {
            feed.at = *feed.busy;
            feed.taken_up = true;
            notice(kDpBufferingBegins, nullptr);
          }
          break;
        case kBufferingEnds:
          buffering_ends();
          break;
        case kReport:
          push();
          break;
        case kTick:
          recorders.tick();
          break;
        case kDrain:
          recorders.drain();
          break;
        case kStop:
          if (Export* e = running()) judge(*e, dc_.stop_video_record(ExportEnd::kFinish), false);
          break;
        case kSecondExport:
          window_asks([&] { window_export(second_param); });
          break;
        case kLateAskTaken:
        case kLateAskRefused:
          // The next ask of the feed (an export's seek asked again at a
          // notice) is answered only after the first export was stopped
          // and a second one made.
          if (late_answer) break;
          late_answer = s == kLateAskTaken;
          late_ask.job = [&, taken = *late_answer] {
            late_ask_waits = false;
            if (Export* e = running()) judge(*e, dc_.stop_video_record(ExportEnd::kFinish), false);
            window_export(second_param);
            refuse_seeks_(!taken);
            if (taken) {
              // The late ask (the first export's seek) goes on its way.
              feed.busy = kCut.start_ms;
              feed.taken_up = false;
              feed.stray = false;
            }
          };
          late_ask_waits = true;
          during_seek_(&LateAsk::run, &late_ask);
          break;
        case kSteps:
          break;
      }
    };
    for (const Step s : row.steps) step(s);
    // The feed plays on: it takes up what it carries out, ends its
    // buffering, and plays to past the range; the mixers keep up.
    for (int i = 0; i < 30; ++i) {
      recorders.tick();
      recorders.drain();
      if (feed.busy && !feed.taken_up) {
        feed.at = *feed.busy;
        feed.taken_up = true;
        notice(kDpBufferingBegins, nullptr);
      } else if (feed.busy) {
        buffering_ends();
      } else {
        push();
      }
    }
    during_seek_(nullptr, nullptr);
    recorders.tick();
    recorders.drain();
    if (Export* e = running()) {
      const bool made = dc_.stop_video_record(ExportEnd::kFinish);
      judge(*e, made, true);
    }
    fake_media::set_after_call(nullptr);
    if (!problems.empty() && ++failing_rows <= 3) ADD_FAILURE() << trace << problems;
  }
  std::printf("%zu rows, %d failing, %d files of the whole range\n", rows.size(), failing_rows, made_whole);
  EXPECT_EQ(failing_rows, 0);
  EXPECT_GT(made_whole, 0);
}

// Regression: an ask of an export's seek answered only after that export
// was stopped and the next one made (its own seek refused) counted for the
// next one: taken, it armed that export's range with no ask of its own;
// refused, it counted against that export's allowance, which then failed
// with kExportSeekRefusalsMax - 1 refusals of its own. The ask now belongs
// to the export that made it: the next export waits for its own ask, which
// the feed refuses kExportSeekRefusalsMax - 1 times and then takes, and
// its file is made.
TEST_F(ExportRecordTest, AnAskOfAnEndedExportIsNoConcernOfTheNext) {
  constexpr int64_t kClock = 1700000000000;
  constexpr int32_t kTarget = static_cast<int32_t>(kCut.start_ms / 1000);
  const VideoRecordParam first = request(path("one.mp4").c_str());
  const VideoRecordParam second = request(path("two.mp4").c_str());
  const std::string armed = "SetMp4SinkRangeAfterMark:602:" + std::to_string(kClock + kCut.start_ms);
  const char byte = 1;
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "the late ask taken" : "the late ask refused");
    dc_.stop_play();
    const PlayCallBacks table = test_callbacks::table();
    ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
    fake_media::reset();
    dc_.deal_convert_start_msg(kUser, 2);
    DpTimeRange times{25000, 120000};
    dc_.on_command(kDpPlayTime, &times);
    dc_.deal_data(kUser, 2, 0, &byte, 1, static_cast<uint64_t>(kClock + 25000));

    refuse_seeks_(true);
    dc_.set_play_position(kTarget);
    ASSERT_TRUE(dc_.prepare_video_record(&first, kCut));
    ASSERT_TRUE(dc_.start_video_record(&first));
    struct Late {
      std::function<void()> job;
      static void run(void* self) { static_cast<Late*>(self)->job(); }
    } late;
    late.job = [&] {
      EXPECT_FALSE(dc_.stop_video_record(ExportEnd::kFinish));
      refuse_seeks_(true);
      dc_.set_play_position(kTarget);
      ASSERT_TRUE(dc_.prepare_video_record(&second, kCut));
      ASSERT_TRUE(dc_.start_video_record(&second));
      refuse_seeks_(!taken);
    };
    during_seek_(&Late::run, &late);
    fake_media::take_calls();
    refuse_seeks_(false);
    dc_.on_command(kDpBufferingEnds, nullptr);  // the first export's seek asked again
    during_seek_(nullptr, nullptr);
    const auto ranges = [] {
      Calls out;
      for (const std::string& call : fake_media::take_calls("SetMp4SinkRangeAfterMark")) {
        const std::string range = call.substr(0, call.rfind(':'));
        if (range.find(std::to_string(INT64_MAX - 1)) == std::string::npos) out.push_back(range);  // not a held one
      }
      return out;
    };
    EXPECT_EQ(ranges(), Calls{}) << "armed by an ask of the first export";
    if (taken) dc_.on_command(kDpBufferingBegins, nullptr);  // that seek carried out
    refuse_seeks_(true);
    for (int i = 1; i < kExportSeekRefusalsMax; ++i) dc_.on_command(kDpBufferingEnds, nullptr);
    EXPECT_NE(dc_.export_state(), ExportState::kFailed) << dc_.export_error();
    refuse_seeks_(false);
    dc_.on_command(kDpBufferingEnds, nullptr);
    EXPECT_EQ(ranges(), Calls({armed})) << "armed at its own ask";
    dc_.on_command(kDpBufferingBegins, nullptr);
    dc_.on_command(kDpBufferingEnds, nullptr);
    EXPECT_NE(dc_.export_state(), ExportState::kFailed) << dc_.export_error();
    EXPECT_TRUE(dc_.stop_video_record(ExportEnd::kFinish)) << dc_.export_error();
    EXPECT_TRUE(std::filesystem::exists(second.path));
    std::filesystem::remove(second.path);
  }
}

// Regression: an ask of an export's seek made at a notice while that export
// ran, and answered only after the window had stopped it, asked the next
// export's seek and prepared that export on it, moved the playback to where
// the ended export wanted: the next export's range opened at that seek's
// take-up, and its file, told made, began at 10 s for a range from 1-9 s.
// The seek the next export took is replaced then: it asks its own again.
//
// Generated for the next export's range starting at every second up to the
// range's end (20 s), the late ask taken or refused by the feed, and that
// answer coming after the next export was prepared (on its seek still to be
// taken up, or on one the feed took up before the late ask), or the notice
// that would ask it coming only after that prepare (the ended export then
// asks the feed nothing). The feed carries out the seek it took last; an
// export asks its seek again at the end of buffering. Every file is made and
// begins at its range's start, but for an export whose position was taken
// up already when the late ask moved the playback: its range may be open
// by then, and it fails with the words of a lost seek.
TEST_F(ExportRecordTest, AnAskOfAnEndedExportNeverMovesTheNextExportsPlayback) {
  constexpr int64_t kClock = 1700000000000;
  constexpr int32_t kTarget = static_cast<int32_t>(kCut.start_ms / 1000);
  const VideoRecordParam first = request(path("one.mp4").c_str());
  const VideoRecordParam second = request(path("two.mp4").c_str());
  const char byte = 1;
  enum Order {
    kAnsweredLate,         // the answer comes after the next prepare, its seek still to be taken up
    kAnsweredLateTakenUp,  // so, but the next export's seek was taken up before the late ask
    kNoticeAfter,          // the notice that would ask comes after the next prepare
  };
  const char* const kOrderNames[] = {", answered after the next prepare",
                                     ", answered after the next prepare on a position taken up",
                                     ", its notice after the next prepare"};
  struct Row {
    int32_t next_start;
    bool taken;  // the feed's answer to the ended export's ask
    Order order;
  };
  std::vector<Row> rows;
  for (int32_t next_start = 0; next_start * 1000 < kCut.end_ms; ++next_start) {
    for (const bool taken : {true, false}) {
      for (const Order order : {kAnsweredLate, kAnsweredLateTakenUp, kNoticeAfter}) {
        rows.push_back({next_start, taken, order});
      }
    }
  }
  const std::string kSeekLost = "播放没能跳到导出范围的开始，没有生成文件。请重新导出";
  int failing_rows = 0;
  int lost = 0;  // exports failed with the words of a lost seek
  for (const Row& row : rows) {
    const std::string trace = "next export from " + std::to_string(row.next_start) + " s, the ended export's ask " +
                              (row.taken ? "taken" : "refused") +
                              kOrderNames[row.order];
    SCOPED_TRACE(trace);
    fake_media::set_after_call(nullptr);
    dc_.stop_play();
    const PlayCallBacks table = test_callbacks::table();
    ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
    fake_media::reset();
    MarkedRecorders recorders;
    fake_media::set_after_call([&](const std::string& call) { recorders.hear(call); });
    dc_.deal_convert_start_msg(kUser, 2);
    DpTimeRange times{25000, 120000};
    dc_.on_command(kDpPlayTime, &times);
    dc_.deal_data(kUser, 2, 0, &byte, 1, static_cast<uint64_t>(kClock + 25000));
    recorders.sound(kClock + 25000);

    // The first export's seek refused: it asks again at the next notice.
    refuse_seeks_(true);
    dc_.set_play_position(kTarget);
    ASSERT_TRUE(dc_.prepare_video_record(&first, kCut));
    ASSERT_TRUE(dc_.start_video_record(&first));
    const ExportCut next_cut{int64_t{row.next_start} * 1000, kCut.end_ms, ExportCut::kNothingHeard};
    // The window stops the first export, asks the next one's seek (taken)
    // and prepares it.
    struct Next {
      std::function<void()> job;
      static void run(void* self) { static_cast<Next*>(self)->job(); }
    } next;
    next.job = [&] {
      dc_.stop_video_record(ExportEnd::kFinish);
      refuse_seeks_(false);
      if (row.order != kAnsweredLateTakenUp) dc_.set_play_position(row.next_start);
      ASSERT_TRUE(dc_.prepare_video_record(&second, next_cut));
      ASSERT_TRUE(dc_.start_video_record(&second));
      refuse_seeks_(!row.taken);
    };
    if (row.order == kAnsweredLateTakenUp) {
      // The window's seek for the next export, taken and taken up while
      // the first export still waits for its own.
      refuse_seeks_(false);
      dc_.set_play_position(row.next_start);
      dc_.on_command(kDpBufferingBegins, nullptr);
    }
    seeks_asked();
    if (row.order == kNoticeAfter) {
      next.job();
      seeks_asked();
    } else {
      during_seek_(&Next::run, &next);
    }
    refuse_seeks_(!row.taken);
    dc_.on_command(kDpBufferingEnds, nullptr);  // the first export's seek asked again, if it still runs
    during_seek_(nullptr, nullptr);
    refuse_seeks_(false);
    if (row.order == kNoticeAfter) {
      EXPECT_EQ(seeks_asked(), std::vector<int32_t>{}) << "an ask of the ended export";
    }
    const int32_t stream = dc_.mp4_stream_id();

    // The feed carries out the seek it took last, and then one asked again
    // at the end of its buffering.
    int played = -1;
    int carried_out = -1;
    for (int round = 0;; ++round) {
      int last = -1;
      const int count = seeks_taken_(&last);
      if (count == carried_out) break;
      ASSERT_LT(round, 3) << "the feed is asked seek after seek";
      carried_out = count;
      played = last;
      dc_.on_command(kDpBufferingBegins, nullptr);
      dc_.on_command(kDpBufferingEnds, nullptr);
    }
    bool failed_told = false;
    for (int64_t at = int64_t{played} * 1000; at <= kCut.end_ms + 2000; at += 1000) {
      DpTimeRange now{static_cast<uint64_t>(at), 120000};
      dc_.on_command(kDpPlayTime, &now);
      dc_.deal_data(kUser, 2, 0, &byte, 1, static_cast<uint64_t>(kClock + at));
      recorders.sound(kClock + at);
      recorders.tick();
      recorders.drain();
      if (dc_.export_state() == ExportState::kFailed) failed_told = true;
    }
    const bool made = dc_.stop_video_record(ExportEnd::kFinish);
    fake_media::set_after_call(nullptr);
    const MarkedRecorders::File file = recorders.file(stream);
    std::string problem;
    const bool may_fail = row.order == kAnsweredLateTakenUp && row.taken && row.next_start != kTarget;
    if (!made && may_fail && dc_.export_error() == kSeekLost && !std::filesystem::exists(second.path)) {
      ++lost;
    } else if (!made || failed_told) {
      problem = "not made: " + dc_.export_error();
    } else if (!file.first || *file.first - kClock != next_cut.start_ms) {
      problem = "made, from " + (file.first ? std::to_string(*file.first - kClock) + " ms" : std::string("nothing"));
    }
    if (!problem.empty() && ++failing_rows <= 5) ADD_FAILURE() << problem;
    std::filesystem::remove(second.path);
    std::filesystem::remove(first.path);
  }
  std::printf("%zu rows, %d failing, %d failed with a lost seek\n", rows.size(), failing_rows, lost);
  EXPECT_EQ(failing_rows, 0);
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
