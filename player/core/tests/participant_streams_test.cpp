// Participants' streams and frame routing through the coordinator, with a
// logged media table: what is created, attached, started, stopped and given
// back, in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/include/zr_media_render.h"
#include "avcore/video/video_packet_writer.h"
#include "player/core/data_coordinator.h"
#include "player/core/tests/fake_feed.h"
#include "player/core/tests/fake_media.h"
#include "player/core/tests/started_coordinator.h"
#include "player/core/tests/test_callbacks.h"
#include "recfeed/layout_timeline.h"

namespace {

using Calls = std::vector<std::string>;
constexpr int32_t kUser = 12345678;
constexpr const char* kStreamCalls =
    "CreateStream,SetDisplayWindow,StartStream,StopStream,DeleteStream,RemoveDisplayWindow,SetAudioRender,"
    "GEO_AddStreamInfo,GEO_RemoveStreamInfo,GEO_SetGraphicManagerActor";

class ParticipantStreamsTest : public StartedCoordinatorTest {
 protected:
  Calls streams() { return fake_media::take_calls(kStreamCalls); }
};

TEST_F(ParticipantStreamsTest, AudioFirstThenVideoThenVideoStopsWhileAudioRuns) {
  dc_.deal_convert_start_msg(kUser, 2);
  EXPECT_EQ(test_callbacks::take(), Calls({"acquire:12345678:0:0"}));  // hidden
  EXPECT_EQ(streams(), Calls({"CreateStream:3:12345678:501", "SetAudioRender:501:null output", "StartStream:501"}));
  EXPECT_TRUE(dc_.users().at(kUser).close_camera);

  dc_.deal_convert_start_msg(kUser, 1);
  // A shown window; the hidden one goes back.
  EXPECT_EQ(test_callbacks::take(), Calls({"acquire:12345678:0:1", "release:7001:0"}));
  EXPECT_EQ(streams(),
            Calls({"CreateStream:1:12345678:101", "SetDisplayWindow:101:7002:-2:-2", "StartStream:101"}));
  ParticipantEntry entry = dc_.users().at(kUser);
  EXPECT_FALSE(entry.close_camera);
  EXPECT_EQ(entry.window_hd, 7002u);
  EXPECT_EQ(entry.audio_id, 501);

  dc_.deal_convert_start_msg(kUser, 1);  // already running: nothing
  EXPECT_EQ(test_callbacks::take(), Calls{});
  EXPECT_EQ(streams(), Calls{});

  dc_.deal_convert_stop_msg(kUser, 1);
  EXPECT_EQ(streams(), Calls({"RemoveDisplayWindow:101:7002", "StopStream:101", "DeleteStream:101"}));
  EXPECT_EQ(test_callbacks::take(), Calls({"release:7002:1"}));  // kept as a closed camera
  EXPECT_TRUE(dc_.users().at(kUser).close_camera);

  dc_.deal_convert_stop_msg(kUser, 2);
  EXPECT_EQ(streams(), Calls({"StopStream:501", "DeleteStream:501"}));
  EXPECT_EQ(test_callbacks::take(), Calls({"release:7002:0"}));
  EXPECT_TRUE(dc_.users().empty());
}

TEST_F(ParticipantStreamsTest, DocumentTakesTheLayoutRectAndRegistersWithTheEngine) {
  recfeed::DpLayout layout;
  recfeed::LayoutWindow shared;
  shared.x = 100, shared.y = 50, shared.width = 1280, shared.height = 720;
  layout.windows[{0, 2}] = shared;
  dc_.update_layout_rects(layout);

  dc_.deal_convert_start_msg(kUser, 3);
  EXPECT_EQ(test_callbacks::take(), Calls({"acquire:12345678:1:1"}));
  EXPECT_EQ(streams(), Calls({"CreateStream:11:-:1301", "SetDisplayWindow:1301:7001:0:0", "StartStream:1301",
                              "GEO_AddStreamInfo:0:2:1301:1"}));
  EXPECT_EQ(dc_.users().at(kUser).data_rect.width, 1280);

  dc_.deal_convert_stop_msg(kUser, 3);
  EXPECT_EQ(streams(), Calls({"GEO_RemoveStreamInfo:7001:2:1301:1", "DeleteStream:1301"}));
  EXPECT_EQ(test_callbacks::take(), Calls({"release:7001:0"}));
}

TEST_F(ParticipantStreamsTest, WhiteboardSetsTheBoardActor) {
  dc_.deal_convert_start_msg(kUser, 4);
  EXPECT_EQ(streams(), Calls({"CreateStream:9:-:1401", "GEO_SetGraphicManagerActor:1", "SetDisplayWindow:1401:7001:0:0",
                              "StartStream:1401", "GEO_AddStreamInfo:0:2:1401:1"}));
}

// A window obtained for a stream that then fails is given back, and the
// table stays as it was; when the stream could not start on it, the way it
// goes back tells its tile why nothing will show (OpenGL or another cause).
TEST_F(ParticipantStreamsTest, FailedStreamGivesItsWindowBack) {
  struct Case {
    const char* what;
    int32_t media_type;
    fake_media::Knobs knobs;
    const char* release;  // how the window goes back: its tile says why nothing shows
  };
  const auto knobs = [](auto change) {
    fake_media::Knobs k;
    change(k);
    return k;
  };
  const std::vector<Case> cases = {
      {"video not created", 1, knobs([](auto& k) { k.create_stream = -10000; }), "release:7001:0"},
      {"video not attached", 1, knobs([](auto& k) { k.set_display = -9991; }), "release:7001:0"},
      {"document not started", 3, knobs([](auto& k) { k.start_stream = -1; }), "release:7001:4"},
      {"video without OpenGL", 1, knobs([](auto& k) { k.start_stream = kRenderNoOpenGl; }), "release:7001:3"},
      {"document without OpenGL", 3, knobs([](auto& k) { k.start_stream = kRenderNoOpenGl; }), "release:7001:3"},
      {"whiteboard without OpenGL", 4, knobs([](auto& k) { k.start_stream = kRenderNoOpenGl; }), "release:7001:3"},
      {"audio without a device", 2, knobs([](auto& k) { k.set_audio_render = -9977; }), "release:7001:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_media::knobs() = c.knobs;
    test_callbacks::reset();
    dc_.deal_convert_start_msg(kUser, c.media_type);
    const Calls calls = test_callbacks::take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], c.release);
    const ParticipantEntry entry = dc_.users().at(kUser);
    EXPECT_EQ(entry.window_hd, 0u);
    EXPECT_EQ(entry.doc_whd, 0u);
    EXPECT_EQ(entry.video_id + entry.audio_id + entry.doc_vid, 0);
  }
}

