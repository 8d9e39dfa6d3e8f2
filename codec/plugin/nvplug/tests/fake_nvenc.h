// A fake NVENC function list for NvidiaEncode. Input buffers are host
// memory with a pitch wider than the picture; a submitted picture's NV12
// surface is kept (packed) and its bitstream buffer filled with what
// `output` returns for it; a locked bitstream hands that back with the
// submission's timestamp, as IDR when the script says so. Every call is
// recorded; scripted failures stand in for a device that refuses.
//
// One fake at a time (its functions find it through a global).
#pragma once

#include <ffnvcodec/nvEncodeAPI.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "nv_api.h"

namespace nv_test {

class FakeNvenc {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Output {
    Bytes bytes;
    bool idr = false;
  };

  FakeNvenc();
  ~FakeNvenc();
  nvplug::NvEncodeApi api(const CudaFunctions* cuda) const;

  // Script.
  bool hevc_supported = true;
  uint32_t extra_pitch = 64;
  std::set<int> failed_submissions;  // numbers of pictures (from 0) refused
  // The bitstream of picture `number`, submitted with or without a forced IDR.
  std::function<Output(int number, bool forced)> output;

  // What happened (under `mutex`).
  std::mutex mutex;
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  NV_ENC_INITIALIZE_PARAMS init{};
  NV_ENC_CONFIG config{};
  std::vector<NV_ENC_PIC_PARAMS> submitted;  // accepted pictures, in order
  std::vector<Bytes> surfaces;               // their NV12 pictures, packed
  int pictures = 0;                          // every non-EOS submission
  int end_of_stream = 0;
  std::atomic<int> inputs_created{0}, inputs_destroyed{0};
  std::atomic<int> bitstreams_created{0}, bitstreams_destroyed{0};
  std::atomic<int> sessions_opened{0}, encoders_destroyed{0};
};

}  // namespace nv_test
