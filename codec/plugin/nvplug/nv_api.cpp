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
  static_cast<const codec::CodecLogger*>(logctx)->debug("%s", text);
}

}  // namespace nvplug

#define FFNV_LOG_FUNC(logctx, msg, ...) nvplug::loader_log((void*)(logctx), (msg), __VA_ARGS__)
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) nvplug::loader_log((void*)(logctx), (msg), __VA_ARGS__)
#include <ffnvcodec/dynlink_loader.h>

namespace nvplug {

NvLibraries::~NvLibraries() {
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

}  // namespace nvplug