TEST_F(ParticipantStreamsTest, FramesAreRoutedByMediaAndDataType) {
  dc_.deal_convert_start_msg(kUser, 2);
  dc_.deal_convert_start_msg(kUser, 1);
  dc_.deal_convert_start_msg(kUser, 3);
  fake_media::take_calls();
  const uint8_t frame[16] = {};
  struct Case {
    int32_t user, media_type, data_type, length;
    Calls expected;
  };
  const std::vector<Case> cases = {
      {kUser, 1, 0, 16, {"PushFrame:101:1:16"}},
      {kUser, 2, 0, 12, {"PushFrame:501:1:12"}},
      {kUser, 3, 0, 10, {"PushFrame:1301:1:10"}},
      {kUser, 3, 7, 9, {"GEO_PushCmdData:9"}},
      {kUser, 4, 0, 8, {"GEO_PushCmdData:8"}},
      {kUser, 5, 0, 8, {}},
      {87654321, 1, 0, 16, {}},  // not in the table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    dc_.deal_data(c.user, c.media_type, c.data_type, frame, c.length);
    EXPECT_EQ(fake_media::take_calls("PushFrame,GEO_PushCmdData"), c.expected);
  }
}

// Sound and pictures reach their streams on record time: unstamped
// pictures stamped with it, stamps of each sender's own clock (here 5 s
// ahead of the recorder's, and 3 min behind) taken to it; what is neither
// goes as it came.
TEST_F(ParticipantStreamsTest, SoundAndPicturesReachTheirStreamsOnRecordTime) {
  constexpr int32_t kBehind = kUser + 3;
  for (int32_t user : {kUser, kBehind}) {
    dc_.deal_convert_start_msg(user, 2);
    dc_.deal_convert_start_msg(user, 1);
  }
  dc_.deal_convert_start_msg(kUser, 3);
  constexpr int64_t kAhead = 5000;
  constexpr int64_t kBehindBy = -180000;
  constexpr uint64_t kRecordTime = 1700000004321;
  const auto picture = [](uint64_t stamp) {
    avcore::VideoPacketFields fields;
    fields.width = 320;
    fields.height = 240;
    fields.timestamp = stamp;
    const uint8_t unit[] = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
    std::vector<uint8_t> packet(avcore::VideoPacketSize(unit, sizeof unit));
    avcore::WriteVideoPacketTo(packet.data(), unit, sizeof unit, fields);
    return packet;
  };
  const auto sound = [](uint64_t stamp) {
    avcore::audio::AudioPacketFormat format;
    format.sampleRate = 8000;
    format.bitsPerSample = 16;
    format.channels = 1;
    format.codecIndex = 1;
    const uint8_t payload[160] = {};
    std::vector<uint8_t> packet(sizeof payload + avcore::audio::kAudioPacketOverheadBytes);
    avcore::audio::WriteAudioPacket(payload, sizeof payload, stamp, format, packet.data(),
                                    static_cast<int>(packet.size()));
    return packet;
  };
  // Both packet forms end in their stamp.
  const auto stamp_of = [](const std::vector<uint8_t>& packet) {
    uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp |= uint64_t{packet[packet.size() - 8 + i]} << (8 * i);
    return stamp;
  };
  std::vector<uint8_t> not_sound = sound(kRecordTime + kAhead);
  not_sound[2] = 11;  // an extension too short for the stamp
  struct Case {
    const char* what;
    int32_t user;
    int32_t media_type;
    std::vector<uint8_t> frame;
    uint64_t record_time;
    uint64_t pushed_stamp;
  } cases[] = {
      {"unstamped camera picture", kUser, 1, picture(0), kRecordTime, kRecordTime},
      {"sound, its sender 5 s ahead", kUser, 2, sound(kRecordTime + kAhead), kRecordTime, kRecordTime},
      {"its stamped picture, held up 20 ms on its way", kUser, 1, picture(kRecordTime + 40 + kAhead),
       kRecordTime + 60, kRecordTime + 40},
      {"its next sound", kUser, 2, sound(kRecordTime + 20 + kAhead), kRecordTime + 20, kRecordTime + 20},
      {"sound, its sender 3 min behind", kBehind, 2, sound(kRecordTime + kBehindBy), kRecordTime, kRecordTime},
      {"its stamped picture", kBehind, 1, picture(kRecordTime + 40 + kBehindBy), kRecordTime + 40,
       kRecordTime + 40},
      {"unstamped document picture", kUser, 3, picture(0), kRecordTime + 80, kRecordTime + 80},
      {"a sound packet whose lengths do not add up", kUser, 2, not_sound, kRecordTime, kRecordTime + kAhead},
      {"a picture without record time", kUser, 1, picture(kRecordTime + kAhead), 0, kRecordTime + kAhead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dc_.deal_data(c.user, c.media_type, 0, c.frame.data(), static_cast<int32_t>(c.frame.size()), c.record_time);
    const std::vector<uint8_t> pushed = fake_media::last_frame();
    ASSERT_EQ(pushed.size(), c.frame.size());
    EXPECT_EQ(stamp_of(pushed), c.pushed_stamp);
    // Nothing but the stamp changes.
    EXPECT_TRUE(std::equal(pushed.begin(), pushed.end() - 8, c.frame.begin()));
  }
}

TEST_F(ParticipantStreamsTest, OneQosReportForFramesInQuickSuccession) {
  dc_.deal_convert_start_msg(kUser, 2);
  fake_media::take_calls();
  const uint8_t frame[4] = {};
  dc_.deal_data(kUser, 2, 0, frame, 4);
  dc_.deal_data(kUser, 2, 0, frame, 4);
  EXPECT_EQ(fake_media::take_calls("GetQos,GetSoundBlendRecvQueueSize"),
            Calls({"GetQos", "GetSoundBlendRecvQueueSize:501"}));
}

// A seek keeps every camera window where it is: the participants whose
// streams go on start again without a window request (each one waits for
// the GUI thread, and the feed's push thread made one or two for each
// participant in turn before the last one got its pictures), whichever of
// sound and pictures comes first; one without a camera keeps its hidden
// window, which its sound's end gives back. A document starts anew: its
// window is hidden and its stream dropped, and its next start asks again.
TEST_F(ParticipantStreamsTest, ASeekKeepsCameraWindowsAndAsksForNone) {
  struct Case {
    const char* what;
    bool sound_first;
  } cases[] = {{"sound starts again first", true}, {"pictures start again first", false}};
  int32_t users_base = kUser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t with_document = users_base;
    const int32_t without_camera = users_base + 4;
    std::vector<int32_t> cameras;
    for (int32_t user = users_base; user < without_camera; ++user) cameras.push_back(user);
    users_base += 10;
    for (int32_t user : cameras) {
      dc_.deal_convert_start_msg(user, 2);
      dc_.deal_convert_start_msg(user, 1);
    }
    dc_.deal_convert_start_msg(without_camera, 2);
    dc_.deal_convert_start_msg(with_document, 3);
    const std::map<int32_t, ParticipantEntry> before = dc_.users();
    const ParticipantEntry& document = before.at(with_document);
    ASSERT_TRUE(before.at(without_camera).close_camera);
    test_callbacks::take();
    fake_media::take_calls();

    dc_.set_play_position(30);
    EXPECT_EQ(test_callbacks::take(), Calls({"release:" + std::to_string(document.doc_whd) + ":2"}));
    EXPECT_EQ(streams(), Calls({"DeleteStream:" + std::to_string(document.doc_vid),
                                "GEO_RemoveStreamInfo:" + std::to_string(document.doc_whd) + ":2:" +
                                    std::to_string(document.doc_vid) + ":1"}));

    for (int32_t user : cameras) {
      dc_.deal_convert_start_msg(user, c.sound_first ? 2 : 1);
      dc_.deal_convert_start_msg(user, c.sound_first ? 1 : 2);
    }
    dc_.deal_convert_start_msg(without_camera, 2);
    EXPECT_EQ(test_callbacks::take(), Calls{});
    EXPECT_EQ(streams(), Calls{});  // streams reused on the windows they had
    for (int32_t user : cameras) {
      const ParticipantEntry entry = dc_.users().at(user);
      EXPECT_EQ(entry.window_hd, before.at(user).window_hd);
      EXPECT_FALSE(entry.close_camera);
    }
    const ParticipantEntry hidden = dc_.users().at(without_camera);
    EXPECT_EQ(hidden.window_hd, before.at(without_camera).window_hd);
    EXPECT_TRUE(hidden.close_camera);

    dc_.deal_convert_start_msg(with_document, 3);
    const Calls asked = test_callbacks::take();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "acquire:" + std::to_string(with_document) + ":1:1");
    dc_.deal_convert_stop_msg(with_document, 3);
    test_callbacks::take();
    dc_.deal_convert_stop_msg(without_camera, 2);
    EXPECT_EQ(test_callbacks::take(), Calls({"release:" + std::to_string(hidden.window_hd) + ":0"}));
  }
}

