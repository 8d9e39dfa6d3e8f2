/*
 * Drives the hub through its public calls against fake plug-in libraries and a fake hardware
 * probe, and checks return codes, log lines and what reached the plug-in. A test usually sets the
 * probe's answers, enters the hub, creates a codec and reads the plug-in's recorded state back
 * through the forwarding calls. Creation and forwarding need EnterCodec first, while the device
 * list does not. Plug-in libraries stay loaded between tests, so their destroy counters carry over
 * and are compared as differences.
 */
#include "hub.h"

#include <gtest/gtest.h>

#include <string>

#include "../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "fake_probe.h"
#include "platform/module.h"

using codec_test::TestLog;
using namespace codec;

namespace {

// Gives each test a fresh hub, an empty log and a probe that answers no to everything until the
// test changes it.
class HubTest : public testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance().clear();
    auto probe = std::make_unique<codec_test::FakeProbe>();
    // The raw pointer is taken before the move, since the unique_ptr is null afterwards. Tests use
    // it to change the answers while the hub holds the probe.
    probe_ = probe.get();
    // The default folder holds no plug-ins: every test names the fakes'.
    hub_ = std::make_unique<codechub::Hub>("/nonexistent/plugin", std::move(probe));
    auto w = codec_test::kTestWriters;
    // The writers go in before SetPath, so a refusal of the folder would already show up in the
    // test log.
    hub_->SetLogFun(w[0], w[1], w[2], w[3]);
    hub_->SetPath(CODEC_FAKE_PLUGIN_DIR);
  }
  // Also runs after tests that never entered the hub or have already left it, so LeaveCodec has to
  // tolerate both.
  void TearDown() override { hub_->LeaveCodec(); }

  // The hub rewrites the type in the caller's record, so the record is copied to `out` after the
  // call, even when creation failed.
  IVideoCodec* create(uint32_t type, bool encoder, VideoCodecParam* out = nullptr) {
    VideoCodecParam param{};
    param.type = type;
    param.width = 320;
    param.height = 240;
    param.fps = 25;
    IVideoCodec* codec = hub_->VideoCreate(&param, encoder ? 1 : 0, this);
    if (out) *out = param;
    return codec;
  }

  std::string plugin_of(IVideoCodec* codec) {
    void* name = nullptr;
    EXPECT_EQ(hub_->VideoGetDisplay(codec, &name), 0);
    return name ? static_cast<const char*>(name) : "";
  }

  // Reads the destroy counter of the library the hub itself uses, by resolving its path and
  // loading that path again. Answers -1 when the path cannot be resolved or the export is missing.
  static int destroyed_in(const char* plugin) {
    std::string path;
    if (!plat::module_path((std::string(plugin) + ".dll").c_str(), path)) return -1;
    plat::Error error;
    // The temporary Module is gone before count() runs, so the pointer is usable only because the
    // library stays loaded.
    auto count = plat::Module::load(path, error).function<int (*)()>("FakeDestroyedCount");
    return count ? count() : -1;
  }

  codec_test::FakeProbe* probe_ = nullptr;
  std::unique_ptr<codechub::Hub> hub_;
};

TEST_F(HubTest, NothingWorksBeforeEnterCodec) {
  EXPECT_EQ(create(kType264Soft, false), nullptr);
  // The fixture's address stands for a codec but is none, so the hub must answer without calling
  // through it.
  auto* stranger = reinterpret_cast<IVideoCodec*>(this);
  VideoCodecParam param{};
  EXPECT_EQ(hub_->VideoInit(stranger, &param), 1);
  // Still 1 and not the -1 of a null record: the check for an entered hub comes before the check
  // of the parameter.
  EXPECT_EQ(hub_->VideoInit(stranger, nullptr), 1);
  EXPECT_EQ(hub_->VideoRelease(stranger), 1);
  AudioCodecParam audio{kTypeAac, 16000, 1, 16, 0};
  EXPECT_EQ(hub_->AudioCreate(&audio, 0, nullptr), nullptr);
  EXPECT_EQ(hub_->AudioInit(reinterpret_cast<IAudioCodec*>(this), &audio), 1);
}

