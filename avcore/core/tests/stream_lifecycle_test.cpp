// Creation, configuration, start/stop pairing and deletion of streams
// through the exports; frame routing of PushFrame; the QoS report.
#include <json/json.h>

#include "avcore/core/tests/export_fixture.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_qos.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"

using namespace avcore;

namespace avtest {
namespace {

// The unnamed namespace keeps these apart from the functions of the same name in the other test,
// so both can be linked into one program.
void SendFn(int, const uint8_t*, int) {}
void SendTypeFn(int, const uint8_t*, int, int) {}

// Cuts the identifier off each entry, so "101:SetSynID" becomes "SetSynID" and sequences compare
// whatever number the stream got. An entry without a colon is kept whole, because npos + 1 wraps
// to 0.
std::vector<std::string> Ops(const std::vector<std::string>& calls) {
  std::vector<std::string> ops;
  for (const std::string& call : calls) ops.push_back(call.substr(call.find(':') + 1));
  return ops;
}

using Lifecycle = ExportTest;

// Each row gives the exact list of setter calls, so a missing, extra or reordered call fails. The
// records hold pointers to the locals declared first, which therefore have to live until the last
// CreateStream call.
TEST_F(Lifecycle, CreateStreamPicksTheClassAndConfiguresInOrder) {
  VideoCaptureParam cap{};
  VideoEncodeParam enc{};
  AudioCaptureParam acap{16000, 1, 16};
  AudioEncodeParam aenc{16000, 1, 16, 32000, 4};
  StreamParam vs{};
  vs.source = StreamSource{1, "camera", 6, 99};
  vs.param.vsParam = VideoSendStreamParam{&cap, &enc, 7, 1, 1, &SendFn, &SendTypeFn};
  StreamParam vr{};
  vr.param.vrParam = VideoRecvStreamParam{7, 1, 1};
  // A zeroed record is not the same as none: it is read, but its window of 0 means that
  // SetDisplayWindow is skipped.
  StreamParam vrNoWindow{};
  StreamParam as{};
  as.source = StreamSource{0, "mic", 3, 0};
  as.param.asParam = AudioSendStreamParam{&acap, &aenc, &SendFn, &SendTypeFn, 0};
  // A copy that differs from the plain record in isMix alone, so the flag by itself moves the
  // stream from block 201-300 to 401-500.
  StreamParam asMix = as;
  asMix.param.asParam.isMix = 1;
  StreamParam ar{};
  ar.param.arParam.isMix = 0;
  std::strcpy(ar.param.arParam.deviceName, "speaker");
  StreamParam arNoDevice{};

  struct Case {
    const char* name;
    int type;
    const char* synID;
    const StreamParam* param;
    // Both ends are inclusive. A range is used because the streams of earlier rows are not
    // deleted, so a later row in the same block gets a higher identifier.
    int first, last;  // the identifier block
    std::vector<std::string> ops;
  };
  // Without a record the audio types fall to the mixed blocks: type 2 lands in 401-500 and type 3
  // in 501-600, while a zeroed record with isMix 0 gives the plain block 301-400.
  const Case cases[] = {
      {"video send", 0, nullptr, &vs, 1, 100,
       {"SetSource", "SetVideoCaptureParam", "SetVideoEncodeParam", "SetDisplayWindow", "RegisterFrameSendFunc",
        "RegisterFrameSendTypeFunc"}},
      {"video send without a record", 0, nullptr, nullptr, 1, 100, {}},
      {"video receive", 1, "42", &vr, 101, 200, {"SetDisplayWindow", "SetSynID"}},
      {"video receive without record and sync id", 1, nullptr, nullptr, 101, 200, {}},
      {"video receive with a record but no window", 1, "42", &vrNoWindow, 101, 200, {"SetSynID"}},
      {"virtual-layer receive with a record but no window", 11, "42", &vrNoWindow, 1301, 1400, {"SetSynID"}},
      {"plain audio send", 2, nullptr, &as, 201, 300,
       {"SetSource", "SetAudioCaptureParam", "SetAudioEncodeParam", "RegisterFrameSendFunc",
        "RegisterFrameSendTypeFunc"}},
      {"mixed audio send by isMix", 2, nullptr, &asMix, 401, 500,
       {"SetSource", "SetAudioCaptureParam", "SetAudioEncodeParam", "RegisterFrameSendFunc",
        "RegisterFrameSendTypeFunc"}},
      {"mixed audio send without a record", 2, nullptr, nullptr, 401, 500, {}},
      {"plain audio receive", 3, "42", &ar, 301, 400, {"SetAudioRender", "SetSynID"}},
      {"plain audio receive without a device", 3, "42", &arNoDevice, 301, 400, {"SetSynID"}},
      {"mixed audio receive (the player's call)", 3, "42", nullptr, 501, 600, {"SetSynID"}},
      {"whiteboard", 9, nullptr, nullptr, 1401, 1500, {}},
      {"virtual-layer receive", 11, "42", &vr, 1301, 1400, {"SetDisplayWindow", "SetSynID"}},
      {"virtual-layer send without a record", 10, nullptr, nullptr, 1201, 1300, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    int id = CreateStream(c.type, c.synID, c.param);
    EXPECT_GE(id, c.first);
    EXPECT_LE(id, c.last);
    EXPECT_EQ(Ops(log_.calls()), c.ops);
  }
  // Type 7 is refused here although it exists: two-encoder streams are made through
  // CreateMRStream.
  for (int refused : {5, 6, 7, -1, 12}) EXPECT_EQ(CreateStream(refused, nullptr, nullptr), -10001) << refused;
  // Written for the receive row with a null synID. The missing text is logged and SetSynID
  // skipped, but the stream is still created.
  EXPECT_NE(logs().find("[AvCore] : CreateStream VideoRecvStream pVRS->SetSynID synID is NULL"), std::string::npos);
}

// The setters run in order and stop at the first failure: SetSource succeeds, SetVideoCaptureParam
// answers -42, SetVideoEncodeParam is not reached, and the new stream is destroyed.
TEST_F(Lifecycle, AFailingSetterDestroysTheNewStreamAndReturnsItsCode) {
  log_.Script("SetVideoCaptureParam", -42);
  VideoCaptureParam cap{};
  VideoEncodeParam enc{};
  StreamParam vs{};
  vs.source = StreamSource{1, "camera", 6, 0};
  vs.param.vsParam.capParam = &cap;
  vs.param.vsParam.encParam = &enc;
  EXPECT_EQ(CreateStream(0, nullptr, &vs), -42);
  EXPECT_EQ(Ops(log_.calls()), (std::vector<std::string>{"SetSource", "SetVideoCaptureParam", "Deleted"}));
  // Identifier 1 is the first of the video send block, the one this stream would have received.
  EXPECT_EQ(Stream(1), nullptr);
  // With creation itself refused no setter has run, so the answer is the general -10000 rather
  // than a setter's code.
  refuse_creation_ = true;
  EXPECT_EQ(CreateStream(1, "x", nullptr), -10000);
  EXPECT_EQ(CreateMRStream(7, nullptr), -10000);
}

TEST_F(Lifecycle, AFullBlockGivesMinus10000AndDeletingFreesTheLowestIdentifier) {
  // Identifiers are given out from the lowest free one, so a hundred streams fill 101 to 200
  // exactly.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(CreateStream(1, "x", nullptr), 101 + i);
  log_.Clear();
  EXPECT_EQ(CreateStream(1, "x", nullptr), -10000);
  // The 0 in front shows that the surplus stream was destroyed before it had an identifier.
  EXPECT_EQ(log_.last(), "0:Deleted");  // nothing leaked in the list
  EXPECT_EQ(DeleteStream(150), 0);
  // 150 is the only gap in the full block, so it has to be the number handed out again.
  EXPECT_EQ(CreateStream(1, "x", nullptr), 150);
}

TEST_F(Lifecycle, MultiResolutionCreationAndDeletion) {
  MRVideoEncodeParam hd{}, sd{};
  VideoCaptureParam cap{};
  MRStreamParam p{};
  p.source = StreamSource{1, "cam", 3, 0};
  p.camParam = &cap;
  p.encHDParam = &hd;
  p.encSDParam = &sd;
  p.displayWindow = 3;
  p.frmHDSendType = &SendTypeFn;
  p.frmSDSendType = &SendTypeFn;
  int id = CreateMRStream(7, &p);
  ASSERT_GE(id, 1101);
  // Both encoders are configured, 0 before 1, and the two callbacks are registered together in a
  // single call at the end.
  EXPECT_EQ(Ops(log_.calls()),
            (std::vector<std::string>{"SetSource", "SetVideoCaptureParam", "SetVideoEncodeParam0",
                                      "SetVideoEncodeParam1", "SetDisplayWindow", "RegisterMRFrameSendTypeFunc"}));
  EXPECT_EQ(CreateMRStream(8, &p), -10001);
  EXPECT_EQ(CreateMRStream(3, &p), -10001);
  // The general exports refuse a two-encoder identifier and leave its stream in place, which is
  // why DeleteMRStream still succeeds below. Its second call gives -9991, while 150, from another
  // block, gives -10001.
  EXPECT_EQ(DeleteStream(id), -10001);
  EXPECT_EQ(StartStream(id), -10001);
  EXPECT_EQ(DeleteMRStream(id), 0);
  EXPECT_EQ(DeleteMRStream(id), -9991);
  EXPECT_EQ(DeleteMRStream(150), -10001);
}

TEST_F(Lifecycle, DeleteStreamStopsDeletesAndAnswersMinus9991TheSecondTime) {
  int id = CreateStream(1, "42", nullptr);
  log_.Clear();
  EXPECT_EQ(DeleteStream(id), 0);
  // The stop is issued even though this stream was not started.
  EXPECT_EQ(Ops(log_.calls()), (std::vector<std::string>{"StopStream", "Deleted"}));
  EXPECT_EQ(DeleteStream(id), -9991);
  // These numbers give -10001 on the first call, unlike -9991 for a stream that is already gone.
  // 1101 is in the list because it lies in the two-encoder block.
  for (int bad : {0, -1, 701, 1000, 1101, 1501}) EXPECT_EQ(DeleteStream(bad), -10001) << bad;
  int wb = CreateStream(9, nullptr, nullptr);
  EXPECT_EQ(DeleteStream(wb), 0);
  EXPECT_EQ(DeleteStream(wb), -1);  // the whiteboard deleter's code
}

TEST_F(Lifecycle, AStreamWhoseStopFailsIsStillDeleted) {
  int id = CreateStream(3, "42", nullptr);
  log_.Script("StopStream", -5);
  // Clearing the log keeps the scripted -5; only the calls recorded so far are dropped.
  log_.Clear();
  // A non-zero answer does not mean that the stream survived: the stop's code is returned after
  // the deletion, and a second attempt finds nothing.
  EXPECT_EQ(DeleteStream(id), -5);
  EXPECT_EQ(Ops(log_.calls()), (std::vector<std::string>{"StopStream", "Deleted"}));
  EXPECT_EQ(DeleteStream(id), -9991);
}

TEST_F(Lifecycle, StartPairsReceiveStreamsThroughTheirSyncText) {
  int audio = CreateStream(3, "42", nullptr);  // mixed audio receive
  int video = CreateStream(1, "42", nullptr);
  int other = CreateStream(1, "43", nullptr);
  ASSERT_EQ(StartStream(audio), 0);
  // The video stream has not been started yet, so pairing needs only its existence and the same
  // sync text. The cast matters because the partner is held as an IAVSyn pointer.
  EXPECT_EQ(Stream(audio)->partner(), static_cast<IAVSyn*>(Stream(video)));
  ASSERT_EQ(StartStream(other), 0);
  // The stream with text "43" does not take over the pair.
  EXPECT_EQ(Stream(audio)->partner(), static_cast<IAVSyn*>(Stream(video)));
  ASSERT_EQ(StopStream(video), 0);
  EXPECT_EQ(Stream(audio)->partner(), nullptr);
  ASSERT_EQ(StartStream(video), 0);  // a video start pairs the audio too
  EXPECT_EQ(Stream(audio)->partner(), static_cast<IAVSyn*>(Stream(video)));
  EXPECT_EQ(DeleteStream(video), 0);
  // Deleting the video stream clears the audio stream's partner; otherwise it would keep a pointer
  // to a destroyed object.
  EXPECT_EQ(Stream(audio)->partner(), nullptr);
  EXPECT_EQ(StartStream(1101), -10001);
}

// The test takes no result from PushFrame, so the log is the only evidence of where a frame went.
// Receive blocks pass on any frame type, even 7, while the video send, two-encoder and live blocks
// choose by type and drop what they do not know.
TEST_F(Lifecycle, PushFrameRoutesByBlockAndFrameType) {
  const int codes[] = {VIDEO_SEND,       VIDEO_RECV, AUDIO_SEND,   AUDIO_RECV,         SOUND_BLEND_SEND,
                       SOUND_BLEND_RECV, VIDEO_SENDMR, VIRTUAL_LAYER_SEND, VIRTUAL_LAYER_RECV, WHITE_BOARD};
  // Expected sink call per code for frame types 0, 1, 2, 7 ("" nothing).
  const std::map<int, std::vector<std::string>> routes = {
      {VIDEO_SEND, {"", "OnMediaFrame(6,0)", "OnMediaFrame(5,0)", ""}},
      {VIDEO_SENDMR, {"", "OnMediaFrame(6,0)", "OnMediaFrame(5,0)", ""}},
      {VIDEO_RECV, {"OnMediaFrame(6,0)", "OnMediaFrame(6,0)", "OnMediaFrame(6,0)", "OnMediaFrame(6,0)"}},
      {VIRTUAL_LAYER_RECV, {"OnMediaFrame(6,0)", "OnMediaFrame(6,0)", "OnMediaFrame(6,0)", "OnMediaFrame(6,0)"}},
      {AUDIO_RECV, {"OnMediaFrame(6,2)", "OnMediaFrame(6,2)", "OnMediaFrame(6,2)", "OnMediaFrame(6,2)"}},
      {SOUND_BLEND_RECV, {"OnMediaFrame(6,2)", "OnMediaFrame(6,2)", "OnMediaFrame(6,2)", "OnMediaFrame(6,2)"}},
      {LIVE, {"OnMediaFrame(9,0)", "OnMediaFrame(6,0)", "", ""}},
  };
  const uint8_t frame[16] = {};
  const int frameTypes[] = {0, 1, 2, 7};
  std::vector<int> ids;
  for (int code : codes) ids.push_back(Add(code));
  ids.push_back(Add(LIVE));  // a recording stream in the live block shows the routing
  for (int id : ids) {
    int code = StreamCodeOfId(id);
    for (int t = 0; t < 4; ++t) {
      log_.Clear();
      PushFrame(id, frameTypes[t], frame, sizeof(frame));
      auto it = routes.find(code);
      // Codes without a route, such as AUDIO_SEND and WHITE_BOARD, are expected to pass nothing on
      // for any type.
      std::string expected = it == routes.end() ? "" : it->second[t];
      std::string got = log_.calls().empty() ? "" : Ops(log_.calls()).back();
      EXPECT_EQ(got, expected) << "id " << id << " frame type " << frameTypes[t];
    }
  }
  EXPECT_EQ(avtest::count_of(logs(), "PushFrame FrameType[7] Invalid"), 3u);  // send, two-encoder, live
  log_.Clear();
  // ids[1] is the video receive stream, which accepts every type tried above, so an empty log can
  // only be due to the null frame and the zero length.
  PushFrame(ids[1], 1, nullptr, 16);
  PushFrame(ids[1], 1, frame, 0);
  EXPECT_TRUE(log_.calls().empty());
  EXPECT_EQ(avtest::count_of(logs(), "PushFrame  pFrame is NULL or frameLen"), 2u);
  // A deleted stream's identifier reaches nothing and leaves no lock held.
  int recv = ids[1];
  ASSERT_EQ(DeleteStream(recv), 0);
  PushFrame(recv, 1, frame, sizeof(frame));
  EXPECT_EQ(CreateStream(1, "x", nullptr), recv);  // takes the write lock
}

// ---------------------------------------------------------------- QoS report

class QosReport : public ExportTest {
 protected:
  // Returns the text without its NUL. A failed call is recorded as a test failure and gives an
  // empty string, which the callers' JSON parsing then rejects.
  std::string Report(int size = 1 << 20) {
    std::string buffer(static_cast<size_t>(size), '\0');
    int n = GetQos(buffer.data(), size);
    EXPECT_GT(n, 0);
    return n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : "";
  }
};

TEST_F(QosReport, EmptyReport) {
  char buffer[64];
  EXPECT_EQ(GetQos(buffer, sizeof(buffer)), 18);
  EXPECT_STREQ(buffer, "{\"StreamQos\" : []}");
  EXPECT_EQ(GetQos(nullptr, 10), -10001);
  EXPECT_EQ(GetQos(buffer, 0), -10001);
  // The text has 18 characters and needs 19 bytes with its NUL. Too little room gives -1, while a
  // null buffer or a size of 0 gives -10001.
  EXPECT_EQ(GetQos(buffer, 18), -1);  // no room for the NUL
  EXPECT_EQ(GetQos(buffer, 19), 18);
}

// The audio receive stream is created and started first but reported last, so the order follows
// the kind of stream and not the calls. Of the four streams, the one not started is missing.
TEST_F(QosReport, VideoBeforeAudioAndStoppedStreamsLeftOut) {
  int audio = CreateStream(3, "42", nullptr);
  int video = CreateStream(1, "42", nullptr);
  int idle = CreateStream(1, "43", nullptr);
  int send = CreateStream(2, nullptr, nullptr);
  std::snprintf(Stream(video)->qos.codec, sizeof(StreamQosInfo::codec), "Soft H264");
  for (int id : {audio, video, send}) ASSERT_EQ(StartStream(id), 0);
  SetEchoTail(120);
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(Report(), root));
  const Json::Value& entries = root["StreamQos"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["StreamID"].asInt(), video);
  EXPECT_EQ(entries[0]["Codec"].asString(), "Soft H264");
  EXPECT_EQ(entries[1]["StreamID"].asInt(), send);
  // The echo tail is set once for the whole library, not per stream, and shows up in the audio
  // send entry.
  EXPECT_EQ(entries[1]["EchoTail"].asInt(), 120);
  EXPECT_EQ(entries[2]["StreamID"].asInt(), audio);
  EXPECT_TRUE(entries[2].isMember("EmptyPacketsRate"));
  for (const Json::Value& e : entries) EXPECT_NE(e["StreamID"].asInt(), idle);
}

TEST_F(QosReport, TwoEncoderStreams) {
  int mr = CreateMRStream(7, nullptr);
  int vl = CreateStream(10, nullptr, nullptr);
  ASSERT_EQ(StartMRStream(mr), 0);
  ASSERT_EQ(StartStream(vl), 0);
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(Report(), root));
  ASSERT_EQ(root["StreamQos"].size(), 4u);  // HD and SD of each
  EXPECT_EQ(root["StreamQos"][0]["PictureType"].asString(), "HD");
  EXPECT_EQ(root["StreamQos"][1]["PictureType"].asString(), "SD");
  // A failing SD encoder: the two-encoder stream fails the report, the
  // virtual-layer stream gives one entry without a picture type.
  log_.Script("GetQos1", -3);
  char buffer[256] = "unchanged";
  EXPECT_EQ(GetQos(buffer, sizeof(buffer)), -3);
  // A failed report leaves the caller's buffer as it was; no partial text is written.
  EXPECT_STREQ(buffer, "unchanged");
  ASSERT_EQ(DeleteMRStream(mr), 0);
  ASSERT_TRUE(Json::Reader().parse(Report(), root));
  ASSERT_EQ(root["StreamQos"].size(), 1u);
  EXPECT_FALSE(root["StreamQos"][0].isMember("PictureType"));
}

TEST_F(QosReport, AReportAboveTheOldWorkingSizeIsIntact) {
  for (int i = 0; i < 100; ++i) {
    int id = CreateStream(1, "x", nullptr);
    // Long codec names make the entries large. The last byte is left alone so that the name still
    // ends in a NUL.
    std::memset(Stream(id)->qos.codec, 'c', sizeof(StreamQosInfo::codec) - 1);
    ASSERT_EQ(StartStream(id), 0);
  }
  std::string text = Report();
  // A hundred entries have to average more than 204 characters to pass 20480; parsing then shows
  // that none was cut.
  EXPECT_GT(text.size(), 20480u);
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(text, root));
  EXPECT_EQ(root["StreamQos"].size(), 100u);
  std::string small(text.size(), '\0');
  // The size equals the text length, one byte short for the NUL, so the rule seen with 18 bytes
  // holds for a large report too.
  EXPECT_EQ(GetQos(small.data(), static_cast<int>(text.size())), -1);
}

}  // namespace
}  // namespace avtest