// A stroke is drawn with the sound and pictures recorded with it: the
// coordinator's own thread hands it to the engine once the record clock
// reaches its record time, not when the feed delivers it ahead of that.
TEST_F(ParticipantStreamsTest, DrawCommandsWaitForTheRecordClock) {
  dc_.deal_convert_start_msg(kUser, 4);
  fake_media::take_calls();
  fake_media::set_clock(10000);
  const char command[16] = {};
  struct Case {
    int32_t media_type, data_type, length;
  } cases[] = {{4, 1, 11}, {3, 2, 12}};  // whiteboard, document
  for (const Case& c : cases) dc_.deal_data(kUser, c.media_type, c.data_type, command, c.length, 10500);
  dc_.deal_data(kUser, 4, 1, command, 13, 10600);
  EXPECT_EQ(fake_media::take_calls("GEO_PushCmdData"), Calls{});
  fake_media::set_clock(10500);
  ASSERT_TRUE(fake_media::wait_for_call("GEO_PushCmdData:12"));
  EXPECT_EQ(fake_media::take_calls("GEO_PushCmdData"), Calls({"GEO_PushCmdData:11", "GEO_PushCmdData:12"}));
  fake_media::set_clock(10600);
  ASSERT_TRUE(fake_media::wait_for_call("GEO_PushCmdData:13"));
}