// Each row sets the probe, creates one codec and checks the plug-in chosen and the type written
// back. In the second row a 265 Intel decoder finds only NVIDIA, and it ends at X264Plug with
// kTypeHevcSoft.
TEST_F(HubTest, ChoosesLoadsAndRewritesTypeByProbe) {
  ASSERT_EQ(hub_->EnterCodec(), 1);
  struct Case {
    uint32_t type;
    bool encoder, intel, nvidia;
    const char* plugin;
    uint32_t rewritten;
  } cases[] = {
      {kType264Nvidia, true, true, false, "QsvCodec encoder", kType264Hard},
      {kType265Intel, false, false, true, "X264Plug decoder", kTypeHevcSoft},
      {kType264Intel, true, false, true, "NvPlug encoder", kType264Hard},
      {kType264Hard, false, false, false, "X264Plug decoder", kType264Soft},
      {kType264KpHard, false, true, false, "QsvKpCodec decoder", kType264KpHard},
      {kType264KpHard, true, false, false, "SoftKpPlug encoder", kType264KpSoft},
  };
  for (const Case& c : cases) {
    // Only the flag for the tested side is raised, so a hub that asked about the wrong side would
    // get a no and pick another plug-in.
    probe_->intel_decoder = !c.encoder && c.intel;
    probe_->intel_encoder = c.encoder && c.intel;
    probe_->nvidia_device = c.nvidia;
    VideoCodecParam param{};
    IVideoCodec* codec = create(c.type, c.encoder, &param);
    ASSERT_NE(codec, nullptr) << c.plugin << TestLog::instance().dump();
    EXPECT_EQ(plugin_of(codec), c.plugin);
    EXPECT_EQ(param.type, c.rewritten) << c.plugin;
    // The hub hands the creation record to the codec right away.
    VideoCodecParam held{};
    ASSERT_EQ(hub_->VideoGetCodecParam(codec, &held), 0);
    EXPECT_EQ(held.type, c.rewritten);
    EXPECT_EQ(held.width, 320);
    hub_->VideoDestroy(codec);
  }
  // Two rows end at X264Plug, the second and the fourth; the SoftKpPlug row does not add to this
  // count. One row ends at NvPlug.
  EXPECT_EQ(TestLog::instance().count("video soft codec loading..."), 2);
  EXPECT_EQ(TestLog::instance().count("nvidia hard codec loading..."), 1);
}

TEST_F(HubTest, ForwardingCodes) {
  ASSERT_EQ(hub_->EnterCodec(), 1);
  IVideoCodec* codec = create(kType264Soft, true);
  ASSERT_NE(codec, nullptr);
  // Read after create, because the library must be loaded for the counter to be reachable.
  const int destroyed = destroyed_in("X264Plug");  // modules outlive each test
  VideoCodecParam param{};
  EXPECT_EQ(hub_->VideoInit(codec, &param), 0);
  EXPECT_EQ(hub_->VideoInit(codec, nullptr), -1);
  EXPECT_EQ(hub_->VideoSetCodecParam(codec, nullptr), -1);
  EXPECT_EQ(hub_->VideoGetCodecParam(codec, nullptr), -1);
  EXPECT_EQ(hub_->VideoGetDisplay(codec, nullptr), -1);
  // One error line for each of the four null arguments above.
  EXPECT_EQ(TestLog::instance().count("invalid param, line:", codec_test::kError), 4);

  VCodecBuffer frame{};
  for (int i = 0; i < 3; ++i) hub_->VideoPush(codec, &frame);
  hub_->VideoSetEncodeTypeIDR(codec, 1);
  hub_->VideoGetCodecParam(codec, &param);
  EXPECT_EQ(param.extra1, 3);
  EXPECT_EQ(param.extra2, 1);

  hub_->VideoDestroy(codec);
  EXPECT_EQ(destroyed_in("X264Plug"), destroyed + 1);
  // The destroyed handle serves only as a value to look up. It is no longer listed, so the answer
  // is -13, unlike the 1 of a hub that was not entered.
  EXPECT_EQ(hub_->VideoInit(codec, &param), -13);
  EXPECT_EQ(hub_->VideoRelease(codec), -13);
  hub_->VideoPush(codec, &frame);  // nothing: unknown handle
  hub_->VideoDestroy(codec);       // nothing twice
  EXPECT_EQ(destroyed_in("X264Plug"), destroyed + 1);
}

