// The x264 and x265 encoders, bound at run time by library name
// ("libx264-144.dll" -> libx264.so.164, "libx265.dll" -> libx265.so.199,
// through the platform module table) and by export name. The structures
// are those of the installed headers. A table is complete or not bound at
// all. Bound tables are plain data; the libraries stay loaded.
#pragma once

#include <cstdint>

extern "C" {
#include <x264.h>
#include <x265.h>
}

namespace x264plug {

struct X264Functions {
  x264_t* (*encoder_open)(x264_param_t*) = nullptr;
  void (*encoder_close)(x264_t*) = nullptr;
  int (*picture_alloc)(x264_picture_t*, int csp, int width, int height) = nullptr;
  void (*picture_clean)(x264_picture_t*) = nullptr;
  void (*param_default)(x264_param_t*) = nullptr;
  int (*param_default_preset)(x264_param_t*, const char* preset, const char* tune) = nullptr;
  int (*encoder_encode)(x264_t*, x264_nal_t** nals, int* count, x264_picture_t* in,
                        x264_picture_t* out) = nullptr;
};

struct X265Functions {
  x265_param* (*param_alloc)() = nullptr;
  void (*param_free)(x265_param*) = nullptr;
  void (*param_default)(x265_param*) = nullptr;
  int (*param_default_preset)(x265_param*, const char* preset, const char* tune) = nullptr;
  x265_encoder* (*encoder_open)(x265_param*) = nullptr;
  void (*encoder_close)(x265_encoder*) = nullptr;
  x265_picture* (*picture_alloc)() = nullptr;
  void (*picture_free)(x265_picture*) = nullptr;
  void (*picture_init)(x265_param*, x265_picture*) = nullptr;
  int (*encoder_encode)(x265_encoder*, x265_nal** nals, uint32_t* count, x265_picture* in,
                        x265_picture* out) = nullptr;
};

enum class BindResult { ok, library_missing, export_missing };

// Loads the library (once per process) and fills the table.
BindResult bind_x264(X264Functions& functions);
BindResult bind_x265(X265Functions& functions);

}  // namespace x264plug
