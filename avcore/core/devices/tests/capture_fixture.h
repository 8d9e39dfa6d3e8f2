// The capture tests' common ground: the fake plug-in folder as the plug-in
// directory, the scripted captures (WinCapture.so for cameras and
// microphones, LoopTap.so for loopback) reset, an audio capture endpoint
// named "Fake Microphone (USB)", and every test stopped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "avcore/core/capture_factory.h"
#include "avcore/core/devices/tests/fake_plugins.h"
#include "avcore/core/plugin_loader.h"
#include "avcore/core/tests/log_capture.h"
#include "avcore/include/avcore_devices.h"

namespace avtest {

inline ScriptedCapturePlugin& WinCapture() {
  static ScriptedCapturePlugin plugin("WinCapture.so");
  return plugin;
}

inline ScriptedCapturePlugin& LoopTap() {
  static ScriptedCapturePlugin plugin("LoopTap.so");
  return plugin;
}

// For the life of the object: the fake plug-in folder, the endpoint, fresh
// fakes; every test is stopped when it goes.
class CapturePlugins {
 public:
  CapturePlugins() {
    avcore::SetConfiguredPluginDirectory(AVCORE_DEVICE_TEST_PLUGIN_BASE);
    avcore::ZRMediaCaptureFactory::SetCaptureEndpointLister([](std::vector<std::string>* names) {
      names->push_back("Fake Microphone (USB)");
      return true;
    });
    WinCapture().Reset();
    LoopTap().Reset();
  }
  ~CapturePlugins() {
    EXPECT_EQ(StopVideoCaptureTest(), 0);
    EXPECT_EQ(StopVideoCaptureTestEx(), 0);
    EXPECT_EQ(StopAudioCaptureTest(), 0);
    avcore::ZRMediaCaptureFactory::SetCaptureEndpointLister(nullptr);
    avcore::SetConfiguredPluginDirectory("");
  }
  CapturePlugins(const CapturePlugins&) = delete;
  CapturePlugins& operator=(const CapturePlugins&) = delete;
};

class CaptureTest : public ::testing::Test {
 protected:
  LogCapture log_;
  CapturePlugins plugins_;
};

}  // namespace avtest