TEST_F(HubTest, MissingExportsAnswerMinusEightAndAreLookedUpAgain) {
  ASSERT_EQ(hub_->EnterCodec(), 1);
  probe_->intel_decoder = true;
  IVideoCodec* kp = create(kType264KpHard, false);  // QsvKpCodec: no Release, no IDR
  ASSERT_NE(kp, nullptr);
  EXPECT_EQ(hub_->VideoRelease(kp), -8);
  EXPECT_EQ(TestLog::instance().count("Get VideoCodecRelease Address Failed"), 1);
  hub_->VideoSetEncodeTypeIDR(kp, 1);
  hub_->VideoSetEncodeTypeIDR(kp, 1);
  // Two calls give two log lines, so a failed lookup is tried again on each call and not
  // remembered.
  EXPECT_EQ(TestLog::instance().count("Get SetEncodeTypeIDR Address Failed"), 2);
  VideoCodecParam param{};
  hub_->VideoGetCodecParam(kp, &param);
  // The flag was 1 in both calls, so 0 shows that it never reached the plug-in.
  EXPECT_EQ(param.extra2, 0);
}

TEST_F(HubTest, HardwarePreferenceRefusesSoftwareTypes) {
  ASSERT_EQ(hub_->EnterCodec(), 1);
  // An unknown preference is refused with -1; 1 is accepted and makes the hub turn down the
  // software types below.
  EXPECT_EQ(hub_->SetHardDeviecs(5), -1);
  ASSERT_EQ(hub_->SetHardDeviecs(1), 0);
  EXPECT_EQ(create(kType264Soft, true), nullptr);
  EXPECT_EQ(create(kTypeHevcSoft, true), nullptr);
  EXPECT_EQ(create(kType264KpSoft, true), nullptr);
  EXPECT_EQ(TestLog::instance().count("conflicting set"), 3);
  VideoCodecParam param{};
  // The refusal looks at the type asked for, not at the outcome: a hardware type may still fall
  // back to X264Plug and come back as kType264Soft.
  IVideoCodec* codec = create(kType264Hard, true, &param);  // no hardware: software serves
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(param.type, kType264Soft);
  EXPECT_EQ(plugin_of(codec), "X264Plug encoder");
}

TEST_F(HubTest, RefusedCreations) {
  ASSERT_EQ(hub_->EnterCodec(), 1);
  EXPECT_EQ(hub_->VideoCreate(nullptr, 0, nullptr), nullptr);
  // The hub knows this type but no plug-in serves it, so it fails at the missing exports. The
  // made-up code below is not known at all and logs a different line.
  EXPECT_EQ(create(kTypeVp8Soft, false), nullptr);
  EXPECT_EQ(TestLog::instance().count("Get VideoCodecCreate or SetVideoCodecLogFun Address Failed"), 1);
  EXPECT_EQ(create(fourcc("xxxx"), false), nullptr);
  EXPECT_EQ(TestLog::instance().count("incompatible video plugin"), 1);

  // A plug-in whose create fails leaves nothing listed.
  IVideoCodec* loaded = create(kType264Soft, false);
  // This codec is created and destroyed just to get the library loaded, so that the baseline below
  // is a real count and not -1.
  ASSERT_NE(loaded, nullptr);
  hub_->VideoDestroy(loaded);
  const int destroyed = destroyed_in("X264Plug");
  VideoCodecParam param{};
  param.type = kType264Soft;
  // Width 13 makes the fake's create function return null.
  param.width = 13;
  EXPECT_EQ(hub_->VideoCreate(&param, 0, nullptr), nullptr);
  // Leaving destroys whatever is still listed, so an unchanged counter shows that the failed
  // creation was not recorded.
  hub_->LeaveCodec();
  EXPECT_EQ(destroyed_in("X264Plug"), destroyed);
}