// A seek drops what waits for the position left (also what the feed
// delivered until its push thread parked), applies at once the earlier
// commands fetched to rebuild the page, and paces the new position's
// commands once the clock tells it.
TEST_F(ParticipantStreamsTest, SeekDropsHeldDrawCommandsAndAppliesTheCatchUpAtOnce) {
  dc_.deal_convert_start_msg(kUser, 4);
  fake_media::set_clock(50000, 1, 1);
  const char command[16] = {};
  dc_.deal_data(kUser, 4, 1, command, 11, 50100);
  dc_.set_play_position(20);
  dc_.deal_data(kUser, 4, 1, command, 12, 50200);  // delivered before the feed parked
  dc_.on_command(kDpBufferingBegins, nullptr);
  dc_.deal_data(kUser, 4, 1, command, 13, 20500);   // the new position's first
  dc_.deal_data(kUser, 4, 1, command, 14, 18000);   // the page it continues
  dc_.deal_data(kUser, 4, 1, command, 15, 19000);
  EXPECT_EQ(fake_media::take_calls("GEO_PushCmdData"), Calls({"GEO_PushCmdData:14", "GEO_PushCmdData:15"}));
  // The new position's sound sets the clock anew past everything offered.
  fake_media::set_clock(60000, 1, 2);
  ASSERT_TRUE(fake_media::wait_for_call("GEO_PushCmdData:13"));
  EXPECT_EQ(fake_media::take_calls("GEO_PushCmdData"), Calls({"GEO_PushCmdData:13"}));
}

