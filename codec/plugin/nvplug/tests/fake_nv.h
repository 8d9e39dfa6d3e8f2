// Fake CUDA and NVCUVID tables for NvidiaDecode. The parser emits the
// sequence callback (coded size and codec as scripted) on the first data,
// then for every timestamped packet one decode and one display callback,
// picture indexes cycling over the decoder's surfaces; an end-of-stream
// packet emits one more decode and display for index 0. Mapped surfaces
// hold luma rows of value (row & 0x7f) and chroma rows of 200.
//
// One fake at a time (its functions find it through a global).
#pragma once

#include <ffnvcodec/dynlink_loader.h>

#include <atomic>
#include <vector>

#include "nv_api.h"

namespace nv_test {

class FakeNv {
 public:
  FakeNv();
  ~FakeNv();
  const nvplug::NvDecodeApi* api() const { return &api_; }
  const CudaFunctions* cuda() const { return &cuda_; }

  // Script.
  cudaVideoCodec codec = cudaVideoCodec_H264;
  unsigned coded_width = 1920, coded_height = 1088, pitch = 2048;

  // What happened.
  std::atomic<int> decoders_created{0}, decoders_destroyed{0}, decodes{0};
  CUVIDDECODECREATEINFO last_info{};

  // Internals the fake functions use.
  CUVIDPARSERPARAMS parser{};
  bool sequenced = false;
  int next_index = 0;
  std::vector<uint8_t> surface;

 private:
  CudaFunctions cuda_{};
  CuvidFunctions cuvid_{};
  nvplug::NvDecodeApi api_;
};

}  // namespace nv_test
