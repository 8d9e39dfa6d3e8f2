// VideoSendMRStream with the fake hub, capture and renders of send_fakes.h:
// life and window tables, encoder choice, fall-back and watchdog, and the
// frame path from one captured picture to HD and SD packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "avcore/core/tests/log_capture.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_send_mr_stream.h"

using namespace avcore;
using vstest::SendWorld;

namespace {

// Capture size and, in nearly all the tests, the HD size too, so a captured picture goes to the HD
// encoder without scaling. One 4:2:0 picture is 1280 * 720 * 3 / 2 = 1382400 bytes, and any
// trailer starts at that offset.
constexpr int kW = 1280, kH = 720;

// One packet as a typed callback received it. Byte 0 is the extension mark, bytes 1 to 3 hold the
// payload length, the payload starts at byte 4, and an extended packet carries size and codec
// after it.
struct MRPacket {
  int resolution;  // 0 HD, 1 SD
  std::vector<uint8_t> bytes;
  int kind;
  // Low byte first: 1280 is 0x0500, stored as 00 05 and read as 0 | 5 << 8. The index is not
  // bounds-checked, so ask only packets for which Extended() is true.
  int width() const { return bytes[4 + Data() + 2] | bytes[4 + Data() + 3] << 8; }
  int height() const { return bytes[4 + Data() + 4] | bytes[4 + Data() + 5] << 8; }
  // The codec sits in the upper four bits of its byte: 0x20 gives 2.
  int codec() const { return bytes[4 + Data() + 6] >> 4; }
  // Payload length from three bytes, low byte first: 10 27 00 in hex is 16 + 39 * 256 = 10000. The
  // size and codec readers add it to the 4 header bytes to find the trailer.
  int Data() const { return int(bytes[1] | bytes[2] << 8 | bytes[3] << 16); }
  bool Extended() const { return bytes[0] != 0; }
};

// Everything the callbacks record during a test. The mutex guards both vectors, because callbacks
// may run on a thread other than the one reading the results.
struct Outputs {
  std::mutex mutex;
  std::vector<MRPacket> packets;
  std::vector<std::pair<int, int>> timePoints;  // stage, mark
};
// The callbacks are plain function pointers without a user argument, so they find their collector
// here. It must point to a live Outputs for as long as a stream can still call them.
Outputs* g_out = nullptr;

// Copies the bytes, since the tests look at packets after the callback has returned, and tags them
// 0 so that HD and SD share one list in arrival order.
void OnHD(int, const uint8_t* p, int n, int kind) {
  std::lock_guard<std::mutex> lock(g_out->mutex);
  g_out->packets.push_back({0, std::vector<uint8_t>(p, p + n), kind});
}
void OnSD(int, const uint8_t* p, int n, int kind) {
  std::lock_guard<std::mutex> lock(g_out->mutex);
  g_out->packets.push_back({1, std::vector<uint8_t>(p, p + n), kind});
}
void OnTimePoint(const TimePointInfo* info) {
  std::lock_guard<std::mutex> lock(g_out->mutex);
  g_out->timePoints.emplace_back(info->stage, info->mark);
}

// The braces zero every field not set below. State 1 means running and 0 idle; the defaulted codec
// fields give H.264 with the software encoder, while codecID 2 asks for HEVC and 3 for the KP
// codec.
MRVideoEncodeParam Block(int w, int h, int state, int codecID = 0, int codecType = 0) {
  MRVideoEncodeParam p{};
  p.width = w;
  p.height = h;
  p.fps = 25;
  p.bitrate = 1000000;
  p.state = state;
  p.codecID = codecID;
  p.codecType = codecType;
  return p;
}

// A stream on camera "cam" with a 1280x720 capture and the given blocks;
// its typed packets go to OnHD and OnSD.
std::unique_ptr<VideoSendMRStream> MakeStream(SendWorld& world, MRVideoEncodeParam hd, MRVideoEncodeParam sd,
                                              const char* device = "cam") {
  MRSendEnv env{world.Env(), [](int) { return std::string(); }};
  auto stream = std::make_unique<VideoSendMRStream>(env);
  stream->SetStreamID(1101);
  StreamSource source{0, device, int32_t(std::strlen(device)), 0};
  stream->SetSource(&source);
  VideoCaptureParam cap{16, 9, kW, kH, 25, 0};
  stream->SetVideoCaptureParam(&cap);
  // Index 0 is HD and 1 is SD throughout. Results are not checked here: StartFailuresLeaveNothing
  // passes an invalid block through this helper and looks for the refusal in StartStream's result.
  stream->SetVideoEncodeParam(&hd, 0);
  stream->SetVideoEncodeParam(&sd, 1);
  stream->RegisterMRFrameSendTypeFunc(&OnHD, &OnSD);
  return stream;
}

// Tests arrange world_, call Make, start the stream, deliver pictures through the fake capture,
// and then read packets from out_ and encoder records from world_. Packets are read straight after
// Deliver, without waiting; only a watchdog replacement needs a wait, as it happens on another
// thread.
class MRStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { g_out = &out_; }
  void TearDown() override {
    // The stream goes first: while it is being destroyed it could still call back through g_out.
    stream_.reset();
    g_out = nullptr;
  }
  // A stream on camera "cam" with a 1280x720 capture and the given blocks.
  void Make(MRVideoEncodeParam hd, MRVideoEncodeParam sd, const char* device = "cam") {
    stream_ = MakeStream(world_, hd, sd, device);
    // A failed ASSERT in a void helper returns from the helper only; the test body goes on.
    ASSERT_TRUE(stream_->Usable());
    stream_->SetTimeCallBack(&OnTimePoint);
  }
  // The third CapturedFrame argument grows by 40 per picture, so three pictures get 5000, 5040 and
  // 5080; every call starts again at 5000. The extra argument asks for additional bytes at the
  // frame's end.
  void Deliver(int n, int extra = 0) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(world_.Capture()->Deliver(vstest::CapturedFrame(kW, kH, 5000 + 40 * i, 90, extra)));
  }
  // Returns a copy made under the lock, so callers can walk it freely. The caller must not hold
  // out_.mutex already, as std::mutex is not recursive.
  std::vector<MRPacket> Packets(int resolution) {
    std::lock_guard<std::mutex> lock(out_.mutex);
    std::vector<MRPacket> out;
    for (const MRPacket& p : out_.packets)
      if (p.resolution == resolution) out.push_back(p);
    return out;
  }
  // The requested encoder records whose size is w x h.
  std::vector<vstest::EncoderRecord*> EncodersOf(int w, int h) {
    // Selects by requested size rather than by creation order, so HD and SD are told apart only
    // when their sizes differ. The pointers refer to records owned by world_.
    std::vector<vstest::EncoderRecord*> out;
    for (size_t i = 0; i < world_.EncoderCount(); ++i)
      if (world_.Encoder(i).param.width == w && world_.Encoder(i).param.height == h) out.push_back(&world_.Encoder(i));
    return out;
  }

  // Members are destroyed in reverse order, so stream_ would end before the out_ it reports to and
  // the world_ whose fakes it uses. Keep stream_ declared after both.
  SendWorld world_;
  Outputs out_;
  std::unique_ptr<VideoSendMRStream> stream_;
  avtest::LogCapture log_;
};

