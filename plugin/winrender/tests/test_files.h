// Picture files written by tests: solid-colour PNG and JPEG files, and
// JPEG bytes of several shapes for hostile variants.
#pragma once

#include <cstdint>
#include <string>

namespace winrender::testing {

// Writes a width x height picture of one RGB colour; false on failure.
bool write_png(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b);
bool write_jpeg(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b);

// JPEG bytes of a width x height grey ramp: baseline, progressive (the
// library's script), or progressive grey with a script of 190 scans (each
// AC coefficient in three successive-approximation steps).
enum class JpegShape { kBaseline, kProgressive, kManyScans };
std::string jpeg_bytes(int width, int height, JpegShape shape);

// Writes `bytes` to `path`; false on failure.
bool write_bytes(const std::string& path, const std::string& bytes);

// A fresh directory under the system's temporary directory.
std::string make_temp_dir();

}  // namespace winrender::testing
