// VideoSendStream with a fake codec hub, an in-process capture, recording
// renders and a settable clock; the capture's pictures are handed in on the
// test's thread.
#include "avcore/video/video_send_stream.h"

#include <gtest/gtest.h>

#include "avcore/core/codec_config.h"
#include "avcore/core/tests/log_capture.h"
#include "avcore/testing/temp_dir.h"
#include "avcore/video/encoder_choice.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_packet.h"
#include "avcore/video/video_packet_writer.h"

using namespace avcore;

namespace {

using vstest::CapturedFrame;
using vstest::SendWorld;
using vstest::Unit;

// Splits a 32-bit code into four characters, high byte first, so 0x32363473 reads "264s". A code
// that ends in a space keeps it, which is why the tables below say "CBR " and "CRF " with four
// characters.
std::string Code(uint32_t c) {
  return {char(c >> 24), char(c >> 16 & 0xff), char(c >> 8 & 0xff), char(c & 0xff)};
}

constexpr ZRWindowHandle kWindow = 0x1000;

// Only its address matters: it has the right signature for UnRegisterFrameSendFunc, and no test
// registers it, so the refusal can be checked.
void NeverRegistered(int, const uint8_t*, int) {}

// Every test starts with a stream that is fully configured but not started. Make() reads device_,
// cap_ and enc_, so a test that needs other settings changes these first and then calls Make()
// again for a fresh stream. world_ lives through the whole test and keeps its records across
// streams, so tests that loop over cases clear what they count.
class SendStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // Ends the stream while world_ and log_ still exist. The member order gives the same guarantee,
  // since stream_ is declared last and is destroyed first.
  void TearDown() override { stream_.reset(); }

  // The ASSERTs leave only Make(), not the calling test. From SetUp() a fatal failure still keeps
  // the test body from running.
  void Make() {
    // The new stream is built before the assignment destroys the old one, so the two overlap
    // briefly. Loops that clear world_ call stream_.reset() first to avoid this.
    stream_ = std::make_unique<VideoSendStream>(world_.Env());
    stream_->SetStreamID(7);
    StreamSource source{0, device_.c_str(), static_cast<int32_t>(device_.size()), 0};
    ASSERT_EQ(stream_->SetSource(&source), 0);
    ASSERT_EQ(stream_->SetVideoCaptureParam(&cap_), 0);
    ASSERT_EQ(stream_->SetVideoEncodeParam(&enc_), 0);
    // Both the plain and the typed callback are registered, so each packet is recorded twice.
    // Packet counts are therefore double, and KindsOf() filters out the plain records.
    ASSERT_EQ(stream_->RegisterFrameSendFunc(&SendWorld::OnPacket), 0);
    ASSERT_EQ(stream_->RegisterFrameSendTypeFunc(&SendWorld::OnTypedPacket), 0);
    ASSERT_EQ(stream_->RegisterRawMediaFrameCallback(&SendWorld::OnRaw), 0);
  }
  // Builds the picture from cap_, so it has the length the stream accepts only while cap_ matches
  // the capture size last set on the stream.
  void Deliver(uint64_t ts = 40, uint8_t y = 90) {
    ASSERT_NE(world_.Capture(), nullptr);
    ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(cap_.width, cap_.height, ts, y)));
  }

  avtest::LogCapture log_;
  SendWorld world_;
  std::string device_ = "USB Camera";
  VideoCaptureParam cap_{0, 0, 64, 48, 25, 0};
  VideoEncodeParam enc_{64, 48, 25, 500000, 0, 0, 1};
  std::unique_ptr<VideoSendStream> stream_;
};