TEST_F(HubTest, LoadsOnlyFromThePluginFolder) {
  hub_->SetPath("");                      // refused, the fakes' folder stays
  // 256 characters are already too many; together with the empty path this makes the two refusals
  // counted below.
  hub_->SetPath(std::string(256, 'a').c_str());  // refused
  EXPECT_EQ(TestLog::instance().count("path len is too long or too short"), 2);
  ASSERT_EQ(hub_->EnterCodec(), 1);
  AudioCodecParam audio{kTypeOpus, 48000, 2, 16, 0};  // no OpusPlug among the fakes
  EXPECT_EQ(hub_->AudioCreate(&audio, 1, nullptr), nullptr);
  EXPECT_EQ(TestLog::instance().count("Load OpusPlug failed"), 1);
  // The logged path proves that the earlier folder survived both refusals.
  EXPECT_NE(TestLog::instance().dump().find(CODEC_FAKE_PLUGIN_DIR "/OpusPlug.so"), std::string::npos);
}

// Builds its own hub because the fixture's SetUp would already have named a folder.
TEST(HubWithoutFolder, AnUnknownOwnFolderLoadsNothingUntilSetPath) {
  TestLog::instance().clear();
  codechub::Hub hub("", std::make_unique<codec_test::FakeProbe>());
  auto w = codec_test::kTestWriters;
  hub.SetLogFun(w[0], w[1], w[2], w[3]);
  ASSERT_EQ(hub.EnterCodec(), 1);
  AudioCodecParam audio{kTypeOpus, 48000, 2, 16, 0};  // a plug-in no test loads
  EXPECT_EQ(hub.AudioCreate(&audio, 1, nullptr), nullptr);
  EXPECT_EQ(TestLog::instance().count("plugin folder unknown, OpusPlug not loaded"), 1);
  // Tells a load that was skipped from one that was tried and failed; after SetPath the same
  // request does reach the loader.
  EXPECT_EQ(TestLog::instance().count("Load OpusPlug failed"), 0) << "no load was tried";
  hub.SetPath(CODEC_FAKE_PLUGIN_DIR);
  EXPECT_EQ(hub.AudioCreate(&audio, 1, nullptr), nullptr);
  EXPECT_EQ(TestLog::instance().count("Load OpusPlug failed"), 1) << "a named folder is used";
  hub.LeaveCodec();
}