// A seek asked for while the feed buffered brings no buffering notice of
// its own: a later underrun must not take the new position's strokes.
TEST_F(ParticipantStreamsTest, UnderrunAfterASeekDropsNoDrawCommand) {
  dc_.deal_convert_start_msg(kUser, 4);
  fake_media::set_clock(50000, 1, 1);
  dc_.on_command(kDpBufferingBegins, nullptr);
  dc_.set_play_position(20);
  dc_.on_command(kDpBufferingEnds, nullptr);
  const char command[16] = {};
  dc_.deal_data(kUser, 4, 1, command, 11, 20500);
  fake_media::set_clock(20000, 1, 2);
  dc_.on_command(kDpBufferingBegins, nullptr);
  fake_media::set_clock(20500, 1, 2);
  ASSERT_TRUE(fake_media::wait_for_call("GEO_PushCmdData:11"));
}

// Until the feed takes up a seek (its buffering notice), a position report
// tells the position being left: it does not reach the window, where an
// export waiting for its range would start on it.
TEST_F(ParticipantStreamsTest, PositionReportsOfThePositionASeekLeavesAreNotPassedOn) {
  DpTimeRange left{15000, 50000};
  DpTimeRange sought{10000, 50000};
  dc_.set_play_position(10);
  test_callbacks::take();
  dc_.on_command(kDpPlayTime, &left);
  EXPECT_EQ(test_callbacks::take(), Calls{});
  dc_.on_command(kDpBufferingBegins, nullptr);
  dc_.on_command(kDpPlayTime, &sought);
  EXPECT_EQ(test_callbacks::take(), Calls({"catch_empty", "position:10000:50000"}));
}

// A seek the feed accepts but never carries out (its task found no
// recording at that time) brings no buffering notice: the feed goes on at
// the position left. The report in flight at the click is not passed on;
// the next one ends the seek, and the sound plays again from there.
TEST_F(ParticipantStreamsTest, ASeekTheFeedNeverTakesUpEndsWithItsNextReport) {
  const uint8_t frame[32] = {};
  dc_.deal_convert_start_msg(kUser, 2);
  const std::string pushed = "PushFrame:" + std::to_string(dc_.users().at(kUser).audio_id) + ":1:32";
  dc_.set_play_position(10);
  test_callbacks::take();
  fake_media::take_calls();
  int64_t at = 15000;
  for (int n = 0; n < 5; ++n, at += 20) dc_.deal_data(kUser, 2, 0, frame, sizeof frame, at);
  DpTimeRange in_flight{15000, 50000};
  dc_.on_command(kDpPlayTime, &in_flight);
  for (int n = 0; n < 50; ++n, at += 20) dc_.deal_data(kUser, 2, 0, frame, sizeof frame, at);
  EXPECT_EQ(test_callbacks::take(), Calls{});
  EXPECT_EQ(fake_media::take_calls("PushFrame"), Calls{}) << "sound of the position left after the click";
  DpTimeRange went_on{16000, 50000};
  dc_.on_command(kDpPlayTime, &went_on);
  EXPECT_EQ(test_callbacks::take(), Calls({"position:16000:50000"}));
  dc_.deal_data(kUser, 2, 0, frame, sizeof frame, at);
  EXPECT_EQ(fake_media::take_calls("PushFrame"), Calls({pushed})) << "the sound stays muted";
}