// Walks one stream through start, repeated start, pause, adjust, short start and full stop, using
// the world's running totals to tell kept parts from newly made ones.
TEST_F(MRStreamTest, LifeTable) {
  Make(Block(kW, kH, 1), Block(640, 360, 1));
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.capturesMade, 1);
  EXPECT_EQ(world_.EncoderCount(), 2u);
  EXPECT_TRUE(stream_->HasWatchdogThread());
  EXPECT_EQ(stream_->StartStream(), 0) << "already running";
  EXPECT_EQ(world_.capturesMade, 1);

  // Pause: capture stopped and kept, encoders kept, both states idle.
  ASSERT_EQ(stream_->StopStreamEx(false), 0);
  EXPECT_EQ(world_.capturesDestroyed, 0);
  EXPECT_FALSE(world_.Capture()->started.load());
  MRVideoEncodeParam read{};
  ASSERT_EQ(stream_->GetVideoEncodeParam(&read, 0), 0);
  EXPECT_EQ(read.state, 0);
  EXPECT_TRUE(stream_->HasWatchdogThread());

  // Adjust brings HD back to running at a new rate: HD made again, then a
  // short start only starts the kept capture.
  MRVideoEncodeParam hd = Block(kW, kH, 1);
  hd.bitrate = 2000000;
  MRStreamParam adjust{};
  // Only the HD block is passed. The SD pointer stays null, which leaves SD idle as the pause set
  // it.
  adjust.encHDParam = &hd;
  ASSERT_EQ(stream_->UpdateStream(&adjust), 0);
  // Two encoders from the start plus the new HD one. Replaced encoders keep their record, so the
  // count never falls.
  EXPECT_EQ(world_.EncoderCount(), 3u);
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.capturesMade, 1);
  EXPECT_TRUE(world_.Capture()->started.load());
  Deliver(2);
  EXPECT_FALSE(Packets(0).empty());
  EXPECT_TRUE(Packets(1).empty()) << "SD stayed idle after the pause";

  // Full stop: everything ends, the watchdog thread too.
  ASSERT_EQ(stream_->StopStream(), 0);
  EXPECT_EQ(world_.capturesDestroyed, 1);
  // Covers the replaced first HD encoder as well as the two current ones; either way of ending
  // counts.
  for (size_t i = 0; i < world_.EncoderCount(); ++i) EXPECT_TRUE(world_.Encoder(i).destroyed || world_.Encoder(i).released);
  EXPECT_FALSE(stream_->HasWatchdogThread());
  StreamQosInfo info{};
  EXPECT_EQ(stream_->GetQos(&info, 0), -1);
}

