/*
 * Checks the choice of plug-in as a table of rows and probe answers, without loading any plug-in,
 * then the processor brand rule and the real hardware probe. Each table row gets a fresh probe, so
 * the questions counted belong to that row alone. Log text is checked by capturing standard
 * output, where a CodecLogger without writers set prints.
 */
#include "video_choice.h"

#include <gtest/gtest.h>

#include "codec/codec_types.h"
#include "fake_probe.h"

using codechub::VideoPlugin;
using namespace codec;

namespace {

// One row of the table: the requested type, the side and the probe answers, followed by the
// plug-in and the rewritten type expected from them.
struct Case {
  const char* name;
  uint32_t row;
  bool encoder;
  bool intel, nvidia;  // probe answers for this side
  VideoPlugin plugin;
  uint32_t type;
};

// The 265I rows show the difference between the sides: with only NVIDIA present the encoder moves
// to NvPlug, but the decoder goes to software. The 264I and 264N rows show that the
// vendor-specific types come back as the general hard or soft type.
const Case kCases[] = {
    {"soft h264 never probes", kType264Soft, true, true, true, VideoPlugin::X264Plug, kType264Soft},
    {"soft hevc", kTypeHevcSoft, false, true, true, VideoPlugin::X264Plug, kTypeHevcSoft},
    {"soft kp", kType264KpSoft, true, true, true, VideoPlugin::SoftKpPlug, kType264KpSoft},
    {"264h intel", kType264Hard, false, true, true, VideoPlugin::QsvCodec, kType264Hard},
    {"264h nvidia", kType264Hard, false, false, true, VideoPlugin::NvPlug, kType264Hard},
    {"264h soft", kType264Hard, true, false, false, VideoPlugin::X264Plug, kType264Soft},
    {"264I nvidia encoder", kType264Intel, true, false, true, VideoPlugin::NvPlug, kType264Hard},
    {"265I intel", kType265Intel, true, true, false, VideoPlugin::QsvCodec, kTypeHevcHard},
    {"265I encoder to nvidia", kType265Intel, true, false, true, VideoPlugin::NvPlug, kTypeHevcHard},
    {"265I decoder stays off nvidia", kType265Intel, false, false, true, VideoPlugin::X264Plug,
     kTypeHevcSoft},
    {"VP8j decoder soft", kTypeHevcHard, false, false, false, VideoPlugin::X264Plug, kTypeHevcSoft},
    {"inl+ intel", kType264KpHard, false, true, true, VideoPlugin::QsvKpCodec, kType264KpHard},
    {"inl+ encoder nvidia", kType264KpHard, true, false, true, VideoPlugin::NvPlug, kType264KpHard},
    {"inl+ decoder soft kp", kType264KpHard, false, false, true, VideoPlugin::SoftKpPlug,
     kType264KpSoft},
    {"264N nvidia", kType264Nvidia, false, true, true, VideoPlugin::NvPlug, kType264Hard},
    {"264N encoder intel", kType264Nvidia, true, true, false, VideoPlugin::QsvCodec, kType264Hard},
    {"264N soft", kType264Nvidia, true, false, false, VideoPlugin::X264Plug, kType264Soft},
    {"265N decoder intel", kType265Nvidia, false, true, false, VideoPlugin::QsvCodec, kTypeHevcHard},
    {"265N soft", kType265Nvidia, false, false, false, VideoPlugin::X264Plug, kTypeHevcSoft},
    {"VP8s served by none", kTypeVp8Soft, false, true, true, VideoPlugin::none, 0},
    {"VP8h served by none", kTypeVp8Hard, true, true, true, VideoPlugin::none, 0},
};

}  // namespace

TEST(VideoChoice, VendorThenOtherVendorThenSoftware) {
  codec::CodecLogger log;
  testing::internal::CaptureStdout();
  for (const Case& c : kCases) {
    codec_test::FakeProbe probe;
    // Raises only the flag of the side under test, so asking the probe about the other side gives
    // a no and fails the row.
    probe.intel_decoder = !c.encoder && c.intel;
    probe.intel_encoder = c.encoder && c.intel;
    probe.nvidia_device = c.nvidia;
    codechub::VideoChoice choice = codechub::choose_video_plugin(c.row, c.encoder, probe, log);
    EXPECT_EQ(choice.plugin, c.plugin) << c.name;
    EXPECT_EQ(choice.type, c.type) << c.name;
    if (c.row == kType264Soft || c.row == kTypeHevcSoft || c.row == kType264KpSoft) {
      // Software types must be decided without touching the probe, even in these rows where it
      // would answer yes.
      EXPECT_EQ(probe.questions, 0) << c.name;
    }
  }
  // The output of all rows is gathered in one capture, so these checks show that each line was
  // logged at least once, not which row logged it.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("sepcify Intel hevc decoder, do not change to nvidia decoder"), std::string::npos);
  EXPECT_NE(out.find("both intel codec and nvidia codec not support, use soft"), std::string::npos);
}

TEST(VideoChoice, PentiumAndCeleronBrandsRefuseIntelEncoding) {
  EXPECT_TRUE(codechub::brand_refuses_intel_encoder("Intel(R) Celeron(R) CPU N3060 @ 1.60GHz"));
  EXPECT_TRUE(codechub::brand_refuses_intel_encoder("Intel(R) Pentium(R) Silver N5000"));
  EXPECT_FALSE(codechub::brand_refuses_intel_encoder("Intel(R) Core(TM) i7-8700 CPU"));
  // An empty brand counts as no objection: only a recognised name refuses Intel encoding.
  EXPECT_FALSE(codechub::brand_refuses_intel_encoder(""));
}

// Depends on the machine it runs on: with a working Intel or NVIDIA device present, the
// expectations below would fail.
TEST(HardwareProbe, SystemProbesReportNoDeviceHere) {
  // No Intel media session or CUDA driver on this machine: the probes must
  // say so cleanly rather than fail.
  codec::CodecLogger log;
  testing::internal::CaptureStdout();
  auto probe = codechub::make_system_probe(log);
  EXPECT_FALSE(probe->intel(false));
  EXPECT_FALSE(probe->intel(true));
  EXPECT_FALSE(probe->nvidia());
  std::string out = testing::internal::GetCapturedStdout();
  // The captured text is added to the failure message, since it would not appear on the console by
  // itself.
  EXPECT_NE(out.find("there is no nvcuda.dll"), std::string::npos) << out;
}
