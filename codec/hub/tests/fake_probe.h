// A hardware probe whose answers the test sets, counting the questions.
#pragma once

#include <atomic>

#include "hardware_probe.h"

namespace codec_test {

struct FakeProbe final : codechub::HardwareProbe {
  std::atomic<bool> intel_decoder{false}, intel_encoder{false}, nvidia_device{false};
  std::atomic<int> questions{0};

  bool intel(bool encoder) override {
    ++questions;
    return encoder ? intel_encoder.load() : intel_decoder.load();
  }
  bool nvidia() override {
    ++questions;
    return nvidia_device.load();
  }
};

}  // namespace codec_test
