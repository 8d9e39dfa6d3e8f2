// Every per-stream export against every identifier block: the code it
// answers when the block is not served, when the stream is missing, when
// the stream's operation succeeds or fails, and the operation it reaches.
#include <functional>
#include <set>

#include "avcore/core/tests/export_fixture.h"
#include "avcore/include/avcore_audio_settings.h"
#include "avcore/include/avcore_display.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/include/avcore_video_settings.h"

using namespace avcore;

namespace avtest {
namespace {

void SendFn(int, const uint8_t*, int) {}
void SendTypeFn(int, const uint8_t*, int, int) {}
void RawFn(int, const uint8_t*, int, int, int, int) {}
void LostFn(int, const char*, int) {}
void TimeFn(const TimePointInfo*) {}
void LevelFn(int, int, double, double) {}

// As plain ints these aliases go straight into the std::set<int> of served blocks and compare with
// the code passed to a row's functions.
constexpr int VS = VIDEO_SEND, VR = VIDEO_RECV, AS = AUDIO_SEND, AR = AUDIO_RECV, SBS = SOUND_BLEND_SEND,
              SBR = SOUND_BLEND_RECV, LV = LIVE, MR = VIDEO_SENDMR, VLS = VIRTUAL_LAYER_SEND,
              VLR = VIRTUAL_LAYER_RECV, WB = WHITE_BOARD;
// The table test tries each row against all of these codes, so a block left out of a row's served
// set is checked for its refusal too. A new block has to be added here, or no row meets it.
constexpr int kAllCodes[] = {VS, VR, AS, AR, SBS, SBR, LV, MR, VLS, VLR, WB};
// Identifiers outside every block.
constexpr int kOutside[] = {0, -5, 701, 1000, 1001, 1050, 1501};

// One row of the table. Rows are filled by position, so a field inserted in the middle shifts the
// values behind it, and a row that sets onFailure has to spell out missing and notServed first,
// even where they equal the defaults.
struct Case {
  const char* name;
  // Takes the identifier alone. The row's lambda fixes the other arguments to values the export
  // accepts, so a non-zero answer comes from the block, the stream or the scripted operation.
  std::function<int(int id)> call;
  std::set<int> served;
  // The operation's name as the log records it behind the identifier, and also the key under which
  // its answer is scripted. It depends on the block because StopStream ends in
  // "StopStreamEx(capture)" for VS and VLS and in "StopStream" for the rest.
  std::function<std::string(int code)> op;
  // Answer for a served block whose stream has been removed. It gets the code because some exports
  // differ by block: StartStream gives -1 for WB and -9991 for the others.
  std::function<int(int code)> missing = [](int) { return -9991; };
  // Gets the identifier rather than the code, because it is also asked about kOutside, whose
  // numbers belong to no block, and because UpdateStream's refusal depends on the number itself.
  std::function<int(int id)> notServed = [](int) { return -10001; };
  // What the export answers when the operation answers `scripted`.
  std::function<int(int code, int scripted)> onFailure = [](int, int scripted) { return scripted; };
  // The answer the operation is made to give in the failure step. Some two-encoder rows replace it
  // with -7; SetMRVideoEncodeParam, for one, treats a positive 1 as success.
  int scripted = 7;
};

// For rows whose operation has the same name in each served block. The lambda holds its own copy
// of the name, so it outlives the temporary string made from the literal.
std::function<std::string(int)> Op(const std::string& name) {
  return [name](int) { return name; };
}
// Fits both missing and notServed, since each maps one int to an answer; the argument is ignored.
std::function<int(int)> Always(int value) {
  return [value](int) { return value; };
}

// These arguments live at namespace scope because the row lambdas capture nothing and run after
// Cases() has returned. Setter and getter rows share them, so a value stored by a getter row is
// what a later setter row would send.
StreamSource g_source{};
VideoCaptureParam g_cap{};
VideoEncodeParam g_enc{};
MRVideoEncodeParam g_mr{};
// A format both audio send blocks accept. The mixed stream refuses 44100 Hz stereo, so such values
// here would break the SBS pass of the SetAudioCaptureParam row.
AudioCaptureParam g_acap{16000, 1, 16};
// The final 4 is accepted for AS and SBS alike; SpecialAnswers shows that 5 in its place is
// refused.
AudioEncodeParam g_aenc{16000, 1, 16, 32000, 4};
MRStreamParam g_mrParam{};
MosaicRegionParam g_region{0, 0, 16, 16};
int g_int = 0;
// GetAudioRender is given no buffer size, so the caller has to provide the full
// kAudioDeviceNameBytes.
char g_device[kAudioDeviceNameBytes] = {};
ZRWindowHandle g_window = 0;

std::vector<Case> Cases() {
  // MR is the one block left out: it has its own StartMRStream and StopMRStream, and the general
  // pair answers -10001 for its identifiers.
  const std::set<int> runnable = {VS, VR, AS, AR, SBS, SBR, LV, VLS, VLR, WB};
  const std::set<int> sources = {VS, MR, AS, SBS, VLS};
  const std::set<int> windows = {VS, VR, MR, VLS, VLR};
  const std::set<int> videoSenders = {VS, MR, VLS};
  const std::set<int> twoEncoder = {MR, VLS};
  const std::set<int> audioSenders = {AS, SBS};
  const std::set<int> audioReceivers = {AR, SBR};
  const std::set<int> sendStreams = {VS, AS, SBS};
  // The whiteboard controls answer -1 for a missing stream.
  const auto startStopMissing = [](int code) { return code == WB ? -1 : -9991; };
  // A row ends as soon as the defaults fit. In SetIsTranscode a scripted 7 comes back as 7 for VS
  // and AS but as 0 for SBS and LV; SetAudioRender turns the 7 into -9977; NotifyStopReceiving
  // passes it on for AR alone. UpdateStream refuses identifiers 101 to 700 with -1 and others with
  // -10001, so 301 gives -1 and 1101 gives -10001.
  return {
      {"StartStream", [](int id) { return StartStream(id); }, runnable, Op("StartStream"), startStopMissing},
      {"StopStream", [](int id) { return StopStream(id); }, runnable,
       [](int code) { return code == VS || code == VLS ? "StopStreamEx(capture)" : "StopStream"; },
       startStopMissing},
      {"StartMRStream", [](int id) { return StartMRStream(id); }, {MR}, Op("StartStream")},
      {"StopMRStream", [](int id) { return StopMRStream(id); }, {MR}, Op("StopStreamEx(capture)")},
      {"MRStreamAdjust", [](int id) { return MRStreamAdjust(id, &g_mrParam); }, twoEncoder, Op("UpdateMRStream"),
       Always(-9991), Always(-1)},
      {"UpdateStream", [](int id) { return UpdateStream(id, nullptr); }, {VS}, Op("UpdateStream"), Always(-9991),
       [](int id) { return id >= 101 && id <= 700 ? -1 : -10001; }},
      {"SetSource", [](int id) { return SetSource(id, &g_source); }, sources, Op("SetSource")},
      {"GetSource", [](int id) { return GetSource(id, &g_source); }, sources, Op("GetSource"),
       [](int code) { return code == SBS || code == VLS ? -9990 : -9991; }},
      {"SetDisplayWindow", [](int id) { return SetDisplayWindow(id, 5, 1, 1); }, {VS, VR, MR, VLS, VLR, WB},
       Op("SetDisplayWindow")},
      {"GetDisplayWindow", [](int id) { return GetDisplayWindow(id, &g_window, &g_int, &g_int); }, windows,
       Op("GetDisplayWindow")},
      {"SetAudioRender", [](int id) { return SetAudioRender(id, "speaker"); }, audioReceivers, Op("SetAudioRender"),
       Always(-9991), Always(-10001), [](int, int) { return -9977; }},
      {"GetAudioRender", [](int id) { return GetAudioRender(id, g_device); }, audioReceivers, Op("GetAudioRender")},
      {"SetIsTranscode", [](int id) { return SetIsTranscode(id, 1); }, {VS, AS, SBS, LV}, Op("SetIsTranscode"),
       Always(-9990), Always(-10001), [](int code, int s) { return code == SBS || code == LV ? 0 : s; }},
      {"GetIsTranscode", [](int id) { return GetIsTranscode(id, &g_int); }, {VS, AS, SBS, LV}, Op("GetIsTranscode")},
      {"SetIsRenderVideo", [](int id) { return SetIsRenderVideo(id, 1); }, windows, Op("SetIsRenderVideo")},
      {"GetIsRenderVideo", [](int id) { return GetIsRenderVideo(id, &g_int); }, windows, Op("GetIsRenderVideo")},
      {"SetIsSendVideo", [](int id) { return SetIsSendVideo(id, 1); }, videoSenders, Op("SetIsSendVideo")},
      {"GetIsSendVideo", [](int id) { return GetIsSendVideo(id, &g_int); }, videoSenders, Op("GetIsSendVideo")},
      {"SetVideoCaptureParam", [](int id) { return SetVideoCaptureParam(id, &g_cap); }, videoSenders,
       Op("SetVideoCaptureParam")},
      {"GetVideoCaptureParam", [](int id) { return GetVideoCaptureParam(id, &g_cap); }, videoSenders,
       Op("GetVideoCaptureParam")},
      {"SetVideoEncodeParam", [](int id) { return SetVideoEncodeParam(id, &g_enc); }, {VS}, Op("SetVideoEncodeParam")},
      {"GetVideoEncodeParam", [](int id) { return GetVideoEncodeParam(id, &g_enc); }, {VS}, Op("GetVideoEncodeParam")},
      {"SetMRVideoEncodeParam", [](int id) { return SetMRVideoEncodeParam(id, &g_mr, &g_mr); }, twoEncoder,
       Op("SetVideoEncodeParam1"), Always(-9991), Always(-10001), [](int, int s) { return s; }, -7},
      {"GetMRVideoEncodeParam", [](int id) { return GetMRVideoEncodeParam(id, &g_mr, &g_mr); }, twoEncoder,
       Op("GetVideoEncodeParam1"), Always(-9991), Always(-10001), [](int, int s) { return s; }, -7},
      {"SetMRVideoCaputreParam", [](int id) { return SetMRVideoCaputreParam(id, &g_cap); }, twoEncoder,
       Op("SetVideoCaptureParam")},
      {"GetMRVideoCaputreParam", [](int id) { return GetMRVideoCaputreParam(id, &g_cap, &g_source); }, twoEncoder,
       Op("GetSource"), Always(-9991), Always(-10001), [](int, int s) { return s; }, -7},
      {"SetAudioCaptureParam", [](int id) { return SetAudioCaptureParam(id, &g_acap); }, audioSenders,
       Op("SetAudioCaptureParam")},
      {"GetAudioCaptureParam", [](int id) { return GetAudioCaptureParam(id, &g_acap); }, audioSenders,
       Op("GetAudioCaptureParam")},
      {"SetAudioEncodeParam", [](int id) { return SetAudioEncodeParam(id, &g_aenc); }, audioSenders,
       Op("SetAudioEncodeParam")},
      {"GetAudioEncodeParam", [](int id) { return GetAudioEncodeParam(id, &g_aenc); }, audioSenders,
       Op("GetAudioEncodeParam")},
      {"SetAudioEffect", [](int id) { return SetAudioEffect(id, 1, &g_int); }, {AS}, Op("SetAudioEffect")},
      {"GetAudioEffect", [](int id) { return GetAudioEffect(id, 1, &g_int); }, {AS}, Op("GetAudioEffect"),
       Always(-9990)},
      {"SetVideoEffect", [](int id) { return SetVideoEffect(id, 1, &g_int); }, {VR}, Op("SetVideoEffect")},
      {"GetVideoEffect", [](int id) { return GetVideoEffect(id, 1, &g_int); }, {VR}, Op("GetVideoEffect")},
      {"RegisterFrameSendFunc", [](int id) { return RegisterFrameSendFunc(id, &SendFn); }, sendStreams,
       Op("RegisterFrameSendFunc")},
      {"UnRegisterFrameSendFunc", [](int id) { return UnRegisterFrameSendFunc(id, &SendFn); }, sendStreams,
       Op("UnRegisterFrameSendFunc")},
      {"RegisterFrameSendTypeFunc", [](int id) { return RegisterFrameSendTypeFunc(id, &SendTypeFn); }, sendStreams,
       Op("RegisterFrameSendTypeFunc")},
      {"UnRegisterFrameSendTypeFunc", [](int id) { return UnRegisterFrameSendTypeFunc(id, &SendTypeFn); },
       sendStreams, Op("UnRegisterFrameSendTypeFunc")},
      {"SetMRStreamMediaCallback", [](int id) { return SetMRStreamMediaCallback(id, &SendTypeFn, &SendTypeFn); },
       twoEncoder, Op("RegisterMRFrameSendTypeFunc")},
      {"RegisterRawMediaFrameCallback", [](int id) { return RegisterRawMediaFrameCallback(id, &RawFn); }, windows,
       Op("RegisterRawMediaFrameCallback")},
      {"UnRegisterRawMediaFrameCallback", [](int id) { return UnRegisterRawMediaFrameCallback(id, &RawFn); }, windows,
       Op("UnRegisterRawMediaFrameCallback")},
      {"SetDeviceLostCallback", [](int id) { return SetDeviceLostCallback(id, &LostFn); },
       {VS, AS, SBS, AR, SBR, MR, VLS}, Op("SetDeviceLostCallback")},
      {"SetIsMirror", [](int id) { return SetIsMirror(id, 1); }, windows, Op("SetIsMirror")},
      {"AddDisplayWindow", [](int id) { return AddDisplayWindow(id, 5, 1, 1); }, {VS, VR, MR, VLS, VLR, WB},
       Op("SetDisplayWindow")},
      {"RemoveDisplayWindow", [](int id) { return RemoveDisplayWindow(id, 5, 0, 0); }, {VS, VR, MR, VLS, VLR, WB},
       Op("RemoveDisplayWindow")},
      {"NotifyStopReceiving", [](int id) { return NotifyStopReceiving(id, 1); }, {AR, SBR, VR, VLR},
       Op("NotifyStopReceiving"), Always(1), Always(1), [](int code, int s) { return code == AR ? s : 0; }},
      {"SetStreamTimeCB", [](int id) { return SetStreamTimeCB(id, &TimeFn); }, {VS, VR, MR, VLS, VLR, AS, AR, SBS, SBR},
       Op("SetTimeCallBack"), Always(-9991),
       [](int id) { return StreamCodeOfId(id) == LIVE ? 0 : -9991; }},
      {"RegisterAudioDBCallback", [](int id) { return RegisterAudioDBCallback(id, &LevelFn); }, {AS, SBS, AR, SBR},
       Op("RegisterAudioDBCallback"), Always(1), Always(1)},
      {"SetToPlayBack", [](int id) { return SetToPlayBack(id, "speaker"); }, {SBS}, Op("SetToPlayBack"), Always(1),
       Always(1), [](int, int) { return 0; }},
      {"SetIsSendAudio", [](int id) { return SetIsSendAudio(id, 1); }, {SBS}, Op("SetIsSend"), Always(1), Always(-1),
       [](int, int) { return 0; }},
      {"SetAudioBufferCount", [](int id) { return SetAudioBufferCount(id, 25, 15, 9); }, {AR, SBR},
       Op("SetBufferCount"), Always(1), Always(-1), [](int, int) { return 0; }},
      {"AddMosaicRegion", [](int id) { return AddMosaicRegion(id, &g_region); }, videoSenders, Op("AddMosaicRegion"),
       Always(-1), Always(-1)},
      {"RemoveMosaicRegion", [](int id) { return RemoveMosaicRegion(id, &g_region); }, videoSenders,
       Op("RemoveMosaicRegion"), Always(-1), Always(-1)},
      {"ForcePushIFrame", [](int id) { return ForcePushIFrame(id, 0); }, videoSenders, Op("ForcePushIFrame"),
       Always(-1)},
  };
}

class StreamExportTable : public ExportTest {};

// A served block is called three times: with the operation succeeding, with it answering the
// scripted code, and after its stream is removed. An unserved block is called with and without its
// stream and has to answer the same both times, which shows that the block is judged before the
// stream is looked up.
TEST_F(StreamExportTable, EveryExportOverEveryBlock) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (int code : kAllCodes) {
      SCOPED_TRACE(code);
      log_.Clear();
      // The transcode exports accept source types 0 to 2 only, so without a type in that range
      // their rows would get a refusal instead of reaching the operation.
      log_.Script("SourceType", 0);
      // Add has to leave the log empty, because the unserved branch below expects no entries at
      // all.
      int id = Add(code);
      ASSERT_GT(id, 0);
      // Log entries have the form "<identifier>:<operation>", so comparing with the prefix also
      // proves that the call reached this stream and not another.
      std::string prefix = std::to_string(id) + ":";
      if (c.served.count(code) == 0) {
        EXPECT_EQ(c.call(id), c.notServed(id));
        EXPECT_TRUE(log_.calls().empty()) << log_.last();
      } else {
        std::string op = c.op(code);
        EXPECT_EQ(c.call(id), 0);
        // Only the last entry is compared, so an export may make other calls on the stream before
        // the operation that decides its answer.
        EXPECT_EQ(log_.last(), prefix + op);
        log_.Script(op, c.scripted);
        EXPECT_EQ(c.call(id), c.onFailure(code, c.scripted));
        // Clear drops recorded calls but keeps scripted answers, so the success answer has to be
        // put back by hand. Otherwise the 7 left on "StartStream" by one row would fail the
        // StartMRStream row, which uses the same operation.
        log_.Script(op, 0);
      }
      // The same identifier once its stream is gone.
      registry_->RemoveStream(id);
      // Cleared after the removal, so that anything recorded while the stream went away does not
      // upset the empty-log check below.
      log_.Clear();
      EXPECT_EQ(c.call(id), c.served.count(code) ? c.missing(code) : c.notServed(id));
      EXPECT_TRUE(log_.calls().empty());
    }
    // No stream is added for these numbers; the row's notServed answer has to come from the number
    // alone.
    for (int id : kOutside) EXPECT_EQ(c.call(id), c.notServed(id)) << id;
  }
  // Every path above unlocked what it locked: each list still takes a writer.
  for (int code : kAllCodes) {
    int id = Add(code);
    EXPECT_NE(registry_->RemoveStream(id), nullptr) << code;
  }
}