TEST_F(ParticipantStreamsTest, StopOfAnUnknownUserDoesNothing) {
  dc_.deal_convert_stop_msg(kUser, 1);
  EXPECT_EQ(streams(), Calls{});
  EXPECT_EQ(test_callbacks::take(), Calls{});
}


// A stream's end as the feed tells it, about a second ahead of what is
// heard: the stream stops once the record clock reached its last frame and
// the tail after it, so what it still holds is heard and shown (the last
// second of a participant who leaves, and of the recording, was lost).
class StreamEndTest : public ParticipantStreamsTest {
 protected:
  static constexpr int64_t kLast = 60000;  // record time of the stream's last frame
  void end(int32_t media) {
    DpStreamState state{1, static_cast<uint32_t>(kUser), 0, media, 1};
    dc_.on_command(kDpStreamStopped, &state);
  }
  void start(int32_t media) {
    DpStreamState state{1, static_cast<uint32_t>(kUser), 0, media, 0};
    dc_.on_command(kDpStreamStarted, &state);
  }
  // A notice that carries nothing for the streams: the feed's next call.
  void next_notice() {
    DpTimeRange play{1000, 90000};
    dc_.on_command(kDpPlayTime, &play);
  }
  // Whether the feed refuses the seeks asked of it from now on.
  static void refuse_seeks(bool refuse) {
    player_test::feed_symbol<FakeFeedRefuseSeeks>("fake_feed_refuse_seeks")(refuse);
  }
  void TearDown() override {
    refuse_seeks(false);
    ParticipantStreamsTest::TearDown();
  }
  bool stopped(int32_t media) {
    const auto users = dc_.users();
    auto it = users.find(kUser);
    if (it == users.end()) return true;
    return media == 2 ? it->second.audio_id == 0 : media == 1 ? it->second.video_id == 0 : it->second.doc_vid == 0;
  }
};

TEST_F(StreamEndTest, AStreamEndsWhenItsLastFrameIsHeard) {
  const uint8_t frame[32] = {};
  constexpr int64_t kTail = StreamEndQueue::kTailMs;
  for (const int32_t media : {2, 1, 3}) {
    // Every clock position from 1.5 s before the last frame to past its
    // tail, in 50 ms steps.
    for (int64_t at = kLast - 1500; at <= kLast + kTail + 100; at += 50) {
      SCOPED_TRACE("media " + std::to_string(media) + ", clock " + std::to_string(at - kLast) + " ms from the last frame");
      start(media);
      dc_.deal_data(kUser, media, 0, frame, sizeof frame, kLast - 400);
      dc_.deal_data(kUser, media, 0, frame, sizeof frame, kLast);
      fake_media::set_clock(at);
      end(media);
      EXPECT_EQ(stopped(media), at >= kLast + kTail) << "the end was not held until heard";
      fake_media::set_clock(kLast + kTail - 1);
      next_notice();
      EXPECT_EQ(stopped(media), at >= kLast + kTail) << "ended before its last frame was heard";
      fake_media::set_clock(kLast + kTail);
      next_notice();
      EXPECT_TRUE(stopped(media)) << "not ended once heard";
      fake_media::take_calls();
      test_callbacks::take();
    }
  }
}

TEST_F(StreamEndTest, AnEndIsNotHeldWithoutAClockOrFrames) {
  const uint8_t frame[32] = {};
  start(2);
  end(2);  // nothing delivered: nothing to hear
  EXPECT_TRUE(stopped(2));
  start(2);
  dc_.deal_data(kUser, 2, 0, frame, sizeof frame, kLast);
  end(2);  // no clock runs: nothing is heard by it
  EXPECT_TRUE(stopped(2));
}

TEST_F(StreamEndTest, AStreamBackBeforeItsEndIsHeardGoesOn) {
  const uint8_t frame[32] = {};
  start(2);
  dc_.deal_data(kUser, 2, 0, frame, sizeof frame, kLast);
  fake_media::set_clock(kLast - 800);
  end(2);
  fake_media::take_calls();
  start(2);
  dc_.deal_data(kUser, 2, 0, frame, sizeof frame, kLast + 1000);
  fake_media::set_clock(kLast + 500);
  next_notice();
  EXPECT_FALSE(stopped(2));
  EXPECT_EQ(streams(), Calls{}) << "the stream was stopped or made anew";
}

