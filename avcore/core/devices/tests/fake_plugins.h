// The device-test fakes as a test drives them: each is loaded from the fake
// plug-in folder (the same module the factories load later) and its control
// exports are looked up once.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avcore/core/devices/tests/fakes/fake_controls.h"
#include "platform/module.h"

namespace avtest {

// A failed load is recorded with the loader's message, but the unloaded module is still returned,
// as EXPECT does not end the function.
inline plat::Module LoadFake(const std::string& file) {
  plat::Error error;
  plat::Module module = plat::Module::load(std::string(AVCORE_DEVICE_TEST_PLUGIN_BASE) + "/plugin/" + file, error);
  EXPECT_TRUE(module.loaded()) << file << ": " << error.message;
  return module;
}

// The lookup goes by name only and cannot check the signature, so F has to be the type
// fake_controls.h declares for that export. A missing export is reported by name here, before
// anything calls through the null pointer.
template <typename F>
F Control(const plat::Module& module, const char* name) {
  F function = module.function<F>(name);
  EXPECT_NE(function, nullptr) << name;
  return function;
}

// Drives one scripted capture module. The constructor looks up every control once, and the methods
// only forward to them. The factories load the same file later and get the same module, so what is
// set here acts on the captures they create.
class ScriptedCapturePlugin {
 public:
  explicit ScriptedCapturePlugin(const char* file)
      : module_(LoadFake(file)),
        reset_(Control<ScriptedCaptureResetFn>(module_, "ScriptedCaptureReset")),
        queue_(Control<ScriptedCaptureQueueFn>(module_, "ScriptedCaptureQueue")),
        wait_(Control<ScriptedCaptureWaitDeliveredFn>(module_, "ScriptedCaptureWaitDelivered")),
        startResult_(Control<ScriptedCaptureSetStartResultFn>(module_, "ScriptedCaptureSetStartResult")),
        counts_(Control<ScriptedCaptureCountsFn>(module_, "ScriptedCaptureCounts")),
        lastVideo_(Control<ScriptedCaptureLastVideoFn>(module_, "ScriptedCaptureLastVideo")),
        lastAudio_(Control<ScriptedCaptureLastAudioFn>(module_, "ScriptedCaptureLastAudio")) {}

  void Reset() { reset_(); }
  void SetStartResult(int result) { startResult_(result); }
  void Queue(int source, int type, const std::vector<uint8_t>& bytes) {
    queue_(source, type, bytes.data(), static_cast<int>(bytes.size()));
  }
  // Waits (bounded, generously) until the running capture delivered them all.
  bool WaitDelivered() { return wait_(30000) == 1; }
  FakeCounts Counts() {
    // Zeroed before the call, so a field the fake leaves alone reads as 0.
    FakeCounts c{};
    counts_(&c);
    return c;
  }
  VideoCaptureCreateParam LastVideo() {
    VideoCaptureCreateParam p{};
    lastVideo_(&p);
    return p;
  }
  AudioCaptureCreateParam LastAudio() {
    AudioCaptureCreateParam p{};
    lastAudio_(&p);
    return p;
  }

 private:
  // Must stay the first member: members are initialised in declaration order, and the lookups
  // below read it. It also has to live as long as the pointers, which lead into its code.
  plat::Module module_;
  ScriptedCaptureResetFn reset_;
  ScriptedCaptureQueueFn queue_;
  ScriptedCaptureWaitDeliveredFn wait_;
  ScriptedCaptureSetStartResultFn startResult_;
  ScriptedCaptureCountsFn counts_;
  ScriptedCaptureLastVideoFn lastVideo_;
  ScriptedCaptureLastAudioFn lastAudio_;
};

// The same arrangement for the fake render, whose records outlive the render objects, so a test
// can read them after the render has been destroyed.
class RecordingRenderPlugin {
 public:
  RecordingRenderPlugin()
      : module_(LoadFake("WinRender.so")),
        reset_(Control<RecordingRenderResetFn>(module_, "RecordingRenderReset")),
        startResult_(Control<RecordingRenderSetStartResultFn>(module_, "RecordingRenderSetStartResult")),
        refuse_(Control<RecordingRenderRefuseCreateFn>(module_, "RecordingRenderRefuseCreate")),
        counts_(Control<RecordingRenderCountsFn>(module_, "RecordingRenderCounts")),
        lastParam_(Control<RecordingRenderLastParamFn>(module_, "RecordingRenderLastParam")),
        lastFrame_(Control<RecordingRenderLastFrameFn>(module_, "RecordingRenderLastFrame")) {}

  void Reset() { reset_(); }
  void SetStartResult(int result) { startResult_(result); }
  // The export has C linkage and takes an int, so the flag is passed as 1 or 0.
  void RefuseCreate(bool refuse) { refuse_(refuse ? 1 : 0); }
  FakeCounts Counts() {
    FakeCounts c{};
    counts_(&c);
    return c;
  }
  VideoRenderCreateParam LastParam() {
    VideoRenderCreateParam p{};
    lastParam_(&p);
    return p;
  }
  // The last picture input, empty when none.
  std::vector<uint8_t> LastFrame(int* width = nullptr, int* height = nullptr) {
    int w = 0, h = 0;
    // The first call passes no buffer and only learns the length; the second copies that many
    // bytes. A picture arriving between the two could differ in size, so read this once input has
    // stopped.
    int length = lastFrame_(nullptr, 0, &w, &h);
    std::vector<uint8_t> frame(static_cast<size_t>(length));
    lastFrame_(frame.data(), length, &w, &h);
    if (width) *width = w;
    if (height) *height = h;
    return frame;
  }

 private:
  // First for the same reason as in the class above: the lookups use it during construction.
  plat::Module module_;
  RecordingRenderResetFn reset_;
  RecordingRenderSetStartResultFn startResult_;
  RecordingRenderRefuseCreateFn refuse_;
  RecordingRenderCountsFn counts_;
  RecordingRenderLastParamFn lastParam_;
  RecordingRenderLastFrameFn lastFrame_;
};

}  // namespace avtest