// One stream is taken through running, paused, running, released, running and stopped. The world's
// counters are never reset on the way, so each expected number builds on the blocks before it, for
// example capturesMade goes 1, 1, 2.
TEST_F(SendStreamTest, StateTable) {
  ASSERT_EQ(stream_->SetDisplayWindow(kWindow, -2, -2), 0);
  // Configuring the stream and giving it a window creates nothing; capture, encoder, render and
  // watchdog thread appear only with StartStream().
  EXPECT_EQ(world_.capturesMade, 0);
  EXPECT_FALSE(stream_->HasWatchdogThread());

  // running
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.capturesMade, 1);
  EXPECT_EQ(world_.Capture()->starts.load(), 1);
  EXPECT_EQ(world_.EncoderCount(), 1u);
  EXPECT_EQ(world_.rendersMade, 1);
  // A camera's name reaches the capture with the "unique:" prefix, whereas the desktop capture
  // names arrive unchanged, as a later test checks.
  EXPECT_EQ(std::string(world_.captureParams[0].deviceName), "unique:USB Camera");
  EXPECT_EQ(world_.captureParams[0].streamID, 7);
  EXPECT_TRUE(stream_->HasWatchdogThread());
  ASSERT_EQ(stream_->StartStream(), 0);  // already running
  EXPECT_EQ(world_.capturesMade, 1);
  Deliver();
  EXPECT_EQ(world_.renders[0]->queued, 1);

  // paused: capture stopped and kept, the rest kept
  ASSERT_EQ(stream_->StopStreamEx(false), 0);
  // The pointer is kept so that the restart below can be shown to use this very object, which a
  // counter alone would not prove.
  vstest::FakeCapture* kept = world_.Capture();
  EXPECT_FALSE(kept->started.load());
  EXPECT_EQ(world_.capturesDestroyed, 0);
  EXPECT_FALSE(world_.Encoder(0).released);
  EXPECT_EQ(world_.rendersDestroyed, 0);
  EXPECT_TRUE(stream_->HasWatchdogThread());
  StreamQosInfo qos;
  // A paused stream gives no figures although its encoder still exists; the same call succeeds
  // after the restart.
  EXPECT_EQ(stream_->GetQos(&qos, 0), -1);

  // the short start after UpdateStream: the same capture, nothing new made
  StreamParam update{};
  // The length is 0 here although the name is not empty, unlike in Make(). The update must still
  // count as the same device, or a new capture would be made.
  update.source = {0, device_.c_str(), 0, 0};
  update.param.vsParam.capParam = &cap_;
  update.param.vsParam.encParam = &enc_;
  ASSERT_EQ(stream_->UpdateStream(&update), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.Capture(), kept);
  EXPECT_EQ(kept->starts.load(), 2);
  EXPECT_EQ(world_.EncoderCount(), 1u);
  EXPECT_EQ(world_.rendersMade, 1);
  EXPECT_EQ(stream_->GetQos(&qos, 0), 0);
  EXPECT_STREQ(qos.codec, "Soft H264 crf");
  EXPECT_TRUE(log_.text().find("StartStream update") != std::string::npos);

  // released: capture, encoder, renders gone; the watchdog thread waits
  ASSERT_EQ(stream_->StopStreamEx(true), 0);
  EXPECT_EQ(world_.capturesDestroyed, 1);
  EXPECT_TRUE(world_.Encoder(0).released);
  EXPECT_EQ(world_.rendersDestroyed, 1);
  EXPECT_TRUE(stream_->HasWatchdogThread());

  // a start after the release makes everything again, with the same thread
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.capturesMade, 2);
  EXPECT_EQ(world_.EncoderCount(), 2u);
  EXPECT_EQ(world_.rendersMade, 2);
  EXPECT_TRUE(stream_->HasWatchdogThread());

  // stopped: everything ended, the thread joined
  ASSERT_EQ(stream_->StopStream(), 0);
  EXPECT_EQ(world_.capturesDestroyed, 2);
  EXPECT_TRUE(world_.Encoder(1).released);
  EXPECT_EQ(world_.rendersDestroyed, 2);
  EXPECT_FALSE(stream_->HasWatchdogThread());
  // A single exit line over the whole test shows that one thread served through the pause and the
  // release, and was not ended and made again in between.
  EXPECT_EQ(log_.count("thread exit"), 1u);
}