TEST_F(StreamEndTest, ASeekEndsTheHeldEndsAtOnce) {
  const uint8_t frame[32] = {};
  for (const int32_t media : {2, 1}) {
    start(media);
    dc_.deal_data(kUser, media, 0, frame, sizeof frame, kLast);
  }
  fake_media::set_clock(kLast - 900);
  end(1);
  end(2);
  EXPECT_FALSE(stopped(1));
  dc_.set_play_position(10);
  EXPECT_TRUE(stopped(1));
  EXPECT_TRUE(stopped(2));
}

// A seek the feed refuses changes nothing: the streams keep their held ends
// and the sound they hold, and what the feed delivers next is played. One
// refused while an earlier seek is pending leaves that one pending: the
// sound of the position it leaves stays out until the feed takes it up.
TEST_F(StreamEndTest, ARefusedSeekChangesNothing) {
  const uint8_t frame[32] = {};
  for (const int32_t media : {2, 1}) {
    start(media);
    dc_.deal_data(kUser, media, 0, frame, sizeof frame, kLast);
  }
  const int32_t audio = dc_.users().at(kUser).audio_id;
  const std::string pushed = "PushFrame:" + std::to_string(audio) + ":1:32";
  fake_media::set_clock(kLast - 900);
  end(1);
  end(2);
  fake_media::take_calls();
  refuse_seeks(true);
  for (const int32_t seconds : {0, 5, 59, 60, 3600}) dc_.set_play_position(seconds);
  EXPECT_FALSE(stopped(1)) << "a refused seek carried out a held end";
  EXPECT_FALSE(stopped(2)) << "a refused seek carried out a held end";
  dc_.deal_data(kUser, 2, 0, frame, sizeof frame, kLast);
  EXPECT_EQ(fake_media::take_calls("LeavePlayPosition,StopStream,DeleteStream,PushFrame"), Calls({pushed}))
      << "a refused seek dropped the held sound, stopped a stream or kept the next sound out";

  refuse_seeks(false);
  dc_.set_play_position(5);
  EXPECT_TRUE(stopped(1));
  EXPECT_TRUE(stopped(2));
  start(2);
  fake_media::take_calls();
  refuse_seeks(true);
  dc_.set_play_position(7);
  dc_.deal_data(kUser, 2, 0, frame, sizeof frame, kLast);
  EXPECT_EQ(fake_media::take_calls("PushFrame"), Calls{}) << "a refused seek ended the pending one";
  dc_.on_command(kDpBufferingBegins, nullptr);
  EXPECT_EQ(fake_media::take_calls("LeavePlayPosition"), Calls({"LeavePlayPosition"}));
  dc_.deal_data(kUser, 2, 0, frame, sizeof frame, 5000);
  EXPECT_EQ(fake_media::take_calls("PushFrame").size(), 1u);
}

