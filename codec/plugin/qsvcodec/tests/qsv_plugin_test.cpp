// The hardware plug-ins as the hub loads them, on this machine without their
// devices:
// Init refuses with no device, the hub's real probes find nothing and the
// hardware type codes land in the software plug-ins.
#include <gtest/gtest.h>

#include <string>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "codec/video_codec.h"
#include "hub.h"
#include "platform/module.h"

using codec_test::TestLog;

namespace {

struct PluginCase {
  const char* path;
  int32_t no_device;   // Init's result without the vendor's device
};

class QsvPlugin : public testing::TestWithParam<PluginCase> {};

// Drives each plug-in through its exported functions in the host's order: log, create, parameters,
// Init, release, destroy. A failed Init must still leave an object that can be released and
// destroyed.
TEST_P(QsvPlugin, InitWithoutDeviceFailsCleanly) {
  TestLog::instance().clear();
  plat::Error error;
  const PluginCase& plugin = GetParam();
  // The module stays loaded until the test ends, because the codecs made below run its code; each
  // is destroyed inside the loop.
  plat::Module module = plat::Module::load(plugin.path, error);
  ASSERT_TRUE(module.loaded()) << error.message;
  auto set_log = module.function<SetVideoCodecLogFn>("SetVideoCodecLog");
  auto create = module.function<VideoCodecCreateFn>("VideoCodecCreate");
  auto set_param = module.function<VideoCodecSetCodecParamFn>("VideoCodecSetCodecParam");
  auto init = module.function<VideoCodecInitFn>("VideoCodecInit");
  auto release = module.function<VideoCodecReleaseFn>("VideoCodecRelease");
  auto destroy = module.function<VideoCodecDestroyFn>("VideoCodecDestroy");
  // Stops here if a single export is missing, since the calls below go through these pointers
  // unchecked.
  ASSERT_TRUE(set_log && create && set_param && init && release && destroy);
  auto w = codec_test::kTestWriters;
  set_log(w[0], w[1], w[2], w[3]);

  // Decoder and encoder with two types make four rounds for each plug-in, all expecting the same
  // result code.
  for (uint8_t encoder : {0, 1}) {
    for (uint32_t type : {codec::kType264Hard, codec::kTypeHevcHard}) {
      SCOPED_TRACE(testing::Message() << "encoder " << int(encoder) << " type " << std::hex << type);
      // Cleared in every round, so the check for exactly one error line concerns this codec alone.
      TestLog::instance().clear();
      VideoCodecParam param{};
      param.type = type;
      param.rateControl = codec::kRateCbr;
      param.width = 1280;
      param.height = 720;
      param.fps = 25;
      param.bitrate = 2000000;
      param.pix_fmt = codec::kPixI420;
      IVideoCodec* codec = create(&param, encoder, nullptr);
      ASSERT_NE(codec, nullptr);
      ASSERT_EQ(set_param(codec, &param), 0);
      EXPECT_EQ(init(codec, &param), plugin.no_device);
      EXPECT_EQ(TestLog::instance().count("", codec_test::kError), 1)
          << TestLog::instance().dump();
      // Release reports success although Init opened nothing.
      EXPECT_EQ(release(codec), 0);
      destroy(codec);
    }
  }
}

// The result for a missing device differs between the plug-ins, so each path carries its own code.
INSTANTIATE_TEST_SUITE_P(HardwarePlugins, QsvPlugin,
                         testing::Values(PluginCase{QSVCODEC_PATH, -3},
                                         PluginCase{QSVKPCODEC_PATH, -3},
                                         PluginCase{NVPLUG_PATH, -6},
                                         PluginCase{AMDPLUG_PATH, -13}));

TEST(QsvHub, FallsBackToSoftwareWithoutDevices) {
  TestLog::instance().clear();
  codechub::Hub hub(PLUGIN_DIR, nullptr);  // the system's real probes
  auto w = codec_test::kTestWriters;
  hub.SetLogFun(w[0], w[1], w[2], w[3]);
  ASSERT_EQ(hub.EnterCodec(), 1);
  int32_t devices[4] = {};
  // Starts at -1, so a 0 afterwards proves that the call wrote it.
  int32_t count = -1;
  hub.GetHardDeviecs(devices, 4, &count);
  EXPECT_EQ(count, 0);
  // The KP type must land in the KP software codec, not in the plain H.264 one.
  struct Case {
    uint32_t type;
    uint32_t lands_as;
  } cases[] = {
      {codec::kType264Hard, codec::kType264Soft},   {codec::kTypeHevcHard, codec::kTypeHevcSoft},
      {codec::kType264Nvidia, codec::kType264Soft}, {codec::kType265Intel, codec::kTypeHevcSoft},
      {codec::kType264KpHard, codec::kType264KpSoft},
  };
  for (const Case& c : cases) {
    for (uint8_t encoder : {0, 1}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.type << " encoder " << int(encoder));
      // Built anew each time, because VideoCreate writes the type it settled on back into the
      // record.
      VideoCodecParam param{};
      param.type = c.type;
      param.width = 320;
      param.height = 240;
      param.fps = 25;
      IVideoCodec* codec = hub.VideoCreate(&param, encoder, nullptr);
      ASSERT_NE(codec, nullptr) << TestLog::instance().dump();
      EXPECT_EQ(param.type, c.lands_as);
      // Each codec goes back to the hub before LeaveCodec ends the session.
      hub.VideoDestroy(codec);
    }
  }
  hub.LeaveCodec();
}

}  // namespace