TEST_F(SendStreamTest, FullStopEndsEverythingAndReportsTheFirstFailureAfterwards) {
  ASSERT_EQ(stream_->SetDisplayWindow(kWindow, 0, 0), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  {
    // The stream is running and has its own thread, so the shared world is changed under its
    // mutex.
    std::lock_guard<std::mutex> lock(world_.mutex);
    world_.releaseResult = -7;
  }
  // The failure code is handed back, but it must not cut the shutdown short: the checks that
  // follow find capture, render and thread gone all the same.
  EXPECT_EQ(stream_->StopStream(), -7);
  EXPECT_EQ(world_.capturesDestroyed, 1);
  EXPECT_EQ(world_.rendersDestroyed, 1);
  EXPECT_FALSE(stream_->HasWatchdogThread());
  StreamQosInfo qos;
  EXPECT_EQ(stream_->GetQos(&qos, 0), -1);
  {
    std::lock_guard<std::mutex> lock(world_.mutex);
    world_.releaseResult = 0;
  }
  ASSERT_EQ(stream_->StartStream(), 0);  // and the stream starts again
  EXPECT_TRUE(stream_->HasWatchdogThread());
}

// Each case breaks one step of StartStream(), and whatever earlier steps had built must be gone
// again. The window is set in every case so that the render step is reached at all.
TEST_F(SendStreamTest, StartFailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(SendWorld&)> arrange;
    int result;
  } cases[] = {
      {"no capture", [](SendWorld& w) { w.failCaptureCreate = true; }, -9999},
      {"capture start", [](SendWorld& w) { w.captureStartResult = -5; }, -1},
      {"render", [](SendWorld& w) { w.failRenderCreate = true; }, -9996},
      {"software init", [](SendWorld& w) { w.failInit.insert(kEnc264Soft); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream_.reset();
    // world_ outlives the cases, so every switch that an arrange function can set is put back
    // here. A new case that uses another switch needs its reset here too.
    world_.failCaptureCreate = false;
    world_.captureStartResult = 0;
    world_.failRenderCreate = false;
    world_.failInit.clear();
    Make();
    ASSERT_EQ(stream_->SetDisplayWindow(kWindow, 0, 0), 0);
    // Runs after Make() has succeeded, so that only StartStream() meets the failure.
    c.arrange(world_);
    EXPECT_EQ(stream_->StartStream(), c.result);
    EXPECT_EQ(world_.Capture(), nullptr);
    EXPECT_TRUE(world_.renders.empty());
    EXPECT_FALSE(stream_->HasWatchdogThread());
    for (size_t i = 0; i < world_.EncoderCount(); ++i) EXPECT_FALSE(world_.Encoder(i).pushes);
  }
  // The stream is the one left by the last case, whose software encoder still fails to open.
  // Getting -9978 rather than that case's -1 shows that the source is judged first.
  StreamSource empty{0, "", 0, 0};
  ASSERT_EQ(stream_->SetSource(&empty), 0);
  EXPECT_EQ(stream_->StartStream(), -9978);
  // A source of 2 is accepted when set and fails only at the start, while 4 is already refused by
  // SetSource().
  StreamSource relay{2, "x", 1, 0};
  ASSERT_EQ(stream_->SetSource(&relay), 0);
  EXPECT_EQ(stream_->StartStream(), -1);
  StreamSource bad{4, "x", 1, 0};
  EXPECT_EQ(stream_->SetSource(&bad), -10001);
  const std::string longName(256, 'c');
  StreamSource tooLong{0, longName.c_str(), 256, 0};
  EXPECT_EQ(stream_->SetSource(&tooLong), -10001);
}

// "CodecConfig.ini" and failing hardware decide which encoders the stream
// asks for, in order.
TEST_F(SendStreamTest, EncoderChoiceFromConfigurationAndFailures) {
  struct Case {
    // Having no file differs from having a file without the key: for type 6 the first gives "264N"
    // with "CBR ", the second "264s" with "CRF ". A value such as 5 in the file overrides the
    // stream's own type 0.
    const char* file;  // null: no file
    int codecID, type;
    std::set<uint32_t> failing;
    int start;
    // Every encoder tried, in order, including those whose init failed. With Intel and Nvidia
    // failing for codec 0 and type 4, the list is "264I", "264N", "264s".
    std::vector<std::string> asked;
    // Compared only when the start succeeds, so the value in rows with a start of -1 has no
    // effect.
    const char* rate;
    int igop;
  } cases[] = {
      {nullptr, 0, 6, {}, 0, {"264N"}, "CBR ", 0},
      {"[CodecConfig]\nDecoderType=1\n", 0, 6, {}, 0, {"264s"}, "CRF ", 0},
      {"[CodecConfig]\nEncoderType=5\n", 0, 0, {}, 0, {"264N"}, "CRF ", 0},
      {"[CodecConfig]\nEncoderType=9\n", 0, 0, {}, 0, {"264N"}, "CRF ", 1},
      {"[CodecConfig]\nEncoderType=12\n", 0, 6, {}, 0, {"264s"}, "CRF ", 0},
      {"[CodecConfig]\nEncoderType=-1\n", 0, 6, {}, 0, {"264s"}, "CRF ", 0},
      {"[CodecConfig]\nEncoderType=x\n", 0, 6, {}, 0, {"264s"}, "CRF ", 0},
      {nullptr, 0, 4, {kEnc264Intel}, 0, {"264I", "264N"}, "CBR ", 0},
      {nullptr, 0, 4, {kEnc264Intel, kEnc264Nvidia}, 0, {"264I", "264N", "264s"}, "CBR ", 0},
      {nullptr, 2, 4, {kEncHevcIntel, kEncHevcNvidia}, 0, {"265I", "265N", "264s"}, "CBR ", 0},
      {nullptr, 3, 2, {kEncKpIntel}, -1, {"inl+"}, "CBR ", 0},
      {nullptr, 3, 1, {}, 0, {"264+"}, "CRF ", 0},
      {nullptr, 0, 3, {kEnc264Hard, kEnc264Nvidia, kEnc264Soft}, -1, {"264h", "264N", "264s"}, "CRF ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "no file") + " " + std::to_string(c.codecID) + "/" +
                 std::to_string(c.type));
    avtest::TempDir dir;
    if (c.file) dir.write("CodecConfig.ini", c.file);
    // The old stream goes first, so that it releases its encoder while that encoder's record still
    // exists.
    stream_.reset();
    world_.encoders.clear();
    world_.failInit = c.failing;
    // Has to be set before Make(), which builds the stream from the world's environment.
    world_.encoderType = ReadEncoderType(dir.path());
    enc_.codecID = c.codecID;
    enc_.codecType = c.type;
    Make();
    EXPECT_EQ(stream_->StartStream(), c.start);
    std::vector<std::string> asked;
    for (uint32_t t : world_.RequestedTypes()) asked.push_back(Code(t));
    EXPECT_EQ(asked, c.asked);
    if (c.start == 0) {
      // The last encoder asked for is the one that opened; those before it had failed.
      EXPECT_EQ(Code(world_.Encoder(world_.EncoderCount() - 1).param.rateControl), c.rate);
      EXPECT_EQ(world_.Encoder(world_.EncoderCount() - 1).param.igop, c.igop);
    }
  }
}

TEST_F(SendStreamTest, UpdateOfARunningStreamStartsItsNewCapture) {
  ASSERT_EQ(stream_->StartStream(), 0);
  std::string other = "Other Camera";
  StreamParam update{};
  // Only the source is filled in. The new capture is made and started by the update itself, and
  // its pictures go to encoder 0, the one made at the first start.
  update.source = {0, other.c_str(), 0, 0};
  ASSERT_EQ(stream_->UpdateStream(&update), 0);
  ASSERT_EQ(world_.capturesMade, 2);
  EXPECT_EQ(world_.Capture()->starts.load(), 1);
  Deliver();
  EXPECT_EQ(world_.Encoder(0).pushes, 1);
  // Still running: a start changes nothing, a stop ends the new capture.
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.Capture()->starts.load(), 1);
  ASSERT_EQ(stream_->StopStream(), 0);
  EXPECT_EQ(world_.capturesDestroyed, 2);
}

// The fallback belongs to the update path alone: when StartStream() itself meets a failing "inl+"
// for codec 3 and type 2, it returns -1 without trying another encoder.
TEST_F(SendStreamTest, UpdatePathFallsBackFromInlToKpSoftwareWithCbr) {
  enc_.codecID = 3;
  enc_.codecType = 1;
  Make();
  ASSERT_EQ(stream_->StartStream(), 0);
  ASSERT_EQ(stream_->StopStreamEx(false), 0);
  world_.failInit.insert(kEncKpIntel);
  VideoEncodeParam next = enc_;
  next.codecType = 2;
  // The bit rate is changed along with the type because a record that differs only in its codec
  // fields can be taken as unchanged, as ParameterOperations shows for SetVideoEncodeParam().
  next.bitrate = 900000;
  StreamParam update{};
  update.source = {0, device_.c_str(), 0, 0};
  update.param.vsParam.encParam = &next;
  ASSERT_EQ(stream_->UpdateStream(&update), 0);
  // Three records: the first start's encoder, the failed "inl+" and its software replacement.
  ASSERT_EQ(world_.EncoderCount(), 3u);
  EXPECT_EQ(Code(world_.Encoder(1).param.type), "inl+");
  EXPECT_EQ(Code(world_.Encoder(2).param.type), "264+");
  // The replacement keeps constant bit rate, whereas a "264+" chosen directly by type 1 starts
  // with "CRF ".
  EXPECT_EQ(world_.Encoder(2).param.rateControl, kRateCbr);
  ASSERT_EQ(stream_->StartStream(), 0);
  Deliver();
  EXPECT_EQ(world_.Encoder(2).pushes, 1);

  // An invalid type on the update path leaves the stream without encoder.
  next.codecType = 9;
  next.bitrate = 1;
  ASSERT_EQ(stream_->StopStreamEx(false), 0);
  EXPECT_EQ(stream_->UpdateStream(&update), -10001);
  EXPECT_EQ(stream_->ForcePushIFrame(0), -1);
}

// A hardware encoder that never delivers, or stops delivering, is replaced
// once by the software one at the first frame past the limit.
TEST_F(SendStreamTest, WatchdogReplacesSilentHardwareEncoderOnce) {
  struct Case {
    int codecID, type;
    bool deliversFirst;
    // A list with one entry means that the stream already began with a software encoder, which is
    // not replaced however long it stays silent.
    std::vector<std::string> asked;
  } cases[] = {
      {0, 6, false, {"264N", "264s"}},
      {0, 7, true, {"264N", "264s"}},
      {2, 12, false, {"265N", "VP8i"}},
      {3, 2, false, {"inl+", "264+"}},
      {0, 0, false, {"264s"}},
      {3, 0, false, {"264+"}},
      {2, 0, false, {"VP8i"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codecID) + "/" + std::to_string(c.type));
    stream_.reset();
    world_.encoders.clear();
    // The software encoders are silent too. Otherwise the replacement would deliver, and the test
    // could not show that a silent replacement is left in place.
    world_.silent = {kEnc264Nvidia, kEncHevcNvidia, kEncKpIntel, kEnc264Soft, kEncKpSoft, kEncHevcSoft};
    enc_.codecID = c.codecID;
    enc_.codecType = c.type;
    Make();
    const int64_t t0 = world_.clock.load();
    ASSERT_EQ(stream_->StartStream(), 0);
    // Lets the encoder produce output once, so that the limit is then measured from a delivery and
    // not from the start.
    if (c.deliversFirst) {
      world_.silent.erase(kEnc264Nvidia);
      Deliver(1);  // delivers once, then falls silent
      world_.silent.insert(kEnc264Nvidia);
    }
    // One tick short of the limit: the picture at t0 + 1999 must not trigger a replacement.
    world_.clock = t0 + 1999;
    Deliver(2);
    EXPECT_EQ(world_.EncoderCount(), 1u);
    // An encoder that never delivered is due at t0 + 2000. For one that has delivered, the test
    // goes one tick further, to t0 + 2001.
    world_.clock = t0 + 2000 + (c.deliversFirst ? 1 : 0);
    // Several pictures arrive past the limit before the replacement may be ready, and together
    // they must cause only one.
    for (int i = 0; i < 5; ++i) Deliver(3 + i);
    if (c.asked.size() > 1) {
      // The replacement is made on the watchdog's thread, so the test waits for the second encoder
      // instead of counting at once.
      ASSERT_TRUE(world_.WaitEncoders(2));
    }
    // Far beyond the limit again, now with a silent software encoder in use, which must stay.
    world_.clock = t0 + 60000;
    for (int i = 0; i < 5; ++i) Deliver(10 + i);
    ASSERT_EQ(stream_->StopStream(), 0);  // the watchdog has done all it was asked
    std::vector<std::string> asked;
    for (uint32_t t : world_.RequestedTypes()) asked.push_back(Code(t));
    EXPECT_EQ(asked, c.asked);
  }
}

// Returns the kinds in sending order. Records of kind -2 come from the plain callback and are left
// out, so each packet counts once.
std::vector<int> KindsOf(const std::vector<vstest::SentPacket>& sent) {
  std::vector<int> kinds;
  for (const auto& p : sent)
    if (p.kind != -2) kinds.push_back(p.kind);
  return kinds;
}

TEST_F(SendStreamTest, PacketsAndKindsByEncoder) {
  struct Case {
    int codecID, type;
    // The first picture yields two parameter-set packets and a key frame, the second one ordinary
    // frame of kind 3. The key frame has kind 2, or 4 for codec 3.
    std::vector<int> kinds;
    int codec;  // as the receive side reads the extension's codec
  } cases[] = {
      {0, 1, {0, 1, 2, 3}, kCodecH264},
      {3, 1, {0, 1, 4, 3}, kCodecH264Kp},
      {3, 3, {0, 1, 4, 3}, kCodecH264Kp},
      {0, 7, {0, 1, 2, 3}, kCodecH264},
      {2, 1, {0, 1, 2, 3}, kCodecHevc},  // HEVC: VPS+SPS, PPS, key, other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codecID) + "/" + std::to_string(c.type));
    stream_.reset();
    world_.sent.clear();
    enc_.codecID = c.codecID;
    enc_.codecType = c.type;
    Make();
    ASSERT_EQ(stream_->StartStream(), 0);
    Deliver(1000);
    Deliver(1040);
    const auto sent = world_.Sent();
    EXPECT_EQ(KindsOf(sent), c.kinds);
    ASSERT_EQ(sent.size(), 8u) << "each packet goes to the plain and the typed callback";
    for (const auto& p : sent) {
      if (p.kind == -2) continue;
      VideoPacketInfo info;
      ASSERT_EQ(ReadVideoPacket(p.bytes.data(), int(p.bytes.size()), 64, 48, &info), 0);
      // Parameter-set packets carry no extension, so codec, size and time can be checked only on
      // the frame packets.
      if (p.kind == 0 || p.kind == 1) {
        EXPECT_FALSE(info.hasExtension);
        continue;
      }
      ASSERT_TRUE(info.hasExtension);
      EXPECT_EQ(info.codec, c.codec);
      EXPECT_EQ(info.width, 64);
      EXPECT_EQ(info.height, 48);
      // The two pictures were delivered with times 1000 and 1040, so the timestamp shows which
      // picture a packet came from.
      EXPECT_EQ(info.timestamp, p.kind == 3 ? 1040u : 1000u);
    }
  }
}

TEST_F(SendStreamTest, HevcKeyFrameCarriesCachedParameterSetsInOrder) {
  enc_.codecID = 2;
  enc_.codecType = 1;
  Make();
  ASSERT_EQ(stream_->StartStream(), 0);
  Deliver(500);
  const auto sent = world_.Sent();
  std::vector<std::vector<uint8_t>> typed;
  for (const auto& p : sent)
    if (p.kind != -2) typed.push_back(p.bytes);
  ASSERT_EQ(typed.size(), 3u);
  // These repeat the units that the fake encoder emits and must stay equal to them. HEVC keeps the
  // unit type in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS), 0x44
  // gives 34 (PPS) and 0x26 gives 19 (an IDR picture).
  const std::vector<uint8_t> vps = Unit({0x40, 0x01}, 20, 0x11), sps = Unit({0x42, 0x01}, 30, 0x22),
                             pps = Unit({0x44, 0x01}, 6, 0x33), key = Unit({0x26, 0x01}, 200, 0x44);
  // Cuts off the 4 bytes in front of the payload and the given number of extension bytes behind
  // it: none for parameter sets, 15 for a frame.
  auto payload = [](const std::vector<uint8_t>& packet, size_t extension) {
    return std::vector<uint8_t>(packet.begin() + 4, packet.end() - extension);
  };
  // HEVC units travel behind a start code and an H.264 style header byte, whose low five bits give
  // the type: 0x27 is 7 (SPS), 0x28 below is 8 (PPS) and 0x25 is 5 (IDR).
  std::vector<uint8_t> first = {0, 0, 0, 1, 0x27};
  first.insert(first.end(), vps.begin(), vps.end());
  first.insert(first.end(), sps.begin(), sps.end());
  EXPECT_EQ(payload(typed[0], 0), first);
  std::vector<uint8_t> second = {0, 0, 0, 1, 0x28};
  second.insert(second.end(), pps.begin(), pps.end());
  EXPECT_EQ(payload(typed[1], 0), second);
  std::vector<uint8_t> third = {0, 0, 0, 1, 0x25};
  third.insert(third.end(), key.begin(), key.end());
  EXPECT_EQ(payload(typed[2], 15), third);
}

TEST_F(SendStreamTest, UnitsThatCannotBeSentAreRefused) {
  const std::vector<uint8_t> shortStart = {0, 0, 1, 0x65, 9, 9, 9};
  // The body alone is as long as the largest packet, so the header bytes push the unit over the
  // limit.
  std::vector<uint8_t> huge = Unit({0x41}, kMaxVideoPacketBytes, 1);
  const std::vector<uint8_t> noStart = {1, 2, 3, 4, 5, 6};
  world_.units = {shortStart, huge, noStart};
  ASSERT_EQ(stream_->StartStream(), 0);
  Deliver();
  const auto sent = world_.Sent();
  ASSERT_EQ(KindsOf(sent), (std::vector<int>{2})) << "the oversized and the start-less units give no callback";
  // The three-byte start code 0, 0, 1 goes out in its four-byte form; the rest of the unit is
  // unchanged.
  std::vector<uint8_t> expected = {0, 0, 0, 1, 0x65, 9, 9, 9};
  EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin() + 4, sent[0].bytes.end() - 15), expected);
  EXPECT_EQ(log_.count("exceed 4K I420 size"), 1u);

  // HEVC parameter sets above their 100-byte slot are refused.
  stream_.reset();
  world_.sent.clear();
  // The parameter set has a body of 120 bytes, more than its slot holds, and a short key frame
  // follows it.
  world_.units = {Unit({0x42, 0x01}, 120), Unit({0x26, 0x01}, 10)};
  enc_.codecID = 2;
  Make();
  ASSERT_EQ(stream_->StartStream(), 0);
  Deliver();
  EXPECT_EQ(log_.count("above its 100-byte slot"), 1u);
  EXPECT_EQ(KindsOf(world_.Sent()), (std::vector<int>{0, 1, 2})) << "the key frame goes without the set";
}

