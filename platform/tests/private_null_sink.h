// A private null sink on the test PulseAudio server, so that a test may
// remove it or change its volume without disturbing other tests on the same
// server. Unloaded at the end unless the test did it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/pulse_context.h"

namespace plat_test {

struct PrivateNullSink {
  plat::PulseContext& context;
  std::string name;
  std::string description;
  uint32_t module = 0;

  PrivateNullSink(plat::PulseContext& c, std::string sink_name, std::string sink_description)
      : context(c), name(std::move(sink_name)), description(std::move(sink_description)) {
    std::string args = "sink_name=" + name + " sink_properties=device.description=" + description +
                       " rate=48000 channels=2 norewinds=1";
    plat::Error error;
    EXPECT_TRUE(context.load_module("module-null-sink", args.c_str(), &module, &error)) << error.message;
  }
  void unload() {
    plat::Error error;
    EXPECT_TRUE(context.unload_module(module, &error)) << error.message;
    module = 0;
  }
  ~PrivateNullSink() {
    if (module != 0) unload();
  }
  PrivateNullSink(const PrivateNullSink&) = delete;
  PrivateNullSink& operator=(const PrivateNullSink&) = delete;
};

}  // namespace plat_test