TEST_F(MRStreamTest, UpdateOfARunningStreamStartsItsNewCapture) {
  Make(Block(kW, kH, 1), Block(640, 360, 0));
  ASSERT_EQ(stream_->StartStream(), 0);
  MRStreamParam update{};
  update.source = {0, "other cam", 0, 0};
  ASSERT_EQ(stream_->UpdateStream(&update), 0);
  // The update made a second capture and, as the next check shows, started it without another
  // StartStream.
  ASSERT_EQ(world_.capturesMade, 2);
  EXPECT_TRUE(world_.Capture()->started.load());
  Deliver(2);
  EXPECT_FALSE(Packets(0).empty());
  ASSERT_EQ(stream_->StopStream(), 0);
  // One capture was ended by the update, the other by the stop.
  EXPECT_EQ(world_.capturesDestroyed, 2);
}

TEST_F(MRStreamTest, IdleSdEncoder) {
  Make(Block(kW, kH, 1), Block(640, 360, 0));
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.EncoderCount(), 1u);
  StreamQosInfo info{};
  // A value no real picture can have, so an untouched field can be told from one written with 0.
  info.width = -7;
  // For an idle encoder GetQos returns 2 for SD, while a running one gives 0.
  EXPECT_EQ(stream_->GetQos(&info, 1), 2);
  EXPECT_EQ(info.streamID, 1101);
  EXPECT_EQ(info.width, -7) << "an idle encoder writes only the identifier and capture rate";
  EXPECT_EQ(stream_->GetQos(&info, 0), 0);
  EXPECT_EQ(info.width, kW);

  // An idle block on a running stream: 1 for HD, 2 for SD, encoder kept.
  MRVideoEncodeParam idle = Block(kW, kH, 0);
  EXPECT_EQ(stream_->SetVideoEncodeParam(&idle, 0), 1);
  EXPECT_EQ(world_.EncoderCount(), 1u);
  EXPECT_FALSE(world_.Encoder(0).released);
  Deliver(1);
  EXPECT_EQ(world_.Encoder(0).pushes, 0) << "an idle encoder is fed nothing";
  MRVideoEncodeParam sdIdle = Block(640, 360, 0);
  EXPECT_EQ(stream_->SetVideoEncodeParam(&sdIdle, 1), 2);
  // A resolution index that is neither 0 nor 1 is answered with 0, not with an error; a null block
  // is an error.
  EXPECT_EQ(stream_->SetVideoEncodeParam(&sdIdle, 5), 0);
  EXPECT_EQ(stream_->SetVideoEncodeParam(nullptr, 0), -10001);
}