TEST_F(SendStreamTest, SendFlagOffStillFeedsPreviewsRawCallbacksAndLiveStreams) {
  ASSERT_EQ(stream_->SetDisplayWindow(kWindow, 0, 0), 0);
  ASSERT_EQ(stream_->RegisterLiveStreamID(601), 0);
  EXPECT_EQ(stream_->RegisterLiveStreamID(601), -10001);
  ASSERT_EQ(stream_->StartStream(), 0);
  // Switched off after the start, so an encoder exists and its zero pushes come from the flag
  // alone.
  ASSERT_EQ(stream_->SetIsSendVideo(0), 0);
  Deliver(1, 70);
  Deliver(2, 71);
  EXPECT_EQ(world_.Encoder(0).pushes, 0);
  EXPECT_TRUE(world_.Sent().empty());
  EXPECT_EQ(world_.rawPictures, 2);
  EXPECT_EQ(world_.renders[0]->queued, 2);
  ASSERT_EQ(world_.live.size(), 2u);
  EXPECT_EQ(world_.live[0].liveID, 601);
  EXPECT_EQ(world_.live[0].info.width, 64);
  // An I420 picture takes 64 * 48 * 3 / 2 = 4608 bytes, and 8 trailer bytes make it 4616.
  EXPECT_EQ(world_.live[0].length, 64 * 48 * 3 / 2 + 8);
  EXPECT_GE(log_.count("Set to not send video, do not encode"), 1u);
  // Removing an unknown live ID counts as success, while removing an unknown callback is refused.
  EXPECT_EQ(stream_->UnRegisterLiveStreamID(602), 0);
  EXPECT_EQ(stream_->UnRegisterFrameSendFunc(&NeverRegistered), -10001);
}

