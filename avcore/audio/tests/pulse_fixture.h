// Test support for the PulseAudio tests: the null sink "out" of the test
// services, a reader of its monitor (attached first, so the idle sink does
// not stall a new render), and the framework initialised with the build's
// plug-ins.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "avcore/core/framework.h"
#include "avcore/testing/temp_dir.h"
#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"

namespace avcore::audio {

struct PulseSink {
  std::unique_ptr<plat::PulseContext> context;
  std::unique_ptr<plat::PulseRecorder> monitor;
  std::string description;  // the sink's name for a render
};

// Connects, finds "out" and opens its monitor as mono at `rate`; failures
// are reported through gtest (check HasFatalFailure()).
inline void OpenNullSink(const char* client, int rate, PulseSink* sink) {
  plat::Error error;
  sink->context = plat::PulseContext::connect(client, &error);
  ASSERT_TRUE(sink->context) << error.message;
  std::vector<plat::PulseSinkInfo> sinks;
  ASSERT_TRUE(sink->context->list_sinks(&sinks, &error)) << error.message;
  for (const auto& s : sinks)
    if (s.name == "out") sink->description = s.description;
  ASSERT_FALSE(sink->description.empty()) << "no null sink \"out\"";
  plat::PulseFormat format;
  format.rate = rate;
  format.channels = 1;
  sink->monitor = plat::PulseRecorder::open(*sink->context, "monitor", "out.monitor", format, &error);
  ASSERT_TRUE(sink->monitor) << error.message;
}

// InitFramework with the plug-in folder under `pluginBase` (default: the
// build's); 0 on success.
inline int InitWithBuildPlugins(const avtest::TempDir& config, const char* pluginBase = REPLAYER_BIN_DIR) {
  std::ofstream(config.file("AvCore.txt")) << pluginBase;
  AvCoreInitParam init{};
  std::snprintf(init.RozidovConfigPath, sizeof(init.RozidovConfigPath), "%s", config.path().c_str());
  std::snprintf(init.TraceLogPath, sizeof(init.TraceLogPath), "%s", config.path().c_str());
  init.reportFunCallBack = [](int, const char*) {};
  return InitFramework(&init, InitEnvironment{});
}

}  // namespace avcore::audio
