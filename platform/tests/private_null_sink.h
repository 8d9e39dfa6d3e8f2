// A private null sink on the test PulseAudio server, so that a test may
// remove it or change its volume without disturbing other tests on the same
// server, and, for tests that listen to what was played, a recorder on its
// monitor. Unloaded at the end unless the test did it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"

namespace plat_test {

struct PrivateNullSink {
  plat::PulseContext& context;
  std::string name;
  std::string description;
  uint32_t module = 0;
  std::unique_ptr<plat::PulseRecorder> monitor;  // after record_monitor

  PrivateNullSink(plat::PulseContext& c, std::string sink_name, std::string sink_description)
      : context(c), name(std::move(sink_name)), description(std::move(sink_description)) {
    std::string args = "sink_name=" + name + " sink_properties=device.description=" + description +
                       " rate=48000 channels=2 norewinds=1";
    plat::Error error;
    EXPECT_TRUE(context.load_module("module-null-sink", args.c_str(), &module, &error)) << error.message;
  }
  // Starts recording the sink's monitor in `format` (a reader attached
  // before playing also keeps the idle null sink from stalling a new
  // stream). Null, after a test failure, when the recorder cannot open.
  plat::PulseRecorder* record_monitor(const plat::PulseFormat& format) {
    plat::Error error;
    monitor = plat::PulseRecorder::open(context, "monitor", (name + ".monitor").c_str(), format, &error);
    EXPECT_TRUE(monitor) << error.message;
    return monitor.get();
  }
  void unload() {
    monitor.reset();
    plat::Error error;
    EXPECT_TRUE(context.unload_module(module, &error)) << error.message;
    module = 0;
  }
  ~PrivateNullSink() {
    monitor.reset();
    if (module != 0) unload();
  }
  PrivateNullSink(const PrivateNullSink&) = delete;
  PrivateNullSink& operator=(const PrivateNullSink&) = delete;
};

}  // namespace plat_test