// Adjusting a paused stream replaces the requested SD size with the capture size: 640x360 is asked
// for and 1280x720 is read back.
TEST_F(MRStreamTest, AdjustMakesSdAtTheCaptureSize) {
  Make(Block(kW, kH, 1), Block(640, 360, 0));
  ASSERT_EQ(stream_->StartStream(), 0);
  ASSERT_EQ(stream_->StopStreamEx(false), 0);
  MRVideoEncodeParam hd = Block(kW, kH, 1), sd = Block(640, 360, 1);
  MRStreamParam adjust{};
  adjust.encHDParam = &hd;
  adjust.encSDParam = &sd;
  ASSERT_EQ(stream_->UpdateStream(&adjust), 0);
  MRVideoEncodeParam read{};
  ASSERT_EQ(stream_->GetVideoEncodeParam(&read, 1), 0);
  EXPECT_EQ(read.width, kW);
  EXPECT_EQ(read.height, kH);
  // The block read back shows only what the stream stored; the last encoder record shows that the
  // hub was asked for that size too.
  EXPECT_EQ(world_.Encoder(world_.EncoderCount() - 1).param.width, kW);
}

TEST_F(MRStreamTest, HdAndSdPacketsCarryTheirOwnSizes) {
  Make(Block(kW, kH, 1), Block(640, 360, 1));
  ASSERT_EQ(stream_->StartStream(), 0);
  Deliver(3);
  const auto hd = Packets(0), sd = Packets(1);
  // The first picture yields three packets and the next two yield one each: 3 + 1 + 1 = 5.
  ASSERT_EQ(hd.size(), 5u) << "SPS, PPS, IDR, two P";
  ASSERT_EQ(sd.size(), 5u);
  EXPECT_EQ(hd[0].kind, 0);
  EXPECT_EQ(hd[1].kind, 1);
  EXPECT_EQ(hd[2].kind, 2) << "'264s' IDR";
  EXPECT_EQ(hd[3].kind, 3);
  // Iterating over pointers lets the checks below tell which list they are in by comparing
  // addresses.
  for (const auto* set : {&hd, &sd}) {
    for (const MRPacket& p : *set) {
      // Packets without the extension, such as parameter sets, have no size to read.
      if (!p.Extended()) continue;
      EXPECT_EQ(p.width(), set == &hd ? kW : 640);
      EXPECT_EQ(p.height(), set == &hd ? kH : 360);
      EXPECT_EQ(p.codec(), 0);
    }
  }
  // The SD encoder was given the scaled picture.
  auto sdEncoders = EncodersOf(640, 360);
  ASSERT_EQ(sdEncoders.size(), 1u);
  EXPECT_EQ(sdEncoders[0]->pushes, 3);
  // Time points: 2001 in HD/SD pairs, 2002 for every picture unit.
  std::lock_guard<std::mutex> lock(out_.mutex);
  // Three pictures give six 2001 points whose marks must alternate 1, 2, for HD then SD. The 2002
  // points are only counted per resolution, so their order is left open.
  std::vector<std::pair<int, int>> handed;
  int returnedHd = 0, returnedSd = 0;
  for (auto& tp : out_.timePoints) {
    if (tp.first == 2001) handed.push_back(tp);
    // The conditional yields one of the two counters itself, and the increment applies to that
    // one.
    if (tp.first == 2002) ++(tp.second == 1 ? returnedHd : returnedSd);
  }
  ASSERT_EQ(handed.size(), 6u);
  for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i].second, i % 2 == 0 ? 1 : 2);
  EXPECT_EQ(returnedHd, 3);
  EXPECT_EQ(returnedSd, 3);
}

