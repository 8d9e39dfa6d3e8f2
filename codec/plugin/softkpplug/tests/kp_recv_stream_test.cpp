// The KP encoder's units as a recording holds them: each cut into a video
// frame packet (codec index 3) and pushed into a real video receive stream,
// which decodes them through the hub with SoftKpPlug ('264+'); the pictures
// it hands out match their sources plane by plane.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/video_packet_writer.h"
#include "avcore/video/video_recv_stream.h"
#include "codec/codec_types.h"
#include "codec_hub.h"
#include "picture_sink.h"
#include "soft_kp_encode.h"
#include "kp_encoder_run.h"
#include "standin_stream.h"

using codec_test::TestLog;

namespace {

// Encodes ten pictures in each of four pixel formats, then plays the packets back and measures
// every plane. The test thread feeds a packet, runs the decode steps itself and waits until the
// picture has arrived through the raw callback. The two sides meet in a Shown object, reached
// through a global pointer.
constexpr int kWidth = 640, kHeight = 480, kPictures = 10;

struct Shown {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> pictures;
};
// The raw callback has no user pointer, so the collector is reached from here. It must be set
// before the stream starts and stay valid until the stream is gone.
Shown* g_shown = nullptr;

void on_raw(int, const uint8_t* picture, int, int, int length, int) {
  {
    std::lock_guard lock(g_shown->mutex);
    // Copied, because the pictures are compared after the stream has been destroyed.
    g_shown->pictures.emplace_back(picture, picture + length);
  }
  g_shown->changed.notify_all();
}

TEST(KpRecvStreamTest, PacketsOfTheKpEncoderPlayThroughAReceiveStream) {
  constexpr double kMinPsnr = 35;  // see kp_round_trip_test.cpp
  auto w = codec_test::kTestWriters;
  codec::CodecLogger log;
  log.set_writers(w[0], w[1], w[2], w[3]);
  // The encoder logs through the logger object above, the hub through these global writers; both
  // end in the same TestLog.
  SetLogFun(w[0], w[1], w[2], w[3]);
  ASSERT_EQ(EnterCodec(), 1);
  for (uint32_t format : {codec::kPixI420, codec::kPixYv12, codec::kPixNv12, codec::kPixNv21}) {
    SCOPED_TRACE(testing::Message() << std::hex << format);
    const auto units = kp_test::encode_pictures(
        log, kp_test::encoder_param(format, 0, kWidth, kHeight), kPictures);
    ASSERT_FALSE(units.empty());

    Shown shown;
    g_shown = &shown;
    vrtest::FakeWorld world;
    avcore::VideoRecvEnv env = world.Env(avcore::DecodeDriver::kCaller);
    env.decoder = {ZRVideoCodecCreate, ZRVideoCodecDestroy, ZRVideoCodecSetCallBack,
                   ZRVideoCodecInit,   ZRVideoCodecGetCodecParam, ZRVideoCodecRelease,
                   ZRPushVideoFrame};
    {
      // The inner scope destroys the stream before g_shown is cleared, so a late callback cannot
      // meet a null pointer.
      avcore::VideoRecvStream stream(env);
      stream.SetStreamID(101);
      ASSERT_EQ(stream.RegisterRawMediaFrameCallback(&on_raw), 0);  // no pacing
      ASSERT_EQ(stream.StartStream(), 0);
      for (size_t i = 0; i < units.size(); ++i) {
        const auto& unit = units[i];
        avcore::VideoPacketFields fields{kWidth, kHeight, 3, 0, unit.timestamp};
        const auto packet = avcore::WriteVideoPacket(unit.bytes.data(), unit.bytes.size(), fields);
        ASSERT_FALSE(packet.empty());
        stream.OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
        // Steps until nothing more is consumed, since the stream was set up with the caller as its
        // decode driver.
        while (stream.DecodeStep() == avcore::VideoRecvStream::StepResult::kConsumed) {
        }
        // The picture's last unit: wait for it before the next, as the
        // decode thread would at the stream's pace.
        if (i + 1 == units.size() || units[i + 1].value != unit.value) {
          // Units of one picture share a value, so the wait comes after the last of them: value 0
          // needs one picture in total, value 9 needs ten.
          std::unique_lock lock(shown.mutex);
          ASSERT_TRUE(shown.changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return shown.pictures.size() >= static_cast<size_t>(unit.value) + 1;
          })) << TestLog::instance().dump();
        }
      }
      stream.StopStream();
    }
    g_shown = nullptr;
    // Shows which decoder did the work. The log is cleared right after, so each later format needs
    // an Init line of its own.
    EXPECT_GE(TestLog::instance().count("SoftKPDecode::Init Success"), 1);  // SoftKpPlug decoded
    TestLog::instance().clear();
    ASSERT_EQ(shown.pictures.size(), size_t(kPictures));
    // Plane borders of an I420 picture: at 640x480 Y takes 307200 bytes, then U and V 76800 each.
    const size_t luma = size_t(kWidth) * kHeight, quarter = luma / 4;
    for (int i = 0; i < kPictures; ++i) {
      const auto source = kp_test::as_i420(format, kp_test::make_picture(format, kWidth, kHeight, i),
                                           kWidth, kHeight);
      const auto& picture = shown.pictures[static_cast<size_t>(i)];
      ASSERT_EQ(picture.size(), source.size());
      // Each plane is measured alone, as one average over the picture could hide swapped or
      // damaged chroma behind good luma.
      EXPECT_GT(kp_test::psnr(source, picture, 0, luma), kMinPsnr) << "Y " << i;
      EXPECT_GT(kp_test::psnr(source, picture, luma, luma + quarter), kMinPsnr) << "U " << i;
      EXPECT_GT(kp_test::psnr(source, picture, luma + quarter, luma + 2 * quarter), kMinPsnr)
          << "V " << i;
    }
  }
  LeaveCodec();
}

}  // namespace