// The streams exist and their blocks serve these exports, so -10001 can come only from the
// argument check. The empty log at the end shows that the check runs before any stream is touched.
TEST_F(StreamExportTable, NullOutPointersAreRefusedBeforeAnyStream) {
  int vs = Add(VS), vr = Add(VR), ar = Add(AR), mr = Add(MR), as = Add(AS);
  log_.Clear();
  // GetEchoTail and GetIsAEC take no identifier and follow the same rule, and an empty device name
  // given to SetAudioRender counts as a missing one.
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"GetSource", [&] { return GetSource(vs, nullptr); }},
      {"GetDisplayWindow", [&] { return GetDisplayWindow(vr, nullptr, &g_int, &g_int); }},
      {"GetDisplayWindow aspy", [&] { return GetDisplayWindow(vr, &g_window, &g_int, nullptr); }},
      {"GetAudioRender", [&] { return GetAudioRender(ar, nullptr); }},
      {"GetIsTranscode", [&] { return GetIsTranscode(vs, nullptr); }},
      {"GetIsRenderVideo", [&] { return GetIsRenderVideo(vr, nullptr); }},
      {"GetIsSendVideo", [&] { return GetIsSendVideo(vs, nullptr); }},
      {"GetVideoCaptureParam", [&] { return GetVideoCaptureParam(vs, nullptr); }},
      {"GetVideoEncodeParam", [&] { return GetVideoEncodeParam(vs, nullptr); }},
      {"GetMRVideoEncodeParam", [&] { return GetMRVideoEncodeParam(mr, &g_mr, nullptr); }},
      {"GetMRVideoCaputreParam", [&] { return GetMRVideoCaputreParam(mr, &g_cap, nullptr); }},
      {"GetAudioCaptureParam", [&] { return GetAudioCaptureParam(as, nullptr); }},
      {"GetAudioEncodeParam", [&] { return GetAudioEncodeParam(as, nullptr); }},
      {"GetEchoTail", [&] { return GetEchoTail(nullptr); }},
      {"GetIsAEC", [&] { return GetIsAEC(nullptr); }},
      {"RegisterFrameSendFunc", [&] { return RegisterFrameSendFunc(vs, nullptr); }},
      {"RegisterRawMediaFrameCallback", [&] { return RegisterRawMediaFrameCallback(vs, nullptr); }},
      {"SetDeviceLostCallback", [&] { return SetDeviceLostCallback(vs, nullptr); }},
      {"SetVideoEncodeParam", [&] { return SetVideoEncodeParam(vs, nullptr); }},
      {"SetAudioRender empty", [&] { return SetAudioRender(ar, ""); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), -10001) << name;
  EXPECT_TRUE(log_.calls().empty()) << log_.last();
}