// What each SD size does with a 1280x720 HD picture.
TEST_F(MRStreamTest, SdSizeTable) {
  // One SD size and its effect on SD packets, on preview and live output, and on the log; a null
  // log means no message is expected.
  struct Case {
    const char* what;
    int sdW, sdH;
    int sdPackets;  // after two frames
    bool previewed;
    const char* log;
  };
  // Two pictures give 3 + 1 = 4 packets where SD is accepted. 640x16000 is narrower than HD, so it
  // passes the larger-than-HD refusal and is stopped by the 4096x2160 limit when scaling.
  const Case cases[] = {
      {"equal to HD: the same picture", kW, kH, 4, true, nullptr},
      {"narrower but taller: scaled", 640, 1080, 4, true, nullptr},
      {"larger than HD: refused", 1920, 1080, 0, false, "Unviliable SD size !"},
      {"above 4096x2160 while scaling", 640, 16000, 0, false, "OnMRMediaFrame invalid SD size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendWorld world;
    // Declared before the stream, so it outlives it even if an assertion leaves the loop body
    // early.
    Outputs out;
    g_out = &out;
    auto made = MakeStream(world, Block(kW, kH, 1), Block(c.sdW, c.sdH, 1));
    VideoSendMRStream& stream = *made;
    stream.SetDisplayWindow(0x51, 16, 9);
    stream.RegisterLiveStreamID(2001);
    ASSERT_EQ(stream.StartStream(), 0);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(world.Capture()->Deliver(vstest::CapturedFrame(kW, kH, 100 + i)));
    int hdPackets = 0, sdPackets = 0;
    {
      std::lock_guard<std::mutex> lock(out.mutex);
      for (const MRPacket& p : out.packets) ++(p.resolution == 0 ? hdPackets : sdPackets);
    }
    EXPECT_EQ(hdPackets, 4) << "HD is sent whatever the SD size";
    EXPECT_EQ(sdPackets, c.sdPackets);
    {
      std::lock_guard<std::mutex> lock(world.mutex);
      ASSERT_EQ(world.renders.size(), 1u);
      // The render exists in every case, but it receives pictures only when the SD size is
      // accepted; the live output follows the same rule, with one entry per picture.
      EXPECT_EQ(world.renders[0]->queued > 0, c.previewed);
      EXPECT_EQ(world.live.size(), c.previewed ? 2u : 0u);
    }
    if (c.log != nullptr) {
      // The fixture's log gathers messages from all cases, so this asks for at least one. Each
      // expected text belongs to a single case.
      EXPECT_GE(log_.count(c.log), 1u);
    }
    stream.StopStream();
    // Points the callbacks back to the fixture's collector before this case's own one goes out of
    // scope.
    g_out = &out_;
  }
}

// A desktop source accepts a window but makes no render for it, while the live output still gets
// the picture.
TEST_F(MRStreamTest, DesktopTrailerAndNoPreview) {
  Make(Block(kW, kH, 1), Block(kW, kH, 1), "DesktopCapture");
  EXPECT_EQ(stream_->SetDisplayWindow(0x51, 1, 1), 0);
  stream_->RegisterLiveStreamID(7);
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.rendersMade, 0);
  EXPECT_EQ(world_.Encoder(0).initParam.desktop, 1);
  auto frame = vstest::CapturedFrame(kW, kH, 0, 90, 6);
  const uint64_t stamp = 777;
  // Writes the 8-byte stamp directly behind the picture data, at offset 1382400, ahead of the 6
  // extra bytes at the end.
  std::memcpy(frame.data() + kW * kH * 3 / 2, &stamp, 8);
  ASSERT_TRUE(world_.Capture()->Deliver(frame));
  const auto hd = Packets(0);
  ASSERT_FALSE(hd.empty());
  uint64_t sent = 0;
  // The stamp must come out as the last 8 bytes of the final HD packet.
  std::memcpy(&sent, hd.back().bytes.data() + hd.back().bytes.size() - 8, 8);
  EXPECT_EQ(sent, stamp);
  std::lock_guard<std::mutex> lock(world_.mutex);
  ASSERT_EQ(world_.live.size(), 1u);
  // The live picture leaves off the 6 extra bytes.
  EXPECT_EQ(world_.live[0].length, int(frame.size()) - 6);
}

TEST_F(MRStreamTest, HevcSdKeyFrameIsThreePackets) {
  Make(Block(kW, kH, 1), Block(640, 360, 1, 2, 0));
  ASSERT_EQ(stream_->StartStream(), 0);
  Deliver(1);
  const auto sd = Packets(1);
  ASSERT_EQ(sd.size(), 3u);
  // Byte 8 carries H.264-style type values even for HEVC: the low five bits of 0x27, 0x28 and 0x25
  // are 7, 8 and 5, meaning SPS, PPS and IDR. The codec field of the extension is what says HEVC.
  EXPECT_EQ(sd[0].bytes[8], 0x27);
  EXPECT_FALSE(sd[0].Extended());
  EXPECT_EQ(sd[1].bytes[8], 0x28);
  EXPECT_EQ(sd[2].bytes[8], 0x25);
  EXPECT_EQ(sd[2].codec(), 2);
  EXPECT_EQ(sd[2].width(), 640);
}

