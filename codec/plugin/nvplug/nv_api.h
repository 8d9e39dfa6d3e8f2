// The CUDA driver and NVCUVID as the NVIDIA decoder reaches them: the two
// function tables of the published dynamic loaders. The system tables are
// loaded by name ("nvcuda.dll" is libcuda.so.1, "nvcuvid.dll"
// libnvcuvid.so.1); tests fill the same tables with fakes.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>
#include <ffnvcodec/dynlink_nvcuvid.h>

#include "codec/codec_logger.h"

struct CudaFunctions;
struct CuvidFunctions;

namespace nvplug {

struct NvDecodeApi {
  const CudaFunctions* cuda = nullptr;
  const CuvidFunctions* cuvid = nullptr;
};

// The system's libraries, bound while the object lives. Not thread-safe.
class NvLibraries {
 public:
  NvLibraries() = default;
  ~NvLibraries();
  NvLibraries(const NvLibraries&) = delete;
  NvLibraries& operator=(const NvLibraries&) = delete;

  // Binds both libraries; false when either is missing (the loaders'
  // messages go to `log` at debug level). `api` is set on success.
  bool load(const codec::CodecLogger& log, NvDecodeApi& api);

 private:
  CudaFunctions* cuda_ = nullptr;
  CuvidFunctions* cuvid_ = nullptr;
};

}  // namespace nvplug
