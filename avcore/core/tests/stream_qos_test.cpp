/*
 * Checks the JSON quality report of a stream from the outside: fakes with fixed figures go into a
 * registry, StreamQosInto writes the text for one identifier into a caller's buffer, and the text
 * is parsed back. Which members appear depends on the block the identifier lies in and, for
 * two-encoder streams, on which encoders run. Failure cases call StreamQosInto directly, because
 * Report expects success.
 */
#include "avcore/core/stream_qos.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "avcore/core/stream_manager.h"
#include "avcore/core/tests/fake_stream.h"
#include "avcore/core/tests/log_capture.h"

using namespace avcore;

namespace {

using avtest::FakeStream;

// A parse error is reported with the whole text but does not end the test, so the caller still
// gets whatever `root` holds.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors << "\n" << text;
  return root;
}

class StreamQos : public ::testing::Test {
 protected:
  FakeStream* Add(int code) {
    auto stream = std::make_unique<FakeStream>();
    FakeStream* raw = stream.get();
    raw->qos.width = 1280;
    raw->qos.height = 720;
    // The four rates differ, so a report that mixes up two of them fails.
    raw->qos.captureFps = 25;
    raw->qos.encodeFps = 24;
    raw->qos.decodeFps = 23;
    raw->qos.renderFps = 22;
    raw->qos.bitrate = 1'000'000;
    raw->qos.sampleRate = 16000;
    raw->qos.bitsPerSample = 16;
    raw->qos.channels = 1;
    raw->qos.echoTail = 128;
    raw->qos.twoEmptyPackets = 3;
    raw->qos.emptyPacketsRate = 0.25;
    // The quotes test escaping: they would end the JSON string early if written unescaped. The
    // text takes 12 bytes with its terminator.
    std::strcpy(raw->qos.codec, "H264 \"main\"");
    EXPECT_GT(sm_.AddStream(code, std::move(stream)), 0);
    return raw;
  }
  Json::Value Report(int id) {
    char buffer[4096];
    EXPECT_EQ(StreamQosInto(&sm_, id, buffer, sizeof(buffer)), 0) << id;
    return Parse(buffer);
  }
  void TearDown() override { sm_.Release(); }

  StreamManager sm_;
};

TEST_F(StreamQos, EachBlockHasItsReport) {
  // One stream of each type, so each takes the first number of its block: 1, 101, 201, 301, 401,
  // 501 and 1301.
  for (int code : {VIDEO_SEND, VIDEO_RECV, AUDIO_SEND, AUDIO_RECV, SOUND_BLEND_SEND, SOUND_BLEND_RECV,
                   VIRTUAL_LAYER_RECV})
    Add(code);

  Json::Value send = Report(1)["StreamQos"][0];
  EXPECT_EQ(send["StreamID"].asInt(), 1);
  EXPECT_EQ(send["CaptureFps"].asInt(), 25);
  EXPECT_EQ(send["EncodeFps"].asInt(), 24);
  EXPECT_EQ(send["PictureSize"].asString(), "1280x720");
  EXPECT_EQ(send["Codec"].asString(), "H264 \"main\"");
  EXPECT_EQ(send["Bitrate"].asInt(), 1'000'000);

  for (int id : {101, 1301}) {
    Json::Value recv = Report(id)["StreamQos"][0];
    EXPECT_EQ(recv["StreamID"].asInt(), id);
    EXPECT_EQ(recv["DecodeFps"].asInt(), 23);
    EXPECT_EQ(recv["RenderFps"].asInt(), 22);
    // Tested with isMember because a missing member would read as 0 through asInt.
    EXPECT_FALSE(recv.isMember("CaptureFps"));
  }
  for (int id : {201, 401}) {
    Json::Value audio = Report(id)["StreamQos"][0];
    EXPECT_EQ(audio["SampleRate"].asInt(), 16000);
    EXPECT_EQ(audio["EchoTail"].asInt(), 128);
  }
  for (int id : {301, 501}) {
    Json::Value audio = Report(id)["StreamQos"][0];
    EXPECT_EQ(audio["Channels"].asInt(), 1);
    EXPECT_EQ(audio["TwoEmptyPackets"].asInt(), 3);
    EXPECT_DOUBLE_EQ(audio["EmptyPacketsRate"].asDouble(), 0.25);
    EXPECT_TRUE(audio.isMember("MoreThanTenEmptyPackets"));
  }
}