TEST_F(MRStreamTest, SilentHardwareHdIsReplacedWhileSdRunsOn) {
  vstest::SendWorld& w = world_;
  // Set before the stream is made, so its first hardware encoder already takes pictures without
  // ever returning a packet.
  w.silent.insert(kEnc264Hard);
  Make(Block(kW, kH, 1, 0, 2), Block(640, 360, 1));
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(w.Encoder(0).param.type, kEnc264Hard);
  Deliver(1);
  EXPECT_EQ(w.EncoderCount(), 2u) << "not yet silent for 2000 ms";
  // Moves the fake clock, so the 2000 ms of silence pass without real waiting. The pictures
  // delivered next bring the replacement about.
  w.clock += 2000;
  Deliver(2);
  // The watchdog thread makes the new encoder, so the test must wait for the third record before
  // reading it.
  ASSERT_TRUE(w.WaitEncoders(3));
  EXPECT_EQ(w.Encoder(2).param.type, kEnc264Soft);
  EXPECT_EQ(w.Encoder(2).param.width, kW);
  EXPECT_FALSE(w.Encoder(1).released) << "SD untouched";
  // Gives the replacement a picture to encode; without it there might be no HD packet to find
  // below.
  Deliver(1);
  EXPECT_EQ(stream_->EncoderSetups(0), 2);
  EXPECT_EQ(stream_->EncoderSetups(1), 1);
  EXPECT_FALSE(Packets(0).empty());
}

// Set-up by block and "EncoderType": what is asked of the hub, and what the
// block then reads.
TEST_F(MRStreamTest, EncoderChoiceAndFallbackTable) {
  // The configured value is the "EncoderType" setting: 0 forces software and -1 leaves the block's
  // choice. The asked list holds every request in order, including those that failed.
  struct Case {
    const char* what;
    int codecID, codecType, configured;
    std::set<uint32_t> failInit;
    std::vector<uint32_t> asked;
    int readID, readType;
  };
  // A configured software encoder changes the type read back from 6 to 1. A fall-back does not:
  // after Intel and NVIDIA HEVC both fail and software H.264 is used, the block still reads 2 and
  // 4.
  const Case cases[] = {
      {"H.264 NVIDIA CBR", 0, 6, -1, {}, {kEnc264Nvidia}, 0, 6},
      {"configured software", 0, 6, 0, {}, {kEnc264Soft}, 0, 1},
      {"KP hardware fails to '264+'", 3, 2, -1, {kEnc264Hard}, {kEnc264Hard, kEncKpSoft}, 3, 2},
      {"HEVC both vendors fail", 2, 4, -1, {kEncHevcIntel, kEncHevcNvidia}, {kEncHevcIntel, kEncHevcNvidia, kEnc264Soft},
       2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendWorld world;
    world.encoderType = c.configured;
    world.failInit = c.failInit;
    // SD is idle, so the recorded requests all belong to HD.
    auto made = MakeStream(world, Block(kW, kH, 1, c.codecID, c.codecType), Block(640, 360, 0));
    VideoSendMRStream& stream = *made;
    ASSERT_EQ(stream.StartStream(), 0);
    EXPECT_EQ(world.RequestedTypes(), c.asked);
    MRVideoEncodeParam read{};
    stream.GetVideoEncodeParam(&read, 0);
    EXPECT_EQ(read.codecID, c.readID);
    EXPECT_EQ(read.codecType, c.readType);
    stream.StopStream();
  }
}

TEST_F(MRStreamTest, StartFailuresLeaveNothing) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to this pointer. It may change the world or the SD block, and
    // must run before MakeStream, which takes its blocks by value.
    void (*arrange)(SendWorld&, MRVideoEncodeParam&);
    int result;
  };
  // A failing capture start is reported as -1; the fake's own -5 is not passed on.
  const Case cases[] = {
      {"no capture", [](SendWorld& w, MRVideoEncodeParam&) { w.failCaptureCreate = true; }, -9999},
      {"invalid codec type", [](SendWorld&, MRVideoEncodeParam& sd) { sd.codecType = 20; }, -1},
      {"software encoder fails", [](SendWorld& w, MRVideoEncodeParam&) { w.failInit.insert(kEnc264Soft); }, -1},
      {"no render", [](SendWorld& w, MRVideoEncodeParam&) { w.failRenderCreate = true; }, -9996},
      {"capture start fails", [](SendWorld& w, MRVideoEncodeParam&) { w.captureStartResult = -5; }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendWorld world;
    MRVideoEncodeParam hd = Block(kW, kH, 1), sd = Block(640, 360, 1);
    c.arrange(world, sd);
    auto made = MakeStream(world, hd, sd);
    VideoSendMRStream& stream = *made;
    // Without a window no render would be asked for, and the "no render" case could not fail.
    stream.SetDisplayWindow(0x51, 1, 1);
    EXPECT_EQ(stream.StartStream(), c.result);
    // The stream calls the fakes under its own lock, so its lock is asked for
    // before the world's, never while holding it.
    EXPECT_FALSE(stream.HasWatchdogThread());
    std::lock_guard<std::mutex> lock(world.mutex);
    // These lists hold the objects still alive, so they must be empty even where a capture was
    // made and only its start failed.
    EXPECT_TRUE(world.captures.empty());
    EXPECT_TRUE(world.renders.empty());
  }
}

