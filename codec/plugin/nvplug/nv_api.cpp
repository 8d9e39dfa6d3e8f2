/*
 * Loads the CUDA, NVCUVID and NVENC function tables on demand and hands out pointers into them,
 * and separately checks that device 0 can be used. NvLibraries keeps each table after its first
 * successful load, so later calls reuse it and a failed load can be tried again. The destructor
 * frees the tables, so pointers given out must not be used after the object is gone. Loader
 * messages pass through loader_log to the caller's logger.
 */
#include "nv_api.h"

#include <cstdarg>
#include <cstdio>

namespace nvplug {

void loader_log(void* logctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
void loader_log(void* logctx, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Passed as an argument, so a percent sign in the text is not read as a format. Text beyond 255
  // characters has been cut off.
  static_cast<const codec::CodecLogger*>(logctx)->debug("%s", text);
}

}  // namespace nvplug

// These must be defined before dynlink_loader.h is included, since that header falls back to its
// own logging when they are missing.
#define FFNV_LOG_FUNC(logctx, msg, ...) nvplug::loader_log((void*)(logctx), (msg), __VA_ARGS__)
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) nvplug::loader_log((void*)(logctx), (msg), __VA_ARGS__)
#include <ffnvcodec/dynlink_loader.h>

namespace nvplug {

NvLibraries::~NvLibraries() {
  nvenc_free_functions(&nvenc_);
  cuvid_free_functions(&cuvid_);
  cuda_free_functions(&cuda_);
}

bool NvLibraries::load(const codec::CodecLogger& log, NvDecodeApi& api) {
  void* context = const_cast<codec::CodecLogger*>(&log);
  if (cuda_ == nullptr && cuda_load_functions(&cuda_, context) != 0) return false;
  if (cuvid_ == nullptr && cuvid_load_functions(&cuvid_, context) != 0) return false;
  api.cuda = cuda_;
  api.cuvid = cuvid_;
  return true;
}

bool NvLibraries::load_cuda(const codec::CodecLogger& log, const CudaFunctions*& cuda) {
  void* context = const_cast<codec::CodecLogger*>(&log);
  if (cuda_ == nullptr && cuda_load_functions(&cuda_, context) != 0) return false;
  cuda = cuda_;
  return true;
}

bool NvLibraries::load_nvenc(const codec::CodecLogger& log, NvencCreateInstance& create) {
  void* context = const_cast<codec::CodecLogger*>(&log);
  if (nvenc_ == nullptr && nvenc_load_functions(&nvenc_, context) != 0) return false;
  create = nvenc_->NvEncodeAPICreateInstance;
  return create != nullptr;
}

bool first_capable_device(const CudaFunctions& cu, const codec::CodecLogger& log,
                          const char* source, const char* function, CUdevice& device) {
  if (CUresult r = cu.cuInit(0); r != CUDA_SUCCESS) {
    log.error("%s : %s cuInit error:0x%x, line:%d", source, function, unsigned(r), __LINE__);
    return false;
  }
  int count = 0;
  char name[1024] = {};
  int major = 0, minor = 0;
  // The order matters: a device must be counted before it is fetched, and fetched before it is
  // queried. Compute capability is compared as major * 16 + minor, so 3.0 gives 48 and passes
  // while 2.1 gives 33 and fails.
  if (cu.cuDeviceGetCount(&count) != CUDA_SUCCESS || count < 1 ||
      cu.cuDeviceGet(&device, 0) != CUDA_SUCCESS ||
      cu.cuDeviceGetName(name, sizeof name - 1, device) != CUDA_SUCCESS ||
      cu.cuDeviceComputeCapability(&major, &minor, device) != CUDA_SUCCESS ||
      major * 16 + minor < 48) {
    log.error("%s : %s no usable device, line:%d", source, function, __LINE__);
    return false;
  }
  log.message("%s : %s device 0: %s", source, function, name);
  return true;
}

}  // namespace nvplug