TEST_F(StreamQos, TwoEncoderStreamsReportWhatRuns) {
  FakeStream* both = Add(VIDEO_SENDMR);
  FakeStream* hd_only = Add(VIDEO_SENDMR);
  // Changing it after registration works because the report takes the figures when it is asked
  // for.
  hd_only->has_sd = false;
  FakeStream* sd_only = Add(VIRTUAL_LAYER_SEND);
  sd_only->has_hd = false;
  FakeStream* neither = Add(VIRTUAL_LAYER_SEND);
  neither->has_hd = neither->has_sd = false;

  Json::Value two = Report(both->GetStreamID())["StreamQos"];
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["PictureType"].asString(), "HD");
  EXPECT_EQ(two[1]["PictureType"].asString(), "SD");
  EXPECT_EQ(two[1]["PictureSize"].asString(), "640x360");

  Json::Value one = Report(hd_only->GetStreamID())["StreamQos"];
  ASSERT_EQ(one.size(), 1u);
  // With a single encoder running there is nothing to tell apart, so the type is left out.
  EXPECT_FALSE(one[0].isMember("PictureType"));
  EXPECT_EQ(one[0]["PictureSize"].asString(), "1280x720");
  EXPECT_EQ(Report(sd_only->GetStreamID())["StreamQos"][0]["PictureSize"].asString(), "640x360");

  char buffer[4096];
  EXPECT_EQ(StreamQosInto(&sm_, neither->GetStreamID(), buffer, sizeof(buffer)), -1);
}

TEST_F(StreamQos, FailuresLeaveTheBufferUnchanged) {
  avtest::LogCapture log;
  Add(AUDIO_RECV);
  Add(LIVE);
  Add(WHITE_BOARD);
  FakeStream* silent = Add(VIDEO_RECV);
  silent->has_hd = false;

  char small[100];
  // The fill pattern makes a stray write visible; a loop further down checks all 100 bytes once
  // the calls on this buffer are done.
  std::memset(small, '#', sizeof(small));
  EXPECT_EQ(StreamQosInto(&sm_, 301, small, sizeof(small)), -1);
  // Matched in two parts so that the exact length of the report, printed between them, is not
  // fixed here.
  EXPECT_EQ(log.count("[301] qos len "), 1u);
  EXPECT_EQ(log.count(" exceeds input buffer len : 100"), 1u);

  struct Case {
    StreamManager* registry;
    int id;
    char* buffer;
    int length;
  };
  const Case cases[] = {
      {&sm_, 601, small, 100},      // live: no report
      {&sm_, 1401, small, 100},     // whiteboard: no report
      {&sm_, 150, small, 100},      // no such stream
      {&sm_, 101, small, 100},      // the stream gives no figures
      {&sm_, 1000, small, 100},     // reserved
      {&sm_, 0, small, 100},        // outside every block
      {nullptr, 301, small, 100},   // never initialised
      {&sm_, 301, nullptr, 100},
      {&sm_, 301, small, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StreamQosInto(c.registry, c.id, c.buffer, c.length), -1) << c.id;
  }
  for (char c : small) ASSERT_EQ(c, '#');
  EXPECT_EQ(log.count("GetStreamQos this stream[601] has no qos, or get qos failed, or invalid streamid"), 1u);
  EXPECT_EQ(log.count("GetStreamQos invalid qos param"), 2u);

  // Exactly the text and its terminator fits.
  std::string text;
  ASSERT_EQ(FormatStreamQos(&sm_, 301, &text), 0);
  // One byte more than the text, for the terminator: a text of 300 characters fits a buffer of
  // 301, while the last check passes 300 and is refused.
  std::string exact(text.size() + 1, '#');
  EXPECT_EQ(StreamQosInto(&sm_, 301, exact.data(), static_cast<int>(exact.size())), 0);
  EXPECT_EQ(std::string(exact.c_str()), text);
  EXPECT_EQ(StreamQosInto(&sm_, 301, exact.data(), static_cast<int>(text.size())), -1);
}

}  // namespace