// Answers that do not fit the table's pattern. The steps share one log and its scripts, so their
// order matters: the source type stays 3 until it is set to 1.
TEST_F(StreamExportTable, SpecialAnswers) {
  int vs = Add(VS), as = Add(AS), sbs = Add(SBS), mr = Add(MR);
  // The transcode flag only for source types 0-2.
  log_.Script("SourceType", 3);
  EXPECT_EQ(SetIsTranscode(vs, 1), -9991);
  // Same cause as the line above but another code: for an unsuitable source type the setter
  // answers -9991 for VS and -9990 for AS, while the getter answers -9991 for AS as well. These
  // codes also stand for a missing stream, so a caller cannot tell the two cases apart.
  EXPECT_EQ(SetIsTranscode(as, 1), -9990);
  EXPECT_EQ(GetIsTranscode(as, &g_int), -9991);
  log_.Script("SourceType", 1);
  EXPECT_EQ(SetIsTranscode(vs, 1), 0);
  // Audio formats: the mixed stream takes 16-bit mono 8 or 16 kHz only.
  AudioCaptureParam cd{44100, 2, 16};
  EXPECT_EQ(SetAudioCaptureParam(sbs, &cd), -10001);
  EXPECT_EQ(SetAudioCaptureParam(as, &cd), 0);
  // Differs from the accepted g_aenc only in the last value, 5 instead of 4, so that value alone
  // causes the refusal on both streams.
  AudioEncodeParam badCodec{16000, 1, 16, 32000, 5};
  EXPECT_EQ(SetAudioEncodeParam(as, &badCodec), -10001);
  EXPECT_EQ(SetAudioEncodeParam(sbs, &badCodec), -10001);
  // An idle encoder (1) is no failure.
  log_.Script("SetVideoEncodeParam0", 1);
  // The null second record leaves one encoder to set, and its answer 1 becomes 0 for the caller.
  EXPECT_EQ(SetMRVideoEncodeParam(mr, &g_mr, nullptr), 0);
  // The HD callback goes first to the stream, the SD one second.
  void (*sd)(int, const uint8_t*, int, int) = [](int, const uint8_t*, int, int) {};
  // The export takes the SD callback before the HD one, the reverse of the stream's order. Two
  // different functions are needed to see a swap; the table row passes the same function twice and
  // cannot.
  ASSERT_EQ(SetMRStreamMediaCallback(mr, sd, &SendTypeFn), 0);
  EXPECT_EQ(Stream(mr)->hd(), &SendTypeFn);
  EXPECT_EQ(Stream(mr)->sd(), sd);
  // SetAudioRender on a send stream: refused without a line.
  EXPECT_EQ(SetAudioRender(as, "x"), -10001);
  // Zero is accepted, as the table's call shows; a negative value is refused before the stream is
  // asked.
  EXPECT_EQ(ForcePushIFrame(vs, -1), -10001);
  EXPECT_EQ(SetAudioBufferCount(Add(AR), 0, 1, 1), -1);
  // An empty device name gives 1 here, not the -10001 of SetAudioRender. The null callback below
  // gives 1 too, the same answer both exports give for a missing stream.
  EXPECT_EQ(SetToPlayBack(sbs, ""), 1);
  EXPECT_EQ(RegisterAudioDBCallback(as, nullptr), 1);
  EXPECT_EQ(SetIsAGC(vs, 1), 0);
  EXPECT_EQ(TakePicture(vs, nullptr, 0), 0);
}

// The stored name is longer than the caller's buffer may be, so the getter has to cut it and still
// end it with a NUL.
TEST_F(StreamExportTable, GetAudioRenderGivesBackTheDeviceWithinItsBound) {
  int ar = Add(AR);
  std::string longName(400, 'd');
  ASSERT_EQ(SetAudioRender(ar, longName.c_str()), 0);
  // Sixteen spare bytes behind the bound make an overrun visible without writing outside the
  // array.
  char buffer[kAudioDeviceNameBytes + 16];
  std::memset(buffer, 'x', sizeof(buffer));
  ASSERT_EQ(GetAudioRender(ar, buffer), 0);
  // The NUL takes the last byte within the bound, leaving one less for text. Without it strlen
  // would run on into the 'x' filling and give a larger number.
  EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(kAudioDeviceNameBytes - 1));
  EXPECT_EQ(buffer[kAudioDeviceNameBytes], 'x');  // nothing written past the bound
}

}  // namespace
}  // namespace avtest
