/*
 * Drives the render and capture factories against fake plug-ins and checks which plug-in made an
 * object, when it was loaded and who destroyed it. Start returns a number that tells the fakes
 * apart, a "Dllpath" line in the captured log marks a load, and a counter exported by the plug-in
 * proves that destruction went back to it. The factories' tables, the plug-in directory and the
 * endpoint lister are shared by the whole process, so the fixture sets them up before a test and
 * the directory and lister are put back afterwards.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "avcore/core/capture_factory.h"
#include "avcore/core/plugin_loader.h"
#include "avcore/core/render_factory.h"
#include "avcore/core/stream_manager.h"
#include "avcore/core/tests/log_capture.h"
#include "platform/module.h"

using namespace avcore;

namespace {

const std::string kFakes = AVCORE_TEST_PLUGIN_BASE;

// Every test starts with empty tables and the fake plug-in directory.
class Loader : public ::testing::Test {
 protected:
  // The log member is constructed before this runs, so whatever the resets and later loads write
  // is already captured. Empty tables are what make the load counts below start from zero.
  void SetUp() override {
    ZRMediaRenderFactory::ResetTables();
    ZRMediaCaptureFactory::ResetTables();
    avcore::SetConfiguredPluginDirectory(kFakes);
  }
  void TearDown() override {
    avcore::SetConfiguredPluginDirectory("");
    ZRMediaCaptureFactory::SetCaptureEndpointLister(nullptr);
  }
  avtest::LogCapture log_;
};

VideoRenderCreateParam VideoParam(int width, int height) {
  VideoRenderCreateParam param{};
  param.width = width;
  param.height = height;
  param.frameRate = 25;
  param.streamID = 101;
  return param;
}

// Reads a fake's destroy counter without disturbing what is loaded: RTLD_NOLOAD yields a handle
// only if the plug-in is already in the process. It gives -1 when the plug-in is not loaded or
// lacks the export, so a check for before + 1 cannot pass on two failed readings. A successful
// dlopen takes a reference even with RTLD_NOLOAD, hence the dlclose.
int DestroyedBy(const char* plugin) {
  std::string path = kFakes + "/plugin/" + plugin;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return -1;
  auto count = reinterpret_cast<int (*)()>(dlsym(handle, "FakePluginDestroyed"));
  int n = count ? count() : -1;
  dlclose(handle);
  return n;
}

// Runs without the fixture, so it has to put the configured directory back itself at the end.
TEST(PluginDirectory, DefaultsToTheFolderBesideAvCoreNeverTheWorkingDirectory) {
  avcore::SetConfiguredPluginDirectory("");
  std::string own;
  // The address of a function inside the module leads to the file that holds it, which gives the
  // expected folder independently of the working directory.
  ASSERT_TRUE(plat::module_path_of(reinterpret_cast<const void*>(&avcore::PluginPath), own));
  std::string dir = own.substr(0, own.find_last_of('/'));
  EXPECT_EQ(avcore::PluginPath("WinRender.dll"), dir + "/plugin/WinRender.so");
  avcore::SetConfiguredPluginDirectory("/opt/media");
  EXPECT_EQ(avcore::PluginPath("LayerPaint.dll"), "/opt/media/plugin/LayerPaint.so");
  // With the leading slash the directory alone is one character over kMaxPluginPath, before the
  // file name is even added.
  avcore::SetConfiguredPluginDirectory("/" + std::string(avcore::kMaxPluginPath, 'd'));
  EXPECT_EQ(avcore::PluginPath("WinRender.dll"), "");  // too long: refused
  avcore::SetConfiguredPluginDirectory("");
}

TEST_F(Loader, EachVideoKindComesFromItsPlugin) {
  VideoRenderCreateParam param = VideoParam(320, 240);
  IZRMediaRender* media = ZRMediaRenderFactory::CreateVideoRender(&param);
  IZRMediaRender* layer = ZRMediaRenderFactory::CreateVirtualLayerRender(&param);
  ASSERT_NE(media, nullptr);
  ASSERT_NE(layer, nullptr);
  // Both renders got the same parameters, so the differing numbers can only come from different
  // plug-ins.
  EXPECT_EQ(media->Start(), 101);
  EXPECT_EQ(layer->Start(), 103);
  EXPECT_EQ(log_.count("[ZRMediaRenderFactory] : Dllpath:" + kFakes + "/plugin/WinRender.so"), 1u);

  // The counter may already hold destructions from earlier tests, so only the difference counts.
  // Three destroy calls follow, yet it must rise by one: the layer render belongs to another
  // plug-in and the null is ignored.
  int before = DestroyedBy("WinRender.so");
  ZRMediaRenderFactory::DestroyVideoRender(media);
  ZRMediaRenderFactory::DestroyVirtualLayerRender(layer);
  ZRMediaRenderFactory::DestroyVideoRender(nullptr);
  EXPECT_EQ(DestroyedBy("WinRender.so"), before + 1);

  AudioRenderCreateParam audio{};
  audio.sampleRate = 8000;
  IZRMediaRender* sound = ZRMediaRenderFactory::CreateAudioRender(&audio);
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->Start(), 201);
  ZRMediaRenderFactory::DestroyAudioRender(sound);
  EXPECT_EQ(ZRMediaRenderFactory::CreateAudioRender(nullptr), nullptr);
  EXPECT_EQ(log_.count("[ZRMediaRenderFactory] : Invalid Param"), 1u);
}

TEST_F(Loader, BadSizesAreRefusedBeforeAnyLoad) {
  struct Case {
    int width, height;
  };
  // In turn: odd height, zero width, a width that is even but negative, odd width.
  for (Case c : {Case{320, 241}, Case{0, 240}, Case{-2, 240}, Case{321, 240}}) {
    VideoRenderCreateParam param = VideoParam(c.width, c.height);
    EXPECT_EQ(ZRMediaRenderFactory::CreateVideoRender(&param), nullptr);
  }
  EXPECT_EQ(ZRMediaRenderFactory::CreateWhiteBoardRender(nullptr), nullptr);
  EXPECT_EQ(log_.count("[ZRMediaRenderFactory] : CreateVideoRender Invalid Width[320] or Height[241]"), 1u);
  EXPECT_EQ(log_.count("[ZRMediaRenderFactory] : CreateWhiteBoardRender Invalid Param"), 1u);
  // A load would have logged its path, so its absence shows that the parameters are checked first.
  EXPECT_EQ(log_.count("Dllpath"), 0u);
}

TEST_F(Loader, AMissingCreateExportIsLoggedOnEveryCall) {
  VideoRenderCreateParam param = VideoParam(1920, 1080);
  EXPECT_EQ(ZRMediaRenderFactory::CreateWhiteBoardRender(&param), nullptr);
  EXPECT_EQ(ZRMediaRenderFactory::CreateWhiteBoardRender(&param), nullptr);
  // The failure is reported per call, while the plug-in's path appears once: a plug-in without the
  // export is still remembered as loaded and not opened again.
  EXPECT_EQ(log_.count("[ZRMediaRenderFactory] : CreateWhiteBoardRender Create  Failed."), 2u);
  EXPECT_EQ(log_.count("BoardPaint.so"), 1u);  // loaded once all the same
}

// After the registry's release the tables are empty: the next creation goes
// through the load again.
TEST_F(Loader, ReleaseMakesTheNextCreationLoadAgain) {
  VideoRenderCreateParam param = VideoParam(320, 240);
  IZRMediaRender* first = ZRMediaRenderFactory::CreateVideoRender(&param);
  ASSERT_NE(first, nullptr);
  ZRMediaRenderFactory::DestroyVideoRender(first);
  StreamManager sm;
  sm.Release();
  IZRMediaRender* second = ZRMediaRenderFactory::CreateVideoRender(&param);
  ASSERT_NE(second, nullptr);
  // The log spans the whole test, so two lines mean one load before the release and one after it.
  EXPECT_EQ(log_.count("Dllpath:" + kFakes + "/plugin/WinRender.so"), 2u);
  // A render made before a release is still destroyed through its plug-in.
  sm.Release();
  int before = DestroyedBy("WinRender.so");
  ZRMediaRenderFactory::DestroyVideoRender(second);
  EXPECT_EQ(DestroyedBy("WinRender.so"), before + 1);
}

TEST_F(Loader, VideoCaptureIsChosenByTheDeviceText) {
  struct Case {
    const char* device;
    int width, height, fps;
    int start;  // the tag of the plug-in that made it; 0: refused
  };
  // The first device name contains the second, so these rows also prove that the longer text is
  // not mistaken for the shorter one.
  const Case cases[] = {
      {"DesktopCaptureEx", 0, 0, 15, 303},   // size not checked for ScreenGrab
      {"DesktopCapture", 1920, 1080, 15, 302},
      {"USB Camera", 640, 360, 30, 301},
      {"DesktopCapture", 1920, 1081, 15, 0},  // odd height
      {"USB Camera", 640, 360, 0, 0},         // no frame rate
  };
  for (const Case& c : cases) {
    VideoCaptureCreateParam param{};
    std::snprintf(param.deviceName, sizeof(param.deviceName), "%s", c.device);
    param.width = c.width;
    param.height = c.height;
    param.fps = c.fps;
    IZRMediaCapture* capture = ZRMediaCaptureFactory::CreateVideoCapture(&param);
    // A refused creation leaves nothing to start or destroy.
    if (c.start == 0) {
      EXPECT_EQ(capture, nullptr) << c.device;
      continue;
    }
    ASSERT_NE(capture, nullptr) << c.device;
    EXPECT_EQ(capture->Start(), c.start);
    ZRMediaCaptureFactory::DestroyVideoCapture(capture, c.device);
  }
  // One line each, from the last two rows; the 0 x 0 size of the first row must not add to this
  // count.
  EXPECT_EQ(log_.count("[ZRMediaCaptureFactory] : CreateVideoCapture Invalid Width or Height"), 1u);
  EXPECT_EQ(log_.count("[ZRMediaCaptureFactory] : CreateVideoCapture Invalid Fps"), 1u);
  EXPECT_EQ(ZRMediaCaptureFactory::CreateVideoCapture(nullptr), nullptr);
}

TEST_F(Loader, AudioCaptureGoesToTheMicrophoneOnlyForACaptureEndpoint) {
  // A fixed list replaces the machine's real sound devices, so the outcome does not depend on
  // where the test runs. It stays in force until replaced below.
  ZRMediaCaptureFactory::SetCaptureEndpointLister([](std::vector<std::string>* names) {
    names->push_back("Built-in Audio Analog Stereo Microphone");
    return true;
  });
  AudioCaptureCreateParam param{};
  // Only a part of the listed endpoint name, which is enough to pick the microphone; "Speakers"
  // further down matches nothing and gets the loopback plug-in.
  std::snprintf(param.deviceName, sizeof(param.deviceName), "Analog Stereo");
  IZRMediaCapture* mic = ZRMediaCaptureFactory::CreateAudioCapture(&param);
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->Start(), 311);
  std::snprintf(param.deviceName, sizeof(param.deviceName), "Speakers");
  IZRMediaCapture* loop = ZRMediaCaptureFactory::CreateAudioCapture(&param);
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->Start(), 314);

  int before = DestroyedBy("LoopTap.so");
  ZRMediaCaptureFactory::DestroyAudioCapture(loop);
  // The pointer is dead by now, so the factory has to recognise it by its value alone, without
  // calling through it.
  ZRMediaCaptureFactory::DestroyAudioCapture(loop);  // unknown now: ignored
  EXPECT_EQ(DestroyedBy("LoopTap.so"), before + 1);
  ZRMediaCaptureFactory::DestroyAudioCapture(mic);

  // The sound system cannot be asked: loopback.
  ZRMediaCaptureFactory::SetCaptureEndpointLister([](std::vector<std::string>*) { return false; });
  // The same name reached the microphone above, so the different result comes from the failing
  // lister alone.
  std::snprintf(param.deviceName, sizeof(param.deviceName), "Analog Stereo");
  IZRMediaCapture* fallback = ZRMediaCaptureFactory::CreateAudioCapture(&param);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->Start(), 314);
  ZRMediaCaptureFactory::DestroyAudioCapture(fallback);
}

}  // namespace
