// The script and record of the tests' AMD runtime (fake_amf_runtime.cpp):
// the tests find it in the loaded runtime through fake_amf_script().
//
// Its decoder component turns every submitted buffer into one NV12 surface
// (luma 0x10 + the picture's number, chroma 0x80) carrying the buffer's
// "StartTimeProperty"; its encoder component turns every submitted surface
// into one buffer of `encoded[n % size]` with the output type IDR (0) for
// the first picture and P (2) after. Nothing is ever full.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "amf_api.h"

struct FakeAmfScript {
  // Script.
  bool dx9_fails = false, dx11_fails = false;
  int plane_width = 0, plane_height = 0;  // decoded size; 0: the component's
  std::vector<std::vector<uint8_t>> encoded;

  // Record (under `mutex`).
  std::mutex mutex;
  std::vector<std::wstring> components;
  std::vector<std::pair<std::wstring, amf::AMFVariant>> properties;
  std::vector<uint8_t> extra_data;
  int component_inits = 0, submitted = 0, flushes = 0;
  std::vector<std::vector<uint8_t>> encoder_inputs;  // packed NV12
  std::atomic<int> live{0};  // runtime objects not yet released (no lock)

  void reset() {
    std::lock_guard lock(mutex);
    dx9_fails = dx11_fails = false;
    plane_width = plane_height = 0;
    encoded.clear();
    components.clear();
    properties.clear();
    extra_data.clear();
    component_inits = submitted = flushes = 0;
    encoder_inputs.clear();
  }
};

using FakeAmfScriptFn = FakeAmfScript* (*)();