TEST_F(MRStreamTest, WindowsAndRegistrations) {
  Make(Block(kW, kH, 1), Block(640, 360, 1));
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(stream_->SetDisplayWindow(0x51, 4, 3), 0);
  ZRWindowHandle table = 0;
  int ax = 0, ay = 0;
  ASSERT_EQ(stream_->GetDisplayWindow(&table, &ax, &ay), 0);
  // The returned handle is really the address of the stream's own window slots. It stays a live
  // view: slot 0 is read again after the removal below without another GetDisplayWindow call.
  const auto* windows = reinterpret_cast<const ZRWindowHandle*>(table);
  EXPECT_EQ(windows[0], ZRWindowHandle(0x51));
  EXPECT_EQ(windows[1], ZRWindowHandle(0)) << "one window goes to slot 0 only";
  EXPECT_EQ(world_.rendersMade, 1);
  EXPECT_EQ(stream_->SetDisplayWindow(0x51, 4, 3), 0);
  EXPECT_EQ(world_.rendersMade, 1) << "same window and aspect: nothing made";
  // Mirroring a running stream makes its preview again, mirrored.
  EXPECT_EQ(stream_->SetIsMirror(1), 0);
  EXPECT_EQ(world_.rendersMade, 2);
  {
    std::lock_guard<std::mutex> lock(world_.mutex);
    ASSERT_EQ(world_.renders.size(), 1u);
    EXPECT_EQ(world_.renders[0]->param.isMirror, 1);
  }
  EXPECT_EQ(stream_->RemoveDisplayWindow(0x99, 0, 0), -10001);
  EXPECT_EQ(stream_->RemoveDisplayWindow(0x51, 0, 0), 0);
  EXPECT_EQ(windows[0], ZRWindowHandle(0));
  // One render was ended by the mirror change and one by removing the window.
  EXPECT_EQ(world_.rendersDestroyed, 2);

  EXPECT_EQ(stream_->RegisterMRFrameSendTypeFunc(&OnHD, &OnHD), 0) << "HD present: nothing added";
  EXPECT_EQ(stream_->RegisterMRFrameSendTypeFunc(nullptr, &OnSD), -10001);
  Deliver(1);
  EXPECT_EQ(Packets(1).size(), 3u) << "the SD list got no second function";
  EXPECT_EQ(stream_->RegisterLiveStreamID(3), 0);
  // Registering an identifier twice is refused, yet removing an unknown one succeeds.
  EXPECT_EQ(stream_->RegisterLiveStreamID(3), -10001);
  EXPECT_EQ(stream_->UnRegisterLiveStreamID(4), 0);
  EXPECT_EQ(stream_->ForcePushIFrame(-1), -10001);
  EXPECT_EQ(stream_->ForcePushIFrame(1), 0);
  // The refused -1 asks for nothing; the accepted call asks both encoders once, 1 + 1 = 2.
  EXPECT_EQ(world_.Encoder(0).idrRequests + world_.Encoder(1).idrRequests, 2);
}

// Clearing the send flag stops packets, not encoding: both encoders still receive both pictures.
TEST_F(MRStreamTest, SendFlagZeroStillEncodes) {
  Make(Block(kW, kH, 1), Block(640, 360, 1));
  ASSERT_EQ(stream_->StartStream(), 0);
  stream_->SetIsSendVideo(0);
  Deliver(2);
  EXPECT_TRUE(Packets(0).empty());
  EXPECT_TRUE(Packets(1).empty());
  EXPECT_EQ(world_.Encoder(0).pushes, 2);
  EXPECT_EQ(world_.Encoder(1).pushes, 2);
}