TEST_F(SendStreamTest, PicturesOfAnotherLengthAreDroppedAndLoggedOncePerSize) {
  ASSERT_EQ(stream_->StartStream(), 0);
  std::vector<uint8_t> wrong = CapturedFrame(64, 48, 1);
  wrong.pop_back();
  // Handed straight to the sink because Deliver() builds only pictures of the right length. All
  // three are 4615 bytes instead of 4616 and share one log line.
  for (int i = 0; i < 3; ++i) world_.Capture()->sink->OnMediaFrame(0, 0, wrong.data(), int(wrong.size()));
  // Six more trailer bytes are right for a desktop capture but not for this camera. As this is a
  // second wrong size, the log count becomes 2.
  std::vector<uint8_t> desktopLike = CapturedFrame(64, 48, 1, 90, 6);
  world_.Capture()->sink->OnMediaFrame(0, 0, desktopLike.data(), int(desktopLike.size()));
  EXPECT_EQ(world_.rawPictures, 0);
  EXPECT_EQ(world_.Encoder(0).pushes, 0);
  EXPECT_EQ(log_.count("is not 64x48 I420 with its trailer"), 2u);
}

TEST_F(SendStreamTest, DesktopCapturesCarryTheLongTrailerAndHaveNoPreview) {
  for (const char* name : {"DesktopCapture", "DesktopCaptureEx"}) {
    SCOPED_TRACE(name);
    stream_.reset();
    world_.live.clear();
    // Cleared so that index 0 below means this case's encoder and not the previous one's.
    world_.encoders.clear();
    device_ = name;
    Make();
    // The call succeeds, yet no render is made for a desktop capture, as the check after the start
    // shows.
    EXPECT_EQ(stream_->SetDisplayWindow(kWindow, 0, 0), 0);
    ASSERT_EQ(stream_->RegisterLiveStreamID(650), 0);
    ASSERT_EQ(stream_->StartStream(), 0);
    EXPECT_EQ(std::string(world_.captureParams.back().deviceName), name);
    EXPECT_TRUE(world_.renders.empty());
    const std::vector<uint8_t> frame = CapturedFrame(64, 48, 1234, 90, 6);
    ASSERT_TRUE(world_.Capture()->Deliver(frame));
    ASSERT_EQ(world_.live.size(), 1u);
    // The live stream gets the picture without the six extra bytes: 4622 - 6 = 4616, the same
    // length as from a camera.
    EXPECT_EQ(world_.live[0].length, int(frame.size()) - 6);
    EXPECT_EQ(world_.Encoder(0).pushes, 1);
    EXPECT_EQ(world_.Encoder(0).initParam.desktop, std::string(name) == "DesktopCapture" ? 1 : 0);
  }
}