TEST_F(HubTest, LeaveCodecDestroysOpenCodecsAndEnterStartsAgain) {
  ASSERT_EQ(hub_->EnterCodec(), 1);
  int before = destroyed_in("X264Plug");  // -1 until loaded
  IVideoCodec* a = create(kType264Soft, false);
  IVideoCodec* b = create(kTypeHevcSoft, true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Read again now that the library is surely loaded: the first reading may be -1, which would
  // spoil the sum below. Both types are served by X264Plug, hence the rise by 2.
  before = destroyed_in("X264Plug");
  hub_->LeaveCodec();
  EXPECT_EQ(destroyed_in("X264Plug"), before + 2);
  VideoCodecParam param{};
  EXPECT_EQ(hub_->VideoInit(a, &param), 1);  // not entered

  // SetPath was forgotten with the rest: name the folder again.
  hub_->SetPath(CODEC_FAKE_PLUGIN_DIR);
  ASSERT_EQ(hub_->EnterCodec(), 1);
  // The handle from the first session is unknown in the second, so the answer changes from 1 to
  // -13.
  EXPECT_EQ(hub_->VideoInit(a, &param), -13);
  IVideoCodec* c = create(kType264Soft, false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(hub_->VideoInit(c, &param), 0);
}

// Runs without EnterCodec, so the list has to work on a hub that was not entered.
TEST_F(HubTest, HardwareDeviceList) {
  int32_t list[3] = {0, 0, 0};
  int32_t count = -5;
  EXPECT_EQ(hub_->GetHardDeviecs(nullptr, 3, &count), -1);
  EXPECT_EQ(hub_->GetHardDeviecs(list, 3, nullptr), -1);
  EXPECT_EQ(hub_->GetHardDeviecs(list, 0, &count), -1);
  // The encoder answer alone is enough for the Intel entry; the decoder flag stays false here.
  probe_->intel_encoder = true;
  probe_->nvidia_device = true;
  ASSERT_EQ(hub_->GetHardDeviecs(list, 1, &count), 0);
  // With two devices but room for one, count gives the entries written and not the devices found,
  // and list[1] stays untouched.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], 0);
  list[2] = 0;
  ASSERT_EQ(hub_->GetHardDeviecs(list, 3, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(list[1], 2);
  EXPECT_EQ(list[2], 0) << "no AMD entry: no row of the hub chooses its plug-in";
  probe_->intel_encoder = probe_->nvidia_device = false;
  ASSERT_EQ(hub_->GetHardDeviecs(list, 3, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(HubTest, AudioCodecsGetTheirOwnSettingRecord) {
  ASSERT_EQ(hub_->EnterCodec(), 1);
  hub_->SetIsOpenAgc_Denoise(1, 0);
  AudioCodecParam param{kTypeAac, 16000, 1, 16, 32000};
  IAudioCodec* aac = hub_->AudioCreate(&param, 1, nullptr);
  ASSERT_NE(aac, nullptr);
  // Changed before the first codec is read back: it must still report 10 (agc on) while the second
  // reports 1 (denoise on), so the codecs cannot share a record.
  hub_->SetIsOpenAgc_Denoise(0, 1);
  IAudioCodec* second = hub_->AudioCreate(&param, 1, nullptr);
  ASSERT_NE(second, nullptr);

  AudioCodecParam out{};
  ASSERT_EQ(hub_->AudioGetCodecParam(aac, &out), 0);
  EXPECT_EQ(out.channels, 10);
  ASSERT_EQ(hub_->AudioGetCodecParam(second, &out), 0);
  EXPECT_EQ(out.channels, 1);

  ACodecBuffer frame{};
  hub_->AudioPush(aac, &frame);
  hub_->AudioPush(aac, &frame);
  hub_->AudioGetCodecParam(aac, &out);
  // The 2 is the number of pushed frames, which the fake reports in place of the 32000 in its
  // record.
  EXPECT_EQ(out.bitRate, 2);
  EXPECT_EQ(hub_->AudioInit(aac, nullptr), -1);
  EXPECT_EQ(hub_->AudioInit(aac, &param), 0);
  hub_->AudioDestroy(aac);
  EXPECT_EQ(hub_->AudioInit(aac, &param), -13);
  AudioCodecParam unknown{fourcc("mp3"), 0, 0, 0, 0};
  EXPECT_EQ(hub_->AudioCreate(&unknown, 0, nullptr), nullptr);
  EXPECT_EQ(TestLog::instance().count("incompatible audio plugin"), 1);

  // The plug-ins log through the host's writers.
  std::string path;
  ASSERT_TRUE(plat::module_path("AacPlug.dll", path));
  plat::Error error;
  auto writer = plat::Module::load(path, error).function<CodecLogFun (*)()>("FakeMessageWriter");
  ASSERT_NE(writer, nullptr);
  // Equal pointers show that the hub passed on the host's own function and not a wrapper around
  // it.
  EXPECT_EQ(writer(), codec_test::kTestWriters[0]);
}

}  // namespace
