/*
 * Makes the picture files and JPEG bytes that tests need, and measures what a piece of work costs
 * the process. Solid pictures go straight to disk through libpng and libjpeg. The JPEG variants
 * share an in-memory compressor: the caller sets its fields, then hands over a function that fills
 * the rows, and write_bytes can put the result on disk. The memory figures come from /proc, so
 * they need Linux.
 */
#include "plugin/winrender/tests/test_files.h"

#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace winrender::testing {

bool write_png(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = uint32_t(width);
  image.height = uint32_t(height);
  image.format = PNG_FORMAT_RGB;
  // The 0 after the pixels lets libpng work out the row stride, which fits since the rows are
  // packed at width * 3 bytes.
  return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

bool write_jpeg(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // The standard handler exits the process on a fatal encoder error, so false comes from opening
  // or closing the file.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults are chosen from in_color_space, so the input fields must be set before this call.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(size_t(width) * 3);
  for (int x = 0; x < width; ++x) {
    row[size_t(x) * 3] = r;
    row[size_t(x) * 3 + 1] = g;
    row[size_t(x) * 3 + 2] = b;
  }
  while (info.next_scanline < info.image_height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(file) == 0;
}

namespace {

// A compressor writing into memory: its fields are set, then compress()
// takes the rows `fill(y, row, length)` makes (as many components as the
// compressor takes) and gives the JPEG bytes.
struct MemoryCompressor {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // Null makes jpeg_mem_dest allocate the buffer itself; compress() frees it.
  unsigned char* out = nullptr;
  unsigned long out_length = 0;

  MemoryCompressor() {
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &out_length);
  }
  // The compressor holds pointers to this object's own `error`, `out` and `out_length`, so a copy
  // would still point into the original.
  MemoryCompressor(const MemoryCompressor&) = delete;
  MemoryCompressor& operator=(const MemoryCompressor&) = delete;

  // Works once per object, since it destroys the compressor and frees the buffer.
  std::string compress(const std::function<void(int, uint8_t*, size_t)>& fill) {
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(size_t(info.image_width) * info.input_components);
    while (info.next_scanline < info.image_height) {
      fill(int(info.next_scanline), row.data(), row.size());
      JSAMPROW line = row.data();
      jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The final pointer and length are set by jpeg_finish_compress. Destroying the compressor
    // leaves the buffer alone, so it is copied here and then freed.
    std::string bytes(reinterpret_cast<const char*>(out), out_length);
    std::free(out);
    return bytes;
  }
};

}  // namespace

std::string jpeg_bytes(int width, int height, JpegShape shape) {
  MemoryCompressor compressor;
  jpeg_compress_struct& info = compressor.info;
  const bool grey = shape == JpegShape::kManyScans;
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = grey ? 1 : 3;
  info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  std::vector<jpeg_scan_info> scans;
  if (shape == JpegShape::kProgressive) jpeg_simple_progression(&info);
  if (shape == JpegShape::kManyScans) {
    // The DC coefficient comes first, at full precision: a progressive file may not send a
    // component's AC before its DC.
    scans.push_back({1, {0}, 0, 0, 0, 0});
    // Three scans for each of 63 coefficients, plus the DC scan, make 190. The first leaves out
    // the two low bits and the next two add one each: 13 is sent as 3, then 6, then 13.
    for (int k = 1; k < 64; ++k) {
      scans.push_back({1, {0}, k, k, 0, 2});
      scans.push_back({1, {0}, k, k, 2, 1});
      scans.push_back({1, {0}, k, k, 1, 0});
    }
    // The library keeps this pointer, so it is taken once the vector has stopped growing, and
    // `scans` must live until compress() is done.
    info.scan_info = scans.data();
    info.num_scans = int(scans.size());
  }
  return compressor.compress([&](int y, uint8_t* row, size_t length) {
    for (size_t i = 0; i < length; ++i) row[i] = uint8_t(i * 7 + size_t(y) * 3);
  });
}

uint8_t noisy_sample(int x, int y, int channel, int noise) {
  // The noise is a hash of position and channel, so the same arguments give the same sample in
  // whatever order they are asked for.
  uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(channel) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  const int base = (x / 4 + y / 3 + channel * 60) & 0xFF;
  // With noise 20 the offset runs from -20 to 20. At x 40, y 30, channel 1 the base is 10 + 10 +
  // 60 = 80, so the sample lies between 60 and 100.
  const int value = noise > 0 ? base + int(h % uint32_t(2 * noise + 1)) - noise : base;
  return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
}

std::string encode_jpeg(int width, int height, const JpegCoding& c, int quality, int noise) {
  MemoryCompressor compressor;
  jpeg_compress_struct& info = compressor.info;
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (c.sampling == JpegSampling::kGrey) {
    // Changes the stored form alone: the input stays RGB, so the rows below still have three bytes
    // a pixel.
    jpeg_set_colorspace(&info, JCS_GRAYSCALE);
  } else {
    // Component 0 is luma and the chroma factors stay 1 x 1, so luma 2 x 2 gives 4:2:0 and 2 x 1
    // gives 4:2:2.
    info.comp_info[0].h_samp_factor = c.sampling == JpegSampling::k444 ? 1 : 2;
    info.comp_info[0].v_samp_factor = c.sampling == JpegSampling::k420 ? 2 : 1;
  }
  info.arith_code = c.arithmetic ? TRUE : FALSE;
  if (c.restarts) info.restart_interval = 1;
  std::vector<jpeg_scan_info> scans;
  if (c.scans == JpegScans::kProgressive) jpeg_simple_progression(&info);
  if (c.scans == JpegScans::kSeparateComponents) {
    // Coefficients 0 to 63 in one pass keep this sequential. The count is read after the colour
    // space is settled: one scan for grey, three otherwise.
    for (int i = 0; i < info.num_components; ++i) scans.push_back({1, {i}, 0, 63, 0, 0});
    info.scan_info = scans.data();
    info.num_scans = int(scans.size());
  }
  return compressor.compress([&](int y, uint8_t* row, size_t) {
    for (int x = 0; x < width; ++x)
      for (int ch = 0; ch < 3; ++ch) row[size_t(x) * 3 + ch] = noisy_sample(x, y, ch, noise);
  });
}

bool write_bytes(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands first so that the file is closed after a short write too.
  return std::fclose(file) == 0 && written;
}

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/winrender-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  char* made = mkdtemp(buffer.data());
  return made ? std::string(made) : std::string();
}

ScratchDir::ScratchDir() : path(make_temp_dir()) {}
ScratchDir::~ScratchDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The colon stops a name from matching a longer one that begins the same; stol then skips the
  // blanks and stops before "kB".
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

bool reset_peak() {
  // Trimmed before the reset, so that the new peak starts from the smaller size.
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return bool(clear);
}

double thread_cpu_ms() {
  timespec t{};
  // Time spent asleep is not counted; a cost is the difference of two calls on the same thread.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace winrender::testing
