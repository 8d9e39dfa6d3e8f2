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

// A JPEG coding, as libjpeg's encoder makes it: scans (one interleaved,
// progressive, or each component in a scan of its own), entropy coding,
// restart markers after every MCU, chroma sampling or grey.
enum class JpegScans { kBaseline, kProgressive, kSeparateComponents };
enum class JpegSampling { k444, k422, k420, kGrey };
struct JpegCoding {
  JpegScans scans;
  bool arithmetic;
  bool restarts;
  JpegSampling sampling;
};
// JPEG bytes of a width x height gradient with noise of `noise` levels
// either way (0: smooth; 127: the most bytes a coding makes), in `coding`.
std::string encode_jpeg(int width, int height, const JpegCoding& coding, int quality, int noise);
// One sample of that picture (also for PNG rows).
uint8_t noisy_sample(int x, int y, int channel, int noise);

// Writes `bytes` to `path`; false on failure.
bool write_bytes(const std::string& path, const std::string& bytes);

// A fresh directory under the system's temporary directory.
std::string make_temp_dir();
// One made for a test's life and removed with what it holds after it;
// `path` is empty when it could not be made.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

// What a picture load costs, for the tests that show its bounds: a field
// of /proc/self/status in kB (VmRSS, VmHWM); the peak given back to the
// current size, with what the allocator kept of earlier cases returned
// first (false when it cannot be); this thread's CPU in ms.
long status_kb(const char* field);
bool reset_peak();
double thread_cpu_ms();

}  // namespace winrender::testing
