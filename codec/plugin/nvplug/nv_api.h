// The CUDA driver, NVCUVID and NVENC as the NVIDIA codecs reach them: the
// function tables of the published dynamic loaders. The system tables are
// loaded by name ("nvcuda.dll" is libcuda.so.1, "nvcuvid.dll"
// libnvcuvid.so.1, "nvEncodeAPI64.dll" libnvidia-encode.so.1); tests fill
// the same tables with fakes.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>
#include <ffnvcodec/dynlink_nvcuvid.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include "codec/codec_logger.h"

struct CudaFunctions;
struct CuvidFunctions;
struct NvencFunctions;

namespace nvplug {

struct NvDecodeApi {
  const CudaFunctions* cuda = nullptr;
  const CuvidFunctions* cuvid = nullptr;
};

// NVENC's entry point: fills a function list whose version the caller set.
using NvencCreateInstance = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

struct NvEncodeApi {
  const CudaFunctions* cuda = nullptr;
  NvencCreateInstance create_instance = nullptr;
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
  // The CUDA driver alone; false when it is missing.
  bool load_cuda(const codec::CodecLogger& log, const CudaFunctions*& cuda);
  // NVENC's library; false when it or its entry point is missing.
  bool load_nvenc(const codec::CodecLogger& log, NvencCreateInstance& create);

 private:
  CudaFunctions* cuda_ = nullptr;
  CuvidFunctions* cuvid_ = nullptr;
  NvencFunctions* nvenc_ = nullptr;
};

// Device 0 of a driver that starts, when it has compute capability 3.0 or
// more. false otherwise, with one error line naming `source` and `function`.
bool first_capable_device(const CudaFunctions& cu, const codec::CodecLogger& log,
                          const char* source, const char* function, CUdevice& device);

}  // namespace nvplug