TEST_F(SendStreamTest, RelayedIdrIsKindFourAndPreviewFailureEndsThePicture) {
  ASSERT_EQ(stream_->SetDisplayWindow(kWindow, 0, 0), 0);
  ASSERT_EQ(stream_->SetDisplayWindow(kWindow + 1, 0, 0), 0);
  ASSERT_EQ(stream_->RegisterLiveStreamID(601), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  const std::vector<uint8_t> idr = Unit({0x65}, 40);
  // An already encoded unit enters the stream directly, and its IDR is sent as kind 4, where an
  // encoder's own H.264 key frame has kind 2.
  stream_->OnMediaFrame(1, 0, idr.data(), int(idr.size()));
  EXPECT_EQ(KindsOf(world_.Sent()), (std::vector<int>{4}));

  // A picture goes to the encoder, then to the previews in turn, then to the live streams. The
  // first preview's failure ends it there, so the second preview and the live stream get nothing.
  world_.renders[0]->queuedResult = -1;
  Deliver();
  EXPECT_EQ(world_.Encoder(0).pushes, 1) << "encoded before the previews";
  EXPECT_EQ(world_.renders[1]->queued, 0);
  EXPECT_TRUE(world_.live.empty());

  stream_->OnMediaFrame(7, 0, nullptr, 0);
  EXPECT_EQ(world_.renders[0]->backgrounds, 1);
  stream_->OnMediaFrame(8, 0, idr.data(), int(idr.size()));
  EXPECT_EQ(log_.count("Invalid mediaSource[8]"), 1u);
}

TEST_F(SendStreamTest, MosaicRegionsOfALargerCaptureDoNotPaintOutsideASmallerOne) {
  cap_ = {0, 0, 640, 480, 25, 0};
  Make();
  // Ends exactly at the edges, 600 + 40 = 640 and 400 + 80 = 480, and is therefore still accepted.
  const MosaicRegionParam large{600, 400, 40, 80};
  ASSERT_EQ(stream_->AddMosaicRegion(&large), 0);
  MosaicRegionParam small{0, 0, 8, 8};
  ASSERT_EQ(stream_->AddMosaicRegion(&small), 0);
  // The regions stay stored when the capture shrinks, so the large one now lies wholly outside the
  // picture and must be skipped when painting.
  cap_ = {0, 0, 64, 48, 25, 0};
  ASSERT_EQ(stream_->SetVideoCaptureParam(&cap_), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  const std::vector<uint8_t> frame = CapturedFrame(64, 48, 9, 90);
  ASSERT_TRUE(world_.Capture()->Deliver(frame));
  ASSERT_EQ(world_.rawPictures, 1);
  // The small region's checkerboard has dark luma 16 at column 0 and light 235 at column 4. Index
  // 63 + 47 * 64 = 3071 is the last luma pixel and keeps its 90.
  EXPECT_EQ(world_.lastRaw[0], 16);
  EXPECT_EQ(world_.lastRaw[4], 235);
  EXPECT_EQ(world_.lastRaw[63 + 47 * 64], 90);
  EXPECT_EQ(frame[0], 90) << "the capture's own buffer is not painted";
  // 60 + 8 = 68 goes past the width of 64, so the region is refused against the current size.
  MosaicRegionParam outside{60, 40, 8, 8};
  EXPECT_EQ(stream_->AddMosaicRegion(&outside), -1);
}

TEST_F(SendStreamTest, ParameterOperations) {
  VideoEncodeParam same = enc_;
  same.codecID = 2;
  same.codecType = 4;
  EXPECT_EQ(stream_->SetVideoEncodeParam(&same), 0);
  VideoEncodeParam got{};
  ASSERT_EQ(stream_->GetVideoEncodeParam(&got), 0);
  EXPECT_EQ(got.codecID, 0) << "an unchanged size, rate and bit rate keep the stored record";
  EXPECT_EQ(stream_->SetIsTranscode(1), -10001);
  EXPECT_EQ(stream_->RemoveDisplayWindow(0x55, 0, 0), -10001);
  EXPECT_EQ(stream_->ForcePushIFrame(-1), -10001);
  // The argument is valid here, but before the start there is no encoder to ask, hence -1 and not
  // -10001.
  EXPECT_EQ(stream_->ForcePushIFrame(1), -1);
  ASSERT_EQ(stream_->SetDisplayWindow(1, 0, 0), 0);
  ASSERT_EQ(stream_->SetDisplayWindow(2, 0, 0), 0);
  EXPECT_EQ(stream_->SetDisplayWindow(3, 0, 0), 0);  // both slots taken: nothing stored
  ZRWindowHandle window = 0;
  int ax, ay;
  ASSERT_EQ(stream_->GetDisplayWindow(&window, &ax, &ay), 0);
  EXPECT_EQ(window, 1u);
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.rendersMade, 2);
  EXPECT_EQ(stream_->ForcePushIFrame(1), 0);
  EXPECT_EQ(world_.Encoder(0).idrRequests, 1);

  // A new size while running re-creates capture and encoder in place.
  VideoEncodeParam bigger = enc_;
  // A new bit rate alone replaces the encoder; the capture is kept, as capturesMade reaches only 2
  // after the later size change.
  bigger.bitrate = 800000;
  ASSERT_EQ(stream_->SetVideoEncodeParam(&bigger), 0);
  EXPECT_EQ(world_.EncoderCount(), 2u);
  EXPECT_TRUE(world_.Encoder(0).released);
  VideoCaptureParam wider{0, 0, 128, 96, 25, 0};
  ASSERT_EQ(stream_->SetVideoCaptureParam(&wider), 0);
  // Deliver() takes its size from cap_; with the old 64x48 the picture would be dropped as having
  // the wrong length.
  cap_ = wider;
  EXPECT_EQ(world_.capturesMade, 2);
  EXPECT_EQ(world_.EncoderCount(), 3u);
  // The new encoder takes its width from the capture, although the encode parameters were set with
  // 64.
  EXPECT_EQ(world_.Encoder(2).param.width, 128);
  Deliver();
  EXPECT_EQ(world_.Encoder(2).pushes, 1);
}

}  // namespace