// A playback started after a stop knows nothing of the last one: not the
// pause it was stopped in, nor the frames and ends its push thread told
// while the stop took the feed down.
TEST_F(StreamEndTest, APlaybackStartedAfterAStopKeepsNothingOfTheLastOne) {
  const uint8_t frame[32] = {};
  start(2);
  dc_.deal_data(kUser, 2, 0, frame, sizeof frame, kLast);
  fake_media::set_clock(kLast - 900);
  dc_.pause_play();
  // On the feed's push thread, once the stop has begun to take it down.
  struct Late {
    DataCoordinator* dc;
    std::atomic<bool> running{false};
  } late{&dc_};
  const auto told_late = [](void* arg) {
    auto* l = static_cast<Late*>(arg);
    DataCoordinator* dc = l->dc;
    l->running = true;
    const auto take = player_test::feed_symbol<FakeFeedTakeCalls>("fake_feed_take_calls");
    std::string calls;
    while (calls.find("dp_stop") == std::string::npos) {
      char text[4096];
      take(text, sizeof text);
      calls += text;
      std::this_thread::yield();
    }
    const uint8_t late[32] = {};
    dc->deal_data(kUser, 2, 0, late, sizeof late, kLast + 5000);
    DpStreamState state{1, static_cast<uint32_t>(kUser), 0, 2, 1};
    dc->on_command(kDpStreamStopped, &state);
  };
  ASSERT_TRUE(player_test::feed_symbol<FakeFeedOnPushThread>("fake_feed_on_push_thread")(told_late, &late));
  while (!late.running) std::this_thread::yield();
  dc_.stop_play();
  const PlayCallBacks table = test_callbacks::table();
  ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
  test_callbacks::take();

  // The new playback from its start: a participant who leaves is stopped
  // once heard, and the end of everything is told once heard.
  constexpr int64_t kNewLast = 1000;
  start(2);
  dc_.deal_data(kUser, 2, 0, frame, sizeof frame, kNewLast);
  fake_media::set_clock(kNewLast - 500);
  end(2);
  EXPECT_FALSE(stopped(2));
  fake_media::set_clock(kNewLast + StreamEndQueue::kTailMs);
  next_notice();
  EXPECT_TRUE(stopped(2)) << "held by the last playback's frames";
  start(1);
  dc_.deal_data(kUser, 1, 0, frame, sizeof frame, kNewLast + 300);
  std::promise<void> over;
  const uint64_t reads = fake_media::clock_reads();
  std::thread feed([&] {
    dc_.on_command(kDpAllStreamsEnded, nullptr);
    over.set_value();
  });
  while (fake_media::clock_reads() < reads + 1) std::this_thread::yield();
  fake_media::set_clock(kNewLast + 300 + StreamEndQueue::kTailMs);
  const bool told = over.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!told) dc_.stop_play();  // lets the wait go
  feed.join();
  EXPECT_TRUE(told) << "the end waits for a resume of the last playback's pause";
  const Calls calls = test_callbacks::take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "play_over"), 1);
}

// The end of everything waits on the feed's thread until what was
// delivered is heard, then removes the streams and tells the window, in
// that order; a seek or a stop takes it back.
TEST_F(StreamEndTest, TheRecordingEndsWhenItsLastSecondIsHeard) {
  const uint8_t frame[32] = {};
  // A seek the feed refuses leaves the position where it was: its end is
  // heard and told all the same (the feed tells it once).
  enum class Then { kHeard, kSeek, kRefusedSeek, kStop };
  for (const Then then : {Then::kHeard, Then::kSeek, Then::kRefusedSeek, Then::kStop}) {
    SCOPED_TRACE(static_cast<int>(then));
    const PlayCallBacks table = test_callbacks::table();
    ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
    start(2);
    start(1);
    dc_.deal_data(kUser, 1, 0, frame, sizeof frame, kLast);
    dc_.deal_data(kUser, 2, 0, frame, sizeof frame, kLast + 40);
    fake_media::set_clock(kLast - 1000);
    end(1);
    end(2);
    test_callbacks::take();
    fake_media::take_calls();
    const uint64_t reads = fake_media::clock_reads();
    std::thread feed([&] { dc_.on_command(kDpAllStreamsEnded, nullptr); });
    // Its wait has begun once it read the clock for the held ends and for
    // the wait itself.
    while (fake_media::clock_reads() < reads + 2) std::this_thread::yield();
    EXPECT_FALSE(stopped(2));
    EXPECT_EQ(test_callbacks::take(), Calls{});
    if (then == Then::kHeard) fake_media::set_clock(kLast + 40 + StreamEndQueue::kTailMs);
    if (then == Then::kSeek) dc_.set_play_position(5);
    if (then == Then::kRefusedSeek) {
      refuse_seeks(true);
      dc_.set_play_position(5);
      refuse_seeks(false);
      fake_media::set_clock(kLast + 40 + StreamEndQueue::kTailMs);
    }
    if (then == Then::kStop) dc_.stop_play();
    feed.join();
    const Calls told = test_callbacks::take();
    EXPECT_TRUE(stopped(1));
    EXPECT_TRUE(stopped(2));
    if (then == Then::kHeard || then == Then::kRefusedSeek) {
      EXPECT_EQ(std::count(told.begin(), told.end(), "play_over"), 1);
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(told.back(), "play_over");
    } else {
      EXPECT_EQ(std::count(told.begin(), told.end(), "play_over"), 0);
    }
    dc_.stop_play();
    fake_media::reset();
  }
}

}  // namespace