TEST_F(MRStreamTest, FramesOfAnotherSizeAreNotEncoded) {
  Make(Block(kW, kH, 1), Block(640, 360, 1));
  ASSERT_EQ(stream_->StartStream(), 0);
  // Short of its trailer: dropped before anything reads it.
  auto shortFrame = vstest::CapturedFrame(kW, kH, 1);
  // Cuts into the trailer while leaving the picture data whole, so the length check alone must
  // reject it.
  shortFrame.resize(shortFrame.size() - 4);
  ASSERT_TRUE(world_.Capture()->Deliver(shortFrame));
  EXPECT_EQ(world_.Encoder(0).pushes, 0);
  // A capture at another size than HD: shown but not encoded.
  VideoCaptureParam small{16, 9, 640, 360, 25, 0};
  MRVideoEncodeParam hd = Block(kW, kH, 1);
  ASSERT_EQ(stream_->StopStreamEx(false), 0);
  MRStreamParam adjust{};
  // Only the capture changes, to 640x360; the HD block keeps 1280x720, which creates the mismatch.
  adjust.camParam = &small;
  ASSERT_EQ(stream_->UpdateStream(&adjust), 0);
  adjust.camParam = nullptr;
  adjust.encHDParam = &hd;
  ASSERT_EQ(stream_->StartStream(), 0);
  ASSERT_TRUE(world_.Capture()->Deliver(vstest::CapturedFrame(640, 360, 2)));
  // Exactly one message: the short frame was dropped before the size comparison.
  EXPECT_EQ(log_.count("is not the HD size"), 1u);
}

}  // namespace

namespace {

// Counts raw pictures of the document size only, so a callback with another size would show as a
// missing count.
int g_docRaw = 0;
void OnDocRaw(int, const uint8_t*, int width, int height, int, int) {
  if (width == 320 && height == 240) ++g_docRaw;
}

// The document source makes its decoder (320x240) and previews and takes
// decoded pictures; its stop ends them.
TEST_F(MRStreamTest, DocumentSourceParts) {
  // Built by hand because Make would add a camera source, a capture and encode blocks, none of
  // which a document source is given here.
  MRSendEnv env{world_.Env(), [](int) { return std::string(); }};
  VideoSendMRStream stream(env);
  stream.SetStreamID(1104);
  StreamSource source{3, "doc", 3, 0};
  ASSERT_EQ(stream.SetSource(&source), 0);
  ASSERT_EQ(stream.SetDisplayWindow(0x61, 4, 3), 0);
  ASSERT_EQ(stream.RegisterRawMediaFrameCallback(&OnDocRaw), 0);
  ASSERT_EQ(stream.RegisterLiveStreamID(9), 0);
  ASSERT_EQ(stream.StartStream(), 0);
  // The document decoder is requested through the same hub as encoders, so it appears as an
  // encoder record, at 320x240 although the test sets no size.
  ASSERT_EQ(world_.EncoderCount(), 1u);
  EXPECT_EQ(world_.Encoder(0).param.type, kEnc264Soft);
  EXPECT_EQ(world_.Encoder(0).param.width, 320);
  EXPECT_EQ(world_.rendersMade, 1);

  g_docRaw = 0;
  // One full 320x240 picture is 115200 bytes; the second call below offers only 100 of them.
  std::vector<uint8_t> picture(320 * 240 * 3 / 2, 77);
  stream.OnMediaFrame(4, 0, picture.data(), int(picture.size()));
  stream.OnMediaFrame(4, 0, picture.data(), 100);  // short: dropped
  EXPECT_EQ(g_docRaw, 1);
  {
    std::lock_guard<std::mutex> lock(world_.mutex);
    ASSERT_EQ(world_.live.size(), 1u);
    EXPECT_EQ(world_.live[0].info.width, 320);
    EXPECT_EQ(world_.renders[0]->queued, 1);
  }
  ASSERT_EQ(stream.StopStream(), 0);
  EXPECT_TRUE(world_.Encoder(0).released);
  EXPECT_EQ(world_.rendersDestroyed, 1);
}

}  // namespace
